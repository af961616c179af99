// Arbitrary bytes as a mail container through Process with the product's
// options (MIME and mailbox lexers on): identification, the part list,
// extraction, and a rebuild that replaces the part named "a.bin" and
// deletes the one named "b.bin". No crash, no hang, nothing left behind.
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
    CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
    manager->PushIO(shared.io());
    DecFile f = dec_fopen("mem://fuzz-replacement", "wb");
    if (!f) abort();
    dec_fwrite("new bytes\n", 1, 10, f);
    dec_fclose(f);
    manager->PopIO(shared.io());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(setup->shared.io());
  const char* input = "mem://fuzz-input.eml";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  manager->PopIO(setup->shared.io());

  SinkSettings settings;
  settings.maxDepth = 3;
  settings.script["a.bin"].push_back(ScriptStep{2, "mem://fuzz-replacement"});
  settings.script["b.bin"].push_back(ScriptStep{3, ""});
  settings.renames["a.bin"] = "renamed \"a\".bin";
  ScriptedSink sink(settings);
  uint16_t action = 0;
  char name[kDecNameSize] = {};
  setup->host.ProcessFile(input, &sink, &action, name);

  manager->PushIO(setup->shared.io());
  if (name[0]) dec_remove(name);
  dec_remove(input);
  manager->PopIO(setup->shared.io());
  // The replacement file and nothing else stays.
  if (setup->shared.MemoryFilesLeft() > 1 || setup->shared.TempFilesLeft() != 0) abort();
  return 0;
}
