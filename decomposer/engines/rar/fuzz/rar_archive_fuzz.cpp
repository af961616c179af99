// Arbitrary bytes opened as a RAR archive and listed entry by entry (each
// skipped): no crash, bounded work.
#include <cstdint>
#include <cstdlib>

#include "decomposer/engines/rar/rarhandle.h"
#include "decomposer/codecs/ppmd7/modelbudget.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostIO* shared = new HostIO();
  // Small PPM pools keep the runs fast (ASan poisons every freed pool);
  // larger requests fail as memory.
  DecPpmd7::SetModelBudget(16u << 20);
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  manager->PushIO(shared->io());
  const char* input = "mem://rar-archive-fuzz";
  DecFile f = dec_fopen(input, "wb");
  if (!f) abort();
  dec_fwrite(data, 1, size, f);
  dec_fclose(f);
  int result = 0;
  DecRarEngine::ExtractLimits limits;
  limits.sizeLimit = 1 << 20;
  auto handle = DecRarEngine::OpenArchive(input, 0, limits, &result);
  if (handle) {
    DecRarEngine::EntryInfo info;
    for (int i = 0; i < 10000; ++i) {
      int code = DecRarEngine::ReadEntryHeader(handle.get(), &info);
      if (code == DecRarEngine::kLibSkipped) continue;
      if (code != DecRarEngine::kLibOk) break;
      if (DecRarEngine::ProcessEntry(handle.get(), DecRarEngine::kOpSkip, nullptr) == DecRarEngine::kLibOpen) break;
    }
    DecRarEngine::CloseArchive(std::move(handle));
  }
  dec_remove(input);
  manager->PopIO(shared->io());
  return 0;
}
