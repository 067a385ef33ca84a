/*
 * Runs a bot's question to another bot, and the greeting hook, against bot, session and recovery
 * stores in a temporary directory, with the model and the event publisher replaced by recorders.
 * The fixture's options carry those stores into the code under test. Tests go in either through
 * the bot__ask tool of the primary bot's run or straight through the dispatcher, observer or hook.
 * The outcome is then read from several sides: the tool's text, the published events, the
 * checkpoint, the session records and the channel message. Run and session IDs are taken from the
 * events where the test did not choose the message ID.
 */
#include "internal/assembly/bot_dispatch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <condition_variable>
#include <mutex>

#include "internal/assembly/assemble_bot_tools.h"
#include "internal/assembly/bot_greeting.h"
#include "internal/assembly/session_store.h"
#include "internal/base/path.h"
#include "internal/base/task_group.h"
#include "internal/base/utf8.h"
#include "internal/bot/channel_store.h"
#include "internal/bot/greeting.h"
#include "internal/bot/manager.h"
#include "internal/session/manager.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/approval_wait.h"

namespace molvek::assembly {
namespace {

// Members are initialised in declaration order, so the temporary directory exists before the paths
// and managers built from it, and it is destroyed after them. The callbacks in opts capture this,
// so a fixture has to stay where it was constructed.
struct Fixture {
  testutil::TempDir data;
  std::string sessions = base::Join(data.Path(), "sessions");
  std::shared_ptr<bot::Manager> mgr = bot::NewManager(data.Path());
  std::shared_ptr<session::Manager> sm = session::NewManager({.DataDir = data.Path()});
  std::shared_ptr<recovery::Store> recovery = std::make_shared<recovery::Store>();
  base::Context ctx = base::Background();
  AssembleOptions opts;
  std::mutex mu;
  std::vector<provider::StreamRequest> calls;
  std::vector<std::string> events;
  bot::Bot primary, target;

