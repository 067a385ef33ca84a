/*
 * Checks how questions sent to the host are decoded, routed, answered and cancelled. askAndWait
 * blocks until an answer or a cancel comes, so a helper runs it on a worker thread and the test
 * thread plays the host, reading the question id from the emitted event and passing `.respond`
 * requests to the hub. A refused answer has to leave its question pending, and several tests rely
 * on this by sending the accepted answer last. The later tests cover event streams, the
 * process-wide handle and the numbering of ids.
 */
#include "internal/agenthost/services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

// Keeps emitted events as "event data" lines. The function from fn() holds a pointer to the
// recorder, so the recorder must stay alive while that function is bound and may be called.
struct recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  EmitFunc fn() {
    return [this](std::string_view event, const base::RawJSON& data) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(event) + " " + std::string(data.view()));
      return base::OkStatus();
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Empties the list as it returns it, so the next take() shows only what was emitted in
    // between.
    return std::exchange(lines, {});
  }
};

// A channel_send_message question waiting on another thread.
struct asked {
  // Returns only when the question's event has been emitted, so the test can use id at once. The
  // future is taken and the stream bound before the thread starts; otherwise the event could go to
  // another stream and the constructor would wait forever.
  asked(Services& s, base::Context ctx, std::string owner = "r1") {
    auto sent = emit.sent.get_future();
    s.BindEmit(owner, std::ref(emit));
    // Started in the constructor body, when the members are already built, because the worker
    // writes answer, which is declared after worker.
    worker = std::thread([&s, ctx, owner, this] {
      answer = s.askAndWait(ctx, s.ChannelSend.get(),
                            {.owner = owner,
                             .event = "channel_send_message.send",
                             .prefix = "channel-send-message-",
                             .payload = {{"channel", "slack"}},
                             .unavailable = "channel send broker unavailable",
                             .cancelled = "channel send cancelled"});
    });
    id = requestIDOf(sent.get().second);
  }
  // Joins here because destroying a joinable std::thread ends the process. The join blocks until
  // the question is answered or cancelled, so a test must do one of the two even when it never
  // looks at the answer.
  ~asked() {
    if (worker.joinable()) worker.join();
  }
  // The join makes it valid to read answer without a lock. Call it once per question: joining a
  // thread a second time throws.
  std::pair<boost::json::object, std::string>& wait() {
    worker.join();
    return answer;
  }
  capturedEmit emit;
  std::thread worker;
  std::string id;
  std::pair<boost::json::object, std::string> answer;
};

// Puts the two decoding steps in one table. A row with decodes false stops after the first step,
// and one with one false stops after the second, so result and error count only in the last two
// rows. There the blanks around {"a":1} are gone and "  boom  " comes back as "boom"; a null
// result beside a real error counts as absent.
TEST(RespondDecodingTest, DecodeAndExactlyOneTable) {
  struct row {
    std::string params;
    bool decodes;
    bool one;
    std::string result, error;
  };
  const std::vector<row> rows = {
      {"", false, false, "", ""},
      {" null ", false, false, "", ""},
      {"[]", false, false, "", ""},
      {R"({"result":{}})", false, false, "", ""},
      {R"({"request_id":"","result":{}})", false, false, "", ""},
      {R"({"request_id":"q","error":5})", false, false, "", ""},
      {R"({"request_id":"q","result":null,"error":"  "})", true, false, "", ""},
      {R"({"request_id":"q","result":{"a":1},"error":"boom"})", true, false, "", ""},
      {R"({"request_id":"q"})", true, false, "", ""},
      {R"({"request_id":"q","result": {"a":1} ,"x":1})", true, true, R"({"a":1})", ""},
      {R"({"request_id":"q","result":null,"error":"  boom  "})", true, true, "", "boom"},
  };
  for (const row& r : rows) {
    auto p = decodeRespondParams(r.params);
    EXPECT_EQ(p.has_value(), r.decodes) << r.params;
    if (!p) continue;
    auto one = exactlyOneResultOrError(p->result, p->error);
    EXPECT_EQ(one.has_value(), r.one) << r.params;
    if (!one) continue;
    EXPECT_EQ(one->result.view(), r.result);
    EXPECT_EQ(one->error, r.error);
  }
}

