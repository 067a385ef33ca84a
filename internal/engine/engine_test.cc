/*
 * Drives an engine from outside: specs are registered or built-in methods used, requests go
 * through Dispatch, and the encoded response line is compared with exact JSON. Where a call has to
 * be in progress, Dispatch runs on a second thread and the test waits for a Signal that the
 * handler closes, so the call is known to be active before it is cancelled, overtaken or shut
 * down. The provider tests feed in environment variables and a config.toml in a temporary
 * directory, then check which source, protocol, base URL and model win. The environment belongs to
 * the whole process, so those tests change it only through ScopedEnv, which restores it.
 */
#include "internal/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/signal.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::HasSubstr;

using testing::Line;
using testing::Req;

// A method that reports it started and then waits for its context to end.
struct Blocker {
  base::Signal started;
  std::atomic<int> runs{0};
  // The handler captures this, so the Blocker must outlive every call made through the spec. In
  // the tests the thread making the call is declared after the Blocker, so it is joined before the
  // Blocker is destroyed.
  MethodSpec Spec(std::string name, bool streaming, bool cancellable) {
    return {.Name = std::move(name),
            .Streaming = streaming,
            .Cancellable = cancellable,
            .Handler = [this](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
              ++runs;
              started.Close();
              // Holds the call open until something ends its context. A test that never cancels
              // the call or closes the engine would hang when its thread is joined.
              ctx.Done().Wait();
              // Returning the run id as the result lets a test see which scope Dispatch gave the
              // handler: request "r1" answers "r1".
              return protocol::OKResponse(req.ID, CallbackScopeFrom(ctx).RunID);
            }};
  }
};

TEST(EngineTest, DefaultsAndModes) {
  testutil::TempDir dir;
  // Mode is left out and comes back as "local". The spaces around the directory must be gone from
  // DataDir(), since the comparison is with the bare path.
  auto local = New({.DataDir = "  " + dir.Path() + " "});
  EXPECT_EQ(local->Version(), "1.52.2");
  EXPECT_EQ(local->Mode(), "local");
  EXPECT_EQ(local->DataDir(), dir.Path());
  EXPECT_THAT(local->ProcessEpoch(), ::testing::MatchesRegex("epoch-[0-9a-f]{16}"));
  EXPECT_NE(local->SessionManager(), nullptr);
  EXPECT_NE(local->HostRPC(), nullptr);
  EXPECT_NE(local->RunCoord(), nullptr);

  // A stateless engine has neither a session manager nor a host RPC, and it reports Headless() as
  // false although the option was set. An epoch that is passed in is trimmed and used in place of
  // a generated one.
  auto stateless = New({.Mode = "stateless", .Headless = true, .ProcessEpoch = " epoch-x "});
  EXPECT_EQ(stateless->SessionManager(), nullptr);
  EXPECT_EQ(stateless->HostRPC(), nullptr);
  EXPECT_FALSE(stateless->IsDraining());
  EXPECT_FALSE(stateless->Headless());
  EXPECT_EQ(stateless->ProcessEpoch(), "epoch-x");

  // Not parsed: "Local" is not local and gets no local wiring.
  EXPECT_EQ(New({.Mode = "Local"})->SessionManager(), nullptr);
}

// ParseMode trims and ignores case, and blank means local: " Local " gives "local". Any other word
// is an error that quotes it. New does none of this with its Mode option, so text from a user has
// to go through ParseMode first.
TEST(EngineTest, ParseMode) {
  EXPECT_EQ(*ParseMode(""), "local");
  EXPECT_EQ(*ParseMode(" Local "), "local");
  EXPECT_EQ(*ParseMode("STATELESS"), "stateless");
  EXPECT_EQ(ParseMode("remote").error().Message(), "invalid mode \"remote\": expected local or stateless");
}

TEST(EngineTest, ServerHeadlessDefaultWorkspaceIsCreated) {
  testutil::TempDir dir;
  // No workspace is given, so the engine derives one under the data directory, creates it during
  // New and reports it as not explicit.
  auto e = New({.DataDir = dir.Path(), .ServerHeadless = true});
  EXPECT_EQ(e->DefaultWorkspace(), dir.Path() + "/workspace");
  EXPECT_FALSE(e->DefaultWorkspaceExplicit());
  EXPECT_TRUE(base::Stat(dir.Path() + "/workspace")->IsDir());
}

