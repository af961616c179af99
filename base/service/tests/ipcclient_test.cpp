/*
 * Tests SimpleIPCManager over a socket pair whose far end the test plays itself with hand-built
 * frames. A manager adopts its descriptor, a service is registered, requests are sent, and
 * ProcessIO() then runs the exchange and passes what arrives to the service's callbacks. The tests
 * tell apart the ways an exchange ends: a reply, silence, a close, an oversized length or a
 * blocked write. The time scale is shared by all tests here, so the fixture sets it and puts it
 * back.
 */
#include "base/service/ipcclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/waitclock.h"

namespace {

// Builds a 20-byte header with big-endian fields, the service at byte 4, the request id at 12 and
// the payload length at 16, and then the payload. The remaining header bytes stay zero. Passing
// announced makes the header claim a length that the payload does not have; its default stands for
// the true size.
std::vector<uint8_t> Frame(uint32_t serviceId, uint32_t requestId, const std::vector<uint8_t>& payload,
                           uint32_t announced = 0xFFFFFFFFu) {
  std::vector<uint8_t> f(20 + payload.size());
  for (size_t i = 0; i < payload.size(); ++i) f[20 + i] = payload[i];
  WriteBe32(&f[4], serviceId);
  WriteBe32(&f[12], requestId);
  WriteBe32(&f[16], announced == 0xFFFFFFFFu ? uint32_t(payload.size()) : announced);
  return f;
}

// Packs numbers as big-endian words of four bytes: {7, 9} becomes 00 00 00 07 00 00 00 09.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) WriteBe32(&out[at], w), at += 4;
  return out;
}

// Reads one request frame from the peer's end.
std::vector<uint8_t> ReadFrame(int fd) {
  std::vector<uint8_t> header(20);
  size_t got = 0;
  // A stream socket may hand over a frame in pieces, so both loops read until the count is
  // reached. A close or an error gives an empty vector.
  while (got < 20) {
    ssize_t n = read(fd, &header[got], 20 - got);
    if (n <= 0) return {};
    got += size_t(n);
  }
  std::vector<uint8_t> payload(ReadBe32(&header[16]));
  for (got = 0; got < payload.size();) {
    ssize_t n = read(fd, &payload[got], payload.size() - got);
    if (n <= 0) return {};
    got += size_t(n);
  }
  std::vector<uint8_t> frame(header.size() + payload.size());
  std::copy(header.begin(), header.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + 20);
  return frame;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// Records what the manager delivers. Unless told otherwise it disconnects on the first status,
// which ends ProcessIO() from inside the callback.
struct StatusService : StatusListenerMessageService {
  explicit StatusService(SimpleIPCManager* m, bool disconnect = true) : manager(m), disconnect(disconnect) {}
  void OnStatus(uint32_t tag, const uint8_t* rest, int32_t length) override {
    tags.push_back(tag);
    // The rest starts after the opcode, so this is the message's fourth word: in {2, 1, 1, 0, 1}
    // it is the 0.
    if (length >= 12) allowed = ReadBe32(rest + 8);
    if (disconnect) manager->Disconnect();
  }
  void OnOtherMessage(uint32_t opcode, uint32_t, const uint8_t*, int32_t) override { others.push_back(opcode); }
  void OnDisconnect() override { ++lost; }
  SimpleIPCManager* manager;
  bool disconnect;
  std::vector<uint32_t> tags, others;
  // A value the tests never send, so an expected 0 must have come from a message.
  uint32_t allowed = 99;
  int lost = 0;
};

class IpcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    kor::SetTimeScale(300);  // 60 s waits become 200 ms
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    clientFd_ = pair[0];
    peer_ = pair[1];
  }
  void TearDown() override {
    // A test that closes the peer itself sets it to -1, which avoids closing a reused descriptor
    // here. The client's end is left to the manager that adopted it.
    if (peer_ >= 0) close(peer_);
    kor::SetTimeScale(1);
  }
  bool Adopt() { return manager_.Adopt(clientFd_); }
  SimpleIPCManager manager_;
  int clientFd_ = -1;
  int peer_ = -1;
};

