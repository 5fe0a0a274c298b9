// Checks the parser against oracle rows in a file (made by tools/url-oracle/random.js); prints
// the first differences and exits 1 when there is any.

#include <cstdio>

#include "url/oracle_rows.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: url_random_check ROWS.jsonl\n");
    return 2;
  }
  auto rows = vessa::url::test::read_rows(argv[1]);
  if (rows.empty()) {
    std::fprintf(stderr, "url_random_check: no rows in %s\n", argv[1]);
    return 2;
  }
  size_t differing = 0;
  for (const auto& row : rows) {
    auto found = vessa::url::test::differences(row);
    if (found.empty()) continue;
    if (++differing <= 20) {
      for (const auto& d : found) std::printf("%s\n", d.c_str());
    }
  }
  std::printf("url_random_check: %zu of %zu rows differ from Node\n", differing, rows.size());
  return differing == 0 ? 0 : 1;
}
