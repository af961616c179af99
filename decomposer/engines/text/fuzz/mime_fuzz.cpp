// Arbitrary bytes as a mail container through Process with the product's
// options (MIME and mailbox lexers on): identification, the part list,
// extraction, and a rebuild that replaces the part named "a.bin" and
// deletes the one named "b.bin". No crash, no hang, nothing left behind.
#include "decomposer/engines/common/fuzz/enginefuzz.h"

namespace {

void WriteReplacement(decfuzz::Setup& setup) {
  decfuzz::WriteHostFile(setup, "mem://fuzz-replacement", "new bytes\n", 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SinkSettings settings = decfuzz::DefaultSettings();
  settings.script["a.bin"].push_back(ScriptStep{2, "mem://fuzz-replacement"});
  settings.script["b.bin"].push_back(ScriptStep{3, ""});
  settings.renames["a.bin"] = "renamed \"a\".bin";
  // The replacement file, and nothing else, stays.
  decfuzz::ProcessBytes(data, size, "mem://fuzz-input.eml", settings, WriteReplacement, 1);
  return 0;
}
