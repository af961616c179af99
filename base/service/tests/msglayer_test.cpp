/*
 * Feeds hand-built frames to a MessageProcessor and checks which messages come out, what it
 * writes, and when it turns input or output down. Frame builds the bytes of one message, Recorder
 * is registered as a service and notes what reaches it, and Transport takes the written bytes or
 * fails on demand. Incoming bytes go straight to OnDataReceived, never through Transport::Read.
 * The processor gets the addresses of the transport and the services, so each test declares those
 * first and they outlive it.
 */
#include "base/service/msglayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a 20-byte header in big-endian order, with the version at byte 2, the service id at 4,
// the request id at 12 and the payload length at 16; the other header bytes stay zero. An
// `announced` length replaces the real one to make a header that lies, except 0xFFFFFFFF, which
// means the payload's own size.
std::vector<uint8_t> Frame(uint32_t serviceId, uint32_t requestId, const std::string& payload, uint16_t version = 0,
                           uint32_t announced = 0xFFFFFFFFu) {
  std::vector<uint8_t> f(20 + payload.size());
  for (size_t i = 0; i < payload.size(); ++i) f[20 + i] = uint8_t(payload[i]);
  f[2] = uint8_t(version >> 8);
  f[3] = uint8_t(version);
  WriteBe32(&f[4], serviceId);
  WriteBe32(&f[12], requestId);
  WriteBe32(&f[16], announced == 0xFFFFFFFFu ? uint32_t(payload.size()) : announced);
  return f;
}

struct Recorder : MessageService {
  explicit Recorder(int32_t id) : id(id) {}
  int32_t GetServiceId() const override { return id; }
  int32_t GetVersion() const override { return 3; }
  void OnMessage(const Message& m) override {
    // The payload is taken by its length, as it has no closing zero and may be empty: request 12
    // without a payload is noted as "12:".
    got.push_back(std::to_string(m.requestId) + ":" +
                  std::string(reinterpret_cast<const char*>(m.payload()), size_t(m.payloadLength)));
  }
  void OnMessageSent(const Message& m) override { sent.push_back(m.requestId); }
  void OnSendError(const Message&, int32_t) override {}
  void OnDisconnect() override { ++disconnects; }
  int32_t id;
  std::vector<std::string> got;
  std::vector<uint32_t> sent;
  int disconnects = 0;
};

// Takes at most `perCall` bytes per write; a scripted result replaces it.
struct Transport : MessageTransport {
  int32_t Read(uint8_t*, int32_t, int32_t* error) override {
    *error = -1;
    return -1;
  }
  int32_t Write(const uint8_t* buffer, int32_t length, int32_t* error) override {
    ++writes;
    if (fail) {
      *error = fail;
      return -1;
    }
    const int32_t n = length < perCall ? length : perCall;
    out.insert(out.end(), buffer, buffer + n);
    return n;
  }
  void WakeUp() override { ++wakeUps; }
  int32_t perCall = 1 << 20;
  int32_t fail = 0;
  int writes = 0;
  int wakeUps = 0;
  std::vector<uint8_t> out;
};

TEST(MessageLayer, SplitsAndJoinedReadsGiveTheSameMessages) {
  std::vector<uint8_t> stream;
  // The frames take 24, 20 and 5020 bytes, 5064 in all. Chunks of 1 and 7 cut through headers and
  // payloads, 20 is the size of a header, and the last size delivers everything in one call.
  for (auto f : {Frame(2, 11, "abcd"), Frame(2, 12, ""), Frame(2, 13, std::string(5000, 'z'))})
    stream.insert(stream.end(), f.begin(), f.end());
  std::vector<std::string> expected;
  for (size_t chunk : {size_t(1), size_t(7), size_t(20), stream.size()}) {
    Transport t;
    Recorder r(2);
    MessageProcessor p(&t);
    ASSERT_EQ(p.RegisterService(&r), 2);
    for (size_t at = 0; at < stream.size(); at += chunk)
      ASSERT_TRUE(p.OnDataReceived(&stream[at], int32_t(std::min(chunk, stream.size() - at))));
    ASSERT_EQ(r.got.size(), 3u) << chunk;
    if (expected.empty()) expected = r.got;
    EXPECT_EQ(r.got, expected) << chunk;
    EXPECT_EQ(p.GetBytesWanted(), 20);
  }
  EXPECT_EQ(expected[1], "12:");
}

TEST(MessageLayer, AnEmptyPayloadIsHandedOverWithItsHeader) {
  Transport t;
  Recorder r(2);
  MessageProcessor p(&t);
  p.RegisterService(&r);
  auto f = Frame(2, 5, "");
  ASSERT_TRUE(p.OnDataReceived(f.data(), 20));
  EXPECT_EQ(r.got, std::vector<std::string>{"5:"});
}

