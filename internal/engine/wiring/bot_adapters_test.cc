#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/bot/store.h"
#include "internal/config/channels.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_adapters.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/testutil/temp_dir.h"

#include "internal/engine/wiring/feishu_fake_test_util.h"

namespace molvek::engine {
namespace {

using base::testenv::ScopedEnv;
using channels::feishu::FakePlatform;
using ::testing::HasSubstr;

constexpr const char* kMasterKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(BotAdapterConfig, ConversionsNormaliseTheBotsSettings) {
  bot::FeishuConfig f{.AppID = " cli ", .AppSecret = " s ", .Domain = "  LARK ", .GroupPolicy = "everyone",
                      .AllowedUsers = {"ou_a"}};
  auto fc = BotFeishuToAdapterConfig("b1", &f);
  EXPECT_EQ(fc.BotID, "b1");
  EXPECT_EQ(fc.AppID, "cli");
  EXPECT_EQ(fc.AppSecret, "s");
  EXPECT_EQ(fc.Domain, "lark");
  EXPECT_EQ(fc.GroupPolicy, "open");
  EXPECT_EQ(fc.AllowedUsers, std::vector<std::string>{"ou_a"});
  for (auto [domain, want] : {std::pair{"", "feishu"}, {"larksuite", "feishu"}, {"Feishu", "feishu"}}) {
    f.Domain = domain;
    EXPECT_EQ(BotFeishuToAdapterConfig("b1", &f).Domain, want) << domain;
  }
  for (auto [policy, want] : {std::pair{" Admin_Only", "admin_only"}, {"DISABLED", "disabled"}, {"x", "open"}}) {
    f.GroupPolicy = policy;
    EXPECT_EQ(BotFeishuToAdapterConfig("b1", &f).GroupPolicy, want) << policy;
  }
  EXPECT_EQ(BotFeishuToAdapterConfig("b1", nullptr).AppID, "");

  bot::SlackConfig s{.AppToken = " xapp ", .BotToken = "xoxb", .GroupPolicy = "everyone", .ListenScope = "ALL"};
  auto sc = BotSlackToAdapterConfig("b2", &s);
  EXPECT_EQ(sc.AppToken, "xapp");
  EXPECT_EQ(sc.GroupPolicy, "mention");
  EXPECT_EQ(sc.ListenScope, "all");
  s.ListenScope = "";
  s.GroupPolicy = "Allowlist";
  EXPECT_EQ(BotSlackToAdapterConfig("b2", &s).ListenScope, "mention");
  EXPECT_EQ(BotSlackToAdapterConfig("b2", &s).GroupPolicy, "allowlist");
  EXPECT_EQ(BotSlackToAdapterConfig("b2", nullptr).BotID, "b2");

  bot::WeComBindingConfig w{.BotID = " wb ", .Secret = "sec", .OwnerUserID = "u1"};
  auto wc = BotWeComToAdapterConfig(&w);
  EXPECT_EQ(wc.BotID, "wb");
  EXPECT_EQ(wc.WebsocketURL, channels::wecom::kDefaultWebsocketURL);
  w.WebsocketURL = " ws://127.0.0.1:9 ";
  EXPECT_EQ(BotWeComToAdapterConfig(&w).WebsocketURL, "ws://127.0.0.1:9");
  EXPECT_EQ(BotWeComToAdapterConfig(nullptr).WebsocketURL, channels::wecom::kDefaultWebsocketURL);

  auto none = BotWhatsAppToAdapterConfig(nullptr);
  EXPECT_FALSE(none.Enabled);
  EXPECT_TRUE(none.AutoReply);
  bot::WhatsAppBindingConfig wa{.Enabled = true, .DefaultSendChannelRef = " whatsapp:1@s.whatsapp.net "};
  auto wac = BotWhatsAppToAdapterConfig(&wa);
  EXPECT_TRUE(wac.Enabled);
  EXPECT_FALSE(wac.AutoReply);
  EXPECT_EQ(wac.DefaultSendChannelRef, "whatsapp:1@s.whatsapp.net");

  // Which bots start: enabled with complete credentials; WhatsApp needs none.
  bot::Bot b;
  b.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli", .AppSecret = " "};
  b.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = true};
  b.Slack = bot::SlackConfig{.Enabled = false, .AppToken = "a", .BotToken = "b"};
  EXPECT_FALSE(botFeishuStartable(b));
  EXPECT_TRUE(botWhatsAppStartable(b));
  EXPECT_FALSE(botSlackStartable(b));
  EXPECT_FALSE(botWeComStartable(b));
}

struct engineFixture {
  engineFixture() : master("MOLVEK_VAULT_MASTER_KEY", kMasterKey) {}
  std::unique_ptr<Engine> Start(const std::string& feishu_base = "") {
    ScopedEnv api("MOLVEK_FEISHU_API_BASE_URL", feishu_base.empty() ? nullptr : feishu_base.c_str());
    return New({.DataDir = dir.Path()});
  }
  void WriteConfig(std::string_view toml) {
    ASSERT_TRUE(base::WriteFile(base::Join(dir.Path(), "config.toml"), toml, 0600));
  }
  config::FeishuChannelConfig Feishu() {
    auto loaded = config::StoreForDataDir(dir.Path()).LoadIfExists();
    EXPECT_TRUE(loaded && loaded->Config.Channels);
    return config::NormalizeFeishuChannel(loaded->Config.Channels->Feishu.view()).Record;
  }
  ScopedEnv master;
  testutil::TempDir dir;
};

TEST(BotAdapterStartup, EnabledCompleteBotsConnectAndADeletedBotLeavesThePools) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  engineFixture f;
  auto e = f.Start(fake.Base());
  bot::Store& store = *e->BotManager()->Store();
  const auto ctx = base::Background();
  auto ready = store.Create(ctx, {.Name = "Ready"});
  auto half = store.Create(ctx, {.Name = "Half"});
  ASSERT_TRUE(ready && half);
  ASSERT_TRUE(store.Update(ctx, ready->ID, {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_a", .AppSecret = "s"}}));
  ASSERT_TRUE(store.Update(ctx, half->ID, {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_b", .AppSecret = " "}}));

  e->StartBotChannelAdapters(ctx);
  ASSERT_TRUE(fake.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }));
  const auto& bc = e->BotChannelWiring();
  EXPECT_TRUE(bc->FeishuPool->Adapter(ready->ID));
  EXPECT_FALSE(bc->FeishuPool->Adapter(half->ID));

  ASSERT_TRUE(bc->FeishuPending->Add({.ID = "c1", .BotID = ready->ID, .ChatID = "oc_1", .MessageID = "om_1"}));
  ASSERT_TRUE(store.Delete(ctx, ready->ID));
  EXPECT_FALSE(bc->FeishuPool->Adapter(ready->ID));
  auto resolved = bc->FeishuPending->Resolve(ready->ID, "c1");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved);
  (void)e->Close(ctx);
}

TEST(BotAdapterStartup, ANewBotDirectoryStopsTheOldScopeAndStartsTheFlaggedPlatforms) {
  FakePlatform fake;
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  engineFixture f;
  testutil::TempDir a, b;
  auto e = f.Start(fake.Base());
  const auto ctx = base::Background();
  auto opens = [&] { return fake.Count([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }); };
  const auto& bc = e->BotChannelWiring();
  e->StartBotFeishuAdapters(ctx);  // no bot yet: only the flag

  ASSERT_TRUE(e->configureBotDir(ctx, a.Path()));
  bot::Store& store = *e->BotManager()->Store();
  auto in_a = store.Create(ctx, {.Name = "A"});
  ASSERT_TRUE(in_a);
  ASSERT_TRUE(store.Update(ctx, in_a->ID, {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli_a", .AppSecret = "s"}}));
  EXPECT_EQ(opens(), 0u);  // an update connects nothing by itself

  ASSERT_TRUE(e->configureBotDir(ctx, b.Path()));
  EXPECT_FALSE(bc->FeishuPool->Adapter(in_a->ID));
  ASSERT_TRUE(e->configureBotDir(ctx, a.Path()));
  ASSERT_TRUE(fake.WaitFor([](const FakePlatform::Report& r) { return r.at("ev") == "ws_open"; }));
  EXPECT_TRUE(bc->FeishuPool->Adapter(in_a->ID));
  // The pending confirmations and WhatsApp sessions follow the account folder.
  ASSERT_TRUE(bc->FeishuPending->Add({.ID = "c1", .BotID = in_a->ID, .ChatID = "oc_1", .MessageID = "om_1"}));
  EXPECT_TRUE(base::Exists(bot::AccountFeishuPendingFile(a.Path())));
  (void)e->Close(ctx);
}

struct migrationRow {
  std::string name;
  std::string toml;
  bool migrated;
  bool stamped;
};

TEST(LegacyChannelMigration, FeishuSectionMovesIntoABotOnce) {
  const std::string section = "[channels.feishu]\nappId = \"cli_old\"\nappSecret = \"old-secret\"\nenabled = true\n"
                              "domain = \"lark\"\ngroupPolicy = \"open\"\nadmins = [\"ou_admin\"]\n";
  const std::vector<migrationRow> rows = {
      {"plain section goes to the primary bot", section, true, true},
      {"a missing default agent falls back to the primary bot", section + "defaultAgentId = \"nobody\"\n", true, true},
      {"already stamped", section + "migrated_to_bot_id = \"elsewhere\"\n", false, true},
      {"no secret", "[channels.feishu]\nappId = \"cli_old\"\nenabled = true\n", false, false},
      {"no section", "", false, false},
  };
  for (const migrationRow& row : rows) {
    SCOPED_TRACE(row.name);
    engineFixture f;
    if (!row.toml.empty()) f.WriteConfig(row.toml);
    auto e = f.Start();
    auto got = e->MigrateLegacyFeishuConfig(base::Background());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Migrated, row.migrated);
    if (row.migrated) {
      EXPECT_EQ(got->BotID, bot::kPrimaryBotID);
      auto b = e->BotManager()->Store()->Get(base::Background(), got->BotID);
      ASSERT_TRUE(b && b->Feishu);
      EXPECT_EQ(b->Feishu->AppID, "cli_old");
      EXPECT_EQ(b->Feishu->AppSecret, "old-secret");
      EXPECT_TRUE(b->Feishu->Enabled);
      EXPECT_EQ(b->Feishu->Domain, "lark");
      EXPECT_EQ(b->Feishu->Admins, std::vector<std::string>{"ou_admin"});
      const config::FeishuChannelConfig rec = f.Feishu();
      EXPECT_EQ(rec.MigratedToBotID, got->BotID);
      EXPECT_FALSE(rec.Enabled);
      EXPECT_EQ(rec.AppSecret, "");  // the bot's vault holds it now
      EXPECT_EQ(rec.AppID, "cli_old");
      // A second run only reports the bot.
      auto again = e->MigrateLegacyFeishuConfig(base::Background());
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->Migrated);
      EXPECT_EQ(again->BotID, got->BotID);
    } else if (row.stamped) {
      EXPECT_EQ(got->BotID, "elsewhere");
    } else {
      EXPECT_EQ(got->BotID, "");
    }
    (void)e->Close(base::Background());
  }
}

TEST(LegacyChannelMigration, TargetsAndTheOtherTwoPlatforms) {
  const auto ctx = base::Background();
  {
    SCOPED_TRACE("a named bot that exists receives the section; one with credentials keeps its own");
    engineFixture f;
    auto e = f.Start();
    bot::Store& store = *e->BotManager()->Store();
    auto named = store.Create(ctx, {.Name = "Named"});
    ASSERT_TRUE(named);
    f.WriteConfig("[channels.feishu]\nappId = \"cli_old\"\nappSecret = \"x\"\ndefaultAgentId = \"" + named->ID + "\"\n" +
                  "[channels.wecom]\nbotId = \"wb\"\nsecret = \"ws\"\nenabled = true\n");
    ASSERT_TRUE(store.Update(ctx, named->ID, {.Feishu = bot::FeishuConfig{.AppID = "cli_own"}}));
    auto got = e->MigrateLegacyFeishuConfig(ctx);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->Migrated);
    EXPECT_EQ(f.Feishu().MigratedToBotID, "");
    EXPECT_EQ(f.Feishu().AppSecret, "x");
    EXPECT_EQ(store.Get(ctx, named->ID)->Feishu->AppID, "cli_own");

    auto wecom = e->MigrateLegacyWeComConfig(ctx);
    ASSERT_TRUE(wecom);
    EXPECT_TRUE(wecom->Migrated);
    auto primary = store.Get(ctx, wecom->BotID);
    ASSERT_TRUE(primary && primary->WeCom);
    EXPECT_EQ(primary->WeCom->Secret, "ws");
    EXPECT_EQ(primary->WeCom->GroupPolicy, "open");
    auto loaded = config::StoreForDataDir(f.dir.Path()).LoadIfExists();
    auto rec = config::NormalizeWeComChannel(loaded->Config.Channels->WeCom.view()).Record;
    EXPECT_EQ(rec.MigratedToBotID, wecom->BotID);
    EXPECT_EQ(rec.Secret, "");
    (void)e->Close(ctx);
  }
  for (auto [toml, migrated] : {std::pair<std::string, bool>{"[channels.whatsapp]\nautoReply = false\n", true},
                                {"[channels.whatsapp]\nautoReply = true\nenabled = false\n", false},
                                {"[channels.whatsapp]\ndefaultSendChannelRef = \"8613800000000@s.whatsapp.net\"\n", true}}) {
    SCOPED_TRACE(toml);
    engineFixture f;
    f.WriteConfig(toml);
    auto e = f.Start();
    auto got = e->MigrateLegacyWhatsAppConfig(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Migrated, migrated);
    if (migrated) {
      auto b = e->BotManager()->Store()->Get(ctx, got->BotID);
      ASSERT_TRUE(b && b->WhatsApp);
      EXPECT_FALSE(b->WhatsApp->Enabled);
      if (toml.find("8613800000000") != std::string::npos) {
        EXPECT_EQ(b->WhatsApp->DefaultSendChannelRef, "whatsapp:8613800000000@s.whatsapp.net");
        EXPECT_TRUE(b->WhatsApp->AutoReply);
      } else {
        EXPECT_FALSE(b->WhatsApp->AutoReply);
      }
    }
    (void)e->Close(ctx);
  }
}

TEST(LegacyChannelMigration, AnUnreadableConfigurationIsAnErrorAndWritesNothing) {
  engineFixture f;
  f.WriteConfig("[channels.feishu\nappId = ");
  auto e = f.Start();
  auto got = e->MigrateLegacyFeishuConfig(base::Background());
  EXPECT_FALSE(got);
  EXPECT_EQ(*base::ReadFile(base::Join(f.dir.Path(), "config.toml"), 1 << 20), "[channels.feishu\nappId = ");
  auto bots = e->BotManager()->Store()->List(base::Background());
  ASSERT_TRUE(bots);
  for (const bot::Bot& b : *bots) EXPECT_FALSE(b.Feishu.has_value());
  (void)e->Close(base::Background());
}

}  // namespace
}  // namespace molvek::engine
