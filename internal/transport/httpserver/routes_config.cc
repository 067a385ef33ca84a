// The configuration routes: config.toml read, merged, recovered and its named settings
// (language, chat modes, skills root, provider, MCP servers and checks, channels), and the
// desktop preferences (patch, first import, sandbox, personal-data protection, workspaces).
// Each request makes its own store and reads the file afresh; nothing is cached here.
#include "internal/transport/httpserver/routes_config.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/manager.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/config/channels.h"
#include "internal/config/operations.h"
#include "internal/config/prefs_store.h"
#include "internal/config/resolvers.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"
#include "internal/mcp/oauth_store.h"
#include "internal/transport/httpserver/config_secrets.h"
#include "internal/tools/host_gate.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {
namespace {

// The absence of the hash has to stay visible after decoding, so it is optional:
// handleConfigRecoverInvalid refuses a request without it instead of comparing against some
// default.
struct recoveryBody {
  std::optional<std::string> expected_sha256;
};
// Both modes are optional because a request may change one and leave the other as stored.
// handleConfigChatPut refuses a body that names neither.
struct chatBody {
  std::optional<std::string> busy_send_mode;
  std::optional<std::string> channel_busy_mode;
};
struct skillsRootBody {
  std::optional<std::string> path;
};
struct mcpChecksBody {
  config::McpCheckResults results;
};
struct sessionProtectionBody {
  std::string session_id;
  // Kept as raw JSON because handleConfigPiiSessionOverridePut must tell a JSON null from a
  // protection object before it parses anything. The JSON member is called "override"; the
  // underscore exists in the C++ name alone.
  base::RawJSON override_;
};
struct workspaceGrantBody {
  std::string workspace;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;

// These records bind JSON member names to struct fields for base::FromJSON. The quoted names are
// what clients send, so changing one changes the protocol, while a field can be renamed freely if
// its pointer here follows.
MOLVEK_HTTP_RECORD(recoveryBody, JsonField("expected_sha256", &T::expected_sha256));
MOLVEK_HTTP_RECORD(chatBody, JsonField("busy_send_mode", &T::busy_send_mode),
                   JsonField("channel_busy_mode", &T::channel_busy_mode));
MOLVEK_HTTP_RECORD(skillsRootBody, JsonField("path", &T::path));
MOLVEK_HTTP_RECORD(mcpChecksBody, JsonField("results", &T::results));
MOLVEK_HTTP_RECORD(sessionProtectionBody, JsonField("session_id", &T::session_id),
                   JsonField("override", &T::override_));
MOLVEK_HTTP_RECORD(workspaceGrantBody, JsonField("workspace", &T::workspace));

namespace molvek::transport::httpserver {

using engine::Engine;

// Returns the body text, or nothing once a 400 was written, in which case the caller must return
// without writing again. A body over `limit` is not refused here: it comes back as "{", so the
// caller's own JSON check rejects it with that route's usual error code. With the language route,
// for example, an oversized body ends as CONFIG_INVALID_LANGUAGE.
std::optional<std::string> readBodyCutAt(base::ResponseWriter& w, base::ServerRequest& r, std::size_t limit) {
  auto body = r.Body(limit);
  if (!body) {
    // The bytes kept of a longer body are a JSON text cut short: "{" decodes as they would.
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) return std::string("{");
    writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    return std::nullopt;
  }
  // The copy gives the caller a string of its own, which handlers go on to parse and, in the merge
  // route, replace with the restored patch.
  return std::string(*body);
}

std::optional<std::string> readConfigBody(base::ResponseWriter& w, base::ServerRequest& r) {
  return readBodyCutAt(w, r, kConfigBodyLimit);
}

// Null means the 409 was already written, so callers return at once. The handlers call this before
// reading the body, so a stateless server answers 409 whatever was sent. The same answer is given
// when the engine has a data directory mode but hands out no preferences store.
config::DesktopPrefsStore* desktopPrefsOrError(base::ResponseWriter& w, const Engine& eng) {
  config::DesktopPrefsStore* p = eng.Mode() == engine::kModeStateless ? nullptr : eng.DesktopPrefs();
  if (p == nullptr) {
    writeErrorJSON(w, 409, "config_unavailable", "desktop config store is unavailable in stateless mode");
  }
  return p;
}

// Splits failures by the code that config::ValidateConfigWriteError derives: "config_error" is the
// server's own trouble and becomes 500, while every other code blames the input and becomes 400.
// Code and message go to the client unchanged.
void writeConfigValidationError(base::ResponseWriter& w, const base::Error& err) {
  auto [code, message] = config::ValidateConfigWriteError(err);
  writeErrorJSON(w, code == "config_error" ? 500 : 400, code, message);
}

namespace {

// Takes the object by value so that handlers can move their finished answer in. The status is
// fixed at 200, so errors have to go through the error writers and return before this call.
void writeObject(base::ResponseWriter& w, boost::json::object obj) { writeJSON(w, 200, boost::json::value(std::move(obj))); }

// A JSON object (not null, not anything else) of the body.
std::optional<boost::json::object> decodeObject(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// Builds a new store from the engine's data directory on every call. A handler that calls it twice
// therefore holds two separate stores on the same file.
config::Store storeOf(const Engine& eng) { return config::StoreForDataDir(eng.DataDir()); }

// The file as it is; nothing once a load error was answered. Never creates the file.
std::optional<config::LoadedConfig> loadForReading(base::ResponseWriter& w, const Engine& eng) {
  // A missing file is no error here: the result then has Exists false, and callers must look at
  // that flag before they use Config.
  auto loaded = storeOf(eng).LoadIfExists();
  if (!loaded) {
    writeConfigLoadError(w, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

// For failures of Store::Update and of saving check results, after the input was already accepted.
// That is why the status is a fixed 500 and not chosen by writeConfigValidationError.
void writeSaveError(base::ResponseWriter& w, const base::Error& err) {
  writeErrorJSON(w, 500, "config_save_error", err.Message());
}

// The patch text with the stored secrets in place of masks; the text unchanged when it holds
// none or is no JSON; an error naming the place of a mask that stands for no secret of its own
// item.
base::Result<std::string> withStoredSecrets(const std::string& text, const base::Result<std::string>& stored_json,
                                            const RestoreOptions& opts) {
  // A merge that names no mask may still move an item's kept secrets elsewhere.
  if (!opts.merge && text.find(kMaskedSecret) == std::string::npos) return text;
  auto v = base::ParseJSON(text);
  // Text that does not parse is passed on unchanged, so the JSON error is reported by the caller's
  // own check and not as a problem with masks.
  if (!v) return text;
  std::optional<boost::json::value> stored;
  // A failed or unparsable stored text leaves `stored` empty, and restoreMasked then gets a null
  // pointer: there is nothing a mask could be replaced from.
  if (stored_json) {
    if (auto parsed = base::ParseJSON(*stored_json)) stored = std::move(*parsed);
  }
  // For a merge this call also works as a check. A patch without any mask is still walked against
  // the stored value and can be refused here, even though its text is returned untouched below.
  MOLVEK_RETURN_IF_ERROR(restoreMasked(*v, stored ? &*stored : nullptr, opts));
  // Nothing was put in place: the text stays as written, numbers and all.
  if (text.find(kMaskedSecret) == std::string::npos) return text;
  auto out = base::ToJSON(*v);
  return out ? *out : text;
}

// The patch with its masks restored; nothing once 400 was answered. Answers that showed
// everything (`mask` false) masked nothing: a "********" that stands for no stored secret is
// the caller's own text.
std::optional<std::string> restoredPatch(base::ResponseWriter& w, const std::string& text,
                                         const base::Result<std::string>& stored_json, RestoreOptions opts) {
  // Turns an error from withStoredSecrets into a 400 that carries its message, which names the
  // place of the offending mask. Callers stop on an empty result, before anything is saved.
  auto restored = withStoredSecrets(text, stored_json, opts);
  if (!restored) {
    writeErrorJSON(w, 400, "invalid_request", restored.error().Message());
    return std::nullopt;
  }
  return std::move(*restored);
}

// A JSON text as an answer shows it: its secrets masked when any local process may ask.
template <class T>
boost::json::value shown(const T& value, bool mask) {
  // Masking works on the JSON tree built here, never on `value` itself, so the typed object a
  // handler still needs, such as the servers map after an update, keeps its real secrets.
  boost::json::value v = jsonValue(value);
  if (mask) maskSecretLike(v);
  return v;
}

// The stored configuration as the configuration routes show it.
base::Result<std::string> storedConfigJSON(const Engine& eng) {
  // The result goes straight into restoredPatch, which reads any error as "nothing stored". A
  // missing file is therefore turned into an error, and a load failure is not answered at this
  // point.
  auto loaded = storeOf(eng).LoadIfExists();
  if (!loaded) return base::Unexpected(loaded.error());
  if (!loaded->Exists) return base::Unexpected(base::Error("no configuration"));
  return loaded->Config.MarshalJSON();
}

void handleConfigGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&, bool mask) {
  auto loaded = loadForReading(w, eng);
  if (!loaded) return;
  // Without a file the defaults are shown and "exists" is false, so a client gets a full
  // configuration to display and can still tell that nothing was saved yet.
  const config::AppConfig cfg = loaded->Exists ? loaded->Config : config::DefaultAppConfig();
  auto json = cfg.MarshalJSON();
  if (!json) return writeConfigLoadError(w, json.error());
  boost::json::object out;
  out["exists"] = loaded->Exists;
  out["path"] = storeOf(eng).Path();
  auto parsed = base::ParseJSON(*json);
  // Masking comes before the tree is moved into the answer. Should the marshalled text not parse,
  // "config" is null and the status stays 200.
  if (parsed && mask) maskSecretLike(*parsed);
  out["config"] = parsed ? std::move(*parsed) : boost::json::value(nullptr);
  writeObject(w, std::move(out));
}

// Restores masks first, then checks the shape, the update feed and the patch rules, and merges
// last, so a 400 leaves the stored file as it was. Later steps see the restored text, not the one
// the client sent.
void handleConfigMerge(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto patch = restoredPatch(w, *text, storedConfigJSON(eng), {.shown_masked = mask, .merge = true, .root_item = false});
  if (!patch) return;
  *text = std::move(*patch);
  auto obj = decodeObject(*text);
  if (!obj) return writeErrorJSON(w, 400, "invalid_request", "invalid JSON object");
  // The feed's auth header is no member of the JSON form, so it cannot be sent again: a merge
  // that points the feed elsewhere would carry it along.
  if (const auto* au = obj->if_contains("auto_update"); au != nullptr && au->is_object() && mask) {
    const auto* feed = au->as_object().if_contains("feed_url");
    // The configuration is loaded again to reach the typed AutoUpdate, because the auth header is
    // missing from the JSON text used for restoring masks. A load failure or missing file gives a
    // null `stored` and skips the comparison.
    auto loaded = storeOf(eng).LoadIfExists();
    const auto* stored = loaded && loaded->Exists && loaded->Config.AutoUpdate ? &*loaded->Config.AutoUpdate : nullptr;
    // With feed A and a header stored, a patch naming feed A passes and so does one without
    // feed_url. A patch naming feed B is refused, as is a feed_url that is not a string, null
    // included.
    if (feed != nullptr && stored != nullptr && !stored->AuthHeader.empty() &&
        !(feed->is_string() && feed->as_string() == stored->FeedURL)) {
      return writeErrorJSON(w, 400, "invalid_request",
                            "auto_update goes to another destination, and the secret at auto_update.auth_header would go "
                            "along; enter the secret again with the feed (molvek update config)");
    }
  }
  if (auto st = config::CheckMergePatch(*text); !st) {
    return writeErrorJSON(w, 400, "invalid_request", st.error().Message());
  }
  auto merged = storeOf(eng).Merge(*text);
  if (!merged) return writeErrorJSON(w, 500, "config_merge_error", merged.error().Message());
  boost::json::object out;
  // A skipped merge answers {"skipped": true} with no "config" member, so clients have to check
  // which of the two members they received.
  if (merged->Skipped || !merged->Merged) {
    out["skipped"] = true;
  } else {
    auto json = merged->Merged->MarshalJSON();
    // The merge is already on disk here. A marshal error is carried along as a failed parse, so
    // the answer becomes "config": null with status 200 and not an error that would suggest
    // nothing was stored.
    auto parsed = json ? base::ParseJSON(*json) : base::Result<boost::json::value>(base::Unexpected(json.error()));
    if (parsed && mask) maskSecretLike(*parsed);
    out["config"] = parsed ? std::move(*parsed) : boost::json::value(nullptr);
  }
  writeObject(w, std::move(out));
}

void handleConfigPath(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  const std::string path = storeOf(eng).Path();
  struct stat st{};
  boost::json::object out;
  out["path"] = path;
  // Asks the file system alone and reads nothing, so this route still answers while the file's
  // content cannot be loaded. Any stat failure counts as "does not exist".
  out["exists"] = ::stat(path.c_str(), &st) == 0;
  writeObject(w, std::move(out));
}

void handleConfigRecoverInvalid(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  recoveryBody body;
  // A body that does not decode and one without the hash get the same answer. The hash ties the
  // request to the file content the client saw.
  if (!base::FromJSON(*text, body) || !body.expected_sha256) {
    return writeErrorJSON(w, 400, "invalid_request", "missing expected_sha256");
  }
  // Moves the broken file out of the way by way of config::RecoverInvalidConfig and yields the
  // path of the backup. The errors are told apart below by kind, because the client has to react
  // differently: correct the request, look at the file again, or find out what reached the disk.
  auto backup = config::RecoverInvalidConfig(storeOf(eng), *body.expected_sha256);
  if (!backup) {
    const base::Error& err = backup.error();
    if (base::Is(err, config::ErrInvalidExpectedSHA256())) {
      return writeErrorJSON(w, 400, "invalid_request", config::ErrInvalidExpectedSHA256().Message());
    }
    if (base::Is(err, config::ErrRecoveryConflict())) {
      return writeErrorJSON(w, 409, "config_recovery_conflict", config::ErrRecoveryConflict().Message());
    }
    // This error means the recovery itself took place and just its durability was not confirmed.
    // It has a code of its own so that a client does not take it for a recovery that failed.
    if (base::As<config::DurabilityAfterCommitError>(err) != nullptr) {
      return writeErrorJSON(w, 500, "config_durability_unconfirmed",
                            "configuration was recovered, but durability confirmation failed");
    }
    return writeErrorJSON(w, 500, "config_recovery_failed", err.Message());
  }
  boost::json::object out;
  out["backup_path"] = *backup;
  writeObject(w, std::move(out));
}

void handleConfigLanguageGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto loaded = loadForReading(w, eng);
  if (!loaded) return;
  // Kept optional so the answer can show the stored value as it is, null when there is no file,
  // next to the "effective" language that results from it.
  std::optional<std::string> stored;
  if (loaded->Exists) stored = loaded->Config.Language;
  std::string effective = config::NormalizeAppLanguage(stored.value_or(""));
  const std::string_view fallback = queryValue(r, "fallback_locale");
  // The query's fallback_locale counts just when the stored language is absent or empty. With "ja"
  // stored and fallback_locale=en the effective language comes from "ja"; with nothing stored it
  // comes from "en".
  if (stored.value_or("").empty() && !fallback.empty()) effective = config::NormalizeAppLanguage(fallback);
  boost::json::object out;
  out["language"] = stored ? boost::json::value(*stored) : boost::json::value(nullptr);
  out["effective"] = effective;
  out["config_exists"] = loaded->Exists;
  writeObject(w, std::move(out));
}

void handleConfigLanguagePut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto obj = decodeObject(*text);
  if (!obj) return writeErrorJSON(w, 400, "CONFIG_INVALID_LANGUAGE", "CONFIG_INVALID_LANGUAGE");
  // ParseLanguageInput takes JSON text, not a plain string: "en" arrives with its quotes and null
  // as the word null. A missing member arrives as empty text, which keeps it distinct from an
  // explicit null.
  std::string raw;
  if (const auto* v = obj->if_contains("language")) raw = boost::json::serialize(*v);
  auto lang = config::ParseLanguageInput(raw);
  if (!lang) return writeConfigValidationError(w, lang.error());
  // Stores the parsed value, and the answer below repeats that one, so a client sees what was
  // written and not its own spelling.
  auto saved = storeOf(eng).Update([&](config::AppConfig& c) { c.Language = *lang; });
  if (!saved) return writeSaveError(w, saved.error());
  boost::json::object out;
  out["language"] = *lang;
  writeObject(w, std::move(out));
}

// Shared by GET and PUT so both answer the same shape. `cfg` may be null when no file exists; the
// config helpers then supply the values. The configured channel mode and the effective one are
// separate members, and the override member appears just when the environment sets one, so a
// client can explain why they differ.
boost::json::object chatModes(const config::AppConfig* cfg) {
  boost::json::object out;
  out["busy_send_mode"] = config::BusySendModeName(config::EffectiveChatBusySendMode(cfg));
  out["channel_busy_mode"] = config::BusySendModeName(config::ConfiguredChannelBusyMode(cfg));
  out["effective_channel_busy_mode"] = config::BusySendModeName(config::EffectiveChannelBusyMode(cfg));
  if (auto env = config::ChannelBusyModeEnvOverride()) {
    out["channel_busy_mode_env_override"] = config::BusySendModeName(*env);
  }
  return out;
}

void handleConfigChatGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto loaded = loadForReading(w, eng);
  if (!loaded) return;
  boost::json::object out = chatModes(loaded->Exists ? &loaded->Config : nullptr);
  out["config_exists"] = loaded->Exists;
  writeObject(w, std::move(out));
}

void handleConfigChatPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  chatBody body;
  // A blank body is refused explicitly, before FromJSON gets to decide what empty text means.
  if (base::TrimSpace(*text).empty() || !base::FromJSON(*text, body)) {
    return writeErrorJSON(w, 400, "invalid_request", "invalid JSON object");
  }
  if (!body.busy_send_mode && !body.channel_busy_mode) {
    return writeErrorJSON(w, 400, "invalid_request", "busy_send_mode or channel_busy_mode is required");
  }
  // Both modes are parsed before the store is touched, so a valid mode sent beside an invalid one
  // is not saved either. With only channel_busy_mode "queue" sent, `send` stays empty and the
  // stored send mode is left alone.
  std::optional<config::BusySendMode> send, channel;
  // Each pair joins a field of the body with the variable that receives its parsed mode. Pointers
  // are used so the loop writes to the outer variables.
  for (auto [given, parsed] : {std::pair{&body.busy_send_mode, &send}, std::pair{&body.channel_busy_mode, &channel}}) {
    if (!*given) continue;
    *parsed = config::ParseBusySendMode(**given);
    if (!*parsed) {
      return writeErrorJSON(w, 400, "invalid_request", "invalid busy send mode: expected steer, queue, or interrupt");
    }
  }
  auto saved = storeOf(eng).Update([&](config::AppConfig& c) {
    // The section may be absent from the file, so it is created before its members are set; an
    // existing one is kept so that a mode the request left out survives.
    if (!c.Chat) c.Chat = config::ChatConfig{};
    if (send) c.Chat->BusySendMode = std::string(config::BusySendModeName(*send));
    if (channel) c.Chat->ChannelBusyMode = std::string(config::BusySendModeName(*channel));
  });
  if (!saved) return writeSaveError(w, saved.error());
  // Built from the configuration Update returned, so the effective mode and an environment
  // override are worked out against what was saved.
  writeObject(w, chatModes(&*saved));
}

void handleConfigSkillsRootGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto loaded = loadForReading(w, eng);
  if (!loaded) return;
  std::optional<std::string> root;
  if (loaded->Exists) root = loaded->Config.SkillsRoot;
  boost::json::object out;
  out["skills_root"] = root ? boost::json::value(*root) : boost::json::value(nullptr);
  out["config_exists"] = loaded->Exists;
  writeObject(w, std::move(out));
}

void handleConfigSkillsRootPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto text = readConfigBody(w, r);
  if (!text) return;
  skillsRootBody body;
  // Refuses a missing path, not an empty one: the string is stored as received, without trimming
  // and without a look at the file system.
  if (!base::FromJSON(*text, body) || !body.path) {
    return writeErrorJSON(w, 400, "AGENTS_INVALID_ROOT", "AGENTS_INVALID_ROOT");
  }
  auto saved = storeOf(eng).Update([&](config::AppConfig& c) { c.SkillsRoot = *body.path; });
  if (!saved) return writeSaveError(w, saved.error());
  boost::json::object out;
  out["skills_root"] = *body.path;
  writeObject(w, std::move(out));
}

void handleConfigProviderGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto loaded = loadForReading(w, eng);
  if (!loaded) return;
  // Without a file the resolver gets a null configuration and has the fallback_model of the query
  // to work with, so the route answers 200 in that case as well.
  writeJSON(w, 200,
            shown(config::ResolveStoredProviderProfile(loaded->Exists ? &loaded->Config : nullptr,
                                                       queryValue(r, "fallback_model")),
                  mask));
}

// The reconciled and saved check results for these servers; null when saving failed.
boost::json::value reconciledChecks(config::DesktopPrefsStore& prefs,
                                    const std::map<std::string, config::McpServerConfig>& servers) {
  // Passing no new results makes this a pure reconciliation of the stored checks with the given
  // servers. It saves as well, so even a GET of the MCP settings can write the preferences. A
  // failure costs the answer its "checks", not the whole request.
  auto checks = prefs.ReconcileAndSaveMcpChecks(servers, {});
  return checks ? jsonValue(*checks) : boost::json::value(nullptr);
}

void handleConfigMcpGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&, bool mask) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  // Load returns the configuration itself, with no Exists flag to test as loadForReading has, and
  // its failure is answered here directly.
  auto cfg = storeOf(eng).Load();
  if (!cfg) return writeConfigLoadError(w, cfg.error());
  boost::json::object out;
  out["servers"] = shown(cfg->McpServers, mask);
  out["checks"] = reconciledChecks(*prefs, cfg->McpServers);
  writeObject(w, std::move(out));
}

