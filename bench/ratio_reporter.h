#pragma once
// A console reporter for benchmark programs that compare an engine part with
// a baseline on the same input: it keeps the usual table and remembers each
// run's time (the median under --benchmark_repetitions), then prints one
// time ratio per pair of runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

// Two benchmark names and the label of their ratio (measured / baseline).
struct RatioPair {
  const char* label;
  const char* measured;
  const char* baseline;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the name.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && medians_.count(run.run_name.str()) == 0)
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_.insert(run.run_name.str());
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  // A run's time in its table unit (the median under repetitions); 0 when
  // the run is not known.
  double timeOf(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

  // The heading, then "label ratio" for every pair whose two runs are known.
  template <size_t N>
  void printRatios(const char* heading, const RatioPair (&pairs)[N]) const {
    std::printf("\n%s\n", heading);
    for (const RatioPair& pair : pairs) {
      const auto measured = times_.find(pair.measured);
      const auto baseline = times_.find(pair.baseline);
      if (measured == times_.end() || baseline == times_.end() || baseline->second <= 0) continue;
      std::printf("  %-30s %.2f\n", pair.label, measured->second / baseline->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace bench
