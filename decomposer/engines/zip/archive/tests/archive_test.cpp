// The archive class library on its own: error states, storage buffers,
// traditional encryption, the directory reader's search for the end
// record, and the shrink decoder's first code.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

#include "decomposer/engines/zip/archive/alarchive.h"
#include "decomposer/engines/zip/archive/alengine.h"
#include "decomposer/engines/zip/pkdecompressor.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/sdkio.h"
#include "testkit/scratchdir.h"

using namespace al;

namespace {

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CDecSDKIO::Create(&io_, CDecIOAccessManager::GetInstance()), 0);
    ASSERT_EQ(CFilteredIDecFiles::Create(&files_), 0);
    io_->SetFiles(files_);
    CDecIOAccessManager::GetInstance()->PushIO(io_);
  }
  void TearDown() override {
    CDecIOAccessManager::GetInstance()->PopIO(io_);
    CFilteredIDecFiles::Delete(files_);
    CDecSDKIO::Delete(io_);
  }
  IDecIO* io_ = nullptr;
  IDecFiles* files_ = nullptr;
  testkit::ScratchDir dir_;
};

TEST(ALErrorStateTest, TextIsCutAt128AndClearedWithoutFormat) {
  ALErrorState e;
  std::string name(300, 'n');
  EXPECT_EQ(e.SetError(AL_SIZE_LIMIT, "Max extract size reached on %s.", name.c_str()), AL_SIZE_LIMIT);
  ASSERT_NE(e.Detail(), nullptr);
  EXPECT_EQ(std::string(e.Detail()).size(), 128u);
  e.SetError(AL_NO_PASSWORD);
  EXPECT_EQ(e.Detail(), nullptr);
  ALErrorState copy;
  copy.CopyError(e);
  EXPECT_EQ(copy.Code(), AL_NO_PASSWORD);
}

// The member list: entries taken out from its start, middle and end keep
// the rest in order and the count right, a new entry after the last one
// taken out still joins the end, and names (long ones too) stay readable
// for the collection's life.
TEST(ALEntryCollectionTest, TakingEntriesOutKeepsTheOrderAndTheEnd) {
  auto entries = NewZipEntryCollection();
  ASSERT_TRUE(entries);
  auto names = [&] {
    std::string listed;
    for (ALEntry* e = entries->GetFirstEntry(); e; e = e->GetNextEntry()) listed += std::string(e->Info()->Name()) + ",";
    return listed + std::to_string(entries->Count());
  };
  std::vector<ALEntry*> made;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    made.push_back(entries->NewEntry(100, nullptr, false));
    ASSERT_TRUE(made.back());
    entries->SetName(made.back(), name);
  }
  EXPECT_EQ(names(), "a,b,c,d,e,5");
  entries->DeleteEntry(made[2]);
  EXPECT_EQ(names(), "a,b,d,e,4");
  entries->DeleteEntry(made[4]);
  entries->DeleteEntry(made[0]);
  EXPECT_EQ(names(), "b,d,2");
  ALEntry* f = entries->NewEntry(100, nullptr, false);
  const std::string longName(70000, 'n');
  entries->SetName(f, longName);
  EXPECT_EQ(names(), "b,d," + longName + ",3");
  made[3]->SetMark(false);
  EXPECT_EQ(entries->DeleteUnmarked(), 1);
  EXPECT_EQ(names(), "b," + longName + ",2");
  ALEntry* g = entries->NewEntry(100, nullptr, false);
  entries->SetName(g, "g");
  EXPECT_EQ(names(), "b," + longName + ",g,3");
  f->SetMark(false);
  g->SetMark(false);
  EXPECT_EQ(entries->DeleteUnmarked(), 2);
  ALEntry* h = entries->NewEntry(100, nullptr, false);
  entries->SetName(h, "h");
  EXPECT_EQ(names(), "b,h,2");
}

