/*
 * Decodes a tagged slot request into the facts record for that slot and renders the record to
 * text. The slot name is looked up in a table, its index selects the variant alternative to fill,
 * and the alternative held later selects the text function. Requests made in process are first
 * written as JSON and then take the same path as requests arriving as text. The name table, the
 * variant and the field lists must therefore agree in order and type.
 */
#include "internal/prompt/desktop_slot.h"

#include <memory>
#include <utility>

#include "internal/base/format.h"
#include "internal/legacycodec/decode.h"
#include "internal/prompt/preset.h"
#include "internal/prompt/slot_texts.h"

namespace molvek::prompt {

// Position is meaning here: the name at index i belongs to variant alternative i + 1, because
// alternative 0 is the empty one. Reordering names without reordering the variant would decode a
// slot's facts into another slot's record.
const std::vector<std::string_view> slotNames = {"language",
                                                 "stable_language_policy",
                                                 "python",
                                                 "temporal",
                                                 "runtime",
                                                 "scheduled",
                                                 "runtime_wrapper",
                                                 "ocr",
                                                 "channel",
                                                 "skipped_attachments",
                                                 "selected_skills",
                                                 "attachments",
                                                 "chat",
                                                 "workflow_result",
                                                 "final_reply_copy",
                                                 "sub_agent_failure",
                                                 "skipped_attachment_copy"};

// 17 slots plus the empty alternative. The assertion counts the variant only, so a new slot also
// needs its name at the matching place in slotNames.
static_assert(std::variant_size_v<DesktopPromptSlotFacts> == 18, "one facts record per slot, after the empty one");

namespace {

using legacycodec::String;

// The expected text only names the type in errors; "u64" and "usize" callers share the same 64-bit
// upper bound.
Decoder decU64(std::uint64_t& target, const char* expected) {
  return legacycodec::Uint(target, expected, legacycodec::kU64Max);
}

Decoder decSelectedSkill(SelectedSkill& s) {
  return [&s](const Any& v) {
    // Here and in the other nested records below, the two flags mean that unknown keys are ignored
    // and the list form is accepted. In the list form the order of these fields is the order of
    // the elements, so it must not be changed freely.
    return decodeStruct(v, "struct SelectedSkill", false, true,
                        {required("name", String(s.Name)), required("file", String(s.File)),
                         required("directory", String(s.Directory)), required("content", String(s.Content))});
  };
}

Decoder decAttachment(Attachment& a) {
  return [&a](const Any& v) {
    return decodeStruct(v, "struct Attachment", false, true,
                        {required("name", String(a.Name)), required("path", String(a.Path)),
                         required("size", decU64(a.Size, "u64")),
                         option("source", legacycodec::OptString(a.Source)),
                         option("charCount", legacycodec::OptUint(a.CharCount, "u64", legacycodec::kU64Max)),
                         option("attachmentKind", legacycodec::OptString(a.AttachmentKind))});
  };
}

Decoder decOcrResult(OcrResult& r) {
  return [&r](const Any& v) {
    return decodeStruct(v, "struct OcrResult", false, true,
                        {required("name", String(r.Name)), required("path", String(r.Path)),
                         option("text", legacycodec::OptString(r.Text)),
                         option("error", legacycodec::OptString(r.Error)),
                         option("elapsed_ms", decOptFloat(r.ElapsedMs)), option("truncated", decOptBool(r.Truncated))});
  };
}

Decoder decSkippedAttachment(SkippedAttachment& a) {
  return [&a](const Any& v) {
    return decodeStruct(v, "struct SkippedAttachment", false, true,
                        {required("name", String(a.Name)), required("reason", String(a.Reason))});
  };
}

// Name, result, error, evidence and settled_at use decPresent so that a key given as null can be
// told from a missing one. delivery_recovery keeps only its value, so null and missing look alike
// there.
Decoder decWorkflowResult(WorkflowResult& w) {
  return [&w](const Any& v) {
    return decodeStruct(v, "struct WorkflowResult", false, true,
                        {required("run_id", String(w.RunID)),
                         withDefault("delivery_recovery", decAny(w.DeliveryRecovery)),
                         withDefault("name", decPresent(w.Name)), required("status", String(w.Status)),
                         withDefault("result", decPresent(w.Result)), withDefault("error", decPresent(w.Error)),
                         withDefault("evidence", decPresent(w.Evidence)),
                         withDefault("settled_at", decPresent(w.SettledAt))});
  };
}

// Gives legacycodec::Vec an element decoder of the same shape as decAttachment and the others: a
// reference in, a Decoder out.
Decoder decStringElem(std::string& s) { return String(s); }

// The fields of each slot's facts; the records take only the object form and ignore keys they
// do not know, except chat (list form too) and python (its own decoder).
std::vector<Field> factsFields(LanguageFacts& f) {
  // decodeFacts picks among these overloads by the record's type. The decoders hold references
  // into f, so f must stay in place until decoding is done.
  return {required("language", decLanguage(f.Language)), required("text", String(f.Text))};
}
std::vector<Field> factsFields(StableLanguagePolicyFacts& f) { return {required("text", String(f.Text))}; }
std::vector<Field> factsFields(TemporalSlotFacts& f) {
  return {required("resolution", decTemporalFacts(f.Resolution))};
}
// The snapshot strings are required even when a resolution is given, although rendering may then
// use the resolution alone.
std::vector<Field> factsFields(RuntimeFacts& f) {
  return {required("date", String(f.Date)), required("weekday", String(f.Weekday)),
          required("timezone", String(f.Timezone)),
          option("resolution", decOptStruct(f.Resolution, decTemporalFacts))};
}
std::vector<Field> factsFields(ScheduledFacts& f) {
  return {required("local", String(f.Local)), required("iso", String(f.ISO)),
          required("timezone", String(f.Timezone))};
}
std::vector<Field> factsFields(RuntimeWrapperFacts& f) { return {required("text", String(f.Text))}; }
std::vector<Field> factsFields(OcrFacts& f) {
  return {required("results", legacycodec::Vec(f.Results, decOcrResult))};
}
std::vector<Field> factsFields(ChannelFacts& f) {
  return {required("language", decLanguage(f.Language)), required("text", String(f.Text)),
          required("channel", String(f.Channel)),
          required("attachments", legacycodec::Vec(f.Attachments, decSkippedAttachment))};
}
std::vector<Field> factsFields(SkippedAttachmentsFacts& f) {
  return {required("language", decLanguage(f.Language)), required("channel", String(f.Channel)),
          required("attachments", legacycodec::Vec(f.Attachments, decSkippedAttachment))};
}
std::vector<Field> factsFields(SelectedSkillsFacts& f) {
  return {required("skills", legacycodec::Vec(f.Skills, decSelectedSkill))};
}
std::vector<Field> factsFields(AttachmentsFacts& f) {
  return {required("files", legacycodec::Vec(f.Files, decAttachment))};
}
// Only the request text is required. These keys are camelCase, unlike the snake_case keys of the
// workflow and failure records.
std::vector<Field> factsFields(ChatPrompt& f) {
  return {required("userVisibleRequest", String(f.UserVisibleRequest)),
          withDefault("selectedSkills", legacycodec::Vec(f.SelectedSkills, decSelectedSkill)),
          withDefault("ocr", legacycodec::Vec(f.Ocr, decOcrResult)),
          withDefault("files", legacycodec::Vec(f.Files, decAttachment)),
          option("pythonRuntime", decOptStruct(f.PythonRuntime, decPythonRuntime)),
          option("wrapRequest", decOptBool(f.WrapRequest))};
}
std::vector<Field> factsFields(WorkflowResultFacts& f) {
  return {required("language", decLanguage(f.Language)), required("payload", decWorkflowResult(f.Payload))};
}
std::vector<Field> factsFields(FinalReplyCopyFacts& f) { return {required("language", decLanguage(f.Language))}; }
std::vector<Field> factsFields(SubAgentFailureFacts& f) {
  return {required("language", decLanguage(f.Language)), required("count", decU64(f.Count, "usize")),
          option("failure_class", legacycodec::OptString(f.FailureClass)),
          required("partial_results", legacycodec::Vec(f.PartialResults, decStringElem))};
}
std::vector<Field> factsFields(SkippedAttachmentCopyFacts& f) {
  return {required("language", decLanguage(f.Language)), required("channel", String(f.Channel))};
}

// Turns the run-time slot index into a compile-time one, as emplace needs. For "runtime", slot is
// 4, so the visitor with I = 4 emplaces alternative 5, RuntimeFacts, and decodes into it. slot
// must be an index of slotNames: for a larger one no visitor matches, out stays as it was and the
// status is OK.
base::Status decodeFacts(std::size_t slot, const Any& content, DesktopPromptSlotFacts& out) {
  base::Status st = base::OkStatus();
  auto visit = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (slot != I) return;
    // The record is built inside out and filled in place, so a failure can leave it partly filled.
    // decode passes a temporary for that reason.
    auto& record = out.emplace<I + 1>();
    using Record = std::remove_reference_t<decltype(record)>;
    if constexpr (std::is_same_v<Record, DesktopPromptPythonRuntime>) {
      st = decPythonRuntime(record)(content);
    } else if constexpr (std::is_same_v<Record, ChatPrompt>) {
      st = decodeStruct(content, "struct ChatPrompt", false, true, factsFields(record));
    } else {
      // The kind appears in error texts, for example "struct variant
      // DesktopPromptSlot::SubAgentFailure" for slot 15.
      st = decodeStruct(content, "struct variant DesktopPromptSlot::" + pascalCase(slotNames[I]), false, false,
                        factsFields(record));
    }
  };
  // Calls visit for I = 0 to 16 in turn; all but the matching index return at once, so st is set
  // by one decoder at most.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<DesktopPromptSlotFacts> - 1>{});
  return st;
}

// A resolution that answers the request replaces the plain runtime snapshot.
bool resolutionApplies(const std::optional<TemporalFacts>& r) {
  // The order of the tests matters: the record and its scope are checked for presence before they
  // are dereferenced. A matched resolution with scope "Unsupported", or with no scope, does not
  // count.
  return r && r->Matched && r->Scope && *r->Scope != "Unsupported";
}

// The request that the in-process entry decodes: {"slot": ..., "facts": ...}.
struct slotRequest {
  std::string slot;
  base::RawJSON facts;
};

}  // namespace
}  // namespace molvek::prompt

