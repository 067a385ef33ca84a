/*
 * Hands a tool call to an outside host and blocks until the host answers. Execute picks an id and
 * one of three JSON payloads; announceAndWait then registers the id at the mailbox, emits the
 * event and waits on the registered queue. Registration has to come before the emit, because the
 * answer can arrive while the emit is still running. Once registered, an id must not outlive its
 * call: delivery ends it on success, and the code removes it itself after a failed emit or a
 * cancelled wait. In identity mode two ids travel together, the host's own and the one the mailbox
 * knows.
 */
#include "internal/tools/callback_tool.h"

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools {
namespace {

// Payload of hosted.tool_execute. Here execution_id is the mailbox id that the answer must name,
// and call_id is the id of the model's tool call.
struct HostedToolExecuteEvent {
  std::string execution_id;
  std::string call_id;
  std::string name;
  base::RawJSON input;
};

// The host-call forms list their keys in alphabetical order.
struct HostToolExecuteEvent {
  std::string name;
  base::RawJSON params;
  std::string request_id;
};

// Payload of identity mode, which carries three ids. execution_id is the one the host assigned and
// request_id the one registered at the mailbox, so an answer has to name request_id.
struct IdentityToolExecuteEvent {
  std::string call_id;
  std::string execution_id;
  std::string name;
  base::RawJSON params;
  std::string request_id;
};

}  // namespace
}  // namespace molvek::tools

// These specialisations stand outside the unnamed namespace because a template can be specialised
// only from a namespace that encloses it. They also have to come before Encode is first used with
// these types.
template <>
struct molvek::base::JsonFields<molvek::tools::HostedToolExecuteEvent> {
  using T = molvek::tools::HostedToolExecuteEvent;
  static constexpr std::string_view kName = "tools.HostedToolExecuteEvent";
  // The order of this tuple is the order of the keys in the output, which the tests compare as
  // exact text. Reordering it changes the announced bytes even though the struct stays the same.
  static constexpr auto kFields =
      std::make_tuple(JsonField("execution_id", &T::execution_id), JsonField("call_id", &T::call_id),
                      JsonField("name", &T::name), JsonField("input", &T::input));
};
template <>
struct molvek::base::JsonFields<molvek::tools::HostToolExecuteEvent> {
  using T = molvek::tools::HostToolExecuteEvent;
  static constexpr std::string_view kName = "tools.hostToolExecuteEvent";
  // call_id is not part of this form: the host sees only the name, the params and the request_id
  // to answer with.
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name), JsonField("params", &T::params),
                                                  JsonField("request_id", &T::request_id));
};
template <>
struct molvek::base::JsonFields<molvek::tools::IdentityToolExecuteEvent> {
  using T = molvek::tools::IdentityToolExecuteEvent;
  static constexpr std::string_view kName = "tools.identityToolExecuteEvent";
  static constexpr auto kFields =
      std::make_tuple(JsonField("call_id", &T::call_id), JsonField("execution_id", &T::execution_id),
                      JsonField("name", &T::name), JsonField("params", &T::params),
                      JsonField("request_id", &T::request_id));
};

