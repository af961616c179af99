// Loads a fuzzed guard file with the in-memory ini reader and looks up every
// section it found.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "definitions/iniparser.h"
#include "testkit/fuzz/memoryscratch.h"

namespace {

const std::string& ScratchFile() {
  // Made once per process; later inputs reuse the same path and overwrite the file.
  static const std::string path = [] {
    std::string name = fuzzkit::MemoryScratch("iniparser_fuzz") + "/scratch";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return name;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FILE* out = fopen(ScratchFile().c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(bytes, 1, size, out);
  fclose(out);
  // A new parser for each input matters because Load adds to the sections already held.
  defcompat::IniParser parser(ScratchFile());
  parser.Load();
  std::vector<std::string> values;
  for (const std::string& section : parser.GetSectionNames()) {
    // GetValues appends, so values grows over the whole loop. Its content is not checked; the
    // lookups are run for their own sake.
    parser.GetValues(section, "sha256", &values);
    parser.GetValues(section, "size", &values);
  }
  return 0;
}
