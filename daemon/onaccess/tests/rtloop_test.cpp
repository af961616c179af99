// The on-access event loop against the in-process fake device.
#include "daemon/onaccess/rtloop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <cstring>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/onaccess/tests/rtfake.h"
#include "base/platform/uniquefd.h"
#include "testkit/process.h"

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace dev = kor::dev;

namespace {

// The storage's options key, the daemon flags and the per-file processing
// as the loop sees them.
class RtLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    dev::SetTransport(&fake_);
    int error = 0;
    main_ = DeviceOpen(&error);
    ASSERT_GE(main_, 0);
    RtsLoopServices s;
    s.getDword = [this](const char* name, uint32_t fallback) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = dwords_.find(name);
      return it == dwords_.end() ? fallback : it->second;
    };
    s.getString = [this](const char* name, const char* fallback) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = strings_.find(name);
      return it == strings_.end() ? std::string(fallback) : it->second;
    };
    s.systemRunning = [this] { return running_.load(); };
    s.storageInitialised = [this] { return initialised_.load(); };
    s.mainDevice = [this] { return main_; };
    SetRtsLoopServices(std::move(s));
  }
  void TearDown() override {
    ReleaseRTSThreads();
    for (std::thread& t : threads_) t.join();
    SetRtsLoopServices({});
    DeviceClose(main_);
    dev::SetTransport(nullptr);
  }

  void Options(std::map<std::string, uint32_t> dwords, std::map<std::string, std::string> strings) {
    std::lock_guard<std::mutex> lock(mutex_);
    dwords_ = std::move(dwords);
    strings_ = std::move(strings);
  }

  // The per-file processing: remembers the path; "deny" in the name denies,
  // "fail" fails, anything else is clean.
  uint32_t Handle(FILE_ACTION& action) {
    std::string path = action.path;
    std::lock_guard<std::mutex> lock(mutex_);
    handled_.push_back(path);
    if (path.find("deny") != std::string::npos) return kDenyAccess;
    if (path.find("fail") != std::string::npos) return 0x20000000u;
    return 0;
  }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

  void StartThreads(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] { ProcessRealTimeEvents([this](FILE_ACTION& a) { return Handle(a); }); });
  }
  // One checker that answers every event clean, held on `path` while the
  // returned lock is: a failed assertion lets it go (the hold ends with the
  // test body) so that the threads can be joined.
  std::unique_lock<std::mutex> StartCheckerHeldOn(const std::string& path, CheckerPool* pool = nullptr) {
    auto gate = gates_.emplace_back(std::make_shared<std::mutex>());
    std::unique_lock<std::mutex> hold(*gate);
    threads_.emplace_back([gate, path, pool] {
      ProcessRealTimeEvents(
          [gate, path](FILE_ACTION& a) {
            if (a.path == path) std::lock_guard<std::mutex> wait(*gate);
            return 0u;
          },
          pool);
    });
    return hold;
  }
  void JoinThreads() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Verdicts of the answers sent so far, by path order of the events.
  std::vector<uint32_t> Verdicts() {
    std::vector<uint32_t> v;
    for (const auto& sent : fake_.Log())
      if (sent.command == dev::kSetRsp && !sent.error) v.push_back(sent.answer.verdict);
    return v;
  }
  size_t Count(uint32_t command, uint32_t word) {
    size_t n = 0;
    for (const auto& sent : fake_.Log()) n += sent.command == command && sent.word == word;
    return n;
  }

  ForgingFakeDevice fake_;
  DebugOutput trace_;
  int main_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> initialised_{true};
  std::mutex mutex_;
  std::map<std::string, uint32_t> dwords_;
  std::map<std::string, std::string> strings_;
  std::vector<std::string> handled_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::mutex>> gates_;  // the fixture's: no hold outlives its mutex
};

