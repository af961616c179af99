/*
 * Tests the IpcMessage buffer and its wire format: a 20-byte big-endian header directly followed
 * by the payload. Payloads are reserved or copied in, Serialize() produces the frame and
 * ParseHeader() reads a header back and makes room for the payload it announces. Header and
 * payload share one limit of 65536 bytes, which leaves 65516 for the payload. Refused sizes must
 * leave the message without a payload, not with a stale one.
 */
#include "base/service/ipcmessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the bytes out, so the result stays valid when the message is changed or destroyed. A
// failed Serialize() gives an empty vector.
std::vector<uint8_t> Frame(IpcMessage& m) {
  int32_t length = -1;
  uint8_t* frame = m.Serialize(&length);
  if (!frame) return {};
  return std::vector<uint8_t>(frame, frame + length);
}

TEST(IpcMessage, ReservationGrowsInKilobytesAndIsReused) {
  // The capacity covers the 20 header bytes too and is rounded up to 1024: 1004 + 20 fits exactly,
  // 1005 + 20 = 1025 needs 2048, and 65516 + 20 reaches 65536.
  struct Case {
    int32_t length;
    int32_t capacity;
  } cases[] = {{0, 1024}, {1004, 1024}, {1005, 2048}, {65516, 65536}};
  for (const Case& c : cases) {
    IpcMessage m;
    uint8_t* payload = m.AllocatePayload(c.length);
    ASSERT_NE(payload, nullptr) << c.length;
    EXPECT_EQ(m.Capacity(), c.capacity) << c.length;
    EXPECT_EQ(m.PayloadLength(), c.length);
    memset(payload, 0xAB, static_cast<size_t>(c.length));  // all of it is ours
  }

  IpcMessage m;
  // 5020 bytes with the header, rounded up to five kilobytes. The smaller request that follows
  // keeps this buffer and changes only the length.
  uint8_t* big = m.AllocatePayload(5000);
  EXPECT_EQ(m.AllocatePayload(10), big);  // never shrunk
  EXPECT_EQ(m.Capacity(), 5120);
  EXPECT_EQ(m.PayloadLength(), 10);

  // Too long (or negative) fails and leaves no buffer at all.
  for (int32_t bad : {65517, -1}) {
    // Gives the failing call a buffer to drop.
    ASSERT_NE(m.AllocatePayload(100), nullptr);
    EXPECT_EQ(m.AllocatePayload(bad), nullptr);
    EXPECT_EQ(m.Payload(), nullptr);
    EXPECT_EQ(m.Capacity(), 0);
    EXPECT_EQ(m.PayloadLength(), 0);
  }
}

TEST(IpcMessage, SerializeWritesBigEndianHeaderInFront) {
  IpcMessage empty;
  // Without a payload the frame is the header alone.
  EXPECT_EQ(Frame(empty), std::vector<uint8_t>(20, 0));

  IpcMessage m;
  m.header.reserved1 = 0xFFFF0000;  // only the low 16 bits are written
  m.header.version = 0x1234;
  m.header.serviceId = 1;
  m.header.reserved2 = 0;
  m.header.requestTag = 0x01020304;
  ASSERT_EQ(m.SetPayload("abc", 3), 3);
  // Two 16-bit fields, then four of 32 bits: service, second reserved field, request tag and
  // payload length.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0,
                                         0x01, 0x02, 0x03, 0x04, 0, 0, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(Frame(m), expected);
  // The test never sets this field; it follows the payload's real size.
  EXPECT_EQ(m.header.payloadLength, 3u);

  // A payload of the largest size gives a frame of exactly 65536 bytes.
  ASSERT_NE(m.AllocatePayload(IpcMessage::kMaxPayload), nullptr);
  std::vector<uint8_t> full = Frame(m);
  ASSERT_EQ(full.size(), 65536u);
  // 65516 is 0x0000FFEC.
  EXPECT_EQ(full[16], 0x00);
  EXPECT_EQ(full[17], 0x00);
  EXPECT_EQ(full[18], 0xFF);
  EXPECT_EQ(full[19], 0xEC);
}

