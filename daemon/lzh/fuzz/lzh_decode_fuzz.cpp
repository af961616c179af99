// One member of fuzzed packed data through the reader's bit input and
// decoders: the first byte picks the method (the LArc ones among them), the
// next two the declared size (bounded to 1 MiB).
#include <unistd.h>

#include <string>

#include "daemon/lzh/fuzz/lzhfuzzio.h"
#include "daemon/lzh/lzhreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"-lzs-", "-lz5-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh0-"};
  if (size < 3 || size > 65536) return 0;
  const std::string method = kMethods[data[0] % 8];
  const uint32_t declared = (uint32_t(data[1]) | uint32_t(data[2]) << 8) * 16u;
  const uint32_t packed = uint32_t(size - 3);
  // A level-0 header with the name "m" in front of the data.
  std::string h = "..";
  h += method;
  for (uint32_t v : {packed, declared, 0u})
    for (int i = 0; i < 4; ++i) h += char(v >> (8 * i));
  h += std::string("\x20\x00\x01m\x00\x00", 6);
  h[0] = char(h.size() - 2);
  uint8_t sum = 0;
  for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + uint8_t(h[i]));
  h[1] = char(sum);
  h.append(reinterpret_cast<const char*>(data + 3), packed);
  const std::string archive = LzhFuzzDir() + "/member.lzh";
  const std::string out = LzhFuzzDir() + "/member.out";
  if (!LzhFuzzWrite(archive, reinterpret_cast<const uint8_t*>(h.data()), h.size())) return 0;
  LzhStream stream;
  stream.path = archive;
  LzhReader reader;
  reader.stream = &stream;
  reader.outputLimit = 1 << 20;
  if (LzhOpen(&reader) == 0) {
    const char* name = nullptr;
    LzhExtractNext(out.c_str(), &name, &reader);
  }
  LzhClose(&reader);
  unlink(out.c_str());
  return 0;
}
