// korcfgpop: seeds the configuration database from a settings file while
// the configuration service is stopped.
//
// A settings file that cannot be read (missing, unreadable, a directory, a
// FIFO or device) is reported with its cause in words and ends the run with
// status -1 before the database is opened, so nothing is written; a file with
// bad lines still has its good lines applied and saved, and ends with -1 too.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files/toolcli.h"
#include "base/registry/registry.h"
#include "config/configdb.h"
#include "config/korcfgpop/settingsimport.h"

namespace {

constexpr const char* kProgram = "korcfgpop";
constexpr int kFailed = -1;

void PrintUsage(const char* program) {
  std::string text = std::string(program) + ": Settings population utility for Korvalis AntiVirus\nUsage: " + program +
                     " <settings file to import>\n\n";
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

constexpr char kExitStatus[] =
    "Exit status: 0 the settings were imported into the database; 247 (1015) they\n"
    "were imported into a new, empty database; 255 (-1) a usage error, the\n"
    "configuration service is running, the settings file cannot be read or has\n"
    "bad lines (each reported; the good ones are applied); 241 (1009) the database\n"
    "and every copy of it are damaged (each named; nothing is written); any other\n"
    "value: the database could not be opened or saved (its result code, modulo 256).\n";

// True when something answers as the configuration service.
bool ServiceActive() {
  char name[1024];
  return RegEnumKeyUtf8(HKEY_LOCAL_MACHINE, 0, name, sizeof(name)) != LONG(ERROR_REGISTRY_IO_FAILED);
}

// The settings file opened for reading, or null with the message written.
FILE* OpenSettingsFile(const char* path) {
  const kor::cli::Input in = kor::cli::ProbeInput(path, kor::cli::InputKind::kFile);
  FILE* file = in.ok ? fopen(path, "re") : nullptr;
  if (file) return file;
  const int error = in.ok ? errno : in.error;
  std::string text = std::string("Error opening input file ") + path + ": ";
  text += error ? std::to_string(error) + " (" + strerror(error) + ")" : in.cause;
  fputs((text + "\n").c_str(), stderr);
  return nullptr;
}

// Names every file the load refused and why, and the copy it took instead.
void ReportLoad(LONG opened) {
  const DbLoadReport& report = DbLastLoadReport();
  if (opened == 0 && report.loadedCopy.empty()) return;
  if (opened == LONG(ERROR_REGISTRY_CORRUPT)) return;  // a first import: nothing to load yet
  for (const auto& refusal : report.refused) {
    if (refusal.missing && opened == 0) continue;
    fprintf(stderr, "%s: settings file %s refused: %s\n", kProgram, refusal.file.c_str(), refusal.cause.c_str());
  }
  if (!report.setAside.empty())
    fprintf(stderr, "%s: the damaged settings database is kept as %s\n", kProgram, report.setAside.c_str());
  if (!report.loadedCopy.empty())
    fprintf(stderr, "%s: loaded the newest good copy %s in place of the settings database\n", kProgram,
            report.loadedCopy.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  const char* program = argc > 0 && argv[0] ? argv[0] : kProgram;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    PrintUsage(program);
    fputs(kExitStatus, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s (%s) %s\n", kProgram, kor::cli::kProductName, kor::cli::kProductVersion);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    PrintUsage(program);
    return kFailed;
  }
  if (ServiceActive()) {
    fprintf(stderr, "Korvalis configuration service is active,\nplease shut it down before running %s\n", kProgram);
    return kFailed;
  }
  const char* path = argv[1];
  FILE* file = OpenSettingsFile(path);
  if (!file) return kFailed;
  LONG opened = DbOpenDatabase();
  ReportLoad(opened);
  if (opened != 0 && opened != LONG(ERROR_REGISTRY_CORRUPT)) {
    fprintf(stderr, "Error opening settings database: %ld\n", static_cast<long>(opened));
    fclose(file);
    return opened;
  }
  bool bad = false;
  {
    SettingsImport import(stdout, stderr);
    import.ReadFile(file);
    import.CloseCurrentKey();
    if (import.readError()) {
      fprintf(stderr, "Error reading input file %s: %d (%s)\n", path, import.readError(), strerror(import.readError()));
    }
    bad = import.errors() != 0 || import.readError() != 0;
  }
  // The import is only as good as its save: a failure is not success.
  LONG saved = DbCloseDatabase(true);
  fclose(file);
  if (saved != 0 && saved != -1) {
    fprintf(stderr, "Error saving settings database: %ld\n", static_cast<long>(saved));
    return saved;
  }
  return bad ? kFailed : opened;
}
