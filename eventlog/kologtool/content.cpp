#include "eventlog/kologtool/content.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kologtool {

namespace {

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
  for (size_t i = 0; i < textLen; ++i) g.text.push_back(static_cast<char>(' ' + rng.Next() % 95));
  static const char kName[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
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
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long v = strtoul(pair.c_str(), &end, 16);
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

bool Options::Parse(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& known) {
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool ok = false;
    for (const std::string& k : known) ok = ok || k == name;
    if (!ok || i + 1 >= args.size()) {
      fprintf(stderr, "kologtool: unknown option or missing value: %s\n", name.c_str());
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
  if (it == values_.end()) return true;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(it->second.c_str(), &end, 0);
  if (it->second.empty() || *end != '\0' || errno != 0 || it->second[0] == '-') {
    fprintf(stderr, "kologtool: %s needs a number: %s\n", name.c_str(), it->second.c_str());
    return false;
  }
  *out = v;
  return true;
}

}  // namespace kologtool
