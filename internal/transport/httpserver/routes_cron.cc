/*
 * Serves scheduled jobs and their past runs over HTTP, turning each request into calls on the
 * engine's cron manager, its session manager or both. A handler first obtains the manager it
 * needs, then checks path, query and body, and only then calls the service. The helpers on that
 * path write the error answer themselves and return nothing, so a handler must stop at once on an
 * empty result or it would answer twice. The field decoders are the exception: they return an
 * error whose message the caller sends. Patch bodies are kept as raw values per key, because an
 * absent key, a null and a value mean different things.
 */
#include "internal/transport/httpserver/routes_cron.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/cron/manager.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/store.h"
#include "internal/engine/engine.h"
#include "internal/session/cron_history.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/route_conventions.h"
#include "internal/transport/httpserver/routes_recovery.h"

namespace molvek::transport::httpserver {

using engine::Engine;

namespace {

constexpr unavailableError kCronUnavailable{409, "cron_unavailable",
                                            "cron service is unavailable in current runtime mode"};

// Each entry reaches its error object through a function, so the object is read at lookup time and
// the table itself can be constexpr. ErrNotConfigured is absent because writeCronError answers it
// before consulting the table.
constexpr std::array<errorMapping, 4> kCronErrors = {{
    {+[]() -> const base::Error& { return cron::ErrJobNotFound; }, 404, "cron_job_not_found"},
    {+[]() -> const base::Error& { return cron::ErrInvalidInput; }, 400, "invalid_request", true},
    {+[]() -> const base::Error& { return cron::ErrAlreadyRunning; }, 409, "cron_job_already_running"},
    {+[]() -> const base::Error& { return cron::ErrConcurrencyLimit; }, 409, "cron_concurrency_limit"},
}};

// total counts the jobs that passed the filters, before paging, so it can exceed the length of
// jobs. configured is false only in the answer given when the cron engine is not configured.
struct cronJobListResponse {
  std::vector<cron::Job> jobs;
  std::int64_t total = 0;
  bool configured = true;
};
struct cronJobResponse {
  cron::Job job;
};
struct cronJobDeletedResponse {
  bool deleted = true;
  std::string id;
  std::vector<std::string> deleted_run_ids;
  // Why the run clean-up stopped; the ids above are the runs it deleted before.
  std::string delete_runs_error;
};
struct cronRunStartedResponse {
  bool triggered = true;
  std::string id;
};
// total is the number of runs the job has in storage, while runs holds just the requested page.
struct cronRunListResponse {
  std::string job_id;
  std::vector<session::CronRunMeta> runs;
  std::int64_t total = 0;
};
struct cronRunsClearedResponse {
  std::string job_id;
  std::vector<std::string> deleted_ids;
  std::int64_t count = 0;
};
struct cronRunDeletedResponse {
  bool deleted = true;
  std::string job_id;
  std::string run_id;
};

}  // namespace
}  // namespace molvek::transport::httpserver

using molvek::base::JsonField;
using molvek::base::kOmitEmpty;
// The create body decodes straight into the cron manager's input.
template <>
struct molvek::base::JsonFields<molvek::cron::CreateJobInput> {
  using T = molvek::cron::CreateJobInput;
  static constexpr std::string_view kName = "cronCreateRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("prompt", &T::Prompt), JsonField("schedule", &T::Schedule),
      JsonField("bot_id", &T::BotID), JsonField("agent_id", &T::AgentID), JsonField("session_mode", &T::SessionMode),
      JsonField("delivery", &T::Delivery), JsonField("workspace", &T::Workspace));
};
MOLVEK_HTTP_RECORD(cronJobListResponse, JsonField("jobs", &T::jobs), JsonField("total", &T::total),
                   JsonField("configured", &T::configured));
MOLVEK_HTTP_RECORD(cronJobResponse, JsonField("job", &T::job));
// kOmitEmpty leaves delete_runs_error out of the answer when it is empty, so its presence tells
// the client that the clean-up failed.
MOLVEK_HTTP_RECORD(cronJobDeletedResponse, JsonField("deleted", &T::deleted), JsonField("id", &T::id),
                   JsonField("deleted_run_ids", &T::deleted_run_ids),
                   JsonField("delete_runs_error", &T::delete_runs_error, kOmitEmpty));
