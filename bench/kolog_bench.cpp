// Event-log appends and reads on a disk-backed directory, beside the same
// record lines appended with one write(2) each to an O_APPEND file.
//   kolog_bench [--benchmark_...]        in the current directory
//   KOLOG_BENCH_DIR=/path kolog_bench   elsewhere (not a tmpfs)
// At the end, one line per pair gives the ratio of appends per second
// (library / write(2)); the goals are 0.25x plain and 0.5x with the syncs.
#include <benchmark/benchmark.h>

#include "bench/ratioreporter.h"
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/ckolog.h"
#include "eventlog/logfile.h"

namespace {

using kor::kolog::CKoLog;

// Compares appends through the log class with bare write(2) calls, each with and without a
// periodic fdatasync, and also times reads by record number. The log is first filled until it
// wraps, so the timed appends meet the steady state in which old records are overwritten. Each
// append is clocked on its own as well, which gives the percentiles beside the overall rate. The
// log and append files share one scratch directory, which main removes after the results are
// printed.
constexpr uint32_t kLogSize = 512 * 1024;
constexpr int kSyncEvery = 100;
const std::string kText(200, 't');

std::string BenchDir() {
  static const std::string dir = [] {
    const char* base = getenv("KOLOG_BENCH_DIR");
    std::string templ = std::string(base && *base ? base : ".") + "/kolog-bench-XXXXXX";
    if (!mkdtemp(templ.data())) {
      perror("mkdtemp");
      exit(1);
    }
    return templ;
  }();
  return dir;
}

// The monotonic clock is not moved by changes to the system time, so a difference of two readings
// is a true duration. 2 s and 5 ns give 2000000005.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Percentiles(benchmark::State& state, std::vector<uint64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  // Sorted in place, then indexed. For 100000 samples this takes element 99000. The index is below
  // the size for any non-empty vector, and the empty case has returned already.
  state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

// A wrapped 512 KiB system log: every further append overwrites.
std::unique_ptr<CKoLog> WrappedLog(const std::string& name) {
  std::string path = BenchDir() + "/" + name;
  // The benchmark function may run more than once, so a log left by an earlier run is removed and
  // numbering starts again.
  std::filesystem::remove(path);
  auto log = std::make_unique<CKoLog>(path.c_str(), nullptr, nullptr, 0);
  log->SetMaxLogSize(kLogSize, 0);
  uint64_t first = 1;
  // Relies on the first record having number 1. As long as record 1 is still there the log has not
  // wrapped; once the oldest number has moved on, the log is full and overwriting.
  while (first == 1) {
    log->WriteSystemEvent(1, 2, "bench", 3, kText.c_str(), nullptr, 0);
    log->GetFirstRecordNumber(0, &first);
  }
  return log;
}

void KoLogAppend(benchmark::State& state, bool sync) {
  auto log = WrappedLog(sync ? "sync.log" : "plain.log");
  // A second descriptor on the log's file. fdatasync acts on the file, not on the descriptor that
  // wrote to it, so this one serves. It is opened after WrappedLog because open has no O_CREAT
  // here.
  int syncFd = open((BenchDir() + (sync ? "/sync.log" : "/plain.log")).c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint64_t> ns;
  // Reserved up front so that push_back does not reallocate inside the timed loop.
  ns.reserve(static_cast<size_t>(state.max_iterations));
  int n = 0;
  for (auto _ : state) {
    uint64_t t0 = NowNs();
    if (log->WriteSystemEvent(1, 2, "bench", 3, kText.c_str(), nullptr, 0) != 0) state.SkipWithError("append failed");
    // Syncs after appends 100, 200 and so on, so 20000 iterations make 200 syncs. If those are the
    // 200 slowest samples, p99 at index 19800 is the fastest of them.
    if (sync && ++n % kSyncEvery == 0) fdatasync(syncFd);
    ns.push_back(NowNs() - t0);
  }
  close(syncFd);
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, ns);
}

void WriteAppend(benchmark::State& state, bool sync) {
  KoLogEventRecord record{};
  record.eventId = 1;
  record.category = 2;
  record.severity = 3;
  // Formatted once, outside the loop, so the baseline times the write alone.
  std::string line = kor::kolog::FormatRecord(0x01dd000000000000ull, record, kText, "bench", 0);
  std::string path = BenchDir() + (sync ? "/append-sync.txt" : "/append.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  std::vector<uint64_t> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  int n = 0;
  for (auto _ : state) {
    uint64_t t0 = NowNs();
    // A short write counts as a failure too, because the file would then hold a partial line.
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write failed");
    if (sync && ++n % kSyncEvery == 0) fdatasync(fd);
    ns.push_back(NowNs() - t0);
  }
  close(fd);
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, ns);
}

void BM_Append_KoLog(benchmark::State& state) { KoLogAppend(state, false); }
void BM_Append_Write(benchmark::State& state) { WriteAppend(state, false); }
void BM_AppendSync100_KoLog(benchmark::State& state) { KoLogAppend(state, true); }
void BM_AppendSync100_Write(benchmark::State& state) { WriteAppend(state, true); }

void BM_ReadRecord_KoLog(benchmark::State& state) {
  auto log = WrappedLog("read.log");
  uint64_t first = 0;
  log->GetFirstRecordNumber(0, &first);
  uint32_t count = log->GetRecordCount(0);
  auto record = std::make_unique<KoLogEventRecord>();
  uint64_t k = 0;
  for (auto _ : state) {
    // Walks the numbers from first to first + count - 1 and starts over. Nothing is appended
    // meanwhile, so both values read before the loop stay right.
    if (log->ReadRecord(first + k, record.get()) != 0) state.SkipWithError("read failed");
    k = (k + 1) % count;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["records"] = count;
}

// A fixed count gives both sides of a pair the same number of appends and makes the reserve above
// exact. Wall time includes waiting for the disk, which CPU time would miss.
BENCHMARK(BM_Append_KoLog)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_Append_Write)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_AppendSync100_KoLog)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_AppendSync100_Write)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_ReadRecord_KoLog)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchkit::RatioReporter reporter("_KoLog", "_Write", "write(2) appends per second", "items_per_second");
  int status = benchkit::RunWithRatios(argc, argv, reporter, false);
  std::filesystem::remove_all(BenchDir());
  return status;
}
