#pragma once

// Reads the event log a test pointed the shell at.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vessa::test {

namespace log_reader_detail {

// How far a log has been read: tests poll the log every millisecond while the shell appends to
// it, and parsing the whole file again each time took a fifth of a start-up test's processor time
// under the sanitizers, on the core the shell needs. Whole lines are parsed once; the part after
// the last newline is read again each time, as a line still being written may end later.
struct ReadLog {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t consumed = 0;  // bytes of the whole lines in `records`
  std::string tail;            // the last of those bytes: a rewritten file is read anew
  std::vector<nlohmann::json> records;
};

inline std::mutex& read_logs_mutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::map<std::string, ReadLog>& read_logs() {
  static std::map<std::string, ReadLog> logs;
  return logs;
}

inline void parse_lines(std::string_view text, std::vector<nlohmann::json>& out) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Calls `each` with every record of the log, in order; nothing when there is no log.
template <typename Each>
void for_each_record(const std::filesystem::path& path, Each&& each) {
  std::lock_guard lock(read_logs_mutex());
  auto& logs = read_logs();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logs.erase(path.string());
    return;
  }
  ReadLog& log = logs[path.string()];
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::ifstream in(path, std::ios::binary);
  auto read_from = [&](std::uint64_t at) {
    std::string bytes;
    if (at < size) {
      in.clear();
      in.seekg(static_cast<std::streamoff>(at));
      bytes.resize(size - at);
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
  };
  std::string fresh;
  bool known =
      log.consumed > 0 && st.st_dev == log.device && st.st_ino == log.inode && size >= log.consumed;
  if (known) {
    fresh = read_from(log.consumed - log.tail.size());
    known = fresh.compare(0, log.tail.size(), log.tail) == 0;
    if (known) fresh.erase(0, log.tail.size());
  }
  if (!known) {
    log = ReadLog{};
    log.device = st.st_dev;
    log.inode = st.st_ino;
    fresh = read_from(0);
  }
  // Whole lines join the records only once they all parse.
  const auto whole = fresh.rfind('\n') == std::string::npos ? 0 : fresh.rfind('\n') + 1;
  std::vector<nlohmann::json> added;
  parse_lines(std::string_view(fresh).substr(0, whole), added);
  std::vector<nlohmann::json> unfinished;
  parse_lines(std::string_view(fresh).substr(whole), unfinished);
  if (whole > 0) {
    for (auto& record : added) log.records.push_back(std::move(record));
    log.consumed += whole;
    std::string seen = log.tail + fresh.substr(0, whole);
    log.tail = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 256));
  }
  for (const auto& record : log.records) each(record);
  for (const auto& record : unfinished) each(record);
}

}  // namespace log_reader_detail

// The records of the log, in order.
inline std::vector<nlohmann::json> log_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  log_reader_detail::for_each_record(path,
                                     [&](const nlohmann::json& record) { out.push_back(record); });
  return out;
}

// {event, fields} of the records whose event starts with `prefix`.
inline std::vector<std::pair<std::string, nlohmann::json>> events_with_prefix(
    const std::filesystem::path& path, const std::string& prefix) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  log_reader_detail::for_each_record(path, [&](const nlohmann::json& record) {
    const auto& event = record["event"].get_ref<const std::string&>();
    if (event.rfind(prefix, 0) == 0) out.emplace_back(event, record["fields"]);
  });
  return out;
}

}  // namespace vessa::test