TEST_F(IpcClient, RequestIdsFollowTheDescriptorAndTheReplyEndsTheExchange) {
  ASSERT_TRUE(Adopt());
  StatusService service(&manager_);
  ASSERT_EQ(manager_.RegisterService(&service), 2);
  const int32_t first = manager_.SendMessage(2, 4, Words({1}).data());
  // Ids are the descriptor times 100 plus a running number: descriptor 7 gives 701, then 702.
  EXPECT_EQ(first, clientFd_ * 100 + 1);
  EXPECT_EQ(manager_.SendMessage(2, 4, Words({6}).data()), clientFd_ * 100 + 2);
  // ProcessIO() blocks this thread, so the peer has to answer from another one.
  std::thread peer([&] {
    auto request = ReadFrame(peer_);
    ASSERT_EQ(request.size(), 24u);
    EXPECT_EQ(ReadBe32(&request[4]), 2u);
    EXPECT_EQ(ReadBe32(&request[12]), uint32_t(first));
    EXPECT_EQ(ReadBe32(&request[20]), 1u);
    ReadFrame(peer_);
    // A broadcast first, then the status reply.
    WriteAll(peer_, Frame(2, 0, Words({7, 9})));
    WriteAll(peer_, Frame(2, uint32_t(first), Words({2, 1, 1, 0, 1})));
  });
  EXPECT_TRUE(manager_.ProcessIO());
  peer.join();
  EXPECT_EQ(service.tags, std::vector<uint32_t>{uint32_t(first)});
  EXPECT_EQ(service.allowed, 0u);
  // The service disconnected in its callback. The exchange still counts as a success, but nothing
  // more can be sent or processed.
  EXPECT_FALSE(manager_.IsConnected());
  EXPECT_FALSE(manager_.ProcessIO());
  EXPECT_EQ(manager_.SendMessage(2, 4, Words({1}).data()), -1);
}

TEST_F(IpcClient, ASilentPeerTimesOut) {
  ASSERT_TRUE(Adopt());
  StatusService service(&manager_);
  manager_.RegisterService(&service);
  manager_.SendMessage(2, 4, Words({1}).data());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager_.ProcessIO());
  // Somewhat below the scaled wait of 200 ms, to allow for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  // Running out of time is not reported to the service as a lost connection.
  EXPECT_EQ(service.lost, 0);
}

TEST_F(IpcClient, ACloseBeforeDataIsALossAndAfterDataAnEnd) {
  {
    ASSERT_TRUE(Adopt());
    StatusService service(&manager_);
    manager_.RegisterService(&service);
    manager_.SendMessage(2, 4, Words({1}).data());
    std::thread peer([&] {
      // The request is read before the close, so the peer goes away having received everything and
      // answered nothing.
      EXPECT_EQ(ReadFrame(peer_).size(), 24u);
      close(peer_);
      peer_ = -1;
    });
    EXPECT_FALSE(manager_.ProcessIO());
    // peer_ is written by the thread, so it may be used here only after the join.
    peer.join();
    EXPECT_EQ(service.lost, 1);
    manager_.Disconnect();
  }
  // A fresh manager: an unrelated frame, then the close.
  SimpleIPCManager second;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(second.Adopt(pair[0]));
  // This service does not disconnect, so it must be the peer's close that ends the exchange.
  StatusService service(&second, false);
  second.RegisterService(&service);
  // The frame stays readable after the close, so the manager sees the data first and the end of
  // the stream after it.
  WriteAll(pair[1], Frame(2, 0, Words({42})));
  close(pair[1]);
  EXPECT_TRUE(second.ProcessIO());
  EXPECT_EQ(service.others, std::vector<uint32_t>{42});
  EXPECT_EQ(service.lost, 0);
  EXPECT_TRUE(service.tags.empty());
}

TEST_F(IpcClient, AnOversizedReplyEndsTheExchangeAtOnce) {
  ASSERT_TRUE(Adopt());
  StatusService service(&manager_);
  manager_.RegisterService(&service);
  kor::SetTimeScale(1);  // a hang would show as a 60 s wait
  // The largest positive signed length, and one byte above the client's limit.
  for (uint32_t announced : {0x7FFFFFFFu, uint32_t(kClientPayloadLimit + 1)}) {
    // Only the header is sent. A manager that believed the length would wait for bytes that never
    // come.
    WriteAll(peer_, Frame(2, 0, {}, announced));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_.ProcessIO());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    manager_.Disconnect();
    // The connection is used up after each round, so the next one needs a new pair, and the
    // service has to be registered again.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(peer_);
    peer_ = pair[1];
    ASSERT_TRUE(manager_.Adopt(pair[0]));
    manager_.RegisterService(&service);
  }
}

TEST_F(IpcClient, AWriteThatKeepsFailingEndsTheExchange) {
  ASSERT_TRUE(Adopt());
  StatusService service(&manager_);
  manager_.RegisterService(&service);
  // The peer reads nothing: fill the socket so every send times out.
  std::vector<uint8_t> big(60000, 'x');
  // Together 1.2 million bytes of payload, which nobody takes out of the socket.
  for (int i = 0; i < 20; ++i) manager_.SendMessage(2, int32_t(big.size()), big.data());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager_.ProcessIO());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Runs without the fixture, so the connect time-out is measured in real time.
TEST(IpcClientConnect, NobodyListeningFailsWithinTheConnectTimeOut) {
  SimpleIPCManager manager;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager.Connect(std::string(1, '\0').append("Korvalis-test-nobody-here").c_str()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(manager.RegisterService(nullptr), -1);
  EXPECT_FALSE(manager.ProcessIO());
}

}  // namespace
