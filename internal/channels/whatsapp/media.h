// Inbound WhatsApp media: the media of a message, their download through the client into
// a size-bounded file under the bot's media folder, and the MIME type read from the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/channels/channels.h"
#include "internal/channels/whatsapp/client.h"

namespace molvek::channels::whatsapp {

inline constexpr std::int64_t kDefaultMaxMediaBytes = 20971520;

struct MediaRef {
  std::string Kind;       // "image" or "file"
  std::string MediaKind;  // "image", "document", "video", "audio" or "sticker"
  std::optional<MediaMessage> Message;
  std::string Filename;
  std::string MIMEType;
  std::uint64_t FileLength = 0;
};

// "whatsapp media exceeds 20 MiB limit", whatever limit is in force.
const base::Error& ErrMediaTooLarge();

std::vector<MediaRef> ExtractMediaRefs(const Message* message);

// One attachment per reference, stored or skipped; never fails as a whole.
std::vector<MediaAttachment> DownloadInboundMedia(const base::Context& ctx, MediaDownloader* downloader,
                                                  std::string_view media_dir, const std::vector<MediaRef>& refs,
                                                  std::int64_t limit);
base::Result<MediaAttachment> downloadOneMedia(const base::Context& ctx, MediaDownloader& downloader,
                                               const std::string& target_dir, const MediaRef& ref,
                                               std::int64_t limit);

// An open file whose growth is bounded by limit; reads, seeks and stats pass through.
class limitedFile final : public MediaFile {
 public:
  limitedFile(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override;
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  base::Result<std::int64_t> Stat() override;
  base::Status Truncate(std::int64_t size) override;
  base::Result<std::size_t> Write(std::string_view data) override;
  base::Result<std::size_t> WriteAt(std::string_view data, std::int64_t offset) override;

 private:
  int fd_;
  std::int64_t limit_;
};

// The folder media of WhatsApp bots land in.
std::string resolveWhatsAppMediaDir(std::string_view option);
// The folder under the temporary directory used when no media folder is set.
std::string temporaryMediaDir();

std::string DetectMediaMIME(std::string_view head, std::string_view declared, std::string_view file_name,
                            std::string_view media_kind);
std::string normalizeMIME(std::string_view raw);
std::string mimeFromFilename(std::string_view name);
std::string extensionFromMIME(std::string_view mime);
std::string sanitizeFileName(std::string_view name);
std::string randomHex4();

}  // namespace molvek::channels::whatsapp
