// libFuzzer target of the embedded archive detection: any bytes as a
// memory file of the decomposer read as an executable. The answer never
// lies past the end of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/sdkio.h"
#include "decomposer/typer/embedded.h"

namespace {

// The decomposer IO of the fuzzing thread, taken down at exit.
struct Io {
  Io() {
    if (CDecSDKIO::Create(&io, CDecIOAccessManager::GetInstance()) != 0 || CFilteredIDecFiles::Create(&files) != 0)
      abort();
    io->SetFiles(files);
    if (CDecIOAccessManager::GetInstance()->PushIO(io) != 0) abort();
  }
  ~Io() {
    CDecIOAccessManager::GetInstance()->PopIO(io);
    CFilteredIDecFiles::Delete(files);
    CDecSDKIO::Delete(io);
  }
  IDecIO* io = nullptr;
  IDecFiles* files = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Io io;
  DecFile out = dec_fopen("mem://exe", "wb");
  if (!out) abort();
  if (size && dec_fwrite(data, 1, size, out) != size) abort();
  dec_fclose(out);
  DecFile in = dec_fopen("mem://exe", "rb");
  if (!in) abort();
  uint32_t start = 0;
  uint8_t sfx = 0;
  int32_t rc = decomposer::FindEmbeddedArchive(in, &start, &sfx, 0);
  if (start > size || (rc != 0 && start != 0)) abort();
  dec_fclose(in);
  dec_remove("mem://exe");
  return 0;
}
