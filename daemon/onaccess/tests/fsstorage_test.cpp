/*
 * Drives the file-system storage through start, option reloads, device loss, reattachment and
 * shutdown, with a fake registry and a fake device in place of the real ones. Both fakes live in
 * one World: a test sets its values and failure switches, calls the storage, then reads back the
 * recorded control codes, tray states, traces and events. The hooks and services are plain
 * functions without a context argument, so they find the World through a global pointer that SetUp
 * sets and TearDown clears. Storage state such as gtConfigOptions is global too, so a started
 * storage has to be shut down before the next start.
 */
#include "daemon/onaccess/fsstorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/platform/waitclock.h"

namespace {

// The registry as the storage services show it, and a device that records
// the control codes it receives.
struct World {
  // A name absent from either map yields the caller's fallback, so empty maps exercise the
  // defaults.
  std::map<std::string, DWORD> dwords;
  std::map<std::string, std::string> strings;
  bool deviceMissing = false;
  bool enableFails = false;
  bool disableFails = false;
  bool wrongSize = false;
  std::vector<DWORD> codes;
  // Holds only the last block sent to the device; the number of sends comes from codes.
  SysPrams written{};
  std::vector<DWORD> trayStates;
  std::vector<std::string> traces;
  DWORD statusBits = 0;
  int flushes = 0;
  std::vector<std::string> protectionEvents;
};
// Valid only between SetUp and TearDown; the fakes dereference it unchecked.
World* world = nullptr;

DWORD FakeGetDword(HKEY, const char* name, DWORD fallback) {
  auto it = world->dwords.find(name);
  return it == world->dwords.end() ? fallback : it->second;
}
char* FakeGetString(HKEY, const char* name, char* buffer, DWORD size, const char* fallback) {
  auto it = world->strings.find(name);
  // A value longer than the buffer is cut to fit and still terminated.
  snprintf(buffer, size, "%s", it == world->strings.end() ? fallback : it->second.c_str());
  return buffer;
}
LONG FakeCreateKey(DWORD root, const char* name, HKEY* key) {
  EXPECT_EQ(root, 0xC0000007u);
  EXPECT_STREQ(name, "FileSystem");
  *key = 77;
  return 0;
}
LONG FakeCloseKey(HKEY) { return 0; }

int FakeDeviceOpen(int* error) {
  if (world->deviceMissing) {
    *error = ENOENT;
    // The error goes out through the pointer; ENOENT is the code 2 that the trace about the
    // unavailable device reports.
    return -1;
  }
  // FakeDeviceIoControl insists on this same handle, so a request sent on a closed or foreign
  // handle fails the test.
  return 42;
}
void FakeDeviceClose(int) {}
int FakeDeviceIoControl(int handle, DWORD code, void* in, DWORD, void* out, DWORD, DWORD*) {
  EXPECT_EQ(handle, 42);
  // Recorded before the outcome is chosen, so refused enables and disables are counted as attempts
  // too.
  world->codes.push_back(code);
  if (code == kIoctlGetSysPrams) {
    auto* prams = static_cast<SysPrams*>(out);
    *prams = {};
    // The size is what the storage compares before it writes the block back; 16 stands for a
    // device with a different layout.
    prams->size = world->wrongSize ? 16 : kSysPramsSize;
    return 1;
  }
  if (code == kIoctlSetSysPrams) world->written = *static_cast<SysPrams*>(in);
  if (code == kIoctlEnable) return world->enableFails ? 0 : 1;
  if (code == kIoctlDisable) return world->disableFails ? 0 : 1;
  return 1;
}
// Counts the flush, then returns 1 for success.
int FakeFlush(int) { return ++world->flushes, 1; }

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kor::SetTimeScale(1000);
    world = &w;
    gStorageHooks = {};
    gStorageHooks.trace = [](TraceCategory, const char* text) { world->traces.push_back(text); };
    gStorageHooks.messageString = [](int n) { return n == 1102 ? "report %s" : "?"; };
    gStorageHooks.setTrayProtectionState = [](DWORD s) { world->trayStates.push_back(s); };
    gStorageHooks.setStatusBlockOptions = [](DWORD bits) { world->statusBits = bits; };
    gStorageHooks.protectionEvent = [](bool available, const char* reason) {
      // The reason is appended in both cases, so a plain "back" in the record means that the
      // return came with an empty reason.
      world->protectionEvents.push_back(std::string(available ? "back" : "lost: ") + reason);
    };
    gStorageHooks.deviceOpen = FakeDeviceOpen;
    gStorageHooks.deviceClose = FakeDeviceClose;
    gStorageHooks.deviceIoControl = FakeDeviceIoControl;
    gStorageHooks.deviceFlushCleanFileCache = FakeFlush;
    services.getRegDword = FakeGetDword;
    services.getRegString = FakeGetString;
    services.createStorageKey = FakeCreateKey;
    services.closeKey = FakeCloseKey;
  }
  void TearDown() override {
    // Shutdown still traces and talks to the device, so it must run before the hooks and the World
    // pointer are cleared.
    if (initialised) StorageDeinit(device);
    gStorageHooks = {};
    world = nullptr;
  }
  void Init() {
    // A failed assertion leaves only this helper, with initialised still false, so TearDown does
    // not shut down a storage that did not start.
    ASSERT_EQ(FileStorageInit(1, &info, &device, &services), 0u);
    initialised = true;
  }
  bool Traced(const std::string& text) {
    // Compares whole texts, including the trailing newline.
    for (auto& t : w.traces)
      if (t == text) return true;
    return false;
  }
  size_t Count(DWORD code) { return std::count(w.codes.begin(), w.codes.end(), code); }

  World w;
  StorageServices services;
  StorageInfo* info = nullptr;
  int device = -1;
  bool initialised = false;
};

