/*
 * Finds named parameters in the engine's text of "Name=value" pairs separated by commas, and
 * converts the found text to a bool or a 32-bit number. It also turns component ids into braced
 * text and back, and packs a date and revision into one sequence number. The functions keep no
 * state and log nothing; they report failure, where they can, by their return value.
 */
#include "defcallback/pivex/metadata.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace pivexcallback {

const char* MetaDataParamName(uint32_t id) {
  switch (id) {
    case eParamContentType: return "ContentType";
    case eParamCurMoniker: return "CurMoniker";
    case eParamHubMoniker: return "HubMoniker";
    case eParamCompSyncNoAuth: return "CompSyncNoAuth";
    case eParamCompSyncNoCheckIfHubFilesPresent: return "CompSyncNoCheckIfHubFilesPresent";
    case eParamDefsPlatform: return "DefsPlatform";
    case eParamConfigFilePath: return "ConfigFilePath";
    default: return nullptr;
  }
}

namespace {
std::string UpperMeta(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// The name is matched without regard to case and the first occurrence counts. The value runs from
// the next "=" to the next comma, so it cannot hold a comma itself: "defsplatform= 3 ,X=1" gives
// "3". Positions found in the upper-case copy fit the original because the length is unchanged.
bool FindMetaDataValue(const std::string& metadata, uint32_t id, std::string* value) {
  const char* name = MetaDataParamName(id);
  if (metadata.empty() || name == nullptr) return false;
  const std::string upper = UpperMeta(metadata);
  const size_t at = upper.find(UpperMeta(name));
  if (at == std::string::npos) return false;
  const size_t equals = upper.find('=', at);
  if (equals == std::string::npos) return false;
  size_t end = upper.find(',', equals + 1);
  if (end == std::string::npos) end = upper.size();
  std::string text = metadata.substr(equals + 1, end - equals - 1);
  // Text of one character is not trimmed, so a single space stays a value while two spaces become
  // empty.
  if (text.size() > 1) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
      text.clear();
    } else {
      text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    }
  }
  *value = text;
  return true;
}

bool ParseMetaDataBool(const std::string& text, bool* value) {
  if (strcasecmp(text.c_str(), "true") == 0) {
    *value = true;
    return true;
  }
  if (strcasecmp(text.c_str(), "false") == 0) {
    *value = false;
    return true;
  }
  return false;
}

// Reading stops at the first character that is not a digit: "12ab" gives 12 and text without
// digits gives 0. "-1" gives 4294967295, and 4294967297 wraps to 1.
uint32_t ParseMetaDataNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t number = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    number = number * 10u + static_cast<uint32_t>(text[i] - '0');  // wraps like a 32-bit conversion
  return negative ? 0u - number : number;
}

std::string MonikerText(const _KORCXGUID& id) {
  // The text is 38 characters long, so with its terminator it needs 39 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                id.Data4[7]);
  return text;
}

// The whole shape is checked before the first write, so a refused text leaves *id unchanged.
// Lower-case digits are accepted, though MonikerText writes upper case.
bool ParseMoniker(const std::string& text, _KORCXGUID* id) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return false;
  for (size_t i = 1; i < 37; ++i)
    if (i != 9 && i != 14 && i != 19 && i != 24 && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  auto hex = [&](size_t at, size_t n) { return std::strtoul(text.substr(at, n).c_str(), nullptr, 16); };
  id->Data1 = static_cast<uint32_t>(hex(1, 8));
  id->Data2 = static_cast<uint16_t>(hex(10, 4));
  id->Data3 = static_cast<uint16_t>(hex(15, 4));
  id->Data4[0] = static_cast<uint8_t>(hex(20, 2));
  id->Data4[1] = static_cast<uint8_t>(hex(22, 2));
  for (int i = 0; i < 6; ++i) id->Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
  return true;
}

uint64_t SequenceNumberOf(uint16_t year, uint16_t month, uint16_t day, uint32_t revision) {
  // 2015, 6, 15 and revision 3 give 150615003. Nothing is range-checked and the sum is made in 32
  // bits, so the year has to lie between 2000 and 2429, and a revision above 999 runs into the
  // day.
  uint32_t n = (static_cast<uint32_t>(year) - 2000u) * 10000000u + month * 100000u + day * 1000u + revision;
  return n;
}

}  // namespace pivexcallback