TEST_F(RtLoop, ExtensionExclusionDecidesBeforeTheHandler) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> dwords;
    std::string list;
    std::vector<std::string> reached;  // of /tmp/a.tmp /tmp/b.LOG /tmp/c.txt /tmp/d
  } cases[] = {
      {"two patterns", {{"ExcludedByExtensions", 1}}, "TMP,LOG", {"/tmp/c.txt", "/tmp/d"}},
      {"wildcard", {{"ExcludedByExtensions", 1}}, "t?t,?mp", {"/tmp/b.LOG", "/tmp/d"}},
      {"exclusions off", {{"HaveExceptionFiles", 0}, {"ExcludedByExtensions", 1}}, "TMP,LOG",
       {"/tmp/a.tmp", "/tmp/b.LOG", "/tmp/c.txt", "/tmp/d"}},
      {"empty list", {{"ExcludedByExtensions", 1}}, "", {"/tmp/a.tmp", "/tmp/b.LOG", "/tmp/c.txt", "/tmp/d"}},
      {"by extension off", {}, "TMP,LOG", {"/tmp/a.tmp", "/tmp/b.LOG", "/tmp/c.txt", "/tmp/d"}},
  };
  auto check = [this](const Case& c, const std::string& road) {
    handled_.clear();
    std::vector<uint32_t> results;
    for (const char* path : {"/tmp/a.tmp", "/tmp/b.LOG", "/tmp/c.txt", "/tmp/d"}) {
      FILE_ACTION action;
      strcpy(action.path, path);
      results.push_back(ProcessFileAction([this](FILE_ACTION& a) { return Handle(a); }, action));
    }
    EXPECT_EQ(Handled(), c.reached) << c.name << road;
    for (uint32_t r : results) EXPECT_TRUE(r == 0 || r == kExcludedByExtension) << c.name << road;
  };
  for (const Case& c : cases) {
    Options(c.dwords, {{"ExcludedExtensions", c.list}});
    check(c, "");
  }
  // The values as the storage keeps them (wardend's road): the same answers,
  // and nothing is read from the key per event.
  for (const Case& c : cases) {
    RtsLoopServices s;
    s.getDword = [](const char* name, uint32_t fallback) {
      ADD_FAILURE() << name << " read for an event";
      return fallback;
    };
    s.getString = [](const char* name, const char* fallback) {
      ADD_FAILURE() << name << " read for an event";
      return std::string(fallback);
    };
    s.exclusions = [&c] {
      RtsExclusionValues values;
      if (auto it = c.dwords.find("HaveExceptionFiles"); it != c.dwords.end()) values.haveExceptionFiles = it->second;
      if (auto it = c.dwords.find("ExcludedByExtensions"); it != c.dwords.end()) values.excludedByExtensions = it->second;
      values.excludedExtensions = c.list;
      return values;
    };
    SetRtsLoopServices(std::move(s));
    check(c, " (kept by the storage)");
  }
  EXPECT_EQ(RtsExtension("/a.b/c"), "");
  EXPECT_EQ(RtsExtension("/x/archive.tar.gz"), "gz");
  EXPECT_EQ(RtsExtension("/x/y.abcdefghijklmnopq"), "abcdefghijklmno");
}

TEST_F(RtLoop, ThreadsAnswerEveryEventWithTheVerdictOfTheirHandler) {
  Options({{"ExcludedByExtensions", 1}}, {{"ExcludedExtensions", "tmp"}});
  StartThreads(3);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(3, std::chrono::seconds(30)));
  EXPECT_EQ(RtsActiveThreads(), 3);
  EXPECT_EQ(fake_.OpenHandles(), 4u);  // the main device and one per thread
  for (const char* path : {"/srv/clean", "/srv/deny-me", "/srv/fail-me", "/srv/skip.tmp"}) fake_.PushEvent({path});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 4; }));
  EXPECT_THAT(Verdicts(), UnorderedElementsAre(0u, 3u, 2u, 2u));
  EXPECT_THAT(Handled(), UnorderedElementsAre("/srv/clean", "/srv/deny-me", "/srv/fail-me"));

  // Before the storage is initialised nothing is processed and everything passes.
  initialised_ = false;
  fake_.PushEvent({"/srv/deny-too"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 5; }));
  EXPECT_EQ(Verdicts().back(), 0u);
  EXPECT_EQ(Handled().size(), 3u);

  // Stopping: one unload on the main device, every thread gone, every slot free.
  ASSERT_TRUE(fake_.WaitForBlockedReaders(3, std::chrono::seconds(30)));
  EXPECT_EQ(ReleaseRTSThreads(), 0);
  EXPECT_EQ(RtsActiveThreads(), 0);
  JoinThreads();
  EXPECT_EQ(Count(dev::kSetEg, dev::kEgUnload), 1u);
  EXPECT_EQ(fake_.OpenHandles(), 1u);
}

