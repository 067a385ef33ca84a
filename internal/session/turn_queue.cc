#include "internal/session/turn_queue.h"

#include <errno.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/re2_match.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/session/records.h"
#include "internal/session/storage.h"

namespace molvek::session {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// A hundred items with inline images can be large, but a file past this is not a queue this
// program wrote, and is refused rather than held whole.
constexpr std::size_t kMaxQueueFileBytes = std::size_t{256} << 20;

const re2::RE2& SessionRefMarkdownRe() {
  static const re2::RE2 re(
      R"re(\[@((?:\\[^\r\n]|[^\]\\\r\n]){1,160})\]\((?:calvenor://threads/|thread://)([A-Za-z0-9_-]{1,128})(?:#([A-Za-z0-9_-]{1,128}))?\))re");
  return re;
}

void FillZeroTimes(std::int64_t& created, std::int64_t& updated, std::int64_t now) {
  if (created == 0) created = now;
  if (updated == 0) updated = now;
}

void NormalizeQueueItem(TurnQueueItem& item, std::int64_t now) {
  item.Kind = "queue";
  if (item.Status != "running" && item.Status != "failed") item.Status = "waiting";
  item.SessionReferences = RemainingTurnSessionReferences(item.Prompt, item.SessionReferences);
  FillZeroTimes(item.CreatedAt, item.UpdatedAt, now);
}

void NormalizeSteerItem(std::optional<TurnSteerItem>& steer, std::int64_t now) {
  if (!steer) return;
  if (steer->ID.empty()) {
    steer.reset();
    return;
  }
  steer->Kind = "steer";
  const std::string& s = steer->Status;
  if (s != "failed" && s != "applied" && s != "expired" && s != "running") steer->Status = "pending";
  steer->SessionReferences = RemainingTurnSessionReferences(steer->Prompt, steer->SessionReferences);
  FillZeroTimes(steer->CreatedAt, steer->UpdatedAt, now);
}

// The file holds entries indented; in memory they are compact, as they were given.
void CompactEntries(std::vector<RawJSON>& entries) {
  for (RawJSON& e : entries) {
    if (auto compact = base::CompactJSON(e.view())) e = RawJSON(std::move(*compact));
  }
}

template <class Entry>
void CompactAttachments(Entry& e) {
  CompactEntries(e.Files);
  CompactEntries(e.Images);
  CompactEntries(e.SelectedSkills);
}

template <class Entry>
Entry NewEntry(std::string_view kind, std::string_view status, std::int64_t now) {
  Entry e;
  e.ID = NewUUIDv4();
  e.Kind = std::string(kind);
  e.Status = std::string(status);
  e.CreatedAt = e.UpdatedAt = now;
  return e;
}

}  // namespace

const base::Error& ErrTurnQueueFull() {
  static const base::Error e("ASSIGNMENT_FEEDBACK_QUEUE_FULL", "ASSIGNMENT_FEEDBACK_QUEUE_FULL");
  return e;
}

const base::Error& ErrTurnQueueSteerPending() {
  static const base::Error e("AI_STEER_ALREADY_PENDING", "AI_STEER_ALREADY_PENDING");
  return e;
}

const base::Error& ErrTurnQueueInvalidRequest() {
  static const base::Error e("AI_INVALID_QUEUE_REQUEST", "AI_INVALID_QUEUE_REQUEST");
  return e;
}

TurnQueueSnapshot EmptyTurnQueueSnapshot() {
  TurnQueueSnapshot s;
  s.Version = 1;
  s.Mode = "running";
  return s;
}

TurnQueueSnapshot NormalizeTurnQueueSnapshot(std::optional<TurnQueueSnapshot> snap, std::int64_t now) {
  if (!snap) return EmptyTurnQueueSnapshot();
  TurnQueueSnapshot& s = *snap;
  s.Version = 1;
  if (s.Mode != "paused") s.Mode = "running";
  std::erase_if(s.Items, [](const TurnQueueItem& item) { return item.ID.empty(); });
  if (s.Items.size() > kTurnQueueMaxItems) s.Items.resize(kTurnQueueMaxItems);
  for (TurnQueueItem& item : s.Items) NormalizeQueueItem(item, now);
  NormalizeSteerItem(s.Steer, now);
  return std::move(s);
}

