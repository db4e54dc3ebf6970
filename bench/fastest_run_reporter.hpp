#pragma once
// Keeps each benchmark's real time per iteration for a ratio table printed after the
// run; with repetitions the fastest run counts, which keeps the ratios steady on a busy
// machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace hv::bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        const double ns = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
        auto [it, fresh] = times_ns.emplace(r.run_name.str(), ns);
        if (!fresh) it->second = std::min(it->second, ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of the first benchmark whose name begins with `prefix`; NaN when none ran.
  double find(const std::string& prefix) const {
    for (const auto& [name, ns] : times_ns) {
      if (name.rfind(prefix, 0) == 0) return ns;
    }
    return NAN;
  }

  std::map<std::string, double> times_ns;
};

// Runs the benchmarks the command line names into `reporter`; false when the command
// line holds arguments nobody knows.
inline bool run_benchmarks(int argc, char** argv, FastestRunReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace hv::bench
