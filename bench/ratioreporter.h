// Prints, once every benchmark ran, the ratio of each of our benchmarks to
// its reference: a benchmark whose name holds `ours` is paired with the one
// whose name holds `theirs` in its place, else with the one named up to
// `ours` followed by `theirs` (several variants of ours, one reference). The ratio is of times per iteration,
// or of a counter (e.g. "items_per_second") when one is named; of the
// repetitions' medians when the benchmarks are repeated.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchkit {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string ours, std::string theirs, std::string unit, std::string counter = "")
      : ours_(std::move(ours)), theirs_(std::move(theirs)), unit_(std::move(unit)), counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions, the median of the repetitions stands
    // for the benchmark (one repetition on a loaded machine says little).
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      if (!median && medians_.count(name)) continue;
      if (median) medians_.insert(name);
      if (counter_.empty()) {
        values_[name] = run.GetAdjustedRealTime();
      } else if (auto it = run.counters.find(counter_); it != run.counters.end()) {
        values_[name] = it->second.value;
      }
    }
  }

  void PrintRatios() const {
    for (const auto& [name, value] : values_) {
      size_t at = name.find(ours_);
      if (at == std::string::npos) continue;
      std::string partner = name;
      partner.replace(at, ours_.size(), theirs_);
      auto it = values_.find(partner);
      if (it == values_.end()) it = values_.find(name.substr(0, at) + theirs_);
      if (it == values_.end() || it->second <= 0) continue;
      printf("ratio %-40s %.2f x %s\n", name.c_str(), value / it->second, unit_.c_str());
    }
  }

 private:
  std::string ours_, theirs_, unit_, counter_;
  std::map<std::string, double> values_;
  // The benchmarks whose median was reported: their single runs no longer
  // count.
  std::set<std::string> medians_;
};

// Runs the benchmarks given on the command line and prints the ratios. With
// `idleThread`, one more thread lives meanwhile: the C library takes its
// locks only once a process has a second thread, and the daemons always have
// many.
inline int RunWithRatios(int argc, char** argv, RatioReporter& reporter, bool idleThread) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::promise<void> finish;
  std::thread idle;
  if (idleThread) idle = std::thread([done = finish.get_future()]() mutable { done.wait(); });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  if (idleThread) {
    finish.set_value();
    idle.join();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchkit
