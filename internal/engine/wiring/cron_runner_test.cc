// The job runner over a local engine: jobs fired by TriggerJob run as chat runs whose agent.run
// is a scripted instant model, and the report lands on the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/cron/manager.h"
#include "internal/engine/engine.h"
#include "internal/engine/wiring/bot_channel_wiring.h"
#include "internal/engine/wiring/cron_runner.h"
#include "internal/permission/policy_engine.h"
#include "internal/testutil/temp_dir.h"

// The fake Slack lives with the Slack package's tests.
#undef MOLVEK_TESTDATA_DIR
// The fake Slack header finds its files through this macro, so the value must be in place before
// the include that follows. Adjacent string literals join, which gives one path under the source
// root.
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/slack/testdata"
#include "internal/channels/slack/fake_slack_test_util.h"

namespace molvek::engine {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

// What one agent.run call saw.
struct Call {
  // A full copy of the request's parameters, so a test can examine them after the run has ended.
  json::object params;
  std::optional<std::string> approval;  // the session's override while the run lasted
  bool unattended = false;              // whether what would ask was refused at once
};

// A reply of the scripted model: the agent.run result, or an error text.
struct Reply {
  // A complete, normally ended run whose reply text is "done". A row or lambda that returns a
  // plain Reply{} relies on this text, and so do the checks on the session meta and on the Slack
  // post.
  std::string result = R"({"run_messages":[{"role":"assistant","content":[{"type":"text","text":"done"}]}],)"
                       R"("end_reason":"completed"})";
  // When this is not empty it wins: the handler answers with an error and ignores result, which
  // still holds its default.
  std::string error;
};

// A local engine on its own data folder whose agent.run is answered by the test. Members are built
// in the order written, and that order matters: the environment and the folder must be set before
// New creates the engine, and they outlive it on the way out. Tests create a job, fire it, then
// compare the finish event, the recorded job and the captured calls.
struct CronWorld {
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", kMasterKey};
  ScopedEnv key{"MOLVEK_API_KEY", "sk-test"};
  // The handler registered in the constructor answers agent.run itself, so a run gets its reply
  // without a model server listening here.
  ScopedEnv url{"MOLVEK_BASE_URL", "http://127.0.0.1:9/v1"};
  ScopedEnv model{"MOLVEK_MODEL", "model-a"};
  testutil::TempDir dir;
  std::unique_ptr<Engine> e = New({.DataDir = dir.Path()});
  // Subscribed while the world is being built, before a test can fire a job, so that even the
  // first event of a fire is caught.
  EventSubscription events = e->SubscribeProcessEvents(1024);
  std::mutex mu;
  std::vector<Call> calls;
  // Called by the handler with mu held. A replacement must therefore not call Calls(), which locks
  // the same non-recursive mutex.
  std::function<Reply(const json::object&)> reply = [](const json::object&) { return Reply{}; };

  // Sets up the default cron folder, then puts the scripted model behind agent.run. The handler
  // records what the run saw first and answers afterwards, so a call that ends in an error is
  // counted in calls as well.
  CronWorld() {
    EXPECT_TRUE(e->ConfigureDefaultCronDir().has_value());
    e->Register({.Name = "agent.run",
                 .Streaming = true,
                 .Cancellable = true,
                 .Handler = [this](const base::Context&, const protocol::Request& req, StreamSink&) {
                   // Taken by value, because the parse result it comes from is a temporary that is
                   // gone after this statement.
                   json::object params = base::ParseJSON(req.Params.view())->as_object();
                   Call c{.params = params};
                   // The policy has to be read here, inside the run. The runner lifts approval
                   // questions just while the run lasts, so a test that looked after the fire
                   // would see the session's state as put back.
                   if (auto* p = e->Policy()->Policy.get()) {
                     c.approval = p->SessionApprovalPolicy(std::string(params.at("session_id").as_string()));
                     c.unattended = p->SessionUnattended(std::string(params.at("session_id").as_string()));
                   }
                   Reply r;
                   {
                     // One lock covers both the record and the reply, so calls and any state a
                     // scripted reply keeps change together, one run at a time.
                     std::lock_guard lock(mu);
                     calls.push_back(std::move(c));
                     r = reply(params);
                   }
                   if (!r.error.empty()) return protocol::ErrorResponse(req.ID, -32000, r.error);
                   return protocol::OKResponse(req.ID, RawJSON(r.result));
                 }});
  }

