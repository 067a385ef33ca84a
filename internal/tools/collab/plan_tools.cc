/*
 * Parses whole-plan updates and folds them into one current plan per session, with replaced plans
 * archived under rising generation numbers. The update and show tools hold only a session id; the
 * folds sit in one process-wide table that is locked for a whole tool call. An update goes through
 * parsePlanInput, then planFold::apply, then the rendering of text and details. The same apply
 * serves the stored history: ExtractPlanUpdates picks the inputs of successful calls and
 * FoldPlanState replays them, so live and rebuilt plans follow the same rules.
 */
#include "internal/tools/collab/plan_tools.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

// Splits at whitespace and joins with single blanks, so a line break in the input cannot break the
// one-line layout of renderPlan. Blank text becomes empty.
std::string planOneLine(std::string_view s) { return base::JoinStrings(base::Fields(s), " "); }

bool ValidStatus(std::string_view s) { return s == "todo" || s == "doing" || s == "done" || s == "skipped"; }

struct parsedPlan {
  plan p;
  // Set when the input itself gave a non-blank title, as opposed to one that apply carries over
  // from the current plan.
  bool explicitTitle = false;
};

// The first failure is the one reported, in a fixed order: unknown keys, then steps, then title,
// then now. Nothing outside the result is touched, so a refusal has no side effect.
base::Result<parsedPlan> parsePlanInput(std::string_view input) {
  const std::string_view trimmed = base::TrimSpace(input);
  auto members = trimmed.starts_with('{') ? JSONObject(trimmed) : std::nullopt;
  if (!members) return base::Unexpected("plan input must be an object");
  for (const auto& [key, raw] : *members) {
    if (key != "title" && key != "steps" && key != "now") return base::Unexpected("unknown field: " + key);
  }
  std::optional<JSONValue> steps;
  // A missing key, null and any other type that is not an array end in the same message.
  if (auto it = members->find("steps"); it != members->end()) {
    if (auto v = DecodeJSONValue(it->second); v && v->IsList()) steps = std::move(*v);
  }
  if (!steps) return base::Unexpected("steps must be an array");
  const JSONList& list = *steps->AsList();
  if (list.empty()) return base::Unexpected("a plan needs at least one step");
  if (list.size() > kPlanMaxSteps) return base::Unexpected(fmt::format("a plan has at most {} steps", kPlanMaxSteps));
  parsedPlan out;
  // Number of the step that is doing, counted from 1 as in the messages; 0 means none yet.
  std::size_t doing = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::size_t n = i + 1;
    const JSONMap* step = list[i].AsMap();
    if (step == nullptr) return base::Unexpected(fmt::format("step {} must be an object", n));
    for (const auto& [key, value] : *step) {
      if (key != "text" && key != "status") return base::Unexpected(fmt::format("step {}: unknown field: {}", n, key));
    }
    // A missing or non-string text is treated as empty, so it is refused as having no text.
    const JSONValue* text_v = step->contains("text") ? &step->find("text")->second : nullptr;
    const std::string* raw_text = text_v != nullptr ? text_v->AsString() : nullptr;
    std::string text = planOneLine(raw_text != nullptr ? *raw_text : "");
    if (text.empty()) return base::Unexpected(fmt::format("step {} has no text", n));
    // Counts characters, not bytes, and only after whitespace is collapsed.
    if (base::RuneCount(text) > kPlanMaxStepText) {
      return base::Unexpected(fmt::format("step {} text has at most {} characters", n, kPlanMaxStepText));
    }
    const JSONValue* status_v = step->contains("status") ? &step->find("status")->second : nullptr;
    const std::string* status = status_v != nullptr ? status_v->AsString() : nullptr;
    if (status == nullptr || !ValidStatus(*status)) {
      return base::Unexpected(fmt::format("step {}: status must be todo, doing, done or skipped", n));
    }
    if (*status == "doing") {
      if (doing != 0) {
        return base::Unexpected(fmt::format("only one step can be doing at a time (steps {} and {} are doing)", doing, n));
      }
      doing = n;
    }
    out.p.Steps.push_back(planStep{.Text = std::move(text), .Status = *status});
  }
  if (auto it = members->find("title"); it != members->end()) {
    auto title = RawString(it->second);
    if (!title) return base::Unexpected("title must be a string");
    out.p.Title = planOneLine(*title);
    if (base::RuneCount(out.p.Title) > kPlanMaxTitle) {
      return base::Unexpected(fmt::format("title has at most {} characters", kPlanMaxTitle));
    }
    out.explicitTitle = !out.p.Title.empty();
  }
  if (auto it = members->find("now"); it != members->end()) {
    auto now = RawString(it->second);
    if (!now) return base::Unexpected("now must be a string");
    std::string line = planOneLine(*now);
    if (base::RuneCount(line) > kPlanMaxNow) return base::Unexpected(fmt::format("now has at most {} characters", kPlanMaxNow));
    // A blank line leaves Now unset rather than empty, so renderPlan prints no "Now:" line for it.
    if (!line.empty()) out.p.Now = std::move(line);
  }
  return out;
}

