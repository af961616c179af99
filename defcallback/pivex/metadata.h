// The engine's metadata text ("Name=value,Name=value"), its named
// parameters, and the moniker text of identifiers.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/cx/include/cx_types.h"

namespace pivexcallback {

enum MetaDataParam : uint32_t {
  eParamContentType = 1,
  eParamCurMoniker = 2,
  eParamHubMoniker = 3,
  eParamCompSyncNoAuth = 5,
  eParamCompSyncNoCheckIfHubFilesPresent = 6,
  eParamDefsPlatform = 7,
  eParamConfigFilePath = 8,
};

// The name of a parameter id; null for an unknown id.
const char* MetaDataParamName(uint32_t id);

// The value of the parameter: the name is found anywhere in the text without
// regard to case, the value runs from the next "=" to the next "," (or the
// end), blanks trimmed. False when the text is empty or name or "=" is
// missing.
bool FindMetaDataValue(const std::string& metadata, uint32_t id, std::string* value);
// "true"/"false" in any case.
bool ParseMetaDataBool(const std::string& text, bool* value);
// A signed decimal number with leading blanks; the digits up to the first
// other character (none: 0).
uint32_t ParseMetaDataNumber(const std::string& text);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string MonikerText(const _KORCXGUID& id);
// Reads moniker text in either case; false when it does not parse.
bool ParseMoniker(const std::string& text, _KORCXGUID* id);

// The sequence number of a set of that date and revision (computed in 32
// bits).
uint64_t SequenceNumberOf(uint16_t year, uint16_t month, uint16_t day, uint32_t revision);

}  // namespace pivexcallback
