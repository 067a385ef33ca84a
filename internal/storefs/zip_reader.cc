#include "internal/storefs/zip_reader.h"

#include <zip.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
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

}  // namespace

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

base::Result<ZipReader> ZipReader::OpenFile(std::string_view path) {
  auto impl = std::make_unique<Impl>();
  int code = 0;
  impl->za = zip_open(std::string(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (impl->za == nullptr) return base::Unexpected(ZipErrorText(code));
  MOLVEK_RETURN_IF_ERROR(ListEntries(*impl));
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
  impl->za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (impl->za == nullptr) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Unexpected(text);
  }
  zip_error_fini(&err);
  MOLVEK_RETURN_IF_ERROR(ListEntries(*impl));
  return ZipReader(std::move(impl));
}

const std::vector<ZipEntry>& ZipReader::Entries() const { return impl_->entries; }

base::Result<std::string> ZipReader::Read(const ZipEntry& entry, std::size_t max_bytes) const {
  zip_file_t* f = zip_fopen_index(impl_->za, entry.Index, 0);
  if (f == nullptr) return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ArchiveErrorText(impl_->za)));
  std::string out;
  // The declared size is the peer's word: memory grows with what arrives, up to the cap.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.Size, max_bytes)));
  char buf[65536];
  while (true) {
    const zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      std::string text = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return base::Unexpected(base::Sprintf("%s: %s", entry.Name, text));
    }
    if (got == 0) break;
    // libzip inflates past a forged header size; the header's size is the entry's size.
    if (out.size() + static_cast<std::uint64_t>(got) > entry.Size) {
      zip_fclose(f);
      return base::Unexpected(base::Sprintf("%s: data exceeds the declared size %d", entry.Name, entry.Size));
    }
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
      zip_fclose(f);
      return base::Unexpected(
          base::Errorf("%s: entry is larger than %d bytes: %w", entry.Name, max_bytes, base::ErrSizeLimit()));
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  if (out.size() != entry.Size) {
    zip_fclose(f);
    return base::Unexpected(base::Sprintf("%s: data is shorter than the declared size %d", entry.Name, entry.Size));
  }
  if (int rc = zip_fclose(f); rc != 0) {
    return base::Unexpected(base::Sprintf("%s: %s", entry.Name, ZipErrorText(rc)));
  }
  return out;
}

}  // namespace molvek::storefs
