// Arbitrary bytes as BinHex text through the text engine: the banner and
// header recognition, both forks decoded, then a walk that deletes the
// resource fork and puts back the data fork "a" as changed, so the
// section is encoded again. A text the BinHex search turns away is one
// the lexer, fed it byte by byte, never reads a header in.
#include <cstdlib>

#include "decomposer/engines/common/fuzz/enginefuzz.h"
#include "decomposer/engines/text/binhex/hqxlexer.h"

namespace {

// As the text engine answers for a text read whole without feeding the
// lexer: "more" to every byte up to the cap, "not mine" to the byte after
// it, and "not mine" at the end.
void CheckTurnedAway(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFEu) return;
  const uint32_t cap = CHQXLexer::ScanCap(nullptr, 0);
  const uint32_t reach = cap != 0 && size > cap ? cap + 1 : uint32_t(size);
  if (CHQXLexer::MayFind(data, reach)) return;
  CHQXLexer lexer(0);
  if (!lexer.Init(nullptr, nullptr, nullptr, nullptr)) abort();
  for (uint32_t i = 0; i < reach; ++i) {
    if (lexer.ScanByte(data[i]) != (cap != 0 && i == cap ? 0 : 1)) abort();
  }
  if (reach == size && lexer.EndOfInput(reach) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckTurnedAway(data, size);
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.hqx", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{1, ""}};
  rebuild.script["_rsc_a.rsc"] = {ScriptStep{3, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.hqx", rebuild);
  return 0;
}