TEST(EngineTest, BuiltinMethods) {
  testutil::TempDir dir;
  auto e = New({.Version = "9.9", .DataDir = dir.Path()});
  // ping ignores its parameters. In the next call the request has no id at all, which is answered
  // with "id":null, unlike an empty id, which is echoed as "".
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("1", "ping", R"({"x":1})"), nullptr).Response),
            R"({"id":"1","result":"pong"})");
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req(std::nullopt, "version"), nullptr).Response),
            R"({"id":null,"result":"9.9"})");
  auto names = e->NativeMethodNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains("session.append-all"));
  const std::string status = Line(e->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response);
  // The substring runs across field boundaries, so it pins the order of the fields as well as
  // their values. Moving or inserting a field before data_dir breaks it.
  EXPECT_THAT(status, HasSubstr(R"({"runtime":"quenlo","core_version":"9.9","mode":"local","data_dir":)"));
  EXPECT_THAT(
      status,
      HasSubstr(
          R"("transports":["stdio","http"],"native_methods":["agent.chat","agent.compact","agent.run","agent.run.capabilities","agent.start","agent.steer","backup.begin-turn",)"
          R"("backup.list-turns","backup.rollback","context.capabilities","context.schema","core.status",)"));
  // Without a data directory the field is left out altogether, not sent empty: "mode" is followed
  // directly by "transports".
  EXPECT_THAT(Line(New({.Mode = "stateless"})->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response),
              HasSubstr(R"("mode":"stateless","transports")"));
}

// Only methods registered Inline, and neither streaming nor cancellable, are found without the
// lock; replacing one takes it out, and an Inline method dispatches as any other.
TEST(EngineTest, InlineMethods) {
  auto e = New({.Mode = "stateless", .Headless = true});
  auto answer = [](std::string text) {
    // text is captured by value because the returned handler outlives the call to answer; a
    // reference to the parameter would dangle by the time Dispatch runs it.
    return [text](const base::Context&, const protocol::Request& req, StreamSink&) {
      return protocol::OKResponse(req.ID, text);
    };
  };
  e->Register({.Name = "t.inline", .Inline = true, .Handler = answer("a")});
  e->Register({.Name = "t.streaming", .Streaming = true, .Inline = true, .Handler = answer("b")});
  e->Register({.Name = "t.cancellable", .Cancellable = true, .Inline = true, .Handler = answer("c")});
  e->Register({.Name = "t.replaced", .Inline = true, .Handler = answer("d")});
  // The second registration under the same name wins completely. The spec has no Inline flag, so
  // the lookup below must find nothing, and dispatch must answer "e" and not "d".
  e->Register({.Name = "t.replaced", .Handler = answer("e")});
  // Names must match exactly. "ping " with a trailing space is not found, and neither is the empty
  // name. Built-in methods are not all inline either: ping and version are, core.status is not.
  const struct {
    std::string method;
    bool inline_found;
  } cases[] = {
      {"ping", true},           {"version", true},        {"core.status", false},  {"agent.run", false},
      {"t.inline", true},       {"t.streaming", false},   {"t.cancellable", false}, {"t.replaced", false},
      {"", false},              {"ping ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->InlineMethod(c.method) != nullptr, c.inline_found) << c.method;
  }
  auto line = [&](std::string id, std::string method) {
    return Line(e->Dispatch(base::Background(), Req(std::move(id), std::move(method)), nullptr).Response);
  };
  EXPECT_EQ(line("1", "t.inline"), R"({"id":"1","result":"a"})");
  EXPECT_EQ(line("2", "t.replaced"), R"({"id":"2","result":"e"})");
  EXPECT_FALSE(e->IsStreamingMethod("ping"));
  EXPECT_TRUE(e->IsStreamingMethod("t.streaming"));
}

// In local mode an unknown name is answered by the family its prefix belongs to, each with its own
// wording and code; workflow.start even leaves the name out. A stateless engine gives those same
// families the plain "unknown method" answer with code -1.
TEST(EngineTest, UnknownMethodsByFamily) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  struct Case {
    Engine* e;
    std::string method;
    std::string want;
  } cases[] = {
      {local.get(), "nope", R"({"code":-1,"message":"unknown method: nope"})"},
      {local.get(), "registry.store.list_dirs", R"({"code":-2,"message":"unknown method: registry.store.list_dirs"})"},
      {local.get(), "backup.restore", R"({"code":-1,"message":"unknown backup method: backup.restore"})"},
      {local.get(), "memory.governance.x", R"({"code":-1,"message":"unknown memory governance method: memory.governance.x"})"},
      {local.get(), "memory.sync.x", R"({"code":-1,"message":"unknown memory sync method: memory.sync.x"})"},
      {local.get(), "memory.proposal.x", R"({"code":-1,"message":"unknown memory learning method: memory.proposal.x"})"},
      {local.get(), "workflow.start", R"({"code":-2,"message":"unknown workflow method"})"},
      {stateless.get(), "workflow.start", R"({"code":-1,"message":"unknown method: workflow.start"})"},
      {stateless.get(), "tool.respond", R"({"code":-1,"message":"unknown method: tool.respond"})"},
      {stateless.get(), "session.list", R"({"code":-1,"message":"unknown method: session.list"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(c.e->Dispatch(base::Background(), Req("7", c.method), nullptr).Response),
              R"({"id":"7","error":)" + c.want + "}")
        << c.method;
  }
}

