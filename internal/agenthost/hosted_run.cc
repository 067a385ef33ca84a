/*
 * Turns one JSON-RPC style request into a kernel run and its result into a response.
 * HandleHostedRun decodes and checks the whole input first, so a refusal happens before any
 * context, tool or model call exists. It then builds callback tools and RunParams whose closures
 * share an execution id table and an error slot, and blocks in ExecuteRun. The kernel calls back
 * into hostedExecution::Answer, which builds the response that is returned. Failures while sending
 * events cancel the run's context instead of being returned.
 */
#include "internal/agenthost/hosted_run.h"

#include <re2/re2.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agenthost/hosted_capabilities.h"
#include "internal/agenthost/hosted_messages.h"
#include "internal/agenthost/hosted_provider_error.h"
#include "internal/base/json_canonical.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/kernel/run_execution.h"
#include "internal/provider/driver.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {

namespace {

struct hostedProvider {
  std::string BaseURL;
  std::string Authorization;
  std::string Model;
  std::string RequestID;
};

// InputSchema stays raw here because hostedToolSchema has to tell an absent or null schema from a
// real one and re-encodes the text itself.
struct hostedToolIn {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;
  bool Write = false;
};

struct hostedRunRequest {
  std::string Protocol;
  std::string SystemPrompt;
  std::vector<HostedMessage> Messages;
  hostedProvider Provider;
  std::vector<hostedToolIn> Tools;
};

// A tool after validation: Name is trimmed, well formed and unique within the request, and Schema
// is the re-encoded text.
struct hostedToolSpec {
  std::string Name;
  std::string Description;
  std::string Schema;
  bool Write = false;
};

// The answer: error and provider_error are null when absent, new_messages null when empty.
struct hostedRunAnswer {
  std::optional<std::string> Error;
  std::optional<std::vector<HostedMessage>> NewMessages;
  std::string Protocol;
  std::optional<std::string> ProviderError;
};

}  // namespace
}  // namespace molvek::agenthost

namespace molvek::base {

// These specializations must stand in the template's namespace and come before the first FromJSON
// or ToJSON that uses them. The record types sit in an unnamed namespace but can still be named
// through agenthost:: within this translation unit.
template <>
struct JsonFields<agenthost::hostedProvider> {
  using T = agenthost::hostedProvider;
  static constexpr std::string_view kName = "hostedProvider";
  static constexpr auto kFields =
      std::make_tuple(JsonField("base_url", &T::BaseURL), JsonField("authorization", &T::Authorization),
                      JsonField("model", &T::Model), JsonField("request_id", &T::RequestID));
};

template <>
struct JsonFields<agenthost::hostedToolIn> {
  using T = agenthost::hostedToolIn;
  static constexpr std::string_view kName = "hostedToolIn";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("description", &T::Description),
                      JsonField("input_schema", &T::InputSchema), JsonField("write", &T::Write));
};

template <>
struct JsonFields<agenthost::hostedRunRequest> {
  using T = agenthost::hostedRunRequest;
  static constexpr std::string_view kName = "hostedRunRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("protocol", &T::Protocol), JsonField("system_prompt", &T::SystemPrompt),
      JsonField("messages", &T::Messages), JsonField("provider", &T::Provider), JsonField("tools", &T::Tools));
};

template <>
struct JsonFields<agenthost::hostedRunAnswer> {
  using T = agenthost::hostedRunAnswer;
  static constexpr std::string_view kName = "hostedRunAnswer";
  static constexpr auto kFields =
      std::make_tuple(JsonField("error", &T::Error), JsonField("new_messages", &T::NewMessages),
                      JsonField("protocol", &T::Protocol), JsonField("provider_error", &T::ProviderError));
};

}  // namespace molvek::base

namespace molvek::agenthost {

namespace {

// A function-local static compiles the pattern once, on first use, and its initialization is
// thread-safe.
const re2::RE2& hostedToolNamePattern() {
  static const re2::RE2 re("^[a-zA-Z0-9_.-]+$");
  return re;
}

// All or nothing: one bad name refuses the whole list. Names are trimmed before every check, so
// "a" and " a " count as duplicates.
base::Result<std::vector<hostedToolSpec>> validateHostedTools(const std::vector<hostedToolIn>& in) {
  std::vector<hostedToolSpec> out;
  std::set<std::string, std::less<>> seen;
  for (const hostedToolIn& t : in) {
    std::string name(base::TrimSpace(t.Name));
    // The insert comes last so that the cheaper checks have already passed. The length limit
    // counts bytes: 128 is accepted, 129 is refused.
    if (name.empty() || name.size() > kHostedMaxToolName ||
        !re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), hostedToolNamePattern()) ||
        !seen.insert(name).second) {
      return std::unexpected(base::Error("invalid or duplicate host tool name"));
    }
    out.push_back({std::move(name), t.Description, hostedToolSchema(t.InputSchema), t.Write});
  }
  return out;
}

}  // namespace

