/*
 * Runs the negotiation against a fake OpenAI server and counts the requests per endpoint to see
 * which protocol was used. Negotiate makes one call with a cache chosen by the test, so a second
 * call with the same cache shows what was remembered. The last test needs no server: it checks the
 * cache key and the conditions for negotiating.
 */
#include "internal/provider/negotiation.h"

#include <gtest/gtest.h>

#include "internal/provider/driver.h"
#include "internal/testutil/fake_openai.h"

namespace molvek::provider {
namespace {

using testutil::FakeOpenAI;
using testutil::FakeReply;
using testutil::OpenAIChatStream;
using testutil::OpenAIResponsesStream;

// The server's own base URL goes into the request, so every server gets its own cache key.
StreamRequest HeadlessRequest(const FakeOpenAI& api) {
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "gpt-test-1";
  req.Config.APIKey = "sk-test";
  req.Config.Headless = true;
  req.Messages.push_back(NewUserTextMessage("hi"));
  return req;
}

struct CallResult {
  base::Result<AssistantMessage> reply;
  std::vector<StreamEvent> events;
};

// Calls streamNegotiated directly, without asking shouldNegotiate first. Passing the cache
// explicitly keeps the process-wide one out of the tests.
CallResult Negotiate(const StreamRequest& req, NegotiationCache& cache) {
  auto driver = NewDriver();
  // The "not run" error only fills the place of the reply until the call returns; events are
  // collected in the same object during the call.
  CallResult run{base::Unexpected("not run"), {}};
  run.reply = streamNegotiated(*driver, base::Background(), req.Config.BaseURL, req,
                               [&](const StreamEvent& e) { run.events.push_back(e); }, cache);
  return run;
}

FakeReply ChatHello() { return OpenAIChatStream().Role().Text({"from chat"}).Finish("stop").Done().Reply(); }

TEST(NegotiationTest, UnsupportedResponsesFallsBackAndIsRemembered) {
  for (int status : {404, 405, 501}) {
    // A new server and cache for each status keep the request counts below independent of the
    // previous round.
    FakeOpenAI api;
    api.SetResponsesUnsupported(status);
    api.SetChatReply(ChatHello());
    NegotiationCache cache;
    StreamRequest req = HeadlessRequest(api);
    CallResult first = Negotiate(req, cache);
    ASSERT_TRUE(first.reply) << status << ": " << first.reply.error().Message();
    EXPECT_EQ(first.reply->Text(), "from chat");
    ASSERT_FALSE(first.events.empty());
    // The first event comes from the chat reply, so the failed Responses attempt let nothing
    // through to the caller.
    EXPECT_EQ(first.events.front(), TextDeltaEvent("from chat"));
    EXPECT_EQ(cache.Load(negotiationKey(req.Config.BaseURL, req.Config)), "openai_completions");

    CallResult second = Negotiate(req, cache);
    ASSERT_TRUE(second.reply);
    // Two calls made one Responses request and two chat requests: the second call went straight to
    // chat.
    EXPECT_EQ(api.RequestsTo("/v1/responses").size(), 1u) << status;
    EXPECT_EQ(api.RequestsTo("/v1/chat/completions").size(), 2u) << status;

    // Other credentials are another endpoint: negotiated afresh.
    req.Config.APIKey = "sk-other";
    ASSERT_TRUE(Negotiate(req, cache).reply);
    EXPECT_EQ(api.RequestsTo("/v1/responses").size(), 2u) << status;
  }
}

TEST(NegotiationTest, WorkingResponsesIsRemembered) {
  FakeOpenAI api;
  api.SetResponsesReply(OpenAIResponsesStream().Created().Text(0, {"from responses"}).Completed(1, 1).Reply());
  api.SetChatReply(ChatHello());
  NegotiationCache cache;
  StreamRequest req = HeadlessRequest(api);
  // The first round stores the protocol and the second finds it in the cache; both must reach
  // Responses, which gives two requests there and none to chat.
  for (int i = 0; i < 2; ++i) {
    CallResult run = Negotiate(req, cache);
    ASSERT_TRUE(run.reply) << run.reply.error().Message();
    EXPECT_EQ(run.reply->Text(), "from responses");
  }
  EXPECT_EQ(api.RequestsTo("/v1/responses").size(), 2u);
  EXPECT_TRUE(api.RequestsTo("/v1/chat/completions").empty());
  // The added slash is stripped when the key is built, so the lookup finds the same entry.
  EXPECT_EQ(cache.Load(negotiationKey(req.Config.BaseURL + "/", req.Config)), "openai_responses");
}

// In both cases the original error must come back unchanged, no chat request may follow, and the
// cache must stay empty so that the next call tries Responses again.
TEST(NegotiationTest, NoFallbackAfterAnEventOrForOtherFailures) {
  struct Case {
    std::string name;
    FakeReply responses;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The text mentions HTTP 404, but an event was already relayed.
      {"after an event", OpenAIResponsesStream().Created().Text(0, {"partial"}).Error("x", "HTTP 404 upstream").Reply(),
       "provider stream error: HTTP 404 upstream"},
      {"other status", testutil::OpenAIErrorReply(400, "invalid_request_error", "bad input"),
       R"(HTTP request failed: HTTP 400: {"error":{"message":"bad input","type":"invalid_request_error","param":null,"code":null}})"},
  };
  for (const Case& c : cases) {
    FakeOpenAI api;
    api.SetResponsesReply(c.responses);
    api.SetChatReply(ChatHello());
    NegotiationCache cache;
    StreamRequest req = HeadlessRequest(api);
    CallResult run = Negotiate(req, cache);
    ASSERT_FALSE(run.reply) << c.name;
    EXPECT_EQ(run.reply.error().Message(), c.want) << c.name;
    EXPECT_TRUE(api.RequestsTo("/v1/chat/completions").empty()) << c.name;
    EXPECT_FALSE(cache.Load(negotiationKey(req.Config.BaseURL, req.Config))) << c.name;
  }
}

TEST(NegotiationTest, KeyAndCondition) {
  Config cfg{.Authorization = "a", .APIKey = "k", .Model = " m "};
  // The length is given because the text contains zero bytes: 11 for the URL without its slashes,
  // 3 separators, k, a, and 3 for the model with its blanks make 19.
  EXPECT_EQ(negotiationKey("http://x/v1//", cfg), std::string("http://x/v1\0k\0a\0 m ", 19));
  cfg.Headless = true;
  EXPECT_TRUE(shouldNegotiate(cfg, "http://x/v1", "openai_completions"));
  EXPECT_FALSE(shouldNegotiate(cfg, "http://x/v1", "openai_responses"));
  EXPECT_FALSE(shouldNegotiate(cfg, "http://x/v1/chat/completions", "openai_completions"));
  // The declared protocol is trimmed and lowercased before the comparison, so this counts as auto.
  cfg.APIProtocol = " AUTO ";
  EXPECT_TRUE(shouldNegotiate(cfg, "http://x/v1", "openai_completions"));
  cfg.APIProtocol = "openai";
  EXPECT_FALSE(shouldNegotiate(cfg, "http://x/v1", "openai_completions"));
  // With the protocol empty again, the missing headless flag is the one reason left to refuse.
  cfg.APIProtocol = "";
  cfg.Headless = false;
  EXPECT_FALSE(shouldNegotiate(cfg, "http://x/v1", "openai_completions"));
}

}  // namespace
}  // namespace molvek::provider
