// dectool's walking commands run as the program itself over toy containers
// written by tests/mktoy.py: the object walk, the host's answers travelling
// back up, safe extraction, the limits and the options file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "decomposer/tools/toyengine.h"
#include "testkit/process.h"
#include "testkit/sanitizers.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kSource = KOR_DECOMPOSER_SOURCE;
const std::string kCfg = kSource + "/dec3.cfg";

std::string Dectool() { return testkit::ProgramPath("dectool"); }

void MakeToy(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", kSource + "/tools/tests/mktoy.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testkit::Run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

testkit::RunResult Tool(std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"--cfg", kCfg, "--toy"});
  args.insert(args.begin(), Dectool());
  return testkit::Run(args, "", std::chrono::seconds(300));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char kClean[] = "memory files left 0, temporary files left 0\n";

std::string Nested(const std::string& b) {
  std::string inner = ToyContainer({{"d", "dddd"}});
  std::string middle = ToyContainer({{"c", "cc"}, {"inner.toy", inner}});
  std::vector<std::pair<std::string, std::string>> top{{"a", "aaa"}};
  if (!b.empty()) top.push_back({"b", b});
  top.push_back({"middle.toy", middle});
  return ToyContainer(top);
}

TEST(DectoolWalkTest, NestedObjectsInContainerOrder) {
  testkit::ScratchDir dir;
  MakeToy({"nested", dir / "nested.toy"});
  ASSERT_EQ(Read(dir / "nested.toy"), Nested("bbbbbbbb"));
  auto r = Tool({"walk", dir / "nested.toy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "depth=0 name=" + dir / "nested.toy" +
                       " engine=toy type=33 action=0 result=0\n"
                       "depth=1 name=a engine=- type=0 action=0 result=0\n"
                       "depth=1 name=b engine=- type=0 action=0 result=0\n"
                       "depth=1 name=middle.toy engine=toy type=0 action=0 result=0\n"
                       "depth=2 name=c engine=- type=0 action=0 result=0\n"
                       "depth=2 name=inner.toy engine=toy type=0 action=0 result=0\n"
                       "depth=3 name=d engine=- type=0 action=0 result=0\n"
                       "result 0 action 0\n" +
                       kClean);
}

// A member's name is printed as it is, but for control bytes, DEL and the
// backslash, which are written as \xNN: at the start, in the middle, at
// the end, one after another, and alone. The cases come round often enough,
// with names of the longest kind all escaped among them, that the printed
// walk is written out in several pieces, lines falling across their ends.
TEST(DectoolWalkTest, NamesEscapeControlBytesAndBackslash) {
  testkit::ScratchDir dir;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain", "plain"},
      {"\x01" "ab", "\\x01ab"},
      {"a\\b\x7f", "a\\x5cb\\x7f"},
      {"x\t\x1f\\y", "x\\x09\\x1f\\x5cy"},
      {"\x1b", "\\x1b"},
      {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},
      // Longer names, read eight bytes at a time: plain, with bytes above
      // 0x7f, and with the one byte to escape in the first eight, at the
      // ninth place, and among the last eight only.
      {"a longer plain name", "a longer plain name"},
      {"\x80\xff high \xfe bytes", "\x80\xff high \xfe bytes"},
      {"abcdefg\\hij", "abcdefg\\x5chij"},
      {"abcdefgh\x01xyz", "abcdefgh\\x01xyz"},
      {"abcdefghij\x7f", "abcdefghij\\x7f"},
  };
  std::vector<std::pair<std::string, std::string>> members;
  std::string expected = "depth=0 name=" + dir / "names.toy" + " engine=toy type=0 action=0 result=0\n";
  std::string longest(kDecNameSize - 3, '\x01');
  std::string longestPrinted;
  for (size_t i = 0; i < longest.size(); ++i) longestPrinted += "\\x01";
  for (int round = 0; round < 300; ++round) {
    const std::string suffix = round == 0 ? "" : std::to_string(round);
    for (const auto& [name, printed] : cases) {
      members.push_back({name + suffix, "data"});
      expected += "depth=1 name=" + printed + suffix + " engine=- type=0 action=0 result=0\n";
    }
    if (round % 100 == 7) {
      members.push_back({longest, "data"});
      expected += "depth=1 name=" + longestPrinted + " engine=- type=0 action=0 result=0\n";
    }
  }
  {
    std::ofstream out(dir / "names.toy", std::ios::binary);
    out << ToyContainer(members);
  }
  auto r = Tool({"walk", dir / "names.toy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected + "result 0 action 0\n" + kClean);
}

TEST(DectoolWalkTest, TraceShowsSinkCallsAndFileCalls) {
  testkit::ScratchDir dir;
  MakeToy({"nested", dir / "nested.toy"});
  auto r = Tool({"trace", dir / "nested.toy"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"OnObjectBegin depth=3 name=d", "OnChildFound parent=inner.toy name=d item=0 charset=130",
                           "OnContainerEnd name=middle.toy result=0", "OnObjectNotHandled name=c", "OnBeforeStep",
                           "dec_fopen mem://1", "dec_remove mem://1"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(r.out.find(kClean), std::string::npos);
}

// Each row: the answers given, and what the rebuilt container must hold.
TEST(DectoolWalkTest, HostAnswersTravelBackUp) {
  testkit::ScratchDir dir;
  MakeToy({"nested", dir / "nested.toy"});
  testkit::WriteFile(dir / "repl.bin", "REPLACEMENT");
  testkit::WriteFile(dir / "second.bin", "SECOND");
  struct Row {
    std::vector<std::string> answers;
    std::string expected;
  } rows[] = {
      {{"--replace", "b=" + dir / "repl.bin"}, Nested("REPLACEMENT")},
      {{"--delete", "b"}, Nested("")},
      // A second replacement for one object (at its not-handled answer)
      // leaves only the second file.
      {{"--replace", "b=" + dir / "repl.bin", "--replace", "b=" + dir / "second.bin"}, Nested("SECOND")},
      {{"--delete", "d"},
       ToyContainer({{"a", "aaa"},
                     {"b", "bbbbbbbb"},
                     {"middle.toy", ToyContainer({{"c", "cc"}, {"inner.toy", ToyContainer({})}})}})},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"rebuild"};
    args.insert(args.end(), row.answers.begin(), row.answers.end());
    args.insert(args.end(), {"-o", dir / "out.toy", dir / "nested.toy"});
    auto r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("result 0 action 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kClean), std::string::npos) << r.out;
    EXPECT_EQ(Read(dir / "out.toy"), row.expected) << row.answers[0];
  }
}

TEST(DectoolWalkTest, ExtractKeepsEveryMemberInsideTheDirectory) {
  testkit::ScratchDir dir;
  MakeToy({"names", dir / "names.toy"});
  std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "victim").c_str(), (out + "/x").c_str()), 0);
  testkit::WriteFile(out + "/planted", "keep");
  auto r = Tool({"extract", "-o", out, dir / "names.toy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 7\n"), std::string::npos) << r.out;
  EXPECT_FALSE(testkit::FileExists(dir / "victim"));
  EXPECT_FALSE(testkit::FileExists(dir / "y"));
  EXPECT_EQ(Read(out + "/planted"), "keep");
  struct {
    const char* file;
    const char* content;
  } expected[] = {{"x~1", "1"}, {"etc_passwd", "2"}, {"a_y", "3"},     {"back_slash", "4"},
                  {"ctl__name", "5"}, {"planted~1", "6"}, {"member", "7"}};
  for (const auto& e : expected) EXPECT_EQ(Read(out + "/" + e.file), e.content) << e.file;
  auto listing = testkit::Run({"find", out, "-mindepth", "1"});
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 9) << listing.out;
}

