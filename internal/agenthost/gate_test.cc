/*
 * Tests the tool gate broker by holding a real Await call open on a worker thread while the test
 * thread answers, cancels or withdraws the question. pendingQuestion starts that thread and hands
 * control back once the question has been emitted; withID then puts the question's id into answer
 * JSON, which goes through HandleRespond or HandleRespondAs. wait() joins the worker, and describe
 * turns the outcome into a short text that tables can compare. Since the worker is also joined on
 * destruction, a test has to release each question before it goes out of scope. The last two
 * tables call the JSON validators directly, without a broker.
 */
#include "internal/agenthost/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/base/json_record.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/mailbox.h"

namespace molvek::agenthost {
namespace {

using ::testing::HasSubstr;

// One gate question waiting on another thread.
class pendingQuestion {
 public:
  // Returns only after Await has emitted its question, so a test may answer at once and id() is
  // already filled. The worker holds this and a reference to gate: the object must stay where it
  // is, and the broker must be declared before the question so that it is destroyed after the
  // join.
  pendingQuestion(GateBroker& gate, bool after, base::Context ctx = base::Background()) {
    // Taken before the worker starts, so the promise inside emit_ is not touched by two threads
    // while the future is being fetched.
    auto sent = emit_.sent.get_future();
    worker_ = std::thread([this, &gate, after, ctx] {
      boost::json::object data{{"phase", after ? "after" : "before"}, {"name", "read"}, {"params", boost::json::object{}}};
      // std::ref makes Await emit through this object's own emit_, whose promise the constructor
      // is waiting on; a copy of the functor would not be the one observed.
      outcome_ = gate.Await(ctx, data, after, std::ref(emit_));
    });
    auto [event, data] = sent.get();
    event_ = event;
    data_ = data;
    id_ = requestIDOf(data);
  }
  // A std::thread destroyed while joinable terminates the process. The join blocks until Await
  // returns, so a question nobody has released would hang here.
  ~pendingQuestion() {
    if (worker_.joinable()) worker_.join();
  }
  const std::string& id() const { return id_; }
  const std::string& event() const { return event_; }
  const std::string& data() const { return data_; }
  // Call at most once per question: a second join on the same thread throws. The join is also what
  // makes reading outcome_ valid without a lock, as the worker has finished writing it.
  GateAwaitOutcome& wait() {
    worker_.join();
    return outcome_;
  }

