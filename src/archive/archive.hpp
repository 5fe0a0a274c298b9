#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::archive {

// Zip archives on libzip. Errors are the zip library's texts (or the system's for files).

// The system that made an entry, as its "version made by" records it.
inline constexpr std::uint8_t kMadeByDos = 0;
inline constexpr std::uint8_t kMadeByUnix = 3;

struct EntryInfo {
  std::uint64_t index = 0;
  std::string name;                       // as stored, every byte (also a NUL byte)
  std::uint64_t size = 0;                 // declared uncompressed size
  std::uint64_t compressed_size = 0;      // declared compressed size
  std::uint8_t made_by = 0;               // kMadeByUnix, kMadeByDos, ...
  std::uint32_t external_attributes = 0;  // Unix entries: the mode in the upper 16 bits
  std::uint16_t method = 0;               // 0 stored, 8 deflate
  bool encrypted = false;
};

// The content of one entry, read in order.
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  // Up to `size` bytes; 0 at the end. A damaged entry (bad CRC, bad data) is an error.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class Reader;
  struct Impl;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Reader {
 public:
  static Result<Reader> open(const std::filesystem::path& path);
  // The archive behind a descriptor open for reading, read from its start. The descriptor stays
  // the caller's (the reader works on a duplicate), and nothing is looked up by name again.
  static Result<Reader> open_descriptor(int fd);
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  std::uint64_t size() const;
  Result<EntryInfo> entry(std::uint64_t index) const;
  // Opens an entry's content (no password: an encrypted entry is an error).
  Result<EntryReader> open_entry(std::uint64_t index) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The date and time an entry records in its DOS fields.
struct DosDateTime {
  int year = 1980;  // 1980 to 2107
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // stored in two-second steps
};

struct EntryOptions {
  int level = 6;  // deflate level, 1 to 9
  DosDateTime time;
  std::uint32_t unix_mode = 0100644;  // recorded with "made by Unix"
};

// Writes a new archive (replacing any file at the path) when finished; entries are kept in
// memory until then. An archive finished without entries writes no file (libzip's rule).
class Writer {
 public:
  static Result<Writer> create(const std::filesystem::path& path);
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  // Adds a file entry compressed with deflate. A second entry of the same name is an error.
  Status add(std::string_view name, std::string bytes, const EntryOptions& options = {});
  // Writes the entries, the central directory and the end record, and closes the file.
  Status finish();

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vessa::archive
