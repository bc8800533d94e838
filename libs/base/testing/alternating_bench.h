#pragma once
// A main for benchmark programs that compare contenders in one run. The benchmarks run one at a
// time in rounds, each pair's two in turn (ours first in even rounds, theirs first in odd ones), so
// a drift of a shared machine's speed falls on both; what is reported is each benchmark's median
// time (and rate) and, for a pair, the median of its rounds' ratios. `--rounds=N` sets the rounds
// (default 7). A filter, an output format or file, repetitions or a listing asked for with the
// library's own flags run the benchmarks the ordinary way instead, for scripts that read its output.
//
//   int main(int argc, char** argv) {
//     return olva::base::testing::run_alternating(argc, argv, {{"parse", "BM_ParseOlva", "BM_ParseBoost"}});
//   }

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace olva::base::testing {

/// One comparison: two benchmarks by name, or one alone (`theirs` empty) timed in the same rounds.
struct Contest {
  std::string name;
  std::string ours;
  std::string theirs;
};

namespace detail {

/// Keeps the real time of one iteration of each run, in nanoseconds, by benchmark name; prints nothing.
class TimeCollector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
        last[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
  }
  std::map<std::string, double> last;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// The one benchmark named exactly `name`, as a filter (names may hold '/').
inline std::string exactly(const std::string& name) {
  std::string out = "^";
  for (char c : name) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

}  // namespace detail

inline int run_alternating(int argc, char** argv, const std::vector<Contest>& contests, int rounds = 7) {
  std::vector<char*> args;
  bool filtered = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      continue;
    }
    for (std::string_view own : {"--benchmark_filter", "--benchmark_format", "--benchmark_out",
                                 "--benchmark_repetitions", "--benchmark_list_tests"})
      filtered = filtered || a.starts_with(own);
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (filtered) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  detail::TimeCollector collector;
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> ratios;
  auto run = [&](const std::string& name) {
    collector.last.erase(name);
    benchmark::RunSpecifiedBenchmarks(&collector, detail::exactly(name));
    auto it = collector.last.find(name);
    if (it == collector.last.end()) return 0.0;
    times[name].push_back(it->second);
    return it->second;
  };
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : contests) {
      if (c.theirs.empty()) {
        run(c.ours);
        continue;
      }
      double ours = 0, theirs = 0;
      if (r % 2 == 0) {
        ours = run(c.ours);
        theirs = run(c.theirs);
      } else {
        theirs = run(c.theirs);
        ours = run(c.ours);
      }
      if (ours > 0 && theirs > 0) ratios[c.name].push_back(theirs / ours);
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }
  std::printf("%-28s %14s %14s %8s\n", "contest", "ours (median)", "theirs", "speed");
  for (const auto& c : contests) {
    const double ours = detail::median(times[c.ours]);
    if (c.theirs.empty()) {
      std::printf("%-28s %11.3f us %11.0f /s %8s   (%d rounds)\n", c.name.c_str(), ours / 1e3,
                  ours > 0 ? 1e9 / ours : 0.0, "", rounds);
      continue;
    }
    // The speed is theirs' time over ours: above 1, ours is faster.
    std::printf("%-28s %11.3f us %11.3f us %7.2fx   (median of %zu rounds)\n", c.name.c_str(), ours / 1e3,
                detail::median(times[c.theirs]) / 1e3, detail::median(ratios[c.name]), ratios[c.name].size());
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace olva::base::testing