TEST_F(RtLoop, DeviceFailuresEndTheirThreadWithoutAnAnswer) {
  // One thread dies on a device error, the other on a bad path length.
  StartThreads(1);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  fake_.Fail(dev::kGetAct, EIO, 0, 1);
  StartThreads(1);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return trace_.Text().find("Error 1 in DeviceIoControl\n") != std::string::npos && RtsActiveThreads() == 1;
  }));
  fake_.ForgeNextLength(-3);
  fake_.PushEvent({"/srv/a"});
  JoinThreads();
  EXPECT_EQ(RtsActiveThreads(), 0);
  EXPECT_TRUE(Verdicts().empty());
  EXPECT_TRUE(Handled().empty());

  // With the daemon shutting down a thread answers its last event and leaves.
  StartThreads(1);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  running_ = false;
  fake_.PushEvent({"/srv/c"});
  JoinThreads();
  EXPECT_EQ(Verdicts().size(), 1u);
}

// An answer the device no longer takes (it let the event through at the
// end of its wait) is noted and the thread goes on with the next event.
TEST_F(RtLoop, ALateAnswerDoesNotEndTheThread) {
  StartThreads(1);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  fake_.Fail(dev::kSetRsp, ENOENT, 0, 1);
  fake_.PushEvent({"/srv/late"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Handled().size() == 1; }));
  fake_.PushEvent({"/srv/deny-next"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 1; }));
  EXPECT_EQ(Verdicts(), std::vector<uint32_t>{3u});
  EXPECT_EQ(Handled(), (std::vector<std::string>{"/srv/late", "/srv/deny-next"}));
  EXPECT_EQ(RtsActiveThreads(), 1);
  EXPECT_THAT(trace_.Text(), HasSubstr("Answer for /srv/late came after the device's wait"));
  EXPECT_EQ(trace_.Text().find("Error 1 in DeviceIoControl"), std::string::npos);
}

TEST_F(RtLoop, AThreadWithoutDeviceLeavesItsSlotFree) {
  // More threads than slots, one after another: each gives its slot back.
  fake_.FailOpen(ENODEV);
  for (int i = 0; i < kRtsMaxThreads + 8; ++i)
    EXPECT_EQ(ProcessRealTimeEvents([](FILE_ACTION&) { return 0u; }), ENODEV);
  EXPECT_THAT(trace_.Text(), HasSubstr("Error in DeviceOpen\n"));
  EXPECT_EQ(trace_.Text().find("Error in getting slot"), std::string::npos);
  fake_.FailOpen(0);

  // All 32 slots can be taken; a 33rd thread finds none.
  StartThreads(kRtsMaxThreads);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(kRtsMaxThreads, std::chrono::seconds(30)));
  EXPECT_EQ(ProcessRealTimeEvents([](FILE_ACTION&) { return 0u; }), 0);
  EXPECT_THAT(trace_.Text(), HasSubstr("Error in getting slot for Scanning Thread.\n"));
  ReleaseRTSThreads();
  JoinThreads();
  EXPECT_EQ(RtsActiveThreads(), 0);
}

// A checker whose event is still not answered a grace past the device's
// deadline for it is held: told once, counted while it stays, and no longer
// once it answered.
TEST_F(RtLoop, ACheckerHeldPastItsDeadlineIsToldOnceAndCountedUntilItAnswers) {
  std::unique_lock<std::mutex> hold = StartCheckerHeldOn("/srv/fifo");
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(10)));
  fake_.PushEvent({"/srv/fifo", dev::kAccessRead, 0, -1, 1});
  EXPECT_TRUE(RtsTakeNewlyHeld().empty());
  std::vector<std::string> held;
  ASSERT_TRUE(testkit::WaitUntil([&] { return !(held = RtsTakeNewlyHeld()).empty(); },
                                 sched::kHeldGrace + std::chrono::milliseconds(5000)));
  EXPECT_EQ(held, std::vector<std::string>{"/srv/fifo"});
  EXPECT_EQ(RtsHeldCheckers(), 1u);
  EXPECT_TRUE(RtsTakeNewlyHeld().empty());  // told once
  hold.unlock();
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(10)));
  EXPECT_EQ(RtsHeldCheckers(), 0u);
  running_ = false;
  fake_.PushEvent({"/srv/last"});
  JoinThreads();
}

