// The registry client's own rules, against a scripted service in the
// sandbox: request bytes, local argument checks, malformed replies,
// time-outs, an untrusted listener, and the change wait.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/registry/regkept.h"
#include "base/registry/regkeymaster.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "base/registry/tests/fakeservice.h"
#include "base/platform/waitclock.h"
#include "testkit/process.h"

using faketest::Answer;
using faketest::DefaultAnswer;
using faketest::FakeService;
using faketest::Frame;

namespace {

using namespace std::chrono_literals;

constexpr HKEY kOpened = 0x123;

size_t Requests(FakeService& service) { return service.requests().size(); }

TEST(RegClient, RequestFramesCarryTheDocumentedBytes) {
  FakeService service(DefaultAnswer);
  ASSERT_TRUE(service.listening());
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 0);
  EXPECT_EQ(key, kOpened);
  ASSERT_EQ(RegCloseKey(key), 0);

  std::vector<Frame> seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The cookie request carries the process id; the open sends the cookie.
  EXPECT_EQ(seen[0].op(), 0u);
  EXPECT_EQ(seen[0].word(0), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(seen[1].op(), 10u);
  EXPECT_EQ(seen[1].word(0), 7u);
  EXPECT_EQ(seen[1].word(1), HKEY_LOCAL_MACHINE);
  const std::vector<uint8_t> close = {0, 0, 0, 0x0f, 0, 0, 0, 4, 0, 0, 0x01, 0x23};
  EXPECT_EQ(seen[2].payload, close);
  EXPECT_EQ(seen[2].header.serviceId, 1u);
  EXPECT_EQ(seen[2].header.version, 0u);
  EXPECT_EQ(seen[2].header.requestTag, kor::reg::ThreadRequestTag());
  // The cookie's connection serves nothing else: the two later requests
  // went over a second one, which stays in the pool.
  EXPECT_EQ(service.accepted(), 2);
  EXPECT_EQ(kor::reg::KeyMaster::Instance().PooledConnections(), 1u);
}

TEST(RegClient, LocalChecksMakeNoRequest) {
  FakeService service(DefaultAnswer);
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 0);
  const size_t before = Requests(service);

  HKEY same = 0;
  EXPECT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "", &same), 0);
  EXPECT_EQ(same, HKEY_LOCAL_MACHINE);
  std::string tooLong(10228, 'n');
  DWORD reserved = 0;
  char name[8];
  DWORD nameLength = sizeof(name);
  struct Case {
    const char* what;
    LONG result;
    LONG expected;
  } cases[] = {
      {"close an unknown handle", RegCloseKey(0x555), 6},
      {"close the hive", RegCloseKey(HKEY_LOCAL_MACHINE), 0},
      {"query on handle 0", RegQueryValueExUtf8(0, "v", nullptr, nullptr, nullptr, nullptr), 6},
      {"create empty below a key", RegCreateKeyUtf8(key, "", &same), 161},
      {"create-ex with a leading backslash", RegCreateKeyExUtf8(key, "\\x", 0, nullptr, 0, 0, nullptr, &same, nullptr),
       161},
      {"delete a null key name", RegDeleteKeyUtf8(key, nullptr), 87},
      {"enumerate with reserved", RegEnumValueUtf8(key, 0, name, &nameLength, &reserved, nullptr, nullptr, nullptr), 87},
      {"enumerate keys without buffer", RegEnumKeyUtf8(key, 0, nullptr, 10), 87},
      {"asynchronous watch", RegNotifyChangeKeyValue(key, TRUE, 0, nullptr, TRUE), 87},
      {"name over one message", RegOpenKeyUtf8(key, tooLong.c_str(), &same), 14},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(Requests(service), before);

  // The longest name that fits is sent.
  tooLong.pop_back();
  EXPECT_EQ(RegOpenKeyUtf8(key, tooLong.c_str(), &same), 0);
  EXPECT_EQ(Requests(service), before + 1);
}

TEST(RegClient, MalformedRepliesAndRefusals) {
  std::atomic<int> mode{0};
  FakeService service([&](const Frame& request, Frame* reply) {
    if (request.op() != 17) return DefaultAnswer(request, reply);
    switch (mode.load()) {
      case 0:  // another thread's tag
        reply->header.requestTag ^= 1;
        reply->payload = Answer(17, {2});
        break;
      case 1:  // a refusal: service code, no data
        reply->payload = Answer(1005, {});
        break;
      case 2:  // data length beyond the payload
        reply->payload = Answer(17, {0});
        kor::reg::PutBigEndian32(reply->payload.data() + 4, 40);
        break;
      default:  // a payload longer than any answer
        reply->payload = Answer(17, std::vector<uint32_t>(2560, 0));
        break;
    }
    return true;
  });
  DWORD size = 0;
  auto query = [&] { return RegQueryValueExUtf8(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size); };
  EXPECT_EQ(query(), 13);
  // A reply that is not ours may be followed by ours: that connection is
  // not used again.
  const int connections = service.accepted();
  mode = 1;
  EXPECT_EQ(query(), 1627);
  EXPECT_EQ(service.accepted(), connections + 1);
  mode = 2;
  EXPECT_EQ(query(), 13);
  mode = 3;
  EXPECT_EQ(query(), 1016);
}

