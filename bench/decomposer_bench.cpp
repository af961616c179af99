// The decomposer core walking containers: members per second when a toy
// container of 10,000 members of 4 KiB is walked (each member extracted
// into a memory file and processed as an object), beside GNU tar extracting
// the same 10,000 files into tmpfs in one run; and microseconds per plain
// object (one that no engine claims) through the product's 22 engines.
// The ratio of members per second (wall clock: tar runs as a child) is
// printed at the end. Goal: at least tar's rate.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratioreporter.h"
#include "decomposer/tools/hostsession.h"

extern char** environ;

namespace {

constexpr int kMembers = 10000;
constexpr size_t kMemberSize = 4096;

std::string Scratch() {
  static std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/decomposer-bench-XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    return templ;
  }();
  return dir;
}

std::string Member(int i) {
  std::string data(kMemberSize, 0);
  for (size_t j = 0; j < kMemberSize; ++j) data[j] = char(i * 31 + j * 7);
  return data;
}

void WriteFile(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) abort();
}

int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same members as a toy container and as a tar archive.
struct Fixture {
  std::string toy = Scratch() + "/members.toy";
  std::string tar = Scratch() + "/members.tar";
  std::string plain = Scratch() + "/plain";
  Fixture() {
    std::vector<std::pair<std::string, std::string>> members;
    std::string files = Scratch() + "/files";
    if (Spawn({"mkdir", "-p", files}) != 0) abort();
    for (int i = 0; i < kMembers; ++i) {
      std::string name = "m" + std::to_string(i);
      members.emplace_back(name, Member(i));
      WriteFile(files + "/" + name, members.back().second);
    }
    WriteFile(toy, ToyContainer(members));
    if (Spawn({"tar", "-cf", tar, "-C", files, "."}) != 0) abort();
    Spawn({"rm", "-rf", files});
    WriteFile(plain, Member(1));
  }
  ~Fixture() { Spawn({"rm", "-rf", Scratch()}); }
};

Fixture& Files() {
  static Fixture fixture;
  return fixture;
}

struct Decomposer {
  HostIO shared;
  Host host;
  Decomposer() {
    HostOptions options;
    options.cfg = DecSourceOptionsFile();
    options.toy = true;
    std::string error;
    if (!host.Start(shared, options, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
  }
};

void Members_decomposer(benchmark::State& state) {
  Fixture& files = Files();
  Decomposer d;
  CDecEventSink sink;
  for (auto _ : state) {
    uint16_t action = 0;
    char name[kDecNameSize];
    if (d.host.ProcessFile(files.toy.c_str(), &sink, &action, name) != 0) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}

void Members_tar(benchmark::State& state) {
  Fixture& files = Files();
  std::string out = Scratch() + "/tar-out";
  for (auto _ : state) {
    state.PauseTiming();
    Spawn({"rm", "-rf", out});
    Spawn({"mkdir", out});
    state.ResumeTiming();
    if (Spawn({"tar", "-xf", files.tar, "-C", out}) != 0) state.SkipWithError("tar failed");
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}

void PlainObject(benchmark::State& state) {
  Fixture& files = Files();
  Decomposer d;
  CDecEventSink sink;
  for (auto _ : state) {
    uint16_t action = 0;
    char name[kDecNameSize];
    d.host.ProcessFile(files.plain.c_str(), &sink, &action, name);
  }
}

BENCHMARK(Members_decomposer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Members_tar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainObject)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchkit::RatioReporter reporter("_decomposer", "_tar", "tar's members per second", "items_per_second");
  return benchkit::RunWithRatios(argc, argv, reporter, false);
}
