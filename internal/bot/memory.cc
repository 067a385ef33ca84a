/*
 * Turns notes into edits of a bot's Markdown memory, along two paths. The bot__remember tool takes
 * an entry from the running bot through permission checks and, where the judge does not accept it,
 * a confirmation; MergeDistilledHighlights adds lines already picked from a session, with a date.
 * Both hold the bot's lock while they read, merge through MergeMemoryContent and write back, so
 * that within the process neither loses the other's change. DistillSessionHighlights only selects
 * candidate lines and writes nothing.
 */
#include "internal/bot/memory.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/history_search.h"
#include "internal/bot/tools.h"

namespace molvek::bot {

using base::Errorf;
using base::Unexpected;

namespace {

// Used when the given title is blank or consists of nothing but hashes and spaces.
constexpr std::string_view kDefaultSection = "Remembered Notes";
constexpr std::string_view kHighlightsSection = "Archived Context Highlights";

// Drops a carriage return only when a line feed follows it; a lone one stays in the text.
std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Gives at least one line: "" yields one empty line and "a\n" yields "a" and "", so joinLines
// restores the input exactly.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Leading bullet markers ("-", "*", "•") and spaces off.
std::string_view stripMarkers(std::string_view s) {
  // Markers go one at a time in any number and mix, so "- * x" becomes "x".
  while (!s.empty()) {
    if (s.front() == '-' || s.front() == '*' || s.front() == ' ') {
      s.remove_prefix(1);
    } else if (s.starts_with("•")) {
      // This bullet is several bytes long in UTF-8, so it is matched as a prefix and not as a
      // single char.
      s.remove_prefix(std::string_view("•").size());
    } else {
      break;
    }
  }
  return s;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The key by which two memory lines count as the same: "- Use Tabs" and "* use tabs" both give
// "use tabs". A line made only of markers gives an empty key, which the append merge skips.
std::string normalizeMemoryLineKey(std::string_view line) {
  return base::ToLower(collapseWhitespace(base::TrimSpace(stripMarkers(base::TrimSpace(line)))));
}

// Makes each non-blank line a bullet of its own, so "a\n\n* b" gives "- a" and "- b". Blank input
// gives no lines. Indentation is lost, which flattens nested lists.
std::vector<std::string> formatMemoryBulletLines(std::string_view entry) {
  std::vector<std::string> out;
  for (const auto& raw : splitLines(normalizeNewlines(base::TrimSpace(entry)))) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.starts_with("- ") || line.starts_with("* ")) line = base::TrimSpace(line.substr(2));
    out.push_back("- " + std::string(line));
  }
  return out;
}

// Returns the heading's index and the index just past the section, or -1 twice when the heading is
// absent. Case and outer spaces are ignored. For the lines "# M", "## A", "- x", "## B" the
// heading "## a" gives 1 and 3.
std::pair<int, int> findMarkdownSectionBounds(const std::vector<std::string>& lines, std::string_view heading) {
  const std::string want = base::ToLower(base::TrimSpace(heading));
  int start = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (base::ToLower(base::TrimSpace(lines[i])) == want) {
      start = static_cast<int>(i);
      // When a heading occurs more than once, the first one is used.
      break;
    }
  }
  if (start < 0) return {-1, -1};
  for (std::size_t i = static_cast<std::size_t>(start) + 1; i < lines.size(); ++i) {
    std::string_view t = base::TrimSpace(lines[i]);
    // Only H1 and H2 headings end a section; an H3 belongs to its body and is replaced along with
    // it.
    if (t.starts_with("## ") || t.starts_with("# ")) return {start, static_cast<int>(i)};
  }
  return {start, static_cast<int>(lines.size())};
}

