// Desktop prompt slots: one named piece of model-facing or user-facing text rendered from a
// small facts record, in five languages, so that neither the desktop host nor the program's
// own subsystems compose that wording themselves. The slot record is adjacently tagged,
// {"slot": "<name>", "facts": {...}} or ["<name>", {...}].
//
//   base::Result<legacycodec::Any> text = RenderDesktopSlot(
//       "scheduled", std::map<std::string, std::string>{{"local", ...}, {"iso", ...}, {"timezone", ...}});
//   base::Result<legacycodec::Any> copy = RenderDesktopSlot("final_reply_copy", base::RawJSON(R"({"language":"pt"})"));
//
// Every slot renders a string except final_reply_copy, which renders a map of strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/legacycodec/value.h"
#include "internal/prompt/codec.h"
#include "internal/prompt/temporal_facts.h"
#include "internal/prompt/template.h"

namespace molvek::prompt {

// The slot names in table order, the order error texts list them in.
extern const std::vector<std::string_view> slotNames;

// Languages are codes of languageNames (preset.h), held as strings.

struct LanguageFacts {
  std::string Language;
  std::string Text;
};

struct StableLanguagePolicyFacts {
  std::string Text;
};

struct TemporalSlotFacts {
  TemporalFacts Resolution;
};

struct RuntimeFacts {
  std::string Date;
  std::string Weekday;
  std::string Timezone;
  std::optional<TemporalFacts> Resolution;
};

struct ScheduledFacts {
  std::string Local;
  std::string ISO;
  std::string Timezone;
};

struct RuntimeWrapperFacts {
  std::string Text;
};

struct OcrResult {
  std::string Name;
  std::string Path;
  std::optional<std::string> Text;
  std::optional<std::string> Error;
  std::optional<double> ElapsedMs;
  std::optional<bool> Truncated;
};

struct OcrFacts {
  std::vector<OcrResult> Results;
};

struct SkippedAttachment {
  std::string Name;
  std::string Reason;
};

struct ChannelFacts {
  std::string Language;
  std::string Text;
  std::string Channel;
  std::vector<SkippedAttachment> Attachments;
};

struct SkippedAttachmentsFacts {
  std::string Language;
  std::string Channel;
  std::vector<SkippedAttachment> Attachments;
};

struct SelectedSkill {
  std::string Name;
  std::string File;
  std::string Directory;
  std::string Content;
};

struct SelectedSkillsFacts {
  std::vector<SelectedSkill> Skills;
};

struct Attachment {
  std::string Name;
  std::string Path;
  std::uint64_t Size = 0;  // bytes
  std::optional<std::string> Source;          // "pasted-text" is the one the texts test
  std::optional<std::uint64_t> CharCount;
  std::optional<std::string> AttachmentKind;  // "directory" and "image" are the ones the texts test
};

struct AttachmentsFacts {
  std::vector<Attachment> Files;
};

// One chat turn as the model reads it.
struct ChatPrompt {
  std::string UserVisibleRequest;
  std::vector<SelectedSkill> SelectedSkills;
  std::vector<OcrResult> Ocr;
  std::vector<Attachment> Files;
  std::optional<DesktopPromptPythonRuntime> PythonRuntime;
  std::optional<bool> WrapRequest;
};

// A finished workflow's outcome; its values are written back exactly as they came.
struct WorkflowResult {
  std::string RunID;
  Any DeliveryRecovery;  // null: absent
  presentValue Name;
  std::string Status;
  presentValue Result;
  presentValue Error;
  presentValue Evidence;
  presentValue SettledAt;
};

struct WorkflowResultFacts {
  std::string Language;
  WorkflowResult Payload;
};

struct FinalReplyCopyFacts {
  std::string Language;
};

struct SubAgentFailureFacts {
  std::string Language;
  std::uint64_t Count = 0;
  std::optional<std::string> FailureClass;
  std::vector<std::string> PartialResults;
};

struct SkippedAttachmentCopyFacts {
  std::string Language;
  std::string Channel;
};

// One alternative per slot, after the empty one, in the order of slotNames.
using DesktopPromptSlotFacts =
    std::variant<std::monostate, LanguageFacts, StableLanguagePolicyFacts, DesktopPromptPythonRuntime,
                 TemporalSlotFacts, RuntimeFacts, ScheduledFacts, RuntimeWrapperFacts, OcrFacts, ChannelFacts,
                 SkippedAttachmentsFacts, SelectedSkillsFacts, AttachmentsFacts, ChatPrompt, WorkflowResultFacts,
                 FinalReplyCopyFacts, SubAgentFailureFacts, SkippedAttachmentCopyFacts>;

struct DesktopPromptSlot {
  std::string Slot;
  DesktopPromptSlotFacts Facts;

  // Parses raw with the codec's parser and decodes it; on error the record is left empty.
  base::Status UnmarshalJSON(std::string_view raw);
  base::Status decode(const Any& v);
};

// The rendered value: a string, the map of final_reply_copy, or null for a slot without facts.
legacycodec::Any RenderSlot(const DesktopPromptSlot& s);

// Parses and decodes a slot request and renders it; the error of a bad request is the
// decoder's text.
base::Result<legacycodec::Any> renderDesktopSlotJSON(std::string_view raw);

// The in-process entry: the facts are raw JSON text, used as they stand, or any value the
// JSON records can encode. They go through the same decoder as the prompt method's requests,
// so both give the same errors; an encoding error is returned unchanged.
base::Result<legacycodec::Any> RenderDesktopSlot(std::string_view slot, const base::RawJSON& facts);
template <class T>
base::Result<legacycodec::Any> RenderDesktopSlot(std::string_view slot, const T& facts) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToJSON(facts));
  return RenderDesktopSlot(slot, base::RawJSON(std::move(text)));
}

// "sub_agent_failure" gives "SubAgentFailure".
std::string pascalCase(std::string_view name);

}  // namespace molvek::prompt
