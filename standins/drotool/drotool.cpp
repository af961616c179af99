// drotool: drives the engine library directly, through the loader and the
// engine interface exactly as a host program does, for tests and benchmarks.
//
//   drotool version
//   drotool info DEFSDIR
//   drotool list DEFSDIR
//   drotool scan [--threads N] [--stats] DEFSDIR PATH...
//   drotool repair DEFSDIR FILE...
//   drotool delete DEFSDIR FILE...
//
// scan exits 0 when everything is clean, 1 when something was found, 2 on
// errors. Its lines are sorted by path, so the output does not depend on the
// number of threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/toolcli.h"
#include "standins/drotool/file_callbacks.h"
#include "standins/engine/include/umbr/umbr_api.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: drotool version\n"
    "       drotool info DEFSDIR\n"
    "       drotool list DEFSDIR\n"
    "       drotool scan [--threads N] [--stats] DEFSDIR PATH...\n"
    "       drotool repair DEFSDIR FILE...\n"
    "       drotool delete DEFSDIR FILE...\n"
    "       drotool --help | --version\n"
    "Drives the stand-in scanning engine directly on the definitions in DEFSDIR.\n"
    "Exit status: 0 done (scan: nothing found); 1 something found, or a file not\n"
    "repaired or deleted; 2 a usage error, the engine could not start, or a path\n"
    "could not be scanned.\n";

constexpr kor::cli::Tool kTool{"drotool", kUsage};

int Usage(const std::string& why = "invalid arguments") { return kTool.UsageError(why); }

// The texts are indexed by the DRO_* result values, so their order must follow those numbers: 0 is
// "OK", 10 is "Definitions Error". Larger values get the fallback text.
const char* StatusText(uint32_t st) {
  static const char* const kTexts[] = {"OK", "General Error", "Insufficient Buffer", "Invalid Argument",
                                       "Memory Error", "No Access", "Can't Repair", "Can't Delete",
                                       "Engine in use", "VxD Init Failure", "Definitions Error"};
  return st < sizeof kTexts / sizeof kTexts[0] ? kTexts[st] : "Unknown error";
}

// The loader, provider, interface and engine of one run, released in the
// host's order.
class Engine {
 public:
  // EngineClose is reached through the interface's table, so the engine goes before the interface.
  // The null checks let a run that stopped halfway through Start be cleaned up too.
  ~Engine() {
    if (engine_) iface_->vtbl->EngineClose(engine_);
    if (provider_) provider_->vtbl->Release(provider_);
    if (iface_) iface_->vtbl->Release(iface_);
    if (loader_) loader_->vtbl->Release(loader_);
    uint32_t scratch = 0;
    UMBRReleaseUnusedResources(&scratch);
  }

  // Starts the loader; with a directory also initialises the engine on it.
  bool Start(const std::string& defsDir, bool init) {
    // Each step stores its object in a member at once, so after a failure the destructor releases
    // whatever was obtained so far.
    std::wstring wide(defsDir.begin(), defsDir.end());
    if (UMBRInitialize(wide.c_str(), &loader_) < 0 || !loader_) return Fail("UMBRInitialize failed");
    if (loader_->vtbl->GetObject(loader_, UMBR_OBJECT_PROVIDER, &provider_) < 0 || !provider_)
      return Fail("no provider");
    if (provider_->vtbl->GetObject(provider_, UMBR_OBJECT_ENGINE_INTERFACE, &iface_) < 0 || !iface_)
      return Fail("no engine interface");
    if (!init) return true;
    uint32_t status = 0;
    // The interface demands a null third argument and this exact level. The callback table is a
    // constant with static lifetime, so the engine may keep the pointer.
    engine_ = iface_->vtbl->EngineInit(iface_, defsDir.c_str(), nullptr, &drotool::PosixFileCallbacks(),
                                       0, DRO_ENGINE_INIT_LEVEL, 0, &status);
    if (!engine_) {
      std::cerr << "drotool: cannot load definitions from " << defsDir << ": status " << status << " ("
                << StatusText(status) << ")\n";
      return false;
    }
    return true;
  }

  UmbrLoader* loader() const { return loader_; }
  // Needs a Start that returned true, since iface_ is dereferenced unchecked. After a Start
  // without init, engine() is still null.
  const DroEngineInterfaceVtbl& api() const { return *iface_->vtbl; }
  DroEngine* engine() const { return engine_; }