// Follows one question through the refusals, then the accepted answer, then a repeat of it. The
// refused rows share the pending question, so a refusal that consumed it would make the later rows
// and the final answer fail with an unknown id.
TEST(ServicesTest, SimpleRespondTable) {
  const std::string m = "channel_send_message.send.respond";
  struct row {
    std::string params;
    std::string want;
  };
  Services s(nullptr);
  asked q(s, base::Background());
  EXPECT_EQ(q.id, "channel-send-message-1");
  const std::vector<row> refused = {
      {"null", "-2 " + m},
      {"", "-2 " + m},
      {R"({"result":{}})", "-2 " + m},
      {R"({"request_id":"$ID","result":null,"error":" "})", "-2 " + m + " requires exactly one of result or error"},
      {R"({"request_id":"$ID","result":{"a":1},"error":"x"})", "-2 " + m + " requires exactly one of result or error"},
      {R"({"request_id":"nope","result":{}})", "-2 unknown channel_send_message request: nope"},
      {R"({"request_id":"$ID","result":[1,2]})", "-2 " + m},
  };
  auto with = [&](std::string p) {
    // The search restarts at the beginning after each replacement; it ends because a question id
    // never contains "$ID".
    for (auto at = p.find("$ID"); at != std::string::npos; at = p.find("$ID")) p.replace(at, 3, q.id);
    return respondRequest(m, p);
  };
  for (const row& r : refused) {
    // The empty principal fits here because the question was asked under a plain background
    // context, which names none.
    auto [resp, handled] = s.HandleSidebandAs("", with(r.params));
    EXPECT_TRUE(handled);
    EXPECT_EQ(answerText(resp), r.want) << r.params;
  }
  EXPECT_EQ(answerText(s.HandleSidebandAs("", with(R"({"request_id":"$ID","result":{"message_id":"m1"}})")).first),
            R"("ok")");
  auto& [obj, err] = q.wait();
  EXPECT_EQ(err, "");
  EXPECT_EQ(obj.at("message_id").as_string(), "m1");
  // The accepted answer took the question out of the broker, so the same id is now as unknown as
  // one that was never asked.
  EXPECT_EQ(answerText(s.HandleSidebandAs("", with(R"({"request_id":"$ID","result":{}})")).first),
            "-2 unknown channel_send_message request: channel-send-message-1");

  // An error answer reaches the waiter trimmed.
  asked e(s, base::Background());
  // The counter belongs to the broker and goes on after a question is finished, so the second id
  // ends in 2.
  EXPECT_EQ(e.id, "channel-send-message-2");
  EXPECT_EQ(answerText(s.HandleSideband(respondRequest(m, R"({"request_id":"channel-send-message-2","error":"  denied \n"})")).first),
            R"("ok")");
  EXPECT_EQ(e.wait().second, "denied");
}

