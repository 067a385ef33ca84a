#include "internal/bot/conversations.h"

#include <openssl/sha.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/store.h"
#include "internal/bot/validate.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

constexpr std::size_t kPreviewChars = 120;
constexpr std::size_t kMaxIndexBytes = 64u << 20;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string KeyOf(std::initializer_list<std::string_view> fields) {
  std::string joined;
  bool first = true;
  for (auto f : fields) {
    if (!first) joined += '\x1f';
    first = false;
    joined += f;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string Now() { return base::FormatRFC3339Nano(base::SystemClock().Now()); }

base::Status CheckContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  return base::OkStatus();
}

std::vector<ConversationEntry>& Entries(conversationsDoc& doc) {
  if (!doc.Conversations) doc.Conversations.emplace();
  return *doc.Conversations;
}

ConversationEntry* Find(conversationsDoc& doc, const std::function<bool(const ConversationEntry&)>& match) {
  if (!doc.Conversations) return nullptr;
  for (auto& e : *doc.Conversations) {
    if (match(e)) return &e;
  }
  return nullptr;
}

}  // namespace

ChannelConversationKey ChannelConversationKey::Normalize() const {
  return {Trim(BotID), base::ToLower(base::TrimSpace(Channel)), Trim(AccountID), Trim(ConversationID),
          Trim(ThreadID)};
}

base::Status ChannelConversationKey::Validate() const {
  auto n = Normalize();
  if (n.BotID.empty() || n.Channel.empty() || n.ConversationID.empty()) {
    return Unexpected(
        Errorf("%w: channel conversation key needs bot_id, channel and conversation_id", ErrInvalidInput()));
  }
  return base::OkStatus();
}

std::string ChannelConversationKey::Hash() const {
  auto n = Normalize();
  return KeyOf({n.BotID, n.Channel, n.AccountID, n.ConversationID, n.ThreadID});
}

std::string ScheduledConversationKey(std::string_view bot_id, std::string_view job_id) {
  return KeyOf({base::TrimSpace(bot_id), "cron", base::TrimSpace(job_id)});
}

std::string FindingConversationKey(std::string_view bot_id, std::string_view finding_id) {
  return KeyOf({base::TrimSpace(bot_id), "finding", base::TrimSpace(finding_id)});
}

std::string shortenPreview(std::string_view preview) {
  std::string one(preview);
  std::replace(one.begin(), one.end(), '\n', ' ');
  std::string t = Trim(one);
  if (base::RuneCount(t) <= kPreviewChars) return t;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kPreviewChars; ++n) pos += base::DecodeRune(std::string_view(t).substr(pos)).width;
  return t.substr(0, pos) + "\u2026";
}

// ---- store plumbing ----

std::string LocalDirStore::conversationsPathLocked(std::string_view id) const {
  return stateDirLocked() + "/" + std::string(id) + ".conversations.json";
}

base::Status LocalDirStore::removeConversationsLocked(std::string_view id) {
  return base::RemoveOwnFile(conversationsPathLocked(id));
}

base::Status LocalDirStore::removeConversations(std::string_view bot_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(bot_id));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  return removeConversationsLocked(id);
}

base::Result<conversationsDoc> LocalDirStore::readConversationsLocked(std::string_view bot_id) {
  conversationsDoc doc;
  doc.BotID = std::string(bot_id);
  auto text = base::ReadOwnFile(conversationsPathLocked(bot_id), kMaxIndexBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return doc;
    return Unexpected(text.error());
  }
  conversationsDoc read;
  if (auto st = base::FromJSON(*text, read); !st) {
    return Unexpected(Errorf("read bot conversations index %s: %w", bot_id, st.error()));
  }
  if (read.SchemaVersion == 0) read.SchemaVersion = 1;
  read.BotID = std::string(bot_id);
  return read;
}

base::Result<LocalDirStore::LoadedIndex> LocalDirStore::loadConversationsLocked(std::string_view bot_id,
                                                                                bool verify) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(bot_id));
  if (verify) MOLVEK_RETURN_IF_ERROR(readBotLocked(id));
  MOLVEK_ASSIGN_OR_RETURN(conversationsDoc doc, readConversationsLocked(id));
  return LoadedIndex{std::move(id), std::move(doc)};
}

