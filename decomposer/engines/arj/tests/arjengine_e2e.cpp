// Engine 3 through dectool: items equal `arj e` for methods 0 to 4 and
// text mode, garbled items and volumes give their codes, damaged items end
// with the extraction code without hiding the items behind them, and a
// header too large ends the list quietly.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkarj = kSource + "/engines/arj/tests/mkarj.py";

class ArjEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("mkdir src; seq 1 30000 > src/numbers.txt; head -c 60000 /dev/urandom > src/noise.bin; "
                    "echo small > src/small.txt",
                    dir.path())
                  .status,
              0);
  }
  testkit::ScratchDir dir;
};

TEST_F(ArjEngine, ItemsEqualArjForEveryMethod) {
  for (const std::string mode : {"-m0", "-m1", "-m2", "-m3", "-m4", "-t1"}) {
    const std::string name = "a" + mode + ".arj";
    ASSERT_EQ(Shell("cd src && arj a " + mode + " -y ../" + name + " numbers.txt noise.bin small.txt >/dev/null",
                    dir.path())
                  .status,
              0)
        << mode;
    const std::string out = dir / ("out" + mode);
    auto r = Dectool({"extract", "-o", out, dir / name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto check = Shell("mkdir ref" + mode + " && cd ref" + mode + " && arj e -y ../" + name +
                           " >/dev/null && for f in *; do cmp \"$f\" '" + out + "'/\"$f\"; done",
                       dir.path());
    EXPECT_EQ(check.status, 0) << mode << check.out << check.err;
  }
  const std::string corpus = CorpusDir();
  if (corpus.empty()) return;
  for (const char* f : {"bla.arj", "bla.unix.arj"}) {
    const std::string out = dir / (std::string("out-") + f);
    Dectool({"extract", "-o", out, corpus + "/arj/commons-compress/" + f});
    auto check = Shell("mkdir ref-" + std::string(f) + " && cd ref-" + f + " && bsdtar -xf '" + corpus +
                           "/arj/commons-compress/" + f + "' 2>/dev/null || arj e -y '" + corpus +
                           "/arj/commons-compress/" + f + "' >/dev/null; for x in $(find . -type f); do cmp \"$x\" '" +
                           out + "'/$(basename \"$x\"); done",
                       dir.path());
    EXPECT_EQ(check.status, 0) << f << check.out << check.err;
  }
}

TEST_F(ArjEngine, GarbledVolumesAndDamagedItems) {
  ASSERT_EQ(Shell("cd src && arj a -gsecret -y ../g.arj small.txt >/dev/null && "
                  "head -c 300000 /dev/urandom > big.bin && arj a -m0 -v100k -y ../vol.arj big.bin >/dev/null; cd ..; "
                  "python3 " + kMkarj + " pretable20 pre.arj; python3 " + kMkarj + " before before.arj; python3 " +
                      kMkarj + " header2601 h2601.arj",
                  dir.path())
                .status,
            0);
  struct Row {
    std::string file, expect;
  } rows[] = {{"g.arj", "name=small.txt child error 0x8004022a"},
              {"vol.arj", "name=big.bin child error 0x8004022b"},
              {"vol.a03", "name=big.bin child error 0x8004022c"},
              {"pre.arj", "name=bad.bin child error 0x80040228"},
              // The item after a damaged one is still found.
              {"pre.arj", "depth=1 name=after engine"},
              {"before.arj", "name=bad.bin child error 0x80040228"},
              // A header above 2600 bytes ends the list: no error.
              {"h2601.arj", "depth=1 name=first engine"}};
  for (const Row& row : rows) {
    auto r = Dectool({"walk", dir / row.file});
    EXPECT_NE(r.out.find(row.expect), std::string::npos) << row.file << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << row.file << r.out;
  }
  auto r = Dectool({"walk", dir / "h2601.arj"});
  EXPECT_EQ(r.out.find("hidden"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0 action 0"), std::string::npos) << r.out;
}

}  // namespace

TEST_F(ArjEngine, ASelfExtractorIsIdentifiedWhenItsStubIsSmall) {
  // Behind a DOS image the typer looks for the archive only when the image
  // ends within the first 25,600 bytes; past that the file is no container
  // (no failure), and the engine's own search limit never comes into play.
  ASSERT_EQ(Shell("cd src && arj a -y ../plain.arj small.txt >/dev/null && cd .. && python3 " + kMkarj +
                      " prefix near.exe 20000 plain.arj && python3 " + kMkarj + " prefix edge.exe 25600 plain.arj && " +
                      "python3 " + kMkarj + " prefix far.exe 30000 plain.arj",
                  dir.path())
                .status,
            0);
  for (const char* file : {"near.exe", "edge.exe"}) {
    auto r = Dectool({"walk", dir / file});
    EXPECT_NE(r.out.find("engine=CARJEngine type=3"), std::string::npos) << file << r.out;
    EXPECT_NE(r.out.find("depth=1 name=small.txt"), std::string::npos) << file << r.out;
  }
  auto far = Dectool({"walk", dir / "far.exe"});
  EXPECT_EQ(far.status, 0) << far.out << far.err;
  EXPECT_NE(far.out.find("engine=- type=0 action=0 result=0"), std::string::npos) << far.out;
  EXPECT_EQ(far.out.find("depth=1"), std::string::npos) << far.out;
}