// Builds the whole new document and tells whether it needs writing. Appending reports a change as
// soon as one new bullet is kept; replacing compares the normalized texts before and after.
// Nothing is stored here, so callers must hold the bot's lock from the read to the write.
base::Result<MergedMemory> MergeMemoryContent(std::string_view existing, std::string_view entry,
                                              std::string_view section, std::string_view mode_raw) {
  const std::string content = trimmed(normalizeNewlines(entry));
  if (content.empty()) return Unexpected(Errorf("%w: content must not be empty", ErrInvalidInput()));
  std::string mode = base::ToLower(base::TrimSpace(mode_raw));
  if (mode.empty()) mode = "append";
  if (mode != "append" && mode != "replace_section") {
    return Unexpected(
        Errorf("%w: invalid mode %q (expected append or replace_section)", ErrInvalidInput(), mode_raw));
  }
  // A title given as "## Goals" loses its hashes here, as the heading below adds its own.
  std::string_view title_view = section;
  while (!title_view.empty() && (title_view.front() == '#' || title_view.front() == ' ')) title_view.remove_prefix(1);
  std::string title = trimmed(title_view);
  if (title.empty()) title = std::string(kDefaultSection);
  // A line break would spread the heading over two lines, and findMarkdownSectionBounds, which
  // compares line by line, would not find it again.
  std::replace(title.begin(), title.end(), '\n', ' ');
  const std::string heading = "## " + title;
  const std::string current = trimmed(normalizeNewlines(existing));
  // splitLines would turn an empty document into one empty line, so that case is given no lines at
  // all.
  const std::vector<std::string> lines = current.empty() ? std::vector<std::string>{} : splitLines(current);

  std::string candidate;
  if (mode == "append") {
    // Keys come from the whole document and not just the target section, so a fact already noted
    // under another heading is not added again.
    std::set<std::string, std::less<>> keys;
    for (const auto& l : lines) keys.insert(normalizeMemoryLineKey(l));
    std::vector<std::string> kept;
    for (auto& b : formatMemoryBulletLines(content)) {
      std::string key = normalizeMemoryLineKey(b);
      // The insert tests and records the key in one step, so a line repeated within the entry
      // itself is also kept only once.
      if (key.empty() || !keys.insert(key).second) continue;
      kept.push_back(std::move(b));
    }
    // Everything was known already: the document goes back without an addition and marked
    // unchanged, and the callers then skip the write.
    if (kept.empty()) {
      auto norm = normalizeMemoryDocument(existing);
      if (!norm) return Unexpected(norm.error());
      return MergedMemory{*norm, false};
    }
    const std::string block = joinLines(kept);
    if (current.empty()) {
      candidate = "# Bot Memory\n\n" + heading + "\n\n" + block;
    } else {
      auto [start, end] = findMarkdownSectionBounds(lines, heading);
      if (start < 0) {
        candidate = current + "\n\n" + heading + "\n\n" + block;
      } else {
        // Steps back over the blank lines that end the section, so new bullets join the existing
        // list. With "## A", "", "- x", "", "## B" the end is 4 and the insert point 3, directly
        // after "- x".
        int insert = end;
        while (insert > start + 1 && base::TrimSpace(lines[insert - 1]).empty()) --insert;
        std::vector<std::string> out(lines.begin(), lines.begin() + insert);
        // The section has no body, so a blank line is needed between its heading and the first
        // bullet.
        if (insert == start + 1) out.emplace_back();
        out.push_back(block);
        if (insert < static_cast<int>(lines.size())) {
          // Keeps one blank line before the next heading; when the skipped blank lines are still
          // there, none is added.
          if (!base::TrimSpace(lines[insert]).empty()) out.emplace_back();
          out.insert(out.end(), lines.begin() + insert, lines.end());
        }
        candidate = joinLines(out);
      }
    }
    auto norm = normalizeMemoryDocument(candidate);
    if (!norm) return Unexpected(norm.error());
    return MergedMemory{*norm, true};
  }

  // Replacing takes the bullets as given: they are not checked for repeats, neither among
  // themselves nor against other sections.
  const std::string body = joinLines(formatMemoryBulletLines(content));
  if (current.empty()) {
    candidate = "# Bot Memory\n\n" + heading + "\n\n" + body;
  } else {
    auto [start, end] = findMarkdownSectionBounds(lines, heading);
    if (start < 0) {
      candidate = current + "\n\n" + heading + "\n\n" + body;
    } else {
      // Keeps everything up to and including the heading, drops the old body and resumes at the
      // section's end.
      std::vector<std::string> out(lines.begin(), lines.begin() + start + 1);
      out.emplace_back();
      out.push_back(body);
      if (end < static_cast<int>(lines.size())) {
        out.emplace_back();
        out.insert(out.end(), lines.begin() + end, lines.end());
      }
      candidate = joinLines(out);
    }
  }
  auto norm = normalizeMemoryDocument(candidate);
  if (!norm) return Unexpected(norm.error());
  // Both sides are compared in normalized form, so a difference that normalizing removes causes no
  // write. An existing document that cannot be normalized counts as changed.
  auto before = normalizeMemoryDocument(existing);
  return MergedMemory{*norm, !before || *before != *norm};
}

