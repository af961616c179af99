// Parameters of a server command: the texts of the nodes an XPath
// expression selects in the command's XML, and the rules that turn them
// into what the commands take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sb {

inline constexpr char kCancelGuidXPath[] = "//Command/UnknownContent/ParamList/param[@key='command_guid']/@value";
inline constexpr char kVbinIdXPath[] = "//Command/UnknownContent/ParamList/param[@key='vbin_id']/@value";
// The most quarantine ids one command may name.
inline constexpr size_t kMaxVbinIds = 4096;

// Appends the text of every selected node in document order; true when the
// list is non-empty. *parsed (when given) tells whether the XML parsed.
bool GetXPathValues(const char* xml, const char* expression, std::vector<std::string>* values,
                    bool* parsed = nullptr);

// A quarantine id: plain decimal digits naming 1 to 4294967295; false for
// anything else (a sign, blanks, letters, 0, values beyond 32 bits).
bool ParseVbinId(const std::string& text, uint32_t* id);

// The cancel target: the single "command_guid" value. *valid is false when
// the XML did not parse or named more than one value (nothing may be
// cancelled then); an absent parameter gives an empty target (cancel all).
std::string CancelTarget(const char* xml, bool* valid);

}  // namespace sb
