// The start of the bots' platform adapters, the move of the older single-channel settings of
// config.toml into a bot, and what a bot change does to the pools.
#include "internal/engine/wiring/bot_adapters.h"

#include <functional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"
#include "internal/bot/manager.h"
#include "internal/config/channels.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/logging/writer.h"

namespace molvek::engine {

namespace feishu = channels::feishu;
namespace slack = channels::slack;
namespace wecom = channels::wecom;
namespace whatsapp = channels::whatsapp;

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
// The write result is dropped, so a failed log line does not disturb start-up. Callers supply the
// newline.
void Warn(std::string_view line) { (void)logging::ProcessStderr()->Write(line); }

// The lower-cased policy when it is one of the known ones, else the fallback.
std::string OneOf(std::string_view raw, std::initializer_list<std::string_view> known, std::string_view fallback) {
  // Only the input is lower-cased, so the known values must be given in lower case. " AllowList "
  // matches "allowlist", and a blank value gives the fallback.
  std::string p = base::ToLower(base::TrimSpace(raw));
  for (std::string_view k : known) {
    if (p == k) return p;
  }
  return std::string(fallback);
}

using ConnectFn = std::function<std::optional<base::Error>(const base::Context&)>;

}  // namespace

feishu::Config BotFeishuToAdapterConfig(std::string_view bot_id, const bot::FeishuConfig* s) {
  feishu::Config c;
  c.BotID = std::string(bot_id);
  // Without settings, the result carries the bot's id and leaves the other fields at the adapter's
  // defaults.
  if (!s) return c;
  c.AppID = Trim(s->AppID);
  c.AppSecret = Trim(s->AppSecret);
  // The match ignores case and outer spaces. Any other value, blank or misspelled, selects
  // "feishu".
  c.Domain = base::EqualFold(base::TrimSpace(s->Domain), feishu::kDomainLark) ? std::string(feishu::kDomainLark)
                                                                              : std::string("feishu");
  c.OwnerOpenID = Trim(s->OwnerOpenID);
  // "open" is missing from the list because it is the fallback, so it and an unknown policy come
  // out the same.
  c.GroupPolicy = OneOf(s->GroupPolicy, {"allowlist", "blacklist", "admin_only", "disabled"}, "open");
  c.AllowedUsers = s->AllowedUsers;
  c.BlockedUsers = s->BlockedUsers;
  c.Admins = s->Admins;
  return c;
}

slack::Config BotSlackToAdapterConfig(std::string_view bot_id, const bot::SlackConfig* s) {
  slack::Config c;
  c.BotID = std::string(bot_id);
  if (!s) return c;
  c.AppToken = Trim(s->AppToken);
  c.BotToken = Trim(s->BotToken);
  c.OwnerUserID = Trim(s->OwnerUserID);
  // Here the fallback is "mention", so "open" has to be listed or it would be narrowed to
  // "mention".
  c.GroupPolicy = OneOf(s->GroupPolicy, {"open", "disabled", "allowlist", "blacklist", "admin_only"}, "mention");
  c.ListenScope = bot::EffectiveListenScope(s->ListenScope, nullptr, "");
  // The adapter is handed a definite scope: an empty result becomes "mention".
  if (c.ListenScope.empty()) c.ListenScope = "mention";
  c.AllowedUsers = s->AllowedUsers;
  c.BlockedUsers = s->BlockedUsers;
  c.AllowedChannels = s->AllowedChannels;
  c.Admins = s->Admins;
  return c;
}

wecom::ConnectConfig BotWeComToAdapterConfig(const bot::WeComBindingConfig* s) {
  wecom::ConnectConfig c;
  // Set before the null check, so a config without settings still has an address. A blank override
  // below leaves it in place.
  c.WebsocketURL = std::string(wecom::kDefaultWebsocketURL);
  if (!s) return c;
  // This id comes from the WeCom settings, unlike the Feishu and Slack configs, whose BotID is the
  // id of our own bot. That one goes to the pool separately on connect.
  c.BotID = Trim(s->BotID);
  c.Secret = Trim(s->Secret);
  if (!Blank(s->WebsocketURL)) c.WebsocketURL = Trim(s->WebsocketURL);
  c.OwnerUserID = Trim(s->OwnerUserID);
  return c;
}

