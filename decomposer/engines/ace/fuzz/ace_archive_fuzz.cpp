// Recognises a fuzzed ACE archive and runs its extraction pass, every
// member written to a memory file.
#include <string>

#include "decomposer/engines/ace/aceextract.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

namespace {

// The static initialiser runs once, so the I/O is pushed a single time however many inputs the
// process runs.
void SetUpIO() {
  static HostIO* io = [] {
    auto* shared = new HostIO();
    CDecIOAccessManager::GetInstance()->PushIO(shared->io());
    return shared;
  }();
  (void)io;
}

int32_t BeforeF(void*, const KorACE::FileInfo&, bool* extract, std::string* output) {
  *extract = true;
  *output = "mem://member";
  return 0;
}

int32_t AfterF(void*, int32_t, bool*) {
  // Members all go to the same path, so each is removed before the next is written.
  dec_remove("mem://member");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpIO();
  DecFile f = dec_fopen("mem://archive", "wb");
  if (!f) return 0;
  bool ok = size == 0 || dec_fwrite(data, 1, size, f) == size;
  if (dec_fclose(f) != 0 || !ok) return 0;
  {
    // The block ends the archive object's life before its file is removed below.
    KorACE::CACEArchive archive("mem://archive");
    int32_t code = 0;
    if (archive.IsACE(&code)) {
      KorACE::AceLimits limits;
      // At 1 MiB a member, a small input cannot fill the memory file without bound.
      limits.maxExtract = 1 << 20;
      archive.Extract(nullptr, limits, BeforeF, AfterF);
    }
  }
  dec_remove("mem://archive");
  return 0;
}
