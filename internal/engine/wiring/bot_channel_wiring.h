// The bot channels of a local engine: the bot store, the channel hub, the Feishu pending
// confirmations and the four platform pools, each pool with its runner as inbound handler
// and its status published as a process event.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/bot/store.h"
#include "internal/botchannel/runners.h"
#include "internal/channels/manager.h"

namespace molvek::engine {

class Engine;

struct BotChannels {
  std::shared_ptr<bot::LocalDirStore> Bots;
  std::shared_ptr<channels::Manager> Hub;
  std::shared_ptr<channels::feishu::PendingConfirmStore> FeishuPending;
  std::shared_ptr<channels::feishu::Pool> FeishuPool;
  std::shared_ptr<channels::wecom::Pool> WeComPool;
  std::shared_ptr<channels::whatsapp::Pool> WhatsAppPool;
  std::shared_ptr<channels::slack::Pool> SlackPool;
  std::shared_ptr<botchannel::Service> Turns;
  std::unique_ptr<botchannel::BotFeishuRunner> FeishuRunner;
  std::unique_ptr<botchannel::BotWeComRunner> WeComRunner;
  std::unique_ptr<botchannel::BotWhatsAppRunner> WhatsAppRunner;
  std::unique_ptr<botchannel::BotSlackRunner> SlackRunner;

  // Closes the Feishu, WeCom and WhatsApp pools, resets the Slack pool, then closes the hub.
  void Close(const base::Context& ctx);
};

// Local mode only; needs the engine's chat and session managers.
std::shared_ptr<BotChannels> newBotChannels(Engine& e);

}  // namespace molvek::engine