// Tells a missing broker from an empty one: the three brokers set to null answer -3, while the two
// still present answer -2 because they hold no question x.
TEST(ServicesTest, RoutingTableOfTheRespondMethods) {
  Services s(nullptr);
  s.EmitSkillWrite = nullptr;
  s.SubAgentStart = nullptr;
  s.SubAgentPrepare = nullptr;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"sub_agent.start.respond", "-3 sub_agent start broker unavailable"},
      {"sub_agent.prepare.respond", "-3 sub_agent broker unavailable"},
      {"emit_skill.write.respond", "-3 broker unavailable"},
      {"channel_send_message.send.respond", "-2 unknown channel_send_message request: x"},
      {"tool.gate.respond", "-2 unknown tool gate request: x"},
  };
  for (const auto& [method, want] : rows) {
    auto [resp, handled] = s.HandleSidebandAs("p", respondRequest(method, R"({"request_id":"x","result":{}})"));
    EXPECT_TRUE(handled) << method;
    EXPECT_EQ(answerText(resp), want) << method;
    EXPECT_EQ(resp.ID, std::optional<std::string>("a1"));
  }
  // A false second value means that the method is not one the hub answers. A missing gate broker
  // gives the same result for tool.gate.respond, where the other missing brokers give a -3 answer.
  EXPECT_FALSE(s.HandleSidebandAs("", respondRequest("tool.respond", "{}")).second);
  s.Gate = nullptr;
  EXPECT_FALSE(s.HandleSideband(respondRequest("tool.gate.respond", "{}")).second);
}

// Questions of every broker belong to the principal that asked them: random ids, and answers
// from anyone else are unknown ids; a question asked without one is not answered over a token.
TEST(ServicesTest, SimpleQuestionsAreBoundToTheAskingPrincipal) {
  const std::string m = "channel_send_message.send.respond";
  Services s(nullptr);
  asked q(s, tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = "alice"}));
  EXPECT_TRUE(RE2::FullMatch(q.id, "channel-send-message-[0-9a-f]{32}")) << q.id;
  const auto answer = respondRequest(m, base::Sprintf(R"({"request_id":"%s","result":{}})", q.id));
  // Covers another principal, no principal and a longer name that starts with the right one, so
  // the match must be on the whole name.
  for (std::string_view other : {"bob", "", "alice2"}) {
    EXPECT_EQ(answerText(s.HandleSidebandAs(other, answer).first), "-2 unknown channel_send_message request: " + q.id);
  }
  EXPECT_EQ(answerText(s.HandleSidebandAs("alice", answer).first), R"("ok")");
  EXPECT_EQ(q.wait().second, "");

  asked local(s, base::Background());
  // The random id before it advanced the counter from 0 to 1, so the first decimal id of this
  // broker is 2.
  EXPECT_EQ(local.id, "channel-send-message-2");
  const auto local_answer = respondRequest(m, R"({"request_id":"channel-send-message-2","result":{}})");
  EXPECT_EQ(answerText(s.HandleSidebandAs("bob", local_answer).first),
            "-2 unknown channel_send_message request: channel-send-message-2");
  EXPECT_EQ(answerText(s.HandleSidebandAs("", local_answer).first), R"("ok")");
}

TEST(ServicesTest, CancelledQuestionSendsCancelAndLateAnswerIsUnknown) {
  recorder rec;
  Services s(nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string id;
  {
    asked q(s, ctx);
    id = q.id;
    // Replaces the stream bound by the helper, and must come before cancel(), or the cancel event
    // could reach the old stream instead of the recorder.
    s.BindEmit("r1", rec.fn());  // the .cancel goes to the run's stream
    cancel();
    // Waiting joins the worker, so the cancel event has been recorded before the recorder is read
    // below.
    EXPECT_EQ(q.wait().second, "channel send cancelled");
  }
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"channel_send_message.send.cancel {\"request_id\":\"" + id + "\"}"}));
  EXPECT_EQ(answerText(s.HandleSideband(respondRequest("channel_send_message.send.respond",
                                                       base::Sprintf(R"({"request_id":"%s","result":{}})", id)))
                           .first),
            "-2 unknown channel_send_message request: " + id);
  EXPECT_EQ(s.ChannelSend->PendingCount(), 0u);
  // An emit that fails leaves nothing pending; a missing broker answers its text.
  s.BindEmit("r2", [](std::string_view, const base::RawJSON&) { return base::Status(std::unexpected(base::Error("gone"))); });
  // The emit error comes back as the answer text at once; waiting on would never end, since the
  // host has not seen the question.
  EXPECT_EQ(s.askAndWait(base::Background(), s.ChannelSend.get(), {.owner = "r2", .event = "x", .prefix = "p-"}).second,
            "gone");
  EXPECT_EQ(s.ChannelSend->PendingCount(), 0u);
  EXPECT_EQ(s.askAndWait(base::Background(), nullptr, {.unavailable = "no broker"}).second, "no broker");
}

