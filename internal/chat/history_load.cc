/*
 * Builds the message history for a model from a stored session, together with a parallel list of
 * record ids. The stored records are repaired, stripped of images, given back their runtime
 * context and, on request, passed through a language replay. Repair and projection are reached
 * through request handlers called in process, with JSON text going in and out. The result puts a
 * compaction summary first, then the caller's seed messages, then the stored ones. Messages and
 * ids must stay the same length and order through all these steps, so a step that may shift them
 * clears the ids.
 */
#include "internal/chat/history_load.h"

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/chat/normalize.h"
#include "internal/modelview/params.h"
#include "internal/modelview/project.h"
#include "internal/modelview/repair.h"

namespace molvek::chat {
namespace {

// Opens a tag that buildCompactionSummaryMsg closes after the summary, so the two texts must be
// changed together.
constexpr std::string_view kSummaryHead =
    "<compaction-summary>\nThe following is a compressed summary of earlier conversation. It is not a new user "
    "request and is only for restoring historical context.\n\n";

bool isImageBlock(const boost::json::value& v) {
  const boost::json::object* o = v.if_object();
  return o != nullptr && blockType(*o) == "image";
}

boost::json::object placeholderBlock() {
  return boost::json::object{{"type", "text"}, {"text", kHistoricalImagePlaceholder}};
}

// Wraps the parameters in a request and calls the handler directly. A handler error, a result that
// does not parse and a result that is not an object all come back as an error, so callers can look
// up members without checking the kind.
base::Result<boost::json::object> callHandlerText(protocol::Response (*handler)(const protocol::Request&),
                                                  std::string_view method, std::string id, std::string params) {
  protocol::Request req;
  req.ID = std::move(id);
  req.Method = std::string(method);
  req.Params = base::RawJSON(std::move(params));
  protocol::Response resp = handler(req);
  if (resp.Error) return base::Unexpected(base::Error(resp.Error->Message));
  MOLVEK_ASSIGN_OR_RETURN(boost::json::value v, base::ParseJSON(resp.Result.view()));
  if (!v.is_object()) return base::Unexpected(base::Error("model view result is not an object"));
  return std::move(v.as_object());
}

base::Result<boost::json::object> callHandler(protocol::Response (*handler)(const protocol::Request&),
                                              std::string_view method, std::string id,
                                              const boost::json::object& params) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::MarshalJSONValue(boost::json::value(params)));
  return callHandlerText(handler, method, std::move(id), std::move(text));
}

// Declared here because callModelViewRepair uses it before its definition; both unnamed namespaces
// are the same one within this source file.
RepairOutcome repairOutcome(boost::json::object r);

// Moves the list out of the result. A missing or wrongly typed member gives an empty list and not
// an error.
boost::json::array takeMessages(boost::json::object& result) {
  auto it = result.find("messages");
  if (it == result.end() || !it->value().is_array()) return {};
  return std::move(it->value().as_array());
}

}  // namespace

bool isTaggedUserMessage(const boost::json::object& message, std::string_view tag) {
  if (!isUser(message)) return false;
  auto it = message.find("content");
  // Content held as a list of blocks does not count as tagged, even if its first text starts with
  // the tag.
  if (it == message.end() || !it->value().is_string()) return false;
  const boost::json::string& s = it->value().get_string();
  return base::TrimSpace(std::string_view(s.data(), s.size())).starts_with(tag);
}

bool isToolResultOnlyUserMsg(const boost::json::object& message) {
  return isUser(message) && isToolResultOnlyUserMessage(message);
}

