#include "internal/storefs/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/storefs/storefs.h"

namespace molvek::storefs {

struct ZipReader::Impl {
  zip_t* za = nullptr;
  std::string data;  // the archive bytes of OpenMemory, alive as long as za
  std::vector<ZipEntry> entries;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
  }
};

namespace {

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::string ArchiveErrorText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The central directory as stored: each entry's whole name (libzip hands names out as C
// strings, so a name holding NUL would reach the caller cut at it, "safe\0/../../x" as "safe")
// and where its local header lies, and where the directory itself begins.
struct rawCentral {
  std::vector<std::string> names;
  std::vector<std::uint64_t> local_offsets;
  std::uint64_t dir_offset = 0;
};

// The 8-byte value at `index` of a zip64 extra field, which holds, in order, the uncompressed
// size, the compressed size and the local header offset, each only when its 32-bit field says
// "in the zip64 field".
std::optional<std::uint64_t> Zip64Value(std::string_view extra, std::size_t index) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t id = le(extra, at, 2), len = le(extra, at + 2, 2);
    if (at + 4 + len > extra.size()) return std::nullopt;
    if (id == 1) {
      const std::size_t pos = 8 * index;
      if (pos + 8 > len) return std::nullopt;
      return le(extra, at + 4 + pos, 8);
    }
    at += 4 + len;
  }
  return std::nullopt;
}

// The local header offset of a central record whose 32-bit field says "in the zip64 field".
std::optional<std::uint64_t> Zip64Offset(std::string_view extra, bool usize_in_z64, bool csize_in_z64) {
  return Zip64Value(extra, static_cast<std::size_t>(usize_in_z64) + static_cast<std::size_t>(csize_in_z64));
}

// Whether a local header states the sizes the central directory gives (csize, usize). One
// that leaves them to a data descriptor states none; writers differ in their extra fields,
// which say nothing of the data and are not compared. `header` is the header with its name and
// extra field.
bool LocalSizesAgree(std::string_view header, std::uint64_t csize, std::uint64_t usize) {
  if ((le(header, 6, 2) & 0x8) != 0) return true;
  const std::string_view extra = header.substr(30 + le(header, 26, 2));
  std::uint64_t lusize = le(header, 22, 4), lcsize = le(header, 18, 4);
  std::size_t wide = 0;
  if (lusize == 0xFFFFFFFF) {
    auto v = Zip64Value(extra, wide++);
    if (!v) return false;
    lusize = *v;
  }
  if (lcsize == 0xFFFFFFFF) {
    auto v = Zip64Value(extra, wide);
    if (!v) return false;
    lcsize = *v;
  }
  return lcsize == csize && lusize == usize;
}

// read(offset, length) gives bytes of the archive. Nothing when the directory cannot be found
// here (libzip has read it already; then the archive is refused, since its names cannot be
// known).
std::optional<rawCentral> RawCentralDirectory(
    std::uint64_t archive_size, const std::function<std::optional<std::string>(std::uint64_t, std::size_t)>& read) {
  constexpr std::size_t kEOCD = 22, kMaxComment = 65535;
  if (archive_size < kEOCD) return std::nullopt;
  const std::uint64_t tail_at = archive_size > kEOCD + kMaxComment ? archive_size - kEOCD - kMaxComment : 0;
  auto tail = read(tail_at, static_cast<std::size_t>(archive_size - tail_at));
  if (!tail) return std::nullopt;
  // The end record is the one whose comment ends the archive. A second record that does so
  // too (one planted in the comment) leaves the directory unknown: nothing is read then.
  std::size_t eocd = std::string::npos;
  for (std::size_t at = tail->rfind(std::string_view("PK\x05\x06", 4)); at != std::string::npos;
       at = at == 0 ? std::string::npos : tail->rfind(std::string_view("PK\x05\x06", 4), at - 1)) {
    if (at + kEOCD > tail->size() || at + kEOCD + le(*tail, at + 20, 2) != tail->size()) continue;
    if (eocd != std::string::npos) return std::nullopt;
    eocd = at;
  }
  if (eocd == std::string::npos) return std::nullopt;
  std::uint64_t count = le(*tail, eocd + 10, 2), size = le(*tail, eocd + 12, 4), offset = le(*tail, eocd + 16, 4);
  if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    if (eocd < 20 || tail->compare(eocd - 20, 4, std::string_view("PK\x06\x07", 4)) != 0) return std::nullopt;
    auto z64 = read(le(*tail, eocd - 20 + 8, 8), 56);
    if (!z64 || z64->size() < 56 || z64->compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0) return std::nullopt;
    count = le(*z64, 32, 8);
    size = le(*z64, 40, 8);
    offset = le(*z64, 48, 8);
  }
  if (offset > archive_size || size > archive_size - offset) return std::nullopt;
  auto dir = read(offset, static_cast<std::size_t>(size));
  if (!dir) return std::nullopt;
  rawCentral out;
  out.dir_offset = offset;
  // Every entry takes 46 bytes of the directory at least: the count is held to what it can hold.
  if (count > size / 46) return std::nullopt;
  out.names.reserve(static_cast<std::size_t>(count));
  out.local_offsets.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dir->size() || dir->compare(at, 4, std::string_view("PK\x01\x02", 4)) != 0) return std::nullopt;
    const std::size_t name_len = le(*dir, at + 28, 2), extra = le(*dir, at + 30, 2), comment = le(*dir, at + 32, 2);
    if (at + 46 + name_len + extra > dir->size()) return std::nullopt;
    out.names.emplace_back(dir->substr(at + 46, name_len));
    std::uint64_t local = le(*dir, at + 42, 4);
    if (local == 0xFFFFFFFF) {
      auto wide = Zip64Offset(std::string_view(*dir).substr(at + 46 + name_len, extra), le(*dir, at + 24, 4) == 0xFFFFFFFF,
                              le(*dir, at + 20, 4) == 0xFFFFFFFF);
      if (!wide) return std::nullopt;
      local = *wide;
    }
    out.local_offsets.push_back(local);
    at += 46 + name_len + extra + comment;
  }
  return out;
}