  cron::Manager& cron() { return *e->CronManager(); }
  bot::Store& bots() { return *e->BotManager()->Store(); }

  // Fills in what a test leaves out. The default prompt is padded with blanks on purpose, as
  // prompts are trimmed before they reach the model. The schedule is overwritten whatever the
  // caller passed, since tests start jobs through TriggerJob and do not wait for the clock.
  cron::Job Create(cron::CreateJobInput in) {
    if (in.Name.empty()) in.Name = "Daily";
    if (in.Prompt.empty()) in.Prompt = "  Summarise the news  ";
    in.Schedule = "0 9 * * *";
    auto job = cron().CreateJob(base::Background(), in);
    EXPECT_TRUE(job.has_value()) << job.error().Message();
    return *job;
  }

  // Fires the job and answers the data of its cron.run.finished and the job as recorded.
  std::pair<json::object, cron::Job> Fire(const cron::Job& job) {
    EXPECT_TRUE(cron().TriggerJob(base::Background(), job.ID).has_value());
    // Waiting for the event comes first, because it carries the session, status and delivery
    // error, which tests compare with the recorded job. The event alone does not prove that the
    // job was updated, hence the polling after it.
    json::object finished = WaitEvent("cron.run.finished", job.ID);
    // The report is written back after the executor returned.
    for (int i = 0; i < 500; ++i) {
      // Up to 500 reads with 10 ms between them, so about five seconds before the wait is given
      // up.
      auto now = cron().GetJob(base::Background(), job.ID);
      // A job fired before still shows its previous LastRunAt until the new report lands.
      // Comparing with the value handed out last time keeps the second fire from returning the
      // first one's result. For a first fire the map yields an empty optional, so any recorded
      // time counts as new.
      if (now && *now && (*now)->LastRunAt && (*now)->LastRunAt != last_run_[job.ID]) {
        last_run_[job.ID] = (*now)->LastRunAt;
        return {finished, **now};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no report recorded";
    // The failure is already noted; returning the unchanged job lets the test go on to its own
    // checks instead of crashing.
    return {finished, job};
  }

  // The data of the next event of that name for the job; the names of every event seen go
  // into seen.
  json::object WaitEvent(std::string_view name, std::string_view job_id) {
    // The bound is on events read, not on time: up to 400 events, each awaited for at most 20
    // seconds. Events read on the way to the wanted one are used up, so a later call cannot find
    // them again.
    for (int i = 0; i < 400; ++i) {
      auto line = events.Events->RecvFor(base::Background(), std::chrono::seconds(20));
      if (!line) break;
      auto v = base::ParseJSON(**line);
      if (!v || !v->is_object()) continue;
      const json::object& o = v->as_object();
      const std::string event(o.at("event").as_string());
      const json::object* data = o.contains("data") ? o.at("data").if_object() : nullptr;
      if (data == nullptr) continue;
      const json::value* jid = data->if_contains("job_id");
      const json::value* src = data->if_contains("source");
      // An event may name its job directly as job_id or inside source as jobId. Accepting both is
      // what lets the chat.run events of a fire be collected next to the cron events.
      const bool ours = (jid && jid->is_string() && jid->as_string() == job_id) ||
                        (src && src->is_object() && src->as_object().contains("jobId") &&
                         src->as_object().at("jobId").as_string() == job_id);
      // cron.changed is left out of seen as well, so the exact order checked in
      // OutcomesLandOnTheJob does not depend on when job records change.
      if (!ours || event == "cron.changed") continue;
      seen.push_back(event);
      // Returned as a copy, since data points into the value parsed in this pass of the loop.
      if (event == name) return *data;
    }
    ADD_FAILURE() << "no " << name;
    return {};
  }

  // Hands out a copy made under the lock, so the caller can walk it while a run may still be
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Grows over all fires of one world and is not cleared, so a test comparing the whole list
  // should fire just once.
  std::vector<std::string> seen;
  // By job ID, the LastRunAt that Fire returned last.
  std::map<std::string, std::optional<std::string>> last_run_;
};

// A missing key and a value that is not a string both give "". A test that must tell absence from
// emptiness uses contains instead.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// A process-wide store moves only into the data folders, never to a link or to a folder that
// another user could fill with job files.
TEST(CronRunner, StoresMoveOnlyToOwnFoldersInTheDataFolders) {
  // The second folder stands for a place beyond the engine's data folders; it exists and is
  // writable, so a refusal cannot come from a failed open.
  testutil::TempDir dir, outside;
  auto e = New({.DataDir = dir.Path()});
  std::filesystem::create_directory(dir.Join("real"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join("out"));
  std::filesystem::create_directory(dir.Join("shared"));
  // All permission bits, which include write access for other users; this is the one property that
  // separates shared from real.
  std::filesystem::permissions(dir.Join("shared"), std::filesystem::perms::all);
  auto call = [&](const std::string& method, const std::string& root) {
    protocol::Request req{.ID = "x", .Method = method,
                          .Params = RawJSON(base::Sprintf(R"({"backend":"local_dir","root":%s})", base::QuoteJSON(root)))};
    return *protocol::MarshalLine(e->Dispatch(base::Background(), req, nullptr).Response);
  };
  // Builds the entire response line, so the comparisons fix the error code and the member order
  // along with the message.
  auto refused = [](const std::string& text) {
    return base::Sprintf(R"({"id":"x","error":{"code":-2,"message":%s}})", base::QuoteJSON(text));
  };
  for (const std::string method : {"cron.configure", "registry.configure", "session.configure"}) {
    SCOPED_TRACE(method);
    const std::string far = outside.Join("jobs");
    EXPECT_EQ(call(method, far), refused("root is outside the known data folders: " + far));
    // By its name in the data folder, where its store would open it beneath the folder held.
    EXPECT_EQ(call(method, dir.Join("out/jobs")), refused("root refused: " + dir.Join("out") + " is a symbolic link"));
    // The link's target is a proper folder inside the data folder, and the root is still refused:
    // what counts is that the path itself is a link.
    EXPECT_EQ(call(method, dir.Join("link")), refused("root refused: " + dir.Join("link") + " is a symbolic link"));
    EXPECT_EQ(call(method, dir.Join("shared")), refused("root refused: " + dir.Join("shared") + " is writable by other users"));
    // A refusal must come before any folder is made; otherwise the rejected call would already
    // have left its mark outside.
    EXPECT_FALSE(std::filesystem::exists(far));
    // This folder does not exist yet, so acceptance covers creating it. Naming it after the method
    // gives each store its own root.
    EXPECT_THAT(call(method, dir.Join("real/" + method)), HasSubstr(R"("result")"));
  }
  protocol::Request account{.ID = "x", .Method = "cron.configure",
                            .Params = RawJSON(base::Sprintf(R"({"account_store_root":%s})", base::QuoteJSON(outside.Path())))};
  EXPECT_EQ(*protocol::MarshalLine(e->Dispatch(base::Background(), account, nullptr).Response),
            refused("account_store_root is outside the known data folders: " + outside.Path()));
  // The rest of the parameters name another backend without a root, so images_dir is the value
  // that gets this call refused.
  protocol::Request images{
      .ID = "x", .Method = "session.configure",
      .Params = RawJSON(base::Sprintf(R"({"backend":"host","display_root":"/h","images_dir":%s})", base::QuoteJSON(outside.Path())))};
  EXPECT_EQ(*protocol::MarshalLine(e->Dispatch(base::Background(), images, nullptr).Response),
            refused("images_dir is outside the known data folders: " + outside.Path()));

  // A memory root (an account's skill root) is judged the same way.
  std::filesystem::create_directories(dir.Join("accounts/u1"));
  // Three different ways to go wrong follow: a link in place of the account folder, a link in
  // place of the skill root itself, and a real skill root that other users can write to.
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join("accounts/out"));
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("accounts/u1/skills-root"));
  std::filesystem::create_directories(dir.Join("accounts/u2/skills-root"));
  std::filesystem::permissions(dir.Join("accounts/u2/skills-root"), std::filesystem::perms::all);
  for (const char* bad : {"accounts/out/skills-root", "accounts/u1/skills-root", "accounts/u2/skills-root"}) {
    protocol::Request req{.ID = "x", .Method = "memory.configure",
                          .Params = RawJSON(base::Sprintf(R"({"backend":"local_dir","root":%s,"scope_binding":"s"})",
                                                          base::QuoteJSON(dir.Join(bad))))};
    EXPECT_THAT(*protocol::MarshalLine(e->Dispatch(base::Background(), req, nullptr).Response),
                HasSubstr("not an account memory root"))
        << bad;
  }
  // The first bad root leads through accounts/out to the outside folder, so a skills-root there
  // would mean the link had been followed.
  EXPECT_FALSE(std::filesystem::exists(outside.Join("skills-root")));
  // Nothing was created for u3 beforehand: a skill root that does not exist yet is accepted.
  protocol::Request good{.ID = "x", .Method = "memory.configure",
                         .Params = RawJSON(base::Sprintf(R"({"backend":"local_dir","root":%s,"scope_binding":"s"})",
                                                         base::QuoteJSON(dir.Join("accounts/u3/skills-root"))))};
  EXPECT_THAT(*protocol::MarshalLine(e->Dispatch(base::Background(), good, nullptr).Response), HasSubstr(R"("result")"));
}

// Each outcome is checked in two places, the finish event and the recorded job, which must agree.
TEST(CronRunner, OutcomesLandOnTheJob) {
  struct Row {
    std::string name;
    Reply reply;
    bool failed;
    std::string code, text;
  };
  // The aborted row is an OK response with no error text. The end reason alone makes it a failure,
  // and a general text fills the gap: "agent execution failed: " followed by "agent execution
  // aborted".
  const std::vector<Row> rows = {
      {"success", {}, false, "", ""},
      {"run error", {.error = "model exploded"}, true, "agent_exec", "agent execution failed: model exploded"},
      {"aborted without text",
       {.result = R"({"run_messages":[],"end_reason":"aborted"})"},
       true,
       "agent_exec",
       "agent execution failed: agent execution aborted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row, so that seen starts empty and the five names are those of a single
    // fire.
    CronWorld w;
    w.reply = [&](const json::object&) { return row.reply; };
    cron::Job job = w.Create({});
    auto [finished, recorded] = w.Fire(job);
    EXPECT_EQ(recorded.LastRunOK, !row.failed);
    EXPECT_EQ(recorded.LastRunErrorCode.value_or(""), row.code);
    EXPECT_EQ(recorded.LastRunError.value_or(""), row.text);
    // The model is recorded for failed runs too, because the provider was already chosen when the
    // run failed.
    EXPECT_EQ(recorded.LastModel.value_or(""), "model-a");
    EXPECT_EQ(str(finished, "status"), row.failed ? "failed" : "success");
    // Five events in their order, for the job or its run.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"cron.fired", "cron.run.started", "chat.run.started",
                                                "chat.run.finished", "cron.run.finished"}));
  }
}

