// Scan throughput of the engine library (libumbrlodrlin) over random data
// with 1, 1,000 and 10,000 byte-pattern signatures of 16 bytes.
//
// The library is reached as a host program reaches it: loaded from the
// build's lib/ directory, started through UMBRInitialize and the object
// tables, definitions written by mkdefs. Files are served from memory
// through the file callbacks, so the numbers are the engine's own.
// bench/engine_vs_clamav.sh sets the same patterns beside clamscan.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "standins/engine/include/umbr/umbr_api.h"

// Measures how fast the engine scans one 32 MiB random buffer as the number of signatures grows. A
// scan hands the engine a MemFile as its context, and the engine reads it back through the
// callback table, so no disk is involved in the timed loop. The library, the corpus and one engine
// per pattern count are created on first use and kept for later calls. Building an engine goes
// through a signature list and mkdefs in a temporary directory, which is gone before scanning
// starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kCorpusBytes = 32u << 20;
constexpr size_t kPatternBytes = 16;

std::string ExeDir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// ---- Memory files behind the file callbacks.
struct MemFile {
  // Borrowed, not owned: the vector must outlive each handle opened on it. The corpus is a static,
  // so it does.
  const std::vector<uint8_t>* data;
};
struct MemHandle {
  const MemFile* file;
  size_t pos;
};
// ctx is the MemFile pointer given to ScanFile. Each open makes its own handle at position 0,
// which Close frees.
int Open(void* ctx, uint32_t, void** out) {
  *out = new MemHandle{static_cast<const MemFile*>(ctx), 0};
  return 1;
}
int Close(void* h) {
  delete static_cast<MemHandle*>(h);
  return 1;
}
// Refused, so a handle's position only moves forward through Read.
int32_t Seek(void*, int32_t, int32_t) { return -1; }
int32_t Read(void* h, void* buf, uint32_t count) {
  auto* m = static_cast<MemHandle*>(h);
  // pos never exceeds the size, so the subtraction cannot wrap. With 100 bytes left and a count of
  // 4096 this copies 100, and the next call returns 0 for the end of the file.
  size_t n = std::min<size_t>(count, m->file->data->size() - m->pos);
  std::memcpy(buf, m->file->data->data() + m->pos, n);
  m->pos += n;
  return static_cast<int32_t>(n);
}
int32_t Write(void*, const void*, uint32_t) { return -1; }
int Delete(void*) { return 0; }
int GetDate(void*, uint32_t, uint16_t*, uint16_t*) { return 0; }
int SetDate(void*, uint32_t, uint16_t, uint16_t) { return 0; }
// Filled by position, so the order must match the fields of DroFileCallbacks. It is a static
// object because engines are given its address and live on between benchmarks.
const DroFileCallbacks kCallbacks = {Open, Close, Seek, Read, Write, Delete, GetDate, SetDate};

// ---- The library and one engine per pattern count.
class Library {
 public:
  Library() {
    std::string path = ExeDir() + "/../lib/libumbrlodrlin.so";
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) throw std::runtime_error(std::string("cannot load ") + path);
    init_ = reinterpret_cast<decltype(init_)>(dlsym(lib_, "UMBRInitialize"));
    if (!init_) throw std::runtime_error("no UMBRInitialize");
    // Each step uses the pointer set by the one before: loader, then provider, then engine
    // interface. The || stops at the first negative result, so a pointer that was not set is not
    // followed.
    if (init_(L"/", &loader_) < 0 || loader_->vtbl->GetObject(loader_, UMBR_OBJECT_PROVIDER, &provider_) < 0 ||
        provider_->vtbl->GetObject(provider_, UMBR_OBJECT_ENGINE_INTERFACE, &iface_) < 0)
      throw std::runtime_error("loader objects");
  }
  DroEngineInterface* iface() const { return iface_; }

 private:
  void* lib_ = nullptr;
  int32_t (*init_)(const wchar_t*, UmbrLoader**) = nullptr;
  UmbrLoader* loader_ = nullptr;
  UmbrProvider* provider_ = nullptr;
  DroEngineInterface* iface_ = nullptr;
};

Library& Lib() {
  static Library lib;
  return lib;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}

// mkdefs is taken from the directory of this executable, not from PATH. Only its stdout is
// discarded, so its error messages still reach the terminal.
void RunMkdefs(const std::string& list, const std::string& out) {
  std::string mkdefs = ExeDir() + "/mkdefs";
  std::vector<std::string> args = {mkdefs, "--list", list, out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, mkdefs.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order of the tests matters: pid is set only when the spawn worked, and status means
  // something only after waitpid has returned that pid.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("mkdefs failed");
}

DroEngine* EngineWith(size_t patterns) {
  static std::map<size_t, DroEngine*> engines;
  // A reference into the map, so the assignment below stores the engine. If a step throws, the
  // entry stays null and the next call tries again.
  DroEngine*& e = engines[patterns];
  if (e) return e;
  char dirTemplate[] = "/tmp/kor-engine-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp");
  std::string dir = dirTemplate;
  // Seeding with the count makes each pattern set repeatable. The corpus uses seed 42, so its
  // bytes come from another sequence.
  std::mt19937_64 rng(patterns);
  {
    std::ofstream list(dir + "/sigs.txt");
    uint8_t p[kPatternBytes];
    for (size_t i = 0; i < patterns; ++i) {
      for (auto& b : p) b = static_cast<uint8_t>(rng());
      // The first line reads "1 Bench.0 1 file " followed by 32 hex digits. The scope closes the
      // list before mkdefs reads it.
      list << (i + 1) << " Bench." << i << " 1 file " << Hex(p, sizeof p) << "\n";
    }
  }
  RunMkdefs(dir + "/sigs.txt", dir + "/set");
  uint32_t status = 0;
  e = Lib().iface()->vtbl->EngineInit(Lib().iface(), (dir + "/set").c_str(), nullptr, &kCallbacks, 0,
                                      DRO_ENGINE_INIT_LEVEL, 0, &status);
  // Removed before the null check, so a failed start leaves no directory behind.
  fs::remove_all(dir);
  if (!e) throw std::runtime_error("DRO_EngineInit failed");
  return e;
}

const std::vector<uint8_t>& Corpus() {
  static const std::vector<uint8_t> corpus = [] {
    std::vector<uint8_t> c(kCorpusBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < c.size(); i += 8) {
      uint64_t v = rng();
      // The corpus size is a multiple of 8, so the last copy ends exactly at the end of the
      // vector.
      std::memcpy(&c[i], &v, 8);
    }
    return c;
  }();
  return corpus;
}

void BM_EngineScan(benchmark::State& state) {
  DroEngine* engine = EngineWith(static_cast<size_t>(state.range(0)));
  const auto& api = *Lib().iface()->vtbl;
  MemFile file{&Corpus()};
  for (auto _ : state) {
    DroThreatList* list = nullptr;
    if (api.ScanFile(engine, &file, "", 1, &list) != DRO_OK) state.SkipWithError("scan failed");
    // The list belongs to the caller and is released in each iteration, or memory would grow with
    // the number of scans. It may still be null here.
    if (list) list->vtbl->Release(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}
BENCHMARK(BM_EngineScan)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