 private:
  static bool Fail(const char* what) {
    std::cerr << "drotool: " << what << "\n";
    return false;
  }
  UmbrLoader* loader_ = nullptr;
  UmbrProvider* provider_ = nullptr;
  DroEngineInterface* iface_ = nullptr;
  DroEngine* engine_ = nullptr;
};

// Joins the words of the set flags with commas: file and repair set give "file,repair", and no
// flag set gives "-".
std::string FlagWords(bool file, bool macro, bool boot, bool repair, bool del) {
  std::string s;
  auto add = [&](bool on, const char* w) {
    if (on) s += (s.empty() ? "" : ",") + std::string(w);
  };
  add(file, "file");
  add(macro, "macro");
  add(boot, "boot");
  add(repair, "repair");
  add(del, "delete");
  return s.empty() ? "-" : s;
}

int Info(const Engine& e) {
  DroVirusDBInfoEx db{};
  // The caller must fill in the record size before the call.
  db.size = DRO_VIRUSDBINFOEX_SIZE;
  uint32_t count = 0, detect = 0;
  // The count calls return 0 for success, so any non-zero result ends the chain and counts as
  // failure.
  if (e.api().GetVirusDBInfoEx(e.engine(), &db) != DRO_OK || e.api().GetVirusDefCount(e.engine(), &count) ||
      e.api().GetVirusDefDetectCount(e.engine(), &detect)) {
    std::cerr << "drotool: engine information failed\n";
    return 2;
  }
  std::printf("date: %04u-%02u-%02u\nrevision: %u\nsequence: %u\ndefinitions: %u\ndetectable: %u\n",
              db.year, db.month, db.day, db.version, db.sequence, count, detect);
  return 0;
}

int List(const Engine& e) {
  DroVirusDefTable* table = e.api().LoadVirusDefTable(e.engine());
  uint32_t count = 0;
  if (!table || e.api().GetVirusDefTableCount(table, &count) != DRO_OK) {
    std::cerr << "drotool: no definitions table\n";
    // The table may have loaded even though counting failed, and then it still has to be released.
    if (table) e.api().ReleaseVirusDefTable(table);
    return 2;
  }
  auto info = e.api().GetVirusDefTableInfo;
  auto query = [&](uint32_t i, uint32_t number) {
    char buf[DRO_VIRUS_NAME_BUFFER];
    uint32_t size = sizeof buf;
    return info(table, i, number, buf, &size) == DRO_OK ? std::string(buf) : std::string("???");
  };
  // For flag numbers the result is the flag itself and not a status. Comparing with 1 keeps an
  // error such as 3, invalid argument, from reading as a set flag.
  auto flag = [&](uint32_t i, uint32_t number) { return info(table, i, number, nullptr, nullptr) == 1; };
  for (uint32_t i = 0; i < count; ++i) {
    // The temporary strings live until the end of this statement, so their c_str() pointers stay
    // valid during the print.
    std::printf("%s\t%s\t%s\n", query(i, DRO_INFO_VIRUS_ID).c_str(), query(i, DRO_INFO_VIRUS_NAME).c_str(),
                FlagWords(flag(i, DRO_INFO_INFECTS_FILES), flag(i, DRO_INFO_MACRO_VIRUS),
                          flag(i, DRO_INFO_INFECTS_HD_BOOT), flag(i, DRO_INFO_REPAIRABLE),
                          flag(i, DRO_INFO_CLEAN_REQUIRES_DELETE))
                    .c_str());
  }
  e.api().ReleaseVirusDefTable(table);
  return 0;
}

struct Result {
  uint32_t status = DRO_OK;
  std::vector<std::string> threats;  // "NAME id=ID categories=C,..."
};

