/*
 * Holds the open questions in a vector, oldest first, under one mutex, and mirrors them to a JSON
 * file when a path is set. Add cleans and checks a record, appends it and saves; Match searches
 * from the newest back and returns a copy without removing anything; Resolve is what takes an
 * answered record out. Add and Resolve put the old list back when the save fails, so a reported
 * error means the change did not happen in memory either. The helpers ending in Locked expect the
 * caller to hold the mutex.
 */
#include "internal/channels/feishu/pending.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/channels.h"

namespace molvek::channels::feishu {
namespace {

// 64 MiB, the limit handed to the read in loadLocked.
constexpr std::size_t kMaxPendingFileBytes = std::size_t{64} << 20;
// Shared by saveLocked, which names its temporary files with it, and loadLocked, which removes
// files that start with it. The two must agree, or leftovers would stay for good.
constexpr std::string_view kTempPrefix = ".feishu-pending-";

// Gives the file an object with an "items" list at its top level.
struct PendingFile {
  std::vector<PendingConfirm> items;
};

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Eight random bytes become 16 hex digits after "cfm-". If no random bytes can be had, the time is
// used: the example below gives "cfm-20260102030405.678".
std::string NewConfirmID(std::chrono::system_clock::time_point now) {
  if (auto b = base::RandomBytes(8)) return "cfm-" + base::HexLower(*b);
  const std::string ms = base::FormatISOMillis(now);  // 2026-01-02T03:04:05.678Z
  std::string digits;
  // The first 19 characters run up to the seconds; the three digits after the dot start at index
  // 20.
  for (char c : ms.substr(0, 19)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return "cfm-" + digits + "." + ms.substr(20, 3);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace
}  // namespace molvek::channels::feishu

// A template can be specialised only from an enclosing namespace, so the feishu namespace is
// closed here and opened again below. This must also stand before the first use of PendingFile
// with the JSON functions.
template <>
struct molvek::base::JsonFields<molvek::channels::feishu::PendingFile> {
  using T = molvek::channels::feishu::PendingFile;
  static constexpr std::string_view kName = "PendingFile";
  static constexpr auto kFields = std::make_tuple(JsonField("items", &T::items));
};

namespace molvek::channels::feishu {

PendingConfirmStore::PendingConfirmStore(std::string_view file_path, const base::Clock& clock)
    : path_(Trimmed(file_path)), clock_(clock) {
  std::lock_guard lock(mu_);
  loadLocked();
}

std::unique_ptr<PendingConfirmStore> NewPendingConfirmStore(std::string_view file_path, const base::Clock& clock) {
  return std::make_unique<PendingConfirmStore>(file_path, clock);
}

void PendingConfirmStore::ConfigureFilePath(std::string_view file_path) {
  std::lock_guard lock(mu_);
  path_ = Trimmed(file_path);
  // Needed because loadLocked returns early, leaving items_ alone, when the new path is empty or
  // has no readable file; the old path's records would otherwise carry over.
  items_.clear();
  loadLocked();
}

// Drops expired records, then the oldest beyond the cap, and tells whether anything went. A record
// expires at the very instant of ExpiresAt, not after it. One whose ExpiresAt is empty or does not
// parse stays until it is resolved, removed with its bot or pushed out by the cap.
bool PendingConfirmStore::pruneLocked(std::chrono::system_clock::time_point now) {
  const std::size_t before = items_.size();
  std::erase_if(items_, [&](const PendingConfirm& p) {
    if (p.ExpiresAt.empty()) return false;
    auto t = base::ParseRFC3339(p.ExpiresAt);
    return t && !(now < *t);
  });
  if (items_.size() > kMaxPending) items_.erase(items_.begin(), items_.end() - kMaxPending);
  return items_.size() != before;
}

void PendingConfirmStore::loadLocked() {
  if (path_.empty()) return;
  // Temporary files of writes a dead process left behind.
  // Read, swept and written beneath the held data folder.
  if (auto entries = base::ReadOwnDir(base::Dir(path_))) {
    for (const auto& e : *entries) {
      if (e.name.starts_with(kTempPrefix)) (void)base::RemoveOwnFile(base::Join(base::Dir(path_), e.name));
    }
  }
  auto data = base::ReadOwnFile(path_, kMaxPendingFileBytes);
  // A file that cannot be read or parsed is not reported: the store simply starts empty.
  if (!data) return;
  auto file = base::FromJSON<PendingFile>(*data);
  if (!file) return;
  items_ = std::move(file->items);
  // The result is dropped, so loading does not rewrite the file; expired records leave it with the
  // next save.
  pruneLocked(clock_.Now());
}

base::Status PendingConfirmStore::saveLocked() {
  // Without a path the store lives in memory only, and saving counts as done.
  if (path_.empty()) return base::OkStatus();
  PendingFile file{.items = items_};
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToPrettyJSON(file));
  text += '\n';
  return base::WriteOwnFileAtomic(
      path_, text,
      {.create_dirs = true,
       .dir_mode = 0700,
       .temp_name = [](std::string_view, std::string_view) { return std::string(kTempPrefix) + channels::randomHex(8); }});
}

base::Result<PendingConfirm> PendingConfirmStore::Add(PendingConfirm r) {
  // Match compares these ids exactly against trimmed arguments, so they are stored trimmed.
  // Trimming before the checks also makes a bot id of blanks count as missing.
  r.BotID = Trimmed(r.BotID);
  r.SessionID = Trimmed(r.SessionID);
  r.ChatID = Trimmed(r.ChatID);
  r.MessageID = Trimmed(r.MessageID);
  r.RootID = Trimmed(r.RootID);
  r.Summary = Trimmed(r.Summary);
  std::vector<std::string> targets;
  // Keeps the first of each id in order: "ou_a", " ou_a ", "", "ou_b" becomes "ou_a", "ou_b".
  for (const std::string& t : r.TargetOpenIDs) {
    std::string id = Trimmed(t);
    if (!id.empty() && !Contains(targets, id)) targets.push_back(std::move(id));
  }
  r.TargetOpenIDs = std::move(targets);
  if (r.BotID.empty()) return base::Unexpected("bot_id is required");
  // A RootID alone is not enough to register a question.
  if (r.MessageID.empty() && r.TargetOpenIDs.empty()) {
    return base::Unexpected("message_id or target_open_ids is required");
  }
  const auto now = clock_.Now();
  if (r.ID.empty()) r.ID = NewConfirmID(now);
  if (r.CreatedAt.empty()) r.CreatedAt = base::FormatRFC3339Nano(now);
  if (r.ExpiresAt.empty()) r.ExpiresAt = base::FormatRFC3339Nano(now + kPendingTTL);
  std::lock_guard lock(mu_);
  pruneLocked(now);
  // Copied after pruning, so undoing a failed save brings back a record the cap pushed out but not
  // the expired ones.
  const std::vector<PendingConfirm> before = items_;
  items_.push_back(r);
  if (items_.size() > kMaxPending) items_.erase(items_.begin(), items_.end() - kMaxPending);
  if (auto st = saveLocked(); !st) {
    // A record reported as not registered must never match a reply later.
    items_ = before;
    return base::Unexpected(st.error());
  }
  return r;
}

// Searches twice, newest first. The first pass wants a reply tied to the question by message or
// thread; the second, for direct chats only, accepts a plain message from someone the question was
// addressed to.
std::optional<PendingConfirm> PendingConfirmStore::Match(std::string_view raw_bot, std::string_view raw_chat,
                                                         std::string_view raw_type, std::string_view raw_sender,
                                                         std::string_view raw_owner, std::string_view raw_parent,
                                                         std::string_view raw_root, std::string_view raw_thread) {
  const std::string bot = Trimmed(raw_bot), chat = Trimmed(raw_chat), type = base::ToLower(base::TrimSpace(raw_type)),
                    sender = Trimmed(raw_sender), owner = Trimmed(raw_owner), parent = Trimmed(raw_parent),
                    root = Trimmed(raw_root), thread = Trimmed(raw_thread);
  if (bot.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // A failed save does no harm to the answer: expired records still in the file are pruned again
  // when it is loaded.
  if (pruneLocked(clock_.Now())) (void)saveLocked();
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->BotID != bot) continue;
    // The checks for empty ids matter: a record without a RootID would otherwise match each
    // message that has no thread.
    const bool replies = (!it->MessageID.empty() && (it->MessageID == parent || it->MessageID == root)) ||
                         (!it->RootID.empty() && (it->RootID == root || it->RootID == thread));
    if (!replies) continue;
    // No targets means anyone may answer; otherwise the sender must be a target or the owner. An
    // empty owner is ruled out so that it cannot equal an empty sender. A refused sender moves the
    // search on to older records.
    if (it->TargetOpenIDs.empty() || Contains(it->TargetOpenIDs, sender) || (!owner.empty() && owner == sender)) {
      return *it;
    }
  }
  if (type != "p2p" || sender.empty()) return std::nullopt;
  const PendingConfirm* newest = nullptr;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->BotID != bot || !Contains(it->TargetOpenIDs, sender)) continue;
    // The same chat wins even over a newer question from elsewhere, which is kept only as the
    // fallback.
    if (!chat.empty() && it->ChatID == chat) return *it;
    if (newest == nullptr) newest = &*it;
  }
  if (newest != nullptr) return *newest;
  return std::nullopt;
}

// False means there was no such record, perhaps because it had expired or was already resolved; an
// error means the save failed and the record is still there. Both ids are compared as given,
// without trimming.
base::Result<bool> PendingConfirmStore::Resolve(std::string_view bot_id, std::string_view confirm_id) {
  std::lock_guard lock(mu_);
  pruneLocked(clock_.Now());
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const PendingConfirm& p) { return p.BotID == bot_id && p.ID == confirm_id; });
  if (it == items_.end()) return false;
  const std::vector<PendingConfirm> before = items_;
  items_.erase(items_.begin() + (it - items_.begin()));
  if (auto st = saveLocked(); !st) {
    items_ = before;
    return base::Unexpected(st.error());
  }
  return true;
}

void PendingConfirmStore::RemoveByBot(std::string_view raw_bot) {
  const std::string bot = Trimmed(raw_bot);
  if (bot.empty()) return;
  std::lock_guard lock(mu_);
  // Saves only if something was removed, so a bot without questions causes no file to be created.
  if (std::erase_if(items_, [&](const PendingConfirm& p) { return p.BotID == bot; }) > 0) (void)saveLocked();
}

}  // namespace molvek::channels::feishu
