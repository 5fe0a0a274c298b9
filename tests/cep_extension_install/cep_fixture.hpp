#pragma once

// Extension trees, root listings and a file-operations table that fails on request, shared by
// the CEP install tests and their crash victim.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cep_extension_install/cep_extension_install.hpp"

namespace vessa::test::cep {

namespace fs = std::filesystem;
namespace cei = vessa::cep_extension_install;

inline constexpr std::string_view kManager = "io.kestro.production.main-manager";

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A whole extension of the given version: a manifest, a script and a nested asset, each naming it.
inline void write_extension(const fs::path& folder, const std::string& version) {
  write_text(folder / "CSXS" / "manifest.xml", "<ExtensionManifest Version=\"" + version + "\"/>");
  write_text(folder / "index.js", "version " + version);
  write_text(folder / "assets" / "deep" / "icon.txt", "icon " + version);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The version a folder holds when it is one whole extension, else "torn" (or "absent").
inline std::string extension_version(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return "absent";
  auto script = read_text(folder / "index.js");
  if (script.rfind("version ", 0) != 0) return "torn";
  auto version = script.substr(8);
  bool whole = read_text(folder / "CSXS" / "manifest.xml") ==
                   "<ExtensionManifest Version=\"" + version + "\"/>" &&
               read_text(folder / "assets" / "deep" / "icon.txt") == "icon " + version;
  return whole ? version : "torn";
}

inline std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename());
  return names;
}

enum class Op { lstat, rename, remove, list };

// Fails calls of one kind on one path (a rename's source), after letting `skip` of them through,
// `count` times in a row, with `error`.
struct Fault {
  Op op;
  fs::path path;
  int error;
  int skip = 0;
  int count = 1;
};

class FaultyOps {
 public:
  FaultyOps() : state_(std::make_shared<State>()) {}
  void inject(Fault fault) { state_->faults.push_back(fault); }
  void clear() { state_->faults.clear(); }
  // Runs after each successful rename (the crash victim's kill switch).
  void after_rename(std::function<void()> hook) { state_->after_rename = std::move(hook); }

  [[nodiscard]] cei::FileOps ops() const {
    const auto& real = cei::system_file_ops();
    auto state = state_;
    cei::FileOps ops = real;  // the calls without a fault of their own stay the real ones
    ops.lstat = [state, real](const fs::path& path, cei::EntryMetadata& meta) {
      if (int e = state->hit(Op::lstat, path)) return e;
      return real.lstat(path, meta);
    };
    ops.rename = [state, real](const fs::path& from, const fs::path& to) {
      if (int e = state->hit(Op::rename, from)) return e;
      int e = real.rename(from, to);
      if (e == 0 && state->after_rename) state->after_rename();
      return e;
    };
    ops.remove_entry = [state, real](const fs::path& path, bool is_directory) {
      if (int e = state->hit(Op::remove, path)) return e;
      return real.remove_entry(path, is_directory);
    };
    ops.list_directory = [state, real](const fs::path& path,
                                       std::vector<cei::DirectoryEntry>& names) {
      if (int e = state->hit(Op::list, path)) return e;
      return real.list_directory(path, names);
    };
    return ops;
  }

 private:
  struct State {
    std::vector<Fault> faults;
    std::function<void()> after_rename;
    int hit(Op op, const fs::path& path) {
      for (auto& fault : faults) {
        if (fault.op != op || fault.path != path) continue;
        if (fault.skip > 0) {
          --fault.skip;
          continue;
        }
        if (fault.count > 0) {
          --fault.count;
          return fault.error;
        }
      }
      return 0;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace vessa::test::cep
