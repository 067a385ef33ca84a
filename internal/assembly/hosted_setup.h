// Whether a run is hosted, and the hosted run's execution world and tool set.
//
//   MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<hostedRun> hosted, setupHostedRun(raw, wire, child_run));
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/assembly/hosted_run.h"
#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/tools/hosted/orvy_sandbox.h"

namespace molvek::assembly {

// The remote sandbox a hosted run's shell and file tools go to.
using execWorldSpec = tools::OrvySandboxConfig;

// None for an empty, null or local world.
base::Result<std::optional<execWorldSpec>> parseExecWorld(std::string_view raw);

// The string elements of an array and true; an empty set and false for anything else.
std::pair<std::set<std::string, std::less<>>, bool> stringSet(const RawJSON* raw);
std::pair<std::vector<std::string>, bool> parseToolOrder(const RawJSON* raw);

// None unless the run asks for a hosted provider without a provider of its own and is no
// child run; only then are the hosted parameters read.
base::Result<std::shared_ptr<hostedRun>> setupHostedRun(const RawParamMap& raw, const RunRequestWire& wire,
                                                        bool child_run);

// The hosted core tools before admission: the remote sandbox's (events through emit), then the
// gateway tools, keyed by hostedWebRunKey of the caller's principal and the run's ids.
std::vector<tools::ToolPtr> hostedCoreTools(hostedRun& run, std::string_view principal, std::string_view session_id,
                                            std::string_view request_id, tools::ProvisionEventEmitter emit);

// The principal of the caller, one NUL byte, and the first non-empty of the three ids.
std::string hostedWebRunKey(std::string_view principal, std::string_view session_id, std::string_view request_id,
                            std::string_view hosted_session_id);

}  // namespace molvek::assembly
