// The job runner: a fired scheduled job becomes one chat run. Execute picks the bot, the
// working directory, the provider and the session (by the job's session mode), lifts approval
// questions for that session while the run lasts, runs the job's prompt with an authoritative
// clock snapshot, persists the turn, delivers the reply and reports the outcome to the cron
// manager, which records it on the job.
//
//   CronRunner runner(&engine);
//   cron::FireReport r = runner.Execute(ctx, job, "manual");
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/bot/record.h"
#include "internal/chat/manager.h"
#include "internal/cron/job.h"
#include "internal/cron/scheduler.h"
#include "internal/provider/config.h"

namespace molvek::engine {

class Engine;

class CronRunner {
 public:
  explicit CronRunner(Engine* e) : eng_(e) {}

  // Every failure is expressed in the report; the call ends when the run has ended or ctx has.
  cron::FireReport Execute(const base::Context& ctx, const cron::Job& job, std::string_view triggered_by);

  // The delivery's error text, empty when it was sent or there was nothing to deliver.
  std::string deliverStructured(const base::Context& ctx, const std::optional<cron::DeliveryTarget>& target,
                                std::string_view bot_id, std::string_view session_id, std::string_view text);

 private:
  struct botChoice {
    std::optional<bot::Bot> Bot;
    std::string ID;
  };
  struct providerChoice {
    provider::Config Config;
    std::string ID;
    bool Available = false;
  };

  botChoice resolveBot(const base::Context& ctx, const cron::Job& job);
  std::string resolveWorkspace(const cron::Job& job, const std::optional<bot::Bot>& b) const;
  providerChoice resolveProvider(const base::Context& ctx, const cron::Job& job) const;
  base::Result<std::string> resolveScheduledSession(const base::Context& ctx, const bot::Bot& b, const cron::Job& job);
  void writeIsolatedSessionMeta(std::string_view session_id, const cron::Job& job, std::string_view bot_id,
                                std::string_view cwd, std::string_view title, std::string_view status,
                                std::string_view last_message, std::int64_t created_ms, std::int64_t updated_ms);
  void publishCronRunFinished(const cron::Job& job, std::string_view session_id, std::string_view run_id,
                              std::string_view bot_id, std::string_view mode, std::string_view status,
                              std::string_view error, std::int64_t finished_ms, std::string_view delivery_error);
  void publishEvent(std::string_view event, const boost::json::object& data) const;

  Engine* eng_;
};

// The scheduled execution context (fire time as local time, UTC and zone abbreviation) and the
// job's prompt, two line feeds apart; the prompt alone when the slot renders blank.
std::string buildCronModelPrompt(const cron::Job& job, base::SysTime fired);
// The facts the scheduled slot is rendered with: local, iso and timezone.
boost::json::object cronPromptFacts(base::SysTime fired);
base::Result<base::RawJSON> buildCronAgentRunParams(const std::optional<bot::Bot>& b, std::string_view session_id,
                                                    std::string_view cwd, const provider::Config& provider,
                                                    const chat::MessageList& seed, std::string_view prompt);
// Whether the run's current turn already posted into a channel through a send tool.
bool turnAlreadySentChannelMessage(const chat::RunSnapshot* snap);

// One process event whose data members are written in ascending key order; dropped when it
// cannot be encoded or there is no engine.
void publishSortedEvent(Engine* e, std::string_view event, const boost::json::object& data);

// Registers one runner's Execute as the cron manager's fire executor (local mode).
void installCronRunner(Engine& e);

}  // namespace molvek::engine