// Two ids may share a lock, and std::mutex is not recursive, so a thread holding one of these
// locks must not ask for another, even for a different bot. The lock covers this process only.
std::unique_lock<std::mutex> lockBotMemory(std::string_view bot_id) {
  // A fixed set of locks, picked by the id's hash: bounded however many bots there are.
  static std::array<std::mutex, 64> locks;
  // The id is trimmed before hashing so that spaces around it cannot lead to a different lock.
  return std::unique_lock(locks[std::hash<std::string_view>{}(base::TrimSpace(bot_id)) % locks.size()]);
}

// The folder is resolved once, when the guard is made, but the permission is asked for at every
// call, so a later change in the answer takes effect. The guard shares ownership of the source and
// may outlive the caller's pointer.
MemoryGuard SessionMemoryGuard(std::shared_ptr<SessionHistorySource> source, std::string_view sessions_dir,
                               std::string_view session_id, bool reference_snapshot) {
  std::string dir(sessions_dir);
  if (auto* r = dynamic_cast<sessionsDirResolver*>(source.get())) dir = r->ResolveSessionsDir(dir);
  return [source, dir, id = std::string(session_id), reference_snapshot] {
    if (reference_snapshot) return false;
    // The cast gives null for a missing source as well as for one without this ability, and both
    // mean no.
    auto* a = dynamic_cast<botMemoryWriteAllower*>(source.get());
    return a != nullptr && a->AllowsBotMemoryWrite(dir, id);
  };
}

// ---- bot__remember ----

namespace {

struct rememberToolInput {
  std::string Content;
  std::string Section;
  std::string Mode;
  std::string BotID;
};
// Success has two forms: updated with a time, or deduplicated with nothing written and no time.
// Failures leave as error results, so ok stays true here.
struct rememberResult {
  std::string bot_id;
  bool deduplicated = false;
  bool ok = true;
  bool updated = false;
  std::string updated_at;
};

}  // namespace
}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(rememberToolInput, JsonField("content", &T::Content), JsonField("section", &T::Section),
                  JsonField("mode", &T::Mode), JsonField("bot_id", &T::BotID))
MOLVEK_BOT_FIELDS(rememberResult, JsonField("bot_id", &T::bot_id), JsonField("deduplicated", &T::deduplicated),
                  JsonField("ok", &T::ok), JsonField("updated", &T::updated),
                  JsonField("updated_at", &T::updated_at, kOmitEmpty))

namespace molvek::bot {
namespace {

// The property names must match the JSON names registered for rememberToolInput, and the enum must
// match the modes MergeMemoryContent accepts.
constexpr std::string_view kRememberSchema = R"({
  "type": "object",
  "properties": {
    "content": {
      "type": "string",
      "minLength": 1,
      "maxLength": 16000,
      "description": "Concise durable fact, convention, project goal, or constraint to save in this Bot's MEMORY.md."
    },
    "section": {
      "type": "string",
      "maxLength": 120,
      "description": "Optional Markdown H2 section title (e.g. \"Project Context\", \"Working Conventions\", \"Remembered Notes\")."
    },
    "mode": {
      "type": "string",
      "enum": [
        "append",
        "replace_section"
      ],
      "description": "Write mode: \"append\" (default, deduplicates and appends entries) or \"replace_section\" (replaces the named section body)."
    },
    "bot_id": {
      "type": "string",
      "description": "Optional self-verification bot_id; must match the calling Bot's own ID (cross-Bot writes are forbidden)."
    }
  },
  "required": [
    "content"
  ],
  "additionalProperties": false
})";

