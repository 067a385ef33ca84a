// The WhatsApp route group: one bot's WhatsApp binding (read, change), its connection state
// and pairing QR code, connect, disconnect, logout of the linked device, and a soft or full
// reset of the bot's WhatsApp session store. The binding answers list the bot's WhatsApp
// conversations. In stateless mode this group alone is mounted and answers 501.
//
//   PUT  /v1/bots/{id}/whatsapp        {"enabled":true}  -> bot_id, config, conversations, status
//   POST /v1/bots/{id}/whatsapp/reset  {"mode":"soft"}   -> status
#pragma once

#include <optional>
#include <string>

#include "internal/base/http_server.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::channels::whatsapp {
class Pool;
}

namespace molvek::transport::httpserver {

// The engine's WhatsApp pool; nullptr once 501 channels_unavailable "whatsapp channel
// service is unavailable in stateless mode" was answered.
channels::whatsapp::Pool* whatsappPoolOrError(base::ResponseWriter& w, const engine::Engine& eng);

struct botWhatsAppPutRequest {
  std::optional<bool> enabled;
  std::optional<bool> auto_reply;
  std::optional<bool> allow_self_chat;
  std::optional<std::string> default_send_channel_ref;
};
struct botWhatsAppResetRequest {
  std::string mode;
};
struct botWhatsAppConversationDTO {
  std::string channel_ref;
  std::string chat_id;
  std::string chat_type;
  std::string session_id;
  std::string title;
  std::string updated_at;
};

}  // namespace molvek::transport::httpserver

MOLVEK_HTTP_RECORD(botWhatsAppPutRequest, JsonField("enabled", &T::enabled), JsonField("auto_reply", &T::auto_reply),
                   JsonField("allow_self_chat", &T::allow_self_chat),
                   JsonField("default_send_channel_ref", &T::default_send_channel_ref));
MOLVEK_HTTP_RECORD(botWhatsAppResetRequest, JsonField("mode", &T::mode));
MOLVEK_HTTP_RECORD(botWhatsAppConversationDTO, JsonField("channel_ref", &T::channel_ref),
                   JsonField("chat_id", &T::chat_id), JsonField("chat_type", &T::chat_type),
                   JsonField("session_id", &T::session_id), JsonField("title", &T::title, kOmitEmpty),
                   JsonField("updated_at", &T::updated_at, kOmitEmpty));