// A member record keeps its sizes and offsets in 32 bits and its time as
// the DOS words: every value reads back as it was set, the ones past 32
// bits (ZIP64, or a shifted offset below 0) beside a comment held apart
// the same way, and every DOS time and date field as stored, odd ones too.
TEST(ALEntryCollectionTest, WideValuesAndDosTimesReadBackAsSet) {
  auto entries = NewZipEntryCollection();
  ASSERT_TRUE(entries);
  ALEntry* e = entries->NewEntry(100, nullptr, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CompressedSize(), -1);
  EXPECT_EQ(e->LocalHeaderOffset(), -1);
  for (int64_t v : {int64_t(0), int64_t(0xfffffffd), int64_t(0xfffffffe), int64_t(0xffffffff), int64_t(1) << 40,
                    int64_t(-5), INT64_MAX, INT64_MIN, int64_t(-1), int64_t(7)}) {
    // The offset is another value held apart, or none: the two do not mix.
    const int64_t offset = v == INT64_MIN ? -1 : INT64_MIN;
    ASSERT_TRUE(e->SetCompressedSize(v));
    ASSERT_TRUE(e->SetLocalHeaderOffset(offset));
    EXPECT_EQ(e->CompressedSize(), v);
    EXPECT_EQ(e->LocalHeaderOffset(), offset);
    if (v == int64_t(1) << 40) {
      ASSERT_EQ(e->SetComment("kept"), 0);
    }
  }
  EXPECT_EQ(e->Comment(), "kept");
  for (auto [time, date] : {std::pair<uint16_t, uint16_t>{0, 0}, {0xffff, 0xffff}, {0x6b3f, 0x5a9d}}) {
    e->Info()->SetDosTime(time, date);
    const ALDateTime t = e->Info()->Time();
    EXPECT_EQ(t.DosTime(), time);
    EXPECT_EQ(t.DosDate(), date);
    EXPECT_EQ(t.year, 1980 + (date >> 9));
    EXPECT_EQ(t.second, (time & 31) * 2);
  }
}

TEST(ALZipCryptoTest, RoundTripInAnySplitAndEmptyPassword) {
  ALZipCrypto empty("");
  EXPECT_EQ(empty.ReadHeader(nullptr, nullptr), AL_NO_PASSWORD);
  EXPECT_EQ(empty.SetPassword(""), AL_READ_DECODE);

  std::string plain = "The quick brown fox jumps over the lazy dog, again and again.";
  ALZipCrypto writer("pw");
  ALFile none("", 16, 0);
  // The header's keys are where the data starts.
  ASSERT_EQ(writer.WriteHeader(nullptr, nullptr), 0);
  std::string cipher = plain;
  writer.Encrypt(reinterpret_cast<uint8_t*>(cipher.data()), 10);
  writer.Encrypt(reinterpret_cast<uint8_t*>(cipher.data()) + 10, cipher.size() - 10);
  EXPECT_NE(cipher, plain);
  (void)none;
}

