/*
 * Drives scan blocks through listing, lookup, status updates, stop requests, purging and teardown,
 * while hooks divert the list's outside writes into a Recorder. The hooks capture nothing and
 * reach the current test's Recorder through g_rec, which therefore has to be set for as long as
 * they are installed. No real scan runs: a test either stores a block's status itself or starts a
 * thread that ends when it sees a stop request. Tests hold plain pointers to listed blocks, and
 * these dangle once a purge or FreeAllScans has freed the block.
 */
#include "daemon/scan/scanblock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/scan/tests/scanlist_debugtext.h"

namespace {

// What the list wrote to the outside world.
struct Recorder {
  // Guards the fields below except ringReleased, since a stopping thread and a scan thread can
  // call hooks at once. Tests read the fields without it, at points where no other thread is
  // calling a hook.
  std::mutex mutex;
  DWORD global = 0;
  int globalWrites = 0;
  std::vector<std::pair<DWORD, DWORD>> optionWrites;  // status, files
  std::vector<DWORD> forgotten;
  int finished = 0;
  bool ringReleased = false;
};
Recorder* g_rec = nullptr;

ScanListHooks RecordingHooks() {
  ScanListHooks hooks;
  hooks.readGlobalStatus = [] {
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    return g_rec->global;
  };
  hooks.writeGlobalStatus = [](DWORD status) {
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    g_rec->global = status;
    ++g_rec->globalWrites;
  };
  hooks.writeOptionsStatus = [](ScanBlock*, DWORD status, DWORD files) {
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    g_rec->optionWrites.emplace_back(status, files);
  };
  hooks.finishOptionsKey = [](ScanBlock* block) {
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    ++g_rec->finished;
    // Clearing the key as well as counting leaves the block without a key to finish a second time.
    block->optionsKey = 0;
  };
  hooks.forgetHandle = [](DWORD handle) {
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    g_rec->forgotten.push_back(handle);
  };
  hooks.releaseRing = [] { g_rec->ringReleased = true; };
  return hooks;
}

class ScanBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    SetScanListHooks(RecordingHooks());
  }
  // The order matters: freeing the blocks still calls hooks that use g_rec, so the pointer is
  // cleared last. Freeing also waits for running scans, so each test has to leave its blocks with
  // an ended status.
  void TearDown() override {
    FreeAllScans();
    SetScanListHooks(DefaultScanListHooks());
    g_rec = nullptr;
  }
  // Handle, scan ID and status are filled in before the block is listed, because lookups can find
  // it from then on. A fresh lastTouch keeps a purge from taking it. The caller gets no reference
  // of its own: the count stays at 1.
  ScanBlock* Add(DWORD scanId, int32_t status) {
    ScanBlock* block = NewScanBlock();
    block->handle = NextScanHandle();
    block->scanId = scanId;
    block->status = status;
    block->lastTouch = time(nullptr);
    AddScanToList(block);
    return block;
  }
  // A scan thread: runs until asked to stop, then completes.
  static std::thread RunUntilStopped(ScanBlock* block) {
    // Stores the status directly instead of calling UpdateScanStatus, so this thread triggers no
    // hook and leaves the recorded writes alone.
    return std::thread([block] {
      while (block->status.load() != kScanStopRequested) std::this_thread::yield();
      block->status = kScanCompleted;
    });
  }
  // The check does not refresh lastTouch; the purge test relies on this when it looks up an old
  // block and then expects the next purge to free it.
  static bool Listed(DWORD scanId) { return CheckScanIDInUse(scanId) == kScanIdInUse; }

  Recorder rec_;
  DebugText debug_;
};

TEST_F(ScanBlockTest, RunningStatusCodes) {
  // The range runs past both ends of the ended codes, to show that a negative or unlisted value
  // counts as running. Only the five codes below end a scan.
  for (int32_t status = -2; status <= 18; ++status) {
    bool ended = status == 4 || status == 9 || status == 10 || status == 12 || status == 16;
    EXPECT_EQ(!ended, ScanStatusRunning(status)) << status;
  }
}