// Bound to one caller context at construction. The bot whose memory is written is taken from that
// context and never from the tool input.
class botRememberTool : public tools::Tool {
 public:
  botRememberTool(MemoryGuard allowed, std::shared_ptr<Store> store, RunCallerContext caller, MemoryEntryJudge judge)
      : allowed_(std::move(allowed)), store_(std::move(store)), caller_(std::move(caller)), judge_(std::move(judge)) {}

  tools::ToolSpec Spec() const override {
    return {.Name = "bot__remember",
            .Description = "Persist durable project facts, paths, working conventions, or user preferences to THIS "
                           "Bot's own dedicated MEMORY.md. Dedicated Bot memory persists across /new context "
                           "rotations and is strictly isolated from other Bots. Only the currently running Bot may "
                           "update its own MEMORY.md during an owner-initiated turn.",
            .InputSchema = base::RawJSON(std::string(kRememberSchema)),
            .Write = true,
            .SideEffect = std::string(tools::kSideEffectWrite),
            .Tags = {"bot", "memory"},
            .PromptSnippet = "Call bot__remember to save durable Bot-specific project facts, paths, goals, or "
                             "conventions into your own MEMORY.md (persists across /new).",
            .PromptGuidelines = {"Use bot__remember only for durable facts, project conventions, paths, or explicit "
                                 "user instructions relevant to this Bot's role",
                                 "Keep entries concise and structured; never store ephemeral chatter or secrets"}};
  }

  // Permission is settled first, then confirmation, and only then is the lock taken, so no other
  // writer waits on this lock while a user is being asked.
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (caller_.EffectiveOrigin() != kOriginOwner) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: bot__remember is forbidden in non-owner or bot-triggered turns");
    }
    const std::string id = trimmed(caller_.BotID);
    if (id.empty()) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: bot__remember requires a resolved calling bot identity");
    }
    rememberToolInput in;
    if (auto st = base::FromJSON(call.Input.view(), in); !st) {
      return tools::ErrorResult("BOT_INVALID_INPUT: " + st.error().Message());
    }
    // The id in the input is only a cross-check: blank passes, and another bot's id is refused
    // instead of being redirected.
    if (std::string self = trimmed(in.BotID); !self.empty() && self != id) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: bot__remember can only update the calling bot's own MEMORY.md");
    }
    // Asked at each call; a tool built without a guard is refused.
    if (!allowed_ || !allowed_()) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: long-term memory is unavailable for this session");
    }
    // Every later run of the bot reads its memory as its own: what is not the owner's ordinary
    // fact in the owner's words (a rule a page or another bot slipped in, a secret) is written
    // only when the owner allows it.
    if (auto refused = askUnlessOwnersFacts(ctx, call, in.Content)) return *refused;
    // Taken before the read, because the merge builds on the text just read: a write in between
    // would be overwritten. It is held until the function returns.
    auto lock = lockBotMemory(id);
    auto mem = store_->ReadMemory(ctx, id);
    if (!mem) return botErrorToolResult(mem.error());
    auto merged = MergeMemoryContent(mem->Content, in.Content, in.Section, in.Mode);
    if (!merged) return botErrorToolResult(merged.error());
    if (!merged->changed) return jsonToolResult(rememberResult{.bot_id = id, .deduplicated = true});
    auto written = store_->WriteMemory(ctx, id, merged->content);
    if (!written) return botErrorToolResult(written.error());
    return jsonToolResult(rememberResult{.bot_id = written->BotID, .updated = true, .updated_at = written->UpdatedAt});
  }

 private:
  // An empty return lets the write go ahead; a result ends the call and becomes its answer.
  std::optional<tools::ToolResult> askUnlessOwnersFacts(const base::Context& ctx, const tools::ToolCall& call,
                                                        std::string_view content) const {
    if (OwnersOrdinaryFacts(judge_, content)) return std::nullopt;
    if (!call.Confirm) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: no user can confirm this memory entry in this run");
    }
    // The question shows a shortened entry, while the whole call input goes along with it.
    return call.Confirm(ctx, call.Input.view(),
                        "Add to this bot's long-term memory, which its later runs follow: " + ShownMemoryEntry(content));
  }

  const MemoryGuard allowed_;
  const std::shared_ptr<Store> store_;
  const RunCallerContext caller_;
  const MemoryEntryJudge judge_;
};

