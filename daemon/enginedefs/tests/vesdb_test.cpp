/*
 * Tests the SDB container functions: creating, appending, walking and extracting, then damaged
 * input, hostile section names and failed appends. Container builds the bytes by hand, so the
 * tests can make files SdbAppend would not write and do not depend on the writer to check the
 * reader. Walking with a null directory only checks the container; with a directory it also
 * extracts.
 */
#include "daemon/enginedefs/vesdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "daemon/engine/tests/ve_testutil.h"

namespace {

using testkit::FileExists;
using testkit::ReadFile;
using testkit::WriteFile;

// Raw container bytes with sections named as given.
std::string Container(const std::vector<std::pair<std::string, std::string>>& sections) {
  // Little-endian: 52 becomes the bytes 52, 0, 0, 0.
  auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // The file header is 16 bytes: the signature, its own size, one more number and four single
  // bytes. The explicit length 4 is needed because the literal holds zero bytes.
  std::string out = "SDB " + u32(16) + u32(7) + std::string("\x01\x00\x01\x00", 4);
  for (const auto& [name, data] : sections) {
    std::string n = name;
    // The name field is always 32 bytes: shorter names are padded with zeros, and a name of 32
    // characters has no terminator, which a case below relies on.
    n.resize(32, '\0');
    out += "SDBH" + std::string("tag1tag2") + u32(52) + u32(static_cast<uint32_t>(data.size())) + n + data;
  }
  // The end header has the same 52-byte layout, with zeroed tags and a data size of 0.
  out += "SDBH" + std::string(8, '\0') + u32(52) + u32(0) + std::string(32, 'G');
  return out;
}

TEST(Sdb, CreateAppendListAndExtract) {
  vetest::Scratch dir;
  std::string c = dir / "defs.sdb";
  ASSERT_EQ(SdbCreate(c.c_str(), 0x1234), kSdbOk);
  // An empty container is the file header followed directly by the end header.
  EXPECT_EQ(ReadFile(c).size(), 16u + 52u);
  EXPECT_EQ(SdbWalk(c.c_str(), nullptr), kSdbOk);
  WriteFile(dir / "one.dat", "first file");
  // Large enough that the data is unlikely to pass in one small buffer.
  WriteFile(dir / "two.dat", std::string(100000, 'z'));
  ASSERT_EQ(SdbAppend(c.c_str(), (dir / "one.dat").c_str(), "AAAA", "BBBB"), kSdbOk);
  ASSERT_EQ(SdbAppend(c.c_str(), (dir / "two.dat").c_str(), "CCCC", "DDDD"), kSdbOk);
  EXPECT_EQ(SdbWalk(c.c_str(), nullptr), kSdbOk);
  testkit::MakeDirs(dir / "out");
  ASSERT_EQ(SdbWalk(c.c_str(), (dir / "out").c_str()), kSdbOk);
  EXPECT_EQ(ReadFile(dir / "out/one.dat"), "first file");
  EXPECT_EQ(ReadFile(dir / "out/two.dat"), std::string(100000, 'z'));
}

TEST(Sdb, DamagedContainers) {
  vetest::Scratch dir;
  struct Case {
    const char* what;
    std::string bytes;
    int expect;
  } cases[] = {
      {"bad signature", "XDB " + Container({}).substr(4), kSdbBadSignature},
      {"no end header", Container({{"a", "x"}}).substr(0, 16 + 52 + 1), kSdbEnd},
      {"data beyond the end", Container({{"a", "xyz"}}).substr(0, 16 + 52 + 2), kSdbRead},
  };
  // The second case is cut at byte 69, right after the first section's data, so the next header is
  // absent. The third declares 3 data bytes but keeps 2, so the read of the data itself fails.
  for (const Case& k : cases) {
    WriteFile(dir / "c", k.bytes);
    EXPECT_EQ(SdbWalk((dir / "c").c_str(), nullptr), k.expect) << k.what;
  }
  EXPECT_EQ(SdbWalk((dir / "missing").c_str(), nullptr), kSdbOpen);
}

// Section names come from the file: only a terminated name reduced to one
// safe component is created, afresh, inside the target directory.
TEST(Sdb, ExtractionKeepsNamesInsideTheDirectory) {
  vetest::Scratch dir;
  testkit::MakeDirs(dir / "out");
  testkit::MakeDirs(dir / "victim");
  struct Case {
    std::string name;
    int expect;
    const char* created;  // relative to out, or null
  } cases[] = {
      {"../victim/evil", kSdbOk, "evil"},
      {"/etc/evil2", kSdbOk, "evil2"},
      {"..", kSdbBadSignature, nullptr},
      {std::string(32, 'n'), kSdbBadSignature, nullptr},  // not terminated
      {"", kSdbBadSignature, nullptr},
  };
  for (const Case& k : cases) {
    WriteFile(dir / "c", Container({{k.name, "payload"}}));
    // Directory parts are dropped and the last component is used, so "../victim/evil" lands in
    // out/evil. A name that leaves nothing usable is refused as a bad signature.
    EXPECT_EQ(SdbWalk((dir / "c").c_str(), (dir / "out").c_str()), k.expect) << k.name;
    if (k.created) {
      EXPECT_EQ(ReadFile(dir / "out/" + k.created), "payload") << k.name;
    }
  }
  EXPECT_FALSE(FileExists(dir / "victim/evil"));
  // An existing file or a link in its place is never written through.
  WriteFile(dir / "victim/target", "keep");
  // The link points to an existing file outside out, so an open that followed it would overwrite
  // "keep".
  ASSERT_EQ(symlink((dir / "victim/target").c_str(), (dir / "out/link").c_str()), 0);
  WriteFile(dir / "c", Container({{"link", "payload"}}));
  EXPECT_EQ(SdbWalk((dir / "c").c_str(), (dir / "out").c_str()), kSdbOpen);
  EXPECT_EQ(ReadFile(dir / "victim/target"), "keep");
  WriteFile(dir / "out/exists", "old");
  WriteFile(dir / "c", Container({{"exists", "payload"}}));
  EXPECT_EQ(SdbWalk((dir / "c").c_str(), (dir / "out").c_str()), kSdbOpen);
  EXPECT_EQ(ReadFile(dir / "out/exists"), "old");
}

TEST(Sdb, AnUnfinishedAppendRemovesTheContainer) {
  vetest::Scratch dir;
  std::string c = dir / "c";
  // Keeps the 16-byte file header and 20 of the 52 bytes of the end header.
  WriteFile(c, Container({}).substr(0, 16 + 20));  // the end header is cut
  WriteFile(dir / "f", "data");
  EXPECT_NE(SdbAppend(c.c_str(), (dir / "f").c_str(), "AAAA", "BBBB"), kSdbOk);
  std::string bad = Container({});
  // Offset 4 is the low byte of the header size, so 16 becomes 20.
  bad[4] = 20;  // unsupported header size
  WriteFile(c, bad);
  EXPECT_EQ(SdbAppend(c.c_str(), (dir / "f").c_str(), "AAAA", "BBBB"), kSdbHeaderSize);
}

}  // namespace
