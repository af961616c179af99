/*
 * Turns report lines one at a time into changes on a report the caller owns. A line is split at
 * its first equals sign, the key is matched without regard to case, and the value is cut to the
 * field's limit. Nothing is reset after a SEND, so later detections inherit earlier values.
 */
#include "daemon/alerts/clientreport.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "daemon/runtime/vtime.h"

namespace {

constexpr size_t kNameChars = 47;
constexpr size_t kVirusChars = 31;
constexpr size_t kDescriptionChars = 4095;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Cut(const std::string& text, size_t chars) { return text.substr(0, chars); }

std::string NameField(const std::string& text) {
  std::string name = Cut(text, kNameChars);
  for (char& c : name)
    if (c == ',') c = ' ';
  return name;
}

// Reads up to the first non-digit; text without digits gives 0, so "EVENT=x" replaces the default
// 5 with 0.
uint32_t Decimal(const std::string& text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10)); }

}  // namespace

std::string TrimReportText(const std::string& text, bool upper) {
  size_t begin = 0;
  size_t end = text.size();
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  std::string out = text.substr(begin, end - begin);
  if (upper)
    for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

bool ApplyReportLine(const char* line, ForwardedReport* report) {
  const char* equals = strchr(line, '=');
  if (!equals) return false;
  const std::string key = TrimReportText(std::string(line, equals), true);
  const std::string value = TrimReportText(equals + 1, false);
  // An empty value leaves the field as it was, and "SEND=" with nothing after it does not send.
  if (key.empty() || value.empty()) return false;
  if (key == "USER") {
    report->user = NameField(value);
  } else if (key == "COMPUTER_NAME") {
    report->computer = NameField(value);
  } else if (key == "VTIME") {
    report->time = static_cast<uint32_t>(VTimeToTime(HexToVTime(value.c_str())));
  } else if (key == "TIME") {
    // Only the first eight hex digits count: "6553F100FF" is read as 0x6553F100.
    report->time = static_cast<uint32_t>(strtoul(value.substr(0, 8).c_str(), nullptr, 16));
  } else if (key == "VIRUS_NAME") {
    report->virusName = Cut(value, kVirusChars);
  } else if (key == "REAL_ACTION") {
    report->realAction = Decimal(value);
  } else if (key == "ACTION") {
    report->action = Decimal(value);
  } else if (key == "EVENT") {
    report->event = Decimal(value);
  } else if (key == "LOGGER") {
    // The number goes into the upper 16 bits and the default 101 stays below: 2 gives 0x20065.
    // Repeated lines are OR-ed together, so 1 then 2 leaves 3 there.
    report->logger |= Decimal(value) << 16;
  } else if (key == "FILE_NAME") {
    report->description = Cut(value, kDescriptionChars);
  } else if (key == "SEND") {
    // Only at the very start of the line.
    return strncasecmp(line, "SEND", 4) == 0;
  }
  return false;
}
