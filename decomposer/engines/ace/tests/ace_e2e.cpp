// Engine 30 through dectool over archives of our writer (acewrite): stored
// members as given, the header checks that refuse the
// whole archive before any member, members that are refused one by one,
// volumes, and the public corpus's LZ77 members against their MD5s.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_SOURCE_DIR;
const std::string kCfg = kSource + "/decomposer/dec3.cfg";
const std::string kWriter = kSource + "/decomposer/engines/ace/tests/acewrite.py";

std::string Corpus() {
  if (const char* env = getenv("KOR_CORPUS")) return env;
  struct stat st {};
  for (const char* up : {"/../shared/corpus", "/../../shared/corpus"}) {
    const std::string path = kSource + up;
    if (stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::string ReadT(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

testkit::RunResult DectoolT(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(60));
}

class AceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Sh("seq 1 20000 > text.txt; head -c 70000 /dev/urandom > random.bin; printf X > one.bin; : > empty");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testkit::RunResult Sh(const std::string& script) {
    return testkit::Run({"bash", "-c", "set -e; cd '" + dir.path() + "'; " + script}, "", std::chrono::seconds(60));
  }
  // Writes an archive with acewrite and runs dectool extract on it.
  testkit::RunResult Make(const std::string& file, const std::string& args) {
    auto w = Sh("python3 '" + kWriter + "' " + file + " " + args);
    EXPECT_EQ(w.status, 0) << w.err;
    return DectoolT({"extract", "-o", dir.path() + "/out-" + file, dir.path() + "/" + file});
  }
  std::string Out(const std::string& file, const std::string& member) {
    return ReadT(dir.path() + "/out-" + file + "/" + member);
  }
  testkit::ScratchDir dir;
};

TEST_F(AceEngineTest, StoredMembersComeOutAsWritten) {
  const std::string members = "'docs\\text.txt=text.txt' random.bin=random.bin one.bin=one.bin empty.dat=empty "
                              "--dir docs ";
  const std::string text = ReadT(dir.path() + "/text.txt"), random = ReadT(dir.path() + "/random.bin");
  for (const char* form : {"", "--type1", "--checked --creator 'Our writer'"}) {
    SCOPED_TRACE(form);
    auto r = Make("a.ace", members + std::string(form));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("engine=CACEEngine type=30"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name=docs/text.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extracted 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
    EXPECT_EQ(Out("a.ace", "docs_text.txt"), text);
    EXPECT_EQ(Out("a.ace", "random.bin"), random);
    EXPECT_EQ(Out("a.ace", "one.bin"), "X");
    EXPECT_EQ(Out("a.ace", "empty.dat"), "");
    Sh("rm -rf out-a.ace");
  }
}

TEST_F(AceEngineTest, Lz77MembersOfOurWriter) {
  // Literals and runs coded with the decoder's own code building; members
  // that span several code blocks; a member whose stream ends long before
  // its declared 2 GiB stops there instead of running on with zero bits.
  auto made = Sh("{ seq 1 30000; head -c 200000 /dev/zero; seq 7 5000; } > mix.bin");
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = Make("l.ace", "text.txt=text.txt mix.bin=mix.bin --lz77");
  EXPECT_NE(r.out.find("result 0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("extracted 2"), std::string::npos) << r.out;
  EXPECT_EQ(Out("l.ace", "text.txt"), ReadT(dir.path() + "/text.txt"));
  EXPECT_EQ(Out("l.ace", "mix.bin"), ReadT(dir.path() + "/mix.bin"));
  // A one-byte member cannot carry its codes within 1.15 times its size.
  auto tiny = Make("t.ace", "one.bin=one.bin --lz77");
  EXPECT_NE(tiny.out.find("result 0x80040223"), std::string::npos) << tiny.out;

  Sh("python3 '" + kWriter + "' big.ace text.txt=text.txt mix.bin=mix.bin --lz77 --size 1:2147483648");
  auto big = DectoolT({"extract", "--opt", "1030=0", "-o", dir.path() + "/big", dir.path() + "/big.ace"});
  EXPECT_NE(big.out.find("name=text.txt child error 0x80040228"), std::string::npos) << big.out;
  EXPECT_NE(big.out.find("extracted 1"), std::string::npos) << big.out;
  EXPECT_NE(big.out.find("temporary files left 0"), std::string::npos) << big.out;

  // A dictionary of 2^25 bytes is above the largest window: that member is
  // refused, the next one still comes out.
  auto wide = Make("w.ace", "text.txt=text.txt mix.bin=mix.bin --lz77 --params 1:15");
  EXPECT_NE(wide.out.find("name=text.txt child error 0x80040223"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("extracted 1"), std::string::npos) << wide.out;
  EXPECT_EQ(Out("w.ace", "mix.bin"), ReadT(dir.path() + "/mix.bin"));
}

TEST_F(AceEngineTest, ArchivesThatAreNotTaken) {
  // With a creator word that does not match the file is no ACE archive; a
  // wrong second word with the creator flag is a malformed one.
  struct Row {
    std::string args, result;
  } rows[] = {
      {"--creator 'Our writer' --bad-check1", "result 0x800402c8"},
      {"--creator 'Our writer' --checked --bad-check2", "result 0x80040223"},
      {"--checked --bad-check2", "result 0 "},  // the unregistered creator skips the second word
  };
  for (const Row& row : rows) {
    auto r = Make("n.ace", "text.txt=text.txt " + row.args);
    EXPECT_NE(r.out.find(row.result), std::string::npos) << row.args << "\n" << r.out;
    const bool taken = row.result == "result 0 ";
    const bool extracted = r.out.find("extracted 1") != std::string::npos;
    EXPECT_EQ(extracted, taken) << row.args << "\n" << r.out;
    Sh("rm -rf out-n.ace");
  }
}

TEST_F(AceEngineTest, BadHeadersRefuseTheWholeArchiveFirst) {
  const char* cases[] = {
      "--bad-crc 3", "--bad-crc 1", "--time 25:00:00", "--packed 2:20000", "--oversize",
  };
  for (const char* args : cases) {
    auto r = Make("m.ace", std::string("text.txt=text.txt one.bin=one.bin random.bin=random.bin ") + args);
    EXPECT_NE(r.out.find("result 0x80040223"), std::string::npos) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("extracted 0"), std::string::npos) << args << "\n" << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
    Sh("rm -rf out-m.ace");
  }
  // 23:59:58 is a valid time; packed within 1.15 times the size is accepted.
  auto ok = Make("t.ace", "text.txt=text.txt --time 23:59:58");
  EXPECT_NE(ok.out.find("extracted 1"), std::string::npos) << ok.out;
}

TEST_F(AceEngineTest, MembersRefusedOneByOne) {
  // A member declaring far more than its data, one with a wrong CRC under
  // EnforceCRC, one over the size limit: each is reported and the next
  // member still follows.
  Sh("python3 '" + kWriter + "' s.ace one.bin=one.bin text.txt=text.txt random.bin=random.bin --size 1:4294967296000");
  auto r = DectoolT({"extract", "--opt", "1030=0", "-o", dir.path() + "/s", dir.path() + "/s.ace"});
  EXPECT_NE(r.out.find("name=one.bin child error 0x80040228"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("extracted 2"), std::string::npos) << r.out;

  Sh("python3 '" + kWriter + "' c.ace one.bin=one.bin text.txt=text.txt --wrong-data-crc 1");
  auto lax = DectoolT({"extract", "--opt", "1001=0", "-o", dir.path() + "/lax", dir.path() + "/c.ace"});
  EXPECT_NE(lax.out.find("extracted 2"), std::string::npos) << lax.out;
  auto strict = DectoolT({"extract", "--opt", "1001=1", "-o", dir.path() + "/strict", dir.path() + "/c.ace"});
  EXPECT_NE(strict.out.find("name=one.bin child error 0x80040228"), std::string::npos) << strict.out;
  EXPECT_NE(strict.out.find("extracted 1"), std::string::npos) << strict.out;

  auto limited = DectoolT({"extract", "--max-extract", "100", "-o", dir.path() + "/lim", dir.path() + "/c.ace"});
  EXPECT_NE(limited.out.find("name=text.txt child error 0x8004022e"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("extracted 1"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("temporary files left 0"), std::string::npos) << limited.out;
}

TEST_F(AceEngineTest, VolumesAreNotFollowed) {
  // A member running on into the next volume is incomplete: refused, and
  // the pass ends there.
  auto first = Make("v0.ace", "one.bin=one.bin text.txt=text.txt random.bin=random.bin --flags 2:0x2000");
  EXPECT_NE(first.out.find("name=text.txt child error 0x8004022b"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("result 0x8004022b"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("extracted 1"), std::string::npos) << first.out;
  auto from = Make("v1.ace", "one.bin=one.bin text.txt=text.txt --volume 1 --flags 2:0x1000");
  EXPECT_NE(from.out.find("result 0x8004022c"), std::string::npos) << from.out;
  EXPECT_NE(from.out.find("extracted 1"), std::string::npos) << from.out;
  auto solid = Make("v2.ace", "one.bin=one.bin --volume 1 --solid");
  EXPECT_NE(solid.out.find("result 0x8004022c"), std::string::npos) << solid.out;
  EXPECT_NE(solid.out.find("extracted 0"), std::string::npos) << solid.out;
}

TEST_F(AceEngineTest, CorpusMembersMatchTheirMd5) {
  // ACE 1.0 archives of LZ77 members (one with a directory tree) and the
  // first part of a volume set; each listed MD5 must come out.
  const std::string corpus = Corpus();
  if (corpus.empty()) GTEST_SKIP() << "no public corpus (set KOR_CORPUS)";
  const std::string v1 = corpus + "/ace/unace/tests.ace.v1/";
  for (const char* name : {"onefile.ace", "zdir.ace", "ZGFX2.ace"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.path() + "/c-" + name;
    auto r = DectoolT({"extract", "--opt", "1001=1", "-o", out, v1 + name});
    EXPECT_NE(r.out.find("result 0 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("child error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << r.out;
    auto cmp = Sh("awk '{print $1}' '" + v1 + name + ".md5' | sort > want; find '" + out +
                  "' -type f -exec md5sum {} + | awk '{print $1}' | sort > got; comm -23 want got | wc -l");
    EXPECT_EQ(cmp.out, "0\n") << "members missing or different";
  }
  auto volume = DectoolT({"extract", "-o", dir.path() + "/vol", v1 + "multivolume.ace"});
  EXPECT_NE(volume.out.find("result 0x8004022b"), std::string::npos) << volume.out;
  EXPECT_NE(volume.out.find("temporary files left 0"), std::string::npos) << volume.out;
}

}  // namespace
