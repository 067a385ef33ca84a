// The HTTP/1.1 server plumbing: a listener on loopback, an event loop on a few threads that
// does every accept, read, write and deadline (a connection costs a socket and a little
// memory, never a thread), handlers on a bounded pool of worker threads with the synchronous
// interface below, keep-alive, a request Context that ends when the client goes away or the
// server shuts down, chunked streaming responses, and a router with Go 1.22 ServeMux
// patterns.
//
//   Router router;
//   router.Handle("GET /v1/chat/runs/{runId}/stream", [](ResponseWriter& w, ServerRequest& r) {
//     SseWriter sse(w);
//     ... sse.Send("chat.event", json, id) ... until r.Ctx() is done
//   });
//   auto server = NewHttpServer({.addr = "127.0.0.1:0"}, router.Handler());
//   (*server)->Port();  ...  (*server)->Shutdown(ctx);
//
// A ResponseWriter and a ServerRequest belong to the handler's thread. A handler that throws
// is answered 500 (503 for std::system_error and std::bad_alloc: a thread or memory could
// not be had) and the server goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_common.h"

namespace molvek::base {

// "http: request body too large": the body is longer than the limit given to Body.
const Error& ErrRequestBodyTooLarge();
// "client disconnected": a response write failed because the connection is gone; also the
// cause of a request Context cancelled by a hang-up.
const Error& ErrClientDisconnected();
// "hijacking unsupported": the response writer has no connection of its own to hand over.
const Error& ErrHijackUnsupported();

class ServerRequest {
 public:
  // A request not tied to a connection (handler tests); its body is `body`.
  ServerRequest(std::string method, std::string target, HttpHeaders headers = {}, std::string body = {});
  ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  const std::string& Method() const { return method_; }
  // The request target as sent: "/v1/a%20b?x=1".
  const std::string& Target() const { return target_; }
  // The path with escapes decoded, and as sent.
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const QueryValues& Query() const { return query_; }
  const HttpHeaders& Headers() const { return headers_; }
  const std::string& Host() const { return host_; }
  const std::string& Proto() const { return proto_; }             // "HTTP/1.1"
  const std::string& RemoteAddr() const { return remote_addr_; }  // "127.0.0.1:53412"
  // The declared body length; -1 when unknown (chunked).
  std::int64_t ContentLength() const { return content_length_; }

  // Cancelled when the client hangs up, when the server shuts down, and after the handler
  // returns.
  const Context& Ctx() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // Values of the `{name}` segments of the matched route; "" when absent.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The route pattern that matched ("GET /v1/runs/{id}"); "" before routing.
  const std::string& Pattern() const { return pattern_; }

  // Bytes a handler keeps on the connection from one of its requests to the next (a check
  // that passed, remembered so that the next request on it need not repeat the work): empty on
  // a new connection, wiped when the connection goes. Requests on a connection run one after
  // the other, so the handler of the current one owns it. Null for a request not tied to a
  // connection.
  std::string* ConnectionMemo() const { return conn_memo_; }
  // Likewise a context a handler derived from its request's (`from`, kept so that it stays
  // the one compared with) for a purpose its `key` names: a later request on the connection
  // whose context is still `from` can be given `made` again instead of a new one. Null also
  // for a request with a context of its own (one a worker runs).
  struct KeptContext {
    Context from;
    Context made;
    std::string key;
  };
  KeptContext* ConnectionContext() const { return conn_ctx_; }

  // Reads the whole body once; later calls return the same bytes (or the same error).
  // More than `limit` bytes (0: the server's max_body_bytes) fails with
  // ErrRequestBodyTooLarge without reading the rest; a handler that then writes nothing is
  // answered 413 by the server.
  Result<std::string_view> Body(std::size_t limit = 0);
  bool BodyTooLarge() const { return body_too_large_; }
  // The whole body when it was read already (by Body, or by the server before the handler);
  // nothing otherwise.
  std::optional<std::string_view> ReadBody() const {
    if (!body_done_ || body_err_) return std::nullopt;
    return std::string_view(body_);
  }

  // The connection side of the body. Implemented by the server.
  class BodySource {
   public:
    virtual ~BodySource() = default;
    // Some body bytes into buf; 0 at the end of the body.
    virtual Result<std::size_t> ReadSome(std::span<char> buf) = 0;
    // The rest of the body will not be read: the connection is not reused.
    virtual void Abandon() {}
  };

 private:
  friend class HttpServerConn;
  friend class Router;
  ServerRequest() = default;
  // Back to a request not yet read, keeping the storage of its texts for the connection's
  // next request; false when it holds more than is worth keeping.
  bool Recycle();

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  QueryValues query_;
  HttpHeaders headers_;
  std::string host_;
  std::string proto_ = "HTTP/1.1";
  std::string remote_addr_;
  std::int64_t content_length_ = 0;
  Context ctx_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;

