/*
 * Adapts handlers from the tools namespace to the engine's method table: the wrappers drop the
 * stream sink, and the provisioning answer also gets the principal taken from the call's context.
 */
#include "internal/engine/methods/local_exec_methods.h"

#include "internal/engine/engine.h"
#include "internal/tools/exec_world.h"
#include "internal/tools/media/ocr_tool.h"

namespace molvek::engine {

void RegisterLocalExecutionMethods(Engine& engine) {
  for (tools::ToolMethod& m : tools::OCRMethods()) {
    // Handle is moved out of m into the closure, so the loop needs a non-const reference and
    // m.Handle must not be used afterwards.
    engine.Register({.Name = std::string(m.Name),
                     .Streaming = m.Streaming,
                     .Cancellable = m.Cancellable,
                     .Handler = [handle = std::move(m.Handle)](const base::Context& ctx, const protocol::Request& req,
                                                               StreamSink&) { return handle(ctx, req); }});
  }
}

void RegisterExecWorldMethods(Engine& engine) {
  engine.Register({.Name = std::string(tools::kExecWorldProvisionRespondMethod),
                   .Handler = [](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                     return tools::HandleExecWorldProvisionRespond(req, CallbackScopeFrom(ctx).Principal);
                   }});
}

}  // namespace molvek::engine