TEST(IpcMessage, ParseHeaderRoundTripAndLimits) {
  IpcMessage sent;
  sent.header.version = 0xBEEF;
  sent.header.serviceId = 0xA1B2C3D4;
  sent.header.reserved2 = 7;
  sent.header.requestTag = 0xFEDCBA98;
  ASSERT_EQ(sent.SetPayload("hello", 5), 5);
  std::vector<uint8_t> frame = Frame(sent);

  IpcMessage got;
  // Returns the announced payload length and reserves a payload of that size.
  ASSERT_EQ(got.ParseHeader(frame.data(), static_cast<int32_t>(frame.size())), 5);
  EXPECT_EQ(got.header.version, 0xBEEFu);
  EXPECT_EQ(got.header.serviceId, 0xA1B2C3D4u);
  EXPECT_EQ(got.header.reserved2, 7u);
  EXPECT_EQ(got.header.requestTag, 0xFEDCBA98u);
  EXPECT_EQ(got.header.payloadLength, 5u);
  ASSERT_NE(got.Payload(), nullptr);
  EXPECT_EQ(got.PayloadLength(), 5);

  // A short header changes nothing.
  EXPECT_EQ(got.ParseHeader(frame.data(), 19), -1);
  EXPECT_EQ(got.header.requestTag, 0xFEDCBA98u);
  EXPECT_EQ(got.PayloadLength(), 5);
  EXPECT_EQ(got.ParseHeader(nullptr, 20), -1);

  // The largest payload is accepted, one more byte is refused and leaves no payload.
  uint8_t header[20] = {};
  header[17] = 0x00;
  header[18] = 0xFF;
  header[19] = 0xEC;  // 65516
  EXPECT_EQ(got.ParseHeader(header, 20), 65516);
  header[19] = 0xED;  // 65517
  EXPECT_EQ(got.ParseHeader(header, 20), -1);
  EXPECT_EQ(got.Payload(), nullptr);
  EXPECT_EQ(got.Capacity(), 0);
  // The length is now 0x8000FFED. Compared as a signed number it would be negative and slip under
  // the upper limit.
  header[16] = 0x80;  // a length that would be negative as a signed number
  EXPECT_EQ(got.ParseHeader(header, 20), -1);
}

TEST(IpcMessage, CopyAndPayloadOperations) {
  IpcMessage a;
  a.header.version = 3;
  a.header.serviceId = 1;
  a.header.requestTag = 99;
  ASSERT_EQ(a.SetPayload("payload", 7), 7);

  IpcMessage b(a);
  EXPECT_EQ(b.header.serviceId, 1u);
  EXPECT_EQ(b.header.requestTag, 99u);
  ASSERT_EQ(b.PayloadLength(), 7);
  // The copy has a buffer of its own, so either message can change or go away without the other.
  EXPECT_NE(b.Payload(), a.Payload());
  EXPECT_EQ(memcmp(b.Payload(), "payload", 7), 0);

  IpcMessage none;
  b = none;  // a source without payload frees the target's
  EXPECT_EQ(b.Payload(), nullptr);
  EXPECT_EQ(b.header.requestTag, 0u);

  // Going through a reference avoids the compiler's self-assignment warning. Assigning a message
  // to itself must not free the payload before copying it.
  IpcMessage& self = a;
  a = self;
  EXPECT_EQ(a.PayloadLength(), 7);
  // Copying from itself reports 0 bytes and yet keeps the payload, unlike the empty sources below.
  EXPECT_EQ(a.CopyPayload(a), 0);
  EXPECT_EQ(memcmp(a.Payload(), "payload", 7), 0);

  EXPECT_EQ(b.CopyPayload(a), 7);
  EXPECT_EQ(memcmp(b.Payload(), "payload", 7), 0);

  // The source may lie inside the message's own payload.
  EXPECT_EQ(b.SetPayload(b.Payload() + 3, 4), 4);
  EXPECT_EQ(memcmp(b.Payload(), "load", 4), 0);

  // A null source or a zero length clears the payload and returns 0; only a size over the limit is
  // an error with -1.
  EXPECT_EQ(b.SetPayload(nullptr, 5), 0);
  EXPECT_EQ(b.Payload(), nullptr);
  ASSERT_EQ(b.SetPayload("x", 1), 1);
  EXPECT_EQ(b.SetPayload("x", 0), 0);
  EXPECT_EQ(b.Payload(), nullptr);
  std::vector<uint8_t> huge(IpcMessage::kMaxPayload + 1);
  EXPECT_EQ(b.SetPayload(huge.data(), static_cast<int32_t>(huge.size())), -1);
}

}  // namespace
