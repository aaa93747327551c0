// Figures of benchmark runs for the summary tables the benchmarks print after
// the runs: a counter of every run kept under the benchmark's name and
// arguments ("BM_Kel/1/64/0", "pack/0/3"), without the minimum-time and
// repetition parts that the name carries, so that a table finds its figures
// however the program is run. With repetitions the median of the
// repetitions is kept; the aggregate runs (mean, stddev, ...) are left out.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace benchtable {

class Figures {
 public:
  using Run = benchmark::BenchmarkReporter::Run;

  static std::string Key(const Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    return key;
  }

  void Add(const Run& run, const std::string& counter, double scale = 1.0) {
    if (run.error_occurred || run.run_type != Run::RT_Iteration) return;
    auto it = run.counters.find(counter);
    if (it != run.counters.end()) values_[Key(run)][counter].push_back(it->second.value * scale);
  }

  // The median of the runs' figures; `missing` when no run had it.
  double Get(const std::string& key, const std::string& counter, double missing = 0.0) const {
    auto k = values_.find(key);
    if (k == values_.end()) return missing;
    auto c = k->second.find(counter);
    if (c == k->second.end() || c->second.empty()) return missing;
    std::vector<double> v = c->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

}  // namespace benchtable