// Scans one file and copies the findings into strings, because the virus handles belong to the
// threat list and cannot be used once it is released. It changes nothing shared of its own, so
// Scan can call it from several threads.
Result ScanOne(const Engine& e, const std::string& path) {
  Result r;
  drotool::FileContext ctx{path};
  DroThreatList* list = nullptr;
  r.status = e.api().ScanFile(e.engine(), &ctx, "", 1, &list);
  // A null list together with DRO_OK means a clean file; with any other status the caller looks at
  // the status first.
  if (r.status != DRO_OK || !list) return r;
  int32_t n = list->vtbl->Count(list);
  for (int32_t i = 0; i < n; ++i) {
    DroVirus* v = nullptr;
    if (list->vtbl->GetVirusHandle(list, i, &v) < 0 || !v) continue;
    char name[DRO_VIRUS_NAME_BUFFER], id[DRO_VIRUS_NAME_BUFFER];
    // The size is both input and output, so it is set again before each of the two queries.
    uint32_t size = sizeof name;
    if (e.api().GetVirusInfo(v, DRO_INFO_VIRUS_NAME, name, &size) != DRO_OK) std::snprintf(name, sizeof name, "???");
    size = sizeof id;
    if (e.api().GetVirusInfo(v, DRO_INFO_VIRUS_ID, id, &size) != DRO_OK) std::snprintf(id, sizeof id, "?");
    std::string cats;
    // A negative category count, the answer for a bad index, simply skips the loop and leaves the
    // text empty.
    for (int32_t j = 0, m = list->vtbl->GetCategoryCount(list, i); j < m; ++j)
      cats += (j ? "," : "") + std::to_string(list->vtbl->GetCategory(list, i, j));
    r.threats.push_back(std::string(name) + " id=" + id + " categories=" + cats);
  }
  list->vtbl->Release(list);
  return r;
}

// Expands directories and takes every other path as given, without checking that it exists, so a
// missing file surfaces later as a scan error. A path named twice is listed twice.
std::vector<std::string> CollectFiles(const std::vector<std::string>& paths, bool* ok) {
  std::vector<std::string> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory is passed on as a file
    // instead of being walked.
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      // Directories without read permission are skipped and do not count as errors.
      for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path().string());
      // An error ends the walk of this path only. Files already found are still scanned, and Scan
      // turns the cleared flag into exit status 2.
      if (ec) {
        std::cerr << "drotool: cannot walk " << p << ": " << ec.message() << "\n";
        *ok = false;
      }
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

int Scan(const Engine& e, const std::vector<std::string>& paths, unsigned threads, bool stats) {
  bool walkOk = true;
  std::vector<std::string> files = CollectFiles(paths, &walkOk);
  // Sized before any thread starts and not resized afterwards. Each slot is written by the one
  // worker that drew its index, so no lock is needed.
  std::vector<Result> results(files.size());
  std::atomic<size_t> next{0};
  auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    // fetch_add hands out each index once: with 3 files the workers share 0, 1 and 2, and each
    // stops at its first number of 3 or more.
    for (size_t i; (i = next.fetch_add(1)) < files.size();) results[i] = ScanOne(e, files[i]);
  };
  std::vector<std::thread> pool;
  // The calling thread works as well, so 4 threads means starting 3 here, and 1 means starting
  // none.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  // All workers must be done before the results are read and the time is taken.
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // An error outranks a finding: 2 is set unconditionally, while 1 replaces only 0.
  int exitCode = walkOk ? 0 : 2;
  uint64_t bytes = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const Result& r = results[i];
    std::error_code ec;
    // File sizes are read after the clock has stopped, so they do not affect the measured time. A
    // size that cannot be read adds nothing to the total.
    auto size = fs::file_size(files[i], ec);
    if (!ec) bytes += size;
    if (r.status != DRO_OK) {
      std::printf("%s: ERROR status %u (%s)\n", files[i].c_str(), r.status, StatusText(r.status));
      exitCode = 2;
    } else if (r.threats.empty()) {
      std::printf("%s: OK\n", files[i].c_str());
    } else {
      for (const std::string& t : r.threats) std::printf("%s: FOUND %s\n", files[i].c_str(), t.c_str());
      if (exitCode == 0) exitCode = 1;
    }
  }
  // Goes to stderr to keep the varying timings out of the sorted output. A megabyte is 1e6 bytes
  // here: 50,000,000 bytes in 0.5 seconds gives 100.0 MB/s.
  if (stats)
    std::fprintf(stderr, "files: %zu bytes: %llu seconds: %.3f throughput: %.1f MB/s\n", files.size(),
                 static_cast<unsigned long long>(bytes), seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return exitCode;
}

