// ACE member names: the examples of the format, the cuts, and the whole
// code page against Python's own code page 850 and NFC normalization.
#include <gtest/gtest.h>

#include <string>

#include "decomposer/engines/ace/acenames.h"
#include "testkit/process.h"

using KorACE::AceConvertName;

namespace {

std::string ConvertT(const std::string& stored) {
  return AceConvertName(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
}

TEST(AceNamesTest, StoredNamesBecomeUtf8) {
  struct Row {
    std::string stored, utf8;
  } rows[] = {
      {"\x82" "a\\b", "\xC3\xA9" "a/b"},
      {"\x90", "\xC3\x89"},
      {"\x01", "\xE2\x98\xBA"},
      {"dir/sub\\file.txt", "dir/sub/file.txt"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Row& row : rows) EXPECT_EQ(ConvertT(row.stored), row.utf8) << row.stored;
  // 400 stored bytes: 319 are converted.
  EXPECT_EQ(ConvertT(std::string(400, 'x')), std::string(314, 'x'));
  EXPECT_EQ(ConvertT(std::string(300, 'x')), std::string(300, 'x'));
  // Three-byte characters: none is added past 313 bytes.
  const std::string wide = ConvertT(std::string(200, '\x01'));
  EXPECT_EQ(wide.size(), 315u);
}

// Every byte maps as Python's tables say, and NFC leaves every character of
// the table, alone and beside any other, as it is.
TEST(AceNamesTest, CodePageIsItsOwnNormalForm) {
  std::string ours;
  for (int b = 1; b < 256; ++b) {
    char hex[16];
    snprintf(hex, sizeof hex, "%02x:%06x\n", b, KorACE::AceCodePoint(uint8_t(b)));
    ours += hex;
  }
  const char* script = R"(
import sys, unicodedata
graphic = [0x263A,0x263B,0x2665,0x2666,0x2663,0x2660,0x2022,0x25D8,0x25E6,0x25D9,0x2642,0x2640,0x266A,0x266B,
           0x263C,0x25B6,0x25C0,0x2195,0x203C,0x00B6,0x00A7,0x25AC,0x21A8,0x2191,0x2193,0x2192,0x2190,0x2310,
           0x2194,0x25B2,0x25BC]
chars = {}
for line in sys.stdin.read().split():
    b, c = line.split(":")
    chars[int(b, 16)] = chr(int(c, 16))
for b in range(1, 256):
    want = chr(graphic[b - 1]) if b < 0x20 else chr(b) if b < 0x80 else bytes([b]).decode("cp850")
    if chars[b] != want: sys.exit("byte %02x: %r, not %r" % (b, chars[b], want))
values = list(chars.values())
for a in values:
    if unicodedata.normalize("NFC", a) != a or unicodedata.combining(a): sys.exit("not a stable starter: %r" % a)
    for c in values:
        if unicodedata.normalize("NFC", a + c) != a + c: sys.exit("pair %r %r composes" % (a, c))
print("ok")
)";
  auto r = testkit::Run({"python3", "-c", script}, ours);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
