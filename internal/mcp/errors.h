// Classified MCP errors. Every connection, listing and call failure reaches callers as an
// Error carrying a connectError detail, whose kind fixes the user-facing text and code;
// free-form texts pass through redactSensitiveText, so a server cannot make its credentials
// (or ours) appear in a message.
//
//   base::Error e = classifyConnect(err);
//   if (const connectError* ce = asConnectError(e); ce && ce->isBearerChallenge()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::mcp {

enum errKind : int {
  kindOther = 0,
  kindAuthChallenge = 1,
  kindInsufficientScope = 2,
  kindRefreshFailed = 3,
  kindRefreshFailedTemporarily = 4,
};

struct connectError final : base::ErrorDetail {
  errKind kind = kindOther;
  std::string challenge;  // WWW-Authenticate of the two challenge kinds
  std::string msg;

  std::string message() const;
  // "MCP_AUTH_REQUIRED" and the OAuth codes; empty for kindOther.
  std::string errorCode() const;
  bool isAuthChallenge() const { return kind == kindAuthChallenge || kind == kindInsufficientScope; }
  bool isBearerChallenge() const;
};

// An Error whose text is message() and whose cause (when given) is `cause`.
base::Error newConnectError(errKind kind, std::string msg, std::optional<base::Error> cause = std::nullopt,
                            std::string challenge = {});
// The connectError along the wrap chain, or nullptr.
const connectError* asConnectError(const base::Error& err);

// A JSON-RPC error response: "Mcp error: <code>: <message>".
struct rpcError final : base::ErrorDetail {
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON, empty when absent
};
base::Error newRPCError(std::int64_t code, std::string message, std::string data = {});
const rpcError* asRPCError(const base::Error& err);

// The error itself when it is or wraps a connection error (the wrapping one is returned), else
// a kindOther error "MCP connection failed: <text>" (or "MCP tools/call failed: <text>", or
// "MCP tools/list failed: <text>" for a listing: each failure names the step that failed).
inline constexpr std::string_view kListingFailed = "MCP tools/list failed: ";
base::Error classifyConnect(const base::Error& err);
base::Error classifyService(const base::Error& err);
base::Error classifyListing(const base::Error& err);

// The reason of a failed process start without the operation and the path.
std::string spawnErrorText(const base::Error& err);

// The values of credential-looking keys (access_token, refresh_token, id_token, client_secret,
// authorization, token, code, state) replaced by "[REDACTED]".
std::string redactSensitiveText(std::string_view text);

}  // namespace molvek::mcp
