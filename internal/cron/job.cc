/*
 * Converts lists of jobs to and from JSON text and settles which bot, session mode and names
 * apply. encodeJobs writes the entries that ordered() collects; decodeJobs parses the text, passes
 * each element to decodeJob and adds a position from valueEndPos to some errors. The key names
 * stand both in ordered() and in the decoders, so a new field must be added to both to survive a
 * round trip.
 */
#include "internal/cron/job.h"

#include <cstddef>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/write.h"

namespace molvek::cron {

namespace lc = legacycodec;

namespace {

// Absent and blank text both become empty, so callers need a single test for "not set".
std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(base::TrimSpace(*s)) : std::string();
}

// An absent value leaves its key out instead of writing null; an empty string that is present is
// still written.
void addOpt(lc::Ordered& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) out.push_back({std::string(key), *v});
}

// Tests whether a value is held, not what it is, so a stored false is written.
void addOpt(lc::Ordered& out, std::string_view key, const std::optional<bool>& v) {
  if (v) out.push_back({std::string(key), *v});
}

}  // namespace

lc::Ordered DeliveryTarget::ordered() const {
  lc::Ordered out{{"channel", Channel}};
  addOpt(out, "chat_id", ChatID);
  addOpt(out, "target", Target);
  return out;
}

// A blank BotID does not hide AgentID: "  " with " a1 " gives "a1". The result is empty when
// neither holds text.
std::string Job::EffectiveBotID() const {
  std::string bot = trimmed(BotID);
  if (!bot.empty()) return bot;
  return trimmed(AgentID);
}

std::string Job::EffectiveSessionMode() const {
  // Without a bot the stored mode is ignored, even a valid one.
  if (!SessionMode || EffectiveBotID().empty()) return std::string(kSessionIsolated);
  std::string mode = trimmed(SessionMode);
  // Unknown modes fall through to isolated instead of failing, so a stored job with a misspelt
  // mode still gets a usable one.
  if (mode == kSessionBotMain || mode == kSessionBotScheduled) return mode;
  return std::string(kSessionIsolated);
}

lc::Ordered Job::ordered() const {
  lc::Ordered out{{"id", ID}, {"name", Name}, {"prompt", Prompt}, {"schedule", Schedule}, {"enabled", Enabled}};
  addOpt(out, "bot_id", BotID);
  addOpt(out, "agent_id", AgentID);
  addOpt(out, "session_mode", SessionMode);
  if (Delivery) out.push_back({"delivery", Delivery->ordered()});
  addOpt(out, "workspace", Workspace);
  addOpt(out, "provider_id", ProviderID);
  addOpt(out, "model", Model);
  // Both timestamps are written even when empty, because decodeJob requires their keys.
  // consecutive_errors is also always written, though reading tolerates its absence.
  out.push_back({"created_at", CreatedAt});
  out.push_back({"updated_at", UpdatedAt});
  addOpt(out, "last_run_at", LastRunAt);
  addOpt(out, "last_run_ok", LastRunOK);
  addOpt(out, "last_run_error", LastRunError);
  addOpt(out, "last_run_error_code", LastRunErrorCode);
  addOpt(out, "last_provider_id", LastProviderID);
  addOpt(out, "last_model", LastModel);
  addOpt(out, "last_fallback_used", LastFallbackUsed);
  addOpt(out, "last_fallback_reason", LastFallbackReason);
  out.push_back({"consecutive_errors", ConsecutiveErrors});
  addOpt(out, "next_fire_at", NextFireAt);
  addOpt(out, "legacy_import_key", LegacyImportKey);
  return out;
}

// Follows the same blank rule as EffectiveBotID: an identifier of spaces alone counts as no bot.
std::string DefaultSessionModeFor(const std::optional<std::string>& bot_id, const std::optional<std::string>& agent_id) {
  if (!trimmed(bot_id).empty() || !trimmed(agent_id).empty()) return std::string(kSessionBotScheduled);
  return std::string(kSessionIsolated);
}

// Compares without trimming, so a mode with spaces around it is refused here although
// EffectiveSessionMode would accept it.
bool ValidSessionMode(std::string_view mode) {
  return mode == kSessionIsolated || mode == kSessionBotMain || mode == kSessionBotScheduled;
}

// Refuses separators, "." and "..", which have a meaning of their own in paths, and control
// characters. Other UTF-8 text passes, spaces included.
bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the c < 0x20 test,
    // refusing every non-ASCII name.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size()) {
      // The second byte decides: C2 85 is a control character and is refused, while C2 A0, a
      // no-break space, passes.
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

std::string encodeJobs(const std::vector<Job>& jobs) {
  lc::List list;
  list.reserve(jobs.size());
  for (const Job& j : jobs) list.emplace_back(j.ordered());
  std::string out;
  lc::WriteValue(out, lc::Any(std::move(list)), "  ", "\n");
  return out;
}

