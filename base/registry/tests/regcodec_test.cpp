/*
 * Checks the byte layout of registry messages in memory, without a service: requests are built
 * from words and names and compared as bytes, and reply payloads are decoded from hand-written
 * arrays.
 */
#include "base/registry/regcodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/platform/wintypes.h"

namespace {

using namespace kor::reg;

std::vector<uint8_t> Bytes(const RequestData& r) { return {r.data(), r.data() + r.size()}; }

TEST(RegCodec, NamesAreLengthBytesAndZero) {
  RequestData r(kOpOpenKey);
  r.Word(7).Word(HKEY_LOCAL_MACHINE).Name("Ab");
  EXPECT_EQ(Bytes(r), (std::vector<uint8_t>{0, 0, 0, 7, 0x80, 0, 0, 2, 0, 0, 0, 2, 'A', 'b', 0}));
  RequestData empty(kOpDeleteValue);
  empty.Name(nullptr);
  // A null name still takes five bytes: a zero length and the terminator.
  EXPECT_EQ(Bytes(empty), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST(RegCodec, RequestsBeyondOneMessageAreMarkedTooLarge) {
  // Two words, then a name: 8 + 4 + n + 1 bytes fit in 10240 for n = 10227.
  std::string name(10227, 'x');
  RequestData fits(kOpOpenKey);
  fits.Word(0).Word(0).Name(name.c_str());
  EXPECT_FALSE(fits.tooLarge());
  EXPECT_EQ(fits.size(), kMaxData);
  name += 'x';
  RequestData over(kOpOpenKey);
  over.Word(0).Word(0).Name(name.c_str());
  EXPECT_TRUE(over.tooLarge());
  over.Word(1);  // nothing more is added
  // Only the first two words remain: the name was refused whole, its length included, and the last
  // word was dropped although it would have fitted.
  EXPECT_EQ(over.size(), 8u);
}

TEST(RegCodec, ReplyPayloadChecks) {
  ReplyData reply;
  std::vector<uint8_t> ok = {0, 0, 0, 17, 0, 0, 0, 4, 0, 0, 0, 2};
  ASSERT_EQ(DecodeReplyPayload(ok.data(), static_cast<uint32_t>(ok.size()), &reply), 0u);
  EXPECT_EQ(reply.op, 17u);
  ReplyReader reader(reply);
  uint32_t status = 0;
  EXPECT_TRUE(reader.Word(&status));
  EXPECT_EQ(status, 2u);
  EXPECT_FALSE(reader.Word(&status));
  EXPECT_EQ(reader.Bytes(1), nullptr);

  // The length word claims 5 data bytes, but only 4 follow.
  std::vector<uint8_t> shortData = {0, 0, 0, 17, 0, 0, 0, 5, 0, 0, 0, 2};
  EXPECT_EQ(DecodeReplyPayload(shortData.data(), static_cast<uint32_t>(shortData.size()), &reply), 13u);
  // Seven bytes cannot hold the op and length words, which take 8.
  EXPECT_EQ(DecodeReplyPayload(ok.data(), 7, &reply), 13u);
}

}  // namespace