 private:
  capturedEmit emit_;
  std::thread worker_;
  std::string event_, data_, id_;
  GateAwaitOutcome outcome_;
};

// The search resumes behind the inserted id, so text that came from the id is not scanned again.
// Params without the marker, such as "" or " null ", come back unchanged.
std::string withID(std::string params, const std::string& id) {
  for (auto at = params.find("$ID"); at != std::string::npos; at = params.find("$ID", at + id.size())) {
    params.replace(at, 3, id);
  }
  return params;
}

// A well-formed tool result that passes both answer paths; its text "no" is where the expected
// "deny:no" comes from.
constexpr std::string_view kDeny = R"({"content":[{"type":"text","text":"no"}],"outcome":{"kind":"tool_failure"}})";
// Satisfies the attribution rules for a "market" origin without an installation id. One test
// compares the delivered attribution with these exact bytes, so even a change of spacing matters.
constexpr std::string_view kSkill =
    R"({"origin":"market","definition_id":"3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b","skill_slug":"pdf","content_digest":"0000000000000000000000000000000000000000000000000000000000000000"})";

// Answers are tried in order on one question; the last must be accepted, and the waiter then
// sees expect (allow / deny:<text> / replaced:<text> / kept / error:<text>).
struct gateCase {
  std::string name;
  bool legacy;
  bool after;
  std::vector<std::pair<std::string, std::string>> answers;  // params, expected answer
  std::string expect;
};

// The order of the checks matters: an error hides the result, and After is tested before AllowDeny
// because an after question ends in "kept" or "replaced", not in a decision. Cancelled is not
// reported here, so the cancellation tests read that field themselves.
std::string describe(const GateAwaitOutcome& o) {
  if (o.Err) return "error:" + o.Err->Message();
  const GateAwaitResult& r = o.Result;
  if (r.After) return r.Replacement ? "replaced:" + tools::AsText(*r.Replacement) : "kept";
  if (r.AllowDeny) return r.UserApproved ? "allow+approved" : "allow";
  return "deny:" + tools::AsText(r.DenyResult);
}

TEST(GateBrokerTest, AnswerPathsTable) {
  const std::string deny(kDeny), skill(kSkill);
  // Parses as an attribution but fails valid(), because a "local" origin may not carry a
  // skill_version. This reaches the separate "skill invocation" refusal instead of the "invalid
  // params" one.
  const std::string local_with_version =
      R"({"origin":"local","definition_id":"3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b","skill_slug":"pdf","skill_version":"1.0","installation_id":"3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b","content_digest":"0000000000000000000000000000000000000000000000000000000000000000"})";
  // The paired cases show where a bad result is caught. For "result":"x" the default path answers
  // "ok" and the waiter ends in an error, while the legacy path refuses with -2 and leaves the
  // question open, so the next answer can still settle it. A missing or null allow counts as
  // allow. An empty id is invalid params by default but merely unknown on the legacy path, where a
  // missing or null id is still invalid.
  const std::vector<gateCase> cases = {
      {"refusal without result, then with one", false, false,
       {{R"({"request_id":"$ID","allow":false})", "-2 tool.gate.respond with allow=false requires a valid result"},
        {R"({"request_id":"$ID","allow":false,"result":)" + deny + "}", R"("ok")"}},
       "deny:no"},
      {"legacy refusal without result, then with one", true, false,
       {{R"({"request_id":"$ID","allow":false,"result":null})", "-2 tool.gate.respond with allow=false requires a valid result"},
        {R"({"request_id":"$ID","allow":false,"result":)" + deny + "}", R"("ok")"}},
       "deny:no"},
      {"default accepts a result that is no tool result", false, false,
       {{R"({"request_id":"$ID","allow":false,"result":"x"})", R"("ok")"}},
       "error:tool.gate deny result is not a valid ToolResult"},
      {"legacy refuses a result that is no tool result", true, false,
       {{R"({"request_id":"$ID","allow":false,"result":"x"})", "-2 tool.gate.respond with allow=false requires a valid result"},
        {R"({"request_id":"$ID"})", R"("ok")"}},
       "allow"},
      {"missing, null and id-less params", false, false,
       {{"", "-2 missing params"},
        {" null ", "-2 missing params"},
        {R"({"allow":true})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":""})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":"$ID","allow":"yes"})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":"toolgate-999"})", "-2 unknown tool gate request: toolgate-999"},
        {R"({"request_id":"$ID","allow":null,"user_approved":true,"extra":1})", R"("ok")"}},
       "allow+approved"},
      {"legacy: an empty id decodes and is unknown", true, false,
       {{R"({"allow":true})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":null})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":""})", "-2 unknown tool gate request: "},
        {R"({"request_id":"$ID","allow":true})", R"("ok")"}},
       "allow"},
      {"after without result keeps the tool's", false, true, {{R"({"request_id":"$ID"})", R"("ok")"}}, "kept"},
      {"after with null result keeps the tool's", false, true, {{R"({"request_id":"$ID","result":null})", R"("ok")"}}, "kept"},
      {"after replacement", false, true,
       {{R"({"request_id":"$ID","result":{"content":[{"type":"text","text":"swapped"}],"outcome":{"kind":"success"}}})",
         R"("ok")"}},
       "replaced:swapped"},
      {"default accepts an unchecked replacement; the waiter fails", false, true,
       {{R"({"request_id":"$ID","result":[1]})", R"("ok")"}},
       "error:tool.gate after replacement is not a valid ToolResult"},
      {"legacy skill attributions", true, true,
       {{R"({"request_id":"$ID","skill_invocation":{"origin":"market","extra":"x"}})", "-2 invalid tool.gate.respond params"},
        {R"({"request_id":"$ID","skill_invocation":{"origin":"remote","definition_id":"a","skill_slug":"b","content_digest":"c"}})",
         "-2 invalid tool.gate.respond params"},
        {R"({"request_id":"$ID","skill_invocation":)" + local_with_version + "}", "-2 invalid tool.gate.respond skill invocation"},
        {R"({"request_id":"$ID","result":{"content":[],"outcome":{"kind":"process_exit"}}})",
         "-2 tool.gate.respond result is not a valid ToolResult"},
        {R"({"request_id":"$ID","skill_invocation":)" + skill + R"(,"result":{"content":[{"type":"text","text":"r"}],"outcome":{"kind":"success"}}})",
         R"("ok")"}},
       "replaced:r"},
  };
  for (const gateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker for each case restarts the id counter and keeps a question of one case out of
    // the next.
    GateBroker gate;
    gate.SetLegacyRespond(c.legacy);
    pendingQuestion q(gate, c.after);
    EXPECT_EQ(q.event(), "tool.gate");
    for (const auto& [params, want] : c.answers) {
      // The question was asked without a principal, so "" is the matching caller. Every refused
      // entry must leave the question pending, or the entry after it would be answered with an
      // unknown id.
      EXPECT_EQ(answerText(gate.HandleRespondAs("", respondRequest("tool.gate.respond", withID(params, q.id())))), want)
          << params;
    }
    // Joins the worker, so the last entry of a case has to be the accepted one.
    EXPECT_EQ(describe(q.wait()), c.expect);
    // A second answer finds nothing.
    EXPECT_EQ(answerText(gate.HandleRespondAs("", respondRequest("tool.gate.respond", withID(R"({"request_id":"$ID"})", q.id())))),
              "-2 unknown tool gate request: " + q.id());
  }
}

