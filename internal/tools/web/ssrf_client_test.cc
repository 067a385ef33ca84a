#include "internal/tools/web/ssrf_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/testutil/http_server.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeHttpServer;
using testutil::FakeReply;

IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
const IPAddr kPublic = V4(93, 184, 216, 34);
const IPAddr kPublic2 = V4(93, 184, 216, 35);

// A resolver scripted per name (answers in turn, the last one repeating) and a dialer that
// sends every checked address to the loopback server, so nothing leaves the machine.
class GuardedClientTest : public ::testing::Test {
 protected:
  GuardedClientTest() {
    client_ = NewSSRFSafeHTTPClient({.LookupIPAddr = [this](const base::Context&, std::string_view host)
                                         -> base::Result<std::vector<IPAddr>> {
                                       std::lock_guard lock(mu_);
                                       ++lookups_;
                                       auto it = answers_.find(std::string(host));
                                       if (it == answers_.end()) {
                                         return std::unexpected(base::Errorf("lookup %s: no such host", host));
                                       }
                                       auto& list = it->second;
                                       auto ips = list.front();
                                       if (list.size() > 1) list.erase(list.begin());
                                       return ips;
                                     },
                                     .DialContext = [this](std::string_view address) -> base::Result<std::string> {
                                       std::lock_guard lock(mu_);
                                       dialed_.emplace_back(address);
                                       return "127.0.0.1:" + std::to_string(srv_.Port());
                                     }});
  }
  void Answer(std::string host, std::vector<std::vector<IPAddr>> answers) {
    std::lock_guard lock(mu_);
    answers_[std::move(host)] = std::move(answers);
  }
  std::string URL(std::string host, std::string_view path) {
    return "http://" + host + ":" + std::to_string(srv_.Port()) + std::string(path);
  }
  base::Result<std::string> Get(std::string url, base::HttpHeaders headers = {},
                                const std::vector<std::string>& origin_bound = {}) {
    base::HttpRequest req("GET", std::move(url));
    req.headers = std::move(headers);
    MOLVEK_ASSIGN_OR_RETURN(auto stream, client_->Open(base::Background(), std::move(req), origin_bound));
    std::string body;
    MOLVEK_RETURN_IF_ERROR(stream->ReadAtMost(1 << 20, body));
    return body;
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::vector<IPAddr>>> answers_;
  int lookups_ = 0;
  std::vector<std::string> dialed_;
  FakeHttpServer srv_;
  std::shared_ptr<SSRFSafeHTTPClient> client_;
};

TEST_F(GuardedClientTest, TheDialStepRefusesBeforeAnyConnection) {
  srv_.Reply("GET /x", FakeReply::Text(200, "reached"));
  Answer("loop.example", {{V4(127, 0, 0, 1)}});
  Answer("meta.example", {{V4(169, 254, 169, 254)}});
  Answer("mixed.example", {{kPublic, V4(10, 0, 0, 1)}});
  Answer("v6.example", {{IPAddr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  Answer("none.example", {{}});
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {URL("loop.example", "/x"),
       R"(SSRF blocked (DNS resolved to private or restricted IP): host "loop.example" resolved to forbidden IP 127.0.0.1)"},
      {URL("meta.example", "/x"), "resolved to forbidden IP 169.254.169.254"},
      {URL("mixed.example", "/x"), R"(host "mixed.example" resolved to forbidden IP 10.0.0.1)"},
      {URL("v6.example", "/x"), "resolved to forbidden IP ::1"},
      {URL("none.example", "/x"), R"(SSRF blocked (DNS lookup returned no addresses): host "none.example")"},
      {URL("127.0.0.1", "/x"), R"(SSRF blocked (private or restricted IP): host "127.0.0.1" resolved to forbidden IP 127.0.0.1)"},
      {URL("0x7f.1", "/x"), "forbidden IP 127.0.0.1"},
      {URL("[::ffff:10.0.0.1]", "/x"), "forbidden IP 10.0.0.1"},
      {URL("1.2.3.256", "/x"), "malformed IP literal"},
      {URL("LocalHost.", "/x"), R"(SSRF blocked (local or internal hostname): host "LocalHost.")"},
      {URL("metadata.google.internal", "/x"), "local or internal hostname"},
  };
  for (const Case& c : cases) {
    auto got = Get(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("GET " + c.url + ": SSRF blocked"));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.url;
    EXPECT_NE(base::As<SSRFBlockedError>(got.error()), nullptr) << c.url;
  }
  // A resolver error comes back as it is, not as a refusal.
  auto unknown = Get(URL("unknown.example", "/x"));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), HasSubstr("lookup unknown.example: no such host"));
  EXPECT_EQ(base::As<SSRFBlockedError>(unknown.error()), nullptr);
  EXPECT_TRUE(Dialed().empty());
  EXPECT_EQ(srv_.Connections(), 0u);
}

TEST_F(GuardedClientTest, TheConnectionGoesToTheCheckedAnswerOnly) {
  srv_.Reply("GET /x", FakeReply::Text(200, "reached"));
  // Public first, loopback after: the check and the connection use one answer, so the
  // second call cannot reach the server. The name itself is never resolved by the system.
  Answer("flip.invalid", {{kPublic, kPublic2}, {V4(127, 0, 0, 1)}});
  auto first = Get(URL("flip.invalid", "/x"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "reached");
  const std::string port = std::to_string(srv_.Port());
  ASSERT_FALSE(Dialed().empty());
  EXPECT_EQ(Dialed().front(), "93.184.216.34:" + port);
  EXPECT_EQ(srv_.Requests().at(0).headers.Get("Host"), "flip.invalid:" + port);

  auto second = Get(URL("flip.invalid", "/x"));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("resolved to forbidden IP 127.0.0.1"));
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_F(GuardedClientTest, RedirectsAreGuardedAndDropCredentialsAcrossOrigins) {
  Answer("a.example", {{kPublic}});
  Answer("b.example", {{kPublic2}});
  Answer("private.example", {{V4(192, 168, 1, 1)}});
  const std::string port = std::to_string(srv_.Port());
  srv_.Reply("GET /same", FakeReply::Text(302, "").Header("Location", URL("A.EXAMPLE", "/end")));
  srv_.Reply("GET /cross", FakeReply::Text(302, "").Header("Location", URL("b.example", "/end")));
  srv_.Reply("GET /relative", FakeReply::Text(301, "").Header("Location", "end?q=1#frag"));
  srv_.Reply("GET /ten", FakeReply::Text(307, "").Header("Location", "http://10.0.0.1/"));
  srv_.Reply("GET /file", FakeReply::Text(302, "").Header("Location", "file:///etc/passwd"));
  srv_.Reply("GET /private", FakeReply::Text(302, "").Header("Location", URL("private.example", "/end")));
  srv_.Reply("GET /end", FakeReply::Text(200, "end"));
  const base::HttpHeaders creds = {{"Authorization", "Bearer s"}, {"Cookie", "c=1"},
                                   {"Proxy-Authorization", "Basic p"}, {"X-Api-Key", "k"}};

  struct Case {
    std::string path, want_error;
    bool keeps_credentials = false;
  };
  const Case cases[] = {
      {"/same", "", true},
      {"/cross", ""},
      {"/relative", "", true},
      {"/ten", R"(SSRF blocked (private or restricted IP): host "10.0.0.1" resolved to forbidden IP 10.0.0.1)"},
      {"/file", R"(SSRF blocked (unsupported scheme "file" (only http and https allowed)): "file:///etc/passwd")"},
      {"/private", R"(host "private.example" resolved to forbidden IP 192.168.1.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = srv_.Requests().size();
    auto got = Get(URL("a.example", c.path), creds, {"X-Api-Key"});
    auto reqs = srv_.Requests();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
      EXPECT_NE(base::As<SSRFBlockedError>(got.error()), nullptr);
      EXPECT_EQ(reqs.size(), before + 1);  // the redirect target was never contacted
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "end");
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& last = reqs.back();
    EXPECT_EQ(last.target, c.path == "/relative" ? "/end?q=1" : "/end");
    for (const auto& [name, value] : creds) {
      EXPECT_EQ(last.headers.Has(name), c.keeps_credentials) << name;
    }
  }
  EXPECT_EQ(Dialed().front(), "93.184.216.34:" + port);
}

TEST_F(GuardedClientTest, AnEndlessChainStopsAtTheLimitAndBodiesFollowTheStatus) {
  Answer("a.example", {{kPublic}});
  srv_.Reply("GET /loop", FakeReply::Text(302, "").Header("Location", "/loop"));
  auto got = Get(URL("a.example", "/loop"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr(R"(SSRF blocked (stopped after 10 redirects): ")"));
  EXPECT_EQ(srv_.Requests().size(), 10u);  // nine redirects followed, the tenth refused

  // A Location that does not parse is quoted with its secrets masked, as the request's URL is.
  srv_.Reply("GET /badloc", FakeReply::Text(302, "").Header("Location", "http://[::1?api_key=ELOC5"));
  auto bad = Get(URL("a.example", "/badloc?api_key=EQUERY6"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to parse Location header"));
  for (const char* secret : {"ELOC5", "EQUERY6"}) EXPECT_THAT(bad.error().Message(), Not(HasSubstr(secret)));
  const std::size_t after_bad = srv_.Requests().size();

  auto short_client = NewSSRFSafeHTTPClient({.MaxRedirects = 2,
                                             .LookupIPAddr = [](const base::Context&, std::string_view)
                                                 -> base::Result<std::vector<IPAddr>> { return std::vector{kPublic}; },
                                             .DialContext = [this](std::string_view) -> base::Result<std::string> {
                                               return "127.0.0.1:" + std::to_string(srv_.Port());
                                             }});
  auto stopped = short_client->Open(base::Background(), base::HttpRequest("GET", URL("a.example", "/loop")));
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Message(), HasSubstr("stopped after 2 redirects"));
  EXPECT_EQ(srv_.Requests().size(), after_bad + 2);

  // 307 repeats the POST with its body; 303 turns it into a GET without one.
  srv_.Reply("POST /keep", FakeReply::Text(307, "").Header("Location", "/sink"));
  srv_.Reply("POST /drop", FakeReply::Text(303, "").Header("Location", "/sink"));
  srv_.Reply("/sink", FakeReply::Text(200, "ok"));
  for (std::string_view path : {"/keep", "/drop"}) {
    base::HttpRequest post("POST", URL("a.example", path), "{\"a\":1}");
    post.headers.Set("Content-Type", "application/json");
    auto stream = client_->Open(base::Background(), std::move(post));
    ASSERT_TRUE(stream) << stream.error().Message();
    const auto last = srv_.Requests().back();
    EXPECT_EQ(last.method, path == "/keep" ? "POST" : "GET");
    EXPECT_EQ(last.body, path == "/keep" ? "{\"a\":1}" : "");
  }
}

TEST(RedirectPolicyTest, Table) {
  struct Case {
    std::string next;
    std::size_t via;
    int limit;
    bool guard;
    std::string want_error;  // "" when followed
    bool keeps_auth;
  };
  const Case cases[] = {
      {"http://a.example/2", 1, 10, true, "", true},
      {"HTTP://A.EXAMPLE/2", 1, 10, true, "", true},
      {"http://a.example:8080/2", 1, 10, true, "", false},
      {"https://a.example/2", 1, 10, true, "", false},
      {"http://b.example/2", 1, 10, true, "", false},
      {"http://a.example/2", 9, 10, true, "", true},
      {"http://a.example/2", 10, 10, true, R"(SSRF blocked (stopped after 10 redirects): "http://a.example/2")", true},
      {"http://a.example/2", 10, 10, false, "stopped after 10 redirects", true},
      {"http://u:EPASS5@a.example/2;jsessionid=EJS5?api_key=EQUERY5", 10, 10, true,
       R"(SSRF blocked (stopped after 10 redirects): "http://***@a.example/2;jsessionid=***?api_key=***")", true},
      {"http://10.0.0.1/", 1, 10, true, "private or restricted IP", true},
      {"http://10.0.0.1/", 1, 10, false, "", false},
      {"ftp://a.example/", 1, 10, true, "unsupported scheme", true},
  };
  for (const Case& c : cases) {
    base::HttpRequest next("GET", c.next);
    next.headers = {{"Authorization", "Bearer s"}, {"X-Key", "k"}, {"Accept", "*/*"}};
    std::vector<std::string> via(c.via, "http://a.example/1");
    auto ok = redirectPolicy(c.limit, c.guard, {"X-Key"})(next, via);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(ok) << c.next;
      EXPECT_THAT(ok.error().Message(), HasSubstr(c.want_error)) << c.next;
      EXPECT_EQ(base::As<SSRFBlockedError>(ok.error()) != nullptr, c.guard) << c.next;
      continue;
    }
    ASSERT_TRUE(ok) << c.next << ": " << ok.error().Message();
    EXPECT_EQ(next.headers.Has("Authorization"), c.keeps_auth) << c.next;
    EXPECT_EQ(next.headers.Has("X-Key"), c.keeps_auth) << c.next;
    EXPECT_TRUE(next.headers.Has("Accept"));
  }
  EXPECT_TRUE(sameOriginHost("http://A.example:80/x", "HTTP://a.EXAMPLE:80/y"));
  EXPECT_FALSE(sameOriginHost("http://a.example/x", "http://a.example:80/y"));
  EXPECT_FALSE(sameOriginHost("http://a.example/x", "::"));
}

TEST(SharedSSRFSafeHTTPClientTest, OneClientForTheProcess) {
  EXPECT_EQ(&SharedSSRFSafeHTTPClient(), &SharedSSRFSafeHTTPClient());
  auto got = SharedSSRFSafeHTTPClient().Open(base::Background(), base::HttpRequest("GET", "http://127.0.0.1:1/"));
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<SSRFBlockedError>(got.error()), nullptr);
}

}  // namespace
}  // namespace molvek::tools

namespace molvek::tools {
namespace {

TEST(LookupIPAddrTest, TheSystemResolverAnswersAndHonoursCancellation) {
  auto ips = LookupIPAddr(base::Background(), "localhost");
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_FALSE(ips->empty());
  for (const IPAddr& ip : *ips) EXPECT_TRUE(IsBlockedSSRFIP(ip)) << IPText(ip);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  for (int i = 0; i < 20; ++i) {
    auto got = LookupIPAddr(ctx, "localhost");  // answered, or refused for the context
    if (!got) {
      EXPECT_THAT(got.error().Message(), HasSubstr("context canceled"));
    }
  }
}

}  // namespace
}  // namespace molvek::tools