base::Status ListEntries(ZipReader::Impl& impl) {
  const zip_int64_t n = zip_get_num_entries(impl.za, 0);
  if (n < 0) return base::Unexpected(ArchiveErrorText(impl.za));
  if (static_cast<std::uint64_t>(n) > kMaxZipEntries) return base::Unexpected("too many entries");
  impl.entries.reserve(static_cast<std::size_t>(n));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl.za, i, ZIP_FL_ENC_RAW, &st) != 0) return base::Unexpected(ArchiveErrorText(impl.za));
    ZipEntry e;
    e.Index = i;
    e.Name = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    e.Size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    e.CompressedSize = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
    e.CRC = (st.valid & ZIP_STAT_CRC) != 0 ? st.crc : 0;
    e.Method = (st.valid & ZIP_STAT_COMP_METHOD) != 0 ? st.comp_method : 0;
    e.Encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(impl.za, i, 0, &opsys, &attrs) != 0) {
      return base::Unexpected(ArchiveErrorText(impl.za));
    }
    e.MadeByOS = opsys;
    e.ExternalAttributes = attrs;
    impl.entries.push_back(std::move(e));
  }
  return base::OkStatus();
}

// Checks the archive against its stored central directory, which must be libzip's entry for
// entry: one that cannot be read whole, or that another end record (one planted in the archive
// comment) shows otherwise, makes the archive invalid, since its names cannot be known. A name
// holding NUL takes the place of libzip's, for the callers' checks to refuse. And every byte of
// the archive belongs to one entry at most: each entry's local header and data lie before the
// central directory and apart from every other entry's, so no data is inflated twice (the
// overlapping entries of a non-recursive zip bomb, or two records of one local header).
base::Status CheckCentralDirectory(
    ZipReader::Impl& impl, std::uint64_t archive_size,
    const std::function<std::optional<std::string>(std::uint64_t, std::size_t)>& read) {
  const base::Error unreadable("invalid zip archive: its central directory cannot be read whole");
  const auto raw = RawCentralDirectory(archive_size, read);
  if (!raw || raw->names.size() != impl.entries.size()) return base::Unexpected(unreadable);
  for (std::size_t i = 0; i < raw->names.size(); ++i) {
    // libzip's entries are the directory's, in its order; what it makes of a NUL varies.
    if (raw->names[i].find('\0') != std::string::npos) {
      impl.entries[i].Name = raw->names[i];
    } else if (raw->names[i] != impl.entries[i].Name) {
      return base::Unexpected(unreadable);
    }
  }
  struct span {
    std::uint64_t begin, end;
  };
  std::vector<span> spans;
  spans.reserve(impl.entries.size());
  for (std::size_t i = 0; i < impl.entries.size(); ++i) {
    const std::uint64_t at = raw->local_offsets[i];
    const auto header = at < raw->dir_offset && raw->dir_offset - at >= 30 ? read(at, 30) : std::nullopt;
    if (!header || header->compare(0, 4, std::string_view("PK\x03\x04", 4)) != 0) {
      return base::Unexpected(base::Sprintf("%s: no local header where the central directory says", impl.entries[i].Name));
    }
    const std::uint64_t data = at + 30 + le(*header, 26, 2) + le(*header, 28, 2);
    const std::uint64_t size = impl.entries[i].CompressedSize;
    if (data > raw->dir_offset || size > raw->dir_offset - data) {
      return base::Unexpected(base::Sprintf("%s: entry data runs into the central directory", impl.entries[i].Name));
    }
    // Readers that stream the local headers must see the entry this one does.
    const auto whole = read(at, static_cast<std::size_t>(data - at));
    if (!whole || !LocalSizesAgree(*whole, size, impl.entries[i].Size)) {
      return base::Unexpected(base::Sprintf(
          "Zip archive inconsistent: %s: its local header and the central directory state other sizes",
          impl.entries[i].Name));
    }
    spans.push_back({at, data + size});
  }
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return base::Unexpected(base::Error("entries overlap in the archive"));
  }
  return base::OkStatus();
}

