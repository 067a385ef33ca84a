// Scheduled jobs and their file: the `Job` record, the values derived from it, the exact text
// of the job file (`encodeJobs`) and its strict reader (`decodeJobs`), whose errors carry the
// position of the failing element.
//
//   std::string text = encodeJobs(jobs);           // "[\n  {\n    \"id\": ..."
//   base::Result<std::vector<Job>> back = decodeJobs(text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/legacycodec/value.h"

namespace molvek::cron {

// The logical names a job store keeps.
inline constexpr std::string_view kJobsFile = "cron-jobs.json";
inline constexpr std::string_view kImportMarker = ".desktop-import-done";

inline constexpr std::string_view kSessionIsolated = "isolated";
inline constexpr std::string_view kSessionBotScheduled = "bot_scheduled";
inline constexpr std::string_view kSessionBotMain = "bot_main";

struct DeliveryTarget {
  std::string Channel;
  std::optional<std::string> ChatID;
  std::optional<std::string> Target;

  legacycodec::Ordered ordered() const;
  friend bool operator==(const DeliveryTarget&, const DeliveryTarget&) = default;
};

struct Job {
  std::string ID;
  std::string Name;
  std::string Prompt;
  std::string Schedule;
  bool Enabled = false;
  std::optional<std::string> BotID;
  std::optional<std::string> AgentID;
  std::optional<std::string> SessionMode;
  std::optional<DeliveryTarget> Delivery;
  std::optional<std::string> Workspace;
  std::optional<std::string> ProviderID;
  std::optional<std::string> Model;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> LastRunAt;
  std::optional<bool> LastRunOK;
  std::optional<std::string> LastRunError;
  std::optional<std::string> LastRunErrorCode;
  std::optional<std::string> LastProviderID;
  std::optional<std::string> LastModel;
  std::optional<bool> LastFallbackUsed;
  std::optional<std::string> LastFallbackReason;
  std::uint32_t ConsecutiveErrors = 0;
  std::optional<std::string> NextFireAt;
  std::optional<std::string> LegacyImportKey;

  // bot_id trimmed, else agent_id trimmed, else empty.
  std::string EffectiveBotID() const;
  // isolated, bot_scheduled or bot_main (isolated without a bot).
  std::string EffectiveSessionMode() const;
  // The job in the file's key order, absent optional values left out.
  legacycodec::Ordered ordered() const;
  friend bool operator==(const Job&, const Job&) = default;
};

// bot_scheduled when either id is present and not blank, else isolated.
std::string DefaultSessionModeFor(const std::optional<std::string>& bot_id, const std::optional<std::string>& agent_id);
bool ValidSessionMode(std::string_view mode);

// Whether a text may name a file of a job store: not empty, not . or .., no / or \, no
// control character.
bool ValidName(std::string_view name);

// The complete file text: two-blank indentation, line feeds, no trailing line break.
std::string encodeJobs(const std::vector<Job>& jobs);
// The jobs of a file text, or the first failure.
base::Result<std::vector<Job>> decodeJobs(std::string_view text);
// " at line %d column %d" after the element of that index (-1: the whole first value), or
// empty when the text cannot be skimmed that far.
std::string valueEndPos(std::string_view text, int index);

}  // namespace molvek::cron

template <>
struct molvek::base::JsonFields<molvek::cron::DeliveryTarget> {
  using T = molvek::cron::DeliveryTarget;
  static constexpr std::string_view kName = "DeliveryTarget";
  static constexpr auto kFields =
      std::make_tuple(JsonField("channel", &T::Channel), JsonField("chat_id", &T::ChatID, kOmitEmpty),
                      JsonField("target", &T::Target, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::cron::Job> {
  using T = molvek::cron::Job;
  static constexpr std::string_view kName = "CronJob";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("prompt", &T::Prompt),
      JsonField("schedule", &T::Schedule), JsonField("enabled", &T::Enabled),
      JsonField("bot_id", &T::BotID, kOmitEmpty), JsonField("agent_id", &T::AgentID, kOmitEmpty),
      JsonField("session_mode", &T::SessionMode, kOmitEmpty), JsonField("delivery", &T::Delivery, kOmitEmpty),
      JsonField("workspace", &T::Workspace, kOmitEmpty), JsonField("provider_id", &T::ProviderID, kOmitEmpty),
      JsonField("model", &T::Model, kOmitEmpty), JsonField("created_at", &T::CreatedAt),
      JsonField("updated_at", &T::UpdatedAt), JsonField("last_run_at", &T::LastRunAt, kOmitEmpty),
      JsonField("last_run_ok", &T::LastRunOK, kOmitEmpty), JsonField("last_run_error", &T::LastRunError, kOmitEmpty),
      JsonField("last_run_error_code", &T::LastRunErrorCode, kOmitEmpty),
      JsonField("last_provider_id", &T::LastProviderID, kOmitEmpty), JsonField("last_model", &T::LastModel, kOmitEmpty),
      JsonField("last_fallback_used", &T::LastFallbackUsed, kOmitEmpty),
      JsonField("last_fallback_reason", &T::LastFallbackReason, kOmitEmpty),
      JsonField("consecutive_errors", &T::ConsecutiveErrors), JsonField("next_fire_at", &T::NextFireAt, kOmitEmpty),
      JsonField("legacy_import_key", &T::LegacyImportKey, kOmitEmpty));
};
