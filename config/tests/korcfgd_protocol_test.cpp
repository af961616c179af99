/*
 * Pins down the wire rules of regproto on byte buffers alone, with no server or socket. The cases
 * follow a request's path: CheckFrame judges service id, version, sizes and opcode, then
 * DecodeRequest turns the data of an accepted operation into the fields of a Request. Well-formed
 * requests come from RequestWriter, broken ones from lengths or bytes set by hand. The last case
 * covers the way back, the payloads of answers and refusals.
 */
#include "config/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace regproto;

namespace {

// The announced length and the number of bytes present are separate arguments, so a case can make
// them disagree: Payload(15, 8, 4) announces 8 data bytes but holds 4 after its head.
std::vector<uint8_t> Payload(uint32_t op, uint32_t dataLength, size_t actualData) {
  std::vector<uint8_t> p(kHeadSize + actualData, 0);
  PutWord(p.data(), op);
  PutWord(p.data() + 4, dataLength);
  return p;
}

}  // namespace

TEST(KorcfgdProtocol, FrameChecksInOrder) {
  struct Case {
    const char* what;
    uint32_t serviceId, version;
    std::vector<uint8_t> payload;
    bool nullPayload;
    uint32_t refusal;
  };
  // The row with two faults fixes an order: service 2 with version 1 is refused for the service.
  // Sizes sit on the limits, 10241 + 8 = 10249 bytes being refused and 10240 + 8 = 10248 accepted.
  // The op 24 row shows that bytes beyond the announced length are no fault.
  const Case cases[] = {
      {"another service", 2, 0, Payload(15, 4, 4), false, kServiceNotAvailable},
      {"service id wins over version", 2, 1, Payload(15, 4, 4), false, kServiceNotAvailable},
      {"another version", 1, 1, Payload(15, 4, 4), false, kVersionNotSupported},
      {"payload above 10248", 1, 0, Payload(15, 4, kMaxData + 1), false, kIllegalPayloadSize},
      {"no payload", 1, 0, {}, true, kMalformedPayload},
      {"payload shorter than 8", 1, 0, std::vector<uint8_t>(7, 0), false, kIllegalPayloadSize},
      {"data length 10241 in a long payload", 1, 0, Payload(15, kMaxData + 1, kMaxData), false,
       kIllegalPayloadSize},
      {"data length beyond the payload", 1, 0, Payload(15, 8, 4), false, kIllegalPayloadSize},
      {"op 25", 1, 0, Payload(25, 0, 0), false, kIllegalOpcode},
      {"op 5", 1, 0, Payload(5, 0, 0), false, kIllegalOpcode},
      {"op 9", 1, 0, Payload(9, 0, 0), false, kIllegalOpcode},
      {"op 0", 1, 0, Payload(0, 4, 4), false, 0},
      {"op 24 with a short tail", 1, 0, Payload(24, 0, 3), false, 0},
      {"data length 10240", 1, 0, Payload(16, kMaxData, kMaxData), false, 0},
  };
  for (const Case& c : cases) {
    // Null is passed explicitly because an empty vector's data() may or may not be null, and a
    // missing payload has another refusal than a short one.
    FrameCheck r = CheckFrame(c.serviceId, c.version, c.nullPayload ? nullptr : c.payload.data(),
                              static_cast<uint32_t>(c.payload.size()));
    EXPECT_EQ(r.refusal, c.refusal) << c.what;
  }
  // An illegal opcode is still returned next to its refusal.
  FrameCheck op = CheckFrame(1, 0, Payload(25, 0, 0).data(), 8);
  EXPECT_EQ(op.op, 25u);
  EXPECT_EQ(CheckFrame(2, 0, nullptr, 0).op, 0u);
}

TEST(KorcfgdProtocol, RefusalTexts) {
  EXPECT_STREQ(ServiceCodeText(1001), "service not available");
  EXPECT_STREQ(ServiceCodeText(1003), "illegal payload size");
  EXPECT_STREQ(ServiceCodeText(1006), "function not implemented");
  EXPECT_STREQ(ServiceCodeText(1007), "out of memory");
  EXPECT_STREQ(ServiceCodeText(1008), "unknown error");
  EXPECT_STREQ(ServiceCodeText(0), "unknown error");
}

// Every operation: its well-formed data decodes; every shorter prefix of it
// is malformed.
TEST(KorcfgdProtocol, EveryTruncationIsMalformed) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  struct Case {
    uint32_t op;
    RequestWriter w;
  };
  std::vector<Case> cases = {
      {0, RequestWriter().Word(77)},
      {10, RequestWriter().Word(5).Word(kRootHandle).Name("Software\\A")},
      {11, RequestWriter().Word(5).Word(kRootHandle).Name("B")},
      {13, RequestWriter().Word(kRootHandle).Name("C")},
      {14, RequestWriter().Word(kRootHandle).Name("")},
      {15, RequestWriter().Word(3)},
      {16, RequestWriter().Word(3).Word(0).Word(3).Word(5).Word(1).Name("v").Bytes(bytes, 5)},
      {17, RequestWriter().Word(3).Word(1).Word(1).Word(100).Name("v")},
      {18, RequestWriter().Word(3).Word(0).Word(64).Word(1).Word(1).Word(64)},
      {20, RequestWriter().Word(3).Word(0).Word(64)},
      {22, RequestWriter().Word(3).Word(1).Word(0)},
      {24, RequestWriter().Word(5).Word(kRootHandle).Word(0).Word(0xF003F).Name("K")},
  };
  for (const Case& c : cases) {
    const auto& d = c.w.data();
    Request q;
    EXPECT_EQ(DecodeRequest(c.op, d.data(), static_cast<uint32_t>(d.size()), &q), 0u) << c.op;
    // Length 0 is tried too; the full length is left out because it decodes. The op 16 case sets
    // its data-given word to 1, so its five value bytes count as required.
    for (size_t n = 0; n < d.size(); ++n) {
      // The prefix lives in its own allocation, so a read past it is caught
      // by the sanitizers.
      std::vector<uint8_t> prefix(d.begin(), d.begin() + static_cast<long>(n));
      EXPECT_EQ(DecodeRequest(c.op, prefix.data(), static_cast<uint32_t>(n), &q), kMalformedPayload)
          << "op " << c.op << " length " << n;
    }
  }
}