// Skipped counts as finished. A plan without steps would too, but the parser lets none through.
bool Finished(const plan& p) {
  for (const planStep& s : p.Steps) {
    if (s.Status != "done" && s.Status != "skipped") return false;
  }
  return true;
}

// Compares the exact title, case included, and the step texts in order; statuses and Now are
// ignored.
bool SameTexts(const plan& a, const plan& b) {
  if (a.Title != b.Title || a.Steps.size() != b.Steps.size()) return false;
  for (std::size_t i = 0; i < a.Steps.size(); ++i) {
    if (a.Steps[i].Text != b.Steps[i].Text) return false;
  }
  return true;
}

planToolDetails planDetails(const plan& p, bool exists, std::int64_t generation) {
  return planToolDetails{.Plan = p, .Exists = exists, .Counts = countPlan(p), .Generation = generation};
}

// Every plan tool call of the process runs under one lock, from the lookup to the result.
struct planFolds {
  struct entry {
    planFold fold;
    // The tick of the last Get or Find. Ticks do not repeat, so there is one least recently used
    // entry.
    std::uint64_t used = 0;
  };
  // Taken by the callers, not by Get or Find. What these return must not be used after unlocking:
  // another session's Get may erase the entry.
  std::mutex mu;
  std::map<std::string, entry, std::less<>> by_session;
  std::uint64_t tick = 0;

  // The session's fold, created (and the least recently used one dropped when full) if missing.
  planFold& Get(const std::string& session_id) {
    auto it = by_session.find(session_id);
    if (it == by_session.end()) {
      // Evicting before inserting keeps the table within kPlanMaxFolds and the new entry from
      // being its own victim. The linear scan runs only when a new session meets a full table.
      if (by_session.size() >= kPlanMaxFolds) {
        auto oldest = by_session.begin();
        for (auto e = by_session.begin(); e != by_session.end(); ++e) {
          if (e->second.used < oldest->second.used) oldest = e;
        }
        by_session.erase(oldest);
      }
      it = by_session.emplace(session_id, entry{}).first;
    }
    it->second.used = ++tick;
    return it->second.fold;
  }
  // Unlike Get, this creates no entry, so showing a plan cannot evict another; it still counts as
  // a use.
  const planFold* Find(std::string_view session_id) {
    auto it = by_session.find(session_id);
    if (it == by_session.end()) return nullptr;
    it->second.used = ++tick;
    return &it->second.fold;
  }
};

// The language runs a local static's initializer once even when first calls race, so all callers
// share one table and one mutex.
planFolds& Folds() {
  static planFolds* folds = new planFolds;  // lives as long as the process
  return *folds;
}

ToolResult PlanResult(std::string_view lead, const plan& p, std::int64_t generation) {
  return TextResult(fmt::format("{} ({}):\n\n{}", lead, planSummary(p), renderPlan(p)))
      .WithDetails(planDetails(p, true, generation));
}

