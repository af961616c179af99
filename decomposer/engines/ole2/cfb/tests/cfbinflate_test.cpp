// Raw Deflate of a stream range: whole data, input that ends at a block
// boundary or inside a block, stored blocks, and damaged data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbinflate.h"

using namespace KorCfb;

namespace {

// A version 3 file whose one stream holds the bytes, padded to a regular
// stream so that any length can be handed to the decoder.
std::vector<uint8_t> OneStreamFileT(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> data = bytes;
  if (data.size() < 4096) data.resize(4096, 0xAA);
  const uint32_t sectors = static_cast<uint32_t>((data.size() + 511) / 512);
  // Sector 0 directory, 1..sectors data, then the FAT sectors.
  const uint32_t fatSectors = (sectors + 1 + 127) / 128 + 1;
  std::vector<uint8_t> b(512 + size_t{1 + sectors + fatSectors} * 512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(b.data(), sig, 8);
  StoreU16(&b[26], 3);
  StoreU16(&b[30], 9);
  StoreU32(&b[48], 0);
  StoreU32(&b[60], kEndOfChain);
  StoreU32(&b[68], kEndOfChain);
  for (uint32_t i = 0; i < 109; ++i) StoreU32(&b[76 + 4 * i], i < fatSectors ? 1 + sectors + i : kFreeSector);
  uint8_t* root = &b[512];
  const char16_t* rootName = u"Root Entry";
  for (int i = 0; rootName[i]; ++i) root[2 * i] = static_cast<uint8_t>(rootName[i]);
  root[66] = 5;
  StoreU32(root + 68, kNoId);
  StoreU32(root + 72, kNoId);
  StoreU32(root + 76, 1);
  StoreU32(root + 116, kEndOfChain);
  uint8_t* s = &b[512 + 128];
  s[0] = 'S';
  s[66] = 2;
  StoreU32(s + 68, kNoId);
  StoreU32(s + 72, kNoId);
  StoreU32(s + 76, kNoId);
  StoreU32(s + 116, 1);
  StoreU32(s + 120, static_cast<uint32_t>(data.size()));
  for (uint32_t k = 2; k < 4; ++k) StoreU32(&b[512 + 128 * k + 68], kNoId), StoreU32(&b[512 + 128 * k + 72], kNoId);
  std::memcpy(&b[1024], data.data(), data.size());
  uint8_t* fat = &b[512 + size_t{1 + sectors} * 512];
  for (uint32_t k = 0; k < fatSectors * 128; ++k) {
    uint32_t v = kFreeSector;
    if (k == 0) v = kEndOfChain;
    if (k >= 1 && k <= sectors) v = k == sectors ? kEndOfChain : k + 1;
    if (k > sectors && k <= sectors + fatSectors) v = kFatSector;
    StoreU32(fat + 4 * k, v);
  }
  return b;
}

std::vector<uint8_t> RawDeflateT(const std::string& text, int flushAfter = -1) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(text.size() * 2 + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t split = flushAfter < 0 ? 0 : static_cast<size_t>(flushAfter);
  if (split) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(split);
    deflate(&z, Z_FULL_FLUSH);
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + split));
  z.avail_in = static_cast<uInt>(text.size() - split);
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

int InflateT(const std::vector<uint8_t>& deflated, std::string* out, uint32_t length = kNoId) {
  std::vector<uint8_t> file = OneStreamFileT(deflated);
  SSMemHost host(file);
  std::unique_ptr<CSSStorage> st;
  EXPECT_EQ(CSSStorage::Open(&st, &host, 0), 0);
  EXPECT_EQ(st->LoadDirectory(), kDirEnd);
  std::unique_ptr<CSSStream> s;
  CSSStream::Create(st.get(), &s, 1);
  EXPECT_EQ(s->BindByIndex(1), 0);
  out->clear();
  return CSSInflateRange(s.get(), 0, length == kNoId ? static_cast<uint32_t>(deflated.size()) : length,
                         [&](const uint8_t* d, size_t n) {
                           out->append(reinterpret_cast<const char*>(d), n);
                           return 0;
                         });
}

TEST(CfbInflate, WholeTruncatedAndDamaged) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7 % 1000) + "\n";
  std::string out;
  EXPECT_EQ(InflateT(RawDeflateT(text), &out), 0);
  EXPECT_EQ(out, text);
  // Trailing bytes after the final block (a zlib trailer) are ignored.
  std::vector<uint8_t> trailer = RawDeflateT(text);
  trailer.insert(trailer.end(), {1, 2, 3, 4});
  EXPECT_EQ(InflateT(trailer, &out), 0);
  EXPECT_EQ(out, text);

  // Input that ends right after a non-final block: the output so far.
  std::vector<uint8_t> flushed = RawDeflateT(text, 50000);
  std::vector<uint8_t> first = RawDeflateT(text.substr(0, 50000), 50000);
  // The flushed prefix ends where the full flush put its empty stored block.
  size_t cut = first.size() - 2;  // drop the final empty block deflate adds after the flush
  while (cut > 0 && !(first[cut - 4] == 0 && first[cut - 3] == 0 && first[cut - 2] == 0xFF && first[cut - 1] == 0xFF))
    --cut;
  ASSERT_GT(cut, 4u);
  EXPECT_EQ(InflateT(flushed, &out, static_cast<uint32_t>(cut)), 0);
  EXPECT_EQ(out, text.substr(0, 50000));
  // Input that ends inside a block fails.
  EXPECT_EQ(InflateT(flushed, &out, static_cast<uint32_t>(cut / 2)), 1);

  // A stored block of length 0, then an empty final fixed block.
  EXPECT_EQ(InflateT({0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, &out), 0);
  EXPECT_EQ(out, "");
  // A stored block whose NLEN does not match, block type 3, and a match
  // reaching before the output are refused.
  EXPECT_EQ(InflateT({0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, &out), 1);
  EXPECT_EQ(InflateT({0x07, 0x00}, &out), 1);
  EXPECT_EQ(InflateT({0x63, 0x00, 0x42, 0x00}, &out), 1);
}

}  // namespace
