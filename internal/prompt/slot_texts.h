// The texts of the desktop prompt slots. Every function is pure and never fails; a language
// outside languageNames picks the English entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/legacycodec/value.h"
#include "internal/prompt/desktop_slot.h"

namespace molvek::prompt {

// The chat turn: OCR text, attachment list and the user's request, with the selected skills
// and the Python declarations ahead of them.
std::string chatText(const ChatPrompt& parts);
std::string selectedSkillsText(const std::vector<SelectedSkill>& skills);
std::string ocrText(const std::vector<OcrResult>& results);
std::string attachmentsText(const std::vector<Attachment>& files);
// text trimmed and inside <runtime-context> tags, unless it is already wrapped.
std::string runtimeWrapper(std::string_view text);

// "1023 B", "1.3 KB", "5120.0 MB".
std::string humanSize(std::uint64_t bytes);
// "1,234,567".
std::string groupThousands(std::uint64_t n);

// The language-preference blocks around text, unless text already begins with one.
std::string languageText(std::string_view language, std::string_view text);
// text with the language policy paragraph after it, unless it already holds it.
std::string stableLanguagePolicyText(std::string_view text);
std::string runtimeText(const RuntimeFacts& f);
std::string scheduledText(const ScheduledFacts& f);
// The Python declarations with their introduction, or "" when the runtime declares nothing.
std::string pythonText(const DesktopPromptPythonRuntime& runtime);

// The final-reply copy of a language: seventeen string members, parsed afresh for each call.
legacycodec::Object finalCopy(std::string_view language);
std::string subAgentFailureText(const SubAgentFailureFacts& f);
std::string workflowText(const WorkflowResultFacts& f);
// The compact JSON of a workflow result, members in their fixed order.
std::string workflowResultJSON(const WorkflowResult& w);
// The skipped-attachments heading and one line per attachment; "" for none.
std::string skippedText(std::string_view language, std::string_view channel,
                        const std::vector<SkippedAttachment>& attachments);
std::string skippedAttachmentCopyText(std::string_view language, std::string_view channel);
std::string channelText(const ChannelFacts& f);

}  // namespace molvek::prompt
