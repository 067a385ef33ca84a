#include "internal/channels/whatsapp/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/mime.h"

namespace molvek::channels::whatsapp {

namespace {

base::Error Errno(std::string_view op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

constexpr std::pair<std::string_view, std::string_view> kMIMEByExtension[] = {
    {".csv", "text/csv"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".gif", "image/gif"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".txt", "text/plain"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

constexpr std::pair<std::string_view, std::string_view> kExtensionByMIME[] = {
    {"application/json", ".json"}, {"application/pdf", ".pdf"}, {"application/zip", ".zip"},
    {"audio/mp4", ".m4a"},         {"audio/mpeg", ".mp3"},      {"audio/ogg", ".ogg"},
    {"audio/wav", ".wav"},         {"image/gif", ".gif"},       {"image/jpeg", ".jpg"},
    {"image/png", ".png"},         {"image/webp", ".webp"},     {"text/csv", ".csv"},
    {"text/markdown", ".md"},      {"text/plain", ".txt"},      {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"},   {"video/webm", ".webm"},
};

constexpr std::string_view kOctetStream = "application/octet-stream";

// The folder of the temporary-directory fallback is shared ground: it is made owner-only and
// used only when it is a real folder of this user, so no other user can plant a link there.
base::Status PrepareTemporaryDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Unexpected(Errno("mkdir " + dir));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Unexpected(Errno("lstat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Unexpected(base::Errorf("%s is not a directory owned by this user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return base::Unexpected(Errno("chmod " + dir));
  return {};
}

// The media folder: in the held data folder made beneath it and kept only when it is this
// user's, so that a folder put in the held one's place gets none; by path elsewhere.
base::Status MakeMediaDir(const std::string& dir) {
  if (!base::WithinHeldDataFolder(dir)) return base::MkdirAll(dir, 0755);
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true, 0755));
  return {};
}

// The folder a download is written in, held open for the temporary and its rename.
base::Result<base::ConfinedDir> OpenMediaDir(const std::string& dir) {
  if (base::WithinHeldDataFolder(dir)) return base::OpenOwnDir(dir);
  return base::ConfinedDir::Open(dir);
}

MediaAttachment Skipped(const MediaRef& ref, std::string reason) {
  MediaAttachment a;
  a.Kind = ref.Kind;
  a.Name = ref.Filename.empty() ? ref.MediaKind : ref.Filename;
  a.Skipped = true;
  a.SkipReason = std::move(reason);
  return a;
}

}  // namespace

const base::Error& ErrMediaTooLarge() {
  static const base::Error err("whatsapp media exceeds 20 MiB limit");
  return err;
}

std::vector<MediaRef> ExtractMediaRefs(const Message* message) {
  std::vector<MediaRef> refs;
  if (message == nullptr) return refs;
  struct Part {
    const std::optional<MediaMessage>* msg;
    std::string_view kind;
    std::string_view media_kind;
  };
  const Part parts[] = {{&message->Image, "image", "image"},
                        {&message->Document, "file", "document"},
                        {&message->Video, "file", "video"},
                        {&message->Audio, "file", "audio"},
                        {&message->Sticker, "image", "sticker"}};
  for (const Part& p : parts) {
    if (!*p.msg) continue;
    const MediaMessage& m = **p.msg;
    MediaRef ref;
    ref.Kind = std::string(p.kind);
    ref.MediaKind = std::string(p.media_kind);
    ref.Message = m;
    if (p.media_kind == "document") ref.Filename = std::string(base::TrimSpace(m.FileName));
    ref.MIMEType = std::string(base::TrimSpace(m.Mimetype));
    ref.FileLength = m.FileLength;
    refs.push_back(std::move(ref));
  }
  return refs;
}

namespace {

// A name downloadOneMedia gave a medium: milliseconds, "-", 8 hexadecimal digits, "-", a name.
bool savedWhatsAppMediaName(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() < dash + 11 || name[dash + 9] != '-') return false;
  auto digits = [](std::string_view s, bool hex) {
    return std::all_of(s.begin(), s.end(), [hex](char c) {
      return (c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f');
    });
  };
  return digits(name.substr(0, dash), false) && digits(name.substr(dash + 1, 8), true);
}

}  // namespace

std::vector<MediaAttachment> DownloadInboundMedia(const base::Context& ctx, MediaDownloader* downloader,
                                                  std::string_view media_dir, const std::vector<MediaRef>& refs,
                                                  std::int64_t limit) {
  std::vector<MediaAttachment> out;
  if (refs.empty()) return out;
  std::string target = resolveWhatsAppMediaDir(media_dir);
  const bool temporary = target == temporaryMediaDir();
  if (limit <= 0) limit = kDefaultMaxMediaBytes;
  out.reserve(std::min(refs.size(), channels::kMaxSavedAttachmentsPerMessage + 1));
  for (std::size_t i = 0; i < refs.size() && i < channels::kMaxSavedAttachmentsPerMessage; ++i) {
    const MediaRef& ref = refs[i];
    if (ref.FileLength > static_cast<std::uint64_t>(limit)) {
      out.push_back(Skipped(ref, base::Sprintf("media exceeds %d MiB limit (%d bytes)", limit / (1024 * 1024),
                                               ref.FileLength)));
      continue;
    }
    if (downloader == nullptr || !ref.Message) {
      out.push_back(Skipped(ref, "media downloader unavailable"));
      continue;
    }
    base::Status made = temporary ? PrepareTemporaryDir(target) : MakeMediaDir(target);
    if (!made) {
      out.push_back(Skipped(ref, base::Sprintf("create media dir: %v", made.error().Message())));
      continue;
    }
    auto att = downloadOneMedia(ctx, *downloader, target, ref, limit);
    if (att) channels::PruneMediaFolder(base::Dir(target), base::Base(target), false, savedWhatsAppMediaName,
                                        base::Base(att->Path), channels::MediaBounds{});
    out.push_back(att ? std::move(*att) : Skipped(ref, att.error().Message()));
  }
  if (refs.size() > channels::kMaxSavedAttachmentsPerMessage) {
    out.push_back(channels::attachmentsLeftOut(refs.size() - channels::kMaxSavedAttachmentsPerMessage));
  }
  return out;
}

base::Result<MediaAttachment> downloadOneMedia(const base::Context& ctx, MediaDownloader& downloader,
                                               const std::string& target_dir, const MediaRef& ref,
                                               std::int64_t limit) {
  // The temporary and its rename go through the folder's descriptor: a folder renamed and
  // replaced meanwhile gets neither.
  auto dir = OpenMediaDir(target_dir);
  if (!dir) return base::Unexpected(base::Errorf("create temp file: %w", dir.error()));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    tmp = ".wa-dl-" + randomHex4().substr(0, 6) + ".tmp";
    fd = ::openat(dir->Fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Unexpected(base::Errorf("create temp file: %w", base::Error(std::strerror(errno))));
  base::ScopeExit remove_tmp([&] { ::unlinkat(dir->Fd(), tmp.c_str(), 0); });
  base::ScopeExit close_fd([&fd] {
    if (fd >= 0) ::close(fd);
  });

  limitedFile file(fd, limit);
  if (!ref.Message) return base::Unexpected("media downloader unavailable");
  MOLVEK_RETURN_IF_ERROR(downloader.DownloadToFile(ctx, *ref.Message, file));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return base::Unexpected(base::Errorf("stat downloaded media: %w", base::Error(std::strerror(errno))));
  }
  const std::int64_t size = st.st_size;
  if (size > limit) return base::Unexpected(ErrMediaTooLarge());
  if (size == 0) return base::Unexpected("downloaded media is empty");
  char head[512];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) n = 0;
  int close_rc = ::close(fd);
  fd = -1;
  if (close_rc != 0) {
    return base::Unexpected(base::Errorf("close downloaded media: %w", base::Error(std::strerror(errno))));
  }
  std::string mime = DetectMediaMIME(std::string_view(head, static_cast<std::size_t>(n)), ref.MIMEType,
                                     ref.Filename, ref.MediaKind);
  std::string kind = mime.starts_with("image/") ? "image" : "file";
  std::string raw_name(base::TrimSpace(ref.Filename));
  if (raw_name.empty()) raw_name = (ref.MediaKind.empty() ? "attachment" : ref.MediaKind) + extensionFromMIME(mime);
  std::string safe = sanitizeFileName(raw_name);
  const std::string final_name =
      std::to_string(base::UnixMilli(std::chrono::system_clock::now())) + "-" + randomHex4() + "-" + safe;
  std::string final_path = base::Join(target_dir, final_name);
  if (::renameat(dir->Fd(), tmp.c_str(), dir->Fd(), final_name.c_str()) != 0) {
    return base::Unexpected(base::Errorf("persist downloaded media: %w", base::Error(std::strerror(errno))));
  }
  remove_tmp.Dismiss();
  MediaAttachment a;
  a.Kind = kind;
  a.Name = safe;
  a.MimeType = mime;
  a.Path = final_path;
  a.Size = size;
  return a;
}

base::Result<std::size_t> limitedFile::Read(std::span<char> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return base::Unexpected(Errno("read"));
  return static_cast<std::size_t>(n);
}

base::Result<std::size_t> limitedFile::ReadAt(std::span<char> buf, std::int64_t offset) {
  ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
  if (n < 0) return base::Unexpected(Errno("read"));
  return static_cast<std::size_t>(n);
}

base::Result<std::int64_t> limitedFile::Seek(std::int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return base::Unexpected(Errno("seek"));
  return static_cast<std::int64_t>(pos);
}

base::Result<std::int64_t> limitedFile::Stat() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return base::Unexpected(Errno("stat"));
  return static_cast<std::int64_t>(st.st_size);
}

base::Status limitedFile::Truncate(std::int64_t size) {
  if (size > limit_) return base::Unexpected(ErrMediaTooLarge());
  if (::ftruncate(fd_, size) != 0) return base::Unexpected(Errno("truncate"));
  return {};
}

base::Result<std::size_t> limitedFile::Write(std::string_view data) {
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t pos, Seek(0, SEEK_CUR));
  if (pos + static_cast<std::int64_t>(data.size()) > limit_) return base::Unexpected(ErrMediaTooLarge());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(Errno("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Result<std::size_t> limitedFile::WriteAt(std::string_view data, std::int64_t offset) {
  if (offset < 0 || offset + static_cast<std::int64_t>(data.size()) > limit_) {
    return base::Unexpected(ErrMediaTooLarge());
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(Errno("write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string temporaryMediaDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp == nullptr || *tmp == '\0' ? "/tmp" : tmp;
  return base::Join(base::Clean(dir), "calvenor-whatsapp-media");
}

std::string resolveWhatsAppMediaDir(std::string_view option) {
  std::string_view trimmed = base::TrimSpace(option);
  std::string dir = trimmed.empty() ? std::string() : base::Clean(trimmed);
  if (dir.empty() || dir == ".") return temporaryMediaDir();
  if (base::EqualFold(base::Base(dir), "whatsapp")) return dir;
  return base::Join(dir, "whatsapp");
}

std::string normalizeMIME(std::string_view raw) {
  std::string s = base::ToLower(base::TrimSpace(raw));
  if (std::size_t semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  return std::string(base::TrimSpace(s));
}

std::string mimeFromFilename(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  std::size_t dot = n.rfind('.');
  if (dot == std::string_view::npos || n.find('/', dot) != std::string_view::npos) return std::string(kOctetStream);
  std::string ext = base::ToLower(n.substr(dot));
  for (const auto& [e, m] : kMIMEByExtension) {
    if (e == ext) return std::string(m);
  }
  return std::string(kOctetStream);
}

std::string extensionFromMIME(std::string_view mime) {
  std::string n = normalizeMIME(mime);
  for (const auto& [m, e] : kExtensionByMIME) {
    if (m == n) return std::string(e);
  }
  return ".bin";
}

std::string DetectMediaMIME(std::string_view head, std::string_view declared, std::string_view file_name,
                            std::string_view media_kind) {
  auto at = [&](std::size_t off, std::string_view sig) {
    return head.size() >= off + sig.size() && head.substr(off, sig.size()) == sig;
  };
  if (at(0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (head.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "%PDF-")) return "application/pdf";
  if (at(0, "OggS")) return "audio/ogg";
  if (head.size() >= 12 && at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (head.size() >= 8 && at(4, "ftyp")) return media_kind == "audio" ? "audio/mp4" : "video/mp4";
  if (at(0, "ID3")) return "audio/mpeg";
  if (at(0, "PK\x03\x04")) {
    std::string by_name = mimeFromFilename(file_name);
    return by_name != kOctetStream ? by_name : "application/zip";
  }
  if (std::string d = normalizeMIME(declared); !d.empty() && d != kOctetStream) return d;
  if (std::string by_name = mimeFromFilename(file_name); by_name != kOctetStream) return by_name;
  if (!head.empty()) {
    std::string sniffed = normalizeMIME(DetectContentType(head));
    if (!sniffed.empty() && sniffed != kOctetStream) return sniffed;
  }
  if (media_kind == "audio") return "audio/ogg";
  if (media_kind == "image") return "image/jpeg";
  if (media_kind == "video") return "video/mp4";
  if (media_kind == "sticker") return "image/webp";
  return std::string(kOctetStream);
}

std::string sanitizeFileName(std::string_view name) {
  std::string s(base::TrimSpace(name));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string last = base::Base(s);
  for (char& c : last) {
    if (c == '\0' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  std::string_view t = base::TrimSpace(last);
  if (t.empty() || t == "." || t == "..") return "attachment.bin";
  return std::string(t);
}

std::string randomHex4() {
  auto bytes = base::RandomBytes(4);
  if (!bytes) return base::Sprintf("%08x", static_cast<std::uint32_t>(base::UnixNano(std::chrono::system_clock::now())));
  return base::HexLower(*bytes);
}

}  // namespace molvek::channels::whatsapp
