// The plan.state method: the plan state of one stored session, rebuilt from its history.
//
//   protocol::Response r = HandlePlanState(ctx, req, [&](auto& ctx, auto& params, auto id) {
//     return mgr->LoadHistory(ctx, params, id);
//   });
//   // {"id":"1","result":{"current":{"generation":1,...},"archived":[]}}
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"

namespace molvek::tools {

// The session's messages, oldest first, from the store that the parameters choose.
using PlanHistoryLoader = std::function<base::Result<std::vector<base::RawJSON>>(
    const base::Context& ctx, const base::RawJSON& params, std::string_view session_id)>;

protocol::Response HandlePlanState(const base::Context& ctx, const protocol::Request& req, const PlanHistoryLoader& load);

// The session id of plan.state parameters, or the decoder's error text.
base::Result<std::string> parsePlanStateParams(std::string_view params);
// How a decoder names a raw value in its type errors: "string \"x\"", "sequence", "integer `5`".
std::string codecTypeDesc(std::string_view raw);

}  // namespace molvek::tools