// Cancelling looks up the target id together with the caller's principal. The id "r1" alone is not
// enough: bob and a caller without a scope get the same answer as for an id that does not exist,
// so they cannot tell that the call is there.
TEST(EngineTest, CancelReachesActiveCallsOfTheSamePrincipal) {
  auto e = New({.Mode = "stateless"});
  Blocker b;
  e->Register(b.Spec("slow.stream", true, true));
  const base::Context alice = WithCallbackScope(base::Background(), {.Principal = "alice"});
  const base::Context bob = WithCallbackScope(base::Background(), {.Principal = "bob"});

  DispatchOutcome out;
  std::jthread call([&] { out = e->Dispatch(alice, Req("r1", "slow.stream"), nullptr); });
  // The signal is closed inside the handler, so from here on the call is active. Cancelling
  // earlier could find no entry and fail by timing alone.
  b.started.Wait();
  // Another principal, or none, does not reach alice's call.
  EXPECT_EQ(Line(e->Dispatch(bob, Req("c", "request.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","error":{"code":-2,"message":"no active request with id: r1"}})");
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "agent.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","error":{"code":-2,"message":"no active agent with id: r1"}})");
  EXPECT_EQ(Line(e->Dispatch(alice, Req("c", "agent.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
  // out is written by the other thread, so it may be read only after the join. The join also means
  // Dispatch has returned, which is why the count below must be 0.
  call.join();
  EXPECT_EQ(Line(out.Response), R"({"id":"r1","result":"r1"})");  // the call's scope carries the run id
  EXPECT_EQ(e->ActiveCallCount(), 0u);
  EXPECT_EQ(Line(e->Dispatch(alice, Req("c", "agent.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","error":{"code":-2,"message":"no active agent with id: r1"}})");
  // With no parameters the target id is taken as empty. It matches nothing, and the message ends
  // right after the colon.
  EXPECT_EQ(Line(e->Dispatch(alice, Req("c", "request.cancel"), nullptr).Response),
            R"({"id":"c","error":{"code":-2,"message":"no active request with id: "}})");
}

// The two cancel methods differ in reach. This call is cancellable but not streaming, so
// agent.cancel reports no active agent while request.cancel ends it. That second cancel is also
// what lets the thread be joined at the end of the test.
TEST(EngineTest, AgentCancelNeedsAStreamingCall) {
  auto e = New({.Mode = "stateless"});
  Blocker b;
  e->Register(b.Spec("slow.cancellable", false, true));
  std::jthread call([&] { e->Dispatch(base::Background(), Req("r", "slow.cancellable"), nullptr); });
  b.started.Wait();
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "agent.cancel", R"({"target_id":"r"})"), nullptr).Response),
            R"({"id":"c","error":{"code":-2,"message":"no active agent with id: r"}})");
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "request.cancel", R"({"target_id":"r"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
}

// Both calls use the id "same" and overlap: first starts, second takes over the entry, then first
// returns. On its way out the first call must remove only an entry that is still its own; removing
// by id alone would make the second call impossible to cancel.
TEST(EngineTest, SecondCallWithTheSameIdReplacesTheFirst) {
  auto e = New({.Mode = "stateless"});
  base::Signal first_started, release_first;
  Blocker second;
  // This handler waits on a signal and not on its context, so the test decides when it returns.
  // Its result is whether the context was cancelled; false shows that losing the entry does not
  // cancel the older call.
  e->Register({.Name = "first", .Streaming = true, .Handler = [&](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                 first_started.Close();
                 release_first.Wait();
                 return protocol::OKResponse(req.ID, ctx.Cancelled());
               }});
  e->Register(second.Spec("second", true, false));
  DispatchOutcome a;
  std::jthread t1([&] { a = e->Dispatch(base::Background(), Req("same", "first"), nullptr); });
  first_started.Wait();
  std::jthread t2([&] { e->Dispatch(base::Background(), Req("same", "second"), nullptr); });
  // The second call has to be registered before the first is released, otherwise the two would not
  // overlap and nothing would be replaced.
  second.started.Wait();
  release_first.Close();
  t1.join();
  EXPECT_EQ(Line(a.Response), R"({"id":"same","result":false})");
  // The first call's return left the second's entry in place.
  EXPECT_EQ(e->ActiveCallCount(), 1u);
  // The cancel finds the second call although its spec is streaming and not cancellable. It also
  // ends the blocked handler, so t2 can be joined when it goes out of scope.
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "request.cancel", R"({"target_id":"same"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
}

// An empty id gives the call no run id, so the handler returns "". A null sink is allowed too: the
// handler still gets a StreamSink, whose SendEvent reports success and drops the event.
TEST(EngineTest, CallWithoutIdIsNotActive) {
  auto e = New({.Mode = "stateless"});
  e->Register({.Name = "s", .Streaming = true, .Handler = [&](const base::Context& ctx, const protocol::Request& req, StreamSink& sink) {
                 EXPECT_TRUE(sink.SendEvent("ignored", RawJSON("1")));  // no sink: dropped
                 return protocol::OKResponse(req.ID, CallbackScopeFrom(ctx).RunID);
               }});
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("", "s"), nullptr).Response), R"({"id":"","result":""})");
}

