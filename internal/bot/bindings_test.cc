#include "internal/bot/bindings.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;

template <class R>
std::string Out(const R& r) {
  if (!r) return r.error().Message();
  return *base::ToJSON(*r);
}

TEST(ChannelBindings, Normalisers) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Out(NormalizeFeishuConfig({.Domain = " LARK ", .GroupPolicy = " Admin_Only "})),
       R"({"enabled":false,"domain":"lark","group_policy":"admin_only","listen_scope":"mention"})"},
      {Out(NormalizeFeishuConfig({.Domain = "other"})),
       "invalid bot input: invalid feishu.domain \"other\" (expected feishu or lark)"},
      {Out(NormalizeFeishuConfig({.GroupPolicy = "mention"})), "invalid bot input: invalid feishu.group_policy \"mention\""},
      {Out(NormalizeWeComConfig({.GroupPolicy = "mention "})), "invalid bot input: invalid wecom.group_policy \"mention \""},
      {Out(NormalizeFeishuConfig({.AllowedUsers = {"id1", " id1", "", "id2"}, .BlockedUsers = {" "}})),
       R"({"enabled":false,"domain":"feishu","group_policy":"open","allowed_users":["id1","id2"],)"
       R"("listen_scope":"mention"})"},
      {Out(NormalizeWeComConfig({.BotID = " b "})),
       R"({"enabled":false,"bot_id":"b","websocket_url":"wss://openws.work.weixin.qq.com","group_policy":"open",)"
       R"("listen_scope":"mention"})"},
      {Out(NormalizeSlackConfig({.AppToken = " xapp-1 ", .ListenScope = "AT", .GroupListenScopes = {{" c1 ", "All"},
                                                                                                   {"c2", ""},
                                                                                                   {"  ", "bogus"}}})),
       R"({"enabled":false,"app_token":"xapp-1","group_policy":"mention","listen_scope":"mention",)"
       R"("group_listen_scopes":{"c1":"all"}})"},
      {Out(NormalizeSlackConfig({.ListenScope = "everyone"})),
       "invalid bot input: invalid slack.listen_scope \"everyone\" (expected mention or all)"},
      {Out(NormalizeFeishuConfig({.GroupListenScopes = {{" g ", "some"}}})),
       "invalid bot input: invalid feishu.group_listen_scopes[g] \"some\" (expected mention or all)"},
      {*base::ToJSON(NormalizeWhatsAppConfig({.Enabled = true, .DefaultSendChannelRef = " r "})),
       R"({"enabled":true,"auto_reply":false,"allow_self_chat":false,"default_send_channel_ref":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(base::Is(NormalizeSlackConfig({.GroupPolicy = "x"}).error(), ErrInvalidInput()));
}

TEST(ChannelBindings, MasksSummariesPresence) {
  struct Case {
    std::string got, want;
  };
  const Case masks[] = {
      {MaskSecret("  "), ""},
      {MaskSecret("abcd"), "****"},
      {MaskSecret("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe5\x8f\xb7"), "****\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe5\x8f\xb7"},
      {MaskSecret(" secret-1234 "), "****1234"},
      {MaskSlackToken("xoxb-1234"), "xoxb-****"},
      {MaskSlackToken("xoxb-123456789"), "xoxb-****6789"},
      {MaskSlackToken("xapp-1-A0-99"), "xapp-****0-99"},
      {MaskSlackToken("xoxp-123456789"), "****6789"},
  };
  for (const auto& c : masks) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(boost::json::serialize(BuildFeishuSummary({.AppID = "a", .AppSecret = "s", .Domain = "x",
                                                       .GroupPolicy = "weird", .GroupListenScopes = {{"c", "all"}}})),
            R"({"enabled":false,"configured":true,"domain":"feishu","app_id":"a","app_secret_masked":"****",)"
            R"("group_policy":"open","listen_scope":"mention","group_listen_scopes":{"c":"all"},)"
            R"("status":"disconnected","connected":false})");
  EXPECT_EQ(boost::json::serialize(BuildWeComSummary({})),
            R"({"enabled":false,"configured":false,"websocket_url":"wss://openws.work.weixin.qq.com",)"
            R"("group_policy":"open","listen_scope":"mention","status":"disconnected","connected":false})");
  EXPECT_EQ(boost::json::serialize(BuildSlackSummary({.BotToken = "xoxb-123456789", .ListenScope = "all",
                                                      .AllowedChannels = {" c ", "c"}})),
            R"({"enabled":false,"configured":false,"has_app_token":false,"has_bot_token":true,)"
            R"("bot_token_masked":"xoxb-****6789","group_policy":"mention","listen_scope":"all",)"
            R"("allowed_channels":["c"],"status":"disconnected","connected":false})");
  EXPECT_EQ(boost::json::serialize(BuildWhatsAppSummary({.DefaultSendChannelRef = "r"})),
            R"({"enabled":false,"configured":true,"auto_reply":false,"allow_self_chat":false,)"
            R"("default_send_channel_ref":"r","state":"disconnected","status":"disconnected","connected":false})");

  Bot b;
  EXPECT_FALSE(HasSlackBinding(&b));
  EXPECT_FALSE(HasFeishuBinding(nullptr));
  b.Slack = SlackConfig{.AppToken = "a", .BotToken = " b "};
  b.WeCom = WeComBindingConfig{.BotID = "x", .Secret = " "};
  EXPECT_TRUE(HasSlackBinding(&b));
  EXPECT_FALSE(HasWeComBinding(&b));
}

