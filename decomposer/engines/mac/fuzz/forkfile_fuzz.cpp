// Arbitrary bytes as an AppleSingle and as a MacBinary file through the
// product's decomposer: read, then rebuilt with the data fork replaced
// and the resource fork deleted, and the rebuilt file read again.
#include <string>

#include "decomposer/engines/common/fuzz/enginefuzz.h"

namespace {

void Configure(decfuzz::Setup& setup) {
  static const char kReplacement[] = "replacement bytes";
  decfuzz::WriteHostFile(setup, "mem://fork-replacement", kReplacement, sizeof kReplacement - 1);
}

// Both fork names follow the file's own name: the script answers the
// names the test seeds use, the deletion every resource fork of theirs.
SinkSettings Rebuild() {
  SinkSettings settings = decfuzz::DefaultSettings();
  for (const char* name : {"a", "n", "NONAME", "x"}) {
    settings.script[name] = {ScriptStep{2, "mem://fork-replacement"}};
    settings.script[std::string("_rsc_") + name + ".rsc"] = {ScriptStep{3, ""}};
  }
  return settings;
}

// The rebuild, and the rebuilt file read again by the same engine.
void RebuildAndReread(const uint8_t* data, size_t size, const char* name) {
  decfuzz::Setup& setup = decfuzz::SharedSetup(Configure);
  decfuzz::WriteHostFile(setup, name, data, size);
  ScriptedSink sink(Rebuild());
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  setup.host.ProcessFile(name, &sink, &action, replacement);
  char again[kDecNameSize] = {};
  if (replacement[0]) {
    ScriptedSink reader(decfuzz::DefaultSettings());
    uint16_t readAction = 0;
    setup.host.ProcessFile(replacement, &reader, &readAction, again);
  }
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  for (const char* path : {static_cast<const char*>(replacement), static_cast<const char*>(again), name})
    if (path[0]) dec_remove(path);
  manager->PopIO(setup.shared.io());
  if (setup.shared.MemoryFilesLeft() > 1 || setup.shared.TempFilesLeft() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* name : {"mem://fuzz-input.as", "mem://fuzz-input.bin"}) {
    decfuzz::ProcessBytes(data, size, name, decfuzz::DefaultSettings(), Configure, 1);
    RebuildAndReread(data, size, name);
  }
  return 0;
}
