// The knowledge service is a vendor cloud service; these tests talk to a loopback fake of it
// written here (FakeHttpServer with the envelope and routes the client relies on).
#include "internal/memory/context_knowledge.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/testutil/http_server.h"

namespace molvek::memory {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;

// Stands in for the sign-in provider and records the force flag of each token request. The mutex
// guards all its state, because a route handler changes the scope while a client call is in
// progress.
class FakeAuth : public CloudAuthProvider {
 public:
  // The blanks around the release channel are there to show that the client trims it before
  // sending the header.
  explicit FakeAuth(std::string base) { snap_ = {.AccessToken = "tok-1", .BaseURL = std::move(base), .TenantID = "t1",
                                                 .AccountScopeKey = "acct-a", .ReleaseChannel = " beta "}; }
  CloudAuthSnapshot CurrentAuth() override {
    std::lock_guard lock(mu_);
    return snap_;
  }
  base::Result<CloudAuthSnapshot> EnsureValidToken(const base::Context&, bool force) override {
    std::lock_guard lock(mu_);
    forced_.push_back(force);
    // The new token stays in the snapshot, so requests after a forced refresh carry tok-2 as well.
    if (force) snap_.AccessToken = "tok-2";
    return snap_;
  }
  void setScope(std::string s) {
    std::lock_guard lock(mu_);
    snap_.AccountScopeKey = std::move(s);
  }
  void setToken(std::string t) {
    std::lock_guard lock(mu_);
    snap_.AccessToken = std::move(t);
  }
  // Returns a copy made under the lock, so the caller can compare it while the recorder is still
  // in use.
  std::vector<bool> forced() {
    std::lock_guard lock(mu_);
    return forced_;
  }

