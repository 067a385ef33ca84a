/*
 * Runs the callback tool against a real mailbox and plays the part of the host. Fixture records
 * each announcement and then calls a hook from inside the emit, where a test can answer, fail,
 * close the mailbox or cancel the context. Since the hook runs before the call starts to wait,
 * most cases need no second thread and no timing. One test does use a thread, to check a call that
 * is really blocked and the rule that an answer must match the principal and run of the call.
 * PendingCount is checked after most outcomes to show that no entry is left behind.
 */
#include "internal/tools/callback_tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/tools/mailbox.h"
#include "re2/re2.h"

namespace molvek::tools {
namespace {

// One recorded emit. Both parts are held as own strings, because the arguments of the emit
// function are only borrowed for the duration of the call.
struct Announced {
  std::string event;
  std::string data;
};

// A callback tool over a real mailbox whose announcements are recorded; `then` runs inside
// the announcement, before the call starts to wait.
struct Fixture {
  // Tests use it directly as well, to deliver answers, to close it or to occupy an id beforehand.
  std::shared_ptr<MailboxBroker> mailbox = NewMailboxBroker();
  std::vector<Announced> announced;
  // By default the announcement succeeds and nobody answers, so a test whose call gets as far as
  // waiting has to set its own hook or the call would block.
  std::function<base::Status(const Announced&)> then = [](const Announced&) { return base::OkStatus(); };

