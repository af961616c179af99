// The socket "Korvalis-OrbIPC" of the real orbd: the op-code table, framing,
// the connection limit, oversized frames, requests of other users, and the
// stop while a client keeps sending.
#include <gmock/gmock.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "orbd/ipc/ipcmanager.h"
#include "orbd/tests/orbtest.h"

using namespace orbtest;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// Resident memory of a process in kB, from its status file: after the six characters of "VmRSS:",
// atol skips the blanks and stops at the unit, so "VmRSS:  5120 kB" gives 5120. A missing file or
// line gives -1.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// Runs `body` as nobody in a child; its exit status.
template <typename F>
int AsNobody(F body) {
  // The child works on a copy of the test's memory, so nothing `body` changes is seen by the
  // parent. Its return value, passed on as the exit status, is the one result, which is why the
  // bodies return a different number for each failed step.
  const pid_t child = fork();
  if (child == 0) {
    // Groups first, the user last: once the user id is no longer root's, the process may not
    // change its groups any more.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    // _exit skips the destructors and exit handlers copied from the test program, which belong to
    // the parent.
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit status; 128 keeps that from looking like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

TEST(OrbIpc, AnswersTheOpCodeTable) {
  Prepare({"TFMan"});
  // Makes the plug-in answer 7, the result that the last row of the table and the recorded call
  // expect.
  Control("TFMan", "update=7\n");
  const pid_t pid = StartOrbd();
  Client c;
  ASSERT_TRUE(c.connected());

  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // Each reply opens with the request's op code plus one. The profile reply is 13 bytes, not a
  // whole number of words, so it is spelled out in bytes.
  const Case cases[] = {
      {"profile", Client::Words({23}), Bytes{0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"group", Client::Words({25}), Client::Words({26, 0, 0})},
      {"location", Client::Words({27, 99}), Client::Words({28, 0, 0})},
      {"heartbeat", Client::Words({29}), Client::Words({30})},
      {"connected server", Client::Words({31}), Client::Words({32, 0, 0, 0, 0})},
      {"connected time", Client::Words({33}), Client::Words({34, 0, 0, 0, 0})},
      {"session ok", Client::Words({45, 0}), Client::Words({46, 0})},
      {"session failed", Client::Words({45, 5}), Client::Words({46, 0})},
      {"update", [] {
         // The fourth word is the length of the name that follows: "veltfwrap" has 9 characters.
         Bytes b = Client::Words({47, 0, 1234, 9});
         for (char ch : std::string("veltfwrap")) b.push_back(uint8_t(ch));
         return b;
       }(),
       Client::Words({48, 7})},
  };
  // Each row gets an id of its own, 0x1001 first, so an echoed id ties the reply to its request.
  uint32_t id = 0x1000;
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Request(++id, k.request)) << k.what;
    Client::Reply r = c.Read();
    ASSERT_TRUE(r.ok) << k.what;
    EXPECT_EQ(r.payload, k.reply) << k.what;
    EXPECT_EQ(r.requestId(), id) << k.what;
    EXPECT_EQ(ReadBe32(&r.header[4]), 3u) << k.what;
    EXPECT_EQ(ReadBe32(&r.header[8]), 0u) << "header op code, " << k.what;
  }
  EXPECT_TRUE(CallSeen("TFMan Update code=0 pid=1234 name=veltfwrap result=7"));
  // The table sent op 45 twice, with 0 and then 5. Both replies carry 0; the difference shows in
  // the event's severity and text, checked here in the order sent.
  int sessions = 0;
  for (const auto& rec : SyslogRecords()) {
    if (rec[2] != "12070800") continue;
    EXPECT_EQ(rec[3], "00000002");
    EXPECT_EQ(rec[5], "Tidefetch Manager");
    EXPECT_EQ(rec[4], sessions == 0 ? "00000000" : "00000002");
    EXPECT_EQ(rec[6], sessions == 0 ? "A Tidefetch session ran successfully." : "Tidefetch encountered an error.");
    ++sessions;
  }
  EXPECT_EQ(sessions, 2);

  // 1000 gets no reply; a short body and an op code without a processor are
  // dropped; the next request is answered.
  ASSERT_TRUE(c.Request(50, Client::Words({1000})));
  ASSERT_TRUE(c.Request(51, Client::Words({45})));
  // Announces a name of 100 bytes and sends none of them.
  ASSERT_TRUE(c.Request(52, Client::Words({47, 0, 1, 100})));
  ASSERT_TRUE(c.Request(53, Bytes{0, 0}));
  ASSERT_TRUE(c.Request(54, Client::Words({4242})));
  ASSERT_TRUE(c.Request(55, Client::Words({29})));
  // One read checks all five requests before it: a reply to any of them would come first and carry
  // its id instead of 55.
  Client::Reply next = c.Read();
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.requestId(), 55u);

  // Split into single bytes, and two requests in one write.
  Bytes split = Client::Frame(60, Client::Words({31}));
  for (uint8_t byte : split) ASSERT_TRUE(c.Send(Bytes{byte}));
  Client::Reply r60 = c.Read();
  ASSERT_TRUE(r60.ok);
  EXPECT_EQ(r60.requestId(), 60u);
  Bytes batch = Client::Frame(61, Client::Words({23}));
  Bytes second = Client::Frame(62, Client::Words({33}));
  batch.insert(batch.end(), second.begin(), second.end());
  ASSERT_TRUE(c.Send(batch));
  Client::Reply r61 = c.Read(), r62 = c.Read();
  ASSERT_TRUE(r61.ok && r62.ok);
  EXPECT_EQ(r61.requestId(), 61u);
  EXPECT_EQ(r62.requestId(), 62u);
  // The first four bytes are the reply op codes, 32 and 34, which differ by design; the comparison
  // starts after them.
  EXPECT_EQ(Bytes(r60.payload.begin() + 4, r60.payload.end()), Bytes(r62.payload.begin() + 4, r62.payload.end()))
      << "31 and 33 answer the same body";
  EXPECT_THAT(ReadFile(kDebugLog), HasSubstr("its body is shorter than its fields"));
  StopOrbd(pid);
}

