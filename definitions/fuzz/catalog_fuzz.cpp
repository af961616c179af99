// Runs a fuzzed catalog.dat through the section reader, the catalog walk and
// the authenticity check without signatures (with a fixed guard file), in a
// private set directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "definitions/defutils.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

const std::string& SetDir() {
  // The initialiser runs once per process, so the guard, signature and data files are shared by
  // all inputs and catalog.dat alone is rewritten.
  static const std::string dir = [] {
    const std::string made = fuzzkit::MemoryScratch("catalog_fuzz");
    FILE* guard = fopen((made + "/defs.grd").c_str(), "wb");
    if (guard != nullptr) {
      // The two digits can't equal the 64 of a SHA-256 text, so a comparison for virscan1.dat ends
      // in a mismatch.
      fputs("[File-virscan1.dat]\nSHA256=00\n", guard);
      fclose(guard);
    }
    FILE* sig = fopen((made + "/defs.sig").c_str(), "wb");
    if (sig != nullptr) fclose(sig);
    FILE* defs = fopen((made + "/virscan1.dat").c_str(), "wb");
    if (defs != nullptr) fclose(defs);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string& dir = SetDir();
  // "wb" cuts the file to zero first, so no tail of a longer earlier input remains.
  FILE* out = fopen((dir + "/catalog.dat").c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(bytes, 1, size, out);
  fclose(out);
  // A new object for each input keeps member state from passing between runs.
  CDefUtils utils("/nonexistent/defutils.conf");
  char* lines = nullptr;
  if (utils.ReadCatalogSection((dir + "/catalog.dat").c_str(), "Binary Hub Files - Common", &lines) == DU_S_OK)
    free(lines);
  char missing[kDuPathSize] = "";
  utils.ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir.c_str(), "Files", missing);
  bool trusted = false;
  utils.IsAuthenticDefs(dir.c_str(), &trusted, 0);
  return 0;
}
