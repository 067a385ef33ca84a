#include "internal/assembly/handler.h"

#include "internal/base/ids.h"

namespace molvek::assembly {

base::Error RunError(std::int64_t code, std::string message) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<RunErrorDetail>(code));
}

Handler::Handler(HandlerOptions options) : opts_(std::move(options)) {}

protocol::Response Handler::HandleAgentRun(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, true, false).Response;
}

protocol::Response Handler::HandleAgentStart(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, true, true).Response;
}

Handler::ChatAnswer Handler::HandleAgentChat(const base::Context& ctx, const protocol::Request& req, EventSink* sink) {
  return executeRun(ctx, req, sink, false, false);
}

Handler::ChatAnswer Handler::executeRun(const base::Context&, const protocol::Request& req, EventSink*, bool, bool) {
  return {protocol::ErrorResponse(req.ID, protocol::ErrInternal, "agent runs are not available"), false};
}

std::unique_ptr<Handler> NewHandler(HandlerOptions options) { return std::make_unique<Handler>(std::move(options)); }

}  // namespace molvek::assembly
