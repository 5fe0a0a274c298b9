// URLs per second over a fixed corpus of front, API and artifact URLs, beside the same corpus
// through Node's URL measured in the same run (bench/url/node_url_bench.js).
//
//   url_bench [seconds per side, default 2]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ratio_line.hpp"
#include "url/url.hpp"

namespace {

// Reads rows of an input URL and an optional base, checks that each one parses, then measures
// parsing rates in rounds that alternate between this process and a Node child. The check in main
// has to come first, because the timed code dereferences parse results without testing them. The
// best rate of each side goes into the printed table, while the rates of the single rounds feed
// the ratio lines.
struct Row {
  std::string input, base;
  // Tells a line without a tab from one whose base is empty after the tab.
  bool has_base = false;
};

// Also passed to the Node script, so both sides read the same file.
const std::string kCorpus = std::string(VESSA_SOURCE_DIR) + "/bench/url/corpus.txt";

// A file that can't be opened yields no rows, which main reports as a missing corpus.
std::vector<Row> load() {
  std::ifstream in(kCorpus);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    // A leading # marks a comment, so a row's input can't begin with a fragment.
    if (line.empty() || line[0] == '#') continue;
    Row row;
    auto tab = line.find('\t');
    // Without a tab, find returns npos and substr takes the whole line.
    row.input = line.substr(0, tab);
    if (tab != std::string::npos) {
      row.base = line.substr(tab + 1);
      row.has_base = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Bases are parsed once for the run, as the shell holds its front URL parsed; Node's side
// re-parses them on every call, which the ratio should not hide, so it is measured both ways.
double ours(const std::vector<Row>& rows, double seconds, bool reparse_bases) {
  // Kept parallel to rows, with nullopt for a row without a base, so bases[i] belongs to rows[i].
  std::vector<std::optional<vessa::url::Url>> bases;
  for (const auto& r : rows) {
    bases.push_back(r.has_base ? std::optional(*vessa::url::Url::parse(r.base)) : std::nullopt);
  }
  // Summing the href lengths uses every result, so the optimizer can't drop the parsing; the sum
  // is tested after the timing.
  size_t sink = 0;
  auto pass = [&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      if (!r.has_base) {
        sink += vessa::url::Url::parse(r.input)->href().size();
      } else if (reparse_bases) {
        auto base = vessa::url::Url::parse(r.base);
        sink += vessa::url::Url::parse(r.input, &*base)->href().size();
      } else {
        sink += bases[i]->join(r.input)->href().size();
      }
    }
  };
  // Warm-up passes, left out of the count and the time.
  for (int i = 0; i < 50; ++i) pass();
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  size_t passes = 0;
  double elapsed = 0;
  // The clock is read once per 50 passes to keep its cost out of the rate. A round can overrun its
  // time by part of a batch, so the rate divides by the time really elapsed.
  while (elapsed < seconds) {
    for (int i = 0; i < 50; ++i) pass();
    passes += 50;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  if (sink == 0) std::abort();
  // For example, 1,000 passes over 200 rows in 0.4 s give 500,000 URLs/s.
  return static_cast<double>(passes * rows.size()) / elapsed;
}

// Returns nullopt when the pipe can't be opened, nothing is printed or the key is absent. With
// stderr discarded, a missing node shows up as empty output.
std::optional<double> node(double seconds) {
  std::string command = "node " + std::string(VESSA_SOURCE_DIR) + "/bench/url/node_url_bench.js " +
                        kCorpus + " " + std::to_string(seconds) + " 2>/dev/null";
  // The deleter runs pclose on every return path, which also waits for the child to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  char buffer[256] = {};
  // Only the first line is read, up to 255 characters, so the key and its number have to fit
  // there.
  if (std::fgets(buffer, sizeof buffer, pipe.get()) == nullptr) return std::nullopt;
  const char* key = "\"urls_per_second\":";
  const char* at = std::strstr(buffer, key);
  if (at == nullptr) return std::nullopt;
  return std::strtod(at + std::strlen(key), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // The time per side is split over the rounds: the default 2.0 s becomes five rounds of 0.4 s.
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  auto rows = load();
  if (rows.empty()) {
    std::fprintf(stderr, "url_bench: no corpus at %s\n", kCorpus.c_str());
    return 1;
  }
  for (const auto& r : rows) {
    // A row without a base gets a default Result, which has to test as true for the check to reach
    // the input itself.
    auto base = r.has_base ? vessa::url::Url::parse(r.base) : vessa::Result<vessa::url::Url>();
    if (!base ||
        !(r.has_base ? vessa::url::Url::parse(r.input, &*base) : vessa::url::Url::parse(r.input))) {
      std::fprintf(stderr, "url_bench: corpus row does not parse: %s\n", r.input.c_str());
      return 1;
    }
  }
  // The machines are shared and noisy: the two sides take turns, and each reports its best turn.
  constexpr int kRounds = 5;
  double held = 0, reparsed = 0;
  std::optional<double> theirs;
  std::vector<double> held_rounds, reparsed_rounds, node_rounds;
  for (int round = 0; round < kRounds; ++round) {
    held_rounds.push_back(ours(rows, seconds / kRounds, false));
    reparsed_rounds.push_back(ours(rows, seconds / kRounds, true));
    held = std::max(held, held_rounds.back());
    reparsed = std::max(reparsed, reparsed_rounds.back());
    // A failed Node round adds nothing, so four answers out of five leave node_rounds shorter than
    // held_rounds, and the ratios below are skipped because the rounds no longer pair up.
    if (auto n = node(seconds / kRounds)) {
      node_rounds.push_back(*n);
      theirs = std::max(theirs.value_or(0), *n);
    }
  }
  std::printf("url_bench: %zu URLs in the corpus, best of %d turns each\n", rows.size(), kRounds);
  std::printf("  vessa::url (bases held parsed)     %12.0f URLs/s\n", held);
  std::printf("  vessa::url (bases parsed per call) %12.0f URLs/s\n", reparsed);
  if (!theirs) {
    std::printf("  node URL                           not measured (node not found)\n");
    return 0;
  }
  if (node_rounds.size() != held_rounds.size()) {
    std::printf("  node URL                           not measured in every turn\n");
    return 0;
  }
  std::printf("  node URL (new URL(input, base))    %12.0f URLs/s\n", *theirs);
  constexpr auto kHigher = vessa::bench::no_goal(vessa::bench::Better::higher);
  vessa::bench::print_ratio_of_rounds("url_bases_held/node_url", "URLs/s", held_rounds, node_rounds,
                                      kHigher);
  vessa::bench::print_ratio_of_rounds("url_bases_parsed_per_call/node_url", "URLs/s",
                                      reparsed_rounds, node_rounds, kHigher);
  return 0;
}
