// The built-in methods the engine answers itself, and the families it passes to its managers.
#include <vector>

#include "internal/engine/engine.h"

namespace molvek::engine {
namespace {

struct StatusReport {
  std::string runtime;
  std::string core_version;
  std::string mode;
  std::string data_dir;
  std::vector<std::string> transports;
  std::vector<std::string> native_methods;
};

}  // namespace
}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::StatusReport> {
  using T = molvek::engine::StatusReport;
  static constexpr std::string_view kName = "engine.StatusReport";
  static constexpr auto kFields =
      std::make_tuple(JsonField("runtime", &T::runtime), JsonField("core_version", &T::core_version),
                      JsonField("mode", &T::mode), JsonField("data_dir", &T::data_dir, kOmitEmpty),
                      JsonField("transports", &T::transports), JsonField("native_methods", &T::native_methods));
};

namespace molvek::engine {

void Engine::RegisterBuiltins() {
  Register({.Name = "ping", .Handler = [](const base::Context&, const protocol::Request& req, StreamSink&) {
              return protocol::OKResponse(req.ID, std::string("pong"));
            }});
  Register({.Name = "version", .Handler = [this](const base::Context&, const protocol::Request& req, StreamSink&) {
              return protocol::OKResponse(req.ID, version_);
            }});
  Register({.Name = "core.status", .Handler = [this](const base::Context&, const protocol::Request& req, StreamSink&) {
              StatusReport r{.runtime = "quenlo",
                             .core_version = version_,
                             .mode = mode_,
                             .data_dir = data_dir_,
                             .transports = {"stdio", "http"},
                             .native_methods = NativeMethodNames()};
              return protocol::OKResponse(req.ID, r);
            }});
}

void Engine::RegisterSessionMethods() {
  for (const session::Manager::MethodEntry& m : session::Manager::Methods()) {
    auto handler = m.handler;
    std::weak_ptr<session::Manager> weak = session_mgr_;
    Register({.Name = std::string(m.name),
              .Cancellable = m.cancellable,
              .Handler = [weak, handler](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                auto mgr = weak.lock();
                if (!mgr) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "session manager unavailable");
                return session::ToResponse(req.ID, ((*mgr).*handler)(ctx, req.Params));
              }});
  }
}

}  // namespace molvek::engine