// Follows events to a run's own stream or to the default one, first through the hub and then
// through the process-wide handle.
TEST(ServicesTest, EventRoutingAndTheProcessHandle) {
  recorder def, run1, run2;
  auto s = NewServices(def.fn());
  const std::uint64_t first = s->BindEmit("r1", run1.fn());
  ASSERT_TRUE(s->emitEvent("r1", "tool.gate", base::RawJSON("1")));
  ASSERT_TRUE(s->emitEvent("other", "e", base::RawJSON("2")));
  ASSERT_TRUE(s->emitEvent("", "e", base::RawJSON("3")));
  EXPECT_EQ(run1.take(), (std::vector<std::string>{"tool.gate 1"}));
  EXPECT_EQ(def.take(), (std::vector<std::string>{"e 2", "e 3"}));
  // A later run of the same id keeps its binding when the earlier one unbinds.
  s->BindEmit("r1", run2.fn());
  // The token is from the first binding and the second has replaced it, so this call removes
  // nothing and event 4 still reaches run2.
  s->UnbindEmit("r1", first);
  ASSERT_TRUE(s->emitEvent("r1", "e", base::RawJSON("4")));
  EXPECT_EQ(run2.take(), (std::vector<std::string>{"e 4"}));
  // Without a token the current binding goes, whichever run made it, and event 5 falls back to the
  // default stream.
  s->UnbindEmit("r1");
  EXPECT_EQ(s->BindingCount(), 0u);
  ASSERT_TRUE(s->emitEvent("r1", "e", base::RawJSON("5")));
  EXPECT_EQ(def.take(), (std::vector<std::string>{"e 5"}));
  EXPECT_EQ(s->BindEmit("", run1.fn()), 0u);

  EXPECT_TRUE(EmitForRequest("r1", "e", base::RawJSON("6")));  // no services: nothing, success
  SetGlobal(s);
  EXPECT_EQ(Global(), s);
  ASSERT_TRUE(EmitForRequest("r1", "e", base::RawJSON("7")));
  // An empty id is dropped here, whereas emitEvent sends it to the default stream; that is why
  // only "e 7" is recorded.
  ASSERT_TRUE(EmitForRequest("", "e", base::RawJSON("8")));
  EXPECT_EQ(def.take(), (std::vector<std::string>{"e 7"}));
  // The handle outlives the test and would keep services whose default stream points to the local
  // recorder def.
  SetGlobal(nullptr);
  EXPECT_EQ(Global(), nullptr);
  Services quiet(nullptr);
  EXPECT_TRUE(quiet.emitEvent("", "e", base::RawJSON("9")));
}

TEST(ServicesTest, IdsOfEachBrokerCountOnTheirOwn) {
  Services s(nullptr);
  EXPECT_EQ(*s.ChannelSend->nextID("channel-send-message-", ""), "channel-send-message-1");
  EXPECT_EQ(*s.ChannelSend->nextID("channel-send-message-", ""), "channel-send-message-2");
  EXPECT_EQ(*s.EmitSkillWrite->nextID("emit-skill-write-", ""), "emit-skill-write-1");
  EXPECT_TRUE(RE2::FullMatch(*s.EmitSkillWrite->nextID("emit-skill-write-", "p"), "emit-skill-write-[0-9a-f]{32}"));
  // The count is 3, not 2, because the random id before it used up a number too.
  EXPECT_EQ(*s.EmitSkillWrite->nextID("emit-skill-write-", ""), "emit-skill-write-3");
}

}  // namespace
}  // namespace molvek::agenthost
