/*
 * Exercises run learning from settings to final event: raw request parameters become a learning
 * setup or a refusal, provider replies become text or a code, and a run's outcome becomes the
 * input of a capture. The first three tests start no threads and feed in fixed values, with a
 * function standing in for the provider. The last one runs a capture across threads: the sink
 * holds the queued job, a thread runs it, and cancelling the engine context unblocks the model.
 * There the signal and the joins fix the order, so the recorded events are read once nothing can
 * still add to them.
 */
#include "internal/assembly/run_learning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/assembly/context_assembly.h"
#include "internal/assembly/handler.h"
#include "internal/base/file.h"
#include "internal/base/signal.h"
#include "internal/memory/learning/learning_pipeline_test_util.h"
#include "internal/memory/learning/run_learning.h"
#include "internal/memory/manager.h"

namespace molvek::assembly {
namespace {

// An error that carries no RunErrorDetail gets the prefix "plain ", so it can never match an
// expectation that starts with a code. With a detail the text is, for example, "-2
// MEMORY_LEARNING_TOO_LARGE".
std::string runErrorText(const base::Error& e) {
  const auto* d = base::As<RunErrorDetail>(e);
  return d ? std::to_string(d->Code) + " " + d->Message : "plain " + e.Message();
}

// Builds the text of a JSON array of n distinct, non-empty strings: strings(2) is ["m0","m1"] and
// strings(0) is []. With no blank or repeated items, the length is what a limit case varies.
std::string strings(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  return out + "]";
}

TEST(RunLearningSetupTest, SettingsAreReadOnlyWhenLearningIsOn) {
  auto m = std::make_shared<memory::Manager>(memory::ManagerOptions{.Hosted = true});
  contextSetup frame;
  frame.runID = "run-1";
  frame.scope = "s1";
  // Left open on purpose: it ends in a comma, and each case appends its own members and the
  // closing brace.
  const std::string on = R"({"memory_learning_enabled":true,)";
  struct Case {
    std::string params;
    std::string want;  // "code message" of the refusal, "off", "frame" or "no frame"
    // False passes a null context, the situation of a run that has no memory frame.
    bool with_frame = true;
  };
  // The first two cases pin the order of checks: the string "true" does not switch learning on,
  // and neither does a missing member, so the bad mode 5 beside them goes unreported. A blank or
  // null mode counts as not given. The limits are tested at their edge: beside one current
  // message, 39 recent messages are accepted and 40 are refused. A provider given as a bare string
  // gets the same refusal as an object without an api_key.
  const std::vector<Case> cases = {
      {R"({"memory_learning_enabled":"true","memory_learning_mode":5})", "off"},
      {R"({"memory_learning_mode":5})", "off"},
      {on + R"("memory_learning_mode":5})", "-2 invalid memory_learning_mode: must be a string"},
      {on + R"("memory_learning_mode":"Auto"})", "-2 invalid memory_learning_mode: must be auto or confirm"},
      {on + R"("memory_learning_mode":"  "})", "frame"},
      {on + R"("memory_learning_mode":null})", "frame"},
      {on + R"("memory_learning_input":{}})",
       "-2 invalid params.memory_learning_input: missing field `current_user_message`"},
      {on + R"("memory_learning_input":{"current_user_message":null}})", "frame"},
      {on + R"("memory_learning_input":{"current_user_message":"x","extra":1}})",
       "-2 invalid params.memory_learning_input: unknown field `extra`"},
      {on + R"("memory_learning_input":{"current_user_message":"x","recent_user_messages":)" + strings(39) + "}}",
       "frame"},
      {on + R"("memory_learning_input":{"current_user_message":"x","recent_user_messages":)" + strings(40) + "}}",
       "-2 MEMORY_LEARNING_TOO_LARGE"},
      {on + R"("memory_learning_input":{"current_user_message":"x","current_project_keys":)" + strings(9) + "}}",
       "-2 MEMORY_LEARNING_TOO_LARGE"},
      {on + R"("memory_learning_input":{"current_user_message":"x","current_project_keys":[""]}})",
       "-2 MEMORY_LEARNING_INVALID_ITEM"},
      {on + R"("memory_learning_provider":{"model":"m"}})",
       "-2 invalid memory_learning_provider: inline api_key is required"},
      {on + R"("memory_learning_provider":"key"})",
       "-2 invalid memory_learning_provider: inline api_key is required"},
      {on + R"("memory_learning_provider":{"api_key":"k","base_url":"ftp://x"}})", "-2 invalid memory_learning_provider: "},
      {on + R"("memory_learning_provider":{"api_key":"k","model":"m","provider_type":"openai-compatible",)"
           R"("base_url":"http://127.0.0.1:1"}})",
       "frame"},
      {on + R"("memory_capture_async":true})", "no frame", false},
  };
  for (const Case& c : cases) {
    // Kept in a named variable because setup receives its address, so the map has to live through
    // the call.
    const RawParamMap raw = DecodeRawParamMap(c.params);
    auto got = setupRunLearning({.raw = &raw, .memory = m, .context = c.with_frame ? &frame : nullptr,
                                 .requestID = "req-1"});
    // Refusals are compared by prefix, since the ftp base_url case states just the start of its
    // message.
    if (c.want.starts_with("-2")) {
      ASSERT_FALSE(got) << c.params;
      EXPECT_TRUE(runErrorText(got.error()).starts_with(c.want)) << c.params << ": " << runErrorText(got.error());
      continue;
    }
    ASSERT_TRUE(got) << c.params << ": " << runErrorText(got.error());
    // Off is a successful result that holds nothing, which keeps it apart from both a refusal and
    // a setup without a frame.
    if (c.want == "off") {
      EXPECT_FALSE(*got) << c.params;
      continue;
    }
    ASSERT_TRUE(*got) << c.params;
    // Both members are checked in both directions: "frame" needs rl set and noFrame false, while
    // "no frame" needs rl null and noFrame true.
    EXPECT_EQ((*got)->rl != nullptr, c.want == "frame") << c.params;
    EXPECT_EQ((*got)->noFrame, c.want == "no frame") << c.params;
  }
  // Without a manager learning is off, whatever the settings say.
  const RawParamMap bad = DecodeRawParamMap(on + R"("memory_learning_mode":5})");
  // The same settings are refused with -2 in the table above, where a manager is present; here
  // they must not even produce an error.
  auto none = setupRunLearning({.raw = &bad, .memory = nullptr, .context = &frame});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An asynchronous capture is not for a stateless process.
  const RawParamMap async = DecodeRawParamMap(on + R"("memory_capture_async":true})");
  EXPECT_TRUE((*setupRunLearning({.raw = &async, .memory = m, .context = &frame}))->async);
  // Differs from the call before it in the stateless flag alone, so the flag is what turns async
  // off.
  EXPECT_FALSE((*setupRunLearning({.raw = &async, .stateless = true, .memory = m, .context = &frame}))->async);

  // A run without a frame reports that it could not learn; the asynchronous one without time.
  kernel::RunOutcome outcome;
  learningResultKeys keys;
  runLearning{.rl = nullptr, .enabled = true, .noFrame = true, .async = false}.finish(base::Background(), outcome, keys);
  EXPECT_EQ(keys.memoryLearningError, "MEMORY_LEARNING_CONTEXT_UNAVAILABLE");
  EXPECT_TRUE(keys.memoryLearningElapsedMS);
  learningResultKeys async_keys;
  runLearning{.rl = nullptr, .enabled = true, .noFrame = true, .async = true}.finish(base::Background(), outcome,
                                                                                     async_keys);
  EXPECT_EQ(async_keys.memoryLearningError, "MEMORY_LEARNING_CONTEXT_UNAVAILABLE");
  EXPECT_FALSE(async_keys.memoryLearningElapsedMS);
}

TEST(RunLearningSetupTest, TheLearningModelAnswersWithItsCodes) {
  struct Case {
    std::string name;
    base::Result<provider::AssistantMessage> reply;
    std::string want;  // the text, or the code
  };
  // The stop reason stays unset unless a case gives one, so "answer" and "blank" are judged by
  // their text alone.
  auto text = [](std::string t, std::optional<std::string> stop = std::nullopt) {
    provider::AssistantMessage m;
    m.Content.push_back(provider::ContentBlock{.Type = "text", .Text = std::move(t)});
    m.StopReason = std::move(stop);
    return base::Result<provider::AssistantMessage>(std::move(m));
  };
  // The error is built from a message and nothing else, so a status such as 429 reaches the
  // learning model just as part of that text.
  auto failing = [](std::string message) {
    return base::Result<provider::AssistantMessage>(base::Unexpected(base::Error(std::move(message))));
  };
  // An error without any HTTP status counts as transient, like 429 and 503. Surrounding whitespace
  // is trimmed from an answer, which is why " \n " ends up as empty. A reply stopped by max_tokens
  // yields a code instead of its partial text.
  const std::vector<Case> cases = {
      {"answer", text("  {\"candidates\":[]}\n"), "{\"candidates\":[]}"},
      {"404", failing("provider HTTP 404: not found"), "MEMORY_LEARNING_MODEL_CONFIGURATION"},
      {"401", failing("provider HTTP 401"), "MEMORY_LEARNING_MODEL_AUTH_REQUIRED"},
      {"429", failing("provider HTTP 429: slow down"), "MEMORY_LEARNING_MODEL_TRANSIENT"},
      {"503", failing("provider HTTP 503"), "MEMORY_LEARNING_MODEL_TRANSIENT"},
      {"no status", failing("connection refused"), "MEMORY_LEARNING_MODEL_TRANSIENT"},
      {"blank", text(" \n "), "MEMORY_LEARNING_MODEL_EMPTY"},
      {"cut", text("{\"cand", "max_tokens"), "MEMORY_LEARNING_MODEL_INCOMPLETE"},
      {"filtered", text("x", "content_filter"), "MEMORY_LEARNING_MODEL_REJECTED"},
  };
  for (const Case& c : cases) {
    // Starts at zero for each case, so finding 2048 afterwards also proves that the streamer was
    // called, including in the cases that end in an error.
    std::uint32_t seen_tokens = 0;
    learningModel lm{.cfg = {}, .streamer = std::make_shared<provider::StreamerFunc>(
                                    [&](const base::Context&, const provider::StreamRequest& req,
                                        const provider::StreamEventFunc&) {
                                      seen_tokens = static_cast<std::uint32_t>(req.Config.MaxTokens);
                                      return c.reply;
                                    })};
    auto got = lm.complete(base::Background(), "prompt", 2048);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
    EXPECT_EQ(seen_tokens, 2048u) << c.name;
  }
}

TEST(RunLearningSetupTest, ProposeToolSpecAndCaptureInput) {
  auto rl = memory::NewRunLearning(std::make_shared<memory::Manager>(memory::ManagerOptions{.Hosted = true}),
                                   {.scope = "s1", .taskID = "run-1"});
  tools::ToolPtr tool = newProposeTool(rl);
  const tools::ToolSpec spec = tool->Spec();
  EXPECT_EQ(spec.Name, "memory_propose");
  EXPECT_EQ(spec.SideEffect, "read_only");
  EXPECT_FALSE(spec.Write);
  const std::string schema(spec.InputSchema.view());
  // Compares the exact beginning of the serialized schema, so a change in member order fails here
  // even if the schema means the same.
  EXPECT_TRUE(schema.starts_with(R"({"additionalProperties":false,"allOf":[)")) << schema;
  EXPECT_NE(schema.find(R"("required":["op","statement","kind","evidence_quote","scope","signal_class"])"),
            std::string::npos);
  // Refusals travel in the receipt, as a successful result.
  auto r = tool->Execute(base::Background(), tools::ToolCall{.Name = "memory_propose", .Input = base::RawJSON("{}")});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.result.Outcome.Kind, "success");
  EXPECT_EQ(tools::AsText(r.result), R"({"status":"rejected","reason_code":"MEMORY_PROPOSE_INVALID"})");

  struct End {
    const char* reason;
    const char* want;
  };
  // Two different endings, "max_turns" and "error", both become "failed", while "aborted" is
  // renamed to "cancelled".
  for (const End& e : {End{"completed", "completed"}, End{"aborted", "cancelled"}, End{"max_turns", "failed"},
                       End{"error", "failed"}}) {
    kernel::RunOutcome o;
    o.EndReason = e.reason;
    EXPECT_EQ(newCaptureInput(o).outcome, e.want) << e.reason;
  }
  kernel::RunOutcome o;
  provider::Message a;
  a.Role = "assistant";
  // Text blocks are joined with a newline. The tool_use block is skipped although it has a Text,
  // and the empty block adds no blank line, so the four blocks give "one\ntwo".
  a.AssistantContent = {provider::ContentBlock{.Type = "text", .Text = "one"},
                        provider::ContentBlock{.Type = "tool_use", .Text = "x"},
                        provider::ContentBlock{.Type = "text", .Text = ""},
                        provider::ContentBlock{.Type = "text", .Text = "two"}};
  provider::Message tools_only;
  tools_only.Role = "assistant";
  tools_only.AssistantContent = {provider::ContentBlock{.Type = "tool_use"}};
  o.RunMessages = {provider::NewUserTextMessage("hi"), a, tools_only};
  // The user message leaves no entry, but an assistant message with nothing except tool calls
  // still does, as an empty string.
  EXPECT_EQ(newCaptureInput(o).assistant, (std::vector<std::string>{"one\ntwo", ""}));
}

// A sink that keeps the events and the jobs queued for after the reply.
class recordingSink final : public EventSink, public AfterResponseSink {
 public:
  // Locked because the finishing event is sent while other threads are running, not from the
  // test's own thread.
  base::Status SendEvent(std::string_view event, const RawJSON& data) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(event) + " " + std::string(data.view()));
    return base::OkStatus();
  }
  // Keeps the job without running it, which lets the test decide when the reply counts as sent.
  // The mutex is not taken here: it covers events, and the test reads jobs after scheduling has
  // returned.
  void AfterResponse(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::function<void()>> jobs;
};

TEST(RunLearningSetupTest, AnAsynchronousCaptureEndsWhenTheEngineCloses) {
  using namespace memory::pipelinetest;
  testutil::TempDir dir;
  memory::synctest::fakeTransport t(dir.Path(), std::string(kScope));
  auto m = std::make_shared<memory::Manager>(
      memory::ManagerOptions{.Caller = std::make_shared<memory::synctest::hostPeer>(t)});
  ASSERT_TRUE(memory::Manager::ConfigureLocalDir(m.get(), dir.Path(), kScope));
  memory::Manager::ConfigureLocalRuntime(m.get(), {.MemoryEnabled = [](std::string_view) { return true; }});
  auto reg = m->RegisterActiveRun(kScope, kTask, [] {});
  ASSERT_TRUE(reg);
  // Closed once the model has been called, so the test can cancel in the middle of that call and
  // not before it.
  base::Signal asked;
  // The extraction model answers only when its call is cancelled.
  memory::LearningModelFunc model = [&](const base::Context& ctx, std::string_view,
                                        std::uint32_t) -> base::Result<std::string> {
    // Must come before the wait: the test closes the engine after seeing this signal, so with the
    // two swapped each side would wait for the other.
    asked.Close();
    ctx.Done().Wait();
    return base::Unexpected(base::Error("MEMORY_LEARNING_CANCELLED"));
  };
  runLearning learning{.rl = memory::NewRunLearning(m, {.scope = std::string(kScope),
                                                        .taskID = std::string(kTask),
                                                        .ownerText = "Remember that I like birch trees.",
                                                        .model = model}),
                       .async = true};
  auto [engine_ctx, close_engine] = base::WithCancel(base::Background());
  std::vector<std::thread> background;
  // Plays the engine's background group: every task gets its own thread and the context that
  // close_engine cancels. The threads are collected so that they can be joined before the locals
  // they refer to go away.
  goBackgroundFunc go = [&, engine_ctx = engine_ctx](std::function<void(const base::Context&)> fn) {
    background.emplace_back([fn = std::move(fn), engine_ctx] { fn(engine_ctx); });
    return true;
  };
  recordingSink sink;
  int released = 0;
  kernel::RunOutcome outcome;
  outcome.EndReason = "completed";
  // The run's own context is Background, which is never cancelled, so closing the engine is what
  // ends the capture. The sink is passed twice, once for events and once for the queued job.
  learning.scheduleAsync(base::Background(), &sink, sink, outcome, [&] { ++released; }, go);
  ASSERT_EQ(sink.events, (std::vector<std::string>{"memory_capture_pending {}"}));
  ASSERT_EQ(sink.jobs.size(), 1u);
  // Runs on a separate thread so that the test stays free to close the engine even if the job
  // blocks until the capture ends.
  std::thread after(sink.jobs[0]);
  asked.Wait();
  close_engine();
  after.join();
  // Joined after the job's thread, because the job may itself add a thread to this list while it
  // runs.
  for (std::thread& b : background) b.join();
  // Exactly one release is expected, even though the capture was cancelled.
  EXPECT_EQ(released, 1);
  ASSERT_EQ(sink.events.size(), 2u);
  // The event is checked by its start and its end because the elapsed milliseconds between them
  // differ from run to run.
  EXPECT_TRUE(sink.events[1].starts_with(R"(memory_capture_finished {"memory_learning":null,"memory_learning_elapsed_ms":)"))
      << sink.events[1];
  EXPECT_TRUE(sink.events[1].ends_with(R"("memory_learning_error":"MEMORY_LEARNING_CANCELLED"})")) << sink.events[1];
  // The candidate file is either untouched or whole.
  const std::string file = memory::LocalDirStore{.root = dir.Path(), .scopeBinding = std::string(kScope)}.candidatesFile();
  if (std::filesystem::exists(file)) {
    memory::memoryCandidateStore st;
    EXPECT_TRUE(memory::rsDecodeText(base::ReadFile(file, 1 << 20).value_or(""), st)) << file;
  }
}

}  // namespace
}  // namespace molvek::assembly
