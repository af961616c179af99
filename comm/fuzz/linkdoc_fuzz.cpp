// The link's documents from hostile bytes. The first byte picks the kind
// (link settings, index, registration request, registration response,
// global index, OMT information, settings store); the rest is parsed and
// read. Writable kinds are written, read back and written again: the two
// texts must agree.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/store/exceptions.h"
#include "comm/store/memstores.h"
#include "comm/store/settingsstore.h"
#include "comm/xml/index2info.h"
#include "comm/xml/kolinkinfo.h"
#include "comm/xml/registrationinfo.h"
#include "comm/xml/regresponse.h"
#include "comm/xml/serverinfo.h"

namespace {

template <typename T>
T Read(const std::string& text) {
  util::XMLStream stream(text.data(), text.size(), nullptr);
  T model;
  util::Convert(stream.GetDoc(), model);
  return model;
}

template <typename T>
void RoundTrip(const std::string& text) {
  T model = Read<T>(text);
  std::string once = util::ToText(model);
  std::string twice = util::ToText(Read<T>(once));
  if (once != twice) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 7) {
      case 0: RoundTrip<cve::kolinkInfo::KolinkInfo>(text); break;
      case 1: RoundTrip<cve::index2Info::Index2Info>(text); break;
      case 2: RoundTrip<cve::registrationInfo::RegistrationInfo>(text); break;
      case 3: RoundTrip<cve::registrationResponseInfo::RegistrationResponseInfo>(text); break;
      case 4: Read<cve::globalIndex::GlobalIndex>(text); break;
      case 5: Read<cve::omtInfo::OMTInfo>(text); break;
      case 6: {
        auto store = boost::make_shared<cve::MemDataStore>();
        store->SaveRaw(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
        cve::SettingsStore settings(store);
        settings.Get("csn");
        settings.Put("csn", "7");
        if (settings.Get("csn") != "7") abort();
        break;
      }
    }
  } catch (const util::Exception&) {
  }
  return 0;
}
