#include "decomposer/tools/deccommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/iofilter.h"
#include "decomposer/tools/dectoolcli.h"
#include "decomposer/tools/hostsession.h"
#include "decomposer/tools/scriptedsink.h"
#include "decomposer/tools/signalcleanup.h"

namespace {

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
  std::vector<std::string> replacements;  // the files --replace reads
  bool check = true;                      // rebuild: the rebuilt copy is checked
};

// Parses the options every walking command shares, and -o; 0, or the
// status of a usage error (said).
int Parse(int argc, char** argv, CommandLine* line) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    uint64_t n = 0;
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    static const std::set<std::string> kValued = {"--cfg",       "--mode",        "--opt",       "--max-depth",
                                                   "--max-extract", "--max-members", "--max-bytes", "--decline",
                                                   "--password",  "--replace",     "--change",    "--rename",
                                                   "--delete",    "-o"};
    if (kValued.count(a)) {
      if (i + 1 >= argc) return kDectool.MissingArgument(a);
      v = argv[++i];
    }
    // NAME=VALUE, both not empty: the '=' or null.
    auto equals = [](const char* text) -> const char* {
      const char* eq = strchr(text, '=');
      return eq && eq != text && eq[1] ? eq : nullptr;
    };
    if (a == "--toy") {
      line->host.toy = true;
    } else if (a == "--summary") {
      line->sink.summary = true;
    } else if (a == "--delete-only") {
      line->host.deleteOnly = true;
    } else if (a == "--no-check") {
      line->check = false;
    } else if (a == "--cfg") {
      line->host.cfg = v;
    } else if (a == "--mode") {
      if (!ParseCount(v, UINT32_MAX, &n)) return InvalidValue(a, v);
      line->host.mode = int64_t(n);
    } else if (a == "--opt") {
      const char* eq = strchr(v, '=');
      uint64_t id = 0;
      if (!eq || !ParseCount(std::string(v, eq).c_str(), UINT32_MAX, &id)) return InvalidValue(a, v);
      char* end = nullptr;
      errno = 0;
      long long value64 = strtoll(eq + 1, &end, 0);
      if (errno || *end || eq[1] == 0 || value64 < INT32_MIN || value64 > int64_t(UINT32_MAX)) {
        return InvalidValue(a, v);
      }
      line->host.options.emplace_back(uint32_t(id), uint32_t(value64));
    } else if (a == "--max-depth") {
      if (!ParseCount(v, UINT32_MAX, &n)) return InvalidValue(a, v);
      line->sink.maxDepth = int64_t(n);
    } else if (a == "--max-extract") {
      if (!ParseCount(v, INT64_MAX, &n)) return InvalidValue(a, v);
      line->host.maxExtract = int64_t(n);
    } else if (a == "--max-members") {
      if (!ParseCount(v, INT64_MAX, &n)) return InvalidValue(a, v);
      line->host.budgetMembers = int64_t(n);
    } else if (a == "--max-bytes") {
      if (!ParseCount(v, INT64_MAX, &n)) return InvalidValue(a, v);
      line->host.budgetBytes = int64_t(n);
    } else if (a == "--decline") {
      line->sink.decline.insert(v);
    } else if (a == "--password") {
      line->sink.passwords.push_back(v);
    } else if (a == "--replace") {
      const char* eq = equals(v);
      if (!eq) return InvalidValue(a, v);
      line->sink.script[std::string(v, eq)].push_back(ScriptStep{2, eq + 1});
      line->replacements.push_back(eq + 1);
    } else if (a == "--change") {
      line->sink.script[v].push_back(ScriptStep{1, ""});
    } else if (a == "--rename") {
      const char* eq = equals(v);
      if (!eq) return InvalidValue(a, v);
      line->sink.renames[std::string(v, eq)] = eq + 1;
    } else if (a == "--delete") {
      line->sink.script[v].push_back(ScriptStep{3, ""});
    } else if (a == "-o") {
      line->output = v;
    } else {
      return kDectool.UnknownOption(a);
    }
  }
  if (i >= argc) return kDectool.UsageError("missing file operand");
  if (argc - i > 1) return kDectool.UsageError(std::string("extra operand '") + argv[i + 1] + "'");
  line->file = argv[i];
  return 0;
}

