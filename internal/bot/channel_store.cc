#include "internal/bot/channel_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/definition.h"
#include "internal/bot/errors.h"
#include "internal/bot/validate.h"
#include "internal/config/store.h"
#include "internal/registry/documents.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

constexpr std::string_view kLogSuffix = ".jsonl";
constexpr std::string_view kMetaSuffix = ".meta.json";
// A log is read whole; past this size it is refused rather than read into memory.
constexpr std::size_t kMaxChannelLogBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxChannelMetaBytes = 1u << 20;
// How long a writer waits for another process's write on the same channels directory.
constexpr std::chrono::seconds kChannelLockTimeout{30};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Status CheckContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  return base::OkStatus();
}

std::string KindOf(std::string_view id) { return id.starts_with("dm:") ? "dm" : "group"; }

std::vector<std::string> SortedMembers(const std::vector<std::string>& in) {
  std::vector<std::string> out = dedupeStrings(in);
  std::sort(out.begin(), out.end());
  return out;
}

base::JsonWriteOptions HTMLSafe(bool pretty) {
  base::JsonWriteOptions o;
  o.escape_html = true;
  o.pretty = pretty;
  return o;
}

base::Result<std::string> EncodeLine(const ChannelMessage& m) {
  MOLVEK_ASSIGN_OR_RETURN(std::string line, base::ToJSON(m, HTMLSafe(false)));
  line += '\n';
  return line;
}

// The three parts of a dm: id, when it has exactly three.
std::optional<std::pair<std::string, std::string>> DMParts(std::string_view id) {
  if (!id.starts_with("dm:")) return std::nullopt;
  std::string_view rest = id.substr(3);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

}  // namespace

std::string DefaultChannelsDir(std::string_view data_dir) {
  std::string dir = Trim(data_dir);
  if (dir.empty()) dir = base::Dir(config::DefaultConfigPath());
  return base::Join(dir, "bots", "channels");
}

std::string DMChannelID(std::string_view a, std::string_view b) {
  std::string x = Trim(a), y = Trim(b);
  if (y < x) std::swap(x, y);
  return "dm:" + x + ":" + y;
}

base::Result<std::string> ValidateChannelID(std::string_view raw) {
  std::string id = Trim(raw);
  if (id.empty()) return Unexpected(Errorf("%w: channel_id must not be empty", ErrInvalidInput()));
  if (id.size() > kMaxChannelIDBytes) return Unexpected(Errorf("%w: channel_id is too long", ErrInvalidInput()));
  if (id == "." || id == ".." || id.find("..") != std::string::npos || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos) {
    return Unexpected(Errorf("%w: channel_id %q contains invalid path characters", ErrInvalidInput(), raw));
  }
  for (std::size_t i = 0; i < id.size();) {
    auto r = base::DecodeRune(std::string_view(id).substr(i));
    char32_t c = r.rune;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':';
    if (!ok) {
      return Unexpected(
          Errorf("%w: channel_id %q contains unsupported character %s", ErrInvalidInput(), raw, base::QuoteRune(c)));
    }
    i += r.width;
  }
  return id;
}

base::Result<std::string> ValidateMessageKind(std::string_view raw) {
  std::string k = Trim(raw);
  if (k.empty()) return std::string("question");
  for (std::string_view ok : {"task", "reply", "notice", "proposal", "question"}) {
    if (k == ok) return k;
  }
  return Unexpected(Errorf("%w: invalid message kind %q", ErrInvalidInput(), raw));
}

std::vector<std::string> inferMembersFromMessages(std::string_view channel_id,
                                                  const std::vector<ChannelMessage>& messages) {
  std::vector<std::string> all;
  if (auto dm = DMParts(channel_id)) {
    all.push_back(dm->first);
    all.push_back(dm->second);
  }
  for (const auto& m : messages) {
    if (!m.AuthorBotID.empty()) all.push_back(m.AuthorBotID);
    all.insert(all.end(), m.Mentions.begin(), m.Mentions.end());
  }
  return SortedMembers(all);
}

std::optional<ChannelMessage> decodeChannelLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() != '{') return std::nullopt;
  auto m = base::FromJSON<ChannelMessage>(t);
  if (!m) return std::nullopt;
  return std::move(*m);
}

