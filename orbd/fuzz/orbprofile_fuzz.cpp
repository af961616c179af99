// The profile road on outside bytes: a sealed container opened with
// DecryptContainer, a profile text bound by ReadProfile, and the location
// policy made from the profile text and a location name. Input: one byte
// of choice (bit 0: the rest is a container, else a location name up to the
// first NUL followed by the profile text).
#include <log4cpp/Category.hh>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bexutil/logging.h"
#include "bexutil/xml.h"
#include "bexutil/xmlhelper.h"
#include "orbd/profile/container.h"
#include "orbd/profile/policystylesheet.h"
#include "orbd/profile/profilekeys.h"
#include "orbd/profile/profilestore.h"

namespace {

orb::ProfileKeys keys;

void Bind(const std::string& text) {
  try {
    util::XMLStream stream(text.data(), text.size(), util::GetDefaultXMLErrorHandler());
    orb::ProfileInfo info;
    orb::ProfileStore::ReadProfile(stream.GetDoc(), info);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::logging::LoggingEngine::CheckInit();
  log4cpp::Category::getRoot().setPriority(log4cpp::Priority::FATAL);
  keys = orb::ProfileKeys::Defaults();
  util::XmlHelper::initxslt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const std::vector<unsigned char> container(rest.begin(), rest.end());
    std::string text;
    if (orb::DecryptContainer(keys.profileKey.data(), unsigned(keys.profileKey.size()), container, text)) Bind(text);
    return 0;
  }
  const size_t nul = rest.find('\0');
  const std::string location = nul == std::string::npos ? "" : rest.substr(0, nul);
  const std::string text = nul == std::string::npos ? rest : rest.substr(nul + 1);
  Bind(text);
  std::string policy;
  util::XmlHelper::Transform(text, orb::PolicyStylesheet(), {{orb::kLocationParameter, location}}, policy);
  // Sealing and opening give the text back whole.
  std::vector<unsigned char> sealed;
  std::string opened;
  if (!orb::EncryptContainer(keys.profileKey.data(), 16, text, sealed) ||
      !orb::DecryptContainer(keys.profileKey.data(), 16, sealed, opened) || opened != text)
    abort();
  return 0;
}