TEST(CronRunner, ReportsWithoutEngineOrProvider) {
  // Without an engine the call must still return a filled report rather than touch the null
  // pointer.
  CronRunner none(nullptr);
  cron::FireReport r = none.Execute(base::Background(), cron::Job{.ID = "j"}, "manual");
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.ErrCode, "engine_unavailable");
  EXPECT_EQ(r.ErrText, "cron runner engine is unavailable");

  ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  // A key in the environment of whoever runs the tests would otherwise supply credentials and hide
  // the case under test.
  ScopedEnv key("MOLVEK_API_KEY", nullptr);
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  CronRunner runner(e.get());
  r = runner.Execute(base::Background(), cron::Job{.ID = "j", .Name = "n", .Prompt = "p"}, "");
  EXPECT_EQ(r.ErrCode, "provider_unavailable");
  EXPECT_EQ(r.ErrText, "no LLM provider credentials configured");
  // The fire ended before a provider was chosen, so there is no model to report; compare
  // AHeldSlotThatCannotBeHadEndsTheFire, where the model is known.
  EXPECT_FALSE(r.Model.has_value());
}

TEST(CronRunner, IsolatedFiresGetTheirOwnSessionAndThePrimaryBot) {
  CronWorld w;
  cron::Job job = w.Create({});
  auto [first, recorded] = w.Fire(job);
  auto [second, again] = w.Fire(job);
  const std::string s1 = str(first, "session_id"), s2 = str(second, "session_id");
  EXPECT_THAT(s1, StartsWith("cron_"));
  EXPECT_NE(s1, s2);
  EXPECT_EQ(str(first, "session_mode"), "isolated");
  // The job names no bot. Asking for the primary bot after the fires must yield the same one the
  // runs used.
  auto primary = w.bots().EnsurePrimary(base::Background());
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(str(first, "bot_id"), primary->ID);
  std::vector<Call> calls = w.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const json::object& params = calls[0].params;
  EXPECT_EQ(params.at("parent_run"), (json::object{{"kind", "cron"}}));
  EXPECT_EQ(params.at("bot").at("origin_kind"), "owner");
  EXPECT_EQ(params.at("bot").at("id"), json::value(primary->ID));
  // Array equality includes the order and the absence of further tools.
  EXPECT_EQ(params.at("native_tools"), (json::array{"channel_send_message", "sub_agent"}));
  // The agent is told not to store the session, because the runner persists the turn itself; with
  // both writing, the turn would be stored twice.
  EXPECT_EQ(params.at("persist_session"), false);
  // An isolated session has no earlier turns, and an empty seed is sent as null, not as an empty
  // array.
  EXPECT_TRUE(params.at("messages").is_null());
  // The session's meta makes it part of the job's run history; the turn is persisted.
  auto meta = w.e->SessionManager()->LookupSessionConversation("", s1);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(str(*meta, "channel"), "cron");
  EXPECT_EQ(str(*meta, "channelRef"), job.ID);
  EXPECT_EQ(str(*meta, "cronExecutionStatus"), "success");
  EXPECT_EQ(str(*meta, "lastMessage"), "done");
  EXPECT_THAT(str(*meta, "title"), StartsWith("Daily - "));
  // An isolated session is left without an approval override, and had "never" during its run.
  EXPECT_EQ(calls[0].approval, std::optional<std::string>("never"));
  EXPECT_FALSE(w.e->Policy()->Policy->SessionApprovalPolicy(s1).has_value());
}

