/*
 * Checks the clarification feature from its two parsers up to sixteen tool calls waiting on one
 * broker. The parser tests run tables of input and expected code, where an empty code means
 * accepted. The broker tests go through the two request handlers and compare response lines, with
 * the principal passed in a callback scope. The tool tests run Execute on a second thread because
 * it blocks: the test waits for the announcement, then answers, cancels or drains, and reads the
 * result after the join.
 */
#include "internal/tools/collab/clarification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/signal.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;

// extra is spliced in raw before the options, so it must be empty or a whole member with its
// trailing comma, such as "multiSelect":true, while %q adds the quotes around id and header. The
// labels are fixed as A and B, and the answer tables below rely on that.
std::string Question(std::string id, std::string header, std::string extra = "") {
  return base::Sprintf(
      R"({"id":%q,"header":%q,"question":"Which?",%s"options":[{"label":"A","description":"a"},{"label":"B","description":""}]})",
      id, header, extra);
}

std::string Input(const std::vector<std::string>& questions) {
  std::string out = R"({"questions":[)";
  for (std::size_t i = 0; i < questions.size(); ++i) out += (i ? "," : "") + questions[i];
  return out + "]}";
}

// Calls the handler directly and returns its response as a JSON line. The principal travels in the
// context and not in the params, so a test can send one caller's request ID as another caller. A
// response that fails to encode becomes an empty string, which matches no expected line.
std::string Answer(std::string params, ClarificationBroker& broker, std::string principal = "") {
  const protocol::Request req{.ID = "1", .Method = "structured_clarification.respond",
                              .Params = base::RawJSON(std::move(params)), .RawLine = {}};
  return base::ToJSON(HandleClarificationRespond(WithCallbackScope(base::Background(), {.Principal = principal}),
                                                 broker, req))
      .value_or("");
}

// An empty params string stands for a request without params, which is expected to list all of the
// caller's requests.
std::string List(std::string params, const ClarificationBroker& broker, std::string principal = "") {
  const protocol::Request req{.ID = "1", .Method = "structured_clarification.list_pending",
                              .Params = base::RawJSON(std::move(params)), .RawLine = {}};
  return base::ToJSON(HandleClarificationListPending(WithCallbackScope(base::Background(), {.Principal = principal}),
                                                     broker, req))
      .value_or("");
}

std::string ErrLine(std::string_view message) {
  return base::Sprintf(R"({"id":"1","error":{"code":-2,"message":%q}})", message);
}

