#pragma once

// The one line every benchmark prints per ratio it measures, which scripts/run-benchmarks
// collects into the run's table:
//
//   RATIO <name> <figure> <baseline> <ratio> <goal-op> <goal> <unit> <rounds> <best>
//
// <name> is one word naming the measure and its baseline; <figure> and <baseline> are in <unit>
// (medians where the benchmark takes several rounds); <ratio> is figure / baseline; <goal-op> is
// "<=" or ">=" and <goal> its bound, both "-" where the benchmark states no goal; <best> is the
// ratio of the best round (the lowest ratio where lower is better), <rounds> how many rounds
// there were (1: <best> is <ratio>). The table counts a goal as missed only when even the best
// round misses it, so one disturbed round on a shared machine does not fail the run.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessa::bench {

enum class Better { lower, higher };

struct Goal {
  const char* op;  // "<=", ">=", or "-" for none
  double bound;
  Better better;
};

constexpr Goal at_most(double bound) {
  return {"<=", bound, Better::lower};
}
constexpr Goal at_least(double bound) {
  return {">=", bound, Better::higher};
}
// No goal is stated; `better` still says which round is the best one.
constexpr Goal no_goal(Better better) {
  return {"-", 0, better};
}

inline void print_ratio_line(std::string_view name, std::string_view unit, double figure,
                             double baseline, double ratio, Goal goal, std::size_t rounds,
                             double best) {
  std::string bound = "-";
  if (std::string_view(goal.op) != "-") {
    char text[32];
    std::snprintf(text, sizeof text, "%g", goal.bound);
    bound = text;
  }
  std::printf("RATIO %.*s %.6g %.6g %.6g %s %s %.*s %zu %.6g\n", static_cast<int>(name.size()),
              name.data(), figure, baseline, ratio, goal.op, bound.c_str(),
              static_cast<int>(unit.size()), unit.data(), rounds, best);
  std::fflush(stdout);
}

// One measure beside its baseline, taken once.
inline void print_ratio(std::string_view name, std::string_view unit, double figure,
                        double baseline, Goal goal) {
  print_ratio_line(name, unit, figure, baseline, figure / baseline, goal, 1, figure / baseline);
}

// A figure held to a bound of its own, without a baseline (a time or size the goal states
// outright): judged by the figure itself.
inline void print_bound(std::string_view name, std::string_view unit, double figure, double below) {
  std::printf("RATIO %.*s %.6g - - < %g %.*s 1 -\n", static_cast<int>(name.size()), name.data(),
              figure, below, static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Rounds taken in turns, `figures[i]` beside `baselines[i]`: the ratio of the medians, and the
// best of the rounds' own ratios.
inline void print_ratio_of_rounds(std::string_view name, std::string_view unit,
                                  const std::vector<double>& figures,
                                  const std::vector<double>& baselines, Goal goal) {
  const std::size_t rounds = std::min(figures.size(), baselines.size());
  if (rounds == 0) return;
  double best = figures[0] / baselines[0];
  for (std::size_t i = 1; i < rounds; ++i) {
    const double ratio = figures[i] / baselines[i];
    best = goal.better == Better::lower ? std::min(best, ratio) : std::max(best, ratio);
  }
  const double figure = median_of(figures);
  const double baseline = median_of(baselines);
  print_ratio_line(name, unit, figure, baseline, figure / baseline, goal, rounds, best);
}

// Repetitions of two rows not taken in pairs (each row's runs in an order of their own): the ratio
// of the medians, and that of each row's best run.
inline void print_ratio_of_repetitions(std::string_view name, std::string_view unit,
                                       const std::vector<double>& figures,
                                       const std::vector<double>& baselines, Goal goal) {
  if (figures.empty() || baselines.empty()) return;
  auto best_of = [&](const std::vector<double>& values) {
    return goal.better == Better::lower ? *std::min_element(values.begin(), values.end())
                                        : *std::max_element(values.begin(), values.end());
  };
  const double figure = median_of(figures);
  const double baseline = median_of(baselines);
  print_ratio_line(name, unit, figure, baseline, figure / baseline, goal,
                   std::min(figures.size(), baselines.size()),
                   best_of(figures) / best_of(baselines));
}

// ---- growth ----
//
// Work that grows with its input is measured at three sizes, each ten times the last. Its row
// divides the cost per unit of input at the largest size (the figure) by that at the smallest
// (the baseline): work linear in its input stays near 1, work that grows with the square of it
// shows about 100 at a hundred times the input. The goal leaves room for the caches a larger
// input outgrows and for the run's noise.
constexpr Goal kGrowthGoal = at_most(1.5);

struct GrowthPoint {
  double size;  // units of input
  double cost;  // one operation's cost over that input
};

inline void print_growth(std::string_view name, std::string_view unit,
                         const std::vector<GrowthPoint>& points, Goal goal = kGrowthGoal) {
  if (points.size() < 2) return;
  std::printf("growth %.*s:", static_cast<int>(name.size()), name.data());
  for (const auto& point : points)
    std::printf("  %g -> %.4g %.*s", point.size, point.cost / point.size,
                static_cast<int>(unit.size()), unit.data());
  std::printf("\n");
  const GrowthPoint& smallest = points.front();
  const GrowthPoint& largest = points.back();
  print_ratio(name, unit, largest.cost / largest.size, smallest.cost / smallest.size, goal);
}

// For Google Benchmark programs, whose benchmark functions run more than once while the library
// settles the iteration count: the last figures recorded under each name are the run's, printed
// once the run is over (in the order the names were first recorded).
class RecordedRatios {
 public:
  void record(std::string name, std::string unit, double figure, double baseline, Goal goal) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.name == name; });
    if (found == entries_.end())
      entries_.push_back({std::move(name), std::move(unit), figure, baseline, goal});
    else
      *found = {std::move(name), std::move(unit), figure, baseline, goal};
  }
  // One size of a growth row (the last cost recorded for each size counts), printed in order of
  // size.
  void record_growth(const std::string& name, const std::string& unit, double size, double cost) {
    auto found = std::find_if(growth_.begin(), growth_.end(),
                              [&](const Growth& g) { return g.name == name; });
    if (found == growth_.end()) {
      growth_.push_back({name, unit, {}});
      found = std::prev(growth_.end());
    }
    auto point = std::find_if(found->points.begin(), found->points.end(),
                              [&](const GrowthPoint& p) { return p.size == size; });
    if (point == found->points.end())
      found->points.push_back({size, cost});
    else
      point->cost = cost;
  }
  void print() const {
    for (const auto& e : entries_) {
      if (e.baseline > 0) print_ratio(e.name, e.unit, e.figure, e.baseline, e.goal);
    }
    for (auto g : growth_) {
      std::sort(g.points.begin(), g.points.end(),
                [](const GrowthPoint& a, const GrowthPoint& b) { return a.size < b.size; });
      print_growth(g.name, g.unit, g.points);
    }
  }

 private:
  struct Growth {
    std::string name, unit;
    std::vector<GrowthPoint> points;
  };
  std::vector<Growth> growth_;
  struct Entry {
    std::string name, unit;
    double figure, baseline;
    Goal goal;
  };
  std::vector<Entry> entries_;
};

inline RecordedRatios& recorded_ratios() {
  static RecordedRatios ratios;
  return ratios;
}

}  // namespace vessa::bench