TEST_F(FileStorageTest, DescriptorAndDefaults) {
  Init();
  EXPECT_EQ(info->size, 88u);
  EXPECT_STREQ(info->name, "FileSystem");
  EXPECT_STREQ(info->infoFileName, "FileSys.inf");
  EXPECT_EQ(info->flags, 0xe0000000u);
  // The key that FakeCreateKey handed out, passed on to the users of the options.
  EXPECT_EQ(info->optionsKey, 77u);
  EXPECT_EQ(info->realTimeThreadCount, 10u);
  EXPECT_EQ(device, 42);
  const RealTimeOptions& o = gtConfigOptions;
  EXPECT_EQ(o.Cache, 1u);
  EXPECT_EQ(o.ZipDepth, 3u);
  EXPECT_EQ(o.RiskTrailMsecsKeep, 180000u);
  EXPECT_STREQ(o.ClientReportFormat, "report %s");
  EXPECT_STREQ(o.TrapExts, "EXE,COM,DLL,SYS");
  // No extension list: every file is scanned.
  EXPECT_EQ(o.FileType, 0u);
  EXPECT_TRUE(Traced("Error getting RTS extensions.  Scanning all files.\n"));
  EXPECT_EQ(o.ProtectionState, kProtectionOn);
  EXPECT_EQ(o.Hooked, 1u);
  // Off reported first, then on once the device is enabled.
  EXPECT_EQ(w.trayStates, (std::vector<DWORD>{0, 1}));
  EXPECT_EQ(Count(kIoctlEnable), 1u);
  // Operations without a meaning for this storage.
  EXPECT_EQ(info->operations->NoOperation11(), 0x2000000cu);
  EXPECT_EQ(info->operations->NoOperation12(), 0x2000002bu);
  EXPECT_EQ(info->operations->RefreshVolumes(), 0u);
  EXPECT_EQ(FileStorageInit(0, &info, &device, &services), static_cast<DWORD>(-1));
}

TEST_F(FileStorageTest, ThreadCountIsClamped) {
  struct Case {
    DWORD configured;
    DWORD expected;
  };
  // The accepted range is 8 to 32: 0 rises to 8, 100 drops to 32, and both limits and 17 pass
  // unchanged.
  for (Case c : {Case{0, 8}, Case{100, 32}, Case{8, 8}, Case{32, 32}, Case{17, 17}}) {
    w.dwords["ScanThreadCount"] = c.configured;
    Init();
    EXPECT_EQ(info->realTimeThreadCount, c.expected) << c.configured;
    // The count is taken at start, so each case needs its own start and shutdown. Clearing the
    // flag keeps TearDown from shutting down twice.
    StorageDeinit(device);
    initialised = false;
  }
}

TEST_F(FileStorageTest, OptionsReachDeviceStatusBlockAndScanConfig) {
  // Cache 2 and ZipDepth 5 differ from the defaults 1 and 3, so finding them later proves that
  // they came from the registry.
  w.dwords = {{"Reads", 1}, {"Writes", 0}, {"Cache", 2}, {"ZipFile", 1}, {"ZipDepth", 5}};
  w.strings = {{"Exts", "EXE,DOC"}, {"SkipExts", "LOG"}};
  Init();
  // The options watcher's first reload pushes the options out.
  EXPECT_EQ(Count(kIoctlSetSysPrams), 0u);
  ReloadOptions();
  EXPECT_EQ(w.written.size, kSysPramsSize);
  EXPECT_EQ(w.written.Reads, 1);
  EXPECT_EQ(w.written.Writes, 0);
  EXPECT_EQ(w.written.Cache, 2);
  EXPECT_EQ(w.written.Fixed, 1);
  const RtsScanConfig* c = info->scanConfig;
  // With an extension list present the type is 1, where the defaults give 0 for scanning every
  // file.
  EXPECT_EQ(c->FileType, 1u);
  EXPECT_STREQ(c->Exts, "EXE,DOC");
  EXPECT_STREQ(c->SecondExts, "");
  EXPECT_EQ(c->ZipDepth, 5u);
  EXPECT_EQ(w.statusBits & kOptBitReads, kOptBitReads);
  // Writes is configured as 0, so its bit must be clear while the bits around it are set.
  EXPECT_EQ(w.statusBits & kOptBitWrites, 0u);
  EXPECT_EQ(w.statusBits & kOptBitSkipExtsPresent, kOptBitSkipExtsPresent);
  EXPECT_EQ(w.statusBits & kOptBitOnOff, kOptBitOnOff);
  EXPECT_EQ(w.statusBits & kOptBitFixed, kOptBitFixed);
}

