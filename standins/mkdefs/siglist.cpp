/*
 * Turns the text list into Signature records, stopping at the first bad line. ReadSignatureList
 * splits a line into five words, and the helpers above it parse one field each and report failure
 * by returning false, which the reader turns into a message with the line number. A record is
 * appended only after its fields parse and ValidateSignature accepts it, so after a failure the
 * caller's vector still holds the records of the earlier lines.
 */
#include "standins/mkdefs/siglist.h"

#include <charconv>
#include <sstream>

namespace umbr {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) parts.push_back(cur);
  // getline yields nothing after a final separator, so the empty last part is added by hand: "1,"
  // becomes "1" and "", and the number or flag parser then rejects the "".
  if (!s.empty() && s.back() == sep) parts.push_back("");
  return parts;
}

// Accepts plain decimal digits only. from_chars takes no sign for unsigned types and no leading
// blanks, reports overflow through ec ("256" for a uint8_t), and leaves end short of the string
// for input such as "12x". The output is written only on success.
template <class T>
bool Number(const std::string& s, T max, T* out) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair of digits makes one byte, high digit first: "4f" gives 4 << 4 | 15 = 0x4f. On a bad
// digit out may already hold the bytes before it.
bool Hex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.empty() || s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool ParseFlags(const std::string& s, uint16_t* flags) {
  *flags = 0;
  // "-" counts as none only when it is the whole field; inside a comma-separated list it is an
  // unknown word and fails.
  if (s == "-") return true;
  for (const std::string& w : Split(s, ',')) {
    if (w == "file") *flags |= kFlagFile;
    else if (w == "macro") *flags |= kFlagMacro;
    else if (w == "boot") *flags |= kFlagBoot;
    else if (w == "repair") *flags |= kFlagRepairable;
    else if (w == "delete") *flags |= kFlagDeleteToClean;
    else return false;
  }
  return true;
}

}  // namespace

bool ReadSignatureList(std::istream& in, std::vector<Signature>* out, std::string* error) {
  std::string line;
  // Skipped lines are counted too, so the number in a message matches the line in a text editor.
  for (int number = 1; std::getline(in, line); ++number) {
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Words read with >> are never empty, so f[0][0] exists once f is known not to be empty.
    // Blanks before '#' do not matter.
    if (f.empty() || f[0][0] == '#') continue;
    if (f.size() != 5) return fail("expected: id name categories flags data");
    Signature sig;
    if (!Number<uint32_t>(f[0], kMaxVirusId, &sig.id) || sig.id == 0)
      return fail("id must be a number from 1 to 2147483647");
    sig.name = f[1];
    for (const std::string& c : Split(f[2], ',')) {
      uint8_t v;
      if (!Number<uint8_t>(c, 255, &v)) return fail("categories must be numbers 0 to 255, comma-separated");
      sig.categories.push_back(v);
    }
    if (!ParseFlags(f[3], &sig.flags)) return fail("flags are file, macro, boot, repair, delete or -");
    std::string data = f[4];
    if (data.rfind("sha256:", 0) == 0) {
      sig.kind = SigKind::kSha256;
      if (!Hex(data.substr(7), &sig.data) || sig.data.size() != kDigestLength)
        return fail("sha256: needs 64 hex digits");
      // "repair" alone is refused with a digest, while "repair,delete" passes.
      if ((sig.flags & kFlagRepairable) && !(sig.flags & kFlagDeleteToClean))
        return fail("a digest signature cannot be repaired in place: add delete or drop repair");
    } else {
      if (data.rfind("hex:", 0) == 0) data = data.substr(4);
      sig.kind = SigKind::kPattern;
      if (!Hex(data, &sig.data)) return fail("pattern must be an even number of hex digits");
    }
    std::string why;
    if (!ValidateSignature(sig, &why)) return fail(why);
    out->push_back(std::move(sig));
  }
  return true;
}

}  // namespace umbr
