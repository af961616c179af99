// Crash safety: the fault seam stops an append, a compaction and an
// extension add after each of their writes in turn, as a kill would; every
// reopen must find the committed records and never wipe the log.
#include <filesystem>

#include "eventlog/klfile.h"
#include "eventlog/techext.h"
#include "eventlog/tests/kologtest.h"
#include "testkit/scratchdir.h"

namespace kor::kolog {
namespace {

namespace fs = std::filesystem;
using test::CaptureLog;

void CopyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) fs::copy(entry.path(), fs::path(to) / entry.path().filename());
}

struct FaultOff {
  ~FaultOff() { faults::StopAfterWrites(-1); }
};

uint64_t FirstOf(IKoLog* log) {
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  return first;
}

class Crash : public ::testing::Test {
 protected:
  std::string base() const { return dir_ / "base"; }
  std::string work() const { return dir_ / "work"; }
  void SetUp() override { fs::create_directories(base()); }

  testkit::ScratchDir dir_;
  FaultOff off_;
};

TEST_F(Crash, AnInterruptedAppendKeepsTheCommittedRecords) {
  const uint64_t seed = 11;
  {
    CKoLog log((base() + "/syslog.log").c_str(), nullptr, nullptr, 0);
    ASSERT_EQ(log.SetMaxLogSize(1500, 0), 0);
  }
  int interrupted = 0;
  for (int step = 0; step < 90; ++step) {
    std::vector<uint64_t> before;
    uint64_t next = 0;
    {
      CKoLog log((base() + "/syslog.log").c_str(), nullptr, nullptr, 0);
      before = test::CheckRecords(&log, seed);
      next = FirstOf(&log) + log.GetRecordCount(0);
    }
    std::vector<uint64_t> after;
    {
      // The complete append, for comparison.
      CopyDir(base(), work());
      CKoLog log((work() + "/syslog.log").c_str(), nullptr, nullptr, 0);
      ASSERT_EQ(test::WriteNumbered(&log, seed, next), 0);
      after = test::CheckRecords(&log, seed);
    }
    for (long k = 0;; ++k) {
      SCOPED_TRACE("step " + std::to_string(step) + " stopped after " + std::to_string(k) + " writes");
      CopyDir(base(), work());
      bool stopped;
      {
        CKoLog log((work() + "/syslog.log").c_str(), nullptr, nullptr, 0);
        faults::StopAfterWrites(k);
        test::WriteNumbered(&log, seed, next);
        stopped = faults::Stopped();
        faults::StopAfterWrites(-1);
      }
      CaptureLog debug;
      CKoLog log((work() + "/syslog.log").c_str(), nullptr, &debug, 0);
      ASSERT_FALSE(debug.Has("System log is corrupted"));
      std::vector<uint64_t> now = test::CheckRecords(&log, seed);
      ASSERT_FALSE(now.empty() && !after.empty() && after.size() > 1);
      // Nothing newer than the new record, nothing lost that the complete
      // append keeps.
      uint64_t last = now.empty() ? FirstOf(&log) - 1 : now.back();
      ASSERT_TRUE(last == next - 1 || last == next) << last;
      if (!after.empty()) {
        ASSERT_LE(now.empty() ? last + 1 : now.front(), after.front());
      }
      if (!before.empty() && last == next - 1) {
        ASSERT_GE(now.front(), before.front());
      }
      if (!stopped) break;
      ++interrupted;
    }
    CKoLog log((base() + "/syslog.log").c_str(), nullptr, nullptr, 0);
    ASSERT_EQ(test::WriteNumbered(&log, seed, next), 0);
  }
  EXPECT_GT(interrupted, 150);
}

TEST_F(Crash, AnInterruptedCompactionLeavesTheOldOrTheNewLog) {
  const uint64_t seed = 12;
  {
    CKoLog log((base() + "/syslog.log").c_str(), nullptr, nullptr, 0);
    ASSERT_EQ(log.SetMaxLogSize(3000, 0), 0);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(test::WriteNext(&log, seed), 0);
  }
  for (uint32_t size : {1200u, 6000u}) {
    std::vector<uint64_t> before, after;
    {
      CKoLog log((base() + "/syslog.log").c_str(), nullptr, nullptr, 0);
      before = test::CheckRecords(&log, seed);
    }
    {
      CopyDir(base(), work());
      CKoLog log((work() + "/syslog.log").c_str(), nullptr, nullptr, 0);
      ASSERT_EQ(log.SetMaxLogSize(size, 0), 0);
      after = test::CheckRecords(&log, seed);
    }
    for (long k = 0;; ++k) {
      SCOPED_TRACE("size " + std::to_string(size) + " stopped after " + std::to_string(k));
      CopyDir(base(), work());
      bool stopped;
      {
        CKoLog log((work() + "/syslog.log").c_str(), nullptr, nullptr, 0);
        faults::StopAfterWrites(k);
        log.SetMaxLogSize(size, 0);
        stopped = faults::Stopped();
        faults::StopAfterWrites(-1);
      }
      CaptureLog debug;
      CKoLog log((work() + "/syslog.log").c_str(), nullptr, &debug, 0);
      ASSERT_FALSE(debug.Has("System log is corrupted"));
      std::vector<uint64_t> now = test::CheckRecords(&log, seed);
      ASSERT_TRUE(now == before || now == after);
      // Nothing but the log is left in the directory.
      size_t files = 0;
      for (const auto& entry : fs::directory_iterator(work())) files += entry.path().filename() != "syslog.log";
      ASSERT_EQ(files, 0u);
      if (!stopped) {
        EXPECT_EQ(now, after);
        break;
      }
    }
  }
}

