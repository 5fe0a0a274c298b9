/*
 * Builds zip archives in memory, field by field in little-endian order, so an entry's headers can
 * disagree with its data. build_zip walks the entries once, appending local headers and data to
 * one string while a second gathers the central directory; it then joins the two and adds the end
 * record. Entries that need deflating share one compressor. A value too wide for its field throws
 * instead of being cut short.
 */
#include "support/zip_builder.hpp"

#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>

#include <zlib.h>

namespace vessa::test {
namespace {

// Takes 64 bits so that an oversized value arrives whole: 65536 throws, and 0x0800 goes out as the
// bytes 00 08.
void put16(std::string& out, std::uint64_t v) {
  if (v > 0xFFFF) throw std::invalid_argument("zip field over 16 bits");
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t v) {
  if (v > 0xFFFFFFFFu) throw std::invalid_argument("zip field over 32 bits");
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::uint32_t crc32_of(const std::string& bytes) {
  // Called with a null buffer, crc32 returns the starting value, 0, which is also the result for
  // empty input.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // zlib counts input in 32 bits, so longer data goes in pieces of at most 1 GiB, with crc
    // carried from one to the next.
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), n);
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// One deflate stream for every entry of an archive: a fresh stream at level 9 allocates and
// clears close to half a megabyte, which under the sanitizers is most of the cost of building an
// archive of thousands of small entries. deflateReset gives the state a new stream would have, so
// the bytes are the same.
class Deflater {
 public:
  Deflater() {
    // Negative window bits ask for a raw stream without zlib's header and trailer, which is the
    // form zip stores.
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string deflate_raw(const std::string& bytes) {
    if (deflateReset(&z_) != Z_OK) throw std::runtime_error("deflateReset failed");
    // With room for deflateBound bytes, a single Z_FINISH call can end the stream; the string is
    // cut to total_out afterwards.
    std::string out(deflateBound(&z_, static_cast<uLong>(bytes.size())), '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z_, Z_FINISH);
    out.resize(z_.total_out);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

std::string deflate_raw(const std::string& bytes) {
  return Deflater().deflate_raw(bytes);
}

std::string build_zip(const std::vector<ZipEntrySpec>& entries) {
  std::string out, central;
  std::optional<Deflater> deflater;
  for (const auto& e : entries) {
    // The condition must match the one below that dereferences deflater: no raw data and method 8.
    if (!e.raw_data && e.method == 8 && !deflater) deflater.emplace();
    std::string data = e.raw_data      ? *e.raw_data
                       : e.method == 8 ? deflater->deflate_raw(e.content)
                                       : e.content;
    std::uint64_t size = e.declared_size.value_or(e.content.size());
    std::uint64_t compressed = e.declared_compressed_size.value_or(data.size());
    std::uint32_t crc = e.crc.value_or(crc32_of(e.content));
    // Taken before the local header is appended, because the directory points at the header's
    // start. After a first stored entry named "a" with 5 bytes, the second offset is 30 + 1 + 5 =
    // 36.
    std::uint64_t offset = out.size();
    const std::string& local_name = e.local_name ? *e.local_name : e.name;

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, local_name.size());
    put16(out, 0);  // extra field
    out += local_name;
    out += data;

    put32(central, 0x02014b50);
    // The high byte is the host system and the low byte the version: made_by 3 gives 0x0314.
    put16(central, (static_cast<std::uint16_t>(e.made_by) << 8) | 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, e.dos_time);
    put16(central, e.dos_date);
    put32(central, crc);
    put32(central, compressed);
    put32(central, size);
    put16(central, e.name.size());
    put16(central, 0);  // extra field
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external_attributes);
    put32(central, offset);
    central += e.name;
  }
  std::uint64_t central_offset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, central.size());
  put32(out, central_offset);
  put16(out, 0);  // comment
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << build_zip(entries);
  // Flushed before the check, since a failure in the destructor's own flush would go unreported.
  if (!file.flush()) throw std::runtime_error("could not write " + path.string());
}

}  // namespace vessa::test
