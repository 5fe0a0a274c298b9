#include "archive/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>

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
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string archive_error(zip_t* z) {
  return zip_error_strerror(zip_get_error(z));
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
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<Reader> Reader::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) return fail(error_text(code));
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  return Reader(std::move(impl));
}

Result<Reader> Reader::open_descriptor(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(base::os_error(errno));
  int code = 0;
  zip_t* z = zip_fdopen(own, ZIP_CHECKCONS, &code);
  if (!z) {
    ::close(own);  // still ours when the open failed
    return fail(error_text(code));
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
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
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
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
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return fail(error_text(code));
  auto impl = std::make_unique<Impl>();
  impl->zip = z;
  return Writer(std::move(impl));
}

Status Writer::add(std::string_view name, std::string bytes, const EntryOptions& options) {
  if (!impl_ || !impl_->zip) return fail("the archive is already finished");
  const DosDateTime& t = options.time;
  if (t.year < 1980 || t.year > 2107 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return fail("entry time cannot be stored in a zip archive");
  if (options.level < 1 || options.level > 9) return fail("deflate level must be 1 to 9");
  std::string entry_name(name);
  if (zip_name_locate(impl_->zip, entry_name.c_str(), 0) >= 0)
    return fail(fmt::format("duplicate entry `{}`", entry_name));
  auto& kept = impl_->contents.emplace_back(std::move(bytes));
  zip_t* z = impl_->zip;
  zip_source_t* src = zip_source_buffer(z, kept.data(), kept.size(), 0);
  if (!src) return fail(archive_error(z));
  zip_int64_t index = zip_file_add(z, entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return fail(archive_error(z));
  }
  auto i = static_cast<zip_uint64_t>(index);
  auto dos_time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  auto dos_date = static_cast<zip_uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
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
  impl_->zip = nullptr;
  impl_->contents.clear();
  return ok();
}

}  // namespace vessa::archive
