// ACE member names: the examples of the format, the cuts, and the whole
// code page against Python's own code page 850 and NFC normalization; the
// archive reader and the extractor over archives of our writer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decomposer/engines/ace/acecrypt.h"
#include "decomposer/engines/ace/aceextract.h"
#include "decomposer/engines/ace/acenames.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/tools/hostsession.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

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

// The archive reader and the extractor over archives of our writer.

namespace {

class AceIoScopeT {
 public:
  AceIoScopeT() { CDecIOAccessManager::GetInstance()->PushIO(io_.io()); }
  ~AceIoScopeT() { CDecIOAccessManager::GetInstance()->PopIO(io_.io()); }

 private:
  HostIO io_;
};

const std::string kAceWriterT = std::string(KOR_SOURCE_DIR) + "/decomposer/engines/ace/tests/acewrite.py";

struct MemberT {
  std::string name, data;
  int32_t status;
};

// Runs the writer in `dir`, then recognition and the extraction pass:
// the recognised flag, the pass's result and each member seen.
bool ExtractT(const std::string& dir, const std::string& args, int32_t* result, std::vector<MemberT>* members) {
  auto w = testkit::Run({"bash", "-c", "cd '" + dir + "' && printf 'hello ACE' > m.bin && python3 '" + kAceWriterT +
                                           "' t.ace " + args});
  EXPECT_EQ(w.status, 0) << w.err;
  AceIoScopeT io;
  KorACE::CACEArchive archive((dir + "/t.ace").c_str());
  int32_t code = 0;
  if (!archive.IsACE(&code)) {
    *result = code;
    return false;
  }
  struct Pass {
    std::string dir;
    std::vector<MemberT>* members;
    int n = 0;
  } pass{dir, members};
  auto before = [](void* c, const KorACE::FileInfo& info, bool* extract, std::string* out) -> int32_t {
    auto* p = static_cast<Pass*>(c);
    p->members->push_back({info.name, "", 0});
    *extract = true;
    *out = p->dir + "/out" + std::to_string(p->n++);
    return 0;
  };
  auto after = [](void* c, int32_t status, bool*) -> int32_t {
    auto* p = static_cast<Pass*>(c);
    MemberT& m = p->members->back();
    m.status = status;
    std::ifstream in(p->dir + "/out" + std::to_string(p->n - 1), std::ios::binary);
    m.data.assign(std::istreambuf_iterator<char>(in), {});
    return 0;
  };
  *result = archive.Extract(&pass, KorACE::AceLimits{}, before, after);
  return true;
}

TEST(AceReaderTest, MainHeaderSearchAndRecordLayouts) {
  testkit::ScratchDir dir;
  struct Row {
    std::string args;
    bool found;
    int32_t result;
  } rows[] = {
      {"m.bin=m.bin", true, 0},
      {"m.bin=m.bin --type1", true, 0},
      // Behind a self-extractor stub within the searched 512 KiB, not past it.
      {"m.bin=m.bin --stub 60000", true, 0},
      {"m.bin=m.bin --stub 600000", false, 0},
      {"m.bin=m.bin --creator 'Our writer' --checked", true, 0},
      {"m.bin=m.bin --creator 'Our writer' --checked --bad-check2", false, int32_t(0x80040223)},
      {"m.bin=m.bin --creator 'Our writer' --bad-check1", false, int32_t(0x800402c8)},
      {"m.bin=m.bin m.bin=m.bin --oversize", true, int32_t(0x80040223)},
      {"m.bin=m.bin m.bin=m.bin --bad-crc 2", true, int32_t(0x80040223)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    int32_t result = -1;
    std::vector<MemberT> members;
    EXPECT_EQ(ExtractT(dir.path(), row.args, &result, &members), row.found);
    EXPECT_EQ(result, row.result);
    if (row.found && row.result == 0) {
      ASSERT_EQ(members.size(), 1u);
      EXPECT_EQ(members[0].data, "hello ACE");
      EXPECT_EQ(members[0].status, 0);
    } else {
      EXPECT_TRUE(members.empty());
    }
  }
}

TEST(AceReaderTest, NamesAndStubWithFalseSignature) {
  testkit::ScratchDir dir;
  // A stray signature in the stub without a valid record is passed over.
  auto w = testkit::Run({"bash", "-c", "cd '" + dir.path() + "' && printf 'hello ACE' > m.bin && python3 '" +
                                           kAceWriterT + "' inner.ace 'a\\b.txt=m.bin' && "
                                           "{ printf 'stub **ACE** stub'; cat inner.ace; } > t0.ace"});
  ASSERT_EQ(w.status, 0) << w.err;
  AceIoScopeT io;
  KorACE::CACEArchive archive((dir.path() + "/t0.ace").c_str());
  int32_t code = -1;
  ASSERT_TRUE(archive.IsACE(&code));
  EXPECT_EQ(archive.Main().offset, 17);
  std::string seen;
  auto before = [](void* c, const KorACE::FileInfo& info, bool* extract, std::string*) -> int32_t {
    *static_cast<std::string*>(c) = info.name;
    *extract = false;
    return 0;
  };
  auto after = [](void*, int32_t, bool*) -> int32_t { return 0; };
  EXPECT_EQ(archive.Extract(&seen, KorACE::AceLimits{}, before, after), 0);
  EXPECT_EQ(seen, "a/b.txt");
}


TEST(AceCipherTest, KeysFromPasswords) {
  // Decrypting the same blocks under two keys; the cut at 56 bytes; an
  // empty password keeps the key and only restarts the chain.
  const std::string blocks(32, '\x5A');
  auto decryptT = [&](KorACE::AceCipher& c) {
    std::string d = blocks;
    c.Decrypt(reinterpret_cast<uint8_t*>(d.data()), d.size());
    return d;
  };
  KorACE::AceCipher a, b, longer;
  a.SetKey("1234", 4);
  b.SetKey("1235", 4);
  const std::string underA = decryptT(a);
  EXPECT_NE(underA, decryptT(b));
  const std::string p56(56, 'k'), p60 = p56 + "tail";
  a.SetKey(p56.data(), p56.size());
  longer.SetKey(p60.data(), p60.size());
  EXPECT_EQ(decryptT(a), decryptT(longer));
  b.SetKey("1234", 4);
  b.SetKey("", 0);
  EXPECT_EQ(decryptT(b), underA);
  // CBC: the second of two equal cipher blocks decrypts with the first as
  // chaining value, so the two plain blocks differ.
  EXPECT_NE(underA.substr(0, 8), underA.substr(8, 8));
  EXPECT_EQ(underA.substr(8, 8), underA.substr(16, 8));
}

}  // namespace