// Uses the default path, where the attribution is handed over as raw JSON: the waiter gets the
// same bytes the host sent, not a re-encoded object.
TEST(GateBrokerTest, SkillInvocationOfAnAfterAnswerReachesTheWaiter) {
  GateBroker gate;
  pendingQuestion q(gate, true);
  ASSERT_EQ(answerText(gate.HandleRespond(respondRequest(
                "tool.gate.respond", withID(R"({"request_id":"$ID","skill_invocation":)" + std::string(kSkill) + "}", q.id())))),
            R"("ok")");
  GateAwaitOutcome& o = q.wait();
  EXPECT_TRUE(o.Result.After);
  EXPECT_EQ(o.Result.SkillInvoke.view(), kSkill);
}

TEST(GateBrokerTest, QuestionPayloadAndIds) {
  GateBroker gate;
  {
    // The inner blocks end each question before the next is asked. The answer at the end of a
    // block is needed, because the destructor waits for the worker.
    pendingQuestion q(gate, false);
    EXPECT_EQ(q.id(), "toolgate-1");
    // The keys come out in alphabetical order although the question was built as phase, name,
    // params; request_id is added by the broker.
    EXPECT_EQ(q.data(), R"({"name":"read","params":{},"phase":"before","request_id":"toolgate-1"})");
    gate.HandleRespond(respondRequest("tool.gate.respond", R"({"request_id":"toolgate-1"})"));
  }
  {
    base::Context ctx = tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = "alice"});
    pendingQuestion q(gate, false, ctx);
    // Under a callback scope with a run and a principal, the id is 32 random-looking hex digits
    // instead of the guessable counter value.
    EXPECT_TRUE(RE2::FullMatch(q.id(), "toolgate-[0-9a-f]{32}")) << q.id();
    gate.HandleRespondAs("alice", respondRequest("tool.gate.respond", withID(R"({"request_id":"$ID"})", q.id())));
  }
  pendingQuestion q(gate, false);
  EXPECT_EQ(q.id(), "toolgate-3");  // the counter moved for the random id too
  gate.HandleRespond(respondRequest("tool.gate.respond", R"({"request_id":"toolgate-3"})"));
}

// Only the asking principal answers; a question asked without one only takes an answer from a
// caller without one. A refused answer leaves the question pending.
TEST(GateBrokerTest, AnswersAreBoundToTheAskingPrincipal) {
  // The refused callers for "alice" include a prefix ("alic"), a trailing space ("alice ") and no
  // principal at all, so the match has to be exact.
  struct row {
    std::string asker;
    std::vector<std::string> refused;
    std::string rightful;
  };
  for (bool legacy : {false, true}) {
    for (const row& r : std::vector<row>{{"alice", {"bob", "", "alic", "alice "}, "alice"}, {"", {"bob"}, ""}}) {
      SCOPED_TRACE(r.asker + (legacy ? " legacy" : ""));
      GateBroker gate;
      gate.SetLegacyRespond(legacy);
      base::Context ctx = tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = r.asker});
      pendingQuestion q(gate, false, ctx);
      // The same request is sent by every caller, so the principal is the only thing that can
      // change the reply.
      const auto answer = respondRequest("tool.gate.respond", withID(R"({"request_id":"$ID","allow":false,"result":)" +
                                                                         std::string(kDeny) + "}", q.id()));
      for (const std::string& other : r.refused) {
        EXPECT_EQ(answerText(gate.HandleRespondAs(other, answer)), "-2 unknown tool gate request: " + q.id()) << other;
      }
      // Checked before the rightful answer: the refusals must not have used up the question.
      EXPECT_EQ(gate.PendingCount(), 1u);
      EXPECT_EQ(answerText(gate.HandleRespondAs(r.rightful, answer)), R"("ok")");
      EXPECT_EQ(describe(q.wait()), "deny:no");
    }
  }
}

