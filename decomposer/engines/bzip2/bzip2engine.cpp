/*
 * Claims a container that opens with a bzip2 header and a data block, and hands out the
 * decompressed content as its single child. TestSignature looks only at the head bytes; Walk then
 * gets the name through ChildName and gives RunChild a callback that opens a writer on the
 * temporary path and fills it from DecompressStreams. That loop enforces a fixed output cap
 * itself, while abort and ratio stops reach it as negative results of Write. The limits sit in the
 * one BZIP2Globals object.
 */
#include "decomposer/engines/bzip2/bzip2engine.h"

#include <bzlib.h>
#include <strings.h>

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <vector>

#include "decomposer/core/enginetable.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr uint32_t kId = 47;
constexpr size_t kBuffer = 0x8000;
constexpr uint64_t kMaxOutput = uint64_t(1) << 31;
const uint8_t kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};

DecEngineTraits BZip2Traits() {
  DecEngineTraits t;
  t.id = kId;
  t.singleChild = true;
  return t;
}

bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const size_t n = strlen(suffix);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// The decompressor's state, ended whatever way the decoding leaves.
struct BzStream {
  bz_stream s{};
  bool live = false;
  // Zeroing the struct drops the input pointers and leaves the allocator fields null, so libbz2
  // uses malloc. A live stream must be ended first, or its memory is lost.
  bool Init() {
    s = bz_stream{};
    live = BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK;
    return live;
  }
  void End() {
    if (live) BZ2_bzDecompressEnd(&s);
    live = false;
  }
  ~BzStream() { End(); }
};

}  // namespace

DecEngineGlobals& BZIP2Globals() {
  static DecEngineGlobals globals;
  return globals;
}

CBZIP2Engine::CBZIP2Engine() : CDecSkeletonEngine(BZip2Traits(), BZIP2Globals()) {}

std::string CBZIP2Engine::ChildName(const char* containerName) {
  std::string name = containerName ? containerName : "";
  // The first character is not taken as a separator.
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) name = name.substr(slash + 1);
  // Short names stay whole: cutting the suffix from ".bz2" would leave an empty name.
  if (name.size() <= 4) return name;
  // Only three characters are cut, so the dot stays: "logs.TBZ" becomes "logs." and then
  // "logs.tar".
  if (EndsWithNoCase(name, ".tbz")) return name.substr(0, name.size() - 3) + "tar";
  if (EndsWithNoCase(name, ".bz2")) return name.substr(0, name.size() - 4);
  if (EndsWithNoCase(name, ".tbz2")) return name.substr(0, name.size() - 5) + ".tar";
  return name;
}

DECRESULT CBZIP2Engine::TestSignature(Context& ctx) {
  if (ctx.headLength < 10) return 0;
  const uint8_t* h = ctx.head;
  if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9') return 0;
  return memcmp(h + 4, kBlockMagic, sizeof kBlockMagic) == 0 ? 1 : 0;
}

DECRESULT CBZIP2Engine::DecompressStreams(DecFile in, uint64_t, CDecChildWriter& out) {
  if (dec_fseek(in, 0, SEEK_SET) != 0) return DecErr(DECERR_CONTAINER_ACCESS);
  std::vector<char> input(kBuffer), output(kBuffer);
  BzStream bz;
  if (!bz.Init()) return DecErr(DECERR_CHILD_EXTRACT);
  uint64_t total = 0;
  bool drain = false;
  for (;;) {
    // While draining, no read is made: at the end of the file it would return 0 and end the loop
    // with decoded bytes still inside libbz2.
    if (bz.s.avail_in == 0 && !drain) {
      const size_t n = dec_fread(input.data(), 1, kBuffer, in);
      // Cut short: what was decoded stands.
      if (n == 0) return 0;
      bz.s.next_in = input.data();
      bz.s.avail_in = unsigned(n);
    }
    bz.s.next_out = output.data();
    bz.s.avail_out = unsigned(kBuffer);
    const int step = BZ2_bzDecompress(&bz.s);
    const size_t produced = kBuffer - bz.s.avail_out;
    total += produced;
    // Tested before the write, so the buffer that reaches the cap is dropped: with full buffers
    // the 65,536th brings the total to 65,536 x 32,768 = 2^31 and fails.
    if (total >= kMaxOutput) return DecErr(DECERR_CHILD_SIZE_LIMIT);
    if (step != BZ_OK && step != BZ_STREAM_END) return DecErr(DECERR_CHILD_EXTRACT);
    DECRESULT rc = out.Write(output.data(), produced);
    if (rc < 0) return rc;
    // A full output buffer may hold more: decode again without reading.
    drain = step == BZ_OK && produced == kBuffer;
    if (step != BZ_STREAM_END) continue;
    // A following stream ("BZh" and a level digit) is decoded in turn, as
    // `bzip2 -dc` does; anything else after the end is ignored.
    if (bz.s.avail_in < 4) {
      size_t have = bz.s.avail_in;
      // Up to three leftover bytes move to the front so that a header split across two reads is
      // checked whole: with "BZ" left, the read appends at offset 2. Short reads repeat until
      // there are four bytes or the file ends.
      memmove(input.data(), bz.s.next_in, have);
      size_t n = 0;
      while (have < 4 && (n = dec_fread(input.data() + have, 1, kBuffer - have, in)) > 0) have += n;
      bz.s.next_in = input.data();
      bz.s.avail_in = unsigned(have);
    }
    const char* next = bz.s.next_in;
    if (bz.s.avail_in < 4 || next[0] != 'B' || next[1] != 'Z' || next[2] != 'h' || next[3] < '1' || next[3] > '9')
      return 0;
    // Init clears the struct, so the unread input is carried over by hand; the pointer stays valid
    // because it points into the input buffer, not into libbz2's memory.
    char* keep = bz.s.next_in;
    const unsigned keepLength = bz.s.avail_in;
    bz.End();
    if (!bz.Init()) return DecErr(DECERR_CHILD_EXTRACT);
    bz.s.next_in = keep;
    bz.s.avail_in = keepLength;
  }
}

DECRESULT CBZIP2Engine::Walk(Context& ctx) {
  std::vector<char> containerName(kDecNameSize);
  uint32_t size = kDecNameSize, charset = 0;
  if (ctx.object->GetName(containerName.data(), &size, &charset) < 0 || !containerName[0]) {
    // The first call may have changed size, so it is set back to the full buffer length.
    size = kDecNameSize;
    ctx.object->GetDataFile(containerName.data(), &size);
  }
  containerName[kDecNameSize - 1] = 0;
  const std::string name = ChildName(containerName.data());
  DecChildInfo info;
  info.name = name.c_str();
  info.charset = 130;
  bool cont = false;
  return RunChild(ctx, info,
                  [&](const char* temp) -> DECRESULT {
                    // The ratio measures against the container's size.
                    uint64_t containerSize = 0;
                    if (Globals().maxRatio.load() != 0) {
                      struct stat64 st {};
                      if (dec_stat64(ctx.dataFile, &st) == 0) containerSize = uint64_t(st.st_size);
                    }
                    CDecChildWriter out(Globals(), DecAbortRule::kOneCleared, containerSize);
                    DECRESULT rc = out.Open(temp);
                    if (rc < 0) return rc;
                    rc = DecompressStreams(ctx.file, containerSize, out);
                    // Close runs after a failed decode too; the decoding error then takes
                    // precedence over its result.
                    const DECRESULT closed = out.Close();
                    return rc < 0 ? rc : closed;
                  },
                  &cont);
}

DECRESULT DecNewBZIP2Engine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CBZIP2Engine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteBZIP2Engine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
