#include "internal/engine/wiring/bot_channel_wiring.h"

#include <cstdlib>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/bot/manager.h"

namespace molvek::engine {

namespace feishu = channels::feishu;
namespace wecom = channels::wecom;
namespace whatsapp = channels::whatsapp;
namespace slack = channels::slack;

namespace {

// A stand-in for a platform's web API on this machine (the platform fakes of the tests),
// from the environment, in a test build only; any other address is ignored, so the bots'
// credentials never go to a host the variable names.
std::string loopbackAPIOverride([[maybe_unused]] const char* var) {
#ifdef MOLVEK_TEST_HOOKS
  const char* raw = std::getenv(var);
  if (!raw) return "";
  std::string_view v = base::TrimSpace(raw);
  for (std::string_view p : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (v.starts_with(p)) return std::string(v);
  }
#endif
  return "";
}

}  // namespace

std::shared_ptr<BotChannels> newBotChannels(Engine& e) {
  auto bc = std::make_shared<BotChannels>();
  const std::string home = e.DataDir().empty() ? base::Dir(config::DefaultConfigPath()) : e.DataDir();
  // The bot manager's local store, so that scope moves reach the channels too.
  bc->Bots = e.BotManager() ? e.BotManager()->Local() : bot::NewLocalDirStore(bot::DefaultAgentsDir(e.DataDir()));
  bc->Hub = std::make_shared<channels::Manager>(channels::ManagerOptions{.DataDir = e.DataDir()});
  bc->FeishuPending = feishu::NewPendingConfirmStore(base::Join(home, "feishu-pending.json"));

  Engine* eng = &e;
  bc->Turns = std::make_shared<botchannel::Service>(botchannel::Deps{
      .Chat = e.ChatManager(),
      .Sessions = e.SessionManager(),
      .Bots = bc->Bots,
      .DataDir = e.DataDir(),
      .ResolveProvider = [eng](const base::Context& ctx) -> std::optional<provider::Config> {
        ProviderResolution r = eng->ResolveAutonomousProviderConfigCtx(ctx);
        if (!r.Found) return std::nullopt;
        return r.Config;
      },
      .ScopeRun = [eng](const base::Context& ctx, const RawJSON& params) { return eng->scopeAutonomousRun(ctx, params); },
      .ProcessEpoch = [eng] { return eng->ProcessEpoch(); },
      .DefaultWorkspace = [eng] { return eng->EffectiveDefaultWorkspace(); },
      .Publish = [eng](std::string_view line) { eng->PublishProcessEvent(line); },
      .GoBackground = [eng](std::function<void(const base::Context&)> fn) { return eng->GoBackground(std::move(fn)); },
  });

  const std::string media = bc->Hub->MediaDir();
  bc->FeishuPool = feishu::NewPool({.MediaDir = media,
                                    .OnStatus = [eng](const feishu::BotStatusSnapshot& s) {
                                      (void)eng->PublishEvent("bot.feishu.status", s);
                                    },
                                    .APIBaseURL = loopbackAPIOverride("MOLVEK_FEISHU_API_BASE_URL")});
  bc->FeishuRunner = std::make_unique<botchannel::BotFeishuRunner>(bc->Turns, bc->FeishuPool, bc->FeishuPending);
  bc->FeishuRunner->Listen();

  bc->WeComPool = std::shared_ptr<wecom::Pool>(wecom::NewPool({.MediaDir = media, .OnStatus = [eng](const wecom::BotStatusSnapshot& s) {
                                                                 (void)eng->PublishEvent("bot.wecom.status", s);
                                                               }}));
  bc->WeComRunner = std::make_unique<botchannel::BotWeComRunner>(bc->Turns, bc->WeComPool);
  bc->WeComRunner->Listen();

  bc->WhatsAppPool = whatsapp::Pool::NewPool(
      {.SessionRoot = base::Join(home, "channels", "whatsapp"),
       .MediaDir = media,
       .OnStatus = [eng](const whatsapp::StatusSnapshot& s) { (void)eng->PublishEvent("whatsapp.status.changed", s); },
       .OnQR = [eng](const whatsapp::QREvent& q) { (void)eng->PublishEvent("whatsapp.qr", q); }});
  bc->WhatsAppRunner = std::make_unique<botchannel::BotWhatsAppRunner>(bc->Turns, bc->WhatsAppPool);
  bc->WhatsAppPool->SetInboundHandler(
      [r = bc->WhatsAppRunner.get()](const base::Context& ctx, const whatsapp::InboundEvent& ev) { r->HandleInbound(ctx, ev); });

  bc->SlackPool = std::shared_ptr<slack::Pool>(
      slack::NewPool({.OnStatus = [eng](const slack::BotStatusSnapshot& s) { (void)eng->PublishEvent("bot.slack.status", s); },
                      .APIBaseURL = loopbackAPIOverride("MOLVEK_SLACK_API_BASE_URL")}));
  bc->SlackRunner = std::make_unique<botchannel::BotSlackRunner>(bc->Turns, bc->SlackPool, botchannel::kSlackStreamInterval);
  bc->SlackPool->SetInboundHandler(
      [r = bc->SlackRunner.get()](const base::Context& ctx, slack::BotInboundEvent ev) { r->HandleInbound(ctx, ev); });
  return bc;
}

void BotChannels::Close(const base::Context& ctx) {
  if (FeishuPool) FeishuPool->Close(ctx);
  if (WeComPool) (void)WeComPool->Close(ctx);
  if (WhatsAppPool) (void)WhatsAppPool->Close(ctx);
  if (SlackPool) (void)SlackPool->Reset(ctx);
  if (Hub) (void)Hub->Close(ctx);
}

}  // namespace molvek::engine