// Copies `from` to `to` through the decomposer's file calls; 0, or the
// errno of the failing call (EIO where it set none).
int CopyOut(const char* from, const char* to) {
  auto failed = [] { return errno ? errno : EIO; };
  errno = 0;
  DecFile in = dec_fopen(from, "rb");
  if (!in) return failed();
  DecFile out = dec_fopen(to, "wb");
  int error = out ? 0 : failed();
  char buffer[65536];
  size_t n;
  while (!error && (n = dec_fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (dec_fwrite(buffer, 1, n, out) != n) error = failed();
  }
  if (!error && dec_ferror(in)) error = failed();
  dec_fclose(in);
  if (out && dec_fclose(out) != 0 && !error) error = failed();
  return error;
}

// A walk's result as an administrator reads it: its number, its name and
// its meaning where the table of results has them, and the cause the
// engine noted for it.
std::string ResultMeaning(DECRESULT result) {
  const decomposer::DecResultInfo* info = decomposer::DecFindResult(uint32_t(result));
  const char* cause = decomposer::DecCauseOf(uint32_t(result));
  return ResultText(result) + (info && info->text ? std::string(": ") + info->text : std::string()) +
         (cause ? std::string(": ") + cause : std::string());
}

// The exit status of a rebuild that writes nothing because it would delete
// the whole file (dectool(1)).
constexpr int kWholeFileDeleted = 3;

// A container's format as the message names it.
std::string FormatName(uint32_t engine) {
  switch (engine) {
    case 1: return "AMG";
    case 3: return "ARJ";
    case 4: return "CAB";
    case 7: return "gzip";
    case 12: return "LHA";
    case 14: return "LZ";
    case 17: return "OLE1 package";
    case 18: return "compound file";
    case 19: return "RAR";
    case 20: return "RTF";
    case 21: return "TAR";
    case 22: return "TNEF";
    case 24: return "ZIP";
    case 30: return "ACE";
    case 31: return "PDF";
    case 33: return "text";
    case 35: return "MIME";
    case 47: return "bzip2";
    case 48: return "7z";
    default: break;
  }
  const decomposer::DecEngineInfo* info = decomposer::DecFindEngine(engine);
  return info ? info->className : "engine " + std::to_string(engine);
}

// Why nothing is written when the rebuild's answer is to delete the file.
std::string WholeDeleteReason(const ScriptedSink& sink, bool deleteOnly) {
  const ScriptedSink::WholeDelete why = sink.WhyWholeDelete();
  switch (why.cause) {
    case ScriptedSink::WholeDelete::kFileItself:
      return "the file itself is the object to be deleted";
    case ScriptedSink::WholeDelete::kContainer:
      return FormatName(why.engine) + " cannot be rebuilt";
    case ScriptedSink::WholeDelete::kTopNoLeave:
      return deleteOnly ? "--delete-only allows no rebuild" : "the file may not be replaced";
    case ScriptedSink::WholeDelete::kUnknown:
      break;
  }
  return "no container could leave the member out";
}

int Walk(const std::string& command, int argc, char** argv) {
  CommandLine line;
  if (int usage = Parse(argc, argv, &line)) return usage;
  bool trace = command == "trace";
  if ((command == "rebuild" || command == "extract") && line.output.empty()) {
    return kDectool.UsageError(command + " needs -o " + (command == "rebuild" ? "OUT" : "DIR"));
  }
  if ((command == "walk" || command == "trace") && !line.output.empty()) {
    return kDectool.UsageError(command + " takes no -o");
  }
  if (command != "rebuild" &&
      (!line.sink.script.empty() || !line.sink.renames.empty() || line.host.deleteOnly || !line.check)) {
    return kDectool.UsageError("--replace, --change, --delete, --rename, --delete-only and --no-check are for rebuild");
  }

  // The file and every replacement are looked at first: a FIFO (or any
  // other special file) would hold the walk at its open.
  if (!UsableInput(line.file)) return 1;
  for (const std::string& replacement : line.replacements) {
    if (!UsableInput(replacement)) return 1;
  }
  if (!UsableInput(line.host.cfg)) return 1;
  CleanupOnSignals();
  int dirFd = -1;
  if (command == "extract") {
    if (mkdir(line.output.c_str(), 0700) != 0 && errno != EEXIST) {
      return kDectool.Error(line.output + ": cannot create directory: " + strerror(errno));
    }
    dirFd = open(line.output.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      return kDectool.Error(line.output + ": cannot open directory: " + strerror(errno));
    }
    line.sink.extractDir = dirFd;
    line.sink.extractPath = line.output;
  }
  if (trace) line.sink.trace = stdout;

  // Extraction spills into a private directory inside the output one, so
  // that a member already on disk is linked out rather than copied. Only
  // inside an output directory no one else may change: elsewhere the spill
  // goes to a private directory in $TMPDIR (else /tmp) and members are
  // copied. Either is removed (once empty) after the file system is gone,
  // and known to the signal clean-up from the start. The one in $TMPDIR is
  // only named now: the file system makes it for the first member that
  // goes to disk, so a walk held in memory costs no directory made and
  // removed.
  SpillDirectory spill;
  HostIO shared;
  struct stat outStat {};
  const bool outPrivate = dirFd >= 0 && fstat(dirFd, &outStat) == 0 && outStat.st_uid == geteuid() &&
                          (outStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (outPrivate && spill.Make(line.output, ".dectool-spill")) {
    line.sink.files = shared.base();
    shared.files()->SetTempDir(spill.path().c_str());
  } else if (spill.Choose(TemporaryParent(), "kordec")) {
    shared.base()->SetTempDirToMake(spill.path().c_str());
  } else {
    const int error = errno;
    if (dirFd >= 0) close(dirFd);
    return kDectool.Error(TemporaryParent() + ": cannot create a temporary directory: " + strerror(error));
  }
  // One thread walks, and no engine starts one: the memory-file table and
  // budget are never taken by two threads at once, and their locks (some
  // twenty atomic operations a member) are left out.
  shared.files()->SetSingleThreaded(true);
  CleanupAddDirectory(spill.path().c_str());
  int status = 0;
  {
    Host host;
    std::string error;
    if (!host.Start(shared, line.host, &error)) {
      fprintf(stderr, "dectool: %s\n", error.c_str());
      if (dirFd >= 0) close(dirFd);
      return 1;
    }
    // Only a rebuild's check reads what the walk did to the members.
    host.NoteActions(command == "rebuild" && line.check);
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
    // Taken before the check's walk, which notes causes of its own.
    const std::string meaning = result < 0 ? ResultMeaning(result) : std::string();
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

    // A rebuilt file is checked against the original as the daemon checks
    // it before a copy-back: one that fails the check is not written.
    DecRebuildVerdict verdict;
    verdict.ok = !line.check;
    if (command == "rebuild" && line.check && action == kDecActionReplaced && name[0]) {
      verdict = host.CheckRebuild(line.file.c_str(), name, &line.sink.passwords);
      if (verdict.ok) {
        printf("check ok\n");
      } else {
        printf("check refused: %s\n", Printable(verdict.reason).c_str());
        status = kDectool.Error(line.file + ": the rebuilt copy is not written: " + verdict.reason);
      }
    }

    // The top object's answer: a rebuilt file is copied out and removed.
    CDecIOAccessManager::GetInstance()->PushIO(shared.io());
    if (command == "rebuild") {
      int error = 0;
      if (action == kDecActionReplaced) {
        if (verdict.ok) error = CopyOut(name, line.output.c_str());
      } else if (action == kDecActionNone) {
        error = CopyOut(line.file.c_str(), line.output.c_str());
      }
      if (error) status = kDectool.Error(line.output + ": cannot write: " + strerror(error));
      // A delete of the top object leaves nothing to write: said, with a
      // status of its own (a walk's error keeps its own status).
      if (action == kDecActionDelete) {
        const std::string why =
            line.file + ": " + line.output + " not written: the whole file would be deleted: " +
            WholeDeleteReason(sink, line.host.deleteOnly);
        if (status == 0) {
          status = kDectool.Error(why, kWholeFileDeleted);
        } else {
          kDectool.Error(why);
        }
      }
    }
    if (action == kDecActionReplaced && name[0]) dec_remove(name);
    printf("result %s action %u\n", ResultText(result).c_str(), action);
    if (command == "extract") {
      printf("extracted %u\n", sink.extracted());
      if (sink.extractFailed()) status = 1;
    }
    // A member that could not be written has been named already.
    if (result < 0 && !sink.extractFailed()) kDectool.Error(line.file + ": " + meaning);
    CDecIOAccessManager::GetInstance()->PopIO(shared.io());
  }
  printf("memory files left %u, temporary files left %u\n", shared.MemoryFilesLeft(), shared.TempFilesLeft());
  if (dirFd >= 0) close(dirFd);
  return status;
}

int Cfg(int argc, char** argv) {
  if (argc < 2) return kDectool.UsageError("missing cfg command");
  const std::string what = argv[1];
  if (what != "dump" && what != "write") {
    return what.size() > 1 && what[0] == '-' ? kDectool.UnknownOption(what)
                                             : kDectool.UsageError("unknown cfg command '" + what + "'");
  }
  const int operands = what == "dump" ? 1 : 2;
  if (argc < 2 + operands) return kDectool.UsageError("missing file operand");
  if (argc > 2 + operands) return kDectool.UsageError(std::string("extra operand '") + argv[2 + operands] + "'");
  if (!UsableInput(argv[2])) return 1;
  IDAPI* api = nullptr;
  if (CDAPI::Create(&api) != 0) return 1;
  std::unique_ptr<IDAPI, int (*)(IDAPI*)> owner(api, CDAPI::Delete);
  DecConfig* config = nullptr;
  int r = api->ReadOptionsFile(argv[2], &config);
  printf("read %d\n", r);
  if (r != 0) return kDectool.Error(std::string(argv[2]) + ": not a decomposer options file (read " + std::to_string(r) + ")");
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
    if (created != 0) {
      status = kDectool.Error(std::string(argv[2]) + ": no decomposer made from its engines (create " +
                              std::to_string(created) + ")");
    }
    api->DestroyDecomposer();
  } else {
    int w = api->WriteOptionsFile(argv[3], config);
    printf("write %d\n", w);
    if (w != 0) status = kDectool.Error(std::string(argv[3]) + ": cannot write the options file (write " + std::to_string(w) + ")");
  }
  api->FreeOptions(config);
  return status;
}

}  // namespace

int RunDecCommand(int argc, char** argv) {
  const std::string command = argv[0];
  if (command == "cfg") return Cfg(argc, argv);
  return Walk(command, argc, argv);
}