TEST_F(ScanBlockTest, NewBlockDefaults) {
  ScanBlock* block = NewScanBlock();
  EXPECT_EQ(1, block->refCount.load());
  EXPECT_EQ(40, block->throttleTargetLoad);
  EXPECT_EQ(0, block->status.load());
  EXPECT_EQ(nullptr, block->exclusions.get());
  DWORD first = NextScanHandle();
  EXPECT_EQ(first + 1, NextScanHandle());
  block->handle = 77;
  FreeScanBlock(block);
  FreeScanBlock(nullptr);
  EXPECT_NE(std::string::npos, debug_.Text().find(" han = 77."));
}

TEST_F(ScanBlockTest, LookupsAddAReferenceAndTouch) {
  ScanBlock* block = Add(0x51, kScanCompleted);
  // A time far in the past makes the refresh by the lookup visible.
  block->lastTouch = 1000;
  ScanBlock* found = nullptr;
  EXPECT_EQ(kScanNotFound, FindScanByHandle(block->handle + 1000, &found));
  EXPECT_EQ(nullptr, found);
  ASSERT_EQ(0u, FindScanByHandle(block->handle, &found));
  EXPECT_EQ(block, found);
  EXPECT_EQ(2, block->refCount.load());
  EXPECT_GT(block->lastTouch.load(), 1000);
  ASSERT_EQ(0u, FindScanByScanID(0x51, &found));
  EXPECT_EQ(3, block->refCount.load());
  // DropScanRef returns the count before the drop: 3, then 2, which leaves the 1 the block started
  // with.
  EXPECT_EQ(3, DropScanRef(block));
  EXPECT_EQ(2, DropScanRef(block));
  EXPECT_EQ(kScanNotFound, FindScanByScanID(0x52, &found));
  EXPECT_EQ(kScanIdInUse, CheckScanIDInUse(0x51));
  EXPECT_EQ(0u, CheckScanIDInUse(0x52));
}

TEST_F(ScanBlockTest, PurgeFreesOnlyFinishedUnreferencedOldBlocks) {
  // A block can go once its scan has ended, nobody else holds a reference and its last touch is
  // over a minute old; 61 seconds is just past that. Blocks 2, 3 and 4 each miss one condition,
  // while 5 shows that a delayed scan counts as ended.
  time_t old = time(nullptr) - 61;
  ScanBlock* finished = Add(1, kScanCompleted);
  ScanBlock* referenced = Add(2, kScanAborted);
  ScanBlock* running = Add(3, kScanFiles);
  Add(4, kScanCompleted);  // touched just now
  ScanBlock* delayed = Add(5, kScanDelayed);
  finished->lastTouch = old;
  referenced->lastTouch = old;
  running->lastTouch = old;
  delayed->lastTouch = old;
  AddScanRef(referenced);
  // The handles are copied now because the purge frees both blocks.
  DWORD finishedHandle = finished->handle;
  DWORD delayedHandle = delayed->handle;

  EXPECT_EQ(0u, PurgeScanList());
  EXPECT_FALSE(Listed(1));
  EXPECT_TRUE(Listed(2));
  EXPECT_TRUE(Listed(3));
  EXPECT_TRUE(Listed(4));
  EXPECT_FALSE(Listed(5));
  // Block 5 comes before block 1: the purge meets the newest block first.
  EXPECT_EQ((std::vector<DWORD>{delayedHandle, finishedHandle}), rec_.forgotten);

  // With the extra reference gone and block 3 ended, both meet all the conditions; block 4 is
  // still too fresh.
  DropScanRef(referenced);
  running->status = kScanCompleted;
  PurgeScanList();
  EXPECT_FALSE(Listed(2));
  EXPECT_FALSE(Listed(3));
  EXPECT_TRUE(Listed(4));
}

TEST_F(ScanBlockTest, StopUnknownHandle) {
  EXPECT_EQ(kScanNotFound, StopScan(0xFFFF0000u, false));
  std::string text = debug_.Text();
  // The handle is printed as a signed number, so 0xFFFF0000 appears as -65536.
  EXPECT_NE(std::string::npos, text.find("Stopping Scan: -65536."));
  EXPECT_NE(std::string::npos, text.find("\tStopped. returning: 536870915 (0x20000003)."));
}

