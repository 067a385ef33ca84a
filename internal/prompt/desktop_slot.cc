#include "internal/prompt/desktop_slot.h"

#include <memory>

#include "internal/base/format.h"
#include "internal/prompt/codec.h"

namespace molvek::prompt {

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

base::Result<legacycodec::Any> renderDesktopSlotJSON(std::string_view raw) {
  MOLVEK_ASSIGN_OR_RETURN(legacycodec::Any v, legacycodec::Parse(raw));
  std::size_t slot = 0;
  MOLVEK_RETURN_IF_ERROR(decodeAdjacent(v, "DesktopPromptSlot", "slot", "facts", slotNames,
                                        [&slot](std::size_t index, const Any&, bool) -> base::Status {
                                          slot = index;
                                          return base::OkStatus();
                                        }));
  // The slots' facts records and texts are not part of this build yet.
  return std::unexpected(base::Errorf("desktop prompt slot %q is not available", slotNames[slot])
                             .WithDetail(std::make_shared<slotUnavailable>()));
}

}  // namespace molvek::prompt