TEST(DectoolWalkTest, LimitsTable) {
  testkit::ScratchDir dir;
  MakeToy({"deep", "1000", dir / "deep.toy"});
  MakeToy({"many", "100000", dir / "many.toy"});
  MakeToy({"limits", dir / "limits.toy"});
  MakeToy({"nested", dir / "nested.toy"});
  ASSERT_EQ(truncate((dir / "sparse").c_str(), 0), -1);
  testkit::WriteFile(dir / "sparse", "");
  ASSERT_EQ(truncate((dir / "sparse").c_str(), 3ll << 30), 0);
  struct Row {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {{"--max-depth", "3", dir / "deep.toy"}, 0, {"depth=3 name=level3 engine=toy", "result 0 action 0"}, {"depth=4"}},
      // No sink limit: the core's ceiling stops it, and says so.
      {{dir / "deep.toy"},
       0,
       {"depth=63 name=level63 engine=toy type=33 action=0 result=0\n", "depth=64 name=level64 child error 0x80040296\n",
        "result 0 action 0"},
       {"depth=64 name=level64 engine"}},
      // The walk's budget of members ends it at the member past it.
      {{"--max-members", "1000", dir / "many.toy"},
       1,
       {"depth=1 name=e999 ", "depth=1 name=e1000 child error 0x80040233(DECERR_WALK_MEMBERS)\n",
        "limit budget of members reached: 0 bytes, 1000 members\n", "result 0x80040233(DECERR_WALK_MEMBERS) action 0"},
       {"name=e1000 engine", "name=e1001"}},
      {{dir / "limits.toy"},
       0,
       {"depth=2 name=huge child error 0x8004022e\n", "depth=2 name=cut child error 0x80040228(DECERR_CHILD_EXTRACT)\n",
        "depth=1 name=cut.toy engine=toy", "depth=1 name=last engine=-", "depth=2 name=ok2 "},
       {}},
      // The summary counts what the listing shows: objects, child errors.
      {{"--summary", dir / "limits.toy"},
       0,
       {"objects 7 (with an error result 0), child errors 2\nresult 0 action 0\n"},
       {"depth="}},
      {{dir / "sparse"}, 1, {"depth=0 name=" + dir / "sparse" + " engine=- type=0 action=0 result=0x80040225\n"}, {}},
      {{"--summary", dir / "sparse"}, 1, {"objects 1 (with an error result 1), child errors 0\n"}, {"depth="}},
      // Mode 1 skips the core's size check; the identification makes it.
      {{"--mode", "1", dir / "sparse"}, 1, {"result 0x80040225 action 0"}, {}},
      {{"--opt", "1037=0", dir / "nested.toy"}, 1, {"result 0x80040225 action 0"}, {"depth=1"}},
      // The second announcement form walks alike; an unknown one ends the
      // container.
      {{"--opt", "1016=2", dir / "nested.toy"}, 0, {"depth=3 name=d engine=- type=0 action=0 result=0\n"}, {}},
      {{"--opt", "1016=3", dir / "nested.toy"}, 1, {"result 0x8004020c action 0"}, {"depth=1"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"walk"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = Tool(args);
    std::string label = row.args[0] + " " + row.args.back();
    EXPECT_EQ(r.status, row.status) << label << r.err;
    for (const std::string& s : row.present) EXPECT_NE(r.out.find(s), std::string::npos) << label << ": " << s;
    for (const std::string& s : row.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << label << ": " << s;
    EXPECT_NE(r.out.find(kClean), std::string::npos) << label;
    if (row.args[0] == "--max-members") {
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1000 + 5) << label;
    }
  }
}

// Members past the memory-file limit are already on disk when they are
// handed out: extraction links them out (one write of their bytes), still
// never over an existing name, and leaves no spill directory behind. The
// members still in memory are written from there whole, the last one
// larger than any one write of a copy.
TEST(DectoolWalkTest, ExtractLinksSpilledMembersUnderFreeNames) {
  testkit::ScratchDir dir;
  MakeToy({"sizes", "1", "100", "2", "3000000", "1", "200000", dir / "spill.toy"});
  std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  testkit::WriteFile(out + "/m1", "keep");
  auto r = Tool({"extract", "-o", out, dir / "spill.toy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kClean), std::string::npos) << r.out;
  auto member = [](size_t size) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) s[i] = char(((i % 65536) * 7) & 0xFF);
    return s;
  };
  EXPECT_EQ(Read(out + "/m1"), "keep");
  struct {
    const char* file;
    size_t size;
  } expected[] = {{"m0", 100}, {"m1~1", 3000000}, {"m2", 3000000}, {"m3", 200000}};
  for (const auto& e : expected) {
    EXPECT_TRUE(Read(out + "/" + e.file) == member(e.size)) << e.file;
    struct stat st {};
    ASSERT_EQ(lstat((out + "/" + e.file).c_str(), &st), 0) << e.file;
    EXPECT_EQ(st.st_nlink, 1u) << e.file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.file;
  }
  auto listing = testkit::Run({"find", out, "-mindepth", "1"});
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 5) << listing.out;
}

// The private directory in $TMPDIR is made by the first member that goes
// to disk and by nothing else: a walk held in memory makes and removes no
// directory (on a disk's file system that pair costs more than a walk of
// ten thousand small members does), and one that spills removes it after.
TEST(DectoolWalkTest, SpillDirectoryMadeOnlyForAMemberOnDisk) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install.sh)";
  testkit::ScratchDir dir;
  const std::string tmp = dir / "t";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  MakeToy({"sizes", "3", "100", dir / "small.toy"});
  MakeToy({"sizes", "1", "100", "1", "3000000", dir / "spill.toy"});
  struct {
    const char* toy;
    bool spills;
  } cases[] = {{"small.toy", false}, {"spill.toy", true}};
  for (const auto& c : cases) {
    const std::string log = dir / (std::string(c.toy) + ".calls");
    auto r = testkit::Run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=mkdir,mkdirat,rmdir", "-o", log, Dectool(),
                           "walk", "--cfg", kCfg, "--toy", "--max-bytes", "0", dir / c.toy},
                          "", std::chrono::seconds(300), {"TMPDIR=" + tmp});
    ASSERT_EQ(r.status, 0) << c.toy << r.err;
    EXPECT_NE(r.out.find(kClean), std::string::npos) << c.toy << r.out;
    const std::string calls = Read(log);
    const std::string made = "mkdir(\"" + tmp + "/kordec-", removed = "rmdir(\"" + tmp + "/kordec-";
    EXPECT_EQ(calls.find(made) != std::string::npos, c.spills) << c.toy << calls;
    EXPECT_EQ(calls.find(removed) != std::string::npos, c.spills) << c.toy << calls;
    EXPECT_EQ(testkit::Run({"ls", "-A", tmp}).out, "") << c.toy;
  }
}