TEST(RegClient, TimeOutGives170AndALateReplyIsNeverRead) {
  kor::SetTimeScale(600);  // the 60-second limit becomes 100 ms
  std::atomic<bool> silent{true};
  FakeService service([&](const Frame& request, Frame* reply) {
    if (request.op() == 17 && silent.exchange(false)) return false;
    if (request.op() == 17) {
      reply->payload = Answer(17, {0, REG_DWORD, 0, 4});
      return true;
    }
    return DefaultAnswer(request, reply);
  });
  DWORD size = 0;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExUtf8(HKEY_LOCAL_MACHINE, "v", nullptr, &type, nullptr, &size), 170);
  // The answered query gets the full limit, so a busy machine cannot turn
  // it into a second time-out.
  kor::SetTimeScale(1);
  const int connections = service.accepted();
  EXPECT_EQ(RegQueryValueExUtf8(HKEY_LOCAL_MACHINE, "v", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(service.accepted(), connections + 1);
}

TEST(RegClient, UnreachableServiceGives1016UntilItAnswers) {
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 1016);
  FakeService service(DefaultAnswer);
  EXPECT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 0);
  // The cookie was asked for once the service answered.
  EXPECT_EQ(service.requests().front().op(), 0u);
  EXPECT_EQ(service.requests()[1].word(0), 7u);
}

// Kept reads: a key that cannot be asked (the service is gone) gives what
// it gave at its last read, a value it did not hold stays absent (the
// default), and a value never read is unknown.
TEST(RegKept, AKeyThatCannotBeAskedGivesWhatItLastGave) {
  kor::reg::ForgetKeptValues();
  std::optional<FakeService> service;
  service.emplace([](const Frame& request, Frame* reply) {
    if (request.op() != kor::reg::kOpQueryValueEx) return DefaultAnswer(request, reply);
    const std::string bytes(request.payload.begin(), request.payload.end());
    if (bytes.find("FirstAction") == std::string::npos) {
      reply->payload = Answer(request.op(), {ERROR_FILE_NOT_FOUND});
    } else {
      reply->payload = Answer(request.op(), {0, REG_DWORD, 1, 4}, {4, 0, 0, 0});
    }
    return true;
  });
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "Scan", &key), 0);
  const HKEY keys[] = {key, 0};
  bool unknown = false;
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "FirstAction", 5, &unknown), 4u);
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "SecondAction", 1, &unknown), 1u);
  EXPECT_FALSE(unknown);

  service.reset();
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "FirstAction", 5, &unknown), 4u);
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "SecondAction", 3, &unknown), 3u);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "DenyAccess", 1, &unknown), 1u);
  EXPECT_TRUE(unknown);

  // Back, under a new session (whose handles are numbered anew, as
  // korcfgd numbers them from a point drawn at each start): the old handle
  // is stale, and still answers from what its key gave.
  service.emplace([](const Frame& request, Frame* reply) {
    if (request.op() != kor::reg::kOpOpenKey) return DefaultAnswer(request, reply);
    reply->payload = Answer(request.op(), {0, 0x456});
    return true;
  });
  HKEY other = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "Other", &other), 0);
  unknown = false;
  EXPECT_EQ(kor::reg::ReadKeptDword(keys, "FirstAction", 5, &unknown), 4u);
  EXPECT_FALSE(unknown);
}

TEST(RegClient, ListenerOfAnOrdinaryUserIsRefused) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
    int listener = SocketListen(0, kor::reg::kServiceSocketName, true);
    if (listener < 0) _exit(5);
    (void)!write(ready[1], "r", 1);
    struct pollfd p = {listener, POLLIN, 0};
    poll(&p, 1, 10000);
    int fd = SocketAccept(listener);
    if (fd < 0) _exit(6);
    char byte;
    struct timeval tv = {10, 0};
    // The client must hang up without sending a byte.
    _exit(SocketReceiveAll(fd, &byte, 1, &tv, 0) == kSocketClosed ? 0 : 7);
  }
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 1016);
  int status = 0;
  ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RegUtilRequests, UnchangedValueIsNotWrittenAgain) {
  FakeService service([](const Frame& request, Frame* reply) {
    if (request.op() != 17) return DefaultAnswer(request, reply);
    reply->payload = Answer(17, {0, REG_DWORD, 1, 4}, {5, 0, 0, 0});
    return true;
  });
  auto sets = [&] {
    int n = 0;
    for (const Frame& f : service.requests()) n += f.op() == 16;
    return n;
  };
  EXPECT_EQ(SetRegDwordUtf8(HKEY_LOCAL_MACHINE, "V", 5), 0);
  EXPECT_EQ(sets(), 0);
  EXPECT_EQ(SetRegDwordUtf8(HKEY_LOCAL_MACHINE, "V", 6), 0);
  EXPECT_EQ(sets(), 1);
}

