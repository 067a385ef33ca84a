// The bot record every store, tool and route passes around, its sub-records, the channel
// binding records, and the inputs of create and update. The JSON form of a record (tool
// results, HTTP bodies) follows the field tables below; the definition file has a sorted
// form of its own (definition.h).
//
//   Bot b = ...;
//   std::string json = *base::ToJSON(b);   // {"owner_kind":"personal","id":...}
//   Bot copy = cloneBot(b);                // shares nothing with b
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/bot/json_fields.h"

namespace molvek::bot {

using StringMap = std::map<std::string, std::string>;

// A value pair: {"org", "t1"} for a tenant's bot, {"personal", ""} otherwise. Equality needs both
// parts, so two org owners with different tenants differ. A default-constructed one has an empty
// kind and is neither of the two.
struct Ownership {
  std::string OwnerKind;  // "personal" or "org"
  // Empty for a personal owner, and then left out of the JSON, while the kind is written even when
  // empty.
  std::string TenantID;
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// The ownership a store stamps on its bots: "org" with the tenant when it has one.
Ownership ownershipForTenant(std::string_view tenant_id);

// A bot holds this as an optional, so no avatar at all and an avatar with two empty strings are
// different states.
struct BotAvatar {
  std::string Shape;
  std::string Palette;
  friend bool operator==(const BotAvatar&, const BotAvatar&) = default;
};

// An empty list is left out of the JSON, so a default value has no keys of its own. Equality
// compares the lists in order, so the same plugins in another order make a different value.
struct Capabilities {
  std::vector<std::string> Plugins;
  std::vector<std::string> Skills;
  // Because empty lists are dropped from the JSON, a reader cannot tell an empty list here from
  // one that was never set.
  std::vector<std::string> OnlyTools;
  std::vector<std::string> DisableTools;
  std::vector<std::string> MCP;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The mode is the one key written in every case. A default value gives {"mode":""}, since the
// empty path, the empty list and the false flag are left out.
struct WorkspaceBinding {
  std::string Mode;
  std::string Path;
  std::vector<std::string> ExtraPaths;
  // Appears in the JSON when true; a missing key stands for false.
  bool SandboxStrict = false;
  friend bool operator==(const WorkspaceBinding&, const WorkspaceBinding&) = default;
};

struct ArchivedSession {
  std::string SessionID;
  // Kept as text and not checked here. Equality compares the characters, so two spellings of one
  // moment count as different.
  std::string EndedAt;
  friend bool operator==(const ArchivedSession&, const ArchivedSession&) = default;
};

struct SourceTemplate {
  std::string ID;
  std::string Version;
  // The one field of this record that is left out when empty; the other four keys are written
  // regardless.
  std::string ContentVersion;
  std::string Scope;
  std::string UpgradePolicy;
  friend bool operator==(const SourceTemplate&, const SourceTemplate&) = default;
};

// All four keys are written even when empty. The schedule is plain text at this level, and nothing
// here keeps ids unique within a bot's list.
struct SuggestedRoutine {
  std::string ID;
  std::string Title;
  std::string Prompt;
  std::string Schedule;
  friend bool operator==(const SuggestedRoutine&, const SuggestedRoutine&) = default;
};

struct TemplateConnector {
  std::string ID;
  // Written even when false, unlike sandbox_strict, so a reader of the JSON sees the choice
  // spelled out.
  bool Required = false;
  std::string Reason;
  friend bool operator==(const TemplateConnector&, const TemplateConnector&) = default;
};

// ---- channel bindings ----

struct FeishuConfig {
  // Written in every case, so a binding that is switched off still shows as {"enabled":false,...}
  // and keeps its other settings. That differs from a bot without the binding, which has no feishu
  // key.
  bool Enabled = false;
  std::string AppID;
  // Goes into the JSON as it stands whenever it is not empty. To hand on a record without it,
  // clear the field in a copy from cloneBot.
  std::string AppSecret;
  std::string Domain;
  std::string OwnerOpenID;
  std::string GroupPolicy;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  std::vector<std::string> Admins;
  std::string ListenScope;
  // A sorted map: a group has at most one entry, and the order of insertion has no effect on
  // equality.
  StringMap GroupListenScopes;
  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
};

struct WeComBindingConfig {
  bool Enabled = false;
  // Shares the JSON key bot_id with BotMemory and ChangeEvent, but sits inside the wecom object
  // beside that binding's secret. Do not mix it up with Bot::ID.
  std::string BotID;
  std::string Secret;
  std::string WebsocketURL;
  std::string OwnerUserID;
  std::string GroupPolicy;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  std::vector<std::string> Admins;
  std::string ListenScope;
  StringMap GroupListenScopes;
  friend bool operator==(const WeComBindingConfig&, const WeComBindingConfig&) = default;
};

// Carries no credentials, unlike the other three bindings. The three flags are written even when
// false, so an untouched value still gives three keys.
struct WhatsAppBindingConfig {
  bool Enabled = false;
  bool AutoReply = false;
  bool AllowSelfChat = false;
  std::string DefaultSendChannelRef;
  friend bool operator==(const WhatsAppBindingConfig&, const WhatsAppBindingConfig&) = default;
};

struct SlackConfig {
  bool Enabled = false;
  // This binding has two tokens where Feishu and WeCom have a single secret, so a copy that must
  // not carry credentials has to clear both.
  std::string AppToken;
  std::string BotToken;
  std::string TeamID;
  std::string TeamName;
  std::string BotUserID;
  std::string BotName;
  std::string OwnerUserID;
  std::string GroupPolicy;
  std::string ListenScope;
  StringMap GroupListenScopes;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> BlockedUsers;
  // Found in this binding alone, in addition to the user lists it has in common with Feishu and
  // WeCom.
  std::vector<std::string> AllowedChannels;
  std::vector<std::string> Admins;
  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
};

// ---- the bot ----

struct Bot {
  // The embedded Ownership: its two keys stand at the top level.
  std::string OwnerKind;
  // Set together with OwnerKind through SetOwner. The pair is spelled out as two plain members,
  // not an Ownership member, because the field table maps each top-level key to a member of this
  // record.
  std::string TenantID;
  // May differ from the name of the bot's folder; the migration test has a folder alpha whose
  // definition says alpha-id.
  std::string ID;
  std::string Name;
  bool NamedByUser = false;
  std::string Description;
  std::string SystemPrompt;
  std::string RoleKind;
  std::optional<BotAvatar> Avatar;
  // The bot:: prefix is needed because member and type share a name. Inside the struct the plain
  // name would come to mean the member, which compilers may reject. The same goes for the other
  // members written this way.
  bot::Capabilities Capabilities;
  bot::WorkspaceBinding WorkspaceBinding;
  std::string MainSessionID;
  // Left out of the JSON when empty, so a bot without archived sessions shows no key rather than
  // [].
  std::vector<ArchivedSession> ArchivedSessions;
  bool Discoverable = false;
  std::optional<bot::SourceTemplate> SourceTemplate;
  std::vector<SuggestedRoutine> SuggestedRoutines;
  std::vector<TemplateConnector> TemplateConnectors;
  std::string Greeting;
  // For this and the next three, no value means no such binding and no key in the JSON, while a
  // value with Enabled false is a binding that exists but is off.
  std::optional<FeishuConfig> Feishu;
  std::optional<WeComBindingConfig> WeCom;
  std::optional<WhatsAppBindingConfig> WhatsApp;
  std::optional<SlackConfig> Slack;
  // A stored bot starts at 1 and an update adds one, as the two-process test expects: 30 updates
  // after creation give 31. The default 0 therefore marks a record that has not come from a store.
  std::int64_t Revision = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  // Returns a new value, so changing the result does not reach the bot; use SetOwner for that.
  Ownership Owner() const { return {OwnerKind, TenantID}; }
  // Replaces both parts at once. Moving a bot from {"org", "t1"} to {"personal", ""} thus clears
  // the tenant too, where setting the kind alone would leave t1 behind.
  void SetOwner(const Ownership& o) {
    OwnerKind = o.OwnerKind;
    TenantID = o.TenantID;
  }
  // Compares every member, Revision and UpdatedAt included, so two reads of one bot differ once an
  // update has come between them, even if the visible settings are the same.
  friend bool operator==(const Bot&, const Bot&) = default;
};

// A deep copy; in the copy an empty extra-path, routine or connector list is absent. Records
// here are values, so the copy shares nothing with its source.
Bot cloneBot(const Bot& b);

// Memory travels apart from the bot, which has no field for its text. An empty UpdatedAt is left
// out of the JSON; empty content is still written.
struct BotMemory {
  std::string BotID;
  std::string Content;
  std::string UpdatedAt;
};

// Holds a whole bot and repeats the main session id beside it. The ids here are written even when
// empty, while the one inside the bot is then left out, so a client can read both without checking
// for missing keys.
struct RotateResult {
  bot::Bot Bot;
  std::string PreviousSessionID;
  std::string MainSessionID;
};

// Names the bot and what happened but carries no record, so a receiver that needs the new state
// has to fetch it.
struct ChangeEvent {
  std::string BotID;
  std::string Action;  // "created", "updated", "deleted", "rotated", "memory_updated"
  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// An optional field is absent unless given; a given false or empty value differs from absent.
struct CreateInput {
  // Callers build this with named initialisers such as {.ID = "shared", .Name = "Shared"}. C++
  // wants those in declaration order and on a type without constructors, so reordering the fields
  // or adding a constructor breaks such calls.
  std::string ID;
  std::string Name;
  // Three states: not given, given as false, given as true. Bot itself has a plain flag, so the
  // choice for a missing value has to be made when the bot is created.
  std::optional<bool> NamedByUser;
  std::string Description;
  std::string SystemPrompt;
  // Has no counterpart in Bot or in UpdateInput, so it is an input of creation and cannot be read
  // back from the record under this name.
  std::string HandoffContext;
  std::string RoleKind;
  std::optional<BotAvatar> Avatar;
  // The optional tells "not given" from "given with all lists empty", a difference that Bot's
  // plain member cannot hold.
  std::optional<bot::Capabilities> Capabilities;
  std::optional<bot::WorkspaceBinding> WorkspaceBinding;
  std::string MainSessionID;
  std::optional<bool> Discoverable;
  std::optional<bot::SourceTemplate> SourceTemplate;
  // A plain list, so an empty one and a missing one are the same here, unlike the optional fields
  // around it.
  std::vector<SuggestedRoutine> SuggestedRoutines;
  std::vector<TemplateConnector> TemplateConnectors;
  std::string Greeting;
  // Creation has no clear flags, as a new bot has no earlier binding to remove.
  std::optional<FeishuConfig> Feishu;
  std::optional<WeComBindingConfig> WeCom;
  std::optional<WhatsAppBindingConfig> WhatsApp;
  std::optional<SlackConfig> Slack;
};

// A given field replaces the stored value, a missing one keeps it; a clear flag removes its
// binding and wins over a binding given in the same patch.
struct UpdateInput {
  // An empty string is a given value and differs from no value, so {.Description = ""} asks for an
  // empty description. Owner, source template, routines, connectors, greeting and archived
  // sessions have no field here, so a patch cannot express a change to them.
  std::optional<std::string> Name;
  std::optional<bool> NamedByUser;
  std::optional<std::string> Description;
  std::optional<std::string> SystemPrompt;
  std::optional<std::string> RoleKind;
  std::optional<BotAvatar> Avatar;
  // The optional covers the sub-record as a whole. A patch that sets just Skills also carries an
  // empty Plugins list, with no sign that it was not meant, so start from the current value when
  // changing one list.
  std::optional<bot::Capabilities> Capabilities;
  std::optional<bot::WorkspaceBinding> WorkspaceBinding;
  std::optional<std::string> MainSessionID;
  std::optional<bool> Discoverable;
  // A whole binding as well: to switch it off, send the current one with Enabled changed, since a
  // patch with nothing but the flag carries an empty app id and secret.
  std::optional<FeishuConfig> Feishu;
  // Needed because an absent Feishu already means "keep", which leaves no way to ask for removal.
  // With both a binding and a true flag in one patch, the bot ends up without the binding.
  std::optional<bool> ClearFeishu;
  std::optional<WeComBindingConfig> WeCom;
  std::optional<bool> ClearWeCom;
  std::optional<WhatsAppBindingConfig> WhatsApp;
  std::optional<bool> ClearWhatsApp;
  std::optional<SlackConfig> Slack;
  std::optional<bool> ClearSlack;
};

}  // namespace molvek::bot

// ---- JSON field tables, in the records' field order ----


MOLVEK_BOT_FIELDS(Ownership, JsonField("owner_kind", &T::OwnerKind), JsonField("tenant_id", &T::TenantID, kOmitEmpty))
MOLVEK_BOT_FIELDS(BotAvatar, JsonField("shape", &T::Shape), JsonField("palette", &T::Palette))
MOLVEK_BOT_FIELDS(Capabilities, JsonField("plugins", &T::Plugins, kOmitEmpty),
                  JsonField("skills", &T::Skills, kOmitEmpty), JsonField("only_tools", &T::OnlyTools, kOmitEmpty),
                  JsonField("disable_tools", &T::DisableTools, kOmitEmpty), JsonField("mcp", &T::MCP, kOmitEmpty))
MOLVEK_BOT_FIELDS(WorkspaceBinding, JsonField("mode", &T::Mode), JsonField("path", &T::Path, kOmitEmpty),
                  JsonField("extra_paths", &T::ExtraPaths, kOmitEmpty),
                  JsonField("sandbox_strict", &T::SandboxStrict, kOmitEmpty))
MOLVEK_BOT_FIELDS(ArchivedSession, JsonField("session_id", &T::SessionID), JsonField("ended_at", &T::EndedAt))
MOLVEK_BOT_FIELDS(SourceTemplate, JsonField("id", &T::ID), JsonField("version", &T::Version),
                  JsonField("content_version", &T::ContentVersion, kOmitEmpty), JsonField("scope", &T::Scope),
                  JsonField("upgrade_policy", &T::UpgradePolicy))
MOLVEK_BOT_FIELDS(SuggestedRoutine, JsonField("id", &T::ID), JsonField("title", &T::Title),
                  JsonField("prompt", &T::Prompt), JsonField("schedule", &T::Schedule))
MOLVEK_BOT_FIELDS(TemplateConnector, JsonField("id", &T::ID), JsonField("required", &T::Required),
                  JsonField("reason", &T::Reason, kOmitEmpty))
MOLVEK_BOT_FIELDS(FeishuConfig, JsonField("enabled", &T::Enabled), JsonField("app_id", &T::AppID, kOmitEmpty),
                  JsonField("app_secret", &T::AppSecret, kOmitEmpty), JsonField("domain", &T::Domain, kOmitEmpty),
                  JsonField("owner_open_id", &T::OwnerOpenID, kOmitEmpty),
                  JsonField("group_policy", &T::GroupPolicy, kOmitEmpty),
                  JsonField("allowed_users", &T::AllowedUsers, kOmitEmpty),
                  JsonField("blocked_users", &T::BlockedUsers, kOmitEmpty),
                  JsonField("admins", &T::Admins, kOmitEmpty), JsonField("listen_scope", &T::ListenScope, kOmitEmpty),
                  JsonField("group_listen_scopes", &T::GroupListenScopes, kOmitEmpty))
MOLVEK_BOT_FIELDS(WeComBindingConfig, JsonField("enabled", &T::Enabled), JsonField("bot_id", &T::BotID, kOmitEmpty),
                  JsonField("secret", &T::Secret, kOmitEmpty),
                  JsonField("websocket_url", &T::WebsocketURL, kOmitEmpty),
                  JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty),
                  JsonField("group_policy", &T::GroupPolicy, kOmitEmpty),
                  JsonField("allowed_users", &T::AllowedUsers, kOmitEmpty),
                  JsonField("blocked_users", &T::BlockedUsers, kOmitEmpty),
                  JsonField("admins", &T::Admins, kOmitEmpty), JsonField("listen_scope", &T::ListenScope, kOmitEmpty),
                  JsonField("group_listen_scopes", &T::GroupListenScopes, kOmitEmpty))
MOLVEK_BOT_FIELDS(WhatsAppBindingConfig, JsonField("enabled", &T::Enabled), JsonField("auto_reply", &T::AutoReply),
                  JsonField("allow_self_chat", &T::AllowSelfChat),
                  JsonField("default_send_channel_ref", &T::DefaultSendChannelRef, kOmitEmpty))
MOLVEK_BOT_FIELDS(SlackConfig, JsonField("enabled", &T::Enabled), JsonField("app_token", &T::AppToken, kOmitEmpty),
                  JsonField("bot_token", &T::BotToken, kOmitEmpty), JsonField("team_id", &T::TeamID, kOmitEmpty),
                  JsonField("team_name", &T::TeamName, kOmitEmpty),
                  JsonField("bot_user_id", &T::BotUserID, kOmitEmpty), JsonField("bot_name", &T::BotName, kOmitEmpty),
                  JsonField("owner_user_id", &T::OwnerUserID, kOmitEmpty),
                  JsonField("group_policy", &T::GroupPolicy, kOmitEmpty),
                  JsonField("listen_scope", &T::ListenScope, kOmitEmpty),
                  JsonField("group_listen_scopes", &T::GroupListenScopes, kOmitEmpty),
                  JsonField("allowed_users", &T::AllowedUsers, kOmitEmpty),
                  JsonField("blocked_users", &T::BlockedUsers, kOmitEmpty),
                  JsonField("allowed_channels", &T::AllowedChannels, kOmitEmpty),
                  JsonField("admins", &T::Admins, kOmitEmpty))
MOLVEK_BOT_FIELDS(BotMemory, JsonField("bot_id", &T::BotID), JsonField("content", &T::Content),
                  JsonField("updated_at", &T::UpdatedAt, kOmitEmpty))
MOLVEK_BOT_FIELDS(ChangeEvent, JsonField("bot_id", &T::BotID), JsonField("action", &T::Action))
MOLVEK_BOT_FIELDS(CreateInput, JsonField("id", &T::ID, kOmitEmpty), JsonField("name", &T::Name),
                  JsonField("named_by_user", &T::NamedByUser, kOmitEmpty),
                  JsonField("description", &T::Description, kOmitEmpty),
                  JsonField("system_prompt", &T::SystemPrompt, kOmitEmpty),
                  JsonField("handoff_context", &T::HandoffContext, kOmitEmpty),
                  JsonField("role_kind", &T::RoleKind, kOmitEmpty), JsonField("avatar", &T::Avatar, kOmitEmpty),
                  JsonField("capabilities", &T::Capabilities, kOmitEmpty),
                  JsonField("workspace_binding", &T::WorkspaceBinding, kOmitEmpty),
                  JsonField("main_session_id", &T::MainSessionID, kOmitEmpty),
                  JsonField("discoverable", &T::Discoverable, kOmitEmpty),
                  JsonField("source_template", &T::SourceTemplate, kOmitEmpty),
                  JsonField("suggested_routines", &T::SuggestedRoutines, kOmitEmpty),
                  JsonField("template_connectors", &T::TemplateConnectors, kOmitEmpty),
                  JsonField("greeting", &T::Greeting, kOmitEmpty), JsonField("feishu", &T::Feishu, kOmitEmpty),
                  JsonField("wecom", &T::WeCom, kOmitEmpty), JsonField("whatsapp", &T::WhatsApp, kOmitEmpty),
                  JsonField("slack", &T::Slack, kOmitEmpty))
MOLVEK_BOT_FIELDS(UpdateInput, JsonField("name", &T::Name, kOmitEmpty),
                  JsonField("named_by_user", &T::NamedByUser, kOmitEmpty),
                  JsonField("description", &T::Description, kOmitEmpty),
                  JsonField("system_prompt", &T::SystemPrompt, kOmitEmpty),
                  JsonField("role_kind", &T::RoleKind, kOmitEmpty), JsonField("avatar", &T::Avatar, kOmitEmpty),
                  JsonField("capabilities", &T::Capabilities, kOmitEmpty),
                  JsonField("workspace_binding", &T::WorkspaceBinding, kOmitEmpty),
                  JsonField("main_session_id", &T::MainSessionID, kOmitEmpty),
                  JsonField("discoverable", &T::Discoverable, kOmitEmpty), JsonField("feishu", &T::Feishu, kOmitEmpty),
                  JsonField("clear_feishu", &T::ClearFeishu, kOmitEmpty), JsonField("wecom", &T::WeCom, kOmitEmpty),
                  JsonField("clear_wecom", &T::ClearWeCom, kOmitEmpty),
                  JsonField("whatsapp", &T::WhatsApp, kOmitEmpty),
                  JsonField("clear_whatsapp", &T::ClearWhatsApp, kOmitEmpty),
                  JsonField("slack", &T::Slack, kOmitEmpty), JsonField("clear_slack", &T::ClearSlack, kOmitEmpty))

MOLVEK_BOT_FIELDS(
    Bot, JsonField("owner_kind", &T::OwnerKind), JsonField("tenant_id", &T::TenantID, kOmitEmpty),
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
    JsonField("created_at", &T::CreatedAt), JsonField("updated_at", &T::UpdatedAt))
MOLVEK_BOT_FIELDS(RotateResult, JsonField("bot", &T::Bot), JsonField("previous_session_id", &T::PreviousSessionID),
                  JsonField("main_session_id", &T::MainSessionID))


