// Arbitrary bytes as a TNEF stream: both groupings, the property walk, and
// the rewrite (attachment "a" deleted, "b" and the message body put back
// as changed, so the stream is written again).
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.dat", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{3, ""}};
  rebuild.script["b"] = {ScriptStep{1, ""}};
  rebuild.script["Message"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.dat", rebuild);
  return 0;
}