TEST(KorcfgdProtocol, DecodesFields) {
  const char value[] = "data";
  // The order on the wire is key, reserved, type, length, data-given flag, name, bytes. Four of
  // value's five bytes are sent, so the decoded data has no NUL and is compared by length.
  auto d = RequestWriter().Word(0x123).Word(7).Word(1).Word(4).Word(1).Name("Name").Bytes(value, 4).data();
  Request q;
  ASSERT_EQ(DecodeRequest(16, d.data(), static_cast<uint32_t>(d.size()), &q), 0u);
  EXPECT_EQ(q.hkey, 0x123u);
  EXPECT_EQ(q.reserved, 7u);
  EXPECT_EQ(q.type, 1u);
  EXPECT_EQ(q.length, 4u);
  EXPECT_STREQ(q.name, "Name");
  ASSERT_NE(q.data, nullptr);
  EXPECT_EQ(memcmp(q.data, "data", 4), 0);

  auto e = RequestWriter().Word(9).Word(0x80000002).Word(0x10).Word(0x20).Name("Sub\\Key").data();
  ASSERT_EQ(DecodeRequest(24, e.data(), static_cast<uint32_t>(e.size()), &q), 0u);
  EXPECT_EQ(q.cookie, 9u);
  EXPECT_EQ(q.options, 0x10u);
  EXPECT_EQ(q.sam, 0x20u);
  EXPECT_STREQ(q.name, "Sub\\Key");
}

TEST(KorcfgdProtocol, NamesMustEndWithTheirAnnouncedNul) {
  Request q;
  // Announced length 3, but the byte after the name is not a NUL.
  auto d = RequestWriter().Word(1).Word(3).Bytes("abcd", 4).data();
  EXPECT_EQ(DecodeRequest(13, d.data(), static_cast<uint32_t>(d.size()), &q), kMalformedPayload);
  // A length that would wrap the bounds check.
  auto w = RequestWriter().Word(1).Word(0xFFFFFFFF).Bytes("ab\0", 3).data();
  // Adding 1 for the NUL to 0xFFFFFFFF gives 0 in 32 bits, so a bound computed that way would let
  // this length through.
  EXPECT_EQ(DecodeRequest(13, w.data(), static_cast<uint32_t>(w.size()), &q), kMalformedPayload);
  // A NUL inside the announced name shortens it; the request is still sound.
  auto e = RequestWriter().Word(1).Word(3).Bytes("a\0b\0", 4).data();
  ASSERT_EQ(DecodeRequest(13, e.data(), static_cast<uint32_t>(e.size()), &q), 0u);
  EXPECT_STREQ(q.name, "a");
}

TEST(KorcfgdProtocol, SetValueBytesOnlyWhenGiven) {
  Request q;
  // L = 5 without data: nothing follows the name; the server answers 87.
  auto d = RequestWriter().Word(1).Word(0).Word(3).Word(5).Word(0).Name("v").data();
  // Decoding succeeds here, and the null data pointer is what marks the missing bytes.
  ASSERT_EQ(DecodeRequest(16, d.data(), static_cast<uint32_t>(d.size()), &q), 0u);
  EXPECT_EQ(q.data, nullptr);
  // With the data-given flag the L bytes must be there.
  auto g = RequestWriter().Word(1).Word(0).Word(3).Word(5).Word(1).Name("v").Bytes("abcd", 4).data();
  EXPECT_EQ(DecodeRequest(16, g.data(), static_cast<uint32_t>(g.size()), &q), kMalformedPayload);
}

TEST(KorcfgdProtocol, UnimplementedOperations) {
  Request q;
  for (uint32_t op : {12u, 19u, 21u, 23u})
    EXPECT_EQ(DecodeRequest(op, nullptr, 0, &q), kNotImplemented) << op;
}

TEST(KorcfgdProtocol, AnswerPayloads) {
  AnswerWriter w(15);
  w.Word(0);
  // Words go out high byte first: op 15, data length 4, then status 0. A refusal puts its code in
  // the op's place, 1004 being 0x03EC, with data length 0.
  EXPECT_EQ(w.Payload(), (std::vector<uint8_t>{0, 0, 0, 0x0f, 0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(RefusalPayload(1004), (std::vector<uint8_t>{0, 0, 0x03, 0xec, 0, 0, 0, 0}));
  AnswerWriter big(17);
  big.Zeros(kMaxData - 4);
  // 10236 bytes are in use, so 4 more reach 10240 exactly and 5 pass it.
  EXPECT_TRUE(big.Fits(4));
  EXPECT_FALSE(big.Fits(5));
}
