/*
 * Brings a user message from a session's history back for editing (EditResendResign) and later
 * replaces it in the log, dropping the records after it (EditResendCommit). Both go through
 * prepareTarget, which checks the folders, reads the session meta and finds the entry in a fresh
 * projection. A commit writes to two places in a fixed order: the display data in the meta store
 * first, then the session log. If the log edit reports an error, the records are read again to
 * decide whether the meta edit stays, is rolled back or has its presentation cleared.
 */
#include "internal/chat/edit_resend.h"

#include <fcntl.h>

#include <cmath>

#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/history_load.h"
#include "internal/chat/image_refs.h"
#include "internal/chat/persist.h"
#include "internal/session/images.h"

namespace molvek::chat {
namespace json = boost::json;

namespace {

base::Error messageNotFound() { return EditResendError(std::string(kHistoricalMessageNotFound), 404); }
base::Error attachmentNotFound() { return EditResendError(std::string(kHistoricalAttachmentNotFound), 404); }

constexpr std::array<std::string_view, 4> kHistoricalImageMediaTypes = {"image/jpeg", "image/png", "image/gif",
                                                                        "image/webp"};

// A request after its checks: folders are resolved, and Entry is a copy, so it outlives the
// projection it was found in.
struct EditTarget {
  std::string SessionID;  // trimmed
  std::string SessionsDir;
  std::string ImagesDir;
  session::SessionUIMeta Meta;
  session::SessionUIProjectionEntry Entry;
};

// What Resign and Commit share once their own request checks passed.
base::Result<EditTarget> prepareTarget(const base::Context& ctx, session::Manager* mgr,
                                       std::string_view default_images_dir, std::string_view session_id,
                                       std::string_view record_id, std::string_view sessions_dir,
                                       std::string_view images_dir, std::string_view epoch, std::string_view lang) {
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  // The folders a request names must be ones this process keeps sessions and images in.
  json::object dirs;
  // Only folders the request really names go into the check; with neither named, CheckClientDirs
  // gets "{}".
  if (!sessions_dir.empty()) dirs["sessions_dir"] = sessions_dir;
  if (!images_dir.empty()) dirs["images_dir"] = images_dir;
  MOLVEK_RETURN_IF_ERROR(mgr->CheckClientDirs(base::RawJSON(base::ToJSON(json::value(std::move(dirs))).value_or("{}"))));

  EditTarget t;
  t.SessionID = std::string(base::TrimSpace(session_id));
  t.SessionsDir = mgr->ResolveSessionsDir(sessions_dir);
  // The images folder is the first non-empty one of the request's, the manager's configured one
  // and the caller's default. A request value of only spaces counts as empty.
  t.ImagesDir = std::string(base::TrimSpace(images_dir));
  if (t.ImagesDir.empty()) t.ImagesDir = mgr->ConfiguredImagesDir();
  if (t.ImagesDir.empty()) t.ImagesDir = std::string(default_images_dir);
  MOLVEK_ASSIGN_OR_RETURN(t.Meta, mgr->MetaStore()->Read(t.SessionsDir, t.SessionID, epoch, true));
  // Channel sessions get the same 404 as a missing message, and get it before their log is read.
  if (isChannelSessionMeta(&t.Meta)) return base::Unexpected(messageNotFound());
  MOLVEK_ASSIGN_OR_RETURN(std::vector<session::SessionUIProjectionEntry> entries,
                          LoadSessionProjection(ctx, *mgr, t.SessionsDir, epoch, t.SessionID, lang));
  MOLVEK_ASSIGN_OR_RETURN(t.Entry, ResolveHistoricalUserProjectionEntry(entries, record_id));
  return t;
}

std::string_view blockString(const json::object& b, std::string_view key) { return stringField(b, key); }

// The bytes of a stored image of the session, read without following a link at its end.
base::Result<std::string> readHistoricalImageFile(std::string_view images_dir, std::string_view session_id,
                                                  std::string_view ref) {
  MOLVEK_RETURN_IF_ERROR(AssertHistoricalImageRefBelongsToSession(ref, session_id));
  MOLVEK_ASSIGN_OR_RETURN(std::string disk, resolveSessionImageDiskPath(images_dir, ref));
  MOLVEK_ASSIGN_OR_RETURN(std::string real, ResolveCanonicalSessionImagePath(disk, images_dir, session_id));
  // O_NOFOLLOW makes the open fail if the last path component has become a link since the path was
  // resolved.
  base::Result<base::File> f = base::File::Open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!f) return base::Unexpected(historicalImageNotFound(f.error()));
  // Stat runs on the open file, not on the path, so the type checked belongs to the file that is
  // read below.
  base::Result<base::FileInfo> info = f->Stat();
  if (!info) return base::Unexpected(historicalImageNotFound(info.error()));
  if (!info->IsRegular()) return base::Unexpected(historicalImageNotFound());
  // The limit is one byte over the allowed size, so a file of exactly kHistoricalImageMaxBytes
  // passes while a larger one can be told apart and refused.
  base::Result<std::string> bytes = f->ReadAll(static_cast<std::size_t>(kHistoricalImageMaxBytes) + 1);
  if (!bytes) return base::Unexpected(historicalImageNotFound(bytes.error()));
  if (bytes->empty() || static_cast<std::int64_t>(bytes->size()) > kHistoricalImageMaxBytes) {
    return base::Unexpected(historicalImageNotFound());
  }
  return bytes;
}

// The projection and the commit both take their records from here, which lets EditResendCommit use
// a projected RecordIndex as a position in its own list.
base::Result<std::vector<session::SessionRecord>> loadAllRecords(const base::Context& ctx, session::Store& store,
                                                                 std::string_view session_id) {
  return store.LoadUIRecords(ctx, session_id, 0);
}

// A record without an id compares as if its id were empty.
bool recordIDIs(const session::SessionRecord& r, std::string_view id) { return r.record_id.value_or("") == id; }

// Works out from the log itself what a failed edit left behind. With 5 records before and index 2,
// the edit counts as committed if 3 remain, the first two are unchanged and the third has the id
// and the expected message. A log equal to the old one means not committed; a failed read or a
// different content means unknown. Needs index to be below before.size().
CommitState decideCommitState(const base::Context& ctx, session::Store& store, std::string_view session_id,
                              const std::vector<session::SessionRecord>& before, std::size_t index,
                              std::string_view record_id, std::string_view expected) {
  base::Result<std::vector<session::SessionRecord>> after = loadAllRecords(ctx, store, session_id);
  if (!after) return CommitState::kUnknown;
  if (after->size() == index + 1) {
    const std::vector<session::SessionRecord> head(after->begin(), after->begin() + static_cast<std::ptrdiff_t>(index));
    const std::vector<session::SessionRecord> old_head(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(index));
    // This test comes before the comparison with the old log: if the last record is resent with
    // the same content, both would match, and committed wins.
    if (recordsEqual(head, old_head) && recordIDIs(after->back(), record_id) &&
        messageJSONEqual(after->back().message.view(), expected)) {
      return CommitState::kCommitted;
    }
  }
  if (recordsEqual(*after, before)) return CommitState::kNotCommitted;
  return CommitState::kUnknown;
}

}  // namespace

