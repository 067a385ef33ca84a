// Memory learning of one run: its settings read from the request, the run's learning object
// and its memory_propose tool, the extraction model a request may bring, and the capture when
// the run has ended, either into the result object or after the terminal reply with the
// memory_capture_pending and memory_capture_finished events.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto learning, setupRunLearning({.raw = &raw, .memory = m, ...}));
//   if (learning && learning->rl) tools.Add(newProposeTool(learning->rl));
//   ...run...
//   learning->finish(ctx, outcome, result);         // or scheduleAsync(...)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"
#include "internal/tools/tool.h"

namespace molvek::memory {
class Manager;
class RunLearning;
}  // namespace molvek::memory

namespace molvek::assembly {

class EventSink;
class AfterResponseSink;
struct contextSetup;

// What the capture takes of a finished run.
struct captureInput {
  std::string outcome;                 // completed, cancelled or failed
  std::vector<std::string> assistant;  // per assistant message, its texts joined by "\n"
};
captureInput newCaptureInput(const kernel::RunOutcome& outcome);

// The learning keys of a run's result object; absent ones are left out.
struct learningResultKeys {
  base::RawJSON memoryLearning;
  std::optional<std::string> memoryLearningError;
  std::optional<std::int64_t> memoryLearningElapsedMS;
};

using goBackgroundFunc = std::function<bool(std::function<void(const base::Context&)>)>;

struct runLearning {
  std::shared_ptr<memory::RunLearning> rl;  // none without a context frame
  bool enabled = true;
  bool noFrame = false;
  bool async = false;

  // The capture response, or none and the capture's safe error code.
  std::pair<base::RawJSON, std::string> capture(const base::Context& ctx, const captureInput& in) const;
  // The synchronous capture into the result's learning keys.
  void finish(const base::Context& ctx, const kernel::RunOutcome& outcome, learningResultKeys& into) const;
  // memory_capture_pending now, the capture after the reply (on a background task of go, so
  // that closing the engine cancels it), then memory_capture_finished and release.
  void scheduleAsync(const base::Context& ctx, EventSink* sink, AfterResponseSink& after,
                     const kernel::RunOutcome& outcome, std::function<void()> release, goBackgroundFunc go) const;
};

struct runLearningInput {
  const RawParamMap* raw = nullptr;
  bool stateless = false;
  std::shared_ptr<memory::Manager> memory;
  const contextSetup* context = nullptr;
  std::string requestID;
  std::shared_ptr<provider::Streamer> streamer;
};

// None when learning is off or there is no memory manager; a RunError (-2) for bad settings.
base::Result<std::optional<runLearning>> setupRunLearning(const runLearningInput& in);

// The owner's turn as the learning reads it.
struct memoryLearningInput {
  std::optional<std::string> CurrentUserMessage;
  std::vector<std::string> RecentUserMessages;
  std::vector<std::string> CurrentProjectKeys;
};
base::Result<std::optional<memoryLearningInput>> parseMemoryLearningInput(std::string_view raw);

// The extraction model a request brings: one plain completion per call, with its codes.
struct learningModel {
  provider::Config cfg;
  std::shared_ptr<provider::Streamer> streamer;
  base::Result<std::string> complete(const base::Context& ctx, std::string_view prompt, std::uint32_t max_tokens) const;
};

// The model tool memory_propose over the run's learning.
tools::ToolPtr newProposeTool(std::shared_ptr<memory::RunLearning> rl);

}  // namespace molvek::assembly
