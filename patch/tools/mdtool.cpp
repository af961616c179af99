// mdtool: diagnosis of micro-definitions patching (usage below).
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

#include "base/files/toolcli.h"
#include "patch/delta/kordelta.h"
#include "patch/mendkit/korpatch.h"
#include "sdk/mendkit/include/mendkit_api.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/stringconvert.h"

namespace {

constexpr char kUsage[] =
    "usage: mdtool delta vcdiff|bsdiff SRC DELTA OUT\n"
    "       mdtool korpatch PATCH SRCDIR OUTDIR\n"
    "       mdtool apply PATCHDIR SRC DST [HUBTMP]\n"
    "       mdtool crc FILE\n"
    "       mdtool --help | --version\n"
    "Diagnosis of micro-definitions patching, with the libraries of the product\n"
    "library directory.\n"
    "  delta     rebuilds OUT from SRC and a VCDIFF or bsdiff DELTA (libKorDltCl)\n"
    "  korpatch  applies one KORPATCH file to SRCDIR into OUTDIR (libmendkit)\n"
    "  apply     runs a directory of patches over SRC into DST (libmendkit)\n"
    "  crc       the file CRC of FILE, signed decimal\n"
    "Exit status: 0 done; 1 a file cannot be read, a library cannot be loaded (the\n"
    "path and why), or the patch fails (its result); 2 a usage error.\n";

constexpr kor::cli::Tool kTool{"mdtool", kUsage};

// The files and directories a command reads: 0 when all can be, else 1
// with the first failure reported.
int CheckInputs(const std::vector<std::pair<std::string, kor::cli::InputKind>>& inputs) {
  for (const auto& [path, kind] : inputs) {
    const kor::cli::Input in = kor::cli::ProbeInput(path, kind);
    if (!in.ok) return kTool.Error(path + ": " + in.cause);
  }
  return 0;
}

// Widens a command-line path for DoDelta, which takes wide strings.
std::wstring Wide(const std::string& s) {
  std::wstring w;
  cx::Util::NarrowToWide(s, w);
  return w;
}

// Both engines come from the same library through the same interface, so kind only selects the
// class id. It is settled before the inputs are probed: a wrong kind is a usage error even when
// the files are missing too.
int Delta(const std::string& kind, const std::string& src, const std::string& delta, const std::string& out) {
  _KORCXGUID clsid;
  if (kind == "vcdiff")
    clsid = KorDelta::OBJID_KorDeltaEngine;
  else if (kind == "bsdiff")
    clsid = KorDelta::OBJID_KorBSDiffEngine;
  else
    return kTool.UsageError("delta takes vcdiff or bsdiff, not '" + kind + "'");
  if (int failed = CheckInputs({{src, kor::cli::InputKind::kFile}, {delta, kor::cli::InputKind::kFile}})) return failed;
  // Declared before object, so it is destroyed after it on every return path: the object's code
  // lives in the library this module stands for.
  cx::CKorInterfaceModule module;
  // Separates the two causes in the message below: a library that did not load, or one that loaded
  // but gave no engine.
  bool loaded = false;
  cx::CKorPtr<KorDelta::IKorDelta> object;
  KORCXRESULT r = cx::CreateObject(module, loaded, "", "libKorDltCl.so", clsid, KorDelta::IID_KorDelta, object.out());
  // A success code that comes with a null object counts as a failure too.
  if (r < 0 || !object) {
    const std::string path = cx::ModulePath("", "libKorDltCl.so");
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(r));
    return kTool.Error("cannot load " + path + ": " +
                       (loaded ? std::string("it refused to create the engine (") + code + ")"
                               : cx::ModuleLoadFailure(path)));
  }
  // DoDelta takes the output before the delta, unlike the command line. The wide strings are
  // temporaries that live until the call returns, which is long enough as the result is a plain
  // number.
  int32_t result = object->DoDelta(false, nullptr, Wide(src).c_str(), Wide(out).c_str(), Wide(delta).c_str());
  object.Release();
  if (result != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result));
    return kTool.Error(out + ": DoDelta failed: " + code);
  }
  return 0;
}

// libmendkit from the product library directory, after the ownership checks.
bool LoadMendkit(cx::CDynaLib& lib) {
  std::string path = cx::ModulePath("", kMendkitLibraryName);
  if (!lib.Load(path.c_str())) {
    kTool.Error("cannot load " + path + ": " + cx::ModuleLoadFailure(path));
    return false;
  }
  return true;
}

// The two patch interfaces declare Sink with different return types, so this class and
// ApplyProgress cannot be merged.
class PrintProgress : public CKORPatchNotify {
 public:
  void Sink(unsigned int percent, int*) override { std::printf("progress %u\n", percent); }
};