whatsapp::Config BotWhatsAppToAdapterConfig(const bot::WhatsAppBindingConfig* s) {
  whatsapp::Config c;
  if (!s) {
    // Without settings, auto-reply is turned on explicitly; with settings, the stored choice is
    // copied.
    c.AutoReply = true;
    return c;
  }
  c.Enabled = s->Enabled;
  c.AutoReply = s->AutoReply;
  c.AllowSelfChat = s->AllowSelfChat;
  c.DefaultSendChannelRef = Trim(s->DefaultSendChannelRef);
  return c;
}

// A bot needs settings, the enabled flag and both credentials. The start methods rely on this
// check before they dereference the platform's settings, so it must keep testing that they are
// present.
bool botFeishuStartable(const bot::Bot& b) {
  return b.Feishu && b.Feishu->Enabled && !Blank(b.Feishu->AppID) && !Blank(b.Feishu->AppSecret);
}
bool botSlackStartable(const bot::Bot& b) {
  return b.Slack && b.Slack->Enabled && !Blank(b.Slack->AppToken) && !Blank(b.Slack->BotToken);
}
bool botWeComStartable(const bot::Bot& b) {
  return b.WeCom && b.WeCom->Enabled && !Blank(b.WeCom->BotID) && !Blank(b.WeCom->Secret);
}
// No credential is asked for here, so being enabled is enough.
bool botWhatsAppStartable(const bot::Bot& b) { return b.WhatsApp && b.WhatsApp->Enabled; }

// ---- adapter start-up ----

void Engine::startBotAdapters(const base::Context& ctx, bool Engine::*started, std::string_view platform,
                              const std::function<ConnectFn(const bot::Bot&)>& connect_for) {
  // The bots come from the local store, so a non-local engine or one without a store starts
  // nothing and leaves the started flag alone.
  if (!IsLocal() || !bot_mgr_ || !bot_mgr_->Store()) return;
  base::Context scope;
  {
    // Setting the flag and copying the scope under one lock pairs with botChannelsOnBotChange,
    // which reads the flags and swaps the scope under the same mutex. Either that change sees the
    // flag and restarts this platform, or this start picks up the new scope.
    std::lock_guard lock(bot_adapters_mu_);
    // Set before the bots are listed, so a platform with no startable bot, or whose listing fails,
    // is still tried again after a scope change.
    this->*started = true;
    // Connections run under the bot scope, or the engine's background context when there is none.
    // The caller's ctx serves only for listing the bots.
    scope = bot_scope_ctx_ ? *bot_scope_ctx_ : bg_ctx_;
  }
  auto bots = bot_mgr_->Store()->List(ctx);
  if (!bots) return;
  for (const bot::Bot& b : *bots) {
    ConnectFn connect = connect_for(b);
    // An empty function means the bot is not startable on this platform.
    if (!connect) continue;
    (void)GoBackground([scope, connect = std::move(connect), id = b.ID, name = std::string(platform)](const base::Context&) {
      // The scope may have been cancelled while the task waited to run. Connecting now would put a
      // bot of the old directory into a pool that was already emptied.
      if (scope.Cancelled()) return;
      std::optional<base::Error> err = connect(scope);
      // A connect cut short by a new bot directory is expected and stays quiet.
      if (err && !scope.Cancelled()) Warn(base::Sprintf("[quenlo] bot %s %s auto-connect failed: %v\n", id, name, *err));
    });
  }
}

void Engine::StartBotFeishuAdapters(const base::Context& ctx) {
  if (!bot_channels_ || !bot_channels_->FeishuPool) return;
  // Each connect function copies this shared pointer, so the pool stays alive until the background
  // task is done. The outer lambda may hold it by reference, because startBotAdapters calls it
  // before returning and does not keep it.
  std::shared_ptr<feishu::Pool> pool = bot_channels_->FeishuPool;
  startBotAdapters(ctx, &Engine::bot_feishu_started_, "feishu", [&pool](const bot::Bot& b) -> ConnectFn {
    if (!botFeishuStartable(b)) return nullptr;
    // The config is built while the bots are being listed, so the task connects with the settings
    // as they were then.
    return [pool, id = b.ID, cfg = BotFeishuToAdapterConfig(b.ID, &*b.Feishu)](const base::Context& c) {
      return pool->Connect(c, id, cfg).second;
    };
  });
}