std::vector<TurnQueueSessionReference> RemainingTurnSessionReferences(
    std::string_view prompt, const std::vector<TurnQueueSessionReference>& selected) {
  std::vector<TurnQueueSessionReference> out;
  if (selected.empty()) return out;
  std::vector<std::pair<std::string_view, std::string_view>> links;
  base::ForEachRegexMatch(SessionRefMarkdownRe(), prompt, [&](std::size_t, std::span<const std::string_view> groups) {
    links.emplace_back(groups[2], groups[3]);
  });
  if (links.empty()) return out;
  for (const TurnQueueSessionReference& ref : selected) {
    const bool linked = std::any_of(links.begin(), links.end(), [&](const auto& link) {
      return link.first == ref.SessionID && link.second == ref.ThroughRecordID;
    });
    if (linked) out.push_back(ref);
  }
  return out;
}

std::string PreviewQueuePrompt(std::string_view prompt, std::size_t max_runes) {
  const std::vector<std::string_view> words = base::Fields(base::TrimSpace(prompt));
  if (words.empty()) return "";
  std::string joined = base::JoinStrings(words, " ");
  if (base::RuneCount(joined) <= max_runes) return joined;
  std::string out;
  std::string_view rest = joined;
  for (std::size_t n = 0; n < max_runes && !rest.empty(); ++n) {
    const base::DecodedRune r = base::DecodeRune(rest);
    base::AppendRune(out, r.rune);
    rest.remove_prefix(r.width);
  }
  return out;
}

TurnQueueItem detail::NewWaitingQueueItem(std::int64_t now) { return NewEntry<TurnQueueItem>("queue", "waiting", now); }

TurnSteerItem detail::NewPendingSteer(std::int64_t now) { return NewEntry<TurnSteerItem>("steer", "pending", now); }

std::string TurnQueueFilePath(std::string_view sessions_dir, std::string_view session_id) {
  return base::Join(sessions_dir, SanitizeSessionID(session_id) + ".queue.json");
}

// ---- store ----

TurnQueueStore::TurnQueueStore(AtomicJSONWriteOptions write_options)
    : write_options_(std::move(write_options)),
      clock_(write_options_.Clock != nullptr ? *write_options_.Clock : base::SystemClock()) {}

std::shared_ptr<TurnQueueStore> NewTurnQueueStore(AtomicJSONWriteOptions write_options) {
  return std::make_shared<TurnQueueStore>(std::move(write_options));
}

base::Result<SideFileLock> TurnQueueStore::LockFor(std::string_view sessions_dir, std::string_view session_id) {
  return locks_.Hold(sessions_dir, session_id);
}

std::int64_t TurnQueueStore::NowMilli() const { return base::UnixMilli(clock_.Now()); }

Result<TurnQueueSnapshot> TurnQueueStore::ReadLocked(std::string_view sessions_dir, const std::string& path) {
  auto text = base::ReadOwnFile(path, kMaxQueueFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return EmptyTurnQueueSnapshot();
    return Unexpected(text.error());
  }
  auto decoded = base::FromJSON<TurnQueueSnapshot>(*text);
  if (decoded) {
    for (TurnQueueItem& item : decoded->Items) CompactAttachments(item);
    if (decoded->Steer) CompactAttachments(*decoded->Steer);
    return NormalizeTurnQueueSnapshot(std::move(*decoded), NowMilli());
  }
  // The file is reset to the empty queue; its bytes are kept first, so that prompts a user
  // queued can still be recovered by hand. Without the copy the reset does not happen.
  const std::string backup = base::Sprintf("%s.corrupt-%d", path, NowMilli());
  MOLVEK_RETURN_IF_ERROR(WriteFileAtomicWithRetry(sessions_dir, backup, *text, write_options_));
  TurnQueueSnapshot empty = EmptyTurnQueueSnapshot();
  MOLVEK_RETURN_IF_ERROR(WriteLocked(sessions_dir, path, empty));
  return empty;
}

Status TurnQueueStore::WriteLocked(std::string_view sessions_dir, const std::string& path, TurnQueueSnapshot& snap) {
  snap = NormalizeTurnQueueSnapshot(std::move(snap), NowMilli());
  return WriteJSONAtomicWithRetry(sessions_dir, path, snap, write_options_);
}

