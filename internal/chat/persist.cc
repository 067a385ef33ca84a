/*
 * Turns a finished chat turn into stored session records and updates the session meta around them;
 * a second entry point clears a workspace from sessions bound to it. A turn is filtered, repaired,
 * has its inline images saved, is enriched with display hints and validated, and only then
 * appended. From the reduce step on, messages, supplements, stored forms and record ids are
 * parallel lists, so index i means the same message in each. Supplements and the conversation
 * patch come after the append because they need the record ids or describe stored records; if they
 * fail, the turn still counts as stored and a warning is returned.
 */
#include "internal/chat/persist.h"

#include <chrono>
#include <filesystem>

#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/chat/history_load.h"
#include "internal/chat/history_prep.h"
#include "internal/session/images.h"
#include "internal/session/records.h"

namespace molvek::chat {
namespace {

using Supplements = std::map<std::string, boost::json::object>;


const boost::json::object* asObject(const boost::json::value& v) { return v.if_object(); }

// False for a value that is not an object, so after a true result the callers may use get_object()
// without a further check.
bool roleIs(const boost::json::value& v, std::string_view role) {
  const boost::json::object* m = v.if_object();
  return m != nullptr && hasRole(*m, role);
}

// On a key that both have, the value of from wins, so the order of several merges matters.
void mergeInto(boost::json::object& into, const boost::json::object& from) {
  for (const auto& kv : from) into[kv.key()] = kv.value();
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A follow-up meta write is tried twice; a second failure is handed back as a warning.
void writeTwice(const std::function<base::Status()>& write, std::string_view what, std::vector<std::string>& warnings) {
  // The error of the first try is dropped; only the second one's text reaches the warning, as in
  // "message supplements not stored: ...".
  if (write()) return;
  if (base::Status st = write(); !st) warnings.push_back(std::string(what) + " not stored: " + st.error().Message());
}

// Works on a copy of the request's list. The present flag keeps a missing list apart from an empty
// one, since the repair step gets null for the first and an array for the second. The passes run
// in a fixed order: tagged messages go first, so that the step dropping the leading prompt does
// not hit a snapshot that stood before it.
boost::json::array filterMessages(const PersistSessionTurnRequest& req, bool& present) {
  present = req.Messages.has_value();
  boost::json::array list = req.Messages ? *req.Messages : boost::json::array();
  auto dropTagged = [&](std::string_view tag) {
    boost::json::array kept;
    kept.reserve(list.size());
    for (boost::json::value& v : list) {
      const boost::json::object* m = v.if_object();
      // Elements that are not objects are kept here; this pass drops nothing but tagged user
      // messages.
      if (m == nullptr || !isTaggedUserMessage(*m, tag)) kept.push_back(std::move(v));
    }
    list = std::move(kept);
  };
  if (req.StripMemorySnapshots) dropTagged("<memory-snapshot>");
  if (req.StripRuntimeContext) dropTagged("<runtime-context>");
  if (req.OmitDurableUserPrompt && !list.empty()) {
    const boost::json::object* first = list.front().if_object();
    // Only the very first element can be dropped, and not when it holds nothing but tool results,
    // since those belong to the exchange and are not a prompt.
    if (first != nullptr && isUser(*first) && !isToolResultOnlyUserMsg(*first)) list.erase(list.begin());
  }
  if (!req.StripSteerPrompts.empty() || !req.AttachImageRefs.empty()) {
    std::vector<Message> edited = objectElements(list);
    if (!req.StripSteerPrompts.empty()) edited = stripSteerUserMessages(edited, req.StripSteerPrompts);
    if (!req.AttachImageRefs.empty()) edited = attachUserImageRefs(edited, req.AttachImageRefs);
    list = blocksArray(std::move(edited));
  }
  if (const std::string_view notice = base::TrimSpace(req.TerminalNotice); !notice.empty()) {
    list.push_back(boost::json::object{{"role", "assistant"},
                                       {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", notice}}}},
                                       {"stop_reason", "end_turn"}});
    // A notice alone is enough to store something: a request without messages becomes a turn with
    // one assistant message.
    present = true;
  }
  return list;
}

// What is taken from one assistant message before the reduce step may rewrite the list. Slots are
// in the order of the assistant messages and are found again by counting them.
struct AssistantSlot {
  std::optional<boost::json::object> Citation;
  DisplayBlockList BaseBlocks;
};

// Writes into a supplement that may already have entries; keys it does not set, such as
// turnOrigin, stay as they are.
void buildUserSupplement(const PersistUserMetaInput& meta, boost::json::object& sup) {
  BuildUserDisplayBlocksRequest in;
  in.Prompt = meta.Prompt;
  in.DisplayPrompt = meta.DisplayPrompt;
  in.Files = objectElements(meta.Files);
  in.Images = meta.Images;
  in.SelectedSkills = meta.SelectedSkills;
  BuildUserDisplayBlocksResult display = BuildUserDisplayBlocks(in);
  sup["displayBlocks"] = blocksArray(std::move(display.DisplayBlocks));
  sup["displayText"] = display.DisplayText;
  boost::json::array files;
  for (const boost::json::value& f : meta.Files) {
    const boost::json::object* fo = f.if_object();
    // In channel style the image files are left out of fileBlocks only; the display blocks above
    // were built from the full file list. The prompt text is left out in that style too.
    if (meta.ChannelStyle && fo != nullptr && stringField(*fo, "attachmentKind") == "image") continue;
    files.push_back(f);
  }
  sup["fileBlocks"] = std::move(files);
  if (!meta.ChannelStyle) sup["promptText"] = base::TrimSpace(meta.Prompt);
  if (meta.MidTurnSteer) sup["midTurnSteer"] = true;
  if (!meta.Source.empty()) sup["source"] = meta.Source;
}

}  // namespace

// Works on a copy of the blocks and returns the message as it came when no image was saved. The
// first image that cannot be saved ends the call with its error.
base::Result<boost::json::value> MaterializeMessageImages(const boost::json::value& message,
                                                          std::string_view session_id, std::string_view images_dir) {
  const boost::json::object* m = message.if_object();
  const boost::json::array* content = m == nullptr ? nullptr : contentList(*m);
  if (content == nullptr) return message;
  boost::json::array blocks = *content;
  bool changed = false;
  for (boost::json::value& bv : blocks) {
    boost::json::object* b = bv.if_object();
    if (b == nullptr || blockType(*b) != "image") continue;
    boost::json::value* src = b->if_contains("source");
    if (src == nullptr || !src->is_object()) continue;
    boost::json::object& s = src->get_object();
    const std::string_view data = stringField(s, "data");
    // A block that already has a reference is skipped, so running this again on its own result
    // saves nothing twice.
    if (stringField(s, "type") != "base64" || data.empty() || stringField(s, "media_type").empty() ||
        !base::TrimSpace(stringField(s, "ref")).empty()) {
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(std::string ref, session::Save(images_dir, session_id, stringField(s, "media_type"), data));
    // The data and media type are views into this object, and adding a key can move its members,
    // so the reference is written only after the save has used them.
    s["ref"] = ref;
    changed = true;
  }
  if (!changed) return message;
  boost::json::object copy = *m;
  copy["content"] = std::move(blocks);
  return copy;
}

// Errors up to and including the append end the call. Failures of the later meta writes only
// become warnings, so that the caller still learns the ids of the stored records.
base::Result<PersistSessionTurnResult> PersistSessionTurn(const base::Context& ctx, session::Manager* mgr,
                                                          std::string_view default_images_dir,
                                                          const PersistSessionTurnRequest& req) {
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  const std::string dir = mgr->ResolveSessionsDir(req.SessionsDir);
  // The first directory that is not empty wins: the request's, the one configured in the manager,
  // then the caller's default.
  std::string images_dir(base::TrimSpace(req.ImagesDir));
  if (images_dir.empty()) images_dir = mgr->ConfiguredImagesDir();
  if (images_dir.empty()) images_dir = default_images_dir;

  bool present = false;
  boost::json::array filtered = filterMessages(req, present);
  MOLVEK_ASSIGN_OR_RETURN(RepairOutcome repaired,
                          callModelViewRepair(present ? boost::json::value(std::move(filtered)) : boost::json::value()));

  boost::json::array messages;
  messages.reserve(repaired.Messages.size());
  std::vector<AssistantSlot> slots;
  for (boost::json::value& m : repaired.Messages) {
    base::Result<boost::json::value> stored = MaterializeMessageImages(m, req.SessionID, images_dir);
    // A failed image save does not fail the turn: the message goes on in its original form, which
    // is still whole because the call above only read it.
    boost::json::value msg = stored ? std::move(*stored) : std::move(m);
    if (roleIs(msg, "assistant")) {
      // The citation is split off first, so the base blocks are built from the cleaned message and
      // the citation goes into the supplement later.
      auto [clean, citation] = normalizeAssistantMemoryCitations(msg.get_object());
      slots.push_back({std::move(citation), buildAssistantBaseUIBlocks(clean)});
      msg = std::move(clean);
    }
    messages.push_back(std::move(msg));
  }

  // A given time below 1 counts as missing: 0 leads to the system clock, 1700000000000 is used as
  // it is.
  const std::int64_t now = req.NowMs && *req.NowMs >= 1 ? *req.NowMs : nowMillis();
  std::optional<ReduceHistoryHintsResult> reduced;
  // A turn with no assistant message and none of these hints skips the reduce step; reduced then
  // stays empty, which the code below has to allow for.
  if (!slots.empty() || !req.Hints.RecordedEvents.empty() || !req.Hints.PrebuiltTurns.empty() ||
      !req.Hints.PreludeToolBlocks.empty()) {
    ReduceHistoryHintsRequest in;
    in.Messages = MessageList::FromArray(messages);
    for (const AssistantSlot& s : slots) in.AssistantBaseBlocks.push_back(s.BaseBlocks);
    in.PreludeToolBlocks = req.Hints.PreludeToolBlocks;
    in.RecordedEvents = req.Hints.RecordedEvents;
    in.PrebuiltTurns = req.Hints.PrebuiltTurns;
    in.SettleReason = req.Hints.SettleReason;
    in.ActivityStartedAt = req.Hints.ActivityStartedAt;
    in.ActivityEndedAt = req.Hints.ActivityEndedAt;
    in.NowMs = now;
    reduced = ReduceTurnHistoryHints(in);
    // The reduced list replaces the old one, so everything sized or indexed by message has to be
    // created after this line.
    messages = reduced->Messages.ToArray();
  }
  StringMap raw_texts(req.Hints.RawToolResultTextByID.begin(), req.Hints.RawToolResultTextByID.end());
  if (reduced) {
    // The reduced texts are written over the caller's, so they win for the same tool call id.
    for (const auto& [id, text] : reduced->RawToolResultTextByID) raw_texts[id] = text;
  }

  // Filled while the loop below runs: a tool call must come before its result in the list, or the
  // result is prepared without the tool's name.
  StringMap tool_names;
  std::vector<boost::json::object> supplements(messages.size());
  std::vector<std::string> stored_forms;
  stored_forms.reserve(messages.size());
  // Counts assistant messages only, while i counts all. In the list user, assistant, user,
  // assistant, the last message has i = 3 and slot = 1.
  std::size_t slot = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    boost::json::value& msg = messages[i];
    boost::json::object& sup = supplements[i];
    const bool assistant = roleIs(msg, "assistant");
    const AlignedAssistantPersistHint* hint = nullptr;
    DisplayBlockList display;
    if (assistant) {
      for (const ContentBlock& b : messageBlocks(msg.get_object())) {
        const std::string_view id = stringField(b, "id");
        if (blockType(b) == "tool_use" && !id.empty()) tool_names[std::string(id)] = std::string(stringField(b, "name"));
      }
      if (reduced && slot < reduced->AlignedAssistantHints.size()) hint = &reduced->AlignedAssistantHints[slot];
      // Blocks from the hint come first, then the base blocks of the slot. Both lookups check the
      // range, because the reduced list need not have as many assistant messages as there are
      // slots.
      display = hint != nullptr && !hint->DisplayBlocks.empty() ? hint->DisplayBlocks
                : slot < slots.size()                             ? slots[slot].BaseBlocks
                                                                  : DisplayBlockList();
    }
    if (const boost::json::object* m = asObject(msg)) {
      // The second step works on the output of the first, and its supplement is merged last, so it
      // wins on a shared key.
      auto [after_assistant, s1] = prepareAssistantForHistory(*m, display);
      auto [after_results, s2] = prepareToolResultForHistory(after_assistant, tool_names, raw_texts);
      if (s1) mergeInto(sup, *s1);
      if (s2) mergeInto(sup, *s2);
      msg = std::move(after_results);
    }
    if (assistant) {
      // Times are taken from a matched hint only; the display blocks and the citation of a hint
      // are used whether it matched or not.
      if (hint != nullptr && hint->Matched) {
        if (hint->StartedAt) sup["startedAt"] = *hint->StartedAt;
        if (hint->EndedAt) sup["endedAt"] = *hint->EndedAt;
      }
      const boost::json::object* own = slot < slots.size() && slots[slot].Citation ? &*slots[slot].Citation : nullptr;
      const boost::json::object* hinted = hint != nullptr && !hint->MemoryCitation.empty() ? &hint->MemoryCitation : nullptr;
      if (auto merged = mergeMemoryCitationMaps(own, hinted)) sup["memoryCitation"] = std::move(*merged);
      // Only the last slot gets the feedback: with two slots that is slot 1, and the first
      // assistant message goes without.
      if (slot + 1 == slots.size() && !req.Hints.MemoryLearningFeedback.empty()) {
        sup["memoryLearningFeedback"] = req.Hints.MemoryLearningFeedback;
      }
      if (!req.AssistantSource.empty()) sup["source"] = req.AssistantSource;
      ++slot;
    }
    MOLVEK_ASSIGN_OR_RETURN(std::string text, base::MarshalJSONValue(msg));
    // Validation sits inside the loop that ends before the append, so one bad message stops the
    // turn before any of its records is written.
    MOLVEK_ASSIGN_OR_RETURN(std::string stored, session::ValidateAndNormalizeMessage(text, true));
    stored_forms.push_back(std::move(stored));
  }

  // Records: leading messages the run already stored keep their ids.
  const std::size_t reused = std::min(req.PrePersistedRecordIDs.size(), messages.size());
  // The ids are matched to the messages from the front. With two ids and five messages, messages 0
  // and 1 keep theirs and three are appended; surplus ids are ignored. Reused messages are not
  // written again, but they can still get supplements.
  std::vector<std::string> record_ids(req.PrePersistedRecordIDs.begin(),
                                      req.PrePersistedRecordIDs.begin() + static_cast<std::ptrdiff_t>(reused));
  if (reused < stored_forms.size()) {
    std::vector<std::string> rest(std::make_move_iterator(stored_forms.begin() + static_cast<std::ptrdiff_t>(reused)),
                                  std::make_move_iterator(stored_forms.end()));
    std::string delivery;
    if (!req.Delivery.empty()) {
      if (auto d = base::MarshalJSONValue(boost::json::value(req.Delivery))) delivery = std::move(*d);
    }
    session::Store store = mgr->StoreForSessionsDir(dir);
    MOLVEK_ASSIGN_OR_RETURN(std::vector<std::string> ids, store.AppendAll(ctx, req.SessionID, rest, delivery, false));
    // The loop below reads one id for each message, so a different count would pair records with
    // the wrong messages or read past the end.
    if (ids.size() != rest.size()) return base::Unexpected(base::Error("AI_CHAT_HISTORY_APPEND_COUNT_MISMATCH"));
    for (std::string& id : ids) record_ids.push_back(std::move(id));
  }

  PersistSessionTurnResult out;
  out.RepairStats = std::move(repaired.Stats);
  Supplements queued;
  std::optional<std::string> first_user;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // This gives each message of an external turn a supplement entry, so none of them is skipped
    // as empty on the next line.
    if (req.ExternalVisible) supplements[i]["turnOrigin"] = "channel_external";
    if (!supplements[i].empty()) queued[record_ids[i]] = supplements[i];
    // The roles have to be read before the message is moved into the result at the end of the loop
    // body. The first user id is kept, the assistant id is overwritten until the last one remains.
    if (!first_user && roleIs(messages[i], "user")) first_user = record_ids[i];
    if (roleIs(messages[i], "assistant")) out.LastAsstRecord = record_ids[i];
    out.Persisted.push_back({std::move(messages[i]), record_ids[i]});
  }
  if (first_user) out.FirstUserRecord = *first_user;

  // Without a user message in the turn there is no record to attach the user's details to, and
  // they are left out. Otherwise they are added to what is already queued for that record.
  if (req.UserMeta && first_user) {
    boost::json::object sup = queued.contains(*first_user) ? queued[*first_user] : boost::json::object();
    buildUserSupplement(*req.UserMeta, sup);
    queued[*first_user] = std::move(sup);
  }
  if (!queued.empty()) {
    writeTwice(
        [&] {
          return req.ExternalVisible
                     ? mgr->MetaStore()->UpdateMessageSupplementsServer(dir, req.SessionID, queued, true, req.ProcessEpoch)
                     : mgr->MetaStore()->UpdateMessageSupplements(dir, req.SessionID, queued, true, req.ProcessEpoch);
        },
        "message supplements", out.Warnings);
  }
  if (!req.ConversationPatch.empty() || !req.ConversationPreview.empty()) {
    // The preview replaces a lastMessage in the caller's patch, but an updatedAt given by the
    // caller is kept.
    boost::json::object patch = req.ConversationPatch;
    if (!req.ConversationPreview.empty()) patch["lastMessage"] = StripMarkdownPreview(req.ConversationPreview);
    if (!patch.contains("updatedAt")) patch["updatedAt"] = now;
    const session::UpdateConversationOptions options{.RetainExplicitEmptyWorkspace = req.RetainEmptyWorkspace,
                                                     .ProcessEpoch = req.ProcessEpoch};
    writeTwice(
        [&]() -> base::Status {
          // The updated meta is not needed here; the result is reduced to a plain status to fit
          // the retry helper.
          base::Result<session::SessionUIMeta> r = mgr->MetaStore()->UpdateConversation(dir, req.SessionID, patch, options);
          if (!r) return base::Unexpected(r.error());
          return {};
        },
        "conversation metadata", out.Warnings);
  }
  return out;
}

// Works on the text of the path only: symbolic links are not followed and the path need not exist.
// " /a/b/../c/ " becomes "/a/c", and a relative path is taken from the current directory of the
// process.
std::string normalizeWorkspacePathForMatch(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  std::string out;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(trimmed, ec);
  out = ec ? trimmed : abs.lexically_normal().string();
  while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// Returns the ids of the sessions it changed; those bound elsewhere or not at all are passed over
// in silence. An error on one session ends the loop, and sessions updated before it stay updated.
base::Result<std::vector<std::string>> UnbindWorkspaceSessions(session::Manager* mgr,
                                                               const UnbindWorkspaceSessionsRequest& req) {
  if (mgr == nullptr) return base::Unexpected(base::Error(std::string(kSessionManagerUnavailable)));
  const std::string target = normalizeWorkspacePathForMatch(req.Workspace);
  const std::string dir = mgr->ResolveSessionsDir(req.SessionsDir);
  std::vector<std::string> out;
  for (const std::string& id : req.SessionIDs) {
    MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta meta, mgr->MetaStore()->Read(dir, id, req.ProcessEpoch, true));
    const std::string_view workspace = stringField(meta.Conversation, "workspace");
    // A blank workspace is ruled out before the comparison, because a target of "/" is normalised
    // to an empty string and could otherwise match a session without a workspace.
    if (base::TrimSpace(workspace).empty() || normalizeWorkspacePathForMatch(workspace) != target) continue;
    boost::json::object patch{{"workspace", nullptr}, {"workspaceBindingSchemaVersion", 1}};
    if (const boost::json::value* b = meta.Conversation.if_contains("sandboxPolicyBinding"); b != nullptr && b->is_object()) {
      const std::string_view canonical = stringField(b->get_object(), "canonicalWorkspace");
      // The sandbox binding has its own path and is changed only if that path is the same
      // workspace. The whole binding is copied and just this one field set to null, so the patch
      // carries its other fields along.
      if (!base::TrimSpace(canonical).empty() && normalizeWorkspacePathForMatch(canonical) == target) {
        boost::json::object binding = b->get_object();
        binding["canonicalWorkspace"] = nullptr;
        patch["sandboxPolicyBinding"] = std::move(binding);
      }
    }
    MOLVEK_ASSIGN_OR_RETURN(session::SessionUIMeta updated,
                            mgr->MetaStore()->UpdateConversation(dir, id, patch, {.ProcessEpoch = req.ProcessEpoch}));
    (void)updated;
    out.push_back(id);
  }
  return out;
}

}  // namespace molvek::chat
