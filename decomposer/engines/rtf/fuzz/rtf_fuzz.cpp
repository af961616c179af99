// Arbitrary bytes as an RTF document: the object scan, the encapsulated
// HTML text, then a walk that deletes child "a" and puts back "b" as
// changed, so the document is rebuilt.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.rtf", decfuzz::DefaultSettings());
  SinkSettings rebuild = decfuzz::DefaultSettings();
  rebuild.script["a"] = {ScriptStep{3, ""}};
  rebuild.script["b"] = {ScriptStep{1, ""}};
  decfuzz::ProcessBytes(data, size, "mem://fuzz-rebuild.rtf", rebuild);
  return 0;
}