TEST(RegUtilRequests, TreeDeleteStepsOverASubkeyItCannotFind) {
  // The service lists a subkey whose name does not find it again (as a
  // name that does not survive the encodings would).
  FakeService service([](const Frame& request, Frame* reply) {
    switch (request.op()) {
      case 20:
        reply->payload = request.word(0) == HKEY_LOCAL_MACHINE && request.word(1) == 0 ? Answer(20, {0, 2}, {'X', 0})
                                                                                        : Answer(20, {259});
        return true;
      case 18:
        reply->payload = Answer(18, {259, 0, 0, 0, 0});
        return true;
      case 13:
        reply->payload = Answer(13, {2});
        return true;
      default:
        return DefaultAnswer(request, reply);
    }
  });
  EXPECT_EQ(RegDeleteTreeUtf8(HKEY_LOCAL_MACHINE, nullptr), 0);
}

// The change wait, over a semaphore the scripted service names: the
// counter at the reply is 5.
class ChangeWait : public ::testing::Test {
 protected:
  void SetUp() override {
    semId_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(semId_, 0);
    ASSERT_EQ(semctl(semId_, 0, SETVAL, 5), 0);
    service_.emplace([this](const Frame& request, Frame* reply) {
      if (request.op() != 22) return DefaultAnswer(request, reply);
      uint32_t counter = static_cast<uint32_t>(semctl(semId_, 0, GETVAL));
      reply->payload = Answer(22, {0, static_cast<uint32_t>(semId_), (counter + 1) << 16});
      return true;
    });
  }
  void TearDown() override {
    service_.reset();
    semctl(semId_, 0, IPC_RMID);
  }
  void Count() {
    int value = semctl(semId_, 0, GETVAL);
    semctl(semId_, 0, SETVAL, value == 32767 ? 0 : value + 1);
  }
  int Waiting() { return semctl(semId_, 0, GETNCNT) + semctl(semId_, 0, GETZCNT); }
  std::future<LONG> Watch() {
    return std::async(std::launch::async, [] {
      LONG result = 0;
      // Two waits on one thread: the second starts where the first ended.
      for (int i = 0; i < 2 && result == 0; ++i) result = RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, nullptr, FALSE);
      return result;
    });
  }

  int semId_ = -1;
  std::optional<FakeService> service_;
};

TEST_F(ChangeWait, EveryChangeReachesTheNextWait) {
  std::promise<void> woke;
  std::promise<void> go;
  auto watcher = std::async(std::launch::async, [&] {
    LONG first = RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, nullptr, FALSE);
    woke.set_value();
    go.get_future().wait();
    // A change made while this thread was away is seen at once.
    LONG second = RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, nullptr, FALSE);
    return first * 10000 + second;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting() == 1; }));
  Count();
  woke.get_future().wait();
  Count();
  go.set_value();
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(watcher.get(), 0);

  // At the largest value the next change wraps to 0.
  ASSERT_EQ(semctl(semId_, 0, SETVAL, 32767), 0);
  auto wrapped = std::async(std::launch::async, [] { return RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, nullptr, FALSE); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting() == 1; }));
  Count();
  ASSERT_EQ(wrapped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wrapped.get(), 0);
}

// A reader that notes the count, reads, and only then waits for the first
// time is woken by a change made while it read.
TEST_F(ChangeWait, AChangeAfterTheNoteWakesTheFirstWait) {
  std::promise<void> noted;
  std::promise<void> changed;
  auto watcher = std::async(std::launch::async, [&] {
    LONG note = RegNoteKeyChanges(HKEY_LOCAL_MACHINE, TRUE, 0);
    noted.set_value();
    changed.get_future().wait();
    return note * 10000 + RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, nullptr, FALSE);
  });
  noted.get_future().wait();
  Count();
  changed.set_value();
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready) << "the change was lost";
  EXPECT_EQ(watcher.get(), 0);
  EXPECT_EQ(RegNoteKeyChanges(0x7fff0000u, TRUE, 0), ERROR_INVALID_HANDLE);
}

TEST_F(ChangeWait, RemovedSemaphoreEndsTheWaitWithAnError) {
  auto watcher = Watch();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting() == 1; }));
  semctl(semId_, 0, IPC_RMID);
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(watcher.get(), 1016);
}

TEST_F(ChangeWait, ServiceGoingAwayEndsTheWaitWithAnError) {
  auto watcher = Watch();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting() == 1; }));
  service_.reset();  // closes every connection, the cookie's too
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(watcher.get(), 1016);
}

TEST_F(ChangeWait, ClosingTheKeyEndsItsWait) {
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "A", &key), 0);
  auto watcher = std::async(std::launch::async, [key] { return RegNotifyChangeKeyValue(key, TRUE, 0, nullptr, FALSE); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting() == 1; }));
  EXPECT_EQ(RegCloseKey(key), 0);
  ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(watcher.get(), ERROR_INVALID_HANDLE);
}

}  // namespace