namespace {

// The stripping on a message the caller owns.
void stripHistoricalImagesInPlace(boost::json::value& message) {
  // A message that is not an object, or whose content is not a list, such as a plain string, is
  // left unchanged.
  boost::json::object* m = message.if_object();
  boost::json::value* cv = m == nullptr ? nullptr : m->if_contains("content");
  if (cv == nullptr || !cv->is_array()) return;
  boost::json::array& content = cv->get_array();
  boost::json::array out;
  out.reserve(content.size());
  const bool user = stringField(*m, "role") == "user";
  for (boost::json::value& e : content) {
    if (isImageBlock(e)) continue;
    boost::json::object* b = e.if_object();
    // Outside user messages just top-level images are removed; the other elements are kept as they
    // are, even those that are not objects.
    if (!user) {
      out.push_back(std::move(e));
      continue;
    }
    if (b == nullptr) continue;
    boost::json::value* inner = b->if_contains("content");
    // Images inside a tool result are removed but the result block stays, so the tool call it
    // answers keeps its answer. A result holding one image ends up holding one placeholder text.
    if (blockType(*b) == "tool_result" && inner != nullptr && inner->is_array()) {
      boost::json::array kept;
      for (boost::json::value& x : inner->get_array()) {
        if (!isImageBlock(x)) kept.push_back(std::move(x));
      }
      if (kept.empty()) kept.push_back(placeholderBlock());
      *inner = std::move(kept);
    }
    out.push_back(std::move(e));
  }
  // Content is never left empty: two images and nothing else become a single placeholder. A list
  // that was empty to begin with gets one too, whatever the role.
  if (out.empty()) out.push_back(placeholderBlock());
  *cv = std::move(out);
}

}  // namespace

boost::json::value stripHistoricalImagesFromMessage(const boost::json::value& message) {
  boost::json::value copy = message;
  stripHistoricalImagesInPlace(copy);
  return copy;
}

std::map<std::string, RuntimeContextAttachment> collectRuntimeContextAttachmentsFromMeta(
    const session::SessionUIMeta* meta) {
  std::map<std::string, RuntimeContextAttachment> out;
  if (meta == nullptr) return out;
  for (const auto& [record_id, supplement] : meta->Messages) {
    if (base::TrimSpace(record_id).empty() || !supplement.is_object()) continue;
    const boost::json::value* rc = supplement.get_object().if_contains("runtimeContext");
    if (rc == nullptr || !rc->is_object()) continue;
    const boost::json::value* stable = rc->get_object().if_contains("stableId");
    const boost::json::value* content = rc->get_object().if_contains("content");
    // Both members must be strings, but an empty content is accepted, while a blank stable id is
    // skipped below.
    if (stable == nullptr || !stable->is_string() || content == nullptr || !content->is_string()) continue;
    const std::string_view id(stable->get_string());
    if (base::TrimSpace(id).empty()) continue;
    // Trimming is used just for the blank tests; the record id and stable id are kept with their
    // spaces, so the key still equals the stored record id.
    out.emplace(std::string(record_id), RuntimeContextAttachment{std::string(id), std::string(content->get_string())});
  }
  return out;
}

std::optional<boost::json::object> buildCompactionSummaryMsg(std::string_view summary) {
  // A blank summary yields no message, so the caller need not handle an empty tag pair.
  const std::string_view s = base::TrimSpace(summary);
  if (s.empty()) return std::nullopt;
  std::string text(kSummaryHead);
  text.append(s);
  text.append("\n</compaction-summary>");
  return boost::json::object{{"role", "user"}, {"content", std::move(text)}};
}

base::Result<RepairOutcome> callModelViewRepair(boost::json::value messages) {
  MOLVEK_ASSIGN_OR_RETURN(boost::json::object r, callHandler(modelview::HandleRepairModelHistory, modelview::kRepairMethod,
                                                             "repair", boost::json::object{{"messages", std::move(messages)}}));
  return repairOutcome(std::move(r));
}