// Case and outer spaces don't matter, so " Resign " counts too.
bool UnifiedEditResendRequest::IsResign() const { return base::EqualFold(base::TrimSpace(Operation), "resign"); }

EditResendResignRequest UnifiedEditResendRequest::ResignRequest() const {
  return {.SessionID = SessionID, .RecordID = RecordID, .SessionsDir = SessionsDir, .ImagesDir = ImagesDir,
          .ProcessEpoch = ProcessEpoch, .Lang = Lang};
}

// Either key is enough, but only with a string that isn't blank. A null meta is not a channel
// session.
bool isChannelSessionMeta(const session::SessionUIMeta* meta) {
  if (meta == nullptr) return false;
  for (std::string_view key : {"channel", "channelRef"}) {
    const json::value* v = meta->Conversation.if_contains(key);
    if (v != nullptr && v->is_string() && !base::TrimSpace(v->get_string()).empty()) return true;
  }
  return false;
}

// Compares parsed values, so differences in spacing don't count. If either side doesn't parse, the
// trimmed texts are compared instead, and an unreadable record still equals itself.
bool messageJSONEqual(std::string_view a, std::string_view b) {
  base::Result<json::value> va = base::ParseJSON(a);
  base::Result<json::value> vb = base::ParseJSON(b);
  if (va && vb) return session::JSONDeepEqual(&*va, &*vb);
  return base::TrimSpace(a) == base::TrimSpace(b);
}

// Compares ids and messages in order; a record's timestamp plays no part.
bool recordsEqual(const std::vector<session::SessionRecord>& a, const std::vector<session::SessionRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].record_id.value_or("") != b[i].record_id.value_or("") ||
        !messageJSONEqual(a[i].message.view(), b[i].message.view())) {
      return false;
    }
  }
  return true;
}