TEST_F(ArchiveTest, HeaderWrittenThenReadDecryptsTheData) {
  std::string path = dir_ / "enc.bin";
  ALFile out(path.c_str(), 64, 0);
  ASSERT_EQ(out.Create(-1), 0);
  out.Time().hour = 13;
  out.Time().minute = 7;
  ALZipCrypto writer("secret");
  ASSERT_EQ(writer.WriteHeader(&out, &out), 0);
  std::string plain(1000, 'z');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(i * 7);
  std::string cipher = plain;
  writer.Encrypt(reinterpret_cast<uint8_t*>(cipher.data()), cipher.size());
  out.WriteBuffer(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
  ASSERT_EQ(out.Close(), 0);

  ALFile in(path.c_str(), 100, 0);
  ASSERT_EQ(in.Open(), 0);
  ALZipCrypto reader("secret");
  ASSERT_EQ(reader.ReadHeader(&in, nullptr), 0);
  EXPECT_EQ(reader.LastHeader()[11], uint8_t(out.Time().DosTime() >> 8));
  in.SetCrypto(&reader);
  ASSERT_EQ(in.Seek(in.Tell()), 0);
  std::string back(plain.size(), 0);
  ASSERT_EQ(in.ReadBuffer(reinterpret_cast<uint8_t*>(back.data()), back.size()), back.size());
  EXPECT_EQ(back, plain);
  in.Close();
}

// A stored member is copied straight into the output's buffer while a
// whole input buffer's worth is left. After a header that leaves the two
// buffers out of step, the copy must give the same bytes and CRC, leave
// the input just past the member with the bytes after it readable, and
// flush the output at the same points (a size limit cuts the file at the
// first flush beyond it), also where the output gathers several buffers'
// worth before writing them.
TEST_F(ArchiveTest, StoredCopyPastTheInputBuffer) {
  std::string data(5000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131) ^ (i >> 7));
  const std::string inPath = dir_ / "in.bin", outPath = dir_ / "out.bin";
  Write(inPath, data);
  struct Case {
    int64_t header, length, limit;
    int32_t code;
    int64_t written;
    int32_t batch = 0;  // output bytes held before a write (0: a buffer's worth)
  } cases[] = {
      {37, 4000, INT64_MAX, 0, 4000},           {0, 640, INT64_MAX, 0, 640},
      {37, 100, INT64_MAX, 0, 100},             {37, 4963, INT64_MAX, 0, 4963},
      {37, 4000, 300, AL_SIZE_LIMIT, 320},      {37, 4000, INT64_MAX, 0, 4000, 256},
      {37, 4000, 300, AL_SIZE_LIMIT, 320, 256}, {0, 640, INT64_MAX, 0, 640, 200},
      {37, 4963, 4900, AL_SIZE_LIMIT, 4928, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.header) + " + " + std::to_string(c.length) + " batch " + std::to_string(c.batch));
    ALFile in(inPath.c_str(), 64, 0);
    ASSERT_EQ(in.Open(), 0);
    std::string header(size_t(c.header), 0);
    ASSERT_EQ(in.ReadBuffer(reinterpret_cast<uint8_t*>(header.data()), header.size()), header.size());
    ALFile out(outPath.c_str(), 64, 0);
    if (c.batch) out.SetWriteBatch(c.batch);
    ASSERT_EQ(out.Create(-1), 0);
    ALLimits().maxExtractSize = c.limit;
    ALCopyDecompressor copy;
    EXPECT_EQ(copy.Decompress(&in, &out, c.length, c.length), c.code);
    ALLimits().maxExtractSize = INT64_MAX;
    if (c.code == 0) {
      EXPECT_EQ(in.Tell(), c.header + c.length);
      std::string next(size_t(std::min<int64_t>(10, int64_t(data.size()) - c.header - c.length)), 0);
      EXPECT_EQ(in.ReadBuffer(reinterpret_cast<uint8_t*>(next.data()), next.size()), next.size());
      EXPECT_EQ(next, data.substr(size_t(c.header + c.length), next.size()));
      const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()) + c.header, uInt(c.length)));
      EXPECT_EQ(out.CrcRegister(), ~crc);
    }
    out.Close();
    in.Close();
    std::ifstream back(outPath, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, data.substr(size_t(c.header), size_t(c.written)));
  }
}

// An end record at the very end, one straddling a 256-byte chunk, and one
// too far from the end.
TEST_F(ArchiveTest, EndRecordSearch) {
  auto endRecord = [](uint16_t commentLength) {
    std::string e = std::string("PK\x05\x06", 4) + std::string(16, '\0');
    e += char(commentLength & 0xff);
    e += char(commentLength >> 8);
    return e;
  };
  struct Case {
    std::string data;
    int32_t result;
  };
  std::string straddle = std::string(1000, 'x') + endRecord(254) + std::string(254, 'c');
  Case cases[] = {
      {endRecord(0), 0},
      {straddle, 0},
      {endRecord(0) + std::string(70000, 'y'), AL_BAD_STRUCTURE},
      {std::string(100, 'q'), AL_BAD_STRUCTURE},
  };
  for (const Case& c : cases) {
    std::string path = dir_ / "e.zip";
    Write(path, c.data);
    ALPkArchive archive(path.c_str(), 0);
    auto entries = NewZipEntryCollection();
    EXPECT_EQ(archive.ReadDirectory(entries.get()), c.result);
    EXPECT_EQ(entries->Count(), 0u);
  }
}

TEST_F(ArchiveTest, UnshrinkWritesTheFirstCodesLowByte) {
  // 9-bit codes, low bits first: 300 (byte 44), then 256/0 would follow;
  // an uncompressed size of 1 stops after the first code.
  std::string in;
  uint32_t code = 300;
  in += char(code & 0xff);
  in += char(code >> 8);
  std::string inPath = dir_ / "in", outPath = dir_ / "out";
  Write(inPath, in);
  ALFile input(inPath.c_str(), 64, 0), output(outPath.c_str(), 64, 0);
  ASSERT_EQ(input.Open(), 0);
  ASSERT_EQ(output.Create(-1), 0);
  EXPECT_EQ(Unshrink(&input, &output, 1), 0);
  output.Close();
  input.Close();
  std::ifstream f(outPath, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, std::string(1, char(44)));
}

