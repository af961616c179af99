// libFuzzer target for the definitions reader: any bytes given as
// "virscan1.dat" must be refused or loaded, never crash. Loaded sets are
// built into a matcher and run over the same bytes. The seeds in
// corpus/defsload_fuzz/ are small sets written by mkdefs (byte patterns, a
// SHA-256 digest, flags; never the EICAR signature, so that no test virus
// is committed).
#include <cstddef>
#include <cstdint>
#include <string>

#include "standins/engine/src/database.h"
#include "standins/engine/src/defs_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  umbr::DefsSet set;
  std::string error;
  umbr::ParseDefinitions(data, size, true, &set, &error);
  // Without the body check the fuzzer's bytes reach the record reader.
  if (umbr::ParseDefinitions(data, size, false, &set, &error)) {
    auto db = umbr::Database::Build(set);
    umbr::Scanner scanner(*db, true);
    scanner.Feed(data, size);
    scanner.Finish();
  }
  return 0;
}
