// The chat host bridge: the three functions through which the chat run manager reaches the
// run machinery, each one Dispatch of an envelope method (agent.run, agent.steer,
// tool.respond), and the stream sink that carries an agent.run's events into its chat run
// while the run lasts and onto the process-event bus afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chat/manager.h"
#include "internal/engine/method.h"

namespace molvek::engine {

class Engine;

// The sink of one chat run's agent.run call. Until runAfter starts, events become frames of
// the run (those that carry another request's id through the owned emitter); from then on
// they are published as process events with the run id as their id.
class chatStreamSink final : public StreamSink, public AfterResponseSink {
 public:
  chatStreamSink(chat::EmitFunc emit, std::optional<chat::OwnedEmitFunc> emit_owned, std::string run_id,
                 std::function<void(std::string_view)> publish_line);

  base::Status SendEvent(std::string_view event, const RawJSON& data) override;
  base::Status SendRawEventLine(std::string_view line) override;
  void AfterResponse(std::function<void()> fn) override;
  // Switches to publishing, then runs the registered functions in order until none is left
  // (functions may register more).
  void runAfter();

 private:
  chat::EmitFunc emit_;
  std::optional<chat::OwnedEmitFunc> emitOwned_;
  std::string runID_;
  std::function<void(std::string_view)> publishLine_;
  std::atomic<bool> post_{false};
  std::mutex afterMu_;
  std::vector<std::function<void()>> after_;
};

// An event's data as plain JSON values; empty data (no value) and undecodable data give null.
boost::json::value jsonWireValue(const RawJSON& data);
// The agent.run result without its messages and run_messages; empty when nothing else is
// left or the result is not an object.
chat::AgentResultMap agentResultPassthrough(const RawJSON& result);

chat::RunExecutor chatRunExecutor(Engine& engine);
chat::SteerHandler chatSteerHandler(Engine& engine);
chat::ToolResultHandler chatToolResultHandler(Engine& engine);

}  // namespace molvek::engine
