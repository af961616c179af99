// mdtool: diagnosis of micro-definitions patching.
//   mdtool delta vcdiff|bsdiff SRC DELTA OUT   rebuild OUT through libKorDltCl
//   mdtool korpatch PATCH SRCDIR OUTDIR         apply one KORPATCH file
//   mdtool apply PATCHDIR SRC DST [HUBTMP]      run a patch directory
//   mdtool crc FILE                             the file CRC, signed decimal
// libmendkit and libKorDltCl (and the libfoundry it loads) come from the
// product library directory, under the loader's ownership checks.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "patch/delta/kordelta.h"
#include "patch/mendkit/korpatch.h"
#include "sdk/mendkit/include/mendkit_api.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/stringconvert.h"

namespace {

int Usage() {
  std::cerr << "usage: mdtool delta vcdiff|bsdiff SRC DELTA OUT\n"
               "       mdtool korpatch PATCH SRCDIR OUTDIR\n"
               "       mdtool apply PATCHDIR SRC DST [HUBTMP]\n"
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

// libmendkit from the product library directory, after the ownership checks.
bool LoadMendkit(cx::CDynaLib& lib) {
  std::string path = cx::ModulePath("", kMendkitLibraryName);
  if (!lib.Load(path.c_str())) {
    std::fprintf(stderr, "mdtool: cannot load %s\n", path.c_str());
    return false;
  }
  return true;
}

class PrintProgress : public CKORPatchNotify {
 public:
  void Sink(unsigned int percent, int*) override { std::printf("progress %u\n", percent); }
};

int KorPatch(const std::string& patch, const std::string& src, const std::string& out) {
  cx::CDynaLib lib;
  if (!LoadMendkit(lib)) return 1;
  using Create = CKORDoduzEduly* (*)();
  auto create = reinterpret_cast<Create>(lib.GetProcAddress("_ZN21CKORDoduzEdulyFactory14CreateInstanceEv"));
  CKORDoduzEduly* p = create ? create() : nullptr;
  if (!p) {
    std::fprintf(stderr, "mdtool: no interpreter\n");
    return 1;
  }
  PrintProgress progress;
  int mismatch = 0;
  int r = p->OpenPatch(patch.c_str());
  if (r == 0) {
    p->SetNotify(&progress);
    r = p->ApplyPatch(out.c_str(), src.c_str(), &mismatch);
  }
  eMDRESULT result = MD_OK;
  p->GetPatchResult(&result);
  p->Release();
  if (r != 0) {
    std::fprintf(stderr, "mdtool: korpatch failed: result %d%s\n", static_cast<int>(result),
                 mismatch ? ", source mismatch" : "");
    return 1;
  }
  return 0;
}

class ApplyProgress : public CDoduzEdulicationNotify {
 public:
  int Sink(uint32_t percent, int*) override {
    std::printf("progress %u\n", percent);
    return 0;
  }
};

int Apply(const std::vector<std::string>& args) {
  cx::CDynaLib lib;
  if (!LoadMendkit(lib)) return 1;
  auto create = reinterpret_cast<PFN_CreateDoduzEdulication33Instance>(lib.GetProcAddress(kCreateDoduzEdulication33Name));
  CDoduzEdulication33* p = create ? create() : nullptr;
  if (!p) {
    std::fprintf(stderr, "mdtool: no patch object\n");
    return 1;
  }
  ApplyProgress progress;
  int ok = args.size() == 4 ? p->ApplyPatch(args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), &progress)
                            : p->ApplyPatch(args[0].c_str(), args[1].c_str(), args[2].c_str(), &progress);
  eMDRESULT result = MD_OK;
  p->GetDetailedResult(&result);
  p->Release();
  if (!ok) {
    std::fprintf(stderr, "mdtool: apply failed: detailed result %d\n", static_cast<int>(result));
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
  if (args.size() == 4 && args[0] == "korpatch") return KorPatch(args[1], args[2], args[3]);
  if ((args.size() == 4 || args.size() == 5) && args[0] == "apply")
    return Apply(std::vector<std::string>(args.begin() + 1, args.end()));
  return Usage();
}
