// The patch object on scripts of S, C, D, R and KORPATCH records: script
// location and headers, tokens, progress and abort, results; the creators'
// helpers; the file layer's CRC, moves and dates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "patch/mendkit/filelayer.h"
#include "patch/mendkit/mendkit.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace fs = std::filesystem;

namespace {

// Scripts carry the CRC-32 without its final inversion, written as a signed 32-bit number. For
// 123456789 zlib gives 0xCBF43926, whose complement 0x340BC6D9 is 873187033.
int32_t ScriptCrc(const std::string& data) {
  return static_cast<int32_t>(~static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
}

class ScriptRecorder : public CDoduzEdulicationNotify {
 public:
  int Sink(uint32_t percent, int* abort) override {
    calls.push_back(percent);
    // The report is stored first, so abortAfter = 0 asks for the stop during the very first call,
    // and the default -1 never asks. The request goes out through the pointer; the return value
    // stays 0 either way.
    if (abortAfter >= 0 && static_cast<int>(calls.size()) > abortAfter) *abort = abortValue;
    return 0;
  }
  std::vector<uint32_t> calls;
  int abortAfter = -1;
  int abortValue = 1;
};

// The four directories of a run under one scratch directory, made anew per object, with a.dat and
// b.dat as the old set. Run returns what ApplyPatch does: 1 for success and 0 for failure.
struct Dirs {
  testkit::ScratchDir dir;
  Dirs() {
    for (const char* d : {"pkg", "src", "dest", "tmp"}) testkit::MakeDirs(dir / d);
    testkit::WriteFile(dir / "src/a.dat", "alpha");
    testkit::WriteFile(dir / "src/b.dat", "bravo");
  }
  std::string operator/(const std::string& name) const { return dir / name; }
  int Run(CDoduzEdulicationImp& p, ScriptRecorder* sink = nullptr) {
    return p.ApplyPatch((dir / "pkg").c_str(), (dir / "src").c_str(), (dir / "dest").c_str(), (dir / "tmp").c_str(),
                        sink);
  }
};

eMDRESULT Detail(CDoduzEdulicationImp& p) {
  eMDRESULT r = MD_OK;
  EXPECT_EQ(p.GetDetailedResult(&r), 1);
  return r;
}

TEST(Scripts, HeadersAndRecords) {
  const std::string a = std::to_string(ScriptCrc("alpha")), b = std::to_string(ScriptCrc("bravo"));
  // ok and detail are separate answers: a lone xdelta, an empty script or an unknown command fail
  // with ok 0 and yet leave MD_OK as the detail. The second token decides what a failure means:
  // after "S O missing.dat 5" the next record still runs, while the same failure under R ends in 0
  // with MD_CRC_COMPUTE_FAILED.
  struct Case {
    const char* name;
    const char* file;
    std::string script;
    int ok;
    eMDRESULT detail;
    std::vector<std::string> dest;  // files of the destination afterwards
  } const cases[] = {
      {"no header: first token is a command", "cur.scr", "S R a.dat " + a + "\ns r b.dat " + b + "\n", 1, MD_OK,
       {"a.dat", "b.dat"}},
      {"upper-case CUR.SCR", "CUR.SCR", "S R a.dat " + a + "\n", 1, MD_OK, {"a.dat"}},
      {"quoted tokens", "cur.scr", "\"S\" \"R\" \"a.dat\" " + a, 1, MD_OK, {"a.dat"}},
      {"xdelta header put back", "cur.scr", "xdelta S R a.dat " + a, 1, MD_OK, {"a.dat"}},
      {"lone xdelta", "cur.scr", "xdelta", 0, MD_OK, {}},
      {"empty script", "cur.scr", "", 0, MD_OK, {}},
      {"3.5 header alone", "cur.scr", "version: 3.5 deltaengine: korpatch", 0, MD_OK, {}},
      {"3.5 header without an engine", "cur.scr", "version: 3.5 S R a.dat " + a, 0, MD_SCRIPT_ERROR, {}},
      {"3.5 with records", "cur.scr", "version: 3.5 deltaengine: korpatch S R a.dat " + a, 1, MD_OK, {"a.dat"}},
      {"unknown version", "cur.scr", "version: 3.6 S R a.dat " + a, 0, MD_SCRIPT_ERROR, {}},
      {"optional record failing", "cur.scr", "S O missing.dat 5\nS R a.dat " + a, 1, MD_OK, {"a.dat"}},
      {"required CRC wrong", "cur.scr", "S R a.dat " + b, 0, MD_CARRY_CRC_MISMATCH, {}},
      {"required source missing", "cur.scr", "S R missing.dat 5", 0, MD_CRC_COMPUTE_FAILED, {}},
      {"D does nothing in cur.scr", "cur.scr", "D R a.dat\nS R a.dat " + a, 1, MD_OK, {"a.dat"}},
      {"R copies under a new name", "cur.scr", "R R a.dat c.dat", 1, MD_OK, {"c.dat"}},
      {"unknown command", "cur.scr", "X R a.dat", 0, MD_OK, {}},
      {"P without a dot", "cur.scr", "P R patch dat 0", 0, MD_SCRIPT_ERROR, {}},
      {"P missing its CRC", "cur.scr", "P R a.kp dat", 0, MD_CRC_MISSING, {}},
      {"P patch file missing", "cur.scr", "P R a.kp dat 0", 0, MD_PATCH_OPEN_FAILED, {}},
      {"3.5 unknown engine", "cur.scr", "version: 3.5 deltaengine: korpatch P evil R a.xd dat 0", 0, MD_SCRIPT_ERROR,
       {}},
      {"custom action unknown", "cur.scr",
       "version: 3.5 customaction: ca1 libca.so {254E0850-227A-4430-9EFE-B15B3149F278} P korpatch R a.kp dat ca ca2 0",
       0, MD_SCRIPT_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dirs d;
    testkit::WriteFile(d / ("pkg/" + std::string(c.file)), c.script);
    CDoduzEdulicationImp p;
    EXPECT_EQ(d.Run(p), c.ok);
    EXPECT_EQ(Detail(p), c.detail);
    std::vector<std::string> dest;
    for (const auto& e : fs::directory_iterator(d / "dest")) dest.push_back(e.path().filename());
    std::sort(dest.begin(), dest.end());
    EXPECT_EQ(dest, c.dest);
  }
}

TEST(Scripts, HubScriptOnlyWorksOnTheHub) {
  Dirs d;
  testkit::WriteFile(d / "pkg/n.dat", "new");
  // In the hub script the records act on the source directory: D deletes there, although it does
  // nothing in cur.scr, C brings n.dat in from the package and R copies b.dat within it. The
  // destination must stay empty.
  testkit::WriteFile(d / "pkg/HUB.SCR", "D R a.dat\nC R n.dat\nR R b.dat r.dat\n");
  CDoduzEdulicationImp p;
  EXPECT_EQ(d.Run(p), 1);
  EXPECT_FALSE(fs::exists(d / "src/a.dat"));
  EXPECT_EQ(testkit::ReadFile(d / "src/n.dat"), "new");
  EXPECT_EQ(testkit::ReadFile(d / "src/r.dat"), "bravo");
  EXPECT_TRUE(fs::is_empty(d / "dest"));
}

TEST(Scripts, NoScriptAndFailedCurEmptiesTheDestination) {
  {
    Dirs d;
    CDoduzEdulicationImp p;
    EXPECT_EQ(d.Run(p), 0);
    EXPECT_EQ(Detail(p), MD_NO_SCRIPT);
  }
  Dirs d;
  // a.dat is copied by the first record before the CRC of b.dat fails, so an empty destination
  // shows that files already delivered are taken back.
  testkit::WriteFile(d / "pkg/cur.scr", "S R a.dat " + std::to_string(ScriptCrc("alpha")) + "\nS R b.dat 1\n");
  CDoduzEdulicationImp p;
  EXPECT_EQ(d.Run(p), 0);
  EXPECT_TRUE(fs::is_empty(d / "dest"));
}

TEST(Scripts, ProgressAndAbort) {
  const std::string a = std::to_string(ScriptCrc("alpha"));
  // The total counts non-blank lines that end in a newline, which leaves out the last record. The
  // reports are therefore 1 of 2 as 50, then 2 of 2 and 3 of 2, both held at 99.
  const std::string three = "S R a.dat " + a + "\nS R a.dat " + a + "\n\n   \nS R a.dat " + a;  // 2 counted lines
  for (bool hub : {false, true}) {
    SCOPED_TRACE(hub ? "hub.scr" : "cur.scr");
    Dirs d;
    testkit::WriteFile(d / (hub ? "pkg/hub.scr" : "pkg/cur.scr"), three);
    CDoduzEdulicationImp p;
    ScriptRecorder sink;
    EXPECT_EQ(d.Run(p, &sink), 1);
    EXPECT_EQ(sink.calls, (std::vector<uint32_t>{50, 99, 99}));
    Dirs again;
    testkit::WriteFile(again / (hub ? "pkg/hub.scr" : "pkg/cur.scr"), three);
    CDoduzEdulicationImp q;
    ScriptRecorder stop;
    // Stops at the first report. A single recorded call shows that no further record was reported,
    // and the detail tells a stop in the hub script from one in cur.scr.
    stop.abortAfter = 0;
    EXPECT_EQ(again.Run(q, &stop), 0);
    EXPECT_EQ(stop.calls.size(), 1u);
    EXPECT_EQ(Detail(q), hub ? MD_ABORTED_HUB : MD_ABORTED);
    // Any other non-zero value does not stop the script.
    Dirs third;
    testkit::WriteFile(third / (hub ? "pkg/hub.scr" : "pkg/cur.scr"), three);
    CDoduzEdulicationImp r;
    ScriptRecorder two;
    two.abortAfter = 0;
    two.abortValue = 2;
    EXPECT_EQ(third.Run(r, &two), 1);
  }
}

TEST(Scripts, NegativeCrcMatches) {
  // Find a content whose file CRC has the top bit set.
  std::string data = "x";
  while (ScriptCrc(data) >= 0) data += "x";
  Dirs d;
  testkit::WriteFile(d / "src/neg.dat", data);
  // The number is written with a minus sign, so the parser has to accept it and compare the value
  // as the same 32 bits.
  testkit::WriteFile(d / "pkg/cur.scr", "S R neg.dat " + std::to_string(ScriptCrc(data)) + "\n");
  CDoduzEdulicationImp p;
  EXPECT_EQ(d.Run(p), 1);
  EXPECT_EQ(testkit::ReadFile(d / "dest/neg.dat"), data);
}

TEST(Scripts, NoTemporaryDirectoryForAPatch) {
  Dirs d;
  testkit::WriteFile(d / "pkg/cur.scr", "P R a.kp dat 0\n");
  CDoduzEdulicationImp p;
  // A P record needs the temporary directory, so null gives MD_SCRIPT_ERROR. The same script with
  // one gives MD_PATCH_OPEN_FAILED in the table above, as a.kp does not exist.
  EXPECT_EQ(p.ApplyPatch((d / "pkg").c_str(), (d / "src").c_str(), (d / "dest").c_str(), nullptr), 0);
  EXPECT_EQ(Detail(p), MD_SCRIPT_ERROR);
}

TEST(Scripts, ObjectHelpers) {
  _KORCXGUID g;
  EXPECT_TRUE(libmendkit::StringToGuid("{254E0850-227A-4430-9EFE-B15B3149F278}", &g));
  EXPECT_EQ(g.Data1, 0x254E0850u);
  EXPECT_EQ(g.Data2, 0x227A);
  EXPECT_EQ(g.Data3, 0x4430);
  // Data4 takes the last sixteen hex digits as bytes in the order written, from 9E to 78, across
  // the dash after 9EFE.
  EXPECT_EQ(g.Data4[0], 0x9E);
  EXPECT_EQ(g.Data4[7], 0x78);
  EXPECT_TRUE(libmendkit::StringToGuid("{254e0850-227a-4430-9efe-b15b3149f278}", &g));
  // One fault each: no braces, a digit short, a digit that is not hexadecimal, and a wrong
  // separator.
  for (const char* bad : {"254E0850-227A-4430-9EFE-B15B3149F278", "{254E0850-227A-4430-9EFE-B15B3149F27}",
                          "{254E0850-227A-4430-9EFE-B15B3149F27X}", "{254E0850+227A-4430-9EFE-B15B3149F278}"})
    EXPECT_FALSE(libmendkit::StringToGuid(bad, &g)) << bad;

  CDoduzEdulicationImp p;
  // The codes are unsigned because most have the top bit set, and are cast to int for the call. 0
  // gives 114 like the unlisted codes, so this conversion does not turn it into MD_OK.
  struct {
    uint32_t code;
    int result;
  } const codes[] = {{0x8004012C, 101}, {0x8004013A, 105}, {0x80040197, 112}, {0x80070057, 113},
                     {0x8007000E, 115}, {0xFFFFFFFF, 114}, {0, 114},          {0x80040277, 114}};
  for (const auto& c : codes) {
    eMDRESULT r;
    EXPECT_EQ(p.ConvertToMdResultCode(static_cast<int>(c.code), &r), 1);
    EXPECT_EQ(r, c.result) << std::hex << c.code;
  }
  // Starting from an error value proves that the call writes MD_OK for an object that has not run
  // yet, rather than leaving the variable alone.
  eMDRESULT before = MD_SCRIPT_ERROR;
  EXPECT_EQ(p.GetDetailedResult(&before), 1);
  EXPECT_EQ(before, MD_OK);
  EXPECT_EQ(p.GetDetailedResult(nullptr), 0);
  testkit::ScratchDir dir;
  EXPECT_EQ(p.DeleteAllFiles((dir / "missing").c_str()), 0);
  EXPECT_EQ(p.DeleteAllFiles(dir.path().c_str()), 1);
}

TEST(FileLayer, CrcDatesAndMoves) {
  testkit::ScratchDir dir;
  testkit::WriteFile(dir / "empty", "");
  testkit::WriteFile(dir / "data", "123456789");
  uint32_t crc;
  ASSERT_EQ(ComputeFileNameCRC((dir / "empty").c_str(), &crc), 0);
  // No bytes leave the starting value 0xFFFFFFFF, as there is no inversion at the end.
  EXPECT_EQ(crc, 0xFFFFFFFFu);
  ASSERT_EQ(ComputeFileNameCRC((dir / "data").c_str(), &crc), 0);
  // 0xCBF43926 is the standard CRC-32 check value for these nine digits.
  EXPECT_EQ(crc, ~0xCBF43926u);
  EXPECT_EQ(ComputeCRC32(reinterpret_cast<const unsigned char*>("123456789"), 9, 0xFFFFFFFFu), ~0xCBF43926u);
  // With length 0 the start value comes back unchanged and a null pointer is accepted.
  EXPECT_EQ(ComputeCRC32(nullptr, 0, 1234u), 1234u);
  EXPECT_EQ(gadwCRC32Table[1], 0x77073096u);
  EXPECT_EQ(ComputeFileNameCRC((dir / "missing").c_str(), &crc), -1);

  // The number of 100-nanosecond steps between 1601, where Windows file times begin, and 1970; one
  // second adds 10000000.
  EXPECT_EQ(LunixToWindowsDate(0), 116444736000000000ull);
  // 0xFFFFFFFF checks that seconds are treated as unsigned and survive the round trip at the top
  // of the range.
  for (uint32_t t : {0u, 1u, 1000000000u, 0xFFFFFFFFu}) EXPECT_EQ(WindowsToLunixDate(LunixToWindowsDate(t)), t);
  FILETIME ft{static_cast<uint32_t>(LunixToWindowsDate(1000000000)),
              static_cast<uint32_t>(LunixToWindowsDate(1000000000) >> 32)};
  EXPECT_EQ(SetFileTime((dir / "data").c_str(), nullptr, &ft, &ft), 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(SetFileTime((dir / "missing").c_str(), nullptr, &ft, &ft), 0);

  // Four refusals in a row: no target, flags 4, a directory as the target, and an existing file
  // without flag 1. Each must leave data in place, since the move after them still needs it.
  EXPECT_EQ(MoveFileEx((dir / "data").c_str(), nullptr, 1), 0);
  EXPECT_EQ(MoveFileEx((dir / "data").c_str(), (dir / "x").c_str(), 4), 0);
  testkit::MakeDirs(dir / "d");
  EXPECT_EQ(MoveFileEx((dir / "data").c_str(), (dir / "d").c_str(), 1), 0);
  EXPECT_EQ(MoveFileEx((dir / "data").c_str(), (dir / "empty").c_str(), 0), 0);
  EXPECT_EQ(MoveFileEx((dir / "data").c_str(), (dir / "empty").c_str(), 1), 1);
  EXPECT_EQ(testkit::ReadFile(dir / "empty"), "123456789");
  // Across file systems only with bit 1: /dev/shm is a tmpfs of its own.
  if (fs::exists("/dev/shm")) {
    std::string other = "/dev/shm/mendkit-move-" + std::to_string(getpid());
    EXPECT_EQ(MoveFileEx((dir / "empty").c_str(), other.c_str(), 1), 0);
    EXPECT_EQ(MoveFileEx((dir / "empty").c_str(), other.c_str(), 3), 1);
    EXPECT_FALSE(fs::exists(dir / "empty"));
    EXPECT_EQ(testkit::ReadFile(other), "123456789");
    fs::remove(other);
  }
}

TEST(FileLayer, CreateFileModesAndHierarchy) {
  testkit::ScratchDir dir;
  std::string deep = dir / "a/b/c/file";
  // kOpenAlways builds the directories a, b and c on the way to the file.
  long h = CreateFile(deep.c_str(), kAccessRead, 0, nullptr, kOpenAlways, 0, 0);
  ASSERT_NE(h, -1);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // An existing file keeps its mode.
  testkit::WriteFile(dir / "kept", "x", 0600);
  h = CreateFile((dir / "kept").c_str(), kAccessWrite, 0, nullptr, kOpenAlways, 0, 0);
  ASSERT_NE(h, -1);
  CloseHandle(h);
  ASSERT_EQ(stat((dir / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An unknown creation mode must fail before anything is created.
  EXPECT_EQ(CreateFile((dir / "x").c_str(), kAccessRead, 0, nullptr, 7, 0, 0), -1);
  EXPECT_FALSE(fs::exists(dir / "x"));
  // Unlike the first call, kCreateAlways for writing does not create the parent, so q is not there
  // to count below.
  EXPECT_EQ(CreateFile((dir / "q/r").c_str(), kAccessWrite, 0, nullptr, kCreateAlways, 0, 0), -1);
  EXPECT_EQ(CreateFile(std::string(3000, 'a').c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0), -1);
  unsigned count = 0;
  EXPECT_EQ(PerformActionOnAllFiles(PA_COUNT, dir.path().c_str(), nullptr, &count), 0);
  // The two entries are the directory a and the file kept; a/b/c/file is not counted, so the walk
  // stays on one level.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(PerformActionOnAllFiles(PA_DELETE, dir.path().c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(fs::exists(dir / "a/b"));  // not empty: stays
  EXPECT_EQ(PerformActionOnAllFiles(PA_COUNT, (dir / "a/b/c/file").c_str(), nullptr, &count), -1);
}

// A hard link planted in the hub or an update's directory is a second name
// of any file: it is read, but never written, truncated or copied over.
TEST(FileLayer, ASecondNameIsNeverWritten) {
  testkit::ScratchDir dir;
  const std::string precious = dir / "precious", second = dir / "virscan1.dat";
  testkit::WriteFile(precious, "precious", 0600);
  ASSERT_EQ(link(precious.c_str(), second.c_str()), 0);
  testkit::WriteFile(dir / "new", "new");
  // kCreateAlways matters most here: the refusal has to come before any truncation, or precious
  // would already be empty when the call returns -1.
  for (uint32_t creation : {kOpenAlways, kCreateAlways, kOpenExisting})
    EXPECT_EQ(CreateFile(second.c_str(), kAccessWrite, 0, nullptr, creation, 0, 0), -1) << creation;
  EXPECT_EQ(CopyFile((dir / "new").c_str(), second.c_str(), 0), 0);
  EXPECT_EQ(testkit::ReadFile(precious), "precious");
  long h = CreateFile(second.c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0);
  ASSERT_NE(h, -1);
  CloseHandle(h);
  // Truncation still happens for a file of one name.
  ASSERT_EQ(unlink(precious.c_str()), 0);
  // With the other name gone the link count is 1, so the same call that failed above opens the
  // file and empties it.
  h = CreateFile(second.c_str(), kAccessWrite, 0, nullptr, kCreateAlways, 0, 0);
  ASSERT_NE(h, -1);
  CloseHandle(h);
  EXPECT_EQ(testkit::ReadFile(second), "");
}

// The hub and the store are writable by their group: a FIFO put under a
// file's name is refused at once, never waited on, read or written.
TEST(FileLayer, AFifoIsNotAFile) {
  testkit::ScratchDir dir;
  const std::string fifo = dir / "virscan1.dat";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  testkit::WriteFile(dir / "real", "alpha");
  struct Case {
    const char* what;
    // Kept as a callable so that the loop can run it on another thread and limit the wait.
    std::function<bool()> refused;
  };
  const Case cases[] = {
      {"read", [&] { return CreateFile(fifo.c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0) == -1; }},
      {"write", [&] { return CreateFile(fifo.c_str(), kAccessWrite, 0, nullptr, kOpenAlways, 0, 0) == -1; }},
      {"truncate", [&] { return CreateFile(fifo.c_str(), kAccessWrite, 0, nullptr, kCreateAlways, 0, 0) == -1; }},
      {"copy from", [&] { return CopyFile(fifo.c_str(), (dir / "copy").c_str(), 0) == 0; }},
      {"copy to", [&] { return CopyFile((dir / "real").c_str(), fifo.c_str(), 0) == 0; }},
      {"crc", [&] {
         uint32_t crc = 0;
         return ComputeFileNameCRC(fifo.c_str(), &crc) == -1;
       }},
  };
  for (const Case& c : cases) {
    // launch::async forces a thread of its own; a deferred call would run only inside get() and
    // could hang the test.
    auto call = std::async(std::launch::async, c.refused);
    int unblock = -1;
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Both ends at once, kept open until the call is over: whichever end
      // it waits for, it goes on and finishes.
      unblock = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ADD_FAILURE() << c.what << ": waits on a FIFO";
    }
    // get() must come before close: shutting the descriptor earlier could leave the call waiting
    // on the FIFO again.
    EXPECT_TRUE(call.get()) << c.what;
    if (unblock >= 0) close(unblock);
  }
  struct stat st;
  // lstat looks at the name itself: a refused copy must not have replaced the FIFO with a regular
  // file.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // A directory is not a file either; a regular file still is.
  EXPECT_EQ(CreateFile(dir.path().c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0), -1);
  long h = CreateFile((dir / "real").c_str(), kAccessRead, 0, nullptr, kOpenExisting, 0, 0);
  ASSERT_NE(h, -1);
  CloseHandle(h);
  EXPECT_EQ(CopyFile((dir / "real").c_str(), (dir / "copy").c_str(), 0), 1);
  EXPECT_EQ(testkit::ReadFile(dir / "copy"), "alpha");
}

}  // namespace
