// Engine 12 through dectool: archives rebuilt after the host's answers are
// read back by liblhasa's lhasa, unchanged members stay byte for byte, and
// the formats the engine cannot read give their codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decomposer/engines/lha/tests/lhatestkit.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

using namespace lhatest;

namespace {

const std::string kCfg = std::string(KOR_SOURCE_DIR) + "/decomposer/dec3.cfg";

// Callers pass the command first. The config option goes in behind it, and the program path goes
// in front afterwards: {"walk", x} becomes dectool walk --cfg <kCfg> x. Swapping the two inserts
// would put --cfg between the program and its command. An empty list is not allowed, since begin()
// + 1 needs a first element.
testkit::RunResult Dectool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg});
  args.insert(args.begin(), testkit::ProgramPath("dectool"));
  return testkit::Run(args, "", std::chrono::seconds(120));
}

// Looks at fixed paths under /usr/bin, so a copy of either tool installed elsewhere counts as
// missing and the tests that ask here are skipped.
bool Tools() { return access("/usr/bin/jlha", X_OK) == 0 && access("/usr/bin/lhasa", X_OK) == 0; }

// Three members written by jlha ("-lh7-", level 2): two texts and an
// incompressible one.
std::string MakeArchive(const std::string& dir) {
  Write(dir + "/m1.txt", Text(6500));
  Write(dir + "/m2.txt", Text(9800) + "second");
  Write(dir + "/m3.bin", Random(3000));
  // The directory is passed as $0, which spares the script any quoting of its path. Changing into
  // it first lets jlha store bare names, and the tests address members by those names
  // ("m2.txt=...").
  auto r = testkit::Run({"sh", "-c", "cd \"$0\" && jlha a2o7 a.lzh m1.txt m2.txt m3.bin", dir});
  // gtest's ASSERT macros need a function returning void, so a failure here is recorded and the
  // path is still returned.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return dir + "/a.lzh";
}

// Member i runs from starts[i] to starts[i + 1], and the last one to end. An archive that cannot
// be opened leaves starts empty and end at 0.
struct Layout {
  std::vector<uint32_t> starts;  // header start of each member
  uint32_t end = 0;              // end of the last member
};

// Walks the headers with the engine's own reader until ReadHeader returns anything but OK. A
// damaged header therefore ends the walk just as the end marker does, and a caller that indexes
// starts should check its size first.
Layout Scan(const std::string& path) {
  IoScope io;
  Layout layout;
  KorLHA::CLHAArchive archive;
  if (archive.Open(path.c_str(), 0) != KorLHA::E_LHA_OK) return layout;
  KorLHA::CLHAHeader h;
  while (archive.ReadHeader(&h) == KorLHA::E_LHA_OK) {
    layout.starts.push_back(h.headerStart);
    // Overwritten on each pass, so the last member's value remains. The end marker lies behind it
    // and is not counted.
    layout.end = h.headerStart + h.headerSize + h.packedSize;
    archive.SkipMember(&h);
  }
  return layout;
}

std::string Listing(const std::string& path) { return testkit::Run({"lhasa", "-v", path}).out; }

