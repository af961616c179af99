// What kologtool writes and how it prints records: generated content derived
// from (seed, number), the escaping of text fields and the command options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kologtool {

struct Generated {
  uint32_t eventId;
  uint32_t category;
  uint32_t severity;
  std::string text;
  std::string source;
  std::string data;
};

// Content of system-log record `number` for `seed` (text without TABs).
Generated SystemRecord(uint64_t seed, uint64_t number);
// Data of extension record `key` for `seed`; holds CR LF now and then.
std::string ExtensionData(uint64_t seed, uint64_t key);

// Printable ASCII as it is (backslash doubled), anything else as \xNN.
std::string Escape(const std::string& bytes);
std::string Hex(const std::string& bytes);
bool FromHex(const std::string& text, std::string* out);
std::string HexNumber(uint64_t value, int digits);
// A result code of the library by name and meaning: "ERR_KL_BADSIZE (-105):
// a maximum size of 72 bytes or less".
std::string KlResultText(int rc);

// "--name value" options after the positional arguments.
class Options {
 public:
  // False (with a message) for an option without value or not in `known`.
  bool Parse(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& known);
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  // False (with a message) when present and not a number.
  bool Number(const std::string& name, uint64_t* out) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace kologtool