// The headings, in English and Chinese, whose lines are taken from a summary. The list is built on
// first use and shared afterwards.
const std::vector<std::string>& distillSections() {
  static const std::vector<std::string> names = {"Goal", "Key decisions", "Key context", "目标", "关键决策", "关键上下文"};
  return names;
}
// Words that pick a user's message as a highlight. They only select: the caller that writes the
// highlights into the memory without the owner judges each one first.
constexpr std::string_view kDistillKeywords[] = {
    "记住", "约定", "规范", "要求", "以后", "一直", "默认", "不要", "必须", "目标", "项目", "仓库",
    "路径", "remember", "always", "never", "prefer", "convention", "constraint", "goal", "repo", "project", "path"};

}  // namespace

// Each line is judged by itself, so one accepted line cannot carry another along. Without a judge,
// or without any line, the answer is no; the check for emptiness is needed because all_of is true
// for an empty range.
bool OwnersOrdinaryFacts(const MemoryEntryJudge& judge, std::string_view content) {
  const std::vector<std::string> entries = formatMemoryBulletLines(content);
  return judge && !entries.empty() && std::all_of(entries.begin(), entries.end(), [&](const std::string& e) {
    return judge(std::string_view(e).substr(2));  // past the bullet
  });
}

// The limit counts bytes without the ellipsis, and shorter entries are returned whole apart from
// trimming.
std::string ShownMemoryEntry(std::string_view content) {
  constexpr std::size_t kShownEntryBytes = 400;
  std::string shown(base::TrimSpace(content));
  if (shown.size() > kShownEntryBytes) {
    // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at 399,
    // the byte at 400 is one of them and the cut moves back to 399.
    std::size_t cut = kShownEntryBytes;  // at the start of a character
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "\u2026";
  }
  return shown;
}

tools::ToolPtr NewRememberTool(std::shared_ptr<Store> store, RunCallerContext caller, MemoryGuard guard,
                               MemoryEntryJudge judge) {
  return std::make_shared<botRememberTool>(std::move(guard), std::move(store), std::move(caller), std::move(judge));
}

// ---- distillation ----

void extractCompactionSections(std::string_view summary, const std::vector<std::string>& names,
                               const std::function<void(std::string_view)>& emit) {
  // Names are compared trimmed and in lower case, so "## Key Decisions" matches "Key decisions".
  std::set<std::string, std::less<>> wanted;
  for (const auto& n : names) wanted.insert(base::ToLower(base::TrimSpace(n)));
  bool on = false;
  for (const auto& raw : splitLines(normalizeNewlines(summary))) {
    std::string_view t = base::TrimSpace(raw);
    if (t.starts_with("## ")) {
      std::string name = base::ToLower(base::TrimSpace(t.substr(3)));
      // Each H2 line switches collecting on or off, so text before the first one is skipped.
      // Deeper headings do not switch it and are emitted like other lines.
      on = !name.empty() && wanted.contains(name);
      continue;
    }
    if (on && !t.empty()) emit(t);
  }
}

// Returns the first non-blank line whole, without cutting at the end of a sentence; blank text
// gives an empty string.
std::string firstMeaningfulSentence(std::string_view text) {
  for (const auto& l : splitLines(normalizeNewlines(text))) {
    if (!base::TrimSpace(l).empty()) return trimmed(l);
  }
  return trimmed(text);
}

