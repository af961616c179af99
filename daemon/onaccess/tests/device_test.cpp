// The daemon's device layer against the in-process fake device.
#include "daemon/onaccess/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/onaccess/tests/rtfake.h"

using ::testing::HasSubstr;
namespace dev = kor::dev;

namespace {

// These two are plain globals because SetDeviceOptionSource takes bare functions with no context
// argument. A test sets them directly, and the device layer gets the new value through the two
// functions below.
uint32_t onOff = 1;
uint32_t cacheEntries = 1;
uint32_t OnOffOption() { return onOff; }
uint32_t CacheEntriesOption() { return cacheEntries; }

class Device : public ::testing::Test {
 protected:
  // The fake transport must be in place before any DeviceOpen. Both option values go back to 1
  // because tests change them and they outlive the fixture object.
  void SetUp() override {
    dev::SetTransport(&fake_);
    onOff = 1;
    cacheEntries = 1;
    SetDeviceOptionSource(&OnOffOption, &CacheEntriesOption);
  }
  // Both registrations are withdrawn here because gtest destroys the fixture, and fake_ with it,
  // right after TearDown; the device layer would otherwise keep a pointer to a dead transport.
  void TearDown() override {
    SetDeviceOptionSource(nullptr, nullptr);
    dev::SetTransport(nullptr);
  }
  int Open() {
    // Starting from -1 shows that a successful open writes 0 itself rather than leaving the
    // caller's value alone.
    int error = -1;
    int fd = DeviceOpen(&error);
    EXPECT_EQ(error, 0);
    return fd;
  }
  int Io(int fd, uint32_t code, void* in = nullptr, uint32_t inSize = 0, void* out = nullptr, uint32_t outSize = 0,
         uint32_t* returned = nullptr) {
    return DeviceIoControl(fd, code, in, inSize, out, outSize, returned);
  }
  // Pushes one event and fetches it.
  int Fetch(int fd, const dev::FakeDeviceTransport::Event& event, FILE_ACTION* action, uint32_t* returned) {
    // The event is queued before the request because a fetch with nothing pending blocks, and
    // these fetches run on the test's only thread.
    fake_.PushEvent(event);
    return Io(fd, kIoGetAction, nullptr, 0, action, sizeof(FILE_ACTION), returned);
  }

  ForgingFakeDevice fake_;
  // The trace text accumulates over a test, so a HasSubstr check may match a line from an earlier
  // call. Checks for absence need a Clear first or a suitable order of steps.
  DebugOutput trace_;
};

TEST_F(Device, OpenExemptsTheProcessAndCloseGivesTheDescriptorBack) {
  int fd = Open();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fake_.Exempt(fd));
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: opened </dev/koreg> on fd=" + std::to_string(fd) + "\n"));
  DeviceClose(fd);
  EXPECT_EQ(fake_.OpenHandles(), 0u);
  DeviceClose(kInvalidDevice);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: closed </dev/koreg> on fd=-1\n"));
}

TEST_F(Device, OpenFailures) {
  int error = 0;
  fake_.FailOpen(ENOENT);
  EXPECT_EQ(DeviceOpen(&error), kInvalidDevice);
  EXPECT_EQ(error, ENOENT);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: open of </dev/koreg> failed: No such file or directory (2)\n"));
  // Protection configured off: a missing device is no error.
  onOff = 0;
  // The open fault set above is still in force, so this second open fails too. The trace is
  // cleared because it already holds the line of the first failure, and error is set to -1 to show
  // that 0 gets written.
  trace_.Clear();
  error = -1;
  EXPECT_EQ(DeviceOpen(&error), kInvalidDevice);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(trace_.Text(), "");
  fake_.FailOpen(0);

  // The exemption refused by a failed write or by the device's result: the
  // descriptor is closed and the error is never 0.
  fake_.Fail(dev::kExemptProc, EPERM, 0, 1);
  EXPECT_EQ(DeviceOpen(&error), kInvalidDevice);
  EXPECT_EQ(error, EPERM);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: failed to disable EG for process " + std::to_string(getpid()) +
                                       ": Operation not permitted (1)\n"));
  // Here the write itself succeeds and only the device's result is 1, so there is no errno to pass
  // on and EIO stands in. An invalid descriptor with error 0 is thus left to mean that protection
  // is configured off.
  fake_.Fail(dev::kExemptProc, 0, 1, 1);
  EXPECT_EQ(DeviceOpen(&error), kInvalidDevice);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(fake_.OpenHandles(), 0u);
}

