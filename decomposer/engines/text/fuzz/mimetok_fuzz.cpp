// The MIME tokenizer and token machine on arbitrary bytes, the first byte
// choosing the switches: tokens alone under given modes, or whole passes
// with fuzzy headers, a small ".tok" cap, few boundaries kept and the
// minimum scan offset. The records never pass the cap; nothing is left.
// The parts, the layout and the header edits are read back from the
// records, and from the raw bytes taken as a record file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/engines/text/mime/mimetokparts.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

// Everything a reader asks of a record file.
void ReadTokPartsF(const std::string& path) {
  mimetok::MIMETokenParts parts(path);
  mimetok::TokPart part;
  const std::string name = "n\"e\r\nw", type = "application/x";
  uint32_t count = 0;
  for (int32_t r = parts.FirstPart(&part); r == 1 && count < 10000; r = parts.NextPart(&part), ++count) {
    if (part.end < int64_t(part.start) - 1) abort();
    std::vector<mimetok::TokHeaderEdit> edits;
    parts.RewriteHeaders(part, &name, count % 2 ? &type : nullptr, "\r\n", &edits);
    for (const mimetok::TokHeaderEdit& edit : edits) {
      if (edit.end + 1 < edit.start) abort();
    }
  }
  mimetok::TokLayout piece;
  count = 0;
  for (int32_t r = parts.FirstForRewrite(&piece); r == 0 && count < 10000; r = parts.NextForRewrite(&piece), ++count) {
    if (piece.end < int64_t(piece.start)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  mimetok::TokenOptions options;
  options.fuzzy = mode & 0x01;
  options.minScanBytes = (mode & 0x02) ? 64 : 0;
  options.tokLimit = (mode & 0x04) ? 4096 : 1u << 20;
  options.maxBoundaries = (mode & 0x08) ? 2 : 1024;
  options.translateNull = (mode & 0x10) ? 0 : '.';
  options.enhancedTextId = (mode & 0x20) ? 4 : 0;
  {
    mimetok::MIMETokenParser parser(
        options,
        [](std::string* path) {
          *path = "mem://tokfuzz.tok";
          return true;
        },
        nullptr, nullptr);
    if (mode & 0x40) {
      // Tokens alone, under fixed modes.
      parser.tapOnly = true;
      parser.headerMode = mode & 0x80;
      parser.structured = true;
      parser.comments = true;
      uint64_t total = 0;
      parser.tap = [&](uint32_t code, const char* text, uint32_t length, uint32_t, uint32_t) {
        if (code > 11 || length > 8192 || (length && !text)) abort();
        total += length;
      };
      mimetok::MIMETokenizer tokenizer(&parser, 0);
      for (size_t i = 0; i < n; ++i) {
        if (tokenizer.ScanByte(in[i]) < 0) abort();
      }
      tokenizer.EndOfInput(uint32_t(n));
      DecFile raw = dec_fopen("mem://tokfuzz-raw.tok", "wb");
      if (raw) {
        dec_fwrite(in, 1, n, raw);
        dec_fclose(raw);
        ReadTokPartsF("mem://tokfuzz-raw.tok");
        dec_remove("mem://tokfuzz-raw.tok");
      }
    } else {
      DecFile f = dec_fopen("mem://tokfuzz-input", "wb");
      if (f) {
        dec_fwrite(in, 1, n, f);
        dec_fclose(f);
      }
      DecFile source = dec_fopen("mem://tokfuzz-input", "rb");
      if (source) {
        mimetok::MIMETokenizer tokenizer(&parser, (mode & 0x80) ? 256 : 0);
        mimetok::RunTokenPass(source, 0, uint32_t(n), &tokenizer);
        dec_fclose(source);
      }
      parser.CloseWorkFile();
      if (parser.tokBytes() > options.tokLimit) abort();
      if (!parser.tokPath().empty()) ReadTokPartsF(parser.tokPath());
      dec_remove("mem://tokfuzz-input");
    }
  }
  manager->PopIO(shared->io());
  return 0;
}