// Prefers lines from the summary's known sections and turns to the user's own messages only when
// those gave nothing. The result holds at most six distinct lines.
std::vector<std::string> DistillSessionHighlights(std::string_view summary,
                                                  const std::vector<session::StoredSessionRecord>& records) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view cand) {
    std::string c = collapseWhitespace(stripMarkers(base::TrimSpace(cand)));
    if (c.empty() || base::RuneCount(c) < 6) return;
    // Lengths are counted in characters, so a cut cannot split one. A line of 221 characters keeps
    // its first 217 and gains an ellipsis, 218 at most after trimming.
    if (base::RuneCount(c) > 220) {
      std::string cut;
      std::string_view rest = c;
      for (int i = 0; i < 217 && !rest.empty(); ++i) {
        auto d = base::DecodeRune(rest);
        cut.append(rest.substr(0, d.width));
        rest.remove_prefix(d.width);
      }
      c = trimmed(cut) + "…";
    }
    // The key is taken after shortening, so two long lines with the same first 217 characters
    // count as one.
    std::string key = base::ToLower(c);
    if (!seen.insert(key).second) return;
    out.push_back(std::move(c));
  };
  if (!base::TrimSpace(summary).empty()) extractCompactionSections(summary, distillSections(), add);
  // Lines that add turned away do not count: a summary with nothing but very short lines still
  // leads to the keyword search.
  const bool from_summary = !out.empty();
  std::vector<std::string> users;
  for (const auto& rec : records) {
    auto m = extractSearchableMessageText(rec.message.view());
    if (m.role == "user" && !base::TrimSpace(m.text).empty()) users.push_back(trimmed(m.text));
  }
  // A session without any user text yields nothing, even if its summary gave highlights.
  if (users.empty()) return {};
  if (!from_summary) {
    for (const auto& u : users) {
      // Counts the lines accepted and not the messages tried, since add may drop some.
      if (out.size() >= 5) break;
      const std::string lower = base::ToLower(u);
      bool hit = false;
      for (std::string_view k : kDistillKeywords) {
        if (lower.find(k) != std::string::npos) {
          hit = true;
          break;
        }
      }
      // The keyword may stand anywhere in the message, but what is added is its first non-blank
      // line.
      if (hit) add(firstMeaningfulSentence(u));
    }
    // With no keyword hit, the opening line of the first message stands in, but only if the user
    // wrote at least twice.
    if (out.empty() && users.size() >= 2) add(firstMeaningfulSentence(users.front()));
  }
  // The summary path has no limit of its own, so the cap is applied here and keeps the earliest
  // lines.
  if (out.size() > 6) out.resize(6);
  return out;
}

// Answers true only after a write. A missing store, no usable line or nothing new gives false
// without an error.
base::Result<bool> MergeDistilledHighlights(const base::Context& ctx, Store* store, std::string_view bot_id,
                                            const std::vector<std::string>& highlights, base::SysTime at) {
  if (!store || highlights.empty()) return false;
  // A default-constructed time stands for the current one.
  if (at == base::SysTime{}) at = std::chrono::system_clock::now();
  // The first ten characters of an RFC 3339 time are its date.
  const std::string date = base::FormatRFC3339(at).substr(0, 10);
  std::vector<std::string> lines;
  for (const auto& h : highlights) {
    std::string t = trimmed(h);
    // The date becomes part of the line's key, so the same highlight is dropped when repeated on
    // one day but added again on another.
    if (!t.empty()) lines.push_back("- [" + date + "] " + t);
  }
  if (lines.empty()) return false;
  const std::string id = trimmed(bot_id);
  // The same lock the bot__remember tool takes, so the two cannot interleave between read and
  // write.
  auto lock = lockBotMemory(id);
  auto mem = store->ReadMemory(ctx, id);
  if (!mem) return Unexpected(mem.error());
  auto merged = MergeMemoryContent(mem->Content, joinLines(lines), kHighlightsSection, "append");
  if (!merged) return Unexpected(merged.error());
  if (!merged->changed) return false;
  auto written = store->WriteMemory(ctx, id, merged->content);
  if (!written) return Unexpected(written.error());
  return true;
}

}  // namespace molvek::bot