  BodySource* body_source_ = nullptr;
  std::string* conn_memo_ = nullptr;
  KeptContext* conn_ctx_ = nullptr;
  std::size_t default_body_limit_ = std::size_t{32} << 20;
  bool body_done_ = false;
  bool body_too_large_ = false;
  bool body_prefetched_ = false;  // read by the server: Body still checks its limit
  std::string body_;
  std::optional<Error> body_err_;
};

// A connection a handler took over from the server (to speak another protocol on it): the
// socket, in blocking mode and owned by the taker, and the bytes the server had read past the
// request head, which belong to the new protocol.
struct HijackedConn {
  HijackedConn() = default;
  HijackedConn(HijackedConn&& o) noexcept;
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  ~HijackedConn();  // closes fd unless it was released

  int fd = -1;
  std::string buffered;
  std::string remote_addr;
};

// The rest of a response body that the event loop writes after the handler returned
// (ResponseWriter::StreamOnLoop), so that a stream waiting for events holds no thread. The
// loop calls it on the connection's loop thread only.
class LoopStream {
 public:
  enum class Fill {
    kWait,  // nothing more now: call again after a wake or at the next heartbeat
    kMore,  // more is ready: call again once out is written
    kEnd,   // the body ends after out
  };
  virtual ~LoopStream() = default;
  // Once, before the first Pull: wake may be called from any thread, any number of times
  // (calls meanwhile are merged into one), whenever Fill has something new; it must not be
  // called once the stream is destroyed.
  virtual void Attach(std::function<void()> wake) = 0;
  // Appends the body bytes ready now to out, about budget of them at most. With beat set a
  // heartbeat is due: it goes in when the stream has nothing else waiting (kWait), else it
  // stays due.
  virtual Fill Pull(std::string& out, std::size_t budget, bool beat) = 0;
};

// "response writer cannot stream on the event loop": a writer without a connection of its own.
const Error& ErrLoopStreamUnsupported();

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the response; changes after the head was sent have no effect.
  virtual HttpHeaders& Header() = 0;
  // Sets the status (first call wins); Write and Flush imply 200.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes. Without a Content-Length header the body is sent chunked once it is
  // flushed or outgrows a small buffer. Fails once the client is gone.
  virtual Status Write(std::string_view data) = 0;
  // Sends the head and everything queued now.
  virtual Status Flush() = 0;
  // The status set so far; 0 before.
  virtual int StatusCode() const = 0;
  // Drops the connection at once, leaving the response unfinished (for tests of broken
  // peers). Wrappers should pass it on.
  virtual void Abort() {}
  // Takes the connection over: the server forgets it, sends nothing more on it and keeps no
  // time-outs for it; the handler may return at once. Fails once the head went out, for a
  // request whose body was not read to its end, and where the writer has no connection of its
  // own ("hijacking unsupported").
  virtual Result<HijackedConn> Hijack();
  // Hands the rest of the body to the connection's event loop: what was written goes out now
  // (with the head; the status is 200 unless set), then the handler should return. The loop
  // asks stream for bytes after its wakes and every heartbeat interval (zero: no heartbeats)
  // and writes them under the write time-out; it drops the stream (on the loop) at its end,
  // when the client goes away, at shutdown or when a write fails. Fails for a response with a
  // Content-Length, once the client is gone, and with ErrLoopStreamUnsupported where there is
  // no connection; the stream is then not attached.
  virtual Status StreamOnLoop(std::shared_ptr<LoopStream> stream, std::chrono::nanoseconds heartbeat);
};

// StreamOnLoop where the writer supports it; else the stream is driven on this thread, until
// it ends, a write fails or ctx ends (writers of handler tests, wrappers that do not pass it
// on).
void ServeLoopStream(ResponseWriter& w, const Context& ctx, std::shared_ptr<LoopStream> stream,
                     std::chrono::nanoseconds heartbeat);

// Go's http.Error: text/plain, nosniff, the text and a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view text);

using HttpHandler = std::function<void(ResponseWriter&, ServerRequest&)>;
// Wraps a handler (auth, CORS, logging...).
using HttpMiddleware = std::function<HttpHandler(HttpHandler)>;
// The first middleware is the outermost.
HttpHandler Chain(HttpHandler handler, const std::vector<HttpMiddleware>& middleware);