base::Result<session::SessionUIProjectionEntry> ResolveHistoricalUserProjectionEntry(
    const std::vector<session::SessionUIProjectionEntry>& entries, std::string_view record_id) {
  // The id is tested for blankness but not trimmed for the search, so " r1" doesn't find "r1". Ids
  // starting with "legacy-" are refused outright.
  if (base::TrimSpace(record_id).empty() || record_id.starts_with("legacy-")) return base::Unexpected(messageNotFound());
  for (const session::SessionUIProjectionEntry& e : entries) {
    if (e.RecordID != record_id) continue;
    if (e.Message.Role == "user") return e;
    // The first entry with the id decides. If it isn't a user message the search ends, even if a
    // later entry shares the id.
    break;
  }
  return base::Unexpected(messageNotFound());
}

base::Result<std::vector<session::SessionUIProjectionEntry>> LoadSessionProjection(
    const base::Context& ctx, session::Manager& mgr, std::string_view sessions_dir, std::string_view process_epoch,
    std::string_view session_id, std::string_view lang) {
  session::Store store = mgr.StoreForSessionsDir(sessions_dir);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<session::SessionRecord> records, loadAllRecords(ctx, store, session_id));
  MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta meta,
                          mgr.MetaStore()->Read(sessions_dir, session_id, process_epoch, true));
  std::vector<session::UIProjectInputRecord> input;
  input.reserve(records.size());
  // The fields are moved out, so records must not be read after this loop.
  for (session::SessionRecord& r : records) {
    input.push_back({.RecordID = std::move(r.record_id), .TS = std::move(r.ts), .Message = std::move(r.message)});
  }
  return session::ProjectSessionRecords(input, &meta,
                                        {.Offset = 0, .IncludeFileBlocks = true, .Lang = std::string(lang), .Platform = {}});
}

base::Result<EditResendResignResult> EditResendResign(const base::Context& ctx, session::Manager* mgr,
                                                      std::string_view default_images_dir,
                                                      const EditResendResignRequest& req) {
  // Only the session id is checked here, with a 400. A blank record id gets its 404 from
  // ResolveHistoricalUserProjectionEntry.
  if (base::TrimSpace(req.SessionID).empty()) {
    return base::Unexpected(EditResendError(std::string(kInvalidResignPayload), 400));
  }
  MOLVEK_ASSIGN_OR_RETURN(EditTarget t, prepareTarget(ctx, mgr, default_images_dir, req.SessionID, req.RecordID,
                                                      req.SessionsDir, req.ImagesDir, req.ProcessEpoch, req.Lang));
  std::size_t shown_files = 0;
  // These point into t.Entry, whose blocks must stay unchanged while the list is in use.
  std::vector<const session::Block*> image_blocks;
  for (const session::Block& b : t.Entry.Message.Blocks) {
    const std::string_view type = blockString(b, "type");
    if (type == "file") ++shown_files;
    if (type == "image") image_blocks.push_back(&b);
  }

  EditResendResignResult out;
  // The displayed blocks only tell whether there were files; their data comes from the supplement
  // kept in the meta under the record id.
  const json::value* sup = t.Meta.Messages.if_contains(t.Entry.RecordID);
  const json::value* blocks = sup != nullptr && sup->is_object() ? sup->get_object().if_contains("fileBlocks") : nullptr;
  json::array file_blocks;
  if (blocks != nullptr && blocks->is_array()) {
    for (const json::value& v : blocks->get_array()) {
      if (v.is_object()) file_blocks.push_back(v);
    }
  }
  // A message that shows files but has no stored file data fails as a whole instead of coming back
  // without them.
  if (shown_files > 0 && file_blocks.empty()) return base::Unexpected(attachmentNotFound());
  for (const json::value& v : file_blocks) {
    const json::object& f = v.get_object();
    const std::string_view source = blockString(f, "source");
    if (source != "picked-file" && source != "pasted-text") return base::Unexpected(attachmentNotFound());
    // Erasing moves the last element into the gap: removing capabilityToken from a,
    // capabilityToken, b, c would leave a, c, b.
    json::object copy;  // built anew: erasing would reorder the keys
    for (const auto& kv : f) {
      if (kv.key() != "capabilityToken") copy.emplace(kv.key(), kv.value());
    }
    out.Files.push_back(std::move(copy));
  }

  // Counts decoded bytes over stored and inline images together, not the longer base64 text.
  std::int64_t total = 0;
  for (const session::Block* b : image_blocks) {
    HistoricalImageAttachment img;
    img.MediaType = std::string(blockString(*b, "mediaType"));
    bool supported = false;
    // The match is exact, so "image/jpg" or "IMAGE/PNG" is refused.
    for (std::string_view m : kHistoricalImageMediaTypes) supported = supported || m == img.MediaType;
    if (!supported) return base::Unexpected(historicalImageNotFound());
    // An image with a ref is read from disk. One without carries its data inline, and its Ref
    // stays empty as the mark for the saving loop below.
    if (const std::string_view ref = blockString(*b, "ref"); !ref.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(std::string bytes, readHistoricalImageFile(t.ImagesDir, t.SessionID, ref));
      total += static_cast<std::int64_t>(bytes.size());
      img.Data = base64Encode(bytes);
      img.Ref = std::string(ref);
    } else {
      img.Data = std::string(blockString(*b, "data"));
      // Decoding serves to check the data and get its size; the result keeps the original text.
      MOLVEK_ASSIGN_OR_RETURN(std::string bytes, DecodeCanonicalHistoricalImage(img.Data));
      total += static_cast<std::int64_t>(bytes.size());
    }
    // Checked after each image, so the loop stops at the first one that goes over. A total exactly
    // at the limit passes.
    if (total > kHistoricalImagesTotalBytes) return base::Unexpected(historicalImageNotFound());
    out.Images.push_back(std::move(img));
  }
  // Nothing is stored until every image passed its checks.
  for (HistoricalImageAttachment& img : out.Images) {
    if (!img.Ref.empty()) continue;
    base::Result<std::string> ref = session::Save(t.ImagesDir, t.SessionID, img.MediaType, img.Data);
    if (!ref) return base::Unexpected(historicalImageNotFound(ref.error()));
    MOLVEK_RETURN_IF_ERROR(AssertHistoricalImageRefBelongsToSession(*ref, t.SessionID));
    img.Ref = std::move(*ref);
  }
  return out;
}