Result<TurnQueueSnapshot> TurnQueueStore::Modify(std::string_view sessions_dir, std::string_view session_id,
                                                 const Change& change) {
  const std::string path = TurnQueueFilePath(sessions_dir, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, LockFor(sessions_dir, session_id));
  MOLVEK_ASSIGN_OR_RETURN(TurnQueueSnapshot snap, ReadLocked(sessions_dir, path));
  MOLVEK_ASSIGN_OR_RETURN(const bool write, change(snap, NowMilli()));
  if (write) MOLVEK_RETURN_IF_ERROR(WriteLocked(sessions_dir, path, snap));
  return snap;
}

Result<TurnQueueSnapshot> TurnQueueStore::Read(std::string_view sessions_dir, std::string_view session_id) {
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot&, std::int64_t) -> Result<bool> { return false; });
}

Result<TurnQueueSnapshot> TurnQueueStore::Replace(std::string_view sessions_dir, std::string_view session_id,
                                                  const std::optional<TurnQueueSnapshot>& snap) {
  const std::string path = TurnQueueFilePath(sessions_dir, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, LockFor(sessions_dir, session_id));
  TurnQueueSnapshot written = snap ? *snap : EmptyTurnQueueSnapshot();
  MOLVEK_RETURN_IF_ERROR(WriteLocked(sessions_dir, path, written));
  return written;
}

Status TurnQueueStore::Delete(std::string_view sessions_dir, std::string_view session_id) {
  const std::string path = TurnQueueFilePath(sessions_dir, session_id);
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, LockFor(sessions_dir, session_id));
  auto info = base::LstatOwnEntry(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return base::OkStatus();
    return Unexpected(info.error());
  }
  if (info->IsDir()) return Unexpected(base::PathError("remove", path, EISDIR));
  return base::RemoveOwnFile(path);
}

Result<TurnQueueSnapshot> TurnQueueStore::EnqueueEventOnce(std::string_view sessions_dir, std::string_view session_id,
                                                           std::string_view event_key,
                                                           std::optional<std::string_view> prompt) {
  return Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    const auto& keys = snap.HandledEventKeys;
    if (std::find(keys.begin(), keys.end(), event_key) != keys.end()) return false;
    const bool has_prompt = prompt && !prompt->empty();
    if (has_prompt && snap.Items.size() >= kTurnQueueMaxItems) return Unexpected(ErrTurnQueueFull());
    snap.HandledEventKeys.emplace_back(event_key);
    if (has_prompt) {
      TurnQueueItem item = detail::NewWaitingQueueItem(now);
      item.Prompt = std::string(*prompt);
      snap.Items.push_back(std::move(item));
    }
    return true;
  });
}

Result<std::vector<TurnQueueItem>> TurnQueueStore::AddItems(std::string_view sessions_dir, std::string_view session_id,
                                                            const std::vector<TurnQueueDraft>& drafts) {
  std::vector<TurnQueueItem> built;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    // Dropping the oldest items to make room could lose a running turn or prompts the user
    // still waits for, so drafts that do not fit are refused whole.
    if (snap.Items.size() + drafts.size() > kTurnQueueMaxItems) return Unexpected(ErrTurnQueueFull());
    built.reserve(drafts.size());
    for (const TurnQueueDraft& d : drafts) {
      TurnQueueItem item = detail::NewWaitingQueueItem(now);
      detail::CopyTurnContent(item, d);
      built.push_back(std::move(item));
    }
    snap.Items.insert(snap.Items.end(), built.begin(), built.end());
    return true;
  });
  if (!written) return Unexpected(written.error());
  return built;
}

Result<std::optional<TurnQueueItem>> TurnQueueStore::UpdateItem(std::string_view sessions_dir,
                                                                std::string_view session_id, std::string_view item_id,
                                                                const TurnQueueUpdate& patch) {
  std::optional<TurnQueueItem> updated;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t now) -> Result<bool> {
    auto it = std::find_if(snap.Items.begin(), snap.Items.end(),
                           [&](const TurnQueueItem& item) { return item.ID == item_id; });
    if (it == snap.Items.end() || it->Status == "running") return false;
    TurnQueueItem copy = *it;
    if (patch.Prompt) copy.Prompt = *patch.Prompt;
    if (patch.Files) copy.Files = *patch.Files;
    if (patch.Images) copy.Images = *patch.Images;
    if (patch.SelectedSkills) copy.SelectedSkills = *patch.SelectedSkills;
    if (patch.HasSessionReferences || !copy.SessionReferences.empty()) {
      copy.SessionReferences = RemainingTurnSessionReferences(
          copy.Prompt, patch.HasSessionReferences ? patch.SessionReferences : copy.SessionReferences);
    }
    if (copy.Status == "failed") {
      copy.Status = "waiting";
      copy.FailureReason.clear();
    }
    copy.UpdatedAt = now;
    *it = copy;
    updated = std::move(copy);
    return true;
  });
  if (!written) return Unexpected(written.error());
  return updated;
}