// A reader of byte ranges of an open file.
std::function<std::optional<std::string>(std::uint64_t, std::size_t)> FileRanges(const base::File& file) {
  return [&file](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
    std::string buf(n, '\0');
    const ssize_t got = ::pread(file.Fd(), buf.data(), n, static_cast<off_t>(at));
    if (got != static_cast<ssize_t>(n)) return std::nullopt;
    return buf;
  };
}

}  // namespace

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

base::Result<ZipReader> ZipReader::OpenFile(std::string_view path) {
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->za = zip_open(std::string(path).c_str(), ZIP_RDONLY, &code);
  if (impl->za == nullptr) return base::Unexpected(ZipErrorText(code));
  MOLVEK_RETURN_IF_ERROR(ListEntries(*impl));
  auto file = base::File::Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!file) return base::Unexpected(file.error());
  auto info = file->Stat();
  if (!info) return base::Unexpected(info.error());
  MOLVEK_RETURN_IF_ERROR(CheckCentralDirectory(*impl, static_cast<std::uint64_t>(info->size), FileRanges(*file)));
  return ZipReader(std::move(impl));
}

base::Result<ZipReader> ZipReader::OpenMemory(std::string data) {
  auto impl = std::make_unique<Impl>();
  impl->data = std::move(data);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->data.data(), impl->data.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Unexpected(text);
  }
  impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (impl->za == nullptr) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Unexpected(text);
  }
  zip_error_fini(&err);
  MOLVEK_RETURN_IF_ERROR(ListEntries(*impl));
  const std::string_view bytes = impl->data;
  MOLVEK_RETURN_IF_ERROR(CheckCentralDirectory(*impl, bytes.size(), [&](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
    if (at > bytes.size() || n > bytes.size() - at) return std::nullopt;
    return std::string(bytes.substr(static_cast<std::size_t>(at), n));
  }));
  return ZipReader(std::move(impl));
}

std::uint32_t ZipEntry::TypeBits() const {
  switch (MadeByOS) {
    case kZipOpsysUnix:
    case 19:  // macOS
      return (ExternalAttributes >> 16) & S_IFMT;
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
      return (ExternalAttributes & 0x10) != 0 ? S_IFDIR : 0;
    default:
      return 0;
  }
}

const base::Error& ErrLargerThanDeclared() {
  static const base::Error err("data exceeds the declared size");
  return err;
}

const std::vector<ZipEntry>& ZipReader::Entries() const { return impl_->entries; }

base::Status ZipReader::ReadTo(const ZipEntry& entry, std::size_t max_bytes,
                              const std::function<base::Status(std::string_view chunk)>& sink) const {
  zip_file_t* f = zip_fopen_index(impl_->za, entry.Index, 0);
  if (f == nullptr) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ArchiveErrorText(impl_->za)));
  base::ScopeExit open([f] { zip_fclose(f); });
  std::vector<char> buf(65536);
  std::uint64_t seen = 0;
  while (true) {
    const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, zip_error_strerror(zip_file_get_error(f))));
    if (got == 0) break;
    seen += static_cast<std::uint64_t>(got);
    // libzip inflates past a forged header size; the header's size is the entry's size.
    if (seen > entry.Size) {
      return base::Unexpected(
          base::Error(base::Sprintf("%s: data exceeds the declared size %d", entry.Name, entry.Size))
              .WithCause(ErrLargerThanDeclared()));
    }
    if (seen > max_bytes) {
      return base::Unexpected(
          base::Errorf("%s: entry is larger than %d bytes: %w", entry.Name, max_bytes, base::ErrSizeLimit()));
    }
    MOLVEK_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<std::size_t>(got))));
  }
  if (seen != entry.Size) {
    return base::Unexpected(base::Sprintf("%s: data is shorter than the declared size %d", entry.Name, entry.Size));
  }
  open.Dismiss();
  if (int rc = zip_fclose(f); rc != 0) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ZipErrorText(rc)));
  return base::OkStatus();
}

base::Result<std::string> ZipReader::Read(const ZipEntry& entry, std::size_t max_bytes) const {
  std::string out;
  // The declared size is the peer's word: memory grows with what arrives, up to the cap.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.Size, max_bytes)));
  MOLVEK_RETURN_IF_ERROR(ReadTo(entry, max_bytes, [&out](std::string_view chunk) {
    out.append(chunk);
    return base::OkStatus();
  }));
  return out;
}

}  // namespace molvek::storefs