std::string hostedToolSchema(const base::RawJSON& raw) {
  std::string_view text = base::TrimSpace(raw.view());
  if (text.empty() || text == "null") return R"({"type":"object"})";
  // Canonical form first, then compaction with escaping turned on. For example
  // {"z":{"b":1.50,"a":[1e2]}} becomes {"z":{"a":[100],"b":1.5}}. If the compaction fails, the
  // canonical text is used unescaped.
  base::RawJSON canonical = base::CanonicalJSON(text);
  auto escaped = base::CompactJSON(canonical.view(), true);
  return escaped.has_value() ? *escaped : canonical.str();
}

namespace {

protocol::Response refuse(const protocol::Request& req, std::string msg) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(msg));
}

// A hosted run as one kind of the executor's runs: nothing of it is kept, recorded or published
// here; its answer carries the messages it added and the provider's error, and its context ends
// with the reason it finished.
struct hostedExecution final : kernel::RunExecution {
  // Both are references, so the request and the slot must outlive this object. HandleHostedRun
  // keeps them alive across ExecuteRun.
  const protocol::Request& req;
  providerErrorSlot& slot;
  // Filled by Answer and moved out by HandleHostedRun once ExecuteRun returns.
  protocol::Response response;

  hostedExecution(const protocol::Request& req, providerErrorSlot& slot) : req(req), slot(slot) {}

  void Answer(kernel::RunScope& run, kernel::RunResult& result) override {
    hostedRunAnswer answer;
    answer.Protocol = std::string(kHostedProtocol);
    std::string error_message;
    // The outcome's own message wins; Err is used when there is no outcome or its message is
    // empty.
    if (result.Outcome) error_message = result.Outcome->ErrorMessage;
    if (error_message.empty() && result.Err) error_message = result.Err->Message();
    // Storing the message before reading the slot lets a status named only in the final error
    // reach provider_error. A message without a status leaves the slot as it was.
    if (!error_message.empty()) slot.set(base::Error(error_message));
    answer.ProviderError = slot.get();
    // A failure with a status is answered with its public text in both fields: "HTTP 503
    // overloaded" becomes "Provider request failed (HTTP 503)". Without one, error carries the
    // message itself and provider_error stays null.
    if (!error_message.empty()) answer.Error = answer.ProviderError ? *answer.ProviderError : error_message;
    if (result.Outcome) {
      auto added = hostedOutputMessages(result.Outcome->RunMessages);
      if (!added.empty()) answer.NewMessages = std::move(added);
    }
    // This happens on success too, so whatever still waits on the run's context is told to stop.
    run.Cancel()(base::Error("hosted run finished"));
    // A failed run is still an OK response; the failure is in the answer's fields.
    response = protocol::OKResponse(req.ID, answer);
  }
};

}  // namespace

