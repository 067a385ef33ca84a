// The cloud bot service client against a stand-in of the vendor's service on loopback.
#include "internal/bot/cloud_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/base/signal.h"
#include "internal/bot/cloud_fake_test_util.h"
#include "internal/bot/errors.h"

namespace molvek::bot {
namespace {

using testing::FakeCloudAuth;
using testing::FakeCloudService;
using testutil::FakeReply;

struct Fixture {
  FakeCloudService svc;
  std::shared_ptr<FakeCloudAuth> auth;
  cloudClient client;
  // An empty tenant is the default and stands for an account without one.
  explicit Fixture(std::string tenant = {}) {
    auth = std::make_shared<FakeCloudAuth>(svc.BaseURL(), std::move(tenant));
    client = newCloudClient(auth, &base::SharedHttpClient());
  }
};

TEST(CloudClientTest, SendsExactBodiesAndHeaders) {
  // Runs once without and once with a tenant, since only the tenant header may differ.
  for (std::string tenant : std::vector<std::string>{"", "ten-1"}) {
    Fixture f(tenant);
    // Designated initialisers must follow the order of the members in the struct. named_by_user is
    // set to false on purpose, to show that false is sent.
    cloudCreateBotRequest req{.name = "Researcher",
                              .named_by_user = false,
                              .avatar = cloudAvatar{.shape = "bean-note"},
                              .capabilities = cloudCapabilities{.skills = {"web"}},
                              .discoverable = true};
    auto made = f.client.createBot(base::Background(), req);
    ASSERT_TRUE(made) << made.error().Message();
    // Uses the id from the create reply, as the request itself named none.
    auto got = f.client.getBot(base::Background(), made->bot.id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, "Researcher");

    auto reqs = f.svc.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/bots");
    // Fixes the bytes, including key order. The unset palette, description and other empty fields
    // are missing, while the explicit false stays.
    EXPECT_EQ(reqs[0].body, R"({"name":"Researcher","named_by_user":false,"avatar":{"shape":"bean-note"},)"
                            R"("capabilities":{"skills":["web"]},"discoverable":true})");
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].headers.Get("X-Tenant-Id"), tenant);
    // Presence is checked as well as the value, because an empty header and a missing one both
    // compare equal to "".
    EXPECT_EQ(reqs[0].headers.Has("X-Tenant-Id"), !tenant.empty());
    EXPECT_FALSE(reqs[0].headers.Has("User-Agent"));
    EXPECT_EQ(reqs[1].method, "GET");
    // With no body to describe, a GET must not announce a content type.
    EXPECT_FALSE(reqs[1].headers.Has("Content-Type"));
    EXPECT_TRUE(reqs[1].body.empty());
  }
}

TEST(CloudClientTest, EscapesTheIdAsOneSegmentUnderATidiedBaseURL) {
  Fixture f;
  // Blanks outside and a slash inside them: both have to go, or the target below would begin with
  // two slashes.
  f.auth->SetBaseURL("  " + f.svc.BaseURL() + "/  ");
  // This id exists nowhere, so the call fails; only the target it produced matters.
  auto got = f.client.getBot(base::Background(), "../a/b c;d?e");
  ASSERT_FALSE(got);
  // Dots stay as they are, but each slash becomes %2F, so "..%2Fa" is an ordinary segment and does
  // not climb to a parent path.
  EXPECT_EQ(f.svc.Requests().at(0).target, "/v1/bots/..%2Fa%2Fb%20c%3Bd%3Fe");
  // The punctuation before the slash passes through untouched; only the slash and the comma are
  // escaped.
  EXPECT_EQ(escapeCloudPathSegment("aZ9-_.~$&+:=@/,"), "aZ9-_.~$&+:=@%2F%2C");
  // A memory path keeps the id inside its segment.
  (void)f.client.getMemory(base::Background(), "x/memory");
  // The first slash belongs to the id and is encoded; the last one separates the segments and is
  // not.
  EXPECT_EQ(f.svc.Requests().at(1).target, "/v1/bots/x%2Fmemory/memory");
}

