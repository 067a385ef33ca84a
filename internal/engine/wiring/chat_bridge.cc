#include "internal/engine/wiring/chat_bridge.h"

#include <memory>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/engine/engine.h"

namespace molvek::engine {
namespace {

struct chatErrorRetry {
  std::string Reason;
};

// The members of an agent.run result that a chat run reads.
struct chatAgentRunResult {
  std::string SessionID;
  chat::MessageList Messages;
  chat::MessageList RunMessages;
  std::string EndReason;
  std::string Error;
  std::optional<chatErrorRetry> ErrorRetry;
  std::optional<chat::CompactionCheckpoint> CompactionCheckpoint;
};

struct chatSteerParams {
  std::string TargetID;
  std::string SteerID;
  std::string Prompt;
  std::optional<std::int64_t> ExpectedTurnID;
};

struct chatSteerResult {
  std::string Status;
};

struct chatToolRespondParams {
  std::string RequestID;
  std::optional<std::vector<chat::ContentBlock>> Content;  // null when there is none
  bool IsError = false;
  std::string Error;
};

protocol::Request chatRequest(std::optional<std::string> id, std::string method, RawJSON params) {
  protocol::Request req;
  req.ID = std::move(id);
  req.Method = std::move(method);
  req.Params = std::move(params);
  return req;
}

}  // namespace
}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::chatErrorRetry> {
  using T = molvek::engine::chatErrorRetry;
  static constexpr std::string_view kName = "chatErrorRetry";
  static constexpr auto kFields = std::make_tuple(JsonField("reason", &T::Reason));
};

template <>
struct molvek::base::JsonFields<molvek::engine::chatAgentRunResult> {
  using T = molvek::engine::chatAgentRunResult;
  static constexpr std::string_view kName = "chatAgentRunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("session_id", &T::SessionID), JsonField("messages", &T::Messages),
      JsonField("run_messages", &T::RunMessages), JsonField("end_reason", &T::EndReason),
      JsonField("error", &T::Error), JsonField("error_retry", &T::ErrorRetry),
      JsonField("compaction_checkpoint", &T::CompactionCheckpoint));
};

