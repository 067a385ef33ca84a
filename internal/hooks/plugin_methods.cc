/*
 * Answers the plugins. methods and offers the same operations as service functions, which differ
 * in how they read input and report failure. In both, a change discovers the plugins afresh, finds
 * the one named, checks the request against it and then writes one state entry through
 * mutatePluginState, under the key from pluginStateKey. The methods take names as sent and answer
 * with protocol error codes; the service functions trim their input, wrap refusals in an error
 * kind and return the plugin as read again after the write. A rule changed in one form usually has
 * a twin in the other.
 */
#include <utility>

#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/hooks/methods.h"
#include "internal/hooks/settings.h"

namespace molvek::hooks {
namespace {

namespace lc = legacycodec;

// Success reply of plugins.resolve-action. The hash goes along so that the client can tell which
// state of the plugin the action came from.
struct resolveActionReply {
  pluginAction action;
  std::optional<std::string> current_hash;
  bool enabled = true;
};
// A type of its own, so that the reply for a disabled plugin is just {"enabled":false}, with no
// empty action in it.
struct disabledReply {
  bool enabled = false;
};
struct pluginEnabledReply {
  bool enabled = false;
  std::string name;
  bool ok = true;
};
struct pluginTrustReply {
  std::string name;
  bool ok = true;
  std::string trusted_hash;
};
struct pluginSettingReply {
  std::string name;
  bool ok = true;
  std::string setting;
  // Any JSON type that the schema check lets through, or a boolean for a plugin without a schema.
  boost::json::value value;
};

}  // namespace
}  // namespace molvek::hooks

// A specialization of a molvek::base template cannot be written inside molvek::hooks, which is why
// that namespace is closed above and reopened below. The macro is variadic because the field list
// contains commas, and the alias T lets the fields be written without the type's name.
#define MOLVEK_HOOKS_REPLY(Type, ...)                               \
  template <>                                                       \
  struct molvek::base::JsonFields<molvek::hooks::Type> {            \
    using T = molvek::hooks::Type;                                  \
    static constexpr std::string_view kName = "hooks." #Type;       \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);   \
  }
using molvek::base::JsonField;
// The order of the fields here is the order in the JSON text, whatever the order in the struct. It
// is alphabetical, and the tests compare replies as exact text.
MOLVEK_HOOKS_REPLY(resolveActionReply, JsonField("action", &T::action), JsonField("current_hash", &T::current_hash),
                   JsonField("enabled", &T::enabled));
MOLVEK_HOOKS_REPLY(disabledReply, JsonField("enabled", &T::enabled));
MOLVEK_HOOKS_REPLY(pluginEnabledReply, JsonField("enabled", &T::enabled), JsonField("name", &T::name),
                   JsonField("ok", &T::ok));
MOLVEK_HOOKS_REPLY(pluginTrustReply, JsonField("name", &T::name), JsonField("ok", &T::ok),
                   JsonField("trusted_hash", &T::trusted_hash));
MOLVEK_HOOKS_REPLY(pluginSettingReply, JsonField("name", &T::name), JsonField("ok", &T::ok),
                   JsonField("setting", &T::setting), JsonField("value", &T::value));
#undef MOLVEK_HOOKS_REPLY

