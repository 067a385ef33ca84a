// The native sub-agent runner of local mode: a parent run's sub_agent tool hands a task to a
// child agent that runs in this process. A synchronous child (RunSync) is assembled and run to
// its end on the tool call's task and answers its final reply; an asynchronous child
// (StartAsync) runs as a chat run of its own child session, watched in the engine's background
// group until it ends, and reports to the sub-agent registry.
//
//   SubAgentRunner runner(&engine);
//   auto [reply, err] = runner.RunSync(ctx, {.ParentSessionID = "s1", .Task = "Count the files"});
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agenthost/services.h"
#include "internal/base/context.h"

namespace molvek::engine {

class Engine;

// What the runner knows about a child's parent run.
struct resolvedParentContext {
  boost::json::object parentParams;
  bool hasParent = false;
  std::string cwd, workspace, sessionsDir, botID, agentID;
  std::string runtimeScope = "auto";
};

class SubAgentRunner {
 public:
  explicit SubAgentRunner(Engine* e) : eng_(e) {}

  // (reply, error text): exactly one is non-empty.
  std::pair<std::string, std::string> RunSync(const base::Context& ctx, const agenthost::NativeSubAgentSyncRequest& r);
  // (start result, error text); returns once the child's run has started or was refused.
  std::pair<boost::json::object, std::string> StartAsync(const base::Context& ctx, const std::string& dispatch_key,
                                                         const agenthost::SubAgentStartRequest& r);

  resolvedParentContext resolveParentContext(const base::Context& ctx, std::string_view parent_session,
                                             std::string_view agent_override) const;
  // The child inherits the parent session's boundary; it is told never to ask only when its
  // parent would not ask either.
  void applyChildPolicy(std::string_view parent_session, std::string_view child_session, std::string_view cwd) const;
  void clearChildApprovalPolicy(std::string_view child_session) const;

 private:
  struct childIdentity;
  struct syncChild;
  struct asyncChild;

  void writeChildSessionMeta(const childIdentity& c, std::string_view status, std::string_view last_message,
                             std::int64_t created_ms, std::int64_t updated_ms, bool preserve_created_at) const;
  boost::json::object terminalConversationPatch(const childIdentity& c, std::string_view status, std::int64_t start_ms,
                                                std::int64_t finish_ms, bool preserve_created_at) const;
  boost::json::object eventPayload(const childIdentity& c, std::string_view parent_request) const;
  void publishSubAgentStarted(const childIdentity& c, std::string_view parent_request, bool followup,
                              std::string_view task, std::int64_t started_ms) const;
  void publishSubAgentFinished(const childIdentity& c, std::string_view parent_request, std::string_view status,
                               std::string_view error, std::int64_t finished_ms) const;
  void publishEvent(std::string_view event, const boost::json::object& payload) const;
  void watch(const base::Context& bg, std::shared_ptr<asyncChild> child) const;

  Engine* eng_;
};

// White space collapsed to single blanks, cut to 200 code points.
std::string summarizeSubAgentText(std::string_view text);
boost::json::object buildSubAgentSourceMap(std::string_view direction, std::string_view parent_session,
                                           std::string_view child_id, std::string_view name, std::string_view mode);
bool parentHasProviderCredentials(const boost::json::object& params);

}  // namespace molvek::engine
