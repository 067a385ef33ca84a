// What the bot, channel and platform route groups share: bodies read up to the group's own
// limit and decoded by field, presence-aware patches, the accessor that answers a group's
// "unavailable" error, and the table-driven mapping of a component's errors.
//
//   auto* store = componentOrError(w, mgr ? mgr->Store().get() : nullptr, kBotsUnavailable);
//   if (!store) return;
//   patchBody body;                              // optional members: absent and null alike
//   if (!readCutJSONBody(w, r, kBotBodyLimit, body)) return;
//   applyPresent(stored.Domain, body.domain);    // present replaces, absent keeps
//   applySecret(stored.AppSecret, body.app_secret);  // blank never clears
//   writeMappedError(w, err, kBotErrors, "internal_error");
//
// Decoding (base::FromJSON) matches keys exactly first and then without regard to case,
// skips unknown keys, and treats null like an absent key for std::optional members.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver {

// Bot, job, findings and browser-settings bodies; channel hub and platform bodies.
inline constexpr std::size_t kBotBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kChannelBodyLimit = std::size_t{4} << 20;

// The body, at most limit bytes, trimmed; nothing once 400 invalid_request "read body: %v"
// was answered. A longer body is cut at the limit and the rest is not read, so it fails to
// decode: it is answered 400 "invalid JSON body: %v" without buffering more.
std::optional<std::string_view> readCutBody(base::ResponseWriter& w, base::ServerRequest& r, std::size_t limit);

// Decodes text into target; false once 400 invalid_request "invalid JSON body: %v" was
// answered. An empty text does not decode (these groups want an object).
template <class T>
bool decodeJSONBody(base::ResponseWriter& w, std::string_view text, T& target) {
  if (auto st = base::FromJSON(text, target, base::MessageParseBound(text.size())); !st) {
    writeErrorJSON(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    return false;
  }
  return true;
}

template <class T>
bool readCutJSONBody(base::ResponseWriter& w, base::ServerRequest& r, std::size_t limit, T& target) {
  auto text = readCutBody(w, r, limit);
  return text && decodeJSONBody(w, *text, target);
}

// Presence-aware patches: a body member that is present (not absent, not null) replaces the
// stored value.
template <class T, class U>
void applyPresent(T& stored, const std::optional<U>& patch) {
  if (patch) stored = *patch;
}
// A secret is replaced only by a non-blank one: a blank secret never clears a stored secret.
inline void applySecret(std::string& stored, const std::optional<std::string>& patch) {
  if (patch && !base::TrimSpace(*patch).empty()) stored = base::TrimSpace(*patch);
}

// Whether a secret was sent back in a form the answers show in its place ("********",
// "xoxb-****abcd"): it stands for no secret, and storing it would lose the real one. Answered
// 400 naming the member, as a mask the configuration routes cannot restore is.
inline bool refusedShownMask(base::ResponseWriter& w, std::string_view member, const std::optional<std::string>& patch) {
  if (!patch || patch->find("****") == std::string::npos) return false;
  writeErrorJSON(w, 400, "invalid_request",
                 "the masked secret at " + std::string(member) + " stands for no stored secret; enter the secret again");
  return true;
}

// A group's answer when its component is missing (stateless mode, or not built).
struct unavailableError {
  int status;
  std::string_view code;
  std::string_view message;
};

// The component, or nullptr once the group's unavailable error was answered; the handler
// then returns at once.
template <class T>
T* componentOrError(base::ResponseWriter& w, T* component, const unavailableError& e) {
  if (component == nullptr) writeErrorJSON(w, e.status, e.code, e.message);
  return component;
}

// One row of a group's error table: errors that wrap kind answer status and code. With
// strip_prefix the message loses the kind's text and ": " when it starts with them.
struct errorMapping {
  const base::Error& (*kind)();
  int status;
  std::string_view code;
  bool strip_prefix = false;
};

// The first row whose kind the error wraps answers; anything else is 500 with fallback_code
// and the error's text.
void writeMappedError(base::ResponseWriter& w, const base::Error& err, std::span<const errorMapping> table,
                      std::string_view fallback_code);

// 500 config_parse_failed for a configuration file that does not parse (TOML), else 500
// config_load_error; the message is the error's text.
void writeConfigLoadError(base::ResponseWriter& w, const base::Error& err);

// The text after "<prefix>: " when text starts with it, else text.
std::string_view stripErrorPrefix(std::string_view text, std::string_view prefix);

}  // namespace molvek::transport::httpserver