namespace molvek::hooks {

// A static inside the function is built on first use, and the language makes that safe across
// threads. The kinds can therefore be used even while other static objects are still being set up.
const base::Error& ErrPluginNotFound() {
  static const base::Error e("plugin not found");
  return e;
}
const base::Error& ErrPluginInvalidInput() {
  static const base::Error e("invalid plugin input");
  return e;
}
const base::Error& ErrPluginConflict() {
  static const base::Error e("plugin conflict");
  return e;
}

namespace {

// Two errors "a" and "b" give "a; b". Callers test for an empty list first, as that would give an
// empty message.
std::string joined(const std::vector<std::string>& errors) { return base::JoinStrings(errors, "; "); }

// Whether a desktop-notification action may take this setting.
bool notificationSetting(const pluginAction& action, std::string_view setting) {
  // An action of another kind has no Notification part and takes neither setting.
  return action.Notification && (setting == "system_notification" || setting == "sound");
}

// Decides which rules a setting change follows. A schema that is absent, is not an object or is an
// empty object counts as none, and the plugin then falls under the boolean settings of built-in
// ones.
bool hasSchema(const plugin& p) {
  return p.SettingsSchema && p.SettingsSchema->AsObject() && !p.SettingsSchema->AsObject()->empty();
}

// Name and source must both match exactly. The pointer leads into the list, so the list has to
// outlive it; callers copy the plugin out before their list goes away.
const plugin* findIn(const pluginList& list, std::string_view name, std::string_view source) {
  for (const plugin& p : list.Plugins) {
    if (p.Name == name && p.Source == source) return &p;
  }
  return nullptr;
}

}  // namespace

// The callback gets the entry for the key, created empty when missing, and changes just the fields
// it means to. Nothing is pruned here, unlike for hooks: an entry may rightly hold settings alone,
// as for a built-in plugin whose sound was switched off.
base::Status mutatePluginState(const std::optional<std::string>& config_path, const std::string& state_key,
                               const std::function<void(config::HookStateConfig&)>& change) {
  const config::Store store(config_path ? *config_path : config::DefaultConfigPath());
  base::Result<config::AppConfig> updated =
      store.Update([&](config::AppConfig& cfg) { change(cfg.Plugins.State[state_key]); });
  if (!updated) return base::Unexpected(updated.error());
  return base::OkStatus();
}

std::pair<std::optional<foundPlugin>, std::optional<lookupErr>> lookupPlugin(const lc::Object& params) {
  pluginDiscovery d = discoverPluginsWithOptions(configPathParam(params), 0, false);
  const std::string* name = stringParam(params, "name");
  // The name is checked as sent, so " notes" is refused here although findPlugin would trim it.
  if (name == nullptr || !validPluginName(*name)) return {std::nullopt, lookupErr{-2, "missing or invalid plugin name"}};
  const std::string* given = stringParam(params, "source");
  // A source of another type counts as absent and means "user". There is no fallback to built-in
  // plugins: "notification" without a source is not found.
  const std::string source = given ? *given : "user";
  if (source != "user" && source != "builtin") return {std::nullopt, lookupErr{-2, "invalid plugin source"}};
  // A match is returned even if the discovery had errors, so one broken plugin does not block work
  // on the others. The errors matter just when nothing matched, since they may be the reason, and
  // then the code is -3 instead of -2.
  if (const plugin* p = findIn(d.list, *name, source)) return {foundPlugin{*p, *name, source}, std::nullopt};
  if (!d.list.Errors.empty()) return {std::nullopt, lookupErr{-3, joined(d.list.Errors)}};
  return {std::nullopt, lookupErr{-2, "plugin not found"}};
}

protocol::Response handlePlugins(const protocol::Request& req, const std::optional<lc::Object>& params_in) {
  // Missing parameters become an empty object: plugins.list works without any, and the other
  // methods then fail on the missing name.
  const lc::Object params = params_in.value_or(lc::Object{});
  const std::optional<std::string> config_path = configPathParam(params);
  auto refuse = [&req](std::string message) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
  };
  if (req.Method == "plugins.list") {
    return protocol::OKResponse(req.ID, discoverPluginsWithOptions(config_path, 0, false).list);
  }
  // From here on a valid plugin is required, so a bad name or source is reported ahead of faults
  // in the method's own parameters.
  auto [found, err] = lookupPlugin(params);
  if (err) return protocol::ErrorResponse(req.ID, err->code, err->msg);
  // A reference into found, which lives until the function returns; the branches below rely on
  // that.
  const plugin& p = found->Plugin;
  const std::string key = pluginStateKey(found->Source, found->Name);
  // Returns nothing on success and the finished error reply on failure, so each branch can write
  // and leave in one statement.
  auto write = [&](const std::function<void(config::HookStateConfig&)>& change) -> std::optional<protocol::Response> {
    if (auto st = mutatePluginState(config_path, key, change); !st) {
      return protocol::ErrorResponse(req.ID, protocol::ErrInternal, st.error().Message());
    }
    return std::nullopt;
  };