namespace {

// The stored messages are valid JSON objects already; their text goes into the params as it is.
base::Result<RepairOutcome> repairStoredRecords(const std::vector<session::SessionRecord>& records) {
  // The fixed text takes 15 bytes, 13 before the messages and 2 after, and each message may add a
  // comma, so the reserved size is enough without growing.
  std::size_t size = 16;
  for (const session::SessionRecord& r : records) size += r.message.size() + 1;
  std::string params;
  params.reserve(size);
  params += R"({"messages":[)";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view m = base::TrimSpace(records[i].message.view());
    // Looks at the first character and leaves the full parse to the handler. One record that fails
    // this, an empty one included, fails the whole load.
    if (!m.starts_with('{')) return base::Unexpected(base::Error("stored message is not an object"));
    if (i > 0) params += ',';
    params += m;
  }
  params += "]}";
  MOLVEK_ASSIGN_OR_RETURN(boost::json::object r, callHandlerText(modelview::HandleRepairModelHistory,
                                                                 modelview::kRepairMethod, "repair", std::move(params)));
  return repairOutcome(std::move(r));
}

RepairOutcome repairOutcome(boost::json::object r) {
  RepairOutcome out;
  out.Messages = takeMessages(r);
  // Missing stats leave Stats empty, which the caller's alignment test reads as zero counts.
  if (auto it = r.find("stats"); it != r.end() && it->value().is_object()) out.Stats = std::move(it->value().as_object());
  return out;
}

}  // namespace

base::Result<ProjectOutcome> callModelViewProject(const boost::json::object& params) {
  MOLVEK_ASSIGN_OR_RETURN(boost::json::object r,
                          callHandler(modelview::HandleProjectModelView, modelview::kProjectMethod, "project", params));
  ProjectOutcome out;
  out.Messages = takeMessages(r);
  if (auto it = r.find("ids"); it != r.end() && it->value().is_array()) {
    // An id that is not a string still adds an empty entry, because skipping it would shift the
    // later ids onto the wrong messages.
    for (const boost::json::value& id : it->value().get_array()) {
      if (id.is_string()) {
        out.IDs.emplace_back(std::string(id.get_string()));
      } else {
        out.IDs.emplace_back();
      }
    }
  }
  return out;
}