// Puts three kinds of new content in place of m2.txt and checks each result three ways: dectool's
// own report, lhasa's test and extraction, and a byte comparison of the two neighbours.
TEST(LhaEngineTest, ReplacingTheMiddleMemberKeepsTheOthers) {
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  std::string archive = MakeArchive(dir.path());
  struct Case {
    std::string content;
    std::string method;
  };
  // The member was packed with "-lh7-". Text comes back as "-lh5-", random bytes that do not
  // shrink are stored as "-lh0-", and empty content keeps "-lh5-" instead of turning into a stored
  // member.
  for (const Case& c : {Case{Text(6000), "-lh5-"}, Case{Random(5000, 3), "-lh0-"}, Case{"", "-lh5-"}}) {
    Write(dir / "new", c.content);
    std::string out = dir / "out.lzh";
    auto r = Dectool({"rebuild", "--replace", "m2.txt=" + dir / "new", "-o", out, archive});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("result 0 action 2"), std::string::npos) << r.out;
    r = testkit::Run({"lhasa", "-t", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Extraction starts in an empty directory for each case, so a file left by the case before
    // cannot satisfy the comparison below.
    std::filesystem::remove_all(dir / "x");
    std::filesystem::create_directory(dir / "x");
    r = testkit::Run({"sh", "-c", "cd \"$0\" && lhasa -xq ../out.lzh", dir / "x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Read(dir / "x/m2.txt") == c.content);
    EXPECT_NE(Listing(out).find(c.method + " "), std::string::npos) << Listing(out);

    // Members 1 and 3 are carried over byte for byte.
    std::string before = Read(archive), after = Read(out);
    // The new m2.txt has another packed size, so member 3 starts at a different offset in each
    // archive and both have to be scanned.
    Layout a = Scan(archive), b = Scan(out);
    ASSERT_EQ(a.starts.size(), 3u);
    ASSERT_EQ(b.starts.size(), 3u);
    EXPECT_EQ(after.substr(0, b.starts[1]), before.substr(0, a.starts[1]));
    // Running to the end of the file, this compares the end marker along with member 3.
    EXPECT_EQ(after.substr(b.starts[2]), before.substr(a.starts[2]));
  }
}

// A replaced member of the older methods is written with the method that
// stands for its family: "-lh3-" as "-lh1-", the stored LArc "-lz4-" as
// "-lh5-".
TEST(LhaEngineTest, ReplacedOlderMethodsTakeTheirFamilysMethod) {
  const std::string root = Corpus() + "/lha/lhasa";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus not found at " << root << " (set KOR_CORPUS)";
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  struct Case {
    const char* file;
    const char* member;
    const char* method;
  };
  const std::string content = Text(4000) + "replaced";
  Write(dir / "new", content);
  // Both corpus files hold a single member, which is why lhasa's output for the whole archive can
  // be compared with the new content further down.
  for (const Case& c : {Case{"unlha32/lh3.lzh", "LICENSE.MIT", "-lh1-"}, Case{"larc333/lz4.lzs", "GPL-2.GZ", "-lh5-"}}) {
    SCOPED_TRACE(c.file);
    const std::string copy = dir / "case.lzh", out = dir / "out.lzh";
    // Works on a copy under an .lzh name, because one of the two sources ends in .lzs.
    Write(copy, Read(root + "/" + c.file));
    auto r = Dectool({"rebuild", "--replace", std::string(c.member) + "=" + dir / "new", "-o", out, copy});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("result 0 action 2"), std::string::npos) << r.out;
    EXPECT_NE(Listing(out).find(std::string(c.method) + " "), std::string::npos) << Listing(out);
    // Without a member name lhasa prints every member to standard output; q keeps its own messages
    // out, so the output is the bare content.
    auto p = testkit::Run({"lhasa", "-pq", out});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == content);
  }
}

// A host that may delete the archive but not replace it gets disposition 3
// for a deleted member, and no new archive.
TEST(LhaEngineTest, ContainerThatMayOnlyBeDeletedIsDeleted) {
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  std::string archive = MakeArchive(dir.path());
  auto r = Dectool({"rebuild", "--delete-only", "--delete", "m2.txt", "-o", dir / "out.lzh", archive});
  // Action 3 stands for the deleted container, where the tests that write a new archive by
  // replacing a member see action 2.
  EXPECT_NE(r.out.find("result 0 action 3"), std::string::npos) << r.out << r.err;
}

// Nothing follows the deleted member from which an end marker could be carried over, so the engine
// has to write one itself.
TEST(LhaEngineTest, DeletingTheLastMemberWritesTheEndMarker) {
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  std::string archive = MakeArchive(dir.path());
  // Without its end marker.
  Layout layout = Scan(archive);
  std::string bytes = Read(archive);
  // Shows that jlha did write something behind the last member; otherwise the cut below would
  // remove nothing and the case would prove little.
  ASSERT_GT(bytes.size(), layout.end);
  Write(archive, bytes.substr(0, layout.end));
  std::string out = dir / "out.lzh";
  auto r = Dectool({"rebuild", "--delete", "m3.bin", "-o", out, archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string after = Read(out);
  // Members 1 and 2 end where member 3 began, and one zero byte follows: starts[2] + 1 bytes in
  // all.
  ASSERT_EQ(after.size(), size_t(layout.starts[2]) + 1);
  EXPECT_EQ(after.back(), '\0');
  // bytes was read before the cut, but the cut lies behind member 3, so this prefix is the same in
  // both.
  EXPECT_EQ(after.substr(0, layout.starts[2]), bytes.substr(0, layout.starts[2]));
  r = testkit::Run({"lhasa", "-t", out});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(LhaEngineTest, MembersExtractAsLhasaDoes) {
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  std::string archive = MakeArchive(dir.path());
  std::filesystem::create_directory(dir / "out");
  auto r = Dectool({"extract", "-o", dir / "out", archive});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("extracted 3"), std::string::npos) << r.out;
  for (const char* name : {"m1.txt", "m2.txt", "m3.bin"}) {
    // The expected content is what lhasa unpacks from the same archive, so two independent
    // decoders have to agree.
    auto p = testkit::Run({"lhasa", "-pq", archive, name});
    ASSERT_EQ(p.status, 0);
    EXPECT_TRUE(Read(dir / "out/" + name) == p.out) << name;
  }
  // Behind 1,000 bytes of something else the archive is found by the deep
  // identification pass (option 1033 = 3) and gives the same members.
  Write(dir / "prefixed.lzh", Random(1000) + Read(archive));
  // A second directory keeps the files of the first run from passing for results of this one. The
  // first run's files, already compared with lhasa's output, serve as the reference.
  std::filesystem::create_directory(dir / "out2");
  r = Dectool({"extract", "--opt", "1033=3", "-o", dir / "out2", dir / "prefixed.lzh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("extracted 3"), std::string::npos) << r.out;
  for (const char* name : {"m1.txt", "m2.txt", "m3.bin"}) {
    EXPECT_TRUE(Read(dir / "out2/" + name) == Read(dir / "out/" + name)) << name;
  }
}

TEST(LhaEngineTest, FormatsItCannotReadGiveTheirCodes) {
  const std::string root = Corpus() + "/lha/lhasa";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus not found at " << root << " (set KOR_CORPUS)";
  testkit::ScratchDir dir;
  // Copies with the .lzh name the identification expects.
  for (const char* file : {"larc333/lz5.lzs", "generated/lzs/lzs.lzs", "lha_os2_208/h3_lh5.lzh"}) {
    // The first two files use LArc methods that the engine refuses, the third has level-3 headers.
    // All three end in the same code.
    SCOPED_TRACE(file);
    std::string copy = dir / "case.lzh";
    Write(copy, Read(root + "/" + file));
    auto r = Dectool({"walk", copy});
    EXPECT_NE(r.out.find("0x80040222"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

TEST(LhaEngineTest, DeclaredRatioAboveTheLimitSkipsThatMemberOnly) {
  if (!Tools()) GTEST_SKIP() << "jlha (jlha-utils) or lhasa is not installed";
  testkit::ScratchDir dir;
  // One MiB of zeros packs to a tiny member, so the sizes in its header give a very high ratio.
  // The short text behind it shows whether the walk goes on.
  Write(dir / "zeros", std::string(1 << 20, '\0'));
  Write(dir / "next", "after the zeros\n");
  auto r = testkit::Run({"sh", "-c", "cd \"$0\" && jlha a2o5 z.lzh zeros next", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Dectool({"walk", "--opt", "1030=1", "--opt", "1049=0", "--opt", "1031=14", "--opt", "1035=0", dir / "z.lzh"});
  // The error belongs to the one member: the next member is still listed, and the walk as a whole
  // ends with result 0.
  EXPECT_NE(r.out.find("name=zeros child error 0x80040230"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("depth=1 name=next engine=-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result 0 action 0"), std::string::npos) << r.out;
  r = Dectool({"walk", "--opt", "1030=0", dir / "z.lzh"});
  EXPECT_NE(r.out.find("result 0 action 0"), std::string::npos) << r.out;
}

}  // namespace