base::Status LocalDirStore::writeConversationsLocked(const LoadedIndex& index) {
  std::string dir = stateDirLocked();
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true));
  base::JsonWriteOptions o;
  o.escape_html = true;
  o.pretty = true;
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(index.doc, o));
  text += '\n';
  return base::WriteOwnFileAtomic(conversationsPathLocked(index.bot_id), text);
}

// ---- public forms ----

base::Result<std::optional<ConversationEntry>> LocalDirStore::FindConversationBySession(const base::Context& ctx,
                                                                                       std::string_view bot_id,
                                                                                       std::string_view session_id) {
  return findConversationBySession(ctx, bot_id, session_id, true);
}
base::Result<std::vector<ConversationEntry>> LocalDirStore::ListConversations(const base::Context& ctx,
                                                                             std::string_view bot_id) {
  return listConversations(ctx, bot_id, true);
}
base::Result<std::optional<ConversationEntry>> LocalDirStore::LookupChannelSession(
    const base::Context& ctx, const ChannelConversationKey& key) {
  return lookupChannelSession(ctx, key, true);
}
base::Result<bool> LocalDirStore::MarkChannelSplit(const base::Context& ctx, std::string_view bot_id) {
  return markChannelSplit(ctx, bot_id, true);
}
base::Result<ConversationEntry> LocalDirStore::MarkConversationRead(const base::Context& ctx,
                                                                    std::string_view bot_id,
                                                                    std::string_view key_or_session) {
  return markConversationRead(ctx, bot_id, key_or_session, true);
}
base::Result<ConversationEntry> LocalDirStore::ResetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                                   std::string_view reference,
                                                                   const ResetPrepare& prepare) {
  return resetChannelSession(ctx, bot_id, reference, prepare, true);
}
base::Result<std::pair<ConversationEntry, bool>> LocalDirStore::ResolveChannelSession(
    const base::Context& ctx, const ChannelConversationKey& key, const ConversationHint& hint) {
  return resolveChannelSession(ctx, key, hint, true);
}
base::Result<std::pair<ConversationEntry, bool>> LocalDirStore::ResolveScheduledSession(const base::Context& ctx,
                                                                                       std::string_view bot_id,
                                                                                       std::string_view job_id,
                                                                                       std::string_view title) {
  return resolveScheduledSession(ctx, bot_id, job_id, title, true);
}
base::Status LocalDirStore::TouchConversation(const base::Context& ctx, std::string_view bot_id,
                                              std::string_view session_id, std::string_view preview, bool unread) {
  return touchConversation(ctx, bot_id, session_id, preview, unread, true);
}
base::Result<ConversationEntry> LocalDirStore::UpsertFindingConversation(const base::Context& ctx,
                                                                         std::string_view bot_id,
                                                                         std::string_view finding_id,
                                                                         std::string_view session_id,
                                                                         std::string_view title,
                                                                         std::string_view workspace) {
  return upsertFindingConversation(ctx, bot_id, finding_id, session_id, title, workspace, true);
}
base::Status LocalDirStore::ClearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                                      std::string_view channel) {
  return clearChannelConversations(ctx, bot_id, channel, true);
}

// ---- inner forms ----

base::Result<std::pair<ConversationEntry, bool>> LocalDirStore::resolveChannelSession(
    const base::Context& ctx, const ChannelConversationKey& key, const ConversationHint& hint, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_RETURN_IF_ERROR(key.Validate());
  ChannelConversationKey n = key.Normalize();
  std::string hash = n.Hash();
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(n.BotID, verify));
  std::string title = Trim(hint.Title);
  if (auto* e = Find(index.doc, [&](const auto& c) { return c.Kind == "channel" && c.Key == hash; })) {
    if (!title.empty() && e->Title.empty()) {
      e->Title = title;
      ConversationEntry copy = *e;
      MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
      return std::pair{copy, false};
    }
    return std::pair{*e, false};
  }
  ConversationEntry e;
  e.Key = hash;
  e.Kind = "channel";
  e.Channel = n.Channel;
  e.AccountID = n.AccountID;
  e.ChatID = n.ConversationID;
  e.ChatType = Trim(hint.ChatType);
  e.ThreadID = n.ThreadID;
  e.RootID = Trim(hint.RootID);
  e.SessionID = newUUIDv4();
  e.Title = title;
  e.CreatedAt = e.LastActiveAt = Now();
  Entries(index.doc).push_back(e);
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return std::pair{e, true};
}

