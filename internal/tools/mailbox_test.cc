/*
 * Exercises the mailbox in a single thread: a result is delivered first and then taken with
 * TryRecv, so no test has to wait for another party. Replies are checked as marshalled text, which
 * also pins the error code, the field order and the wording. Small helpers build the request,
 * render the reply and supply a context with the caller's principal.
 */
#include "internal/tools/mailbox.h"

#include <gtest/gtest.h>

#include "re2/re2.h"

namespace molvek::tools {
namespace {

protocol::Request Req(std::string params) {
  protocol::Request r;
  r.ID = "r";
  r.Method = "hosted.tool_result";
  // Empty text leaves Params unset, which is how the error table reaches the case of a request
  // with no parameters at all.
  if (!params.empty()) r.Params = base::RawJSON(std::move(params));
  return r;
}

std::string Line(const protocol::Response& r) { return *protocol::MarshalLine(r); }

// RunID stays empty because the handler takes the run from the `run_id` parameter and only the
// principal from the context.
base::Context As(std::string principal) {
  return WithCallbackScope(base::Background(), {.RunID = "", .Principal = std::move(principal)});
}

TEST(MailboxTest, ExecutionIDsAndPeek) {
  const std::string id = NextExecutionID();
  EXPECT_TRUE(RE2::FullMatch(id, "exec_[0-9a-f]{32}")) << id;
  EXPECT_NE(id, NextExecutionID());

  // The rows cover trimming, the fallback to request_id when execution_id is blank, and input that
  // is valid JSON but of the wrong shape, which must give an empty id and no error.
  struct Case {
    std::string params, want;
  } cases[] = {
      {"", ""},
      {" null ", ""},
      {"[1]", ""},
      {R"({"execution_id":7})", ""},
      {R"({"execution_id":" e1 ","request_id":"r1"})", "e1"},
      {R"({"execution_id":"  ","request_id":" r1 "})", "r1"},
      {R"({"other":1})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PeekExecutionID(base::RawJSON(c.params)), c.want) << c.params;
}

// The owner comes first in each row. A missing run id on either side matches, a missing caller
// principal does not, and "alic" checks that a mere prefix of the principal is refused.
TEST(MailboxTest, DeliveryChecksPrincipalAndRun) {
  struct Case {
    CallbackScope owner, caller;
    bool delivered;
  } cases[] = {
      {{"run1", "alice"}, {"run1", "alice"}, true},
      {{"run1", "alice"}, {"", "alice"}, true},
      {{"", "alice"}, {"other", "alice"}, true},
      {{"run1", "alice"}, {"run2", "alice"}, false},
      {{"run1", "alice"}, {"run1", "bob"}, false},
      {{"run1", "alice"}, {"run1", ""}, false},
      {{"run1", "alice"}, {"run1", "alic"}, false},
      {{"", ""}, {"x", "anyone"}, true},
  };
  // Each row needs its own broker, because an accepted answer uses up the registration.
  for (const Case& c : cases) {
    MailboxBroker mb;
    auto q = mb.RegisterScoped("exec_1", c.owner);
    ASSERT_TRUE(q);
    EXPECT_EQ(mb.DeliverFrom("exec_1", c.caller, TextResult("hi")), c.delivered)
        << c.owner.Principal << "/" << c.owner.RunID << " <- " << c.caller.Principal << "/" << c.caller.RunID;
    // A refused answer leaves the call waiting.
    EXPECT_EQ(mb.HasPending("exec_1"), !c.delivered);
    if (c.delivered) {
      EXPECT_EQ(AsText(*(*q)->TryRecv()), "hi");
    }
  }
}

TEST(MailboxTest, RegistrationRemovalAndClose) {
  MailboxBroker mb;
  auto q = mb.RegisterScoped("exec_a", {});
  ASSERT_TRUE(q);
  EXPECT_EQ(mb.RegisterScoped("exec_a", {}).error().Message(), "duplicate execution_id");
  EXPECT_EQ(mb.PendingCount(), 1u);
  EXPECT_FALSE(mb.Remove(""));
  EXPECT_TRUE(mb.Remove("exec_a"));
  EXPECT_FALSE(mb.Remove("exec_a"));
  // After Remove the id is unknown, so a late answer is turned away and not queued.
  EXPECT_FALSE(mb.Deliver("exec_a", TextResult("late")));

  auto waiting = mb.RegisterScoped("exec_b", {});
  ASSERT_TRUE(waiting);
  mb.Close();
  // Recv returns at once with kClosed here; if Close failed to close the queue, this call would
  // block on a background context.
  EXPECT_EQ((*waiting)->Recv(base::Background()).error(), base::ChanStatus::kClosed);
  EXPECT_EQ(mb.PendingCount(), 0u);
  EXPECT_EQ(mb.RegisterScoped("exec_c", {}).error().Message(), "mailbox broker closed");
}

// Each row is one accepted way to phrase an answer. None sends a run_id, so the owner's run1 is
// not compared. A bare JSON string as `result` keeps its quotes in the text, and the
// "process_exit" outcome arrives as "tool_failure".
TEST(MailboxTest, HostedToolResultForms) {
  struct Case {
    std::string params;
    std::string text;
    std::string kind;
    bool host_failure = false;
  } cases[] = {
      {R"({"execution_id":"exec_1","output":"plain"})", "plain", "success"},
      {R"({"execution_id":"exec_1","output":"bad","is_error":true})", "bad", "tool_failure"},
      {R"({"execution_id":"exec_1","output":null,"is_error":null})", "", "success"},
      {R"({"request_id":"exec_1","result":{"content":[{"type":"text","text":"r"}],"outcome":{"kind":"process_exit"}}})",
       "r", "tool_failure"},
      {R"({"execution_id":"exec_1","result":"just text"})", "\"just text\"", "success"},
      {R"({"execution_id":"exec_1","result":{"content":"s","is_error":true},"host_failure":true})", "s",
       "tool_failure", true},
      {R"({"execution_id":"exec_1","content":[{"type":"text","text":"inline"}],"is_error":false})", "inline",
       "success"},
  };
  for (const Case& c : cases) {
    MailboxBroker mb;
    auto q = mb.RegisterScoped("exec_1", {.RunID = "run1", .Principal = "p"});
    ASSERT_TRUE(q);
    // The reply carries the id under execution_id even for the row that sent it as request_id.
    EXPECT_EQ(Line(mb.HandleHostedToolResult(As("p"), Req(c.params))),
              R"({"id":"r","result":{"execution_id":"exec_1","ok":true}})")
        << c.params;
    auto r = (*q)->TryRecv();
    ASSERT_TRUE(r) << c.params;
    EXPECT_EQ(AsText(*r), c.text) << c.params;
    EXPECT_EQ(r->Outcome.Kind, c.kind) << c.params;
    EXPECT_EQ(r->HostFailure, c.host_failure) << c.params;
  }
}

TEST(MailboxTest, HostedToolResultErrors) {
  // One broker serves all rows, since every one must be refused; the final HasPending check proves
  // that no refusal used up exec_1.
  MailboxBroker mb;
  ASSERT_TRUE(mb.RegisterScoped("exec_1", {.RunID = "run1", .Principal = "p"}));
  struct Case {
    std::string params;
    std::string message;
    // Rows run as the owner "p" unless they say otherwise. The last one runs as "q" and must read
    // just like an unknown id.
    base::Context ctx = As("p");
  } cases[] = {
      {"", "missing params"},
      {"null", "missing params"},
      {R"({"output":"x"})", "missing params.execution_id"},
      {R"({"execution_id":"exec_2","output":"x"})", "unknown or expired tool execution_id: exec_2"},
      {R"({"execution_id":"exec_1","run_id":"run2","output":"x"})", "unknown or expired tool execution_id: exec_1"},
      {R"({"execution_id":"exec_1","output":"x"})", "unknown or expired tool execution_id: exec_1", As("q")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(mb.HandleHostedToolResult(c.ctx, Req(c.params))),
              R"({"id":"r","error":{"code":-2,"message":")" + c.message + R"("}})")
        << c.params;
  }
  // Only the start of the message is compared, because the rest is the JSON decoder's own wording.
  const std::string bad = Line(mb.HandleHostedToolResult(As("p"), Req(R"({"execution_id":5})")));
  EXPECT_NE(bad.find(R"("code":-2,"message":"invalid hosted.tool_result params: )"), std::string::npos) << bad;
  EXPECT_TRUE(mb.HasPending("exec_1"));
}

TEST(MailboxTest, BlockedOutcomeIsKeptOnlyWhenAsked) {
  const std::string params =
      R"({"execution_id":"exec_1","result":{"content":[{"type":"text","text":"no"}],"outcome":{"kind":"policy_blocked","source":"policy","reason":"deny"}}})";
  for (bool keep : {false, true}) {
    MailboxBroker mb;
    mb.SetKeepBlockedOutcome(keep);
    auto q = mb.RegisterScoped("exec_1", {});
    ASSERT_TRUE(q);
    mb.HandleHostedToolResult(base::Background(), Req(params));
    auto r = (*q)->TryRecv();
    ASSERT_TRUE(r);
    // With the flag off the kind falls back to "tool_failure" and the reason is lost; with it on
    // the whole outcome survives, including "deny".
    EXPECT_EQ(r->Outcome.Kind, keep ? "policy_blocked" : "tool_failure");
    EXPECT_EQ(r->Outcome.Reason, keep ? "deny" : "");
  }
}

}  // namespace
}  // namespace molvek::tools