void Engine::StartBotSlackAdapters(const base::Context& ctx) {
  if (!bot_channels_ || !bot_channels_->SlackPool) return;
  std::shared_ptr<slack::Pool> pool = bot_channels_->SlackPool;
  startBotAdapters(ctx, &Engine::bot_slack_started_, "slack", [&pool](const bot::Bot& b) -> ConnectFn {
    if (!botSlackStartable(b)) return nullptr;
    return [pool, id = b.ID, cfg = BotSlackToAdapterConfig(b.ID, &*b.Slack)](const base::Context& c) {
      slack::BotResult r = pool->StartBot(c, id, cfg);
      // Err tests true on success despite its name, hence nullopt on that branch.
      return r.Err ? std::nullopt : std::optional(r.Err.error());
    };
  });
}

void Engine::StartBotWeComAdapters(const base::Context& ctx) {
  if (!bot_channels_ || !bot_channels_->WeComPool) return;
  std::shared_ptr<wecom::Pool> pool = bot_channels_->WeComPool;
  startBotAdapters(ctx, &Engine::bot_wecom_started_, "wecom", [&pool](const bot::Bot& b) -> ConnectFn {
    if (!botWeComStartable(b)) return nullptr;
    return [pool, id = b.ID, cfg = BotWeComToAdapterConfig(&*b.WeCom)](const base::Context& c) {
      auto [snap, st] = pool->Connect(c, id, cfg);
      return st ? std::nullopt : std::optional(st.error());
    };
  });
}

void Engine::StartBotWhatsAppAdapters(const base::Context& ctx) {
  if (!bot_channels_ || !bot_channels_->WhatsAppPool) return;
  std::shared_ptr<whatsapp::Pool> pool = bot_channels_->WhatsAppPool;
  startBotAdapters(ctx, &Engine::bot_whatsapp_started_, "whatsapp", [&pool](const bot::Bot& b) -> ConnectFn {
    if (!botWhatsAppStartable(b)) return nullptr;
    return [pool, id = b.ID, cfg = BotWhatsAppToAdapterConfig(&*b.WhatsApp)](const base::Context& c) {
      auto [snap, st] = pool->Connect(c, id, cfg);
      return st ? std::nullopt : std::optional(st.error());
    };
  });
}

// ---- legacy channel sections ----

