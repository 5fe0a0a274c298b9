// Runs the page's file calls read one JSON object a line ({"method", "args"}) from standard input
// and prints one answer a line ({"ok": value} or {"error": text}), so a Node script can hold the
// answers against Node's own fs on the same tree. The user-data directory is the first argument.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "preload/filesystem/filesystem.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: preload_fs_oracle <user-data directory>\n";
    return 2;
  }
  vessa::base::env::set("KESTRO_USER_DATA_DIR", argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto call = nlohmann::json::parse(line);
    auto answer = vessa::preload::filesystem::fs_command(call.at("method").get<std::string>(),
                                                         call.at("args"));
    nlohmann::json out =
        answer ? nlohmann::json{{"ok", *answer}} : nlohmann::json{{"error", answer.error()}};
    std::cout << out.dump() << "\n";
  }
  return 0;
}
