/*
 * Turns failures into errors whose text is fit to show and whose typed detail callers can look up.
 * The classify functions share one walk along the cause chain, which keeps an existing connection
 * error and wraps other failures as kindOther. The kind then decides the text and code, and free
 * text is redacted when the message is built.
 */
#include "internal/mcp/errors.h"

#include <array>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/redact.h"
#include "internal/base/strings.h"

namespace molvek::mcp {
namespace {

// Returns the first link that itself carries a connectError, so text wrapped around it is dropped:
// "outer: " before an authorization error disappears. Without such a link, err becomes the cause,
// which keeps details such as rpcError reachable.
base::Error classifyWith(const base::Error& err, std::string_view prefix) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (dynamic_cast<const connectError*>(e->Detail()) != nullptr) return *e;
  }
  return newConnectError(kindOther, std::string(prefix) + err.Message(), err);
}

}  // namespace

std::string connectError::message() const {
  switch (kind) {
    case kindAuthChallenge:
    case kindInsufficientScope:
      return "MCP connection requires authorization";
    case kindRefreshFailed:
      return "MCP OAuth token refresh failed";
    case kindRefreshFailedTemporarily:
      return "MCP OAuth token refresh failed temporarily; stored credentials were kept";
    case kindOther:
      break;
  }
  // Only kindOther gets here; the other kinds have fixed texts and ignore msg.
  return redactSensitiveText(msg);
}

std::string connectError::errorCode() const {
  switch (kind) {
    case kindAuthChallenge:
    case kindInsufficientScope:
      return "MCP_AUTH_REQUIRED";
    case kindRefreshFailed:
      return "MCP_OAUTH_REFRESH_FAILED";
    case kindRefreshFailedTemporarily:
      return "MCP_OAUTH_TEMPORARY_REFRESH_FAILURE";
    case kindOther:
      break;
  }
  return "";
}

bool connectError::isBearerChallenge() const {
  // The kind is checked first, so a challenge stored with another kind never counts.
  if (!isAuthChallenge()) return false;
  const std::vector<std::string_view> words = base::Fields(challenge);
  return !words.empty() && base::EqualFold(words.front(), "bearer");
}

base::Error newConnectError(errKind kind, std::string msg, std::optional<base::Error> cause, std::string challenge) {
  auto detail = std::make_shared<connectError>();
  detail->kind = kind;
  detail->msg = std::move(msg);
  detail->challenge = std::move(challenge);
  // The text is taken before detail is moved away below; msg itself keeps the unredacted input.
  base::Error e(detail->message());
  if (cause) e = e.WithCause(*cause);
  return e.WithDetail(std::move(detail));
}

const connectError* asConnectError(const base::Error& err) { return base::As<connectError>(err); }

base::Error newRPCError(std::int64_t code, std::string message, std::string data) {
  auto detail = std::make_shared<rpcError>();
  detail->code = code;
  detail->message = std::move(message);
  detail->data = std::move(data);
  // Reads detail->message because the parameter has been moved from; data stays out of the text.
  base::Error e(base::Sprintf("Mcp error: %d: %s", code, detail->message));
  return e.WithDetail(std::move(detail));
}

const rpcError* asRPCError(const base::Error& err) { return base::As<rpcError>(err); }

base::Error classifyConnect(const base::Error& err) { return classifyWith(err, "MCP connection failed: "); }
base::Error classifyService(const base::Error& err) { return classifyWith(err, "MCP tools/call failed: "); }
base::Error classifyListing(const base::Error& err) { return classifyWith(err, kListingFailed); }

std::string spawnErrorText(const base::Error& err) {
  // "exec: "name": reason" and "fork/exec path: reason" both give the reason alone.
  if (err.Message().starts_with("exec: ") && err.Cause() != nullptr) return err.Cause()->Message();
  // A start folder that is not there is named, never taken for the program missing.
  if (err.Message().starts_with("chdir ")) return err.Message();
  // Comes after the chdir check, since an errno text alone would lose the folder's name.
  if (const int e = base::ErrnoOf(err); e != 0) return base::ErrnoText(e);
  return err.Message();
}

std::string redactSensitiveText(std::string_view input) { return base::RedactCredentials(input); }

}  // namespace molvek::mcp
