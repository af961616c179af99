#include "decomposer/engines/pdf/pdfengine.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "base/platform/debugprint.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/pdf/pdfdocument.h"

using namespace decomposer;

namespace {

const uint32_t kPdfTypes[] = {31, 0};

// The folder of the running program, from the kernel's own link.
std::string PdfProgramFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string folder(path, size_t(n));
  const size_t slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// Code loaded into a daemon that runs as root: only a module that its owner
// (root or this process's user) alone can change.
bool PdfModuleTrusted(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

PDFDecomposeDocumentFn PDFDocumentEntry() {
  static std::once_flag once;
  static PDFDecomposeDocumentFn entry = nullptr;
  std::call_once(once, [] {
    // Beside the program's folder (bin/ and lib/ of a build tree; the
    // program directory and lib/ of the installed product), else the
    // product library directory.
    const std::string candidates[] = {PdfProgramFolder() + "/../lib/" + kPDFModuleName,
                                      std::string(KOR_PRODUCT_LIB_DIR) + "/" + kPDFModuleName};
    std::string reasons;
    for (const std::string& path : candidates) {
      if (path[0] != '/') continue;
      if (!PdfModuleTrusted(path)) {
        reasons += " " + path + ": missing, or writable by others than its owner;";
        continue;
      }
      // Loaded for the life of the process: its code may still be on the
      // stacks of other decomposers. The module itself is bound at once
      // (linked with -z now: a symbol the program lacks fails here, not
      // in a call); poppler's own calls bind as they are first made.
      void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (!module) {
        const char* why = dlerror();
        reasons += std::string(" ") + (why ? why : path.c_str()) + ";";
        continue;
      }
      entry = reinterpret_cast<PDFDecomposeDocumentFn>(dlsym(module, kPDFDocumentEntryName));
      if (entry) return;
      reasons += " " + path + ": no entry;";
      dlclose(module);
    }
    HostDebugPrint(("PDF engine: the document module cannot be loaded:" + reasons).c_str());
  });
  return entry;
}

DecEngineGlobals& PDFGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

DECRESULT CPDFEngine::AbortProcess(uint8_t flag) {
  PDFGlobals().abort = flag;
  return 0;
}

DECRESULT CPDFEngine::SetMaxExtractSize(int64_t limit) {
  PDFGlobals().sizeLimit = DecStoredSizeLimit(DecSizeFamily::k32, limit);
  return 0;
}

DECRESULT CPDFEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  if (list) {
    list[0] = 31;
    *count = 1;
  } else {
    *count = 0;
  }
  return 0;
}

bool CPDFEngine::TurnsDown(IDecContainerObjectEx*, int64_t type) { return DecTypedAsNoneOf(type, kPdfTypes); }

DECRESULT CPDFEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume)
    return DecErr(DECERR_INVALID_PARAMS);
  uint8_t mine = 1;
  if (DecIsObjectOfType(object, kPdfTypes, &mine) >= 0 && !mine) {
    *handled = 0;
    *resume = 1;
    return 0;
  }
  const PDFDecomposeDocumentFn document = PDFDocumentEntry();
  if (!document) {
    *handled = 0;
    *resume = 1;
    return DecErr(DECERR_ENGINE_NOT_SUPPORTED);
  }
  return document(this, decomposer, object, sink, action, name, handled, resume);
}

DECRESULT DecNewPDFEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CPDFEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeletePDFEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
