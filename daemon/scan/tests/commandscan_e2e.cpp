// The command scan in-process against a real korcfgd: started on its fixed
// options key, queried from the live block and, once the block is gone,
// from the key, and refused a stop once it has finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "daemon/runtime/namedthreads.h"
#include "daemon/core/startup.h"
#include "daemon/logs/tests/eventtest.h"
#include "daemon/scan/commandscan.h"
#include "daemon/scan/scanblock.h"
#include "testkit/process.h"

namespace {

class CommandScan : public evtest::EventService {
 protected:
  void SetUp() override {
    EventService::SetUp();
    options_ = evtest::CreateKey(std::string(evtest::kProductKey) + "\\" + kCommandScanKey);
    // Nothing to walk: the scan runs through its phases at once.
    evtest::SetDword(options_, "ScanAllDrives", 0);
  }
  void TearDown() override {
    testkit::WaitUntil([] { return ThreadsInUse.load() == 0; });
    FreeAllScans();
    RegCloseKey(options_);
    EventService::TearDown();
  }
  HKEY options_ = 0;
};

TEST_F(CommandScan, StartQueryAndStopFollowTheScan) {
  ASSERT_EQ(StartCommandScan(), 0u);
  DWORD scanId = 0, status = 0, files = 0;
  // The live block answers while the scan runs.
  ASSERT_EQ(QueryCommandScan(&scanId, &status, &files), 0u);
  EXPECT_NE(scanId, 0u);
  EXPECT_EQ(scanId, GetRegDword(options_, "ScanID", 0));
  EXPECT_TRUE(status == static_cast<DWORD>(kScanCompleted) || ScanStatusRunning(static_cast<int32_t>(status)))
      << status;

  ASSERT_TRUE(testkit::WaitUntil([&] {
    return QueryCommandScan(&scanId, &status, &files) == 0 && status == static_cast<DWORD>(kScanCompleted);
  }, std::chrono::seconds(30)));
  ASSERT_TRUE(testkit::WaitUntil([] { return ThreadsInUse.load() == 0; }));
  EXPECT_EQ(StopCommandScan(), kScanNotRunning);

  // Once the block is gone the key's values answer.
  FreeAllScans();
  evtest::SetDword(options_, "FilesCount", 7);
  ASSERT_EQ(QueryCommandScan(&scanId, &status, &files), 0u);
  EXPECT_EQ(status, static_cast<DWORD>(kScanCompleted));
  EXPECT_EQ(files, 7u);
  // A key that claims a running scan without a block.
  evtest::SetDword(options_, "Status", kScanFiles);
  EXPECT_EQ(QueryCommandScan(&scanId, &status, &files), kScanNotFound);
  RegDeleteValue(options_, "ScanID");
  EXPECT_EQ(StopCommandScan(), kScanNotFound);
}

TEST_F(CommandScan, StartIsRefusedWhileTheDaemonStarts) {
  SystemRunning = true;
  SystemInitialized = false;
  EXPECT_EQ(StartCommandScan(), kCommandScanStarting);
  SystemRunning = false;
}

}  // namespace
