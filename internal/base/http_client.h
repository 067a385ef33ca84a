// The outbound HTTP client. One process-wide client (SharedHttpClient) runs every transfer on
// a single owned thread, so all callers share one connection pool: keep-alive connections
// are reused and HTTP/2 is multiplexed over TLS when the server offers it. The proxy comes
// from the environment as Go's ProxyFromEnvironment takes it (HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY, upper case before lower, read when the client is built; loopback hosts are
// never proxied), and the system CA store applies; TLS is always verified.
//
//   HttpRequest req("POST", url, json);
//   req.headers.Set("Content-Type", "application/json");
//   auto resp = SharedHttpClient().Do(ctx, req);                // whole body, bounded
//   auto stream = SharedHttpClient().Open(ctx, req);            // status + headers, then
//   while (auto n = (*stream)->Read(buf)) { if (*n == 0) break; ... }   // body chunks
//
// Cancelling ctx (or its deadline passing) aborts the transfer at once: a blocked Do, Open or
// Read returns an error wrapping the context's error, so Is(err, ErrCanceled()) holds.
// Errors name the request and then the cause: `POST http://127.0.0.1:1/x: cannot connect
// to 127.0.0.1:1: connection refused`, the URL as every URL molvek shows (ShownURL).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_common.h"
#include "internal/base/json_lent.h"

namespace molvek::base {

// "http: response body too large": a body went past HttpRequestOptions::max_body_bytes.
const Error& ErrResponseBodyTooLarge();
// "http client closed": the client was closed before or during the transfer.
const Error& ErrHttpClientClosed();

// Attached to every transfer error (Do, Open): what was asked and how it failed.
// The text of a failed request, as every error molvek shows for one words it: the method, the
// URL by the one shown-URL rule (ShownURL) and the cause with every URL it quotes shown alike:
// `POST http://127.0.0.1:1/v1/***/x: cannot connect to 127.0.0.1:1: connection refused`.
std::string RequestFailureText(std::string_view method, std::string_view url, std::string_view reason);

struct HttpTransportErrorDetail : ErrorDetail {
  std::string op;  // Go's form of the method: "Get", "Post"...
  std::string url;  // with its userinfo, query values and fragment masked
  bool timeout = false;  // a connect, TLS or whole-request time-out ran out
  int curl_code = 0;     // 0 when curl reported no failure (cancelled, body too large)
};

// For clients that decide where a transfer connects (the outbound URL guard). With a hook,
// curl takes the addresses of the URL's host from `addresses` (IP texts; none for a host that
// is an address) rather than resolving the name, connects directly (never through a proxy),
// and hands each address it is about to connect to ("93.184.216.34:443", "[2001:db8::1]:80")
// to `dial`, which runs on the client's thread, must not block, and returns the address to
// connect to (the same one unless a test sends it elsewhere) or an error that refuses it: a
// transfer that could not connect fails with that error as its cause.
struct HttpConnectHook {
  std::vector<std::string> addresses;
  std::function<Result<std::string>(std::string_view address)> dial;
  // A connection of its own, closed when the transfer ends.
  bool fresh_connection = false;
};

struct HttpRequestOptions {
  // TCP connect, then TLS handshake (https only). curl times the two as one phase, so an
  // https connection gets their sum for both; a zero connect_timeout means curl's default.
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  // Whole exchange, body included; zero means none (the context alone ends a call).
  std::chrono::milliseconds timeout{0};
  // Largest accepted response body; zero means no limit (a stream's memory stays bounded by
  // stream_buffer_bytes either way).
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Per-stream buffer: past it the transfer is paused until Read drains it.
  std::size_t stream_buffer_bytes = std::size_t{256} << 10;
  bool follow_redirects = false;
  int max_redirects = 10;
  // How long a body waits for "100 Continue" before it is sent anyway.
  std::chrono::milliseconds expect_continue_timeout{1000};
  std::shared_ptr<const HttpConnectHook> connect_hook;
  // A PEM file of certificates to trust for https instead of the system store (a private
  // release server's own authority); empty: the system store.
  std::string ca_file;
};

struct HttpRequest {
  HttpRequest() = default;
  explicit HttpRequest(std::string u) : url(std::move(u)) {}
  HttpRequest(std::string m, std::string u, std::string b = {})
      : method(std::move(m)), url(std::move(u)), body(std::move(b)) {}

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order; an empty User-Agent sends none
  std::string body;
  // A body read out of a JSON text with lent strings, in place of body (a model request, whose
  // conversation is not copied into it). What it lends must stay until the call has returned
  // and its response is closed: nothing reads it after that.
  std::shared_ptr<const LentJSON> lent_body;
  HttpRequestOptions options;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // Go's Status: "404 Not Found"
  std::string proto;        // "HTTP/1.1", "HTTP/2.0"
  HttpHeaders headers;
  std::string body;
};

class HttpTransfer;

// A response whose body is read as it arrives. Destroying it (or Close) aborts what is left.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  const std::string& proto() const { return proto_; }
  const HttpHeaders& headers() const { return headers_; }

