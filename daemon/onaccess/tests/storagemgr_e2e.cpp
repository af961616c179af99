// The storage manager against the real configuration service: loading the
// FileSystem storage, its threads, its key watcher and shutdown.
#include "daemon/onaccess/storagemgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "base/platform/waitclock.h"
#include "config/tests/servicefixture.h"

namespace {

constexpr const char* kStorages = "\\Korvalis Bexguard\\AV\\Storages";

// A device and an on-access loop: each loop call blocks until released
// (at shutdown) or until the loops of its round are made to fail.
struct Fake {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int failNext = 0;  // loops that fail at once
  int round = 0;     // loops of earlier rounds fail with EPIPE
  int loops = 0;
  std::atomic<bool> deviceGone{false};
  std::vector<DWORD> trayStates;
  std::atomic<bool> running{true};
  std::vector<DWORD> codes;
  std::vector<std::string> protectionEvents;
};
// Threads may outlive a test body; the process ends after each test.
Fake* fake = new Fake;

DWORD Loop(RealTimeCallback, void*, void*) {
  std::unique_lock lock(fake->mutex);
  ++fake->loops;
  fake->changed.notify_all();
  if (fake->failNext > 0) {
    --fake->failNext;
    return EINVAL;
  }
  const int mine = fake->round;
  fake->changed.wait(lock, [&] { return fake->released || fake->round != mine; });
  return fake->released ? 0 : EPIPE;
}
DWORD Release() {
  std::lock_guard lock(fake->mutex);
  fake->released = true;
  fake->changed.notify_all();
  return 0;
}

class StorageManagerTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    kor::SetTimeScale(1000);
    HKEY product = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &product), 0);
    hMainKey = product;
    gStorageHooks = {};
    gStorageHooks.setTrayProtectionState = [](DWORD s) {
      std::lock_guard lock(fake->mutex);
      fake->trayStates.push_back(s);
      fake->changed.notify_all();
    };
    gStorageHooks.processRealTimeEvents = Loop;
    gStorageHooks.releaseRTSThreads = Release;
    gStorageManagerHooks = {};
    gStorageManagerHooks.systemRunning = [] { return fake->running.load(); };
  }
  void TearDown() override {
    f.running = false;
    DWORD state = 0;
    // The hooks stay: a watcher thread may still be on its way out, and the
    // process ends after each test.
    StopStorageManager(&state);
    ServiceTest::TearDown();
  }
  // A device that answers until it is gone (deviceGone): then it cannot be
  // opened and no command reaches it.
  void UseDevice() {
    gStorageHooks.deviceOpen = [](int* error) {
      *error = fake->deviceGone ? ENOENT : 0;
      return fake->deviceGone ? -1 : 9;
    };
    gStorageHooks.deviceClose = [](int) {};
    gStorageHooks.deviceIoControl = [](int, DWORD code, void*, DWORD, void* out, DWORD, DWORD*) {
      if (fake->deviceGone) return 0;
      if (code == kIoctlGetSysPrams) static_cast<SysPrams*>(out)->size = kSysPramsSize;
      std::lock_guard lock(fake->mutex);
      fake->codes.push_back(code);
      return 1;
    };
    gStorageHooks.protectionEvent = [](bool available, const char* reason) {
      std::lock_guard lock(fake->mutex);
      fake->protectionEvents.push_back(std::string(available ? "back" : "lost: ") + reason);
    };
  }
  // Every checker loop running now leaves with a broken device connection.
  void FailRunningLoops() {
    std::lock_guard lock(f.mutex);
    ++f.round;
    f.changed.notify_all();
  }
  int Active() {
    std::lock_guard lock(f.mutex);
    return FileStorageItem ? FileStorageItem->active : -1;
  }
  std::vector<std::string> ProtectionEvents() {
    std::lock_guard lock(f.mutex);
    return f.protectionEvents;
  }
  static DWORD Dword(const std::string& key, const char* name) {
    HKEY k = 0;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, key.c_str(), &k) != 0) return 0xDEAD;
    DWORD value = GetRegDword(k, name, 0xDEAD);
    RegCloseKey(k);
    return value;
  }
  static void SetDword(const std::string& key, const char* name, DWORD value) {
    HKEY k = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), &k), 0);
    ASSERT_EQ(SetRegDword(k, name, value), 0);
    RegCloseKey(k);
  }
  static void SetString(const std::string& key, const char* name, const char* value) {
    HKEY k = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), &k), 0);
    ASSERT_EQ(SetRegString(k, name, value), 0);
    RegCloseKey(k);
  }
  std::vector<DWORD> TrayStates() {
    std::lock_guard lock(f.mutex);
    return f.trayStates;
  }
  int Loops() {
    std::lock_guard lock(f.mutex);
    return f.loops;
  }

  Fake& f = *fake;
};

