/*
 * Turns session text into a Session line by line, and converts identifiers between braced text and
 * the binary struct. Parsing writes straight into the caller's Session without clearing it first,
 * so keys that are absent keep their earlier values and a failed parse leaves the lines before the
 * bad one applied. Monikers in entries stay plain text here; checking their form is left to
 * ParseMonikerText.
 */
#include "standins/tfx/session.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tfxstandin {
namespace {

bool ParseEntry(const std::string& value, SequenceEntry* entry) {
  std::istringstream in(value);
  std::string number;
  if (!(in >> entry->moniker >> number)) return false;
  char* end = nullptr;
  entry->number = std::strtoull(number.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

}  // namespace

bool ParseSession(const std::string& text, Session* session, std::string* error) {
  std::istringstream in(text);
  bool eventsGiven = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline leaves the '\r' of a CRLF line; dropping it before the empty test lets blank CRLF
    // lines be skipped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so "metadata=a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(number) + ": no '='";
      return false;
    }
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "component") {
      session->component = value;
    } else if (key == "version") {
      session->version = value;
    } else if (key == "metadata") {
      session->metadata = value;
    } else if (key == "nometadata") {
      session->hasMetadata = value != "1";
    } else if (key == "input" || key == "package") {
      SequenceEntry entry;
      if (!ParseEntry(value, &entry)) {
        *error = "line " + std::to_string(number) + ": expected MONIKER NUMBER";
        return false;
      }
      if (key == "input") {
        session->inputs.push_back(entry);
      } else {
        session->hasPackage = true;
        session->package = entry;
      }
    } else if (key == "file") {
      session->fileName = value;
    } else if (key == "type") {
      session->contentType = value;
    } else if (key == "hub") {
      session->hubTree = value;
    } else if (key == "cur") {
      session->curTree = value;
    } else if (key == "full") {
      session->fullTree = value;
    } else if (key == "events") {
      std::istringstream words(value);
      // A later events line replaces an earlier one, whereas input lines add up.
      session->events.clear();
      for (std::string w; words >> w;) session->events.push_back(w);
      eventsGiven = true;
    } else {
      *error = "line " + std::to_string(number) + ": unknown key " + key;
      return false;
    }
  }
  // Decided after the loop because the version line may come anywhere. An "events=" line with no
  // words still counts as given and leaves the list empty.
  if (!eventsGiven) {
    if (session->version.rfind("MicroDefsB.", 0) == 0) {
      session->events = {"sync", "pre", "copy", "post", "post"};
    } else {
      session->events = {"sync", "pre", "copy", "post"};
    }
  }
  return true;
}

bool ParseMonikerText(const std::string& text, _KORCXGUID* id) {
  // All 38 characters are checked before the first write, so on false *id is unchanged and the hex
  // conversions below meet only hex digits.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto hex = [&](size_t at, size_t n) { return std::strtoul(text.substr(at, n).c_str(), nullptr, 16); };
  id->Data1 = static_cast<uint32_t>(hex(1, 8));
  id->Data2 = static_cast<uint16_t>(hex(10, 4));
  id->Data3 = static_cast<uint16_t>(hex(15, 4));
  id->Data4[0] = static_cast<uint8_t>(hex(20, 2));
  id->Data4[1] = static_cast<uint8_t>(hex(22, 2));
  // The last six bytes start at offset 25, after the dash at 24; i = 5 reads 35 and 36, just
  // before the closing brace.
  for (int i = 0; i < 6; ++i) id->Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
  return true;
}

// Digits come out in upper case, so lower-case text parsed by ParseMonikerText does not come back
// identical. The 38 characters and the terminator fit the buffer.
std::string MonikerOf(const _KORCXGUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                id.Data4[7]);
  return text;
}

}  // namespace tfxstandin