  // Copies the next body bytes into buf, blocking until some arrive: the count, 0 at the end
  // of the body (also for an empty buf), or the error that ended the transfer (a context's
  // error once the Open context ends; "unexpected EOF" when the server broke off).
  Result<std::size_t> Read(std::span<char> buf);
  // Appends what has arrived (at least one byte) to out; false at the end of the body.
  Result<bool> ReadChunk(std::string& out);
  // Appends to out until the body ends or max bytes were read, whichever comes first. On a
  // failure out keeps what was read before it.
  Status ReadAtMost(std::size_t max, std::string& out);
  // Aborts the transfer; later reads fail. May be called from another thread to end a Read
  // blocked on it; otherwise a stream belongs to one reading thread.
  void Close();

 private:
  friend class HttpClient;
  explicit HttpStream(std::shared_ptr<HttpTransfer> t);
  std::shared_ptr<HttpTransfer> t_;
  std::atomic<bool> closed_{false};
  int status_ = 0;
  std::string status_text_;
  std::string proto_;
  HttpHeaders headers_;
};

struct HttpClientOptions {
  // Connections kept open (idle or busy) across all hosts.
  std::size_t max_connections = 256;
  // Connections at once per host; zero means no limit (further transfers queue).
  std::size_t max_host_connections = 0;
  // Idle connections kept per host: a transfer that would leave more closes its connection
  // when it ends.
  std::size_t max_idle_host_connections = 64;
  // An idle connection older than this is not reused.
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds tcp_keepalive{30};
  // Sent unless the request sets its own User-Agent (empty: none).
  std::string user_agent = "molvek";
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response body. A status outside 2xx is not an
  // error: the caller reads status and body.
  // A request passed as an rvalue gives its body to the transfer instead of a copy.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);
  Result<HttpResponse> Do(const Context& ctx, HttpRequest&& request);
  // Sends the request and returns once the status and headers arrived; the body is read
  // from the stream. ctx bounds the whole transfer, body included.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, const HttpRequest& request);
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, HttpRequest&& request);

  // Stops the transfer thread: in-flight transfers fail with ErrHttpClientClosed, later
  // calls too. The destructor closes.
  void Close();

  struct Impl;

 private:
  static Result<HttpResponse> Finish(Result<std::shared_ptr<HttpTransfer>> begun);
  static Result<std::unique_ptr<HttpStream>> Opened(Result<std::shared_ptr<HttpTransfer>> begun);

  std::shared_ptr<Impl> impl_;
};

// The process-wide client, built on first use.
HttpClient& SharedHttpClient();

// The URL check of building a request, as Go's http.NewRequest makes it: an http or https
// URL that does not parse fails with `parse "<url>": <reason>`, its secrets masked. Other schemes pass here and
// are refused when the request is sent.
Status ParseRequestURL(std::string_view url);

}  // namespace molvek::base
