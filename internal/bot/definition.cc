/*
 * Turns a bot's stored definition into a Bot and back into file text. Reading goes through
 * ParseDefinition and botFromRaw, which fills gaps from the agent entry file, the folder name and
 * the file time; a malformed field falls back alone and does not fail the whole bot. Writing goes
 * through definitionEntries, which lays the Bot's fields over the keys kept from the earlier file,
 * and then EncodeDefinition. Keys this code does not know therefore survive a load and save when
 * the caller passes the parsed map back as kept.
 */
#include "internal/bot/definition.h"

#include <boost/json.hpp>

#include <cmath>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/bot/bindings.h"
#include "internal/bot/validate.h"
#include "internal/registry/documents.h"

namespace molvek::bot {
namespace {

// Treats a missing key and an explicit null alike. The pointer refers into m and holds only while
// m is unchanged.
const boost::json::value* Present(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Go's round trip of a loosely typed value into a typed one: encode, then decode leniently.
template <class T>
std::optional<T> Redecode(const boost::json::value& v) {
  auto text = base::MarshalJSONValue(v);
  if (!text) return std::nullopt;
  auto out = base::FromJSON<T>(*text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Missing, null and undecodable values all give nullopt, so callers cannot tell a malformed field
// from an absent one.
template <class T>
std::optional<T> Nested(const RawMap& m, std::string_view key) {
  const auto* v = Present(m, key);
  if (v == nullptr) return std::nullopt;
  return Redecode<T>(*v);
}

// Accepts only a JSON boolean. The string "true" or the number 1 gives nullopt, and the caller's
// default applies.
std::optional<bool> BoolField(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }


// A value that is not a string counts as blank too, so a numeric "version" is replaced by the
// default on writing.
bool IsBlankText(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() || !it->value().is_string() || base::TrimSpace(it->value().get_string()).empty();
}

}  // namespace

// Fails on invalid JSON or when the top level is not an object. Integers beyond 2^53 are rounded
// by the change to double: 9007199254740993 becomes 9007199254740992.
base::Result<RawMap> ParseDefinition(std::string_view text) {
  MOLVEK_ASSIGN_OR_RETURN(boost::json::value v, base::ParseJSON(text));
  if (!v.is_object()) {
    return base::Unexpected(base::Error(v.is_array() ? "expected an object, got an array" : "expected an object"));
  }
  // Every number becomes a double, so a kept number is written back in its shortest double
  // form; an explicit stack keeps deep documents off the call stack.
  std::vector<boost::json::value*> stack{&v};
  // The stacked pointers stay valid because the loop replaces numbers in place and does not add or
  // remove elements.
  while (!stack.empty()) {
    boost::json::value* cur = stack.back();
    stack.pop_back();
    if (cur->is_int64()) {
      *cur = static_cast<double>(cur->get_int64());
    } else if (cur->is_uint64()) {
      *cur = static_cast<double>(cur->get_uint64());
    } else if (cur->is_object()) {
      for (auto& kv : cur->get_object()) stack.push_back(&kv.value());
    } else if (cur->is_array()) {
      for (auto& e : cur->get_array()) stack.push_back(&e);
    }
  }
  return std::move(v.get_object());
}

// Gives "" for a missing key, a value of another type and blank text alike. A caller that must
// tell absent from empty has to check the key itself, as botFromRaw does for system_prompt.
std::string stringField(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->value().is_string()) return "";
  return Trim(it->value().get_string());
}

std::optional<std::int64_t> int64Field(const RawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    double d = std::trunc(v.get_double());
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The bounds lie just inside the int64 range of about 9.22e18, because casting a double
    // outside that range is undefined.
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// When the file cannot be examined the current time is used, so the result is a timestamp either
// way and no error is reported.
std::string fileMtimeISO(const std::string& path) {
  // A store's file in the held data folder is examined beneath it, as it was read.
  auto st = base::WithinHeldDataFolder(path) ? base::LstatOwnEntry(path) : base::Stat(path);
  return base::FormatISOMillis(st ? st->mod_time : base::SystemClock().Now());
}

namespace {
// A binding that decodes but is refused by normalize is dropped as if absent, and the rest of the
// bot still loads.
template <class T, class N>
std::optional<T> NormalizedBinding(const RawMap& m, std::string_view key, N&& normalize) {
  auto c = Nested<T>(m, key);
  if (!c) return std::nullopt;
  auto n = normalize(*c);
  if (!n) return std::nullopt;
  return std::move(*n);
}
}  // namespace

std::optional<FeishuConfig> feishuConfigFromRaw(const RawMap& m) {
  return NormalizedBinding<FeishuConfig>(m, "feishu", NormalizeFeishuConfig);
}
std::optional<WeComBindingConfig> wecomConfigFromRaw(const RawMap& m) {
  return NormalizedBinding<WeComBindingConfig>(m, "wecom", NormalizeWeComConfig);
}
// Does not use NormalizedBinding: the normalizer's result is returned directly, with no failure to
// test and unwrap in between.
std::optional<WhatsAppBindingConfig> whatsappConfigFromRaw(const RawMap& m) {
  auto c = Nested<WhatsAppBindingConfig>(m, "whatsapp");
  if (!c) return std::nullopt;
  return NormalizeWhatsAppConfig(*c);
}
std::optional<SlackConfig> slackConfigFromRaw(const RawMap& m) {
  return NormalizedBinding<SlackConfig>(m, "slack", NormalizeSlackConfig);
}

std::optional<SourceTemplate> sourceTemplateFromRaw(const RawMap& m) {
  auto t = Nested<SourceTemplate>(m, "source_template");
  if (!t) return std::nullopt;
  // Trimming comes first, so a template holding only spaces counts as empty below and is reported
  // as absent.
  for (auto* s : {&t->ID, &t->Version, &t->ContentVersion, &t->Scope, &t->UpgradePolicy}) *s = Trim(*s);
  if (t->ID.empty() && t->Version.empty() && t->ContentVersion.empty() && t->Scope.empty() &&
      t->UpgradePolicy.empty()) {
    return std::nullopt;
  }
  return t;
}

std::vector<SuggestedRoutine> suggestedRoutinesFromRaw(const RawMap& m) {
  std::vector<SuggestedRoutine> out;
  auto list = Nested<std::vector<SuggestedRoutine>>(m, "suggested_routines");
  if (!list) return out;
  for (auto r : *list) {
    for (auto* s : {&r.ID, &r.Title, &r.Prompt, &r.Schedule}) *s = Trim(*s);
    // Drops a routine only when all four texts are blank; one with just a title stays. Order is
    // kept and duplicates are not merged.
    if (!r.ID.empty() || !r.Title.empty() || !r.Prompt.empty() || !r.Schedule.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::vector<TemplateConnector> templateConnectorsFromRaw(const RawMap& m) {
  std::vector<TemplateConnector> out;
  auto list = Nested<std::vector<TemplateConnector>>(m, "template_connectors");
  if (!list) return out;
  for (auto c : *list) {
    c.ID = Trim(c.ID);
    c.Reason = Trim(c.Reason);
    // Required alone keeps an entry, even with a blank id and reason.
    if (!c.ID.empty() || !c.Reason.empty() || c.Required) out.push_back(std::move(c));
  }
  return out;
}

// Has no error path: each field has a fallback. The order matters, because the role decides
// defaults for later fields and the id feeds the fallback avatar and name.
Bot botFromRaw(std::string_view folder, const RawMap& m, std::string_view entry_text,
               const std::string& definition_path) {
  Bot b;
  b.ID = stringField(m, "id");
  // Writes go to the folder the id names: an id that could leave the agents directory is
  // not taken from the file.
  if (b.ID.empty() || !ValidateBotID(b.ID)) b.ID = std::string(folder);
  b.Name = stringField(m, "name");
  // The stored name wins, then the one in the entry text. The last resort, the id, is applied at
  // the end of the function.
  if (b.Name.empty()) b.Name = Trim(registry::AgentDisplayName(entry_text).value_or(""));
  b.Description = stringField(m, "description");
  if (b.Description.empty()) b.Description = Trim(registry::AgentDescription(entry_text));
  // Tests for the key, not for empty text: a prompt stored as "" stays empty, while a missing one
  // is taken from the entry text without its front matter.
  if (m.contains("system_prompt")) {
    b.SystemPrompt = stringField(m, "system_prompt");
  } else if (!entry_text.empty()) {
    b.SystemPrompt = Trim(registry::StripLeadingFrontmatter(entry_text));
  }
  std::string role = stringField(m, "role_kind");
  // Any value other than the primary role, including a missing or misspelt one, becomes
  // specialist.
  b.RoleKind = role == kRolePrimary ? std::string(kRolePrimary) : std::string(kRoleSpecialist);
  // Without a stored flag, a specialist counts as named by the user and a primary bot does not.
  // RoleKind must be set before this line.
  b.NamedByUser = BoolField(m, "named_by_user").value_or(b.RoleKind != kRolePrimary);
  // An explicit discoverable wins. Otherwise only "hidden": true turns it off; a missing or
  // non-boolean hidden leaves the bot discoverable.
  b.Discoverable = BoolField(m, "discoverable").value_or(BoolField(m, "hidden") != std::optional<bool>(true));

  std::optional<BotAvatar> avatar;
  if (auto a = Nested<BotAvatar>(m, "avatar")) {
    // An avatar that fails validation is treated like a missing one and gets the fallback.
    if (auto valid = ValidateAvatar(*a)) avatar = *valid;
  }
  b.Avatar = avatar ? *avatar : FallbackAvatarForLegacyBot(b.ID, b.RoleKind);

  if (const auto* caps = Present(m, "capabilities"); caps != nullptr && caps->is_object()) {
    const auto& o = caps->get_object();
    auto list = [&](std::string_view key) {
      return Nested<std::vector<std::string>>(o, key).value_or(std::vector<std::string>{});
    };
    // The five lists are passed by position, so their order here must not change. Missing lists
    // are passed as empty ones.
    b.Capabilities = NormalizeCapabilities(
        {list("plugins"), list("skills"), list("only_tools"), list("disable_tools"), list("mcp")});
  }
  // Set first so that it remains when the stored binding is missing or invalid.
  b.WorkspaceBinding.Mode = "default";
  if (auto w = Nested<WorkspaceBinding>(m, "workspace_binding")) {
    if (auto valid = ValidateWorkspaceBinding(*w)) b.WorkspaceBinding = *valid;
  }
  // Missing, zero and negative revisions all become 1; a stored 4 stays 4.
  b.Revision = std::max<std::int64_t>(int64Field(m, "revision").value_or(1), 1);

  b.CreatedAt = stringField(m, "created_at");
  b.UpdatedAt = stringField(m, "updated_at");
  // created_at falls back to installed_at and then to the file time; a missing updated_at then
  // copies created_at. The file is examined only when both created_at and installed_at are empty.
  if (b.CreatedAt.empty() || b.UpdatedAt.empty()) {
    if (b.CreatedAt.empty()) b.CreatedAt = stringField(m, "installed_at");
    if (b.CreatedAt.empty()) b.CreatedAt = fileMtimeISO(definition_path);
    if (b.UpdatedAt.empty()) b.UpdatedAt = b.CreatedAt;
  }
  if (auto archived = Nested<std::vector<ArchivedSession>>(m, "archived_sessions")) {
    for (auto a : *archived) {
      a.SessionID = Trim(a.SessionID);
      a.EndedAt = Trim(a.EndedAt);
      // An archived session without an id is dropped, whatever its end time.
      if (!a.SessionID.empty()) b.ArchivedSessions.push_back(std::move(a));
    }
  }
  b.MainSessionID = stringField(m, "main_session_id");
  b.SourceTemplate = sourceTemplateFromRaw(m);
  b.SuggestedRoutines = suggestedRoutinesFromRaw(m);
  b.TemplateConnectors = templateConnectorsFromRaw(m);
  b.Greeting = stringField(m, "greeting");
  b.Feishu = feishuConfigFromRaw(m);
  b.WeCom = wecomConfigFromRaw(m);
  b.WhatsApp = whatsappConfigFromRaw(m);
  b.Slack = slackConfigFromRaw(m);
  // Kept after the id is settled, so a nameless bot shows its final id.
  if (b.Name.empty()) b.Name = b.ID;
  return b;
}

// Returns each top-level key with its value already encoded as JSON. Kept keys go in first and the
// Bot's own fields are written over them, so on a clash the Bot wins. The map sorts by key, which
// makes the order independent of the earlier file.
std::map<std::string, std::string> definitionEntries(const Bot& b, const RawMap* kept) {
  std::map<std::string, std::string> out;
  if (kept != nullptr) {
    base::JsonWriteOptions o;
    o.escape_html = true;
    o.sort_keys = true;
    for (const auto& kv : *kept) {
      // A kept value that cannot be encoded is written as null and does not fail the save.
      out[std::string(kv.key())] = base::MarshalJSONValue(kv.value(), o).value_or("null");
    }
  }
  auto number_kept = [&](std::string_view key) { return kept != nullptr && kept->contains(key) &&
                                                        (*kept).at(key).is_number(); };
  // A numeric version from the earlier file is kept as it was: 2 stays 2. The string "2" or a
  // missing key becomes 3.
  if (!number_kept("schema_version")) out["schema_version"] = "3";
  // Fills a default only where the kept text is blank, so a stored "source" with real text is left
  // alone.
  auto text_default = [&](const char* key, std::string_view value) {
    if (kept == nullptr || IsBlankText(*kept, key)) out[key] = compactHTMLSafe(std::string(value));
  };
  text_default("source", "local");
  text_default("available_skills", "all");
  text_default("version", "1.0.0");

  // The erase matters because the kept keys were copied in above: without it, a field cleared on
  // the Bot would come back from the earlier file.
  auto set_or_remove = [&](const char* key, bool present, auto&& value) {
    if (present) {
      out[key] = compactHTMLSafe(value);
    } else {
      out.erase(key);
    }
  };
  out["id"] = compactHTMLSafe(b.ID);
  out["owner_kind"] = compactHTMLSafe(b.OwnerKind);
  set_or_remove("tenant_id", !b.TenantID.empty(), b.TenantID);
  out["name"] = compactHTMLSafe(b.Name);
  out["named_by_user"] = b.NamedByUser ? "true" : "false";
  out["description"] = compactHTMLSafe(b.Description);
  out["system_prompt"] = compactHTMLSafe(b.SystemPrompt);
  out["role_kind"] = compactHTMLSafe(b.RoleKind);
  set_or_remove("avatar", b.Avatar.has_value(), b.Avatar);
  out["capabilities"] = compactHTMLSafe(b.Capabilities);
  out["workspace_binding"] = compactHTMLSafe(b.WorkspaceBinding);
  set_or_remove("main_session_id", !b.MainSessionID.empty(), b.MainSessionID);
  set_or_remove("archived_sessions", !b.ArchivedSessions.empty(), b.ArchivedSessions);
  out["discoverable"] = b.Discoverable ? "true" : "false";
  set_or_remove("source_template", b.SourceTemplate.has_value(), b.SourceTemplate);
  set_or_remove("suggested_routines", !b.SuggestedRoutines.empty(), b.SuggestedRoutines);
  set_or_remove("template_connectors", !b.TemplateConnectors.empty(), b.TemplateConnectors);
  // Blank is judged after trimming, but a greeting with text is written as it stands, outer spaces
  // included.
  set_or_remove("greeting", !base::TrimSpace(b.Greeting).empty(), b.Greeting);
  // No channel secret reaches the file: the vault keeps them.
  std::optional<FeishuConfig> feishu = b.Feishu;
  if (feishu) feishu->AppSecret.clear();
  std::optional<WeComBindingConfig> wecom = b.WeCom;
  if (wecom) wecom->Secret.clear();
  std::optional<SlackConfig> slack = b.Slack;
  if (slack) {
    slack->AppToken.clear();
    slack->BotToken.clear();
  }
  set_or_remove("feishu", feishu.has_value(), feishu);
  set_or_remove("wecom", wecom.has_value(), wecom);
  set_or_remove("whatsapp", b.WhatsApp.has_value(), b.WhatsApp);
  set_or_remove("slack", slack.has_value(), slack);
  // Writes the revision it is given; raising it is left to the caller.
  out["revision"] = std::to_string(b.Revision);
  out["created_at"] = compactHTMLSafe(b.CreatedAt);
  out["updated_at"] = compactHTMLSafe(b.UpdatedAt);
  return out;
}

// Values go in raw, so each must already be valid JSON, as definitionEntries provides. The
// writer's status is read once, after the object is closed, and the text ends with a newline.
base::Result<std::string> EncodeDefinition(const std::map<std::string, std::string>& entries) {
  std::string out;
  base::JsonWriteOptions o;
  o.escape_html = true;
  o.pretty = true;
  base::JsonWriter w(out, o);
  w.BeginObject();
  for (const auto& [key, value] : entries) {
    w.Key(key);
    w.Raw(value);
  }
  w.EndObject();
  MOLVEK_RETURN_IF_ERROR(w.status());
  out += '\n';
  return out;
}

// Tries the current file name and then the legacy one. Only a file that does not exist lets the
// search go on; any other failure is returned at once, so the legacy file cannot hide an
// unreadable current one. With neither file the result is empty text and no error, the same as for
// an empty file.
base::Result<std::string> readAgentEntryFile(const std::string& dir) {
  for (auto name : {kEntryFile, kLegacyEntryFile}) {
    const std::string path = dir + "/" + std::string(name);
    // Checked before reading, and a refusal ends the whole lookup.
    MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(path));
    auto e = base::ReadOwnFile(path, kMaxDefinitionBytes);
    if (e) return std::move(*e);
    if (!base::IsNotExist(e.error())) return base::Unexpected(e.error());
  }
  return std::string();
}

// Only the message of the underlying error is carried over, behind a fixed prefix.
base::Status checkOwnBotEntry(std::string_view path, bool follow_link) {
  if (auto st = base::CheckOwnEntry(path, follow_link); !st) {
    return base::Unexpected(base::Sprintf("read bot store: refused: %s", st.error().Message()));
  }
  return base::OkStatus();
}

// With no system prompt the description also serves as the body, so it is passed twice.
std::string entryDocument(const Bot& b) {
  return registry::BuildEntryMarkdown(b.Name, b.Description, b.SystemPrompt.empty() ? b.Description : b.SystemPrompt);
}

}  // namespace molvek::bot
