// The plan tools: plan__update writes a session's whole plan (title, steps with their status,
// an optional "now" line) and plan__show reads it back. The live plans are kept in process
// memory per session; the durable record is the session history, from which
// ExtractPlanUpdates and FoldPlanState rebuild the same state.
//
//   ToolPtr update = NewPlanUpdateTool("s1");
//   update->Execute(ctx, {.Input = base::RawJSON(R"({"title":"Ship","steps":[{"text":"a","status":"doing"}]})")});
//   // Plan saved (0 of 1 steps done, 1 doing):\n\n# Ship\n\n- [>] a\n
//   planState state = FoldPlanState(ExtractPlanUpdates(history));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::size_t kPlanMaxSteps = 50;
inline constexpr std::size_t kPlanMaxStepText = 300;
// Archived plans a conversation keeps; older ones are dropped, so a run that starts plan after
// plan holds a bounded fold and `plan.state` answers a bounded body.
inline constexpr std::size_t kPlanMaxArchived = 50;
inline constexpr std::size_t kPlanMaxTitle = 200;
inline constexpr std::size_t kPlanMaxNow = 300;
// Live folds kept in memory; the least recently used is dropped beyond this, since plan.state
// rebuilds any plan from the stored history.
inline constexpr std::size_t kPlanMaxFolds = 4096;

struct planStep {
  std::string Text;
  std::string Status;
};

struct plan {
  std::string Title;
  std::optional<std::string> Now;
  std::vector<planStep> Steps;
};

struct planCounts {
  std::int64_t Todo = 0;
  std::int64_t Doing = 0;
  std::int64_t Done = 0;
  std::int64_t Skipped = 0;
};

struct planSnapshot {
  std::int64_t Generation = 0;
  plan Plan;
  planCounts Counts;
};

struct planState {
  std::optional<planSnapshot> Current;
  std::vector<planSnapshot> Archived;
};

struct planToolDetails {
  plan Plan;
  bool Exists = false;
  planCounts Counts;
  std::int64_t Generation = 0;
};

// The plan of one conversation as a sequence of whole-plan updates folds it.
class planFold {
 public:
  // Parses and applies one update; the fold is unchanged on failure.
  base::Result<plan> apply(std::string_view input);
  const std::optional<plan>& current() const { return current_; }
  std::int64_t generation() const { return generation_; }
  const std::vector<planSnapshot>& archived() const { return archived_; }

 private:
  std::optional<plan> current_;
  std::int64_t generation_ = 0;
  std::vector<planSnapshot> archived_;
};

planCounts countPlan(const plan& p);
std::string renderPlan(const plan& p);
std::string planSummary(const plan& p);

ToolPtr NewPlanUpdateTool(const std::string& session_id);
ToolPtr NewPlanShowTool(const std::string& session_id);

// The raw inputs of the plan__update calls whose result was stored as successful, in call order.
std::vector<base::RawJSON> ExtractPlanUpdates(const std::vector<base::RawJSON>& messages);
// The state that applying the updates in order gives; updates that do not parse are skipped.
planState FoldPlanState(const std::vector<base::RawJSON>& updates);

// For tests: forget every live fold.
void resetPlanFoldsForTesting();
std::size_t planFoldCount();

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::planStep> {
  using T = molvek::tools::planStep;
  static constexpr std::string_view kName = "planStep";
  static constexpr auto kFields = std::make_tuple(JsonField("text", &T::Text), JsonField("status", &T::Status));
};

template <>
struct molvek::base::JsonFields<molvek::tools::plan> {
  using T = molvek::tools::plan;
  static constexpr std::string_view kName = "plan";
  static constexpr auto kFields = std::make_tuple(JsonField("title", &T::Title), JsonField("now", &T::Now, kOmitEmpty),
                                                  JsonField("steps", &T::Steps));
};

template <>
struct molvek::base::JsonFields<molvek::tools::planCounts> {
  using T = molvek::tools::planCounts;
  static constexpr std::string_view kName = "planCounts";
  static constexpr auto kFields = std::make_tuple(JsonField("todo", &T::Todo), JsonField("doing", &T::Doing),
                                                  JsonField("done", &T::Done), JsonField("skipped", &T::Skipped));
};

template <>
struct molvek::base::JsonFields<molvek::tools::planSnapshot> {
  using T = molvek::tools::planSnapshot;
  static constexpr std::string_view kName = "planSnapshot";
  static constexpr auto kFields = std::make_tuple(JsonField("generation", &T::Generation), JsonField("plan", &T::Plan),
                                                  JsonField("counts", &T::Counts));
};

template <>
struct molvek::base::JsonFields<molvek::tools::planState> {
  using T = molvek::tools::planState;
  static constexpr std::string_view kName = "planState";
  static constexpr auto kFields = std::make_tuple(JsonField("current", &T::Current), JsonField("archived", &T::Archived));
};

template <>
struct molvek::base::JsonFields<molvek::tools::planToolDetails> {
  using T = molvek::tools::planToolDetails;
  static constexpr std::string_view kName = "planToolDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("plan", &T::Plan), JsonField("exists", &T::Exists),
                                                  JsonField("counts", &T::Counts), JsonField("generation", &T::Generation));
};