// Validates what was sent, puts stored secrets in place of masks, validates again and saves. Then
// it refreshes the check results and drops the OAuth credentials of servers that vanished or
// moved. The deletion comes after the save so that a refused or failed update leaves logins
// intact.
void handleConfigMcpPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto obj = decodeObject(*text);
  if (!obj) return writeErrorJSON(w, 400, "MCP_INVALID_SERVERS", "MCP_INVALID_SERVERS");
  const config::Store store = storeOf(eng);
  std::map<std::string, config::McpServerConfig> previous;
  // The list before the update serves twice: as the source of the secrets behind masks, and to
  // find stale logins afterwards. If loading fails it stays empty, so there are no secrets to
  // restore and no server is reported as stale.
  if (auto cfg = store.Load()) previous = cfg->McpServers;
  const boost::json::value* servers_value = obj->if_contains("servers");
  // Compared in the form they are stored in, defaults in place: what a client leaves out is
  // what the server gets.
  auto sent = config::ValidateMcpServersJSON(servers_value ? boost::json::serialize(*servers_value) : std::string(*text));
  if (!sent) return writeConfigValidationError(w, sent.error());
  // The servers map is the whole list: a server it no longer names was removed or renamed.
  auto raw = restoredPatch(w, boost::json::serialize(jsonValue(*sent)), boost::json::serialize(jsonValue(previous)),
                           {.renames = true, .shown_masked = mask, .root_item = false});
  if (!raw) return;
  // The second pass is needed because restoring replaced values in the JSON text. It checks the
  // final values and gives the typed map that is stored.
  auto servers = config::ValidateMcpServersJSON(*raw);
  if (!servers) return writeConfigValidationError(w, servers.error());
  auto saved = store.Update([&](config::AppConfig& c) { c.McpServers = *servers; });
  if (!saved) return writeSaveError(w, saved.error());
  boost::json::object out;
  // `servers` holds the real secrets by now, so it has to go through shown() before it is
  // answered.
  out["servers"] = shown(*servers, mask);
  out["checks"] = reconciledChecks(*prefs, *servers);
  boost::json::array stale;
  const auto& login = eng.AuthManager();
  for (const auto& [name, old] : previous) {
    auto now = servers->find(name);
    // A login belongs to a name and its URL. If a had URL 1 and b had URL 2, and the new list has
    // a at URL 1 and b at URL 3, then b alone is stale. A server renamed from a to c leaves a
    // stale, since the name is no longer found.
    if (now != servers->end() && now->second.URL == old.URL) continue;
    stale.emplace_back(name);
    // The name is reported even when there is no auth manager, and the result of the deletion is
    // ignored: the configuration is already saved, so a credential problem does not turn the
    // answer into an error.
    if (login) {
      (void)mcp::DeleteCredentialsForServerInAllAccounts(
          r.Ctx(), login->AccountsRootDir(),
          [&login](std::string_view scope_id) { return login->CredentialsVaultForScope(scope_id); }, name);
    }
  }
  out["stale_oauth_servers"] = std::move(stale);
  writeObject(w, std::move(out));
}

void handleConfigMcpChecksGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  // Answers the results as stored. Unlike the MCP settings route, it neither reconciles them with
  // the configured servers nor saves anything.
  writeJSON(w, 200, prefs->Get().McpCheckResults);
}

void handleConfigMcpChecksPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  mcpChecksBody body;
  if (base::TrimSpace(*text).empty() || !base::FromJSON(*text, body)) {
    return writeErrorJSON(w, 400, "MCP_INVALID_CHECK_RESULTS", "MCP_INVALID_CHECK_RESULTS");
  }
  auto cfg = storeOf(eng).Load();
  if (!cfg) return writeConfigLoadError(w, cfg.error());
  // The new results are reconciled with the servers of the current configuration, so the answer is
  // what was kept and can differ from the body. Here a failed save is an error, because saving is
  // the purpose of the request.
  auto checks = prefs->ReconcileAndSaveMcpChecks(cfg->McpServers, body.results);
  if (!checks) return writeSaveError(w, checks.error());
  writeJSON(w, 200, *checks);
}

// The trimmed channel name when it is one of the three; nothing once 400 was answered.
std::optional<std::string> channelName(base::ResponseWriter& w, const base::ServerRequest& r) {
  // Surrounding blanks are dropped but case counts: " wecom " is accepted and "WeCom" is refused.
  // Callers must use the returned name, not the path value.
  const std::string name(base::TrimSpace(r.PathValue("name")));
  if (name != "feishu" && name != "wecom" && name != "whatsapp") {
    writeErrorJSON(w, 400, "unknown_channel", "unknown channel: " + name);
    return std::nullopt;
  }
  return name;
}