// Walks through the ways a wait ends without an answer. A cancelled context gives Cancelled plus
// an error, a drain gives Cancelled without one, and CancelPending also gives Cancelled. A missing
// or failing emitter gives an error, and no entry may stay pending.
TEST(GateBrokerTest, CancelledContextAndDrainEndTheWait) {
  GateBroker gate;
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    pendingQuestion q(gate, false, ctx);
    cancel();
    GateAwaitOutcome& o = q.wait();
    EXPECT_TRUE(o.Result.Cancelled);
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(o.Err->Message(), "context canceled");
    // The waiter has returned by now, so its entry must be gone and a late answer finds an unknown
    // id.
    EXPECT_EQ(answerText(gate.HandleRespond(respondRequest("tool.gate.respond", withID(R"({"request_id":"$ID"})", q.id())))),
              "-2 unknown tool gate request: " + q.id());
  }
  {
    // The signal, the vector and the mutex are declared before the question, so they outlive the
    // worker that may still report to the tracker.
    base::Signal drain;
    std::vector<bool> waits;
    std::mutex mu;
    // Records the start (true) and end (false) of the approval wait. The lock is needed because
    // the callback can run on the worker thread; the comparison below needs none, as it follows
    // the join.
    auto tracker = std::make_shared<tools::ApprovalWaitTracker>(drain, [&](bool w) {
      std::lock_guard lock(mu);
      waits.push_back(w);
    });
    pendingQuestion q(gate, false, tools::WithApprovalWaitTracker(base::Background(), tracker));
    drain.Close();
    GateAwaitOutcome& o = q.wait();
    EXPECT_TRUE(o.Result.Cancelled);
    EXPECT_FALSE(o.Err);
    EXPECT_TRUE(tools::WasDrainInterrupted(tracker.get()));
    EXPECT_EQ(waits, (std::vector<bool>{true, false}));
    EXPECT_EQ(gate.PendingCount(), 0u);
  }
  {
    pendingQuestion q(gate, false);
    // The first call removes the entry and returns true; the second finds nothing and returns
    // false.
    EXPECT_TRUE(gate.CancelPending(q.id()));
    EXPECT_FALSE(gate.CancelPending(q.id()));
    EXPECT_TRUE(q.wait().Result.Cancelled);
  }
  // These two calls run on the test thread because they return without waiting for an answer: one
  // has no emitter, the other an emitter that fails.
  GateAwaitOutcome none = gate.Await(base::Background(), {}, false, nullptr);
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Message(), "tool gate broker unavailable");
  GateAwaitOutcome failed = gate.Await(base::Background(), {}, false, [](std::string_view, const base::RawJSON&) {
    return base::Status(std::unexpected(base::Error("stream closed")));
  });
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Message(), "stream closed");
  // A question whose emission failed must not leave its entry behind.
  EXPECT_EQ(gate.PendingCount(), 0u);
}

// An answer racing a cancellation reaches the waiter at most once, and exactly one side wins.
TEST(GateBrokerTest, AnswerRacingCancelIsDeliveredAtMostOnce) {
  GateBroker gate;
  // One broker serves all 200 rounds, so an entry leaked in any round shows up in PendingCount.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    pendingQuestion q(gate, false, ctx);
    std::atomic<bool> accepted{false};
    std::thread answer([&] {
      accepted = answerText(gate.HandleRespond(respondRequest("tool.gate.respond", withID(R"({"request_id":"$ID"})", q.id())))) ==
                 R"("ok")";
    });
    // Runs while the answer thread may be before, inside or past HandleRespond, so either side can
    // come first. Both threads are joined before the outcome is judged.
    cancel();
    answer.join();
    GateAwaitOutcome& o = q.wait();
    // A wait that ended uncancelled can only have been released by the answer, so the host must
    // have been told "ok".
    if (!o.Result.Cancelled) {
      EXPECT_TRUE(accepted);
    }
    EXPECT_EQ(gate.PendingCount(), 0u);
  }
}

