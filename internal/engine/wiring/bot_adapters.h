// A bot's platform settings as the settings its pool connects with. Shared by the adapter
// start-up of the engine and by everything that connects a bot or reports its status.
//
//   auto [snap, err] = pool->Connect(ctx, b.ID, BotFeishuToAdapterConfig(b.ID, b.Feishu ? &*b.Feishu : nullptr));
#pragma once

#include <string>
#include <string_view>

#include "internal/bot/record.h"
#include "internal/channels/feishu/adapter.h"
#include "internal/channels/slack/adapter.h"
#include "internal/channels/wecom/config.h"
#include "internal/channels/whatsapp/adapter.h"

namespace molvek::engine {

// Without settings only the bot id is set.
channels::feishu::Config BotFeishuToAdapterConfig(std::string_view bot_id, const bot::FeishuConfig* settings);
channels::slack::Config BotSlackToAdapterConfig(std::string_view bot_id, const bot::SlackConfig* settings);
// Without settings (or a blank address) the platform's default long-connection endpoint.
channels::wecom::ConnectConfig BotWeComToAdapterConfig(const bot::WeComBindingConfig* settings);
// Without settings: disabled, auto-reply on, self-chat off, no default reference.
channels::whatsapp::Config BotWhatsAppToAdapterConfig(const bot::WhatsAppBindingConfig* settings);

// Whether a bot's settings ask for its adapter to be started: present, enabled and, where the
// platform has credentials, both of them given.
bool botFeishuStartable(const bot::Bot& b);
bool botSlackStartable(const bot::Bot& b);
bool botWeComStartable(const bot::Bot& b);
bool botWhatsAppStartable(const bot::Bot& b);

}  // namespace molvek::engine
