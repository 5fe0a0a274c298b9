#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessa::test {

// One entry of a zip archive written byte by byte, so a test can make it lie: sizes, CRC and
// method are what the entry declares, and by default they tell the truth about `content`.
struct ZipEntrySpec {
  std::string name;
  std::string content;       // the entry's real, uncompressed bytes
  std::uint16_t method = 8;  // 0 stored, 8 deflate (raw deflate of `content`)
  // The stored data as is, instead of `content` stored or deflated (e.g. damaged bytes).
  std::optional<std::string> raw_data = std::nullopt;
  std::optional<std::uint64_t> declared_size = std::nullopt;             // default: content.size()
  std::optional<std::uint64_t> declared_compressed_size = std::nullopt;  // default: the data's size
  std::optional<std::uint32_t> crc = std::nullopt;  // default: CRC-32 of content
  std::uint8_t made_by = 3;                         // 3 Unix, 0 DOS
  std::uint32_t external_attributes = 0100644u << 16;
  std::uint16_t flags = 0x0800;  // names are UTF-8
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = (1 << 5) | 1;  // 1980-01-01
  // The name in the local header when it should differ from the central directory's.
  std::optional<std::string> local_name = std::nullopt;
};

// The bytes of an archive holding the entries in order: local headers and data, the central
// directory and the end record. Sizes must fit 32 bits (no Zip64).
std::string build_zip(const std::vector<ZipEntrySpec>& entries);
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries);

// Raw deflate (no zlib header) of `bytes` at level 9; CRC-32 of `bytes`.
std::string deflate_raw(const std::string& bytes);
std::uint32_t crc32_of(const std::string& bytes);

}  // namespace vessa::test
