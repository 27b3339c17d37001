#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace larchmoor::bench {

// Prints as usual and keeps, per benchmark and arguments ("BM_Name" or "BM_Name/arg:1"), the
// median real time and CPU time per iteration, in the benchmark's unit, and the median byte
// rate, for the ratios a benchmark prints at the end. Without repetitions the single run's
// figures stand in for the medians. Absent figures read as 0.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.repetitions > 1)) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      time_[name] = run.GetAdjustedRealTime();
      cpu_[name] = run.GetAdjustedCPUTime();
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end())
        rate_[name] = it->second.value;
    }
  }

  double Time(const std::string& name) const { return get(time_, name); }
  double Cpu(const std::string& name) const { return get(cpu_, name); }
  double Rate(const std::string& name) const { return get(rate_, name); }

 private:
  static double get(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  }

  std::map<std::string, double> time_, cpu_, rate_;
};

}  // namespace larchmoor::bench
