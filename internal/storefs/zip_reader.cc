#include "internal/storefs/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/base/shared_library.h"
#include "internal/storefs/storefs.h"

namespace molvek::storefs {

namespace {

// libzip, with the compression libraries under it, is opened with the first archive: an idle
// process keeps none of their pages.
#define MOLVEK_ZIP_FUNCTIONS(X) \
  X(discard, zip_discard) \
  X(error_fini, zip_error_fini) \
  X(error_init, zip_error_init) \
  X(error_init_with_code, zip_error_init_with_code) \
  X(error_strerror, zip_error_strerror) \
  X(fclose, zip_fclose) \
  X(file_get_error, zip_file_get_error) \
  X(file_get_external_attributes, zip_file_get_external_attributes) \
  X(fopen_index, zip_fopen_index) \
  X(fread, zip_fread) \
  X(get_error, zip_get_error) \
  X(get_num_entries, zip_get_num_entries) \
  X(open_from_source, zip_open_from_source) \
  X(source_buffer_create, zip_source_buffer_create) \
  X(source_filep_create, zip_source_filep_create) \
  X(source_free, zip_source_free) \
  X(stat_index, zip_stat_index) \
  X(stat_init, zip_stat_init)
MOLVEK_LIBRARY_TABLE(ZipApi, MOLVEK_ZIP_FUNCTIONS);

base::LazyLibrary<ZipApi>& ZipLibrary() {
  static base::LazyLibrary<ZipApi> library(MOLVEK_ZIP_SONAME);
  return library;
}

// Only on what a successful ZipLibrary().Get() made: every archive, source and file of libzip's.
const ZipApi& Zip() { return ZipLibrary().Loaded(); }

}  // namespace

struct ZipReader::Impl {
  zip_t* za = nullptr;
  std::string data;  // the archive bytes of OpenMemory, alive as long as za
  std::vector<ZipEntry> entries;
  ~Impl() {
    if (za != nullptr) Zip().discard(za);
  }
};

namespace {

std::string ZipErrorText(int code) {
  zip_error_t err;
  Zip().error_init_with_code(&err, code);
  std::string text = Zip().error_strerror(&err);
  Zip().error_fini(&err);
  return text;
}

std::string ArchiveErrorText(zip_t* za) { return Zip().error_strerror(Zip().get_error(za)); }

std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// One record of the central directory as stored: its whole name (libzip hands names out as C
// strings, so a name holding NUL would reach the caller cut at it, "safe\0/../../x" as "safe"),
// what it says of the entry, with its zip64 values in place, and where its local header lies.
struct rawRecord {
  std::string name;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0, local_offset = 0;
};

// The central directory as stored, and where it begins.
struct rawCentral {
  std::vector<rawRecord> records;
  std::uint64_t dir_offset = 0;
};

using rangeReader = std::function<std::optional<std::string>(std::uint64_t, std::size_t)>;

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

// The uncompressed and compressed sizes of a header whose 32-bit fields are `usize`, `csize`,
// the zip64 field taking the place of each that says so.
std::optional<std::pair<std::uint64_t, std::uint64_t>> Sizes(std::string_view extra, std::uint64_t usize,
                                                             std::uint64_t csize, std::size_t* wide_used = nullptr) {
  std::size_t wide = 0;
  if (usize == 0xFFFFFFFF) {
    auto v = Zip64Value(extra, wide++);
    if (!v) return std::nullopt;
    usize = *v;
  }
  if (csize == 0xFFFFFFFF) {
    auto v = Zip64Value(extra, wide++);
    if (!v) return std::nullopt;
    csize = *v;
  }
  if (wide_used != nullptr) *wide_used = wide;
  return std::pair{usize, csize};
}

// Whether an entry's data descriptor, right after its data at `at`, states the central record's
// CRC and sizes: with or without its signature, with sizes of four or eight bytes, as writers
// make it.
bool DescriptorAgrees(const rangeReader& read, std::uint64_t at, std::uint64_t limit, const rawRecord& rec,
                      std::uint64_t* end) {
  for (bool signed_form : {true, false}) {
    for (std::size_t width : {std::size_t{4}, std::size_t{8}}) {
      const std::size_t lead = signed_form ? 4 : 0, n = lead + 4 + 2 * width;
      if (at > limit || n > limit - at) continue;
      auto d = read(at, n);
      if (!d) continue;
      if (signed_form && d->compare(0, 4, std::string_view("PK\x07\x08", 4)) != 0) continue;
      if (le(*d, lead, 4) == rec.crc && le(*d, lead + 4, static_cast<int>(width)) == rec.csize &&
          le(*d, lead + 4 + width, static_cast<int>(width)) == rec.usize) {
        *end = at + n;
        return true;
      }
    }
  }
  return false;
}

// Whether a local header says what its central record says: the same name, method, flags for
// encryption and a data descriptor, and the same CRC and sizes (with a descriptor, each is left
// at zero or given as the record gives it, and the descriptor itself states them). Readers that
// stream the local headers must see the entry this one does. Writers differ in their extra
// fields, which say nothing of the data and are not compared. `header` is the header with its
// name and extra field.
bool LocalHeaderAgrees(std::string_view header, const rawRecord& rec) {
  const std::size_t name_len = le(header, 26, 2);
  if (header.substr(30, name_len) != rec.name) return false;
  const std::uint16_t flags = static_cast<std::uint16_t>(le(header, 6, 2));
  if ((flags & 0x9) != (rec.flags & 0x9) || le(header, 8, 2) != rec.method) return false;
  const bool descriptor = (flags & 0x8) != 0;
  const std::string_view extra = header.substr(30 + name_len);
  const std::uint64_t lcrc = le(header, 14, 4);
  std::uint64_t lusize = le(header, 22, 4), lcsize = le(header, 18, 4);
  // A streaming writer may leave the sizes to the descriptor and a zip64 field of zeros.
  if (!(descriptor && lusize == 0 && lcsize == 0)) {
    auto sizes = Sizes(extra, lusize, lcsize);
    if (!sizes) return false;
    std::tie(lusize, lcsize) = *sizes;
  }
  const auto agrees = [descriptor](std::uint64_t local, std::uint64_t central) {
    return local == central || (descriptor && local == 0);
  };
  return agrees(lcrc, rec.crc) && agrees(lusize, rec.usize) && agrees(lcsize, rec.csize);
}

// Whether a stored entry with a data descriptor states its compressed size in its local header
// too (libarchive's do, its CRC left to the descriptor). `header` is the header with its name
// and extra field.
bool StoredSizeInLocalHeader(std::string_view header, const rawRecord& rec) {
  const std::size_t name_len = le(header, 26, 2);
  auto sizes = Sizes(header.substr(30 + name_len), le(header, 22, 4), le(header, 18, 4));
  return sizes && sizes->second == rec.csize && sizes->first == rec.usize;
}

// Whether the bytes [from, to) hold the signature of a local header; nothing when they cannot
// be read.
std::optional<bool> HoldsLocalHeader(const rangeReader& read, std::uint64_t from, std::uint64_t to) {
  constexpr std::string_view kLocal("PK\x03\x04", 4);
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (to > from && to - from >= kLocal.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kChunk));
    auto bytes = read(from, n);
    if (!bytes) return std::nullopt;
    if (bytes->find(kLocal) != std::string::npos) return true;
    if (from + n >= to) break;
    from += n - (kLocal.size() - 1);  // a signature across two chunks is found in the next
  }
  return false;
}

