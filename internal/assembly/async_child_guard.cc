/*
 * Recognises a run request made for a sub-agent child and registers it with a function that
 * cancels it. The run must then use the guard's ctx, or the registry's cancel will not reach it,
 * and call end when it is over. notifyAsyncChildFinished records the real outcome, while end
 * supplies a failure only for a run that did not drain.
 */
#include "internal/assembly/async_child_guard.h"

#include "internal/base/json_reader.h"

namespace molvek::assembly {
namespace {

// A missing key and a value of another type both read as empty, so callers test only for empty.
std::string stringOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

asyncChildRunGuard attachAsyncChildRunGuard(const base::Context& ctx, std::string_view raw_params,
                                            const std::string& run_id,
                                            std::shared_ptr<agenthost::SubAgentRegistry> reg) {
  // Each early return hands this back: the caller's own context and no end function.
  asyncChildRunGuard g{.ctx = ctx};
  if (!reg) return g;
  auto v = base::ParseJSON(raw_params);
  if (!v || !v->is_object()) return g;
  const boost::json::object& params = v->as_object();
  const auto* pr = params.if_contains("parent_run");
  if (pr == nullptr || !pr->is_object()) return g;
  const boost::json::object& parent_run = pr->get_object();
  const std::string child_id = stringOf(parent_run, "child_id");
  const std::string parent_request = stringOf(parent_run, "parent_request_id");
  const std::string session_id = stringOf(params, "session_id");
  if (stringOf(parent_run, "kind") != "sub-agent" || child_id.empty() || parent_request.empty() || session_id.empty()) {
    return g;
  }
  const auto* managed = parent_run.if_contains("managed_completion");
  g.managedCompletion = managed != nullptr && managed->is_bool() && managed->get_bool();
  auto [child_ctx, cancel] = base::WithCancel(ctx);
  g.ctx = child_ctx;
  reg->BeginChildRun(parent_request, child_id, stringOf(parent_run, "session_id"), session_id, run_id,
                     [cancel] { cancel(); });
  // The captures are copies, and the shared pointer keeps the registry alive until end is gone.
  // The context is cancelled in every case, but a drained or managed child is not marked failed
  // here.
  g.end = [reg, cancel, session_id, run_id, managed = g.managedCompletion](bool drained) {
    cancel();
    if (!drained && !managed) {
      reg->MarkChildFinished(session_id, run_id, "failed", "Child agent.run ended before producing a terminal result.");
    }
  };
  return g;
}

void notifyAsyncChildFinished(agenthost::SubAgentRegistry* reg, const std::string& session_id,
                              const std::string& run_id, const kernel::RunOutcome& outcome) {
  if (reg == nullptr || session_id.empty()) return;
  // End reasons other than error and abort count as completed. An error keeps the last assistant
  // text and adds its message on a new line: "Half" and "timeout" give "Half\ntimeout".
  std::string status = "completed";
  std::string result = outcome.LastAssistantText;
  if (outcome.EndReason == kernel::kEndError) {
    status = "failed";
    if (!outcome.ErrorMessage.empty()) result += (result.empty() ? "" : "\n") + outcome.ErrorMessage;
  } else if (outcome.EndReason == kernel::kEndAborted) {
    status = "interrupted";
  }
  reg->MarkChildFinished(session_id, run_id, status, result);
}

}  // namespace molvek::assembly