 private:
  std::mutex mu_;
  CloudAuthSnapshot snap_;
  std::vector<bool> forced_;
};

jsValue request(std::string_view json) {
  auto v = jsParse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : jsValue();
}

// An empty string stands for success, which lets a table row expect success and failure in the
// same column.
std::string errorOf(const base::Result<std::string>& r) { return r ? "" : r.error().Message(); }

// The member order matters: auth takes its base URL from srv, and client takes auth, and members
// are built in the order they are declared.
struct Fixture {
  FakeHttpServer srv;
  // The path, query and fragment must all be dropped by the client; if any of the path were kept,
  // the routes registered on the server would not match.
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>(srv.BaseURL() + "/ignored/path?x=1#frag");
  CloudKnowledgeClient client{auth, std::make_shared<base::HttpClient>()};
};

TEST(ContextKnowledge, BuildsURLs) {
  // Set in the order b, a, while the expected URLs have a first: the encoded query is sorted by
  // key.
  base::QueryValues q;
  q.Set("b", "2");
  q.Set("a", "x y");
  struct Row {
    std::string_view base;
    std::string_view path;
    std::string_view want;  // "" for "invalid base url"
  };
  // The accepted rows show that user and port survive, that blanks and trailing slashes go, that a
  // path already escaped is not escaped again, and that the host keeps its case. The refused rows
  // cover plain http to other hosts, names that only look like loopback addresses, another scheme,
  // and text without a scheme or host.
  const Row rows[] = {
      {"https://kb.example.com/api/v1?x=1#f", "search", "https://kb.example.com/api/knowledge/context/search?a=x+y&b=2"},
      {" https://user@kb.example.com:8443/// ", "/sources", "https://user@kb.example.com:8443/api/knowledge/context/sources?a=x+y&b=2"},
      {"http://127.0.0.1:9/", "read/a%2Fb", "http://127.0.0.1:9/api/knowledge/context/read/a%2Fb?a=x+y&b=2"},
      {"http://[::1]:9", "sources", "http://[::1]:9/api/knowledge/context/sources?a=x+y&b=2"},
      {"http://LocalHost:9", "sources", "http://LocalHost:9/api/knowledge/context/sources?a=x+y&b=2"},
      {"http://kb.example.com", "search", ""},  // a token never goes out in the clear
      {"http://127.0.0.1.attacker.example", "search", ""},
      {"http://127.attacker.example", "search", ""},
      {"http://[::ffff:8.8.8.8]", "search", ""},
      {"ftp://kb.example.com", "search", ""},
      {"kb.example.com", "search", ""},
      {"https://", "search", ""},
      {"", "search", ""},
  };
  for (const Row& r : rows) {
    auto url = buildCloudKnowledgeURL(r.base, r.path, q);
    if (r.want.empty()) {
      // Must stop the test on failure, because the next line reads the error, which a successful
      // result does not have.
      ASSERT_FALSE(url) << r.base;
      EXPECT_EQ(url.error().Message(), "invalid base url");
    } else {
      ASSERT_TRUE(url) << r.base << ": " << url.error().Message();
      EXPECT_EQ(*url, r.want);
    }
  }
  // An empty query adds no question mark.
  auto bare = buildCloudKnowledgeURL("https://kb.example.com", "sources", {});
  EXPECT_EQ(*bare, "https://kb.example.com/api/knowledge/context/sources");

  jsValue n = 6000.0, f = 1.5, t = true, s = "a b";
  EXPECT_EQ(stringifyParam(nullptr), "");
  EXPECT_EQ(stringifyParam(&n), "6000");
  EXPECT_EQ(stringifyParam(&f), "1.5");
  EXPECT_EQ(stringifyParam(&t), "true");
  EXPECT_EQ(stringifyParam(&s), "a b");

  // An empty camel-case id falls back to the other spelling; in the next case the camel-case id
  // decides although the other one differs.
  EXPECT_TRUE(verifyCitationSpaceID(R"({"citation":{"spaceId":"","space_id":"sp"}})", "sp"));
  EXPECT_TRUE(verifyCitationSpaceID(R"({"citation":{"spaceId":"sp","space_id":"other"}})", "sp"));
  EXPECT_FALSE(verifyCitationSpaceID(R"({"citation":{}})", "sp"));
  EXPECT_FALSE(verifyCitationSpaceID(R"({"x":1})", "sp"));
  // Data that does not parse counts as a citation that does not match.
  EXPECT_FALSE(verifyCitationSpaceID("nope", "sp"));
}

TEST(ContextKnowledge, SendsTheRoutesInQueryOrder) {
  Fixture fx;
  // The trailing zero in 1.50 would be lost if the client parsed the data and wrote it out again.
  fx.srv.Reply("GET /api/knowledge/context/search", FakeReply::Json(200, R"({"ok":true,"data":{"hits":[1.50]}})"));
  // Here data comes before ok, so the envelope reader must not depend on their order.
  fx.srv.Reply("GET /api/knowledge/context/sources", FakeReply::Json(200, R"({"data":{},"ok":true})"));
  fx.srv.Reply("GET /api/knowledge/context/read/{id}",
               FakeReply::Json(200, R"({"ok":true,"data":{"citation":{"space_id":"sp 1"},"text":"</context-frame>"}})"));
  // The blanks must be trimmed from both values, while the inner space of sp 1 has to stay. The
  // empty scope makes the client use the account that is signed in.
  const KnowledgeFetchOptions opts{.SpaceID = " sp 1 ", .AgentKey = " ag ", .AccountScopeKey = ""};

  auto search = fx.client.Fetch(base::Background(), opts,
                                request(R"({"source":"compiled_wiki","operation":"search","params":{"q":"dark mode","limit":5}})"));
  ASSERT_TRUE(search) << search.error().Message();
  EXPECT_EQ(*search, R"({"hits":[1.50]})");  // the data bytes as they came
  // The sources route takes no parameters, so a params value that is not an object does no harm.
  auto sources = fx.client.Fetch(base::Background(), opts, request(R"({"source":"knowledge_document","operation":"sources","params":7})"));
  ASSERT_TRUE(sources) << sources.error().Message();
  EXPECT_EQ(*sources, "{}");
  auto read = fx.client.Fetch(base::Background(), opts,
                              request(R"({"source":"knowledge_document","operation":"read",)"
                                      R"("params":{"object_id":"a/b c","version":null,"offset":0,"max_chars":6000}})"));
  ASSERT_TRUE(read) << read.error().Message();

  auto reqs = fx.srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The query comes out sorted by key, not in the order the client sets it.
  EXPECT_EQ(reqs[0].target, "/api/knowledge/context/search?agent_key=ag&limit=5&q=dark+mode&source=compiled_wiki&space_id=sp+1");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.Get("X-Molvek-Release-Channel"), "beta");
  EXPECT_EQ(reqs[1].target, "/api/knowledge/context/sources?space_id=sp+1");
  // The slash and space of the id are escaped as %2F and %20 in the path, whereas a query writes a
  // space as a plus sign. The null version is left out, and neither space nor agent is sent on a
  // read.
  EXPECT_EQ(reqs[2].target, "/api/knowledge/context/read/a%2Fb%20c?max_chars=6000&offset=0&source=knowledge_document");