// Routes by method and path as Go 1.22's ServeMux: "[METHOD ]/path/{name}/{rest...}", a
// trailing "/" matches the whole subtree and "{$}" only the path itself; the most specific
// pattern wins; GET also answers HEAD. No match answers 404, a match only under other
// methods 405 with Allow. Register routes before serving.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registering a pattern again replaces its handler. Fails on a malformed pattern.
  Status Handle(std::string_view pattern, HttpHandler handler);
  // Wraps every dispatch, 404 and 405 answers included.
  void Use(HttpMiddleware middleware);
  void ServeHTTP(ResponseWriter& w, ServerRequest& r) const;
  // A handler calling this router, which must outlive it.
  HttpHandler Handler() const;

 private:
  struct Route;
  void Dispatch(ResponseWriter& w, ServerRequest& r) const;
  std::vector<std::unique_ptr<Route>> routes_;
  // Positions in routes_ by a route's first segment when it is a literal; the rest (a
  // wildcard or the whole tree first) are tried for every path. Both in registration order.
  std::unordered_map<std::string, std::vector<std::size_t>> by_first_;
  std::vector<std::size_t> any_first_;
  std::vector<HttpMiddleware> middleware_;
  HttpHandler chain_;
};

struct HttpServerOptions {
  // "host:port"; port 0 picks a free one.
  std::string addr = "127.0.0.1:0";
  // Request line and header fields together; past it the answer is 431.
  std::size_t max_header_bytes = std::size_t{1} << 20;
  // Default limit of ServerRequest::Body.
  std::size_t max_body_bytes = std::size_t{32} << 20;
  // Time to read a request head; zero means none.
  std::chrono::milliseconds read_header_timeout{10000};
  // An idle keep-alive connection is closed after this; zero means never.
  std::chrono::milliseconds idle_timeout{0};
  // Time allowed for ServerRequest::Body; zero means none.
  std::chrono::milliseconds body_read_timeout{0};
  // Time allowed for one write of a response (a streamed frame, a flush); past it the
  // reader is taken for gone: the connection closes and the request Context is cancelled
  // with ErrClientDisconnected. Zero means none.
  std::chrono::milliseconds write_timeout{0};
  // Open connections at most; past it a new one is answered 503 and closed. Zero means no
  // cap.
  std::size_t max_connections = 0;
  // When the cap is reached, the oldest connection that has sent no request head yet is
  // closed to make room, so idle connections cannot keep a real client out.
  bool evict_headless_when_full = false;
  // Threads of the event loop; zero means the core count (at least 2).
  std::size_t io_threads = 0;
  // Handler threads at most, started as requests need them, and requests waiting for one;
  // a request that finds the queue full, or no thread when none can be started, is
  // answered 503.
  std::size_t max_handlers = 1024;
  std::size_t max_queued = 4096;
  // Requests read whole (without a body, or with one read first: see inline_body_bytes) that
  // this accepts run on the event loop itself, sparing the hand-over to a worker: their
  // handlers must not block or stream, other than through StreamOnLoop.
  std::function<bool(const ServerRequest&)> run_inline;
  // A request declaring a body of at most this many bytes (and not waiting for 100 Continue)
  // has it read on the loop before run_inline is asked, so that the predicate can look into it
  // (ServerRequest::ReadBody); zero reads no body first.
  std::size_t inline_body_bytes = 0;
  // The parent of every request Context (its values reach the handlers); Shutdown cancels
  // the request Contexts whatever it says.
  std::optional<Context> base_context;
};

// A listening TCP socket not yet served, so that a caller can learn the address (or fall
// back to another) before it builds the server.
class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // The bound address, "127.0.0.1:41234".
  const std::string& Addr() const { return addr_; }
  // Closes the socket unless a server took it.
  void Close();

 private:
  friend Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view addr);
  friend Result<std::unique_ptr<class HttpServer>> NewHttpServer(HttpServerOptions, std::unique_ptr<TcpListener>,
                                                                 HttpHandler);
  TcpListener() = default;
  int fd_ = -1;
  bool v6_ = false;
  std::uint16_t port_ = 0;
  std::string addr_;
};

// Listens on addr ("host:port"; port 0 picks a free one). An error names the address and the
// cause in plain words, with what to do about it where that is plain.
Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view addr);
// The text of a socket, bind or listen on addr that failed with errno err.
std::string ListenErrorText(std::string_view addr, int err);

class HttpServer {
 public:
  ~HttpServer();  // shuts down at once if Shutdown was not called
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t Port() const;
  // The bound address, "127.0.0.1:41234".
  std::string Addr() const;
  // Connections accepted so far.
  std::uint64_t ConnectionsAccepted() const;

  // Stops accepting, cancels every request Context, closes idle connections and waits for
  // the running handlers until ctx ends; then closes the remaining connections and waits for
  // the handlers (they must honour their Context). The ctx's error when it ended first.
  Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  friend Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerOptions, std::unique_ptr<TcpListener>,
                                                           HttpHandler);
  HttpServer() = default;
  std::shared_ptr<Impl> impl_;
};

// Listens on options.addr and serves every request with handler until Shutdown.
Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerOptions options, HttpHandler handler);
// Serves on a listener opened by ListenTCP (options.addr is not used).
Result<std::unique_ptr<HttpServer>> NewHttpServer(HttpServerOptions options, std::unique_ptr<TcpListener> listener,
                                                  HttpHandler handler);

}  // namespace molvek::base