namespace {

// One platform's legacy section and how it moves into a bot.
template <class Record>
struct legacySection {
  // Serves both as the section's key when the stamp is written back and as the platform name in
  // error texts.
  std::string_view Name;
  // A pointer to member lets the one template read whichever platform's raw section it is given.
  const RawJSON config::ChannelsConfig::*Raw;
  config::NormalizedChannel<Record> (*Normalize)(std::string_view);
  std::function<bool(const Record&)> Worth;         // the section holds something to move
  std::function<bool(const bot::Bot&)> Configured;  // the bot has its own settings already
  std::function<bot::UpdateInput(const Record&)> Patch;
  // The bot's vault keeps the secret from now on; the stamped section does not.
  std::function<void(Record&)> BlankSecret;
  // A format string that must have exactly one verb, for the error of the failed write.
  std::string_view StampWarning;
};

// Moves one section into a bot and tells three successes apart. An empty result means nothing was
// moved, a BotID without Migrated means an earlier run moved it, and both together mean it was
// moved now. Reading the config, finding the primary bot and updating the bot can each return an
// error.
template <class Record>
base::Result<LegacyChannelMigration> migrateLegacySection(const base::Context& ctx, bool local, bot::Store* store,
                                                          const std::string& data_dir, const legacySection<Record>& s) {
  if (!local || !store) return LegacyChannelMigration{};
  const config::Store cfg_store = config::StoreForDataDir(data_dir);
  // A file that exists but cannot be loaded is returned as an error, while an absent one counts as
  // nothing to move.
  MOLVEK_ASSIGN_OR_RETURN(config::LoadedConfig loaded, cfg_store.LoadIfExists());
  if (!loaded.Exists || !loaded.Config.Channels) return LegacyChannelMigration{};
  const std::string_view raw = base::TrimSpace((*loaded.Config.Channels.*s.Raw).view());
  // This is an exact text match after trimming. A section written as "{ }" passes it and is left
  // to Worth.
  if (raw.empty() || raw == "null" || raw == "{}") return LegacyChannelMigration{};
  Record rec = s.Normalize(raw).Record;
  // The stamp comes first: a stamped section no longer holds its secret.
  if (!Blank(rec.MigratedToBotID)) return LegacyChannelMigration{.BotID = Trim(rec.MigratedToBotID)};
  if (!s.Worth(rec)) return LegacyChannelMigration{};

  std::optional<bot::Bot> target;
  // The section may name its target bot. If that lookup fails, the primary bot is used instead and
  // no error is reported.
  if (const std::string wanted = Trim(rec.DefaultAgentID); !wanted.empty()) {
    if (auto b = store->Get(ctx, wanted)) target = std::move(*b);
  }
  if (!target) {
    auto primary = store->EnsurePrimary(ctx);
    if (!primary) {
      return base::Unexpected(
          base::Errorf("ensure primary bot for legacy %s migration: %w", s.Name, primary.error()));
    }
    target = std::move(*primary);
  }
  // Settings already on the bot win over the section. Nothing is stamped here, so the next start
  // looks at the section again.
  if (s.Configured(*target)) return LegacyChannelMigration{};
  // The bot is updated before the section is touched. If this fails, config.toml still holds the
  // secret and the next start can retry; stamping first could lose it. Patch must also run before
  // Enabled and the secret are changed below, because it copies both from the record.
  if (auto updated = store->Update(ctx, target->ID, s.Patch(rec)); !updated) {
    return base::Unexpected(base::Errorf("migrate legacy %s config to bot %s: %w", s.Name, target->ID, updated.error()));
  }

  rec.MigratedToBotID = target->ID;
  // The old section is switched off, while the bot has already received the original value through
  // Patch.
  rec.Enabled = false;
  if (s.BlankSecret) s.BlankSecret(rec);
  // A failed stamp only warns, because the bot already has the settings. On the next start
  // Configured normally stops a second move to that bot.
  if (auto st = config::persistChannelRaw(cfg_store, s.Name, config::ChannelRecord(rec)); !st) {
    Warn(base::Sprintf(s.StampWarning, st.error()));
  }
  return LegacyChannelMigration{.BotID = target->ID, .Migrated = true};
}

}  // namespace

// Worth asks for both credentials, while Configured is satisfied by either. A section with just an
// AppID is not moved, and a bot with just an AppID is not overwritten. Without a bot manager the
// store is null and the result is empty.
base::Result<LegacyChannelMigration> Engine::MigrateLegacyFeishuConfig(const base::Context& ctx) {
  return migrateLegacySection<config::FeishuChannelConfig>(
      ctx, IsLocal(), bot_mgr_ ? bot_mgr_->Store().get() : nullptr, data_dir_,
      {.Name = "feishu",
       .Raw = &config::ChannelsConfig::Feishu,
       .Normalize = &config::NormalizeFeishuChannel,
       .Worth = [](const config::FeishuChannelConfig& r) { return !Blank(r.AppID) && !Blank(r.AppSecret); },
       .Configured = [](const bot::Bot& b) { return b.Feishu && (!Blank(b.Feishu->AppID) || !Blank(b.Feishu->AppSecret)); },
       .Patch = [](const config::FeishuChannelConfig& r) {
         // Domain and policy are copied trimmed but unchecked; BotFeishuToAdapterConfig maps
         // unknown values when the bot is started.
         return bot::UpdateInput{.Feishu = bot::FeishuConfig{.Enabled = r.Enabled,
                                                             .AppID = Trim(r.AppID),
                                                             .AppSecret = Trim(r.AppSecret),
                                                             .Domain = Trim(r.Domain),
                                                             .GroupPolicy = Trim(r.GroupPolicy),
                                                             .AllowedUsers = r.AllowedUsers,
                                                             .BlockedUsers = r.BlockedUsers,
                                                             .Admins = r.Admins}};
       },
       .BlankSecret = [](config::FeishuChannelConfig& r) { r.AppSecret.clear(); },
       .StampWarning = "[quenlo] warn: failed to stamp migrated_to_bot_id in config.toml: %v\n"});
}