TEST(MessageLayer, OversizedHeadersAreRefusedForGood) {
  // The largest signed 32-bit value, one that becomes -16 when read as signed, and one byte over
  // the limit.
  for (uint32_t announced : {0x7FFFFFFFu, 0xFFFFFFF0u, 65537u}) {
    Transport t;
    Recorder r(2);
    MessageProcessor p(&t);
    p.SetPayloadLimit(65536);
    p.RegisterService(&r);
    auto bad = Frame(2, 1, "", 0, announced);
    EXPECT_FALSE(p.OnDataReceived(bad.data(), 20)) << announced;
    // A valid frame after the bad one is refused too: without a usable length there is no telling
    // where the next message starts.
    auto good = Frame(2, 2, "ok");
    EXPECT_FALSE(p.OnDataReceived(good.data(), int32_t(good.size())));
    EXPECT_TRUE(r.got.empty());
  }
  // The limit itself is allowed.
  Transport t;
  MessageProcessor p(&t);
  p.SetPayloadLimit(65536);
  auto f = Frame(2, 1, "", 0, 65536);
  EXPECT_TRUE(p.OnDataReceived(f.data(), 20));
  EXPECT_EQ(p.GetBytesWanted(), 65536);
  // Header and payload together would overflow a signed 32-bit total, so no message is made and
  // the length comes back as zero.
  int32_t length = 20;
  auto huge = Frame(2, 1, "", 0, 0x7FFFFFFF);
  EXPECT_EQ(Message::FromHeader(huge.data(), &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(MessageLayer, UnregisteredAndTopBitIdsAreDropped) {
  Transport t;
  Recorder r(2);
  MessageProcessor p(&t);
  p.RegisterService(&r);
  std::vector<uint8_t> stream;
  // 7 is beyond the table, 0 is an empty entry, and 0x80000002 would match service 2 if its top
  // bit were masked off. The last message arrives intact only if the dropped payloads are consumed
  // too.
  for (auto f : {Frame(7, 1, "x"), Frame(0x80000002u, 2, "y"), Frame(0, 3, "z"), Frame(2, 4, "w")})
    stream.insert(stream.end(), f.begin(), f.end());
  ASSERT_TRUE(p.OnDataReceived(stream.data(), int32_t(stream.size())));
  EXPECT_EQ(r.got, std::vector<std::string>{"4:w"});
}

TEST(MessageLayer, WritesOneHeaderOrPayloadPieceEachCall) {
  Transport t;
  t.perCall = 1;
  Recorder r(2);
  MessageProcessor p(&t);
  p.RegisterService(&r);
  ASSERT_EQ(p.SendMessage(2, 0, 9, 3, "abc"), 0);
  ASSERT_EQ(p.SendMessage(2, 0, 10, 3, "def"), 0);
  EXPECT_EQ(t.wakeUps, 1);
  // What is queued counts until its last byte is written.
  EXPECT_EQ(p.QueuedBytes(), 46u);
  int calls = 0;
  while (r.sent.empty()) {
    ASSERT_TRUE(p.FlushOutput() || !r.sent.empty());
    ++calls;
    if (r.sent.empty()) {
      EXPECT_EQ(p.QueuedBytes(), 46u);
    }
  }
  // 20 header bytes and 3 of payload, one byte for each call.
  EXPECT_EQ(calls, 23);
  EXPECT_EQ(r.sent, std::vector<uint32_t>{9});
  EXPECT_EQ(p.QueuedBytes(), 23u);
  while (p.FlushOutput()) {
  }
  EXPECT_EQ(r.sent, (std::vector<uint32_t>{9, 10}));
  EXPECT_FALSE(p.HasPendingOutput());
  EXPECT_EQ(p.QueuedBytes(), 0u);
  // Version 3 is what Recorder::GetVersion returns; the 3 passed to SendMessage is the payload
  // length.
  auto expected = Frame(2, 9, "abc", 3);
  auto second = Frame(2, 10, "def", 3);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(t.out, expected);
  // Idle again: the next message wakes the transport once more.
  p.SendMessage(2, 0, 11, 0, nullptr);
  EXPECT_EQ(t.wakeUps, 2);
}

TEST(MessageLayer, OnlyConnectionLossReachesTheServices) {
  Transport t;
  Recorder a(1), b(4);
  MessageProcessor p(&t);
  p.RegisterService(&a);
  p.RegisterService(&b);
  p.SendMessage(1, 0, 1, 1, "x");
  // Error -1 leaves the connection up and the message queued; -4 below counts as a lost
  // connection, told once to each service.
  t.fail = -1;
  EXPECT_TRUE(p.FlushOutput());
  EXPECT_EQ(a.disconnects + b.disconnects, 0);
  t.fail = -4;
  EXPECT_FALSE(p.FlushOutput());
  EXPECT_EQ(a.disconnects, 1);
  EXPECT_EQ(b.disconnects, 1);
  EXPECT_TRUE(p.HasPendingOutput());
}

TEST(MessageLayer, TheTableGrowsToTheIdAndReplacesEntries) {
  Transport t;
  Recorder first(2), second(2), negative(-1);
  MessageProcessor p(&t);
  EXPECT_EQ(p.RegisterService(nullptr), -1);
  EXPECT_EQ(p.RegisterService(&negative), -1);
  EXPECT_EQ(p.RegisterService(&first), 2);
  EXPECT_EQ(p.SendMessage(0, 0, 1, 0, nullptr), -1);  // empty entry
  EXPECT_EQ(p.SendMessage(5, 0, 1, 0, nullptr), -1);  // beyond the table
  EXPECT_EQ(p.RegisterService(&second), 2);
  auto f = Frame(2, 8, "q");
  p.OnDataReceived(f.data(), int32_t(f.size()));
  EXPECT_TRUE(first.got.empty());
  EXPECT_EQ(second.got.size(), 1u);
}

}  // namespace