TEST(ClarificationTest, QuestionParsingRefusesWithTheFirstFaultsCode) {
  struct Row {
    std::string input;
    std::string code;  // empty: accepted
  };
  // Valid options let a row get past the option checks to the ID, header and text checks, which
  // come later: a question holding only "options":[1,2] lacks an ID too, yet the option fault is
  // the one reported.
  const std::string options = R"("options":[{"label":"A","description":"a"},{"label":"B","description":"b"}])";
  // Options are checked one at a time, label before description: for [{"label":"a"},{}] the code
  // names the first option's missing description, not the second one's missing label.
  const std::vector<Row> rows = {
      {R"({"questions":[]})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS"},
      {R"({})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS"},
      {R"([1])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS"},
      {R"({"questions":{"a":1}})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS"},
      {R"({"questions":[7]})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION"},
      {R"({"questions":[{"id":"q","header":"h","question":"?","options":[{"label":"A","description":""}]}]})",
       "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTIONS"},
      {Input({base::Sprintf(R"({"id":"q","header":"h","question":"?","options":[%s]})",
                            R"({"label":"1","description":""},{"label":"2","description":""},{"label":"3","description":""},{"label":"4","description":""},{"label":"5","description":""})")}),
       "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTIONS"},
      {R"({"questions":[{"options":[1,2]}]})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION"},
      {R"({"questions":[{"options":[{"label":1,"description":""},{}]}]})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION_LABEL"},
      {R"({"questions":[{"options":[{"label":"a"},{}]}]})", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION_DESCRIPTION"},
      {"{\"questions\":[{" + options + "}]}", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION_ID"},
      {"{\"questions\":[{\"id\":\"q\"," + options + "}]}", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_HEADER"},
      {"{\"questions\":[{\"id\":\"q\",\"header\":\"h\"," + options + "}]}", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_TEXT"},
      {Input({Question("   ", "h")}), "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION_ID"},
      {Input({Question("q", "   ")}), "AI_INVALID_STRUCTURED_USER_CLARIFICATION_HEADER"},
      {Input({Question("q", std::string(61, 'h'))}), "AI_INVALID_STRUCTURED_USER_CLARIFICATION_HEADER"},
      {Input({Question("q", [] {
               // 21 characters of three bytes each make 63 bytes, over the limit of 60, so this
               // row shows that the header limit counts bytes and not characters. The rows of 61
               // and 60 letters fix the edge itself.
               std::string s;
               for (int i = 0; i < 21; ++i) s += "\xe5\x95\x8f";
               return s;
             }())}),
       "AI_INVALID_STRUCTURED_USER_CLARIFICATION_HEADER"},
      {Input({Question("q", std::string(60, 'h'))}), ""},
      {Input({Question("q", "h"), Question("q", "h2")}), "AI_DUPLICATE_STRUCTURED_USER_CLARIFICATION_QUESTION_ID"},
      {Input({Question("q", "h"), Question("r", "h2")}), ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseClarificationQuestions(row.input).code, row.code) << row.input;
  }
  // A JSON true turns multiSelect on; the string "true" is read as false and is not refused.
  EXPECT_FALSE(parseClarificationQuestions(Input({Question("q", "h", R"("multiSelect":"true",)")})).questions[0].MultiSelect);
  EXPECT_TRUE(parseClarificationQuestions(Input({Question("q", "h", R"("multiSelect":true,)")})).questions[0].MultiSelect);
}

TEST(ClarificationTest, AnswersAreCheckedAgainstTheRequest) {
  const std::vector<ClarificationQuestion> single = parseClarificationQuestions(Input({Question("q", "h")})).questions;
  // Differs from single in the multiSelect flag alone, so a different outcome for the same answer
  // comes from that flag.
  const std::vector<ClarificationQuestion> multi =
      parseClarificationQuestions(Input({Question("q", "h", R"("multiSelect":true,)")})).questions;
  struct Row {
    const std::vector<ClarificationQuestion>* questions;
    std::string answers;
    std::string code;
  };
  // Labels must match exactly: "a" and "A " are both refused for the option "A". A null customText
  // is a fault, not the same as leaving it out. The single-choice question takes a label or custom
  // text but not both, while the multi-select one takes them together and accepts a repeated
  // label.
  const std::vector<Row> rows = {
      {&single, "", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS"},
      {&single, "{}", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS"},
      {&single, R"([{"id":"q","selected":["A"]},{"id":"q","selected":["A"]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS"},
      {&single, "[1]", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWER"},
      {&single, R"([{"id":"q"}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":"q","selected":[1]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":5,"selected":["A"]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION_ID"},
      {&single, R"([{"id":"q","selected":[],"customText":"  "}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_CUSTOM_TEXT"},
      {&single, R"([{"id":"q","selected":[],"customText":null}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_CUSTOM_TEXT"},
      {&single, R"([{"id":"x","selected":["A"]}])", "AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_QUESTION_ID"},
      {&single, R"([{"id":"q","selected":["A"],"customText":"mine"}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":"q","selected":[]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":"q","selected":["a"]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":"q","selected":["A "]}])", "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION"},
      {&single, R"([{"id":"q","selected":["A"]}])", ""},
      {&single, R"([{"id":"q","selected":[],"customText":"mine"}])", ""},
      {&multi, R"([{"id":"q","selected":[],"customText":"mine"}])", ""},
      {&multi, R"([{"id":"q","selected":["A","A","B"],"customText":"x"}])", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(normalizeClarificationAnswers(row.answers, *row.questions).code, row.code) << row.answers;
  }
  auto trimmed = normalizeClarificationAnswers(R"([{"id":"q","selected":[],"customText":"  mine "}])", single);
  ASSERT_EQ(trimmed.answers.size(), 1u);
  EXPECT_EQ(trimmed.answers[0].CustomText, "mine");
}

TEST(ClarificationTest, RespondAndListSeeOnlyTheCallersOwnRequests) {
  ClarificationBroker broker;
  const auto qs = parseClarificationQuestions(Input({Question("q", "h")})).questions;
  // Calling begin directly registers requests with no thread waiting on them. Alice gets one in s1
  // and one without a session, Bob one in s1, so a listing by s1 has to apply both the session and
  // the principal to come out right.
  auto a1 = broker.begin("s1", qs, "alice");
  auto a2 = broker.begin(std::nullopt, qs, "alice");
  auto b1 = broker.begin("s1", qs, "bob");
  // An error line has no "result", so at throws and the test fails instead of taking a refusal for
  // an empty list.
  auto ids = [](const std::string& line) {
    std::vector<std::string> out;
    auto v = base::ParseJSON(line);
    if (!v) return out;
    for (const auto& r : v->at("result").as_array()) out.emplace_back(r.at("requestId").as_string());
    return out;
  };
  EXPECT_EQ(ids(List("", broker, "alice")), (std::vector<std::string>{a1.request.RequestID, a2.request.RequestID}));
  EXPECT_EQ(ids(List(R"({"sessionId":null})", broker, "alice")), ids(List("null", broker, "alice")));
  EXPECT_EQ(ids(List(R"({"sessionId":"s1"})", broker, "alice")), (std::vector<std::string>{a1.request.RequestID}));
  // An empty string is still a filter, and it does not match the request that has no session.
  EXPECT_EQ(ids(List(R"({"sessionId":""})", broker, "alice")), std::vector<std::string>{});
  EXPECT_EQ(ids(List("", broker, "bob")), (std::vector<std::string>{b1.request.RequestID}));
  EXPECT_EQ(List("", broker, "carol"), R"({"id":"1","result":[]})");
  // A null sessionId means no filter, but a number, or params that are not an object, is refused.
  EXPECT_EQ(List(R"({"sessionId":5})", broker, "alice"), ErrLine("AI_INVALID_SESSION_ID"));
  EXPECT_EQ(List("[1]", broker, "alice"), ErrLine("AI_INVALID_SESSION_ID"));

  const std::string good = base::Sprintf(R"({"requestId":%q,"answers":[{"id":"q","selected":["A"]}]})", a1.request.RequestID);
  struct Row {
    std::string params;
    std::string principal;
    std::string line;
  };
  // The rows share one broker and their order matters. The valid answer must fail for other
  // principals, and the request must survive the invalid answers, before it succeeds for alice;
  // sent once more it is unknown, because the success removed the request.
  const std::vector<Row> rows = {
      {"", "alice", ErrLine("missing params")},
      {" null ", "alice", ErrLine("missing params")},
      {"[1]", "alice", ErrLine("AI_INVALID_STRUCTURED_USER_CLARIFICATION_RESPONSE")},
      {R"({"requestId":5})", "alice", ErrLine("AI_INVALID_STRUCTURED_USER_CLARIFICATION_REQUEST_ID")},
      {R"({"requestId":"nope","answers":[]})", "alice", ErrLine("AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID")},
      // Another principal's request looks like an unknown one, valid answer or not.
      {good, "bob", ErrLine("AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID")},
      {good, "", ErrLine("AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID")},
      // An invalid answer leaves the request open for a corrected one.
      {base::Sprintf(R"({"requestId":%q,"answers":[{"id":"q","selected":["Z"]}]})", a1.request.RequestID), "alice",
       ErrLine("AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION")},
      {base::Sprintf(R"({"requestId":%q,"answers":[%s]})", a1.request.RequestID,
                     [] {
                       // 5000 answers to a single question get the same code as two would, and the
                       // request stays open for the next row.
                       std::string many;
                       for (int i = 0; i < 5000; ++i) many += std::string(i ? "," : "") + R"({"id":"q","selected":["A"]})";
                       return many;
                     }()),
       "alice", ErrLine("AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS")},
      {good, "alice", base::Sprintf(R"({"id":"1","result":{"requestId":%q,"answers":[{"id":"q","selected":["A"]}]}})",
                                    a1.request.RequestID)},
      {good, "alice", ErrLine("AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID")},
  };
  for (const Row& row : rows) EXPECT_EQ(Answer(row.params, broker, row.principal), row.line) << row.params.substr(0, 200);
  // Respond has already returned on this thread, so the reply must be queued by now; TryRecv
  // checks that without a wait that could hang the test.
  auto delivered = a1.replies->TryRecv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->RequestID, a1.request.RequestID);
  EXPECT_EQ(broker.PendingCount(), 2u);
}

// What a call's update callback hands to the test thread. The text is written before the signal is
// closed, so read it only after Wait returns.
struct Asked {
  std::string announcement;
  std::shared_ptr<base::Signal> announced = std::make_shared<base::Signal>();
};

// Runs the tool on a thread of its own; the announcement is recorded before the wait begins.
std::jthread Ask(const std::shared_ptr<ClarificationBroker>& broker, const base::Context& ctx, Asked& asked,
                 ExecuteResult& out, std::string input) {
  // The callback and the thread keep references to asked and out, so callers declare both before
  // the returned thread. Locals are destroyed in reverse order and a jthread joins in its
  // destructor, so the thread ends first.
  ToolPtr tool = NewAskUserQuestionTool(broker, "s1", [&asked](const ToolResult& r) {
    asked.announcement = AsText(r);
    asked.announced->Close();
  });
  return std::jthread([tool, ctx, &out, input = std::move(input)] {
    out = tool->Execute(ctx, ToolCall{.ID = "c1", .Name = "ask_user_question", .Input = base::RawJSON(input)});
  });
}

std::string RequestIDOf(const std::string& announcement) {
  auto v = base::ParseJSON(announcement);
  return v ? std::string(v->at("request").at("requestId").as_string()) : "";
}

TEST(ClarificationTest, TheToolWaitsForTheAnswerAndEndsOnCancelOrDrain) {
  auto broker = NewClarificationBroker();
  const std::string input = Input({Question("q", "Pick", R"("multiSelect":true,)")});

  {  // answered
    Asked asked;
    ExecuteResult out;
    const base::Context ctx = WithCallbackScope(base::Background(), {.Principal = "alice"});
    std::jthread t = Ask(broker, ctx, asked, out, input);
    asked.announced->Wait();
    // The two fragments leave out the request ID and the creation time, which differ from run to
    // run, and fix the order of the members around them.
    EXPECT_THAT(asked.announcement,
                HasSubstr(R"({"kind":"structured_user_clarification_request","request":{"requestId":")"));
    EXPECT_THAT(asked.announcement,
                HasSubstr(R"(","sessionId":"s1","questions":[{"id":"q","header":"Pick","question":"Which?","options":[{"label":"A","description":"a"},{"label":"B","description":""}],"multiSelect":true,"allowCustomInput":true}],"createdAt":)"));
    const std::string id = RequestIDOf(asked.announcement);
    EXPECT_EQ(Answer(base::Sprintf(R"({"requestId":%q,"answers":[{"id":"q","selected":[],"customText":" mine "}]})", id),
                     *broker, "alice"),
              base::Sprintf(R"({"id":"1","result":{"requestId":%q,"answers":[{"id":"q","selected":[],"customText":"mine"}]}})", id));
    // The tool's thread writes out without a lock, so the join has to come before any read of it.
    t.join();
    // The tool result spells the member request_id, while the announcement and the respond method
    // use requestId.
    EXPECT_EQ(AsText(out.result),
              base::Sprintf(R"({"kind":"structured_user_clarification_answer","request_id":%q,"answers":[{"id":"q","selected":[],"customText":"mine"}]})", id));
    EXPECT_EQ(out.result.Outcome.Kind, "success");
    EXPECT_FALSE(out.error);
  }
  {  // cancelled
    Asked asked;
    ExecuteResult out;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread t = Ask(broker, ctx, asked, out, input);
    asked.announced->Wait();
    // The request is already registered when its announcement arrives; otherwise a client that
    // answers at once would be told the ID is unknown.
    EXPECT_EQ(broker->PendingCount(), 1u);
    cancel();
    t.join();
    EXPECT_EQ(AsText(out.result), "STRUCTURED_USER_CLARIFICATION_ABORTED");
    EXPECT_EQ(out.result.Outcome.Kind, "tool_failure");
    // The call withdraws its request as it ends, so no later listing offers a question that nobody
    // is waiting on.
    EXPECT_EQ(broker->PendingCount(), 0u);
  }
  {  // drained: the run's wait is marked as ended by the drain
    Asked asked;
    ExecuteResult out;
    base::Signal drain;
    std::vector<bool> waits;
    auto tracker = std::make_shared<ApprovalWaitTracker>(drain, [&waits](bool w) { waits.push_back(w); });
    std::jthread t = Ask(broker, WithApprovalWaitTracker(base::Background(), tracker), asked, out, input);
    asked.announced->Wait();
    // This context is never cancelled, so closing the drain signal is what has to end the wait.
    drain.Close();
    t.join();
    EXPECT_EQ(AsText(out.result), "STRUCTURED_USER_CLARIFICATION_ABORTED");
    EXPECT_TRUE(WasDrainInterrupted(tracker.get()));
    // The callback hears true when the wait begins and false when it ends, even though no answer
    // came.
    EXPECT_EQ(waits, (std::vector<bool>{true, false}));
    EXPECT_EQ(broker->PendingCount(), 0u);
    const std::string late =
        base::Sprintf(R"({"requestId":%q,"answers":[{"id":"q","selected":["A"]}]})", RequestIDOf(asked.announcement));
    EXPECT_EQ(Answer(late, *broker), ErrLine("AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID"));
  }
  {  // invalid input: nothing is asked
    ToolPtr tool = NewAskUserQuestionTool(broker, std::nullopt);
    // Execute runs on the test's own thread with nobody to answer, so the test would hang if the
    // faulty input were not refused before the wait.
    ExecuteResult out = tool->Execute(base::Background(), ToolCall{.Input = base::RawJSON(R"({"questions":[]})")});
    EXPECT_EQ(AsText(out.result), "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS");
    EXPECT_EQ(out.result.Outcome.Kind, "tool_failure");
    EXPECT_EQ(broker->PendingCount(), 0u);
  }
}

TEST(ClarificationTest, SpecIsFixed) {
  const ToolSpec spec = AskUserQuestionSpec();
  EXPECT_EQ(spec.Name, "ask_user_question");
  EXPECT_EQ(spec.SideEffect, "read_only");
  EXPECT_EQ(spec.PromptGuidelines.size(), 15u);
  EXPECT_TRUE(base::ParseJSON(spec.InputSchema.view()));
  // These bounds agree with the parser table above, which refuses one option and five.
  EXPECT_THAT(spec.InputSchema.view(), HasSubstr(R"("minItems":2,"maxItems":4)"));
}

// Many calls of many principals wait on one broker at once while answers, lists and
// cancellations cross; every call ends with its own answer or its abort.
TEST(ClarificationTest, ConcurrentAsksAndAnswers) {
  auto broker = NewClarificationBroker();
  const std::string input = Input({Question("q", "h")});
  constexpr int kCalls = 16;
  // Both vectors get their full size here because the threads hold references to the elements, and
  // growth would move them. ctxs may grow, since each thread keeps its own copy of the context.
  std::vector<Asked> asked(kCalls);
  std::vector<ExecuteResult> out(kCalls);
  std::vector<std::pair<base::Context, base::CancelFunc>> ctxs;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kCalls; ++i) {
    ctxs.push_back(base::WithCancel(WithCallbackScope(base::Background(), {.Principal = "p" + std::to_string(i % 4)})));
    threads.push_back(Ask(broker, ctxs.back().first, asked[i], out[i], input));
  }
  std::vector<std::jthread> answerers;
  for (int i = 0; i < kCalls; ++i) {
    answerers.emplace_back([&, i] {
      asked[i].announced->Wait();
      (void)List("", *broker, "p" + std::to_string(i % 4));
      // Even calls are cancelled and odd ones answered. Call 5 belongs to p1: its answer is first
      // sent as p2, which must not use the request up, and then as p1.
      if (i % 2 == 0) {
        ctxs[i].second();
        return;
      }
      const std::string params = base::Sprintf(R"({"requestId":%q,"answers":[{"id":"q","selected":["B"]}]})",
                                               RequestIDOf(asked[i].announcement));
      (void)Answer(params, *broker, "p" + std::to_string((i + 1) % 4));  // refused
      (void)Answer(params, *broker, "p" + std::to_string(i % 4));
    });
  }
  // Clearing a vector of jthreads joins them. Once the answerers are done, each call has been
  // answered or cancelled, so the second join can finish and out can be read without a lock.
  answerers.clear();
  threads.clear();
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(AsText(out[i].result), "STRUCTURED_USER_CLARIFICATION_ABORTED");
    } else {
      EXPECT_THAT(AsText(out[i].result), HasSubstr(R"("selected":["B"])"));
    }
  }
  EXPECT_EQ(broker->PendingCount(), 0u);
}

}  // namespace
}  // namespace molvek::tools
