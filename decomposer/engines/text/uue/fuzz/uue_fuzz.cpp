// Arbitrary bytes as uuencoded text through the text engine: recognition,
// the section listing and decoding, then a walk that deletes section "a"
// and re-encodes section "b" (answered "changed"), rebuilding the text.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.txt", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{3, ""}};
  rebuild.script["b"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.txt", rebuild);
  return 0;
}