Result<bool> TurnQueueStore::RemoveItem(std::string_view sessions_dir, std::string_view session_id,
                                        std::string_view item_id) {
  bool removed = false;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    auto it = std::find_if(snap.Items.begin(), snap.Items.end(),
                           [&](const TurnQueueItem& item) { return item.ID == item_id; });
    if (it == snap.Items.end() || it->Status == "running") return false;
    snap.Items.erase(it);
    removed = true;
    return true;
  });
  if (!written) return Unexpected(written.error());
  return removed;
}

Result<TurnQueueSnapshot> TurnQueueStore::Clear(std::string_view sessions_dir, std::string_view session_id) {
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    snap.Items.clear();
    snap.Steer.reset();
    return true;
  });
}

Result<std::optional<TurnQueueItem>> TurnQueueStore::MoveItem(std::string_view sessions_dir,
                                                              std::string_view session_id, std::string_view item_id,
                                                              std::string_view direction) {
  if (direction != "up" && direction != "down") {
    return Unexpected(base::Errorf("%w: invalid direction %q", ErrTurnQueueInvalidRequest(), direction));
  }
  std::optional<TurnQueueItem> moved;
  auto written = Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    auto& items = snap.Items;
    auto it = std::find_if(items.begin(), items.end(), [&](const TurnQueueItem& item) { return item.ID == item_id; });
    if (it == items.end()) return false;
    const std::size_t from = static_cast<std::size_t>(it - items.begin());
    const bool up = direction == "up";
    if ((up && from == 0) || (!up && from + 1 >= items.size())) {
      moved = *it;
      return false;
    }
    const std::size_t to = up ? from - 1 : from + 1;
    if (items[from].Status == "running" || items[to].Status == "running") {
      moved = *it;
      return false;
    }
    std::swap(items[from], items[to]);
    moved = items[to];
    return true;
  });
  if (!written) return Unexpected(written.error());
  return moved;
}

Result<TurnQueueSnapshot> TurnQueueStore::Pause(std::string_view sessions_dir, std::string_view session_id,
                                                std::optional<std::string_view> reason) {
  return Modify(sessions_dir, session_id, [&](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    snap.Mode = "paused";
    if (snap.Steer && snap.Steer->Status == "pending" && reason) snap.Steer->FailureReason = std::string(*reason);
    return true;
  });
}

Result<TurnQueueSnapshot> TurnQueueStore::Resume(std::string_view sessions_dir, std::string_view session_id) {
  return Modify(sessions_dir, session_id, [](TurnQueueSnapshot& snap, std::int64_t) -> Result<bool> {
    snap.Mode = "running";
    for (TurnQueueItem& item : snap.Items) {
      if (item.Status != "failed") continue;
      item.Status = "waiting";
      item.FailureReason.clear();
    }
    if (snap.Steer && snap.Steer->Status == "failed") {
      snap.Steer->Status = "pending";
      snap.Steer->FailureReason.clear();
    }
    return true;
  });
}

}  // namespace molvek::session

void molvek::base::JsonCodec<molvek::session::TurnQueueStartResult>::Write(
    JsonWriter& w, const molvek::session::TurnQueueStartResult& v) {
  w.BeginObject();
  w.Key("started");
  w.Bool(v.Started);
  if (!v.Source.empty()) {
    w.Key("source");
    w.String(v.Source);
  }
  if (v.Steer || v.Item) {
    w.Key("items");
    w.BeginArray();
    if (v.Steer) {
      WriteJSON(w, *v.Steer);
    } else {
      WriteJSON(w, *v.Item);
    }
    w.EndArray();
  }
  if (!v.Reason.empty()) {
    w.Key("reason");
    w.String(v.Reason);
  }
  w.EndObject();
}
