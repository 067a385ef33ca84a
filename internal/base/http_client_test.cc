#include "internal/base/http_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_lent.h"
#include "internal/base/json_writer.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/signal.h"
#include "internal/testutil/http_server.h"

namespace molvek::base {
namespace {

using namespace std::chrono_literals;
using testutil::FakeHttpServer;
using testutil::FakeReply;

constexpr auto kPatience = 30s;

// Runs fn on a thread and waits for it with a generous bound; a hang fails the test and the
// client is closed so that the thread can end.
template <class Fn>
void FinishesPromptly(HttpClient& client, Fn fn) {
  Signal done;
  std::jthread t([&] {
    fn();
    done.Close();
  });
  if (!done.WaitFor(kPatience)) {
    ADD_FAILURE() << "the call did not return";
    client.Close();
  }
}

TEST(HttpClientTest, DoSendsTheRequestAndReadsTheResponse) {
  FakeHttpServer srv;
  srv.Reply("POST /v1/items", FakeReply::Json(201, R"({"ok":true})").Header("X-Trace", "a").Header("x-trace", "b"));
  HttpClient client;
  HttpRequest req("POST", srv.URL("/v1/items?limit=5&q=a+b"));
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("x-first", "1");
  req.headers.Add("X-Second", "2");
  req.body = R"({"name":"x"})";
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  EXPECT_EQ(resp->headers.Values("X-TRACE"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(resp->headers.Get("Content-Length"), "11");

  auto got = srv.WaitForRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/items");
  EXPECT_EQ(got[0].query.Get("q"), "a b");
  EXPECT_EQ(got[0].body, R"({"name":"x"})");
  EXPECT_EQ(got[0].headers.Get("User-Agent"), "molvek");
  EXPECT_FALSE(got[0].headers.Has("Accept"));  // curl's default is not sent
  // The caller's headers go out in the caller's order.
  std::vector<std::string> names;
  for (const auto& f : got[0].headers) {
    if (f.name.starts_with("X-") || f.name == "Content-Type") names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-First", "X-Second"}));
}

// A body lent long strings goes out as the text they stand in, by Do and by Open, with its
// length as Content-Length.
TEST(HttpClientTest, ALentBodyArrivesAsItsWholeText) {
  FakeHttpServer srv;
  srv.Reply("POST /v1/items", FakeReply::Json(200, R"({"ok":true})"));
  const std::string id = std::string(LentJSON::kLendAtLeast * 3, 'i') + "\"\xc3\xa9\n";
  auto body = std::make_shared<LentJSON>();
  {
    JsonWriter w(*body);
    w.BeginObject();
    w.Key("id");
    w.StableString(id);
    w.Key("n");
    w.Int(1);
    w.EndObject();
  }
  ASSERT_TRUE(body->lends());
  const std::string want = body->Joined();
  HttpClient client;
  HttpRequest req("POST", srv.URL("/v1/items"));
  req.lent_body = body;
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto stream = client.Open(Background(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::string rest;
  ASSERT_TRUE((*stream)->ReadAtMost(1 << 20, rest).has_value());
  EXPECT_EQ(rest, R"({"ok":true})");
  auto got = srv.WaitForRequests(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_TRUE(r.body == want);
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
  }
}

TEST(HttpClientTest, EmptyUserAgentSendsNoneAndRedirectsAreNotFollowedByDefault) {
  FakeHttpServer srv;
  srv.Reply("GET /old", FakeReply::Text(302, "moved").Header("Location", "/new"));
  srv.Reply("GET /new", FakeReply::Text(200, "here"));
  HttpClient client;
  HttpRequest req(srv.URL("/old"));
  req.headers.Set("User-Agent", "");
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/new");
  EXPECT_FALSE(srv.WaitForRequests(1)[0].headers.Has("User-Agent"));

  req.options.follow_redirects = true;
  resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "here");
}

TEST(HttpClientTest, DecodesGzipItAskedForAndHidesTheEncoding) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\x50\x28\xcf"
      "\x2f\xca\x49\x01\x00\xeb\x83\x46\x82\x11\x00\x00\x00";
  const std::string gz(kGzip, sizeof kGzip - 1);
  FakeHttpServer srv;
  srv.Reply("GET /z", FakeReply::Text(200, gz).Header("Content-Encoding", "gzip"));
  HttpClient client;
  auto resp = client.Do(Background(), HttpRequest(srv.URL("/z")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "hello, gzip world");
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
  EXPECT_FALSE(resp->headers.Has("Content-Length"));
  EXPECT_EQ(srv.WaitForRequests(1)[0].headers.Get("Accept-Encoding"), "gzip");
  // A caller that negotiates the encoding itself gets the bytes as sent.
  HttpRequest raw(srv.URL("/z"));
  raw.headers.Set("Accept-Encoding", "gzip");
  resp = client.Do(Background(), raw);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_TRUE(resp->body == gz);
  EXPECT_EQ(resp->headers.Get("Content-Encoding"), "gzip");
}

TEST(HttpClientTest, ReportsFailuresByMethodURLAndCause) {
  HttpClient client;
  struct Case {
    HttpRequest req;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({HttpRequest("POST", "http://127.0.0.1:1/x"),
                   R"(POST http://127.0.0.1:1/x: cannot connect to 127.0.0.1:1: connection refused)"});
  cases.push_back(
      {HttpRequest("ftp://example.com/x"), R"(GET ftp://example.com/x: unsupported protocol scheme "ftp")"});
  cases.push_back({HttpRequest("example.com/x"), R"(GET example.com/x: unsupported protocol scheme "")"});
  cases.push_back({HttpRequest("BAD METHOD", "http://127.0.0.1:1/"), R"(invalid method "BAD METHOD")"});
  // An error is shown and logged: the URL's secrets stay out of it.
  cases.push_back({HttpRequest("POST", "http://u:PASS1@127.0.0.1:1/x?api_key=QUERY1&QUERY2#FRAG1"),
                   R"(POST http://***@127.0.0.1:1/x?api_key=***&***#***: cannot connect to 127.0.0.1:1: connection refused)"});
  cases.push_back({HttpRequest("POST", "https://u:PASS2@[::1/x?key=QUERY3"),
                   R"(parse "https://***@[::1/x?key=***": Bad IPv6 address)"});
  cases.push_back({HttpRequest("POST", "http://127.0.0.1:1/x;jsessionid=JS1/TOKENa1b2c3d4e5f6/sse"),
                   R"(POST http://127.0.0.1:1/x;jsessionid=***/***/sse: cannot connect to 127.0.0.1:1: connection refused)"});
  // A provider's base URL with a token in its path: the one shown-URL rule masks it.
  cases.push_back({HttpRequest("POST", "http://127.0.0.1:1/v1/S29PATHSEC/chat/completions"),
                   R"(POST http://127.0.0.1:1/v1/***/chat/completions: cannot connect to 127.0.0.1:1: connection refused)"});
  HttpRequest bad_header("DELETE", "http://127.0.0.1:1/x");
  bad_header.headers.Add("X-Bad", "a\r\nInjected: 1");
  cases.push_back({bad_header, R"(DELETE http://127.0.0.1:1/x: invalid header field value for "X-Bad")"});
  for (const Case& c : cases) {
    auto resp = client.Do(Background(), c.req);
    ASSERT_FALSE(resp.has_value()) << c.req.url;
    EXPECT_EQ(resp.error().Message(), c.want);
  }
  auto refused = client.Do(Background(), cases[0].req);
  const auto* detail = As<HttpTransportErrorDetail>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->op, "Post");
  EXPECT_EQ(detail->url, "http://127.0.0.1:1/x");
}

TEST(HttpClientTest, StreamedChunksArriveBeforeTheBodyEnds) {
  FakeHttpServer srv;
  Signal release;
  srv.Reply("GET /stream", FakeReply::Sse().Event("one", "1").Pause(release).Event("two", "2"));
  HttpClient client;
  auto stream = client.Open(Background(), HttpRequest(srv.URL("/stream")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  HttpStream& s = **stream;
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(s.headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  std::string got;
  while (got.size() < std::string_view("event: one\ndata: 1\n\n").size()) {
    auto more = s.ReadChunk(got);
    ASSERT_TRUE(more.has_value()) << more.error().Message();
    ASSERT_TRUE(*more);
  }
  EXPECT_EQ(got, "event: one\ndata: 1\n\n");  // while the server still holds the rest back
  release.Close();
  std::string rest;
  auto st = s.ReadAtMost(1 << 20, rest);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(rest, "event: two\ndata: 2\n\n");
  char buf[16];
  auto end = s.Read(buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(HttpClientTest, OpenReturnsOnceTheHeadArrives) {
  FakeHttpServer srv;
  Signal release;
  srv.Reply("GET /slow", FakeReply::Text(200, "").Pause(release).Chunk("late"));
  HttpClient client;
  auto stream = client.Open(Background(), HttpRequest(srv.URL("/slow")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  EXPECT_EQ((*stream)->status(), 200);
  release.Close();
  std::string body;
  ASSERT_TRUE((*stream)->ReadAtMost(3, body).has_value());
  EXPECT_EQ(body, "lat");  // stops at the limit
  ASSERT_TRUE((*stream)->ReadAtMost(100, body).has_value());
  EXPECT_EQ(body, "late");
}

TEST(HttpClientTest, CancellationAbortsAStalledBodyReadAndTheServerSeesTheClientLeave) {
  FakeHttpServer srv;
  Signal never, server_saw_leave;
  srv.Handle("GET /stall", [never, server_saw_leave](ResponseWriter& w, ServerRequest& r) {
    (void)w.Write("partial");
    (void)w.Flush();
    if (!never.Wait(r.Ctx())) server_saw_leave.Close();
  });
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Background());
  auto stream = client.Open(ctx, HttpRequest(srv.URL("/stall")));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::string first;
  ASSERT_TRUE((*stream)->ReadChunk(first).value_or(false));
  EXPECT_EQ(first, "partial");
  std::optional<Error> err;
  FinishesPromptly(client, [&] {
    std::jthread canceller([&] { cancel(); });
    char buf[64];
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) {
        err = n.error();
        return;
      }
      if (*n == 0) return;
    }
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrCanceled())) << err->Message();
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_TRUE(server_saw_leave.WaitFor(kPatience));
}

TEST(HttpClientTest, CancellationAndDeadlinesEndAStalledDo) {
  FakeHttpServer srv;
  Signal never;
  srv.Reply("GET /hang", FakeReply().Stall(never));
  HttpClient client;
  const std::string url = srv.URL("/hang");
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<Result<HttpResponse>> resp;
    FinishesPromptly(client, [&] {
      std::jthread canceller([&] {
        srv.WaitForRequests(1);
        cancel();
      });
      resp = client.Do(ctx, HttpRequest(url));
    });
    ASSERT_TRUE(resp.has_value());
    ASSERT_FALSE(resp->has_value());
    EXPECT_TRUE(Is(resp->error(), ErrCanceled()));
    EXPECT_EQ(resp->error().Message(), "GET " + url + ": context canceled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    std::optional<Result<HttpResponse>> resp;
    FinishesPromptly(client, [&] { resp = client.Do(ctx, HttpRequest(url)); });
    ASSERT_TRUE(resp.has_value());
    ASSERT_FALSE(resp->has_value());
    EXPECT_TRUE(Is(resp->error(), ErrDeadlineExceeded()));
    EXPECT_EQ(resp->error().Message(), "GET " + url + ": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto resp = client.Open(ctx, HttpRequest(url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled()));
  }
}

TEST(HttpClientTest, RefusesABodyOverTheLimit) {
  FakeHttpServer srv;
  const std::string big(5000, 'x');
  srv.Reply("GET /declared", FakeReply::Text(200, big));  // Content-Length
  srv.Reply("GET /chunked", FakeReply().Chunk(big.substr(0, 2500)).Chunk(big.substr(2500)));
  srv.Reply("GET /fits", FakeReply::Text(200, big.substr(0, 1000)));
  HttpClient client;
  for (const char* path : {"/declared", "/chunked"}) {
    HttpRequest req(srv.URL(path));
    req.options.max_body_bytes = 1000;
    auto resp = client.Do(Background(), req);
    ASSERT_FALSE(resp.has_value()) << path;
    EXPECT_TRUE(Is(resp.error(), ErrResponseBodyTooLarge()));
    EXPECT_EQ(resp.error().Message(), "GET " + req.url + ": http: response body too large");
  }
  HttpRequest fits(srv.URL("/fits"));
  fits.options.max_body_bytes = 1000;
  auto ok = client.Do(Background(), fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), 1000u);

  HttpRequest streamed(srv.URL("/chunked"));
  streamed.options.max_body_bytes = 1000;
  auto stream = client.Open(Background(), streamed);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::string all;
  auto st = (*stream)->ReadAtMost(1 << 20, all);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrResponseBodyTooLarge()));
  EXPECT_LE(all.size(), 1000u);
}

TEST(HttpClientTest, ABodyLargerThanTheStreamBufferArrivesWhole) {
  // The transfer pauses whenever the small buffer is full and resumes as it drains.
  std::string body;  // outlives the server and so its handler
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  FakeHttpServer srv;
  srv.Handle("GET /big", [&body](ResponseWriter& w, ServerRequest&) {
    for (std::size_t off = 0; off < body.size(); off += 50000) {
      if (!w.Write(std::string_view(body).substr(off, 50000)) || !w.Flush()) return;
    }
  });
  HttpClient client;
  HttpRequest req(srv.URL("/big"));
  req.options.stream_buffer_bytes = 16 << 10;
  auto stream = client.Open(Background(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST(HttpClientTest, ABodyCutShortIsAnUnexpectedEof) {
  FakeHttpServer srv;
  srv.Reply("GET /cut", FakeReply().Header("Content-Length", "100").Body("only this").Abort());
  srv.Reply("GET /cut-chunked", FakeReply().Chunk("only this").Abort());
  HttpClient client;
  for (const char* path : {"/cut", "/cut-chunked"}) {
    auto stream = client.Open(Background(), HttpRequest(srv.URL(path)));
    ASSERT_TRUE(stream.has_value()) << stream.error().Message();
    std::string all;
    auto st = (*stream)->ReadAtMost(1 << 20, all);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().Message(), "unexpected EOF") << path;
    EXPECT_EQ(all, "only this");  // what came before the break is kept
  }
}

TEST(HttpClientTest, SequentialRequestsReuseOneConnection) {
  FakeHttpServer srv;
  srv.Reply("/ping", FakeReply::Text(200, "pong"));
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Background(), HttpRequest(i == 1 ? "POST" : "GET", srv.URL("/ping"), "b"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "pong");
  }
  auto stream = client.Open(Background(), HttpRequest(srv.URL("/ping")));
  ASSERT_TRUE(stream.has_value());
  std::string pong;
  EXPECT_TRUE((*stream)->ReadAtMost(100, pong).has_value());
  EXPECT_EQ(pong, "pong");
  stream->reset();
  auto again = client.Do(Background(), HttpRequest(srv.URL("/ping")));
  ASSERT_TRUE(again.has_value());
  // A large body goes through curl's Expect: 100-continue exchange on the same connection.
  const std::string big(3 << 20, 'b');
  auto upload = client.Do(Background(), HttpRequest("PUT", srv.URL("/ping"), big));
  ASSERT_TRUE(upload.has_value()) << upload.error().Message();
  EXPECT_EQ(upload->body, "pong");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[5].headers.Get("Expect"), "100-continue");
  EXPECT_TRUE(reqs[5].body == big);
  EXPECT_EQ(srv.Connections(), 1u);
}

TEST(HttpClientTest, ClosingTheClientFailsTransfersInFlightAndLaterCalls) {
  FakeHttpServer srv;
  Signal never;
  srv.Reply("GET /hang", FakeReply().Stall(never));
  HttpClient client;
  std::optional<Result<HttpResponse>> resp;
  FinishesPromptly(client, [&] {
    std::jthread closer([&] {
      srv.WaitForRequests(1);
      client.Close();
    });
    resp = client.Do(Background(), HttpRequest(srv.URL("/hang")));
  });
  ASSERT_TRUE(resp.has_value());
  ASSERT_FALSE(resp->has_value());
  EXPECT_TRUE(Is(resp->error(), ErrHttpClientClosed()));
  auto later = client.Do(Background(), HttpRequest(srv.URL("/hang")));
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(Is(later.error(), ErrHttpClientClosed()));
}

TEST(HttpClientTest, SharedClientServesConcurrentCallers) {
  FakeHttpServer srv;
  srv.Handle("GET /echo/{n}", [](ResponseWriter& w, ServerRequest& r) { (void)w.Write(r.PathValue("n")); });
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto resp = SharedHttpClient().Do(Background(), HttpRequest(srv.URL("/echo/" + std::to_string(i))));
        got[i] = resp ? resp->body : resp.error().Message();
      });
    }
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i));
}


using testenv::ScopedEnv;

TEST(HttpClientTest, ProxyFromTheUpperCaseVariables) {
  FakeHttpServer proxy;
  proxy.Reply("/{rest...}", FakeReply::Text(200, "via proxy"));
  FakeHttpServer direct;
  direct.Reply("GET /x", FakeReply::Text(200, "direct"));
  ScopedEnv lower("http_proxy", nullptr), lower_no("no_proxy", nullptr);
  ScopedEnv all("ALL_PROXY", nullptr), all_lower("all_proxy", nullptr);
  ScopedEnv upper("HTTP_PROXY", proxy.BaseURL().c_str());
  ScopedEnv upper_no("NO_PROXY", "skipped.invalid");
  HttpClient client;

  auto via = client.Do(Background(), HttpRequest("http://proxied.invalid/x?q=1"));
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, "via proxy");
  auto seen = proxy.WaitForRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://proxied.invalid/x?q=1");

  // Loopback never goes through the proxy; NO_PROXY names hosts that do not either.
  auto loop = client.Do(Background(), HttpRequest(direct.URL("/x")));
  ASSERT_TRUE(loop.has_value()) << loop.error().Message();
  EXPECT_EQ(loop->body, "direct");
  EXPECT_FALSE(client.Do(Background(), HttpRequest("http://skipped.invalid/x")).has_value());
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpClientTest, ParseRequestURL) {
  EXPECT_TRUE(ParseRequestURL("https://api.example.com/v1/messages").has_value());
  EXPECT_TRUE(ParseRequestURL("ftp://[::1").has_value());  // the scheme is refused when sent
  Status bad = ParseRequestURL("http://[::1/messages");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"http://[::1/messages\": ")) << bad.error().Message();
  HttpClient client;
  auto sent = client.Do(Background(), HttpRequest("http://[::1/messages"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), bad.error().Message());
}

// GnuTLS arrives with libcurl's dependencies; its constructor must not have set it up (its
// random source, PKCS#11 modules and priorities cost the process's memory for nothing), so the
// library still refuses its calls.
TEST(HttpClientTest, GnuTLSComesWithTheClientButIsNotSetUp) {
  ASSERT_TRUE(ParseRequestURL("http://127.0.0.1/").has_value());  // the client's library is loaded
  void* gnutls = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_NOLOAD);
  if (gnutls == nullptr) GTEST_SKIP() << "this libcurl does not bring GnuTLS";
  using Rnd = int (*)(int, void*, std::size_t);
  auto rnd = reinterpret_cast<Rnd>(::dlsym(gnutls, "gnutls_rnd"));
  ASSERT_NE(rnd, nullptr);
  unsigned char bytes[8];
  EXPECT_LT(rnd(0, bytes, sizeof bytes), 0);
  ::dlclose(gnutls);
}

TEST(HttpClientTest, IdleConnectionsPerHostAreBounded) {
  FakeHttpServer srv;
  srv.Reply("GET /x", FakeReply::Text(200, "ok"));
  // Requests one after another: a bound of one keeps the connection for the next, a bound
  // of none closes each.
  struct Case {
    std::size_t max_idle;
    std::uint64_t connections;
  } cases[] = {{1, 1}, {0, 3}};
  std::uint64_t before = 0;
  for (const auto& c : cases) {
    HttpClient client({.max_idle_host_connections = c.max_idle});
    for (int i = 0; i < 3; ++i) {
      auto r = client.Do(Background(), HttpRequest(srv.URL("/x")));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(srv.Connections() - before, c.connections) << c.max_idle;
    before = srv.Connections();
  }
}

TEST(HttpClientTest, RequestsStartedTogetherRunTogetherAndLeaveTheIdleBound) {
  FakeHttpServer srv;
  HttpClient client({.max_idle_host_connections = 2});
  // Four plain-http requests at once, each held until all four arrived; two of their
  // connections are kept for reuse.
  auto round = [&] {
    Signal release;
    srv.Reply("GET /hold", FakeReply().Status(200).Chunk("o").Pause(release).Chunk("k"));
    const std::size_t before = srv.Requests().size();
    std::atomic<int> ok{0};
    {
      std::vector<std::jthread> calls;
      for (int i = 0; i < 4; ++i) {
        calls.emplace_back([&] {
          auto r = client.Do(Background(), HttpRequest(srv.URL("/hold")));
          if (r.has_value() && r->body == "ok") ++ok;
        });
      }
      EXPECT_EQ(srv.WaitForRequests(before + 4).size(), before + 4);
      release.Close();
    }
    EXPECT_EQ(ok.load(), 4);
  };
  round();
  EXPECT_EQ(srv.Connections(), 4u);
  round();
  EXPECT_EQ(srv.Connections(), 6u);  // two reused, two new
}

}  // namespace
}  // namespace molvek::base