bool forEachChannelLine(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // The limit counts the line feed.
    if (end - pos + 1 > kMaxChannelLineBytes) return false;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return true;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return true;
}

// ---- LocalDirChannelStore ----

struct LocalDirChannelStore::Scan {
  bool exists = false;
  bool too_long = false;  // a line over the limit ended the read
  std::string text;       // the whole log, when asked for
  std::vector<ChannelMessage> messages;
  // Per message: where its line starts and where the next line starts.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

LocalDirChannelStore::LocalDirChannelStore(std::string_view channels_dir) : channelsDir_(Trim(channels_dir)) {}

std::shared_ptr<LocalDirChannelStore> NewLocalDirChannelStore(std::string_view channels_dir) {
  return std::make_shared<LocalDirChannelStore>(channels_dir);
}

void LocalDirChannelStore::ConfigureDir(std::string_view channels_dir) {
  std::lock_guard lock(mu_);
  channelsDir_ = Trim(channels_dir);
}

std::string LocalDirChannelStore::ChannelsDir() const {
  std::lock_guard lock(mu_);
  return channelsDir_;
}

std::string LocalDirChannelStore::logPath(std::string_view id) const {
  return channelsDir_ + "/" + std::string(id) + std::string(kLogSuffix);
}
std::string LocalDirChannelStore::metaPath(std::string_view id) const {
  return channelsDir_ + "/" + std::string(id) + std::string(kMetaSuffix);
}

namespace {

// The store mutex plus the advisory lock on the channels directory.
struct ChannelWriteLock {
  base::FileLock file;
};

base::Result<ChannelWriteLock> LockChannelsDir(const std::string& dir) {
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true));
  ChannelWriteLock g;
  MOLVEK_ASSIGN_OR_RETURN(base::File lock_file,
                          base::OpenOwnFile(dir + "/" + std::string(kChannelsLockFile), O_RDWR | O_CREAT, 0600));
  g.file = base::FileLock::Of(std::move(lock_file));
  MOLVEK_RETURN_IF_ERROR(g.file.Lock(base::Background(), kChannelLockTimeout));
  return g;
}

// The file whole, beneath the data folder through no link, and only this user's own.
base::Result<std::string> ReadOwnFile(const std::string& path, std::size_t max) { return base::ReadOwnFile(path, max); }

}  // namespace

base::Result<LocalDirChannelStore::Scan> LocalDirChannelStore::readMessagesLocked(std::string_view id,
                                                                                  bool keep_text) const {
  Scan scan;
  auto text = ReadOwnFile(logPath(id), kMaxChannelLogBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return scan;
    return Unexpected(text.error());
  }
  scan.exists = true;
  std::string_view all = *text;
  scan.too_long = !forEachChannelLine(all, [&](std::string_view line) {
    std::size_t start = static_cast<std::size_t>(line.data() - all.data());
    std::size_t next = all.find('\n', start);
    next = next == std::string_view::npos ? all.size() : next + 1;
    if (auto m = decodeChannelLine(line)) {
      scan.messages.push_back(std::move(*m));
      if (keep_text) scan.spans.emplace_back(start, next);
    }
    return true;
  });
  if (keep_text) scan.text = std::move(*text);
  return scan;
}

base::Status LocalDirChannelStore::writeChannelLocked(const Channel& c) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(c, HTMLSafe(true)));
  text += '\n';
  return base::WriteOwnFileAtomic(metaPath(c.ID), text);
}

base::Result<Channel> LocalDirChannelStore::ensureChannelLocked(std::string_view id,
                                                                const std::vector<std::string>& members) {
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(channelsDir_, /*create=*/true));
  std::string now = registry::NowISO();
  auto text = ReadOwnFile(metaPath(id), kMaxChannelMetaBytes);
  if (!text) {
    if (!base::IsNotExist(text.error())) return Unexpected(text.error());
    Channel c{std::string(id), KindOf(id), SortedMembers(members), 0, now, now};
    MOLVEK_RETURN_IF_ERROR(writeChannelLocked(c));
    return c;
  }
  MOLVEK_ASSIGN_OR_RETURN(Channel c, base::FromJSON<Channel>(*text));
  std::vector<std::string> merged = c.Members;
  merged.insert(merged.end(), members.begin(), members.end());
  merged = SortedMembers(merged);
  if (merged != c.Members) {
    c.Members = std::move(merged);
    c.UpdatedAt = now;
    MOLVEK_RETURN_IF_ERROR(writeChannelLocked(c));
  }
  return c;
}