TEST_F(StorageManagerTest, WithoutDeviceNoCheckersAndOtherStoragesMarked) {
  SetDword(std::string(kStorages) + "\\FileSystem", "Type", 4);
  SetString(std::string(kStorages) + "\\LotusNotes", "ServiceDllName", "libnotes.so");
  SetDword(std::string(kStorages) + "\\CCMail", "Other", 1);
  SetDword(std::string(kStorages) + "\\internetmail", "Other", 1);
  StartStorageManager(1);
  ASSERT_EQ(StorageManagerActive, 1);
  ASSERT_NE(FileStorageItem, nullptr);
  EXPECT_EQ(TrayStates().back(), kProtectionUnavailable);
  EXPECT_EQ(Loops(), 0);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\FileSystem", "ServiceStatus"), 1u);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\FileSystem", "ServiceStorageStartCode"), 0u);
  EXPECT_EQ(Dword("\\Korvalis Bexguard\\AV", "InstalledProducts"), 5u);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\LotusNotes", "ServiceStatus"), 0u);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\LotusNotes", "ServiceStorageStartCode"), 0x20000054u);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\CCMail", "ServiceStorageStartCode"), 0x20000053u);
  EXPECT_EQ(Dword(std::string(kStorages) + "\\internetmail", "ServiceStatus"), 0xDEADu);

  // Which storage serves a path.
  char text[] = "[filesystem,3]/srv/x";
  char* cursor = text;
  DWORD volume = 0;
  EXPECT_EQ(GetStorageForPath(&cursor, &volume), FileStorageItem);
  EXPECT_EQ(volume, 3u);
  EXPECT_STREQ(cursor, "/srv/x");
  EXPECT_EQ(GetStorageForPath(&cursor, &volume), FileStorageItem);
  EXPECT_EQ(volume, 0u);
  char other[] = "[InternetMail,1]x";
  cursor = other;
  EXPECT_EQ(GetStorageForPath(&cursor, &volume), nullptr);
  char relative[] = "srv";
  cursor = relative;
  EXPECT_EQ(GetStorageForPath(&cursor, &volume), nullptr);

  StorageItem* item = FileStorageItem;
  DWORD state = 0;
  EXPECT_EQ(StopStorageManager(&state), 0u);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(FileStorageItem, item);
  char again[] = "/srv";
  cursor = again;
  EXPECT_EQ(GetStorageForPath(&cursor, &volume), nullptr);
  state = 0;
  StopStorageManager(&state);
  EXPECT_EQ(state, 2u);
}

