// dectool run as the program itself: its io commands, and its command line
// as every tool of ours has it (usage errors said, each input looked at
// before it is read, special files skipped without blocking).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/sanitizers.h"
#include "testkit/scratchdir.h"

namespace {

const std::string kCfg = std::string(KOR_DECOMPOSER_SOURCE) + "/dec3.cfg";

std::string Dectool() { return testkit::ProgramPath("dectool"); }

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Random(size_t n) {
  std::string s(n, 0);
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

TEST(DectoolIoTest, CopyThroughASpillingMemoryFile) {
  testkit::ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst", temp = dir / "temp";
  Write(src, Random(1 << 20));
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  auto r = testkit::Run({Dectool(), "io", "copy", "--via", "mem://x", "--budget", "1000", "--limit", "100", "--tempdir", temp,
                src, dst});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 1\ntemporary files left: 0\n");
  EXPECT_EQ(testkit::Run({"cmp", src, dst}).status, 0);

  // Without a temporary directory a private one is used and left empty.
  r = testkit::Run({Dectool(), "io", "copy", "--via", "MEM://y", "--limit", "100", src, dst + "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 1\ntemporary files left: 0\n");
  EXPECT_EQ(Read(dst + "2"), Read(src));

  r = testkit::Run({Dectool(), "io", "copy", src, dst + "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "spills: 0\ntemporary files left: 0\n");
  EXPECT_EQ(Read(dst + "3"), Read(src));
}

TEST(DectoolIoTest, TemporaryDirectoryThatCannotBeMadeIsAnError) {
  testkit::ScratchDir dir;
  const std::string src = dir / "src", missing = dir / "missing";
  Write(src, Random(5000));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"io", "copy", src, dir / "dst"}, {"walk", "--cfg", kCfg, src}}) {
    std::vector<std::string> argv = {"env", "TMPDIR=" + missing, Dectool()};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = testkit::Run(argv);
    EXPECT_EQ(r.status, 1) << command[0];
    EXPECT_EQ(r.err, "dectool: " + missing + ": cannot create a temporary directory: No such file or directory\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(DectoolIoTest, SpillRefusedInADirectoryWritableByOthers) {
  testkit::ScratchDir dir;
  std::string src = dir / "src", temp = dir / "temp";
  Write(src, Random(5000));
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(temp.c_str(), 0777), 0);
  auto r = testkit::Run({Dectool(), "io", "copy", "--via", "mem://x", "--limit", "100", "--tempdir", temp, src, dir / "dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mem://x"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "spills: 0\ntemporary files left: 0\n");
}

TEST(DectoolIoTest, RangeEqualsTail) {
  testkit::ScratchDir dir;
  std::string file = dir / "f";
  Write(file, Random(100000));
  auto range = testkit::Run({Dectool(), "io", "range", file, "100"});
  ASSERT_EQ(range.status, 0) << range.err;
  auto tail = testkit::Run({"tail", "-c", "+101", file});
  ASSERT_EQ(tail.status, 0);
  EXPECT_EQ(range.out, tail.out);
  EXPECT_EQ(range.out.size(), 100000u - 100);
}

TEST(DectoolIoTest, StatOfAFileOfFiveGiB) {
  testkit::ScratchDir dir;
  std::string file = dir / "sparse";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
  close(fd);
  auto r = testkit::Run({Dectool(), "io", "stat", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dec_stat: -1 size 0\ndec_stat64: 0 size 5368709120\n");
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each usage error: one line that says what is wrong, then the usage, on
// standard error; status 2 and nothing done.
TEST(DectoolCommandLineTest, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string first;
  } rows[] = {
      {{}, "missing command"},
      {{"nope", "x"}, "unknown command 'nope'"},
      {{"-x"}, "unrecognized option '-x'"},
      {{"walk"}, "missing file operand"},
      {{"walk", "a", "b"}, "extra operand 'b'"},
      {{"walk", "--frobnicate", "a"}, "unrecognized option '--frobnicate'"},
      {{"walk", "a", "--cfg"}, "extra operand '--cfg'"},
      {{"walk", "--cfg"}, "option '--cfg' requires an argument"},
      {{"walk", "--max-members", "-1", "a"}, "invalid value '-1' for --max-members"},
      {{"walk", "--max-bytes", "1k", "a"}, "invalid value '1k' for --max-bytes"},
      {{"walk", "--opt", "1037", "a"}, "invalid value '1037' for --opt"},
      {{"walk", "-o", "out", "a"}, "walk takes no -o"},
      {{"walk", "--delete", "m", "a"}, "--replace, --change, --delete, --rename, --delete-only and --no-check are for rebuild"},
      {{"extract", "a"}, "extract needs -o DIR"},
      {{"rebuild", "--replace", "=x", "-o", "out", "a"}, "invalid value '=x' for --replace"},
      {{"type"}, "missing file operand"},
      {{"type", "--x", "a"}, "unrecognized option '--x'"},
      {{"ident", "--mode"}, "option '--mode' requires an argument"},
      {{"ident", "--mode", "x", "a"}, "invalid value 'x' for --mode"},
      {{"ident"}, "missing file operand"},
      {{"cfg", "read", "a"}, "unknown cfg command 'read'"},
      {{"cfg", "write", "a"}, "missing file operand"},
      {{"typer", "load"}, "missing file operand"},
      {{"typer", "stats", "x"}, "extra operand 'x'"},
      {{"io"}, "missing io command"},
      {{"io", "copy", "a"}, "missing file operand"},
      {{"io", "copy", "--budget", "x", "a", "b"}, "invalid value 'x' for --budget"},
      {{"io", "copy", "--via", "plain", "a", "b"}, "--via needs a mem:// name"},
      {{"io", "range", "f", "-1"}, "invalid value '-1' for START"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), Dectool());
    auto r = testkit::Run(args);
    const std::string what = args.size() > 1 ? args[1] + " " + row.first : row.first;
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(FirstLine(r.err), "dectool: " + row.first) << what;
    EXPECT_NE(r.err.find("\nusage: dectool walk|trace"), std::string::npos) << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// Every command that reads a file looks at it first: a FIFO, a socket or a
// device node is skipped with a message and never opened (the run would
// block for ever on the FIFO), a missing input is named with its cause;
// either way the status is 1 and nothing is made.
TEST(DectoolCommandLineTest, EveryInputIsLookedAtBeforeItIsRead) {
  testkit::ScratchDir dir;
  const std::string fifo = dir / "fifo", socketPath = dir / "socket", plain = dir / "plain";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Write(plain, "plain bytes\n");
  const std::string out = dir / "out";
  // {} stands for the input looked at.
  const std::vector<std::vector<std::string>> commands = {
      {"walk", "--cfg", kCfg, "{}"},
      {"trace", "--cfg", kCfg, "{}"},
      {"extract", "--cfg", kCfg, "-o", out, "{}"},
      {"rebuild", "--cfg", kCfg, "-o", out, "{}"},
      {"rebuild", "--cfg", kCfg, "--replace", "m={}", "-o", out, plain},
      {"walk", "--cfg", "{}", plain},
      {"type", plain, "{}"},
      {"ident", "--cfg", kCfg, "{}"},
      {"ident", "--cfg", kCfg, "-f", "{}"},
      {"cfg", "dump", "{}"},
      {"io", "copy", "{}", out},
      {"io", "range", "{}", "0"},
      {"typer", "load", "{}"},
  };
  const struct {
    std::string input, message;
  } inputs[] = {
      {fifo, fifo + ": skipped: not a regular file (a FIFO)"},
      {socketPath, socketPath + ": skipped: not a regular file (a socket)"},
      {"/dev/zero", "/dev/zero: skipped: not a regular file (a character device)"},
      {dir / "missing", dir / "missing: No such file or directory"},
      {dir.path(), dir.path() + ": Is a directory"},
  };
  for (const auto& command : commands) {
    for (const auto& input : inputs) {
      std::vector<std::string> args{Dectool()};
      for (const std::string& a : command) args.push_back(a == "{}" ? input.input : a == "m={}" ? "m=" + input.input : a);
      auto r = testkit::Run(args, "", std::chrono::seconds(60));
      const std::string what = command[0] + " " + input.input;
      EXPECT_EQ(r.status, 1) << what << ": " << r.err;
      EXPECT_EQ(r.err, "dectool: " + input.message + "\n") << what;
      if (command[0] == "type") {
        EXPECT_EQ(r.out.rfind(plain + ": ", 0), 0u) << what << ": " << r.out;
      }
      EXPECT_FALSE(testkit::FileExists(out)) << what;
    }
  }
  close(fd);
}

// A walk that ends with an error result says so with the result's name and
// meaning; --help and --version answer on standard output.
TEST(DectoolCommandLineTest, WalkErrorsAreNamedAndHelpIsOnStandardOutput) {
  testkit::ScratchDir dir;
  const std::string many = dir / "many.zip";
  auto made = testkit::Run({"python3", std::string(KOR_DECOMPOSER_SOURCE) + "/tools/tests/mkhostile.py", "many", many,
                            "20", "m"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = testkit::Run({Dectool(), "walk", "--cfg", kCfg, "--max-members", "5", many});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("result 0x80040233(DECERR_WALK_MEMBERS) action 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "dectool: " + many +
                       ": 0x80040233(DECERR_WALK_MEMBERS): The walk of a file met more members than its budget allows\n");

  auto help = testkit::Run({Dectool(), "walk", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* word : {"--max-members", "--max-bytes", "--max-extract", "Exit status"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  auto version = testkit::Run({Dectool(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dectool (Korvalis) ", 0), 0u) << version.out;
}

// A rebuild whose answer is to delete the whole file writes nothing and
// says why, with a status of its own: the member lies in a container that
// cannot be rebuilt, --delete-only allows no rebuild, or the file itself
// was named (the top object's name is the path given). A rebuild around the member writes the copy (status 0).
TEST(DectoolCommandLineTest, ARebuildThatWouldDeleteTheWholeFileSaysWhy) {
  testkit::ScratchDir dir;
  ASSERT_EQ(testkit::Run({"sh", "-c",
                          "cd " + dir.path() + " && echo readme > README && echo bad > bad.com && "
                          "tar cf x.tar README bad.com && bzip2 -k x.tar"})
                .status,
            0);
  struct Case {
    std::vector<std::string> args;
    const char* file;
    int status;
    const char* why;
  };
  const Case cases[] = {
      {{"--delete", "bad.com"}, "x.tar.bz2", 3, "the whole file would be deleted: bzip2 cannot be rebuilt"},
      {{"--delete-only", "--delete", "bad.com"}, "x.tar", 3,
       "the whole file would be deleted: --delete-only allows no rebuild"},
      {{"--delete", "{}"}, "x.tar", 3, "the whole file would be deleted: the file itself is the object to be deleted"},
      {{"--delete", "bad.com"}, "x.tar", 0, nullptr},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "out";
    unlink(out.c_str());
    std::vector<std::string> args = {Dectool(), "rebuild", "--cfg", kCfg};
    for (const std::string& a : c.args) args.push_back(a == "{}" ? dir / c.file : a);
    args.insert(args.end(), {"-o", out, dir / c.file});
    auto r = testkit::Run(args);
    EXPECT_EQ(r.status, c.status) << c.file << r.out << r.err;
    if (c.why) {
      EXPECT_EQ(r.err, "dectool: " + (dir / c.file) + ": " + out + " not written: " + c.why + "\n") << c.file;
      EXPECT_NE(access(out.c_str(), F_OK), 0) << c.file;
    } else {
      EXPECT_EQ(r.err, "") << c.file;
      EXPECT_EQ(access(out.c_str(), F_OK), 0) << c.file;
    }
  }
}

// dectool walks as a scan does: the options file's on-demand budget holds
// unless --max-members says otherwise; the on-access keys bound nothing here.
TEST(DectoolCommandLineTest, TheOnDemandBudgetOfTheOptionsFileHolds) {
  testkit::ScratchDir dir;
  const std::string many = dir / "many.zip";
  auto made = testkit::Run({"python3", std::string(KOR_DECOMPOSER_SOURCE) + "/tools/tests/mkhostile.py", "many", many,
                            "20", "m"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string members = "result 0x80040233(DECERR_WALK_MEMBERS) action 0\n";
  struct Row {
    std::string extra;
    std::vector<std::string> args;
    bool ended;
  } rows[] = {
      {"", {}, false},
      {"WalkBudgetMembers=5\nWalkBudgetMB=1\n", {}, false},
      {"OnDemandWalkBudgetMembers=5\n", {}, true},
      {"OnDemandWalkBudgetMembers=5\n", {"--max-members", "0"}, false},
      {"OnDemandWalkBudgetMembers=50\n", {"--max-members", "5"}, true},
  };
  for (const Row& row : rows) {
    const std::string cfg = dir / "dec3.cfg";
    Write(cfg, Read(kCfg) + row.extra);
    std::vector<std::string> args{Dectool(), "walk", "--cfg", cfg};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back(many);
    auto r = testkit::Run(args);
    const std::string what = row.extra + (row.args.empty() ? "" : row.args[0] + " " + row.args[1]);
    EXPECT_EQ(r.status, row.ended ? 1 : 0) << what << r.out << r.err;
    EXPECT_EQ(r.out.find(members) != std::string::npos, row.ended) << what << r.out;
  }
}

// A walk stops as a decompression bomb once it wrote more than both the
// floor and the multiple of the file's size, every level counted: the
// three- and four-level zip bombs end at once; files that inflate past the
// floor at a real file's ratio are walked whole; the keys move or lift it.
TEST(DectoolCommandLineTest, BombsEndAtTheBoundRealRatiosDoNot) {
  // A walk runs on one thread; each bomb inflates past 64 MiB, about 12
  // CPU-seconds under ThreadSanitizer for nothing it could find (under
  // AddressSanitizer the bombs are still walked).
  if (testkit::kUnderThreadSanitizer) GTEST_SKIP() << "walks of 64 MiB and more on one thread: the normal build's";
  testkit::ScratchDir dir;
  const std::string mk = std::string(KOR_DECOMPOSER_SOURCE) + "/tools/tests/mkhostile.py";
  // A log of repeated lines (about 40:1 in gzip) and a disk image of mostly
  // holes (about 130:1), each past the 64 MiB floor.
  auto made = testkit::Run(
      {"bash", "-c",
       "set -e; cd '" + dir.path() + "'; python3 " + mk + " bomb b3.zip 3 1; python3 " + mk + " bomb b4.zip 4 1; "
       "python3 -c \"import sys\n"
       "line = b'10.0.0.%d - - [19/Dec/2026:10:00:00 +0000] \\\"GET /index.html HTTP/1.1\\\" 200 5120\\n'\n"
       "sys.stdout.buffer.write(b''.join(line % (i % 250) for i in range(1100000)))\" | gzip -1 > log.gz; "
       "{ head -c 800000 /dev/urandom; head -c 100000000 /dev/zero; } | gzip -1 > image.gz"},
      "", std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bomb = "limit decompression bomb reached: ";
  for (const char* name : {"b3.zip", "b4.zip"}) {
    auto r = testkit::Run({Dectool(), "walk", "--summary", "--cfg", kCfg, dir / name});
    EXPECT_EQ(r.status, 1) << name << r.out;
    EXPECT_NE(r.out.find(bomb), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("result 0x80040235(DECERR_WALK_BOMB)"), std::string::npos) << name << r.out;
    EXPECT_LT(r.cpuSeconds, 5.0 * testkit::kSlowdownFactor) << name;
  }
  // Walks of 100 MB each, not about memory accesses: the normal build's.
  if (testkit::kUnderSanitizer) return;
  for (const char* name : {"log.gz", "image.gz"}) {
    auto r = testkit::Run({Dectool(), "walk", "--cfg", kCfg, "--opt", "1030=0", dir / name});
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(r.out.find(bomb), std::string::npos) << name << r.out;
  }
  struct Row {
    std::string extra;
    bool ended;
  } rows[] = {
      {"OnDemandBombMultiple=0\n", false},
      {"OnDemandBombFloorMB=1024\n", false},
      {"OnDemandBombMultiple=20\n", true},
  };
  for (const Row& row : rows) {
    const std::string cfg = dir / "dec3.cfg";
    Write(cfg, Read(kCfg) + row.extra);
    auto r = testkit::Run({Dectool(), "walk", "--summary", "--cfg", cfg, "--opt", "1030=0", dir / "log.gz"});
    EXPECT_EQ(r.out.find(bomb) != std::string::npos, row.ended) << row.extra << r.out;
  }
}

// The ratio test on ("EnableCompressionCheck" 1) refuses no stream whole
// in a bounded walk: a large compressible log is looked into, and a padded
// tar.gz ends as a bomb past the multiple of its own size, or is walked to
// its payload within a byte budget when the bomb bound is lifted. Only a
// walk that nothing bounds keeps the whole-stream refusal.
TEST(DectoolCommandLineTest, TheRatioTestRefusesNoStreamABoundWalks) {
  if (testkit::kUnderSanitizer) GTEST_SKIP() << "walks of 60 MB and more: the normal build's";
  testkit::ScratchDir dir;
  // A log of repeated lines, 52 MB at about 40:1; six 16 MiB members of
  // zeros before a ZIP that holds the test string, about 2,000:1.
  auto made = testkit::Run(
      {"python3", "-c",
       "import gzip, io, os, sys, tarfile, zipfile\n"
       "os.chdir(sys.argv[3])\n"
       "line = '10.0.0.%d - - [19/Dec/2026:10:00:%02d +0000] \"GET /index.html HTTP/1.1\" 200 5120\\n'\n"
       "with gzip.open('log.gz', 'wb', compresslevel=1) as g:\n"
       "  g.write(''.join(line % (i % 250, i % 2) for i in range(650000)).encode())\n"
       "inner = io.BytesIO()\n"
       "with zipfile.ZipFile(inner, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.writestr('eicar.com', sys.argv[1] + sys.argv[2])\n"
       "with tarfile.open('pad.tgz', 'w:gz') as t:\n"
       "  for n in range(6):\n"
       "    info = tarfile.TarInfo('zeros%d' % n); info.size = 16 << 20\n"
       "    t.addfile(info, io.BytesIO(bytes(info.size)))\n"
       "  info = tarfile.TarInfo('inner.zip'); info.size = len(inner.getvalue())\n"
       "  t.addfile(info, io.BytesIO(inner.getvalue()))\n",
       "X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*", dir.path()},
      "", std::chrono::seconds(60));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string ratio = "child error 0x80040230";
  struct Row {
    std::string file;
    std::vector<std::string> extra;
    std::string expect;
    bool refused;
  } rows[] = {
      {"log.gz", {}, "depth=1 name=log engine=- type=33 action=0 result=0", false},
      {"log.gz", {"--opt", "1049=0"}, "depth=1 name=log " + ratio, true},
      {"pad.tgz", {}, "result 0x80040235(DECERR_WALK_BOMB)", false},
      {"pad.tgz", {"--opt", "1049=0", "--max-bytes", "419430400"}, "depth=3 name=eicar.com engine=-", false},
      {"pad.tgz", {"--opt", "1049=0"}, "depth=1 name=pad.tgz " + ratio, true},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{Dectool(), "walk", "--cfg", kCfg, "--opt", "1030=1"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    args.push_back(dir / row.file);
    auto r = testkit::Run(args);
    EXPECT_NE(r.out.find(row.expect), std::string::npos) << row.file << r.out;
    EXPECT_EQ(r.out.find(ratio) != std::string::npos, row.refused) << row.file << r.out;
    EXPECT_NE(r.out.find("temporary files left 0"), std::string::npos) << row.file << r.out;
  }
}

}  // namespace