namespace molvek::tools {
namespace {

// Serves both as the result text and as the error message of a closed mailbox, so the two stay
// equal.
constexpr const char* kClosedText = "callback mailbox closed";

// Replaces missing or blank input with an empty object, since an empty text could not stand as a
// JSON value inside the payload. For example " " becomes {}. Other input is passed on unchanged
// and unchecked; text that is not JSON fails later, in Encode.
base::RawJSON InputOf(const ToolCall& call) {
  if (base::TrimSpace(call.Input.view()).empty()) return base::RawJSON("{}");
  return call.Input;
}

// Returns a Result because the raw input is embedded in the event: input such as "{oops" makes the
// encoding fail, and announceAndWait turns that into an emit failure.
template <class T>
base::Result<std::string> Encode(const T& event) {
  return base::ToJSON(event, base::JsonWriteOptions{.escape_html = true});
}

}  // namespace

// Checks the set-up, settles the id, builds the payload and leaves registration and waiting to
// announceAndWait. Failures found before the wait come back as a failed result without an error;
// only an interrupted wait or a closed mailbox sets the error as well.
ExecuteResult CallbackTool::Execute(const base::Context& ctx, const ToolCall& call) {
  // Both are dereferenced or called further on without another check, so this test has to come
  // first.
  if (!o_.Broker || !o_.Emit) {
    return ErrorResult(base::Sprintf("callback tool %q requires active mailbox broker and event stream", o_.Spec.Name));
  }
  // Branches off before an id is chosen, because identity mode does not use the call's own
  // ExecutionID.
  if (o_.Identity) return executeWithIdentity(ctx, call);

  // The id is taken from the first source that has one: the call itself, then the host's lookup,
  // then a fresh id.
  std::string id = call.ExecutionID;
  // A lookup that finds nothing and one that returns an empty string are treated alike; both lead
  // to a fresh id.
  if (id.empty() && o_.DispatchLookup) id = o_.DispatchLookup(call.ID).value_or("");
  if (id.empty()) id = NextExecutionID();

  // The event name and the payload below are chosen by the same flag and have to stay matched,
  // since each name stands for its own set of keys.
  const std::string_view event = o_.HostRPC ? "tool.execute" : "hosted.tool_execute";
  base::Result<std::string> data =
      o_.HostRPC ? Encode(HostToolExecuteEvent{.name = o_.Spec.Name, .params = InputOf(call), .request_id = id})
                 : Encode(HostedToolExecuteEvent{
                       .execution_id = id, .call_id = call.ID, .name = o_.Spec.Name, .input = InputOf(call)});
  // The last argument is false, so a cancelled wait is reported as a plain cancellation and not as
  // unknown effects.
  return announceAndWait(ctx, id, event, std::move(data), false);
}

// Announces the call under the host's execution id but waits under a fresh mailbox id. The event
// is tool.execute whatever HostRPC says.
ExecuteResult CallbackTool::executeWithIdentity(const base::Context& ctx, const ToolCall& call) {
  const std::string identity = o_.DispatchLookup ? o_.DispatchLookup(call.ID).value_or("") : "";
  // There is no fallback to a fresh id here: the payload has to carry an id the host knows, so
  // without one the call fails before anything is registered or announced.
  if (identity.empty()) return ErrorResult("missing host dispatch identity");
  const std::string id = NextExecutionID();
  return announceAndWait(ctx, id, "tool.execute",
                         Encode(IdentityToolExecuteEvent{.call_id = call.ID,
                                                         .execution_id = identity,
                                                         .name = o_.Spec.Name,
                                                         .params = InputOf(call),
                                                         .request_id = id}),
                         true);
}

// Owns the life of one mailbox entry: register, emit, wait, and remove where no delivery has done
// so. identity changes only how a cancelled wait is reported.
ExecuteResult CallbackTool::announceAndWait(const base::Context& ctx, const std::string& id, std::string_view event,
                                            base::Result<std::string> data, bool identity) {
  // Comes before the emit so that an answer given during the announcement finds its entry. The
  // scope taken from ctx ties the entry to the run and principal of this call.
  auto queue = o_.Broker->RegisterScoped(id, CallbackScopeFrom(ctx));
  // Nothing is removed here. With a duplicate id the existing entry belongs to another call, and
  // removing it would cut off that call's answer.
  if (!queue) return ErrorResult(base::Sprintf("register callback mailbox: %v", queue.error()));

  // Input that is not JSON cannot be announced: it fails as the announcement would.
  base::Status sent =
      data ? o_.Emit(event, base::RawJSON(std::move(*data))) : base::Status(base::Unexpected(data.error()));
  if (!sent) {
    // No answer will be waited for, so the entry must go; left in place it would stay pending and
    // block the id for a later call.
    o_.Broker->Remove(id);
    return ErrorResult(base::Sprintf("emit %s failed: %v", event, sent.error()));
  }

  // Blocks until an answer arrives, the mailbox closes or ctx ends. The three cases are told apart
  // below in that order.
  auto got = (*queue)->Recv(ctx);
  // Needs no Remove, because the delivery has already taken the entry out of the mailbox.
  if (got) return std::move(*got);
  if (got.error() == base::ChanStatus::kClosed) return {ErrorResult(kClosedText), base::Error(kClosedText)};
  // What remains is the end of ctx. After this removal a late answer is refused instead of going
  // to a queue that nobody reads.
  o_.Broker->Remove(id);
  // Uses the context's own reason where it has one and falls back to a plain cancellation, so the
  // returned error is always set.
  const base::Error cause = ctx.Err().value_or(base::ErrCanceled());
  // An identity call may have had its effects at the host already.
  if (identity) return {UnknownResult("host tool interrupted; effects unknown"), cause};
  return {ErrorResult("Tool execution cancelled"), cause};
}

// Accepts the options as they are. A missing broker or emit function is reported only when the
// tool is executed.
std::shared_ptr<CallbackTool> NewCallbackTool(CallbackToolOptions options) {
  return std::make_shared<CallbackTool>(std::move(options));
}

}  // namespace molvek::tools