// Takes the Result itself, so a read and a patch can be passed in directly and their failures are
// answered in one place.
void writeChannel(base::ResponseWriter& w, const base::Result<config::ChannelRecord>& rec, bool mask) {
  if (!rec) return writeConfigValidationError(w, rec.error());
  auto json = config::MarshalChannelRecord(*rec);
  if (!json) return writeConfigValidationError(w, json.error());
  if (mask) {
    if (auto v = base::ParseJSON(*json); v && v->is_object()) {
      maskSecretLike(*v);
      if (auto masked = base::ToJSON(*v)) *json = std::move(*masked);
    }
  }
  // Runs after masking so that masked and unmasked records leave in the same compact, HTML-escaped
  // form. The record is already JSON text, hence writeJSONBody and not writeJSON.
  auto compact = base::CompactJSON(*json, /*escape_html=*/true);
  if (!compact) return writeConfigValidationError(w, compact.error());
  writeJSONBody(w, 200, *compact);
}

void handleConfigChannelGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = channelName(w, r);
  if (!name) return;
  writeChannel(w, config::GetNormalizedChannel(storeOf(eng), *name), mask);
}

void handleConfigChannelPatch(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r, bool mask) {
  auto name = channelName(w, r);
  if (!name) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  // Starts as an error and is replaced if the channel can be read. restoredPatch takes the error
  // as "nothing stored", so a channel that cannot be read does not stop the request at this point.
  base::Result<std::string> stored = base::Unexpected(base::Error("no channel"));
  if (auto rec = config::GetNormalizedChannel(storeOf(eng), *name)) stored = config::MarshalChannelRecord(*rec);
  auto patch = restoredPatch(w, *text, stored, {.shown_masked = mask, .merge = true});
  if (!patch) return;
  // The patch result carries the restored secrets, so it passes through the same masking as a
  // read.
  writeChannel(w, config::PatchChannel(storeOf(eng), *name, *patch), mask);
}

