/*
 * Reads and writes zip archives through libzip, adding its own checks on entry names and sizes.
 * Opening a reader gives libzip a duplicate of the descriptor and then parses the central
 * directory once more, so that `entry` can return names libzip would cut short. `open_entry`
 * passes the declared size to an `EntryReader`, which holds the data to it; the `Reader` must stay
 * alive while its entries are read. A `Writer` only collects entries in memory, and the file is
 * written by `finish`.
 */
#include "archive/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "base/os_error.hpp"

namespace vessa::archive {
namespace {

std::string error_text(int code) {
  // With consistency checks on, libzip refuses two entries of one name as "File already exists",
  // which reads like a clash on disk.
  if (code == ZIP_ER_EXISTS) return "the archive holds a duplicate entry name";
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text may belong to `e`, so it is copied before `zip_error_fini` releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string archive_error(zip_t* z) {
  return zip_error_strerror(zip_get_error(z));
}

// libzip hands each entry name out as a C string, so a stored name that holds a NUL byte would
// reach callers cut at it and name another file. The central directory is read here as well, for
// the names' real lengths.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* at = static_cast<char*>(out);
  while (size > 0) {
    // `pread` leaves the file offset alone, which matters because libzip's duplicate descriptor
    // shares it. Reaching the end of the file before `size` bytes are in counts as failure, so
    // callers never see a partly filled buffer as success.
    ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Goes from the last byte to the first: the bytes 0x34, 0x12 give 0x1234. More than 8 bytes would
// not fit the result.
std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

struct CentralDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// The central directory an end record at `at` describes (its Zip64 record where a field
// overflowed); none when the record does not hold together.
std::optional<CentralDirectory> directory_of_end_record(int fd, std::uint64_t at,
                                                        const unsigned char* end) {
  CentralDirectory cd{little_endian(end + 16, 4), little_endian(end + 12, 4),
                      little_endian(end + 10, 2)};
  // A field with all bits set says that the real value is in the Zip64 record. One such field is
  // enough to take all three values from there.
  if (cd.entries != 0xFFFF && cd.size != 0xFFFFFFFF && cd.offset != 0xFFFFFFFF) return cd;
  unsigned char locator[20];
  // The 20-byte locator lies directly before the end record and holds the Zip64 record's offset in
  // its bytes 8 to 15. The first test keeps the subtraction from wrapping when the end record is
  // too near the start of the file.
  if (at < sizeof locator || !read_at(fd, at - sizeof locator, locator, sizeof locator) ||
      little_endian(locator, 4) != 0x07064b50)
    return std::nullopt;
  unsigned char record[56];
  if (!read_at(fd, little_endian(locator + 8, 8), record, sizeof record) ||
      little_endian(record, 4) != 0x06064b50)
    return std::nullopt;
  return CentralDirectory{little_endian(record + 48, 8), little_endian(record + 40, 8),
                          little_endian(record + 32, 8)};
}

// The names of a directory of `expected` entries, in order; none when it is not one.
std::optional<std::vector<std::string>> names_in_directory(int fd, const CentralDirectory& cd,
                                                           std::uint64_t file_size,
                                                           std::uint64_t expected) {
  // The size is compared with what is left after the offset, because adding two 64-bit values from
  // the file could wrap. This also limits the allocation below to the size of the file.
  if (cd.entries != expected || cd.offset > file_size || cd.size > file_size - cd.offset)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(cd.size), '\0');
  if (!read_at(fd, cd.offset, bytes.data(), bytes.size())) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(expected));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < expected; ++i) {
    constexpr std::size_t kFixed = 46;
    // `at` never passes the end of the buffer, thanks to the length check below, so the unsigned
    // subtraction cannot wrap.
    if (bytes.size() - at < kFixed || little_endian(p + at, 4) != 0x02014b50) return std::nullopt;
    // The 46 fixed bytes are followed by the name, the extra field and the comment, whose lengths
    // are at 28, 30 and 32. A 5-byte name with 4 extra bytes and no comment moves `at` on by 55.
    auto name_length = static_cast<std::size_t>(little_endian(p + at + 28, 2));
    auto rest =
        static_cast<std::size_t>(little_endian(p + at + 30, 2) + little_endian(p + at + 32, 2));
    if (bytes.size() - at - kFixed < name_length + rest) return std::nullopt;
    names.emplace_back(bytes.data() + at + kFixed, name_length);
    at += kFixed + name_length + rest;
  }
  return names;
}

constexpr std::string_view kNoDirectory = "the archive's central directory could not be read";

// The stored names of the archive behind `fd`, which libzip found to hold `expected` entries.
Result<std::vector<std::string>> stored_names(int fd, std::uint64_t expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::os_error(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kEndRecord = 22;
  if (file_size >= kEndRecord) {
    // The end record sits within the last 22 bytes plus the longest comment.
    const std::uint64_t from =
        file_size > kEndRecord + 0xFFFF ? file_size - kEndRecord - 0xFFFF : 0;
    // For a file of 100,000 bytes the search starts at 34,443 and covers 65,557 bytes; a file no
    // longer than that is read whole.
    std::string tail(static_cast<std::size_t>(file_size - from), '\0');
    if (!read_at(fd, from, tail.data(), tail.size())) return fail(std::string(kNoDirectory));
    const auto* p = reinterpret_cast<const unsigned char*>(tail.data());
    // Runs backwards from the last place where a full end record fits down to 0. The signature can
    // also turn up inside a comment or entry data, so a match counts only when its directory
    // parses and has the number of entries libzip found; otherwise the search goes on.
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
      if (little_endian(p + at, 4) != 0x06054b50) continue;
      auto cd = directory_of_end_record(fd, from + at, p + at);
      if (!cd) continue;
      if (auto names = names_in_directory(fd, *cd, file_size, expected)) return std::move(*names);
    }
  }
  return fail(std::string(kNoDirectory));
}

}  // namespace

