// Arbitrary bytes as an SZDD file: expanded, the child compressed again
// (the host answers "changed"), and the rebuilt file expanded once more.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkSettings settings = decfuzz::DefaultSettings();
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.ex_", settings);
  settings.script["fuzz-input.exe"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.ex_", settings);
  return 0;
}
