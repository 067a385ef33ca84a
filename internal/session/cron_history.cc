/*
 * Finds scheduled-job runs and sub-agent children by reading the conversation block of their meta
 * files, and deletes such runs. Both listings first gather the session ids named by delete states
 * and leave those out, then read candidates one by one and skip what does not fit. Deleting
 * records a delete intent before any side file is removed, so a run disappears from later listings
 * even if files remain. Run metas are decoded strictly, while sub-agent metas come through the
 * meta store and are read leniently.
 */
#include "internal/session/cron_history.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/session/manager.h"
#include "internal/session/migrate_child_tasks.h"

namespace molvek::session {
namespace {

// The strictly typed view of a meta file: a member of the wrong type makes the file unusable.
struct CronRunConversation {
  // An unset optional means the key was absent. The bot id is read under two spellings, bot_id and
  // botId, and ListCronRuns prefers the first unless it is blank.
  std::optional<std::string> title, last_message, channel, channel_ref, bot_id, bot_id_camel, status, deletion_state;
  std::optional<std::int64_t> created_at, updated_at;
};

// An absent key is fine and leaves out unset. An explicit null is present but no string, so it
// fails and makes the whole file unusable.
bool StrictString(const boost::json::object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Numbers the parser holds as doubles fail, so 1.0 is refused although its value is whole. An
// unsigned value above the int64 maximum, such as 9223372036854775808, is refused instead of
// wrapping to a negative time.
bool StrictInt64(const boost::json::object& o, std::string_view key, std::optional<std::int64_t>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

// nullopt when the text is no meta with a conversation of the expected shape.
std::optional<CronRunConversation> DecodeCronRunMeta(std::string_view text) {
  // Taking an error code makes malformed text an ordinary nullopt instead of an exception out of
  // the listing.
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* conv = doc.get_object().if_contains("conversation");
  if (conv == nullptr || !conv->is_object()) return std::nullopt;
  const auto& o = conv->get_object();
  CronRunConversation c;
  const bool ok = StrictString(o, "title", c.title) && StrictString(o, "lastMessage", c.last_message) &&
                  StrictString(o, "channel", c.channel) && StrictString(o, "channelRef", c.channel_ref) &&
                  StrictString(o, "bot_id", c.bot_id) && StrictString(o, "botId", c.bot_id_camel) &&
                  StrictString(o, "cronExecutionStatus", c.status) &&
                  StrictString(o, "deletionState", c.deletion_state) && StrictInt64(o, "createdAt", c.created_at) &&
                  StrictInt64(o, "updatedAt", c.updated_at);
  if (!ok) return std::nullopt;
  return c;
}

// The two overloads serve the strict view and the raw object, and must name the same states, or
// cron runs and sub-agent children would be hidden by different rules.
bool HiddenByDeletion(const std::optional<std::string>& state) {
  return state && (*state == "cleanup_pending" || *state == "cleanup_failed");
}

bool HiddenByDeletion(const boost::json::object& conv) {
  const auto* v = conv.if_contains("deletionState");
  return v != nullptr && v->is_string() &&
         (v->get_string() == "cleanup_pending" || v->get_string() == "cleanup_failed");
}

bool IsRunOf(const CronRunConversation& c, std::string_view job_id) {
  // An unset optional compares unequal to "cron", so channel needs no check of its own, while
  // channel_ref is dereferenced and does.
  return c.channel == "cron" && c.channel_ref && *c.channel_ref == job_id && !HiddenByDeletion(c.deletion_state);
}

// An absent key and a value of another type both read as "", so callers cannot tell them apart.
std::string StringOr(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Flattens the delete states into one set of session ids. An error is passed on, because treating
// it as an empty set would bring deleted sessions back into the lists.
base::Result<std::set<std::string>> HiddenIDs(const base::Context& ctx, Store& store) {
  MOLVEK_ASSIGN_OR_RETURN(auto states, store.ListDeleteStates(ctx, {}, false));
  std::set<std::string> out;
  for (const auto& s : states) out.insert(s.session_ids.begin(), s.session_ids.end());
  return out;
}

}  // namespace

// The error is built on first use and lives until the program ends, so the returned reference can
// be kept.
const base::Error& ErrCronRunNotFound() {
  static const base::Error e("cron run not found");
  return e;
}

// Failing to read the delete states or the file list fails the call, but a single meta that is
// unreadable, blank or malformed is skipped, so one damaged file does not hide the other runs.
// job_id is compared as given; the delete and clear methods trim theirs first.
base::Result<std::vector<CronRunMeta>> Manager::ListCronRuns(const base::Context& ctx, std::string_view job_id) const {
  Store store = StoreForSessionsDir("");
  MOLVEK_ASSIGN_OR_RETURN(auto hidden, HiddenIDs(ctx, store));
  MOLVEK_ASSIGN_OR_RETURN(auto files, store.storage().List(ctx, SessionPath()));
  std::vector<CronRunMeta> runs;
  constexpr std::string_view kSuffix = ".meta.json";
  for (const StoredFile& f : files) {
    if (!f.Name.ends_with(kSuffix)) continue;
    // "run1.meta.json" has 14 characters and the suffix 10, which leaves "run1". A file named just
    // ".meta.json" leaves an empty id and is skipped.
    std::string id = f.Name.substr(0, f.Name.size() - kSuffix.size());
    if (id.empty() || hidden.contains(id)) continue;
    auto read = store.storage().Read(ctx, MetaPath(id));
    if (!read || !read->found || base::TrimSpace(read->text).empty()) continue;
    auto conv = DecodeCronRunMeta(read->text);
    if (!conv || !IsRunOf(*conv, job_id)) continue;
    CronRunMeta run{.ID = std::move(id), .JobID = std::string(job_id)};
    // bot is a view into this string, so the string has to be a named local that outlives it.
    const std::string bot_id = conv->bot_id.value_or("");
    const std::string_view bot = base::TrimSpace(bot_id);
    run.BotID = std::string(!bot.empty() ? bot : base::TrimSpace(conv->bot_id_camel.value_or("")));
    run.Title = conv->title.value_or("");
    run.LastMessage = conv->last_message.value_or("");
    const std::string status = conv->status.value_or("");
    // A missing or unrecognised status is reported as "unknown"; the run stays in the list.
    run.Status = status == "failed" || status == "running" || status == "success" ? status : "unknown";
    run.CreatedAt = conv->created_at.value_or(0);
    run.UpdatedAt = conv->updated_at.value_or(0);
    // Each missing time borrows the other: created 0 and updated 50 become 50 and 50, and two
    // zeros stay zero. This has to come before the sort, which would otherwise put a run without
    // createdAt behind the dated ones.
    if (run.CreatedAt == 0) run.CreatedAt = run.UpdatedAt;
    if (run.UpdatedAt == 0) run.UpdatedAt = run.CreatedAt;
    runs.push_back(std::move(run));
  }
  // Newest first by creation, then by update. The id settles remaining ties, so the order does not
  // depend on how storage listed the files.
  std::sort(runs.begin(), runs.end(), [](const CronRunMeta& a, const CronRunMeta& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return runs;
}

// The caller must already have established that run_id is a run of the intended job, since nothing
// here checks it.
base::Status Manager::DeleteVerifiedCronRun(const base::Context& ctx, Store& store, const std::string& run_id) const {
  // Recorded before any file goes: if this fails, the error is returned with the side files
  // untouched and the run not hidden.
  auto intent = store.DeleteIntent(ctx, SessionDeleteIntentInput{.SessionIDs = {run_id}});
  if (!intent) return base::Unexpected(intent.error());
  // The side files go now; the deletion workers remove the rest. Their failures change nothing
  // for the caller: the run is hidden from here on.
  const std::string folder = ResolveSessionsDir("");
  if (meta_store_) (void)meta_store_->Delete(folder, run_id);
  (void)recaps_->Delete(folder, run_id);
  return {};
}

// A blank id, a run already deleted, a missing or unusable meta and a run of another job all give
// the same not-found error. Failures of the store itself are returned as they are.
base::Status Manager::DeleteCronRun(const base::Context& ctx, std::string_view job_id, std::string_view run_id) const {
  const std::string job(base::TrimSpace(job_id));
  const std::string run(base::TrimSpace(run_id));
  if (job.empty() || run.empty()) return base::Unexpected(ErrCronRunNotFound());
  Store store = StoreForSessionsDir("");
  MOLVEK_ASSIGN_OR_RETURN(auto hidden, HiddenIDs(ctx, store));
  // Checked before the meta is read, because the file may outlast the delete intent; a second
  // delete of the same run therefore reports not found.
  if (hidden.contains(run)) return base::Unexpected(ErrCronRunNotFound());
  auto path = MetaPath(run);
  MOLVEK_ASSIGN_OR_RETURN(auto read, store.storage().Read(ctx, path));
  if (!read.found || base::TrimSpace(read.text).empty()) return base::Unexpected(ErrCronRunNotFound());
  auto conv = DecodeCronRunMeta(read.text);
  if (!conv || !IsRunOf(*conv, job)) return base::Unexpected(ErrCronRunNotFound());
  return DeleteVerifiedCronRun(ctx, store, run);
}

// The ids come back even when the status is an error, so the caller knows what was already
// deleted. If the second of three runs fails, the result holds the first id and the error, and the
// third is not tried.
std::pair<std::vector<std::string>, base::Status> Manager::ClearCronRuns(const base::Context& ctx,
                                                                         std::string_view job_id) const {
  const std::string job(base::TrimSpace(job_id));
  // A blank job id clears nothing and counts as success, unlike DeleteCronRun, which reports not
  // found.
  if (job.empty()) return {{}, {}};
  auto runs = ListCronRuns(ctx, job);
  if (!runs) return {{}, base::Unexpected(runs.error())};
  Store store = StoreForSessionsDir("");
  std::vector<std::string> deleted;
  // ListCronRuns has just matched these runs to the job, so they go to the deletion without being
  // read again.
  for (const CronRunMeta& run : *runs) {
    if (auto st = DeleteVerifiedCronRun(ctx, store, run.ID); !st) return {std::move(deleted), st};
    deleted.push_back(run.ID);
  }
  return {std::move(deleted), {}};
}

// Entries keep the order in which the folder was read; no sort is applied. A meta that cannot be
// read is skipped, while a folder that cannot be read fails the call.
base::Result<std::vector<ChildTaskHistoryEntry>> Manager::ListSubAgentHistory(const base::Context& ctx,
                                                                              std::string_view sessions_dir,
                                                                              std::string_view parent_id,
                                                                              std::string_view process_epoch) const {
  std::vector<ChildTaskHistoryEntry> out;
  if (parent_id.empty() || !meta_store_) return out;
  const std::string folder = ResolveSessionsDir(sessions_dir);
  auto entries = base::ReadOwnDir(folder);
  if (!entries) {
    // A sessions folder that does not exist yet simply has no history.
    if (base::IsNotExist(entries.error())) return out;
    return base::Unexpected(entries.error());
  }
  Store store = StoreForSessionsDir(folder);
  MOLVEK_ASSIGN_OR_RETURN(auto deleted, HiddenIDs(ctx, store));
  const std::string prefix = std::string(parent_id) + "-sub-";
  constexpr std::string_view kSuffix = ".meta.json";
  for (const base::DirEntry& e : *entries) {
    // The name is tested first, so metas of unrelated sessions are not opened.
    if (!e.name.starts_with(prefix) || !e.name.ends_with(kSuffix)) continue;
    std::string child_session = e.name.substr(0, e.name.size() - kSuffix.size());
    if (deleted.contains(child_session)) continue;
    auto meta = meta_store_->Read(folder, child_session, process_epoch, false);
    if (!meta) continue;
    const auto& c = meta->Conversation;
    const std::string child_id = StringOr(c, "subAgentChildId");
    // The prefix alone also matches grandchildren. For parent "p", the session "p-sub-x-sub-y"
    // starts with "p-sub-", but its recorded child id "y" gives "p-sub-y", which differs, so it is
    // left out.
    if (child_id.empty() || prefix + child_id != child_session) continue;
    // contains must come before at, which throws on a missing key.
    if (StringOr(c, "channel") != "sub_agent" || !c.contains("channelRef") || !c.at("channelRef").is_string() ||
        c.at("channelRef").get_string() != parent_id || HiddenByDeletion(c)) {
      continue;
    }
    std::string status = StringOr(c, "subAgentStatus");
    if (status == "running" || status == "starting") {
      const auto* epoch = c.if_contains("subAgentProcessEpoch");
      // A child started under the caller's own epoch is not history yet and is left out. With
      // another epoch, or none recorded, the process that ran it is taken as gone and the child is
      // listed as interrupted.
      if (epoch != nullptr && epoch->is_string() && epoch->get_string() == process_epoch) continue;
      status = "interrupted";
    } else if (status != "failed" && status != "stopped" && status != "completed" && status != "interrupted") {
      // An empty or unrecognised status drops the entry, where a cron run would be listed as
      // "unknown".
      continue;
    }
    // CompletedAt is left unset, so the JSON omits it; a creation or update time that cannot be
    // read becomes 0.
    out.push_back(ChildTaskHistoryEntry{.ID = child_id,
                                        .Title = StringOr(c, "title"),
                                        .Status = std::move(status),
                                        .ParentSessionID = std::string(parent_id),
                                        .SessionID = std::move(child_session),
                                        .CreatedAt = legacyTimeMs(c, {"createdAt"}).value_or(0),
                                        .UpdatedAt = legacyTimeMs(c, {"updatedAt"}).value_or(0)});
  }
  return out;
}

}  // namespace molvek::session
