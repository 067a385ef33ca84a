// Projecting a plan onto the default board of a scope: one card per step, matched by the
// step's key on later projections.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/board/store.h"

namespace molvek::board {

// One step as it arrives in a request; both fields are plain text here, with no check on the
// status at this level.
struct PlanStepInput {
  std::string Text;
  std::string Status;
};

struct ProjectFromPlanRequest {
  ScopeQuery Query;
  std::string Title;  // accepted, not used
  std::vector<PlanStepInput> Steps;
};

struct ProjectFromPlanResult {
  std::string Scope;
  // The board:: qualifier is needed because the member has the same name as its type, which would
  // otherwise change meaning inside the struct.
  board::ScopeInfo ScopeInfo;
  board::Board Board;
  int CreatedCount = 0;
  int UpdatedCount = 0;
};

// Failures come back inside the Result, so check it before reading the board or the counts.
base::Result<ProjectFromPlanResult> ProjectFromPlan(Store& store, const base::Context& ctx,
                                                    const ProjectFromPlanRequest& req);

}  // namespace molvek::board

// The specialization sits outside molvek::board because it must be declared in a namespace that
// encloses molvek::base.
template <>
struct molvek::base::JsonFields<molvek::board::PlanStepInput> {
  using S = molvek::board::PlanStepInput;
  static constexpr std::string_view kName = "PlanStepInput";
  static constexpr auto kFields = std::make_tuple(JsonField("text", &S::Text), JsonField("status", &S::Status));
};
template <>
struct molvek::base::JsonFields<molvek::board::ProjectFromPlanResult> {
  using R = molvek::board::ProjectFromPlanResult;
  static constexpr std::string_view kName = "ProjectFromPlanResult";
  // The quoted keys are the JSON contract; renaming a member leaves them unchanged.
  static constexpr auto kFields =
      std::make_tuple(JsonField("scope", &R::Scope), JsonField("scope_info", &R::ScopeInfo),
                      JsonField("board", &R::Board), JsonField("created_count", &R::CreatedCount),
                      JsonField("updated_count", &R::UpdatedCount));
};
