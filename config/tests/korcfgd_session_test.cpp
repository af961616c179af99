/*
 * Checks how request frames are put together from a byte stream, how replies are queued and sent,
 * and how sessions are listed and counted. The stream tests build wire bytes with Frame, cut or
 * join them, and pass them to Feed, whose result is the number of requests completed by that call.
 * Requests then come out through PopRequest, and PushReply turns a popped one into output that
 * NextBytes and Consume drain. The session test works on a SessionList alone, without real
 * sockets.
 */
#include "config/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Frame(uint32_t tag, const std::string& payload) {
  IpcMessage m;
  m.header.serviceId = 1;
  m.header.requestTag = tag;
  m.SetPayload(payload.data(), static_cast<int32_t>(payload.size()));
  int32_t length = 0;
  uint8_t* p = m.Serialize(&length);
  // The vector takes its own copy of the bytes, so the frame stays usable after the local message
  // is gone.
  return std::vector<uint8_t>(p, p + length);
}

std::string PayloadOf(const IpcMessage* m) {
  return std::string(reinterpret_cast<const char*>(m->Payload()), static_cast<size_t>(m->PayloadLength()));
}

}  // namespace

TEST(KorcfgdStream, AssemblesARequestFedOneByteAtATime) {
  MessageStream s;
  auto frame = Frame(7, "hello world");
  // Stops one byte short, so each call must report 0 completed requests; a failure prints the
  // offset.
  for (size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_EQ(s.Feed(&frame[i], 1), 0) << i;
  EXPECT_EQ(s.PopRequest(), nullptr);
  ASSERT_EQ(s.Feed(&frame.back(), 1), 1);
  IpcMessage* m = s.PopRequest();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->header.requestTag, 7u);
  EXPECT_EQ(PayloadOf(m), "hello world");
}

TEST(KorcfgdStream, SeveralRequestsAndAPartOfTheNextInOneReception) {
  MessageStream s;
  auto a = Frame(1, "first"), b = Frame(2, ""), c = Frame(3, "third");
  std::vector<uint8_t> bytes(a);
  bytes.insert(bytes.end(), b.begin(), b.end());
  // Ten bytes are only half of the 20-byte header, so the third request must wait for the second
  // Feed.
  bytes.insert(bytes.end(), c.begin(), c.begin() + 10);
  EXPECT_EQ(s.Feed(bytes.data(), bytes.size()), 2);
  EXPECT_EQ(s.Feed(c.data() + 10, c.size() - 10), 1);
  for (uint32_t tag : {1u, 2u, 3u}) {
    IpcMessage* m = s.PopRequest();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header.requestTag, tag);
  }
  EXPECT_EQ(s.PopRequest(), nullptr);
}