// The end records in the last 64 KiB and 22 bytes of the archive that a reader could take: one
// whose directory lies in the archive and begins with a central record. `tail` starts at `tail_at`.
std::vector<std::size_t> ReadableEndRecords(std::string_view tail, std::uint64_t tail_at, const rangeReader& read) {
  constexpr std::size_t kEOCD = 22;
  std::vector<std::size_t> found;
  for (std::size_t at = tail.rfind(std::string_view("PK\x05\x06", 4)); at != std::string::npos;
       at = at == 0 ? std::string::npos : tail.rfind(std::string_view("PK\x05\x06", 4), at - 1)) {
    if (at + kEOCD > tail.size()) continue;
    const std::uint64_t count = le(tail, at + 10, 2), size = le(tail, at + 12, 4), offset = le(tail, at + 16, 4);
    const std::uint64_t here = tail_at + at;
    bool readable = count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;  // zip64: a reader looks further
    if (!readable && offset <= here && size <= here - offset) {
      if (count == 0 && size == 0) {
        readable = true;
      } else if (auto sig = read(offset, 4)) {
        readable = *sig == std::string_view("PK\x01\x02", 4);
      }
    }
    if (readable) found.push_back(at);
  }
  return found;
}

// read(offset, length) gives bytes of the archive. Nothing when the directory cannot be found
// here or more than one can be (libzip has read one already; then the archive is refused, since
// what it holds depends on the reader).
std::optional<rawCentral> RawCentralDirectory(std::uint64_t archive_size, const rangeReader& read) {
  constexpr std::size_t kEOCD = 22, kMaxComment = 65535;
  if (archive_size < kEOCD) return std::nullopt;
  const std::uint64_t tail_at = archive_size > kEOCD + kMaxComment ? archive_size - kEOCD - kMaxComment : 0;
  auto tail = read(tail_at, static_cast<std::size_t>(archive_size - tail_at));
  if (!tail) return std::nullopt;
  // The end record is the one whose comment ends the archive, but for zero bytes after it
  // (bsdtar writing to a pipe pads its last block). Any other end record a reader could take
  // (one planted in the comment, or an archive's before another's) leaves the directory unknown.
  const std::vector<std::size_t> readable = ReadableEndRecords(*tail, tail_at, read);
  if (readable.size() != 1) return std::nullopt;
  const std::size_t eocd = readable.front();
  const std::size_t comment_end = eocd + kEOCD + le(*tail, eocd + 20, 2);
  if (comment_end > tail->size() ||
      tail->find_first_not_of('\0', comment_end) != std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t count = le(*tail, eocd + 10, 2), size = le(*tail, eocd + 12, 4), offset = le(*tail, eocd + 16, 4);
  // Where the directory must end: right before the end record, or before the zip64 one.
  std::uint64_t dir_end = tail_at + eocd;
  if (eocd >= 20 && tail->compare(eocd - 20, 4, std::string_view("PK\x06\x07", 4)) == 0) {
    const std::uint64_t z64_at = le(*tail, eocd - 20 + 8, 8);
    auto z64 = z64_at < archive_size ? read(z64_at, 56) : std::nullopt;
    if (!z64 || z64->size() < 56 || z64->compare(0, 4, std::string_view("PK\x06\x06", 4)) != 0) return std::nullopt;
    // Each 32-bit value that does not say "in the zip64 record" must be the zip64 one: the two
    // records name one directory.
    const std::uint64_t wcount = le(*z64, 32, 8), wsize = le(*z64, 40, 8), woffset = le(*z64, 48, 8);
    if ((count != 0xFFFF && count != wcount) || (size != 0xFFFFFFFF && size != wsize) ||
        (offset != 0xFFFFFFFF && offset != woffset)) {
      return std::nullopt;
    }
    count = wcount;
    size = wsize;
    offset = woffset;
    dir_end = z64_at;
  } else if (count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    return std::nullopt;
  }
  // A directory that does not end where its end record begins is read elsewhere by readers that
  // place it from its end (Python's, for archives with data before them).
  if (offset > dir_end || size != dir_end - offset) return std::nullopt;
  auto dir = read(offset, static_cast<std::size_t>(size));
  if (!dir) return std::nullopt;
  rawCentral out;
  out.dir_offset = offset;
  // Every entry takes 46 bytes of the directory at least: the count is held to what it can hold.
  if (count > size / 46) return std::nullopt;
  out.records.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dir->size() || dir->compare(at, 4, std::string_view("PK\x01\x02", 4)) != 0) return std::nullopt;
    const std::size_t name_len = le(*dir, at + 28, 2), extra_len = le(*dir, at + 30, 2), comment = le(*dir, at + 32, 2);
    if (at + 46 + name_len + extra_len > dir->size()) return std::nullopt;
    const std::string_view extra = std::string_view(*dir).substr(at + 46 + name_len, extra_len);
    rawRecord rec;
    rec.name = dir->substr(at + 46, name_len);
    rec.flags = static_cast<std::uint16_t>(le(*dir, at + 8, 2));
    rec.method = static_cast<std::uint16_t>(le(*dir, at + 10, 2));
    rec.crc = static_cast<std::uint32_t>(le(*dir, at + 16, 4));
    std::size_t wide = 0;
    auto sizes = Sizes(extra, le(*dir, at + 24, 4), le(*dir, at + 20, 4), &wide);
    if (!sizes) return std::nullopt;
    std::tie(rec.usize, rec.csize) = *sizes;
    rec.local_offset = le(*dir, at + 42, 4);
    if (rec.local_offset == 0xFFFFFFFF) {
      auto v = Zip64Value(extra, wide);
      if (!v) return std::nullopt;
      rec.local_offset = *v;
    }
    out.records.push_back(std::move(rec));
    // Nothing but the next record or the directory's end follows: a gap is a second directory.
    at += 46 + name_len + extra_len + comment;
  }
  if (at != dir->size()) return std::nullopt;
  return out;
}

