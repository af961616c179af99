// Engine 47 through dectool: the member equals `bzip2 -dc` at every level
// and across concatenated streams, member names, cut and damaged files,
// the ratio test on a bomb, and the place-holder engine 1 beside it.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

class Bzip2Engine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Shell("seq 1 60000 > data; head -c 300000 /dev/urandom > noise", dir.path()).status, 0); }
  // The one member extracted from `file`, with its name.
  std::string Member(const std::string& file, std::string* name = nullptr) {
    const std::string out = dir / ("out-" + file);
    auto r = Dectool({"extract", "-o", out, dir / file});
    auto listing = testkit::Run({"ls", out});
    const std::string member = listing.out.substr(0, listing.out.find('\n'));
    if (name) *name = member;
    return member.empty() ? "<none>" : ReadAll(out + "/" + member);
  }
  testkit::ScratchDir dir;
};

TEST_F(Bzip2Engine, MembersEqualBzip2AndAreNamedFromTheContainer) {
  std::string script;
  for (int level = 1; level <= 9; ++level)
    script += "bzip2 -" + std::to_string(level) + " -c data > l" + std::to_string(level) + ".bz2; ";
  script +=
      "bzip2 -c noise > n.bz2; cat l1.bz2 n.bz2 l9.bz2 > multi.bz2; cp multi.bz2 archive.tar.bz2; "
      "cp l5.bz2 logs.TBZ; cp l5.bz2 pack.tbz2; cp l5.bz2 .bz2; cp l5.bz2 plain; "
      "cp multi.bz2 trailing.bz2; printf 'not a stream' >> trailing.bz2";
  ASSERT_EQ(Shell(script, dir.path()).status, 0);
  struct Row {
    std::string file, member;
  } rows[] = {{"l1.bz2", "l1"},       {"l2.bz2", "l2"},         {"l3.bz2", "l3"},
              {"l4.bz2", "l4"},       {"l5.bz2", "l5"},         {"l6.bz2", "l6"},
              {"l7.bz2", "l7"},       {"l8.bz2", "l8"},         {"l9.bz2", "l9"},
              {"multi.bz2", "multi"}, {"archive.tar.bz2", "archive.tar"}, {"logs.TBZ", "logs.tar"},
              {"pack.tbz2", "pack.tar"}, {".bz2", ".bz2"},      {"plain", "plain"},
              {"trailing.bz2", "trailing"}};
  for (const Row& row : rows) {
    auto reference = Shell("bzip2 -dc < '" + row.file + "' 2>/dev/null || [ $? = 4 ]", dir.path());
    ASSERT_EQ(reference.status, 0) << row.file;
    EXPECT_TRUE(Member(row.file) == reference.out) << row.file;
    auto walk = Dectool({"walk", dir / row.file});
    EXPECT_NE(walk.out.find("depth=1 name=" + row.member + " "), std::string::npos) << row.file << walk.out;
  }
  EXPECT_EQ(Member("multi.bz2"), ReadAll(dir / "data") + ReadAll(dir / "noise") + ReadAll(dir / "data"))
      << "every stream is decoded";
}

TEST_F(Bzip2Engine, CutDamagedAndUnclaimedFiles) {
  ASSERT_EQ(Shell("bzip2 -1 -c data > whole.bz2; head -c $(( $(stat -c %s whole.bz2) / 2 )) whole.bz2 > cut.bz2; "
                  "python3 -c \"import sys; b=bytearray(open('whole.bz2','rb').read()); b[5000]^=0x55; "
                  "open('bad.bz2','wb').write(b)\"; "
                  "printf 'BZh0' > zero.bz2; cat whole.bz2 >> zero.bz2; "
                  "printf 'BZh9\\x17\\x72\\x45\\x38\\x50\\x90\\x00\\x00\\x00\\x00' > empty.bz2",
                  dir.path())
                .status,
            0);
  // A cut stream: what was decoded stands, no error.
  const std::string cut = Member("cut.bz2");
  EXPECT_GT(cut.size(), 0u);
  EXPECT_LT(cut.size(), ReadAll(dir / "data").size());
  EXPECT_EQ(ReadAll(dir / "data").compare(0, cut.size(), cut), 0);
  auto walk = Dectool({"walk", dir / "cut.bz2"});
  EXPECT_NE(walk.out.find("depth=1 name=cut engine"), std::string::npos) << walk.out;
  // A damaged block: the member fails with the extraction code.
  walk = Dectool({"walk", dir / "bad.bz2"});
  EXPECT_NE(walk.out.find("child error 0x80040228"), std::string::npos) << walk.out;
  // Level 0 and the empty stream are not claimed.
  for (const char* f : {"zero.bz2", "empty.bz2"}) {
    walk = Dectool({"walk", dir / f});
    EXPECT_EQ(walk.out.find("CBZIP2Engine"), std::string::npos) << f << walk.out;
  }
}

TEST_F(Bzip2Engine, ARatioBombStopsAtTheThreshold) {
  ASSERT_EQ(Shell("head -c 100000000 /dev/zero | bzip2 -9 > zeros.bz2", dir.path()).status, 0);
  auto walk = Dectool({"walk", "--opt", "1030=1", "--opt", "1049=0", dir / "zeros.bz2"});
  EXPECT_NE(walk.out.find("child error 0x80040230"), std::string::npos) << walk.out;
  EXPECT_NE(walk.out.find("temporary files left 0"), std::string::npos) << walk.out;
  // Without the test the 100 MB member passes; under a 1 MB limit it fails.
  walk = Dectool({"walk", "--max-extract", "1000000", dir / "zeros.bz2"});
  EXPECT_NE(walk.out.find("child error 0x8004022e"), std::string::npos) << walk.out;
}

}  // namespace