TEST(ListenScope, NormaliseAndEffective) {
  EXPECT_EQ(NormalizeListenScope(" Mention_Only "), (std::pair<std::string, bool>{"mention", true}));
  EXPECT_EQ(NormalizeListenScope("AT"), (std::pair<std::string, bool>{"mention", true}));
  EXPECT_EQ(NormalizeListenScope(""), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(NormalizeListenScope("mentions"), (std::pair<std::string, bool>{"", false}));
  StringMap overrides = {{"c", "mention"}, {"bad", "nope"}};
  EXPECT_EQ(EffectiveListenScope("all", nullptr, "x"), "all");
  EXPECT_EQ(EffectiveListenScope("all", &overrides, " c "), "mention");
  EXPECT_EQ(EffectiveListenScope("all", &overrides, "d"), "all");
  EXPECT_EQ(EffectiveListenScope("all", &overrides, "bad"), "all");
  EXPECT_EQ(EffectiveListenScope("nope", nullptr, ""), "mention");
  auto s = normalizeListenScopes("wecom", "", {{"a", ""}, {" ", "bad"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Scope, "mention");
  EXPECT_TRUE(s->Overrides.empty());
}

TEST(OwnerPrompt, Sections) {
  EXPECT_EQ(OwnerPromptSection(nullptr, true), "");
  Bot s;
  s.Name = "Spec";
  s.RoleKind = "specialist";
  EXPECT_EQ(OwnerPromptSection(&s, false, std::string_view(" ")),
            "## Active Bot Identity\n- Name: Spec\n- Role: specialist\n\n"
            "## Bot Management\nThe user can rename you at any time; call `bot__update` with your own id and the new "
            "name when requested.\n\n"
            "## Memory & Archived Context\nYou have your own dedicated long-term `MEMORY.md` that persists across "
            "`/new` context resets and stays isolated from other Bots. This session cannot save content to Bot "
            "long-term memory. Previous conversations archived via `/new` remain searchable locally. When the user "
            "refers to earlier topics not in the current context window, call `history_search` to retrieve relevant "
            "snippets.");
  Bot p;
  p.Name = "Cal\"venor";
  p.RoleKind = "primary";
  p.Description = " Coordinates ";
  p.SystemPrompt = " Be brief. ";
  std::string text = OwnerPromptSection(&p, true, std::string_view(" facts "));
  EXPECT_THAT(text, HasSubstr("- Description: Coordinates\n\n## Bot Instructions\nBe brief.\n\n"
                              "## Bot Dedicated Memory\nfacts\n\n## Bot Management\nYour current placeholder name is "
                              "\"Cal\\\"venor\" and the user has not named you yet."));
  EXPECT_THAT(text, HasSubstr("call `bot__remember` to persist them. Previous"));
  p.NamedByUser = true;
  EXPECT_THAT(PrimaryPromptGuidance(&p),
              HasSubstr("## Bot Management\nThe user can rename you or any specialist Bot at any time via "
                        "`bot__update`.\nWhen the user asks to create a new specialist Bot:\n1. Call `bot__list`"));
  std::string guidance = PrimaryPromptGuidance(nullptr);
  EXPECT_EQ(std::count(guidance.begin(), guidance.end(), '\n'), 6);
}

// Secrets round-trip through real vault files and never reach the bot files.
TEST(ChannelSecrets, VaultRoundTrip) {
  for (bool env_key : {true, false}) {
    testutil::TempDir dir;
    ScopedEnv master("MOLVEK_VAULT_MASTER_KEY",
                     env_key ? "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" : nullptr);
    auto store = NewLocalDirStore(dir.Path() + "/agents");
    const auto ctx = base::Background();
    CreateInput in;
    in.ID = "s";
    in.Name = "S";
    in.Slack = SlackConfig{.AppToken = "xapp-SECRET-APP", .BotToken = "xoxb-SECRET-BOT"};
    in.Feishu = FeishuConfig{.AppID = "cli", .AppSecret = "SECRET-FEISHU"};
    in.WeCom = WeComBindingConfig{.BotID = "w", .Secret = "SECRET-WECOM"};
    ASSERT_TRUE(store->Create(ctx, in));
    auto fresh = NewLocalDirStore(dir.Path() + "/agents");
    auto b = fresh->Get(ctx, "s");
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Slack->AppToken, "xapp-SECRET-APP");
    EXPECT_EQ(b->Slack->BotToken, "xoxb-SECRET-BOT");
    EXPECT_EQ(b->Feishu->AppSecret, "SECRET-FEISHU");
    EXPECT_EQ(b->WeCom->Secret, "SECRET-WECOM");
    EXPECT_TRUE(base::Exists(dir.Path() + "/bot-state/slack-secrets.vault").value());
    EXPECT_EQ(base::Exists(dir.Path() + "/.vault.key").value(), !env_key);

    // A blank token keeps the stored one; clearing WeCom drops only its secret.
    UpdateInput p;
    p.Slack = SlackConfig{.AppToken = " ", .BotToken = "xoxb-SECRET-NEW"};
    p.ClearWeCom = true;
    p.WeCom = WeComBindingConfig{.BotID = "again"};
    auto u = fresh->Update(ctx, "s", p);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_FALSE(u->WeCom.has_value());
    b = store->Get(ctx, "s");
    EXPECT_EQ(b->Slack->AppToken, "xapp-SECRET-APP");
    EXPECT_EQ(b->Slack->BotToken, "xoxb-SECRET-NEW");
    EXPECT_EQ(b->Feishu->AppSecret, "SECRET-FEISHU");
    EXPECT_EQ(std::system(("grep -r SECRET " + dir.Path() + "/agents " + dir.Path() + "/bot-state >/dev/null").c_str()),
              256);

    // An older file with a plain token keeps working and loses it on its next write.
    dir.WriteFile("agents/old/molvek-agent.json",
                  R"({"name":"Old","slack":{"enabled":true,"bot_token":"xoxb-OLDPLAIN","app_token":" "}})");
    EXPECT_EQ(store->Get(ctx, "old")->Slack->BotToken, "xoxb-OLDPLAIN");
    ASSERT_TRUE(store->Update(ctx, "old", {.Description = "touched"}));
    EXPECT_THAT(dir.ReadFile("agents/old/molvek-agent.json"), ::testing::Not(HasSubstr("OLDPLAIN")));
    EXPECT_EQ(fresh->Get(ctx, "old")->Slack->BotToken, "xoxb-OLDPLAIN");

    ASSERT_TRUE(store->Update(ctx, "s", {.ClearSlack = true}));
    ASSERT_TRUE(store->Create(ctx, {.ID = "s", .Name = "Again"}).error().Message().size());
    ASSERT_TRUE(store->Delete(ctx, "old"));
    ASSERT_TRUE(store->Create(ctx, {.ID = "old", .Name = "New", .Slack = SlackConfig{}}));
    EXPECT_EQ(store->Get(ctx, "old")->Slack->BotToken, "");
  }
}

TEST(ChannelSecrets, ScopeFromAccountFolder) {
  testutil::TempDir dir;
  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto ctx = base::Background();
  // Written under the account's scope, the entry cannot be read under another scope.
  LocalDirStore account(dir.Path() + "/acct/bots/agents");
  account.ConfigureDirs(dir.Path() + "/acct/bots/agents", dir.Path() + "/acct/bots/bot-state", "");
  ASSERT_TRUE(account.Create(ctx, {.ID = "s", .Name = "S", .Slack = SlackConfig{.BotToken = "xoxb-T"}}));
  EXPECT_EQ(account.Get(ctx, "s")->Slack->BotToken, "xoxb-T");
  LocalDirStore global(dir.Path() + "/acct/bots/agents");
  global.ConfigureDirs(dir.Path() + "/acct/bots/agents", dir.Path() + "/acct/bots/other/bot-state", "");
  base::RemoveAll(dir.Path() + "/acct/bots/other").value();
  ASSERT_EQ(std::system(("mkdir -p " + dir.Path() + "/acct/bots/other && cp -r " + dir.Path() +
                         "/acct/bots/bot-state " + dir.Path() + "/acct/bots/other/").c_str()),
            0);
  EXPECT_EQ(global.Get(ctx, "s")->Slack->BotToken, "");
}

}  // namespace
}  // namespace molvek::bot
