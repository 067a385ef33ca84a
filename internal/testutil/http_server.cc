/*
 * Serves scripted answers to tests over loopback HTTP. A FakeReply gathers steps through chained
 * calls, and its Serve plays them in order for a request. FakeHttpServer records an incoming
 * request first and then passes it to the current router; Reply and ReplySequence turn replies
 * into handlers and register them through Handle. One mutex guards the routes, the router and the
 * recorded requests, and it is released before a handler runs, so a waiting handler does not block
 * the test from adding routes or reading requests.
 */
#include "internal/testutil/http_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/context.h"
#include "internal/base/http_sse_writer.h"

namespace molvek::testutil {

using base::HttpHandler;
using base::ResponseWriter;
using base::ServerRequest;

FakeReply FakeReply::Text(int status, std::string body) {
  FakeReply r;
  r.Status(status).Header("Content-Type", "text/plain; charset=utf-8").Body(std::move(body));
  return r;
}

FakeReply FakeReply::Json(int status, std::string body) {
  FakeReply r;
  r.Status(status).Header("Content-Type", "application/json").Body(std::move(body));
  return r;
}

FakeReply FakeReply::Sse() {
  FakeReply r;
  r.sse_ = true;
  return r;
}

FakeReply& FakeReply::Status(int status) {
  status_ = status;
  return *this;
}

FakeReply& FakeReply::Header(std::string name, std::string value) {
  headers_.Add(name, value);
  return *this;
}

FakeReply& FakeReply::Body(std::string data) {
  steps_.push_back(Step{Kind::kBody, std::move(data), {}, {}, {}});
  return *this;
}

FakeReply& FakeReply::Chunk(std::string data) {
  steps_.push_back(Step{Kind::kChunk, std::move(data), {}, {}, {}});
  return *this;
}

FakeReply& FakeReply::Pause(base::Signal release) {
  steps_.push_back(Step{Kind::kPause, {}, {}, {}, std::move(release)});
  return *this;
}

FakeReply& FakeReply::Stall(base::Signal release) {
  steps_.push_back(Step{Kind::kStall, {}, {}, {}, std::move(release)});
  return *this;
}

FakeReply& FakeReply::Event(std::string event, std::string data, std::string id) {
  // The step's three text slots hold name, data and id here; the other kinds use at most the
  // first.
  steps_.push_back(Step{Kind::kEvent, std::move(event), std::move(data), std::move(id), {}});
  return *this;
}

FakeReply& FakeReply::Comment(std::string text) {
  steps_.push_back(Step{Kind::kComment, std::move(text), {}, {}, {}});
  return *this;
}

FakeReply& FakeReply::Abort() {
  steps_.push_back(Step{Kind::kAbort, {}, {}, {}, {}});
  return *this;
}

FakeReply& FakeReply::Notify(base::Signal reached) {
  steps_.push_back(Step{Kind::kNotify, {}, {}, {}, std::move(reached)});
  return *this;
}

// A failed write, flush or wait ends the reply at that step. Progress is kept in locals, so
// several requests can play the same reply at once.
void FakeReply::Serve(ResponseWriter& w, ServerRequest& r) const {
  for (const auto& f : headers_) w.Header().Add(f.name, f.value);
  base::SseWriter sse(w);
  bool head_set = false;
  // Sends the status and headers once, at the first step that needs them. For a stream it fills in
  // only the headers the script left out.
  auto head = [&] {
    if (head_set) return;
    head_set = true;
    if (sse_) {
      // The length of a stream is not known when its head goes out.
      w.Header().Del("Content-Length");
      if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
      if (!w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-cache");
    }
    w.WriteHeader(status_);
  };
  for (const Step& s : steps_) {
    switch (s.kind) {
      // Not flushed here, unlike a chunk, which is pushed out before the next step starts.
      case Kind::kBody:
        head();
        if (!w.Write(s.a)) return;
        break;
      case Kind::kChunk:
        head();
        if (!w.Write(s.a) || !w.Flush()) return;
        break;
      case Kind::kPause:
        head();
        // Flushed first, so the client can have the head and all earlier data while the reply
        // waits.
        if (!w.Flush()) return;
        if (!s.signal.Wait(r.Ctx())) return;
        break;
      // Waits without sending the head: as a first step, it leaves the client with no response at
      // all until the release.
      case Kind::kStall:
        if (!s.signal.Wait(r.Ctx())) return;
        break;
      case Kind::kEvent:
        head();
        if (!w.Write(base::FormatSseEvent(s.a, s.b, s.c)) || !w.Flush()) return;
        break;
      case Kind::kComment:
        head();
        if (!w.Write(base::FormatSseComment(s.a)) || !w.Flush()) return;
        break;
      case Kind::kAbort:
        head();
        (void)w.Flush();
        // The flush before this lets the client receive the earlier steps; its result does not
        // matter, as the reply ends here anyway.
        w.Abort();
        return;
      case Kind::kNotify:
        head();
        if (!w.Flush()) return;
        // Closed only after the flush, so a test woken by the signal knows the earlier steps were
        // sent out.
        s.signal.Close();
        break;
    }
  }
  // A script with no steps, or with stalls alone, still answers with its status and headers.
  head();
}

FakeHttpServer::FakeHttpServer(base::HttpServerOptions options) {
  // Overrides the caller's address; port 0 lets the system pick a free one, which Port reports.
  options.addr = "127.0.0.1:0";
  // Must come before the server starts, since Serve dereferences router_ on the first request.
  Rebuild();
  auto server = base::NewHttpServer(std::move(options), [this](ResponseWriter& w, ServerRequest& r) { Serve(w, r); });
  if (!server) {
    // A constructor has no result to return, so the test is marked failed and server_ stays empty,
    // which the other methods check for.
    ADD_FAILURE() << "FakeHttpServer: " << server.error().Message();
    return;
  }
  server_ = std::move(*server);
}

FakeHttpServer::~FakeHttpServer() {
  if (!server_) return;
  // Scripted waits end with the request contexts; a stuck custom handler is cut off.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)server_->Shutdown(ctx);
}

std::uint16_t FakeHttpServer::Port() const { return server_ ? server_->Port() : 0; }

std::string FakeHttpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string FakeHttpServer::URL(std::string_view path) const { return BaseURL() + std::string(path); }

void FakeHttpServer::Reply(std::string_view pattern, FakeReply reply) {
  // Shared, because Handle copies handlers into each new router; the copies then point at one
  // reply.
  auto shared = std::make_shared<const FakeReply>(std::move(reply));
  Handle(pattern, [shared](ResponseWriter& w, ServerRequest& r) { shared->Serve(w, r); });
}

void FakeHttpServer::ReplySequence(std::string_view pattern, std::vector<FakeReply> replies) {
  // With an empty list, size() - 1 below would wrap around; one default reply stands in.
  if (replies.empty()) replies.emplace_back();
  auto shared = std::make_shared<const std::vector<FakeReply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  Handle(pattern, [shared, next](ResponseWriter& w, ServerRequest& r) {
    // The last reply repeats: with three replies, four requests get indexes 0, 1, 2 and 2. The
    // counter is atomic because requests may arrive together.
    const std::size_t i = std::min(next->fetch_add(1), shared->size() - 1);
    (*shared)[i].Serve(w, r);
  });
}

// A known pattern gets its handler replaced in place, so a test can change an answer midway.
void FakeHttpServer::Handle(std::string_view pattern, HttpHandler handler) {
  std::lock_guard lock(mu_);
  bool replaced = false;
  for (auto& [p, h] : routes_) {
    if (p == pattern) {
      h = std::move(handler);
      replaced = true;
    }
  }
  if (!replaced) routes_.emplace_back(std::string(pattern), std::move(handler));
  // A fresh router per change: requests in flight keep the one they started with.
  auto router = std::make_shared<base::Router>();
  for (const auto& [p, h] : routes_) {
    if (auto st = router->Handle(p, h); !st) ADD_FAILURE() << "FakeHttpServer: " << st.error().Message();
  }
  router_ = std::move(router);
}

// Installs an empty router; routes_ is not read here.
void FakeHttpServer::Rebuild() {
  std::lock_guard lock(mu_);
  router_ = std::make_shared<base::Router>();
}

void FakeHttpServer::Serve(ResponseWriter& w, ServerRequest& r) {
  CapturedRequest c;
  c.method = r.Method();
  c.target = r.Target();
  c.path = r.Path();
  c.raw_query = r.RawQuery();
  c.query = r.Query();
  c.headers = r.Headers();
  c.remote_addr = r.RemoteAddr();
  // When the body cannot be had, the request is still recorded, with an empty body.
  if (auto body = r.Body()) c.body = std::string(*body);
  std::shared_ptr<const base::Router> router;
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer is sent, so a client that has its reply can count on finding the
    // request in Requests.
    requests_.push_back(std::move(c));
    // This copy keeps the router alive if Handle swaps in another one meanwhile.
    router = router_;
  }
  cv_.notify_all();
  if (r.BodyTooLarge()) return;  // the server answers 413
  router->ServeHTTP(w, r);
}

std::vector<CapturedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// On timeout it returns what has arrived, which may be fewer than n, so the caller must check the
// size.
std::vector<CapturedRequest> FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

std::uint64_t FakeHttpServer::Connections() const { return server_ ? server_->ConnectionsAccepted() : 0; }

}  // namespace molvek::testutil