protocol::Response HandleHostedRun(const base::Context& ctx, EventSink* sink, const HostedRunDeps& deps,
                                   const protocol::Request& req) {
  if (!req.ID || base::TrimSpace(*req.ID).empty()) return refuse(req, "run id required");
  std::string_view params = base::TrimSpace(req.Params.view());
  hostedRunRequest in;
  if (params.empty() || params == "null") return refuse(req, "invalid hosted run");
  // The memory allowed for parsing grows with the size of the text, so a short document that
  // expands into very many values can still be refused.
  if (base::Status st = base::FromJSON(params, in, base::MessageParseBound(params.size())); !st) {
    // A run refused for the memory its input would take names the bound it was read within.
    if (base::As<base::JsonMemoryBoundError>(st.error()) != nullptr) {
      return refuse(req, "invalid hosted run: " + st.error().Message());
    }
    return refuse(req, "invalid hosted run");
  }
  // Compared exactly, with no trimming or case folding: " orvy.hosted/v1" is refused.
  if (in.Protocol != kHostedProtocol) return refuse(req, "unsupported hosted protocol");
  // Both limits are inclusive: 256 tools and a prompt of 1,048,576 bytes pass, one more of either
  // is refused.
  if (in.Tools.size() > kHostedMaxTools || in.SystemPrompt.size() > kHostedMaxSystemPrompt) {
    return refuse(req, "hosted input limit exceeded");
  }
  auto specs = validateHostedTools(in.Tools);
  if (!specs.has_value()) return refuse(req, specs.error().Message());
  auto messages = hostedInputMessages(in.Messages);
  if (!messages.has_value()) return refuse(req, messages.error().Message());

  // The kernel gets the trimmed id, while responses echo the id as it was sent.
  const std::string run_id(base::TrimSpace(*req.ID));
  // A child context: the caller's cancellation reaches the run, but cancelling the run leaves the
  // caller's context alone.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Held by shared_ptr because the tools' lookups and the Emit closure each keep a copy and must
  // see the same table.
  auto executions = std::make_shared<hostedRunExecutions>();
  auto slot = std::make_shared<providerErrorSlot>();
  // A sink that fails ends the run, with the sink's error as the cause. The tools get the status
  // back as well.
  auto send = [sink, cancel](std::string_view event, const base::RawJSON& data) -> base::Status {
    if (sink == nullptr) return base::OkStatus();
    base::Status st = sink->SendEvent(event, data);
    if (!st.has_value()) cancel(st.error());
    return st;
  };

  // A host's replies must land in the very broker the tools wait on, so a host that answers tool
  // calls passes its own. A fresh one is known to this run's tools alone.
  std::shared_ptr<tools::MailboxBroker> mailbox = deps.Mailbox ? deps.Mailbox : std::make_shared<tools::MailboxBroker>();
  std::vector<tools::ToolPtr> host_tools;
  for (hostedToolSpec& s : *specs) {
    tools::ToolSpec spec;
    spec.Name = std::move(s.Name);
    spec.Description = std::move(s.Description);
    spec.InputSchema = base::RawJSON(std::move(s.Schema));
    spec.Write = s.Write;
    // The host declares only whether a tool writes, so a tool without that flag is labelled
    // "unknown" rather than harmless.
    spec.SideEffect = s.Write ? "write" : "unknown";
    host_tools.push_back(tools::NewCallbackTool({
        .Spec = std::move(spec),
        .Broker = mailbox,
        .Emit = send,
        .DispatchLookup = [executions](std::string_view call_id) { return executions->get(std::string(call_id)); },
    }));
  }

  kernel::RunParams p;
  p.RequestID = run_id;
  p.SystemPrompt = in.SystemPrompt;
  p.Messages = std::move(*messages);
  p.Provider.BaseURL = std::string(base::TrimSpace(in.Provider.BaseURL));
  p.Provider.Authorization = std::string(base::TrimSpace(in.Provider.Authorization));
  p.Provider.Model = std::string(base::TrimSpace(in.Provider.Model));
  p.Provider.RequestID = std::string(base::TrimSpace(in.Provider.RequestID));
  p.Provider.APIProtocol = "auto";
  p.Provider.Headers["Authorization"] = p.Provider.Authorization;
  // The id is trimmed just above, so a request_id of " r9 " gives "proxy:r9".
  p.Provider.Headers["X-Molvek-Session-Id"] = "proxy:" + p.Provider.RequestID;
  std::shared_ptr<provider::Streamer> inner = deps.Streamer ? deps.Streamer : provider::NewDriver();
  // The wrapper shares the slot that Answer reads, which is how a provider failure seen during the
  // run gets into the answer.
  p.Streamer = std::make_shared<observedHostedStreamer>(std::move(inner), slot);
  p.Tools = std::move(host_tools);
  p.MaxTurns = kHostedMaxTurns;
  p.Retry = deps.Retry;
  // Ids are attached before encoding, so the host sees the same execution id in tool events and in
  // the tool's request. An event that must be dropped or can't be encoded cancels the run and is
  // not sent. The status of send is ignored because send has already cancelled on failure.
  p.Emit = [executions, send, cancel](std::string_view event, const kernel::EventValue& value) {
    auto [data, drop] = attachHostedToolExecutionID(executions.get(), event, value);
    if (drop) {
      cancel(base::Error("tool event out of order"));
      return;
    }
    auto json = base::ToJSON(data);
    if (!json.has_value()) {
      cancel(json.error());
      return;
    }
    (void)send(event, base::RawJSON::Compact(std::move(*json)));
  };

  hostedExecution run(req, *slot);
  std::function<void()> release;
  kernel::ExecuteRun(kernel::RunScope(run_ctx, cancel), p, release, run);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(run.response);
}

}  // namespace molvek::agenthost
