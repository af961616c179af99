// The 7z folder coders against zlib's and libbz2's own compressors, their
// stops (ratio, abort, short and damaged input, small buffers), the stream
// forms through the decomposer's files, and the temporary-file manager.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "decomposer/codecs/szcoders/szdec.h"
#include "decomposer/codecs/szcoders/tempfiles.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/io/tests/iofixture.h"

using namespace decomposer;

namespace {

// A sequential input over a string, in pieces of at most `step` bytes; a
// read error from `failAt` on.
struct StringInputT {
  // Must stay the first member: ReadT gets a pointer to it and casts that back to the whole
  // object.
  ISeqInStream vt{&StringInputT::ReadT};
  std::string data;
  size_t pos = 0;
  size_t step = 1 << 30;
  size_t failAt = std::string::npos;
  static SRes ReadT(const ISeqInStream* p, void* buffer, size_t* size) {
    auto* self = reinterpret_cast<StringInputT*>(const_cast<ISeqInStream*>(p));
    // Tested only at the start of a read, with a code the coders do not produce themselves, so a
    // test can tell a passed-on error from their own.
    if (self->pos >= self->failAt) return 8;
    // At the end of the data this gives 0, the sequential input's sign for no more bytes.
    size_t n = std::min({*size, self->data.size() - self->pos, self->step});
    memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    *size = n;
    return SZ_OK;
  }
};

std::string DeflateRawT(const std::string& in) {
  z_stream zs{};
  // Window bits of -15 give raw deflate, the form the decoder's inflateInit2 expects.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized by deflateBound, so that the single Z_FINISH call below can complete the stream.
  std::string out(deflateBound(&zs, in.size()) + 16, 0);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Bzip2T(const std::string& in) {
  // libbz2 asks for room of 1 % above the input plus 600 bytes; incompressible input needs it.
  unsigned int n = unsigned(in.size() + in.size() / 100 + 700);
  std::string out(n, 0);
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), unsigned(in.size()), 9, 0, 0);
  out.resize(n);
  return out;
}

// Repeatable text from a fixed seed: words with numbers from 0 to 999, which compress well without
// being trivial. The last word is cut to give exactly n bytes.
std::string TextT(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "word" + std::to_string((x >> 16) % 1000) + ' ';
  }
  s.resize(n);
  return s;
}

using BufferCoder = SRes (*)(uint64_t, const ISeqInStream*, uint8_t*, uint32_t, const ISzAlloc*, uint32_t);
using StreamCoder = SRes (*)(uint64_t, const ISeqInStream*, uint32_t, const ISzAlloc*, uint32_t, DecFile);
struct CoderT {
  const char* name;
  std::string (*pack)(const std::string&);
  BufferCoder toBuffer;
  StreamCoder toStream;
};
// Each row pairs a packer with its two decoders, so the tests below run the same checks over both
// formats.
const CoderT kCoders[] = {{"bzip2", Bzip2T, SzDecodeBzip2, SzDecodeBzip2ToStream},
                          {"deflate", DeflateRawT, SzDecodeDeflate, SzDecodeDeflateToStream}};

class SzCodersTest : public IoFixture {
 protected:
  void TearDown() override {
    // The settings outlive a test, so a limit left set by a failed assertion would stop the coders
    // in the tests after it.
    Sz7zLimits().maxRatio = 0;
    Sz7zLimits().ratioThreshold = 0;
    Sz7zLimits().abort = 0;
    IoFixture::TearDown();
  }
};

TEST_F(SzCodersTest, BothCodersRoundTripIntoBuffersAndStreams) {
  // Over 1 MiB of output and of input in small pieces: the windows and
  // the input pieces move.
  std::string plain = TextT(3 << 20);
  std::string noise(1500000, 0);
  uint32_t x = 7;
  // The top byte of a generator hardly compresses, so about 1.5 MB of packed data has to be read,
  // more than one full input piece.
  for (char& c : noise) c = char((x = x * 1664525 + 1013904223) >> 24);
  for (const CoderT& c : kCoders) {
    for (const std::string* original : {&plain, &noise}) {
      SCOPED_TRACE(c.name);
      StringInputT in;
      in.data = c.pack(*original);
      // Far below the 1 MiB the coder asks for, so every read is short and the packed noise takes
      // over twenty of them.
      in.step = 70000;
      std::string out(original->size(), 0);
      EXPECT_EQ(c.toBuffer(in.data.size(), &in.vt, reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size()),
                           &g_SzDecAlloc7z, 0),
                SZ_OK);
      EXPECT_TRUE(out == *original);

      // A new input, since the first has been read to its end; this one has no step limit and
      // fills whole pieces.
      StringInputT again;
      again.data = in.data;
      std::string path = tempDir + "/out";
      DecFile f = dec_fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(c.toStream(in.data.size(), &again.vt, uint32_t(original->size()), &g_SzDecAlloc7z, 0, f), SZ_OK);
      dec_fclose(f);
      EXPECT_TRUE(Get(path) == *original);
    }
  }
}