struct EntryReader::Impl {
  zip_file_t* file = nullptr;
  std::string name;
  std::uint64_t declared = 0;   // the size the entry declares
  std::uint64_t delivered = 0;  // bytes handed out so far
  bool failed = false;
  ~Impl() {
    if (file) zip_fclose(file);
  }
};

EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::~EntryReader() = default;
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

// With 10 declared bytes and an 8-byte buffer, calls return 8, then 2, then 0. Callers must read
// until 0, since only that last call checks for surplus bytes. After a failure every later call
// fails too, so damaged data cannot be mistaken for a normal end.
Result<std::size_t> EntryReader::read(char* buffer, std::size_t size) {
  Impl& e = *impl_;
  auto too_long = [&] {
    e.failed = true;
    return fail(
        fmt::format("entry `{}` holds more than its declared {} bytes", e.name, e.declared));
  };
  if (e.failed) return fail(fmt::format("entry `{}` could not be read", e.name));
  if (size == 0) return std::size_t{0};
  // Never more than the entry declares: the decompressor is asked for the rest of the declared
  // size, and only once that is out for one byte more, which must not exist.
  std::uint64_t left = e.declared - e.delivered;
  if (left == 0) {
    char extra = 0;
    zip_int64_t n = zip_fread(e.file, &extra, 1);
    if (n < 0) {
      e.failed = true;
      return fail(zip_error_strerror(zip_file_get_error(e.file)));
    }
    if (n > 0) return too_long();
    return std::size_t{0};
  }
  auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(size, left));
  zip_int64_t n = zip_fread(e.file, buffer, want);
  if (n < 0) {
    e.failed = true;
    return fail(zip_error_strerror(zip_file_get_error(e.file)));
  }
  if (n == 0) {
    e.failed = true;
    return fail(fmt::format("entry `{}` ends after {} of its declared {} bytes", e.name,
                            e.delivered, e.declared));
  }
  e.delivered += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

struct Reader::Impl {
  zip_t* zip = nullptr;
  std::vector<std::string> stored_names;  // as the central directory holds them, in its order
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<Reader> Reader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the libzip call below may change `errno`.
    const int opened = errno;
    // libzip words a file it cannot open in its own terms.
    int code = 0;
    // This second attempt serves only to get an error text. Should it succeed after all, the
    // archive is discarded and the first error reported.
    if (zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code)) {
      zip_discard(z);
      return fail(base::os_error(opened));
    }
    return fail(error_text(code));
  }
  // The reader works on its own duplicate, so this descriptor is closed whether or not opening
  // succeeded.
  auto reader = open_descriptor(fd);
  ::close(fd);
  return reader;
}

Result<Reader> Reader::open_descriptor(int fd) {
  // On success libzip takes over the descriptor it is given and closes it with the archive. The
  // duplicate leaves the caller's descriptor open and still the caller's to close.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(base::os_error(errno));
  int code = 0;
  zip_t* z = zip_fdopen(own, ZIP_CHECKCONS, &code);
  if (!z) {
    ::close(own);  // still ours when the open failed
    return fail(error_text(code));
  }
  auto impl = std::make_unique<Impl>();
  // Stored in `Impl` before the names are read, so that a failure there discards the archive
  // through the destructor.
  impl->zip = z;
  zip_int64_t entries = zip_get_num_entries(z, 0);
  auto names = stored_names(fd, entries < 0 ? 0 : static_cast<std::uint64_t>(entries));
  if (!names) return fail(names.error());
  impl->stored_names = std::move(*names);
  return Reader(std::move(impl));
}