  Fixture() {
    std::filesystem::create_directories(sessions);
    opts.DataDir = data.Path();
    opts.BotStore = mgr->Store();
    opts.BotChannels = mgr->Channels();
    opts.RecoveryStore = recovery;
    opts.SessionStore = NewManagerSessionStore(sm);
    opts.Streamer = std::make_shared<provider::StreamerFunc>(
        [this](const base::Context&, const provider::StreamRequest& req, const provider::StreamEventFunc&) {
          std::lock_guard lock(mu);
          calls.push_back(req);
          provider::AssistantMessage m;
          m.Content.push_back({.Type = "text", .Text = " B-REPLY "});
          m.StopReason = "end_turn";
          return base::Result<provider::AssistantMessage>(m);
        });
    // Each event is kept as its name, a space and its JSON. Tests cut the line at the first brace
    // to parse the payload, so an event name must not contain one.
    opts.PublishProcessEvent = [this](std::string_view event, const kernel::EventValue& data) {
      std::lock_guard lock(mu);
      events.push_back(std::string(event) + " " + base::ToJSON(data).value_or(""));
    };
    primary = *mgr->Store()->EnsurePrimary(ctx);
    // The description and the handoff context are both expected in the child's system prompt, so
    // their texts are distinct enough to search for.
    target = *mgr->Store()->Create(ctx, {.Name = "Researcher", .Description = "digs", .HandoffContext = "MEMO-LINE",
                                          .RoleKind = "specialist"});
  }
  botDispatchParentContext Parent() {
    return {.ParentRunID = "run-parent", .ParentSessionID = "s-parent", .SessionsDir = sessions, .EffectiveDir = sessions,
            .ProcessEpoch = "ep1"};
  }
  // Builds the tool list of the primary bot's run and picks bot__ask from it. Each call makes a
  // new dispatch counter, so two asks in one test do not count against each other.
  tools::ToolPtr Ask(const base::Context& c) {
    botRuntimeSetup setup{.caller = {.BotID = primary.ID, .RoleKind = "primary"},
                          .counter = std::make_shared<bot::DispatchCounter>()};
    RunRequestWire wire;
    wire.SessionsDir = sessions;
    provider::Config cfg{.Model = "m"};
    (void)c;
    for (auto& t : botRunTools(opts, setup, {.wire = &wire, .provider = &cfg, .session_id = "s-parent",
                                             .call_scope = "s-parent:r1"})) {
      if (t->Spec().Name == "bot__ask") return t;
    }
    return nullptr;
  }
  std::string Call(const base::Context& c, std::string_view input) {
    auto r = Ask(c)->Execute(c, {.ID = "call-1", .Name = "bot__ask", .Input = RawJSON(std::string(input))}).result;
    return tools::AsText(r);
  }
};

TEST(BotDispatch, TextHelpers) {
  EXPECT_EQ(summarizeBotDispatchText("  a \n\t b  "), "a b");
  // The cut is counted in code points, not bytes: 300 characters come back as 160.
  EXPECT_EQ(base::RuneCount(summarizeBotDispatchText(std::string(300, 'x'))), 160u);
  auto text = [](std::string role, std::vector<std::pair<std::string, std::string>> blocks) {
    provider::Message m{.Role = std::move(role)};
    for (auto& [type, t] : blocks) m.AssistantContent.push_back({.Type = type, .Text = t});
    return m;
  };
  // The search runs from the end: the user message is passed over, the tool_use message has no
  // text, and the first message supplies the answer. Its blank block is dropped and its other
  // blocks are trimmed, which gives two lines.
  std::vector<provider::Message> msgs = {text("assistant", {{"text", " first "}, {"text", " "}, {"text", "second"}}),
                                         text("assistant", {{"tool_use", ""}}), provider::NewUserTextMessage("u")};
  EXPECT_EQ(extractLastAssistantText(msgs), "first\nsecond");
  EXPECT_EQ(extractLastAssistantText({}), "");
}

TEST(BotDispatch, TargetRunsInItsChildSessionWithPromptAndMemory) {
  Fixture f;
  // The question holds a line feed followed by a space, so the summary in the started event must
  // read "What is up?" while the question itself is passed on as written.
  const std::string out = f.Call(f.ctx, R"({"target":"Researcher","text":"What\n is up?"})");
  EXPECT_NE(out.find(R"("reply":"B-REPLY")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("status":"replied")"), std::string::npos) << out;
  ASSERT_EQ(f.calls.size(), 1u);
  const std::string& sys = f.calls[0].SystemPrompt;
  EXPECT_TRUE(sys.starts_with("digs\n\n## Bot Dedicated Memory\n")) << sys;
  EXPECT_NE(sys.find("MEMO-LINE"), std::string::npos);
  // The prompt names the target by name and ID but the asking bot by its ID alone.
  EXPECT_NE(sys.find(base::Sprintf("You are Bot %q (id=%s, role=specialist). This turn was triggered by Bot %q",
                                   f.target.Name, f.target.ID, f.primary.ID)),
            std::string::npos)
      << sys;
  ASSERT_EQ(f.events.size(), 2u);
  // The match includes the opening brace, so parent_session_id must stay the first key of the
  // payload.
  EXPECT_NE(f.events[0].find(R"(bot.dispatch.started {"parent_session_id":"s-parent")"), std::string::npos);
  EXPECT_NE(f.events[0].find(R"("summary":"What is up?")"), std::string::npos) << f.events[0];
  EXPECT_NE(f.events[1].find(R"("status":"replied")"), std::string::npos) << f.events[1];
  const std::string child_prefix = "botask-" + f.target.ID + "-";
  EXPECT_NE(f.events[1].find(R"("child_session_id":")" + child_prefix), std::string::npos) << f.events[1];
  // The child's checkpoint ends completed, and its session holds the question and the answer.
  auto finished = boost::json::parse(f.events[1].substr(f.events[1].find('{'))).as_object();
  // The message ID was made during the ask, so the finished event is the test's way to the
  // checkpoint.
  auto run = f.recovery->Get(f.sessions, finished.at("run_id").as_string());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->kind, "bot_ask");
  EXPECT_EQ(run->status, "completed");
  EXPECT_EQ(run->target_bot_id, f.target.ID);
  EXPECT_EQ(run->session_id, finished.at("child_session_id").as_string());
  auto records = f.sm->StoreForSessionsDir(f.sessions).LoadStoredRecords(f.ctx, run->session_id);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
}

TEST(BotDispatch, DrainedChildLeavesTheRequestQueued) {
  Fixture f;
  base::Signal drain;
  // The signal is closed before the ask, so the child is already drained when it starts and must
  // stop without calling the model.
  drain.Close();
  // The drain signal reaches the dispatcher through the tracker in the context, which is why the
  // same context goes to Execute.
  base::Context c = tools::WithApprovalWaitTracker(f.ctx, std::make_shared<tools::ApprovalWaitTracker>(drain, nullptr));
  auto r = f.Ask(c)->Execute(c, {.ID = "call-1", .Name = "bot__ask", .Input = RawJSON(R"({"target":"Researcher","text":"q"})")});
  EXPECT_EQ(tools::AsText(r.result), "bot__ask paused for app restart; delegated bot task will resume automatically");
  EXPECT_EQ(r.result.Outcome.Kind, "unknown");
  EXPECT_TRUE(f.calls.empty());
  ASSERT_EQ(f.events.size(), 1u);  // started, and nothing after it
  auto started = boost::json::parse(f.events[0].substr(f.events[0].find('{'))).as_object();
  auto run = f.recovery->Get(f.sessions, started.at("run_id").as_string());
  ASSERT_TRUE(run) << run.error().Message();
  // The checkpoint keeps the paused state and its reason, and the channel message below stays
  // "queued" instead of being marked as answered.
  EXPECT_EQ(run->status, "pending_resume");
  EXPECT_EQ(run->pause_reason, "app_update");
  auto msgs = f.mgr->Channels()->ListMessages(f.ctx, bot::DMChannelID(f.primary.ID, f.target.ID));
  ASSERT_TRUE(msgs && msgs->size() == 1u);
  EXPECT_EQ((*msgs)[0].Receipts.at(0).Status, "queued");
}

TEST(BotDispatch, RefusedAskPublishesRefused) {
  Fixture f;
  auto hidden = f.mgr->Store()->Update(f.ctx, f.target.ID, {.Discoverable = false});
  ASSERT_TRUE(hidden);
  bot::DispatchRefusalObserver observer = botDispatchRefusalObserver(f.opts, "s-parent", " " + f.primary.ID + " ");
  // The observer is called directly, with spaces around the message ID. The event must carry "m1",
  // placed in run_id, and an empty child session because no child was started.
  observer(f.target, " m1 ", "BOT_HOP_LIMIT");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_NE(f.events[0].find(R"("child_session_id":"","run_id":"m1","status":"refused")"), std::string::npos)
      << f.events[0];
  EXPECT_NE(f.events[0].find(R"("error":"BOT_HOP_LIMIT")"), std::string::npos);
  // Without a publisher the function returned is empty, so a caller has to test it before calling.
  AssembleOptions quiet = f.opts;
  quiet.PublishProcessEvent = nullptr;
  EXPECT_FALSE(botDispatchRefusalObserver(quiet, "s", "b"));
}

TEST(BotDispatch, MissingTargetAndSanitisedIDs) {
  Fixture f;
  auto d = buildBotDispatcher(f.Parent(), f.opts, {.Model = "m"});
  // An empty request has no target bot and fails before the started event, so no started event is
  // left without a matching finish.
  auto none = d(f.ctx, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "missing target bot");
  EXPECT_TRUE(f.events.empty());
  // " m/1 x " is trimmed to "m/1 x", then the slash and the inner space each become an underscore.
  // The run is "botask-m_1_x", and the session puts the target's ID before the same suffix.
  auto r = d(f.ctx, {.TargetBot = f.target, .Caller = {.BotID = f.primary.ID}, .MessageID = " m/1 x ", .Content = "hi"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChildRunID, "botask-m_1_x");
  EXPECT_EQ(r->ChildSessionID, "botask-" + f.target.ID + "-m_1_x");
  EXPECT_EQ(r->Reply, "B-REPLY");
}

// The greeting hook writes the configured greeting without a model call, then tells the
// store's observer; a stateless run or one without a bot store gets no hook.
TEST(BotGreetingHook, ConfiguredGreetingAndReadyNotice) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions;
  // The observer is called from the greeting's background task, so the list it fills is guarded by
  // this test's own mutex.
  f.mgr->SetChangeObserver([&](const bot::ChangeEvent& ev, const std::optional<bot::Bot>&) {
    std::lock_guard lock(mu);
    actions.push_back(ev.Action);
    cv.notify_all();
  });
  auto group = std::make_shared<base::TaskGroup>();
  // With its own group the test can join the background greetings; otherwise they would go to the
  // process-wide group.
  f.opts.LateToolCalls = group;
  auto hook = buildBotCreateGreetingHook(f.opts, {.Model = "m"}, "");
  ASSERT_TRUE(hook);
  // Just the copy gets the greeting, which shows that the hook uses the bot it is handed and does
  // not read the greeting from the store.
  bot::Bot b = f.target;
  b.Greeting = "  FIXED-HELLO  ";
  hook(b, "handoff");
  bot::Bot no_session = f.target;
  // A blank main session leaves nowhere to write, so the hook returns without starting a task.
  no_session.MainSessionID = " ";
  hook(no_session, "");
  group->Wait();
  EXPECT_TRUE(f.calls.empty());
  auto records = f.sm->StoreForSessionsDir("").LoadStoredRecords(f.ctx, b.MainSessionID);
  ASSERT_TRUE(records && records->size() == 1u);
  EXPECT_NE((*records)[0].message.view().find(R"("text":"FIXED-HELLO")"), std::string::npos);
  // A second greeting finds the session taken and says nothing.
  hook(b, "");
  group->Wait();
  EXPECT_EQ(actions, std::vector<std::string>{"greeting_ready"});

  // Without a greeting the model writes one.
  auto other = *f.mgr->Store()->Create(f.ctx, {.Name = "Writer", .RoleKind = "specialist"});
  hook(other, "");
  group->Wait();
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].Config.MaxTokens, 240);
  // Seeding again returns false because the model's greeting already fills the session. An error
  // would become true through value_or and fail the check too.
  EXPECT_EQ(bot::SeedSessionGreetingIfEmpty(f.ctx, f.sm.get(), "", &other, "x").value_or(true), false);

  AssembleOptions stateless = f.opts;
  stateless.Stateless = true;
  EXPECT_FALSE(buildBotCreateGreetingHook(stateless, {}, ""));
  AssembleOptions no_store = f.opts;
  no_store.BotStore = nullptr;
  EXPECT_FALSE(buildBotCreateGreetingHook(no_store, {}, ""));
  AssembleOptions bare = f.opts;
  // Both sources of a session manager have to be gone: with either one left, the hook would still
  // be built.
  bare.SessionStore = nullptr;
  bare.DataDir = " ";
  EXPECT_FALSE(buildBotCreateGreetingHook(bare, {}, ""));
}

}  // namespace
}  // namespace molvek::assembly
