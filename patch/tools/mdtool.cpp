// mdtool: diagnosis of micro-definitions patching.
//   mdtool delta vcdiff|bsdiff SRC DELTA OUT   rebuild OUT through libKorDltCl
//   mdtool crc FILE                             the file CRC, signed decimal
// libKorDltCl (and the libfoundry it loads) come from the product library
// directory, under the loader's ownership checks.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "patch/delta/kordelta.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/stringconvert.h"

namespace {

int Usage() {
  std::cerr << "usage: mdtool delta vcdiff|bsdiff SRC DELTA OUT\n"
               "       mdtool crc FILE\n";
  return 2;
}

std::wstring Wide(const std::string& s) {
  std::wstring w;
  cx::Util::NarrowToWide(s, w);
  return w;
}

int Delta(const std::string& kind, const std::string& src, const std::string& delta, const std::string& out) {
  _KORCXGUID clsid;
  if (kind == "vcdiff")
    clsid = KorDelta::OBJID_KorDeltaEngine;
  else if (kind == "bsdiff")
    clsid = KorDelta::OBJID_KorBSDiffEngine;
  else
    return Usage();
  cx::CKorInterfaceModule module;
  bool loaded = false;
  cx::CKorPtr<KorDelta::IKorDelta> object;
  KORCXRESULT r = cx::CreateObject(module, loaded, "", "libKorDltCl.so", clsid, KorDelta::IID_KorDelta, object.out());
  if (r < 0 || !object) {
    std::fprintf(stderr, "mdtool: cannot load libKorDltCl.so (0x%08x)\n", static_cast<unsigned>(r));
    return 1;
  }
  int32_t result = object->DoDelta(false, nullptr, Wide(src).c_str(), Wide(out).c_str(), Wide(delta).c_str());
  object.Release();
  if (result != 0) {
    std::fprintf(stderr, "mdtool: DoDelta failed: 0x%08x\n", static_cast<unsigned>(result));
    return 1;
  }
  return 0;
}

int Crc(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "mdtool: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<unsigned char> buffer(1 << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "mdtool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      close(fd);
      return 1;
    }
    if (n == 0) break;
    crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
  }
  close(fd);
  // The file CRC runs from all ones without the final inversion.
  uint32_t fileCrc = ~static_cast<uint32_t>(crc);
  std::printf("%d\n", static_cast<int32_t>(fileCrc));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "delta") return Delta(args[1], args[2], args[3], args[4]);
  if (args.size() == 2 && args[0] == "crc") return Crc(args[1]);
  return Usage();
}