int Repair(const Engine& e, const std::vector<std::string>& files) {
  int exitCode = 0;
  for (const std::string& f : files) {
    // RepairFile answers DRO_OK for a clean file too, so a scan beforehand is what tells "OK" from
    // "repaired". If that scan fails, the repair is still tried and its status is the one printed.
    Result before = ScanOne(e, f);
    if (before.status == DRO_OK && before.threats.empty()) {
      std::printf("%s: OK\n", f.c_str());
      continue;
    }
    drotool::FileContext ctx{f};
    uint32_t st = e.api().RepairFile(e.engine(), &ctx, "");
    if (st == DRO_OK) {
      std::printf("%s: repaired\n", f.c_str());
    } else {
      std::printf("%s: not repaired: status %u (%s)\n", f.c_str(), st, StatusText(st));
      exitCode = 1;
    }
  }
  return exitCode;
}

// Deletes every named file without scanning it first, whether or not it holds a threat. A failure
// is reported and the remaining files are still handled.
int Delete(const Engine& e, const std::vector<std::string>& files) {
  int exitCode = 0;
  for (const std::string& f : files) {
    drotool::FileContext ctx{f};
    uint32_t st = e.api().DeleteFile(e.engine(), &ctx, "");
    if (st == DRO_OK) {
      std::printf("%s: deleted\n", f.c_str());
    } else {
      std::printf("%s: not deleted: status %u (%s)\n", f.c_str(), st, StatusText(st));
      exitCode = 1;
    }
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (kTool.Standard(argc, argv, &status)) return status;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("missing command");
  std::string cmd = args[0];
  args.erase(args.begin());
  // Rejects unknown commands before looking at other arguments, so the code below can rely on one
  // of six names. For an empty command cmd[0] is the null character, which leads to the "unknown
  // command" text.
  if (cmd != "version" && cmd != "info" && cmd != "list" && cmd != "scan" && cmd != "repair" && cmd != "delete")
    return cmd[0] == '-' ? kTool.UnknownOption(cmd) : Usage("unknown command '" + cmd + "'");

  if (cmd == "version") {
    // The version comes from the loader alone, so no definitions are loaded and "/" merely fills
    // the directory argument.
    Engine e;
    int32_t v[4] = {};
    if (!e.Start("/", false) || e.loader()->vtbl->GetVersion(e.loader(), &v[0], &v[1], &v[2], &v[3]) < 0)
      return 2;
    std::printf("%d.%d.%d.%d\n", v[0], v[1], v[2], v[3]);
    return 0;
  }

  unsigned threads = 1;
  bool stats = false;
  // Options are recognised only for scan and only ahead of DEFSDIR; a later argument starting with
  // "--" is taken as a path.
  while (cmd == "scan" && !args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--stats") {
      stats = true;
      args.erase(args.begin());
    } else if (args[0] == "--threads" && args.size() > 1) {
      try {
        // stoul throws when there are no leading digits or the number is too large, and both end
        // in the usage error.
        threads = static_cast<unsigned>(std::stoul(args[1]));
      } catch (...) {
        return Usage();
      }
      if (threads < 1 || threads > 1024) return Usage("--threads takes 1 to 1024");
      args.erase(args.begin(), args.begin() + 2);
    } else {
      // "--threads" gets here only when it is the last argument and so has no value.
      return args[0] == "--threads" ? kTool.MissingArgument(args[0]) : kTool.UnknownOption(args[0]);
    }
  }
  if (args.empty()) return Usage();
  std::string defs = args[0];
  args.erase(args.begin());
  bool needFiles = cmd == "scan" || cmd == "repair" || cmd == "delete";
  // The file commands need at least one path, while info and list accept nothing after DEFSDIR.
  if ((needFiles && args.empty()) || (!needFiles && !args.empty())) return Usage();
  if (!needFiles && cmd != "info" && cmd != "list") return Usage();

  // Lives until main returns, so the engine is closed after the command has finished. Scan joins
  // its threads before returning, which keeps the rule that a handle is not closed while in use.
  Engine e;
  if (!e.Start(defs, true)) return 2;
  if (cmd == "info") return Info(e);
  if (cmd == "list") return List(e);
  if (cmd == "scan") return Scan(e, args, threads, stats);
  if (cmd == "repair") return Repair(e, args);
  return Delete(e, args);
}
