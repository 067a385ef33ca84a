/*
 * Checks gateway replies and builds the errors that account operations return. A failed request
 * first becomes an error carrying status, message and a network flag; mapGatewayError then turns
 * it into one with a stable code and an HTTP status, keeping the first as its cause. The two
 * sentinel errors are single static objects, since callers compare them by identity.
 */
#include "internal/auth/gateway.h"

namespace molvek::auth {

const base::Error& ErrUnauthenticated() {
  static const base::Error e("unauthenticated");
  return e;
}

const base::Error& ErrUnavailable() {
  static const base::Error e("auth_unavailable");
  return e;
}

base::Status gatewayAuthPayload::validate() const {
  if (accessToken.empty()) return base::Unexpected("missing accessToken in auth payload");
  if (sessionToken.empty()) return base::Unexpected("missing sessionToken in auth payload");
  // The user may come at the top level or inside sessionContext; one id is enough.
  if (user.id.empty() && !(sessionContext && !sessionContext->user.id.empty())) {
    return base::Unexpected("missing user in auth payload");
  }
  return base::OkStatus();
}

base::Error gatewayRequestError(int status, std::string message, bool network) {
  auto d = std::make_shared<gatewayRequestErrorDetail>();
  d->Status = status;
  d->Message = message;
  d->Network = network;
  std::string text = message.empty() ? "HTTP " + std::to_string(status) : std::move(message);
  return base::Error(std::move(text)).WithDetail(std::move(d));
}

const gatewayRequestErrorDetail* AsGatewayRequestError(const base::Error& err) {
  return base::As<gatewayRequestErrorDetail>(err);
}

base::Error MakeError(std::string code, std::string message, int status, std::optional<base::Error> cause) {
  std::string text = !message.empty() ? message : !code.empty() ? code : cause ? cause->Message() : "auth error";
  auto d = std::make_shared<ErrorDetail>();
  d->Code = code;
  d->Status = status;
  base::Error e(std::move(text), code);
  if (cause) e = e.WithCause(*cause);
  return e.WithDetail(std::move(d));
}

const ErrorDetail* AsError(const base::Error& err) { return base::As<ErrorDetail>(err); }

base::Error mapGatewayError(const base::Error& err) {
  const auto* g = AsGatewayRequestError(err);
  if (g == nullptr) return err;
  std::string code = g->Network ? "AUTH_GATEWAY_NETWORK_ERROR" : "AUTH_GATEWAY_ERROR";
  int status = 502;
  // Only a real HTTP error status passes through. A 200 whose envelope says ok false, or a
  // transport failure with status 0, is answered as 502.
  if (!g->Network && g->Status >= 400 && g->Status <= 599) status = g->Status;
  std::string message = g->Message.empty() ? code : g->Message;
  return MakeError(std::move(code), std::move(message), status, err);
}

}  // namespace molvek::auth
