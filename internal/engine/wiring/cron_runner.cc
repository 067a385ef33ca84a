/*
 * Turns a fired cron job into one agent run on the chat manager and reports how it went. Execute
 * settles the bot, directory, provider and session, builds the parameters, starts the run and
 * waits for it, then delivers the reply, stores the turn and publishes the closing events. For a
 * session shared between runs the slot is taken before history is read, and it is released after
 * the approval settings are put back. Failures come back in the FireReport with a code, and
 * installCronRunner connects Execute to the cron manager in local mode.
 */
#include "internal/engine/wiring/cron_runner.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "internal/agenthost/services.h"
#include "internal/auth/manager.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/bot/conversations.h"
#include "internal/bot/manager.h"
#include "internal/botchannel/turn.h"
#include "internal/chat/history_load.h"
#include "internal/chat/persist.h"
#include "internal/chat/session_slot.h"
#include "internal/cron/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/logging/logger.h"
#include "internal/permission/policy_engine.h"
#include "internal/prompt/desktop_slot.h"
#include "internal/protocol/envelope.h"
#include "internal/session/storage.h"
#include "internal/session/ui_routes.h"

namespace molvek::engine {

namespace json = boost::json;

namespace {

// How many earlier runs of a scheduled session are given to the model again. The bot's main
// session is not cut in this way.
constexpr std::size_t kScheduledSeedRuns = 5;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
// An absent value and a blank one both become the empty string, so callers have one case to test
// for.
std::string trimmedOpt(const std::optional<std::string>& s) { return s ? trimmed(*s) : std::string(); }

std::int64_t nowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

// The fire time in the process's local zone (TZ honoured at every call): the facts' form
// ("2026-01-02T15:04:05"), the title's form ("2026-01-02 15:04:05") and the zone abbreviation.
struct localTime {
  std::string iso, title, zone;
};
// The local zone at t from the zone database ($TZ, empty meaning UTC, else the system's zone):
// its offset and abbreviation; nothing for a zone the database does not know. The C library's
// zone state is left alone: another thread's tzset replaces it under a lock of its own.
std::optional<date::sys_info> localZoneInfo(base::SysTime t) {
  try {
    // An unset TZ and an empty one differ: unset takes the system's zone, empty takes UTC. A
    // leading colon, which POSIX allows, is dropped first, so ":Europe/Berlin" is looked up as
    // "Europe/Berlin" and ":" alone also ends as UTC.
    const char* tz = std::getenv("TZ");
    std::string_view name = tz != nullptr ? std::string_view(tz) : std::string_view();
    if (name.starts_with(':')) name.remove_prefix(1);
    const date::time_zone* zone =
        tz == nullptr ? date::current_zone() : date::locate_zone(name.empty() ? std::string_view("UTC") : name);
    // The offset is asked for at t itself, so a fire time on the other side of a clock change gets
    // the offset that held then.
    return zone->get_info(date::floor<std::chrono::seconds>(t));
  } catch (const std::exception&) {
    // The zone library throws for a name it does not know; toLocal then uses the base library's
    // offset and leaves the abbreviation empty.
    return std::nullopt;
  }
}

// Shifts the UTC time by the zone's offset and prints the shifted value as it stands. With an
// offset of 3600 seconds, 14:04:05 UTC is printed as 15:04:05.
localTime toLocal(base::SysTime t) {
  const std::optional<date::sys_info> info = localZoneInfo(t);
  const auto local = date::floor<std::chrono::seconds>(t) + (info ? info->offset : base::LocalOffset(t));
  return {.iso = date::format("%Y-%m-%dT%H:%M:%S", local),
          .title = date::format("%Y-%m-%d %H:%M:%S", local),
          .zone = info ? info->abbrev : std::string()};
}

// The fire time in UTC as RFC 3339 with whole seconds and Z.
std::string firedAtUTC(base::SysTime t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Lifts the session's approval questions while a run lasts and sets back what was there; what
// would still ask is refused at once, as no one watches a fired run.
class approvalOverride {
 public:
  // With remember false the old policy is not read, and the destructor then sets the empty policy.
  // Execute passes false for an isolated session, whose id was made for this one run. A null
  // policy engine turns both ends into no-ops.
  approvalOverride(std::shared_ptr<permission::Engine> policy, std::string session, bool remember)
      : policy_(std::move(policy)), session_(std::move(session)) {
    if (!policy_) return;
    // Has to come before the next call, which overwrites the value that is read here.
    if (remember) previous_ = policy_->SessionApprovalPolicy(session_);
    policy_->SetSessionApprovalPolicy(session_, "never");
    policy_->SetSessionUnattended(session_, true);
  }
  // A copy would put the settings back a second time, possibly while the run still needs them
  // lifted.
  approvalOverride(const approvalOverride&) = delete;
  approvalOverride& operator=(const approvalOverride&) = delete;
  ~approvalOverride() {
    if (!policy_) return;
    policy_->SetSessionApprovalPolicy(session_, previous_.value_or(""));
    policy_->SetSessionUnattended(session_, false);
  }

 private:
  std::shared_ptr<permission::Engine> policy_;
  std::string session_;
  std::optional<std::string> previous_;
};

// The origin label of a fired turn. Execute makes one for each direction: inbound goes with the
// user message, outbound with the assistant's reply and the finish event.
json::object sourceMap(std::string_view direction, const cron::Job& job, std::string_view mode,
                       std::string_view trigger) {
  return json::object{{"channel", "cron"},    {"direction", direction}, {"jobId", job.ID},
                      {"jobName", job.Name},  {"sessionMode", mode},    {"triggeredBy", trigger}};
}

std::string imagesDir(const Engine& e) {
  std::string dir = trimmed(session::ConfiguredImagesDir(e.SessionManager().get()));
  return dir.empty() ? session::DefaultImagesRoot(e.DataDir()) : dir;
}

}  // namespace

// ---- plain functions ----

json::object cronPromptFacts(base::SysTime fired) {
  const localTime lt = toLocal(fired);
  std::string zone = lt.zone;
  if (trimmed(zone).empty()) zone = "UTC";
  return json::object{{"local", lt.iso},
                      {"iso", base::FormatRFC3339Nano(fired)},
                      {"timezone", zone}};
}

// Puts the rendered "scheduled" slot, filled with the facts of the fire time, before the job's
// prompt with a blank line between them. If the facts cannot be encoded, or the slot is missing,
// not a string or blank, the prompt goes out alone, so a job does not fail over its preamble.
std::string buildCronModelPrompt(const cron::Job& job, base::SysTime fired) {
  const std::string prompt = trimmed(job.Prompt);
  std::string rendered;
  auto facts = base::MarshalJSONValue(json::value(cronPromptFacts(fired)));
  if (facts) {
    if (auto slot = prompt::RenderDesktopSlot("scheduled", base::RawJSON(std::move(*facts)))) {
      if (const std::string* text = slot->AsString()) rendered = trimmed(*text);
    }
  }
  if (rendered.empty()) return prompt;
  return rendered + "\n\n" + prompt;
}

base::Result<base::RawJSON> buildCronAgentRunParams(const std::optional<bot::Bot>& b, std::string_view session_id,
                                                    std::string_view cwd, const provider::Config& provider,
                                                    const chat::MessageList& seed, std::string_view prompt) {
  // The provider config has its own JSON encoding, so it is written to text and parsed back to
  // become a value inside the parameters. Either step can fail, and the error goes to the caller.
  MOLVEK_ASSIGN_OR_RETURN(std::string provider_text, base::ToJSON(provider));
  MOLVEK_ASSIGN_OR_RETURN(json::value provider_value, base::ParseJSON(provider_text));
  // persist_session is false because Execute stores the turn itself when the run has ended. An
  // absent seed is sent as null, an empty one as an empty array.
  json::object params{{"preset", "desktop"},
                      {"session_id", session_id},
                      {"persist_session", false},
                      {"provider", std::move(provider_value)},
                      {"messages", seed.absent() ? json::value(nullptr) : json::value(seed.ToArray())},
                      {"message", prompt},
                      {"native_tools", json::array{"channel_send_message", "sub_agent"}},
                      {"parent_run", json::object{{"kind", "cron"}}}};
  if (!cwd.empty()) params["cwd"] = cwd;
  // Without a resolved bot the key is left out altogether, like cwd above, instead of being sent
  // empty.
  if (b) {
    params["bot"] = json::object{
        {"id", b->ID}, {"role_kind", b->RoleKind}, {"origin_kind", "owner"}, {"owner_initiated", true}};
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::MarshalJSONValue(params));
  return base::RawJSON(std::move(text));
}

// Tells whether the agent has already called a send tool in this turn, so that Execute does not
// deliver the same reply again. It looks at the calls of the current turn's assistant messages,
// not at their results or at seeded history.
bool turnAlreadySentChannelMessage(const chat::RunSnapshot* snap) {
  if (snap == nullptr) return false;
  for (const chat::Message& m : botchannel::currentTurnMessages(snap)) {
    const json::value* role = m.if_contains("role");
    const json::value* content = m.if_contains("content");
    // Message content is loosely shaped JSON, so every key is checked for presence and type; a
    // message or block of another shape is skipped, not treated as an error.
    if (role == nullptr || !role->is_string() || role->get_string() != "assistant") continue;
    if (content == nullptr || !content->is_array()) continue;
    for (const json::value& block : content->get_array()) {
      const json::object* o = block.if_object();
      if (o == nullptr) continue;
      const json::value* type = o->if_contains("type");
      const json::value* name = o->if_contains("name");
      if (type == nullptr || !type->is_string() || type->get_string() != "tool_use") continue;
      if (name != nullptr && name->is_string() &&
          (name->get_string() == "channel_send_message" || name->get_string() == "feishu_send")) {
        return true;
      }
    }
  }
  return false;
}

// ---- steps ----

CronRunner::botChoice CronRunner::resolveBot(const base::Context& ctx, const cron::Job& job) {
  // Tries the requested bot, then the primary one. A requested id that is not found therefore ends
  // with the primary bot and that bot's id, not with a failure.
  const std::string requested = job.EffectiveBotID();
  const std::shared_ptr<bot::Manager>& mgr = eng_->BotManager();
  bot::Store* store = mgr ? mgr->Store().get() : nullptr;
  if (store != nullptr) {
    if (!requested.empty()) {
      if (auto found = store->Get(ctx, requested)) {
        // Copied before the bot is moved into the result: members of a braced list are built from
        // left to right, so reading the id there would read a moved-from bot.
        std::string id = found->ID;
        return {std::move(*found), std::move(id)};
      }
    }
    if (auto primary = store->EnsurePrimary(ctx)) {
      std::string id = primary->ID;
      return {std::move(*primary), std::move(id)};
    }
  }
  // With no bot to be had the requested id is still passed on for events and metadata, while the
  // empty Bot makes Execute use an isolated session.
  return {std::nullopt, requested};
}

std::string CronRunner::resolveWorkspace(const cron::Job& job, const std::optional<bot::Bot>& b) const {
  // The job's own workspace wins, then the path of a bot whose binding is pinned, then the
  // engine's default. Blank values count as missing at each step, so a pinned binding with an
  // empty path falls through to the default.
  if (std::string w = trimmedOpt(job.Workspace); !w.empty()) return w;
  if (b && b->WorkspaceBinding.Mode == "pinned") {
    if (std::string p = trimmed(b->WorkspaceBinding.Path); !p.empty()) return p;
  }
  return trimmed(eng_->EffectiveDefaultWorkspace());
}

CronRunner::providerChoice CronRunner::resolveProvider(const base::Context& ctx, const cron::Job& job) const {
  ProviderResolution r = eng_->ResolveAutonomousProviderConfigCtx(ctx);
  // Execute reads this empty choice as no provider being available and stops there.
  if (!r.Found) return {};
  providerChoice out{.Config = std::move(r.Config), .Available = true};
  // The job's model replaces the one in the resolved config; the rest of the config stays as it
  // was resolved.
  if (std::string model = trimmedOpt(job.Model); !model.empty()) out.Config.Model = std::move(model);
  out.ID = trimmedOpt(job.ProviderID);
  if (out.ID.empty() && eng_->AuthManager() && eng_->AuthManager()->IsAuthenticated()) out.ID = "gorvane";
  return out;
}

// Finds or makes the conversation that belongs to this bot and job, then brings its session
// metadata in line. Later fires of the job thus continue the same session.
base::Result<std::string> CronRunner::resolveScheduledSession(const base::Context& ctx, const bot::Bot& b,
                                                              const cron::Job& job) {
  const std::shared_ptr<bot::Manager>& mgr = eng_->BotManager();
  bot::Store* store = mgr ? mgr->Store().get() : nullptr;
  if (store == nullptr) return base::Unexpected(base::Error("bot store unavailable"));
  // Conversation support is a separate interface that a store may lack, which is why this can fail
  // although a store exists.
  auto* conversations = dynamic_cast<bot::ConversationStore*>(store);
  if (conversations == nullptr) return base::Unexpected(base::Error("bot store does not support scheduled conversations"));
  MOLVEK_ASSIGN_OR_RETURN(auto resolved, conversations->ResolveScheduledSession(ctx, b.ID, job.ID, job.Name));
  auto& [entry, created] = resolved;
  if (const std::shared_ptr<session::Manager>& sessions = eng_->SessionManager()) {
    std::optional<json::object> meta = sessions->LookupSessionConversation("", entry.SessionID);
    auto isString = [&](std::string_view key, std::string_view want) {
      const json::value* v = meta ? meta->if_contains(key) : nullptr;
      return v != nullptr && v->is_string() && v->get_string() == want;
    };
    // Writes only when something differs. If a job called "Daily" is renamed to "Morning", the
    // stored title no longer matches and the patch carries the new name; on the next fire
    // everything matches and nothing is written.
    if (created || !meta || !isString("session_kind", "scheduled") || !isString("title", job.Name)) {
      json::object patch{{"bot_id", b.ID},
                         {"session_kind", "scheduled"},
                         {"channel", "cron"},
                         {"channelRef", job.ID},
                         {"title", job.Name}};
      // Set at creation alone, so a later repair of the title or kind does not move the creation
      // time.
      if (created) patch["createdAt"] = nowMs();
      (void)sessions->PatchSessionConversation("", entry.SessionID, patch);
    }
  }
  (void)conversations->TouchConversation(ctx, b.ID, entry.SessionID, job.Name, false);
  return entry.SessionID;
}

// Writes the session record of an isolated run: as "running" before the start, and as failed when
// the run cannot be started or its turn cannot be stored. Without a meta store it does nothing,
// and the result of the write is dropped, so it cannot stop a run.
void CronRunner::writeIsolatedSessionMeta(std::string_view session_id, const cron::Job& job, std::string_view bot_id,
                                          std::string_view cwd, std::string_view title, std::string_view status,
                                          std::string_view last_message, std::int64_t created_ms,
                                          std::int64_t updated_ms) {
  const std::shared_ptr<session::Manager>& sessions = eng_->SessionManager();
  if (!sessions || !sessions->MetaStore()) return;
  json::object patch{{"title", title},           {"channel", "cron"},     {"channelRef", job.ID},
                     {"cronExecutionStatus", status}, {"createdAt", created_ms}, {"updatedAt", updated_ms}};
  // Empty values are left out of the patch, so this call does not write a blank bot, workspace or
  // last message.
  if (!bot_id.empty()) patch["bot_id"] = bot_id;
  if (!cwd.empty()) patch["workspace"] = cwd;
  if (std::string last = trimmed(last_message); !last.empty()) patch["lastMessage"] = last;
  (void)sessions->MetaStore()->UpdateConversation(sessions->ResolveSessionsDir(""), session_id, patch,
                                                  {.ProcessEpoch = eng_->ProcessEpoch()});
}

void publishSortedEvent(Engine* e, std::string_view event, const json::object& data) {
  if (e == nullptr) return;
  // Sorted keys give the event one fixed byte form, whatever order the caller filled the object
  // in. If encoding fails the event is dropped silently; publishing is no reason to fail a run.
  auto text = base::MarshalJSONValue(json::value(data), {.sort_keys = true});
  if (!text) return;
  auto line = protocol::MarshalEventLine(std::nullopt, event, base::RawJSON(std::move(*text)));
  if (!line) return;
  e->PublishProcessEvent(*line);
}

void CronRunner::publishEvent(std::string_view event, const json::object& data) const {
  publishSortedEvent(eng_, event, data);
}

void CronRunner::publishCronRunFinished(const cron::Job& job, std::string_view session_id, std::string_view run_id,
                                        std::string_view bot_id, std::string_view mode, std::string_view status,
                                        std::string_view error, std::int64_t finished_ms,
                                        std::string_view delivery_error) {
  json::object data{{"job_id", job.ID},       {"job_name", job.Name},   {"session_id", session_id},
                    {"run_id", run_id},       {"session_mode", mode},   {"status", status},
                    {"finished_at", finished_ms}};
  // Optional keys are present only when they have a value. error and delivery_error are kept
  // apart, because a run can succeed and still have a reply that did not arrive.
  if (!bot_id.empty()) data["bot_id"] = bot_id;
  if (std::string err = trimmed(error); !err.empty()) data["error"] = err;
  if (!delivery_error.empty()) data["delivery_error"] = delivery_error;
  publishEvent("cron.run.finished", data);
}

std::string CronRunner::deliverStructured(const base::Context& ctx, const std::optional<cron::DeliveryTarget>& target,
                                          std::string_view bot_id, std::string_view session_id, std::string_view text) {
  // The empty string means both delivered and nothing to deliver; any other value is the reason a
  // delivery failed.
  if (!target) return "";
  const std::string channel = trimmed(target->Channel);
  if (channel.empty() || base::TrimSpace(text).empty()) return "";
  // The chat id is preferred and the general target is used only when that is blank.
  std::string ref = trimmedOpt(target->ChatID);
  if (ref.empty()) ref = trimmedOpt(target->Target);
  json::object params{{"channel", channel}, {"conversation_ref", ref}, {"text", text}, {"session_id", session_id}};
  if (!bot_id.empty()) params["bot_id"] = bot_id;

  // The job's own target, for the job's own bot: the engine's senders, not the tool's slot
  // (which speaks for a run's session and drops a named bot).
  NativeSendResult sent = eng_->tryNativeChannelSend(ctx, params);
  // There are two ways to fail: the sender returned an error, or the call went through but its
  // second value is false, meaning that no sender took the message.
  std::string failure;
  if (!sent) {
    failure = sent.error().Message();
  } else if (!sent->second) {
    failure = base::Sprintf("no sender is connected for channel %s", channel);
  }
  return failure;
}

// ---- Execute ----

cron::FireReport CronRunner::Execute(const base::Context& ctx, const cron::Job& job, std::string_view triggered_by) {
  // 1.
  if (eng_ == nullptr || !eng_->ChatManager()) {
    return {.Failed = true, .ErrText = "cron runner engine is unavailable", .ErrCode = "engine_unavailable"};
  }
  chat::Manager& chat_mgr = *eng_->ChatManager();
  const std::shared_ptr<session::Manager>& sessions = eng_->SessionManager();
  // 2-4.
  botChoice bot_choice = resolveBot(ctx, job);
  const std::optional<bot::Bot>& b = bot_choice.Bot;
  const std::string& bot_id = bot_choice.ID;
  const std::string cwd = resolveWorkspace(job, b);
  providerChoice provider = resolveProvider(ctx, job);
  // Checked before any session is touched, so a job without credentials leaves no session record
  // behind and publishes no event from here.
  if (!provider.Available) {
    return {.Failed = true, .ErrText = "no LLM provider credentials configured", .ErrCode = "provider_unavailable"};
  }
  // Provider and model are filled in now, so every later return carries them, whether the run
  // succeeds or fails.
  cron::FireReport report;
  if (!provider.ID.empty()) report.ProviderID = provider.ID;
  if (std::string model = trimmed(provider.Config.Model); !model.empty()) report.Model = std::move(model);
  auto fail = [&](std::string code, std::string text) {
    report.Failed = true;
    report.ErrCode = std::move(code);
    report.ErrText = std::move(text);
    return report;
  };

  // 5-6.
  std::string mode = job.EffectiveSessionMode();
  const std::string trigger = base::TrimSpace(triggered_by).empty() ? "schedule" : trimmed(triggered_by);
  // The clock is read once, so the title, the prompt's facts, the session times and the events
  // agree on the moment of firing.
  const base::SysTime fired = std::chrono::system_clock::now();
  const std::int64_t started_ms = base::UnixMilli(fired);
  const std::string fired_at = firedAtUTC(fired);
  const std::string title = base::Sprintf("%s - %s", job.Name, toLocal(fired).title);

  // 7. Session. The slot guard is declared before the override guard, so that on return the
  // override is set back first and the slot released after it.
  std::string session_id;
  std::function<void()> release_slot;
  // Captures the variable by reference, since the slot is taken only later. Until then the
  // function is empty, and an early return releases nothing.
  base::ScopeExit slot_guard([&release_slot] {
    if (release_slot) release_slot();
  });
  chat::MessageList seed;
  // Uses session_id as it stands at the call, so the id must be settled first. Returns the error
  // text, or nothing once the slot is held.
  auto take_slot = [&](std::string_view what) -> std::optional<std::string> {
    auto acquired = chat_mgr.AcquireSessionSlot(ctx, session_id);
    if (!acquired) return base::Sprintf("acquire bot %s session slot: %s", what, acquired.error().Message());
    release_slot = *acquired;
    return std::nullopt;
  };
  // Both shared modes need a bot. Without one the job falls through to an isolated session,
  // whatever mode it asked for.
  if (mode == cron::kSessionBotScheduled && b) {
    auto resolved = resolveScheduledSession(ctx, *b, job);
    if (!resolved) return fail("session_slot", "resolve scheduled session: " + resolved.error().Message());
    session_id = std::move(*resolved);
    // The slot is taken before the history is loaded, so that no other holder can add a turn
    // between the reading and the run that builds on it.
    if (auto err = take_slot("scheduled")) return fail("session_slot", *err);
    if (sessions) {
      auto history = chat::LoadModelViewHistory(ctx, sessions.get(), {.SessionID = session_id});
      if (history && !history->History.empty()) {
        // Of eight stored runs the last five are kept. If loading fails or gives nothing, the job
        // runs without a seed.
        seed = botchannel::trimHistoryToLastRuns(chat::MessageList::FromArray(history->History), kScheduledSeedRuns);
      }
    }
  } else if (mode == cron::kSessionBotMain && b) {
    session_id = trimmed(b->MainSessionID);
    if (session_id.empty()) {
      // A bot without a main session gets a new id, which is stored with the bot. The id the store
      // returns wins over the one made here, so the run uses what the bot's record now says.
      session_id = base::NewUUIDv4();
      const std::shared_ptr<bot::Manager>& mgr = eng_->BotManager();
      if (mgr && mgr->Store()) {
        auto updated = mgr->Store()->Update(ctx, b->ID, {.MainSessionID = session_id});
        if (updated && !base::TrimSpace(updated->MainSessionID).empty()) session_id = trimmed(updated->MainSessionID);
      }
    }
    if (sessions) (void)session::EnsureSessionBotID(sessions.get(), "", session_id, b->ID);
    if (auto err = take_slot("main")) return fail("session_slot", *err);
    if (sessions) {
      if (auto history = chat::LoadModelViewHistory(ctx, sessions.get(), {.SessionID = session_id})) {
        seed = chat::MessageList::FromArray(history->History);
      }
    }
  } else {
    // mode is rewritten because the events, the patch and the checks below must speak of the
    // session actually used. A job that asked for the main session but has no bot is reported as
    // isolated from here on.
    mode = std::string(cron::kSessionIsolated);
    // A new id for each fire means no other run can share the session, so no slot is taken for it.
    session_id = "cron_" + base::NewUUIDv4();
    writeIsolatedSessionMeta(session_id, job, bot_id, cwd, title, "running", "", started_ms, started_ms);
  }
  const bool isolated = mode == cron::kSessionIsolated;

  // 8.
  std::shared_ptr<permission::Engine> policy = eng_->Policy() ? eng_->Policy()->Policy : nullptr;
  // Made after the slot is held, so a shared session's policy is read and replaced while this run
  // has the session to itself.
  approvalOverride override_guard(policy, session_id, !isolated);

  // 9-10.
  const std::string display = trimmed(job.Prompt);
  // The model gets the prompt with the scheduled preamble, while display keeps what the job's
  // owner wrote. Both are stored and published, so that a client can show the short one.
  const std::string model_prompt = buildCronModelPrompt(job, fired);
  // For failures after the session was chosen but before a run exists: the run id in the event is
  // empty, and an isolated session, already marked running, is set to failed so that it does not
  // look active for good.
  auto fail_before_run = [&](std::string text) {
    if (isolated) writeIsolatedSessionMeta(session_id, job, bot_id, cwd, title, "failed", text, started_ms, nowMs());
    publishCronRunFinished(job, session_id, "", bot_id, mode, "failed", text, nowMs(), "");
  };
  auto params = buildCronAgentRunParams(b, session_id, cwd, provider.Config, seed, model_prompt);
  // Replaces the parameters with the scoped ones; an error from the building or the scoping ends
  // up in the same check below.
  if (params) params = eng_->scopeAutonomousRun(ctx, *params);
  if (!params) {
    std::string text = "build cron agent params: " + params.error().Message();
    fail_before_run(text);
    return fail("agent_init", std::move(text));
  }

  // 11.
  const base::Context run_ctx =
      chat::WithRunHolder(release_slot ? chat::WithSessionSlotHeld(ctx, session_id) : ctx, "cron:" + job.ID);
  // run_ctx carries the held slot, if one was taken, into the chat manager, together with a holder
  // name made from the job's id. The seed and the prompt are the same ones that went into the
  // parameters, so the chat run and the agent start from the same conversation.
  auto run = chat_mgr.StartRun(run_ctx, {.SessionID = session_id,
                                         .SeedMessages = seed,
                                         .UserMessage = model_prompt,
                                         .AgentParams = std::move(*params)});
  if (!run) {
    std::string text = "start cron run: " + run.error().Message();
    fail_before_run(text);
    return fail("agent_exec", std::move(text));
  }
  // 12-13.
  const std::string run_id = run->RunID;
  const json::object inbound = sourceMap("inbound", job, mode, trigger);
  const json::object outbound = sourceMap("outbound", job, mode, trigger);
  auto with_bot = [&](json::object o) {
    if (!bot_id.empty()) o["bot_id"] = bot_id;
    return o;
  };
  // The start events wait until StartRun has succeeded, because they announce a run that exists. A
  // failed start publishes cron.run.finished alone.
  publishEvent("cron.fired", with_bot({{"job_id", job.ID},
                                       {"job_name", job.Name},
                                       {"session_id", session_id},
                                       {"session_mode", mode},
                                       {"triggered_by", trigger},
                                       {"fired_at", fired_at}}));
  publishEvent("cron.run.started", with_bot({{"job_id", job.ID},
                                             {"job_name", job.Name},
                                             {"session_id", session_id},
                                             {"run_id", run_id},
                                             {"session_mode", mode},
                                             {"title", title},
                                             {"triggered_by", trigger},
                                             {"started_at", started_ms}}));
  publishEvent("chat.run.started",
               with_bot({{"run_id", run_id},
                         {"session_id", session_id},
                         {"source", inbound},
                         {"user_message", json::object{{"text", model_prompt},
                                                       {"displayText", display},
                                                       {"createdAt", started_ms},
                                                       {"blocks", json::array{json::object{
                                                                      {"type", "text"}, {"content", display}}}}}}}));

  // 14-15.
  if (std::optional<base::Signal> done = chat_mgr.Done(run_id)) (void)done->Wait(ctx);
  auto snap_result = chat_mgr.GetRun(run_id);
  // Points into snap_result, which therefore has to stay alive until the turn has been stored.
  const chat::RunSnapshot* snap = snap_result ? &*snap_result : nullptr;
  const std::string final_text = botchannel::extractFinalAssistantText(snap);
  // These values describe a run whose snapshot cannot be read, and they hold unless one is found.
  // Such a run counts as failed.
  std::string run_status = std::string(chat::kRunStatusError);
  std::string run_error = "cron run snapshot unavailable";
  bool run_failed = true;
  if (snap != nullptr) {
    run_status = snap->Status;
    run_error = trimmed(snap->Error);
    run_failed = run_status == chat::kRunStatusError || run_status == chat::kRunStatusAborted;
    // An aborted run without a message gets "agent execution aborted", and the report at the end
    // then reads "agent execution failed: agent execution aborted".
    if (run_failed && run_error.empty()) run_error = "agent execution " + run_status;
  }

  // 16. A failed delivery changes neither the report nor the run's status; it is logged and
  // carried in cron.run.finished so that the owner learns the reply did not arrive.
  std::string delivery_error;
  // Delivers only the text of a run that did not fail and only when the agent has not already sent
  // something through a channel itself; otherwise the recipient would get the reply twice.
  if (!run_failed && job.Delivery && !base::TrimSpace(job.Delivery->Channel).empty() && !final_text.empty() &&
      !turnAlreadySentChannelMessage(snap)) {
    delivery_error = deliverStructured(ctx, job.Delivery, bot_id, session_id, final_text);
    if (!delivery_error.empty()) {
      logging::Default().With("component", "cron").Warn("cron.delivery.failed", "job_id", job.ID, "session_id",
                                                       session_id, "run_id", run_id, "channel",
                                                       trimmed(job.Delivery->Channel), "error", delivery_error);
    }
  }

  // 17-18.
  const std::int64_t finished_ms = nowMs();
  // The session preview shows the reply, or the error when there is no reply. exec_status below is
  // the job's own wording, success or failed, while run_status keeps the chat run's.
  const std::string last_message = final_text.empty() ? run_error : final_text;
  std::string exec_status = run_failed ? "failed" : "success";
  if (sessions) {
    json::object patch{{"updatedAt", finished_ms}};
    if (!bot_id.empty()) patch["bot_id"] = bot_id;
    // The main session is the bot's ongoing conversation and not a record of this job, so the
    // outcome of one fire is not marked on it.
    if (mode != cron::kSessionBotMain) patch["cronExecutionStatus"] = exec_status;
    if (isolated) {
      patch["title"] = title;
      patch["channel"] = "cron";
      patch["channelRef"] = job.ID;
      patch["createdAt"] = started_ms;
      if (!cwd.empty()) patch["workspace"] = cwd;
    }
    // The one place where a finished turn is stored, as the agent was told not to do it. The
    // metadata patch travels in the same request as the messages.
    chat::PersistSessionTurnRequest req{
        .SessionID = session_id,
        .ProcessEpoch = eng_->ProcessEpoch(),
        .Messages = botchannel::buildTurnMessagesForPersist(snap, model_prompt, last_message),
        .StripRuntimeContext = true,
        .StripMemorySnapshots = true,
        .UserMeta = chat::PersistUserMetaInput{.Prompt = model_prompt, .DisplayPrompt = display, .Source = inbound},
        .AssistantSource = outbound,
        .ConversationPatch = std::move(patch),
        .ConversationPreview = last_message,
    };
    // A turn that could not be stored fails the run with the write error: the job's session
    // does not hold what it did.
    if (auto stored = chat::PersistSessionTurn(ctx, sessions.get(), imagesDir(*eng_), req); !stored) {
      run_failed = true;
      run_status = std::string(chat::kRunStatusError);
      run_error = stored.error().Message();
      exec_status = "failed";
      // The patch belonged to the request that failed, so the isolated session would still be
      // marked running; its status is written separately here.
      if (isolated) {
        writeIsolatedSessionMeta(session_id, job, bot_id, cwd, title, exec_status, run_error, started_ms, finished_ms);
      }
    }
  }

  // 19-21.
  json::object finished = with_bot(
      {{"run_id", run_id}, {"session_id", session_id}, {"status", run_status}, {"source", outbound}});
  // Set after the storing step on purpose: a write error has by then replaced run_status and
  // run_error, so both finish events and the report tell the same story.
  if (!run_error.empty()) finished["error"] = run_error;
  publishEvent("chat.run.finished", finished);
  publishCronRunFinished(job, session_id, run_id, bot_id, mode, exec_status, run_error, finished_ms, delivery_error);
  if (run_failed) return fail("agent_exec", "agent execution failed: " + run_error);
  return report;
}

void installCronRunner(Engine& e) {
  const std::shared_ptr<cron::Manager>& mgr = e.CronManager();
  // Without a cron manager, or outside local mode, no executor is installed.
  if (!mgr || !e.IsLocal()) return;
  auto runner = std::make_shared<CronRunner>(&e);
  // The executor shares ownership of the runner, but the runner holds a plain pointer to the
  // engine, so the engine has to outlive any fire.
  mgr->SetFireExecutor([runner](const base::Context& ctx, const cron::Job& job, std::string_view trigger) {
    return runner->Execute(ctx, job, trigger);
  });
}

}  // namespace molvek::engine