class PlanUpdateTool : public Tool {
 public:
  explicit PlanUpdateTool(std::string session_id) : sessionID_(std::move(session_id)) {}
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    planFolds& folds = Folds();
    std::lock_guard lock(folds.mu);
    // Get runs before the input is parsed, so a refused first call leaves an empty fold.
    planFold& fold = folds.Get(sessionID_);
    auto saved = fold.apply(call.Input.str());
    if (!saved) return ErrorResult(saved.error().Message());
    return PlanResult("Plan saved", *saved, fold.generation());
  }
  ToolSpec Spec() const override { return BuiltinSpec("plan__update"); }
  bool Builtin() const override { return true; }

 private:
  std::string sessionID_;
};

class PlanShowTool : public Tool {
 public:
  explicit PlanShowTool(std::string session_id) : sessionID_(std::move(session_id)) {}
  ExecuteResult Execute(const base::Context&, const ToolCall&) override {
    planFolds& folds = Folds();
    std::lock_guard lock(folds.mu);
    const planFold* fold = folds.Find(sessionID_);
    // A fold without a plan is one whose updates were all refused; it reads the same as no fold.
    if (fold != nullptr && fold->current()) return PlanResult("Current plan", *fold->current(), fold->generation());
    return TextResult("No plan in this conversation yet.").WithDetails(planDetails(plan{}, false, 0));
  }
  ToolSpec Spec() const override { return BuiltinSpec("plan__show"); }
  bool Builtin() const override { return true; }

 private:
  std::string sessionID_;
};

// One shape for tool calls and tool results. Fields that a block lacks keep their defaults, so a
// result without is_error counts as successful.
struct historyBlock {
  std::string Type;
  std::string ID;
  std::string Name;
  base::RawJSON Input;
  std::string ToolUseID;
  bool IsError = false;
};

struct historyMessage {
  std::string Role;
  // Kept raw since content may be a plain string instead of a list of blocks; ExtractPlanUpdates
  // passes over such messages.
  base::RawJSON Content;
};

}  // namespace
}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::historyBlock> {
  using T = molvek::tools::historyBlock;
  static constexpr std::string_view kName = "block";
  static constexpr auto kFields =
      std::make_tuple(JsonField("type", &T::Type), JsonField("id", &T::ID), JsonField("name", &T::Name),
                      JsonField("input", &T::Input), JsonField("tool_use_id", &T::ToolUseID),
                      JsonField("is_error", &T::IsError));
};

template <>
struct molvek::base::JsonFields<molvek::tools::historyMessage> {
  using T = molvek::tools::historyMessage;
  static constexpr std::string_view kName = "message";
  static constexpr auto kFields = std::make_tuple(JsonField("role", &T::Role), JsonField("content", &T::Content));
};