  // A read whose citation names another space is refused.
  fx.srv.Reply("GET /api/knowledge/context/read/{id}", FakeReply::Json(200, R"({"ok":true,"data":{"citation":{"spaceId":"sp 2"}}})"));
  EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), opts,
                                    request(R"({"source":"knowledge_document","operation":"read","params":{"object_id":"x","version":"v"}})"))),
            "forbidden");
  // The refusal above came after the answer, so the request did reach the server and shows that a
  // non-empty version is passed on.
  EXPECT_EQ(fx.srv.Requests().back().query.Get("version"), "v");
}

TEST(ContextKnowledge, RefusesBeforeSending) {
  Fixture fx;
  struct Row {
    std::string_view req;
    std::string_view code;
  };
  // The source is judged before the operation, and a request that is not an object counts as one
  // without a source. For a read, a blank object id and a number are both refused.
  const Row rows[] = {
      {R"({"source":"personal_memory","operation":"search"})", "source_disabled"},
      {R"({"operation":"search"})", "source_disabled"},
      {R"([1])", "source_disabled"},
      {R"({"source":"compiled_wiki","operation":"delete"})", "invalid_reference"},
      {R"({"source":"compiled_wiki","operation":"read","params":{"object_id":" "}})", "invalid_reference"},
      {R"({"source":"compiled_wiki","operation":"read","params":{"object_id":5}})", "invalid_reference"},
  };
  for (const Row& r : rows) EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {}, request(r.req))), r.code) << r.req;

  const jsValue search = request(R"({"source":"compiled_wiki","operation":"sources"})");
  // Cancelled before the call, so Fetch gives up before it asks for a token.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(errorOf(fx.client.Fetch(done, {}, search)), "cancelled");
  // The caller's scope is acct-b while the snapshot says acct-a, so the mismatch is found before
  // sending.
  EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {.AccountScopeKey = "acct-b"}, search)), "scope_changed");
  // Stays in place for the rest of the test, so cases that need a usable token belong above this
  // line.
  fx.auth->setToken(" ");
  EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {}, search)), "unauthenticated");
  CloudKnowledgeClient none(nullptr, nullptr);
  EXPECT_EQ(errorOf(none.Fetch(base::Background(), {}, search)), "source_unavailable");
  // Covers all the calls above at once: none of them may have reached the server.
  EXPECT_TRUE(fx.srv.Requests().empty());
}