TEST(CronRunner, ScheduledFiresShareASessionSeededWithTheLastFiveRuns) {
  CronWorld w;
  auto b = w.bots().Create(base::Background(), {.Name = "Planner"});
  ASSERT_TRUE(b.has_value());
  cron::Job job = w.Create({.BotID = b->ID, .SessionMode = std::string(cron::kSessionBotScheduled)});
  std::string session;
  // Seven fires are needed to pass the limit of five: the last one has six earlier runs behind it
  // and must drop one.
  for (int i = 0; i < 7; ++i) {
    auto [finished, recorded] = w.Fire(job);
    if (i == 0) session = str(finished, "session_id");
    EXPECT_EQ(str(finished, "session_id"), session);
    EXPECT_EQ(str(finished, "session_mode"), "bot_scheduled");
    EXPECT_EQ(recorded.LastRunOK, std::optional<bool>(true));
  }
  std::vector<Call> calls = w.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_TRUE(calls[0].params.at("messages").is_null());
  for (int i = 1; i < 7; ++i) {
    const json::array& seed = calls[i].params.at("messages").as_array();
    std::size_t users = 0;
    // Each run contributes one user message, its prompt, so counting those counts the runs in the
    // seed whatever else they contain.
    for (const json::value& m : seed) users += m.at("role") == "user" ? 1 : 0;
    // Fire 3 has three earlier runs and gets all three; fires 5 and 6 both get five.
    EXPECT_EQ(users, static_cast<std::size_t>(std::min(i, 5))) << "fire " << i;
  }
  auto meta = w.e->SessionManager()->LookupSessionConversation("", session);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(str(*meta, "session_kind"), "scheduled");
  EXPECT_EQ(str(*meta, "channelRef"), job.ID);
  EXPECT_EQ(str(*meta, "bot_id"), b->ID);
}