  // The emit function keeps a pointer to this fixture, so the fixture has to outlive every call
  // made through the tool. then is looked up at emit time and may be set before or after the tool
  // is built.
  std::shared_ptr<CallbackTool> Tool(bool host_rpc, DispatchLookupFunc lookup = nullptr, bool identity = false) {
    return NewCallbackTool({.Spec = {.Name = "lookup"},
                            .Broker = mailbox,
                            .Emit =
                                [this](std::string_view event, const base::RawJSON& data) {
                                  // Recorded before the hook runs, so an announcement is visible
                                  // even when the hook reports a failure.
                                  announced.push_back({std::string(event), data.str()});
                                  // The hook gets a reference into the vector, which holds only
                                  // until the next announcement is added.
                                  return then(announced.back());
                                },
                            .DispatchLookup = std::move(lookup),
                            .HostRPC = host_rpc,
                            .Identity = identity});
  }
};

// Finds the id an answer has to name. request_id is tried first because the identity form has both
// keys, and there execution_id is the host's id, which the mailbox does not know. Without a match
// the check fails and an empty id is returned.
std::string IDIn(const std::string& data) {
  std::string id;
  EXPECT_TRUE(RE2::PartialMatch(data, R"re("request_id":"([^"]+)")re", &id) ||
              RE2::PartialMatch(data, R"re("execution_id":"([^"]+)")re", &id))
      << data;
  return id;
}

// Covers the three ways to get an id in the two ordinary forms: from the call, from the lookup,
// and freshly made when the lookup finds nothing. The second case also sends blank input, which
// has to appear as an empty object.
TEST(CallbackToolTest, AnnouncesEachFormAndReturnsTheDeliveredResult) {
  struct Case {
    std::string label;
    bool host_rpc;
    ToolCall call;
    DispatchLookupFunc lookup;
    std::string want_event, want_data;  // "ID" stands for a fresh execution id
  } cases[] = {
      {"hosted, own id", false, {.ID = "toolu_1", .ExecutionID = "e1", .Input = base::RawJSON(R"({"q":"x"})")}, nullptr,
       "hosted.tool_execute", R"({"execution_id":"e1","call_id":"toolu_1","name":"lookup","input":{"q":"x"}})"},
      {"hosted, looked-up id", false, {.ID = "toolu_2", .Input = base::RawJSON(" ")},
       [](std::string_view call_id) { return std::optional<std::string>(base::Sprintf("host-%s", call_id)); },
       "hosted.tool_execute", R"({"execution_id":"host-toolu_2","call_id":"toolu_2","name":"lookup","input":{}})"},
      {"host call, fresh id", true, {.ID = "toolu_3", .Input = base::RawJSON(R"({"q":1})")},
       [](std::string_view) { return std::optional<std::string>(); }, "tool.execute",
       R"({"name":"lookup","params":{"q":1},"request_id":"ID"})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.then = [&](const Announced& a) {
      // Deliver succeeds only for a pending id, so a true value from inside the emit shows that
      // the call registered before it announced.
      EXPECT_TRUE(f.mailbox->Deliver(IDIn(a.data), TextResult("answer of " + a.event)));
      return base::OkStatus();
    };
    ExecuteResult r = f.Tool(c.host_rpc, c.lookup)->Execute(base::Background(), c.call);
    // A delivered answer leaves the error unset.
    EXPECT_FALSE(r.error);
    // The answer was built from the event name, which ties the returned text to this announcement.
    EXPECT_EQ(AsText(r.result), "answer of " + c.want_event);
    // Has to hold before the first element is read below.
    ASSERT_EQ(f.announced.size(), 1u);
    EXPECT_EQ(f.announced[0].event, c.want_event);
    const std::string id = IDIn(f.announced[0].data);
    // Only the expectation with a placeholder needs a fresh id filled in; the other cases have a
    // fixed id and are compared as they stand.
    if (c.want_data.find("\"ID\"") != std::string::npos) {
      // A fresh id is "exec_" followed by 32 lowercase hexadecimal digits.
      EXPECT_TRUE(RE2::FullMatch(id, "exec_[0-9a-f]{32}")) << id;
      // The four characters replaced are the two letters and the quotes around them; QuoteJSON
      // puts quotes back around the real id.
      c.want_data.replace(c.want_data.find("\"ID\""), 4, base::QuoteJSON(id));
    }
    EXPECT_EQ(f.announced[0].data, c.want_data);
    // The success path of the tool removes nothing itself, so a count of zero shows that the
    // delivery took the entry out.
    EXPECT_EQ(f.mailbox->PendingCount(), 0u);
  }
}

// The call waits on another thread until the host's answer arrives as a request; the answer
// must come from the principal the call runs for.
TEST(CallbackToolTest, WaitsForTheAnswerOfItsOwnPrincipal) {
  Fixture f;
  // With room for one id the announcing thread never has to wait for the test thread to be ready
  // to receive.
  base::Chan<std::string> ids(1);
  f.then = [&](const Announced& a) {
    (void)ids.TrySend(IDIn(a.data));
    return base::OkStatus();
  };
  auto tool = f.Tool(true);
  // Both parts of the scope matter below: an answer has to match the principal and the run id.
  const base::Context ctx = WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = "alice"});
  ExecuteResult r;
  // r is written by this thread, so the test must not read it before the join.
  std::jthread call([&] { r = tool->Execute(ctx, {.ID = "toolu_1", .Input = base::RawJSON("{}")}); });
  // Returns once the call has announced itself, which also means that its id is registered by now.
  auto id = ids.Recv(base::Background());
  ASSERT_TRUE(id);
  // Sends an answer the way a host does, as a tool.respond request. The principal comes from the
  // context of the request, while the run id is part of its params.
  auto answer = [&](std::string principal, std::string run_id) {
    protocol::Request req;
    req.ID = "a";
    req.Method = "tool.respond";
    // The id and run id are inserted with a bare %s because QuoteJSON already supplies the quotes.
    req.Params = base::RawJSON(base::Sprintf(R"({"request_id":%s,"run_id":%s,"output":"42"})", base::QuoteJSON(*id),
                                             base::QuoteJSON(run_id)));
    return *protocol::MarshalLine(
        f.mailbox->HandleHostedToolResult(WithCallbackScope(base::Background(), {.Principal = principal}), req));
  };
  // A wrong principal gets the same text as an unknown id, so the reply does not reveal that the
  // id is pending.
  EXPECT_NE(answer("mallory", "r1").find("unknown or expired tool execution_id"), std::string::npos);
  // The right principal with another run is refused in the same way. Neither refusal uses up the
  // entry, or the next answer could not succeed.
  EXPECT_NE(answer("alice", "r2").find("unknown or expired tool execution_id"), std::string::npos);
  // Has to come last, since the accepted answer ends the wait.
  EXPECT_NE(answer("alice", "r1").find(R"("ok":true)"), std::string::npos);
  // Makes the write to r by the other thread complete and visible before the checks below.
  call.join();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(AsText(r.result), "42");
  EXPECT_EQ(r.result.Outcome.Kind, kOutcomeSuccess);
}

// Each block has its own set-up and ends a call at a different step. The pattern to keep is that
// failures before the wait return a failed result without an error, while a closed mailbox or a
// cancellation returns both.
TEST(CallbackToolTest, FailuresOfTheCall) {
  {
    SCOPED_TRACE("no mailbox");
    // The emit function is present and only the broker is missing, so the broker check alone has
    // to stop the call.
    auto tool = NewCallbackTool({.Spec = {.Name = "t"}, .Emit = [](std::string_view, const base::RawJSON&) {
                                   return base::OkStatus();
                                 }});
    ExecuteResult r = tool->Execute(base::Background(), {});
    EXPECT_EQ(AsText(r.result), R"(callback tool "t" requires active mailbox broker and event stream)");
    EXPECT_FALSE(r.error);
  }
  {
    SCOPED_TRACE("announcement fails");
    Fixture f;
    f.then = [](const Announced&) { return base::Status(base::Unexpected(base::Error("stream gone"))); };
    // The call has no input, which is announced as an empty object; the failure therefore comes
    // from the emit and not from the encoding.
    ExecuteResult r = f.Tool(true)->Execute(base::Background(), {.ID = "c"});
    EXPECT_EQ(AsText(r.result), "emit tool.execute failed: stream gone");
    EXPECT_EQ(r.result.Outcome.Kind, kOutcomeToolFailure);
    EXPECT_FALSE(r.error);
    // The id had been registered before the emit failed, so zero shows that it was removed again.
    EXPECT_EQ(f.mailbox->PendingCount(), 0u);
  }
  {
    SCOPED_TRACE("input that is not JSON");
    Fixture f;
    ExecuteResult r = f.Tool(false)->Execute(base::Background(), {.ID = "c", .Input = base::RawJSON("{oops")});
    // rfind with position 0 tests for a prefix. The rest of the message is the encoder's wording
    // and is left open.
    EXPECT_EQ(AsText(r.result).rfind("emit hosted.tool_execute failed: ", 0), 0u) << AsText(r.result);
    // The encoding failed, so the emit function was not called, although the text reads like an
    // emit failure.
    EXPECT_TRUE(f.announced.empty());
    EXPECT_EQ(f.mailbox->PendingCount(), 0u);
  }
  {
    SCOPED_TRACE("id already pending");
    Fixture f;
    // Occupies the id first, so that the tool's own registration is the duplicate.
    ASSERT_TRUE(f.mailbox->RegisterScoped("e1", {}));
    ExecuteResult r = f.Tool(false)->Execute(base::Background(), {.ID = "c", .ExecutionID = "e1"});
    EXPECT_EQ(AsText(r.result), "register callback mailbox: duplicate execution_id");
    // A call that could not register must not be announced, since its answer would go to the other
    // holder of the id.
    EXPECT_TRUE(f.announced.empty());
  }
  {
    SCOPED_TRACE("mailbox closes while waiting");
    Fixture f;
    // Closes the mailbox after the registration but before the wait begins, so the receive finds
    // an already closed queue.
    f.then = [&](const Announced&) {
      f.mailbox->Close();
      return base::OkStatus();
    };
    ExecuteResult r = f.Tool(true)->Execute(base::Background(), {.ID = "c"});
    EXPECT_EQ(AsText(r.result), "callback mailbox closed");
    EXPECT_EQ(r.result.Outcome.Kind, kOutcomeToolFailure);
    // Has to hold before the error is dereferenced on the next line.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), "callback mailbox closed");
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The hook holds its own copy of cancel and ends the context while the emit is still running;
    // the announcement itself succeeds, so the cancellation is noticed in the wait.
    f.then = [&, cancel = cancel](const Announced&) {
      cancel();
      return base::OkStatus();
    };
    ExecuteResult r = f.Tool(true)->Execute(ctx, {.ID = "c"});
    EXPECT_EQ(AsText(r.result), "Tool execution cancelled");
    EXPECT_EQ(r.result.Outcome.Kind, kOutcomeToolFailure);
    ASSERT_TRUE(r.error);
    // Checks the kind of the error and not its text, which is what a caller can use to recognise a
    // cancellation.
    EXPECT_TRUE(base::Is(*r.error, base::ErrCanceled()));
    EXPECT_EQ(f.mailbox->PendingCount(), 0u);
    // The entry is gone after the cancellation, so a late answer is turned away.
    EXPECT_FALSE(f.mailbox->Deliver(IDIn(f.announced[0].data), TextResult("late")));
  }
}

// Three parts: no identity available, a normal answer, and a cancelled wait, which is reported
// differently from the ordinary modes.
TEST(CallbackToolTest, IdentityModeCarriesTheHostsExecutionID) {
  // Knows a single call id, so any other call stands for one the host did not dispatch.
  auto lookup = [](std::string_view call_id) {
    return call_id == "toolu_1" ? std::optional<std::string>("host-exec-1") : std::nullopt;
  };
  {
    Fixture f;
    // The first round has no lookup function at all, the second has one that does not know
    // toolu_9. Both must give the same failure.
    for (DispatchLookupFunc l : {DispatchLookupFunc(), DispatchLookupFunc(lookup)}) {
      ExecuteResult r = f.Tool(false, l, true)->Execute(base::Background(), {.ID = "toolu_9"});
      EXPECT_EQ(AsText(r.result), "missing host dispatch identity");
      EXPECT_FALSE(r.error);
    }
    // The refusal comes before any announcement, so the host never hears of such a call.
    EXPECT_TRUE(f.announced.empty());
  }
  {
    Fixture f;
    f.then = [&](const Announced& a) {
      // IDIn returns request_id here; the host's execution_id would not be found in the mailbox.
      EXPECT_TRUE(f.mailbox->Deliver(IDIn(a.data), TextResult("done")));
      return base::OkStatus();
    };
    // The call's own execution id is not the mailbox's: a fresh one is.
    ExecuteResult r =
        f.Tool(false, lookup, true)->Execute(base::Background(), {.ID = "toolu_1", .ExecutionID = "e-own"});
    EXPECT_EQ(AsText(r.result), "done");
    ASSERT_EQ(f.announced.size(), 1u);
    // The tool was built with host_rpc false, yet identity mode uses tool.execute.
    EXPECT_EQ(f.announced[0].event, "tool.execute");
    std::string fresh;
    // The full match fixes the order of the keys and leaves no room for "e-own", the call's
    // ExecutionID, which must not appear. params is {} because the call has no input.
    ASSERT_TRUE(RE2::FullMatch(
        f.announced[0].data,
        R"re(\{"call_id":"toolu_1","execution_id":"host-exec-1","name":"lookup","params":\{\},"request_id":"(exec_[0-9a-f]{32})"\})re",
        &fresh))
        << f.announced[0].data;
  }
  {
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    f.then = [&, cancel = cancel](const Announced&) {
      cancel();
      return base::OkStatus();
    };
    ExecuteResult r = f.Tool(true, lookup, true)->Execute(ctx, {.ID = "toolu_1"});
    // The host may have acted before the cancellation, so the text and the outcome say unknown
    // where an ordinary call says cancelled.
    EXPECT_EQ(AsText(r.result), "host tool interrupted; effects unknown");
    EXPECT_EQ(r.result.Outcome.Kind, kOutcomeUnknown);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(f.mailbox->PendingCount(), 0u);
  }
}

}  // namespace
}  // namespace molvek::tools