TEST(CloudClientTest, RetriesOnceAfterA401WithAFreshToken) {
  Fixture f;
  // The service now accepts tok-2 while the provider still hands out tok-1, so the first try is
  // refused and the forced refresh supplies the right token.
  f.svc.SetToken("tok-2");
  cloudUpdateMemoryRequest req{.content = "notes"};
  f.svc.Put({.id = "b1", .name = "B"});
  auto put = f.client.putMemory(base::Background(), "b1", req);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->content, "notes");
  auto reqs = f.svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer tok-2");
  // The retry must resend the full body, not an empty or half-consumed one.
  EXPECT_EQ(reqs[0].body, reqs[1].body);

  // The service refuses the refreshed token too: no third try.
  f.svc.SetToken("never");
  auto again = f.client.listBots(base::Background());
  ASSERT_FALSE(again);
  // Two requests from the put and two from this list call; a third try would make five.
  EXPECT_EQ(f.svc.Requests().size(), 4u);
  const auto* api = base::As<cloudAPIError>(again.error());
  ASSERT_NE(api, nullptr);
  // The client reports the raw 401; turning it into the sign-in kind is left to mapCloudError.
  EXPECT_EQ(api->Status, 401);
  auto mapped = mapCloudError(again.error());
  EXPECT_TRUE(base::Is(*mapped, ErrCloudUnauthenticated()));
  EXPECT_TRUE(mapped->Message().starts_with("cloud bot authentication required: ")) << mapped->Message();
}

TEST(CloudClientTest, SignInFailuresNeverReachTheService) {
  struct Case {
    std::string name;
    std::function<void(FakeCloudAuth&)> setup;
    // Holds the address of what the kind function returns, which works because those functions
    // return references to lasting objects.
    const base::Error* kind;  // nullptr: a network error
    // Empty means the message is not checked.
    std::string text;
  };
  std::vector<Case> cases = {
      {"signed out", [](FakeCloudAuth& a) { a.SignOut(); }, &ErrCloudUnauthenticated(), ""},
      {"blank base url", [](FakeCloudAuth& a) { a.SetBaseURL("  "); }, &ErrCloudUnauthenticated(), ""},
      {"refresh refused", [](FakeCloudAuth& a) { a.FailWith(base::Error("gateway said no")); }, nullptr,
       "gateway said no"},
      {"wrapped unauth", [](FakeCloudAuth& a) { a.FailWith(base::Errorf("sign-in: %w", ErrCloudUnauthenticated())); },
       &ErrCloudUnauthenticated(), "cloud bot authentication required"},
      // The bearer token never crosses the network in the clear.
      {"plain http elsewhere", [](FakeCloudAuth& a) { a.SetBaseURL("http://example.com"); }, nullptr,
       "gateway base URL must use https"},
      {"plain http lookalike", [](FakeCloudAuth& a) { a.SetBaseURL("http://127.0.0.1.evil.test"); }, nullptr,
       "gateway base URL must use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(*f.auth);
    auto r = f.client.listBots(base::Background());
    ASSERT_FALSE(r);
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.kind)) << r.error().Message();
    } else {
      EXPECT_NE(base::As<cloudNetworkError>(r.error()), nullptr);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    // The refusal has to come before any exchange, so that no token leaves the process.
    EXPECT_TRUE(f.svc.Requests().empty());
  }
  // A default client has no provider; the call must report signed out and not dereference null.
  cloudClient none;
  EXPECT_TRUE(base::Is(none.listBots(base::Background()).error(), ErrCloudUnauthenticated()));
}

