// open() latency and throughput on clean files in one directory, whatever
// protects it (nothing, clamonacc, koregd with a device reader, wardend):
// the program only opens, reads and closes files, so every configuration is
// measured by the same code. bench/onaccess_vs_clamonacc.sh sets up each
// configuration inside korsandbox and compares them.
//
//   onaccess_bench prepare DIR [--latency-files N] [--reader-files N] [--size BYTES]
//       writes the clean files (random, distinct contents, so no content
//       cache can answer a first open): "lat-NNNNN" for the latency runs and
//       "rdr-NNNNN" for the 8-reader runs, directly in DIR.
//   onaccess_bench DIR [--outside DIR2] [--warm-passes N] [benchmark flags]
//       measures, in this order (the cold runs leave the caches warm):
//         open/cold         first open of each lat file, one thread
//         open/warm         N more passes over the lat files
//         open/outside      with --outside: N + 1 passes over the lat files
//                           of DIR2 (prepared the same way), a directory
//                           beside the protected one on the same file system
//         readers8/cold     8 threads open+read+close each rdr file once
//         readers8/warm     N more passes over the rdr files
//       counters: p50_us and p99_us (open() alone, microseconds; open/*),
//       items_per_second (events: opens per second; readers8/*) and errors
//       (events whose open or read failed). Each runs once, with a fixed
//       iteration count: do not ask for repetitions, a second cold run is warm.
//   onaccess_bench answer [--threads N]
//       a device reader for koregd --watch that allows every access and
//       keeps the clean-file cache on: the price of the device road without
//       any scanning. Runs until killed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/device/devtransport.h"
#include "base/files/writeall.h"

namespace {

constexpr int kReaders = 8;
constexpr char kLatencyPrefix[] = "lat-";
constexpr char kReaderPrefix[] = "rdr-";

using Clock = std::chrono::steady_clock;

// ---- Files.

using kor::WriteAll;

bool WriteFiles(const std::string& dir, const char* prefix, int count, size_t size, std::mt19937_64& random) {
  std::vector<char> data(size);
  for (int i = 0; i < count; ++i) {
    for (size_t at = 0; at < size; at += 8) {
      uint64_t word = random();
      memcpy(data.data() + at, &word, std::min<size_t>(8, size - at));
    }
    char name[32];
    snprintf(name, sizeof name, "%s%05d", prefix, i);
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "onaccess_bench: %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    bool ok = WriteAll(fd, data.data(), data.size());
    close(fd);
    if (!ok) {
      fprintf(stderr, "onaccess_bench: writing %s failed\n", path.c_str());
      return false;
    }
  }
  return true;
}

// Removes the files an earlier prepare left, so a run never mixes sets.
void RemoveOldFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> old;
  while (dirent* e = readdir(d)) {
    if (!strncmp(e->d_name, kLatencyPrefix, 4) || !strncmp(e->d_name, kReaderPrefix, 4)) old.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : old) unlink((dir + "/" + name).c_str());
}

std::vector<std::string> ListFiles(const std::string& dir, const char* prefix) {
  std::vector<std::string> paths;
  DIR* d = opendir(dir.c_str());
  if (!d) return paths;
  size_t len = strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (!strncmp(e->d_name, prefix, len)) paths.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// ---- Measuring.

struct OpenResult {
  double openSeconds = 0;
  bool ok = false;
};

// One event: open (timed), read to the end, close.
OpenResult OpenReadClose(const std::string& path) {
  thread_local std::vector<char> buffer(1 << 16);
  OpenResult r;
  auto t0 = Clock::now();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto t1 = Clock::now();
  r.openSeconds = std::chrono::duration<double>(t1 - t0).count();
  if (fd < 0) return r;
  ssize_t n;
  do {
    n = read(fd, buffer.data(), buffer.size());
  } while (n > 0 || (n < 0 && errno == EINTR));
  close(fd);
  r.ok = n == 0;
  return r;
}

double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  size_t index = rank == 0 ? 0 : std::min(rank, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// Single-thread latency: one iteration is one event over `files`, in order,
// wrapping for the warm passes.
void OpenLatency(benchmark::State& state, const std::vector<std::string>* files) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(state.max_iterations));
  size_t next = 0;
  int64_t errors = 0;
  for (auto _ : state) {
    OpenResult r = OpenReadClose((*files)[next]);
    next = (next + 1) % files->size();
    state.SetIterationTime(r.openSeconds);
    latencies.push_back(r.openSeconds * 1e6);
    errors += !r.ok;
  }
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["errors"] = static_cast<double>(errors);
}