base::Result<std::optional<ConversationEntry>> LocalDirStore::lookupChannelSession(const base::Context& ctx,
                                                                                  const ChannelConversationKey& key,
                                                                                  bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_RETURN_IF_ERROR(key.Validate());
  ChannelConversationKey n = key.Normalize();
  std::string hash = n.Hash();
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(n.BotID, verify));
  if (auto* e = Find(index.doc, [&](const auto& c) { return c.Kind == "channel" && c.Key == hash; })) {
    return std::optional<ConversationEntry>(*e);
  }
  return std::optional<ConversationEntry>();
}

base::Result<ConversationEntry> LocalDirStore::resetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                                   std::string_view reference,
                                                                   const ResetPrepare& prepare, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  auto* e = Find(index.doc, [&](const auto& c) {
    return c.Kind == "channel" && (c.Key == reference || c.SessionID == reference);
  });
  if (e == nullptr) return Unexpected(Errorf("%w: channel conversation %s", ErrNotFound(), reference));
  std::string previous = e->SessionID;
  e->ArchivedSessionIDs.push_back(previous);
  e->SessionID = newUUIDv4();
  e->CreatedAt = e->LastActiveAt = Now();
  e->LastInboundPreview.clear();
  e->UnreadCount = 0;
  ConversationEntry copy = *e;
  if (prepare) MOLVEK_RETURN_IF_ERROR(prepare(previous, copy));
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return copy;
}

