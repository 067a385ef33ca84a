// The plugin routes: list, read, enable or disable, trust and change a setting of the installed
// plugins, each over one plugin operation on the configuration file of the request.
#include "internal/transport/httpserver/routes_plugins.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/secret_forms.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"
#include "internal/hooks/methods.h"
#include "internal/hooks/plugins.h"
#include "internal/hooks/settings.h"
#include "internal/legacycodec/value.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/config_secrets.h"
#include "internal/transport/httpserver/routes_config.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"
#include "internal/transport/httpserver/routes_session_meta.h"

namespace molvek::transport::httpserver {
namespace {

constexpr std::size_t kPluginBodyLimit = std::size_t{1} << 20;

struct updatePluginRequest {
  std::optional<bool> enabled;
  std::string source;
};
struct trustPluginRequest {
  std::string current_hash;
  std::string source;
};
struct updatePluginSettingRequest {
  std::string setting;
  base::RawJSON value;
  std::string source;
  std::string action;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

MOLVEK_HTTP_RECORD(updatePluginRequest, JsonField("enabled", &T::enabled), JsonField("source", &T::source));
MOLVEK_HTTP_RECORD(trustPluginRequest, JsonField("current_hash", &T::current_hash), JsonField("source", &T::source));
MOLVEK_HTTP_RECORD(updatePluginSettingRequest, JsonField("setting", &T::setting), JsonField("value", &T::value),
                   JsonField("source", &T::source), JsonField("action", &T::action));

namespace molvek::transport::httpserver {

bool requireKnownPath(base::ResponseWriter& w, const engine::Engine& eng, std::string_view key, std::string_view path) {
  if (const auto& mgr = eng.SessionManager()) return requireKnownDataFolder(w, *mgr, key, path);
  if (base::TrimSpace(path).empty()) return true;
  writeErrorJSON(w, 400, "invalid_request",
                 base::Sprintf("%s is outside the known data folders: %s", key, base::TrimSpace(path)));
  return false;
}

std::optional<std::optional<std::string>> resolvePluginsConfigPath(base::ResponseWriter& w, const engine::Engine& eng,
                                                                   const base::ServerRequest& r) {
  const std::string_view given = queryValue(r, "config_path");
  if (!given.empty()) {
    if (!requireKnownPath(w, eng, "config_path", given)) return std::nullopt;
    // Opened without blocking: a FIFO answers at once, and a missing file is not made here.
    if (!base::OpenCallerFile(given, 64u << 20)) {
      writeErrorJSON(w, 400, "invalid_request",
                     base::Sprintf("config_path %s is not an existing regular file", base::TrimSpace(given)));
      return std::nullopt;
    }
    return std::optional<std::string>(std::string(given));
  }
  const std::string_view data = base::TrimSpace(eng.DataDir());
  if (!data.empty()) return std::optional<std::string>(base::Join(data, "config.toml"));
  return std::optional<std::string>();
}

namespace {

using engine::Engine;

const base::Error& pluginInvalidInput() { return hooks::ErrPluginInvalidInput(); }
const base::Error& pluginNotFound() { return hooks::ErrPluginNotFound(); }
const base::Error& pluginConflict() { return hooks::ErrPluginConflict(); }

constexpr errorMapping kPluginErrors[] = {
    {pluginInvalidInput, 400, "invalid_request", true},
    {pluginNotFound, 404, "plugin_not_found", false},
    {pluginConflict, 409, "plugin_conflict", true},
};

void writePluginError(base::ResponseWriter& w, const base::Error& err) {
  writeMappedError(w, err, kPluginErrors, "internal_error");
}

// The property of a plugin's settings schema that declares `key`, or nothing.
const legacycodec::Object* schemaProperty(const hooks::plugin& p, std::string_view key) {
  const legacycodec::Object* schema = p.SettingsSchema ? p.SettingsSchema->AsObject() : nullptr;
  const legacycodec::Any* props = schema != nullptr ? schema->Find("properties") : nullptr;
  const legacycodec::Any* prop = props != nullptr && props->AsObject() != nullptr ? props->AsObject()->Find(key) : nullptr;
  return prop != nullptr ? prop->AsObject() : nullptr;
}

bool trueMember(const legacycodec::Object& o, std::string_view key) {
  const legacycodec::Any* v = o.Find(key);
  return v != nullptr && v->AsBool() != nullptr && *v->AsBool();
}

// Whether a plugin's setting is a secret by what it is called or what the plugin says of it: a
// secret's name, a secret of its manifest, or a property of its settings schema that is
// write-only, marked secret or of the password format. Its value's shape says nothing here.
bool pluginDeclaredSecret(const hooks::plugin& p, std::string_view key) {
  for (const hooks::PluginSecret& declared : p.Secrets) {
    if (base::EqualFold(base::TrimSpace(declared.Name), key)) return true;
  }
  const legacycodec::Object* prop = schemaProperty(p, key);
  if (prop == nullptr) return false;
  const legacycodec::Any* format = prop->Find("format");
  return trueMember(*prop, "writeOnly") || trueMember(*prop, "secret") || trueMember(*prop, "x-secret") ||
         (format != nullptr && format->AsString() &&
          (base::EqualFold(*format->AsString(), "password") || base::EqualFold(*format->AsString(), "secret")));
}

bool declaredSecret(const hooks::plugin& p, std::string_view key) {
  return secretLikeName(key) || pluginDeclaredSecret(p, key);
}

// A word an enumeration may offer: letters, digits, "-" and "_", no host or address.
bool enumWord(const legacycodec::Any& v) {
  const std::string* s = v.AsString();
  return s != nullptr && !s->empty() && std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Whether the schema offers `now` among an enumeration of words for `key`.
bool enumWordOf(const hooks::plugin& p, std::string_view key, std::string_view now) {
  const legacycodec::Object* prop = schemaProperty(p, key);
  const legacycodec::Any* options = prop != nullptr ? prop->Find("enum") : nullptr;
  const legacycodec::List* list = options != nullptr ? options->AsList() : nullptr;
  if (list == nullptr || list->empty() || !std::all_of(list->begin(), list->end(), enumWord)) return false;
  return std::any_of(list->begin(), list->end(), [&](const legacycodec::Any& o) { return *o.AsString() == now; });
}

// A value written as a query ("sv=2021-06-08&ss=b&sig=…", a signed access string without its
// URL) one of whose parameters a secret's name names.
bool querySecret(std::string_view s) {
  if (s.find('=') == std::string_view::npos || s.find_first_of(" \t\n") != std::string_view::npos) return false;
  std::string_view rest = base::TrimSpace(s);
  if (rest.starts_with('?')) rest.remove_prefix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("&;");
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && secretLikeName(pair.substr(0, eq))) return true;
  }
  return false;
}

// A property the plugin's schema declares no secret ("secret": false): plain data.
bool declaredPlain(const hooks::plugin& p, std::string_view key) {
  const legacycodec::Object* prop = schemaProperty(p, key);
  if (prop == nullptr) return false;
  for (std::string_view flag : {"secret", "x-secret"}) {
    const legacycodec::Any* v = prop->Find(flag);
    if (v != nullptr && v->AsBool() != nullptr && !*v->AsBool()) return true;
  }
  return false;
}

// A value the secret table reads as a secret: a provider's token, an address's secrets, a signed
// query, at any depth.
bool secretByForm(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return base::HoldsSecret(*s) || base::MaskedAddress(*s) != *s || querySecret(*s);
  boost::json::value shown = value;
  maskSecretLike(shown);
  return shown != value;
}

// Whether a setting the plugin keeps is kept from a caller without a token. In clear stands
// only a number (but a PIN, a code or a key kept as one: "pin = 482193"), a switch, a word of the
// schema's enumeration, and a value the plugin declares plain data that neither the secret
// vocabulary (by its name, the manifest's secrets, the schema's write-only or password
// properties) nor the secret table (a provider's token, a webhook's URL, a URL's password or
// token, a signed query) names. What a plugin makes of any other text is its own. The one rule for what is shown masked; a move drops of it only the
// secrets (movedSecret).
bool keptSecret(const hooks::plugin& p, std::string_view key, const boost::json::value& value) {
  if (value.is_number()) return base::SecretNumberName(key) || pluginDeclaredSecret(p, key);
  if (value.is_bool() || value.is_null()) return false;
  const auto* s = value.if_string();
  if (s != nullptr && s->empty()) return false;
  if (s != nullptr && enumWordOf(p, key, *s)) return false;
  if (!declaredPlain(p, key) || declaredSecret(p, key)) return true;
  return secretByForm(value);
}

// Whether a kept setting is a secret a move drops: one its name, the plugin or its form calls one.
// An undeclared ordinary setting (a folder's name, a notebook, a host) is masked where it is shown
// and stays where the plugin goes.
bool movedSecret(const hooks::plugin& p, std::string_view key, const boost::json::value& value) {
  if (!keptSecret(p, key, value)) return false;
  return value.is_number() || declaredSecret(p, key) || secretByForm(value);
}

// A plugin's kept secrets masked where its record is shown; its other settings stand as they are.
void maskPluginSettings(boost::json::value& shown, const hooks::plugin& p) {
  boost::json::value* settings = shown.is_object() ? shown.as_object().if_contains("settings") : nullptr;
  if (settings == nullptr || !settings->is_object()) return;
  for (auto& [key, value] : settings->as_object()) {
    if (!keptSecret(p, key, value)) continue;
    if (value.is_number()) {
      value = kMaskedSecret;
    } else {
      maskAll(value);
    }
  }
}

// A setting value sent back as it was shown (masked): the stored value in its masks' place.
base::Status restoredSetting(const std::optional<std::string>& cfg, const std::string& name, std::string_view source,
                             std::string_view setting_in, bool shown_masked, std::string& raw) {
  auto v = base::ParseJSON(raw);
  if (!v) return base::OkStatus();  // the value's parser names what is wrong with it
  const std::string setting(base::TrimSpace(setting_in));
  std::optional<boost::json::value> stored;
  if (auto p = hooks::GetPlugin(cfg, name, source)) {
    // Only a kept secret was shown masked: a mask anywhere else stands for nothing stored.
    if (auto it = p->Settings.find(setting); it != p->Settings.end() && keptSecret(*p, setting, it->second)) {
      stored = it->second;
    }
  }
  // A number was shown as the mask whole: the mask sent back is the number unchanged.
  if (stored && stored->is_number() && v->is_string() && v->as_string() == kMaskedSecret) {
    raw = boost::json::serialize(*stored);
    return base::OkStatus();
  }
  MOLVEK_RETURN_IF_ERROR(restoreMaskedAll(*v, stored ? &*stored : nullptr,
                                          {.shown_masked = shown_masked, .place = "settings." + setting}));
  raw = boost::json::serialize(*v);
  return base::OkStatus();
}


// Whether the new value of a setting picks no destination: its name says no place (a port, a
// tenant, a region...), and the schema types it as a number or a switch and it is one, or
// offers it among an enumeration of words. What a plugin does with any other value (an id, a
// name) may be where its secrets go.
bool noDestination(const hooks::plugin& p, std::string_view key, const boost::json::value& now) {
  // A port, a tenant, an audience... says where, whatever its type.
  if (base::DestinationName(key)) return false;
  const legacycodec::Object* prop = schemaProperty(p, key);
  if (prop == nullptr) return false;
  if (const legacycodec::Any* type = prop->Find("type"); type != nullptr && type->AsString() != nullptr) {
    const std::string& t = *type->AsString();
    if ((t == "number" || t == "integer") && now.is_number()) return true;
    if (t == "boolean" && now.is_bool()) return true;
  }
  return now.is_string() && enumWordOf(p, key, now.as_string());
}

// A plugin's kept secrets go only where they were sent: a new value of a setting that may name
// where they go drops the plugin's stored kept secrets, before the new value is stored, unless
// the caller was shown them. A secret entered again in its own place (by its name or the
// plugin's declaration, never by how its value looks) is no new destination, unless it is an
// address. Their names go into `dropped`; the caller enters them again for the new destination.
base::Status droppedForNewDestination(const std::optional<std::string>& cfg, const std::string& name,
                                      std::string_view source, std::string_view setting_in, const std::string& raw,
                                      const legacycodec::Any& value, boost::json::array& dropped) {
  auto found = hooks::findPlugin(cfg, name, source);
  if (!found) return base::OkStatus();  // the setter names what is wrong
  auto now = base::ParseJSON(raw);
  if (!now) return base::OkStatus();
  const std::string setting(base::TrimSpace(setting_in));
  // Without a schema only a switch is stored, and a value the schema refuses never is: either
  // moves nothing, and the secrets stay.
  const auto& schema = found->Plugin.SettingsSchema;
  if (!schema || schema->AsObject() == nullptr || schema->AsObject()->empty() ||
      !hooks::validateSettingAgainstSchema(*schema, setting, value)) {
    return base::OkStatus();
  }
  const auto& settings = found->Plugin.Settings;
  const auto was = settings.find(setting);
  const boost::json::value* old = was != settings.end() ? &was->second : nullptr;
  if (old != nullptr && *old == *now) return base::OkStatus();
  // A switch turned names no destination.
  if (now->is_bool() && (old == nullptr || old->is_bool())) return base::OkStatus();
  if (noDestination(found->Plugin, setting, *now)) return base::OkStatus();
  const auto address = [](const boost::json::value* v) { return v != nullptr && v->is_string() && base::AddressLike(v->as_string()); };
  if (declaredSecret(found->Plugin, setting) && !address(old) && !address(&*now)) return base::OkStatus();
  std::vector<std::string> secrets;
  for (const auto& [key, value] : settings) {
    if (key != setting && movedSecret(found->Plugin, key, value) && !(value.is_string() && value.as_string().empty()) &&
        !value.is_null()) {
      secrets.push_back(key);
    }
  }
  if (secrets.empty()) return base::OkStatus();
  MOLVEK_RETURN_IF_ERROR(hooks::mutatePluginState(cfg, hooks::pluginStateKey(found->Source, found->Name),
                                                  [&](config::HookStateConfig& s) {
                                                    for (const std::string& key : secrets) s.Settings.erase(key);
                                                  }));
  for (const std::string& key : secrets) dropped.emplace_back(key);
  return base::OkStatus();
}

void writePlugin(base::ResponseWriter& w, const base::Result<hooks::plugin>& p, bool mask) {
  if (!p) return writePluginError(w, p.error());
  boost::json::object out;
  out["plugin"] = jsonValue(*p);
  if (mask) maskPluginSettings(out["plugin"], *p);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

// The trimmed {name}; nothing once 400 "missing plugin name" was answered.
std::optional<std::string> pluginName(base::ResponseWriter& w, const base::ServerRequest& r) {
  const std::string_view name = base::TrimSpace(r.PathValue("name"));
  if (name.empty()) {
    writeErrorJSON(w, 400, "invalid_request", "missing plugin name");
    return std::nullopt;
  }
  return std::string(name);
}

void handleListPlugins(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  const hooks::pluginList list = hooks::ListPlugins(*cfg);
  boost::json::value out = jsonValue(list);
  if (boost::json::value* plugins = mask ? out.as_object().if_contains("plugins") : nullptr; plugins && plugins->is_array()) {
    for (std::size_t i = 0; i < plugins->as_array().size() && i < list.Plugins.size(); ++i) {
      maskPluginSettings(plugins->as_array()[i], list.Plugins[i]);
    }
  }
  writeJSON(w, 200, out);
}

void handleGetPlugin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = pluginName(w, r);
  if (!name) return;
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  writePlugin(w, hooks::GetPlugin(*cfg, *name, queryValue(r, "source")), mask);
}

void handleUpdatePlugin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = pluginName(w, r);
  if (!name) return;
  updatePluginRequest body;
  if (!readCutJSONBody(w, r, kPluginBodyLimit, body)) return;
  if (!body.enabled) return writeErrorJSON(w, 400, "invalid_request", "enabled must be a boolean");
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  writePlugin(w, hooks::SetPluginEnabled(*cfg, *name, body.source, *body.enabled), mask);
}

void handleTrustPlugin(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = pluginName(w, r);
  if (!name) return;
  trustPluginRequest body;
  if (!readCutJSONBody(w, r, kPluginBodyLimit, body)) return;
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  writePlugin(w, hooks::TrustPlugin(*cfg, *name, body.source, body.current_hash), mask);
}

void handleUpdatePluginSetting(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = pluginName(w, r);
  if (!name) return;
  updatePluginSettingRequest body;
  if (!readCutJSONBody(w, r, kPluginBodyLimit, body)) return;
  std::string raw(base::TrimSpace(body.value.view()));
  if (raw.empty() || raw == "null") return writeErrorJSON(w, 400, "invalid_request", "missing value");
  auto cfg = resolvePluginsConfigPath(w, eng, r);
  if (!cfg) return;
  if (raw.find(kMaskedSecret) != std::string::npos) {
    if (auto st = restoredSetting(*cfg, *name, body.source, body.setting, mask, raw); !st) {
      return writeErrorJSON(w, 400, "invalid_request", st.error().Message());
    }
  }
  // Numbers stay the text they were written as: a setting of 1e400 is stored as written.
  auto value = legacycodec::Parse(raw);
  if (!value) return writeErrorJSON(w, 400, "invalid_request", "invalid value: " + value.error().Message());
  boost::json::array dropped;
  if (mask) {
    auto st = droppedForNewDestination(*cfg, *name, body.source, body.setting, raw, *value, dropped);
    if (!st) return writePluginError(w, st.error());
  }
  auto updated = hooks::SetPluginSettingValue(*cfg, *name, body.source, body.action, body.setting, *value);
  if (!updated || dropped.empty()) return writePlugin(w, updated, mask);
  boost::json::object out;
  out["plugin"] = jsonValue(*updated);
  maskPluginSettings(out["plugin"], *updated);
  out["dropped_secrets"] = std::move(dropped);
  writeJSON(w, 200, boost::json::value(std::move(out)));
}

}  // namespace

void Server::registerPluginsRoutes() {
  mountMasked("GET /v1/plugins", handleListPlugins);
  mountMasked("GET /v1/plugins/{name}", handleGetPlugin);
  mountMasked("PATCH /v1/plugins/{name}", handleUpdatePlugin);
  mountMasked("POST /v1/plugins/{name}/trust", handleTrustPlugin);
  mountMasked("PATCH /v1/plugins/{name}/settings", handleUpdatePluginSetting);
}

}  // namespace molvek::transport::httpserver