TEST(CloudClientTest, ShapesAndClassifiesServiceFailures) {
  // Longer than the 240 characters kept from a plain text body, so the cut shows.
  const std::string long_text(1000, 'x');
  struct Case {
    std::string name;
    FakeReply reply;
    // The same 404 code means different things on the two paths, so the table has to choose the
    // path.
    bool single_bot;  // asks for one bot rather than the list
    std::string text;
    bool transient, unsupported;
    // The kind expected after mapCloudError, not on the raw error.
    const base::Error* kind;
  };
  // Pairs worth comparing: a 404 for one bot is unsupported without a code but not with
  // BOT_NOT_FOUND, and 500 and 429 map to the same kind as 503 without being transient. The
  // half-finished JSON in a 400 is shown as text, while broken JSON in a 200 is a transient
  // network error.
  std::vector<Case> cases = {
      {"503", FakeReply::Json(503, R"({"ok":false,"code":"DOWN","error":"maintenance"})"), false,
       "cloud bot-service 503 (DOWN): maintenance", true, false, &ErrCloudUnavailable()},
      {"502 bare", FakeReply::Text(502, ""), false, "cloud bot-service HTTP 502", true, false, &ErrCloudUnavailable()},
      {"504", FakeReply::Text(504, "gw timeout"), false, "cloud bot-service 504: gw timeout", true, false,
       &ErrCloudUnavailable()},
      {"500", FakeReply::Json(500, R"({"error":" boom "})"), false, "cloud bot-service 500: boom", false, false,
       &ErrCloudUnavailable()},
      {"429", FakeReply::Json(429, R"({"error":"slow"})"), false, "cloud bot-service 429: slow", false, false,
       &ErrCloudUnavailable()},
      {"plain text cut", FakeReply::Text(400, long_text), false, "cloud bot-service 400: " + long_text.substr(0, 240),
       false, false, &ErrInvalidInput()},
      {"413", FakeReply::Json(413, R"({"error":"big"})"), false, "cloud bot-service 413: big", false, false,
       &ErrInvalidInput()},
      {"403", FakeReply::Json(403, R"({"code":"FORBIDDEN","error":"no"})"), false,
       "cloud bot-service 403 (FORBIDDEN): no", false, false, &ErrPermissionDenied()},
      {"404 list", FakeReply::Json(404, R"({"code":"BOT_NOT_FOUND","error":"x"})"), false,
       "cloud bot-service 404 (BOT_NOT_FOUND): x", false, true, &ErrNotFound()},
      {"404 bot", FakeReply::Json(404, R"({"code":"BOT_NOT_FOUND","error":"gone"})"), true,
       "cloud bot-service 404 (BOT_NOT_FOUND): gone", false, false, &ErrNotFound()},
      {"404 bot no code", FakeReply::Text(404, "404 page not found"), true, "cloud bot-service 404: 404 page not found",
       false, true, &ErrNotFound()},
      {"501", FakeReply::Text(501, ""), false, "cloud bot-service HTTP 501", false, true, &ErrCloudUnavailable()},
      {"409 protected", FakeReply::Json(409, R"({"code":"PRIMARY_BOT_PROTECTED","error":"no"})"), true,
       "cloud bot-service 409 (PRIMARY_BOT_PROTECTED): no", false, false, &ErrPrimaryDeleteProtected()},
      {"409 other", FakeReply::Json(409, R"({"code":"REVISION_CONFLICT","error":"stale","bot":{"id":"b9"}})"), true,
       "cloud bot-service 409 (REVISION_CONFLICT): stale", false, false, &ErrConflict()},
      {"malformed error body", FakeReply::Text(400, R"({"error": "half)"), false,
       R"(cloud bot-service 400: {"error": "half)", false, false, &ErrInvalidInput()},
      {"malformed success", FakeReply::Json(200, R"({"bots":[{"id":1}]})"), false, "", true, false,
       &ErrCloudUnavailable()},
      {"truncated success", FakeReply::Json(200, R"({"bots":[)"), false, "", true, false, &ErrCloudUnavailable()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Queues a canned reply for the next request in place of the service's own answer.
    f.svc.Inject(c.reply);
    base::Error err("");
    if (c.single_bot) {
      auto r = f.client.getBot(base::Background(), "b9");
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = f.client.listBots(base::Background());
      ASSERT_FALSE(r);
      err = r.error();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    EXPECT_EQ(isCloudTransientError(err), c.transient);
    EXPECT_EQ(isCloudUnsupportedError(err), c.unsupported);
    // Classification runs on the raw error first, as the client returned it; the mapping is
    // checked separately.
    auto mapped = mapCloudError(err);
    EXPECT_TRUE(base::Is(*mapped, *c.kind)) << mapped->Message();
  }
  // The conflict carries the service's copy of the bot.
  Fixture f;
  f.svc.Inject(FakeReply::Json(409, R"({"code":"REVISION_CONFLICT","error":"stale","bot":{"id":"b9","revision":4}})"));
  // The caller edits from revision 3 while the service reports 4 below, so the error has to
  // deliver the newer copy.
  auto r = f.client.updateBot(base::Background(), "b9", {.expected_revision = 3});
  ASSERT_FALSE(r);
  const auto* api = base::As<cloudAPIError>(r.error());
  ASSERT_NE(api, nullptr);
  ASSERT_TRUE(api->Bot);
  EXPECT_EQ(api->Bot->revision, 4);
  EXPECT_EQ(api->Path, "/v1/bots/b9");
  // No error in gives no error out, so callers can map a result without checking first.
  EXPECT_FALSE(mapCloudError(std::nullopt));
}

TEST(CloudClientTest, BoundsReplyBodiesAtSixteenMiB) {
  // One body exactly at the limit and one a single byte over it, to show that the limit itself is
  // allowed.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Fixture f;
    const std::string head = R"({"bots":[],"sync_seq":7,"pad":")";
    // The 2 stands for the closing quote and brace. The head is 31 bytes, so with extra 0 the
    // padding is 16777216 - 31 - 2 = 16777183 bytes and the total lands on the limit. "pad" is a
    // key the list record does not know and must be skipped.
    std::string body = head + std::string(kCloudMaxResponseBytes - head.size() - 2 + extra, 'p') + "\"}";
    ASSERT_EQ(body.size(), kCloudMaxResponseBytes + extra);
    f.svc.Inject(FakeReply::Json(200, std::move(body)));
    auto r = f.client.listBots(base::Background());
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->sync_seq, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "cloud bot-service response exceeds 16777216 bytes");
      // An oversized reply counts as a network error, so callers may serve their offline copy.
      EXPECT_TRUE(isCloudTransientError(r.error()));
    }
  }
}

