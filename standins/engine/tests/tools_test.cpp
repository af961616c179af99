// End to end through the real tools: mkdefs writes a set, drotool loads it
// through libumbrlodrlin and scans, lists and repairs real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "standins/mkdefs/eicar.h"
#include "standins/engine/src/sha256.h"
#include "standins/engine/tests/test_util.h"
#include "testkit/process.h"

namespace umbr {
namespace {

using testkit::ProgramPath;
using testkit::ReadFile;
using testkit::WriteFile;

// Runs the built mkdefs and drotool programs as child processes and checks their exit status,
// output and effect on files. A test first calls MakeDefs, which writes a definitions set under
// the fixture's temporary directory, then passes the returned path to Drotool with a subcommand.
// The fixture object is new for each test, so sets and scanned files are not shared between tests.
// The expected texts are compared exactly in many places, so a change in the tools' wording or
// order shows up here.
class Tools : public ::testing::Test {
 protected:
  // A set with the EICAR signature and the list given.
  std::string MakeDefs(const std::string& list, std::vector<std::string> extra = {}) {
    std::string defs = dir_ / "20240131.003";
    std::vector<std::string> argv = {ProgramPath("mkdefs"), "--eicar", "--date", "20240131", "--revision", "3"};
    // With an empty list no --list option is passed, so the set holds only the EICAR signature, id
    // 1.
    if (!list.empty()) {
      WriteFile(dir_ / "sigs.txt", list);
      argv.insert(argv.end(), {"--list", dir_ / "sigs.txt"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(defs);
    auto r = testkit::Run(argv);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // string.
    EXPECT_EQ(r.status, 0) << r.err;
    return defs;
  }
  testkit::RunResult Drotool(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("drotool"));
    return testkit::Run(args);
  }
  test::TempDir dir_;
};

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Hex of a text, for signature lists.
std::string Hex(const std::string& s) {
  std::ostringstream o;
  // The unsigned loop variable keeps bytes above 0x7f from giving a negative index. 'a' is 0x61,
  // so it becomes "61".
  for (unsigned char c : s) o << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
  return o.str();
}

TEST_F(Tools, EicarIsFoundWithNameIdAndCategoriesAndCleanFilesAreClean) {
  std::string defs = MakeDefs("");
  EXPECT_EQ(ReadFile(defs + "/catalog.dat"),
            "[verInfo]\nDate=20240131.003\n\n[Files]\nvirscan1.dat\n\n[Binary Hub Files - "
            "Common]\nvirscan1.dat\ncatalog.dat\n");
  WriteFile(dir_ / "eicar.com", EicarTestString() + "\r\n");
  WriteFile(dir_ / "clean.txt", "just some text\n");
  WriteFile(dir_ / "empty", "");

  auto r = Drotool({"scan", defs, dir_ / "eicar.com", dir_ / "clean.txt", dir_ / "empty"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Results come out in path order, not argument order: eicar.com was named first but is listed
  // after clean.txt. The exit status is 1 when something was found and 0 when nothing was.
  EXPECT_EQ(r.out, dir_ / "clean.txt: OK\n" + dir_ / "eicar.com: FOUND EICAR-Test-File id=1 categories=1\n" +
                       dir_ / "empty: OK\n");

  r = Drotool({"scan", defs, dir_ / "clean.txt"});
  EXPECT_EQ(r.status, 0);

  r = Drotool({"info", defs});
  // The sequence is the two-digit year, month and day followed by the three-digit revision: 24 01
  // 31 003.
  EXPECT_EQ(r.out, "date: 2024-01-31\nrevision: 3\nsequence: 240131003\ndefinitions: 1\ndetectable: 1\n");
  r = Drotool({"version"});
  EXPECT_EQ(r.out, "1.0.0.1\n");
}

TEST_F(Tools, ThirtyTwoThreadsGiveTheSameResultsAsOne) {
  // A pattern that straddles the engine's 128 KiB reads, a digest and EICAR.
  std::string straddle = "straddling-pattern-0123456789";
  std::string exact = "exactly this content";
  std::string defs = MakeDefs("10 Test.Straddle 1,2 file " + Hex(straddle) + "\n" +
                              "11 Test.Digest 3 file,delete sha256:" +
                              DigestHex(Sha256Of(exact.data(), exact.size())) + "\n");
  std::string tree = dir_ / "tree";
  testkit::MakeDirs(tree + "/sub");
  for (int i = 0; i < 32; ++i) {
    std::string content;
    switch (i % 4) {
      // The pattern is 29 bytes long and starts at 131062, so 10 bytes lie before the 131072
      // boundary and 19 after it. It is found only if matching carries over from one read to the
      // next.
      case 0: content = std::string(131072 - 10, 'x') + straddle + "tail"; break;
      case 1: content = "head " + EicarTestString(); break;
      case 2: content = exact; break;
      default: content = "clean file " + std::to_string(i); break;
    }
    // Odd files go into the subdirectory, so the scan must descend: f0 and f2 are at the top, f1
    // is under sub.
    WriteFile(tree + (i % 2 ? "/sub/f" : "/f") + std::to_string(i), content);
  }
  auto one = Drotool({"scan", "--threads", "1", defs, tree});
  auto many = Drotool({"scan", "--threads", "32", defs, tree});
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(many.status, 1) << many.err;
  // The whole output must be equal, order included, whichever thread finishes first.
  EXPECT_EQ(one.out, many.out);
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 32);
  EXPECT_EQ(Count(one.out, ": OK\n"), 8);
  // The 32 files split evenly over four contents, 8 of each: three kinds are detected (24) and one
  // is clean (8).
  EXPECT_EQ(Count(one.out, ": FOUND "), 24);
  EXPECT_NE(one.out.find("/f0: FOUND Test.Straddle id=10 categories=1,2\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("/f2: FOUND Test.Digest id=11 categories=3\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("/f1: FOUND EICAR-Test-File id=1 categories=1\n"), std::string::npos);
}

TEST_F(Tools, RepairLeavesAFileThatScansCleanAndDeleteRemovesIt) {
  std::string defs = MakeDefs("20 Test.Repairable 1 file,repair " + Hex("BAD-BYTES") + "\n");
  std::string f = dir_ / "infected.bin";
  WriteFile(f, "keep BAD-BYTES keep");
  auto r = Drotool({"repair", defs, f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, f + ": repaired\n");
  // Repair overwrites the 9 matched bytes with NULs and keeps the file's length, so the text
  // around them stays where it was.
  EXPECT_EQ(ReadFile(f), "keep " + std::string(9, '\0') + " keep");
  EXPECT_EQ(Drotool({"scan", defs, f}).status, 0);

  // EICAR is cleaned by deleting the file, not by repair.
  std::string e = dir_ / "eicar.com";
  WriteFile(e, EicarTestString());
  r = Drotool({"repair", defs, e});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, e + ": not repaired: status 6 (Can't Repair)\n");
  // A refused repair must leave the file's bytes untouched, since the delete below still has to
  // detect it.
  EXPECT_EQ(ReadFile(e), EicarTestString());
  r = Drotool({"delete", defs, e});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(testkit::FileExists(e));
}

TEST_F(Tools, ListShowsEverySignature) {
  std::string defs = MakeDefs("7 Macro.Test 2 macro,boot 6162636465\n");
  auto r = Drotool({"list", defs});
  EXPECT_EQ(r.status, 0);
  // Fields are separated by tabs and signatures listed by rising id, with the flags in words.
  EXPECT_EQ(r.out, "1\tEICAR-Test-File\tfile,repair,delete\n7\tMacro.Test\tmacro,boot\n");
}

TEST_F(Tools, BadInputIsRefused) {
  struct Case {
    std::string list;
    std::string message;
  };
  for (const Case& c : {Case{"# comment\n\n5 Name 1 file zz\n", "line 3"},
                        Case{"5 Name 1 file\n", "line 1"},
                        Case{"5 Name 1 bogus 61\n", "flags"},
                        Case{"1 Dup 1 file 6161\n", "duplicate"},
                        Case{"6 Name 1 file,repair sha256:" + std::string(64, 'a') + "\n", "digest"}}) {
    SCOPED_TRACE(c.list);
    WriteFile(dir_ / "bad.txt", c.list);
    auto r = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--list", dir_ / "bad.txt", dir_ / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Without --eicar or --list there is nothing to write, and 30 February is not a date; both end
  // with status 1.
  EXPECT_EQ(testkit::Run({ProgramPath("mkdefs"), dir_ / "out"}).status, 1);
  EXPECT_EQ(testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", "20240230", dir_ / "out"}).status, 1);

  // A damaged definitions file: drotool reports the engine's status 10.
  std::string defs = MakeDefs("");
  std::string bytes = ReadFile(defs + "/virscan1.dat");
  // XOR with a nonzero value is sure to change the byte, and the file keeps its size, so the
  // damage is in the content alone.
  bytes[bytes.size() - 3] ^= 0x55;
  WriteFile(defs + "/virscan1.dat", bytes);
  auto r = Drotool({"scan", defs, dir_ / "sigs.txt"});
  // Status 2 keeps an engine failure apart from 1, which means a detection.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("status 10"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace umbr