// The shared session's log replaced by a folder: the next fire's turn cannot be appended, and
// the fire fails with that write error instead of reporting success.
TEST(CronRunner, AFireWhoseTurnCannotBeStoredFails) {
  CronWorld w;
  auto b = w.bots().Create(base::Background(), {.Name = "Planner"});
  ASSERT_TRUE(b.has_value());
  cron::Job job = w.Create({.BotID = b->ID, .SessionMode = std::string(cron::kSessionBotScheduled)});
  auto [first, ok] = w.Fire(job);
  EXPECT_EQ(ok.LastRunOK, std::optional<bool>(true));
  const std::string session = str(first, "session_id");
  const std::string log = base::Join(w.e->SessionManager()->ResolveSessionsDir(""), session + ".jsonl");
  // The assertion also proves the path: had the first fire not written its log exactly here, there
  // would be nothing to remove.
  ASSERT_TRUE(std::filesystem::remove(log)) << log;
  // A folder cannot be opened for appending, whichever user runs the test, which would not hold
  // for a file with its write permission removed.
  std::filesystem::create_directory(log);
  auto [finished, recorded] = w.Fire(job);
  EXPECT_EQ(str(finished, "status"), "failed");
  EXPECT_THAT(str(finished, "error"), HasSubstr(session + ".jsonl"));
  EXPECT_EQ(recorded.LastRunOK, std::optional<bool>(false));
  // The model answered normally, yet the fire carries the same code as a failed run; the text with
  // the file name tells the two apart.
  EXPECT_EQ(recorded.LastRunErrorCode.value_or(""), "agent_exec");
  EXPECT_THAT(recorded.LastRunError.value_or(""), HasSubstr(session + ".jsonl"));
}

