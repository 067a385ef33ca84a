// The engine's permission runtime: one per local process, gating the tools of every run and
// of tool.execute, and the permission methods that answer its questions.
#include <boost/json/value.hpp>

#include "internal/engine/engine.h"
#include "internal/permission/methods.h"
#include "internal/tools/sandbox/confinement.h"

namespace molvek::engine {
namespace {

// A command counts as confined only when this machine's sandbox really runs it so.
class CommandConfinement final : public permission::SandboxConfinement {
 public:
  bool RunsConfined(const permission::ConfinementQuery& q) const override {
    return tools::sandbox::CommandRunsConfined(text(q.Input, "execution_profile"), text(q.Input, "sandbox_mode"));
  }

 private:
  static std::string_view text(const permission::ToolInput& in, std::string_view key) {
    const boost::json::value* v = in.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  }
};

}  // namespace

void Engine::newPermissionRuntime() {
  // A headless process has nobody to answer a question: its questions are refused at once
  // rather than published to a host that cannot reply.
  permission::Emitter emit;
  if (!headless_ && !server_headless_) emit = [this](std::string_view line) { PublishProcessEvent(line); };
  policy_ = std::make_shared<permission::Runtime>(permission::NewRuntime(std::move(emit)));
  policy_->Policy->SetSandboxConfinement(std::make_shared<CommandConfinement>());
}

void Engine::RegisterPermissionMethods() {
  for (permission::PermissionMethod& m : permission::PermissionMethods(policy_)) {
    Register({.Name = std::string(m.Name),
              .Handler = [h = std::move(m.Handle)](const base::Context&, const protocol::Request& req, StreamSink&) {
                return h(req);
              }});
  }
}

}  // namespace molvek::engine