TEST(OrbIpc, UpdateRequestsWithoutTheUpdatePluginGet22) {
  Prepare({});
  const pid_t pid = StartOrbd();
  Client c;
  // The body is complete, with a name of length 0, so 22 stands for the absent plug-in and not for
  // a short request.
  ASSERT_TRUE(c.Request(1, Client::Words({47, 0, 1, 0})));
  Client::Reply r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.payload, Client::Words({48, 22}));
  StopOrbd(pid);
}

TEST(OrbIpc, EachAccountHasARoomOfItsOwnThatIdleClientsOfOthersCannotTake) {
  Prepare({});
  const pid_t pid = StartOrbd();
  const int room = int(orb::OrbIPCManager::kConnectionsPerAccount);
  // Served (a request any account may send), then idle, every one of an
  // account's room; one more is closed.
  auto fillRoom = [room](std::vector<std::unique_ptr<Client>>* clients) {
    for (int i = 0; i < room; ++i) {
      // The caller's vector keeps each client connected after the loop; a client destroyed here
      // would give its place back.
      clients->push_back(std::make_unique<Client>());
      if (!clients->back()->Request(uint32_t(i), Client::Words({25}))) return 10 + i;
      if (!clients->back()->Read().ok) return 20 + i;
    }
    // The connection itself succeeds and is then closed by orbd, so both are checked; 2 means that
    // it stayed open or never connected.
    Client extra;
    return extra.connected() && extra.ClosedByServer() ? 0 : 2;
  };
  std::vector<std::unique_ptr<Client>> roots;
  ASSERT_EQ(fillRoom(&roots), 0);
  // Root's idle clients leave another account its whole room.
  EXPECT_EQ(AsNobody([&] {
              std::vector<std::unique_ptr<Client>> mine;
              return fillRoom(&mine);
            }),
            0);
  roots.front().reset();
  // Retried with a new client each time, since orbd may notice the closed connection a little
  // later.
  ASSERT_TRUE(WaitUntil([] {
    Client c;
    return c.Request(7, Client::Words({25})) && c.Read(500).ok;
  }));
  StopOrbd(pid);
}

TEST(OrbIpc, AHugeAnnouncementClosesOnlyThatClient) {
  Prepare({});
  const pid_t pid = StartOrbd();
  const long before = RssKb(pid);
  Client greedy;
  Bytes header(20, 0);
  WriteBe32(&header[4], 3);
  // The length word, 2147483646: still positive as a signed 32-bit number, and no body follows, so
  // orbd has to decide from the header alone.
  WriteBe32(&header[16], 0x7ffffffe);
  ASSERT_TRUE(greedy.Send(header));
  EXPECT_TRUE(greedy.ClosedByServer());
  EXPECT_LT(RssKb(pid) - before, 1024) << "nothing of the announced size was allocated";
  Client other;
  ASSERT_TRUE(other.Request(3, Client::Words({29})));
  EXPECT_TRUE(other.Read().ok);
  StopOrbd(pid);
}

