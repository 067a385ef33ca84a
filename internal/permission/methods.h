// The permission methods a client uses to answer and hold questions, change approval
// policies and sandbox settings, bind sessions and grant session approvals. None streams and
// none is cancellable.
//
//   for (const PermissionMethod& m : PermissionMethods(runtime)) register(m.Name, m.Handle);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/runtime.h"
#include "internal/protocol/envelope.h"

namespace molvek::permission {

struct PermissionMethod {
  std::string_view Name;
  // ctx carries the caller's callback scope: answers and holds are taken only from the
  // principal whose run asked.
  std::function<protocol::Response(const base::Context&, const protocol::Request&)> Handle;
};

// permission.respond, set_hold, set_session_approval_policy, set_sandbox_settings,
// bind_session_policy and grant_session, in that order.
std::vector<PermissionMethod> PermissionMethods(std::shared_ptr<const Runtime> runtime);

struct EvaluationCheckResult {
  std::string decision;
  std::string command;
  bool destructive = false;
};

// The fixed allow-list check of evaluation runs.
EvaluationCheckResult CheckEvaluationPermission(std::string_view tool, const ToolInput& input);

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::EvaluationCheckResult> {
  using T = molvek::permission::EvaluationCheckResult;
  static constexpr std::string_view kName = "EvaluationCheckResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("decision", &T::decision), JsonField("command", &T::command, kOmitEmpty),
                      JsonField("destructive", &T::destructive));
};
