// Arbitrary bytes through the decomposer with the RAR engine, a 16 MiB
// member limit and a depth-4 sink: no crash, and no memory or temporary
// file left behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decomposer/codecs/ppmd7/modelbudget.h"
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
    options.maxExtract = 16 << 20;
    std::string error;
    if (!host.Start(shared, options, &error)) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  // Small PPM pools keep the runs fast (ASan poisons every freed pool);
  // larger requests fail as memory.
  DecPpmd7::SetModelBudget(16u << 20);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  const char* input = "mem://rar-extract-fuzz";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  SinkSettings settings;
  settings.maxDepth = 4;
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