TEST(CronRunner, MainSessionFiresKeepTheSessionAndItsApprovalPolicy) {
  CronWorld w;
  auto b = w.bots().Create(base::Background(), {.Name = "Keeper"});
  ASSERT_TRUE(b.has_value());
  // A bot without a main session gets one, stored on the bot and used by the next fire.
  ASSERT_TRUE(w.bots().Update(base::Background(), b->ID, {.MainSessionID = std::string()}).has_value());
  cron::Job job = w.Create({.BotID = b->ID, .SessionMode = std::string(cron::kSessionBotMain)});
  auto [first, r1] = w.Fire(job);
  const std::string main = str(first, "session_id");
  ASSERT_FALSE(main.empty());
  auto stored = w.bots().Get(base::Background(), b->ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->MainSessionID, main);

  permission::Engine& policy = *w.e->Policy()->Policy;
  // Gives the session a setting of its own, so the second fire has something to put back. Starting
  // from no override, restoring and simply clearing would look alike.
  policy.SetSessionApprovalPolicy(main, "on-request");
  auto [second, r2] = w.Fire(job);
  EXPECT_EQ(str(second, "session_id"), main);
  EXPECT_EQ(str(second, "session_mode"), "bot_main");
  std::vector<Call> calls = w.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // During the run the override is "never"; once it has ended, "on-request" is back.
  EXPECT_EQ(calls[1].approval, std::optional<std::string>("never"));
  EXPECT_EQ(policy.SessionApprovalPolicy(main), std::optional<std::string>("on-request"));
  // No one watches a fired run: it never waits for an answer, and the session asks again after.
  EXPECT_TRUE(calls[1].unattended);
  EXPECT_FALSE(policy.SessionUnattended(main));
  // The whole history of the main session seeds the second fire.
  EXPECT_EQ(calls[1].params.at("messages").as_array().size(), 2u);
  // Main-session fires add no entry to the job's run history.
  auto meta = w.e->SessionManager()->LookupSessionConversation("", main);
  ASSERT_TRUE(meta.has_value());
  EXPECT_FALSE(meta->contains("cronExecutionStatus"));
}

