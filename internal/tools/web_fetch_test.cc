/*
 * Tests page retrieval, text extraction and URL handling against a local web server. The fixture
 * starts one server process for the suite and gives each test its own tool, whose resolver answers
 * from answers_ and whose dialer notes the address in dialed_ and connects to the server instead.
 * A fetch thus runs from the URL check through a scripted lookup and address check to a real HTTP
 * exchange. Tests may change answers_ before they fetch; the URL tests at the end need no server.
 */
#include "internal/tools/web_fetch.h"

#include "internal/tools/web_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/process.h"

namespace molvek::tools {
namespace {

// An IPv4 address in its IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four octets,
// so V4(10, 0, 0, 5) is ::ffff:10.0.0.5.
IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/web/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// python3's http.server with the saved pages, behind a scripted resolver and a dialer that
// sends every checked address to it: public-looking answers reach the loopback server, and
// nothing leaves the machine.
class WebFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = base::Spawn({.argv = {"python3", std::string(MOLVEK_TESTDATA_DIR) + "/web_server.py"},
                          .std_in = base::Stdio::Pipe(),
                          .std_out = base::Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().Message();
    server_ = new base::Process(std::move(*p));
    // The server's first output line is its port. Reading it byte by byte up to the newline also
    // waits until the server has got that far; end of output or a read error stops the loop, and
    // an empty port fails the check below.
    std::string line;
    char c;
    while (server_->Stdout()->Read(base::Background(), std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
    port_ = line;
    ASSERT_FALSE(port_.empty());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The resolver hands out the first answer listed for a host and drops it while others remain, so
  // the last one repeats: answers A and B yield A, B, B. A host without an entry fails the lookup.
  // An entry needs at least one answer, because front() is taken unchecked, but that answer may
  // hold no addresses.
  WebFetchTest() : tool_([this](const base::Context&, std::string_view host) -> base::Result<std::vector<IPAddr>> {
    std::lock_guard lock(mu_);
    auto it = answers_.find(std::string(host));
    if (it == answers_.end()) return std::unexpected(base::Errorf("lookup %s: no such host", host));
    auto ips = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return ips;
  }) {
    tool_.setDialForTesting([this](std::string_view address) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      dialed_.emplace_back(address);
      return "127.0.0.1:" + port_;
    });
    answers_ = {{"news.example", {{V4(93, 184, 216, 34)}}},
                {"other.example", {{V4(93, 184, 216, 35)}}},
                {"intranet.example", {{V4(10, 0, 0, 5)}}},
                {"meta.example", {{V4(169, 254, 169, 254)}}},
                {"mixed.example", {{V4(93, 184, 216, 34), V4(192, 168, 0, 1)}}},
                {"fake.example", {{V4(198, 18, 0, 7)}}},
                {"empty.example", {{}}}};
  }
  // The port shows up in the expected URLs and Host headers only; the dialer connects to port_
  // whatever address it is given.
  std::string At(std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + port_ + std::string(path);
  }
  webResult<webPage> Fetch(std::string_view url, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), patience);
    auto got = tool_.readPage(ctx, url);
    cancel();
    return got;
  }

  static inline base::Process* server_ = nullptr;
  static inline std::string port_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::vector<IPAddr>>> answers_;
  std::vector<std::string> dialed_;
  // Declared last, so it is destroyed first, while the members its callbacks reach through this
  // still exist.
  WebFetchTool tool_;
};

TEST_F(WebFetchTest, PagesOfTheAcceptedTypesAndEncodings) {
  const std::string article = ReadFile("article.html");
  struct Case {
    std::string path, body, type, final_path;
  };
  const std::string n = "news.example";
  // The edges held here: 4194304 bytes (4 * 1024 * 1024) are still taken, while FailureCodes has
  // one more refused; three redirects are followed, from /chain/3 to /chain/0; a content coding
  // matches whatever its case or surrounding space; the content type comes back as sent.
  // Fragments, in the request or in a redirect, are missing from the final URL.
  const Case cases[] = {
      {"/article.html#top", article, "text/html; charset=utf-8", "/article.html"},
      {"/cp1252.html", ReadFile("cp1252.html"), "text/html; charset=windows-1252", "/cp1252.html"},
      {"/utf16.html", ReadFile("utf16.html"), "text/html; charset=utf-16", "/utf16.html"},
      {"/data.json", R"({"ok":true})", "application/json", "/data.json"},
      {"/type?t=TEXT/Plain%20;%20charset=x", "x", "TEXT/Plain ; charset=x", "/type?t=TEXT/Plain%20;%20charset=x"},
      {"/type?t=application/xhtml%2Bxml", "x", "application/xhtml+xml", "/type?t=application/xhtml%2Bxml"},
      {"/gzip", article, "text/html; charset=utf-8", "/gzip"},
      {"/gzip?as=%20GZip", article, "text/html; charset=utf-8", "/gzip?as=%20GZip"},
      {"/deflate", article, "text/html; charset=utf-8", "/deflate"},
      {"/undeclared?n=4194304", std::string(4194304, 'a'), "text/html; charset=utf-8", "/undeclared?n=4194304"},
      {"/chain/3", "<p>end of chain</p>", "text/html; charset=utf-8", "/chain/0"},
      {"/redirect?to=article.html%23frag", article, "text/html; charset=utf-8", "/article.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Fetch(At(n, c.path));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body.size(), c.body.size());
    // Compared as a bool so that a mismatch does not print megabytes of body.
    EXPECT_TRUE(got->body == c.body);
    EXPECT_EQ(got->contentType, c.type);
    EXPECT_EQ(got->finalURL, At(n, c.final_path));
    EXPECT_THAT(got->retrievedAt, ::testing::MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  }
  // Exactly the three headers go out (besides Host).
  auto echo = Fetch(At("News.Example.", "/echo"));
  ASSERT_TRUE(echo) << echo.error();
  // The lookup succeeds only if the host is lower-cased and loses its final dot on the way to the
  // resolver, whose key is news.example. The Host header keeps the spelling of the URL.
  EXPECT_EQ(echo->body, "GET /echo HTTP/1.1\nHost: News.Example.:" + port_ +
                            "\nUser-Agent: molvek-tools/web-fetch\n"
                            "Accept: text/html,application/xhtml+xml,text/plain,application/json;q=0.8\n"
                            "Accept-Encoding: gzip, deflate");
}

TEST_F(WebFetchTest, FailureCodes) {
  struct Case {
    std::string url, want;
  };
  const std::string n = "news.example";
  const Case cases[] = {
      {"", "invalid_input"},
      {"news.example/article.html", "invalid_input"},
      {"http:///x", "invalid_input"},
      {"http://1.2.3.256/", "invalid_input"},
      {"http://bad\x01host/", "invalid_input"},
      {"ftp://news.example/", "policy_denied"},
      {"file:///etc/passwd", "policy_denied"},
      {"http://user@news.example/", "policy_denied"},
      {"http://:pw@news.example/", "policy_denied"},
      {"http://10.0.0.1/", "policy_denied"},
      {"http://[::1]:" + port_ + "/article.html", "policy_denied"},
      {"http://0x7f.1:" + port_ + "/article.html", "policy_denied"},
      {"http://LOCALHOST.:" + port_ + "/", "policy_denied"},
      {"http://printer.local/", "policy_denied"},
      {At("intranet.example", "/"), "policy_denied"},
      {At("meta.example", "/latest/meta-data/"), "policy_denied"},
      {At("mixed.example", "/article.html"), "policy_denied"},
      {At("empty.example", "/"), "policy_denied"},
      {At("fake.example", "/"), "fake_ip_dns"},
      {At("unknown.example", "/"), "network_error"},
      // Redirects: every hop is checked again.
      {At(n, "/chain/4"), "http_denied"},
      {At(n, "/redirect"), "http_denied"},
      {At(n, "/redirect?to=http://intranet.example/"), "policy_denied"},
      {At(n, "/redirect?to=http://127.0.0.1:" + port_ + "/article.html"), "policy_denied"},
      {At(n, "/redirect?to=http://169.254.169.254/latest/meta-data/"), "policy_denied"},
      {At(n, "/redirect?to=file:///etc/passwd"), "policy_denied"},
      {At(n, "/redirect?to=http://localhost:" + port_ + "/"), "policy_denied"},
      {At(n, "/redirect?to=http://fake.example/&code=307"), "fake_ip_dns"},
      {At(n, "/redirect?to=http://%5B::1%5D/&code=308"), "policy_denied"},
      // Statuses, types, encodings and sizes.
      {At(n, "/status/401"), "http_denied"},
      {At(n, "/status/403"), "http_denied"},
      {At(n, "/status/404"), "content_unavailable"},
      {At(n, "/status/500"), "content_unavailable"},
      {At(n, "/status/206"), "content_unavailable"},
      {At(n, "/type?t=text/htmlx"), "unsupported_type"},
      {At(n, "/type?t=application/pdf"), "unsupported_type"},
      {At(n, "/type"), "unsupported_type"},
      {At(n, "/br"), "unsupported_encoding"},
      {At(n, "/rawdeflate"), "network_error"},
      {At(n, "/badgzip"), "network_error"},
      {At(n, "/bomb"), "body_too_large"},
      {At(n, "/overgzip"), "body_too_large"},
      {At(n, "/undeclared?n=4194305"), "body_too_large"},
      // Refused on the declared length alone: the server never sends the body.
      {At(n, "/declared?n=2097153"), "body_too_large"},
  };
  for (const Case& c : cases) {
    auto got = Fetch(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.want) << c.url;
  }
  // A slow drip ends with the work context.
  auto drip = Fetch(At(n, "/drip"), std::chrono::milliseconds(300));
  ASSERT_FALSE(drip);
  // The expired patience has no code of its own: it comes back as network_error, like a failed
  // lookup.
  EXPECT_EQ(drip.error(), "network_error");
}

TEST_F(WebFetchTest, TheConnectionGoesToTheCheckedAnswer) {
  answers_["flip.example"] = {{V4(93, 184, 216, 36)}, {V4(127, 0, 0, 1)}};
  auto first = Fetch(At("flip.example", "/echo"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(first->body, ::testing::HasSubstr("Host: flip.example:" + port_));
  // The second answer is loopback: refused before any connection.
  auto second = Fetch(At("flip.example", "/echo"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "policy_denied");
  std::lock_guard lock(mu_);
  EXPECT_EQ(dialed_, std::vector<std::string>{"93.184.216.36:" + port_});
}

TEST_F(WebFetchTest, ATestTargetIsLoopbackOnlyAndNeverCoversAddressHosts) {
  WebFetchTool tool;
  // In turn: not loopback, a name instead of an address, no port, port zero, an IPv6 address that
  // is not loopback, and nothing at all.
  for (std::string_view bad : {"10.0.0.1:80", "example.com:80", "127.0.0.1", "127.0.0.1:0", "[2001:db8::1]:80", ""}) {
    EXPECT_FALSE(tool.setTestTarget(bad)) << bad;
  }
  // With the target set, a named host reaches the server whatever its own port: intranet.example:9
  // is served from port_, and the final URL still shows what was asked for.
  ASSERT_TRUE(tool.setTestTarget("127.0.0.1:" + port_));
  auto page = tool.readPage(base::Background(), "http://intranet.example:9/article.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->finalURL, "http://intranet.example:9/article.html");
  // A host written as an address meets the usual policy in spite of the test target, even with the
  // server's port in it.
  auto literal = tool.readPage(base::Background(), "http://10.0.0.1:" + port_ + "/article.html");
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error(), "policy_denied");
  EXPECT_TRUE(tool.setTestTarget("[::1]:8080"));
}

// Saved pages as the loopback server serves them, through retrieval and extraction.
TEST_F(WebFetchTest, SavedPagesExtractToTheirText) {
  struct Case {
    std::string path, title, text;  // text "!" and a code for a failure
  };
  const std::string cafe = "A coffee costs \u20ac" "2.50 \u2013 \u201c" "cheap\u201d, says the owner of the caf\u00e9.";
  const std::string nihongo = "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002 \U0001F30A";
  const Case cases[] = {
      // The header, navigation, figure, aside, footer and scripts are gone; links are absolute.
      {"/article.html", "Harbour town votes to restore its tidal mill & sluice gates",
       "Harbour town votes to restore its tidal mill\n\n"
       " By Marta Ortiz (" + At("news.example", "/authors/m-ortiz") + ") \u00b7 14 March 2024\n\n"
       " The council of Port Ellin voted on Tuesday to restore the town\u2019s 18th-century tidal mill,\n"
       " ending a decade of debate over the derelict building on the harbour wall.\n\n"
       "The \u00a3" "2.4m project will repair the sluice gates, rebuild the undershot wheel and open\n"
       " the ground floor as a small museum. Work is due to start in the autumn.\n\n"
       " A long campaign\n\n"
       " Residents formed a trust in 2014. \u201cWe never doubted it would happen,\u201d said its chair.\n\n"
       "2014: trust formed\n2019: listed status\n2024: council vote\n\n"
       " PhaseCost\nGates\u00a3" "0.9m\nWheel\u00a3" "1.5m"},
      // The character set as the header, a meta element or the byte-order mark declares it.
      {"/cp1252.html", "Caf\u00e9 prices", cafe},
      {"/saved/cp1252.html?t=text/html", "Caf\u00e9 prices", cafe},
      {"/saved/cp1252.html?t=text/html%3B%20charset%3Dutf-8", "", "!unsupported_encoding"},
      {"/utf16.html", "\u65e5\u672c\u8a9e\u306e\u30da\u30fc\u30b8", nihongo},
      {"/saved/utf16.html?t=text/html%3Bcharset%3Dutf-8", "\u65e5\u672c\u8a9e\u306e\u30da\u30fc\u30b8", nihongo},
      // A login wall with its form and a bot challenge are refused.
      {"/saved/signin.html?t=text/html", "", "!content_unavailable"},
      {"/saved/challenge.html?t=text/html", "", "!content_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = Fetch(At("news.example", c.path));
    // Holds for the refused pages too: they arrive normally, and it is the extraction that turns
    // them down.
    ASSERT_TRUE(page) << page.error();
    auto doc = extractWebDocument(page->body, page->contentType, page->finalURL);
    if (c.text.starts_with('!')) {
      ASSERT_FALSE(doc) << doc->text;
      EXPECT_EQ(doc.error(), c.text.substr(1));
      continue;
    }
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->title, c.title);
    EXPECT_EQ(doc->text, c.text);
  }
}

TEST(WebURLTest, ParseAndNormalise) {
  struct Case {
    std::string in, want;  // want "" when parseWebURL refuses
  };
  const Case cases[] = {
      {"http://Example.COM:80/a#frag", "http://example.com/a"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:443/x", "http://example.com:443/x"},
      {"HTTPS://example.com:8443?q=1", "https://example.com:8443/?q=1"},
      {"http:example.com/path?q=1#f", "http://example.com/path?q=1"},
      {"  https://example.com/Größe?q=a b  ", "https://example.com/Gr%C3%B6%C3%9Fe?q=a%20b"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"example.com/x", ""},
      {"/relative", ""},
      {"http://a\x7f/", ""},
  };
  for (const Case& c : cases) {
    auto u = parseWebURL(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(u) << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(webURLString(*u), c.want) << c.in;
  }

  struct Redirect {
    std::string from, location, want;
  };
  // want is the absolute target or a code. Relative locations resolve against from, so z?q#f at
  // /x/y gives /x/z?q without the fragment. http may move to https but not back, and a location
  // with a bad escape (%zz) is denied like a forbidden one.
  const Redirect redirects[] = {
      {"http://a.example/x/y", "z?q#f", "http://a.example/x/z?q"},
      {"http://a.example/x/y", "//b.example/", "http://b.example/"},
      {"https://a.example/x", "http://a.example/x", "policy_denied"},
      {"https://a.example/x", "ftp://a.example/x", "policy_denied"},
      {"https://a.example/x", "/y", "https://a.example/y"},
      {"http://a.example/x", "https://b.example/", "https://b.example/"},
      {"http://a.example/x", "http://b.example/%zz", "policy_denied"},
  };
  for (const Redirect& r : redirects) {
    auto from = parseWebURL(r.from);
    ASSERT_TRUE(from);
    auto got = webRedirectTarget(*from, r.location);
    EXPECT_EQ(got ? std::string(got->buffer()) : got.error(), r.want) << r.location;
  }
}

}  // namespace
}  // namespace molvek::tools
