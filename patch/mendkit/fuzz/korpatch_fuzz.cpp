// The binary patch interpreter on arbitrary patch files: the first two bytes
// give the length of a source taken from the rest of the input, the patch
// follows; both become files of a scratch directory in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "patch/mendkit/korpatch.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

std::string Scratch() {
  static std::string dir;
  if (dir.empty()) {
    dir = fuzzkit::MemoryScratch("korpatch-fuzz");
    mkdir((dir + "/src").c_str(), 0700);
    mkdir((dir + "/out").c_str(), 0700);
  }
  return dir;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t sourceSize = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  std::string dir = Scratch();
  const uint8_t* patch = data + 2 + sourceSize;
  size_t patchSize = size - 2 - sourceSize;
  Put(dir + "/p.kp", patch, patchSize);
  CKORDoduzEduly* k = CKORDoduzEdulyFactory::CreateInstance();
  if (k->OpenPatch((dir + "/p.kp").c_str()) == 0) {
    // The source under the patch's own target name.
    uint16_t length = patchSize >= 46 ? static_cast<uint16_t>(patch[44] | (patch[45] << 8)) : 0;
    if (62u + length <= patchSize && length > 0) {
      std::string name(reinterpret_cast<const char*>(patch + 62), length);
      Put(dir + "/src/" + name, data + 2, sourceSize);
      int mismatch = 0;
      k->ApplyPatch((dir + "/out").c_str(), (dir + "/src").c_str(), &mismatch);
      unlink((dir + "/src/" + name).c_str());
      unlink((dir + "/out/" + name).c_str());
    }
  }
  k->Release();
  return 0;
}
