// Nested containers through the product's engines under a small walk
// budget: the first three bytes set it (bytes: 1 + 256 x the first two as a
// little-endian number; members: 1 + the third), the rest is the top-level
// file. No crash; the budget never lets more bytes or members through than
// it allows; a walk that ran out of it ends with its code; no memory or
// temporary file is left behind.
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
    shared.files()->SetMemoryBudget(65536);
    shared.files()->SetMemFileLimit(16384);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Setup* setup = new Setup();
  const uint64_t bytes = 1 + 256 * (uint64_t(data[0]) | uint64_t(data[1]) << 8);
  const uint64_t members = 1 + uint64_t(data[2]);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  const char* input = "mem://fuzz-input";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data + 3, 1, size - 3, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  Host& host = setup->host;
  host.SetLimits({bytes, members, 0});
  SinkSettings settings;
  settings.maxDepth = 16;
  ScriptedSink sink(settings);
  uint16_t action = 0;
  char name[kDecNameSize] = {};
  const DECRESULT result = host.ProcessFile(input, &sink, &action, name);
  if (host.LastBytes() > bytes || host.LastMembers() > members) abort();
  if (host.LastLimit() != DecLimit::kNone && result != CDecWalkBudget::DecLimitCode(host.LastLimit())) abort();

  manager->PushIO(setup->shared.io());
  if (name[0]) dec_remove(name);
  dec_remove(input);
  manager->PopIO(setup->shared.io());
  if (setup->shared.MemoryFilesLeft() != 0 || setup->shared.TempFilesLeft() != 0) abort();
  return 0;
}