template <class T>
void writePrefsResult(base::ResponseWriter& w, const base::Result<T>& res) {
  if (!res) return writeConfigValidationError(w, res.error());
  writeJSON(w, 200, *res);
}

void handleConfigDesktopPrefsGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  writeJSON(w, 200, prefs->Get());
}

void handleConfigDesktopPrefsPatch(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  // The raw body goes to the store unparsed; Patch does the checking, and an oversized body
  // reaches it as the incomplete "{".
  writePrefsResult(w, prefs->Patch(*text));
}

void handleConfigDesktopPrefsImport(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  // The store decides whether the import applies. "imported" tells a client if its data was taken,
  // and "prefs" holds the resulting preferences in either case, so no second request is needed.
  auto res = prefs->ImportIfEmpty(*text);
  if (!res) return writeConfigValidationError(w, res.error());
  boost::json::object out;
  out["imported"] = res->Imported;
  out["prefs"] = jsonValue(res->Prefs);
  writeObject(w, std::move(out));
}

// {"<member>": value} as a preferences patch.
template <class T>
base::Result<std::string> memberPatch(std::string_view member, const T& value) {
  // The member name is quoted and the value serialised separately, then joined: member
  // sandboxSettings with value V gives {"sandboxSettings":V}. A value that cannot be serialised
  // returns its error.
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToJSON(value));
  return "{" + base::QuoteJSON(member) + ":" + json + "}";
}

void handleConfigSandboxSettingsGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  writeJSON(w, 200, prefs->Get().SandboxSettings);
}

// Parses the body as one preferences member, stores it through the strict patch and answers
// the member as saved.
template <class T>
void putPrefsMember(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r,
                    base::Result<T> (*parse)(std::string_view), std::string_view member, T config::DesktopPrefs::*field) {
  // `member` is the JSON key to patch and `field` the C++ member to answer from; they must denote
  // the same preference, or the route would save one and show another. T is deduced from both
  // `parse` and `field`, which makes the compiler reject a mismatch of types but not of names.
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  auto parsed = parse(*text);
  if (!parsed) return writeConfigValidationError(w, parsed.error());
  // Patches with the parsed value and not the request text, so what is stored is the form the
  // parser produced.
  auto patch = memberPatch(member, *parsed);
  if (!patch) return writeConfigValidationError(w, patch.error());
  auto saved = prefs->Patch(*patch);
  if (!saved) return writeConfigValidationError(w, saved.error());
  writeJSON(w, 200, (*saved).*field);
}

void handleConfigSandboxSettingsPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  putPrefsMember(eng, w, r, config::ParseAgentSandboxSettings, "sandboxSettings", &config::DesktopPrefs::SandboxSettings);
}

void handleConfigPiiProtectionGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  const std::string_view session = queryValue(r, "session_id");
  // Without a session_id the general setting is answered; with one, the setting resolved for that
  // session.
  writeJSON(w, 200, session.empty() ? prefs->Get().PiiProtection : prefs->ResolveSessionPiiProtection(session));
}

void handleConfigPiiProtectionPut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  putPrefsMember(eng, w, r, config::ParsePiiProtection, "piiProtection", &config::DesktopPrefs::PiiProtection);
}

void handleConfigPiiSessionOverridePut(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  sessionProtectionBody body;
  if (!base::FromJSON(*text, body) || body.session_id.empty()) {
    return writeErrorJSON(w, 400, "PII_PROTECTION_INVALID_SESSION_ID", "PII_PROTECTION_INVALID_SESSION_ID");
  }
  std::optional<config::PiiProtectionConfig> override_config;
  // A JSON null skips the parser and leaves `override_config` empty, which is passed on as "no
  // override". Anything else must parse as a protection object.
  if (!config::isJSONNull(body.override_.view())) {
    auto parsed = config::ParsePiiProtection(body.override_.view());
    if (!parsed) return writeConfigValidationError(w, parsed.error());
    override_config = *parsed;
  }
  if (auto st = prefs->SetPiiSessionOverride(body.session_id, override_config); !st) {
    return writeConfigValidationError(w, st.error());
  }
  boost::json::object out;
  out["ok"] = true;
  // Resolved after the override was set, so the client learns what now applies to the session.
  out["effective"] = jsonValue(prefs->ResolveSessionPiiProtection(body.session_id));
  writeObject(w, std::move(out));
}