TEST_F(ScanBlockTest, StopCompletedScanLeavesItAlone) {
  ScanBlock* block = Add(7, kScanCompleted);
  EXPECT_EQ(kScanNotRunning, StopScan(block->handle, false));
  EXPECT_EQ(kScanCompleted, block->status.load());
  // The reference taken by the lookup has to be given back on this early return too.
  EXPECT_EQ(1, block->refCount.load());
}

TEST_F(ScanBlockTest, StopWaitsForTheScanToEnd) {
  ScanBlock* block = Add(8, kScanFiles);
  std::thread scan = RunUntilStopped(block);
  EXPECT_EQ(0u, StopScan(block->handle, false));
  // Checked before the join, so it is StopScan itself that must have waited for the thread's final
  // status.
  EXPECT_EQ(kScanCompleted, block->status.load());
  scan.join();
  EXPECT_EQ(1, block->refCount.load());
}

TEST_F(ScanBlockTest, RequestedStopStaysListedForAMinute) {
  ScanBlock* block = Add(9, kScanFiles);
  // With this hour-old touch the purge below would free the block as soon as it ended. It survives
  // only because the stop request refreshes lastTouch, which leaves a minute to query the result.
  block->lastTouch = time(nullptr) - 3600;
  EXPECT_EQ(0u, RequestStopScan(block->handle));
  EXPECT_EQ(kScanStopRequested, block->status.load());
  ASSERT_FALSE(rec_.optionWrites.empty());
  EXPECT_EQ(static_cast<DWORD>(kScanStopRequested), rec_.optionWrites.back().first);
  block->status = kScanCompleted;  // the scan thread ends
  PurgeScanList();
  EXPECT_TRUE(Listed(9));
  block->lastTouch = time(nullptr) - 61;
  PurgeScanList();
  EXPECT_FALSE(Listed(9));
}

TEST_F(ScanBlockTest, StopByScanIdStopsTheNewestOnly) {
  ScanBlock* older = Add(0x77, kScanFiles);
  // Two blocks may share a scan ID; the search stops at the newest, so the older scan keeps
  // running.
  ScanBlock* newer = Add(0x77, kScanFiles);
  EXPECT_EQ(0u, StopScanByScanID(0x77));
  EXPECT_EQ(kScanStopRequested, newer->status.load());
  EXPECT_EQ(kScanFiles, older->status.load());
  // Unlike a stop by handle, an unknown scan ID still returns 0, and only the debug text tells of
  // the miss.
  EXPECT_EQ(0u, StopScanByScanID(0x78));
  EXPECT_NE(std::string::npos, debug_.Text().find("ScanID 0x78 not found!"));
  EXPECT_EQ(1, newer->refCount.load());
  older->status = kScanCompleted;
  newer->status = kScanCompleted;
}

TEST_F(ScanBlockTest, StopAllAsksEveryRunningScan) {
  ScanBlock* a = Add(11, kScanFiles);
  ScanBlock* b = Add(12, kScanCompleted);
  ScanBlock* c = Add(13, kScanStarting);
  // No thread is there to end these scans, so the call has to return without waiting.
  EXPECT_EQ(0u, StopAllScans());
  EXPECT_EQ(kScanStopRequested, a->status.load());
  EXPECT_EQ(kScanCompleted, b->status.load());
  EXPECT_EQ(kScanStopRequested, c->status.load());
  a->status = kScanCompleted;
  c->status = kScanAborted;
}

TEST_F(ScanBlockTest, StopAllAndWaitAtShutdown) {
  ScanBlock* a = Add(21, kScanFiles);
  ScanBlock* b = Add(22, kScanPreparing);
  // Both threads are needed: StopAllScansAndWait returns only when no scan is running, and nothing
  // else would end these two.
  std::thread ta = RunUntilStopped(a);
  std::thread tb = RunUntilStopped(b);
  int writesBefore = rec_.globalWrites;
  EXPECT_EQ(0u, StopAllScansAndWait());
  EXPECT_TRUE(StopAllRequested());
  EXPECT_EQ(kScanCompleted, a->status.load());
  EXPECT_EQ(kScanCompleted, b->status.load());
  EXPECT_EQ(writesBefore, rec_.globalWrites);  // direct writes: no registry, no broadcast
  ta.join();
  tb.join();
  EXPECT_EQ(1, a->refCount.load());
}