base::Result<LegacyChannelMigration> Engine::MigrateLegacyWeComConfig(const base::Context& ctx) {
  return migrateLegacySection<config::WeComChannelConfig>(
      ctx, IsLocal(), bot_mgr_ ? bot_mgr_->Store().get() : nullptr, data_dir_,
      {.Name = "wecom",
       .Raw = &config::ChannelsConfig::WeCom,
       .Normalize = &config::NormalizeWeComChannel,
       .Worth = [](const config::WeComChannelConfig& r) { return !Blank(r.BotID) && !Blank(r.Secret); },
       .Configured = [](const bot::Bot& b) { return b.WeCom && (!Blank(b.WeCom->BotID) || !Blank(b.WeCom->Secret)); },
       .Patch = [](const config::WeComChannelConfig& r) {
         // The group policy is fixed to "open" rather than read from the section. A blank address
         // may stay blank, since BotWeComToAdapterConfig fills in the default.
         return bot::UpdateInput{.WeCom = bot::WeComBindingConfig{.Enabled = r.Enabled,
                                                                  .BotID = Trim(r.BotID),
                                                                  .Secret = Trim(r.Secret),
                                                                  .WebsocketURL = Trim(r.WebsocketURL),
                                                                  .GroupPolicy = "open"}};
       },
       .BlankSecret = [](config::WeComChannelConfig& r) { r.Secret.clear(); },
       .StampWarning = "[quenlo] warn: failed to stamp wecom migrated_to_bot_id in config.toml: %v\n"});
}

base::Result<LegacyChannelMigration> Engine::MigrateLegacyWhatsAppConfig(const base::Context& ctx) {
  // This section has no secret to clear, so BlankSecret is null. The mere presence of WhatsApp
  // settings on the bot, even disabled ones, counts as configured and blocks the move.
  return migrateLegacySection<config::WhatsAppChannelConfig>(
      ctx, IsLocal(), bot_mgr_ ? bot_mgr_->Store().get() : nullptr, data_dir_,
      {.Name = "whatsapp",
       .Raw = &config::ChannelsConfig::WhatsApp,
       .Normalize = &config::NormalizeWhatsAppChannel,
       .Worth =
           [](const config::WhatsAppChannelConfig& r) {
             // With no credentials to look for, any one of these signs makes the section worth
             // moving. Auto-reply counts when it is off, so an otherwise empty section with it on
             // is left alone.
             return r.Enabled || r.AllowSelfChat || !r.AutoReply || !Blank(r.DefaultSendChannelRef) ||
                    !r.Conversations.empty();
           },
       .Configured = [](const bot::Bot& b) { return b.WhatsApp.has_value(); },
       .Patch = [](const config::WhatsAppChannelConfig& r) {
         // A blank reference is stored as empty and is not passed to ToChannelRef.
         const std::string ref = Blank(r.DefaultSendChannelRef) ? "" : whatsapp::ToChannelRef(r.DefaultSendChannelRef);
         return bot::UpdateInput{.WhatsApp = bot::WhatsAppBindingConfig{.Enabled = r.Enabled,
                                                                        .AutoReply = r.AutoReply,
                                                                        .AllowSelfChat = r.AllowSelfChat,
                                                                        .DefaultSendChannelRef = ref}};
       },
       .BlankSecret = nullptr,
       .StampWarning = "[quenlo] warn: failed to stamp whatsapp migrated_to_bot_id in config.toml: %v\n"});
}

// Each migration runs before its platform's start. The start lists the bots from the store, so a
// bot that has just received its settings connects in this same start-up instead of the next one.
void Engine::StartBotChannelAdapters(const base::Context& ctx) {
  if (!IsLocal()) return;
  // Only failures and fresh moves are reported. An empty result or an earlier migration prints
  // nothing, so later starts stay quiet.
  auto report = [](std::string_view name, const base::Result<LegacyChannelMigration>& r) {
    if (!r) {
      Warn(base::Sprintf("[quenlo] legacy %s migration warning: %v\n", name, r.error()));
    } else if (r->Migrated) {
      Warn(base::Sprintf("[quenlo] migrated legacy %s config to bot %s\n", name, r->BotID));
    }
  };
  // A config.toml that does not parse is said once, with where it fails, rather than as each
  // migration's failure: none of them can read the file.
  auto loaded = config::StoreForDataDir(data_dir_).LoadIfExists();
  if (!loaded) Warn(base::Sprintf("[quenlo] config.toml warning (%s): %v\n", config::DefaultConfigPath(data_dir_), loaded.error()));
  // An unreadable config skips the migrations but not the starts, since the bots' settings come
  // from the store.
  if (loaded) report("feishu", MigrateLegacyFeishuConfig(ctx));
  StartBotFeishuAdapters(ctx);
  if (loaded) report("wecom", MigrateLegacyWeComConfig(ctx));
  StartBotWeComAdapters(ctx);
  if (loaded) report("whatsapp", MigrateLegacyWhatsAppConfig(ctx));
  StartBotWhatsAppAdapters(ctx);
  // Slack has no legacy section to move here, so it goes straight to its start.
  StartBotSlackAdapters(ctx);
}