base::Status ListEntries(ZipReader::Impl& impl) {
  const zip_int64_t n = Zip().get_num_entries(impl.za, 0);
  if (n < 0) return base::Unexpected(ArchiveErrorText(impl.za));
  if (static_cast<std::uint64_t>(n) > kMaxZipEntries) return base::Unexpected("too many entries");
  impl.entries.reserve(static_cast<std::size_t>(n));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    zip_stat_t st;
    Zip().stat_init(&st);
    if (Zip().stat_index(impl.za, i, ZIP_FL_ENC_RAW, &st) != 0) return base::Unexpected(ArchiveErrorText(impl.za));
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
    if (Zip().file_get_external_attributes(impl.za, i, 0, &opsys, &attrs) != 0) {
      return base::Unexpected(ArchiveErrorText(impl.za));
    }
    e.MadeByOS = opsys;
    e.ExternalAttributes = attrs;
    impl.entries.push_back(std::move(e));
  }
  return base::OkStatus();
}

// Checks the archive against its stored central directory, which must be libzip's entry for
// entry: one that cannot be read whole, that another end record or directory shows otherwise,
// or whose records libzip reads otherwise makes the archive invalid, since what it holds
// depends on the reader. A name holding NUL takes the place of libzip's, for the callers' checks
// to refuse. Each local header says what its central record says, and a data descriptor too.
// And every byte of the archive belongs to one entry at most: each entry's local header, data
// and descriptor lie before the central directory and apart from every other entry's, so no
// data is inflated twice (the overlapping entries of a non-recursive zip bomb, or two records
// of one local header).
base::Status CheckCentralDirectory(ZipReader::Impl& impl, std::uint64_t archive_size, const rangeReader& read) {
  const base::Error unreadable("its central directory cannot be read whole");
  const auto raw = RawCentralDirectory(archive_size, read);
  if (!raw || raw->records.size() != impl.entries.size()) return base::Unexpected(unreadable);
  for (std::size_t i = 0; i < raw->records.size(); ++i) {
    const rawRecord& rec = raw->records[i];
    ZipEntry& e = impl.entries[i];
    // libzip's entries are the directory's, in its order; what it makes of a NUL varies.
    if (rec.name.find('\0') != std::string::npos) {
      e.Name = rec.name;
    } else if (rec.name != e.Name) {
      return base::Unexpected(unreadable);
    }
    if (rec.method != e.Method || rec.crc != e.CRC || rec.csize != e.CompressedSize || rec.usize != e.Size) {
      return base::Unexpected(unreadable);
    }
  }
  struct span {
    std::uint64_t begin, end;
  };
  std::vector<span> spans;
  spans.reserve(impl.entries.size());
  for (std::size_t i = 0; i < impl.entries.size(); ++i) {
    const rawRecord& rec = raw->records[i];
    const std::string& name = impl.entries[i].Name;
    const std::uint64_t at = rec.local_offset;
    const auto header = at < raw->dir_offset && raw->dir_offset - at >= 30 ? read(at, 30) : std::nullopt;
    if (!header || header->compare(0, 4, std::string_view("PK\x03\x04", 4)) != 0) {
      return base::Unexpected(base::Sprintf("%s: no local header where the central directory says", name));
    }
    const std::uint64_t data = at + 30 + le(*header, 26, 2) + le(*header, 28, 2);
    const std::uint64_t size = rec.csize;
    if (data > raw->dir_offset || size > raw->dir_offset - data) {
      return base::Unexpected(base::Sprintf("%s: entry data runs into the central directory", name));
    }
    const base::Error inconsistent(base::Sprintf(
        "Zip archive inconsistent: %s: its local header and the central directory disagree", name));
    const auto whole = read(at, static_cast<std::size_t>(data - at));
    if (!whole || !LocalHeaderAgrees(*whole, rec)) return base::Unexpected(inconsistent);
    // A stored entry's data is bounded only by its size: a reader of the local headers that is
    // not given it there looks for the descriptor's bytes, which the data may hold.
    if ((rec.flags & 0x8) != 0 && rec.method == 0 && !StoredSizeInLocalHeader(*whole, rec)) {
      return base::Unexpected(base::Sprintf(
          "Zip archive inconsistent: %s: a stored entry whose size only its data descriptor gives", name));
    }
    std::uint64_t end = data + size;
    if ((rec.flags & 0x8) != 0 && !DescriptorAgrees(read, end, raw->dir_offset, rec, &end)) {
      return base::Unexpected(base::Sprintf(
          "Zip archive inconsistent: %s: its data descriptor and the central directory disagree", name));
    }
    spans.push_back({at, end});
  }
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[i - 1].end) return base::Unexpected(base::Error("entries overlap in the archive"));
  }
  // The bytes no entry holds, before the first, between two and before the directory, hold no
  // local header: a reader that streams the local headers would take one for an entry the
  // directory does not list.
  std::uint64_t from = 0;
  for (std::size_t i = 0; i <= spans.size(); ++i) {
    const std::uint64_t to = i < spans.size() ? spans[i].begin : raw->dir_offset;
    if (auto found = HoldsLocalHeader(read, from, to); !found || *found) {
      return base::Unexpected(base::Error(found ? "a local header lies outside every entry of the archive"
                                                : "its central directory cannot be read whole"));
    }
    if (i < spans.size()) from = spans[i].end;
  }
  return base::OkStatus();
}