TEST(OrbIpc, OtherUsersReadButCannotRequest) {
  Prepare({"TFMan"});
  // A call that reached the plug-in would answer 0, so the 1 expected below can't come from it.
  Control("TFMan", "update=0\n");
  const pid_t pid = StartOrbd();
  const int status = AsNobody([] {
    Client c;
    if (!c.connected()) return 1;
    if (!c.Request(1, Client::Words({23}))) return 2;
    Client::Reply profile = c.Read();
    if (!profile.ok || profile.Word(0) != 24) return 3;
    if (!c.Request(2, Client::Words({47, 0, 1, 0}))) return 4;
    Client::Reply update = c.Read();
    if (!update.ok || update.payload != Client::Words({48, 1})) return 5;
    if (!c.Request(3, Client::Words({45, 0})) || c.Read().payload != Client::Words({46, 1})) return 6;
    // The heartbeat has no result: no reply; the next read is answered.
    if (!c.Request(4, Client::Words({29})) || !c.Request(5, Client::Words({31}))) return 7;
    if (c.Read().requestId() != 5) return 8;
    return 0;
  });
  EXPECT_EQ(status, 0);
  for (const std::string& line : Calls()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Update"))) << line;
  EXPECT_EQ(CountEvents("12070800"), 0);
  EXPECT_THAT(ReadFile(kDebugLog), HasSubstr("refused op code 47 from uid 65534"));
  StopOrbd(pid);
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OrbIpc, LinesOtherUsersRequestsWriteAreAFewAMinute) {
  Prepare({});
  const pid_t pid = StartOrbd();
  // Requests any account may send, each of which writes a line, and frames
  // without an op code: other accounts' make a few lines a minute together.
  const int status = AsNobody([] {
    // Two connections in turn, 80 requests of each kind, show that a new connection doesn't start
    // a new allowance.
    for (int round = 0; round < 2; ++round) {
      Client c;
      if (!c.connected()) return 1;
      for (uint32_t id = 1; id <= 40; ++id) {
        if (!c.Request(id, Client::Words({23})) || !c.Send(Client::Frame(id, Bytes{1, 2}))) return 2;
        if (c.Read().requestId() != id) return 3;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Root's are all written.
  Client root;
  for (uint32_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(root.Request(id, Client::Words({23})));
    ASSERT_TRUE(root.Read().ok);
  }
  StopOrbd(pid);
  const std::string log = ReadFile(kDebugLog);
  const size_t profile = Occurrences(log, "Profile serial number =  ");
  const size_t noOpCode = Occurrences(log, "dropped a request without an op code");
  // Of the other account's 160 requests 3 lines remain, both kinds together; root's 5 are all
  // there. Root sent no frame without an op code, hence the limit of 3 below.
  EXPECT_EQ(profile + noOpCode, 3u + 5u) << profile << " " << noOpCode;
  EXPECT_LE(noOpCode, 3u);
}

TEST(OrbIpc, AClientThatReadsNoRepliesIsNotReadUntilItDoesAndLosesNone) {
  Prepare({});
  const pid_t pid = StartOrbd();
  // Another account sends requests any account may send without reading a
  // reply: orbd holds a bounded amount of replies and then leaves the rest
  // of the requests in the socket (its writes stay blocked for half a
  // second); read, every reply comes in order.
  const int status = AsNobody([] {
    Client c;
    if (!c.connected()) return 1;
    const size_t cap = 4 << 20;
    uint32_t sent = 0;
    for (;;) {
      // A frame is 24 bytes, a 20-byte header and one word, so the test gives up after 174763
      // frames, about 4 MiB, if orbd never stops reading.
      if (size_t(sent) * 24 >= cap) return 2;
      const Bytes frame = Client::Frame(sent + 1, Client::Words({25}));
      const ssize_t n = send(c.fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == ssize_t(frame.size())) {
        ++sent;
        continue;
      }
      // A partly written frame also fails here, as the next one would start in its middle.
      if (n >= 0 || errno != EAGAIN) return 3;
      pollfd p{c.fd(), POLLOUT, 0};
      // Zero means no room for the whole half second; otherwise the same frame is tried again,
      // because `sent` hasn't moved.
      if (poll(&p, 1, 500) == 0) break;
    }
    if (sent == 0) return 4;
    for (uint32_t i = 1; i <= sent; ++i) {
      Client::Reply r = c.Read();
      if (!r.ok || r.requestId() != i || r.payload != Client::Words({26, 0, 0})) return 5;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  StopOrbd(pid);
}

TEST(OrbIpc, StopsWithinThreeSecondsWhileAClientKeepsSending) {
  Prepare({});
  const pid_t pid = StartOrbd();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread chatty([&] {
    Client c;
    for (uint32_t id = 1; !done; ++id) {
      if (!c.Request(id, Client::Words({31})) || !c.Read(2000).ok) break;
      ++answered;
      struct timespec half{0, 500000000};
      nanosleep(&half, nullptr);
    }
  });
  // Two answers prove that the client is in the middle of its exchange when the stop begins.
  ASSERT_TRUE(WaitUntil([&] { return answered >= 2; }));
  StopOrbd(pid);
  // Set after the stop, so that the client goes on sending during it; a failed request or read
  // also ends its loop.
  done = true;
  chatty.join();
}