template <>
struct molvek::base::JsonFields<molvek::engine::chatSteerParams> {
  using T = molvek::engine::chatSteerParams;
  static constexpr std::string_view kName = "chatSteerParams";
  static constexpr auto kFields = std::make_tuple(JsonField("target_id", &T::TargetID),
                                                  JsonField("steer_id", &T::SteerID), JsonField("prompt", &T::Prompt),
                                                  JsonField("expected_turn_id", &T::ExpectedTurnID, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::engine::chatSteerResult> {
  using T = molvek::engine::chatSteerResult;
  static constexpr std::string_view kName = "chatSteerResult";
  static constexpr auto kFields = std::make_tuple(JsonField("status", &T::Status));
};

template <>
struct molvek::base::JsonFields<molvek::engine::chatToolRespondParams> {
  using T = molvek::engine::chatToolRespondParams;
  static constexpr std::string_view kName = "chatToolRespondParams";
  static constexpr auto kFields = std::make_tuple(
      JsonField("request_id", &T::RequestID), JsonField("content", &T::Content, kSortKeys),
      JsonField("is_error", &T::IsError), JsonField("error", &T::Error, kOmitEmpty));
};

namespace molvek::engine {

boost::json::value jsonWireValue(const RawJSON& data) {
  if (data.empty()) return nullptr;
  base::Result<boost::json::value> v = base::ParseJSON(data.view());
  return v ? std::move(*v) : boost::json::value();
}

chat::AgentResultMap agentResultPassthrough(const RawJSON& result) {
  if (result.empty()) return {};
  base::Result<chat::AgentResultMap> m = base::FromJSON<chat::AgentResultMap>(result.view());
  if (!m) return {};
  m->erase("messages");
  m->erase("run_messages");
  return std::move(*m);
}

chatStreamSink::chatStreamSink(chat::EmitFunc emit, std::optional<chat::OwnedEmitFunc> emit_owned, std::string run_id,
                               std::function<void(std::string_view)> publish_line)
    : emit_(std::move(emit)),
      emitOwned_(std::move(emit_owned)),
      runID_(std::move(run_id)),
      publishLine_(std::move(publish_line)) {}

base::Status chatStreamSink::SendEvent(std::string_view event, const RawJSON& data) {
  if (!post_.load(std::memory_order_acquire)) {
    if (emit_) emit_(event, jsonWireValue(data));
    return {};
  }
  if (!publishLine_) return {};
  auto line = protocol::MarshalEventLine(runID_, event, data.empty() ? RawJSON("null") : data);
  if (!line) return base::Unexpected(line.error());
  publishLine_(*line);
  return {};
}

base::Status chatStreamSink::SendRawEventLine(std::string_view line) {
  if (line.empty()) return {};
  if (post_.load(std::memory_order_acquire)) {
    if (publishLine_) publishLine_(line);
    return {};
  }
  base::Result<protocol::Event> ev = base::FromJSON<protocol::Event>(line);
  if (!ev || ev->Event.empty()) return {};  // a malformed line is dropped
  const boost::json::value data = jsonWireValue(ev->Data);
  if (ev->ID && !ev->ID->empty() && emitOwned_) {
    (*emitOwned_)(*ev->ID, ev->Event, data);
  } else if (emit_) {
    emit_(ev->Event, data);
  }
  return {};
}

void chatStreamSink::AfterResponse(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lock(afterMu_);
  after_.push_back(std::move(fn));
}

void chatStreamSink::runAfter() {
  post_.store(true, std::memory_order_release);
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(afterMu_);
      batch.swap(after_);
    }
    if (batch.empty()) return;
    for (std::function<void()>& fn : batch) fn();
  }
}

chat::RunExecutor chatRunExecutor(Engine& engine) {
  return [&engine](const base::Context& ctx, std::string_view run_id, const RawJSON& agent_params,
                   const chat::EmitFunc& emit) {
    const RawJSON params = agent_params.empty() ? RawJSON("{}") : agent_params;
    std::optional<chat::OwnedEmitFunc> owned;
    if (const chat::OwnedEmitFunc* fn = chat::OwnedEmitFrom(ctx)) owned = *fn;
    auto sink = std::make_shared<chatStreamSink>(emit, std::move(owned), std::string(run_id),
                                                 [&engine](std::string_view line) { engine.PublishProcessEvent(line); });
    chat::ExecutionOutcome out;
    out.Result.After = [sink] { sink->runAfter(); };

    // A bot's or a job's run carries whom it runs for to what it holds open.
    base::Context run_ctx = ctx;
    if (std::string holder = chat::RunHolderFrom(ctx); !holder.empty()) {
      CallbackScope scope = CallbackScopeFrom(ctx);
      scope.Holder = std::move(holder);
      run_ctx = WithCallbackScope(ctx, std::move(scope));
    }
    DispatchOutcome reply =
        engine.Dispatch(run_ctx, chatRequest(std::string(run_id), "agent.run", params), sink.get());
    const protocol::Response& resp = reply.Response;
    if (resp.Error) {
      if (chat::cancelledByCall(ctx)) {
        out.Result.EndReason = "aborted";
        out.Err = ctx.Err();
      } else {
        // An error answer, not a result: the run failed outside its loop, after whatever it
        // streamed (a turn that could not be stored). It ends failed.
        out.Result.EndReason = "error";
        out.Result.Error = resp.Error->Message;
        out.Result.PartialRecoveryBlocked = true;
        out.Err = base::Error(resp.Error->Message);
      }
      return out;
    }

    const std::string_view text = resp.Result.empty() ? std::string_view("null") : resp.Result.view();
    chatAgentRunResult result;
    if (base::Status st = base::FromJSON(text, result); !st) {
      out.Result.EndReason = "error";
      out.Result.Error = base::Sprintf("decode agent.run result: %v", st.error());
      out.Err = st.error();
      return out;
    }
    chat::AgentResultMap fields = base::FromJSON<chat::AgentResultMap>(text).value_or(chat::AgentResultMap{});
    auto run_messages = fields.find("run_messages");
    const bool has_turn_messages = run_messages != fields.end() && run_messages->second != "null";
    out.Result.SessionID = std::move(result.SessionID);
    out.Result.AgentResult = agentResultPassthrough(resp.Result);
    if (result.EndReason == "error" && !result.ErrorRetry) {
      const std::string message = result.Error.empty() ? "agent run ended with an error" : result.Error;
      out.Result.EndReason = "error";
      out.Result.Error = message;
      out.Err = base::Error(message);
      return out;
    }
    out.Result.Messages = std::move(result.Messages);
    out.Result.TurnMessages = std::move(result.RunMessages);
    out.Result.HasTurnMessages = has_turn_messages;
    out.Result.EndReason = std::move(result.EndReason);
    out.Result.Error = std::move(result.Error);
    if (result.ErrorRetry) out.Result.ErrorRetryReason = std::move(result.ErrorRetry->Reason);
    out.Result.CompactionCheckpoint = std::move(result.CompactionCheckpoint);
    return out;
  };
}

chat::SteerHandler chatSteerHandler(Engine& engine) {
  return [&engine](const base::Context& ctx, std::string_view run_id, std::string_view steer_id,
                   std::string_view prompt, std::optional<std::int64_t> expected_turn) -> base::Result<std::string> {
    chatSteerParams p{.TargetID = std::string(run_id),
                      .SteerID = std::string(steer_id),
                      .Prompt = std::string(prompt),
                      .ExpectedTurnID = expected_turn};
    MOLVEK_ASSIGN_OR_RETURN(std::string params, base::ToJSON(p));
    DispatchOutcome reply = engine.Dispatch(ctx, chatRequest(std::nullopt, "agent.steer", RawJSON(params)), nullptr);
    const protocol::Response& resp = reply.Response;
    if (resp.Error) {
      const base::Error& kind =
          resp.Error->Code == protocol::ErrConflict ? chat::ErrSteerConflict() : chat::ErrSteerRejected();
      return base::Unexpected(base::Errorf("%w: %s", kind, resp.Error->Message));
    }
    chatSteerResult result;
    if (!resp.Result.empty()) (void)base::FromJSON(resp.Result.view(), result);
    return result.Status.empty() ? std::string("queued") : std::move(result.Status);
  };
}

chat::ToolResultHandler chatToolResultHandler(Engine& engine) {
  return [&engine](const base::Context& ctx, const chat::ToolResultRequest& req) -> base::Status {
    chatToolRespondParams p{.RequestID = req.RequestID, .IsError = req.IsError, .Error = req.Error};
    if (!req.Content.empty()) p.Content = req.Content;
    MOLVEK_ASSIGN_OR_RETURN(std::string params, base::ToJSON(p));
    DispatchOutcome reply = engine.Dispatch(ctx, chatRequest(std::nullopt, "tool.respond", RawJSON(params)), nullptr);
    if (!reply.Response.Error) return {};
    const std::string& message = reply.Response.Error->Message;
    const std::string_view unknown = chat::ErrUnknownToolExecution().Message();
    if (message.starts_with(unknown)) {
      return base::Unexpected(base::Errorf("%w%s", chat::ErrUnknownToolExecution(), message.substr(unknown.size())));
    }
    return base::Unexpected(message);
  };
}

void Engine::newChatManager() {
  chat_mgr_ = chat::NewManager({.Executor = chatRunExecutor(*this),
                                .Steer = chatSteerHandler(*this),
                                .ToolResult = chatToolResultHandler(*this),
                                .OnFinished = on_chat_run_finished_,
                                .MaxRetained = chat::kDefaultMaxRetained});
}

}  // namespace molvek::engine