base::Result<Channel> LocalDirChannelStore::EnsureChannel(const base::Context& ctx, std::string_view channel_id,
                                                          const std::vector<std::string>& members) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateChannelID(channel_id));
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto file_lock, LockChannelsDir(channelsDir_));
  return ensureChannelLocked(id, members);
}

base::Result<ChannelMessage> LocalDirChannelStore::AppendMessage(const base::Context& ctx, const ChannelMessage& in) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  ChannelMessage m = in;
  MOLVEK_ASSIGN_OR_RETURN(m.ChannelID, ValidateChannelID(in.ChannelID));
  MOLVEK_ASSIGN_OR_RETURN(m.Kind, ValidateMessageKind(in.Kind));
  if (base::TrimSpace(in.Content).empty()) {
    return Unexpected(Errorf("%w: message content must not be empty", ErrInvalidInput()));
  }
  m.AuthorBotID = Trim(in.AuthorBotID);
  if (Trim(m.AuthorKind).empty()) m.AuthorKind = m.AuthorBotID.empty() ? "owner" : "bot";
  if (m.AuthorKind != "owner" && m.AuthorKind != "bot") {
    return Unexpected(Errorf("%w: invalid author_kind %q", ErrInvalidInput(), in.AuthorKind));
  }
  m.ReplyTo = Trim(in.ReplyTo);
  m.CallID = Trim(in.CallID);
  m.Mentions = dedupeStrings(in.Mentions);
  m.Chain = dedupeStrings(in.Chain);
  if (base::TrimSpace(m.ID).empty()) m.ID = base::NewUUIDv4();
  if (base::TrimSpace(m.CreatedAt).empty()) m.CreatedAt = registry::NowISO();
  for (auto& r : m.Receipts) {
    if (base::TrimSpace(r.UpdatedAt).empty()) r.UpdatedAt = m.CreatedAt;
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string line, EncodeLine(m));

  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto file_lock, LockChannelsDir(channelsDir_));
  std::vector<std::string> members;
  if (!m.AuthorBotID.empty()) members.push_back(m.AuthorBotID);
  members.insert(members.end(), m.Mentions.begin(), m.Mentions.end());
  for (const auto& r : m.Receipts) {
    if (!base::TrimSpace(r.BotID).empty()) members.push_back(r.BotID);
  }
  MOLVEK_ASSIGN_OR_RETURN(Channel c, ensureChannelLocked(m.ChannelID, members));

  {
    std::string path = logPath(m.ChannelID);
    MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0600));
    MOLVEK_ASSIGN_OR_RETURN(auto st, f.Stat());
    // A writer killed mid-line leaves a torn tail: start on a fresh line so this one stays whole.
    if (st.size > 0) {
      char last = 0;
      if (::pread(f.Fd(), &last, 1, st.size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    MOLVEK_RETURN_IF_ERROR(f.WriteAll(line));
    MOLVEK_RETURN_IF_ERROR(f.Sync());
    MOLVEK_RETURN_IF_ERROR(f.Close());
  }
  c.MessageCount += 1;
  c.UpdatedAt = m.CreatedAt;
  MOLVEK_RETURN_IF_ERROR(writeChannelLocked(c));
  return m;
}

base::Result<std::vector<ChannelMessage>> LocalDirChannelStore::ListMessages(const base::Context& ctx,
                                                                             std::string_view channel_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateChannelID(channel_id));
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(Scan scan, readMessagesLocked(id, false));
  return std::move(scan.messages);
}

base::Result<std::optional<ChannelMessage>> LocalDirChannelStore::FindByCallID(const base::Context& ctx,
                                                                               std::string_view channel_id,
                                                                               std::string_view call_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string call = Trim(call_id);
  if (call.empty()) return std::optional<ChannelMessage>();
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateChannelID(channel_id));
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(Scan scan, readMessagesLocked(id, false));
  for (auto& m : scan.messages) {
    if (m.CallID == call) return std::optional<ChannelMessage>(std::move(m));
  }
  return std::optional<ChannelMessage>();
}

