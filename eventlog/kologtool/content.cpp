/*
 * Derives record content from a seed and a number alone, so that verification can regenerate what
 * was stored and compare it, and turns bytes, numbers and result codes into printable text. The
 * generators draw from one pseudo-random stream per record, and the order of the draws defines the
 * content: adding, dropping or moving a draw makes logs written earlier fail verification. Options
 * keeps the name and value pairs that Parse accepted and hands them out as text or numbers.
 */
#include "eventlog/kologtool/commands.h"
#include "eventlog/kologtool/content.h"
#include "eventlog/kolog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kologtool {

namespace {

// The SplitMix64 generator: the state advances by a constant and the output is a mix of it, so
// equal starting states give equal sequences.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

std::string Bytes(Rng& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng.Next() & 0xff);
  // About one string in three gets a CR LF inside, to exercise readers that might take it for a
  // line end. The modulus n - 1 keeps at + 1 in range: for n = 2, at is 0.
  if (n >= 2 && rng.Next() % 3 == 0) {
    size_t at = rng.Next() % (n - 1);
    out[at] = '\r';
    out[at + 1] = '\n';
  }
  return out;
}

}  // namespace

Generated SystemRecord(uint64_t seed, uint64_t number) {
  Rng rng{seed * 0x2545f4914f6cdd1dull ^ number};
  Generated g;
  g.eventId = static_cast<uint32_t>(number);
  g.category = static_cast<uint32_t>(seed);
  g.severity = static_cast<uint32_t>(number % 5);
  size_t textLen = rng.Next() % 160;
  // Yields the characters from 32 to 126, space to tilde, so no TAB can end the field early.
  for (size_t i = 0; i < textLen; ++i) g.text.push_back(static_cast<char>(' ' + rng.Next() % 95));
  static const char kName[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  // Lengths run from 0 to 32, the last being exactly KL_MAX_SOURCE.
  size_t sourceLen = rng.Next() % 33;
  for (size_t i = 0; i < sourceLen; ++i) g.source.push_back(kName[rng.Next() % (sizeof kName - 1)]);
  g.data = Bytes(rng, rng.Next() % 96);
  return g;
}

std::string ExtensionData(uint64_t seed, uint64_t key) {
  Rng rng{seed * 0x9e3779b97f4a7c15ull ^ (key * 0x2545f4914f6cdd1dull)};
  return Bytes(rng, rng.Next() % 200);
}

std::string Escape(const std::string& bytes) {
  std::string out;
  // With a signed char, byte 0x80 would be negative and pass to snprintf as ffffff80 instead of
  // 80.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

bool FromHex(const std::string& text, std::string* out) {
  // An odd length leaves *out untouched, while a bad pair found later leaves the bytes decoded so
  // far in it.
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long v = strtoul(pair.c_str(), &end, 16);
    // strtoul skips leading blanks and takes a sign, so "+5" would pass the end test alone; the
    // first character must therefore be a digit itself. "0x" fails because parsing stops at the x.
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

std::string HexNumber(uint64_t value, int digits) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

std::string KlResultText(int rc) {
  struct Name {
    int code;
    const char* name;
    const char* meaning;
  };
  static const Name kNames[] = {
      {ERR_KL_FAIL, "ERR_KL_FAIL", "a bad value, or a record line or table entry out of order"},
      {ERR_KL_CORRUPT, "ERR_KL_CORRUPT", "a record length or time cannot be read from the file"},
      {ERR_KL_NOTENOUGHSPACE, "ERR_KL_NOTENOUGHSPACE", "the record does not fit in the log"},
      {ERR_KL_BADLOG, "ERR_KL_BADLOG", "no such log, or not allowed on this log"},
      {ERR_KL_INVALID_INDEX, "ERR_KL_INVALID_INDEX", "no record of that number in the log"},
      {ERR_KL_BADSIZE, "ERR_KL_BADSIZE", "a maximum size of 72 bytes or less"},
      {ERR_KL_TEMPFILE, "ERR_KL_TEMPFILE", "no temporary file could be made"},
      {ERR_KL_INDEX, "ERR_KL_INDEX", "an entry index beyond the extension log's entries"},
      {ERR_KL_NOFILE, "ERR_KL_NOFILE", "the log file is not open"},
      {ERR_KL_NOMEMORY, "ERR_KL_NOMEMORY", "out of memory"},
      {ERR_KL_EXTENSION, "ERR_KL_EXTENSION", "the extension could not be made or added"},
      {ERR_KL_NOEXTMAP, "ERR_KL_NOEXTMAP", "no extension map"},
      {ERR_KL_BADARG, "ERR_KL_BADARG", "a null buffer or size"},
      {ERR_KL_NULLARG, "ERR_KL_NULLARG", "a null argument"},
  };
  for (const Name& n : kNames)
    if (n.code == rc) return std::string(n.name) + " (" + std::to_string(rc) + "): " + n.meaning;
  // Codes outside the table, such as the positive TECH_EXT results, are shown as a bare number.
  return "result " + std::to_string(rc);
}

bool Options::Parse(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& known) {
  // Names and values are taken in pairs, so a value may itself begin with dashes. When a name is
  // repeated, the last value wins.
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool ok = false;
    for (const std::string& k : known) ok = ok || k == name;
    if (!ok) {
      kTool.UnknownOption(name);
      return false;
    }
    if (i + 1 >= args.size()) {
      kTool.MissingArgument(name);
      return false;
    }
    values_[name] = args[i + 1];
  }
  return true;
}

std::string Options::Text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

bool Options::Number(const std::string& name, uint64_t* out) const {
  auto it = values_.find(name);
  // An absent option counts as success and leaves *out alone, so the caller must set the default
  // beforehand.
  if (it == values_.end()) return true;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts prefixes: 0x10 is 16 and 010 is 8.
  unsigned long long v = strtoull(it->second.c_str(), &end, 0);
  // strtoull would turn "-1" into the largest 64-bit value instead of failing, hence the test for
  // the sign.
  if (it->second.empty() || *end != '\0' || errno != 0 || it->second[0] == '-') {
    kTool.UsageError(name + " needs a number, not '" + it->second + "'");
    return false;
  }
  *out = v;
  return true;
}

}  // namespace kologtool
