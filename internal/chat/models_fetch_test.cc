/*
 * Runs FetchModels against a scripted local HTTP server and checks both sides of the exchange: the
 * models that come back and the requests the server recorded. Replies are registered by method and
 * path before the fetch, so the tests also pin down the address built from the base URL. The
 * failure cases cover a blank base URL, error statuses, bodies of the wrong shape, a time-out and
 * a body cut at the size limit.
 */
#include "internal/chat/models_fetch.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/chat/manager.h"
#include "internal/testutil/http_server.h"

namespace molvek::chat {
namespace {

using testutil::FakeHttpServer;
using testutil::FakeReply;

TEST(FetchModelsTest, ListingIsReadLeniently) {
  FakeHttpServer srv;
  // In m1 the context_window of 0 is not positive, so context_length supplies 32768, and 4096.7 is
  // cut to 4096. Entries without a usable id are skipped and do not fail the listing.
  srv.Reply("GET /v1/models", FakeReply::Json(200, R"({"object":"list","data":[
    {"id":"m1","context_window":0,"context_length":32768,"max_tokens":4096.7,
     "capabilities":["vision","",7,"tools"],"input_modalities":["text","image",1],
     "inference":{"temperature":0.2,"top_p":"x","reasoning_effort":"","api_protocol":"other",
                  "built_in_tools":["web_search","code",3],"omit_store":true,"unknown":1}},
    {"id":"","name":"skipped"},
    {"name":"no id"},
    {"id":"m2","name":"Model Two","contextWindow":-5,"maxOutputTokens":"9",
     "inference":{"built_in_tools":["code"],"api_protocol":"responses"}},
    {"id":"m3","inference":{"built_in_tools":["code"]}}]})"));
  auto models = FetchModels(base::Background(), "sk 1", srv.BaseURL() + "/v1//");
  ASSERT_TRUE(models) << models.error().Message();
  // The number 7 is dropped from the capabilities, which come back sorted with the empty string
  // kept, while the modalities keep their order. In m2 neither -5 nor the string "9" gives a
  // limit. The inference of m3 holds nothing known, so the whole key is absent.
  EXPECT_EQ(base::ToJSON(FetchModelsResponse{.Models = *models}).value(),
            R"({"models":[{"id":"m1","name":"m1","capabilities":["","tools","vision"],)"
            R"("inputModalities":["text","image"],"maxOutputTokens":4096,"contextWindow":32768,)"
            R"("inference":{"temperature":0.2,"reasoning_effort":"","built_in_tools":["web_search"],"omit_store":true}},)"
            R"({"id":"m2","name":"Model Two","inference":{"api_protocol":"responses"}},{"id":"m3","name":"m3"}]})");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk 1");
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "");
}

TEST(FetchModelsTest, EndpointFromTheBaseURL) {
  FakeHttpServer srv;
  srv.Reply("GET /v1/models", FakeReply::Json(200, R"({"data":[]})"));
  srv.Reply("GET /api/v1/models", FakeReply::Json(200, R"({})"));
  // Catches a doubled version segment: a request here would return one model and fail the
  // emptiness check.
  srv.Reply("GET /api/v1/v1/models", FakeReply::Json(200, R"({"data":[{"id":"x"}]})"));
  for (const std::string& url : {srv.BaseURL(), srv.BaseURL() + "/", srv.BaseURL() + "/api/v1"}) {
    auto models = FetchModels(base::Background(), "", "  " + url + "  ");
    ASSERT_TRUE(models) << url << ": " << models.error().Message();
    EXPECT_TRUE(models->empty()) << url;
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[1].target, "/v1/models");
  EXPECT_EQ(reqs[2].target, "/api/v1/models");
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
}

TEST(FetchModelsTest, Failures) {
  // Nothing is left of this base URL once blanks and slashes are trimmed.
  auto blank = FetchModels(base::Background(), "k", " // ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalidRequest()));
  EXPECT_EQ(blank.error().Message(), "invalid chat request: base_url is required");

  FakeHttpServer srv;
  srv.Reply("GET /unauth/v1/models", FakeReply::Json(401, R"({"error":"bad key"})"));
  srv.Reply("GET /boom/v1/models", FakeReply::Text(500, "oops"));
  srv.Reply("GET /list/v1/models", FakeReply::Json(200, R"([1])"));
  srv.Reply("GET /entry/v1/models", FakeReply::Json(200, R"({"data":[{"id":"a"},"b"]})"));
  const struct {
    std::string path, want;
  } cases[] = {{"/unauth", "HTTP 401"}, {"/boom", "HTTP 500"}};
  for (const auto& c : cases) {
    auto r = FetchModels(base::Background(), "k", srv.BaseURL() + c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(FetchModels(base::Background(), "k", srv.BaseURL() + "/list"));
  // An entry that is not an object fails the whole listing, unlike an object without an id.
  EXPECT_FALSE(FetchModels(base::Background(), "k", srv.BaseURL() + "/entry"));
}

TEST(FetchModelsTest, SlowServerRunsIntoTheTimeOut) {
  // Declared before the server so that it is destroyed after it.
  base::Signal release;
  FakeHttpServer srv;
  srv.Reply("GET /v1/models", FakeReply().Stall(release));
  auto r = FetchModels(base::Background(), "k", srv.BaseURL(), std::chrono::milliseconds(200));
  // Closed only once the fetch has returned, so the reply cannot arrive before the 200 ms run out.
  release.Close();
  ASSERT_FALSE(r);
  const auto* d = base::As<base::HttpTransportErrorDetail>(r.error());
  ASSERT_NE(d, nullptr) << r.error().Message();
  EXPECT_TRUE(d->timeout);
}

TEST(FetchModelsTest, BodyIsReadUpToTheLimit) {
  FakeHttpServer srv;
  std::string body = R"({"data":[{"id":"a"}])";
  // The full body is valid JSON of 20 + 8388608 + 1 bytes, 21 over the limit, so only the cut can
  // make it fail.
  body.append(kFetchModelsMaxBody, ' ');
  body += "}";
  srv.Reply("GET /v1/models", FakeReply::Json(200, body));
  // The cut body ends inside the trailing blanks: the document is incomplete.
  EXPECT_FALSE(FetchModels(base::Background(), "", srv.BaseURL()));
}

}  // namespace
}  // namespace molvek::chat
