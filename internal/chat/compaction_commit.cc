/*
 * Writes two outcomes of a model run back to session storage. One entry point turns the run's
 * message counts into a count of covered records, checks it against the stored records, and saves
 * the summary with the record id and hash that mark that point. The other looks for
 * runtime-context messages the session meta doesn't hold yet and stores the last one under an
 * anchor record id. Both refuse a null manager and use it to resolve the sessions folder before
 * they touch storage.
 */
#include "internal/chat/compaction_commit.h"

#include <set>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/chat/edit_resend_error.h"

namespace molvek::chat {
base::Result<CommitCompactionResult> CommitCompactionCheckpoint(const base::Context& ctx, session::Manager* mgr,
                                                                const CommitCompactionRequest& req) {
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  // If the caller doesn't say, skipped records imply that the run's view began with the earlier
  // summary.
  const bool included = req.PreviousSummaryIncluded ? *req.PreviousSummaryIncluded : req.PreviouslySkipped > 0;
  // The earlier summary is a message in the view but not a stored record, so it isn't progress.
  // With 40 skipped and 11 compacted, newly is 10 and covered becomes 50; compacting the old
  // summary alone gives 0 and is refused.
  const std::int64_t newly = req.CompactedMessageCount - (included ? 1 : 0);
  if (newly <= 0) return base::Unexpected(EditResendError("RUNTIME_COMPACTION_NO_DURABLE_PROGRESS", 400));

  session::Store store = mgr->StoreForSessionsDir(mgr->ResolveSessionsDir(req.SessionsDir));
  MOLVEK_ASSIGN_OR_RETURN(std::vector<session::SessionRecord> records, store.LoadUIRecords(ctx, req.SessionID, 0));
  const std::int64_t covered = req.PreviouslySkipped + newly;
  // Covering every record is allowed; only a count past the end is refused.
  if (static_cast<std::int64_t>(records.size()) < covered) {
    return base::Unexpected(EditResendError("RUNTIME_COMPACTION_CHECKPOINT_OUT_OF_RANGE", 400));
  }
  base::Result<session::Checkpoint> cp = store.CompactionCheckpoint(ctx, req.SessionID, covered);
  if (!cp) return base::Unexpected(EditResendError("COMPACTION_CHECKPOINT_RECORD_ID_MISSING", 400, cp.error()));

  // A failed load counts as no earlier compaction: prev stays null and the commit goes on to save
  // a new one.
  base::Result<std::optional<session::CompactionData>> existing = store.LoadCompaction(ctx, req.SessionID);
  const session::CompactionData* prev = existing && *existing ? &**existing : nullptr;
  // The checkpoint's count, record id and hash are compared as well as the text, so the same
  // summary at another checkpoint is saved again.
  const bool unchanged = prev != nullptr && prev->Summary == req.Summary && prev->CoveredMessageCount == covered &&
                         prev->CoveredThroughRecordID == cp->covered_through_record_id &&
                         prev->CoveredRecordIDsHash == cp->covered_record_ids_hash;

  CommitCompactionResult out;
  // Repeating a commit returns the stored id, while changed content gets a fresh one.
  out.CompactionID = unchanged && !base::TrimSpace(prev->CompactionID).empty() ? prev->CompactionID : base::NewUUIDv4();
  out.CoveredMessageCount = covered;
  out.CoveredThroughRecordID = cp->covered_through_record_id;
  out.CoveredRecordIDsHash = cp->covered_record_ids_hash;
  out.Unchanged = unchanged;
  if (!unchanged) {
    session::CompactionData data;
    data.SchemaVersion = session::kCompactionSchemaVersion;
    data.CompactionID = out.CompactionID;
    data.Summary = req.Summary;
    data.CoveredMessageCount = covered;
    data.CoveredThroughRecordID = out.CoveredThroughRecordID;
    data.CoveredRecordIDsHash = out.CoveredRecordIDsHash;
    MOLVEK_RETURN_IF_ERROR(store.SaveCompaction(ctx, req.SessionID, data));
  }
  return out;
}

base::Result<CommitModelViewAnchorsResult> CommitTurnModelViewAnchors(const base::Context&, session::Manager* mgr,
                                                                      const CommitModelViewAnchorsRequest& req) {
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  const std::string dir = mgr->ResolveSessionsDir(req.SessionsDir);
  MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta meta, mgr->MetaStore()->Read(dir, req.SessionID, req.ProcessEpoch, true));

  // Matching is by exact content, so text that differs in one character counts as new.
  std::set<std::string, std::less<>> known;
  for (auto& [id, a] : collectRuntimeContextAttachmentsFromMeta(&meta)) known.insert(std::move(a.Content));
  std::vector<RuntimeContextAttachment> fresh;
  for (const boost::json::value& v : req.ModelViewMessages) {
    const boost::json::object* m = v.if_object();
    // This test must stay ahead of the read below: at() throws on a missing key, and get_string()
    // needs a string value.
    if (m == nullptr || !isTaggedUserMessage(*m, "<runtime-context>")) continue;
    std::string text(m->at("content").get_string());
    // The insert also drops repeats within this view: with A known, a view of A, B, B yields one
    // fresh entry.
    if (!known.insert(text).second) continue;
    fresh.push_back({"rc-" + base::NewUUIDv4(), std::move(text)});
  }
  CommitModelViewAnchorsResult out;
  out.AttachmentCount = static_cast<std::int64_t>(fresh.size());
  // The count is reported even when there is no record to anchor to.
  if (fresh.empty() || base::TrimSpace(req.AnchorRecordID).empty()) return out;

  const RuntimeContextAttachment& last = fresh.back();
  std::string stable = last.StableID;
  // The agent's own id for the same content wins, first occurrence first.
  const std::size_t n = std::min(req.AgentMessages.size(), req.AgentMessageIDs.size());
  // Messages and ids are paired by index, and the shorter list ends the search.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& id = req.AgentMessageIDs[i];
    const boost::json::object* m = req.AgentMessages[i].if_object();
    if (!id || id->empty() || m == nullptr || !isTaggedUserMessage(*m, "<runtime-context>")) continue;
    if (m->at("content").get_string() == last.Content) {
      stable = *id;
      break;
    }
  }
  const std::map<std::string, boost::json::object> patch = {
      {req.AnchorRecordID,
       boost::json::object{{"runtimeContext", boost::json::object{{"stableId", stable}, {"content", last.Content}}}}}};
  // The same patch is tried once more at once, and only the second outcome is then judged.
  base::Status st = mgr->MetaStore()->UpdateMessageSupplements(dir, req.SessionID, patch, true, req.ProcessEpoch);
  if (!st) st = mgr->MetaStore()->UpdateMessageSupplements(dir, req.SessionID, patch, true, req.ProcessEpoch);
  if (!st) {
    // Not stored after the retry: the caller must not take the anchor as kept.
    out.Warnings.push_back("runtime-context anchor not stored: " + st.error().Message());
    return out;
  }
  out.Persisted = true;
  out.StableID = std::move(stable);
  return out;
}

}  // namespace molvek::chat