// Separates shape from content: parses is about keys, types and the origin name, valid about the
// rules per origin and the value formats. "local" and "builtin" need an installation_id, "market"
// does not. A skill_name of 255 characters passes and one of 256 fails. The key "Origin" parses
// too, so key case is ignored there.
TEST(GateBrokerTest, SkillAttributionTable) {
  const std::string uuid = "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b";
  const std::string digest(64, 'a');
  // extra is pasted in before the closing brace and therefore has to begin with a comma, or be
  // empty.
  auto obj = [&](std::string origin, std::string extra) {
    return base::Sprintf(R"({"origin":"%s","definition_id":"%s","skill_slug":"pdf-tools","content_digest":"%s"%s})",
                         origin, uuid, digest, extra);
  };
  struct row {
    std::string raw;
    bool parses;
    bool valid;
  };
  const std::vector<row> rows = {
      {obj("market", ""), true, true},
      {obj("market", R"(,"skill_name":null,"skill_version":"2.1.0+b")"), true, true},
      {obj("local", R"(,"installation_id":")" + uuid + "\""), true, true},
      {obj("local", R"(,"installation_id":")" + uuid + R"(","skill_version":"1")"), true, false},
      {obj("local", ""), true, false},
      {obj("builtin", ""), true, false},
      {obj("builtin", R"(,"installation_id":")" + uuid + "\""), true, true},
      {obj("market", R"(,"skill_name":"two\nlines")"), true, false},
      {obj("market", R"(,"skill_name":")" + std::string(256, 'n') + "\""), true, false},
      {obj("market", R"(,"skill_name":")" + std::string(255, 'n') + "\""), true, true},
      {obj("market", R"(,"installation_id":"not-a-uuid")"), true, false},
      {obj("remote", ""), false, false},
      {obj("market", R"(,"extra":"x")"), false, false},
      {obj("market", R"(,"skill_name":5)"), false, false},
      {R"({"origin":"market","definition_id":"x","skill_slug":"y"})", false, false},
      {R"({"origin":"market","definition_id":"x","skill_slug":"y","content_digest":"z"})", true, false},
      {R"({"Origin":"market","definition_id":"x","skill_slug":"y","content_digest":"z"})", true, false},
      {"[1]", false, false},
  };
  for (const row& r : rows) {
    auto s = parseSkillAttribution(r.raw);
    EXPECT_EQ(s.has_value(), r.parses) << r.raw;
    // valid() can be asked only of a parsed attribution; in rows that do not parse, the valid
    // column is not read.
    if (s) {
      EXPECT_EQ(s->valid(), r.valid) << r.raw;
    }
  }
}

// content must be an array, though it may be empty. A text block needs a string text, and an image
// block needs media_type besides data. "process_exit" is accepted only with a recovery object,
// while the other known kinds stand without one. An additional "details" member does no harm.
TEST(GateBrokerTest, ValidToolResultTable) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {R"({"content":[],"outcome":{"kind":"success"}})", true},
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AA==","media_type":"image/png"}],"outcome":{"kind":"tool_failure"}})", true},
      {R"({"content":[],"outcome":{"kind":"process_exit"}})", false},
      {R"({"content":[],"outcome":{"kind":"process_exit","recovery":null}})", false},
      {R"({"content":[],"outcome":{"kind":"process_exit","recovery":{"kind":"after_correction"}}})", true},
      {R"({"content":[],"outcome":{"kind":"unknown"},"details":{}})", true},
      {R"({"content":[],"outcome":{"kind":"policy_blocked"}})", true},
      {R"({"content":[],"outcome":{"kind":"exploded"}})", false},
      {R"({"content":[],"outcome":null})", false},
      {R"({"content":[]})", false},
      {R"({"content":null,"outcome":{"kind":"success"}})", false},
      {R"({"outcome":{"kind":"success"}})", false},
      {R"({"content":[{"type":"text"}],"outcome":{"kind":"success"}})", false},
      {R"({"content":[{"type":"image","data":"AA=="}],"outcome":{"kind":"success"}})", false},
      {R"({"content":[{"type":"audio","data":"AA=="}],"outcome":{"kind":"success"}})", false},
      {R"({"content":[{"type":"text","text":1}],"outcome":{"kind":"success"}})", false},
      {R"({"content":[null],"outcome":{"kind":"success"}})", false},
      {R"("x")", false},
      {"{", false},
  };
  for (const auto& [raw, want] : rows) EXPECT_EQ(validToolResult(raw), want) << raw;
  EXPECT_TRUE(isNullRaw(" null "));
  EXPECT_TRUE(isNullRaw(""));
  EXPECT_FALSE(isNullRaw("nul"));
}

}  // namespace
}  // namespace molvek::agenthost
