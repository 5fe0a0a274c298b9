#pragma once

// The program side of `StepProgram` (step_program.hpp): a GTK test program's step log, one line
// per step appended from any thread, and its builder on the desktop backend.

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace vessa::test {

class StepLog {
 public:
  // The program's one log, at the path of its first argument.
  static StepLog& of_program(const std::string& path = {}) {
    static StepLog log(path);
    return log;
  }
  void line(const std::string& text) {
    std::lock_guard guard(lock_);
    std::ofstream(path_, std::ios::app) << text << "\n";
  }

 private:
  explicit StepLog(std::string path) : path_(std::move(path)) {}
  std::mutex lock_;
  std::string path_;
};

inline void log_line(const std::string& text) {
  StepLog::of_program().line(text);
}

// A builder on the desktop backend for the program's arguments; null (the reason on standard
// error) when GTK cannot start.
inline std::unique_ptr<framework::Builder> gtk_program_builder(
    const std::string& app_id, const std::vector<std::string>& args) {
  auto backend = framework::gtk::make_gtk_backend({app_id, "Kestro", args});
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return nullptr;
  }
  auto builder = std::make_unique<framework::Builder>(std::move(*backend));
  builder->args(args);
  return builder;
}

}  // namespace vessa::test