TEST_F(FileStorageTest, WrongSysPramsSizeIsNotWritten) {
  w.wrongSize = true;
  Init();
  // The device's current block is fetched first; its unexpected size ends the update before
  // anything is sent.
  EXPECT_EQ(UpdateSysPrams(), 0x20000002u);
  EXPECT_EQ(Count(kIoctlSetSysPrams), 0u);
  EXPECT_TRUE(Traced("SysPrams WRONG SIZE, not updating!\n"));
}

TEST_F(FileStorageTest, OnOffSwitchesTheDeviceOnce) {
  Init();
  w.dwords["OnOff"] = 0;
  ReloadOptions();
  // The second reload finds protection already off, so it adds neither a control code nor a tray
  // state.
  ReloadOptions();
  EXPECT_EQ(Count(kIoctlDisable), 2u);  // once when opened, once for the change
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOff);
  EXPECT_EQ(gtConfigOptions.Hooked, 0u);
  w.dwords["OnOff"] = 1;
  ReloadOptions();
  // One enable from the start and one from switching back on.
  EXPECT_EQ(Count(kIoctlEnable), 2u);
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOn);
  EXPECT_EQ(w.trayStates, (std::vector<DWORD>{0, 1, 0, 1}));
}

// A checker held past its scan's bound shows protection degraded in the
// tray while protection is on, and on again once none is held; while it is
// off the tray keeps saying off, and turned on again it says degraded.
TEST_F(FileStorageTest, AHeldCheckerShowsProtectionDegradedWhileItIsOn) {
  Init();
  SetProtectionDegraded(true);
  SetProtectionDegraded(true);
  // Degradation shows only in the tray; the protection state itself stays on.
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOn);
  SetProtectionDegraded(false);
  w.dwords["OnOff"] = 0;
  ReloadOptions();
  SetProtectionDegraded(true);
  w.dwords["OnOff"] = 1;
  ReloadOptions();
  SetProtectionDegraded(false);
  // The start gives 0 and 1. The first report adds degraded and its repeat nothing; clearing adds
  // 1, switching off adds 0, the report while off adds nothing, switching on adds degraded, and
  // the last clearing adds 1.
  EXPECT_EQ(w.trayStates, (std::vector<DWORD>{0, 1, kProtectionDegraded, 1, 0, kProtectionDegraded, 1}));
}

TEST_F(FileStorageTest, FailedEnableIsRetriedAtTheNextReload) {
  w.enableFails = true;
  Init();
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  w.enableFails = false;
  ReloadOptions();
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOn);
  // The refused attempt at start and the successful one at the reload.
  EXPECT_EQ(Count(kIoctlEnable), 2u);
}

TEST_F(FileStorageTest, FailedDisableMakesProtectionUnavailable) {
  Init();
  // Set only after the start, because opening the device sends a disable of its own.
  w.disableFails = true;
  w.dwords["OnOff"] = 0;
  ReloadOptions();
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  EXPECT_TRUE(Traced("Un-Hook Un-Successful\n"));
}

TEST_F(FileStorageTest, WithoutDeviceProtectionIsUnavailable) {
  w.deviceMissing = true;
  Init();
  EXPECT_EQ(device, -1);
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  EXPECT_EQ(w.trayStates, (std::vector<DWORD>{0, 2}));
  // Without a handle both requests return the same code instead of reaching the device.
  EXPECT_EQ(HookFileSystem(), 0xcc003000u);
  EXPECT_EQ(UpdateSysPrams(), 0xcc003000u);
  EXPECT_EQ(UnhookFileSystem(true), 0);
  EXPECT_TRUE(Traced("Unable to connection to EG, code 2. EG may be uninstalled or misconfigured\n"));
  // Flushing reports success only when protection is configured off.
  EXPECT_EQ(FSFlushCleanFileCache(), 0);
  // Changed directly in the live options, so no reload runs and only the flush's own check of the
  // setting is exercised.
  gtConfigOptions.OnOff = 0;
  EXPECT_EQ(FSFlushCleanFileCache(), 1);
}