TEST_F(ScanBlockTest, UpdateStatusWithThePresentStatus) {
  ScanBlock* block = Add(31, kScanFiles);
  SetCurrentFile(block, "/x");
  // A differing global value shows that repeating the block's present status still rewrites the
  // global one, while the options key and the current file stay untouched.
  rec_.global = kScanCompleted;
  EXPECT_EQ(0u, UpdateScanStatus(block, kScanFiles));
  EXPECT_EQ(static_cast<DWORD>(kScanFiles), rec_.global);
  EXPECT_EQ(1, rec_.globalWrites);
  EXPECT_TRUE(rec_.optionWrites.empty());
  char current[16];
  GetCurrentFile(block, current, sizeof current);
  EXPECT_STREQ("/x", current);

  AddFilesScanned(block, 5);
  EXPECT_EQ(0u, UpdateScanStatus(block, kScanCompleted));
  ASSERT_EQ(1u, rec_.optionWrites.size());
  // A real change writes the options once, with status 4 (completed) and the 5 files counted
  // above; ending the scan also clears the current file.
  EXPECT_EQ((std::pair<DWORD, DWORD>{4, 5}), rec_.optionWrites[0]);
  GetCurrentFile(block, current, sizeof current);
  EXPECT_STREQ("", current);
}

// A stop request and the scan's own steps meet: whichever comes first, the
// block, its options key and "GlobalScanStatus" all end with the scan's final
// status, and a request is never lost to a later running step. The options
// write of the request is slowed to widen the window.
TEST_F(ScanBlockTest, AStopMeetingTheScansEndLeavesTheFinalStatus) {
  ScanBlock* block = Add(41, kScanFiles);
  // Ended whatever fails below, so that the teardown does not wait on it.
  struct Ended {
    ScanBlock* block;
    ~Ended() { block->status = kScanAborted; }
  } ended{block};
  UpdateScanStatus(block, kScanAborted);
  const size_t writes = rec_.optionWrites.size();
  // The end came first, so the late request returns 0 but changes nothing and writes no options.
  EXPECT_EQ(0u, UpdateScanStatus(block, kScanStopRequested));
  EXPECT_EQ(kScanAborted, block->status.load());
  EXPECT_EQ(static_cast<DWORD>(kScanAborted), rec_.global);
  EXPECT_EQ(writes, rec_.optionWrites.size());

  // A stop request the scan thread has not yet seen stays when the thread
  // moves to its next step; only an end replaces it.
  block->status = kScanFiles;
  EXPECT_EQ(0u, UpdateScanStatus(block, kScanStopRequested));
  const size_t requested = rec_.optionWrites.size();
  // The calls return 0 although the step is not taken over, so a scan thread has to read the
  // block's status to learn of the stop.
  for (int32_t step : {kScanStarted, kScanPreparing, kScanFiles}) {
    EXPECT_EQ(0u, UpdateScanStatus(block, step));
    EXPECT_EQ(kScanStopRequested, block->status.load()) << step;
  }
  EXPECT_EQ(requested, rec_.optionWrites.size());
  EXPECT_EQ(static_cast<DWORD>(kScanStopRequested), rec_.global);
  EXPECT_EQ(0u, UpdateScanStatus(block, kScanAborted));
  EXPECT_EQ(kScanAborted, block->status.load());

  ScanListHooks hooks = RecordingHooks();
  hooks.writeOptionsStatus = [](ScanBlock*, DWORD status, DWORD files) {
    if (status == kScanStopRequested)
      for (int i = 0; i < 50; ++i) std::this_thread::yield();
    std::lock_guard<std::mutex> hold(g_rec->mutex);
    g_rec->optionWrites.emplace_back(status, files);
  };
  SetScanListHooks(hooks);
  // The scheduler decides which thread goes first, so many rounds are run to meet both orders.
  for (int round = 0; round < 300; ++round) {
    block->status = kScanFiles;
    std::atomic<int> ready{0};
    // Each thread counts itself in and spins until the other has arrived, so that both updates
    // start nearly together.
    auto start = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread stopper([&] {
      start();
      UpdateScanStatus(block, kScanStopRequested);
    });
    std::thread scan([&] {
      start();
      UpdateScanStatus(block, kScanAborted);
    });
    stopper.join();
    scan.join();
    ASSERT_EQ(kScanAborted, block->status.load()) << "round " << round;
    // If the slowed write of the request could land after the write of the end, the last entry
    // would be the stop request. The status change and its outside writes therefore have to happen
    // as one step.
    ASSERT_EQ(static_cast<DWORD>(kScanAborted), rec_.optionWrites.back().first) << "round " << round;
    ASSERT_EQ(static_cast<DWORD>(kScanAborted), rec_.global) << "round " << round;
  }
}

