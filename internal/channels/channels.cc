#include "internal/channels/channels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "internal/base/dir_limit.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/channels/mime.h"

namespace molvek::channels {

namespace {

constexpr std::array<std::string_view, 7> kStatuses = {kStatusConnected,   kStatusConnecting, kStatusDisconnected,
                                                       kStatusReconnecting, kStatusDegraded,   kStatusError,
                                                       kStatusQR};

bool SegmentChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool EdgeChar(char c) { return c == '.' || c == '_' || c == '-'; }

// The last element of a slash-separated path, as Go's filepath.Base gives it.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

}  // namespace

bool IsValidStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

const base::Error& ErrInvalidInput() {
  static const base::Error e("invalid channel input");
  return e;
}
const base::Error& ErrChannelNotFound() {
  static const base::Error e("channel not found");
  return e;
}
const base::Error& ErrNotConnected() {
  static const base::Error e("channel not connected");
  return e;
}
const base::Error& ErrIdempotencyConflict() {
  static const base::Error e("idempotency key reused with different payload");
  return e;
}
const base::Error& ErrUnavailable() {
  static const base::Error e("channels service unavailable");
  return e;
}

base::Error KindError(const base::Error& kind, std::string_view detail) {
  return base::Errorf("%w: %s", kind, detail);
}

std::string normalizeKind(std::string_view raw) { return base::ToLower(base::TrimSpace(raw)); }

DedupCache::DedupCache(std::chrono::nanoseconds ttl, const base::Clock& clock)
    : ttl_(ttl <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(300) : ttl), clock_(clock) {}

bool DedupCache::SeenOrAdd(std::string_view raw_key) {
  const std::string_view key = base::TrimSpace(raw_key);
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  const Time now = clock_.SteadyNow();
  std::string k(key);
  auto it = items_.find(k);
  if (it != items_.end() && now - it->second <= ttl_) return true;
  // Entries are in the order they were stored, so the expired ones form a prefix. An entry
  // whose key was stored again later no longer owns the key's slot.
  while (!order_.empty() && now - order_.front().first > ttl_) {
    auto found = items_.find(order_.front().second);
    if (found != items_.end() && found->second == order_.front().first) items_.erase(found);
    order_.pop_front();
  }
  items_[k] = now;
  order_.emplace_back(now, std::move(k));
  return false;
}

std::size_t DedupCache::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::string sanitizePathSegment(std::string_view raw, std::string_view fallback) {
  const std::string_view trimmed = base::TrimSpace(raw);
  std::string out;
  out.reserve(trimmed.size());
  bool in_run = false;
  for (unsigned char c : trimmed) {
    if (SegmentChar(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  std::size_t b = 0, e = out.size();
  while (b < e && EdgeChar(out[b])) ++b;
  while (e > b && EdgeChar(out[e - 1])) --e;
  if (b == e) return std::string(fallback);
  return out.substr(b, std::min<std::size_t>(e - b, 80));
}

std::string randomHex(std::size_t n) {
  auto bytes = base::RandomBytes(n);
  if (bytes) return base::HexLower(*bytes);
  return base::Sprintf("%x", base::UnixNano(std::chrono::system_clock::now()));
}

namespace {

// A name SaveMediaBytes gave a medium: 12 hexadecimal digits, "-", a name; not a temporary.
bool savedMediaName(std::string_view name) {
  if (name.size() < 14 || name[12] != '-' || name.ends_with(".tmp")) return false;
  return std::all_of(name.begin(), name.begin() + 12,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct keptMedium {
  std::size_t folder = 0;  // index into the folders examined
  std::string name;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point written;
};

// The entries of an open folder, at most max of them (one more says there are more).
base::Result<std::vector<base::DirEntry>> entriesOf(const base::ConfinedDir& dir, std::size_t max) {
  return base::ReadDirAtMost(base::Sprintf("/proc/self/fd/%d", dir.Fd()), max);
}

}  // namespace

void PruneMediaFolder(std::string_view parent, std::string_view name, bool per_chat,
                      const std::function<bool(std::string_view)>& saved_name, std::string_view keep,
                      const MediaBounds& bounds) {
  // In the held data folder the media are pruned beneath it, in this user's folders only: a
  // folder put in its place, or one of another user, loses nothing.
  const std::string root_path = base::Join(std::string(base::TrimSpace(parent)), name);
  const bool own = base::WithinHeldDataFolder(root_path);
  std::optional<base::ConfinedDir> root;
  if (own) {
    auto held = base::OpenOwnDir(root_path);
    if (!held) return;
    root = std::move(*held);
  } else {
    auto top = base::ConfinedDir::Open(base::TrimSpace(parent));
    if (!top) return;
    auto opened = top->OpenDirNoLinks(name);
    if (!opened) return;
    root = std::move(*opened);
  }
  // The folders that hold media: the chat folders beneath the root, or the root itself.
  std::vector<std::pair<std::string, base::ConfinedDir>> folders;
  std::size_t scanned = 0;
  if (per_chat) {
    auto chats = entriesOf(*root, bounds.MaxScan);
    if (!chats) return;
    for (const base::DirEntry& c : *chats) {
      if (c.type != S_IFDIR || ++scanned > bounds.MaxScan) continue;
      auto folder = root->OpenDirNoLinks(c.name);
      if (!folder || (own && !base::CheckOwnFd(base::Join(root_path, c.name), folder->Fd()))) continue;
      folders.emplace_back(c.name, std::move(*folder));
    }
  } else {
    folders.emplace_back("", std::move(*root));
  }
  std::vector<keptMedium> kept;
  for (std::size_t i = 0; i < folders.size() && scanned < bounds.MaxScan; ++i) {
    const base::ConfinedDir& folder = folders[i].second;
    auto files = entriesOf(folder, bounds.MaxScan - scanned);
    if (!files) continue;
    for (const base::DirEntry& f : *files) {
      if (++scanned > bounds.MaxScan) break;
      if (f.type != S_IFREG || !saved_name(f.name)) continue;
      struct stat st {};
      if (::fstatat(folder.Fd(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      kept.push_back({.folder = i,
                      .name = f.name,
                      .size = static_cast<std::int64_t>(st.st_size),
                      .written = std::chrono::system_clock::time_point(
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const keptMedium& a, const keptMedium& b) { return a.written < b.written; });
  // Each folder's media, oldest first, with what it holds.
  struct folderMedia {
    std::deque<const keptMedium*> oldest_first;
    std::size_t count = 0;
    std::int64_t bytes = 0;
  };
  std::vector<folderMedia> held(folders.size());
  std::int64_t total = 0;
  std::size_t count = 0;
  for (const keptMedium& m : kept) {
    if (m.name == keep) continue;  // never removed, counted below
    held[m.folder].oldest_first.push_back(&m);
  }
  for (const keptMedium& m : kept) {
    held[m.folder].count++;
    held[m.folder].bytes += m.size;
    total += m.size;
    ++count;
  }
  std::set<std::size_t> emptied;
  // Takes the oldest medium of folder i off its list and removes it; false when it stays.
  auto removeFront = [&](std::size_t i) {
    folderMedia& f = held[i];
    const keptMedium& m = *f.oldest_first.front();
    f.oldest_first.pop_front();
    if (::unlinkat(folders[i].second.Fd(), m.name.c_str(), 0) != 0) return false;
    f.count--;
    f.bytes -= m.size;
    total -= m.size;
    --count;
    emptied.insert(i);
    return true;
  };
  // Removes the oldest medium of folder i that can go; false when none can.
  auto removeOldest = [&](std::size_t i) {
    while (!held[i].oldest_first.empty()) {
      if (removeFront(i)) return true;
    }
    return false;
  };
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < held.size(); ++i) {
    folderMedia& f = held[i];
    while (!f.oldest_first.empty() && now - f.oldest_first.front()->written > bounds.MaxAge) (void)removeFront(i);
    // One chat holds no more than its share, so it cannot crowd out another chat's media.
    while (per_chat && (f.count > bounds.MaxChatFiles || f.bytes > bounds.MaxChatBytes) && removeOldest(i)) {
    }
  }
  // Past the channel's bound, the chat that holds the most gives up its oldest first: a chat
  // with a few media keeps them while any other holds more.
  std::set<std::pair<std::int64_t, std::size_t>> by_count, by_bytes;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].oldest_first.empty()) continue;
    by_count.insert({static_cast<std::int64_t>(held[i].count), i});
    by_bytes.insert({held[i].bytes, i});
  }
  while (!by_count.empty() && (count > bounds.MaxFiles || total > bounds.MaxBytes)) {
    const std::size_t i = count > bounds.MaxFiles ? by_count.rbegin()->second : by_bytes.rbegin()->second;
    by_count.erase({static_cast<std::int64_t>(held[i].count), i});
    by_bytes.erase({held[i].bytes, i});
    if (!removeOldest(i) || held[i].oldest_first.empty()) continue;
    by_count.insert({static_cast<std::int64_t>(held[i].count), i});
    by_bytes.insert({held[i].bytes, i});
  }
  if (!per_chat) return;
  // A chat's folder this prune left empty goes too (rmdir refuses one that is not).
  for (std::size_t i : emptied) (void)::unlinkat(root->Fd(), folders[i].first.c_str(), AT_REMOVEDIR);
}

MediaAttachment attachmentsLeftOut(std::size_t count) {
  return MediaAttachment{.Kind = "file",
                         .Name = base::Sprintf("%d more attachments", count),
                         .Skipped = true,
                         .SkipReason = base::Sprintf("at most %d attachments of one message are saved",
                                                     kMaxSavedAttachmentsPerMessage)};
}

MediaAttachment attachmentNotFetched(std::string_view kind, std::string_view name) {
  return MediaAttachment{.Kind = std::string(kind),
                         .Name = std::string(name),
                         .Skipped = true,
                         .SkipReason = "not fetched: the bot does not answer this message"};
}

void PruneSavedMedia(std::string_view media_dir, std::string_view channel_kind, std::string_view keep,
                     const MediaBounds& bounds) {
  PruneMediaFolder(media_dir, sanitizePathSegment(normalizeKind(channel_kind), "channel"), true, savedMediaName, keep,
                   bounds);
}

base::Result<MediaAttachment> SaveMediaBytes(std::string_view media_dir_raw, std::string_view channel_kind,
                                             std::string_view session_id, std::string_view kind_raw,
                                             std::string_view file_name, std::string_view mime_raw,
                                             std::string_view data) {
  const std::string_view media_dir = base::TrimSpace(media_dir_raw);
  if (media_dir.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "media dir is required"));
  const std::string channel_dir = sanitizePathSegment(normalizeKind(channel_kind), "channel");
  const std::string session_dir = sanitizePathSegment(base::TrimSpace(session_id), "shared");

  std::string mime(mime_raw);
  if (mime.empty()) {
    std::string_view sniffed = DetectContentType(data);
    mime = std::string(base::TrimSpace(sniffed.substr(0, sniffed.find(';'))));
  }
  std::string kind(kind_raw);
  if (kind.empty()) kind = base::ToLower(mime).starts_with("image/") ? "image" : "file";

  std::string name = sanitizePathSegment(BaseName(base::TrimSpace(file_name)), "");
  if (name.empty()) name = std::string(kind == "image" ? "image" : "attachment") + FirstExtensionByType(mime);

  const std::string dir = std::string(media_dir) + "/" + channel_dir + "/" + session_dir;
  const std::string final_path = dir + "/" + randomHex(6) + "-" + name;
  const std::string tmp_path = final_path + ".tmp";
  if (base::WithinHeldDataFolder(dir)) {
    // In the held data folder the file is made beneath it, so that a folder put in its place
    // gets none; published by a link, never over a name already there.
    MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(
        final_path, data,
        {.replace = false,
         .create_dirs = true,
         .temp_name = [](std::string_view n, std::string_view) { return std::string(n) + ".tmp"; }}));
  } else {
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
    // Exclusive and without following a link: a name planted in the folder is not written through.
    MOLVEK_ASSIGN_OR_RETURN(base::File f,
                            base::File::Open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (auto st = f.WriteAll(data); !st) {
      (void)f.Close();
      ::unlink(tmp_path.c_str());
      return base::Unexpected(st.error());
    }
    MOLVEK_RETURN_IF_ERROR(f.Close());
    if (auto st = base::Rename(tmp_path, final_path); !st) {
      ::unlink(tmp_path.c_str());
      return base::Unexpected(st.error());
    }
  }
  PruneSavedMedia(media_dir, channel_kind, base::Base(final_path), MediaBounds{});
  return MediaAttachment{.Kind = kind,
                         .Name = name,
                         .MimeType = mime,
                         .Path = final_path,
                         .Size = static_cast<std::int64_t>(data.size())};
}

}  // namespace molvek::channels
