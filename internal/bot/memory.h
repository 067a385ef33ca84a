// A bot's long-term memory document (MEMORY.md): merging new entries into it, the
// bot__remember tool with its session guard, and the distillation of a finished session into
// highlight lines kept under "Archived Context Highlights".
//
//   auto merged = MergeMemoryContent(current, "Use tabs", "Working Conventions", "append");
//   auto tool = NewRememberTool(store, caller, SessionMemoryGuard(source, dir, session_id, false));
//   auto lines = DistillSessionHighlights(summary, records);
//   MergeDistilledHighlights(ctx, store, bot_id, lines, {});
//
// Every read-merge-write of one bot's document holds that bot's memory lock, so concurrent
// writers in this process keep each other's entries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bot/manager.h"
#include "internal/session/records.h"

namespace molvek::bot {

struct MergedMemory {
  std::string content;
  bool changed = false;
};
base::Result<MergedMemory> MergeMemoryContent(std::string_view existing, std::string_view entry,
                                              std::string_view section, std::string_view mode);

std::string normalizeMemoryLineKey(std::string_view line);
std::vector<std::string> formatMemoryBulletLines(std::string_view entry);
std::pair<int, int> findMarkdownSectionBounds(const std::vector<std::string>& lines, std::string_view heading);

// The lock held across one read-merge-write of the bot's memory document.
std::unique_lock<std::mutex> lockBotMemory(std::string_view bot_id);

using MemoryGuard = std::function<bool()>;
MemoryGuard SessionMemoryGuard(std::shared_ptr<SessionHistorySource> source, std::string_view sessions_dir,
                               std::string_view session_id, bool reference_snapshot);

// Whether one entry may be written without the owner: an ordinary fact in the owner's own words
// of the turn. Absent, every entry is the owner's to allow.
using MemoryEntryJudge = std::function<bool(std::string_view entry)>;
// What is not judged the owner's ordinary fact is asked of the owner through the call's
// confirmation, and refused where no one can be asked.
tools::ToolPtr NewRememberTool(std::shared_ptr<Store> store, RunCallerContext caller, MemoryGuard guard,
                               MemoryEntryJudge judge = nullptr);
// Whether the judge holds every entry of a memory text the owner's ordinary fact (never
// without a judge), and the text as a question shows it to the owner (trimmed, cut short).
bool OwnersOrdinaryFacts(const MemoryEntryJudge& judge, std::string_view content);
std::string ShownMemoryEntry(std::string_view content);

// The lines picked from the summary's sections and the user's messages; which of them may be
// written into the memory without the owner is the caller's judgement.
std::vector<std::string> DistillSessionHighlights(std::string_view summary,
                                                  const std::vector<session::StoredSessionRecord>& records);
void extractCompactionSections(std::string_view summary, const std::vector<std::string>& names,
                               const std::function<void(std::string_view)>& emit);
std::string firstMeaningfulSentence(std::string_view text);
// A zero time means now.
base::Result<bool> MergeDistilledHighlights(const base::Context& ctx, Store* store, std::string_view bot_id,
                                            const std::vector<std::string>& highlights, base::SysTime at);

}  // namespace molvek::bot
