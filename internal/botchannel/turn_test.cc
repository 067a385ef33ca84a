/*
 * Plays scripted model runs through a TurnFixture and checks channel turns by three traces: the
 * replies a Recorder collected, the published events and the parameters each run started with.
 * Other tests call the busy policy, the per-bot limiter, the message helpers and the inbound cap
 * directly. The busy mode and the limiter's capacity come from environment variables, which are
 * process-wide, so the tests that depend on them pin them with ScopedEnv first. A script must be
 * pushed before the turn that plays it. Where a script has a gate, its run stays active until the
 * gate is closed or the run is cancelled, which is how overlap between turns is made repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/scoped_env_test_util.h"
#include "internal/botchannel/turn_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"

#include <boost/json/serialize.hpp>

namespace molvek::botchannel {
namespace {

namespace json = boost::json;
using base::testenv::ScopedEnv;
using chat::fixtures::L;
using testing::FakeResponder;
using testing::PlainResponder;
using testing::Recorder;
using testing::Script;
using testing::TurnFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the data object of an event line, or an empty object when the line does not parse, is
// not an object or carries another event name. Callers that index the result need the event to
// match, since at() throws on a missing key. A matching event without an object under "data"
// throws here instead of returning empty.
json::object eventData(const std::string& line, std::string_view name) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return {};
  const json::object& o = v->get_object();
  if (!o.contains("event") || o.at("event") != json::value(name)) return {};
  return o.at("data").as_object();
}

TEST(BotChannelTurn, RepliesPersistsPublishesAndKeepsTheChatsSession) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  auto rec = std::make_shared<Recorder>();
  auto responder = std::make_shared<FakeResponder>(rec);
  responder->placeholder = true;
  responder->typing = true;
  f.Push({.Reply = "first answer"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-1", "hello"), responder);
  // The typing indicator brackets the whole turn: the function returned by StartTyping runs only
  // after the final reply. No stream entries appear because the responder's stream flag stays
  // false.
  EXPECT_THAT(rec->Calls(), ElementsAre("typing:on", "placeholder", "final:first answer", "typing:off"));

  auto events = f.Events();
  ASSERT_EQ(events.size(), 2u);
  json::object started = eventData(events[0], "chat.run.started");
  json::object finished = eventData(events[1], "chat.run.finished");
  ASSERT_FALSE(started.empty());
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(started.at("session_kind"), "channel");
  EXPECT_EQ(started.at("source").at("direction"), "inbound");
  EXPECT_EQ(started.at("user_message").at("displayText"), "hello");
  EXPECT_EQ(started.at("user_message").at("blocks").at(0).at("content"), "hello");
  EXPECT_EQ(finished.at("status"), "completed");
  // "msg-out" is what FakeResponder::ReplyFinal returned, so this shows the id of the sent reply
  // travelling from the responder into the finished event.
  EXPECT_EQ(finished.at("source").at("messageId"), "msg-out");
  EXPECT_FALSE(finished.contains("error"));
  // The service chooses the session id, so the test takes it from the started event and holds the
  // run parameters, the stored meta and the second turn to that same value.
  const std::string session = std::string(started.at("session_id").as_string());

  // The run parameters: a desktop channel turn that persists nothing itself.
  auto params = f.Params();
  ASSERT_EQ(params.size(), 1u);
  const json::object& p = params[0].as_object();
  EXPECT_EQ(p.at("preset"), "desktop");
  EXPECT_EQ(p.at("persist_session"), false);
  EXPECT_EQ(p.at("channel_turn"), true);
  EXPECT_EQ(p.at("session_id"), session.c_str());
  EXPECT_EQ(p.at("bot").at("origin_kind"), "owner");
  EXPECT_EQ(p.at("native_tools"), (json::array{"channel_send_message", "sub_agent"}));
  // A session's first run has no earlier turns to hand over, so messages is null here; the second
  // run below gets an array instead.
  EXPECT_TRUE(p.at("messages").is_null());
  EXPECT_FALSE(p.contains("cwd"));

  // Meta of the channel session, and the turn stored as external-visible.
  auto meta = f.sessions->LookupSessionConversation("", session);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("session_kind"), "channel");
  EXPECT_EQ(meta->at("origin_trust"), "trusted_owner");
  EXPECT_EQ(meta->at("bot_id"), b->ID.c_str());

  // The next message lands in the same session, seeded with the first turn.
  f.Push({.Reply = "second answer"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-1", "again"), responder);
  params = f.Params();
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].at("session_id"), session.c_str());
  ASSERT_TRUE(params[1].at("messages").is_array());
  // The seed is searched as serialized JSON, where a line break is written as a backslash and an
  // n. That is why the pattern below escapes the backslash. It also shows that the stored user
  // message keeps its header line, although the event's displayText was just "hello".
  const std::string seed = json::serialize(params[1].at("messages"));
  EXPECT_THAT(seed, HasSubstr("first answer"));
  EXPECT_THAT(seed, HasSubstr("[header]\\nhello"));
}

// Each row plays one script in a fresh fixture and compares the complete list of calls, so an
// extra reply fails as surely as a wrong one. An empty script stands for a run that ends without
// text, which is answered with a fixed sentence, while a run error is appended to a fixed prefix.
TEST(BotChannelTurn, FailureAndOutcomeTexts) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  struct Case {
    std::string name;
    Script script;
    bool provider = true;
    bool mirror = true;
    bool placeholder = false;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"final text", {.Reply = "done it"}, true, true, false, {"final:done it"}},
      {"no text", {}, true, true, false, {"final:已完成处理。"}},
      {"run error", {.Error = "model exploded"}, true, true, false, {"final:处理失败：model exploded"}},
      {"no provider", {.Reply = "x"}, false, true, false, {"final:" + std::string(kTextNoCredentials)}},
      {"not mirrored", {.Error = "boom"}, true, false, false, {"final:已收到，处理结果已回到发起询问的对话。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture f;
    f.provider_found = c.provider;
    auto b = f.MakeBot();
    auto rec = std::make_shared<Recorder>();
    f.Push(c.script);
    auto req = f.Request(b, "chat-" + c.name, "hi");
    // Overrides the audience so that the result does not go back to the asking chat. The chat then
    // gets just a neutral notice; the script's error "boom" must not show up in it.
    if (!c.mirror) {
      req.ResolveAudience = [](const base::Context&, std::string_view, const std::optional<bot::ConversationEntry>&) {
        return channelAudience{.SessionKind = "main", .MirrorToChat = false, .PostsToSessionChat = false};
      };
    }
    f.svc->runBotChannelTurn(base::Background(), req, std::make_shared<PlainResponder>(rec));
    EXPECT_EQ(rec->Calls(), c.want);
    // Missing credentials end the turn before a run starts: the person is told, but neither a
    // started nor a finished event is published.
    if (!c.provider) {
      EXPECT_TRUE(f.Events().empty());
    }
  }
}

// The session's log replaced by a folder: the append fails for real, and the run that answered
// ends failed with that error rather than completed.
TEST(BotChannelTurn, ATurnThatCannotBeStoredEndsTheRunFailed) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  auto rec = std::make_shared<Recorder>();
  f.Push({.Reply = "first"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-1", "hello"), std::make_shared<PlainResponder>(rec));
  auto events = f.Events();
  ASSERT_EQ(events.size(), 2u);
  // The log's file name is built from the session id, so a first, successful turn is needed both
  // to learn the id and to make the file exist.
  const std::string session(eventData(events[0], "chat.run.started").at("session_id").as_string());
  const std::string log = base::Join(f.sessions->ResolveSessionsDir(""), session + ".jsonl");
  ASSERT_TRUE(base::Stat(log)) << log;
  // The file has to go first, because a directory cannot be created under a name that a regular
  // file still holds.
  ASSERT_EQ(std::filesystem::remove(log), true);
  std::filesystem::create_directory(log);

  f.Push({.Reply = "second"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-1", "again"), std::make_shared<PlainResponder>(rec));
  events = f.Events();
  // Events accumulate over the fixture's life, two for each turn here, so index 3 is the finish of
  // the second turn.
  ASSERT_EQ(events.size(), 4u);
  json::object finished = eventData(events[3], "chat.run.finished");
  EXPECT_EQ(finished.at("status"), "error");
  ASSERT_TRUE(finished.contains("error"));
  // The log's name in the error ties the failure to the blocked append and not to some other error
  // of the run.
  EXPECT_THAT(std::string(finished.at("error").as_string()), HasSubstr(session + ".jsonl"));
}

TEST(BotChannelTurn, AbortedRunSendsThePlaceholderFallbackOnly) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  for (bool with_placeholder : {true, false}) {
    SCOPED_TRACE(with_placeholder);
    TurnFixture f;
    auto b = f.MakeBot();
    auto gate = std::make_shared<base::Signal>();
    // This gate is never closed, so cancelling is what ends the run. The script has no reply text
    // either, so what gets sent comes from the abort handling.
    f.Push({.Gate = gate});
    auto rec = std::make_shared<Recorder>();
    // Without a placeholder of its own the interrupted person is still told.
    std::shared_ptr<channelResponder> responder;
    if (with_placeholder) {
      // The placeholder flag stays false, so SendPlaceholder records nothing and the final text is
      // the only call. That text comes from AbortedFallbackText, which returns " aborted \n"; the
      // expected "final:aborted" shows it is trimmed before sending.
      responder = std::make_shared<FakeResponder>(rec);
    } else {
      responder = std::make_shared<PlainResponder>(rec);
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread turn([&, ctx = ctx] { f.svc->runBotChannelTurn(ctx, f.Request(b, "c", "hi"), responder); });
    // Wait until the run is active, then cancel it through the chat manager.
    std::string run;
    // The turn runs on its own thread, so its run id shows up some time later. The loop polls for
    // at most 2000 steps of 5 ms, about ten seconds, before the assertion gives up.
    for (int i = 0; i < 2000 && run.empty(); ++i) {
      for (const auto& s : f.chat->ActiveSessions()) run = s.RunID;
      if (run.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(run.empty());
    ASSERT_TRUE(f.chat->CancelRun(run).has_value());
    // The abort text is sent from the turn's thread, so the calls are complete only after the
    // join.
    turn.join();
    EXPECT_THAT(rec->Calls(), ElementsAre(with_placeholder ? "final:aborted" : "final:" + std::string(kTextInterrupted)));
  }
}

TEST(BotChannelTurn, UnresolvableSessionDropsTheMessage) {
  TurnFixture f;
  auto rec = std::make_shared<Recorder>();
  // This bot is built in memory and never put in the store, so no session can be resolved for it.
  // The turn must then leave no trace at all: no reply, no event and no run.
  auto ghost = std::make_shared<bot::Bot>(bot::Bot{.ID = "no-such-bot"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(ghost, "c", "hi"), std::make_shared<PlainResponder>(rec));
  EXPECT_TRUE(rec->Calls().empty());
  EXPECT_TRUE(f.Events().empty());
  EXPECT_TRUE(f.Params().empty());
}

TEST(BotChannelTurn, StreamsPartialRepliesBeforeTheFinalOne) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  auto rec = std::make_shared<Recorder>();
  auto responder = std::make_shared<FakeResponder>(rec);
  responder->stream = true;
  f.Push({.Deltas = {"Hel", "lo"}, .Reply = "Hello"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "c", "hi"), responder);
  auto calls = rec->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "final:Hello");
  // How many partial updates get through depends on timing, so their number is not checked. Each
  // one carries the text so far and not the latest delta: "Hel" or "Hello" passes, a bare "lo"
  // would fail.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_TRUE(calls[i].starts_with("stream:Hel")) << calls[i];
}

// ---- busy policy ----

TEST(BotChannelBusy, ModeComesFromTheEnvironmentThenTheConfiguration) {
  struct Case {
    const char* env;
    std::string config;
    std::string want;
  };
  // The variable is trimmed and its case ignored, so "  STEER " gives steer. A valid variable
  // beats the configuration, an unknown one falls through to it, and when neither holds a known
  // mode the result is interrupt.
  std::vector<Case> cases = {
      {"  STEER ", "", "steer"},
      {"bogus", "[chat]\nchannel_busy_mode = \"queue\"\n", "queue"},
      {nullptr, "", "interrupt"},
      {nullptr, "[chat]\nchannel_busy_mode = \"nonsense\"\n", "interrupt"},
      {"queue", "[chat]\nchannel_busy_mode = \"steer\"\n", "queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", c.env);
    TurnFixture f;
    if (!c.config.empty()) {
      // The file can be written only once the fixture has made its folder, so the mode must not be
      // settled while the service is being built.
      ASSERT_TRUE(base::WriteFile(f.dir.Path() + "/config.toml", c.config).has_value());
    }
    EXPECT_EQ(f.svc->EffectiveChannelBusyMode(), c.want);
  }
}

TEST(BotChannelBusy, InterruptQueueAndSteerAgainstAnActiveRun) {
  // Here owner describes the sender of the new message, while active_trust is the trust level of
  // the run already going. The policy weighs the two against each other.
  struct Case {
    const char* mode;
    bool same_channel;
    bool owner;
    std::string want_label;
    bool want_cancelled;
    const char* active_trust = "owner";
  };
  // Cancelling needs a sender with enough standing: the owner may interrupt the owner's run and a
  // stranger may interrupt a stranger's, but a stranger facing the owner's run just proceeds. The
  // label "proceed" covers queueing too, because the active run is left alone and the new one
  // waits its turn.
  std::vector<Case> cases = {
      {"interrupt", true, true, "interrupted", true},
      {"queue", true, true, "proceed", false},
      {"steer", false, true, "proceed", false},  // other channel: queues
      {"steer", true, false, "proceed", false},  // trust differs: queues
      {"interrupt", true, false, "proceed", false},  // a stranger never cancels the owner's run
      {"interrupt", false, false, "proceed", false},
      {"interrupt", true, false, "interrupted", true, "bot"},  // a stranger's run yields to another
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.want_label);
    ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", c.mode);
    TurnFixture f;
    auto gate = std::make_shared<base::Signal>();
    f.Push({.Gate = gate});
    auto run = f.chat->StartRun(base::Background(), {.SessionID = "s1",
                                                      .UserMessage = "first",
                                                      .TrustLevel = c.active_trust,
                                                      .SourceChannel = "feishu"});
    ASSERT_TRUE(run.has_value());
    auto [decision, target] = f.svc->applyChannelBusyPolicy(
        base::Background(),
        {.SessionID = "s1", .Channel = c.same_channel ? "feishu" : "slack", .SteerPrompt = "more", .OwnerInitiated = c.owner});
    EXPECT_EQ(busyDecisionLabel(decision, target), c.want_label);
    auto done = f.chat->Done(run->RunID);
    ASSERT_TRUE(done);
    // A run that should be cancelled gets up to 20 seconds to end. Otherwise the wait is zero, a
    // plain check that the run is still going, which holds because the gate is still closed.
    EXPECT_EQ(done->WaitFor(std::chrono::milliseconds(c.want_cancelled ? 20000 : 0)), c.want_cancelled);
    gate->Close();
  }
}

TEST(BotChannelBusy, SteerConflictIsRetriedOnceThenQueues) {
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", "steer");
  for (int conflicts : {0, 1, 2}) {
    SCOPED_TRACE(conflicts);
    testutil::TempDir dir;
    std::atomic<int> calls{0};
    auto gate = std::make_shared<base::Signal>();
    auto mgr = chat::NewManager(
        {.Executor =
             [gate](const base::Context& ctx, std::string_view, const base::RawJSON&, const chat::EmitFunc&) {
               gate->Wait(ctx);
               return chat::ExecutionOutcome{};
             },
         .Steer = [&](const base::Context&, std::string_view, std::string_view, std::string_view,
                      std::optional<std::int64_t>) -> base::Result<std::string> {
           // The first calls, as many as conflicts says, fail and later ones succeed. With 0 the
           // first call steers; with 1 the second does; with 2 both fail, no third is made and the
           // message is not steered.
           if (calls++ < conflicts) return base::Unexpected(chat::ErrSteerConflict());
           return std::string("applied");
         }});
    Service svc(Deps{.Chat = mgr, .DataDir = dir.Path()});
    // The run's trust level "bot" and its channel match the requests below, which leave
    // OwnerInitiated unset. Without that match the policy would queue before reaching Steer, and
    // the retry would go untested.
    auto run = mgr->StartRun(base::Background(),
                             {.SessionID = "s", .UserMessage = "a", .TrustLevel = "bot", .SourceChannel = "slack"});
    ASSERT_TRUE(run.has_value());
    auto [decision, target] =
        svc.applyChannelBusyPolicy(base::Background(), {.SessionID = "s", .Channel = "slack", .SteerPrompt = "b"});
    EXPECT_EQ(decision == channelBusyDecision::steered, conflicts < 2);
    // Checked before the next policy call, so the count covers the first message alone: 1, 2 and 2
    // for the three values of conflicts.
    EXPECT_EQ(calls.load(), std::min(conflicts + 1, 2));
    // A cross-boundary reply never steers.
    auto [d2, t2] = svc.applyChannelBusyPolicy(
        base::Background(), {.SessionID = "s", .Channel = "slack", .SteerPrompt = "b", .CrossBoundaryReply = true});
    EXPECT_EQ(d2, channelBusyDecision::proceed);
    gate->Close();
    mgr->Close();
  }
}

// ---- limiter ----

TEST(BotChannelLimiter, CapacityFromTheEnvironment) {
  struct Case {
    const char* env;
    int want;
  };
  // Only a whole positive number counts, with blanks around it allowed: " 5 " gives 5. Zero,
  // negatives and text fall back to 3, and "2x" is refused as a whole instead of being read as 2.
  for (const Case& c : std::vector<Case>{{nullptr, 3}, {"0", 3}, {"-2", 3}, {"x", 3}, {" 5 ", 5}, {"1", 1}, {"2x", 3}}) {
    ScopedEnv env("CALVENOR_BOT_CHANNEL_CONCURRENCY", c.env);
    EXPECT_EQ(botChannelLimiter().capacity(), c.want) << (c.env ? c.env : "unset");
  }
  EXPECT_EQ(botChannelLimiter(7).capacity(), 7);
}

TEST(BotChannelLimiter, FixedPerBotServedInOrderReleasedOnce) {
  ScopedEnv env("CALVENOR_BOT_CHANNEL_CONCURRENCY", "1");
  botChannelLimiter lim;
  // Takes the bot's single unit and keeps it until all five waiters are queued; otherwise the
  // first of them would run at once and the order would prove nothing.
  auto first = lim.acquire(base::Background(), "bot");
  ASSERT_TRUE(first.has_value());
  {
    // Changing the variable later does not change the bot's capacity.
    ScopedEnv wider("CALVENOR_BOT_CHANNEL_CONCURRENCY", "4");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
    // The acquire gives up when its context times out. It must also leave the queue, because the
    // loops below count waiting callers from zero to know that each new thread has queued.
    EXPECT_FALSE(lim.acquire(ctx, "bot").has_value());
    // Units are counted per bot, so another bot is served while this one is full.
    EXPECT_TRUE(lim.acquire(base::Background(), "other").has_value());
  }
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto r = lim.acquire(base::Background(), "bot");
      ASSERT_TRUE(r.has_value());
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      (*r)();
    });
    // Each waiter queues before the next starts.
    while (lim.waiting("bot") < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  // The owner, queued last, is served before every other waiting caller, in the owner's order.
  for (int i = 3; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto r = lim.acquire(base::Background(), "bot", true);
      ASSERT_TRUE(r.has_value());
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      (*r)();
    });
    while (lim.waiting("bot") < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  (*first)();
  (*first)();  // a second call frees nothing more
  for (auto& w : waiters) w.join();
  // Releasing the first unit lets one waiter run, and each waiter's own release admits the next.
  // Owners 3 and 4 go first, then 0, 1 and 2 in arrival order. Had the repeated release freed a
  // second unit, two waiters could run at once and mix the order.
  EXPECT_THAT(order, ElementsAre(3, 4, 0, 1, 2));
}

TEST(BotChannelTurn, LimiterOfOneServesABotsChatsOneAtATime) {
  ScopedEnv env("CALVENOR_BOT_CHANNEL_CONCURRENCY", "1");
  ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  TurnFixture f;
  auto b = f.MakeBot();
  auto gate = std::make_shared<base::Signal>();
  // Only the first script has a gate. If the second chat were let in early, its run would finish
  // unhindered and the checks below would see it.
  f.Push({.Reply = "a", .Gate = gate});
  f.Push({.Reply = "b"});
  auto rec = std::make_shared<Recorder>();
  std::jthread one([&] { f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-a", "x"), std::make_shared<PlainResponder>(rec)); });
  // The first chat's run must have started before the second thread exists; otherwise either chat
  // could take the unit and the first script.
  for (int i = 0; i < 2000 && f.Params().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::jthread two([&] { f.svc->runBotChannelTurn(base::Background(), f.Request(b, "chat-b", "y"), std::make_shared<PlainResponder>(rec)); });
  // The other chat waits for the bot's only unit.
  while (f.svc->botChannelSlots().waiting(b->ID) < 1) std::this_thread::yield();
  // The second turn waits before it starts a run, so there is still just one set of run
  // parameters.
  EXPECT_EQ(f.Params().size(), 1u);
  gate->Close();
  one.join();
  two.join();
  EXPECT_THAT(rec->Calls(), ElementsAre("final:a", "final:b"));
}

// ---- shared functions ----

TEST(BotChannelShared, TurnMessagesAndFinalText) {
  chat::RunSnapshot snap;
  snap.Messages = L(R"([{"role":"user","content":"old"},{"role":"assistant","content":"old reply"},
                        {"role":"user","content":"new"},
                        {"role":"assistant","content":[{"type":"text","text":" A"},{"type":"image"},{"type":"text","text":"B "}]},
                        {"role":"user","content":[{"type":"tool_result","content":"r"}]},
                        {"role":"assistant","content":""}])");
  // The turn begins after the last message a person wrote, "new", which leaves three. The user
  // message holding a tool_result belongs to the turn and does not start another one.
  EXPECT_EQ(currentTurnMessages(&snap).size(), 3u);
  // The last assistant message is empty, so the text comes from the one before it: its text blocks
  // are joined, the image is skipped and the outer blanks are trimmed, giving "AB".
  EXPECT_EQ(extractFinalAssistantText(&snap), "AB");
  EXPECT_EQ(extractFinalAssistantText(nullptr), "");
  // The same messages yield nothing once the run is aborted, so an old reply is not taken for its
  // result.
  snap.Status = "aborted";
  EXPECT_TRUE(currentTurnMessages(&snap).empty());

  // Without a snapshot the turn is built from the prompt and the fallback text. Blank text adds no
  // assistant message; real text adds one that ends with end_turn.
  EXPECT_EQ(json::serialize(buildTurnMessagesForPersist(nullptr, "p", "  ")), R"([{"role":"user","content":"p"}])");
  EXPECT_EQ(json::serialize(buildTurnMessagesForPersist(nullptr, "p", "t")),
            R"([{"role":"user","content":"p"},{"role":"assistant","content":[{"type":"text","text":"t"}],"stop_reason":"end_turn"}])");
  chat::RunSnapshot turn;
  // These messages lack the prompt, so it is put in front and one becomes two. The next list
  // already opens with it and stays at two, so the prompt is not stored twice.
  turn.TurnMessages = L(R"([{"role":"assistant","content":"x"}])");
  EXPECT_EQ(buildTurnMessagesForPersist(&turn, "p", "").size(), 2u);
  turn.TurnMessages = L(R"([{"role":"user","content":"p"},{"role":"assistant","content":"x"}])");
  EXPECT_EQ(buildTurnMessagesForPersist(&turn, "p", "").size(), 2u);
}

}  // namespace
}  // namespace molvek::botchannel

namespace molvek::botchannel {
namespace {

// A flood is held to a bounded number of messages in flight, taken from the flooding sender
// first and never from the owner; every refused message is answered.
TEST(BotChannelTurn, AFloodOfOneBotsMessagesIsCappedInFlight) {
  // Declared before the service because GoBackground refers to it, and locals are destroyed in
  // reverse order, so the group outlives the service that starts work on it.
  base::TaskGroup tasks;
  Service svc(Deps{.GoBackground = [&](std::function<void(const base::Context&)> fn) {
    return tasks.Go([fn = std::move(fn)] { fn(base::Background()); });
  }});
  base::Signal gate;
  auto ran = std::make_shared<std::atomic<int>>(0);
  // The lambda holds a copy of the signal, so the test relies on copies sharing one state: closing
  // gate at the end must release every held message.
  auto hold = [gate, ran](const base::Context&) {
    gate.Wait();
    ++*ran;
  };
  std::vector<std::string> answers;
  // Reports whether a message was accepted by checking that no answer was added. This works
  // because a refusal is answered before acceptInbound returns.
  auto send = [&](const inboundSender& who) {
    const std::size_t before = answers.size();
    svc.acceptInbound("slack", "flooded", who, hold, [&](std::string_view text) { answers.emplace_back(text); });
    return answers.size() == before;
  };
  struct Row {
    const char* name;
    inboundSender who;
    int messages;
    int want_accepted;
  };
  // The rows run in order against the same service and nothing finishes in between, so each row
  // meets the load left by those before it.
  const Row rows[] = {
      {"one stranger's flood", {.ID = "U_flood"}, 100, kMaxInFlightTurnsPerSender},
      {"the owner amid it", {.ID = "U_owner", .Owner = true}, 1, 1},
      {"a second stranger", {.ID = "U_two"}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int accepted = 0;
    for (int i = 0; i < row.messages; ++i) accepted += send(row.who) ? 1 : 0;
    EXPECT_EQ(accepted, row.want_accepted);
  }
  // A crowd of strangers fills the bot's share; the owner is still let in, and past the owner's
  // own share the owner's messages queue instead of being refused.
  int strangers = 1 + kMaxInFlightTurnsPerSender;  // in flight so far, the owner's not counted
  // Every crowd sender has its own id and sends once, so the per-sender limit is never reached and
  // the bot's shared limit is what stops the late stranger after this.
  for (int i = 0; strangers < kMaxInFlightTurnsPerBot; ++i) strangers += send({.ID = "U_crowd" + std::to_string(i)}) ? 1 : 0;
  EXPECT_FALSE(send({.ID = "U_late"}));
  int owner = 1;
  while (owner < 3 * kMaxInFlightTurnsPerSender && send({.ID = "U_owner", .Owner = true})) ++owner;
  EXPECT_EQ(owner, 3 * kMaxInFlightTurnsPerSender);
  // The flood had 100 messages less the sender's share refused, and the late stranger adds one. No
  // refusal came from the owner, the second stranger or the crowd.
  EXPECT_EQ(answers.size(), std::size_t(100 - kMaxInFlightTurnsPerSender + 1));
  for (const std::string& a : answers) EXPECT_EQ(a, kTextTooManyMessages);
  // The same flooding sender is accepted by another bot, as the counts are kept per bot. Its empty
  // function does not touch ran, so the total below stays exact.
  EXPECT_TRUE(svc.goInbound("other", {.ID = "U_flood"}, [](const base::Context&) {}));
  gate.Close();
  tasks.Wait();
  // Every accepted message ran, the owner's queued ones too.
  EXPECT_EQ(ran->load(), strangers + owner);
  // Once the held messages have finished, their places are free again and the former flooder is
  // let in.
  EXPECT_TRUE(svc.goInbound("flooded", {.ID = "U_flood"}, [](const base::Context&) {}));
  tasks.Wait();
  // Without a background runner nothing starts.
  Service none(Deps{});
  EXPECT_FALSE(none.goInbound("b", {}, [](const base::Context&) {}));
}

}  // namespace
}  // namespace molvek::botchannel

namespace molvek::botchannel {
namespace {

// Replies like PlainResponder but also offers thread history, and counts the loads so that the
// test can tell one request from several.
class HistoryResponder : public testing::PlainResponder, public channelThreadHistoryProvider {
 public:
  using PlainResponder::PlainResponder;
  base::Result<chat::MessageList> LoadThreadHistory(const base::Context&) override {
    ++calls;
    return chat::fixtures::L(R"([{"role":"user","content":"[Slack thread history · U1]: earlier words"}])");
  }
  int calls = 0;
};

// A new conversation's thread history seeds its first run only; later runs have the session's own.
TEST(BotChannelTurn, ThreadHistorySeedsANewConversationOnce) {
  base::testenv::ScopedEnv mode("MOLVEK_CHANNEL_BUSY_MODE", nullptr);
  testing::TurnFixture f;
  auto b = f.MakeBot();
  auto rec = std::make_shared<testing::Recorder>();
  auto responder = std::make_shared<HistoryResponder>(rec);
  f.Push({.Reply = "ok"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "thread-1", "hi"), responder);
  ASSERT_EQ(f.Params().size(), 1u);
  // A new session's messages would otherwise be null, so the earlier words can only have come from
  // the responder's thread history.
  EXPECT_NE(json::serialize(f.Params()[0].at("messages")).find("earlier words"), std::string::npos);
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "thread-1", "again"), responder);
  EXPECT_EQ(responder->calls, 1);
  // A turn aimed at another session never loads thread history.
  auto req = f.Request(b, "thread-2", "elsewhere");
  // "thread-2" is a new conversation and would normally ask for its history; naming a target
  // session is what prevents it, and the count stays at 1.
  req.TargetSessionID = "some-session";
  f.svc->runBotChannelTurn(base::Background(), req, responder);
  EXPECT_EQ(responder->calls, 1);
}

}  // namespace
}  // namespace molvek::botchannel
