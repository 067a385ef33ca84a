/*
 * Tests the web fetch from URL parsing up to the tool's JSON answers, against a local Python
 * server. The fixture gives a tool a scripted resolver and a dialer that leads to that server, so
 * the address checks run on public-looking answers while the traffic stays on the loopback. Fetch
 * exercises readPage alone; Call runs the whole tool and decodes its document. The server, its
 * port and the process-wide snapshot store are shared between tests, so the paging tests use run
 * keys of their own and the test that replaces the store's clock resets the store at its end.
 * Tests of URL handling and of the page budget need no server.
 */
#include "internal/tools/web/web_fetch.h"

#include "internal/tools/legacy_compat.h"
#include "internal/tools/web/html_lite.h"
#include "internal/tools/web/web_extract.h"
#include "internal/tools/web/web_fetch_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/process.h"

namespace molvek::tools {
namespace {

// Builds the IPv4-mapped form that the address checks expect: V4(10, 0, 0, 5) ends in ff ff 0a 00
// 00 05.
IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// A file that can't be opened gives an empty string, not an error, so it shows up only in the
// comparison that uses it. Binary mode keeps the bytes of the saved encodings unchanged.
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
  // Starts one server for the whole suite and waits for its first output line, which is taken as
  // the port.
  static void SetUpTestSuite() {
    auto p = base::Spawn({.argv = {"python3", std::string(MOLVEK_TESTDATA_DIR) + "/web_server.py"},
                          .std_in = base::Stdio::Pipe(),
                          .std_out = base::Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().Message();
    server_ = new base::Process(std::move(*p));
    std::string line;
    // Read one byte at a time so that nothing after the newline is consumed. End of output or a
    // read error stops the loop too, and an empty line then fails the check below.
    char c;
    while (server_->Stdout()->Read(base::Background(), std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
    port_ = line;
    ASSERT_FALSE(port_.empty());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  WebFetchTest() : tool_(Lookup()) {
    tool_.setDialForTesting(Dial());
    // A host maps to a list of successive answers, and an answer is a list of addresses.
    // empty.example resolves without error to no address, which differs from a host missing here:
    // the first is policy_denied, the second network_error.
    answers_ = {{"news.example", {{V4(93, 184, 216, 34)}}},
                {"other.example", {{V4(93, 184, 216, 35)}}},
                {"intranet.example", {{V4(10, 0, 0, 5)}}},
                {"meta.example", {{V4(169, 254, 169, 254)}}},
                {"mixed.example", {{V4(93, 184, 216, 34), V4(192, 168, 0, 1)}}},
                {"fake.example", {{V4(198, 18, 0, 7)}}},
                {"empty.example", {{}}}};
  }
  LookupIPAddrFunc Lookup() {
    return [this](const base::Context&, std::string_view host) -> base::Result<std::vector<IPAddr>> {
      // The lookup may run on several threads at once, as in the concurrent reader test, and it
      // changes the script.
      std::lock_guard lock(mu_);
      auto it = answers_.find(std::string(host));
      if (it == answers_.end()) return std::unexpected(base::Errorf("lookup %s: no such host", host));
      auto ips = it->second.front();
      // Answers are used up in order until one is left, and that one repeats. A host with a single
      // answer thus stays constant, while two answers act like a name whose address changes
      // between fetches.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return ips;
    };
  }
  DialFunc Dial() {
    return [this](std::string_view address) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      // Records the address that passed the checks before leading the connection to the server, so
      // a test can see both what would have been dialled and that nothing was.
      dialed_.emplace_back(address);
      return "127.0.0.1:" + port_;
    };
  }
  // A web_fetch tool of the run key that reaches the loopback server.
  std::unique_ptr<WebFetchTool> FetchTool(std::string run_key, bool rpc = false) {
    // The lookup and dial functions point back into the fixture, so the tool must not outlive the
    // test.
    auto t = std::make_unique<WebFetchTool>(std::move(run_key), rpc, Lookup());
    t->setDialForTesting(Dial());
    return t;
  }
  std::string At(std::string_view host, std::string_view path) {
    // The port has no bearing on where the dialer connects, but it shows in the Host header, the
    // final address and the recorded dials.
    return "http://" + std::string(host) + ":" + port_ + std::string(path);
  }
  webResult<webPage> Fetch(std::string_view url, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    // The patience covers the whole fetch with its redirects, not a single hop.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), patience);
    auto got = tool_.readPage(ctx, url);
    cancel();
    return got;
  }

  // Static because it has to last from suite set-up to tear-down; the suite owns it through the
  // raw pointer.
  static inline base::Process* server_ = nullptr;
  static inline std::string port_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::vector<IPAddr>>> answers_;
  std::vector<std::string> dialed_;
  // Declared last, so the members its lookup and dial functions use are destroyed after it.
  WebFetchTool tool_;
};

TEST_F(WebFetchTest, PagesOfTheAcceptedTypesAndEncodings) {
  const std::string article = ReadFile("article.html");
  struct Case {
    std::string path, body, type, final_path;
  };
  const std::string n = "news.example";
  // The saved pages come back as raw bytes, since readPage undoes the content encoding but leaves
  // the charset to extraction. The undeclared body has exactly kWebBodyLimit bytes, twice the cap
  // for declared ones, and must pass. "/chain/3" uses up the three redirects allowed, and the
  // fragments in the first and last rows must be gone from the final address.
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
    // Compared as a truth value so that a mismatch does not print bodies of up to 4 MiB; the size
    // check before it gives the first hint.
    EXPECT_TRUE(got->body == c.body);
    EXPECT_EQ(got->contentType, c.type);
    EXPECT_EQ(got->finalURL, At(n, c.final_path));
    EXPECT_THAT(got->retrievedAt, ::testing::MatchesRegex(R"(20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
  }
  // Exactly the three headers go out (besides Host).
  auto echo = Fetch(At("News.Example.", "/echo"));
  ASSERT_TRUE(echo) << echo.error();
  // The name is looked up as "news.example", without its dot and capitals, yet the Host header
  // keeps the spelling of the address.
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
  // The 300 ms run out while the answer is still coming, and the broken read is reported with the
  // same code as a failed connection.
  ASSERT_FALSE(drip);
  EXPECT_EQ(drip.error(), "network_error");
}

TEST_F(WebFetchTest, TheConnectionGoesToTheCheckedAnswer) {
  // The script gives a public address first and loopback from then on, like a name that is pointed
  // elsewhere between two fetches.
  answers_["flip.example"] = {{V4(93, 184, 216, 36)}, {V4(127, 0, 0, 1)}};
  auto first = Fetch(At("flip.example", "/echo"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(first->body, ::testing::HasSubstr("Host: flip.example:" + port_));
  // The second answer is loopback: refused before any connection.
  auto second = Fetch(At("flip.example", "/echo"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "policy_denied");
  std::lock_guard lock(mu_);
  // A single entry proves two things: the first fetch dialled the checked address rather than the
  // name, and the second was refused without dialling.
  EXPECT_EQ(dialed_, std::vector<std::string>{"93.184.216.36:" + port_});
}

TEST_F(WebFetchTest, ATestTargetIsLoopbackOnlyAndNeverCoversAddressHosts) {
  // A tool of its own, without the scripted lookup and dialer, so that reaching the server depends
  // on the test target alone.
  WebFetchTool tool;
  // In turn: a private address, a name, a missing port, port zero, a public-range IPv6 address and
  // an empty text.
  for (std::string_view bad : {"10.0.0.1:80", "example.com:80", "127.0.0.1", "127.0.0.1:0", "[2001:db8::1]:80", ""}) {
    EXPECT_FALSE(tool.setTestTarget(bad)) << bad;
  }
  ASSERT_TRUE(tool.setTestTarget("127.0.0.1:" + port_));
  // The test target replaces both address and port, which is why port 9 still reaches the server,
  // while the final address keeps the 9.
  auto page = tool.readPage(base::Background(), "http://intranet.example:9/article.html");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->finalURL, "http://intranet.example:9/article.html");
  // Refused although a target is set, because clientFor settles address hosts before it considers
  // the target.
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
  // Line breaks and leading blanks of the source survive inside the expected text. Table cells are
  // joined without a separator, hence "PhaseCost", while rows start new lines. A utf-8 header
  // spoils the cp1252 page, as it outranks the page's meta label, but not the utf-16 page, whose
  // byte-order mark outranks the header.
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
    // Retrieval must succeed for the refused rows too: the login wall, the challenge page and the
    // wrong charset are found by extraction.
    ASSERT_TRUE(page) << page.error();
    // The final address is the base for links, which makes the author link in the first row
    // absolute.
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

// One tool answer in three forms: the result itself, its text and the decoded document, which
// stays empty when the text is not a JSON object.
struct Called {
  ToolResult result;
  JSONMap doc;
  std::string text;
};

Called Call(WebFetchTool& tool, std::string_view input, std::string id = "call-1") {
  // The input is passed on as raw JSON text, so tests can send shapes that the tool must refuse,
  // such as an array or an unknown key.
  ToolCall call{.ID = std::move(id), .Name = "web_fetch", .Input = base::RawJSON(std::string(input))};
  Called c{.result = tool.Execute(base::Background(), call).result};
  c.text = AsText(c.result);
  auto v = DecodeJSONValue(c.text);
  if (v && v->AsMap()) c.doc = *v->AsMap();
  return c;
}

// A missing key and a value that is not a string both read as empty. A null nextCursor therefore
// looks like an absent one, and tests that need the difference go to doc.
std::string Str(const Called& c, const std::string& key) {
  auto it = c.doc.find(key);
  return it != c.doc.end() && it->second.AsString() ? *it->second.AsString() : std::string();
}

std::string FetchInput(std::string_view url) { return LegacyJSON(JSONMap{{"url", std::string(url)}}); }
std::string CursorInput(std::string_view cursor) { return LegacyJSON(JSONMap{{"cursor", std::string(cursor)}}); }

TEST_F(WebFetchTest, PagesAndCursors) {
  auto tool = FetchTool("paging");
  // The whole first page of a text one byte longer than a page, and its one-byte follower.
  const std::string url = At("news.example", "/text?n=8193");
  // 8193 bytes are one more than a page holds, which gives the smallest possible second page.
  auto first = Call(*tool, FetchInput(url));
  ASSERT_EQ(first.result.Outcome.Kind, "success") << first.text;
  const std::string snap = Str(first, "snapshotId"), next = Str(first, "nextCursor");
  // Compared as a whole string, so the order of the keys and the presence of empty fields are
  // checked too. The values that change from run to run are taken from the answer itself.
  EXPECT_EQ(first.text, R"({"version":1,"kind":"fetch","executionId":"call-1","backend":"local_http",)"
                        R"("attempts":[{"backend":"local_http","outcome":"ok"}],"warnings":[],"originalUrl":")" +
                            url + R"(","finalUrl":")" + url + R"(","retrievedAt":")" + Str(first, "retrievedAt") +
                            R"(","title":"","method":"plain_text","coverage":"extracted_document","status":"ok",)"
                            R"("snapshotId":")" + snap + R"(","content":")" + std::string(8192, 'a') +
                            R"(","range":{"startByte":0,"endByte":8192,"totalBytes":8193},"pageComplete":false,)"
                            R"("nextCursor":")" + next + R"("})");
  // A later page comes from the snapshot: attempts is empty because nothing was fetched, and
  // retrievedAt is still that of the first call.
  auto second = Call(*tool, CursorInput(next));
  EXPECT_EQ(second.text, R"({"version":1,"kind":"fetch","executionId":"call-1","backend":"local_http",)"
                         R"("attempts":[],"warnings":[],"originalUrl":")" + url + R"(","finalUrl":")" + url +
                             R"(","retrievedAt":")" + Str(first, "retrievedAt") +
                             R"(","title":"","method":"plain_text","coverage":"extracted_document","status":"ok",)"
                             R"("snapshotId":")" + snap + R"(","content":"a",)"
                             R"("range":{"startByte":8192,"endByte":8193,"totalBytes":8193},"pageComplete":true,)"
                             R"("nextCursor":null})");
  EXPECT_EQ(Call(*tool, CursorInput(next)).text, second.text);  // cursors are not consumed

  struct Case {
    std::string path;
    std::vector<std::size_t> ends;  // the end of every page
  };
  // In the second row the three-byte character would span 8191 to 8194, past the page end at 8192,
  // so the page stops before it; with the final b the text has 8195 bytes. In the third row a byte
  // 01 is written as six characters: 8192 of them would take 49152 and fill the answer's whole
  // limit, while 7936 take 47616 and leave 1536 for the other fields.
  const Case cases[] = {
      {"/text?n=8192", {8192}},
      {"/text?n=8191&tail=e282ac62", {8191, 8195}},  // a three-byte character at 8191 starts page two
      {"/text?n=9000&fill=01", {7936, 9000}},   // escaped six-fold: pages shrink until they fit
      {"/text?n=20000", {8192, 16384, 20000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = Call(*tool, FetchInput(At("news.example", c.path)));
    std::string prev;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      ASSERT_EQ(page.result.Outcome.Kind, "success") << page.text;
      // The limit is on the complete JSON answer, not on the page text inside it.
      EXPECT_LE(page.text.size(), 49152u);
      const JSONMap& range = *page.doc.at("range").AsMap();
      // Numbers are held as their decimal text, so the expected end is turned into text as well.
      EXPECT_EQ(range.at("endByte"), JSONValue(JSONNumber{std::to_string(c.ends[i])}));
      const bool last = i + 1 == c.ends.size();
      EXPECT_EQ(page.doc.at("pageComplete"), JSONValue(last));
      if (last) {
        EXPECT_TRUE(page.doc.at("nextCursor").IsNull());
        break;
      }
      // The same page asked again offers the same next cursor.
      const std::string cursor = Str(page, "nextCursor");
      // The first page was asked for by address, so there is no cursor to ask it by again.
      if (!prev.empty()) {
        EXPECT_EQ(Str(Call(*tool, CursorInput(prev)), "nextCursor"), cursor);
      }
      // Reading a cursor twice must give the same document down to the next cursor. The execution
      // id does not disturb this, as Call uses the same call id by default.
      auto again = Call(*tool, CursorInput(cursor));
      page = Call(*tool, CursorInput(cursor));
      EXPECT_EQ(again.text, page.text);
      prev = cursor;
    }
  }
  // Another run key does not see this run's cursors.
  EXPECT_EQ(Str(Call(*FetchTool("elsewhere"), CursorInput(next)), "code"), "cursor_invalid");
}

// Pages render outside the store lock: concurrent readers of one cursor still agree on the
// cursor of the page after it, and fetches of other runs go on beside them.
TEST_F(WebFetchTest, ConcurrentReadersShareOneNextCursor) {
  auto tool = FetchTool("shared");
  const std::string cursor = Str(Call(*tool, FetchInput(At("news.example", "/text?n=20000"))), "nextCursor");
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by copy because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto other = FetchTool("beside-" + std::to_string(i));
      // Puts other runs into the shared store at the same moment as the common cursor is read.
      Call(*other, FetchInput(At("news.example", "/text?n=9000")));
      seen[i] = Str(Call(*tool, CursorInput(cursor)), "nextCursor");
    });
  }
  for (auto& t : threads) t.join();
  // Str gives an empty text for a failed call, so without the length check eight failures would
  // count as agreement.
  EXPECT_EQ(seen[0].size(), 36u);
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST_F(WebFetchTest, TheRunStoreEvictsSnapshotsAndIdleRuns) {
  auto tool = FetchTool("evict");
  auto first = Call(*tool, FetchInput(At("news.example", "/text?n=9000")));
  const std::string cursor = Str(first, "nextCursor");
  // Seven more snapshots after the first make eight, the most a run keeps. The same address is
  // fetched again and again, and each fetch stores a snapshot of its own.
  for (int i = 0; i < 7; ++i) Call(*tool, FetchInput(At("news.example", "/text?n=10")));
  EXPECT_EQ(Str(Call(*tool, CursorInput(cursor)), "status"), "ok");  // eight snapshots fit
  // The first snapshot goes although its cursor was read a moment ago: snapshots leave by age, and
  // use does not renew them.
  Call(*tool, FetchInput(At("news.example", "/text?n=10")));
  EXPECT_EQ(Str(Call(*tool, CursorInput(cursor)), "code"), "cursor_invalid");  // the ninth removed the first

  // A run unused for six hours is gone at the next use of any run.
  auto idle = FetchTool("idle");
  const std::string idle_cursor = Str(Call(*idle, FetchInput(At("news.example", "/text?n=9000"))), "nextCursor");
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so adding to now moves the store's time. The
  // store outlives this test, so the clock must be reset before the variable goes; the checks in
  // between are of the EXPECT kind, which do not leave the test early.
  webFetchStore::process().setClockForTesting([&] { return now; });
  // Uses the run once under the test clock, so that the six hours count from the current value of
  // now.
  EXPECT_EQ(Str(Call(*idle, CursorInput(idle_cursor)), "status"), "ok");
  now += std::chrono::hours(6);
  // Even a call with an unknown cursor is a use of the store, and it is this call that drops the
  // idle run. Exactly six hours are already enough.
  EXPECT_EQ(Str(Call(*FetchTool("other"), CursorInput("x")), "code"), "cursor_invalid");
  EXPECT_EQ(Str(Call(*idle, CursorInput(idle_cursor)), "code"), "cursor_invalid");
  // At most 64 runs: a new key pushes out the least recently used.
  for (int i = 0; i < 70; ++i) {
    // A second between the calls gives the runs distinct dates, so it is clear which one was least
    // recently used.
    now += std::chrono::seconds(1);
    Call(*FetchTool("many-" + std::to_string(i)), CursorInput("x"));
  }
  EXPECT_EQ(webFetchStore::process().runCount(), 64u);
  webFetchStore::process().resetForTesting();  // the runs dated by the test clock go too
}

TEST_F(WebFetchTest, FailureDocuments) {
  auto tool = FetchTool("failures");
  // Backend and warnings go in as ready JSON, so a caller passes null or a text with its own
  // quotes.
  auto doc = [](std::string exec, std::string backend, std::string warnings, std::string status, std::string code,
                bool retry) {
    return R"({"version":1,"kind":"fetch","executionId":")" + exec + R"(","backend":)" + backend +
           R"(,"attempts":[],"warnings":[)" + warnings + R"(],"status":")" + status + R"(","code":")" + code +
           R"(","retryable":)" + (retry ? "true" : "false") + "}";
  };
  // The backend is null because the input is refused before a fetch is tried; failures of a fetch
  // or a cursor name local_http instead.
  const std::string invalid = doc("call-1", "null", "", "rejected", "invalid_input", false);
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {R"({"url":"https://a.example/","cursor":"x"})", invalid},
      {R"({})", invalid},
      {R"({"url":"https://a.example/","extra":1})", invalid},
      {R"({"url":5})", invalid},
      {R"(["https://a.example/"])", invalid},
      {FetchInput("https://a.example/" + std::string(4097 - 18, 'x')), invalid},
      {FetchInput(At("fake.example", "/article.html")),
       doc("call-1", R"("local_http")",
           R"("DNS returned a reserved address in 198.18.0.0/15. If your proxy uses fake-IP DNS, configure it to return real IP addresses for this domain and retry.")",
           "rejected", "policy_denied", false)},
      {FetchInput(At("intranet.example", "/")), doc("call-1", R"("local_http")", "", "rejected", "policy_denied", false)},
      {FetchInput(At("nowhere.example", "/")), doc("call-1", R"("local_http")", "", "error", "network_error", true)},
      {FetchInput(At("news.example", "/saved/signin.html?t=text/html")),
       doc("call-1", R"("local_http")", "", "error", "content_unavailable", false)},
      {CursorInput("never-issued"), doc("call-1", R"("local_http")", "", "rejected", "cursor_invalid", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    auto got = Call(*tool, c.input);
    EXPECT_EQ(got.result.Outcome.Kind, "tool_failure");
    EXPECT_EQ(got.text, c.want);
  }
  // A 4096-code-point url is long enough; the execution id is the call id up to 128 bytes.
  EXPECT_NE(Str(Call(*tool, FetchInput("https://a.example/" + std::string(4096 - 18, 'x'))), "code"), "invalid_input");
  EXPECT_EQ(Str(Call(*tool, "{}", std::string(128, 'i')), "executionId"), std::string(128, 'i'));
  // A call id of 129 bytes is replaced by a 36-character id, not cut short.
  EXPECT_EQ(Str(Call(*tool, "{}", std::string(129, 'i')), "executionId").size(), 36u);
  EXPECT_EQ(Str(Call(*FetchTool("rpc", true), "{}"), "executionId").size(), 36u);
  // This tool has the system's resolver and no test dialer, so it is given input that is refused
  // before a lookup.
  auto built = NewWebFetchTool("session-1", false);
  EXPECT_EQ(built->Spec().Name, "web_fetch");
  // The cast holds only as long as NewWebFetchTool builds a WebFetchTool, as it is not checked at
  // run time.
  EXPECT_EQ(Call(static_cast<WebFetchTool&>(*built), "{}").text, invalid);
}

TEST(WebURLTest, ParseAndNormalise) {
  struct Case {
    std::string in, want;  // want "" when parseWebURL refuses
  };
  // Port 443 is dropped under https but kept under http. An empty path becomes "/" even before a
  // query. "http:example.com/path" gains its slashes, and the mailto row shows that parsing
  // accepts schemes that a fetch refuses.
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
  // The rows cover a relative path, a Location that takes over the scheme, leaving https, and
  // moving up to it. In the last row %zz is not a valid escape, so the Location does not parse.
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
    // Target text and failure code share one column; the two can't be confused, as a target
    // contains a colon and a code does not.
    EXPECT_EQ(got ? std::string(got->buffer()) : got.error(), r.want) << r.location;
  }
}

// Pages taken apart at once share one budget: a share that does not fit waits for a release,
// one page alone always proceeds, and a cancelled wait gives up.
TEST(WebPageBudgetTest, SharesWaitForEachOther) {
  webPageBudget budget(100);
  // Leaves 40 of the 100 free, so the shares of 60 and 90 asked for below both have to wait.
  ASSERT_TRUE(budget.acquire(base::Background(), 60));
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    ASSERT_TRUE(budget.acquire(base::Background(), 60));
    second = true;
  });
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  std::thread giving_up([&, c = cancelled] { EXPECT_FALSE(budget.acquire(c, 90)); });
  // Cancelling works whether or not the thread has begun to wait, so the order in which the two
  // threads start does not matter.
  cancel();
  giving_up.join();
  // Holds whatever the timing, because 60 + 60 exceeds 100 while the first share is held.
  EXPECT_FALSE(second.load());
  EXPECT_EQ(budget.used(), 60u);
  // Must come before the join, as the waiting thread can't finish until this share is returned.
  budget.release(60);
  waiter.join();
  EXPECT_TRUE(second.load());
  budget.release(60);
  // Needs the waiter's share to have been returned first: a share over the limit is let in because
  // nothing else is held.
  ASSERT_TRUE(budget.acquire(base::Background(), 1000));  // alone: over the limit is allowed
  budget.release(1000);
  EXPECT_EQ(budget.used(), 0u);
  // A tag-heavy body's share stays bounded by the reader's node cap.
  EXPECT_LE(webExtractionShare(kWebBodyLimit), kHTMLMaxNodes * 200 + 4 * kWebBodyLimit);
  // The share of a body of the largest size has to fit the budget, so that such a page need not
  // rely on the rule for a page alone.
  EXPECT_GE(kWebPageBudgetBytes, webExtractionShare(kWebBodyLimit));
}

// A page of nothing but empty tags is taken apart without copying its tree, to a refusal.
TEST(WebExtractTest, EmptyTagsPage) {
  // The opening tags take 18 bytes and the loop fills the page to 2359296 bytes, which makes
  // 786426 unclosed anchors.
  std::string page = "<html><body><main>";
  while (page.size() < (std::size_t{18} << 17)) page += "<a>";
  page += "tail text</main></body></html>";
  auto doc = extractWebDocument(page, "text/html; charset=utf-8", "https://example.com/");
  // Both a refusal and a text pass. What the test asks is that extraction comes to an end on such
  // a tree and that a text, if there is one, keeps to the limit.
  if (doc) {
    EXPECT_LE(doc->text.size(), kWebTextLimit);
  }
}

}  // namespace
}  // namespace molvek::tools