// An exception does not escape Dispatch. It becomes an error response naming the method and
// carrying the exception's text, and the entry of the cancellable call is removed on this path as
// well, so the count returns to 0.
TEST(EngineTest, ThrowingHandlerAnswersAnError) {
  auto e = New({.Mode = "stateless"});
  e->Register({.Name = "boom", .Cancellable = true, .Handler = [](const base::Context&, const protocol::Request&, StreamSink&) -> protocol::Response {
                 throw std::runtime_error("kaput");
               }});
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("b", "boom"), nullptr).Response),
            R"({"id":"b","error":{"code":-3,"message":"internal error in boom: kaput"}})");
  EXPECT_EQ(e->ActiveCallCount(), 0u);
}

// Both handlers are set and the outcome one is used: only it can ask for no terminal response,
// while the plain handler would have answered OK.
TEST(EngineTest, OutcomeHandlerCanSuppressTheReply) {
  auto e = New({.Mode = "stateless"});
  e->Register({.Name = "quiet",
               .Handler = [](const base::Context&, const protocol::Request& req, StreamSink&) { return protocol::OKResponse(req.ID); },
               .OutcomeHandler = [](const base::Context&, const protocol::Request&, StreamSink&) {
                 return DispatchOutcome{.NoTerminalResponse = true};
               }});
  EXPECT_TRUE(e->Dispatch(base::Background(), Req("q", "quiet"), nullptr).NoTerminalResponse);
  e->Register({.Name = ""});
  // A spec without a handler is not kept, so the name never shows up among the native methods.
  e->Register({.Name = "nohandler"});
  EXPECT_THAT(e->NativeMethodNames(), ::testing::Not(::testing::Contains("nohandler")));
}

