// Arbitrary bytes as BinHex text through the text engine: the banner and
// header recognition, both forks decoded, then a walk that deletes the
// resource fork and puts back the data fork "a" as changed, so the
// section is encoded again.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.hqx", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{1, ""}};
  rebuild.script["_rsc_a.rsc"] = {ScriptStep{3, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.hqx", rebuild);
  return 0;
}
