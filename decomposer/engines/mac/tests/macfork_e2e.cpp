// Engines 36 and 35 through dectool: AppleSingle files written per RFC 1740
// and MacBinary I (macstream), II and III give the file's name and
// _rsc_<name>.rsc with the forks' bytes; lookalikes stay unclaimed; replace,
// delete and rename rebuilds are read back by the engine itself, and a
// rebuild that cannot be completed leaves no replacement.
#include <gtest/gtest.h>

#include "decomposer/engines/common/tests/enginee2e.h"
#include "testkit/scratchdir.h"

using namespace enginee2e;

namespace {

const std::string kMkfork = kSource + "/engines/mac/tests/mkfork.py";

// Gives each test its own scratch directory with three inputs: data (14 bytes), rsrc (300 bytes)
// and repl (9 bytes). The sizes matter, because the padding and limit tests below count on them.
class MacFork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resource fork is random, so tests compare extracted bytes with the rsrc file itself and
    // not with a fixed text.
    ASSERT_EQ(Shell("printf 'the data fork\\n' > data; head -c 300 /dev/urandom > rsrc; printf 'new data\\n' > repl",
                    dir.path())
                  .status,
              0);
  }
  // A failed ASSERT leaves only Make, not the test that called it, so later failures in the same
  // test may just follow from a file that was not made.
  void Make(const std::string& args) { ASSERT_EQ(Shell("python3 " + kMkfork + " " + args, dir.path()).status, 0) << args; }
  // Output and error text are joined and the exit status is not checked, so callers must judge the
  // run by the text.
  std::string Walk(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"walk"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / file);
    auto r = Dectool(args);
    return r.out + r.err;
  }
  // Extracts into out-<file>; the output listing.
  std::string Extract(const std::string& file) {
    auto r = Dectool({"extract", "-o", dir / ("out-" + file), dir / file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each name is followed by a space, the last one too, which is why the expected listings end
    // in a space.
    return Shell("ls -A out-" + file + " | tr '\\n' ' '", dir.path()).out;
  }
  testkit::ScratchDir dir;
};

TEST_F(MacFork, ForksOfEveryVariantAreNamedAfterTheFile) {
  Make("as a.as report.doc data rsrc 9,3,2,1");
  Make("as noname.as - data rsrc 9,2,1");
  Make("as nores.as x data - 3,1");
  Make("mb 2 mb2.bin report.doc data rsrc");
  Make("mb 3 mb3.bin report.doc data rsrc 0 300");
  // One to four bytes after the padded forks are still accepted by ReadHeader; the two ends of
  // that range are extracted below.
  for (int trail = 1; trail <= 4; ++trail) Make("mb 2 trail" + std::to_string(trail) + ".bin report.doc data rsrc " + std::to_string(trail));
  ASSERT_EQ(Shell("cp data report.doc && macstream -d report.doc > mb1.bin", dir.path()).status, 0);
  // The file tool gives a second opinion on the script's output, apart from the engine under test.
  EXPECT_NE(Shell("file a.as", dir.path()).out.find("AppleSingle"), std::string::npos);

  for (const std::string f : {"a.as", "mb2.bin", "mb3.bin", "trail1.bin", "trail4.bin"}) {
    EXPECT_EQ(Extract(f), "_rsc_report.doc.rsc report.doc ") << f;
    EXPECT_EQ(ReadAll(dir / ("out-" + f + "/report.doc")), ReadAll(dir / "data")) << f;
    EXPECT_EQ(ReadAll(dir / ("out-" + f + "/_rsc_report.doc.rsc")), ReadAll(dir / "rsrc")) << f;
  }
  // The listing is expected in byte order: "N" sorts before "_", and "_" before small letters, so
  // here the data fork comes first while elsewhere the resource fork does.
  EXPECT_EQ(Extract("noname.as"), "NONAME _rsc_NONAME.rsc ");
  // Without a resource fork entry the second child is empty.
  EXPECT_EQ(Extract("nores.as"), "_rsc_x.rsc x ");
  EXPECT_EQ(ReadAll(dir / "out-nores.as/_rsc_x.rsc"), "");
  EXPECT_EQ(Extract("mb1.bin"), "_rsc_report.doc.rsc report.doc ");
  EXPECT_EQ(ReadAll(dir / "out-mb1.bin/report.doc"), ReadAll(dir / "data"));
  EXPECT_NE(Walk("mb1.bin").find("name=report.doc engine="), std::string::npos);
}

TEST_F(MacFork, LookalikesAreLeftUnclaimed) {
  Make("asbad double.as double");
  Make("asbad many.as many");
  Make("asbad past.as past");
  Make("asbad sum.as sum");
  Make("mb 3 badcrc.bin x data rsrc 0 0 1");
  // The padded file is 128 + 128 + 384 = 640 bytes, so five more make 645, one past the largest
  // size ReadHeader takes.
  Make("mb 2 trail5.bin x data rsrc 5");
  // The value 0x800000 is one above kMaxResourceFork, and name lengths 0 and 64 lie just outside 1
  // to 63. The file ok.bin, at the limit with a name of one character, is claimed and so shows
  // that the refusals come from these values.
  Make("mbhead big.bin 0x800000 1");
  Make("mbhead name0.bin 0 0");
  Make("mbhead name64.bin 0 64");
  Make("mbhead ok.bin 0x7fffff 1");
  for (const std::string f : {"double.as", "many.as", "past.as", "sum.as", "badcrc.bin", "trail5.bin", "big.bin",
                              "name0.bin", "name64.bin"}) {
    const std::string out = Walk(f);
    EXPECT_EQ(out.find("depth=1"), std::string::npos) << f << out;
    EXPECT_NE(out.find("engine=- "), std::string::npos) << f << out;
    // Being unclaimed is not an error: the walk still ends with result 0.
    EXPECT_NE(out.find("result 0 action 0"), std::string::npos) << f << out;
  }
  EXPECT_NE(Walk("ok.bin").find("depth=1 name=_rsc_n.rsc"), std::string::npos) << Walk("ok.bin");
}

TEST_F(MacFork, RebuildsAreReadBackWithTheNewForks) {
  Make("as a.as report.doc data rsrc 9,3,2,1");
  Make("mb 3 mb3.bin report.doc data rsrc 0 200");
  // AppleSingle: the resource fork deleted leaves entries 9, 3, 1.
  auto r = Dectool({"rebuild", "--delete", "_rsc_report.doc.rsc", "-o", dir / "del.as", dir / "a.as"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Reads the entry count from bytes 24 and 25, then the ID that opens each 12-byte descriptor
  // from byte 26 on.
  auto ids = Shell("python3 -c \"import struct,sys; b=open('del.as','rb').read(); n=struct.unpack('>H',b[24:26])[0]; "
                   "print(','.join(str(struct.unpack('>I',b[26+12*i:30+12*i])[0]) for i in range(n)))\"",
                   dir.path());
  EXPECT_EQ(ids.out, "9,3,1\n");
  // The deleted fork is still listed as a child, only empty, just as for a file that never had
  // one.
  EXPECT_EQ(Extract("del.as"), "_rsc_report.doc.rsc report.doc ");
  EXPECT_EQ(ReadAll(dir / "out-del.as/_rsc_report.doc.rsc"), "");
  EXPECT_EQ(ReadAll(dir / "out-del.as/report.doc"), ReadAll(dir / "data"));

  // Replacing the data fork with a new name for the file, in both formats.
  for (const std::string f : {"a.as", "mb3.bin"}) {
    // Both children take their names from the file's name, so renaming the data fork's child
    // changes the resource fork's name as well.
    r = Dectool({"rebuild", "--replace", "report.doc=" + (dir / "repl"), "--rename", "report.doc=renamed.txt", "-o",
                 dir / ("re-" + f), dir / f});
    ASSERT_EQ(r.status, 0) << f << r.out << r.err;
    EXPECT_EQ(Extract("re-" + f), "_rsc_renamed.txt.rsc renamed.txt ") << f;
    EXPECT_EQ(ReadAll(dir / ("out-re-" + f + "/renamed.txt")), "new data\n") << f;
    EXPECT_EQ(ReadAll(dir / ("out-re-" + f + "/_rsc_renamed.txt.rsc")), ReadAll(dir / "rsrc")) << f;
  }
  // MacBinary: a valid CRC, the forks padded to 128, the secondary header
  // kept byte for byte.
  auto check = Shell("python3 -c \"\n"
                     "import binascii,struct\n"
                     "o=open('mb3.bin','rb').read(); n=open('re-mb3.bin','rb').read()\n"
                     "assert struct.unpack('>H',n[124:126])[0]==binascii.crc_hqx(n[:124],0)\n"
                     "assert n[128:384]==o[128:384], 'secondary header'\n"
                     "assert struct.unpack('>I',n[83:87])[0]==9 and len(n)==384+128+384\n\"",
                     dir.path());
  // The 200-byte secondary header pads to 256 and fills bytes 128 to 383. The new data fork of 9
  // bytes takes 128 and the resource fork of 300 takes 384, which gives 384 + 128 + 384 = 896
  // bytes.
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The data fork of 14 bytes fits the limit of 100, but the resource fork of 300 does not. Rebuild
// copies an untouched fork from the file it was extracted into and needs its full length, so it
// fails even though only the data fork was to be replaced.
TEST_F(MacFork, AForkCutByTheLimitCannotBeRebuilt) {
  Make("mb 2 mb.bin x data rsrc");
  auto r = Dectool({"rebuild", "--max-extract", "100", "--replace", "x=" + (dir / "repl"), "-o", dir / "out.bin",
                    dir / "mb.bin"});
  const std::string out = r.out + r.err;
  EXPECT_NE(out.find("child error 0x8004022e"), std::string::npos) << out;
  EXPECT_NE(out.find("result 0x80040221(DECERR_CONTAINER_CLOSE) action 0"), std::string::npos) << out;
  EXPECT_NE(out.find("temporary files left 0"), std::string::npos) << out;
}

}  // namespace