void handleConfigWorkspaceGet(Engine& eng, base::ResponseWriter& w, base::ServerRequest&) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  // One copy of the preferences feeds both members, so they come from the same state even if
  // another request changes the preferences meanwhile.
  const config::DesktopPrefs p = prefs->Get();
  boost::json::object out;
  out["defaultWorkspace"] = p.DefaultWorkspace;
  out["workspaceGrants"] = jsonValue(p.WorkspaceGrants);
  writeObject(w, std::move(out));
}

void handleConfigWorkspaceGrantPost(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* prefs = desktopPrefsOrError(w, eng);
  if (!prefs) return;
  auto text = readConfigBody(w, r);
  if (!text) return;
  workspaceGrantBody body;
  // Trimming serves the emptiness check alone; GrantWorkspace receives the string exactly as sent.
  if (!base::FromJSON(*text, body) || base::TrimSpace(body.workspace).empty()) {
    return writeErrorJSON(w, 400, "WORKSPACE_INVALID_DIR", "WORKSPACE_INVALID_DIR");
  }
  auto grants = prefs->GrantWorkspace(body.workspace);
  if (!grants) return writeConfigValidationError(w, grants.error());
  boost::json::object out;
  out["workspaceGrants"] = jsonValue(*grants);
  writeObject(w, std::move(out));
}

}  // namespace

// Binds each path to its handler. A handler mounted with mountMasked takes an extra `mask`
// argument and must pass it to everything that shows stored values; one mounted with mount has no
// such argument. A new route that can answer secrets belongs to the first kind.
void Server::registerConfigRoutes() {
  // From now on runs check their web_fetch, run_process and run_shell calls with the rules
  // the tool-rule routes answer.
  tools::SetDesktopStaticToolRulesEnabled();
  // The routes that answer secrets hide them when the server runs without bearer tokens.
  mountMasked("GET /v1/config", handleConfigGet);
  mountMasked("PATCH /v1/config", handleConfigMerge);
  mount("GET /v1/config/path", handleConfigPath);
  mount("POST /v1/config/recover-invalid", handleConfigRecoverInvalid);
  mount("GET /v1/config/language", handleConfigLanguageGet);
  mount("PUT /v1/config/language", handleConfigLanguagePut);
  mount("GET /v1/config/chat", handleConfigChatGet);
  mount("PUT /v1/config/chat", handleConfigChatPut);
  mount("GET /v1/config/skills-root", handleConfigSkillsRootGet);
  mount("PUT /v1/config/skills-root", handleConfigSkillsRootPut);
  mountMasked("GET /v1/config/provider", handleConfigProviderGet);
  mountMasked("GET /v1/config/mcp", handleConfigMcpGet);
  mountMasked("PUT /v1/config/mcp", handleConfigMcpPut);
  mount("GET /v1/config/mcp/checks", handleConfigMcpChecksGet);
  mount("PUT /v1/config/mcp/checks", handleConfigMcpChecksPut);
  mountMasked("GET /v1/config/channels/{name}", handleConfigChannelGet);
  mountMasked("PATCH /v1/config/channels/{name}", handleConfigChannelPatch);
  // PUT shares the PATCH handler, so it too is applied as a merge into the stored channel and does
  // not replace the whole record.
  mountMasked("PUT /v1/config/channels/{name}", handleConfigChannelPatch);
  mount("GET /v1/config/desktop-prefs", handleConfigDesktopPrefsGet);
  mount("PATCH /v1/config/desktop-prefs", handleConfigDesktopPrefsPatch);
  mount("POST /v1/config/desktop-prefs/import", handleConfigDesktopPrefsImport);
  mount("GET /v1/config/sandbox-settings", handleConfigSandboxSettingsGet);
  mount("PUT /v1/config/sandbox-settings", handleConfigSandboxSettingsPut);
  mount("GET /v1/config/pii-protection", handleConfigPiiProtectionGet);
  mount("PUT /v1/config/pii-protection", handleConfigPiiProtectionPut);
  mount("PUT /v1/config/pii-protection/session", handleConfigPiiSessionOverridePut);
  mount("GET /v1/config/workspace", handleConfigWorkspaceGet);
  mount("POST /v1/config/workspace/grants", handleConfigWorkspaceGrantPost);
  mount("POST /v1/tools/rules/evaluate", handleToolRulesEvaluate);
  mount("POST /v1/tools/rules/metadata", handleToolRulesMetadata);
}

}  // namespace molvek::transport::httpserver