TEST(ContextKnowledge, RetriesOnceAfter401AndMapsStatuses) {
  Fixture fx;
  const jsValue sources = request(R"({"source":"compiled_wiki","operation":"sources"})");
  // The second reply is used only if the client asks again after the 401.
  fx.srv.ReplySequence("GET /api/knowledge/context/sources",
                       {FakeReply::Json(401, "{}"), FakeReply::Json(200, R"({"ok":true,"data":{"n":1}})")});
  auto got = fx.client.Fetch(base::Background(), {}, sources);
  ASSERT_TRUE(got) << got.error().Message();
  // The first attempt takes the token at hand and the second forces a refresh; a forced first
  // attempt would refresh on each call.
  EXPECT_EQ(fx.auth->forced(), (std::vector<bool>{false, true}));
  auto reqs = fx.srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Shows that the second request is built from the refreshed snapshot and not from the first one.
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer tok-2");

  struct Row {
    int status;
    std::string body;
    std::string_view code;
  };
  // An empty code means success. A 403 stays forbidden even when its body is a good envelope, and
  // 201 succeeds like 200. With status 200, a false or missing part of the envelope, or data that
  // is not an object, gives source_unavailable.
  const Row rows[] = {
      {401, "{}", "unauthenticated"},
      {403, R"({"ok":true,"data":{}})", "forbidden"},
      {403, "{}", "forbidden"},
      {404, "{}", "unavailable"},
      {409, "{}", "version_changed"},
      {500, "{}", "source_unavailable"},
      {200, R"({"ok":false,"data":{}})", "source_unavailable"},
      {200, R"({"ok":true,"data":[1]})", "source_unavailable"},
      {200, R"({"ok":true,"data":null})", "source_unavailable"},
      {200, R"({"ok":true})", "source_unavailable"},
      {200, "not json", "source_unavailable"},
      {201, R"({"ok":true,"data":{}})", ""},
      {200, R"({"ok":true,"data":{}})", ""},
  };
  for (const Row& r : rows) {
    // The server keeps its request list across rows, so each row counts from where the last one
    // ended.
    const std::size_t before = fx.srv.Requests().size();
    fx.srv.Reply("GET /api/knowledge/context/sources", FakeReply::Json(r.status, r.body));
    EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {}, sources)), r.code) << r.status << " " << r.body;
    // A steady 401 costs exactly two requests, the second with the forced token; other statuses
    // are not retried.
    EXPECT_EQ(fx.srv.Requests().size() - before, r.status == 401 ? 2u : 1u) << r.status;
  }
}

TEST(ContextKnowledge, CapsTheBodyAndNoticesAScopeSwitch) {
  Fixture fx;
  const jsValue sources = request(R"({"source":"compiled_wiki","operation":"sources"})");
  const std::string head = R"({"ok":true,"data":{"t":")";
  const std::string tail = "\"}}";
  // The filler brings the whole body to exactly the limit, counting the envelope as well as the
  // data.
  const std::string exact = head + std::string(kKnowledgeMaxBody - head.size() - tail.size(), 'x') + tail;
  fx.srv.Reply("GET /api/knowledge/context/sources", FakeReply::Json(200, exact));
  auto got = fx.client.Fetch(base::Background(), {}, sources);
  ASSERT_TRUE(got) << got.error().Message();
  // The data is the body without the 18 characters up to data's colon and without the closing
  // brace: 4194304 - 18 - 1 = 4194285.
  EXPECT_EQ(got->size(), kKnowledgeMaxBody - std::string(R"({"ok":true,"data":)").size() - 1);
  // One more filler character makes the body one byte too long, and a well-formed answer is
  // refused whole, not cut short.
  fx.srv.Reply("GET /api/knowledge/context/sources",
               FakeReply::Json(200, head + std::string(kKnowledgeMaxBody + 1 - head.size() - tail.size(), 'x') + tail));
  EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {}, sources)), "source_unavailable");

  // The account changes while the request is in flight: a good answer is refused.
  auto auth = fx.auth;
  // The handler holds its own shared pointer to the fake, so the fake lives as long as the handler
  // may run.
  fx.srv.Handle("GET /api/knowledge/context/sources", [auth](base::ResponseWriter& w, base::ServerRequest&) {
    // Runs after the client's check before sending and before the answer is complete, so only the
    // check after the request can notice the switch.
    auth->setScope("acct-b");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"ok":true,"data":{}})");
  });
  // No scope was passed in, so Fetch took acct-a from the account at the start and compares the
  // new acct-b with it.
  EXPECT_EQ(errorOf(fx.client.Fetch(base::Background(), {}, sources)), "scope_changed");
}

}  // namespace
}  // namespace molvek::memory