TEST_F(Device, ModeCommandsAndUnknownCodes) {
  int fd = Open();
  struct Case {
    uint32_t code;
    uint32_t mode;
    const char* trace;
  } cases[] = {
      {kIoEnable, dev::kEgEnable, "EG: SETEG(ENABLE) successful\n"},
      {kIoDisable, dev::kEgDisable, "EG: SETEG(DISABLE) successful\n"},
      {kIoUnload, dev::kEgUnload, "EG: SETEG(UNLOAD) successful\n"},
  };
  // The flush count checked after the loop covers all three commands: a total of 1 means enable
  // and disable leave the clean-file cache alone.
  for (const Case& c : cases) {
    EXPECT_EQ(Io(fd, c.code), kIoSucceeded) << c.code;
    EXPECT_EQ(fake_.Mode(), c.mode);
    EXPECT_THAT(trace_.Text(), HasSubstr(c.trace));
  }
  // Unload also flushes the clean-file cache.
  EXPECT_EQ(fake_.FlushCount(), 1u);

  fake_.Fail(dev::kSetEg, 0, 1, 1);  // a non-zero result is a failure
  EXPECT_EQ(Io(fd, kIoEnable), kIoFailed);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: SETEG(ENABLE) ioctl returned 1 ("));

  // The 99 shows that a command without output still sets the returned size to 0.
  uint32_t returned = 99;
  EXPECT_EQ(Io(fd, kIoNothing, nullptr, 0, nullptr, 0, &returned), kIoSucceeded);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(Io(fd, 4099), kIoFailed);

  // A bad handle is traced and then fails at the write.
  EXPECT_EQ(Io(-1, kIoEnable), kIoFailed);
  EXPECT_EQ(Io(-2, kIoEnable), kIoFailed);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: DeviceIoControl given invalid handle value\n"));
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: DeviceIoControl given -2 handle value\n"));
  EXPECT_EQ(DeviceFlushCleanFileCache(kInvalidDevice), 0);
  DeviceClose(fd);
}

TEST_F(Device, OptionsGoOutAsFlagWordAndCacheSetting) {
  int fd = Open();
  SysPrams p;
  p.size = kSysPramsSize;
  p.Writes = 1;
  p.Reads = 1;
  p.Fixed = 1;
  p.CDRoms = 1;
  p.HoldOnClose = 1;
  // The expected setting follows from the cache byte: 0 sends 0 and 1 sends 1, both ignoring the
  // entries option, while 2 sends the entries option itself, so 500 goes out as 500 and 0 as 0.
  // Any other byte, such as 7, is traced and treated as 1.
  struct Case {
    uint8_t cache;
    uint32_t entries;
    uint32_t setting;
  } cases[] = {{0, 5, 0}, {1, 5, 1}, {2, 0, 0}, {2, 500, 500}, {7, 5, 1}};
  for (const Case& c : cases) {
    p.Cache = c.cache;
    cacheEntries = c.entries;
    EXPECT_EQ(Io(fd, kIoSetOptions, &p, sizeof p), kIoSucceeded);
    EXPECT_EQ(fake_.CacheSetting(), c.setting) << int(c.cache);
  }
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: CFC state unexpected value 7\n"));
  EXPECT_EQ(fake_.Flags(), dev::kFlagWrites | dev::kFlagReads | dev::kFlagFixed | dev::kFlagCDRoms |
                               dev::kFlagHoldOnClose);
  // One flush for each of the five option calls above.
  EXPECT_EQ(fake_.FlushCount(), 5u);

  // Read back: option bytes from the flag word, size marker set.
  SysPrams back;
  uint32_t returned = 0;
  ASSERT_EQ(Io(fd, kIoGetOptions, nullptr, 0, &back, sizeof back, &returned), kIoSucceeded);
  EXPECT_EQ(returned, sizeof(SysPrams));
  EXPECT_EQ(back.size, kSysPramsSize);
  EXPECT_EQ(back.Writes + back.Reads + back.Fixed + back.CDRoms + back.HoldOnClose, 5);
  // Cache reads back as 0 although the last call set it to 7: the cache setting travels in its own
  // request and is not part of the flag word.
  EXPECT_EQ(back.Execs + back.Floppys + back.Networks + back.Cache, 0);
  EXPECT_EQ(Io(fd, kIoGetOptions, nullptr, 0, &back, sizeof back - 1, &returned), kIoFailed);
  // The record still held a good size marker after the successful read, so the 0 below shows that
  // a failed read does not leave old options behind.
  fake_.Fail(dev::kGetFl, EIO, 0, 1);
  EXPECT_EQ(Io(fd, kIoGetOptions, nullptr, 0, &back, sizeof back, &returned), kIoFailed);
  EXPECT_EQ(back.size, 0u);  // left cleared

  // SETFL failing: the cache setting still goes out and the cache is flushed.
  p.Cache = 0;
  fake_.Fail(dev::kSetFl, EIO, 0, 1);
  EXPECT_EQ(Io(fd, kIoSetOptions, &p, sizeof p), kIoFailed);
  // The last successful call left the setting at 1, so 0 can only have come from this failing
  // call.
  EXPECT_EQ(fake_.CacheSetting(), 0u);
  EXPECT_EQ(fake_.FlushCount(), 6u);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: SETFL ioctl returned -1 (Input/output error)\n"));
  // A record of another size is refused without touching the device.
  EXPECT_EQ(Io(fd, kIoSetOptions, &p, sizeof p - 1), kIoFailed);
  EXPECT_EQ(fake_.FlushCount(), 6u);
  DeviceClose(fd);
}

TEST_F(Device, FetchFillsTheFileActionAndTheAnswerCarriesTheVerdict) {
  int fd = Open();
  ASSERT_EQ(Io(fd, kIoEnable), kIoSucceeded);
  struct Case {
    // The low byte selects the base flags, 0x200 adds 0x2 and 0x400 adds 0x400000: 0x403 is the
    // 0x30004 of word 3 plus 0x400000. A low byte outside 1 to 4 gives the base 0x10000 and a
    // trace line, so 0x605 becomes 0x410002.
    uint32_t word;
    uint32_t flags;
    bool traced;
  } cases[] = {
      {1, 0x30001, false},         {2, 0x50001, false},          {3, 0x30004, false},
      {4, 0x2010000, false},       {0x201, 0x30003, false},      {0x403, 0x430004, false},
      {0, 0x10000, true},          {0x605, 0x410002, true},
  };
  for (const Case& c : cases) {
    FILE_ACTION action;
    uint32_t returned = 0;
    ASSERT_EQ(Fetch(fd, {"/srv/data/file.txt", c.word, 0x1234}, &action, &returned), kIoSucceeded);
    EXPECT_EQ(returned, sizeof(FILE_ACTION));
    EXPECT_STREQ(action.path, "/srv/data/file.txt");
    EXPECT_EQ(action.value, 0x1234u);
    EXPECT_EQ(action.access, c.flags) << std::hex << c.word;
    // The trace prints the whole word in decimal, 0x605 as 1541. The untraced cases must come
    // first: the text accumulates, and a search for value 1 would also match the start of 1541.
    EXPECT_EQ(trace_.Text().find("EG: GETACT received unexpected access value " + std::to_string(c.word)) !=
                  std::string::npos,
              c.traced);
    action.result = 0;
    ASSERT_EQ(Io(fd, kIoSetResponse, &action, sizeof action), kIoSucceeded);
  }

  // The verdict of each result; the tokens go back as fetched.
  struct Verdict {
    uint32_t result;
    uint32_t verdict;
  } verdicts[] = {{0, 0}, {kDenyAccess, 3}, {0x80000001u, 2}, {0x80000000u, 2}, {0x20000000u, 2}};
  // Zero gives verdict 0 and kDenyAccess gives 3; the other non-zero results listed give 2,
  // including those with the top bit set, which are negative once stored in the signed result
  // field.
  for (const Verdict& v : verdicts) {
    FILE_ACTION action;
    uint32_t returned = 0;
    ASSERT_EQ(Fetch(fd, {"/srv/x"}, &action, &returned), kIoSucceeded);
    action.result = static_cast<int32_t>(v.result);
    ASSERT_EQ(Io(fd, kIoSetResponse, &action, sizeof action), kIoSucceeded);
    // The answer is taken from the newest log entry, so no other device request may come between
    // the response and this line.
    dev::SetRspRequest answer = fake_.Log().back().answer;
    EXPECT_EQ(answer.verdict, v.verdict) << std::hex << v.result;
    EXPECT_EQ(answer.token1, action.token1);
    EXPECT_EQ(answer.token3, action.token3);
  }
  // The opened file and its opener, when the device names them.
  dev::FakeDeviceTransport::Event named{"/srv/y"};
  named.hasIdentity = true;
  named.fileDev = 0x803;
  named.fileIno = 0x1122334455ull;
  named.openerUid = 1001;
  // The second event carries no identity. Each record is compared with its own event's fields, so
  // an identity kept from the first fetch would show up here.
  for (const auto& event : {named, dev::FakeDeviceTransport::Event{"/srv/z"}}) {
    FILE_ACTION action;
    uint32_t returned = 0;
    ASSERT_EQ(Fetch(fd, event, &action, &returned), kIoSucceeded);
    EXPECT_EQ(action.hasIdentity, event.hasIdentity);
    EXPECT_EQ(action.fileDev, event.fileDev);
    EXPECT_EQ(action.fileIno, event.fileIno);
    EXPECT_EQ(action.openerUid, event.openerUid);
    ASSERT_EQ(Io(fd, kIoSetResponse, &action, sizeof action), kIoSucceeded);
  }
  // An answer for an event the device does not hold fails.
  FILE_ACTION stale;
  // This record was never filled by a fetch, so its tokens match no pending event.
  EXPECT_EQ(Io(fd, kIoSetResponse, &stale, sizeof stale), kIoFailed);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: SETRSP ioctl returned -1 (No such file or directory)\n"));
  DeviceClose(fd);
}

TEST_F(Device, PathLengthIsCheckedAgainstTheBuffer) {
  int fd = Open();
  std::string longPath = "/" + std::string(5000, 'a');
  struct Case {
    // A length of -1 makes the fake report the path's real length; any other value is reported as
    // given, so 4 turns /srv/a/b into /srv. The path buffer keeps its last byte for the
    // terminator: lengths 5001 and 4096 are both cut to 4095, while 4095 fits whole.
    std::string path;
    int32_t length;
    size_t expected;
  } cases[] = {
      {"/srv/a/b", -1, 8},         // as reported
      {"/srv/a/b", 4, 4},          // the reported length wins
      {longPath, 5001, 4095},      // cut in the last byte of the buffer
      {longPath, 4096, 4095},
      {std::string(4095, 'b'), 4095, 4095},
  };
  for (const Case& c : cases) {
    FILE_ACTION action;
    uint32_t returned = 0;
    ASSERT_EQ(Fetch(fd, {c.path, 1, 0, c.length}, &action, &returned), kIoSucceeded);
    EXPECT_EQ(strlen(action.path), c.expected);
    EXPECT_EQ(std::string(action.path), c.path.substr(0, c.expected));
    ASSERT_EQ(Io(fd, kIoSetResponse, &action, sizeof action), kIoSucceeded);
  }

  // A negative length is a failed fetch, and nothing is written before the path.
  FILE_ACTION action;
  uint32_t returned = 0;
  // The pattern shows that the record is cleared even when the fetch fails.
  action.result = 0x5a5a5a5a;
  // The negative length has to be forged separately because -1 in an event already means the real
  // length.
  fake_.ForgeNextLength(-7);
  EXPECT_EQ(Fetch(fd, {"/srv/a"}, &action, &returned), kIoFailed);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(action.result, 0);
  EXPECT_STREQ(action.path, "");
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: GETACT returned invalid path length -7\n"));

  // Too small a buffer never reaches the device.
  size_t sent = fake_.Log().size();
  EXPECT_EQ(Io(fd, kIoGetAction, nullptr, 0, &action, sizeof action - 1, &returned), kIoBufferTooSmall);
  EXPECT_EQ(fake_.Log().size(), sent);
  DeviceClose(fd);
}

TEST_F(Device, BlockedFetchReturnsOnUnloadWithShutdownTrace) {
  int fd = Open();
  // The unload needs a descriptor of its own here, as the reader thread is blocked in a fetch on
  // the first one.
  int main = Open();
  FILE_ACTION action;
  int result = -1;
  std::thread reader([&] { result = Io(fd, kIoGetAction, nullptr, 0, &action, sizeof action, nullptr); });
  // Without this wait the unload could run before the fetch has started, and the test would no
  // longer cover waking a blocked reader. The 30 seconds are only an upper limit.
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  EXPECT_EQ(Io(main, kIoUnload), kIoSucceeded);
  // The join must come before result is read, since the reader thread writes it without a lock.
  reader.join();
  EXPECT_EQ(result, kIoFailed);
  EXPECT_THAT(trace_.Text(), HasSubstr("EG: GETACT ioctl returned ESHUTDOWN\n"));
  DeviceClose(fd);
  DeviceClose(main);
}

}  // namespace