namespace molvek::base {
namespace {

TEST(HttpClientTest, AConnectHookChoosesTheAddressesAndCanRefuseThem) {
  FakeHttpServer srv;
  srv.Reply("GET /x", FakeReply::Text(200, "pinned"));
  const std::string port = std::to_string(srv.Port());
  HttpClient client;
  std::vector<std::string> asked;
  auto hook = std::make_shared<HttpConnectHook>();
  hook->addresses = {"93.184.216.34"};
  hook->dial = [&](std::string_view a) -> Result<std::string> {
    asked.emplace_back(a);
    return "127.0.0.1:" + port;
  };
  // The name is never resolved: curl connects where the hook says.
  HttpRequest req("GET", "http://pinned.invalid:" + port + "/x");
  req.options.connect_hook = hook;
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "pinned");
  EXPECT_EQ(asked, std::vector<std::string>{"93.184.216.34:" + port});
  EXPECT_EQ(srv.Requests().at(0).headers.Get("Host"), "pinned.invalid:" + port);

  static const Error kRefused("refused by the hook");
  auto refusing = std::make_shared<HttpConnectHook>();
  refusing->dial = [](std::string_view) -> Result<std::string> { return Unexpected(kRefused); };
  HttpRequest direct("GET", srv.URL("/x"));
  direct.options.connect_hook = refusing;
  auto got = client.Do(Background(), direct);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "GET " + srv.URL("/x") + ": refused by the hook");
  EXPECT_TRUE(Is(got.error(), kRefused));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

}  // namespace
}  // namespace molvek::base