// The reverse of how callModelViewProject reads ids: an empty entry becomes null, so positions
// survive the round trip.
boost::json::array historyIDsArray(const HistoryIDList& ids) {
  boost::json::array out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (id) {
      out.emplace_back(*id);
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

base::Result<LoadModelViewHistoryResult> LoadModelViewHistory(const base::Context& ctx, session::Manager* mgr,
                                                              const LoadModelViewHistoryRequest& req) {
  LoadModelViewHistoryResult out;
  // Without a session the seed messages are the whole history. This comes before the manager test,
  // so such a request works with a null manager.
  if (base::TrimSpace(req.SessionID).empty()) {
    out.History = req.SeedMessages;
    out.HistoryIDs.assign(req.SeedMessages.size(), std::nullopt);
    return out;
  }
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  const std::string dir = mgr->ResolveSessionsDir(req.SessionsDir);
  session::Store store = mgr->StoreForSessionsDir(dir);

  MOLVEK_ASSIGN_OR_RETURN(std::optional<session::CompactionData> checkpoint, store.LoadCompaction(ctx, req.SessionID));
  // A checkpoint without summary text is dropped so that loading starts from count 0; otherwise
  // the covered messages would be passed over with nothing in their place. External-only requests
  // drop it too, since its summary is not split by origin.
  if (req.ExternalVisibleOnly || (checkpoint && base::TrimSpace(checkpoint->Summary).empty())) checkpoint.reset();
  MOLVEK_ASSIGN_OR_RETURN(std::vector<session::SessionRecord> records,
                          store.LoadUIRecords(ctx, req.SessionID, checkpoint ? checkpoint->CoveredMessageCount : 0));
  MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta meta,
                          mgr->MetaStore()->Read(dir, req.SessionID, req.ProcessEpoch, true));

  if (req.ExternalVisibleOnly) {
    // Keeps a record only if its metadata names the external channel as the turn's origin. A
    // record without an id cannot be looked up and is removed, as is one whose origin is missing
    // or not a string.
    std::erase_if(records, [&](const session::SessionRecord& r) {
      if (!r.record_id) return true;
      const boost::json::value* sup = meta.Messages.if_contains(*r.record_id);
      const boost::json::value* origin =
          sup != nullptr && sup->is_object() ? sup->get_object().if_contains("turnOrigin") : nullptr;
      return origin == nullptr || !origin->is_string() || origin->get_string() != "channel_external";
    });
  }

  // Counted after the filter, because the repair sees just the records that are left.
  const std::size_t decoded_count = records.size();
  MOLVEK_ASSIGN_OR_RETURN(RepairOutcome repaired, repairStoredRecords(records));
  // Record ids line up only when the repair neither dropped nor inserted a message.
  const bool aligned = repaired.Messages.size() == decoded_count &&
                       asInt(repaired.Stats.if_contains("droppedEmptyAssistant")).value_or(0) == 0 &&
                       asInt(repaired.Stats.if_contains("droppedOrphanToolResults")).value_or(0) == 0 &&
                       asInt(repaired.Stats.if_contains("insertedMissingToolResults")).value_or(0) == 0;
  boost::json::array ids;
  ids.reserve(repaired.Messages.size());
  for (std::size_t i = 0; i < repaired.Messages.size(); ++i) {
    // Equal sizes alone would not prove alignment: one message dropped and one inserted leave the
    // size unchanged, hence the stats are tested as well. Equal sizes do keep records[i] in range.
    // When the lists are not aligned all ids become null, as a wrong id would attach context to
    // the wrong message.
    if (aligned && records[i].record_id) {
      ids.emplace_back(*records[i].record_id);
    } else {
      ids.emplace_back(nullptr);
    }
  }
  // Stripping changes content but never removes a message, so the ids built above still fit.
  for (boost::json::value& m : repaired.Messages) stripHistoricalImagesInPlace(m);

  boost::json::object attachments;
  // Keyed by record id, the same strings that ids holds for aligned messages.
  for (auto& [id, a] : collectRuntimeContextAttachmentsFromMeta(&meta)) {
    attachments[id] = boost::json::object{{"content", a.Content}, {"stableId", a.StableID}};
  }
  MOLVEK_ASSIGN_OR_RETURN(ProjectOutcome view,
                          callModelViewProject(boost::json::object{{"operation", "reattach"},
                                                                   {"messages", std::move(repaired.Messages)},
                                                                   {"ids", std::move(ids)},
                                                                   {"attachments", std::move(attachments)}}));
  if (req.ReplayUserLanguageBlocks) {
    std::string language(base::TrimSpace(req.Language));
    if (language.empty()) language = "zh-CN";
    MOLVEK_ASSIGN_OR_RETURN(ProjectOutcome replayed,
                            callModelViewProject(boost::json::object{{"operation", "replay_language"},
                                                                     {"messages", std::move(view.Messages)},
                                                                     {"language", language}}));
    // Just the messages are taken from this call. It was sent no ids, so the ones from the
    // reattach call stay in use.
    view.Messages = std::move(replayed.Messages);
  }

  std::optional<boost::json::object> summary;
  // A checkpoint that got this far has a summary that is not blank, so a message is built.
  if (checkpoint) summary = buildCompactionSummaryMsg(checkpoint->Summary);
  // From here each message pushed to History has its entry pushed to HistoryIDs in the same order.
  // With a summary, two seeds and three stored messages, the ids are one compaction id, two empty
  // entries and then the three from the view.
  out.History.reserve(view.Messages.size() + req.SeedMessages.size() + 1);
  if (summary) {
    out.History.push_back(std::move(*summary));
    out.HistoryIDs.emplace_back("compaction-" + checkpoint->CompactionID);
    out.PreviouslySkipped = checkpoint->CoveredMessageCount;
    out.PreviousSummaryIncluded = true;
  }
  for (const boost::json::value& m : req.SeedMessages) {
    out.History.push_back(m);
    out.HistoryIDs.emplace_back();
  }
  for (boost::json::value& m : view.Messages) out.History.push_back(std::move(m));
  for (auto& id : view.IDs) out.HistoryIDs.push_back(std::move(id));
  // Still whole at this point, since just the Messages member of repaired was moved from.
  out.RepairStats = std::move(repaired.Stats);
  return out;
}

}  // namespace molvek::chat
