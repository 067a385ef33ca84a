// The /v1/bots route group and what every bot route group shares: the bot store accessor, the
// bot error mapping and the public bot object, whose platform blocks are masked summaries
// with the live status of the engine's pools laid over them. A stored secret never leaves
// the server: the summaries show it only masked.
//
//   auto* store = botStoreOrError(w, eng);        // 409 bots_unavailable when missing
//   if (!store) return;
//   auto b = store->Get(r.Ctx(), id);
//   if (!b) return writeBotError(w, b.error());
//   writeJSON(w, 200, botResponse{toBotPublicDTO(eng, *b)});
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/bot/record.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::bot {
class Store;
class ChannelStore;
}  // namespace molvek::bot

namespace molvek::transport::httpserver {

// The bot store of the engine's bot manager; nullptr once 409 bots_unavailable "bots service
// is unavailable in stateless mode" was answered (stateless, no manager, no store).
bot::Store* botStoreOrError(base::ResponseWriter& w, const engine::Engine& eng);
// The bot channel-log store; nullptr once 409 bots_unavailable "bot channels service is
// unavailable in stateless mode" was answered.
bot::ChannelStore* botChannelsOrError(base::ResponseWriter& w, const engine::Engine& eng);

// A bot store error as its answer: invalid input 400 invalid_request (prefix stripped), not
// found 404 bot_not_found, primary delete 409 primary_bot_protected, conflict 409
// bot_conflict (prefix stripped), permission 403, cloud 401 and 503, else 500 internal_error.
void writeBotError(base::ResponseWriter& w, const base::Error& err);

// The trimmed {id}; nothing once 400 invalid_request "missing bot id" was answered.
std::optional<std::string> requireBotID(base::ResponseWriter& w, const base::ServerRequest& r);

struct botCall {
  bot::Store* store;
  std::string id;
};
// botStoreOrError, then requireBotID; nothing once either answered.
std::optional<botCall> beginBotCall(base::ResponseWriter& w, const base::ServerRequest& r, const engine::Engine& eng);

// The public bot object: the stored bot's keys, the four platform blocks as summaries.
struct botPublicDTO {
  std::string OwnerKind;
  std::string TenantID;
  std::string ID;
  std::string Name;
  bool NamedByUser = false;
  std::string Description;
  std::string SystemPrompt;
  std::string RoleKind;
  std::optional<bot::BotAvatar> Avatar;
  bot::Capabilities Capabilities;
  bot::WorkspaceBinding WorkspaceBinding;
  std::string MainSessionID;
  std::vector<bot::ArchivedSession> ArchivedSessions;
  bool Discoverable = false;
  std::optional<bot::SourceTemplate> SourceTemplate;
  std::vector<bot::SuggestedRoutine> SuggestedRoutines;
  std::vector<bot::TemplateConnector> TemplateConnectors;
  std::string Greeting;
  std::optional<boost::json::object> Feishu;
  std::optional<boost::json::object> WeCom;
  std::optional<boost::json::object> WhatsApp;
  std::optional<boost::json::object> Slack;
  std::int64_t Revision = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};

botPublicDTO toBotPublicDTO(const engine::Engine& eng, const bot::Bot& b);

// The summaries, masked, with the pool's live status laid over them; none without settings
// (WhatsApp: unless the pool reports session files or a connection).
std::optional<boost::json::object> buildBotFeishuSummary(const engine::Engine& eng, const bot::Bot& b);
std::optional<boost::json::object> buildBotWeComSummary(const engine::Engine& eng, const bot::Bot& b);
std::optional<boost::json::object> buildBotWhatsAppSummary(const engine::Engine& eng, const bot::Bot& b);
std::optional<boost::json::object> buildBotSlackSummary(const engine::Engine& eng, const bot::Bot& b);

// Writes the bot id into the meta of its main and archived sessions; errors are ignored.
void ensureBotSessionsMarked(const engine::Engine& eng, std::string_view sessions_dir, const bot::Bot& b);

struct botResponse {
  botPublicDTO bot;
};

}  // namespace molvek::transport::httpserver

MOLVEK_HTTP_RECORD(
    botPublicDTO, JsonField("owner_kind", &T::OwnerKind), JsonField("tenant_id", &T::TenantID, kOmitEmpty),
    JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("named_by_user", &T::NamedByUser),
    JsonField("description", &T::Description), JsonField("system_prompt", &T::SystemPrompt, kOmitEmpty),
    JsonField("role_kind", &T::RoleKind), JsonField("avatar", &T::Avatar, kOmitEmpty),
    JsonField("capabilities", &T::Capabilities), JsonField("workspace_binding", &T::WorkspaceBinding),
    JsonField("main_session_id", &T::MainSessionID, kOmitEmpty),
    JsonField("archived_sessions", &T::ArchivedSessions, kOmitEmpty), JsonField("discoverable", &T::Discoverable),
    JsonField("source_template", &T::SourceTemplate, kOmitEmpty),
    JsonField("suggested_routines", &T::SuggestedRoutines, kOmitEmpty),
    JsonField("template_connectors", &T::TemplateConnectors, kOmitEmpty),
    JsonField("greeting", &T::Greeting, kOmitEmpty), JsonField("feishu", &T::Feishu, kOmitEmpty),
    JsonField("wecom", &T::WeCom, kOmitEmpty), JsonField("whatsapp", &T::WhatsApp, kOmitEmpty),
    JsonField("slack", &T::Slack, kOmitEmpty), JsonField("revision", &T::Revision),
    JsonField("created_at", &T::CreatedAt), JsonField("updated_at", &T::UpdatedAt));
MOLVEK_HTTP_RECORD(botResponse, JsonField("bot", &T::bot));
