// Arbitrary bytes as a memory file through the decomposer whose engine 0
// is the identification, in modes 1, 3 (deep scans of 64 KiB) and 4: no
// crash, no read past the data, and no memory file left behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "decomposer/core/decomposer.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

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
    shared.files()->SetMemoryBudget(1 << 20);
    host.decomposer()->SetOption(kOptDeepIdBufferSize, 65536);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  const char* input = "mem://identify-input";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  for (uint32_t mode : {1u, 3u, 4u}) {
    setup->host.decomposer()->SetOption(kOptIdentificationMode, mode);
    CDecEventSink sink;
    uint16_t action = 0;
    char name[kDecNameSize] = {};
    setup->host.ProcessFile(input, &sink, &action, name);
  }

  manager->PushIO(setup->shared.io());
  dec_remove(input);
  manager->PopIO(setup->shared.io());
  if (setup->shared.MemoryFilesLeft() != 0) abort();
  return 0;
}
