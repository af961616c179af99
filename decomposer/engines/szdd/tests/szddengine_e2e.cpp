// Engine 14 through dectool: the child's bytes equal `msexpand`, its name
// is restored from the container, the header's missing character wins, a
// replaced child expands to the new bytes, and a window match into the
// initial spaces gives spaces.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

class SzddEngine : public ::testing::Test {
 protected:
  // The one child extracted from `file`.
  std::string Child(const std::string& file) {
    const std::string out = dir / ("out-" + file);
    Dectool({"extract", "-o", out, dir / file});
    auto listing = testkit::Run({"ls", out});
    const std::string member = listing.out.substr(0, listing.out.find('\n'));
    return member.empty() ? "<none>" : ReadAll(out + "/" + member);
  }
  testkit::ScratchDir dir;
};

TEST_F(SzddEngine, ChildEqualsMsexpandAndIsNamedFromTheContainer) {
  ASSERT_EQ(Shell("seq 1 40000 > prog.exe; head -c 50000 /dev/urandom > lib.dll; mscompress prog.exe lib.dll; "
                  "cp prog.exe_ x.ex_; cp lib.dll_ L.DL_; cp prog.exe_ q.ex_; "
                  "printf 'Q' | dd of=q.ex_ bs=1 seek=9 conv=notrunc 2>/dev/null",
                  dir.path())
                .status,
            0);
  struct Row {
    std::string file, child, original;
  } rows[] = {{"x.ex_", "x.exe", "prog.exe"},
              {"L.DL_", "L.DLL", "lib.dll"},
              {"q.ex_", "q.exq", "prog.exe"},
              {"prog.exe_", "prog.exe_", "prog.exe"}};
  for (const Row& row : rows) {
    auto walk = Dectool({"walk", dir / row.file});
    // The child keeps the container's directory, as the container's name has it.
    EXPECT_NE(walk.out.find("/" + row.file + " engine=CLZEngine"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("depth=1 name=" + dir.path() + "/" + row.child + " "), std::string::npos)
        << row.file << walk.out;
    auto reference = Shell("msexpand < " + row.file, dir.path());
    EXPECT_TRUE(Child(row.file) == reference.out) << row.file;
    EXPECT_TRUE(reference.out == ReadAll(dir / row.original)) << row.file;
  }
}

TEST_F(SzddEngine, AReplacedChildIsCompressedAgain) {
  ASSERT_EQ(Shell("seq 1 40000 > prog.exe; mscompress prog.exe; mv prog.exe_ x.ex_; "
                  "{ seq 1 500; head -c 30000 /dev/urandom; printf '%5000s' ''; } > new.exe",
                  dir.path())
                .status,
            0);
  auto r = Dectool({"rebuild", "--replace", dir.path() + "/x.exe=" + (dir / "new.exe"), "-o", dir / "rebuilt.ex_", dir / "x.ex_"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("result 0 action 2"), std::string::npos) << r.out;
  EXPECT_TRUE(Shell("msexpand < rebuilt.ex_", dir.path()).out == ReadAll(dir / "new.exe"));
  // The rebuilt file reads back through the engine too.
  EXPECT_TRUE(Child("rebuilt.ex_") == ReadAll(dir / "new.exe"));
}

TEST_F(SzddEngine, AMatchIntoTheInitialWindowGivesSpaces) {
  // Flag byte 0x02: a match, then a literal 'A'; the match reads position
  // 0 (length 3) of the window, which holds spaces.
  ASSERT_EQ(Shell("printf 'SZDD\\x88\\xf0\\x27\\x33A\\x00\\x04\\x00\\x00\\x00\\x02\\x00\\x00A' > s.ex_", dir.path()).status,
            0);
  EXPECT_EQ(Child("s.ex_"), "   A");
  EXPECT_EQ(Shell("msexpand < s.ex_", dir.path()).out, "   A");
}

}  // namespace
