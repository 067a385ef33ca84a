#include "internal/mcp/errors.h"

#include <array>
#include <memory>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::mcp {
namespace {

constexpr std::array<std::string_view, 8> kRedactKeys = {"access_token", "refresh_token", "id_token",
                                                         "client_secret", "authorization", "token",
                                                         "code", "state"};
constexpr std::string_view kRedacted = "[REDACTED]";

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool endsUnquoted(char c) { return c == '&' || c == ',' || c == ' ' || c == '\'' || c == '}' || c == ']'; }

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
  if (!isAuthChallenge()) return false;
  const std::vector<std::string_view> words = base::Fields(challenge);
  return !words.empty() && base::EqualFold(words.front(), "bearer");
}

base::Error newConnectError(errKind kind, std::string msg, std::optional<base::Error> cause, std::string challenge) {
  auto detail = std::make_shared<connectError>();
  detail->kind = kind;
  detail->msg = std::move(msg);
  detail->challenge = std::move(challenge);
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
  base::Error e(base::Sprintf("Mcp error: %d: %s", code, detail->message));
  return e.WithDetail(std::move(detail));
}

const rpcError* asRPCError(const base::Error& err) { return base::As<rpcError>(err); }

base::Error classifyConnect(const base::Error& err) { return classifyWith(err, "MCP connection failed: "); }
base::Error classifyService(const base::Error& err) { return classifyWith(err, "MCP tools/call failed: "); }

std::string spawnErrorText(const base::Error& err) {
  // "exec: "name": reason" and "fork/exec path: reason" both give the reason alone.
  if (err.Message().starts_with("exec: ") && err.Cause() != nullptr) return err.Cause()->Message();
  if (const int e = base::ErrnoOf(err); e != 0) return base::ErrnoText(e);
  return err.Message();
}

std::string redactSensitiveText(std::string_view input) {
  std::string text(input);
  std::string out;
  // One pass per key, each linear: a long hostile text costs eight scans, not one per match.
  for (std::string_view key : kRedactKeys) {
    const std::string lower = base::ToLower(text);  // ASCII only: positions match the text
    out.clear();
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = lower.find(key, pos);
      if (at == std::string::npos) break;
      const bool word_start = at == 0 || !isASCIIAlnum(text[at - 1]);
      std::size_t i = at + key.size();
      while (i < text.size() && isASCIISpace(text[i])) ++i;
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && isASCIISpace(text[i])) ++i;
      }
      if (!word_start || i >= text.size() || (text[i] != '=' && text[i] != ':')) {
        pos = at + key.size();
        continue;
      }
      ++i;
      while (i < text.size() && isASCIISpace(text[i])) ++i;
      std::size_t start = i;
      std::size_t end;
      if (i < text.size() && text[i] == '"') {
        start = i + 1;
        end = text.find('"', start);
        if (end == std::string::npos) end = text.size();
      } else {
        end = start;
        while (end < text.size() && !endsUnquoted(text[end])) ++end;
        // "Authorization: Bearer <token>": the scheme and its credentials go together.
        if (key == "authorization" && end + 1 < text.size() && text[end] == ' ' && !endsUnquoted(text[end + 1])) {
          ++end;
          while (end < text.size() && !endsUnquoted(text[end])) ++end;
        }
      }
      out.append(text, copied, start - copied);
      out.append(kRedacted);
      copied = end;
      pos = end;
    }
    if (copied == 0 && out.empty()) continue;
    out.append(text, copied, std::string::npos);
    text.swap(out);
  }
  return text;
}

}  // namespace molvek::mcp
