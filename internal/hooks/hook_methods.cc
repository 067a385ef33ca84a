#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/hooks/hooks_file.h"
#include "internal/hooks/methods.h"

namespace molvek::hooks {

namespace lc = legacycodec;

const base::Error& ErrHookInvalidInput() {
  static const base::Error e("invalid hook request");
  return e;
}

std::optional<lc::Object> requestParams(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return std::nullopt;
  if (std::optional<lc::Object> obj = lc::ParseObject(text)) return obj;
  return lc::Object{};
}

const std::string* stringParam(const lc::Object& params, std::string_view key) {
  const lc::Any* v = params.Find(key);
  return v ? v->AsString() : nullptr;
}

std::optional<std::string> configPathParam(const lc::Object& params) {
  const std::string* p = stringParam(params, "config_path");
  return p ? std::optional<std::string>(*p) : std::nullopt;
}

namespace {

protocol::Response refuse(const protocol::Request& req, std::string message) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
}

// The method forms: checks in order, the key and the hash as received.
template <class Value, class Apply, class Reply>
protocol::Response cmdChange(const protocol::Request& req, const std::optional<lc::Object>& params,
                             std::string_view value_key, const Value* (lc::Any::*as)() const, Apply apply,
                             Reply reply) {
  if (!params) return refuse(req, "missing params");
  const std::string* key = stringParam(*params, "key");
  if (key == nullptr) return refuse(req, "missing params.key");
  const lc::Any* raw = params->Find(value_key);
  const Value* value = raw ? (raw->*as)() : nullptr;
  if (value == nullptr) return refuse(req, "missing params." + std::string(value_key));
  if (key->starts_with("plugin:")) return refuse(req, "manage plugin hooks through plugins RPCs");
  const Value v = *value;
  if (auto st = mutateHookState(configPathParam(*params), *key, [&](config::HookStateConfig& s) { apply(s, v); });
      !st) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, st.error().Message());
  }
  return protocol::OKResponse(req.ID, reply(*key, v));
}

protocol::Response cmdSetEnabled(const protocol::Request& req, const std::optional<lc::Object>& params) {
  return cmdChange<bool>(
      req, params, "enabled", &lc::Any::AsBool, [](config::HookStateConfig& s, const bool& v) { s.Enabled = v; },
      [](const std::string& key, const bool& v) { return HookEnabledReply{.enabled = v, .key = key}; });
}

protocol::Response cmdTrust(const protocol::Request& req, const std::optional<lc::Object>& params) {
  return cmdChange<std::string>(
      req, params, "current_hash", &lc::Any::AsString,
      [](config::HookStateConfig& s, const std::string& v) { s.TrustedHash = v; },
      [](const std::string& key, const std::string& v) { return HookTrustReply{.key = key, .trusted_hash = v}; });
}

}  // namespace

protocol::Response Handle(const base::Context&, const protocol::Request& req) {
  const std::optional<lc::Object> params = requestParams(req.Params.view());
  const std::string& m = req.Method;
  if (m == "hooks.list") {
    const lc::Object none;
    const lc::Object& p = params ? *params : none;
    const std::string* cwd = stringParam(p, "cwd");
    return protocol::OKResponse(req.ID,
                                discoverHooks(configPathParam(p), cwd ? std::optional<std::string>(*cwd) : std::nullopt));
  }
  if (m == "hooks.set-enabled") return cmdSetEnabled(req, params);
  if (m == "hooks.trust") return cmdTrust(req, params);
  if (m.starts_with("plugins.")) {
    for (std::string_view name : Methods) {
      if (m == name) return handlePlugins(req, params);
    }
  }
  return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod, "unknown hooks method: " + m);
}

base::Status mutateHookState(const std::optional<std::string>& config_path, const std::string& key,
                             const std::function<void(config::HookStateConfig&)>& change) {
  const config::Store store(config_path ? *config_path : config::DefaultConfigPath());
  base::Result<config::AppConfig> updated = store.Update([&](config::AppConfig& cfg) {
    std::map<std::string, config::HookStateConfig>& state = cfg.Hooks.State;
    change(state[key]);
    std::erase_if(state, [](const auto& entry) { return !entry.second.Enabled && !entry.second.TrustedHash; });
  });
  if (!updated) return base::Unexpected(base::Errorf("failed to update config: %w", updated.error()));
  return base::OkStatus();
}

namespace {

base::Status refuseHookKey(std::string_view key) {
  if (key.empty()) return base::Unexpected(base::Errorf("%w: missing key", ErrHookInvalidInput()));
  if (key.starts_with("plugin:")) {
    return base::Unexpected(base::Errorf("%w: manage plugin hooks through plugins API", ErrHookInvalidInput()));
  }
  return base::OkStatus();
}

}  // namespace

base::Status SetHookEnabled(const std::optional<std::string>& config_path, std::string_view key_in, bool enabled) {
  const std::string key(base::TrimSpace(key_in));
  MOLVEK_RETURN_IF_ERROR(refuseHookKey(key));
  return mutateHookState(config_path, key, [enabled](config::HookStateConfig& s) { s.Enabled = enabled; });
}

base::Status TrustHook(const std::optional<std::string>& config_path, std::string_view key_in,
                       std::string_view hash_in) {
  const std::string key(base::TrimSpace(key_in));
  const std::string hash(base::TrimSpace(hash_in));
  if (key.empty()) return base::Unexpected(base::Errorf("%w: missing key", ErrHookInvalidInput()));
  if (hash.empty()) return base::Unexpected(base::Errorf("%w: missing current_hash", ErrHookInvalidInput()));
  MOLVEK_RETURN_IF_ERROR(refuseHookKey(key));
  return mutateHookState(config_path, key, [&hash](config::HookStateConfig& s) { s.TrustedHash = hash; });
}

}  // namespace molvek::hooks
