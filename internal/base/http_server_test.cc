#include "internal/base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/http_sse_writer.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/base/signal.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;

// Generous bound for anything a test waits on: only a broken build gets near it.
constexpr auto kPatience = 30s;

// A ResponseWriter that keeps everything in memory, for handler-level tests.
class Recorder : public ResponseWriter {
 public:
  HttpHeaders& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return OkStatus();
  }
  Status Flush() override {
    ++flushes;
    return OkStatus();
  }
  int StatusCode() const override { return status; }
  HttpHeaders header;
  int status = 0;
  std::string body;
  int flushes = 0;
};

using testnet::RawConn;

HttpServerOptions Addr(std::string addr) {
  HttpServerOptions o;
  o.addr = std::move(addr);
  return o;
}

std::unique_ptr<HttpServer> Serve(HttpHandler h, HttpServerOptions opts = {}) {
  auto s = NewHttpServer(std::move(opts), std::move(h));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// --- Router -----------------------------------------------------------------------------

TEST(HttpRouterTest, MatchesPatternsLikeServeMux) {
  Router router;
  auto reply = [](std::string name) {
    return [name](ResponseWriter& w, ServerRequest& r) {
      std::string out = name;
      for (const char* key : {"runId", "id", "path", "rest"}) {
        if (!r.PathValue(key).empty()) out += Sprintf(" %s=%s", key, r.PathValue(key));
      }
      (void)w.Write(out);
    };
  };
  ASSERT_TRUE(router.Handle("GET /v1/chat/runs/{runId}/stream", reply("stream")));
  ASSERT_TRUE(router.Handle("GET /v1/runs/{id}", reply("run")));
  ASSERT_TRUE(router.Handle("GET /v1/runs/active", reply("active")));
  ASSERT_TRUE(router.Handle("POST /v1/runs/{id}", reply("post-run")));
  ASSERT_TRUE(router.Handle("/files/{path...}", reply("files")));
  ASSERT_TRUE(router.Handle("GET /static/", reply("static")));
  ASSERT_TRUE(router.Handle("GET /{$}", reply("root")));
  ASSERT_TRUE(router.Handle("HEAD /v1/runs/active", reply("head-active")));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/chat/runs/chat-1/stream", 200, "stream runId=chat-1"},
      {"GET", "/v1/chat/runs/a%2Fb/stream", 200, "stream runId=a/b"},
      {"GET", "/v1/runs/r9", 200, "run id=r9"},
      {"GET", "/v1/runs/active", 200, "active"},        // a literal beats a wildcard
      {"HEAD", "/v1/runs/active", 200, "head-active"},  // an exact method beats GET-for-HEAD
      {"HEAD", "/v1/runs/r9", 200, "run id=r9"},        // GET answers HEAD
      {"POST", "/v1/runs/r9", 200, "post-run id=r9"},
      {"DELETE", "/files/a/b%20c", 200, "files path=a/b c"},  // no method: every method
      {"GET", "/files/", 200, "files"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/static/css/site.css", 200, "static"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/v1/runs/", 404, "404 page not found\n"},  // a wildcard needs a segment
      {"GET", "/v1/runs/a/b", 404, "404 page not found\n"},
      {"PUT", "/v1/runs/r9", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ServerRequest req(c.method, c.target);
    Recorder w;
    router.ServeHTTP(w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }

  ServerRequest put("PUT", "/v1/runs/r9");
  Recorder w;
  router.ServeHTTP(w, put);
  EXPECT_EQ(w.header.Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(put.Pattern(), "");

  ServerRequest get("GET", "/v1/runs/r9?x=1");
  Recorder w2;
  router.ServeHTTP(w2, get);
  EXPECT_EQ(get.Pattern(), "GET /v1/runs/{id}");
}

TEST(HttpRouterTest, RejectsMalformedPatterns) {
  Router router;
  for (const char* p : {"GET v1/x", "/a/{x", "/a/b{x}", "/a/{x...}/b", "/a/{$}/b", "/a/{x}/{x}", "/a/{1x}", "G(T /a"}) {
    EXPECT_FALSE(router.Handle(p, [](ResponseWriter&, ServerRequest&) {}).has_value()) << p;
  }
}

TEST(HttpRouterTest, MiddlewareWrapsEveryDispatchInOrder) {
  Router router;
  std::vector<std::string> log;
  auto mw = [&log](std::string name) -> HttpMiddleware {
    return [&log, name](HttpHandler next) -> HttpHandler {
      return [&log, name, next](ResponseWriter& w, ServerRequest& r) {
        log.push_back(name + ">");
        next(w, r);
        log.push_back("<" + name);
      };
    };
  };
  ASSERT_TRUE(router.Handle("GET /x", [&log](ResponseWriter& w, ServerRequest&) {
    log.push_back("handler");
    w.WriteHeader(204);
  }));
  router.Use(mw("outer"));
  router.Use(mw("inner"));
  ServerRequest hit("GET", "/x");
  Recorder w;
  router.ServeHTTP(w, hit);
  EXPECT_EQ(log, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner", "<outer"}));
  log.clear();
  ServerRequest miss("GET", "/missing");
  Recorder w2;
  router.ServeHTTP(w2, miss);
  EXPECT_EQ(w2.status, 404);
  EXPECT_EQ(log, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
}

// --- SSE ---------------------------------------------------------------------------------

TEST(HttpSseTest, FormatsEventsAndComments) {
  struct Case {
    std::string event, data, id, want;
  };
  const std::vector<Case> cases = {
      {"chat.event", R"({"a":1})", "7", "id: 7\nevent: chat.event\ndata: {\"a\":1}\n\n"},
      {"ready", "{}", "", "event: ready\ndata: {}\n\n"},
      {"", "plain", "", "data: plain\n\n"},
      {"multi", "one\ntwo\r\nthree\rfour", "", "event: multi\ndata: one\ndata: two\ndata: three\ndata: four\n\n"},
      {"empty", "", "", "event: empty\ndata: \n\n"},
      {"trail", "x\n", "", "event: trail\ndata: x\ndata: \n\n"},
      {"bad\nname", "d", "1\n2", "id: 1\nevent: bad\ndata: d\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSseEvent(c.event, c.data, c.id), c.want) << c.event;
  EXPECT_EQ(FormatSseComment(""), ":\n\n");
  EXPECT_EQ(FormatSseComment("heartbeat"), ": heartbeat\n\n");
  EXPECT_EQ(FormatSseComment("a\nb"), ": a\n: b\n\n");
}

TEST(HttpSseTest, WriterSetsStreamHeadersAndFlushesEachEvent) {
  Recorder w;
  SseWriter sse(w);
  ASSERT_TRUE(sse.Send("ready", "{\"ok\":true}"));
  ASSERT_TRUE(sse.Comment("hb"));
  ASSERT_TRUE(sse.Send("chat.event", "{}", "1"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header.Get("Connection"), "keep-alive");
  EXPECT_EQ(w.header.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.body, "event: ready\ndata: {\"ok\":true}\n\n: hb\n\nid: 1\nevent: chat.event\ndata: {}\n\n");
  EXPECT_EQ(w.flushes, 4);  // the head, then one per event
}

// --- Server over loopback ------------------------------------------------------------------

TEST(HttpServerTest, ParsesTheRequest) {
  std::string seen;
  auto srv = Serve([&](ResponseWriter& w, ServerRequest& r) {
    auto body = r.Body();
    seen = Sprintf("%s|%s|%s|%s|%s|%s|%s|%d|%s|%s", r.Method(), r.Path(), r.RawPath(), r.RawQuery(), r.Query().Get("q"),
                   r.Headers().Get("x-custom"), r.Host(), r.ContentLength(),
                   body ? std::string(*body) : body.error().Message(), r.Proto());
    EXPECT_TRUE(r.RemoteAddr().starts_with("127.0.0.1:")) << r.RemoteAddr();
    w.Header().Set("X-Reply", "yes");
    (void)w.Write("ok");
  });
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->Addr(), "127.0.0.1:" + std::to_string(srv->Port()));
  RawConn c(srv->Port());
  ASSERT_TRUE(c.ok());
  c.Send(
      "POST /a%20b/c?q=x+y&z=%41 HTTP/1.1\r\nHost: example\r\nX-Custom: v1\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  const std::string resp = c.ReadAll();
  EXPECT_EQ(seen, "POST|/a b/c|/a%20b/c|q=x+y&z=%41|x y|v1|example|5|hello|HTTP/1.1");
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 200 OK\r\n")) << resp;
  EXPECT_NE(resp.find("\r\nX-Reply: yes\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\r\nContent-Length: 2\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("\r\nDate: "), std::string::npos) << resp;
  EXPECT_TRUE(resp.ends_with("\r\n\r\nok")) << resp;
}

TEST(HttpServerTest, KeepsConnectionsAliveAndFramesBodies) {
  auto srv = Serve([](ResponseWriter& w, ServerRequest& r) {
    if (r.Path() == "/stream") {
      (void)w.Write("abc");
      (void)w.Flush();
      (void)w.Write("defgh");
      return;
    }
    if (r.Path() == "/empty") {
      w.WriteHeader(204);
      return;
    }
    if (r.Path() == "/big" || r.Path() == "/big-declared") {
      // A large piece goes out behind what is queued, in the same chunk.
      if (r.Path() == "/big-declared") w.Header().Set("Content-Length", "10003");
      (void)w.Write("ab");
      (void)w.Write(std::string(10000, 'x'));
      (void)w.Write("c");
      return;
    }
    (void)w.Write("short");
  });
  ASSERT_NE(srv, nullptr);
  {
    RawConn big(srv->Port());
    big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big-declared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = big.ReadAll();
    const std::string xs(10000, 'x');
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n\r\n2712\r\nab" + xs + "\r\n1\r\nc\r\n0\r\n\r\n"),
              std::string::npos);
    EXPECT_NE(got.find("Content-Length: 10003\r\n"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\r\n\r\nab" + xs + "c")) << got.substr(got.size() - 40);
  }
  RawConn c(srv->Port());
  c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("short"));
  EXPECT_NE(c.got().find("Content-Length: 5\r\n"), std::string::npos) << c.got();
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  EXPECT_NE(c.got().find("Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"), std::string::npos)
      << c.got();
  // HEAD and 204 carry no body; a pipelined pair is answered in order.
  const std::size_t before = c.got().size();
  c.Send("HEAD /short HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string rest = c.ReadAll().substr(before);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_NE(rest.find("Content-Length: 5\r\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("\r\n\r\nHTTP/1.1 204 No Content\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("short"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\n")) << rest;
  EXPECT_EQ(srv->ConnectionsAccepted(), 2u);
}

// A connection keeps a request's storage for the next one: nothing of one request's fields,
// query, body or reply headers reaches the next, whether it runs on the loop or on a worker.
TEST(HttpServerTest, AKeptAliveRequestGetsNothingOfTheOneBefore) {
  HttpServerOptions opts;
  opts.inline_body_bytes = 64;
  opts.run_inline = [](const ServerRequest& r) { return r.Query().Get("on") == "loop"; };
  auto srv = Serve(
      [](ResponseWriter& w, ServerRequest& r) {
        if (r.Headers().Has("X-Big")) w.Header().Set("X-First", "yes");
        std::string names;
        for (const auto& f : r.Headers()) names += f.name + ",";
        // What the loop read before the handler; nothing for a request without a body.
        auto body = r.ReadBody();
        (void)w.Write(Sprintf("[%s %s q=%s a=%s host=%s names=%s body=%s]", r.Method(), r.Path(), r.RawQuery(),
                              r.Query().Get("a"), r.Host(), names, body ? std::string(*body) : "-"));
      },
      opts);
  ASSERT_NE(srv, nullptr);
  for (const std::string on : {"loop", "worker"}) {
    SCOPED_TRACE(on);
    RawConn c(srv->Port());
    c.Send("POST /first%20path?on=" + on + "&a=1 HTTP/1.1\r\nHost: first.example\r\nx-big: " + std::string(300, 'v') +
           "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(c.ReadUntil("body=hello]")) << c.got();
    EXPECT_NE(c.got().find("[POST /first path q=on=" + on + "&a=1 a=1 host=first.example names=Host,X-Big,"),
              std::string::npos)
        << c.got();
    EXPECT_NE(c.got().find("X-First: yes\r\n"), std::string::npos) << c.got();
    const std::size_t before = c.got().size();
    c.Send("GET /second?on=" + on + " HTTP/1.1\r\nhost: second\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("body=-]")) << c.got();
    const std::string second = c.got().substr(before);
    EXPECT_NE(second.find("[GET /second q=on=" + on + " a= host=second names=Host, body=-]"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("X-First"), std::string::npos) << second;
  }
}

// On a loop with more connections than it serves straight away, a kept-alive connection's
// next request is read as the loop comes back to it: whole, in pieces, after the client
// stopped sending, once the client has gone, or when it is not a request at all.
TEST(HttpServerTest, ABusyLoopReadsEachNextRequestWhereverItStands) {
  HttpServerOptions opts;
  opts.io_threads = 1;
  opts.run_inline = [](const ServerRequest&) { return true; };
  auto srv = Serve([](ResponseWriter& w, ServerRequest& r) { (void)w.Write("[" + r.Path() + "]"); }, opts);
  ASSERT_NE(srv, nullptr);
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConn>(srv->Port()));
  auto request = [](int i, int round) { return Sprintf("GET /c%d/r%d HTTP/1.1\r\nHost: x\r\n\r\n", i, round); };
  auto answered = [&](int i, int round) { return conns[i]->ReadUntil(Sprintf("[/c%d/r%d]", i, round)); };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConns; ++i) conns[i]->Send(request(i, round));
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(answered(i, round)) << i << " " << conns[i]->got();
  }
  const std::string split = request(0, 3);
  conns[0]->Send(split.substr(0, 10));
  conns[1]->Send(request(1, 3));
  conns[1]->Shutdown();
  conns[2]->Send(request(2, 3));
  conns[2]->Close();
  conns[5]->Send("\x01garbage\r\n\r\n");
  for (int i = 3; i < kConns; ++i) {
    if (i != 5) conns[i]->Send(request(i, 3));
  }
  // The others answered, the one loop has come past the first piece before the rest is sent.
  EXPECT_TRUE(conns[1]->ReadAll().ends_with("[/c1/r3]")) << conns[1]->got();  // then closed
  EXPECT_TRUE(conns[5]->ReadAll().ends_with("400 Bad Request")) << conns[5]->got();
  for (int i = 3; i < kConns; ++i) {
    if (i != 5) {
      ASSERT_TRUE(answered(i, 3)) << i;
    }
  }
  conns[0]->Send(split.substr(10));
  ASSERT_TRUE(answered(0, 3)) << conns[0]->got();
  for (int i : {0, 3, 4}) {
    conns[i]->Send(request(i, 4));
    ASSERT_TRUE(answered(i, 4)) << i;
  }
  EXPECT_EQ(srv->ConnectionsAccepted(), static_cast<std::uint64_t>(kConns));
}

// The loops take their first connections in turn; after that a loop serving a single
// connection takes the next one before a loop with none is woken for it, and past two each the
// loop with the fewest takes it. Each connection's request is answered on its loop, which names
// its thread.
TEST(HttpServerTest, ALoopWithOneConnectionTakesTheNextBeforeAnIdleOne) {
  HttpServerOptions opts;
  opts.io_threads = 3;
  opts.run_inline = [](const ServerRequest&) { return true; };
  std::mutex mu;
  std::vector<std::thread::id> loops;  // the threads answering, in the order they first did
  auto srv = Serve(
      [&](ResponseWriter& w, ServerRequest&) {
        std::lock_guard lock(mu);
        const auto at = std::find(loops.begin(), loops.end(), std::this_thread::get_id());
        const std::size_t n = static_cast<std::size_t>(at - loops.begin());
        if (at == loops.end()) loops.push_back(std::this_thread::get_id());
        (void)w.Write(Sprintf("[loop %d]", n));
      },
      opts);
  ASSERT_NE(srv, nullptr);
  std::vector<std::unique_ptr<RawConn>> conns;
  // The loop that answers a new connection's request, or -1.
  auto open = [&](std::string_view close = "") {
    conns.push_back(std::make_unique<RawConn>(srv->Port()));
    RawConn& c = *conns.back();
    c.Send(Sprintf("GET / HTTP/1.1\r\nHost: x\r\n%s\r\n", close));
    if (!c.ReadUntil("]")) return -1;
    const std::size_t at = c.got().rfind("[loop ");
    return at == std::string::npos ? -1 : std::stoi(c.got().substr(at + 6));
  };
  EXPECT_EQ(open(), 0);
  // This one's connection ends once answered: its loop then has none.
  EXPECT_EQ(open("Connection: close\r\n"), 1);
  conns.back()->ReadAll();
  EXPECT_EQ(open(), 2);
  // Where the fewest would go to the loop left with none, the loops with one take a second.
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(open(), 2);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(open(), 1);
  // Two each: the first of the fewest.
  EXPECT_EQ(open(), 0);
}

TEST(HttpServerTest, AnswersBadRequestsAndEnforcesLimits) {
  HttpServerOptions limits;
  limits.max_header_bytes = 512;
  limits.max_body_bytes = 8;
  auto srv = Serve(
      [](ResponseWriter& w, ServerRequest& r) {
        if (r.Path() == "/custom") {
          auto body = r.Body(4);
          if (!body) {
            EXPECT_TRUE(Is(body.error(), ErrRequestBodyTooLarge()));
            WriteError(w, 413, "request body exceeds 4 bytes");
            return;
          }
        }
        auto body = r.Body();
        if (body) (void)w.Write(*body);
      },
      limits);
  ASSERT_NE(srv, nullptr);
  struct Case {
    std::string request, want_start, want_body;
  };
  const std::vector<Case> cases = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\n12345678", "HTTP/1.1 200 OK",
       "12345678"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 413 Request Entity Too Large",
       "http: request body too large\n"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       "HTTP/1.1 413", "http: request body too large\n"},
      {"POST /custom HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345", "HTTP/1.1 413",
       "request body exceeds 4 bytes\n"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConn conn(srv->Port());
    conn.Send(c.request);
    const std::string resp = conn.ReadAll();  // every one of these closes or is closed
    EXPECT_TRUE(resp.starts_with(c.want_start)) << resp;
    EXPECT_TRUE(resp.ends_with(c.want_body)) << resp;
  }
}

TEST(HttpServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  auto srv = Serve([](ResponseWriter& w, ServerRequest& r) {
    auto body = r.Body();
    (void)w.Write(body ? *body : "error");
  });
  ASSERT_NE(srv, nullptr);
  RawConn c(srv->Port());
  c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Send("data");
  const std::string resp = c.ReadAll();
  EXPECT_TRUE(resp.ends_with("\r\n\r\ndata")) << resp;
}

TEST(HttpServerTest, ClientHangupCancelsTheRequestContextAndFailsWrites) {
  Signal entered, observed;
  std::optional<Error> cause, write_err;
  auto srv = Serve([&](ResponseWriter& w, ServerRequest& r) {
    (void)w.Write("first");
    (void)w.Flush();
    entered.Close();
    if (r.Ctx().Done().WaitFor(kPatience)) {
      cause = r.Ctx().Cause();
      auto st = w.Write("late");
      if (st) st = w.Flush();
      if (!st) write_err = st.error();
    }
    observed.Close();
  });
  ASSERT_NE(srv, nullptr);
  {
    RawConn c(srv->Port());
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(entered.WaitFor(kPatience));
    ASSERT_TRUE(c.ReadUntil("first"));
  }  // hang up
  ASSERT_TRUE(observed.WaitFor(kPatience));
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(Is(*cause, ErrClientDisconnected()));
  ASSERT_TRUE(write_err.has_value());
  EXPECT_TRUE(Is(*write_err, ErrClientDisconnected())) << write_err->Message();
}

TEST(HttpServerTest, ShutdownCancelsRequestsClosesIdleConnectionsAndWaits) {
  // Requests on every loop, each of which is counted in its own loop: Shutdown waits for the
  // last of them, whichever loop it is on and in whatever order they end.
  constexpr int kBusy = 3;
  std::atomic<int> entered{0}, handlers_done{0};
  Signal all_entered;
  std::array<Signal, kBusy> ended;  // each ends after the one above it: the last, n=0, last
  std::mutex causes_mu;
  std::vector<std::string> causes;
  HttpServerOptions opts;
  opts.io_threads = kBusy;
  auto srv = Serve(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.Path() == "/quick") {
          (void)w.Write("q");
          return;
        }
        const int order = std::stoi(std::string(r.Query().Get("n")));
        if (++entered == kBusy) all_entered.Close();
        r.Ctx().Done().WaitFor(kPatience);
        {
          std::lock_guard lock(causes_mu);
          causes.push_back(r.Ctx().Cause() ? r.Ctx().Cause()->Message() : "");
        }
        if (order + 1 < kBusy) ended[static_cast<std::size_t>(order + 1)].WaitFor(kPatience);
        ++handlers_done;
        (void)w.Write("bye");
        ended[static_cast<std::size_t>(order)].Close();
      },
      opts);
  ASSERT_NE(srv, nullptr);
  RawConn idle(srv->Port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("\r\n\r\nq"));
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<RawConn>(srv->Port()));
    busy.back()->Send("GET /wait?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(all_entered.WaitFor(kPatience));
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_TRUE(srv->Shutdown(ctx).has_value());
  EXPECT_EQ(handlers_done.load(), kBusy);
  EXPECT_EQ(causes, std::vector<std::string>(kBusy, "http: Server closed"));
  // The running requests were answered (and told the connection closes); the idle one closed.
  for (auto& c : busy) {
    const std::string resp = c->ReadAll();
    EXPECT_NE(resp.find("Connection: close\r\n"), std::string::npos) << resp;
    EXPECT_TRUE(resp.ends_with("bye")) << resp;
  }
  EXPECT_TRUE(idle.ReadAll().ends_with("\r\n\r\nq"));
  RawConn late(srv->Port());
  EXPECT_FALSE(late.ok());
}

TEST(HttpServerTest, TimeOutsCloseSlowConnectionsButStillAnswerASlowBody) {
  auto echo = [](ResponseWriter& w, ServerRequest& r) {
    auto body = r.Body();
    if (!body) {
      WriteError(w, 400, "read body: " + body.error().Message());
      return;
    }
    (void)w.Write("ok");
  };
  HttpServerOptions head_opts;
  head_opts.read_header_timeout = 30ms;
  auto head_srv = Serve(echo, head_opts);
  ASSERT_NE(head_srv, nullptr);
  {
    RawConn half(head_srv->Port());  // a head that never ends
    half.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(half.ReadAll(), "");
  }
  {
    // The head deadline of an answered request is gone: the connection, kept alive with no
    // idle time-out, outlives it and serves the next request.
    RawConn kept(head_srv->Port());
    kept.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(kept.ReadUntil("\r\n\r\nok"));
    std::this_thread::sleep_for(100ms);
    kept.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(kept.ReadAll().ends_with("\r\n\r\nok"));
  }
  // No head time-out here, so that only the phases under test can run out.
  HttpServerOptions opts;
  opts.read_header_timeout = 0ms;
  opts.idle_timeout = 30ms;
  opts.body_read_timeout = 30ms;
  auto srv = Serve(echo, opts);
  ASSERT_NE(srv, nullptr);
  {
    RawConn idle(srv->Port());  // a kept-alive connection with no next request
    idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(idle.ReadAll().ends_with("\r\n\r\nok"));
  }
  {
    RawConn slow(srv->Port());  // a body that stops coming: the handler can still answer
    slow.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    const std::string resp = slow.ReadAll();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 400 Bad Request\r\n")) << resp;
    EXPECT_NE(resp.find("read body: read tcp 127.0.0.1:"), std::string::npos) << resp;
    EXPECT_TRUE(resp.ends_with(": i/o timeout\n")) << resp;
  }
}

TEST(HttpServerTest, ShutdownForceClosesWhatOutlastsItsContext) {
  Signal writing;
  std::optional<Error> write_err;
  auto srv = Serve([&](ResponseWriter& w, ServerRequest&) {
    const std::string block(64 << 10, 'x');
    for (;;) {  // the client never reads, so this blocks once the socket buffers are full
      writing.Close();
      auto st = w.Write(block);
      if (!st) {
        write_err = st.error();
        return;
      }
    }
  });
  ASSERT_NE(srv, nullptr);
  RawConn c(srv->Port());
  c.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(writing.WaitFor(kPatience));
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto st = srv->Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  ASSERT_TRUE(write_err.has_value());  // the handler's thread was joined
  EXPECT_TRUE(Is(*write_err, ErrClientDisconnected()));
}

// Threads of this process now.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// One request on a fresh connection: the whole answer, read until the server closes.
std::string RoundTrip(std::uint16_t port, std::string_view request) {
  RawConn c(port);
  c.Send(request);
  return c.ReadAll();
}

constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(HttpServerTest, HostileHeadsAreRefusedAndTheServerGoesOn) {
  auto srv = Serve([](ResponseWriter& w, ServerRequest& r) { (void)w.Write("host=" + r.Host()); });
  ASSERT_NE(srv, nullptr);
  std::string names;  // what a page can make a browser put into a preflight
  for (int i = 0; names.size() < (100u << 10); ++i) names += Sprintf("x-custom-header-%d, ", i);
  struct Case {
    std::string request, want_start, want_end;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"OPTIONS /rpc HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: " +
           names + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      // The authority of an absolute-form target is the host, whatever the Host header says.
      {"GET http://evil.example:80/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "host=evil.example:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string resp = RoundTrip(srv->Port(), c.request);
    EXPECT_TRUE(resp.starts_with(c.want_start)) << resp.substr(0, 200);
    EXPECT_TRUE(resp.ends_with(c.want_end)) << resp.substr(0, 200);
    EXPECT_TRUE(RoundTrip(srv->Port(), kHealth).ends_with("host=x"));
  }
}

// On a worker thread and on the loop alike.
TEST(HttpServerTest, HandlerFailuresAreAnsweredAndTheServerGoesOn) {
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on the loop" : "on a worker");
    HttpServerOptions opts;
    if (on_loop) opts.run_inline = [](const ServerRequest&) { return true; };
    auto srv = Serve(
        [](ResponseWriter& w, ServerRequest& r) {
          if (r.Path() == "/thread") {
            w.Header().Set("X-Partial", "1");
            w.WriteHeader(201);
            // What std::thread throws when no thread can be started.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          }
          if (r.Path() == "/memory") throw std::bad_alloc();
          if (r.Path() == "/other") throw std::runtime_error("boom");
          (void)w.Write("ok");
        },
        opts);
    ASSERT_NE(srv, nullptr);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/thread", "HTTP/1.1 503 Service Unavailable"},
        {"/memory", "HTTP/1.1 503 Service Unavailable"},
        {"/other", "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& [path, want] : cases) {
      const std::string resp = RoundTrip(srv->Port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(resp.starts_with(want)) << resp;
      EXPECT_EQ(resp.find("X-Partial"), std::string::npos) << resp;
      EXPECT_TRUE(RoundTrip(srv->Port(), kHealth).ends_with("ok"));
    }
  }
}

// A short body is read on the loop before run_inline is asked, so that the predicate can
// route by it; a longer one, or one waiting for 100 Continue, is left to the handler (the
// predicate is asked about requests read whole only: "?" marks one it never saw).
TEST(HttpServerTest, AShortBodyIsReadOnTheLoopBeforeTheInlineCheck) {
  std::mutex mu;
  std::thread::id asked_on;
  std::string seen;
  HttpServerOptions opts;
  opts.inline_body_bytes = 16;
  opts.run_inline = [&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    asked_on = std::this_thread::get_id();
    auto body = r.ReadBody();
    seen = body ? std::string(*body) : "-";
    return body && *body == "inline";
  };
  auto srv = Serve(
      [&](ResponseWriter& w, ServerRequest& r) {
        bool on_loop;
        std::string asked;
        {
          std::lock_guard lock(mu);
          on_loop = asked_on == std::this_thread::get_id();
          asked = seen;
        }
        auto body = r.Body(r.Path() == "/limit" ? 4 : 0);
        (void)w.Write(Sprintf("%s %s %s", on_loop ? "loop" : "worker", asked,
                              body ? std::string(*body) : body.error().Message()));
      },
      opts);
  ASSERT_NE(srv, nullptr);
  auto post = [](std::string_view path, std::string_view body, std::string_view extra = {}) {
    return Sprintf("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n%s", path, body.size(), extra, body);
  };
  const struct {
    std::string request;
    std::string want;  // the end of the answer
  } cases[] = {
      {post("/", "inline"), "loop inline inline"},
      {post("/", "worker"), "worker worker worker"},
      {post("/", "inline, but long!"), "worker ? inline, but long!"},
      {post("/", "inline", "Expect: 100-continue\r\n"), "worker ? inline"},
      {post("/limit", "inline"), "loop inline http: request body too large"},
      // A body that stops coming fails where the handler reads it, and nobody asks.
      {post("/", "inline").substr(0, post("/", "inline").size() - 2), "worker ? unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    {
      std::lock_guard lock(mu);
      seen = "?";
    }
    RawConn conn(srv->Port());
    conn.Send(c.request);
    if (c.want.ends_with("EOF")) conn.Shutdown();
    EXPECT_TRUE(conn.ReadUntil(c.want)) << conn.got();
  }
  // Kept alive: requests read ahead on the loop follow one another on one connection.
  RawConn conn(srv->Port());
  conn.Send(post("/", "inline") + post("/", "worker") + post("/limit", "inline"));
  EXPECT_TRUE(conn.ReadUntil("loop inline http: request body too large")) << conn.got();
  const std::size_t first = conn.got().find("loop inline inline");
  EXPECT_LT(first, conn.got().find("worker worker worker")) << conn.got();
}

TEST(HttpServerTest, IdleConnectionsCostNoThreads) {
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  constexpr std::size_t kConns = 5000;
  if (nofile.rlim_cur < 2 * kConns + 100) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 2 * kConns + 1000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }
  ASSERT_GE(nofile.rlim_cur, 2 * kConns + 100) << "descriptor limit too low for this test";
  const std::size_t at_start = ThreadCount();
  HttpServerOptions opts;
  opts.io_threads = 4;
  auto srv = Serve([](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); }, opts);
  ASSERT_NE(srv, nullptr);
  // An idle server runs one loop thread; each other loop's starts with its first connection.
  EXPECT_LE(ThreadCount(), at_start + 1);
  for (std::size_t i = 0; i < opts.io_threads; ++i) {
    RawConn warm(srv->Port());  // one for each loop; the first request starts a handler thread
    warm.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(warm.ReadUntil("\r\n\r\nok"));
  }
  // A request may start another handler thread while the one that answered the last is still on
  // its way back to the pool (the answer is out before its task returns).
  EXPECT_LE(ThreadCount(), at_start + 2 * opts.io_threads);
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (std::size_t i = 0; i < kConns; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 2 == 0) idle.back()->Send("GET / HTT");  // half of them stuck inside a head
  }
  const std::string resp = RoundTrip(srv->Port(), kHealth);
  EXPECT_TRUE(resp.ends_with("\r\n\r\nok")) << resp;
  EXPECT_EQ(ThreadCount(), before);
}

TEST(HttpServerTest, AFullServerEvictsTheOldestConnectionThatSentNoRequestYet) {
  HttpServerOptions opts;
  opts.max_connections = 2;
  opts.evict_headless_when_full = true;
  Signal first_in, second_in, release;
  std::atomic<int> holding{0};
  auto srv = Serve(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.Path() == "/hold") {
          (++holding == 1 ? first_in : second_in).Close();
          (void)release.WaitFor(kPatience);
        }
        (void)w.Write("ok");
      },
      opts);
  ASSERT_NE(srv, nullptr);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawConn busy(srv->Port());
  busy.Send(hold);
  ASSERT_TRUE(first_in.WaitFor(kPatience));
  RawConn idle(srv->Port());  // takes the last slot and says nothing
  RawConn fresh(srv->Port());
  fresh.Send(kHealth);
  EXPECT_TRUE(fresh.ReadAll().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(idle.ReadAll(), "");
  // A connection whose request is being served keeps its slot: with both slots serving, the
  // next one is refused.
  RawConn busy2(srv->Port());
  busy2.Send(hold);
  ASSERT_TRUE(second_in.WaitFor(kPatience));
  RawConn refused(srv->Port());
  refused.Send(kHealth);
  EXPECT_TRUE(refused.ReadAll().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  release.Close();
  EXPECT_TRUE(busy.ReadAll().ends_with("ok"));
  EXPECT_TRUE(busy2.ReadAll().ends_with("ok"));
}

TEST(HttpServerTest, AWriteDeadlineClosesAReaderThatStoppedReadingAndFreesItsSlot) {
  HttpServerOptions opts;
  opts.write_timeout = 200ms;
  opts.max_connections = 1;
  Signal ended;
  std::optional<Error> write_err, cause;
  auto srv = Serve(
      [&](ResponseWriter& w, ServerRequest& r) {
        if (r.Path() != "/stream") {
          (void)w.Write("ok");
          return;
        }
        const std::string frame(16 << 10, 'x');
        for (;;) {  // a stream to a client that never reads
          auto st = w.Write(frame);
          if (st) st = w.Flush();
          if (!st) {
            write_err = st.error();
            break;
          }
        }
        if (r.Ctx().Done().WaitFor(kPatience)) cause = r.Ctx().Cause();
        ended.Close();
      },
      opts);
  ASSERT_NE(srv, nullptr);
  RawConn stuck(srv->Port());
  stuck.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // While it is open the cap refuses the next connection.
  RawConn refused(srv->Port());
  refused.Send(kHealth);
  EXPECT_TRUE(refused.ReadAll().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  ASSERT_TRUE(ended.WaitFor(kPatience));
  ASSERT_TRUE(write_err.has_value());
  EXPECT_TRUE(Is(*write_err, ErrClientDisconnected())) << write_err->Message();
  EXPECT_NE(write_err->Message().find("i/o timeout"), std::string::npos) << write_err->Message();
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(Is(*cause, ErrClientDisconnected()));
  // The slot is free again.
  EXPECT_TRUE(RoundTrip(srv->Port(), kHealth).ends_with("\r\n\r\nok"));
}

// A listen error names the address and its cause in plain words, not a socket call's.
TEST(HttpServerTest, ReportsListenErrorsInItsOwnWords) {
  auto first = Serve([](ResponseWriter&, ServerRequest&) {});
  ASSERT_NE(first, nullptr);
  const std::string addr = first->Addr();
  const struct {
    std::string addr, message;
  } cases[] = {
      {addr, "the address " + addr + " is in use by another program (stop it, or choose another port)"},
      {"127.0.0.1", "the address 127.0.0.1 has no port (write it as host:port, as 127.0.0.1:8080)"},
      {"127.0.0.1:http", "the address 127.0.0.1:http has no port: \"http\" is no number from 0 to 65535"},
      {"192.0.2.1:0", "the address 192.0.2.1:0 is none of this machine's"},
      {"no-such-host.invalid:0", "the address no-such-host.invalid:0 names a host that is not known here: \"no-such-host.invalid\""},
  };
  for (const auto& c : cases) {
    auto second = NewHttpServer(Addr(c.addr), [](ResponseWriter&, ServerRequest&) {});
    ASSERT_FALSE(second.has_value()) << c.addr;
    EXPECT_EQ(second.error().Message(), c.message);
  }
}

TEST(HttpServerTest, ServesAListenerOpenedBeforehandWithTheBaseContextsValues) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::uint16_t port = (*listener)->Port();
  EXPECT_EQ((*listener)->Addr(), "127.0.0.1:" + std::to_string(port));
  auto busy = ListenTCP((*listener)->Addr());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "the address " + (*listener)->Addr() + " is in use by another program (stop it, or choose another port)");

  static const ContextKey<std::string> kKey;
  HttpServerOptions opts;
  opts.base_context = WithValue(Background(), kKey, std::string("from-base"));
  auto srv = NewHttpServer(std::move(opts), std::move(*listener), [](ResponseWriter& w, ServerRequest& r) {
    const std::string* v = r.Ctx().Value(kKey);
    (void)w.Write(v == nullptr ? "none" : *v);
  });
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  EXPECT_EQ((*srv)->Port(), port);
  RawConn c(port);
  ASSERT_TRUE(c.ok());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string got = c.ReadAll();
  EXPECT_TRUE(got.ends_with("from-base")) << got;
}

// What a request adds to its context goes with it: the next request on the same kept-alive
// connection (its recycled storage) starts from the server's values alone, on the loop and on
// a worker alike.
TEST(HttpServerTest, ARequestsContextValuesDoNotReachTheNextOnItsConnection) {
  static const ContextKey<std::string> kBase, kPrincipal;
  for (const bool on_loop : {true, false}) {
    HttpServerOptions opts;
    opts.base_context = WithValue(Background(), kBase, std::string("base"));
    if (on_loop) opts.run_inline = [](const ServerRequest&) { return true; };
    auto srv = Serve(
        [](ResponseWriter& w, ServerRequest& r) {
          if (r.Path() == "/as-alice") r.SetContext(WithValue(r.Ctx(), kPrincipal, std::string("alice")));
          const std::string* base = r.Ctx().Value(kBase);
          const std::string* who = r.Ctx().Value(kPrincipal);
          (void)w.Write("[" + (base ? *base : "none") + "/" + (who ? *who : "nobody") + "]");
        },
        opts);
    ASSERT_NE(srv, nullptr);
    RawConn c(srv->Port());
    c.Send("GET /as-alice HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("[base/alice]")) << on_loop;
    c.Send("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.ends_with("[base/nobody]")) << on_loop << ": " << got;
  }
}

// Fields reach the handler in the order they came, trimmed, repeated ones in theirs; a chunked
// body's trailer, read after its handler returned, reaches no request, and the next request on
// the connection has its own fields alone.
TEST(HttpServerTest, RequestFieldsArriveInOrderAndATrailerReachesNoRequest) {
  for (const bool on_loop : {true, false}) {
    HttpServerOptions opts;
    if (on_loop) opts.run_inline = [](const ServerRequest&) { return true; };
    auto srv = Serve(
        [](ResponseWriter& w, ServerRequest& r) {
          if (r.Path() == "/read") (void)r.Body();
          std::string out = r.Method() + " " + r.Target() + " " + r.Proto() + ":";
          for (const auto& f : r.Headers()) out += " " + f.name + "=[" + f.value + "]";
          (void)w.Write(out + ".");
        },
        opts);
    ASSERT_NE(srv, nullptr);
    RawConn c(srv->Port());
    for (const std::string path : {"/read", "/skip"}) {
      c.Send("POST " + path + "?q=1 HTTP/1.1\r\nHost: x\r\nx-a: 1\r\nX-B:\t two words \t\r\nX-A: 3\r\n"
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: late\r\n\r\n");
      ASSERT_TRUE(c.ReadUntil("POST " + path + "?q=1 HTTP/1.1: Host=[x] X-A=[1] X-B=[two words] X-A=[3] "
                              "Transfer-Encoding=[chunked].")) << on_loop << " " << path;
    }
    c.Send("GET /plain HTTP/1.0\r\nHost: y\r\n\r\n");
    const std::string got = c.ReadAll();
    EXPECT_TRUE(got.ends_with("GET /plain HTTP/1.0: Host=[y].")) << on_loop << ": " << got;
  }
}

// A handler that takes the connection over speaks on it alone: the bytes sent right after the
// head reach it, the server adds nothing, forgets the connection and leaves it open at shutdown.
TEST(HttpServerTest, AHandlerTakesTheConnectionOverWithTheBytesReadPastTheHead) {
  std::mutex mu;
  std::vector<std::string> errors;
  std::optional<HijackedConn> taken;
  Signal got, refused;
  auto srv = Serve([&](ResponseWriter& w, ServerRequest& r) {
    if (r.Path() == "/started") (void)w.Flush();
    auto h = w.Hijack();
    std::lock_guard lock(mu);
    if (!h) {
      errors.push_back(h.error().Message());
      refused.Close();
      return;
    }
    taken.emplace(std::move(*h));
    got.Close();
  });
  ASSERT_NE(srv, nullptr);
  {
    RawConn c(srv->Port());
    c.Send("GET /started HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  }
  RawConn c(srv->Port());
  c.Send("GET /up HTTP/1.1\r\nHost: x\r\n\r\nfirst bytes");
  ASSERT_TRUE(got.WaitFor(kPatience));
  ASSERT_TRUE(refused.WaitFor(kPatience));
  std::lock_guard lock(mu);
  ASSERT_EQ(errors, std::vector<std::string>{"http: response already started"});
  EXPECT_EQ(taken->buffered, "first bytes");
  EXPECT_TRUE(taken->remote_addr.starts_with("127.0.0.1:"));
  EXPECT_EQ(::fcntl(taken->fd, F_GETFL) & O_NONBLOCK, 0);
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  ASSERT_TRUE(srv->Shutdown(ctx));
  ASSERT_EQ(::write(taken->fd, "raw", 3), 3);
  c.Send("more");
  char buf[8];
  EXPECT_EQ(::read(taken->fd, buf, sizeof buf), 4);
  ::close(std::exchange(taken->fd, -1));
  EXPECT_EQ(c.ReadAll(), "raw");

  Recorder rec;
  EXPECT_EQ(rec.Hijack().error().Message(), "hijacking unsupported");
}


// --- Streams on the event loop ----------------------------------------------------------------

// The queues of open streams, as a publisher sees them: a line goes to every open queue without
// waiting (a full one misses it); a stream that goes counts itself released.
class LineHub {
 public:
  // Closed already after CloseAll.
  std::shared_ptr<Chan<std::string>> Subscribe() {
    auto q = std::make_shared<Chan<std::string>>(64);
    std::lock_guard lock(mu_);
    if (closed_) q->Close();
    queues_.push_back(q);
    return q;
  }
  void Publish(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& q : queues_) (void)q->TrySend(line);
  }
  // As Publish, waiting for room in every open queue.
  void PublishWaiting(const std::string& line) {
    std::vector<std::shared_ptr<Chan<std::string>>> queues;
    {
      std::lock_guard lock(mu_);
      queues = queues_;
    }
    for (const auto& q : queues) (void)q->Send(Background(), line);
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& q : queues_) q->Close();
  }
  void Released() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // True once n streams were released.
  bool WaitReleased(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return released_ >= n; });
  }
  int released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Chan<std::string>>> queues_;
  int released_ = 0;
  bool closed_ = false;
};

// A stream of the lines of its queue, one "line" event each, and a ": beat" comment at a beat.
class LineStream final : public LoopStream {
 public:
  explicit LineStream(LineHub& hub) : hub_(hub), q_(hub.Subscribe()) {}
  ~LineStream() override {
    q_->OnReady(nullptr);
    q_->Close();
    hub_.Released();
  }
  void Attach(std::function<void()> wake) override { q_->OnReady(std::move(wake)); }
  Fill Pull(std::string& out, std::size_t budget, bool beat) override {
    while (out.size() < budget) {
      auto line = q_->TryRecv();
      if (!line) {
        if (line.error() == ChanStatus::kClosed) return Fill::kEnd;
        break;
      }
      out += FormatSseEvent("line", *line);
    }
    if (out.size() >= budget) return Fill::kMore;
    if (beat) out += FormatSseComment("beat");
    return Fill::kWait;
  }

 private:
  LineHub& hub_;
  std::shared_ptr<Chan<std::string>> q_;
};

// /health answers "ok"; /stream and /beats (heartbeats every 5 ms) are streams of the hub's
// lines after a ready event.
HttpHandler StreamHandler(LineHub& hub) {
  return [&hub](ResponseWriter& w, ServerRequest& r) {
    if (r.Path() == "/health") {
      (void)w.Write("ok");
      return;
    }
    // Subscribed before "ready" goes out, so a line published once the client reads it is
    // not lost.
    auto stream = std::make_shared<LineStream>(hub);
    SseWriter sse(w);
    if (!sse.Send("ready", "{}")) return;
    ServeLoopStream(w, r.Ctx(), std::move(stream), r.Path() == "/beats" ? 5ms : 0ms);
  };
}

std::string StreamRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Many streams on two handler threads: each handler hands its stream to the loop and returns,
// so other requests are still answered and no thread is added; the streams get every line and
// their heartbeats; once their queues close they end, and a request pipelined behind one is
// answered on the same connection.
TEST(HttpServerTest, StreamsOnTheLoopHoldNoThreads) {
  LineHub hub;
  HttpServerOptions opts;
  opts.io_threads = 2;
  opts.max_handlers = 2;
  opts.max_queued = 8;
  auto srv = Serve(StreamHandler(hub), opts);
  ASSERT_NE(srv, nullptr);
  constexpr int kStreams = 300;
  std::vector<std::unique_ptr<RawConn>> streams;
  std::size_t threads = 0;
  for (int i = 0; i < kStreams; ++i) {
    if (i == 20) threads = ThreadCount();  // both loops and a handler thread run by now
    streams.push_back(std::make_unique<RawConn>(srv->Port()));
    streams.back()->Send(StreamRequest("/stream"));
    ASSERT_TRUE(streams.back()->ReadUntil("event: ready\ndata: {}\n\n")) << i;
  }
  RawConn beats(srv->Port());
  beats.Send(StreamRequest("/beats"));
  RawConn pipelined(srv->Port());
  pipelined.Send(StreamRequest("/stream") + std::string(kHealth));
  ASSERT_TRUE(pipelined.ReadUntil("event: ready\n"));
  EXPECT_TRUE(RoundTrip(srv->Port(), kHealth).ends_with("\r\n\r\nok"));
  EXPECT_LE(ThreadCount(), threads + 2);  // at most the second handler thread, and a sanitizer's

  ASSERT_TRUE(beats.ReadUntil(": beat\n\n"));
  beats.got().clear();
  ASSERT_TRUE(beats.ReadUntil(": beat\n\n"));
  hub.Publish("one");
  hub.Publish("two");
  for (auto& c : streams) ASSERT_TRUE(c->ReadUntil("data: one\n\n"));
  for (auto& c : streams) ASSERT_TRUE(c->ReadUntil("data: two\n\n"));
  EXPECT_EQ(hub.released(), 0);

  hub.CloseAll();
  // The end of the body, then the pipelined request's answer; the others wait for more.
  ASSERT_TRUE(pipelined.ReadUntil("\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(pipelined.ReadAll().ends_with("\r\n\r\nok"));
  for (auto& c : streams) ASSERT_TRUE(c->ReadUntil("\r\n0\r\n\r\n"));
  EXPECT_TRUE(hub.WaitReleased(kStreams + 2));

  // A writer without a connection runs the same stream on the handler's thread.
  Recorder rec;
  ServerRequest req("GET", "/stream");
  std::thread closer([&] {
    hub.Publish("late");
    hub.CloseAll();
  });
  StreamHandler(hub)(rec, req);
  closer.join();
  EXPECT_TRUE(rec.body.starts_with("event: ready\ndata: {}\n\n")) << rec.body;
  EXPECT_TRUE(hub.WaitReleased(kStreams + 3));
}

// A client that stops reading while lines flood in never holds up the publisher: past the
// write time-out it is dropped and its stream released, while another stream gets every line
// published after. A client that hangs up, at once or part-way through a long frame, releases
// its stream without any line published for it.
TEST(HttpServerTest, StalledAndVanishedStreamClientsAreDropped) {
  LineHub hub;
  HttpServerOptions opts;
  opts.write_timeout = 300ms;
  auto srv = Serve(StreamHandler(hub), opts);
  ASSERT_NE(srv, nullptr);

  RawConn stalled(srv->Port());
  stalled.Send(StreamRequest("/stream"));
  ASSERT_TRUE(stalled.ReadUntil("event: ready\n"));
  RawConn reading(srv->Port());
  reading.Send(StreamRequest("/stream"));
  ASSERT_TRUE(reading.ReadUntil("event: ready\n"));
  std::atomic<bool> got_after{false};
  std::thread reader([&] {
    // Only the tail is kept: the flood would not fit in memory.
    while (reading.ReadUntil("\n\n")) {
      std::string& got = reading.got();
      if (got.find("data: after\n\n") != std::string::npos) {
        got_after = true;
        return;
      }
      got.erase(0, got.rfind("\n\n") + 2);
    }
  });

  const std::string filler(16 << 10, 'x');
  for (int i = 0; i < 20000 && hub.released() == 0; ++i) hub.Publish(filler);
  ASSERT_TRUE(hub.WaitReleased(1));
  hub.PublishWaiting("after");
  reader.join();
  EXPECT_TRUE(got_after.load());
  EXPECT_EQ(hub.released(), 1);

  // Hang-ups: right after the ready event, and inside a frame larger than the socket buffers.
  RawConn gone(srv->Port());
  gone.Send(StreamRequest("/stream"));
  ASSERT_TRUE(gone.ReadUntil("event: ready\n"));
  gone.Close();
  ASSERT_TRUE(hub.WaitReleased(2));
  RawConn cut(srv->Port());
  cut.Send(StreamRequest("/stream"));
  ASSERT_TRUE(cut.ReadUntil("event: ready\ndata: {}\n\n"));
  hub.Publish(std::string(8 << 20, 'y'));
  ASSERT_TRUE(cut.ReadUntil("yyyy"));
  cut.Close();
  ASSERT_TRUE(hub.WaitReleased(3));
  EXPECT_TRUE(RoundTrip(srv->Port(), kHealth).ends_with("\r\n\r\nok"));
}

// Shutdown ends the open streams with the end of their bodies and then returns.
TEST(HttpServerTest, ShutdownEndsTheStreamsOnTheLoop) {
  LineHub hub;
  auto srv = Serve(StreamHandler(hub));
  ASSERT_NE(srv, nullptr);
  std::vector<std::unique_ptr<RawConn>> streams;
  for (std::string_view path : {"/stream", "/beats", "/stream"}) {
    streams.push_back(std::make_unique<RawConn>(srv->Port()));
    streams.back()->Send(StreamRequest(path));
    ASSERT_TRUE(streams.back()->ReadUntil("event: ready\n"));
  }
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  ASSERT_TRUE(srv->Shutdown(ctx));
  for (auto& c : streams) EXPECT_TRUE(c->ReadAll().ends_with("\r\n0\r\n\r\n")) << c->got();
  EXPECT_EQ(hub.released(), 3);
}

}  // namespace
}  // namespace molvek::base
