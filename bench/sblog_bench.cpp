// The scan-log pipeline (library, null event log): lines per second over a
// 100,000-line daily log, and one pass that picks the single new line from
// a 100 MB daily log (goal: under 5 ms).
//   sblog_bench [--benchmark_...]          in /tmp
//   SBLOG_BENCH_DIR=/path sblog_bench      elsewhere
// bench/sblog_vs_mlr.sh sets the whole program beside miller and cat.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "scanbroker/logpipe/controller.h"

namespace {

using namespace kor::logpipe;

// Stores nothing: the pipeline's own cost.
class NullKoLogB : public IKoLog {
 public:
  // The queries and setters answer 0 and keep nothing, so no record is ever stored here to be read
  // back.
  uint32_t GetMaxLogAge(uint32_t) override { return 0; }
  uint32_t GetMaxLogSize(uint32_t) override { return 0; }
  void Flush() override {}
  int SetMaxLogSize(uint32_t, uint32_t) override { return 0; }
  int SetMaxLogAge(uint32_t, uint32_t) override { return 0; }
  int ClearLog(uint32_t) override { return 0; }
  int GetLogInfo(void*, uint32_t) override { return 0; }
  uint32_t GetRecordCount(uint32_t) override { return 0; }
  int GetFirstRecordNumber(uint32_t, uint64_t*) override { return 0; }
  // Both event calls add to one total, so the checks in the benchmarks hold whichever of the two
  // the pipeline uses for a line.
  int WriteSystemEvent(uint32_t, uint32_t, const char*, uint32_t, const char*, const void*, uint32_t) override {
    ++events;
    return 0;
  }
  int AddTechnologyExtensionEvent(const char*, uint64_t, uint64_t, uint32_t, uint32_t, const void*) override {
    ++events;
    return 0;
  }
  int ReadRecord(uint64_t, KoLogEventRecord*) override { return 0; }
  int ReloadIndex(uint32_t) override { return 0; }
  int GetFileSize(uint32_t, uint32_t*) override { return 0; }
  int IsLogEnabled(uint32_t) override { return 1; }
  int SetLogEnabled(int, uint32_t) override { return 0; }
  int CreateTechnologyExtensions(const char**, int, const char*) override { return 0; }
  void ReleaseTechnologyExtensions() override {}
  int GetTechnologyExtensionMap(ITechnologyExtensionMap**) override { return 0; }
  uint64_t events = 0;
};

// wardend's 64-field line of one detection (event 19: always forwarded).
std::string LineB(int n) {
  // Fields 0 and 1 are written here and the loop puts a comma before each of fields 2 to 63, which
  // makes 64 fields and 63 commas. Odd numbers end the first field in 01, even ones in 00.
  std::string line = "380B0F0C1E" + std::string(n % 2 ? "01" : "00") + ",19";
  for (int i = 2; i < 64; ++i) {
    line += ",";
    if (i == 6) line += "EICAR-Test-File";
    if (i == 7) line += "/srv/data/user" + std::to_string(n % 1000) + "/file" + std::to_string(n) + ".bin";
    if (i == 10) line += "4";
    if (i == 13) line += "Threat found";
    if (i == 17) line += "a\tb\tc\td\te\tf\tg\t";
    if (i == 56) line += "{5B0C6D32-1F00-4E8A-9C3B-" + std::to_string(100000000000 + n) + "}";
  }
  return line + "\n";
}

// An empty SBLOG_BENCH_DIR counts as unset. mkdtemp replaces the X characters in place, so the
// template has to be a writable string. The callers remove the directory.
std::string DirB() {
  const char* base = getenv("SBLOG_BENCH_DIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/sblog-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    perror("mkdtemp");
    exit(1);
  }
  return templ;
}

// tm_year counts from 1900 and tm_mon from 0, so this is noon local time on 15 December 2026. It
// has to stay the day in the log's name, 12152026.log.
int64_t DayB() {
  struct tm t = {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// A nonzero line count decides alone, even if bytes asks for more. With lines at 0, whole lines
// are added until the size is reached, so the file can end slightly above it.
size_t WriteLogB(const std::string& path, size_t lines, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0, n = 0;
  while (n < lines || written < bytes) {
    std::string line = LineB(static_cast<int>(n++));
    out << line;
    written += line.size();
    if (lines && n >= lines) break;
  }
  return written;
}

void BM_DrainLines(benchmark::State& state) {
  std::string dir = DirB();
  const size_t kLines = 100000;
  size_t bytes = WriteLogB(dir + "/12152026.log", kLines, 0);
  int64_t now = DayB();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration builds a new controller over the same log; without this it would find the
    // serialize.dat left by the one before.
    unlink((dir + "/serialize.dat").c_str());
    // Declared before the pipeline that receives its address, so it is destroyed after it.
    NullKoLogB log;
    auto pipeline = std::make_unique<CVelLogController>();
    pipeline->Initialize(&log, nullptr, dir.c_str(), nullptr);
    state.ResumeTiming();
    while (pipeline->RunPass(now) == kSbOk) {
    }
    benchmark::DoNotOptimize(log.events);
    // The loop above ends on any result other than kSbOk, a failure included, so only the count
    // shows that all 100,000 lines went through.
    if (log.events != kLines) state.SkipWithError("not every line was forwarded");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DrainLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneNewLineIn100MB(benchmark::State& state) {
  std::string dir = DirB();
  std::string path = dir + "/12152026.log";
  WriteLogB(path, 0, 100u << 20);
  int64_t now = DayB();
  NullKoLogB log;
  CVelLogController pipeline;
  pipeline.Initialize(&log, nullptr, dir.c_str(), nullptr);
  // Works through the existing 104,857,600 bytes untimed, so that the timed passes meet just the
  // appended line.
  while (pipeline.RunPass(now) == kSbOk) {
  }
  uint64_t before = log.events;
  int n = 0;
  std::string line = LineB(7);
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The inner scope closes the stream, which writes the line to the file before timing
      // resumes.
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << line;
    }
    ++n;
    state.ResumeTiming();
    pipeline.RunPass(now);
  }
  // One pass per line must be enough: after 50 iterations the total has to be exactly 50 above the
  // earlier count.
  if (log.events != before + static_cast<uint64_t>(n)) state.SkipWithError("the new line was not picked");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OneNewLineIn100MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