// The archive of a source (nothing when making the source failed, err saying why), its
// entries listed; err is finished either way.
base::Status OpenSource(ZipReader::Impl& impl, zip_source_t* src, zip_error_t& err) {
  if (src != nullptr) {
    impl.za = Zip().open_from_source(src, ZIP_RDONLY, &err);
    if (impl.za == nullptr) Zip().source_free(src);
  }
  if (impl.za == nullptr) {
    std::string text = Zip().error_strerror(&err);
    Zip().error_fini(&err);
    return base::Unexpected(text);
  }
  Zip().error_fini(&err);
  return ListEntries(impl);
}

// A reader of byte ranges of an open file.
rangeReader FileRanges(const base::File& file) {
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
  // Opened once: libzip reads what the checks read, from one descriptor of a regular file (a
  // name that is a link, a FIFO or a device is refused at once), never the path again.
  auto file = base::OpenCallerFile(path, std::numeric_limits<std::size_t>::max());
  if (!file) return base::Unexpected(file.error());
  auto info = file->Stat();
  if (!info) return base::Unexpected(info.error());
  const auto size = static_cast<std::uint64_t>(info->size);
  if (auto lib = ZipLibrary().Get(); !lib) {
    return base::Unexpected(base::Errorf("%w: %w", ErrZipReaderUnavailable(), lib.error()));
  }
  auto impl = std::make_unique<Impl>();
  const int fd = ::fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
  FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (stream == nullptr) {
    if (fd >= 0) ::close(fd);
    return base::Unexpected(base::Error(base::Sprintf("%s: %s", path, std::strerror(errno))));
  }
  zip_error_t err;
  Zip().error_init(&err);
  // libzip owns the stream from here, the source the archive once opened.
  zip_source_t* src = Zip().source_filep_create(stream, 0, static_cast<zip_int64_t>(size), &err);
  if (src == nullptr) ::fclose(stream);
  MOLVEK_RETURN_IF_ERROR(OpenSource(*impl, src, err));
  MOLVEK_RETURN_IF_ERROR(CheckCentralDirectory(*impl, size, FileRanges(*file)));
  return ZipReader(std::move(impl));
}

base::Result<ZipReader> ZipReader::OpenMemory(std::string data) {
  if (auto lib = ZipLibrary().Get(); !lib) {
    return base::Unexpected(base::Errorf("%w: %w", ErrZipReaderUnavailable(), lib.error()));
  }
  auto impl = std::make_unique<Impl>();
  impl->data = std::move(data);
  zip_error_t err;
  Zip().error_init(&err);
  zip_source_t* src = Zip().source_buffer_create(impl->data.data(), impl->data.size(), 0, &err);
  MOLVEK_RETURN_IF_ERROR(OpenSource(*impl, src, err));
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
  zip_file_t* f = Zip().fopen_index(impl_->za, entry.Index, 0);
  if (f == nullptr) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ArchiveErrorText(impl_->za)));
  base::ScopeExit open([f] { Zip().fclose(f); });
  std::vector<char> buf(65536);
  std::uint64_t seen = 0;
  while (true) {
    const zip_int64_t got = Zip().fread(f, buf.data(), buf.size());
    if (got < 0) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, Zip().error_strerror(Zip().file_get_error(f))));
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
  if (int rc = Zip().fclose(f); rc != 0) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ZipErrorText(rc)));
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
