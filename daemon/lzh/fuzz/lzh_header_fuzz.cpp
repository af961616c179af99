// Opens a fuzzed archive and walks its headers, extracting what they name
// (members bounded to 1 MiB).
#include <unistd.h>

#include "daemon/lzh/fuzz/lzhfuzzio.h"
#include "daemon/lzh/lzhreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = LzhFuzzDir() + "/in.lzh";
  const std::string out = LzhFuzzDir() + "/out";
  if (!LzhFuzzWrite(archive, data, size)) return 0;
  LzhStream stream;
  stream.path = archive;
  LzhReader reader;
  reader.stream = &stream;
  reader.outputLimit = 1 << 20;
  if (LzhOpen(&reader) == 0) {
    const char* name = nullptr;
    for (int i = 0; i < 64; ++i) {
      const int32_t r = LzhExtractNext(out.c_str(), &name, &reader);
      if (r == -99 || r == -4) break;
    }
  }
  LzhClose(&reader);
  unlink(out.c_str());
  return 0;
}