TEST_F(SzCodersTest, StopsAndFailures) {
  std::string plain = TextT(600000);
  std::string zeros(4 << 20, 0);
  for (const CoderT& c : kCoders) {
    SCOPED_TRACE(c.name);
    std::string packed = c.pack(plain);
    std::string out(plain.size(), 0);
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    StringInputT in;
    // A null buffer: nothing to do for size 0, a parameter error else.
    EXPECT_EQ(c.toBuffer(packed.size(), &in.vt, nullptr, 0, &g_SzDecAlloc7z, 0), SZ_OK);
    EXPECT_EQ(c.toBuffer(packed.size(), &in.vt, nullptr, 5, &g_SzDecAlloc7z, 0), SZ_ERROR_PARAM);
    // Truncated input ends with a failure, never a hang.
    in.data = packed.substr(0, packed.size() / 2);
    // The full packed size is announced but half is there. The read that returns 0 ends the input,
    // and the next step that neither takes nor gives anything fails.
    EXPECT_EQ(c.toBuffer(packed.size(), &in.vt, o, uint32_t(out.size()), &g_SzDecAlloc7z, 0), SZ_ERROR_FAIL);
    // Damaged data.
    in = StringInputT{};
    in.data = packed;
    // The first 40 bytes stay intact, so the damage lies past the stream's opening bytes.
    for (size_t i = 40; i < 90; ++i) in.data[i] = char(in.data[i] ^ 0x5a);
    EXPECT_EQ(c.toBuffer(packed.size(), &in.vt, o, uint32_t(out.size()), &g_SzDecAlloc7z, 0), SZ_ERROR_FAIL);
    // An output buffer too small for the folder.
    in = StringInputT{};
    in.data = packed;
    // The 1000 bytes fill up in the first step with packed data left: bzip2 fails right there,
    // deflate on a later step without progress.
    EXPECT_EQ(c.toBuffer(packed.size(), &in.vt, o, 1000, &g_SzDecAlloc7z, 0), SZ_ERROR_FAIL);
    // A read error.
    in = StringInputT{};
    in.data = packed;
    in.step = 1000;
    // With steps of 1000 the first two reads succeed and the third fails. It has to be a later
    // read, as an error of the very first one comes back unchanged from both coders.
    in.failAt = 2000;
    SRes r = c.toBuffer(packed.size(), &in.vt, o, uint32_t(out.size()), &g_SzDecAlloc7z, 0);
    EXPECT_EQ(r, std::string(c.name) == "bzip2" ? 8 : SZ_ERROR_FAIL);

    // Ratio: 4 MiB of zeros against a 1000-byte archive with ratio 100
    // and a 1 MiB threshold.
    std::string big(zeros.size(), 1);
    std::string packedZeros = c.pack(zeros);
    Sz7zLimits().maxRatio = 100;
    Sz7zLimits().ratioThreshold = 1 << 20;
    in = StringInputT{};
    in.data = packedZeros;
    // The first step makes 1048576 bytes, which reaches the threshold, and 1048576 / 1000 is 1048,
    // above 100.
    EXPECT_EQ(c.toBuffer(packedZeros.size(), &in.vt, reinterpret_cast<uint8_t*>(big.data()), uint32_t(big.size()),
                         &g_SzDecAlloc7z, 1000),
              SZ_DEC_RATIO_EXCEEDED);
    // The reference size 0 switches the test off.
    in = StringInputT{};
    in.data = packedZeros;
    EXPECT_EQ(c.toBuffer(packedZeros.size(), &in.vt, reinterpret_cast<uint8_t*>(big.data()), uint32_t(big.size()),
                         &g_SzDecAlloc7z, 0),
              SZ_OK);
    Sz7zLimits().maxRatio = 0;
    // Seen after the first step. At most 1 MiB comes out per step, so 4 MiB cannot be finished
    // before the flag is read.
    Sz7zLimits().abort = 1;
    in = StringInputT{};
    in.data = packedZeros;
    EXPECT_EQ(c.toBuffer(packedZeros.size(), &in.vt, reinterpret_cast<uint8_t*>(big.data()), uint32_t(big.size()),
                         &g_SzDecAlloc7z, 0),
              SZ_DEC_ABORTED);
    // Cleared inside the loop, because TearDown runs only after both coders.
    Sz7zLimits().abort = 0;
  }
}

TEST_F(SzCodersTest, AShortWriteEndsTheStreamCoder) {
  std::string packed = DeflateRawT(TextT(100000));
  StringInputT in;
  in.data = packed;
  std::string path = tempDir + "/ro";
  WriteDisk(path, "");
  // Opened for reading only, so the first write comes back short.
  DecFile f = dec_fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(SzDecodeDeflateToStream(packed.size(), &in.vt, 100000, &g_SzDecAlloc7z, 0, f), SZ_DEC_WRITE_FAILED);
  dec_fclose(f);
}