std::uint64_t Reader::size() const {
  zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<EntryInfo> Reader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->zip, index, 0, &st) != 0) return fail(archive_error(impl_->zip));
  EntryInfo info;
  info.index = index;
  // Values that libzip does not mark as valid keep the defaults of `EntryInfo`.
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
  // Relies on libzip numbering entries in directory order. Only names with a NUL byte are
  // replaced; the others keep libzip's form, which may have been converted to UTF-8.
  if (index < impl_->stored_names.size() &&
      impl_->stored_names[index].find('\0') != std::string::npos)
    info.name = impl_->stored_names[index];
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) info.compressed_size = st.comp_size;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) info.encrypted = st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->zip, index, 0, &opsys, &attributes) != 0)
    return fail(archive_error(impl_->zip));
  info.made_by = opsys;
  info.external_attributes = attributes;
  return info;
}

// Encrypted entries are exempt from the size comparison for stored data, because encryption adds
// bytes of its own.
Result<EntryReader> Reader::open_entry(std::uint64_t index) const {
  auto info = entry(index);
  if (!info) return fail(info.error());
  // Stored data is the content itself: sizes that differ mean one of them lies.
  if (info->method == ZIP_CM_STORE && !info->encrypted && info->compressed_size != info->size)
    return fail(fmt::format("stored entry `{}` declares {} bytes but holds {}", info->name,
                            info->size, info->compressed_size));
  zip_file_t* f = zip_fopen_index(impl_->zip, index, 0);
  if (!f) return fail(archive_error(impl_->zip));
  auto impl = std::make_unique<EntryReader::Impl>();
  impl->file = f;
  impl->name = info->name;
  impl->declared = info->size;
  return EntryReader(std::move(impl));
}

struct Writer::Impl {
  zip_t* zip = nullptr;
  // libzip reads the entries' bytes only when the archive is written; they live here till then.
  std::list<std::string> contents;
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

Result<Writer> Writer::create(const std::filesystem::path& path) {
  int code = 0;
  // Existing contents are ignored, but the file itself is not touched until `zip_close`. A writer
  // destroyed without `finish` therefore leaves an earlier file as it was.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return fail(error_text(code));
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  return Writer(std::move(impl));
}

Status Writer::add(std::string_view name, std::string bytes, const EntryOptions& options) {
  // `impl_` is null after a move and `zip` is null after a successful `finish`; both cases are
  // refused here.
  if (!impl_ || !impl_->zip) return fail("the archive is already finished");
  // The year is stored in seven bits counted from 1980, hence the upper bound of 2107. Values
  // outside these ranges would spill into neighbouring bits when packed below.
  const DosDateTime& t = options.time;
  if (t.year < 1980 || t.year > 2107 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return fail("entry time cannot be stored in a zip archive");
  if (options.level < 1 || options.level > 9) return fail("deflate level must be 1 to 9");
  std::string entry_name(name);
  if (zip_name_locate(impl_->zip, entry_name.c_str(), 0) >= 0)
    return fail(fmt::format("duplicate entry `{}`", entry_name));
  // libzip keeps just a pointer to these bytes, and the final 0 below tells it not to free them. A
  // list never moves its elements, so earlier pointers stay valid as more entries are added.
  auto& kept = impl_->contents.emplace_back(std::move(bytes));
  zip_t* z = impl_->zip;
  zip_source_t* src = zip_source_buffer(z, kept.data(), kept.size(), 0);
  if (!src) return fail(archive_error(z));
  zip_int64_t index = zip_file_add(z, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive owns the source only after a successful add, so it is freed here and nowhere
    // else.
    zip_source_free(src);
    return fail(archive_error(z));
  }
  auto i = static_cast<zip_uint64_t>(index);
  // Seconds are stored in steps of two: 13:45:31 becomes 26624 + 1440 + 15 = 28079 and reads back
  // as 13:45:30. In the same way 5 March 2024 becomes 22528 + 96 + 5 = 22629.
  auto dos_time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  auto dos_date = static_cast<zip_uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  // The Unix mode belongs in the upper 16 bits of the external attributes: 0x81A4, a regular file
  // with mode 0644, becomes 0x81A40000.
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(options.level)) !=
          0 ||
      zip_file_set_dostime(z, i, dos_time, dos_date, 0) != 0 ||
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, options.unix_mode << 16) != 0)
    return fail(archive_error(z));
  return ok();
}

Status Writer::finish() {
  if (!impl_ || !impl_->zip) return fail("the archive is already finished");
  zip_t* z = impl_->zip;
  if (zip_close(z) != 0) {
    std::string text = archive_error(z);
    return fail(text);  // the destructor discards it
  }
  // `zip_close` has freed the archive, so the pointer is cleared to keep the destructor from
  // discarding it again and to make later calls report a finished archive. The contents can be
  // released only now, since libzip read them during the close.
  impl_->zip = nullptr;
  impl_->contents.clear();
  return ok();
}

}  // namespace vessa::archive