TEST(CloudClientTest, EmptySuccessBodiesGiveZeroValues) {
  Fixture f;
  // The replies are used in the order they were queued: two for the lists, the 204 for the delete.
  f.svc.Inject(FakeReply::Text(200, ""));
  f.svc.Inject(FakeReply::Json(200, R"({"bots":null})"));
  f.svc.Inject(FakeReply::Text(204, ""));
  auto a = f.client.listBots(base::Background());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->bots.empty());
  auto b = f.client.listBots(base::Background());
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->bots.empty());
  auto d = f.client.deleteBot(base::Background(), "x");
  ASSERT_TRUE(d);
  // The record keeps its default because no body arrived; the call still succeeded.
  EXPECT_FALSE(d->deleted);
}

TEST(CloudClientTest, AStalledReplyEndsAtTheTimeOutAndCancellationIsTheCallers) {
  Fixture f;
  // Nothing fires this signal, so the reply stalls until the client gives up.
  base::Signal never;
  // Replaces the default of 15 seconds to keep the wait short.
  f.client.timeout = std::chrono::milliseconds(300);
  f.svc.Inject(FakeReply::Json(200, "").Stall(never));
  auto r = f.client.listBots(base::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<cloudNetworkError>(r.error()), nullptr) << r.error().Message();
  EXPECT_TRUE(base::Is(*mapCloudError(r.error()), ErrCloudUnavailable()));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call starts, so the result does not depend on timing.
  cancel();
  auto c = f.client.listBots(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
  // Cancellation passes through the mapping unchanged; as ErrCloudUnavailable it would look like
  // an outage and not the caller's own decision.
  EXPECT_TRUE(base::Is(*mapCloudError(c.error()), base::ErrCanceled()));
}

TEST(CloudClientTest, MigrateSendsTheItemsAndReadsTheResults) {
  Fixture f;
  auto r = f.client.migrateBots(base::Background(), {{.id = "local-1", .name = "A"}, {.id = "local-2", .name = "B"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->results.size(), 2u);
  // The local id ties each result to its item, here in the order sent.
  EXPECT_EQ(r->results[0].local_id, "local-1");
  // The service picks the cloud id, so only its presence can be checked.
  EXPECT_FALSE(r->results[0].cloud_id.empty());
  EXPECT_EQ(r->bots.size(), 2u);
  // Each item carries only id and name, because the other fields are empty or unset and so are
  // left out.
  EXPECT_EQ(f.svc.Requests().at(0).body, R"({"bots":[{"id":"local-1","name":"A"},{"id":"local-2","name":"B"}]})");
}

TEST(CloudClientTest, CleansCapabilitiesAndShortIDs) {
  std::vector<std::string> many;
  // All 300 names are distinct and harmless, so only the count limit can remove any; tool-0 to
  // tool-255 remain.
  for (int i = 0; i < 300; ++i) many.push_back("tool-" + std::to_string(i));
  auto kept = sanitizeCloudCapabilitySlice(many);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept.back(), "tool-255");

  // One entry for each reason to drop: a duplicate after trimming, absolute and home paths, a
  // backslash, "..", a blank, drive letters with either slash, and a name one character too long.
  EXPECT_EQ(sanitizeCloudCapabilitySlice({" web ", "web", "/etc/passwd", "a\\b", "x..y", "  ", "~/.ssh", "C:/x",
                                          "c:\\y", std::string(257, 'z')}),
            std::vector<std::string>{"web"});
  for (std::string secret :
       std::vector<std::string>{"sk-abc", "XOXB-1", "xapp-1", "xoxp-1", "GHP_x", "gho_x", "cli_a1", "-----BEGIN KEY",
                                "Bearer abc", "url?API_KEY=1", "bot_token=z", "x app_secret=y",
                                // Forms of the one secret table the prefixes do not name.
                                "npm_" + std::string("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"),
                                "glpat-" + std::string("Zx8Cv7Bn6Mq5Wr4Ty3Ui")}) {
    // Each string is passed alone, so an empty result can only mean that this very string was
    // dropped.
    EXPECT_TRUE(sanitizeCloudCapabilitySlice({secret}).empty()) << secret;
  }
  EXPECT_EQ(sanitizeCloudCapabilitySlice({std::string(256, 'z')}).size(), 1u);
  // Code points, not bytes: 256 two-byte letters still fit.
  std::string wide;
  // Each round adds one letter of two bytes: 256 letters but 512 bytes, which a limit counted in
  // bytes would refuse.
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(sanitizeCloudCapabilitySlice({wide}).size(), 1u);

  auto caps = sanitizeCapabilitiesForCloud({.Plugins = {"p"}, .MCP = {"/abs"}});
  EXPECT_EQ(caps.plugins, std::vector<std::string>{"p"});
  EXPECT_TRUE(caps.mcp.empty());
  // The MCP list lost its only entry, so its key is gone from the JSON as well.
  EXPECT_EQ(*base::ToJSON(caps), R"({"plugins":["p"]})");

  EXPECT_EQ(sanitizeShortIDForCloud(" tpl-1 "), "tpl-1");
  // The NUL case passes an explicit length of 3; without it the literal would end at the NUL and
  // become "a", which is a valid id.
  for (std::string bad :
       std::vector<std::string>{"a..b", "a/b", "a\\b", std::string(129, 'a'), std::string("a\0b", 3), "a\nb", ""}) {
    EXPECT_EQ(sanitizeShortIDForCloud(bad), "") << bad;
  }
  // 128 is the longest accepted length; 129 is among the refused ones above.
  EXPECT_EQ(sanitizeShortIDForCloud(std::string(128, 'a')).size(), 128u);

  EXPECT_FALSE(toCloudAvatar(std::nullopt));
  // A blank shape and an empty palette leave nothing to send, so the result is no avatar at all.
  EXPECT_FALSE(toCloudAvatar(BotAvatar{" ", ""}));
  auto av = toCloudAvatar(BotAvatar{" bean ", "butter"});
  ASSERT_TRUE(av);
  EXPECT_EQ(av->shape, "bean");
}

TEST(CloudClientTest, UpdateWritesOnlyPresentKeys) {
  // Each value set here is the zero of its type, so a writer that judged by content instead of
  // presence would drop every key.
  cloudUpdateBotRequest u{.expected_revision = 0, .name = "", .discoverable = false, .template_id = ""};
  EXPECT_EQ(*base::ToJSON(u), R"({"expected_revision":0,"name":"","discoverable":false,"template_id":""})");
  cloudBotDTO b{.id = "x"};
  // The reply record behaves the other way round: empty strings and zeros are written, and only
  // avatar, template_id and main_session_id disappear.
  EXPECT_EQ(*base::ToJSON(b),
            R"({"id":"x","tenant_scope":"","owner_user_id":"","role_kind":"","name":"","named_by_user":false,)"
            R"("description":"","system_prompt":"","capabilities":{},"workspace_mode":"","sandbox_strict":false,)"
            R"("discoverable":false,"has_memory":false,"revision":0,"created_at":"","updated_at":""})");
}

}  // namespace
}  // namespace molvek::bot