  if (req.Method == "plugins.resolve-action") {
    // The order of these checks decides the answer. A broken plugin reports its errors even when
    // disabled, a disabled one is a normal reply and not an error, and an unknown action shows up
    // only once the plugin is enabled and trusted.
    if (!p.Errors.empty()) return refuse(joined(p.Errors));
    if (!p.Enabled) return protocol::OKResponse(req.ID, disabledReply{});
    if (!p.EffectiveEnabled) return refuse("plugin is not trusted");
    const std::string* action = stringParam(params, "action");
    // An absent action takes the same path as an unknown one.
    auto it = action ? p.Actions.find(*action) : p.Actions.end();
    if (it == p.Actions.end()) return refuse("plugin action not found");
    return protocol::OKResponse(req.ID, resolveActionReply{.action = it->second, .current_hash = p.CurrentHash});
  }
  if (req.Method == "plugins.set-enabled") {
    const lc::Any* raw = params.Find("enabled");
    // It must be a JSON boolean; the string "true" is refused as missing.
    if (raw == nullptr || raw->AsBool() == nullptr) return refuse("missing params.enabled");
    const bool enabled = *raw->AsBool();
    if (!enabled && p.Activation == "always-on") return refuse("always-on builtin plugin cannot be disabled");
    // Errors block enabling but not disabling, so a plugin that broke after it was enabled can
    // still be switched off.
    if (enabled && !p.Errors.empty()) return refuse(joined(p.Errors));
    if (auto failed = write([enabled](config::HookStateConfig& s) { s.Enabled = enabled; })) return *failed;
    return protocol::OKResponse(req.ID, pluginEnabledReply{.enabled = enabled, .name = found->Name});
  }
  if (req.Method == "plugins.trust") {
    const std::string* hash = stringParam(params, "current_hash");
    if (hash == nullptr) return refuse("missing params.current_hash");
    // The client has to send the hash it was shown. If the files were edited since, the hashes
    // differ and the user must look again before trusting. The hash is compared untrimmed here.
    if (!p.Errors.empty() || !p.CurrentHash || *p.CurrentHash != *hash) {
      return refuse("plugin configuration changed or is invalid; refresh before trusting");
    }
    // The hash that was checked is stored, not one computed anew. An edit that lands after the
    // check therefore leaves the plugin modified instead of trusted.
    if (auto failed = write([&hash](config::HookStateConfig& s) { s.TrustedHash = *hash; })) return *failed;
    return protocol::OKResponse(req.ID, pluginTrustReply{.name = found->Name, .trusted_hash = *hash});
  }
  if (req.Method == "plugins.set-setting") {
    const std::string* setting = stringParam(params, "setting");
    // Null here means the member is absent. A JSON null is present, passes this test and is
    // refused by the schema check with its own message.
    const lc::Any* raw = params.Find("value");
    boost::json::value stored;
    if (hasSchema(p)) {
      // Trimming serves the test for blanks; the name goes on to the schema and into the file as
      // sent.
      if (setting == nullptr || base::TrimSpace(*setting).empty()) return refuse("missing params.setting");
      if (raw == nullptr) return refuse("missing params.value");
      base::Result<boost::json::value> v = validateSettingAgainstSchema(*p.SettingsSchema, *setting, *raw);
      if (!v) return refuse(v.error().Message());
      // What the schema check returned is stored and echoed, not the raw parameter.
      stored = std::move(*v);
    } else {
      if (found->Source != "builtin") return refuse("plugin settings are only supported for builtin plugins");
      if (setting == nullptr) return refuse("missing params.setting");
      if (raw == nullptr || raw->AsBool() == nullptr) return refuse("missing params.value");
      const std::string* action = stringParam(params, "action");
      // Without an action the one named "notify" is used. The action serves to check the setting;
      // it is not part of what is stored.
      auto it = p.Actions.find(action ? *action : std::string("notify"));
      if (it == p.Actions.end()) return refuse("plugin action not found");
      if (!notificationSetting(it->second, *setting)) return refuse("plugin setting is not supported");
      stored = *raw->AsBool();
    }
    // The setting is known to be non-null here, as both branches refuse a missing one. Settings
    // sit in the plugin's entry by name alone, so the same setting on two actions would share one
    // value.
    if (auto failed = write([&](config::HookStateConfig& s) { s.Settings[*setting] = stored; })) return *failed;
    return protocol::OKResponse(req.ID, pluginSettingReply{.name = found->Name, .setting = *setting, .value = stored});
  }
  // Reached only after the lookup has found a plugin; otherwise its error is the answer.
  return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod, "unknown hooks method: " + req.Method);
}