TEST(CronRunner, AHeldSlotThatCannotBeHadEndsTheFire) {
  CronWorld w;
  auto b = w.bots().Create(base::Background(), {.Name = "Busy"});
  ASSERT_TRUE(b.has_value());
  // Holds the bot's main session the way a run in progress would, so the fire has to wait for it.
  auto slot = w.e->ChatManager()->AcquireSessionSlot(base::Background(), b->MainSessionID);
  ASSERT_TRUE(slot.has_value());
  cron::Job job = w.Create({.BotID = b->ID, .SessionMode = std::string(cron::kSessionBotMain)});
  // The deadline limits that wait to 50 ms. Execute is called directly so that this context
  // applies and the report can be read as returned.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  CronRunner runner(w.e.get());
  cron::FireReport r = runner.Execute(ctx, job, "manual");
  cancel();
  (*slot)();
  EXPECT_EQ(r.ErrCode, "session_slot");
  EXPECT_THAT(r.ErrText, StartsWith("acquire bot main session slot: "));
  // The provider is resolved before the slot is awaited, so the report can name the model although
  // the agent was not called.
  EXPECT_EQ(r.Model, std::optional<std::string>("model-a"));
  EXPECT_TRUE(w.Calls().empty());
}

// An independent source for the expected times, so the engine's conversion is not checked against
// itself. It needs GNU date for "-d @seconds". The format goes to the shell unquoted and must hold
// no blanks or shell characters. If the command cannot be started the result is empty.
std::string gnuDate(const char* tz, std::int64_t secs, const char* format) {
  // The assignment in front of the command sets the zone for that one process and leaves the
  // test's own environment alone.
  const std::string cmd = std::string("TZ=") + tz + " date -d @" + std::to_string(secs) + " +" + format;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CronRunner, PromptFactsEqualGNUDate) {
  // The last three digits are milliseconds; date gets the whole seconds, 1751526245, and the .123
  // shows up again in iso alone.
  const base::SysTime t = base::FromUnixMilli(1751526245123);  // 2025-07-03 07:04:05.123 UTC
  for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(tz);
    ScopedEnv zone("TZ", tz);
    json::object facts = cronPromptFacts(t);
    EXPECT_EQ(str(facts, "local"), gnuDate(tz, 1751526245, "%Y-%m-%dT%H:%M:%S"));
    EXPECT_EQ(str(facts, "timezone"), gnuDate(tz, 1751526245, "%Z"));
    // The same for every zone in the loop, while local moves with TZ: 07:04:05 UTC is 03:04:05 in
    // New York and 12:34:05 in Kolkata.
    EXPECT_EQ(str(facts, "iso"), "2025-07-03T07:04:05.123Z");
    const std::string prompt = buildCronModelPrompt(cron::Job{.Prompt = "  Water the plants "}, t);
    EXPECT_THAT(prompt, HasSubstr("FIRED_AT_LOCAL: " + str(facts, "local")));
    EXPECT_THAT(prompt, HasSubstr("TARGET_TIMEZONE: " + str(facts, "timezone")));
    // The prompt's outer blanks are gone, and exactly two line feeds stand between the context and
    // the prompt.
    EXPECT_TRUE(prompt.ends_with("\n\nWater the plants")) << prompt;
  }
}

TEST(CronRunner, TurnAlreadySentChannelMessage) {
  auto snap = [](std::string content) {
    chat::RunSnapshot s;
    s.Status = "completed";
    // The row's content is pasted in as raw JSON, so it can be an array of blocks or a plain
    // string.
    s.TurnMessages = chat::MessageList::FromArray(
        base::ParseJSON(R"([{"role":"user","content":"q"},{"role":"assistant","content":)" + content + "}]")
            ->as_array());
    return s;
  };
  struct Row {
    std::string content;
    bool sent;
  };
  // The send tools of different channels count alike, other tools do not. The last row mentions a
  // send tool's name as ordinary text, which is no tool call and must not suppress a delivery.
  for (const Row& row : std::vector<Row>{
           {R"([{"type":"tool_use","name":"channel_send_message","input":{}}])", true},
           {R"([{"type":"tool_use","name":"feishu_send","input":{}}])", true},
           {R"([{"type":"tool_use","name":"read_file","input":{}}])", false},
           {R"("channel_send_message")", false},
       }) {
    chat::RunSnapshot s = snap(row.content);
    EXPECT_EQ(turnAlreadySentChannelMessage(&s), row.sent) << row.content;
  }
  EXPECT_FALSE(turnAlreadySentChannelMessage(nullptr));
}