// Fixes the order of shutdown. Close first ends the context of background work and waits for that
// work to return, and only then cancels active calls. Background code may therefore still rely on
// running calls while it winds down.
TEST(EngineTest, CloseWaitsForBackgroundWorkThenCancelsActiveCalls) {
  auto e = New({.Mode = "stateless"});
  Blocker b;
  e->Register(b.Spec("slow", true, false));
  std::jthread call([&] { e->Dispatch(base::Background(), Req("r", "slow"), nullptr); });
  b.started.Wait();
  std::atomic<bool> bg_saw_call_live{false};
  base::Signal bg_started;
  ASSERT_TRUE(e->GoBackground([&](const base::Context& ctx) {
    bg_started.Close();
    ctx.Done().Wait();
    // Runs after the background context has ended. A count of 1 proves that the blocked call was
    // still active then; had calls been cancelled first, it could already be 0.
    bg_saw_call_live = e->ActiveCallCount() == 1;
  }));
  // Makes sure the background function is running before Close, so that Close really has something
  // to wait for.
  bg_started.Wait();
  EXPECT_TRUE(e->Close(base::Background()));
  // The handler returns only when its context ends, so this join succeeds only because Close
  // cancelled the call.
  call.join();
  EXPECT_TRUE(bg_saw_call_live);
  EXPECT_FALSE(e->GoBackground([](const base::Context&) { ADD_FAILURE() << "ran after Close"; }));
}

TEST(EngineTest, PublishEventEscapesHTMLInData) {
  auto e = New({.Mode = "stateless"});
  auto sub = e->SubscribeProcessEvents(0);
  ASSERT_TRUE(e->PublishEventJSON("x.changed", *EncodeEventValue(std::string("<a&b>"))));
  auto line = sub.Events->TryRecv();
  ASSERT_TRUE(line);
  EXPECT_EQ(**line, R"({"id":null,"event":"x.changed","data":"\u003ca\u0026b\u003e"})");
  sub.Unsubscribe();
}

// A blank reason becomes "user_restart". With nothing to drain the counts are zero and runs is an
// empty array, not null, so a reader can loop over it without a check.
TEST(EngineTest, DrainWithoutCoordinator) {
  auto e = New({.Mode = "stateless"});
  DrainResult r = e->DrainActiveRuns(base::Background(), " ", 0);
  EXPECT_EQ(*base::ToJSON(r), R"({"reason":"user_restart","drained":0,"forced":0,"waiting_approval":0,"runs":[]})");
}

// Sets (or with nullopt unsets) variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The value is copied before Set runs, because a later setenv or unsetenv may invalidate the
      // pointer that getenv returned. A variable that was not set is remembered as nullopt, which
      // is different from one set to an empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name.c_str(), value);
  }

 private:
  // Shared by the constructor and the destructor, so nullopt means "unset" both ways. The last
  // argument of setenv asks for an existing value to be overwritten; with 0 the old value would
  // stay.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProviderResolutionTest, NormalizeEnvAPIProtocol) {
  // A known protocol name wins over the URL: "OPENAI" with an Anthropic address still gives
  // openai_completions. The URL counts only when the name is blank. Then no URL gives
  // openai_completions, a path ending in /v1/messages (a trailing slash is allowed) or
  // /v1/responses gives the matching protocol, the Anthropic host is recognised in any case, and
  // the rest is auto.
  struct Case {
    std::string raw, base_url, want;
  } cases[] = {
      {"", "", "openai_completions"},
      {" Chat-Completions ", "", "openai_completions"},
      {"OPENAI", "https://api.anthropic.com", "openai_completions"},
      {"openai-compatible", "", "openai_completions"},
      {"Messages", "", "anthropic_messages"},
      {"anthropic", "", "anthropic_messages"},
      {"responses", "", "openai_responses"},
      {"OpenAI_Responses", "", "openai_responses"},
      {"Auto", "", "auto"},
      {" Gemini-Native ", "", " Gemini-Native "},  // outside the table: as written
      {"", "https://gw.example/v1/messages/", "anthropic_messages"},
      {"", " HTTPS://API.ANTHROPIC.COM/v1 ", "anthropic_messages"},
      {"", "https://gw.example/v1/responses", "openai_responses"},
      {"", "https://gw.example/v1", "auto"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeEnvAPIProtocol(c.raw, c.base_url), c.want) << c.raw << " | " << c.base_url;
  }
}