TEST_F(StorageManagerTest, CheckersWatcherAndShutdown) {
  UseDevice();
  const std::string rts = std::string(kStorages) + "\\FileSystem\\RealTimeScan";
  SetDword(rts, "ScanThreadCount", 9);
  StartStorageManager(1);
  ASSERT_NE(FileStorageItem, nullptr);
  EXPECT_EQ(TrayStates().back(), kProtectionOn);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Loops() == 9; }));
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::lock_guard lock(f.mutex);
    return FileStorageItem->active == 9;
  }));
  // The watcher re-reads the options when the key changes.
  ASSERT_TRUE(testkit::WaitUntil([] { return SomeoneWaits(); }));
  SetDword(rts, "OnOff", 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return TrayStates().back() == kProtectionOff; })) << TrayStates().size();
  SetDword(rts, "OnOff", 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return TrayStates().back() == kProtectionOn; }));

  // Shutdown: the loops are released, nothing reports protection lost.
  f.running = false;
  DWORD state = 0;
  EXPECT_EQ(StopStorageManager(&state), 0u);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(FileStorageItem->active, 0);
  EXPECT_EQ(FileStorageItem->users, 0);
  EXPECT_EQ(TrayStates().back(), kProtectionOn);
}

// A checker that leaves its loop while the device still answers is
// replaced: the count stays what the settings say, protection stays on and
// nothing is recorded as lost.
TEST_F(StorageManagerTest, CheckersThatLeaveAreReplaced) {
  UseDevice();
  f.failNext = 14;
  StartStorageManager(1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Loops() >= 24 && Active() == 10; })) << Loops() << " " << Active();
  EXPECT_EQ(TrayStates().back(), kProtectionOn);
  EXPECT_TRUE(ProtectionEvents().empty());
}

// Checkers that leave their loop at once, round after round, while the
// device still answers: nobody answers its events, so it counts as lost
// (interception off, the loss on record) and is attached anew; once the
// checkers stay, protection is on with all ten.
TEST_F(StorageManagerTest, CheckersThatCannotStayMakeTheDeviceLost) {
  UseDevice();
  f.failNext = 1 << 30;
  StartStorageManager(1);
  const std::string lost = "lost: every real-time checker thread has ended";
  ASSERT_TRUE(testkit::WaitUntil([&] {
    const auto events = ProtectionEvents();
    return !events.empty() && events.front() == lost;
  })) << Loops();
  {
    std::lock_guard lock(f.mutex);
    EXPECT_NE(std::find(f.trayStates.begin(), f.trayStates.end(), kProtectionUnavailable), f.trayStates.end());
    f.failNext = 0;
  }
  ASSERT_TRUE(testkit::WaitUntil([&] { return Active() == 10 && TrayStates().back() == kProtectionOn; }));
  EXPECT_EQ(ProtectionEvents().back(), "back");
}

// The device goes away under running checkers: the loss is recorded once,
// interception is off and protection unavailable; once the device can be
// opened again it is set up and enabled anew, its return recorded, and all
// ten checkers run again.
TEST_F(StorageManagerTest, ALostDeviceIsAttachedAgain) {
  UseDevice();
  StartStorageManager(1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Loops() == 10 && Active() == 10; }));
  f.deviceGone = true;
  FailRunningLoops();
  ASSERT_TRUE(testkit::WaitUntil([&] { return TrayStates().back() == kProtectionUnavailable; }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Active() == 0; }));
  EXPECT_EQ(gtConfigOptions.Hooked, 0u);
  EXPECT_EQ(ProtectionEvents(), std::vector<std::string>{"lost: the real-time protection device went away: Broken pipe"});
  const size_t enables = [&] {
    std::lock_guard lock(f.mutex);
    return size_t(std::count(f.codes.begin(), f.codes.end(), kIoctlEnable));
  }();

  f.deviceGone = false;
  ASSERT_TRUE(testkit::WaitUntil([&] { return TrayStates().back() == kProtectionOn; }));
  ASSERT_TRUE(testkit::WaitUntil([&] { return Loops() == 20 && Active() == 10; })) << Loops();
  EXPECT_EQ(ProtectionEvents(),
            (std::vector<std::string>{"lost: the real-time protection device went away: Broken pipe", "back"}));
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(size_t(std::count(f.codes.begin(), f.codes.end(), kIoctlEnable)), enables + 1);
  EXPECT_EQ(gtConfigOptions.Hooked, 1u);
}

}  // namespace