TEST(DectoolWalkTest, LargeMembersKeepMemoryLow) {
  if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "/usr/bin/time is not installed";
  testkit::ScratchDir dir;
  MakeToy({"sizes", "1000", "65536", "4", "16777216", dir / "big.toy"});
  auto r = testkit::Run({"/usr/bin/time", "-v", Dectool(), "walk", "--cfg", kCfg, "--toy", dir / "big.toy"}, "",
                        std::chrono::seconds(300));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("depth=1 name=m1003 "), std::string::npos);
  EXPECT_NE(r.out.find(kClean), std::string::npos);
  size_t at = r.err.find("Maximum resident set size (kbytes): ");
  ASSERT_NE(at, std::string::npos) << r.err;
  long kb = std::stol(r.err.substr(at + 36));
  if (!testkit::kUnderSanitizer) {
    EXPECT_LT(kb, 64 * 1024);
  }
}

TEST(DectoolCfgTest, OptionsFileAsATable) {
  testkit::ScratchDir dir;
  auto cfg = [&](const std::string& budget, const std::string& limit, const std::string& engines,
                 const std::string& rest) {
    std::string text = "Header line\r\n" + budget + "\n7\n" + limit + "\n" + engines + rest;
    testkit::WriteFile(dir / "c.cfg", text);
    return testkit::Run({Dectool(), "cfg", "dump", dir / "c.cfg"});
  };
  const std::string one = "1\nIdentification\n10\n";
  struct Row {
    std::string budget, limit, engines, rest;
    int status;
    std::vector<std::string> present, absent;
  } rows[] = {
      {"1", "1048576", one, "", 0, {"read 0\n", "header Header line\n", "budget 4096\n", "limit 4096\n", "reserved 0\n",
                                   "engine 10 Identification\n", "create 0\n"}, {"option"}},
      {"0", "5", one, "", 0, {"budget 0\n", "limit 0\n"}, {}},
      {"4294967295", "4294967295", one, "", 0, {"budget 2147483648\n", "limit 2147483648\n"}, {}},
      {"4096", "1", "0\n", "", 1, {"read -1\n"}, {"budget"}},
      {"4096", "1", "51\n", "", 1, {"read -1\n"}, {}},
      {"4096", "1", one, "[OPTIONS]\nMaxCompressionRatio=20\nEventSinkVersion\nUnknownKey=3\nEnforceCRC=1\n\nLogWarnings=1\n",
       0, {"option 1031 MaxCompressionRatio=20\n", "option 1001 EnforceCRC=1\n"}, {"1016", "1014"}},
      {"4096", "1", one, "[options]\nFileSizeLimit=3\n", 0, {"option 1037 FileSizeLimit=3\n"}, {}},
      {"4096", "1", "2\nA\n10\nB\n2\n", "", 1, {"read 0\n", "create -1\n"}, {}},
  };
  for (const Row& row : rows) {
    auto r = cfg(row.budget, row.limit, row.engines, row.rest);
    EXPECT_EQ(r.status, row.status) << row.budget << " " << row.engines << r.out;
    for (const std::string& s : row.present) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : row.absent) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  }

  // A 44th option is ignored.
  std::string options = "[Options]\n";
  for (int i = 0; i < 44; ++i) options += "EnforceCRC=" + std::to_string(i) + "\n";
  auto r = cfg("4096", "1", one, options);
  EXPECT_NE(r.out.find("EnforceCRC=42\n"), std::string::npos);
  EXPECT_EQ(r.out.find("EnforceCRC=43\n"), std::string::npos);

  // 30 engines are refused by the decomposer's creation.
  std::string thirty = "30\n";
  for (int i = 0; i < 30; ++i) thirty += "E\n10\n";
  r = cfg("4096", "1", thirty, "");
  EXPECT_NE(r.out.find("read 0\n"), std::string::npos);
  EXPECT_NE(r.out.find("create -3\n"), std::string::npos);

  // Write then read gives the same record.
  r = testkit::Run({Dectool(), "cfg", "write", kCfg, dir / "w.cfg"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto original = testkit::Run({Dectool(), "cfg", "dump", kCfg});
  auto again = testkit::Run({Dectool(), "cfg", "dump", dir / "w.cfg"});
  EXPECT_EQ(original.out, again.out);
  EXPECT_NE(original.out.find("engines 22\nengine 10 Identification\n"), std::string::npos) << original.out;
  EXPECT_NE(original.out.find("budget 4194304\n"), std::string::npos);
  EXPECT_NE(original.out.find("limit 1048576\n"), std::string::npos);
  EXPECT_NE(original.out.find("option 1030 EnableCompressionCheck=0\n"), std::string::npos);
}

}  // namespace
