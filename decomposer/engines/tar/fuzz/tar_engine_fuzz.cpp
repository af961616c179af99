// Arbitrary bytes as a tar archive through the product's decomposer, once
// read and once rebuilt with its first members deleted and replaced.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.tar", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{3, ""}};
  rebuild.script["b"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.tar", rebuild);
  return 0;
}