// The specialization has to stand outside molvek::prompt, as it belongs to a template of
// molvek::base, and before ToJSON is used on slotRequest below. The unnamed namespace does not
// hinder it, since its names are visible throughout this source file.
template <>
struct molvek::base::JsonFields<molvek::prompt::slotRequest> {
  static constexpr std::string_view kName = "slotRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("slot", &molvek::prompt::slotRequest::slot),
                                                  JsonField("facts", &molvek::prompt::slotRequest::facts));
};

namespace molvek::prompt {

std::string pascalCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool start = true;
  for (const char c : name) {
    // Underscores are dropped, so leading, trailing or doubled ones leave no trace.
    if (c == '_') {
      start = true;
      continue;
    }
    // Only ASCII lower-case letters are raised. Whatever character comes first uses up the start
    // flag, so "a_2b" gives "A2b", not "A2B".
    out.push_back(start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    start = false;
  }
  return out;
}

base::Status DesktopPromptSlot::decode(const Any& v) {
  // Cleared before anything can fail, so that an error does not leave the facts of an earlier
  // decode behind.
  Slot.clear();
  Facts = std::monostate{};
  // Decoding goes into a separate record that is moved over only on success. Without it, a failure
  // halfway through the facts would leave a slot name with incomplete facts.
  DesktopPromptSlot fresh;
  MOLVEK_RETURN_IF_ERROR(decodeAdjacent(v, "DesktopPromptSlot", "slot", "facts", slotNames,
                                        [&fresh](std::size_t index, const Any& content, bool) -> base::Status {
                                          // The name is taken from the table by index, so Slot and
                                          // the alternative chosen in decodeFacts come from the
                                          // same number.
                                          fresh.Slot = std::string(slotNames[index]);
                                          return decodeFacts(index, content, fresh.Facts);
                                        }));
  *this = std::move(fresh);
  return base::OkStatus();
}

base::Status DesktopPromptSlot::UnmarshalJSON(std::string_view raw) {
  base::Result<Any> v = legacycodec::Parse(raw);
  if (!v) {
    // decode has not run when parsing fails, so its clearing has to be repeated here to keep the
    // record empty on error.
    Slot.clear();
    Facts = std::monostate{};
    return std::unexpected(std::move(v.error()));
  }
  return decode(*v);
}

// The held alternative alone decides the text; s.Slot is not consulted. std::visit needs an
// overload for each alternative, so a slot added to the variant without one here does not compile.
legacycodec::Any RenderSlot(const DesktopPromptSlot& s) {
  struct renderer {
    Any operator()(const std::monostate&) const { return Any(); }
    Any operator()(const LanguageFacts& f) const { return languageText(f.Language, f.Text); }
    Any operator()(const StableLanguagePolicyFacts& f) const { return stableLanguagePolicyText(f.Text); }
    Any operator()(const DesktopPromptPythonRuntime& f) const { return pythonText(f); }
    Any operator()(const TemporalSlotFacts& f) const { return temporalText(f.Resolution); }
    Any operator()(const RuntimeFacts& f) const {
      // A resolution that applies replaces date, weekday and timezone, and its text goes through
      // the same wrapper as the runtime_wrapper slot. Otherwise runtimeText gets the whole record,
      // an inapplicable resolution included.
      if (resolutionApplies(f.Resolution)) return runtimeWrapper(temporalText(*f.Resolution));
      return runtimeText(f);
    }
    Any operator()(const ScheduledFacts& f) const { return scheduledText(f); }
    Any operator()(const RuntimeWrapperFacts& f) const { return runtimeWrapper(f.Text); }
    Any operator()(const OcrFacts& f) const { return ocrText(f.Results); }
    Any operator()(const ChannelFacts& f) const { return channelText(f); }
    Any operator()(const SkippedAttachmentsFacts& f) const { return skippedText(f.Language, f.Channel, f.Attachments); }
    Any operator()(const SelectedSkillsFacts& f) const { return selectedSkillsText(f.Skills); }
    Any operator()(const AttachmentsFacts& f) const { return attachmentsText(f.Files); }
    Any operator()(const ChatPrompt& f) const { return chatText(f); }
    Any operator()(const WorkflowResultFacts& f) const { return workflowText(f); }
    // The one renderer whose result is a map rather than a string, so callers cannot assume a
    // string for this slot.
    Any operator()(const FinalReplyCopyFacts& f) const { return finalCopy(f.Language); }
    Any operator()(const SubAgentFailureFacts& f) const { return subAgentFailureText(f); }
    Any operator()(const SkippedAttachmentCopyFacts& f) const {
      return skippedAttachmentCopyText(f.Language, f.Channel);
    }
  };
  return std::visit(renderer{}, s.Facts);
}

base::Result<legacycodec::Any> renderDesktopSlotJSON(std::string_view raw) {
  DesktopPromptSlot s;
  MOLVEK_RETURN_IF_ERROR(s.UnmarshalJSON(raw));
  return RenderSlot(s);
}

base::Result<legacycodec::Any> RenderDesktopSlot(std::string_view slot, const base::RawJSON& facts) {
  // For "scheduled" this builds {"slot":"scheduled","facts":{...}}, with the name encoded as a
  // JSON string and the facts inserted as raw text. An unknown name is not checked here; it fails
  // in the decoder like one from outside.
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(slotRequest{std::string(slot), facts}));
  return renderDesktopSlotJSON(text);
}

}  // namespace molvek::prompt