// Replaces the message at the record's position and returns how many records were cut off after
// it. A non-empty log_edit does the log write in place of Store::EditMessage.
base::Result<EditResendCommitResult> EditResendCommit(const base::Context& ctx, session::Manager* mgr,
                                                      std::string_view default_images_dir,
                                                      const UnifiedEditResendRequest& req,
                                                      const CommitLogEdit& log_edit) {
  if (base::TrimSpace(req.SessionID).empty() || base::TrimSpace(req.RecordID).empty() || !req.Message) {
    return base::Unexpected(EditResendError(std::string(kInvalidEditResendTarget), 400));
  }
  MOLVEK_ASSIGN_OR_RETURN(EditTarget t, prepareTarget(ctx, mgr, default_images_dir, req.SessionID, req.RecordID,
                                                      req.SessionsDir, req.ImagesDir, req.ProcessEpoch, req.Lang));
  const std::string& record_id = t.Entry.RecordID;
  const double raw_index = std::trunc(t.Entry.RecordIndex);
  session::Store store = mgr->StoreForSessionsDir(t.SessionsDir);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<session::SessionRecord> before, loadAllRecords(ctx, store, t.SessionID));
  // Written as !(raw_index >= 0) so that NaN is refused too; casting it to an integer would be
  // undefined. With 3 records, 2.7 was truncated to 2 and passes, while 3 is refused.
  if (!(raw_index >= 0) || raw_index >= static_cast<double>(before.size())) return base::Unexpected(messageNotFound());
  const auto index = static_cast<std::size_t>(raw_index);
  // The log was read again after the projection, so the id check catches a log that changed in
  // between and now has another record at this position.
  if (!recordIDIs(before[index], record_id)) return base::Unexpected(messageNotFound());
  {
    // The stored record itself must be a user message, not just its projected entry. One that
    // doesn't parse also gives the 404.
    base::Result<json::value> old = base::ParseJSON(before[index].message.view());
    const json::object* o = old ? old->if_object() : nullptr;
    if (o == nullptr || stringField(*o, "role") != "user") return base::Unexpected(messageNotFound());
  }

  // Runs before the meta and the log are touched, so an error here or in the validation below
  // leaves both as they were.
  MOLVEK_ASSIGN_OR_RETURN(json::value persisted, MaterializeMessageImages(json::value(*req.Message), t.SessionID, t.ImagesDir));
  MOLVEK_ASSIGN_OR_RETURN(const std::string persisted_text, base::ToJSON(persisted));
  base::Result<std::string> stored = session::ValidateAndNormalizeMessage(persisted_text, true);
  if (!stored) return base::Unexpected(EditResendError(std::string(kInvalidEditResendTarget), 400, stored.error()));
  // The form the record is expected to have when read back, used only by decideCommitState;
  // *stored is what gets written.
  const std::string expected = session::ValidateAndNormalizeMessage(*stored, false).value_or(persisted_text);

  // Read before it is cleared, so a rollback can put it back. A failed read doesn't stop the edit;
  // kept is then empty.
  base::Result<std::optional<session::CompactionData>> loaded = store.LoadCompaction(ctx, t.SessionID);
  const std::optional<session::CompactionData> kept = loaded ? *loaded : std::nullopt;

  BuildUserDisplayBlocksResult display = BuildUserDisplayBlocks({.Prompt = req.Prompt, .DisplayPrompt = req.DisplayPrompt,
                                                                 .Files = objectElements(req.Files), .Images = req.Images,
                                                                 .SelectedSkills = req.SelectedSkills,
                                                                 .PreviewSource = {}});
  // fileBlocks is also the key under which EditResendResign looks for a message's files.
  const json::object supplement{{"displayBlocks", blocksArray(std::move(display.DisplayBlocks))},
                                {"displayText", std::move(display.DisplayText)},
                                {"promptText", base::TrimSpace(req.Prompt)},
                                {"fileBlocks", req.Files}};
  const json::object patch = req.Conversation.value_or(json::object());
  session::MetaStore& metas = *mgr->MetaStore();
  // The meta changes first, and rollback keeps what is needed to undo that. If this fails, the log
  // hasn't been touched.
  MOLVEK_ASSIGN_OR_RETURN(session::EditMetaRollback rollback,
                          metas.ApplyEdit(t.SessionsDir, t.SessionID, record_id, supplement, patch, req.ProcessEpoch));

  // The log edit is attempted only after the clear succeeds. If the clear fails, edited carries
  // its error.
  base::Status cleared = store.ClearCompaction(ctx, t.SessionID);
  base::Status edited = cleared;
  if (cleared) {
    edited = log_edit ? log_edit(ctx, store, t.SessionID, static_cast<std::int64_t>(index), *stored)
                      : store.EditMessage(ctx, t.SessionID, static_cast<std::int64_t>(index), *stored);
  }
  if (!edited) {
    // An error from the log edit doesn't prove the log is unchanged, so it is read again. After a
    // failed clear no edit was tried, and the answer is known without reading. kCommitted passes
    // both branches below and is treated as success.
    const CommitState state = !cleared ? CommitState::kNotCommitted
                                       : decideCommitState(ctx, store, t.SessionID, before, index, record_id, expected);
    if (state == CommitState::kNotCommitted) {
      (void)metas.RollbackEdit(t.SessionsDir, t.SessionID, &rollback, patch, req.ProcessEpoch);
      // Results of the undo steps are ignored, since the caller gets the error that caused them.
      if (kept) (void)store.SaveCompaction(ctx, t.SessionID, *kept);
      return base::Unexpected(edited.error());
    }
    // The log matches neither the old nor the new state, so the old display data isn't restored
    // either; the edit's presentation is cleared and the error returned.
    if (state == CommitState::kUnknown) {
      (void)metas.ClearEditPresentation(t.SessionsDir, t.SessionID, &rollback, req.ProcessEpoch);
      return base::Unexpected(edited.error());
    }
  }

  // Supplements are pruned by the ids still in the log. If this read fails the pruning is skipped,
  // and the commit still succeeds.
  if (base::Result<std::vector<session::SessionRecord>> after = loadAllRecords(ctx, store, t.SessionID)) {
    std::vector<std::string> ids;
    for (const session::SessionRecord& r : *after) {
      if (r.record_id && !r.record_id->empty()) ids.push_back(*r.record_id);
    }
    (void)metas.PruneMessageSupplements(t.SessionsDir, t.SessionID, ids, req.ProcessEpoch);
  }

  EditResendCommitResult out;
  out.RecordID = record_id;
  out.RecordIndex = static_cast<std::int64_t>(index);
  // With 5 records and index 2, 5 - 2 - 1 = 2 records were dropped.
  out.TruncatedCount = std::max<std::int64_t>(0, static_cast<std::int64_t>(before.size()) -
                                                     static_cast<std::int64_t>(index) - 1);
  // Returns the message with its images materialized, as it was before normalization. The object
  // is moved out, so persisted must not be used after this.
  if (persisted.is_object()) out.PersistedMessage = std::move(persisted.get_object());
  return out;
}

}  // namespace molvek::chat