// ---- bot changes ----

void Engine::botChannelsOnBotChange(const bot::ChangeEvent& ev) {
  // The local copy keeps the channels object alive until the change has been handled.
  const std::shared_ptr<BotChannels> bc = bot_channels_;
  if (!bc) return;
  const base::Context ctx = base::Background();
  // Deletion takes one bot out of each pool and drops its pending Feishu entries. The scope and
  // the other bots' connections are left as they are.
  if (ev.Action == "deleted") {
    if (bc->FeishuPool) (void)bc->FeishuPool->Remove(ctx, ev.BotID);
    if (bc->WeComPool) (void)bc->WeComPool->Remove(ctx, ev.BotID);
    if (bc->WhatsAppPool) (void)bc->WhatsAppPool->Remove(ctx, ev.BotID);
    if (bc->SlackPool) (void)bc->SlackPool->Remove(ctx, ev.BotID);
    if (bc->FeishuPending) bc->FeishuPending->RemoveByBot(ev.BotID);
    return;
  }
  // Other actions, such as an edit to a bot, leave the pools unchanged here.
  if (ev.Action != "scope_changed") return;
  bool feishu_on, wecom_on, whatsapp_on, slack_on;
  base::CancelFunc old_cancel;
  std::string root;
  {
    std::lock_guard lock(bot_adapters_mu_);
    feishu_on = bot_feishu_started_;
    wecom_on = bot_wecom_started_;
    whatsapp_on = bot_whatsapp_started_;
    slack_on = bot_slack_started_;
    // The new scope is in place before the old one is cancelled, so a start arriving in between
    // already gets the new one. It derives from the background context and so ends with it.
    auto [scope, cancel] = base::WithCancel(bg_ctx_);
    bot_scope_ctx_ = scope;
    old_cancel = std::exchange(bot_scope_cancel_, cancel);
    root = bot_scope_root_;
  }
  // Cancelled before the pools are closed, so connect tasks still waiting to run give up instead
  // of refilling them. It is called outside the lock, so nothing it triggers runs with the mutex
  // held.
  old_cancel();
  // Closing an empty pool does nothing, so every pool goes: none keeps the old scope's bots.
  if (bc->FeishuPool) bc->FeishuPool->Close(ctx);
  if (bc->WeComPool) (void)bc->WeComPool->Close(ctx);
  if (bc->WhatsAppPool) (void)bc->WhatsAppPool->Close(ctx);
  if (bc->SlackPool) (void)bc->SlackPool->Reset(ctx);
  // The paths change after the old connections are closed and before new ones start, so restarted
  // bots use the new directory. An empty root leaves the paths as they were.
  if (!root.empty()) {
    if (bc->WhatsAppPool) bc->WhatsAppPool->ConfigureSessionRoot(bot::AccountWhatsAppSessionsDir(root));
    if (bc->FeishuPending) bc->FeishuPending->ConfigureFilePath(bot::AccountFeishuPendingFile(root));
  }
  // Only platforms started earlier come back. If just Feishu was on, all four pools are emptied
  // but only Feishu reconnects, with bots listed afresh from the store under the new scope.
  if (feishu_on) StartBotFeishuAdapters(ctx);
  if (wecom_on) StartBotWeComAdapters(ctx);
  if (whatsapp_on) StartBotWhatsAppAdapters(ctx);
  if (slack_on) StartBotSlackAdapters(ctx);
}

}  // namespace molvek::engine