// A bot connected to the fake Slack through the engine's own pool.
struct SlackCronWorld : CronWorld {
  std::unique_ptr<channels::slack::testing::FakeSlack> fake = channels::slack::testing::FakeSlack::Start();
  std::optional<bot::Bot> b;
  // Must be called before a job is created for b. False means the bot is not connected, and the
  // test then skips itself.
  bool Start() {
    if (!fake) return false;
    // The bot's own Slack settings: the delivery checks its channel allow-list.
    b = *bots().Create(base::Background(),
                       {.Name = "Poster",
                        .Slack = bot::SlackConfig{.Enabled = true, .AppToken = "xapp-test", .BotToken = "xoxb-test"}});
    // Started by hand, because the base URL that leads to the fake is passed here and is not part
    // of the settings stored on the bot.
    auto started = e->BotChannelWiring()->SlackPool->StartBot(
        base::Background(), b->ID,
        {.AppToken = "xapp-test", .BotToken = "xoxb-test", .APIBaseURL = fake->APIURL()});
    EXPECT_TRUE(started.Err.has_value()) << started.Err.error().Message();
    return started.Err.has_value();
  }
  // The fake logs all HTTP calls, including those made while connecting, so the list is narrowed
  // to posted messages.
  std::vector<json::object> Posts() {
    std::vector<json::object> out;
    for (auto& o : fake->Lines("http")) {
      if (o.at("method").as_string() == "chat.postMessage") out.push_back(o);
    }
    return out;
  }
};

TEST(CronRunner, DeliversTheReplyToSlackUnlessTheTurnSentItAlready) {
  SlackCronWorld w;
  if (!w.Start()) GTEST_SKIP() << "fake Slack unavailable";
  // ChatID holds blanks and counts as not given, so the delivery falls back to Target.
  cron::Job job = w.Create({.BotID = w.b->ID,
                            .Delivery = cron::DeliveryTarget{.Channel = "slack", .ChatID = "  ", .Target = "C0123456789"}});
  auto [finished, recorded] = w.Fire(job);
  // A successful delivery leaves the member out altogether instead of writing an empty text.
  EXPECT_FALSE(finished.contains("delivery_error")) << str(finished, "delivery_error");
  std::vector<json::object> posts = w.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].at("fields").at("channel"), "C0123456789");
  EXPECT_EQ(posts[0].at("fields").at("text"), "done");

  // The model posted with channel_send_message itself: nothing more is sent.
  w.reply = [](const json::object&) {
    return Reply{.result = R"({"run_messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1",)"
                           R"("name":"channel_send_message","input":{"channel":"slack","text":"hi"}}]},)"
                           R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},)"
                           R"({"role":"assistant","content":[{"type":"text","text":"sent"}]}],"end_reason":"completed"})"};
  };
  (void)w.Fire(job);
  // Still the one post of the first fire. The scripted tool call is just part of the transcript
  // and reaches no tool, so a second post could have come from the runner's own delivery alone.
  EXPECT_EQ(w.Posts().size(), 1u);
}

TEST(CronRunner, AFailedDeliveryIsCarriedInTheFinishEventAndLeavesTheReport) {
  CronWorld w;
  auto b = w.bots().Create(base::Background(), {.Name = "Offline"});
  ASSERT_TRUE(b.has_value());
  // The bot exists but was not connected to Slack, so the run itself succeeds and the delivery is
  // the step that fails.
  cron::Job job =
      w.Create({.BotID = b->ID, .Delivery = cron::DeliveryTarget{.Channel = "slack", .ChatID = "C0123456789"}});
  auto [finished, recorded] = w.Fire(job);
  EXPECT_THAT(str(finished, "delivery_error"), HasSubstr("not connected"));
  EXPECT_EQ(str(finished, "status"), "success");
  // Delivery is judged apart from the run: its error travels in the event, while the job counts as
  // having run well.
  EXPECT_EQ(recorded.LastRunOK, std::optional<bool>(true));
}

}  // namespace
}  // namespace molvek::engine