TEST(KorcfgdStream, OversizedHeaderDropsTheRestOfItsReception) {
  MessageStream s;
  auto bad = Frame(1, "x");
  // Bytes 16 to 19 hold the payload length, high byte first: 0x0000ffed is 65517, which with the
  // 20-byte header makes 65537.
  bad[16] = 0x00, bad[17] = 0x00, bad[18] = 0xff, bad[19] = 0xed;  // 65517
  auto good = Frame(2, "ok");
  std::vector<uint8_t> bytes(bad.begin(), bad.begin() + 20);
  // The valid frame follows in the same reception and is lost with the bad header, hence a count
  // of 0.
  bytes.insert(bytes.end(), good.begin(), good.end());
  EXPECT_EQ(s.Feed(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(s.PopRequest(), nullptr);
  // The assembler starts afresh with the next reception.
  EXPECT_EQ(s.Feed(good.data(), good.size()), 1);
  ASSERT_NE(s.PopRequest(), nullptr);
}

TEST(KorcfgdStream, RepliesGoOutInOrderAcrossPartialSends) {
  MessageStream s;
  auto a = Frame(1, "aaaa"), b = Frame(2, "bb");
  std::vector<uint8_t> bytes(a);
  bytes.insert(bytes.end(), b.begin(), b.end());
  ASSERT_EQ(s.Feed(bytes.data(), bytes.size()), 2);
  // Each request becomes its own reply.
  IpcMessage* r1 = s.PopRequest();
  r1->SetPayload("reply-1", 7);
  s.PushReply(r1);
  IpcMessage* r2 = s.PopRequest();
  r2->SetPayload("r2", 2);
  EXPECT_EQ(s.PushReply(r2), 2u);

  std::string wire;
  int finished = 0;
  size_t n = 0;
  while (const uint8_t* p = s.NextBytes(&n)) {
    size_t take = std::min<size_t>(n, 5);  // a socket that takes 5 bytes at a time
    wire.append(reinterpret_cast<const char*>(p), take);
    // Consume returns how many replies that step finished, so the sum must reach 2 once NextBytes
    // returns null.
    finished += s.Consume(take);
  }
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(s.HasReplies());
  ASSERT_EQ(wire.size(), 20u + 7 + 20 + 2);
  EXPECT_EQ(wire.substr(20, 7), "reply-1");
  // The first reply fills bytes 0 to 26 (20 + 7), so the second header starts at 27 and its
  // payload at 47. The tag's low byte is at offset 15.
  EXPECT_EQ(static_cast<uint8_t>(wire[27 + 15]), 2);  // tag of the second reply
  EXPECT_EQ(wire.substr(47), "r2");
}

TEST(KorcfgdStream, AnUnansweredRequestIsFreedByTheNextPop) {
  MessageStream s;
  auto a = Frame(1, "a"), b = Frame(2, "b");
  s.Feed(a.data(), a.size());
  s.Feed(b.data(), b.size());
  ASSERT_NE(s.PopRequest(), nullptr);  // no reply queued for it
  // This pop ends the life of the first message, so a popped pointer that was not queued as a
  // reply must not be used afterwards.
  IpcMessage* second = s.PopRequest();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->header.requestTag, 2u);
}

TEST(KorcfgdSessions, MostRecentlyUsedFirstAndReportTable) {
  SessionList list;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  list.WriteReport(out);
  // Closing the memory stream flushes it and settles text and size; the buffer then belongs to the
  // caller, who frees it.
  fclose(out);
  EXPECT_STREQ(text, "current sessions: 0\ntotal sessions: 0\n\n");
  free(text);

  ClientSession* a = list.Create(5, 100);
  ClientSession* b = list.Create(6, 101);
  EXPECT_EQ(a->sessionId, 1u);
  EXPECT_EQ(b->sessionId, 2u);
  EXPECT_EQ(list.Front(), b);
  // Find also moves the session it finds to the front, which changes the order from b, a to a, b.
  EXPECT_EQ(list.Find(5), a);
  EXPECT_EQ(list.Front(), a);
  EXPECT_EQ(list.Find(7), nullptr);
  a->bytesIn = 32;
  a->messagesIn = 1;

  out = open_memstream(&text, &size);
  list.WriteReport(out);
  fclose(out);
  std::string report(text);
  free(text);
  // Session 1 is the first row because of the lookup above. The expected text ends before the Age
  // and Idle values, which are left unchecked.
  EXPECT_NE(report.find("current sessions: 2\ntotal sessions: 2\n\n"
                        "Ssn ID  Sock    Bytes In   Bytes Out    Msg In    MsgOut       Age    Idle\n"
                        "------  ----  ----------  ----------  --------  --------  --------  ------\n"
                        "1          5          32           0         1         0"),
            std::string::npos)
      << report;
  list.Destroy(a);
  EXPECT_EQ(list.size(), 1u);
  // The total counts sessions ever created, so it stays at 2 while the size drops to 1.
  EXPECT_EQ(list.total(), 2u);
  EXPECT_EQ(list.Find(5), nullptr);
}
