/*
 * Writes three shell scripts that share a folder with the C++ side and talk to it through plain
 * files: one common process table, and for each tool a mode file it reads and call and id files it
 * writes. The constructor builds the scripts and puts their paths in place of the real tools.
 * Tests then set modes, let the tools run and read the files back; the object caches none of their
 * content.
 */
#include "support/host_world.hpp"

#include <fstream>
#include <sstream>
#include <tuple>

namespace vessa::test {
namespace {

namespace fs = std::filesystem;

// Writes the process id, then appends the call's argument count and each argument on a line of
// its own: once a call is seen, the id of its run is there.
constexpr const char* kPrologue = R"(#!/bin/sh
W='@DIR@'
T='@TOOL@'
echo $$ > "$W/$T.pid"
{ echo "$#"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$W/$T.calls"
mode=$(cat "$W/$T.mode" 2>/dev/null)
)";

// The hang mode uses exec, so sleep takes over the shell's process id and the recorded id is that
// of the hanging process itself. For stdout-5 the prefix is cut off and five letters are printed.
constexpr const char* kPs = R"(case "$mode" in
  hang) exec sleep 1000 ;;
  kill) cat "$W/processes"; kill -9 $$ ;;
  fail) cat "$W/processes"; echo 'ps: listing failed' >&2; exit 1 ;;
  fail-quiet) cat "$W/processes"; exit 1 ;;
  stdout-*) head -c "${mode#stdout-}" /dev/zero | tr '\000' 'a'; exit 0 ;;
  stderr-*) head -c "${mode#stderr-}" /dev/zero | tr '\000' 'a' >&2; exit 0 ;;
esac
cat "$W/processes"
)";

// The bundle is cut out of the second argument: from if application "/Applications/X/X.app" comes
// X.app, and table lines holding /X.app/Contents/MacOS/ are dropped. grep fails when no line is
// left, but mv still runs and leaves an empty table.
constexpr const char* kOsascript = R"(case "$mode" in
  hang) exec sleep 1000 ;;
  fail) exit 1 ;;
  ignore) exit 0 ;;
esac
bundle=${2#if application \"}
bundle=${bundle%%\"*}
grep -v -F "/${bundle##*/}/Contents/MacOS/" "$W/processes" > "$W/processes.new"
mv "$W/processes.new" "$W/processes"
)";

// The added line must equal what process_line answers for the same bundle, so the After Effects
// exception has to stay the same in both.
constexpr const char* kOpen = R"(case "$mode" in
  no-start) exit 0 ;;
  fail) echo '  LSOpenURLsWithRole() failed  ' >&2; exit 1 ;;
  fail-quiet) exit 1 ;;
esac
name=${2##*/}
stem=${name%.app}
case "$stem" in
  "Adobe After Effects"*) exe="After Effects" ;;
  *) exe="$stem" ;;
esac
printf '%s\n' "/Applications/$stem/$stem.app/Contents/MacOS/$exe" >> "$W/processes"
)";

// The search resumes behind the inserted value, so a value that contains the key is not expanded
// again.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// A missing file reads as empty text, which calls turns into an empty list and last_pid into no
// id.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

HostWorld::HostWorld(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "processes").flush();
  system_tools::Paths paths = system_tools::paths();
  for (auto [tool, body, target] :
       {std::tuple{"ps", kPs, &paths.ps}, std::tuple{"osascript", kOsascript, &paths.osascript},
        std::tuple{"open", kOpen, &paths.open}}) {
    const auto script = dir_ / tool;
    // The unnamed stream closes at the end of the statement, so the script is complete before it
    // is made executable. The folder's path lands inside single quotes there and must not contain
    // one.
    std::ofstream(script) << replaced(replaced(kPrologue, "@DIR@", dir_.string()), "@TOOL@", tool)
                          << body;
    fs::permissions(script, fs::perms::owner_all);
    *target = script;
  }
  paths_.emplace(paths);
}

void HostWorld::set_mode(std::string_view tool, std::string_view mode) const {
  std::ofstream(dir_ / (std::string(tool) + ".mode")) << mode;
}

void HostWorld::reset() const {
  std::ofstream(dir_ / "processes").flush();
  for (const char* tool : {"ps", "osascript", "open"}) {
    fs::remove(dir_ / (std::string(tool) + ".calls"));
    fs::remove(dir_ / (std::string(tool) + ".mode"));
  }
}

void HostWorld::start(std::string_view process_line) const {
  std::ofstream(dir_ / "processes", std::ios::app) << process_line << '\n';
}

std::vector<std::string> HostWorld::processes() const {
  std::vector<std::string> lines;
  std::istringstream in(read_all(dir_ / "processes"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::vector<std::string>> HostWorld::calls(std::string_view tool) const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(read_all(dir_ / (std::string(tool) + ".calls")));
  for (std::string count; std::getline(in, count);) {
    std::vector<std::string> args(std::stoul(count));
    for (auto& arg : args) std::getline(in, arg);
    calls.push_back(std::move(args));
  }
  return calls;
}

std::optional<pid_t> HostWorld::last_pid(std::string_view tool) const {
  auto text = read_all(dir_ / (std::string(tool) + ".pid"));
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

std::string HostWorld::process_line(std::string_view bundle_name) {
  const std::string name(bundle_name);
  const std::string executable =
      name.starts_with("Adobe After Effects") ? "After Effects" : std::string(name);
  return "/Applications/" + name + "/" + name + ".app/Contents/MacOS/" + executable;
}

fs::path HostWorld::install(const fs::path& root, std::string_view name) {
  const std::string folder(name);
  const auto macos = root / folder / (folder + ".app") / "Contents" / "MacOS";
  fs::create_directories(macos);
  auto executable = macos / (folder.starts_with("Adobe After Effects") ? "After Effects" : folder);
  // With nothing but an interpreter line, the file ends at once with success if it is run.
  std::ofstream(executable) << "#!/bin/sh\n";
  fs::permissions(executable, fs::perms::owner_all);
  return executable;
}

}  // namespace vessa::test