std::vector<std::string> ReadUnread(ITechnologyExtension* ext) {
  std::vector<std::string> lines;
  std::vector<char> buffer(4096);
  int64_t index = ext->GetRecordCount() + 1;
  bool wrapped = false;
  for (int guard = 0; guard < 10000; ++guard) {
    uint64_t size = buffer.size();
    int rc = ext->ReadRecord(static_cast<uint64_t>(index), buffer.data(), &size);
    if (rc == TECH_EXT_EMPTY) break;
    if (rc == ERR_KL_INDEX && !wrapped) {
      wrapped = true;
      index = 0;
      continue;
    }
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    if (size) lines.emplace_back(buffer.data(), size);
    ++index;
  }
  return lines;
}

struct ExtLog {
  explicit ExtLog(const std::string& dir, IDebugLog* debug = nullptr) : log(nullptr, (dir + "/seclog.log").c_str(), debug, 0) {
    const char* names[] = {"ScanBroker"};
    std::string directory = dir + "/";
    log.CreateTechnologyExtensions(names, 1, directory.c_str());
    ITechnologyExtensionMap* map = nullptr;
    log.GetTechnologyExtensionMap(&map);
    map->FindExtension("ScanBroker", &ext);
  }
  ~ExtLog() { log.ReleaseTechnologyExtensions(); }
  int Add(int i) {
    std::string data = "record " + std::to_string(i) + "\r\n" + std::string(static_cast<size_t>(i * 7 % 50), 'd');
    return log.AddTechnologyExtensionEvent("ScanBroker", static_cast<uint64_t>(i) + 1, 1, 1,
                                           static_cast<uint32_t>(data.size()), data.data());
  }
  CKoLog log;
  ITechnologyExtension* ext = nullptr;
};

TEST_F(Crash, AnInterruptedExtensionAddKeepsEveryUnreadRecord) {
  {
    CKoLog log(nullptr, (base() + "/seclog.log").c_str(), nullptr, 0);
    ASSERT_EQ(log.SetMaxLogSize(1400, 1), 0);
  }
  int interrupted = 0;
  int reads = 0;
  for (int step = 0; step < 120; ++step) {
    // The unread records before the add, without marking them read.
    CopyDir(base(), work());
    std::vector<std::string> unread;
    {
      ExtLog probe(work());
      unread = ReadUnread(probe.ext);
    }
    for (long k = 0;; ++k) {
      SCOPED_TRACE("step " + std::to_string(step) + " stopped after " + std::to_string(k));
      CopyDir(base(), work());
      bool stopped;
      int rc;
      {
        ExtLog ext(work());
        faults::StopAfterWrites(k);
        rc = ext.Add(step);
        stopped = faults::Stopped();
        faults::StopAfterWrites(-1);
      }
      CaptureLog debug;
      ExtLog ext(work(), &debug);
      std::vector<std::string> now = ReadUnread(ext.ext);
      ASSERT_GE(now.size(), unread.size());
      ASSERT_LE(now.size(), unread.size() + 1);
      for (size_t i = 0; i < unread.size(); ++i) ASSERT_EQ(now[i], unread[i]) << i;
      if (now.size() > unread.size()) {
        ASSERT_NE(now.back().find("record " + std::to_string(step) + "\r\n"), std::string::npos);
      }
      if (!stopped) {
        if (rc == 0) {
          ASSERT_EQ(now.size(), unread.size() + 1);
        }
        break;
      }
      ++interrupted;
    }
    ExtLog ext(base());
    if (ext.Add(step) == ERR_KL_NOTENOUGHSPACE || step % 4 == 3) {
      // The reader takes a few, oldest first.
      std::vector<char> buffer(4096);
      int64_t index = ext.ext->GetRecordCount() + 1;
      for (int i = 0; i < 3; ++i) {
        uint64_t size = buffer.size();
        int r = ext.ext->ReadRecord(static_cast<uint64_t>(index), buffer.data(), &size);
        if (r == ERR_KL_INDEX) {
          index = 0;
          r = ext.ext->ReadRecord(0, buffer.data(), &size);
        }
        if (r != 0) break;
        ++reads;
        ++index;
      }
    }
  }
  EXPECT_GT(interrupted, 100);
  EXPECT_GT(reads, 50);
}

}  // namespace
}  // namespace kor::kolog