TEST_F(FileStorageTest, DeinitChecksTheHandle) {
  Init();
  // A handle other than the one given at start is refused and changes nothing, as the flush below
  // confirms.
  EXPECT_EQ(StorageDeinit(7), static_cast<DWORD>(-1));
  EXPECT_EQ(FSFlushCleanFileCache(), 1);  // device still open
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(StorageDeinit(device), 0u);
  initialised = false;
  EXPECT_TRUE(Traced("Un hooking from file system\n"));
  EXPECT_TRUE(Traced("Main EG device closed\n"));
  // Once shut down, even the right handle is refused.
  EXPECT_EQ(StorageDeinit(device), static_cast<DWORD>(-1));
}

// A lost device: interception off, the main handle closed, protection
// unavailable through option reloads; once it can be opened again it gets
// every option and is enabled, and the storage's context stays the one
// given at start (its deinit still takes it). Loss and return are on
// record once each.
TEST_F(FileStorageTest, ALostDeviceStaysUnavailableUntilAttachedAgain) {
  Init();
  // (A loss left on record by an earlier test of this process ends here.)
  w.protectionEvents.clear();
  ReportDeviceLost("the real-time protection device went away: Broken pipe");
  // The loss is already known, so this second reason must not replace or join the first in the
  // record.
  ReportDeviceLost("again");
  EXPECT_TRUE(FileStorageDeviceLost());
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  EXPECT_EQ(w.trayStates.back(), kProtectionUnavailable);
  // One disable from opening the device and one from the loss.
  EXPECT_EQ(Count(kIoctlDisable), 2u);
  EXPECT_TRUE(Traced("Main EG device closed\n"));
  EXPECT_FALSE(FileStorageDeviceAnswers());
  ReloadOptions();
  // Still only the enable from the start: a reload does not try to revive a lost device.
  EXPECT_EQ(Count(kIoctlEnable), 1u);
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  EXPECT_EQ(w.protectionEvents,
            (std::vector<std::string>{"lost: the real-time protection device went away: Broken pipe"}));

  w.deviceMissing = true;
  // Three attempts follow: the device cannot be opened, then it opens but refuses to be enabled,
  // then both steps work. The loss ends only with the third.
  EXPECT_NE(ReattachDevice(), 0u);
  EXPECT_TRUE(FileStorageDeviceLost());
  w.deviceMissing = false;
  w.enableFails = true;
  EXPECT_EQ(ReattachDevice(), kStorageEnableFailed);
  EXPECT_TRUE(FileStorageDeviceLost());
  w.enableFails = false;
  // Counted just before the successful attempt, so pushes made by earlier ones do not matter:
  // exactly one more is expected.
  const size_t pushes = Count(kIoctlSetSysPrams);
  EXPECT_EQ(ReattachDevice(), 0u);
  EXPECT_FALSE(FileStorageDeviceLost());
  EXPECT_TRUE(FileStorageDeviceAnswers());
  EXPECT_EQ(Count(kIoctlSetSysPrams), pushes + 1);
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOn);
  EXPECT_EQ(w.trayStates.back(), kProtectionOn);
  EXPECT_EQ(w.protectionEvents.size(), 2u);
  EXPECT_EQ(w.protectionEvents.back(), "back");
  EXPECT_EQ(ReattachDevice(), 0u);  // nothing lost: nothing done
  EXPECT_EQ(w.protectionEvents.size(), 2u);
  EXPECT_EQ(StorageDeinit(device), 0u);
  initialised = false;
}

// Without the device at start the storage still initialises, unavailable,
// and attaches the device once it can be had.
TEST_F(FileStorageTest, ADeviceMissingAtStartIsAttachedLater) {
  w.deviceMissing = true;
  Init();
  EXPECT_EQ(device, -1);
  EXPECT_TRUE(FileStorageDeviceLost());
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionUnavailable);
  w.deviceMissing = false;
  EXPECT_EQ(ReattachDevice(), 0u);
  EXPECT_EQ(gtConfigOptions.ProtectionState, kProtectionOn);
  // The storage was given -1 at start, and that value remains the one its shutdown accepts even
  // though a device has been attached since.
  EXPECT_EQ(StorageDeinit(-1), 0u);
  initialised = false;
}

TEST_F(FileStorageTest, VolumeIdsAndNewUser) {
  Init();
  EXPECT_EQ(FSGetVolumeId("/usr/bin"), 0u);
  EXPECT_EQ(FSGetVolumeId("C:/x"), 0u);
  EXPECT_EQ(NewUser("alice", 7), 0u);
  // The trace joins the name and the number with a colon.
  EXPECT_TRUE(Traced("File system was notified of new user alice:7\n"));
}

}  // namespace
