// Quarantine plus restore of one 256 MiB file (the item is written
// scrambled, then read back to a new file) beside two runs of `cp` over the
// same file, the floor of copying it twice. Goal: within 2x of the two cp
// runs. Files live in a scratch directory under /var/tmp.
//
//   build/bin/quarantine_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text/strings.h"
#include "daemon/actions/quarstore.h"
#include "daemon/core/startup.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"

// Times two ways of writing 256 MiB twice, so that their figures compare directly. Both benchmarks
// get the sample through Files(), whose first call builds the scratch directory and points HomeDir
// at it, so that call has to come before any quarantine work. One benchmark goes through the
// quarantine store inside this process, the other starts cp as a child process. Each deletes its
// outputs with the timer paused, and the scratch directory goes away at program exit.
extern char** environ;

namespace {

constexpr size_t kFileSize = size_t{256} << 20;

struct Scratch {
  std::string dir, source;
  Scratch() {
    char pattern[] = "/var/tmp/kor-quarantine-bench-XXXXXX";
    dir = mkdtemp(pattern);
    source = dir + "/sample.bin";
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    // Whole blocks are written, so kFileSize must stay a multiple of the block: 256 rounds of 1
    // MiB. The fixed seed gives every run the same bytes.
    for (size_t done = 0; done < kFileSize; done += block.size()) {
      for (char& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    SafeStrCopy(HomeDir, dir.c_str(), sizeof HomeDir);
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) std::perror("rm");
  }
};

Scratch& Files() {
  static Scratch scratch;
  return scratch;
}

// Takes the strings by value because the argument array points into them and needs writable
// characters. Returns -1 if the spawn fails, else the raw wait status: 0 only for a clean exit,
// while exit code 1 gives 256.
int RunProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_QuarantineAndRestore(benchmark::State& state) {
  Scratch& files = Files();
  ScanNode node{};
  if (OpenNode(0, files.source.c_str(), &node) != 0) {
    state.SkipWithError("cannot open the sample");
    return;
  }
  StorageInfo storage{};
  std::strcpy(storage.name, "FileSystem");
  ScanContext request{};
  request.node = &node;
  request.storage = &storage;
  request.flags = kRequestKindFile;
  auto header = std::make_unique<QuarantineItemHeader>();
  const std::string target = files.dir + "/restored.bin";
  for (auto _ : state) {
    // Cleared on each pass so that nothing from the previous item, its number included, carries
    // over into the next.
    std::memset(static_cast<void*>(header.get()), 0, sizeof *header);
    header->headerSize = kQuarantineHeaderSize;
    header->mode = kQuarantineModeQuarantine;
    SafeStrCopy(header->displayName, files.source.c_str(), sizeof header->displayName);
    if (CopyToQuarantine(header.get(), &request) != 0 ||
        RestoreQuarantineItemById(header->itemNumber, target.c_str(), false, true) != 0) {
      state.SkipWithError("quarantine or restore failed");
      // SkipWithError does not leave the loop by itself; breaking out still reaches ReleaseNode.
      break;
    }
    state.PauseTiming();
    DeleteQuarantineItem(header->itemNumber);
    unlink(target.c_str());
    state.ResumeTiming();
  }
  ReleaseNode(&node);
  // Counts both copies: 2 x 256 MiB = 512 MiB per iteration, as in the cp benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize) * 2);
}

void BM_TwoCpRuns(benchmark::State& state) {
  Scratch& files = Files();
  const std::string first = files.dir + "/cp1.bin", second = files.dir + "/cp2.bin";
  for (auto _ : state) {
    if (RunProgram({"cp", files.source, first}) != 0 || RunProgram({"cp", first, second}) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    unlink(first.c_str());
    unlink(second.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize) * 2);
}

// Wall time decides, since the CPU time of cp's child processes would not show up in this
// process's own.
BENCHMARK(BM_QuarantineAndRestore)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TwoCpRuns)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