base::Result<std::pair<ConversationEntry, bool>> LocalDirStore::resolveScheduledSession(const base::Context& ctx,
                                                                                       std::string_view bot_id,
                                                                                       std::string_view job_id,
                                                                                       std::string_view title,
                                                                                       bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string job = Trim(job_id);
  if (job.empty()) return Unexpected(Errorf("%w: scheduled conversation needs a job id", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  std::string key = ScheduledConversationKey(index.bot_id, job);
  std::string t = Trim(title);
  if (auto* e = Find(index.doc, [&](const auto& c) { return c.Kind == "scheduled" && c.Key == key; })) {
    if (!t.empty() && t != e->Title) {
      e->Title = t;
      ConversationEntry copy = *e;
      MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
      return std::pair{copy, false};
    }
    return std::pair{*e, false};
  }
  ConversationEntry e;
  e.Key = key;
  e.Kind = "scheduled";
  e.Channel = "cron";
  e.JobID = job;
  e.SessionID = newUUIDv4();
  e.Title = t;
  e.CreatedAt = e.LastActiveAt = Now();
  Entries(index.doc).push_back(e);
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return std::pair{e, true};
}

base::Result<std::vector<ConversationEntry>> LocalDirStore::listConversations(const base::Context& ctx,
                                                                             std::string_view bot_id, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::vector<ConversationEntry> out;
  {
    std::lock_guard lock(mu_);
    MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
    if (index.doc.Conversations) out = std::move(*index.doc.Conversations);
  }
  std::stable_sort(out.begin(), out.end(), [](const ConversationEntry& a, const ConversationEntry& b) {
    if (a.LastActiveAt != b.LastActiveAt) return a.LastActiveAt > b.LastActiveAt;
    return a.Key < b.Key;
  });
  return out;
}

base::Result<std::optional<ConversationEntry>> LocalDirStore::findConversationBySession(const base::Context& ctx,
                                                                                       std::string_view bot_id,
                                                                                       std::string_view session_id,
                                                                                       bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string sid = Trim(session_id);
  if (sid.empty()) return std::optional<ConversationEntry>();
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  if (auto* e = Find(index.doc, [&](const auto& c) { return c.SessionID == sid; })) {
    return std::optional<ConversationEntry>(*e);
  }
  return std::optional<ConversationEntry>();
}

base::Status LocalDirStore::touchConversation(const base::Context& ctx, std::string_view bot_id,
                                              std::string_view session_id, std::string_view preview, bool unread,
                                              bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string sid = Trim(session_id);
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  auto* e = Find(index.doc, [&](const auto& c) { return c.SessionID == sid; });
  if (e == nullptr) return base::OkStatus();
  e->LastActiveAt = Now();
  if (std::string p = shortenPreview(preview); !p.empty()) e->LastInboundPreview = std::move(p);
  if (unread) ++e->UnreadCount;
  return writeConversationsLocked(index);
}

base::Result<ConversationEntry> LocalDirStore::markConversationRead(const base::Context& ctx,
                                                                    std::string_view bot_id,
                                                                    std::string_view key_or_session, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string ref = Trim(key_or_session);
  if (ref.empty()) return Unexpected(Errorf("%w: conversation key is required", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  auto* e = Find(index.doc, [&](const auto& c) { return c.Key == ref || c.SessionID == ref; });
  if (e == nullptr) return Unexpected(Errorf("%w: conversation %s", ErrNotFound(), ref));
  if (e->UnreadCount == 0) return *e;
  e->UnreadCount = 0;
  ConversationEntry copy = *e;
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return copy;
}

base::Result<bool> LocalDirStore::markChannelSplit(const base::Context& ctx, std::string_view bot_id, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  if (index.doc.ChannelSplitMarked) return false;
  index.doc.ChannelSplitMarked = true;
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return true;
}

base::Status LocalDirStore::clearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                                      std::string_view channel, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string ch = base::ToLower(base::TrimSpace(channel));
  if (ch.empty()) return Unexpected(Errorf("%w: channel is required", ErrInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  if (!index.doc.Conversations) return base::OkStatus();
  auto& list = *index.doc.Conversations;
  auto end = std::stable_partition(list.begin(), list.end(), [&](const ConversationEntry& c) {
    return !(c.Kind == "channel" && base::EqualFold(base::TrimSpace(c.Channel), ch));
  });
  if (end == list.end()) return base::OkStatus();
  list.erase(end, list.end());
  return writeConversationsLocked(index);
}

base::Result<ConversationEntry> LocalDirStore::upsertFindingConversation(const base::Context& ctx,
                                                                         std::string_view bot_id,
                                                                         std::string_view finding_id,
                                                                         std::string_view session_id,
                                                                         std::string_view title,
                                                                         std::string_view workspace, bool verify) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::string fid = Trim(finding_id), sid = Trim(session_id);
  if (fid.empty() || sid.empty()) {
    return Unexpected(Errorf("%w: finding conversation needs finding id and session id", ErrInvalidInput()));
  }
  MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
  MOLVEK_ASSIGN_OR_RETURN(auto index, loadConversationsLocked(bot_id, verify));
  std::string key = FindingConversationKey(index.bot_id, fid);
  std::string now = Now();
  std::string t = Trim(title), ws = Trim(workspace);
  if (auto* e = Find(index.doc, [&](const auto& c) { return c.Kind == "finding" && c.Key == key; })) {
    bool changed = false;
    if (e->SessionID != sid) {
      if (!e->SessionID.empty()) e->ArchivedSessionIDs.push_back(e->SessionID);
      e->SessionID = sid;
      e->LastActiveAt = now;
      changed = true;
    }
    if (!t.empty() && t != e->Title) {
      e->Title = t;
      changed = true;
    }
    if (ws != e->FindingWorkspace) {
      e->FindingWorkspace = ws;
      changed = true;
    }
    ConversationEntry copy = *e;
    if (changed) MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
    return copy;
  }
  ConversationEntry e;
  e.Key = key;
  e.Kind = "finding";
  e.Channel = "finding";
  e.FindingID = fid;
  e.FindingWorkspace = ws;
  e.SessionID = sid;
  e.Title = t;
  e.CreatedAt = e.LastActiveAt = now;
  Entries(index.doc).push_back(e);
  MOLVEK_RETURN_IF_ERROR(writeConversationsLocked(index));
  return e;
}

}  // namespace molvek::bot
