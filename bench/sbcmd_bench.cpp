// Latency of a server scan command through the scan broker: from the host's
// new-command callback (what orbd calls when "ScanNow_Custom" arrives) to
// wardend's op-10 reply, which starts the scan. ScanBroker.plg is loaded
// into this process by the test plug-in host; the command waits in the
// plug-in's queue for the forwarder's next pass, which starts it on
// "Korvalis-trayIPC" (op 10), asks its progress once (op 14) and reports
// state 2 when the pass lets go of its lock. The clock stops at that report:
// the op-10 reply plus one local exchange. No outside peer takes part, so
// the pass interval sets the pace; run with KOR_TIME_SCALE=50 (a pass every
// 100 ms instead of 5 s). Goal: p99 at most one pass interval plus 20 ms.
//
//   sbcmd_bench --plugin PATH [--samples N] [benchmark flags]
//       needs korcfgd and wardend running and "LocalScans\Default
//       CustomScan Options" naming a small clean directory:
//       bench/sbcmd_latency.sh sets all that up inside korsandbox.
//       Counters: p50_ms, p99_ms, max_ms, pass_ms (the scaled interval),
//       goal_ms (pass_ms + 20), failed (commands that never ended) and
//       direct (scans already over at the first progress query: they
//       report 2 and 3 at once and give no sample).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pluginhost.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string gSbcmdPlugin;
int gSbcmdSamples = 200;
// The last run's figures, for the verdict line.
double gSbcmdP99 = -1;
int gSbcmdFailed = 0;

double SbcmdPercentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
  return values[at];
}

double SbcmdPassMs() {
  const char* scale = getenv("KOR_TIME_SCALE");
  const double factor = scale && atof(scale) > 0 ? atof(scale) : 1.0;
  return 5000.0 / factor;
}

// What a command that never completed reported, and the plug-in's last
// debug lines: enough to tell a refused start from a lost progress query.
void SbcmdReportFailure(testkit::PluginHost& host, const std::string& id) {
  fprintf(stderr, "command %s did not complete; reports:", id.c_str());
  for (const testkit::CommandReport& report : host.commands.Reports(id))
    fprintf(stderr, " [state %d, sub-state %d, \"%s\"]", report.state, report.subState, report.desc.c_str());
  fprintf(stderr, "\n");
  const std::vector<std::string> lines = host.debug.Lines();
  const size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
  for (size_t i = from; i < lines.size(); ++i) fprintf(stderr, "  | %s\n", lines[i].c_str());
}

void BM_ScanCommandToStart(benchmark::State& state) {
  testkit::PluginHost host;
  std::string error;
  if (!host.Load(gSbcmdPlugin, &error) || !host.Initialize()) {
    state.SkipWithError(("cannot load the plug-in: " + error).c_str());
    return;
  }
  std::vector<double> latencies;
  int failed = 0;
  int direct = 0;
  int64_t arrival = 132000000000000000;
  int n = 0;
  // Commands arrive whenever the server sends them: a random pause puts
  // each offer at a random point of the pass cycle (not right after the
  // pass that ended the previous scan).
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase(0, int(SbcmdPassMs() * 1000) - 1);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    const std::string id = "bench-" + std::to_string(++n);
    const Clock::time_point start = Clock::now();
    if (host.commands.Offer("AV", "ScanNow_Custom", id, "", ++arrival) != 0) {
      ++failed;
      state.SetIterationTime(0);
      continue;
    }
    const bool started = host.commands.WaitForState(id, 2, std::chrono::seconds(5));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    if (!started) {
      // A scan that was over by the first progress query reports 2 and 3
      // together (or 3 alone): no start time to read, not a failure.
      host.commands.WaitForState(id, 3, std::chrono::seconds(60));
      const std::vector<int> trail = host.commands.StateTrail(id);
      if (!trail.empty() && trail.back() == 3) {
        ++direct;
      } else {
        ++failed;
        SbcmdReportFailure(host, id);
      }
      continue;
    }
    latencies.push_back(ms);
    // The next command would wait for this scan: let it end first.
    if (!host.commands.WaitForState(id, 3, std::chrono::seconds(60))) {
      ++failed;
      SbcmdReportFailure(host, id);
    }
  }
  const double pass = SbcmdPassMs();
  state.counters["p50_ms"] = SbcmdPercentile(latencies, 0.50);
  state.counters["p99_ms"] = SbcmdPercentile(latencies, 0.99);
  state.counters["max_ms"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  state.counters["pass_ms"] = pass;
  state.counters["goal_ms"] = pass + 20;
  state.counters["failed"] = failed;
  state.counters["direct"] = direct;
  gSbcmdP99 = SbcmdPercentile(latencies, 0.99);
  gSbcmdFailed = failed;
  host.Unload();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
      gSbcmdPlugin = argv[++i];
    } else if (strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      gSbcmdSamples = atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (gSbcmdPlugin.empty() || gSbcmdSamples < 1) {
    fprintf(stderr, "usage: sbcmd_bench --plugin PATH [--samples N] [benchmark flags]\n");
    return 2;
  }
  benchmark::RegisterBenchmark("ScanCommandToStart", BM_ScanCommandToStart)
      ->Iterations(gSbcmdSamples)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  int count = int(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gSbcmdP99 >= 0) {
    const double goal = SbcmdPassMs() + 20;
    printf("p99 %.1f ms, goal at most %.1f ms: %s; %d command(s) failed\n", gSbcmdP99, goal,
           gSbcmdP99 <= goal ? "met" : "NOT met", gSbcmdFailed);
  }
  return 0;
}
