// The typed failure of a model call and the functions the wire drivers build it with.
//
//   if (resp->status() / 100 != 2) return Unexpected(httpErrorFrom(*resp, cfg.Headless));
//   if (auto* re = base::As<RequestError>(err)) use(re->Status, re->RetryAfterMS);
//
// A RequestError travels as the detail of a base::Error whose text is Msg and whose cause is
// Err, so base::As finds it through any wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/http_common.h"
#include "internal/base/time.h"
#include "internal/provider/config.h"

namespace molvek::provider {

enum ErrorKind : int {
  ErrorHTTP = 1,          // the endpoint answered with a status outside 200 to 299
  ErrorTransport = 2,     // sending the request failed (headless calls only)
  ErrorStream = 3,        // the event stream broke off (headless calls only)
  ErrorNoToolSchema = 4,  // the reply called a tool where none may be called
};

struct RequestError final : base::ErrorDetail {
  ErrorKind Kind = ErrorHTTP;
  int Status = 0;  // 0 when there was no response
  std::optional<std::uint64_t> RetryAfterMS;
  std::string Msg;
  std::optional<base::Error> Err;

  // The error carrying this detail: text Msg, cause Err.
  base::Error ToError() const;
};

// A failure while reading the event stream: same text as the read error, which it wraps.
struct sseReadError final : base::ErrorDetail {};
base::Error NewSSEReadError(const base::Error& read_error);
bool IsSSEReadError(const base::Error& err);

// The error-body limits of httpErrorFrom.
inline constexpr std::size_t kHeadlessErrorBodyLimit = std::size_t{4} << 20;
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} << 10;
// The most of a peer's error text kept in an error, and so in a log line or an answer.
inline constexpr std::size_t kMaxPeerErrorBytes = std::size_t{4} << 10;
// text, or its first kMaxPeerErrorBytes (never splitting a character) and a note of the cut.
std::string CutPeerErrorText(std::string_view text);

// The server's retry hint: `retry-after-ms` in milliseconds, else `retry-after` in seconds
// or as an HTTP date still in the future (measured from `now`).
std::optional<std::uint64_t> parseRetryAfterMS(const base::HttpHeaders& headers,
                                               base::SysTime now = std::chrono::system_clock::now());

// Go's http.ParseTime: the IMF fixed date, RFC 850 and asctime forms.
std::optional<base::SysTime> ParseHTTPDate(std::string_view text);

// The error of an answer with an error status. Reads at most 4 MiB (headless) or 64 KiB of
// the body, then closes it.
base::Error httpErrorFrom(base::HttpStream& resp, bool headless, base::SysTime now = std::chrono::system_clock::now());
// The same for a request made with cfg: the credential it sent is masked wherever the peer
// echoes it in its answer (whole, after a "/", in base64 at each alignment, hex, escaped).
base::Error httpErrorFrom(base::HttpStream& resp, const Config& cfg);
// What a request of cfg sends that a peer must never see quoted back: the API key and the
// authorization (whole, without their scheme, and the tail a peer quoting from a "/" shows), a
// secret-named header's value, and the base URL's own secrets.
std::vector<std::string> sentCredentials(const Config& cfg);
// err with every sent credential masked in its text, its causes' and its detail's, in every
// form a peer echoes it; err itself when none is in it.
base::Error maskSentCredentials(const base::Error& err, const std::vector<std::string>& sent);
// The same from parts already read; `body` is what was read of the body.
base::Error httpErrorFrom(int status, std::string_view status_text, const base::HttpHeaders& headers,
                          std::string_view body, bool headless, base::SysTime now = std::chrono::system_clock::now());

// A send failure: headless calls report a transport RequestError, others the error itself.
base::Error mapDoError(const Config& cfg, std::string_view url, const base::Error& err);
// Where a reply stream came from, for its failures to name: the URL as URLs are shown, the
// status and the content type of the answer.
struct StreamOrigin {
  std::string protocol;
  std::string url;
  int status = 0;
  std::string content_type;
};
StreamOrigin streamOrigin(std::string_view protocol, std::string_view url, const base::HttpStream& resp);
// A stream that ended before its protocol's final event (a clean close mid-reply, an empty
// body, a page that is no event stream): a broken stream, retried as one, whose deltas already
// sent are only a partial reply. Named with its origin:
// "anthropic_messages stream of <url> (status 200, content type text/html) ended before its final event: unexpected EOF"
base::Error streamCutError(const Config& cfg, const StreamOrigin& origin);
// A stream failure: headless calls turn stream read errors into a stream RequestError; others
// name the stream's origin before the read error ("reading the anthropic_messages stream of
// <url> (status 200, content type text/event-stream): unexpected EOF"); everything else (a
// cancellation, a handler's error) is returned unchanged.
base::Error mapStreamError(const Config& cfg, const base::Error& err, const StreamOrigin& origin);

}  // namespace molvek::provider
