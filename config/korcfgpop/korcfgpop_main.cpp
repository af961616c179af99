// korcfgpop: seeds the configuration database from a settings file while
// the configuration service is stopped.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>

#include "base/registry/registry.h"
#include "config/configdb.h"
#include "config/korcfgpop/settingsimport.h"

namespace {

constexpr const char* kProgram = "korcfgpop";

void PrintUsage(const char* program) {
  std::string text = std::string(program) + ": Settings popoulation utility for Korvalis AntiVirus\nUsage: " + program +
                     " <settings file to import>\n\n";
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

// True when something answers as the configuration service.
bool ServiceActive() {
  char name[1024];
  return RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, 0, name, sizeof(name)) != LONG(ERROR_REGISTRY_IO_FAILED);
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  if (argc != 2 || argv[1][0] == '\0') {
    PrintUsage(argc > 0 && argv[0] ? argv[0] : kProgram);
    return -1;
  }
  if (ServiceActive()) {
    fprintf(stderr, "Korvalis configuration service is active,\nplease shut it down before running %s\n", kProgram);
    return -1;
  }
  LONG opened = DbOpenDatabase();
  if (opened != 0 && opened != LONG(ERROR_REGISTRY_CORRUPT)) {
    fprintf(stderr, "Error opening settings database: %ld\n", static_cast<long>(opened));
    return opened;
  }
  const char* path = argv[1];
  FILE* file = fopen(path, "re");
  {
    SettingsImport import(stdout, stderr);
    if (!file) {
      int error = errno;
      std::string text = std::string("Error opening input file ") + path + ": " + std::to_string(error) + "\n";
      fputs(text.c_str(), stderr);
    } else {
      import.ReadFile(file);
    }
    import.CloseCurrentKey();
  }
  // The import is only as good as its save: a failure is not success.
  LONG saved = DbCloseDatabase(true);
  if (file) fclose(file);
  if (saved != 0 && saved != -1) {
    fprintf(stderr, "Error saving settings database: %ld\n", static_cast<long>(saved));
    return saved;
  }
  return opened;
}