base::Result<ChannelMessage> LocalDirChannelStore::UpdateReceipt(const base::Context& ctx, std::string_view channel_id,
                                                                 std::string_view message_id,
                                                                 const MessageReceipt& receipt) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateChannelID(channel_id));
  std::string msg_id = Trim(message_id);
  if (msg_id.empty()) return Unexpected(Errorf("%w: message_id must not be empty", ErrInvalidInput()));
  MessageReceipt r = receipt;
  r.BotID = Trim(receipt.BotID);
  if (r.BotID.empty()) return Unexpected(Errorf("%w: receipt.bot_id must not be empty", ErrInvalidInput()));
  if (base::TrimSpace(r.UpdatedAt).empty()) r.UpdatedAt = registry::NowISO();

  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto file_lock, LockChannelsDir(channelsDir_));
  MOLVEK_ASSIGN_OR_RETURN(Scan scan, readMessagesLocked(id, true));
  if (!scan.exists) return Unexpected(Errorf("%w: %s", ErrChannelNotFound(), id));
  // Rewriting from a read that stopped early would drop every later message.
  if (scan.too_long) {
    return Unexpected(
        Errorf("channel %s: log holds a line longer than %d bytes; receipt not updated", id, kMaxChannelLineBytes));
  }
  std::size_t i = 0;
  while (i < scan.messages.size() && scan.messages[i].ID != msg_id) ++i;
  if (i == scan.messages.size()) {
    return Unexpected(Errorf("%w: message %s in channel %s", ErrNotFound(), msg_id, id));
  }
  ChannelMessage& m = scan.messages[i];
  auto same =
      std::find_if(m.Receipts.begin(), m.Receipts.end(), [&](const MessageReceipt& x) { return x.BotID == r.BotID; });
  if (same != m.Receipts.end()) {
    *same = r;
  } else {
    m.Receipts.push_back(r);
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string line, EncodeLine(m));
  // Only the target line changes; every other line, blank or undecodable ones too, stays byte
  // for byte.
  auto [start, next] = scan.spans[i];
  std::string out;
  out.reserve(scan.text.size() + line.size());
  out.append(scan.text, 0, start);
  out += line;
  out.append(scan.text, next, std::string::npos);
  MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(logPath(id), out));
  return m;
}

base::Result<std::vector<Channel>> LocalDirChannelStore::ListChannels(const base::Context& ctx) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::lock_guard lock(mu_);
  std::vector<Channel> out;
  auto entries = base::ReadOwnDir(channelsDir_);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return out;
    return Unexpected(entries.error());
  }
  std::map<std::string, Channel> by_id;
  for (const auto& e : *entries) {
    if (e.IsDir() || e.name.starts_with(".") || !e.name.ends_with(kMetaSuffix)) continue;
    auto text = ReadOwnFile(channelsDir_ + "/" + e.name, kMaxChannelMetaBytes);
    if (!text) continue;
    auto c = base::FromJSON<Channel>(*text);
    if (!c || c->ID.empty()) continue;
    std::string key = c->ID;
    by_id.emplace(std::move(key), std::move(*c));
  }
  for (const auto& e : *entries) {
    if (e.IsDir() || e.name.starts_with(".") || !e.name.ends_with(kLogSuffix)) continue;
    std::string stem = e.name.substr(0, e.name.size() - kLogSuffix.size());
    if (by_id.contains(stem)) continue;
    std::vector<ChannelMessage> messages;
    if (auto scan = readMessagesLocked(stem, false)) messages = std::move(scan->messages);
    std::string at = fileMtimeISO(channelsDir_ + "/" + e.name);
    Channel c{
        stem, KindOf(stem), inferMembersFromMessages(stem, messages), static_cast<std::int64_t>(messages.size()), at,
        at};
    by_id.emplace(stem, std::move(c));
  }
  for (auto& [_, c] : by_id) out.push_back(std::move(c));
  std::sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return out;
}

}  // namespace molvek::bot