MOLVEK_HTTP_RECORD(cronRunStartedResponse, JsonField("triggered", &T::triggered), JsonField("id", &T::id));
MOLVEK_HTTP_RECORD(cronRunListResponse, JsonField("job_id", &T::job_id), JsonField("runs", &T::runs),
                   JsonField("total", &T::total));
MOLVEK_HTTP_RECORD(cronRunsClearedResponse, JsonField("job_id", &T::job_id), JsonField("deleted_ids", &T::deleted_ids),
                   JsonField("count", &T::count));
MOLVEK_HTTP_RECORD(cronRunDeletedResponse, JsonField("deleted", &T::deleted), JsonField("job_id", &T::job_id),
                   JsonField("run_id", &T::run_id));

namespace molvek::transport::httpserver {

cron::Manager* cronManagerOrError(base::ResponseWriter& w, const Engine& eng) {
  return componentOrError(w, eng.CronManager().get(), kCronUnavailable);
}

void writeCronError(base::ResponseWriter& w, const base::Error& err) {
  // Tested ahead of the table so that the client gets this fixed text instead of the error's own
  // message.
  if (base::Is(err, cron::ErrNotConfigured)) {
    return writeErrorJSON(w, 409, "cron_not_configured", "cron engine is not configured");
  }
  writeMappedError(w, err, kCronErrors, "internal_error");
}

// The comparison is exact, without trimming or case folding: "True" is accepted, while "tRUE",
// "yes" and " 1" give none.
std::optional<bool> parseBoolText(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

base::Result<std::optional<std::int64_t>> parseNonNegativeIntQuery(const base::ServerRequest& r,
                                                                   std::string_view key) {
  std::string_view text = queryValue(r, key);
  // Made in place: a copied empty optional of a plain value reads as uninitialised to g++ 12.
  if (text.empty()) return base::Result<std::optional<std::int64_t>>(std::in_place);
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Requiring digits throughout matters because from_chars stops at the first other character
  // without an error: "12a" would otherwise read as 12. A lone sign leaves no digits and is
  // refused, and so is "+-5", whose remainder still holds a sign.
  const bool decimal = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t n = 0;
  // The number must also fit 64 bits: 9223372036854775808 fails with a range error. "-3" parses
  // and is then refused by the sign test, "-0" is accepted as 0, and "+5" is accepted as 5 because
  // its plus sign was dropped.
  if (!decimal || std::from_chars(number.data(), number.data() + number.size(), n).ec != std::errc{} || n < 0) {
    return base::Unexpected(base::Sprintf("%s must be a non-negative integer", key));
  }
  return n;
}

namespace {

// The raw value of the key with its surrounding blanks removed; none when it is absent.
std::optional<std::string_view> rawValue(const rawFields& fields, std::string_view key) {
  // The map's transparent comparison allows a lookup by view without building a string. The
  // returned view points into the map's value, so fields must outlive it.
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  return base::TrimSpace(it->second.view());
}

}  // namespace

base::Result<std::optional<std::string>> decodeOptionalStringField(const rawFields& fields, std::string_view key) {
  auto raw = rawValue(fields, key);
  if (!raw) return std::nullopt;
  // An absent key means leave the field alone, and null is no way to clear this kind of field, so
  // it is refused here with its own message. A value of another type, such as 5, gets the message
  // below.
  if (*raw == "null") return base::Unexpected(base::Sprintf("%s must be a non-empty string", key));
  auto s = base::FromJSON<std::string>(*raw);
  if (!s) return base::Unexpected(base::Sprintf("%s must be a string", key));
  return std::optional<std::string>(std::move(*s));
}

base::Result<std::optional<bool>> decodeOptionalBoolField(const rawFields& fields, std::string_view key) {
  auto raw = rawValue(fields, key);
  if (!raw) return base::Result<std::optional<bool>>(std::in_place);
  // null reads as false, as it decodes into a plain boolean.
  if (*raw == "null") return std::optional<bool>(false);
  auto b = base::FromJSON<bool>(*raw);
  if (!b) return base::Unexpected(base::Sprintf("%s must be a boolean", key));
  return std::optional<bool>(*b);
}

// Three outcomes reach the caller. An absent key gives present false, so the field stays as it is;
// null, "" or "  " gives present true without a value, which clears it; " a " gives present true
// with the trimmed value "a".
base::Result<clearableField<std::string>> decodeClearableStringField(const rawFields& fields, std::string_view key) {
  auto raw = rawValue(fields, key);
  if (!raw) return clearableField<std::string>{};
  if (*raw == "null") return clearableField<std::string>{.present = true};
  auto s = base::FromJSON<std::string>(*raw);
  if (!s) return base::Unexpected(base::Sprintf("%s must be a string or null", key));
  std::string_view v = base::TrimSpace(*s);
  if (v.empty()) return clearableField<std::string>{.present = true};
  return clearableField<std::string>{.present = true, .value = std::string(v)};
}

base::Result<clearableField<cron::DeliveryTarget>> decodeClearableDeliveryField(const rawFields& fields,
                                                                                std::string_view key) {
  auto raw = rawValue(fields, key);
  if (!raw) return clearableField<cron::DeliveryTarget>{};
  if (*raw == "null") return clearableField<cron::DeliveryTarget>{.present = true};
  // The leading brace is checked first, so an array, string or number never reaches the decoder.
  // Both kinds of failure end in the same message below, and the inner "not an object" text is not
  // shown.
  auto d = raw->starts_with('{') ? base::FromJSON<cron::DeliveryTarget>(*raw)
                                 : base::Result<cron::DeliveryTarget>(base::Unexpected("not an object"));
  if (!d) return base::Unexpected(base::Sprintf("%s must be an object or null", key));
  return clearableField<cron::DeliveryTarget>{.present = true, .value = std::move(*d)};
}

namespace {

// The trimmed path value; nothing once 400 invalid_request with message was answered.
std::optional<std::string> requirePathValue(base::ResponseWriter& w, const base::ServerRequest& r,
                                            std::string_view name, std::string_view message) {
  // Blanks are trimmed before the test, so a segment made only of blanks counts as missing.
  std::string_view v = base::TrimSpace(r.PathValue(name));
  if (v.empty()) {
    writeErrorJSON(w, 400, "invalid_request", message);
    return std::nullopt;
  }
  return std::string(v);
}

// What a job handler needs once its checks have passed: mgr is not null and belongs to the engine,
// and id is trimmed and not empty.
struct cronCall {
  cron::Manager* mgr;
  std::string id;
};
// cronManagerOrError, then the trimmed {id}; nothing once 400 "missing job id" or the
// unavailable error was answered.
std::optional<cronCall> beginCronCall(base::ResponseWriter& w, const base::ServerRequest& r, const Engine& eng) {
  // The manager is checked before the id, so a runtime without cron answers 409 even when the id
  // is blank.
  auto* mgr = cronManagerOrError(w, eng);
  if (!mgr) return std::nullopt;
  auto id = requirePathValue(w, r, "id", "missing job id");
  if (!id) return std::nullopt;
  return cronCall{mgr, std::move(*id)};
}

// An absent limit means no cap, which differs from limit 0: that yields an empty page. An absent
// offset counts as 0.
struct pageQuery {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// limit, then offset; nothing once 400 invalid_request was answered.
std::optional<pageQuery> readPageQuery(base::ResponseWriter& w, const base::ServerRequest& r) {
  pageQuery q;
  // The keys are read in this order and the first bad one ends the loop, so when both are
  // malformed the answer names limit.
  for (auto [key, slot] : {std::pair{"limit", &q.limit}, {"offset", &q.offset}}) {
    auto v = parseNonNegativeIntQuery(r, key);
    if (!v) {
      writeErrorJSON(w, 400, "invalid_request", v.error().Message());
      return std::nullopt;
    }
    *slot = *v;
  }
  return q;
}

// The items from offset on, at most limit of them; the rest are dropped without copies.
template <class T>
std::vector<T> takePage(std::vector<T> all, const pageQuery& q) {
  const auto size = static_cast<std::int64_t>(all.size());
  const std::int64_t from = q.offset.value_or(0);
  // Covers an empty list and an offset past the end. Beyond this point size - from is at least 1,
  // and the iterators built from these numbers stay within the vector.
  if (from >= size) return {};
  // The limit is capped by what remains before it is added, so a huge limit cannot overflow. With
  // 10 items, offset 4 and limit 3, to is 4 + min(3, 6) = 7.
  const std::int64_t to = q.limit ? from + std::min(*q.limit, size - from) : size;
  // The tail goes first, while from and to still index the original positions. In the example
  // items 7 to 9 are dropped, then 0 to 3, which leaves 4, 5 and 6.
  all.erase(all.begin() + to, all.end());
  all.erase(all.begin(), all.begin() + from);
  return all;
}

// A query flag in the boolean forms; fallback when missing or blank; nothing once 400
// invalid_request "<key> must be a boolean" was answered.
std::optional<std::optional<bool>> readBoolQuery(base::ResponseWriter& w, const base::ServerRequest& r,
                                                 std::string_view key) {
  std::string_view text = queryValue(r, key);
  // Two levels of optional keep three cases apart: the outer one is empty when an error was
  // answered, and the inner one is empty when the flag was not given, which lets each handler
  // choose its own default.
  if (text.empty()) return std::optional<std::optional<bool>>(std::in_place);
  auto b = parseBoolText(text);
  if (!b) {
    writeErrorJSON(w, 400, "invalid_request", base::Sprintf("%s must be a boolean", key));
    return std::nullopt;
  }
  return std::optional<bool>(*b);
}

void handleListCronJobs(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* mgr = cronManagerOrError(w, eng);
  if (!mgr) return;
  auto enabled = readBoolQuery(w, r, "enabled");
  if (!enabled) return;
  const std::string_view bot_id = queryValue(r, "bot_id");
  auto page = readPageQuery(w, r);
  if (!page) return;
  auto jobs = mgr->ListJobs(r.Ctx());
  if (!jobs) {
    // A missing configuration is a normal state for the list, answered with 200, no jobs and
    // configured false; the job routes that go through writeCronError answer 409 for the same
    // error.
    if (base::Is(jobs.error(), cron::ErrNotConfigured)) return writeJSON(w, 200, cronJobListResponse{.configured = false});
    return writeCronError(w, jobs.error());
  }
  std::erase_if(*jobs, [&](const cron::Job& j) {
    // A job is dropped as soon as one given filter fails, and a filter that was not given drops
    // nothing. The bot is compared through EffectiveBotID, so the filter follows the bot that
    // method reports for the job.
    return (*enabled && j.Enabled != **enabled) || (!bot_id.empty() && j.EffectiveBotID() != bot_id);
  });
  cronJobListResponse out;
  // Taken after filtering but before takePage, which consumes the vector. With 12 matches and
  // limit 5, total is 12 and jobs holds 5.
  out.total = static_cast<std::int64_t>(jobs->size());
  out.jobs = takePage(std::move(*jobs), *page);
  writeJSON(w, 200, out);
}

void handleGetCronJob(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  auto& [mgr, id] = *call;
  auto job = mgr->GetJob(r.Ctx(), id);
  if (!job) return writeCronError(w, job.error());
  // The lookup has two kinds of miss: a failed call was handled above, and a successful call that
  // found no job is an empty optional inside the result.
  if (!*job) return writeErrorJSON(w, 404, "cron_job_not_found", "cron job not found: " + id);
  writeJSON(w, 200, cronJobResponse{std::move(**job)});
}

void handleCreateCronJob(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* mgr = cronManagerOrError(w, eng);
  if (!mgr) return;
  cron::CreateJobInput in;
  if (!readCutJSONBody(w, r, kBotBodyLimit, in)) return;
  auto job = mgr->CreateJob(r.Ctx(), in);
  if (!job) return writeCronError(w, job.error());
  writeJSON(w, 201, cronJobResponse{std::move(*job)});
}

constexpr std::string_view kNotAnObject = "request body must be a JSON object";

// The patch body's keys; nothing once 400 invalid_request was answered.
std::optional<rawFields> readPatchFields(base::ResponseWriter& w, base::ServerRequest& r) {
  auto body = r.Body(kBotBodyLimit);
  // The read is limited to kBotBodyLimit. A body over it gets the same answer as one that is not
  // an object, and other read failures carry their own message.
  if (!body) {
    // A body cut at the limit does not decode either.
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) writeErrorJSON(w, 400, "invalid_request", kNotAnObject);
    else writeErrorJSON(w, 400, "invalid_request", "read body: " + body.error().Message());
    return std::nullopt;
  }
  const std::string_view text = base::TrimSpace(*body);
  rawFields fields;
  // The brace test turns away null, arrays and plain values before decoding. The values stay raw
  // here; decodeJobPatch checks their types key by key.
  if (!text.starts_with('{') || !base::FromJSON(text, fields)) {
    writeErrorJSON(w, 400, "invalid_request", kNotAnObject);
    return std::nullopt;
  }
  return fields;
}

// The update the patch asks for; the first refused key's message otherwise.
base::Result<cron::UpdateJobInput> decodeJobPatch(const rawFields& f) {
  cron::UpdateJobInput in;
  // Each macro returns from the function on error, so the order of these lines decides which key
  // is reported when several are bad: with a bad name and a bad workspace, the answer names name.
  MOLVEK_ASSIGN_OR_RETURN(in.Name, decodeOptionalStringField(f, "name"));
  MOLVEK_ASSIGN_OR_RETURN(in.Prompt, decodeOptionalStringField(f, "prompt"));
  MOLVEK_ASSIGN_OR_RETURN(in.Schedule, decodeOptionalStringField(f, "schedule"));
  MOLVEK_ASSIGN_OR_RETURN(in.Enabled, decodeOptionalBoolField(f, "enabled"));
  MOLVEK_ASSIGN_OR_RETURN(auto reset, decodeOptionalBoolField(f, "reset_errors"));
  // reset_errors is a one-time request and not a stored field, so absent, null and false all come
  // to the same thing.
  in.ResetErrors = reset.value_or(false);
  // Splits a clearable field into the flag and value that UpdateJobInput keeps apart. An absent
  // bot_id leaves SetBot false; null sets it to true with no BotID, which asks for a clear; "b1"
  // sets both.
  auto clearable = [&](std::string_view key, bool& set, std::optional<std::string>& value) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(auto c, decodeClearableStringField(f, key));
    set = c.present;
    value = std::move(c.value);
    return {};
  };
  MOLVEK_RETURN_IF_ERROR(clearable("bot_id", in.SetBot, in.BotID));
  MOLVEK_RETURN_IF_ERROR(clearable("agent_id", in.SetAgent, in.AgentID));
  MOLVEK_RETURN_IF_ERROR(clearable("session_mode", in.SetSessionMode, in.SessionMode));
  MOLVEK_ASSIGN_OR_RETURN(auto delivery, decodeClearableDeliveryField(f, "delivery"));
  in.SetDelivery = delivery.present;
  in.Delivery = std::move(delivery.value);
  MOLVEK_RETURN_IF_ERROR(clearable("workspace", in.SetWorkspace, in.Workspace));
  return in;
}

void handleUpdateCronJob(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  auto& [mgr, id] = *call;
  auto fields = readPatchFields(w, r);
  if (!fields) return;
  // The whole patch is decoded before the manager is called, so one bad key refuses the request
  // without changing the job.
  auto in = decodeJobPatch(*fields);
  if (!in) return writeErrorJSON(w, 400, "invalid_request", in.error().Message());
  auto job = mgr->UpdateJob(r.Ctx(), id, *in);
  if (!job) return writeCronError(w, job.error());
  writeJSON(w, 200, cronJobResponse{std::move(*job)});
}

void handleDeleteCronJob(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  auto& [mgr, id] = *call;
  // Read before the job is deleted, so that a malformed flag answers 400 while the job still
  // exists.
  auto delete_runs = readBoolQuery(w, r, "delete_runs");
  if (!delete_runs) return;
  auto removed = mgr->DeleteJob(r.Ctx(), id);
  if (!removed) return writeCronError(w, removed.error());
  if (!*removed) return writeErrorJSON(w, 404, "cron_job_not_found", "cron job not found: " + id);
  cronJobDeletedResponse out{.id = id};
  // Runs are deleted along with the job unless the flag is explicitly false; a missing or blank
  // flag counts as true. Without a session manager the step is skipped and deleted_run_ids stays
  // empty.
  if (delete_runs->value_or(true)) {
    if (const auto& sessions = eng.SessionManager()) {
      auto [ids, st] = sessions->ClearCronRuns(r.Ctx(), id);
      out.deleted_run_ids = std::move(ids);
      // The job is gone either way; the caller learns which runs are left behind.
      if (!st) out.delete_runs_error = st.error().Message();
    }
  }
  writeJSON(w, 200, out);
}

void handleRunCronJob(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  auto& [mgr, id] = *call;
  // The answer is 202 because it reports only that the trigger was accepted; it carries no result
  // of the run. A job that is already running, or a reached concurrency limit, answers 409 through
  // writeCronError.
  if (auto st = mgr->TriggerJob(r.Ctx(), id); !st) return writeCronError(w, st.error());
  writeJSON(w, 202, cronRunStartedResponse{.id = id});
}

void handleListCronJobRuns(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  auto& [mgr, id] = *call;
  auto page = readPageQuery(w, r);
  if (!page) return;
  // The job is looked up first so that an unknown id answers 404 instead of an empty list of runs.
  auto job = mgr->GetJob(r.Ctx(), id);
  if (!job) return writeCronError(w, job.error());
  if (!*job) return writeErrorJSON(w, 404, "cron_job_not_found", "cron job not found: " + id);
  std::vector<session::CronRunMeta> runs;
  // Without a session manager the list is simply empty, with total 0 and status 200. The routes
  // that delete runs answer 409 session_unavailable in that case.
  if (const auto& sessions = eng.SessionManager()) {
    auto listed = sessions->ListCronRuns(r.Ctx(), id);
    if (!listed) return writeErrorJSON(w, 500, "internal_error", listed.error().Message());
    runs = std::move(*listed);
  }
  // total is read while runs is still whole; the next line moves the vector into takePage.
  cronRunListResponse out{.job_id = id, .total = static_cast<std::int64_t>(runs.size())};
  out.runs = takePage(std::move(runs), *page);
  writeJSON(w, 200, out);
}

constexpr unavailableError kSessionUnavailable{409, "session_unavailable", "session service is unavailable"};

void handleClearCronJobRuns(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto call = beginCronCall(w, r, eng);
  if (!call) return;
  // No lookup of the job takes place here, so the id goes straight to the session storage, and
  // runs kept after their job was deleted can still be cleared.
  const std::string& id = call->id;
  auto* sessions = componentOrError(w, eng.SessionManager().get(), kSessionUnavailable);
  if (!sessions) return;
  auto [ids, st] = sessions->ClearCronRuns(r.Ctx(), id);
  if (!st) return writeErrorJSON(w, 500, "internal_error", st.error().Message());
  // The count needs its own variable: members are initialised in order, so deleted_ids would
  // already have taken the vector by the time count was set.
  const auto count = static_cast<std::int64_t>(ids.size());
  writeJSON(w, 200, cronRunsClearedResponse{.job_id = id, .deleted_ids = std::move(ids), .count = count});
}

void handleDeleteCronJobRun(Engine& eng, base::ResponseWriter& w, base::ServerRequest& r) {
  auto* mgr = cronManagerOrError(w, eng);
  if (!mgr) return;
  const std::string job_id(base::TrimSpace(r.PathValue("id")));
  const std::string run_id(base::TrimSpace(r.PathValue("runId")));
  // Both ids are checked together under one message, which is why this handler does not go through
  // beginCronCall and its "missing job id".
  if (job_id.empty() || run_id.empty()) return writeErrorJSON(w, 400, "invalid_request", "missing job id or run id");
  auto* sessions = componentOrError(w, eng.SessionManager().get(), kSessionUnavailable);
  if (!sessions) return;
  if (auto st = sessions->DeleteCronRun(r.Ctx(), job_id, run_id); !st) {
    // Only the not-found error becomes a 404 naming the run; any other storage failure answers 500
    // with its own message.
    if (base::Is(st.error(), session::ErrCronRunNotFound())) {
      return writeErrorJSON(w, 404, "cron_run_not_found", "cron run not found: " + run_id);
    }
    return writeErrorJSON(w, 500, "internal_error", st.error().Message());
  }
  writeJSON(w, 200, cronRunDeletedResponse{.job_id = job_id, .run_id = run_id});
}

}  // namespace

// The handlers look up path values by the names id and runId, so a renamed placeholder here must
// be renamed there too. Reading and clearing runs share one path and differ only by method.
void Server::registerCronRoutes() {
  mount("GET /v1/cron/jobs", handleListCronJobs);
  mount("GET /v1/cron/jobs/{id}", handleGetCronJob);
  mount("POST /v1/cron/jobs", handleCreateCronJob);
  mount("PATCH /v1/cron/jobs/{id}", handleUpdateCronJob);
  mount("DELETE /v1/cron/jobs/{id}", handleDeleteCronJob);
  mount("POST /v1/cron/jobs/{id}/run", handleRunCronJob);
  mount("GET /v1/cron/jobs/{id}/runs", handleListCronJobRuns);
  mount("DELETE /v1/cron/jobs/{id}/runs", handleClearCronJobRuns);
  mount("DELETE /v1/cron/jobs/{id}/runs/{runId}", handleDeleteCronJobRun);
}

}  // namespace molvek::transport::httpserver
