// FakeHttpServer: a scriptable loopback HTTP server for tests of anything that talks HTTP
// (model providers, outside services). Routes answer with scripted replies or handler
// functions; every request is captured for the test to inspect.
//
//   FakeHttpServer srv;
//   Signal release;
//   srv.Reply("POST /v1/messages", FakeReply::Sse().Event("ping", "{}").Pause(release).Event("done", "{}"));
//   ... client calls srv.URL("/v1/messages") ...
//   auto reqs = srv.WaitForRequests(1);
//   release.Close();
//
// Pauses and stalls wait on a test's Signal or until the client goes away; nothing sleeps.
// Handlers run on the server's threads until the server is destroyed: capture Signals by value
// (copies share one signal) and declare other captured state before the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http_common.h"
#include "internal/base/http_server.h"
#include "internal/base/signal.h"

namespace molvek::testutil {

struct CapturedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded
  std::string raw_query;
  base::QueryValues query;
  base::HttpHeaders headers;
  std::string body;
  std::string remote_addr;
};

// A scripted reply: status and headers, then steps run in order.
class FakeReply {
 public:
  FakeReply() = default;
  // A whole body with a Content-Length.
  static FakeReply Text(int status, std::string body);
  static FakeReply Json(int status, std::string body);
  // 200 with the event-stream headers; add Event steps.
  static FakeReply Sse();

  FakeReply& Status(int status);
  FakeReply& Header(std::string name, std::string value);
  // Body bytes, held back until a flush (so a reply of only Body steps has a Content-Length).
  FakeReply& Body(std::string data);
  // Body bytes, flushed at once (chunked).
  FakeReply& Chunk(std::string data);
  // Sends the head and the bytes so far, then waits for release (or the client leaving).
  FakeReply& Pause(base::Signal release);
  // Waits for release (or the client leaving) without sending anything.
  FakeReply& Stall(base::Signal release);
  // One server-sent event, flushed.
  FakeReply& Event(std::string event, std::string data, std::string id = {});
  FakeReply& Comment(std::string text);
  // Flushes, then breaks the connection: the client sees the body end early.
  FakeReply& Abort();
  // Closes the signal when the reply reaches this point (after flushing what came before).
  FakeReply& Notify(base::Signal reached);

  void Serve(base::ResponseWriter& w, base::ServerRequest& r) const;

 private:
  enum class Kind { kBody, kChunk, kPause, kStall, kEvent, kComment, kAbort, kNotify };
  struct Step {
    Kind kind;
    std::string a, b, c;
    base::Signal signal;
  };
  int status_ = 200;
  base::HttpHeaders headers_;
  bool sse_ = false;
  std::vector<Step> steps_;
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 with an ephemeral port; unknown routes answer 404.
  explicit FakeHttpServer(base::HttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // BaseURL() + path
  std::string URL(std::string_view path) const;

  // Patterns as base::Router's ("POST /v1/messages", "/files/{rest...}"). Registering a
  // pattern again replaces it; routes may be added while the server runs.
  void Reply(std::string_view pattern, FakeReply reply);
  // Replies in turn; the last one repeats.
  void ReplySequence(std::string_view pattern, std::vector<FakeReply> replies);
  void Handle(std::string_view pattern, base::HttpHandler handler);

  // Every request so far, in arrival order (captured before it is answered).
  std::vector<CapturedRequest> Requests() const;
  // Waits until at least n requests arrived or the time-out passed; returns what arrived.
  std::vector<CapturedRequest> WaitForRequests(std::size_t n,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Connections accepted so far.
  std::uint64_t Connections() const;

  base::HttpServer& server() { return *server_; }

 private:
  void Rebuild();
  void Serve(base::ResponseWriter& w, base::ServerRequest& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, base::HttpHandler>> routes_;
  std::shared_ptr<const base::Router> router_;
  std::vector<CapturedRequest> requests_;
  std::unique_ptr<base::HttpServer> server_;
};

}  // namespace molvek::testutil
