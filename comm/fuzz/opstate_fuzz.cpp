// Op-state bytes from a provider as an item, then into the posting
// document with the same bytes as the command status; the texts put in
// CDATA sections must read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bexutil/xml.h"
#include "comm/engine/opstate.h"

namespace {

// Texts an XML reader hands back as they were written: printable ASCII,
// tab and line feed (a reader folds CR and refuses control characters).
bool Plain(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n') || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  cve::OpstateData posting;
  std::string rendered;
  try {
    cve::SimpleOpstate item("Tech", data, static_cast<uint32_t>(size));
    if (item.HasDocument()) {
      rendered = item.GetDoc().ToStream();
      posting.Add(item.GetName(), item.GetDoc());
    }
  } catch (const std::exception&) {
    rendered.clear();
  }
  const bool plainStatus = Plain(bytes);
  if (plainStatus) posting.AddCommandStatus("hw", bytes);
  const std::string text = posting.Format("agent", "computer", "1");
  util::XMLStream back(text.data(), text.size(), util::GetDefaultXMLErrorHandler());
  const util::XMLNode root = back.GetRoot();
  if (!rendered.empty() && Plain(rendered) &&
      root.GetChild("TechID").GetChild("Data").GetTextContent() != rendered)
    abort();
  if (plainStatus && root.GetChild("CommandStatus").GetChild("Data").GetTextContent() != bytes) abort();
  return 0;
}
