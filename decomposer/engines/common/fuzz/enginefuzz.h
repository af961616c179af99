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

// Runs once on a program's host after its start: the options or files its
// runs rely on.
using Configure = void (*)(Setup&);

// The one host of a fuzz program, made and configured on first use.
inline Setup& SharedSetup(Configure configure) {
  static Setup* setup = [configure] {
    Setup* made = new Setup();
    if (configure) configure(*made);
    return made;
  }();
  return *setup;
}

// Writes `size` bytes to the host's file `name` (a mem:// path).
inline void WriteHostFile(Setup& setup, const char* name, const void* data, size_t size) {
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  DecFile f = dec_fopen(name, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup.shared.io());
}

// Processes the bytes as the file `name` (a mem:// path) with the sink's
// scripted `settings`, under the walk budget `limits` when given (else the
// options file's). Afterwards at most `memoryFilesKept` memory files
// (those `configure` made) and no temporary file may be left. The walk's
// result.
inline DECRESULT ProcessBytes(const uint8_t* data, size_t size, const char* name, const SinkSettings& settings,
                              Configure configure = nullptr, size_t memoryFilesKept = 0,
                              const DecBudgetLimits* limits = nullptr) {
  Setup& setup = SharedSetup(configure);
  WriteHostFile(setup, name, data, size);
  if (limits) setup.host.SetLimits(*limits);

  ScriptedSink sink(settings);
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  const DECRESULT result = setup.host.ProcessFile(name, &sink, &action, replacement);

  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup.shared.io());
  if (replacement[0]) dec_remove(replacement);
  dec_remove(name);
  manager->PopIO(setup.shared.io());
  if (setup.shared.MemoryFilesLeft() > memoryFilesKept || setup.shared.TempFilesLeft() != 0) abort();
  return result;
}

inline SinkSettings DefaultSettings() {
  SinkSettings settings;
  settings.maxDepth = 3;
  return settings;
}

}  // namespace decfuzz
