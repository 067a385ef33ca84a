// The python-runtime. family: answered at once on the caller's task, neither streaming nor
// cancellable; the prepare work runs on the runtime's own tasks.
#include "internal/engine/engine.h"
#include "internal/pythonruntime/methods.h"

namespace molvek::engine {

void Engine::RegisterPythonRuntimeMethods() {
  if (!python_runtime_) return;
  std::weak_ptr<pythonruntime::Runtime> weak = python_runtime_;
  for (std::string_view name : pythonruntime::kMethodNames) {
    Register({.Name = std::string(name),
              .Handler = [weak](const base::Context&, const protocol::Request& req, StreamSink&) {
                auto rt = weak.lock();
                if (!rt) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "python runtime unavailable");
                return pythonruntime::HandlePythonRuntime(*rt, req);
              }});
  }
}

}  // namespace molvek::engine