pluginList ListPlugins(const std::optional<std::string>& config_path) {
  return discoverPluginsWithOptions(config_path, 0, false).list;
}

base::Result<std::string> resolvePluginSource(std::string_view source_in) {
  const std::string_view source = base::TrimSpace(source_in);
  // A blank source gives "user" here; the further fallback to built-in plugins belongs to
  // findPlugin, which still sees the original text.
  if (source.empty()) return std::string("user");
  if (source == "user" || source == "builtin") return std::string(source);
  return base::Unexpected(base::Errorf("%w: invalid plugin source %q", ErrPluginInvalidInput(), source));
}

base::Result<foundPlugin> findPlugin(const std::optional<std::string>& config_path, std::string_view name_in,
                                     std::string_view source_in) {
  const std::string name(base::TrimSpace(name_in));
  if (!validPluginName(name)) {
    return base::Unexpected(base::Errorf("%w: missing or invalid plugin name", ErrPluginInvalidInput()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string source, resolvePluginSource(source_in));
  pluginList list = ListPlugins(config_path);
  if (const plugin* p = findIn(list, name, source)) return foundPlugin{*p, name, source};
  // The resolved source can no longer show whether "user" was asked for or assumed, so the
  // original text is tested again. With no source, a user plugin hides a built-in one of the same
  // name; an explicit "user" does not fall back.
  if (base::TrimSpace(source_in).empty()) {
    if (const plugin* p = findIn(list, name, "builtin")) return foundPlugin{*p, name, "builtin"};
  }
  // This error wraps none of the three kinds, so a caller testing for them does not mistake a
  // failed discovery for a plugin that does not exist.
  if (!list.Errors.empty()) return base::Unexpected(joined(list.Errors));
  return base::Unexpected(base::Errorf("%w: %s", ErrPluginNotFound(), name));
}

base::Result<plugin> GetPlugin(const std::optional<std::string>& config_path, std::string_view name,
                               std::string_view source) {
  MOLVEK_ASSIGN_OR_RETURN(foundPlugin f, findPlugin(config_path, name, source));
  // The move is needed because a member of a local variable is copied on return unless told
  // otherwise.
  return std::move(f.Plugin);
}

base::Result<plugin> SetPluginEnabled(const std::optional<std::string>& config_path, std::string_view name,
                                      std::string_view source, bool enabled) {
  MOLVEK_ASSIGN_OR_RETURN(foundPlugin f, findPlugin(config_path, name, source));
  // Only switching off is refused; enabling such a plugin passes and writes the flag.
  if (!enabled && f.Plugin.Activation == "always-on") {
    return base::Unexpected(base::Errorf("%w: always-on builtin plugin cannot be disabled", ErrPluginConflict()));
  }
  if (enabled && !f.Plugin.Errors.empty()) {
    return base::Unexpected(base::Errorf("%w: %s", ErrPluginInvalidInput(), joined(f.Plugin.Errors)));
  }
  MOLVEK_RETURN_IF_ERROR(mutatePluginState(config_path, pluginStateKey(f.Source, f.Name),
                                           [enabled](config::HookStateConfig& s) { s.Enabled = enabled; }));
  // Uses the resolved name and source, so a blank source that ended at a built-in plugin leads
  // back to the same one. The new discovery gives the caller the state after the write.
  return GetPlugin(config_path, f.Name, f.Source);
}

base::Result<plugin> TrustPlugin(const std::optional<std::string>& config_path, std::string_view name,
                                 std::string_view source, std::string_view hash_in) {
  const std::string hash(base::TrimSpace(hash_in));
  // Checked before the lookup, so a blank hash is reported even for a plugin that does not exist.
  if (hash.empty()) return base::Unexpected(base::Errorf("%w: missing current_hash", ErrPluginInvalidInput()));
  MOLVEK_ASSIGN_OR_RETURN(foundPlugin f, findPlugin(config_path, name, source));
  // A mismatch is a conflict and not bad input: the same request would have been valid before the
  // files changed.
  if (!f.Plugin.Errors.empty() || !f.Plugin.CurrentHash || *f.Plugin.CurrentHash != hash) {
    return base::Unexpected(
        base::Errorf("%w: plugin configuration changed or is invalid; refresh before trusting", ErrPluginConflict()));
  }
  MOLVEK_RETURN_IF_ERROR(mutatePluginState(config_path, pluginStateKey(f.Source, f.Name),
                                           [&hash](config::HookStateConfig& s) { s.TrustedHash = hash; }));
  return GetPlugin(config_path, f.Name, f.Source);
}

base::Result<plugin> SetPluginSettingValue(const std::optional<std::string>& config_path, std::string_view name,
                                           std::string_view source, std::string_view action_name,
                                           std::string_view setting_in, const lc::Any& value) {
  MOLVEK_ASSIGN_OR_RETURN(foundPlugin f, findPlugin(config_path, name, source));
  // The trimmed name is what gets checked and stored, so " sound " and "sound" are one setting
  // here, unlike in the method form.
  const std::string setting(base::TrimSpace(setting_in));
  if (setting.empty()) return base::Unexpected(base::Errorf("%w: missing setting", ErrPluginInvalidInput()));
  boost::json::value stored;
  if (hasSchema(f.Plugin)) {
    base::Result<boost::json::value> v = validateSettingAgainstSchema(*f.Plugin.SettingsSchema, setting, value);
    // The message of the schema check is kept as text, with the input kind in front of it.
    if (!v) return base::Unexpected(base::Errorf("%w: %s", ErrPluginInvalidInput(), v.error().Message()));
    stored = std::move(*v);
  } else {
    if (f.Source != "builtin") {
      return base::Unexpected(
          base::Errorf("%w: plugin settings are only supported for builtin plugins", ErrPluginInvalidInput()));
    }
    if (!value.AsBool()) return base::Unexpected(base::Errorf("%w: value must be a boolean", ErrPluginInvalidInput()));
    std::string action(base::TrimSpace(action_name));
    // Blank after trimming counts as not given.
    if (action.empty()) action = "notify";
    auto it = f.Plugin.Actions.find(action);
    if (it == f.Plugin.Actions.end()) {
      // Not found rather than bad input, although the plugin itself exists; the text tells the two
      // cases apart.
      return base::Unexpected(base::Errorf("%w: plugin action not found", ErrPluginNotFound()));
    }
    if (!notificationSetting(it->second, setting)) {
      return base::Unexpected(base::Errorf("%w: plugin setting is not supported", ErrPluginInvalidInput()));
    }
    stored = *value.AsBool();
  }
  // Capturing by reference works because the update has finished, callback included, by the time
  // this call returns.
  MOLVEK_RETURN_IF_ERROR(mutatePluginState(config_path, pluginStateKey(f.Source, f.Name),
                                           [&](config::HookStateConfig& s) { s.Settings[setting] = stored; }));
  return GetPlugin(config_path, f.Name, f.Source);
}

}  // namespace molvek::hooks