namespace {

// Null is absent; otherwise a boolean.
lc::Decoder optBool(std::optional<bool>& target) { return lc::decOptBool(target); }

// The inner decoder holds a reference to the target, so it must run while that target exists;
// decodeJob builds and uses it within one call.
lc::Decoder deliveryDecoder(std::optional<DeliveryTarget>& target) {
  return lc::decOptStruct(target, [](DeliveryTarget& d) -> lc::Decoder {
    return [&d](const lc::Any& v) {
      return lc::DecodeStruct(v, "struct DeliveryTarget", false,
                              {lc::Required("channel", lc::String(d.Channel)),
                               lc::Option("chat_id", lc::OptString(d.ChatID)),
                               lc::Option("target", lc::OptString(d.Target))});
    };
  });
}

// The decoders are bound to the members of j, so after a failure j may be partly filled and should
// be dropped, as decodeJobs does.
base::Status decodeJob(const lc::Any& v, Job& j) {
  return lc::DecodeStruct(
      v, "struct CronJob", false,
      {lc::Required("id", lc::String(j.ID)),
       lc::Required("name", lc::String(j.Name)),
       lc::Required("prompt", lc::String(j.Prompt)),
       lc::Required("schedule", lc::String(j.Schedule)),
       lc::Required("enabled", lc::Bool(j.Enabled)),
       lc::Option("bot_id", lc::OptString(j.BotID)),
       lc::Option("agent_id", lc::OptString(j.AgentID)),
       lc::Option("session_mode", lc::OptString(j.SessionMode)),
       lc::Option("delivery", deliveryDecoder(j.Delivery)),
       lc::Option("workspace", lc::OptString(j.Workspace)),
       lc::Option("provider_id", lc::OptString(j.ProviderID)),
       lc::Option("model", lc::OptString(j.Model)),
       lc::Required("created_at", lc::String(j.CreatedAt)),
       lc::Required("updated_at", lc::String(j.UpdatedAt)),
       lc::Option("last_run_at", lc::OptString(j.LastRunAt)),
       lc::Option("last_run_ok", optBool(j.LastRunOK)),
       lc::Option("last_run_error", lc::OptString(j.LastRunError)),
       lc::Option("last_run_error_code", lc::OptString(j.LastRunErrorCode)),
       lc::Option("last_provider_id", lc::OptString(j.LastProviderID)),
       lc::Option("last_model", lc::OptString(j.LastModel)),
       lc::Option("last_fallback_used", optBool(j.LastFallbackUsed)),
       lc::Option("last_fallback_reason", lc::OptString(j.LastFallbackReason)),
       lc::withDefault("consecutive_errors", lc::Uint(j.ConsecutiveErrors, "u32", lc::kU32Max)),
       lc::Option("next_fire_at", lc::OptString(j.NextFireAt)),
       lc::Option("legacy_import_key", lc::OptString(j.LegacyImportKey))});
}

}  // namespace

// All or nothing: the first element that fails to decode ends the call with its error, and the
// jobs read before it are discarded.
base::Result<std::vector<Job>> decodeJobs(std::string_view text) {
  MOLVEK_ASSIGN_OR_RETURN(lc::Any root, lc::Parse(text));
  const lc::List* list = root.AsList();
  if (list == nullptr) {
    // Index -1 asks for the end of the whole root value instead of an array element.
    return base::Unexpected(lc::TypeErr(root, "a sequence").Message() + valueEndPos(text, -1));
  }
  std::vector<Job> jobs;
  jobs.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const lc::Any& elem = (*list)[i];
    // A new Job for each element keeps optional values from carrying over to the next one.
    Job job;
    if (auto st = decodeJob(elem, job); !st) {
      const std::string& msg = st.error().Message();
      // An error inside an object is passed on unchanged unless a field is missing. A missing
      // field, or an element that is not an object, gets the position where the element ends. The
      // choice rests on the opening words of the message, so rewording it in the codec would
      // change which errors are extended here.
      if (elem.AsObject() != nullptr && !msg.starts_with("missing field")) return base::Unexpected(st.error());
      return base::Unexpected(msg + valueEndPos(text, static_cast<int>(i)));
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Reads the text a second time to find where a value ends. If that reading fails, the result is
// empty and the caller's message simply carries no position.
std::string valueEndPos(std::string_view text, int index) {
  base::JsonReader r(text);
  if (index < 0) {
    if (!r.SkipValue()) return "";
  } else {
    if (!r.BeginArray()) return "";
    // Skips index + 1 values, so the reader stops after the wanted element and not before it.
    for (int i = 0; i <= index; ++i) {
      auto more = r.NextElement();
      if (!more || !*more) return "";
      if (!r.SkipValue()) return "";
    }
  }
  const std::size_t end = r.offset();
  std::size_t line = 1;
  std::size_t last_lf = std::string_view::npos;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      last_lf = i;
    }
  }
  const std::size_t column = last_lf == std::string_view::npos ? end : end - last_lf - 1;
  return base::Sprintf(" at line %d column %d", line, column);
}

}  // namespace molvek::cron