// 8 readers share one cursor over `files`; together they open each file
// once per pass.
struct SharedCursor {
  std::atomic<size_t> next{0};
};

void Readers(benchmark::State& state, const std::vector<std::string>* files, SharedCursor* cursor) {
  int64_t errors = 0;
  for (auto _ : state) {
    size_t index = cursor->next.fetch_add(1, std::memory_order_relaxed) % files->size();
    errors += !OpenReadClose((*files)[index]).ok;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["errors"] = static_cast<double>(errors);
}

int Prepare(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 2 != 0) {
    fputs("usage: onaccess_bench prepare DIR [--latency-files N] [--reader-files N] [--size BYTES]\n", stderr);
    return 64;
  }
  std::string dir = argv[2];
  long latencyFiles = 1000, readerFiles = 3000, size = 4096;
  for (int i = 3; i + 1 < argc; i += 2) {
    long value = strtol(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--latency-files")) latencyFiles = value;
    else if (!strcmp(argv[i], "--reader-files")) readerFiles = value;
    else if (!strcmp(argv[i], "--size")) size = value;
    else {
      fprintf(stderr, "onaccess_bench: unknown option %s\n", argv[i]);
      return 64;
    }
  }
  if (latencyFiles < 1 || latencyFiles > 99999 || readerFiles < kReaders || readerFiles > 99999 || size < 1 ||
      size > (64l << 20)) {
    fputs("onaccess_bench: file counts 1..99999 (readers at least 8), size 1..64 MiB\n", stderr);
    return 64;
  }
  readerFiles -= readerFiles % kReaders;  // each reader opens as many files
  RemoveOldFiles(dir);
  std::mt19937_64 random(std::random_device{}());
  if (!WriteFiles(dir, kLatencyPrefix, static_cast<int>(latencyFiles), static_cast<size_t>(size), random) ||
      !WriteFiles(dir, kReaderPrefix, static_cast<int>(readerFiles), static_cast<size_t>(size), random))
    return 1;
  printf("%ld latency files and %ld reader files of %ld bytes in %s\n", latencyFiles, readerFiles, size, dir.c_str());
  return 0;
}

// ---- The allow-everything device reader.

std::mutex gAnswerErrorLock;

void AnswerLoop(int handle) {
  std::vector<char> path(4096);
  for (;;) {
    kor::dev::GetActRequest request;
    request.capacity = static_cast<uint32_t>(path.size());
    request.path = path.data();
    int32_t result = 0;
    if (kor::dev::DeviceTransportWrite(handle, kor::dev::kGetAct, &request, &result) < 0 || result < 0) {
      std::lock_guard<std::mutex> lock(gAnswerErrorLock);
      fprintf(stderr, "onaccess_bench answer: GETACT failed: %s\n", strerror(errno));
      return;
    }
    kor::dev::SetRspRequest answer;
    answer.token1 = request.token1;
    answer.token2 = request.token2;
    answer.token3 = request.token3;
    answer.verdict = kor::dev::kVerdictAllow;
    if (kor::dev::DeviceTransportWrite(handle, kor::dev::kSetRsp, &answer, &result) < 0) {
      std::lock_guard<std::mutex> lock(gAnswerErrorLock);
      fprintf(stderr, "onaccess_bench answer: SETRSP failed: %s\n", strerror(errno));
      return;
    }
  }
}

int Answer(int argc, char** argv) {
  int threads = kReaders;
  if (argc == 4 && !strcmp(argv[2], "--threads")) threads = atoi(argv[3]);
  if (threads < 1 || threads > 64 || (argc != 2 && argc != 4)) {
    fputs("usage: onaccess_bench answer [--threads 1..64]\n", stderr);
    return 64;
  }
  std::vector<int> handles;
  for (int i = 0; i < threads; ++i) {
    int handle = kor::dev::DeviceTransportOpen();
    if (handle < 0) {
      fprintf(stderr, "onaccess_bench answer: cannot open the device: %s\n", strerror(errno));
      return 1;
    }
    handles.push_back(handle);
  }
  struct Setting {
    uint32_t command, value;
    const char* name;
  };
  const Setting settings[] = {
      {kor::dev::kSetFl, kor::dev::kFlagReads | kor::dev::kFlagExecs, "SETFL"},
      {kor::dev::kCacheSet, 1, "CACHE_SET"},
      {kor::dev::kSetEg, kor::dev::kEgEnable, "SETEG"},
  };
  for (const Setting& s : settings) {
    uint32_t value = s.value;
    int32_t result = 0;
    if (kor::dev::DeviceTransportWrite(handles[0], s.command, &value, &result) < 0 || result != 0) {
      fprintf(stderr, "onaccess_bench answer: %s failed\n", s.name);
      return 1;
    }
  }
  std::vector<std::thread> loops;
  for (int handle : handles) loops.emplace_back(AnswerLoop, handle);
  for (std::thread& t : loops) t.join();
  for (int handle : handles) kor::dev::DeviceTransportClose(handle);
  return 1;  // only a broken device ends the loops
}

int Measure(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir, outside;
  long warmPasses = 5;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--warm-passes") && i + 1 < argc) {
      warmPasses = strtol(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--outside") && i + 1 < argc) {
      outside = argv[++i];
    } else if (argv[i][0] != '-' && dir.empty()) {
      dir = argv[i];
    } else {
      fprintf(stderr, "onaccess_bench: unexpected argument %s\n", argv[i]);
      return 64;
    }
  }
  if (dir.empty() || warmPasses < 1 || warmPasses > 1000) {
    fputs("usage: onaccess_bench DIR [--outside DIR2] [--warm-passes 1..1000] [benchmark flags]\n", stderr);
    return 64;
  }
  static std::vector<std::string> latencyFiles = ListFiles(dir, kLatencyPrefix);
  static std::vector<std::string> readerFiles = ListFiles(dir, kReaderPrefix);
  if (latencyFiles.empty() || readerFiles.size() < kReaders) {
    fprintf(stderr, "onaccess_bench: no bench files in %s: run 'onaccess_bench prepare %s' first\n", dir.c_str(),
            dir.c_str());
    return 1;
  }
  static std::vector<std::string> outsideFiles;
  if (!outside.empty()) {
    outsideFiles = ListFiles(outside, kLatencyPrefix);
    if (outsideFiles.empty()) {
      fprintf(stderr, "onaccess_bench: no bench files in %s: run 'onaccess_bench prepare %s' first\n",
              outside.c_str(), outside.c_str());
      return 1;
    }
  }
  static SharedCursor coldCursor, warmCursor;
  const auto latency = static_cast<benchmark::IterationCount>(latencyFiles.size());
  const auto perReader = static_cast<benchmark::IterationCount>(readerFiles.size() / kReaders);
  benchmark::RegisterBenchmark("open/cold", OpenLatency, &latencyFiles)->Iterations(latency)->UseManualTime();
  benchmark::RegisterBenchmark("open/warm", OpenLatency, &latencyFiles)
      ->Iterations(latency * warmPasses)
      ->UseManualTime();
  if (!outsideFiles.empty())
    benchmark::RegisterBenchmark("open/outside", OpenLatency, &outsideFiles)
        ->Iterations(static_cast<benchmark::IterationCount>(outsideFiles.size()) * (warmPasses + 1))
        ->UseManualTime();
  benchmark::RegisterBenchmark("readers8/cold", Readers, &readerFiles, &coldCursor)
      ->Threads(kReaders)
      ->Iterations(perReader)
      ->UseRealTime();
  benchmark::RegisterBenchmark("readers8/warm", Readers, &readerFiles, &warmCursor)
      ->Threads(kReaders)
      ->Iterations(perReader * warmPasses)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && !strcmp(argv[1], "prepare")) return Prepare(argc, argv);
  if (argc >= 2 && !strcmp(argv[1], "answer")) return Answer(argc, argv);
  return Measure(argc, argv);
}
