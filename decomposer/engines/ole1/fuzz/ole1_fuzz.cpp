// Arbitrary bytes as an OLE1 package object through Process with the
// product's options, a depth-3 sink and a 1 MiB
// extraction limit: no crash, no hang, and no memory or temporary file
// left behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  const char* input = "mem://fuzz-input.bin";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  SinkSettings settings;
  settings.maxDepth = 3;
  ScriptedSink sink(settings);
  uint16_t action = 0;
  char name[kDecNameSize] = {};
  setup->host.ProcessFile(input, &sink, &action, name);

  manager->PushIO(setup->shared.io());
  if (name[0]) dec_remove(name);
  dec_remove(input);
  manager->PopIO(setup->shared.io());
  if (setup->shared.MemoryFilesLeft() != 0 || setup->shared.TempFilesLeft() != 0) abort();
  return 0;
}
