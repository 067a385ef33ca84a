/*
 * Drives the server end to end over loopback sockets and pins what a client sees: statuses,
 * headers, exact bodies, log lines and metrics. Most tests build a Running fixture, which creates
 * an engine and a server, serves it on a thread of its own and stops it when the fixture ends.
 * Ordinary requests go through its HTTP client; those that client is not suited to, such as
 * malformed or half-sent ones, are written as raw bytes. The last tests hold or skip parts of the
 * shutdown and check that Serve returns and what state the run gate and the engine are left in.
 */
#include "internal/transport/httpserver/server.h"

#include "internal/transport/httpserver/server_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/http_client.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/logging/log_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Running;
using ::testing::HasSubstr;
using ::testing::Not;

// Unlike the Bearer helper of the test utilities this sets no Content-Type, which the GET requests
// here do not need.
base::HttpHeaders bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

// One raw request on a fresh connection; the answer as read until the server closes.
std::string rawRoundTrip(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // When the connection fails nothing is read and the result is empty, so the caller's check of
  // the status line fails instead of the test hanging.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // send may take only part of a large request, so the rest is sent until nothing is left. A
    // server that refuses early may close before it has read everything; MSG_NOSIGNAL turns that
    // into an error return instead of a SIGPIPE that would end the test process, and the answer is
    // still read below.
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[16384];
    // Ends at 0, when the server closed, or on an error. A request after which the server keeps
    // the connection open would block here, so callers send only what ends in a close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(ServerTest, NewNeedsAnEngine) {
  // Default options leave Engine null; New must report that as an error rather than use the
  // pointer.
  auto s = New({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "http server requires non-nil Engine");
}

TEST(ServerTest, HealthAndRuntimeInfo) {
  // The spaces around the token and the channel are deliberate: below, "tok" is accepted and the
  // channel is reported as "beta", so both are trimmed.
  Running r({.Token = " tok ", .Channel = " beta ", .Version = "9.9.9"});
  auto health = r.Do("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true,\"runtime\":\"quenlo\"}\n");
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // HEAD is answered though the health routes are GET routes, and neither request carries a token
  // although one is configured.
  EXPECT_EQ(r.Do("HEAD", "/healthz").status, 200);

  auto info = r.Do("GET", "/v1/runtime/info", bearer("tok"));
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string want_prefix = "{\"version\":\"9.9.9\",\"runtime\":\"quenlo\",\"mode\":\"local\",\"channel\":\"beta\","
                                  "\"pid\":" + std::to_string(::getpid()) + ",\"http_addr\":\"" +
                                  r.URL("").substr(7) + "\",\"started_at\":\"";
  EXPECT_THAT(info.body, ::testing::StartsWith(want_prefix));
  EXPECT_THAT(info.body, ::testing::EndsWith("Z\",\"auth_enabled\":true,\"capabilities\":[\"http\",\"sse\",\"rpc\"]}\n"));
  EXPECT_EQ(r.srv().Addr(), r.URL("").substr(7));
  EXPECT_EQ(r.srv().generatedTokenFile(), "");
}

TEST(ServerTest, RoutesByMode) {
  struct Case {
    std::string mode, method, path;
    int want;
  };
  // 404 means the path has no route in that mode, 405 that the path exists but not for that
  // method. The same path can differ by mode: /metrics is 404 in local and 200 in stateless mode,
  // /v1/runtime/info the other way round.
  const std::vector<Case> cases = {
      {"local", "GET", "/metrics", 404},          {"local", "GET", "/readyz", 404},
      {"local", "GET", "/nowhere", 404},          {"local", "POST", "/health", 405},
      {"local", "GET", "/v1/runtime/info", 200},  {"stateless", "GET", "/v1/runtime/info", 404},
      {"stateless", "GET", "/events", 404},       {"stateless", "GET", "/metrics", 200},
      {"stateless", "DELETE", "/metrics", 405},
  };
  for (const std::string mode : {"local", "stateless"}) {
    Running r({.DisableAuth = true}, mode);
    for (const auto& c : cases) {
      if (c.mode != mode) continue;
      auto res = r.Do(c.method, c.path);
      EXPECT_EQ(res.status, c.want) << mode << " " << c.method << " " << c.path << ": " << res.body;
      // Even the 404 and 405 answers carry a generated request ID of 16 characters, so the ID is
      // set before a route is chosen.
      EXPECT_EQ(res.headers.Get("X-Request-Id").size(), 16u);
    }
  }
}

TEST(ServerTest, BearerTokens) {
  // Token "one" becomes the entry named "default", and "twin" repeats the same secret under
  // another name; construction must accept the duplicate.
  Running r({.Token = "one", .Tokens = {{"ci", "two"}, {"twin", "one"}}}, "stateless");
  struct Case {
    std::string path;
    base::HttpHeaders headers;
    int want;
  };
  // The scheme is matched without regard to case, so "bearer two" passes, while a missing token,
  // one of blanks only or another scheme is refused like a wrong token.
  const std::vector<Case> cases = {
      {"/health", {}, 200},
      {"/healthz", {}, 200},
      {"/metrics", {}, 401},
      {"/metrics", {{"Authorization", "Bearer"}}, 401},
      {"/metrics", {{"Authorization", "Bearer    "}}, 401},
      {"/metrics", {{"Authorization", "Basic two"}}, 401},
      {"/metrics", {{"Authorization", "Bearer wrong"}}, 401},
      {"/metrics", {{"Authorization", "bearer two"}}, 200},
      {"/metrics", {{"Authorization", "Bearer one"}}, 200},
      {"/nowhere", {}, 404},  // the route match comes before the token check
  };
  for (const auto& c : cases) {
    auto res = r.Do("GET", c.path, c.headers);
    EXPECT_EQ(res.status, c.want) << c.path << " " << c.headers.Get("Authorization");
    if (c.want == 401) {
      EXPECT_EQ(res.headers.Get("WWW-Authenticate"), "Bearer realm=\"quenlo\"");
      EXPECT_EQ(res.headers.Get("Connection"), "close");
      EXPECT_EQ(res.body, "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid or missing bearer token\"}}\n");
    }
  }
  // Browsers send a preflight without credentials, so it has to be answered before the token
  // check, or no page could ever make the real call.
  auto pre = r.Do("OPTIONS", "/metrics", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(pre.status, 204);
}

TEST(ServerTest, GeneratesATokenUnlessTurnedOff) {
  testutil::TempDir scratch;
  // Redirected before the server exists, because the line announcing the generated token is looked
  // for in what was written while the fixture lived.
  logging::testing::StderrRedirect err(scratch.Join("stderr"));
  std::string file;
  {
    // The inner scope ends this server before the captured output is read.
    Running r({});
    file = r.srv().generatedTokenFile();
    EXPECT_EQ(file, r.dir().Join("data/http-token"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; 0600 means that only the owner
    // can read or write the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Trimmed so that white space around the stored token does not end up in the Authorization
    // header.
    const std::string token(base::TrimSpace(r.dir().ReadFile("data/http-token")));
    EXPECT_EQ(r.Do("GET", "/v1/runtime/info").status, 401);
    auto ok = r.Do("GET", "/v1/runtime/info", bearer(token));
    EXPECT_EQ(ok.status, 200);
    EXPECT_THAT(ok.body, HasSubstr("\"auth_enabled\":true"));
  }
  EXPECT_THAT(err.Finish(), HasSubstr("[quenlo] http bearer token generated file=" + file + "\n"));
  Running off({.DisableAuth = true});
  EXPECT_EQ(off.srv().generatedTokenFile(), "");
  auto open = off.Do("GET", "/v1/runtime/info");
  EXPECT_EQ(open.status, 200);
  EXPECT_THAT(open.body, HasSubstr("\"auth_enabled\":false"));
}

TEST(ServerTest, CORSHostAndBody) {
  Running r({.DisableAuth = true});
  const std::string allowed = "http://127.0.0.1:3000";
  auto pre = r.Do("OPTIONS", "/v1/runtime/info", {{"Origin", allowed}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), allowed);
  EXPECT_EQ(pre.headers.Get("Vary"), "Origin");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type, Cache-Control, Last-Event-ID");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "600");

  // Without an Origin, OPTIONS is answered 204 even for a path that has no route, and no CORS
  // permission is given.
  auto bare = r.Do("OPTIONS", "/anything");
  EXPECT_EQ(bare.status, 204);
  EXPECT_FALSE(bare.headers.Has("Access-Control-Allow-Origin"));

  const std::string refused_body = "{\"error\":{\"code\":\"forbidden_origin\",\"message\":\"origin not allowed\"}}\n";
  for (const std::string origin : {"null", "https://evil.example", "http://127.0.0.2:3000"}) {
    for (const std::string method : {"OPTIONS", "GET", "POST"}) {
      auto res = r.Do(method, "/v1/runtime/info", {{"Origin", origin}});
      EXPECT_EQ(res.status, 403) << origin << " " << method;
      EXPECT_EQ(res.body, refused_body);
      // Without this header a browser keeps the answer from the page, so a refusal must not carry
      // it.
      EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));
      EXPECT_EQ(res.headers.Get("X-Request-Id").size(), 16u);
    }
  }

  // The last name begins with the loopback address but is an ordinary DNS name, so a comparison by
  // prefix would wrongly let it in. The second shows that a port does not change the verdict.
  for (const std::string host : {"evil.example", "evil.example:80", "127.0.0.1.nip.io"}) {
    auto res = r.Do("GET", "/health", {{"Host", host}});
    EXPECT_EQ(res.status, 403) << host;
    EXPECT_EQ(res.body, "{\"error\":{\"code\":\"forbidden_host\",\"message\":\"host not allowed\"}}\n");
  }
  EXPECT_EQ(r.Do("GET", "/health", {{"Host", "localhost"}}).status, 200);

  // The three named types are those a web form can send to another origin without a preflight;
  // requiring JSON forces the browser to ask first.
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
    auto res = r.Do("POST", "/health", {{"Content-Type", type}}, "{}");
    EXPECT_EQ(res.status, 415) << type;
    EXPECT_THAT(res.body, HasSubstr("\"unsupported_media_type\""));
  }
  // 405 instead of 415 shows that the type passed: case and parameters are ignored, and only then
  // is POST refused on a GET route.
  EXPECT_EQ(r.Do("POST", "/health", {{"Content-Type", "Application/JSON; charset=utf-8"}}, "{}").status, 405);
  EXPECT_EQ(r.Do("POST", "/health").status, 405);  // no body: nothing to check
}

// What a web page or a local process can send that must not reach a handler, or end the
// process: each is refused and /health keeps answering.
TEST(ServerTest, HostileRequestsAreRefusedWhileHealthAnswers) {
  Running r({.Token = "secret"});
  const std::string url = r.URL("");
  // The port is the text after the last colon of the URL; the first colon belongs to the scheme.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  std::string names;  // a preflight asking for thousands of header names: past 64 KiB together
  // The names add up to 98888 bytes: 40000 for the "x-h-" prefixes, 38890 digits and 19998 for the
  // separators, well over 65536.
  for (int i = 0; i < 10000; ++i) names += base::Sprintf("%sx-h-%d", i == 0 ? "" : ", ", i);
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OPTIONS /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
           names + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(1 << 20, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 "},
      {"GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 "},
      // Without the token the connection closes after the 401, its body unread.
      {"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
       "HTTP/1.1 401 "},
  };
  for (const Case& c : cases) {
    // Cut to 50 characters, since one of the requests is over a mebibyte long and would flood a
    // failure message.
    SCOPED_TRACE(c.request.substr(0, 50));
    const std::string resp = rawRoundTrip(port, c.request);
    EXPECT_TRUE(resp.starts_with(c.want)) << resp.substr(0, 300);
    // Sent after each refusal, so a request that brought the server down is caught at the case
    // that did it.
    EXPECT_EQ(r.Do("GET", "/health").status, 200);
  }
}

TEST(ServerTest, AllowedHostsOption) {
  // The name is configured without a port, and a Host header with one still matches it. Other
  // names stay refused.
  Running r({.DisableAuth = true, .AllowedHosts = {"box.lan"}});
  EXPECT_EQ(r.Do("GET", "/health", {{"Host", "box.lan:8080"}}).status, 200);
  EXPECT_EQ(r.Do("GET", "/health", {{"Host", "other.lan"}}).status, 403);
}

TEST(ServerTest, RequestIDsAndAccessLog) {
  auto capture = std::make_shared<logging::testing::CaptureWriter>();
  logging::StructuredLogger logger(logging::NewJSONHandler(capture, {}));
  Running r({.Tokens = {{"desk", "s"}}, .Logger = logger.With("component", "http")}, "stateless");
  // Surrounding spaces are trimmed and the rest is echoed unchanged, so a caller can find its own
  // ID in the log.
  auto echoed = r.Do("GET", "/health", {{"X-Request-Id", " ab-C_9.:x "}});
  EXPECT_EQ(echoed.headers.Get("X-Request-Id"), "ab-C_9.:x");
  // An inner space, a non-ASCII character (two bytes of UTF-8) and a length of 129 each make the
  // ID unacceptable; a generated one of 16 characters takes its place.
  for (const std::string& bad : {std::string("a b"), std::string("\xC3\xA9"), std::string(129, 'a')}) {
    auto res = r.Do("GET", "/health", {{"X-Request-Id", bad}});
    EXPECT_EQ(res.headers.Get("X-Request-Id").size(), 16u) << bad;
  }
  base::HttpHeaders h = bearer("s");
  h.Add("X-Request-Id", "req-1");
  // The W3C form is version, trace ID, parent span ID and flags, joined by dashes; the log is
  // expected to hold the second and third parts as trace_id and parent_span_id.
  h.Add("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(r.Do("GET", "/metrics", h).status, 200);
  EXPECT_EQ(r.Do("GET", "/v1/nowhere", {{"X-Request-Id", "req-2"}}).status, 404);
  // Version ff is invalid in the W3C format, so the otherwise well-formed IDs must not be logged.
  // No token is sent either, so there is no principal to name.
  EXPECT_EQ(r.Do("GET", "/metrics", {{"X-Request-Id", "req-3"}, {"traceparent", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}).status, 401);

  const std::string log = capture->Text();
  EXPECT_THAT(log, HasSubstr("\"msg\":\"request\",\"component\":\"http\",\"request_id\":\"req-1\",\"http_method\":"
                             "\"GET\",\"route\":\"/metrics\",\"status\":200,\"duration_ms\":"));
  EXPECT_THAT(log, HasSubstr("\"principal\":\"desk\",\"trace_id\":\"4bf92f3577b34da6a3ce929d0e0e4736\","
                             "\"parent_span_id\":\"00f067aa0ba902b7\"}"));
  // A path without a route is logged as "other", not as sent, so that callers cannot create
  // endless route labels in the metrics.
  EXPECT_THAT(log, HasSubstr("\"request_id\":\"req-2\",\"http_method\":\"GET\",\"route\":\"other\",\"status\":404"));
  // Looked at line by line because the whole log does contain trace_id and principal, from req-1.
  for (const auto& line : capture->Writes()) {
    if (line.find("req-3") == std::string::npos) continue;
    EXPECT_THAT(line, Not(HasSubstr("trace_id")));
    EXPECT_THAT(line, Not(HasSubstr("principal")));
  }

  auto metrics = r.Do("GET", "/metrics", bearer("s"));
  // Four: the echoed ID above and the three unacceptable ones, which were still answered 200.
  EXPECT_THAT(metrics.body, HasSubstr("core_http_requests_total{route=\"/health\",code=\"200\"} 4\n"));
  EXPECT_THAT(metrics.body, HasSubstr("core_http_requests_total{route=\"other\",code=\"404\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("core_http_requests_total{route=\"/metrics\",code=\"401\"} 1\n"));
  EXPECT_EQ(metrics.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
}

// A kept-alive connection remembers the Authorization value it last had accepted, so that its
// next request is not digested again: only the very same bytes pass on that, a value that
// differs by a byte is judged afresh and refused (and the connection ends), and every request,
// on the loop or on a worker, is served as the holder of the token it sent itself.
TEST(ServerTest, AKeptAliveConnectionsTokenIsJudgedAgainByItsOwnBytes) {
  auto capture = std::make_shared<logging::testing::CaptureWriter>();
  logging::StructuredLogger logger(logging::NewJSONHandler(capture, {}));
  Running r({.Tokens = {{"desk", "s1"}, {"ci", "s2"}}, .Logger = logger.With("component", "http")});
  struct Step {
    int conn;
    std::string route;  // "rpc" runs on the loop, "info" on a worker
    std::string auth;   // the Authorization value; none when empty
    int want;
    std::string principal;
  };
  // The order matters, since each step depends on what its connection had accepted before. A
  // connection that got a 401 is closed and is not used by a later step.
  const std::vector<Step> steps = {
      {0, "rpc", "Bearer s1", 200, "desk"},
      {0, "rpc", "Bearer s1", 200, "desk"},
      {1, "rpc", "Bearer s2", 200, "ci"},    // another holder beside it
      {0, "info", "Bearer s1", 200, "desk"},
      {0, "rpc", "Bearer s2", 200, "ci"},    // the token changed between kept-alive requests
      {0, "rpc", "bearer s1", 200, "desk"},  // other bytes, the same token
      {0, "info", "Bearer  s1 ", 200, "desk"},
      {1, "info", "Bearer s2", 200, "ci"},
      {1, "rpc", "Bearer s3", 401, ""},      // one byte differs
      {0, "rpc", "Bearer s1", 200, "desk"},
      {0, "rpc", "Bearer s1x", 401, ""},     // one byte more
      {2, "info", "Bearer s2", 200, "ci"},
      {2, "rpc", "Bearer s", 401, ""},       // one byte fewer
      {3, "rpc", "Bearer s1", 200, "desk"},
      {3, "info", "", 401, ""},              // none after one accepted
      {4, "rpc", "Bearer s2", 200, "ci"},
      {4, "rpc", "Bearer S2", 401, ""},      // a token differs in case
  };
  // Indexed by the step's conn number. Connections stay open across steps, so steps on different
  // ones interleave as from separate clients.
  std::vector<std::unique_ptr<base::testnet::RawConn>> conns;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(base::Sprintf("step %d: %s %q", i, st.route, st.auth));
    // Opens connections up to the one needed, so a number used for the first time gets a fresh
    // connection.
    while (conns.size() <= static_cast<std::size_t>(st.conn)) {
      conns.push_back(std::make_unique<base::testnet::RawConn>(r.port()));
    }
    base::testnet::RawConn& c = *conns[st.conn];
    // The one ID is used as the X-Request-Id header and as the id of the RPC call, which ties both
    // the answer and the log line to this step.
    const std::string id = "step-" + std::to_string(i);
    const std::string body = R"({"id":")" + id + R"(","method":"ping"})";
    const std::string& auth = st.auth;
    std::string req = st.route == "rpc" ? "POST /rpc HTTP/1.1\r\n" : "GET /v1/runtime/info HTTP/1.1\r\n";
    req += "Host: 127.0.0.1\r\nX-Request-Id: " + id + "\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    if (st.route == "rpc") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      req += "\r\n";
    }
    // got() keeps everything received on the connection, so this offset marks where the new answer
    // starts. Without it the second "info" step on connection 0 would match the body left by the
    // first and pass without waiting.
    const std::size_t before = c.got().size();
    c.Send(req);
    if (st.want == 401) {
      // A refused caller's connection ends after the answer.
      const std::string answer = c.ReadAll().substr(before);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
      EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    } else {
      // The expected text ends or nearly ends the body, so the answer has arrived before the next
      // request goes out on the same connection.
      ASSERT_TRUE(c.ReadUntil(st.route == "rpc" ? R"({"id":")" + id + R"(","result":"pong"})" : "\"auth_enabled\":true", before))
          << c.got().substr(before);
      EXPECT_TRUE(c.got().substr(before).starts_with("HTTP/1.1 200 OK\r\n")) << c.got().substr(before);
    }
    std::string line;
    // Finds this step's own access log line by its ID. If there is none, line stays empty and the
    // status check below fails.
    for (const auto& l : capture->Writes()) {
      if (l.find("\"request_id\":\"" + id + "\"") != std::string::npos) line = l;
    }
    EXPECT_THAT(line, HasSubstr(base::Sprintf("\"status\":%d", st.want)));
    if (st.principal.empty()) {
      EXPECT_THAT(line, Not(HasSubstr("principal")));
    } else {
      EXPECT_THAT(line, HasSubstr("\"principal\":\"" + st.principal + "\""));
    }
  }
}

TEST(ServerTest, ListenFallback) {
  // The listener stays alive to the end of the test, which is what keeps its port busy for the two
  // attempts below.
  auto busy = Listen("", false);
  ASSERT_TRUE(busy);
  const std::string addr = busy->Listener->Addr();
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(busy->Listener->Port(), 0);

  auto again = Listen(addr, false);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr(" is in use by another program"));
  // The blanks around the address show that it is trimmed. With fallback the busy address gives a
  // listener on another port and FellBack set, where the call before it failed.
  auto fell = Listen(" " + addr + " ", true);
  ASSERT_TRUE(fell) << fell.error().Message();
  EXPECT_TRUE(fell->FellBack);
  EXPECT_NE(fell->Listener->Addr(), addr);
}

TEST(ServerTest, ShutdownWaitsForRunsUpToTheGrace) {
  // An hour is far longer than the test may take, so only the release below, not the end of the
  // grace, can let the shutdown finish.
  Running r({.Limits = {.ShutdownGrace = 1h}, .DisableAuth = true});
  ASSERT_EQ(r.srv().runs().tryAcquire(0), runGate::kAdmitted);
  // Stop blocks until Serve has returned, so it runs on another thread while this one watches the
  // drain.
  std::jthread stopper([&] { r.Stop(); });
  // The admitted run holds the shutdown, and the server keeps answering meanwhile.
  EXPECT_FALSE(r.done().WaitFor(100ms));
  EXPECT_EQ(r.Do("GET", "/health").status, 200);
  r.srv().runs().release();
  // Joined before the checks, so that the shutdown is complete when the gate and the gauge are
  // read.
  stopper.join();
  EXPECT_TRUE(r.done().IsClosed());
  // The gate stays closed after the shutdown: a late run is told the server is draining and is not
  // admitted.
  EXPECT_EQ(r.srv().runs().tryAcquire(0), runGate::kDraining);
  EXPECT_EQ(r.srv().runMetrics().draining.load(), 1);
}

TEST(ServerTest, ShutdownGraceRunsOut) {
  // Zero means no wait at all, 20 ms a short wait that ends with the run still held.
  for (auto grace : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(20ms)}) {
    Running r({.Limits = {.ShutdownGrace = grace}, .DisableAuth = true});
    ASSERT_EQ(r.srv().runs().tryAcquire(0), runGate::kAdmitted);  // never released
    // That this returns is the main point: a shutdown that waited for the held run without a limit
    // would hang the test here.
    r.Stop();
    EXPECT_TRUE(r.done().IsClosed());
  }
}

TEST(ServerTest, EngineClosedUnlessSkipped) {
  for (bool skip : {false, true}) {
    Running r({.SkipEngineClose = skip, .DisableAuth = true});
    r.Stop();
    // Whether the engine still takes background work tells whether it was closed. The expected
    // answer equals skip: refused after a normal shutdown, accepted when the close was skipped.
    EXPECT_EQ(r.eng().GoBackground([](const base::Context&) {}), skip) << skip;
  }
}

}  // namespace
}  // namespace molvek::transport::httpserver