TEST(ProviderResolutionTest, ResolveProviderConfigFillsDefaults) {
  // The arguments are base URL, model, key and protocol. Blank ones count as missing, and the
  // protocol chosen decides which default URL and model are filled in.
  provider::Config none = ResolveProviderConfig(" ", " ", " key ", "");
  EXPECT_EQ(none.APIProtocol, "openai_completions");
  EXPECT_EQ(none.BaseURL, kOpenAIDefaultBaseURL);
  EXPECT_EQ(none.Model, "gpt-4o");
  EXPECT_EQ(none.APIKey, "key");

  provider::Config anthropic = ResolveProviderConfig("", "", "key", "anthropic");
  EXPECT_EQ(anthropic.APIProtocol, "anthropic_messages");
  EXPECT_EQ(anthropic.BaseURL, kAnthropicDefaultBaseURL);
  EXPECT_EQ(anthropic.Model, "claude-sonnet-4-5");
  EXPECT_EQ(
      *base::ToJSON(anthropic),
      R"({"base_url":"https://api.anthropic.com/v1","api_key":"key","model":"claude-sonnet-4-5","api_protocol":"anthropic_messages"})");

  // A given URL and model are trimmed and kept. The path ends in plain /v1, which points to no
  // protocol, so the result is auto.
  provider::Config given = ResolveProviderConfig(" https://gw.example/v1 ", " m1 ", "k", "");
  EXPECT_EQ(given.BaseURL, "https://gw.example/v1");
  EXPECT_EQ(given.Model, "m1");
  EXPECT_EQ(given.APIProtocol, "auto");
}

TEST(ProviderResolutionTest, EnvironmentNeedsAKey) {
  {
    // A key of spaces only counts as no key, so nothing is found although a base URL is set. The
    // inner block restores the variables before the second set is applied.
    ScopedEnv env({{"MOLVEK_API_KEY", "   "},
                   {"MOLVEK_BASE_URL", "https://x/v1"},
                   {"MOLVEK_MODEL", std::nullopt},
                   {"MOLVEK_API_PROTOCOL", std::nullopt}});
    EXPECT_FALSE(ResolveEnvProviderConfig().Found);
  }
  ScopedEnv env({{"MOLVEK_API_KEY", " sk "},
                 {"MOLVEK_BASE_URL", std::nullopt},
                 {"MOLVEK_MODEL", " m "},
                 {"MOLVEK_API_PROTOCOL", "Anthropic"}});
  ProviderResolution r = ResolveEnvProviderConfig();
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(
      *base::ToJSON(r.Config),
      R"({"base_url":"https://api.anthropic.com/v1","api_key":"sk","model":"m","api_protocol":"anthropic_messages"})");
}

TEST(ProviderResolutionTest, DefaultProviderOfTheConfigurationFile) {
  // The autonomous lookup tries the environment first. Without the key it falls through to the
  // file, which is why both lookups in the loop below must agree.
  ScopedEnv env({{"MOLVEK_API_KEY", std::nullopt}});
  struct Case {
    std::string name, toml;
    bool found;
    // The default provider is matched after trimming, so " b " selects "b", and with no default
    // model the provider's own first model is used. A default that matches nothing, like "zzz",
    // falls back to the first provider. The type "openai-compatible" gives auto here, although the
    // same word in the environment variable means openai_completions.
    std::string want;  // the settings as JSON when found
  } cases[] = {
      {"named default", R"(
[[providers]]
id = "a"
type = "openai"
api_key = "ka"
base_url = "https://a/v1"
[[providers]]
id = "b"
type = "anthropic"
api_key = " kb "
base_url = " https://b/v1 "
  [[providers.models]]
  name = " mb "
[defaults]
provider = " b "
)",
       true, R"({"base_url":"https://b/v1","api_key":"kb","model":"mb","api_protocol":"anthropic_messages"})"},
      {"unknown default takes the first", R"(
[[providers]]
id = "a"
type = "openai-compatible"
api_key = "ka"
base_url = "https://a/v1"
[defaults]
provider = "zzz"
model = "m"
)",
       true, R"({"base_url":"https://a/v1","api_key":"ka","model":"m","api_protocol":"auto"})"},
      {"no api key", R"(
[[providers]]
id = "a"
type = "openai"
base_url = "https://a/v1"
[defaults]
model = "m"
)",
       false, ""},
      {"no model", R"(
[[providers]]
id = "a"
type = "openai"
api_key = "ka"
base_url = "https://a/v1"
)",
       false, ""},
      {"no providers", "[defaults]\nmodel = \"m\"\n", false, ""},
      {"does not parse", "[[providers", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ASSERT_TRUE(base::WriteFile(dir.Path() + "/config.toml", c.toml, 0600));
    auto e = New({.DataDir = dir.Path()});
    for (ProviderResolution r :
         {e->ResolveDefaultProviderConfig(), e->ResolveAutonomousProviderConfigCtx(base::Background())}) {
      // A missing key, a missing model, no providers and a file that does not parse all end the
      // same way: Found is false and no error is raised.
      EXPECT_EQ(r.Found, c.found);
      if (c.found) {
        EXPECT_EQ(*base::ToJSON(r.Config), c.want);
      }
    }
  }
  // A missing file finds nothing and is not created.
  testutil::TempDir empty;
  EXPECT_FALSE(New({.DataDir = empty.Path()})->ResolveDefaultProviderConfig().Found);
  EXPECT_FALSE(*base::Exists(empty.Path() + "/config.toml"));
}

TEST(ProviderResolutionTest, EnvironmentFirstAndNothingInStatelessMode) {
  // Both sources are complete, so the result shows which is preferred. The model is the built-in
  // "gpt-4o" and not the file's "m": gaps in the environment settings are filled with defaults,
  // not from the file.
  ScopedEnv env({{"MOLVEK_API_KEY", "sk"},
                 {"MOLVEK_BASE_URL", "https://gw.example/v1/responses"},
                 {"MOLVEK_MODEL", std::nullopt},
                 {"MOLVEK_API_PROTOCOL", std::nullopt}});
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFile(
      dir.Path() + "/config.toml",
      "[[providers]]\nid = \"a\"\napi_key = \"ka\"\nbase_url = \"https://a\"\n[defaults]\nmodel = \"m\"\n", 0600));
  auto local = New({.DataDir = dir.Path()});
  ProviderResolution r = local->ResolveAutonomousProviderConfigCtx(base::Background());
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Config.BaseURL, "https://gw.example/v1/responses");
  EXPECT_EQ(r.Config.APIProtocol, "openai_responses");
  EXPECT_EQ(r.Config.Model, "gpt-4o");

  // The same directory and the same key give nothing here, so stateless mode ignores the
  // environment as well as the file.
  auto stateless = New({.Mode = "stateless", .DataDir = dir.Path()});
  EXPECT_FALSE(stateless->ResolveDefaultProviderConfig().Found);
  EXPECT_FALSE(stateless->ResolveAutonomousProviderConfigCtx(base::Background()).Found);

  // Without a managed policy the parameters pass unchanged, byte for byte.
  const RawJSON params(R"({"b":1, "a":2})");
  EXPECT_EQ(local->scopeAutonomousRun(base::Background(), params)->view(), params.view());
}

}  // namespace
}  // namespace molvek::engine

