// Arbitrary bytes as a file of some format through Process with the
// product's options, a depth-3 sink and a 1 MiB extraction limit: no crash,
// no hang, and no memory or temporary file left behind. Shared by the
// engines' fuzz programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

namespace decfuzz {

struct Setup {
  HostIO shared;
  Host host;
  Setup() {
    HostOptions options;
    options.cfg = DecSourceOptionsFile();
    options.configureFiles = false;
    std::string error;
    if (!host.Start(shared, options, &error)) abort();
    host.decomposer()->SetMaxExtractSize(1 << 20);
    shared.files()->SetMemoryBudget(1 << 22);
    shared.files()->SetMemFileLimit(1 << 20);
  }
};

// Processes the bytes as the file `name` (a mem:// path); `answers` are
// the sink's scripted settings.
inline void ProcessBytes(const uint8_t* data, size_t size, const char* name, const SinkSettings& settings) {
  static Setup* setup = new Setup();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  DecFile f = dec_fopen(name, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  ScriptedSink sink(settings);
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  setup->host.ProcessFile(name, &sink, &action, replacement);

  manager->PushIO(setup->shared.io());
  if (replacement[0]) dec_remove(replacement);
  dec_remove(name);
  manager->PopIO(setup->shared.io());
  if (setup->shared.MemoryFilesLeft() != 0 || setup->shared.TempFilesLeft() != 0) abort();
}

inline SinkSettings DefaultSettings() {
  SinkSettings settings;
  settings.maxDepth = 3;
  return settings;
}

}  // namespace decfuzz
