#include "decomposer/tools/deccommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "decomposer/io/deccalls.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "decomposer/tools/signalcleanup.h"

namespace {

bool ParseUnsigned(const char* text, uint64_t max, uint64_t* out) {
  if (!text || !*text || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Prints every open and remove that reaches the file system.
class TraceFilter : public CIOFilter {
 public:
  DecFile fopen(IIOFilter* next, const char* path, const char* mode) override {
    DecFile f = CIOFilter::fopen(next, path, mode);
    printf("dec_fopen %s %s -> %s\n", Printable(path ? path : "").c_str(), mode ? mode : "", f ? "ok" : "failed");
    return f;
  }
  int remove(IIOFilter* next, const char* path) override {
    int r = CIOFilter::remove(next, path);
    printf("dec_remove %s -> %d\n", Printable(path ? path : "").c_str(), r);
    return r;
  }
};

struct CommandLine {
  HostOptions host;
  SinkSettings sink;
  std::string output;
  std::string file;
};

// Parses the options every walking command shares, and -o; 2 on a usage
// error.
int Parse(int argc, char** argv, CommandLine* line) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    uint64_t n = 0;
    if (a == "--toy") {
      line->host.toy = true;
    } else if (a == "--cfg") {
      if (!value(&v)) return 2;
      line->host.cfg = v;
    } else if (a == "--mode") {
      if (!value(&v) || !ParseUnsigned(v, UINT32_MAX, &n)) return 2;
      line->host.mode = int64_t(n);
    } else if (a == "--opt") {
      if (!value(&v)) return 2;
      const char* eq = strchr(v, '=');
      uint64_t id = 0;
      if (!eq || !ParseUnsigned(std::string(v, eq).c_str(), UINT32_MAX, &id)) return 2;
      char* end = nullptr;
      errno = 0;
      long long value64 = strtoll(eq + 1, &end, 0);
      if (errno || *end || eq[1] == 0 || value64 < INT32_MIN || value64 > int64_t(UINT32_MAX)) return 2;
      line->host.options.emplace_back(uint32_t(id), uint32_t(value64));
    } else if (a == "--max-depth") {
      if (!value(&v) || !ParseUnsigned(v, UINT32_MAX, &n)) return 2;
      line->sink.maxDepth = int64_t(n);
    } else if (a == "--max-extract") {
      if (!value(&v) || !ParseUnsigned(v, INT64_MAX, &n)) return 2;
      line->host.maxExtract = int64_t(n);
    } else if (a == "--max-members") {
      if (!value(&v) || !ParseUnsigned(v, INT64_MAX, &n)) return 2;
      line->host.budgetMembers = int64_t(n);
    } else if (a == "--max-bytes") {
      if (!value(&v) || !ParseUnsigned(v, INT64_MAX, &n)) return 2;
      line->host.budgetBytes = int64_t(n);
    } else if (a == "--decline") {
      if (!value(&v)) return 2;
      line->sink.decline.insert(v);
    } else if (a == "--password") {
      if (!value(&v)) return 2;
      line->sink.passwords.push_back(v);
    } else if (a == "--replace") {
      if (!value(&v)) return 2;
      const char* eq = strchr(v, '=');
      if (!eq || eq == v || !eq[1]) return 2;
      line->sink.script[std::string(v, eq)].push_back(ScriptStep{2, eq + 1});
    } else if (a == "--change") {
      if (!value(&v)) return 2;
      line->sink.script[v].push_back(ScriptStep{1, ""});
    } else if (a == "--delete-only") {
      line->host.deleteOnly = true;
    } else if (a == "--rename") {
      if (!value(&v)) return 2;
      const char* eq = strchr(v, '=');
      if (!eq || eq == v || !eq[1]) return 2;
      line->sink.renames[std::string(v, eq)] = eq + 1;
    } else if (a == "--delete") {
      if (!value(&v)) return 2;
      line->sink.script[v].push_back(ScriptStep{3, ""});
    } else if (a == "-o") {
      if (!value(&v)) return 2;
      line->output = v;
    } else if (a.size() > 1 && a[0] == '-') {
      return 2;
    } else {
      break;
    }
  }
  if (argc - i != 1) return 2;
  line->file = argv[i];
  return 0;
}

bool CopyOut(const char* from, const char* to) {
  DecFile in = dec_fopen(from, "rb");
  if (!in) return false;
  DecFile out = dec_fopen(to, "wb");
  bool ok = out != nullptr;
  char buffer[65536];
  size_t n;
  while (ok && (n = dec_fread(buffer, 1, sizeof buffer, in)) > 0) ok = dec_fwrite(buffer, 1, n, out) == n;
  ok = ok && !dec_ferror(in);
  dec_fclose(in);
  if (out && dec_fclose(out) != 0) ok = false;
  return ok;
}

struct SpillDirectory {
  std::string path;
  bool Make(const std::string& parent) {
    std::string templ = parent + "/.dectool-spill-XXXXXX";
    if (!mkdtemp(templ.data())) return false;
    path = templ;
    return true;
  }
  ~SpillDirectory() {
    if (!path.empty()) rmdir(path.c_str());
  }
};

int Walk(const std::string& command, int argc, char** argv) {
  CommandLine line;
  if (Parse(argc, argv, &line) != 0) return 2;
  bool trace = command == "trace";
  if ((command == "rebuild" || command == "extract") && line.output.empty()) return 2;
  if (command == "walk" || command == "trace") {
    if (!line.output.empty() || !line.sink.script.empty() || !line.sink.renames.empty()) return 2;
  }
  if (command == "extract" && (!line.sink.script.empty() || !line.sink.renames.empty())) return 2;

  // A FIFO (or any other special file) would hold the walk at its open.
  struct stat input {};
  if (stat(line.file.c_str(), &input) == 0 && !S_ISREG(input.st_mode)) {
    fprintf(stderr, "dectool: %s: not a regular file, skipped\n", line.file.c_str());
    return 1;
  }
  CleanupOnSignals();
  int dirFd = -1;
  if (command == "extract") {
    if (mkdir(line.output.c_str(), 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "dectool: cannot create %s: %s\n", line.output.c_str(), strerror(errno));
      return 1;
    }
    dirFd = open(line.output.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      fprintf(stderr, "dectool: cannot open %s: %s\n", line.output.c_str(), strerror(errno));
      return 1;
    }
    line.sink.extractDir = dirFd;
    line.sink.extractPath = line.output;
  }
  if (trace) line.sink.trace = stdout;

  // Extraction spills into a private directory inside the output one, so
  // that a member already on disk is linked out rather than copied; it is
  // removed (once empty) after the file system is gone. Only inside an
  // output directory no one else may change: elsewhere the spill stays in
  // the file system's own private directory and members are copied.
  SpillDirectory spill;
  HostIO shared;
  struct stat outStat {};
  const bool outPrivate = dirFd >= 0 && fstat(dirFd, &outStat) == 0 && outStat.st_uid == geteuid() &&
                          (outStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (outPrivate && spill.Make(line.output)) {
    shared.files()->SetTempDir(spill.path.c_str());
    line.sink.files = shared.base();
  }
  // The private directory is made now, so that a signal finds it.
  CleanupAddDirectory(shared.files()->GetTempDir());
  int status = 0;
  {
    Host host;
    std::string error;
    if (!host.Start(shared, line.host, &error)) {
      fprintf(stderr, "dectool: %s\n", error.c_str());
      if (dirFd >= 0) close(dirFd);
      return 1;
    }
    ScriptedSink sink(line.sink);
    TraceFilter* filter = nullptr;
    if (trace) {
      filter = new TraceFilter();
      filter->AddRef();
      DecAddIOFilter(filter);
    }
    uint16_t action = 0;
    char name[kDecNameSize] = {};
    DECRESULT result = host.ProcessFile(line.file.c_str(), &sink, &action, name);
    if (filter) {
      DecRemoveIOFilter(filter);
      filter->Release();
    }
    sink.SetTopAction(action);
    if (!trace) sink.Print(stdout);
    if (result < 0) status = 1;
    if (host.LastLimit() != DecLimit::kNone) {
      printf("limit %s reached: %llu bytes, %llu members\n", DecLimitText(host.LastLimit()),
             static_cast<unsigned long long>(host.LastBytes()), static_cast<unsigned long long>(host.LastMembers()));
    }

    // The top object's answer: a rebuilt file is copied out and removed.
    CDecIOAccessManager::GetInstance()->PushIO(shared.io());
    if (command == "rebuild") {
      bool ok = true;
      if (action == kDecActionReplaced) {
        ok = CopyOut(name, line.output.c_str());
      } else if (action == kDecActionNone) {
        ok = CopyOut(line.file.c_str(), line.output.c_str());
      }
      if (!ok) {
        fprintf(stderr, "dectool: cannot write %s\n", line.output.c_str());
        status = 1;
      }
    }
    if (action == kDecActionReplaced && name[0]) dec_remove(name);
    printf("result %s action %u\n", ResultText(result).c_str(), action);
    if (command == "extract") {
      printf("extracted %u\n", sink.extracted());
      if (sink.extractFailed()) status = 1;
    }
    CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  }
  printf("memory files left %u, temporary files left %u\n", shared.MemoryFilesLeft(), shared.TempFilesLeft());
  if (dirFd >= 0) close(dirFd);
  return status;
}

int Cfg(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string what = argv[1];
  if (!(what == "dump" && argc == 3) && !(what == "write" && argc == 4)) return 2;
  IDAPI* api = nullptr;
  if (CDAPI::Create(&api) != 0) return 1;
  std::unique_ptr<IDAPI, int (*)(IDAPI*)> owner(api, CDAPI::Delete);
  DecConfig* config = nullptr;
  int r = api->ReadOptionsFile(argv[2], &config);
  printf("read %d\n", r);
  if (r != 0) return 1;
  int status = 0;
  if (what == "dump") {
    printf("header %s\n", Printable(config->header).c_str());
    printf("budget %u\nreserved %u\nlimit %u\nengines %d\n", config->memoryBudget, config->reserved,
           config->memFileLimit, config->engineCount);
    for (int32_t i = 0; i < config->engineCount; ++i) {
      printf("engine %d %s\n", config->engineIds[i], Printable(config->engineNames[i]).c_str());
    }
    for (uint32_t i = 0; i < kDecOptionCount && config->optionIds[i]; ++i) {
      const char* key = DecOptionKeyName(config->optionIds[i]);
      printf("option %u %s=%d\n", config->optionIds[i], key ? key : "?", config->optionValues[i]);
    }
    IDecomposer* decomposer = nullptr;
    int created = api->CreateDecomposer(config->header, config->engineNames, config->engineIds, config->engineCount,
                                        &decomposer);
    printf("create %d\n", created);
    if (created != 0) status = 1;
    api->DestroyDecomposer();
  } else {
    int w = api->WriteOptionsFile(argv[3], config);
    printf("write %d\n", w);
    if (w != 0) status = 1;
  }
  api->FreeOptions(config);
  return status;
}

}  // namespace

int RunDecCommand(int argc, char** argv) {
  if (argc < 1) return 2;
  std::string command = argv[0];
  if (command == "walk" || command == "trace" || command == "rebuild" || command == "extract") {
    return Walk(command, argc, argv);
  }
  if (command == "cfg") return Cfg(argc, argv);
  return 2;
}