namespace molvek::engine {
namespace {

TEST(EngineTest, LocalModeOwnsTheAccountManagerAndPublishesItsChanges) {
  testutil::TempDir dir;
  auto eng = New({.DataDir = dir.Path()});
  ASSERT_NE(eng->AuthManager(), nullptr);
  EXPECT_EQ(eng->AuthManager()->UserDataDir(), dir.Path());
  EXPECT_FALSE(eng->AuthManager()->IsAuthenticated());
  auto sub = eng->SubscribeProcessEvents(8);
  ASSERT_TRUE(eng->AuthManager()->Logout(base::Background()));
  // The managers that follow the account publish their own changes too.
  std::string seen;
  // Reads at most 8 events and stops at the first account change. seen is overwritten each time,
  // so if that event never comes it holds the last unrelated line and the check after the loop
  // fails.
  for (int i = 0; i < 8 && seen.find(R"("event":"auth.session.changed")") == std::string::npos; ++i) {
    auto line = sub.Events->Recv(base::Background());
    ASSERT_TRUE(line);
    seen = std::string(**line);
  }
  EXPECT_THAT(seen, HasSubstr(R"("event":"auth.session.changed")"));
  EXPECT_THAT(seen, HasSubstr(R"("reason":"logout")"));
  sub.Unsubscribe();
  EXPECT_EQ(New({.Mode = "stateless"})->AuthManager(), nullptr);
}

}  // namespace
}  // namespace molvek::engine
