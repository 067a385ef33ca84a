/*
 * Fills gaps in stored session data from a request and imports older sessions the store lacks. The
 * request is decoded first, with a second pass over the raw JSON to note which approval keys were
 * present. The run then handles legacy sessions, and after them the flagged sections: record ids,
 * conversation metadata, channel metadata and message supplements. That order lets later sections
 * find sessions imported moments before. Patch builders compare stored metadata with the request
 * and return just the missing fields, so an empty patch means there is nothing to write.
 */
#include "internal/migration/backfill.h"

#include <boost/json/array.hpp>

#include <set>
#include <span>

#include "internal/base/file_confined.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/migration/backfill_json.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"
#include "internal/session/records.h"
#include "internal/session/store.h"
#include "internal/session/ui_routes.h"

namespace molvek::migration {
namespace {

namespace json = boost::json;

// 64 MiB, that is 67,108,864 bytes: the size limit handed to the read of the cron job list.
constexpr std::size_t kMaxDesktopJobsBytes = std::size_t{64} << 20;

// A missing key and a value of another type both give an empty string, so the patch builders treat
// a wrongly typed field as unset and may fill it.
std::string convStr(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Accepts any JSON number form; a missing key or a non-number gives 0, which the patch builder
// reads as "not set".
std::int64_t convInt64(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) {
    const double d = v->as_double();
    // The bounds sit just inside the int64 range, because casting a double outside that range is
    // undefined. NaN fails both comparisons, so the negated test catches it too. Within range the
    // fraction is cut off: 1500.7 becomes 1500.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Stricter about emptiness than blank: a string of spaces counts as filled here, so such a value
// is kept.
bool nonEmptyString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() && !v->as_string().empty();
}

// The raw list under key (exact first, then without regard to case, as the decoder matched).
const json::array* rawList(const json::object& o, std::string_view key) {
  // An exact key ends the search even when its value is not an array; the result is then null and
  // no other spelling is tried.
  if (const json::value* v = o.if_contains(key)) return v->if_array();
  for (const auto& kv : o) {
    if (base::EqualFold(kv.key(), key)) return kv.value().if_array();
  }
  return nullptr;
}

// Pairs decoded entries with raw ones by index, so list must still be in the order of the JSON
// array. The shorter of the two lengths bounds the loop.
template <class Source>
void markApprovalKeys(const json::object& raw, std::string_view key, std::vector<Source>& list) {
  const json::array* arr = rawList(raw, key);
  if (!arr) return;
  for (std::size_t i = 0; i < list.size() && i < arr->size(); ++i) {
    const json::object* o = (*arr)[i].if_object();
    // Presence is what counts: an explicit null sets the flag and a missing key clears it. The
    // optional value alone could not tell these two apart.
    list[i].HasApprovalPolicyOverride = o && o->contains("approvalPolicyOverride");
  }
}

// Sorted keys make the text independent of the order in which the fields were added.
base::Result<std::string> encodeSorted(const json::value& v) {
  return base::ToJSON(v, base::JsonWriteOptions{.sort_keys = true});
}

}  // namespace

// A decoding error is returned before the flags are touched. The raw parse merely adds the
// approval flags, so a text that decodes but is no JSON object still succeeds with the flags left
// as they were.
base::Status DecodeSessionBackfillRequest(std::string_view text, SessionBackfillRequest& req) {
  MOLVEK_RETURN_IF_ERROR(base::FromJSON(text, req));
  auto raw = base::ParseJSON(text);
  if (!raw || !raw->is_object()) return base::OkStatus();
  markApprovalKeys(raw->as_object(), "conversations", req.Conversations);
  markApprovalKeys(raw->as_object(), "channelConversations", req.ChannelConversations);
  markApprovalKeys(raw->as_object(), "legacySessions", req.LegacySessions);
  return base::OkStatus();
}

// Stored values win; the source just fills gaps. With a stored title of "  " and a source title of
// "Plan" the patch holds "Plan", while a stored "Old" leaves title out. Callers skip the write
// when the patch comes back empty.
json::object buildSessionMetaBackfillPatch(const json::object& existing, const OrdinaryConversationBackfillSource& src) {
  json::object patch;
  const auto fill_text = [&](std::string_view key, const std::string& value) {
    if (blank(convStr(existing, key)) && !blank(value)) patch[key] = value;
  };
  fill_text("title", src.Title);
  fill_text("lastMessage", src.LastMessage);
  fill_text("agentId", src.AgentID);
  fill_text("workspace", src.Workspace);
  // Zero means unset on both sides, so a source without a timestamp never puts a 0 into the patch.
  if (convInt64(existing, "createdAt") == 0 && src.CreatedAt != 0) patch["createdAt"] = src.CreatedAt;
  if (convInt64(existing, "updatedAt") == 0 && src.UpdatedAt != 0) patch["updatedAt"] = src.UpdatedAt;
  if (src.WorkspaceBindingSchemaVersion == 1 && convInt64(existing, "workspaceBindingSchemaVersion") != 1) {
    const std::string_view have = base::TrimSpace(convStr(existing, "workspace"));
    if (have.empty() || have == base::TrimSpace(src.Workspace)) patch["workspaceBindingSchemaVersion"] = 1;
  }
  if (!nonEmptyString(existing, "runtimeScope") && !src.RuntimeScope.empty()) patch["runtimeScope"] = src.RuntimeScope;
  // A stored null counts as a choice already made and is kept. When the source has the key but no
  // value, null goes into the patch, so "explicitly none" is carried over instead of being lost.
  if (src.HasApprovalPolicyOverride && !existing.contains("approvalPolicyOverride")) {
    if (src.ApprovalPolicyOverride) {
      patch["approvalPolicyOverride"] = *src.ApprovalPolicyOverride;
    } else {
      patch["approvalPolicyOverride"] = nullptr;
    }
  }
  return patch;
}

// Extends the plain patch with the channel fields. The two are judged separately: a stored channel
// stays as it is, while a blank channelRef can still be filled beside it.
json::object buildSessionChannelMetaBackfillPatch(const json::object& existing,
                                                  const OrdinaryConversationBackfillSource& src,
                                                  std::string_view channel, std::string_view channel_ref) {
  json::object patch = buildSessionMetaBackfillPatch(existing, src);
  if (!nonEmptyString(existing, "channel") && !channel.empty()) patch["channel"] = channel;
  const std::string_view ref = base::TrimSpace(channel_ref);
  if (blank(convStr(existing, "channelRef")) && !ref.empty()) patch["channelRef"] = ref;
  return patch;
}

// Maps conversation id to job id. A blank directory, an unreadable file, bad JSON or a top level
// that is no array all give an empty map, so the backfill goes on without job references.
std::map<std::string, std::string> loadCronChannelRefLookup(std::string_view user_data_dir) {
  std::map<std::string, std::string> out;
  if (base::TrimSpace(user_data_dir).empty()) return out;
  // Without blocking: a FIFO or a link in the list's place is no list.
  auto text = base::ReadCallerFile(base::Join(user_data_dir, "cron-jobs.json"), kMaxDesktopJobsBytes);
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& job : doc->as_array()) {
    const json::object* o = job.if_object();
    if (!o) continue;
    const std::string id = convStr(*o, "id"), conv = convStr(*o, "conversationId");
    // The last job wins when two name the same conversation: jobs "a" and then "b" for "c1" leave
    // c1 mapped to "b".
    if (!id.empty() && !conv.empty()) out[conv] = id;
  }
  return out;
}

// Builds the stored form of one message, or nullopt when it cannot be converted. User content must
// be a string; every other role is treated as assistant and needs an array of block objects.
std::optional<std::string> toImportedMessageRaw(const LegacyImportedMessage& msg) {
  auto content = base::ParseJSON(msg.Content.view());
  if (!content) return std::nullopt;
  json::object out;
  if (msg.Role == "user") {
    if (!content->is_string()) return std::nullopt;
    out["content"] = content->as_string();
    out["role"] = "user";
    auto text = encodeSorted(out);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  if (!content->is_array()) return std::nullopt;
  json::array kept;
  for (const auto& b : content->as_array()) {
    const json::object* block = b.if_object();
    // A block that is no object rejects the whole message, whereas an object of an unlisted type
    // is merely dropped below.
    if (!block) return std::nullopt;
    const std::string type = convStr(*block, "type");
    static constexpr std::string_view kText[] = {"type", "text"};
    static constexpr std::string_view kThinking[] = {"type", "thinking"};
    static constexpr std::string_view kToolUse[] = {"type", "id", "name", "input"};
    std::span<const std::string_view> keys;
    if (type == "text") {
      keys = kText;
    } else if (type == "thinking") {
      keys = kThinking;
    } else if (type == "tool_use") {
      keys = kToolUse;
    } else {
      continue;
    }
    // Copies just the listed keys, so extra fields vanish: {"type":"text","text":"hi","x":1} keeps
    // type and text. A listed key that is absent becomes null, which gives blocks of one type the
    // same set of keys.
    json::object copy;
    for (std::string_view k : keys) {
      const json::value* v = block->if_contains(k);
      copy[k] = v ? *v : json::value(nullptr);
    }
    kept.push_back(std::move(copy));
  }
  // Reached with nothing when the array was empty or held unlisted types alone; no empty assistant
  // message is produced.
  if (kept.empty()) return std::nullopt;
  out["content"] = std::move(kept);
  out["role"] = "assistant";
  out["stop_reason"] = nullptr;
  auto text = encodeSorted(out);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Legacy sessions are handled one by one, and a failure there is counted and passed over. In the
// flagged sections a failed read or write ends the run with an error, while sessions that do not
// fit are counted as skipped.
base::Result<SessionBackfillRunResult> RunSessionBackfill(const base::Context& ctx, session::Manager& mgr,
                                                          const SessionBackfillRequest& req,
                                                          SessionBackfillRunResult* partial) {
  SessionBackfillRunResult result;
  // Each flagged section counts in a local and is copied into result at its end. After an error,
  // partial therefore holds the finished parts but not the counts of the section that failed,
  // although its earlier writes remain. On success partial is not written.
  auto fail = [&](const base::Error& err) -> base::Result<SessionBackfillRunResult> {
    if (partial) *partial = result;
    return base::Unexpected(err);
  };
  const std::shared_ptr<session::MetaStore> metas = mgr.MetaStore();
  if (!metas) return fail(base::Error("session manager unavailable"));
  const std::string dir = mgr.ResolveSessionsDir(req.SessionsDir);
  session::Store store = mgr.StoreForSessionsDir(req.SessionsDir);
  const std::string& epoch = req.ProcessEpoch;
  const session::UpdateConversationOptions update_opts{.ProcessEpoch = epoch};

  // Legacy sessions: imported when the store lacks them, their metadata filled when it has them.
  SessionLegacyImportRunResult& legacy = result.LegacyImports;
  legacy.Scanned = static_cast<int>(req.LegacySessions.size());
  for (const LegacySessionImportSource& src : req.LegacySessions) {
    if (blank(src.SessionID)) {
      ++legacy.SkippedFailed;
      continue;
    }
    // Read before the existence check because both paths below need the patch, and the patch
    // depends on what is already stored.
    auto meta = metas->Read(dir, src.SessionID, epoch, true);
    if (!meta) {
      ++legacy.SkippedFailed;
      continue;
    }
    const json::object patch = src.Channel.empty()
                                   ? buildSessionMetaBackfillPatch(meta->Conversation, src)
                                   : buildSessionChannelMetaBackfillPatch(meta->Conversation, src, src.Channel,
                                                                          src.ChannelRef);
    // Tested before the check for empty messages, so a known session gets its metadata filled even
    // if the request carries no messages for it. Its messages are not appended again.
    if (store.Exists(ctx, src.SessionID)) {
      if (!patch.empty()) (void)metas->UpdateConversation(dir, src.SessionID, patch, update_opts);
      ++legacy.HydratedExistingSessions;
      continue;
    }
    if (src.Messages.empty()) {
      ++legacy.SkippedEmpty;
      continue;
    }
    bool failed = false;
    int appended = 0;
    std::map<std::string, json::object> supplements;
    for (const LegacyImportedMessage& m : src.Messages) {
      std::optional<std::string> raw = toImportedMessageRaw(m);
      // An unconvertible message is left out without failing the session, and it is not counted in
      // ImportedMessages. A rejected or unappended one below fails the whole session.
      if (!raw) continue;
      auto normalized = session::ValidateAndNormalizeMessage(*raw, true);
      if (!normalized) {
        failed = true;
        break;
      }
      auto record_id = store.Append(ctx, src.SessionID, *normalized);
      if (!record_id) {
        failed = true;
        break;
      }
      ++appended;
      if (m.Role != "user") continue;
      json::object sup;
      if (!blank(m.DisplayText)) sup["displayText"] = base::TrimSpace(m.DisplayText);
      if (!m.FileBlocks.empty()) sup["fileBlocks"] = json::array(m.FileBlocks.begin(), m.FileBlocks.end());
      // Keyed by the id that Append returned, since supplements are stored per record. They are
      // gathered here and written once after the loop.
      if (!sup.empty()) supplements[*record_id] = std::move(sup);
    }
    if (!failed && !patch.empty()) failed = !metas->UpdateConversation(dir, src.SessionID, patch, update_opts);
    if (!failed && !supplements.empty()) {
      failed = !metas->UpdateMessageSupplements(dir, src.SessionID, supplements, true, epoch);
    }
    // Clears away what this import wrote. A half-imported session left in the store would be taken
    // for an existing one by a later run, which would fill metadata but never add the remaining
    // messages. Results of the cleanup are ignored and the loop moves on.
    if (failed) {
      (void)store.DeleteIntent(ctx, session::SessionDeleteIntentInput{.SessionIDs = {src.SessionID}});
      (void)metas->Delete(dir, src.SessionID);
      ++legacy.SkippedFailed;
      continue;
    }
    ++legacy.ImportedSessions;
    legacy.ImportedMessages += appended;
  }

  const SessionBackfillFlags& f = req.Flags;
  const bool any_flag = f.RecordIDsNeeded || f.ConversationMetaNeeded || f.ChannelMetaNeeded || f.MessageSupplementNeeded;
  // Legacy sessions alone make the run needed, though no flagged section follows: one legacy
  // session and no flags gives Needed true and returns at the next line.
  result.Needed = any_flag || !req.LegacySessions.empty();
  if (!any_flag) return result;

  if (f.RecordIDsNeeded) {
    SessionRecordIdBackfillRunResult section{.Needed = true};
    std::set<std::string> seen;
    std::vector<std::string> ids;
    // Drops empty and repeated ids and keeps the first-seen order, so Scanned counts distinct ids:
    // "a", "", "b", "a" gives 2.
    for (const auto& id : req.SessionIDs) {
      if (!id.empty() && seen.insert(id).second) ids.push_back(id);
    }
    section.Scanned = static_cast<int>(ids.size());
    for (const auto& id : ids) {
      if (!store.Exists(ctx, id)) {
        ++section.SkippedMissingSession;
        continue;
      }
      auto n = store.BackfillRecordIDs(ctx, id);
      if (!n) return fail(n.error());
      // The call reports how many records it changed: 3 adds one to Updated and three to
      // UpdatedRecords, 0 counts the session as unchanged.
      if (*n >= 1) {
        ++section.Updated;
        section.UpdatedRecords += static_cast<int>(*n);
      } else {
        ++section.SkippedUnchanged;
      }
    }
    result.RecordIDs = section;
  }

  if (f.ConversationMetaNeeded) {
    SessionConversationMetaBackfillRunResult section{.Needed = true};
    section.Scanned = static_cast<int>(req.Conversations.size());
    for (const auto& src : req.Conversations) {
      if (blank(src.SessionID) || !store.Exists(ctx, src.SessionID)) {
        ++section.SkippedMissingSession;
        continue;
      }
      auto meta = metas->Read(dir, src.SessionID, epoch, true);
      if (!meta) return fail(meta.error());
      // Sessions that already have a channel are left to the channel section, which takes its own
      // list from the request.
      if (nonEmptyString(meta->Conversation, "channel")) {
        ++section.SkippedChannel;
        continue;
      }
      const json::object patch = buildSessionMetaBackfillPatch(meta->Conversation, src);
      if (patch.empty()) {
        ++section.SkippedUnchanged;
        continue;
      }
      if (auto st = metas->UpdateConversation(dir, src.SessionID, patch, update_opts); !st) return fail(st.error());
      ++section.Updated;
    }
    result.ConversationMeta = section;
  }

  if (f.ChannelMetaNeeded) {
    SessionConversationMetaBackfillRunResult section{.Needed = true};
    const std::map<std::string, std::string> jobs = loadCronChannelRefLookup(req.UserDataDir);
    section.Scanned = static_cast<int>(req.ChannelConversations.size());
    for (const auto& src : req.ChannelConversations) {
      if (blank(src.SessionID) || !store.Exists(ctx, src.SessionID)) {
        ++section.SkippedMissingSession;
        continue;
      }
      auto meta = metas->Read(dir, src.SessionID, epoch, true);
      if (!meta) return fail(meta.error());
      const std::string have = convStr(meta->Conversation, "channel");
      // A session without a channel may be given one, but one bound to a different channel is left
      // alone, so its metadata is not mixed with another channel's.
      if (!have.empty() && have != src.Channel) {
        ++section.SkippedChannel;
        continue;
      }
      // A reference in the request comes first. For cron the job list is the fallback, looked up
      // by session id: if job "j7" names conversation "c1", session "c1" gets "j7". With no match
      // ref stays empty and the patch leaves channelRef out.
      std::string ref = src.ChannelRef;
      if (blank(ref) && src.Channel == "cron") {
        auto it = jobs.find(src.SessionID);
        ref = it == jobs.end() ? std::string() : it->second;
      }
      const json::object patch = buildSessionChannelMetaBackfillPatch(meta->Conversation, src, src.Channel, ref);
      if (patch.empty()) {
        ++section.SkippedUnchanged;
        continue;
      }
      if (auto st = metas->UpdateConversation(dir, src.SessionID, patch, update_opts); !st) return fail(st.error());
      ++section.Updated;
    }
    result.ChannelMeta = section;
  }

  if (f.MessageSupplementNeeded) {
    SessionMessageSupplementBackfillRunResult section{.Needed = true};
    section.Scanned = static_cast<int>(req.Messages.size());
    for (const auto& src : req.Messages) {
      if (blank(src.SessionID) || !store.Exists(ctx, src.SessionID)) {
        ++section.SkippedMissingSession;
        continue;
      }
      auto entries = session::LoadSessionProjection(mgr, ctx, dir, epoch, src.SessionID,
                                                    session::UIProjectOptions{.Offset = 0, .IncludeFileBlocks = true});
      if (!entries) return fail(entries.error());
      // Request messages carry no record id here and are matched by position, so count and roles
      // must agree throughout. Stored user, assistant against requested user, user skips the
      // session. A size difference also keeps the loop from indexing past the shorter list.
      bool mismatch = entries->size() != src.Messages.size();
      for (std::size_t i = 0; !mismatch && i < entries->size(); ++i) {
        mismatch = (*entries)[i].Message.Role != src.Messages[i].Role;
      }
      if (mismatch) {
        ++section.SkippedRoleMismatch;
        continue;
      }
      // One id with this prefix is enough to skip the session, because the supplements below are
      // stored under record ids.
      bool legacy_ids = false;
      for (const auto& e : *entries) legacy_ids = legacy_ids || e.RecordID.starts_with("legacy-");
      if (legacy_ids) {
        ++section.SkippedLegacyRecordId;
        continue;
      }
      auto meta = metas->Read(dir, src.SessionID, epoch, true);
      if (!meta) return fail(meta.error());
      std::map<std::string, json::object> patches;
      for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        if (e.Message.Role != "user") continue;
        const auto& s = src.Messages[i];
        // Stays empty when the record has no supplement or a malformed one, so both fields then
        // count as missing.
        json::object existing;
        if (const json::value* v = meta->Messages.if_contains(e.RecordID); v && v->is_object()) existing = v->as_object();
        json::object sup;
        if (!blank(s.DisplayText) && blank(convStr(existing, "displayText"))) {
          sup["displayText"] = base::TrimSpace(s.DisplayText);
        }
        const json::value* have_blocks = existing.if_contains("fileBlocks");
        // An empty array or a value of another type counts as having no blocks and may be
        // replaced; a non-empty array is kept. Text and blocks are judged separately, so one can
        // be filled while the other stays.
        const bool has_blocks = have_blocks && have_blocks->is_array() && !have_blocks->as_array().empty();
        if (!s.FileBlocks.empty() && !has_blocks) sup["fileBlocks"] = json::array(s.FileBlocks.begin(), s.FileBlocks.end());
        if (!sup.empty()) patches[e.RecordID] = std::move(sup);
      }
      if (patches.empty()) {
        ++section.SkippedUnchanged;
        continue;
      }
      if (auto st = metas->UpdateMessageSupplements(dir, src.SessionID, patches, true, epoch); !st) {
        return fail(st.error());
      }
      ++section.Updated;
    }
    result.MessageSupplements = section;
  }
  return result;
}

}  // namespace molvek::migration
