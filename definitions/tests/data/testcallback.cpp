// A definitions set's update callback for the tests: each call appends one
// line "pid|set directory|flag|type|location" to /run/defcallback.log.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

uint32_t Record(const char* dir, int flag, const char* type, int location) {
  FILE* log = fopen("/run/defcallback.log", "ae");
  if (log == nullptr) return 32;
  fprintf(log, "%d|%s|%d|%s|%d\n", static_cast<int>(getpid()), dir != nullptr ? dir : "", flag,
          type != nullptr ? type : "", location);
  fclose(log);
  return 0;
}

}  // namespace

extern "C" uint32_t TestUpdate(const char* dir, int flag, int, const char* type, int location, int, int) {
  return Record(dir, flag, type, location);
}

// Asks for a restart: a success kind, the next entry still runs.
extern "C" uint32_t TestReboot(const char* dir, int flag, int, const char* type, int location, int, int) {
  Record(dir, flag, type, location);
  return 6;
}

// Refuses the set (DU_E_CATALOG_CALLBACK_ABORT).
extern "C" uint32_t TestAbort(const char* dir, int flag, int, const char* type, int location, int, int) {
  Record(dir, flag, type, location);
  return 60;
}
