// `hooks.json` files: their strict decoding (record names and texts of the stored format),
// handler validation, the per-hook trust hash, and discovery of the user, project and
// plugin hooks joined with the hook state of the configuration.
//
//   listResult r = discoverHooks(config_path, working_dir);   // never fails
//   for (const HookMetadata& h : r.Hooks) ... h.TrustStatus ...
//
// Discovery only reads; it runs no hook.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/value.h"

namespace molvek::hooks {

// Index into the event tables; the table order is the order of discovery output.
struct eventName {
  int index = 0;
  std::string_view String() const;
  std::string_view Key() const;
  friend bool operator==(eventName, eventName) = default;
};
inline constexpr int kEventCount = 9;
// The names are the kernel's hook phases.
extern const std::array<std::string_view, kEventCount> eventNames;
extern const std::array<std::string_view, kEventCount> eventKeys;
std::optional<eventName> eventByName(std::string_view name);

// Upper bound of a hook file or plugin manifest read; a larger one is a load error.
inline constexpr std::size_t kMaxHookDocumentBytes = 1 << 20;

struct handlerConfig {
  std::string kind;  // command, prompt or agent
  std::string command;
  std::optional<std::string> commandWindows;
  std::optional<std::uint64_t> timeoutSec;
  bool async = false;
  std::optional<std::string> statusMessage;
  std::optional<std::string> onError;  // stop or continue
};

struct matcherGroup {
  std::optional<std::string> matcher;
  std::vector<handlerConfig> hooks;
};

struct eventGroups {
  eventName event;
  std::vector<matcherGroup> groups;
};

struct HookMetadata {
  std::string Key;
  eventName EventName;
  std::string HandlerType;
  std::optional<std::string> Matcher;
  std::optional<std::string> Command;
  std::optional<std::string> CommandWindows;
  std::optional<std::uint64_t> TimeoutSec;
  bool Async = false;
  std::optional<std::string> StatusMessage;
  std::optional<std::string> OnError;
  std::string SourcePath;
  std::string Source;
  std::optional<std::string> PluginName;
  std::int64_t DisplayOrder = 0;
  bool Enabled = true;
  std::string CurrentHash;
  std::string TrustStatus;
  bool RequiresTrust = false;
};

struct listResult {
  std::vector<HookMetadata> Hooks;
  std::vector<std::string> Warnings;
  std::vector<std::string> Errors;
  std::string UserHooksPath;
  std::optional<std::string> ProjectHooksPath;
};

// One JSON value with numbers kept as written; only white space may follow ("trailing
// characters" otherwise).
base::Result<legacycodec::Any> parseDocument(std::string_view raw);
// The nine event entries in table order.
base::Result<std::vector<eventGroups>> decodeHooksFile(const legacycodec::Any& doc);
legacycodec::Decoder decodeMatcherGroup(matcherGroup& target);
legacycodec::Decoder decodeHandler(handlerConfig& target);
base::Result<std::size_t> decodeVariantIdentifier(const legacycodec::Any& tag,
                                                  const std::vector<std::string_view>& names);

struct validation {
  std::string warning;
  std::string error;
};
validation validateHandler(eventName event, const std::optional<std::string>& matcher, const handlerConfig& h);
std::string computeHookHash(eventName event, const std::optional<std::string>& matcher, const handlerConfig& h);

// Reads a hook or manifest file that a path names (a link to a regular file is followed) with
// a bounded read that a FIFO or device cannot hold: "<path> is not a regular file" or the size
// error for anything else.
base::Result<std::string> readDocumentFile(const std::string& path);

// False when path names no regular file, or reading or decoding failed (one error appended).
bool loadHooksFile(const std::string& path, std::vector<std::string>& errors, std::vector<eventGroups>& out);

// The hook record of one handler (command fields only for command handlers).
HookMetadata hookRecord(std::string key, eventName event, const matcherGroup& g, const handlerConfig& h);

listResult discoverHooks(const std::optional<std::string>& config_path, const std::optional<std::string>& working_dir);
// discoverHooks as the JSON text of the hooks list.
std::string ListHooks(const std::optional<std::string>& config_path, const std::optional<std::string>& working_dir);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

std::string trustStatusOf(const config::HookStateConfig* state, const std::string& current_hash);

}  // namespace molvek::hooks

template <>
struct molvek::base::JsonCodec<molvek::hooks::eventName> {
  static void Write(JsonWriter& w, const molvek::hooks::eventName& v) { w.String(v.String()); }
  static Status Read(JsonDecoder& d, molvek::hooks::eventName& v);
  static bool IsEmpty(const molvek::hooks::eventName&) { return false; }
  static std::string TypeName() { return "hooks.eventName"; }
};

template <>
struct molvek::base::JsonFields<molvek::hooks::HookMetadata> {
  using T = molvek::hooks::HookMetadata;
  static constexpr std::string_view kName = "HookMetadata";
  static constexpr auto kFields = std::make_tuple(
      JsonField("key", &T::Key), JsonField("event_name", &T::EventName), JsonField("handler_type", &T::HandlerType),
      JsonField("matcher", &T::Matcher, kOmitEmpty), JsonField("command", &T::Command, kOmitEmpty),
      JsonField("command_windows", &T::CommandWindows, kOmitEmpty),
      JsonField("timeout_sec", &T::TimeoutSec, kOmitEmpty), JsonField("async", &T::Async),
      JsonField("status_message", &T::StatusMessage, kOmitEmpty), JsonField("on_error", &T::OnError, kOmitEmpty),
      JsonField("source_path", &T::SourcePath), JsonField("source", &T::Source),
      JsonField("plugin_name", &T::PluginName, kOmitEmpty), JsonField("display_order", &T::DisplayOrder),
      JsonField("enabled", &T::Enabled), JsonField("current_hash", &T::CurrentHash),
      JsonField("trust_status", &T::TrustStatus), JsonField("requires_trust", &T::RequiresTrust));
};

template <>
struct molvek::base::JsonFields<molvek::hooks::listResult> {
  using T = molvek::hooks::listResult;
  static constexpr std::string_view kName = "listResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("hooks", &T::Hooks), JsonField("warnings", &T::Warnings),
                      JsonField("errors", &T::Errors), JsonField("user_hooks_path", &T::UserHooksPath),
                      JsonField("project_hooks_path", &T::ProjectHooksPath, kOmitEmpty));
};
