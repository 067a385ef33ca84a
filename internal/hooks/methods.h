// The hooks. and plugins. request methods and the service functions behind the HTTP hook and
// plugin routes. Every change of hook or plugin state is one locked read-modify-write of the
// configuration file through the configuration store.
//
//   protocol::Response r = Handle(ctx, req);                     // hooks.list, plugins.trust, ...
//   base::Status st = SetHookEnabled(path, " key ", false);       // Is(st.error(), ErrHookInvalidInput())
//   base::Result<plugin> p = TrustPlugin(path, "notes", "", hash);
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/hooks/builtin_plugins.h"
#include "internal/hooks/plugins.h"
#include "internal/legacycodec/value.h"
#include "internal/protocol/envelope.h"

namespace molvek::hooks {

// The names Handle serves, in registration order.
inline constexpr std::array<std::string_view, 8> Methods = {
    "hooks.list",        "hooks.set-enabled",    "hooks.trust",  "plugins.list", "plugins.set-enabled",
    "plugins.set-setting", "plugins.trust", "plugins.resolve-action"};

// The context is not used.
protocol::Response Handle(const base::Context& ctx, const protocol::Request& req);

// Trimmed raw parameters: none for empty text or null, the object when they parse as one,
// otherwise an empty object.
std::optional<legacycodec::Object> requestParams(std::string_view raw);
// A member that is a string, else none (another type counts as absent).
const std::string* stringParam(const legacycodec::Object& params, std::string_view key);
std::optional<std::string> configPathParam(const legacycodec::Object& params);

const base::Error& ErrHookInvalidInput();
// The answers of a hook change, the same for the methods and the HTTP routes.
struct HookEnabledReply {
  bool enabled = false;
  std::string key;
  bool ok = true;
};
struct HookTrustReply {
  std::string key;
  bool ok = true;
  std::string trusted_hash;
};
// One update of the hook's entry (created when missing); entries with neither an enabled flag
// nor a trusted hash are pruned with it. "failed to update config: %w" when it fails.
base::Status mutateHookState(const std::optional<std::string>& config_path, const std::string& key,
                             const std::function<void(config::HookStateConfig&)>& change);
// The HTTP forms: key and hash trimmed, blanks and plugin: keys refused (ErrHookInvalidInput).
base::Status SetHookEnabled(const std::optional<std::string>& config_path, std::string_view key, bool enabled);
base::Status TrustHook(const std::optional<std::string>& config_path, std::string_view key,
                       std::string_view current_hash);

// Error kinds of the plugin service functions.
const base::Error& ErrPluginNotFound();
const base::Error& ErrPluginInvalidInput();
const base::Error& ErrPluginConflict();

struct foundPlugin {
  plugin Plugin;
  std::string Name;
  std::string Source;
};

// The plugin that the method parameters name (name untrimmed, source "user" by default), from
// a fresh discovery; exactly one of the two is set.
std::pair<std::optional<foundPlugin>, std::optional<lookupErr>> lookupPlugin(const legacycodec::Object& params);

protocol::Response handlePlugins(const protocol::Request& req, const std::optional<legacycodec::Object>& params);

pluginList ListPlugins(const std::optional<std::string>& config_path);
base::Result<std::string> resolvePluginSource(std::string_view source);
base::Result<foundPlugin> findPlugin(const std::optional<std::string>& config_path, std::string_view name,
                                     std::string_view source);
base::Result<plugin> GetPlugin(const std::optional<std::string>& config_path, std::string_view name,
                               std::string_view source);
base::Status mutatePluginState(const std::optional<std::string>& config_path, const std::string& state_key,
                               const std::function<void(config::HookStateConfig&)>& change);
base::Result<plugin> SetPluginEnabled(const std::optional<std::string>& config_path, std::string_view name,
                                      std::string_view source, bool enabled);
base::Result<plugin> TrustPlugin(const std::optional<std::string>& config_path, std::string_view name,
                                 std::string_view source, std::string_view current_hash);
base::Result<plugin> SetPluginSettingValue(const std::optional<std::string>& config_path, std::string_view name,
                                           std::string_view source, std::string_view action_name,
                                           std::string_view setting, const legacycodec::Any& value);

}  // namespace molvek::hooks

template <>
struct molvek::base::JsonFields<molvek::hooks::HookEnabledReply> {
  using T = molvek::hooks::HookEnabledReply;
  static constexpr std::string_view kName = "hooks.HookEnabledReply";
  static constexpr auto kFields =
      std::make_tuple(JsonField("enabled", &T::enabled), JsonField("key", &T::key), JsonField("ok", &T::ok));
};
template <>
struct molvek::base::JsonFields<molvek::hooks::HookTrustReply> {
  using T = molvek::hooks::HookTrustReply;
  static constexpr std::string_view kName = "hooks.HookTrustReply";
  static constexpr auto kFields =
      std::make_tuple(JsonField("key", &T::key), JsonField("ok", &T::ok), JsonField("trusted_hash", &T::trusted_hash));
};