TEST_F(SzCodersTest, RatioAndSizeHelpers) {
  Sz7zLimits().maxRatio = 10;
  Sz7zLimits().ratioThreshold = 1000;
  EXPECT_FALSE(DecIsCompressionRatioExceeded(999, 1));     // under the threshold
  EXPECT_FALSE(DecIsCompressionRatioExceeded(10000, 0));   // no input size
  // 10999 / 1000 is 10 in whole numbers, which equals the maximum and does not exceed it; 11000
  // gives 11.
  EXPECT_FALSE(DecIsCompressionRatioExceeded(10999, 1000));
  EXPECT_TRUE(DecIsCompressionRatioExceeded(11000, 1000));
  Sz7zLimits().maxRatio = 0;
  EXPECT_FALSE(DecIsCompressionRatioExceeded(1u << 31, 1));

  // Starts at a value neither call below should leave, which shows that both success and a failed
  // stat write it.
  uint32_t size = 9;
  std::string path = tempDir + "/sized";
  WriteDisk(path, std::string(1234, 'x'));
  EXPECT_EQ(SzDecGetFileSize(path.c_str(), &size), SZ_OK);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(SzDecGetFileSize((tempDir + "/none").c_str(), &size), SZ_ERROR_PARAM);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(SzDecGetFileSize(nullptr, &size), SZ_ERROR_PARAM);
  EXPECT_EQ(SzDecGetFileSize(path.c_str(), nullptr), SZ_ERROR_PARAM);
}

// An engine that decomposes nothing and reports no types. The manager needs only the temporary
// directory and file creation that CDecEngine brings.
class ToyEngineT : public CDecEngine {
 public:
  DECRESULT Decompose(IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t*, char*, uint8_t*,
                      uint8_t*) override {
    return 0;
  }
  DECRESULT GetTypes(uint32_t*, uint32_t* count) override {
    *count = 0;
    return 0;
  }
};

TEST_F(SzCodersTest, TempFileManagerSharesOneFileAndMakesFreshOnes) {
  IDecomposerEx* decomposer = nullptr;
  CDecomposer* d = nullptr;
  ASSERT_EQ(DecNewDecomposer(&d), 0);
  decomposer = d;
  // Declared outside the manager's scope, since the manager keeps a plain pointer to it and its
  // destructor still has a file to delete.
  ToyEngineT engine;
  engine.SetTempDir(tempDir.c_str());
  std::string shared;
  {
    CDecTempFileManager manager(&engine, decomposer);
    char path[kDecNameSize];
    // Too short on purpose. The refused call raises it to the needed size, and the calls after it
    // rely on that value.
    uint32_t length = 100;
    uint8_t created = 9;
    EXPECT_EQ(manager.GetTempFileName(path, &length, &created), DecErr(DECERR_INVALID_PARAMS));
    EXPECT_EQ(length, kDecNameSize);
    // The refusal came before any file was made.
    EXPECT_FALSE(manager.HasTempFile());
    ASSERT_EQ(manager.GetTempFileName(path, &length, &created), 0);
    EXPECT_EQ(created, 1);
    shared = path;
    // A search from the end limited to position 0 is a prefix test: the file lies in the engine's
    // temporary directory.
    EXPECT_EQ(shared.rfind(tempDir + "/", 0), 0u);
    EXPECT_EQ(dec_access(path, 0), 0);
    ASSERT_EQ(manager.GetTempFileName(path, &length, &created), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(shared, path);
    EXPECT_TRUE(manager.HasTempFile());

    char fresh[kDecNameSize];
    uint32_t n = 0;
    ASSERT_EQ(manager.NewTempFileName(fresh, &n), 0);
    EXPECT_EQ(n, strlen(fresh));
    EXPECT_NE(std::string(fresh), shared);
    EXPECT_EQ(dec_access(fresh, 0), 0);
    // Fresh files are not tracked by the manager, so the test removes its own.
    dec_remove(fresh);

    uint8_t deleted = 0;
    EXPECT_EQ(manager.DeleteTempFile(&deleted), 0);
    EXPECT_EQ(deleted, 1);
    EXPECT_NE(dec_access(shared.c_str(), 0), 0);
    // Deleting with no shared file is a success that reports nothing deleted.
    EXPECT_EQ(manager.DeleteTempFile(&deleted), 0);
    EXPECT_EQ(deleted, 0);
    // Made again on the next use, and removed with the manager.
    ASSERT_EQ(manager.GetTempFileName(path, &length, &created), 0);
    EXPECT_EQ(created, 1);
    shared = path;
  }
  // The manager has gone out of scope, and its destructor took the second shared file with it.
  EXPECT_NE(dec_access(shared.c_str(), 0), 0);
  DecDeleteDecomposer(d);
}

}  // namespace