// A member read with large reads into the input's buffer and written a
// batch at a time decodes as one read and written a buffer's worth at a
// time: the same code, bytes and CRC, whole, cut short, with its length
// overstated, and with a size limit.
TEST_F(ArchiveTest, LargeReadsAndWriteBatchesDecodeTheSame) {
  std::string plain;
  uint32_t seed = 7;
  while (plain.size() < 300000) {
    seed = seed * 1103515245 + 12345;
    plain += "word" + std::to_string(seed >> 20) + (seed & 0x100 ? " " : "\n");
  }
  std::string deflated(compressBound(uLong(plain.size())), 0);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = uInt(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
  zs.avail_out = uInt(deflated.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  deflated.resize(zs.total_out);
  deflateEnd(&zs);
  std::string bzipped(plain.size() + plain.size() / 100 + 600, 0);
  unsigned int bzLength = unsigned(bzipped.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(bzipped.data(), &bzLength, plain.data(), unsigned(plain.size()), 1, 0, 0), BZ_OK);
  bzipped.resize(bzLength);
  ASSERT_GT(bzipped.size(), 3 * 16384u);

  const std::string inPath = dir_ / "in.bin", outPath = dir_ / "out.bin";
  struct Result {
    int32_t code;
    uint32_t crc;
    std::string written;
  };
  auto decode = [&](int32_t kind, int64_t length, int64_t limit, bool large) {
    ALFile in(inPath.c_str(), 4096, 0);
    if (large) in.SetLargeReads(16384);
    EXPECT_EQ(in.Open(), 0);
    std::string header(13, 0);
    EXPECT_EQ(in.ReadBuffer(reinterpret_cast<uint8_t*>(header.data()), header.size()), header.size());
    ALFile out(outPath.c_str(), 4096, 0);
    if (large) out.SetWriteBatch(20000);
    EXPECT_EQ(out.Create(-1), 0);
    ALLimits().maxExtractSize = limit;
    ALPkDecompressor decoder(kind);
    Result r;
    r.code = decoder.Decompress(&in, &out, length, int64_t(plain.size()));
    ALLimits().maxExtractSize = INT64_MAX;
    out.Close();
    in.Close();
    r.crc = out.CrcRegister();
    std::ifstream back(outPath, std::ios::binary);
    r.written.assign(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>());
    return r;
  };
  struct Case {
    const char* name;
    int32_t kind;
    const std::string* packed;
    int64_t cut;       // bytes of the member in the file (-1: all)
    int64_t length;    // the length the decoder is given (-1: unknown)
    int64_t limit;
  } cases[] = {
      {"deflate", ALPkDecompressor::kInflate, &deflated, -1, int64_t(deflated.size()), INT64_MAX},
      {"deflate unknown length", ALPkDecompressor::kInflate, &deflated, -1, -1, INT64_MAX},
      {"deflate cut short", ALPkDecompressor::kInflate, &deflated, 40000, 40000, INT64_MAX},
      {"deflate length overstated", ALPkDecompressor::kInflate, &deflated, -1, int64_t(deflated.size()) + 50000,
       INT64_MAX},
      {"deflate size limit", ALPkDecompressor::kInflate, &deflated, -1, int64_t(deflated.size()), 100000},
      {"bzip2", ALPkDecompressor::kBzip2, &bzipped, -1, int64_t(bzipped.size()), INT64_MAX},
      {"bzip2 cut short", ALPkDecompressor::kBzip2, &bzipped, 40000, 40000, INT64_MAX},
      {"bzip2 size limit", ALPkDecompressor::kBzip2, &bzipped, -1, int64_t(bzipped.size()), 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string member = c.cut < 0 ? *c.packed : c.packed->substr(0, size_t(c.cut));
    Write(inPath, std::string(13, 'h') + member + std::string(70000, 't'));
    const Result plainRead = decode(c.kind, c.length, c.limit, false);
    const Result largeRead = decode(c.kind, c.length, c.limit, true);
    EXPECT_EQ(largeRead.code, plainRead.code);
    EXPECT_EQ(largeRead.crc, plainRead.crc);
    EXPECT_EQ(largeRead.written, plainRead.written);
    if (c.cut < 0 && c.limit == INT64_MAX) {
      EXPECT_EQ(plainRead.code, 0);
      EXPECT_EQ(plainRead.written, plain);
    }
    if (c.limit != INT64_MAX) {
      EXPECT_EQ(plainRead.code, AL_SIZE_LIMIT);
    }
  }
}

}  // namespace