// A checker whose scan has not ended near the device's deadline has its
// event denied by the deadline guard in its place (never left to the
// device's time-out), its own answer is not sent after that, and it goes on
// with the next event; a checker that answers in time leaves the guard
// nothing to do. An event falling due within the guard's idle round wakes it.
TEST_F(RtLoop, TheDeadlineGuardDeniesWhatItsCheckerHasNotAnsweredInTime) {
  static std::atomic<int> wakes{0};
  wakes = 0;
  struct WakeCounter final : CheckerPool {
    bool StartSpare() override { return false; }
    bool SpareLeaves() override { return false; }
    void WakeGuard() override { ++wakes; }
  };
  // Outlives the body: the checker asks it until it is joined.
  static WakeCounter pool;
  std::unique_lock<std::mutex> hold = StartCheckerHeldOn("/srv/slow", &pool);
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(10)));
  fake_.PushEvent({"/srv/quick", dev::kAccessRead, 0, -1, 30000});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 1; }));
  // Answered by its checker: once its slot is free nothing waits.
  ASSERT_TRUE(testkit::WaitUntil([] { return RtsDenyOverdue() == -1; }));
  EXPECT_EQ(wakes.load(), 0);  // due in 30 s, past the guard's round

  fake_.PushEvent({"/srv/slow", dev::kAccessRead, 0, -1, 800});
  ASSERT_TRUE(testkit::WaitUntil([] { return wakes.load() == 1; }));  // taken, due within the round
  ASSERT_TRUE(testkit::WaitUntil([] { return RtsDenyOverdue() < 0; }, std::chrono::seconds(5)));
  ASSERT_EQ(Verdicts().size(), 2u);  // while its checker is still held
  EXPECT_EQ(Verdicts().back(), 3u);  // denied
  EXPECT_EQ(RtsDenyOverdue(), -1);   // once
  EXPECT_THAT(trace_.Text(), HasSubstr("Access to /srv/slow denied by the deadline guard"));
  hold.unlock();
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(10)));
  EXPECT_EQ(Verdicts().size(), 2u);
  EXPECT_THAT(trace_.Text(), HasSubstr("Answer for /srv/slow came after the deadline guard had denied it"));
  fake_.PushEvent({"/srv/deny-next"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 3; }));
  EXPECT_EQ(RtsActiveThreads(), 1);
  EXPECT_EQ(trace_.Text().find("Error 1 in DeviceIoControl"), std::string::npos);
  running_ = false;
  fake_.PushEvent({"/srv/last"});
  JoinThreads();
}

}  // namespace

namespace {

// Every copy of a pipe's writing end has been closed.
bool WriterGone(int reader) {
  pollfd p{reader, POLLIN, 0};
  char byte;
  return poll(&p, 1, 0) == 1 && read(reader, &byte, 1) == 0;
}

// The checker receives the opened file's descriptor with the event and
// closes it once it has answered, not at the next fetch: an event with a
// descriptor and one without pass through one checker.
TEST_F(RtLoop, TheCheckerClosesTheOpenedFilesDescriptorOnceItHasAnswered) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  kor::UniqueFd reader(ends[0]);
  std::atomic<int> seen{-2};
  threads_.emplace_back([&] {
    ProcessRealTimeEvents([&](FILE_ACTION& a) {
      if (strcmp(a.path, "/srv/opened") == 0) seen = a.descriptor >= 0 ? fcntl(a.descriptor, F_GETFD) : -1;
      return 0u;
    });
  });
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  dev::FakeDeviceTransport::Event event;
  event.path = "/srv/opened";
  event.descriptor = ends[1];
  ASSERT_TRUE(fake_.PushEvent(event));
  close(ends[1]);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 1; }));
  EXPECT_EQ(seen.load(), FD_CLOEXEC);
  // Answered and waiting for the next event: its copy is gone.
  ASSERT_TRUE(fake_.WaitForBlockedReaders(1, std::chrono::seconds(30)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return WriterGone(reader.get()); }));
  EXPECT_EQ(fake_.DescriptorsHanded(), 1u);
  fake_.PushEvent({"/srv/plain"});
  ASSERT_TRUE(testkit::WaitUntil([&] { return Verdicts().size() == 2; }));
}

}  // namespace