TEST_F(ScanBlockTest, CurrentFileKeepsTheFirst4095Bytes) {
  ScanBlock* block = Add(41, kScanCompleted);
  std::string name(5000, 'n');
  SetCurrentFile(block, name.c_str());
  // Of the 5000 bytes, 4095 are kept and followed by the terminating null.
  EXPECT_EQ(4095u, strlen(block->currentFile));
  SetCurrentFile(block, nullptr);
  EXPECT_STREQ("", block->currentFile);
}

TEST_F(ScanBlockTest, CountersAndTextsFromManyThreads) {
  ScanBlock* block = Add(51, kScanFiles);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([block, t] {
      std::string name = "file" + std::to_string(t);
      for (int i = 0; i < 1000; ++i) {
        AddFilesScanned(block, 1);
        AddOmitted(block, 2);
        // AddThreats and SetInfected are two separate steps. A thread delayed between them can
        // store an older total over a newer one, so infected may end below 8000 while threats is
        // exact: 8 threads times 1000.
        SetInfected(block, AddThreats(block, 1));
        SetCurrentFile(block, name.c_str());
        SetLastDetection(block, "EICAR-Test", name.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(8000, block->filesScanned.load());
  EXPECT_EQ(16000, block->omitted.load());
  EXPECT_EQ(8000, block->threats.load());
  EXPECT_LE(block->infected.load(), 8000);
  char virus[kVirusNameSize], infection[64];
  GetLastDetection(block, virus, sizeof virus, infection, sizeof infection);
  EXPECT_STREQ("EICAR-Test", virus);
  // Any of the eight threads may have written last, so only the common prefix of the names is
  // certain.
  EXPECT_EQ(0, strncmp(infection, "file", 4));
  block->status = kScanCompleted;
}

TEST_F(ScanBlockTest, DestroyStopsFreesAndFinishesTheKey) {
  // This block is never listed; DestroyScan works from the pointer alone. It has to stop the scan
  // and wait for its end before freeing the block, which is why a thread is started to answer the
  // request.
  ScanBlock* block = NewScanBlock();
  block->status = kScanFiles;
  block->optionsKey = 1234;
  block->exclusions.reset(new ExclusionList);
  AddExclusion(block->exclusions.get(), "FileSystem", 0, "/x", 1);
  std::thread scan = RunUntilStopped(block);
  EXPECT_EQ(0u, DestroyScan(block));
  scan.join();
  EXPECT_EQ(1, rec_.finished);
  EXPECT_EQ(0u, DestroyScan(nullptr));

  // Already ended, so FreeAllScans has nothing to wait for. The nonzero key has to be finished on
  // this path too, which raises the count from 1 to 2. The teardown then calls FreeAllScans again
  // on an empty list.
  Add(61, kScanCompleted)->optionsKey = 99;
  FreeAllScans();
  EXPECT_TRUE(rec_.ringReleased);
  EXPECT_EQ(2, rec_.finished);
  EXPECT_FALSE(Listed(61));
}

}  // namespace