// Opens the patch first and applies it only if that worked. The interpreter is released on both
// outcomes before lib goes out of scope.
int KorPatch(const std::string& patch, const std::string& src, const std::string& out) {
  if (int failed = CheckInputs({{patch, kor::cli::InputKind::kFile}, {src, kor::cli::InputKind::kDirectory}}))
    return failed;
  cx::CDynaLib lib;
  if (!LoadMendkit(lib)) return 1;
  using Create = CKORDoduzEduly* (*)();
  // The mangled form of CKORDoduzEdulyFactory::CreateInstance(). It does not encode the return
  // type, so the cast alone states it and a changed signature would not be noticed by the lookup.
  auto create = reinterpret_cast<Create>(lib.GetProcAddress("_ZN21CKORDoduzEdulyFactory14CreateInstanceEv"));
  // A missing export and a factory that returns null both end in the same message.
  CKORDoduzEduly* p = create ? create() : nullptr;
  if (!p) {
    return kTool.Error(cx::ModulePath("", kMendkitLibraryName) + ": no patch interpreter");
  }
  PrintProgress progress;
  int mismatch = 0;
  int r = p->OpenPatch(patch.c_str());
  if (r == 0) {
    p->SetNotify(&progress);
    // The output directory comes before the source here, the reverse of the command's operands.
    r = p->ApplyPatch(out.c_str(), src.c_str(), &mismatch);
  }
  eMDRESULT result = MD_OK;
  // The detailed result belongs to the object, so it has to be fetched before Release.
  p->GetPatchResult(&result);
  p->Release();
  if (r != 0) {
    return kTool.Error(patch + ": korpatch failed: result " + std::to_string(static_cast<int>(result)) +
                       (mismatch ? ", source mismatch" : ""));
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

// args holds the operands without the command word: PATCHDIR, SRC, DST and perhaps HUBTMP. main
// has checked that there are three or four, so the indexing below needs no test.
int Apply(const std::vector<std::string>& args) {
  if (int failed = CheckInputs({{args[0], kor::cli::InputKind::kDirectory}, {args[1], kor::cli::InputKind::kFileOrDirectory}}))
    return failed;
  cx::CDynaLib lib;
  if (!LoadMendkit(lib)) return 1;
  auto create = reinterpret_cast<PFN_CreateDoduzEdulication33Instance>(lib.GetProcAddress(kCreateDoduzEdulication33Name));
  CDoduzEdulication33* p = create ? create() : nullptr;
  if (!p) {
    return kTool.Error(cx::ModulePath("", kMendkitLibraryName) + ": no patch object");
  }
  ApplyProgress progress;
  // Nonzero means success here, the opposite of the interpreter calls in KorPatch. The overload
  // with a fourth path is used only when HUBTMP was given.
  int ok = args.size() == 4 ? p->ApplyPatch(args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), &progress)
                            : p->ApplyPatch(args[0].c_str(), args[1].c_str(), args[2].c_str(), &progress);
  eMDRESULT result = MD_OK;
  p->GetDetailedResult(&result);
  p->Release();
  if (!ok) {
    return kTool.Error(args[0] + ": apply failed: detailed result " + std::to_string(static_cast<int>(result)));
  }
  return 0;
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file.
int Crc(const std::string& path) {
  if (int failed = CheckInputs({{path, kor::cli::InputKind::kFile}})) return failed;
  // With O_NONBLOCK the open returns at once even if the path has become a FIFO without a writer
  // since it was probed.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kTool.FileError(path, errno);
  std::vector<unsigned char> buffer(1 << 16);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed read is saved first.
      const int error = errno;
      close(fd);
      return kTool.FileError(path, error);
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
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return kTool.UsageError("missing command");
  // Starts at 1 because the command word itself is judged at the end. A lone "-" passes as an
  // operand; a file whose name starts with a dash has to be given as "./-name".
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i].size() > 1 && args[i][0] == '-') return kTool.UnknownOption(args[i]);
  const std::string& command = args[0];
  // Gives 0 when the operand count fits. For "crc a b" there are 2 operands against a most of 1,
  // so args[2], "b", is reported as the extra one.
  auto operands = [&](size_t least, size_t most) -> int {
    if (args.size() - 1 < least) return kTool.UsageError("missing operand for '" + command + "'");
    if (args.size() - 1 > most) return kTool.UsageError("extra operand '" + args[most + 1] + "'");
    return 0;
  };
  if (command == "delta") return operands(4, 4) ? 2 : Delta(args[1], args[2], args[3], args[4]);
  if (command == "crc") return operands(1, 1) ? 2 : Crc(args[1]);
  if (command == "korpatch") return operands(3, 3) ? 2 : KorPatch(args[1], args[2], args[3]);
  // Drops the command word, so a size of 4 inside Apply means that HUBTMP is present.
  if (command == "apply") return operands(3, 4) ? 2 : Apply(std::vector<std::string>(args.begin() + 1, args.end()));
  // An empty command is allowed here: index 0 of an empty string reads as the null character, and
  // the result is "unknown command ''".
  return command[0] == '-' ? kTool.UnknownOption(command) : kTool.UsageError("unknown command '" + command + "'");
}
