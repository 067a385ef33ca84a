// What run assembly adds to a headless run: the per-tool time-out of a run entry, the run
// policy of the kernel's headless loop and the loop's set-up.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/kernel/headless.h"
#include "internal/provider/config.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct AssembleOptions;

inline constexpr std::string_view kToolTimedOut = "Tool execution timed out";

// `tool_timeout_ms`: nothing for blank or null, else an integer from 1 to 3600000 (a JSON
// number or a string holding one) as milliseconds.
base::Result<std::optional<std::chrono::milliseconds>> parseHeadlessToolTimeout(std::string_view raw);

// Each tool bounded by the time-out: a call still running when it passes is cancelled and
// answered with kToolTimedOut (a host failure); its late outcome is dropped.
std::vector<tools::ToolPtr> wrapWithToolTimeout(std::vector<tools::ToolPtr> list, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<base::TaskGroup> late_calls = nullptr);

// The run policy of `run_policy`, with its `finalizer_max_tokens`.
base::Result<kernel::RunPolicy> headlessRunPolicy(const RawParamMap& raw);

// An empty, openai or openai_compatible provider type (case, blanks and - for _ aside).
bool openAIProviderTypeAlias(std::string_view provider_type);

// The headless loop of a headless process's own runs (not stateless, child or hosted runs);
// marks the provider headless and may set its protocol to auto.
base::Result<std::optional<kernel::HeadlessOptions>> setupHeadlessLoop(const AssembleOptions& opts,
                                                                       const RunRequestWire& wire,
                                                                       const RawParamMap& raw, bool hosted,
                                                                       provider::Config& provider_cfg);

}  // namespace molvek::assembly
