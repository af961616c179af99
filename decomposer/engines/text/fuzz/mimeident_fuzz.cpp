// The MIME identification pass on arbitrary bytes, fed as the text engine
// feeds it: header bytes in runs over the block, bodies by blocks of a size
// the first byte chooses, on after "found" until no more is wanted, then
// the end of input. The first byte also chooses the strength, fuzzy headers
// and small caps on attribute collections. The caller's position never
// leaves the block, the message range stays ordered, the collections stay
// within their cap, and the parts read back from the records stay ordered.
// The same pass with header bytes fed one at a time gives the same answers
// at the same offsets, the same message range, counts and records. The one
// pass over a text read whole gives, with its wide steps and without, what
// the MIME quick test and the uuencode search give apart.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "decomposer/core/decobj.h"
#include "decomposer/engines/text/binhex/hqxlexer.h"
#include "decomposer/engines/text/mime/mimeidentify.h"
#include "decomposer/engines/text/mime/mimetokparts.h"
#include "decomposer/engines/text/textprobe.h"
#include "decomposer/engines/text/uue/uuelexer.h"
#include "decomposer/foundation/cpufeatures.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

constexpr const char* kIdentInput = "mem://identfuzz-input";

struct IdentTraceF {
  std::vector<std::pair<int32_t, uint32_t>> answers;  // other than "more", with the count
  int32_t end = -100;
};

IdentTraceF FeedIdentifierF(MIMEIdentifier* id, const uint8_t* data, uint32_t size, uint32_t blockSize, bool runs) {
  IdentTraceF trace;
  int32_t r = 1;
  for (uint32_t base = 0; base < size && (r == 1 || r == 2);) {
    const uint32_t got = size - base < blockSize ? size - base : blockSize;
    uint32_t left = got, position = 0, count = base;
    while (left > 0 && (r == 1 || r == 2)) {
      if (!id->byteMode()) {
        r = id->ScanBlock(data + base, &left, &position, &count);
      } else if (runs) {
        r = id->ScanBytes(data + base, &left, &position, &count);
      } else {
        r = id->ScanByte(data[base + position]);
      }
      if (r != 1) trace.answers.emplace_back(r, count);
      // After the caller's advance the position is inside the block again.
      if (uint32_t(position + 1) > got || uint32_t(position + 1) + (left - 1) != got ||
          count + 1 != base + position + 1) {
        abort();
      }
      --left;
      ++position;
      ++count;
    }
    base += got;
  }
  if (r >= 0) trace.end = id->EndOfInput(size);
  return trace;
}

std::string ReadAllF(const std::string& path) {
  std::string out;
  DecFile f = path.empty() ? nullptr : dec_fopen(path.c_str(), "rb");
  char buffer[4096];
  size_t n;
  while (f && (n = dec_fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  if (f) dec_fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1 || size > (1u << 24)) return 0;
  const uint8_t mode = data[0];
  const uint8_t* in = data + 1;
  const uint32_t n = uint32_t(size - 1);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  DecFile f = dec_fopen(kIdentInput, "wb");
  if (f) {
    dec_fwrite(in, 1, n, f);
    dec_fclose(f);
  }
  mimetok::TokenOptions options;
  options.strength = mode & 0x07;
  options.fuzzy = mode & 0x08;
  options.collections = (mode & 0x10) ? 2 : 65536;
  options.headerText = (mode & 0x20) ? 64 : 1u << 20;
  const uint32_t blockSize = (mode & 0x40) ? 7 : (mode & 0x80) ? 64 : 8192;
  std::string tok[2];
  IdentTraceF traces[2];
  uint32_t facts[2][8] = {};
  for (int pass = 0; pass < 2; ++pass) {
    const bool runs = pass == 0;
    CDecObj container(nullptr);
    DecFile input = dec_fopen(kIdentInput, "rb");
    MIMEIdentifier id(
        options,
        [runs](std::string* path) {
          *path = runs ? "mem://identfuzz.tok" : "mem://identfuzz-bytes.tok";
          return true;
        },
        nullptr, &container, input, 0);
    traces[pass] = FeedIdentifierF(&id, in, n, blockSize, runs);
    if (id.messageStart() > id.messageEnd()) abort();
    if (id.parser()->attachedCollections() > options.collections) abort();
    const mimetok::MIMETokenParser* p = id.parser();
    const uint32_t seen[8] = {id.messageStart(), id.messageEnd(), p->derResume(), p->known(),
                              p->unknown(),      p->score(),      p->warnings(),  p->attachedCollections()};
    std::copy(seen, seen + 8, facts[pass]);
    id.parser()->CloseWorkFile();
    tok[pass] = ReadAllF(id.parser()->tokPath());
    if (runs && !id.parser()->tokPath().empty()) {
      mimetok::MIMETokenParts parts(id.parser()->tokPath());
      mimetok::TokPart part;
      uint32_t count = 0;
      for (int32_t r = parts.FirstPart(&part); r == 1 && count < 10000; r = parts.NextPart(&part), ++count) {
        if (part.end < int64_t(part.start) - 1) abort();
      }
    }
    if (input) dec_fclose(input);
  }
  if (traces[0].answers != traces[1].answers || traces[0].end != traces[1].end || tok[0] != tok[1] ||
      !std::equal(facts[0], facts[0] + 8, facts[1])) {
    abort();
  }
  // A text the quick test turns away at once is no mail on the full road,
  // and the BinHex opening colon its pass gives answers the BinHex search.
  uint32_t breakColon = 0;
  const bool noField = MIMEIdentifier::NoFieldCanBeNamed(in, n, &breakColon);
  const bool uue = CUUELexer::MayFind(in, n);
  for (const bool wide : {false, true}) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (wide && !decomposer::DecHasAvx2()) continue;
#else
    if (wide) continue;
#endif
    const TextProbe probe = ProbeWholeText(in, n, wide);
    if (probe.noField != noField || probe.uueMayFind != uue || (noField && probe.breakColon != breakColon)) abort();
    if (noField && !probe.binHexMayOpen && CHQXLexer::MayFind(in, n)) abort();
  }
  if (noField) {
    for (const auto& answer : traces[0].answers) {
      if (answer.first == 2 || answer.first == 3) abort();
    }
    if (traces[0].end > 0) abort();
    if (CHQXLexer::MayFindBefore(in, breakColon) != CHQXLexer::MayFind(in, n)) abort();
  }
  dec_remove(kIdentInput);
  manager->PopIO(shared->io());
  return 0;
}