namespace molvek::tools {

// Builds the next plan aside and assigns it last, so a parse failure leaves the fold as it was.
// The plan is replaced whole: steps or a now line missing from the update are gone, while a
// missing or blank title is carried over.
base::Result<plan> planFold::apply(std::string_view input) {
  auto parsed = parsePlanInput(input);
  if (!parsed) return std::unexpected(parsed.error());
  plan next = std::move(parsed->p);
  if (next.Title.empty() && current_) next.Title = current_->Title;
  bool startsNew = false;
  if (current_) {
    // A new plan starts when the title changes beyond case, or when a finished plan is followed by
    // anything but the same title and texts. "Goal" to "GOAL" stays one plan while a step is open
    // but starts another once all are finished; an open plan may change its steps freely.
    startsNew = (parsed->explicitTitle && base::ToLower(current_->Title) != base::ToLower(next.Title)) ||
                (Finished(*current_) && !SameTexts(*current_, next));
  }
  if (startsNew) {
    // Dropping the oldest first keeps the archive within kPlanMaxArchived. The snapshot must take
    // generation_ and current_ before both are replaced below.
    if (archived_.size() >= kPlanMaxArchived) archived_.erase(archived_.begin());
    archived_.push_back(planSnapshot{.Generation = generation_, .Plan = *current_, .Counts = countPlan(*current_)});
    ++generation_;
  } else if (!current_) {
    generation_ = 1;
  }
  current_ = next;
  return next;
}

planCounts countPlan(const plan& p) {
  planCounts c;
  for (const planStep& s : p.Steps) {
    if (s.Status == "todo") ++c.Todo;
    if (s.Status == "doing") ++c.Doing;
    if (s.Status == "done") ++c.Done;
    if (s.Status == "skipped") ++c.Skipped;
  }
  return c;
}

std::string renderPlan(const plan& p) {
  // The "Plan" heading is for display only; the title in the details stays empty.
  std::string out = fmt::format("# {}\n\n", p.Title.empty() ? "Plan" : p.Title);
  if (p.Now) out += fmt::format("Now: {}\n\n", *p.Now);
  for (const planStep& s : p.Steps) {
    const char* marker = s.Status == "doing" ? ">" : s.Status == "done" ? "x" : s.Status == "skipped" ? "-" : " ";
    out += fmt::format("- [{}] {}\n", marker, s.Text);
  }
  return out;
}

std::string planSummary(const plan& p) {
  const planCounts c = countPlan(p);
  // Skipped steps stay in the total: one done and one skipped read "1 of 2 steps done, 1 skipped".
  std::string out = fmt::format("{} of {} steps done", c.Done, p.Steps.size());
  if (c.Doing > 0) out += fmt::format(", {} doing", c.Doing);
  if (c.Skipped > 0) out += fmt::format(", {} skipped", c.Skipped);
  return out;
}

ToolPtr NewPlanUpdateTool(const std::string& session_id) { return std::make_shared<PlanUpdateTool>(session_id); }
ToolPtr NewPlanShowTool(const std::string& session_id) { return std::make_shared<PlanShowTool>(session_id); }

// Two passes, since a call's result comes in a later message: the first collects the ids of
// successful results, the second keeps the matching calls in order. One success is enough, even if
// the same id also has an error.
std::vector<base::RawJSON> ExtractPlanUpdates(const std::vector<base::RawJSON>& messages) {
  // Each message is decoded where a pass looks at it, not all kept decoded at once: a long
  // history costs the updates it holds, not a second copy of itself.
  const auto blocksOf = [&](std::string_view role, const auto& visit) {
    for (const base::RawJSON& raw : messages) {
      auto m = base::FromJSON<historyMessage>(raw.str());
      if (!m || m->Role != role) continue;
      auto list = base::FromJSON<std::vector<historyBlock>>(m->Content.str());
      if (!list) continue;
      for (historyBlock& b : *list) visit(b);
    }
  };
  std::set<std::string, std::less<>> succeeded;
  blocksOf("user", [&](historyBlock& b) {
    if (b.Type == "tool_result" && !b.IsError) succeeded.insert(std::move(b.ToolUseID));
  });
  std::vector<base::RawJSON> out;
  blocksOf("assistant", [&](historyBlock& b) {
    if (b.Type == "tool_use" && b.Name == "plan__update" && succeeded.contains(b.ID)) out.push_back(std::move(b.Input));
  });
  return out;
}

planState FoldPlanState(const std::vector<base::RawJSON>& updates) {
  planFold fold;
  // A refused update leaves the fold unchanged, so dropping its result is the same as skipping it.
  for (const base::RawJSON& u : updates) (void)fold.apply(u.str());
  planState out{.Current = std::nullopt, .Archived = fold.archived()};
  if (fold.current()) {
    out.Current = planSnapshot{.Generation = fold.generation(), .Plan = *fold.current(), .Counts = countPlan(*fold.current())};
  }
  return out;
}

void resetPlanFoldsForTesting() {
  planFolds& folds = Folds();
  std::lock_guard lock(folds.mu);
  // tick keeps counting; only the order of its values matters.
  folds.by_session.clear();
}

std::size_t planFoldCount() {
  planFolds& folds = Folds();
  std::lock_guard lock(folds.mu);
  return folds.by_session.size();
}

}  // namespace molvek::tools
