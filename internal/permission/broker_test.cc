/*
 * Exercises the broker from both sides: Asking runs Request on a thread of its own, while the test
 * thread plays the host, reads the emitted line, takes the request id from it and answers, holds,
 * cancels or drains. Reading the line is the meeting point of the two, because the broker files a
 * question before it emits, so an id taken from a line can be used at once. Tests that expect a
 * time-out use a fake clock or a time-out of zero and need no real waiting. Where a test must know
 * the id beforehand, a counting random source makes it constant.
 */
#include "internal/permission/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/testutil/fake_clock.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/mailbox.h"

namespace molvek::permission {
namespace {

using namespace std::chrono_literals;

// The text must hold a JSON object; boost::json::parse throws on malformed text.
ToolInput In(std::string_view json) { return boost::json::parse(json).as_object(); }

// The emitter's lines, in order.
class Lines {
 public:
  // Runs on the asking thread and copies the line, since the view need not outlive the call. The
  // function refers to this object, so Lines is declared before the broker that uses it. The 256
  // slots are well above the 40 lines of the largest test, so a failed send means something is
  // wrong.
  Emitter emitter() {
    return [this](const base::Context&, std::string_view line) { EXPECT_TRUE(ch_.TrySend(std::string(line)).has_value()); };
  }
  // The next line; a real-time bound only guards against a hang.
  std::string Next() {
    auto line = ch_.RecvFor(base::Background(), 30s);
    EXPECT_TRUE(line.has_value()) << "no permission_request line";
    return line.value_or("");
  }
  // Lets a test show that nothing was published without waiting for a line that should not come.
  std::size_t Len() const { return ch_.Len(); }

 private:
  base::Chan<std::string> ch_{256};
};

boost::json::object Data(const std::string& line) { return boost::json::parse(line).at("data").as_object(); }
std::string RequestID(const std::string& line) { return std::string(Data(line).at("request_id").as_string()); }

// Bytes 0, 1, 2, ... 15.
RandomSource CountingBytes() {
  return [](std::size_t n) -> base::Result<std::string> {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i);
    return b;
  };
}
// The counting bytes in hex, with two changes made by newRequestID: byte 6 goes from 06 to 46 for
// the version, and byte 8 from 08 to 88 for the variant.
constexpr std::string_view kCountingID = "perm-00010203-0405-4607-8809-0a0b0c0d0e0f";

// Offers no session scope and names no subject, so the line carries a null grant_subject while the
// question is still counted under the call's policy subject.
PromptOptions Standard() { return PromptOptions{.RiskLevel = "standard", .ConfirmationLevel = "standard"}; }

// One Request on a thread of its own.
class Asking {
 public:
  // The broker is captured by reference and must outlive the thread. Everything else is copied,
  // because the arguments may be gone before the thread reads them.
  Asking(Broker& b, base::Context ctx, std::string tool, ToolInput input, std::string session,
         PromptOptions options = Standard())
      : thread_([this, &b, ctx, tool, input, session, options] {
          outcome_ = b.Request(ctx, tool, input, "reason", session, options);
        }) {}
  // The join makes the thread's write to outcome_ visible here without a lock. Call it once:
  // joining a second time throws.
  Outcome Wait() {
    thread_.join();
    return outcome_;
  }

 private:
  // Declared before the thread, so it exists before the thread can write to it and is destroyed
  // after the thread has been joined. If a test leaves early, the jthread destructor joins too,
  // and so blocks until the question settles.
  Outcome outcome_;
  std::jthread thread_;
};

// A tracker that records the wait's start and end.
struct Tracked {
  base::Signal drain;
  // One entry for each report from the tracker: true when a wait begins, false when it ends. The
  // list and its mutex are shared pointers copied into the callback, so they live as long as the
  // tracker does. They stand before the tracker because its initialiser uses them.
  std::shared_ptr<std::vector<bool>> waits = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<tools::ApprovalWaitTracker> tracker =
      std::make_shared<tools::ApprovalWaitTracker>(drain, [waits = waits, mu = mu](bool w) {
        std::lock_guard lock(*mu);
        waits->push_back(w);
      });
  base::Context Context(const base::Context& parent = base::Background()) {
    return tools::WithApprovalWaitTracker(parent, tracker);
  }
  std::vector<bool> Waits() {
    std::lock_guard lock(*mu);
    return *waits;
  }
};

// The fixed source checks the exact layout. The default source checks that two ids differ and that
// the version digit is 4 and the variant digit one of 8, 9, a or b.
TEST(BrokerTest, RequestIDsAreVersionFourUUIDs) {
  Broker fixed({}, 0s, base::SystemClock(), CountingBytes());
  EXPECT_EQ(fixed.newRequestID().value(), kCountingID);
  Broker b({}, 0s);
  const std::string a = b.newRequestID().value();
  const std::string c = b.newRequestID().value();
  EXPECT_NE(a, c);
  EXPECT_THAT(a, ::testing::MatchesRegex("perm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// Compares whole lines, so member order, key sorting and escaping are all pinned. A change to the
// encoder that only moves a member fails here.
TEST(BrokerTest, ThePermissionRequestLine) {
  Lines lines;
  Broker b(lines.emitter(), 0s, base::SystemClock(), CountingBytes());
  const ToolInput input = In(
      R"({"command":"echo <a> & b","cwd":"/w/x","sandbox_mode":"workspace-write","execution_profile":"macos-seatbelt",)"
      R"("network_policy":{"mode":"proxy"},"a":[{"z":1,"y":2}]})");
  // Sets every option, so that each optional member shows up in the line.
  PromptOptions o{.RiskLevel = "high",
                  .ConfirmationLevel = "standard",
                  .CountdownSeconds = 10,
                  .AllowSessionScope = true,
                  .GrantSubject = "execution_directory",
                  .PermissionClass = "run_process",
                  .SessionScopeWithheld = "network",
                  .ScopedPermission = ScopedPermissionWire{"low", "command", "ls"},
                  .RiskClassification = PermissionRisk::High(kReasonNetwork)};
  // A time-out of zero publishes the question and times it out at once.
  Outcome out = b.Request(base::Background(), "run_shell", input, "Run \u2028it?", "s1", o);
  EXPECT_EQ(out.Decision, "deny");
  EXPECT_TRUE(out.TimedOut);
  const std::string id(kCountingID);
  EXPECT_EQ(lines.Next(),
            R"({"data":{"request_id":")" + id +
                R"(","tool":"run_shell","params":{"a":[{"y":2,"z":1}],"command":"echo \u003ca\u003e \u0026 b",)"
                R"("cwd":"/w/x","execution_profile":"macos-seatbelt","network_policy":{"mode":"proxy"},)"
                R"("sandbox_mode":"workspace-write"},"reason":"Run \u2028it?","risk_level":"high",)"
                R"("confirmation_level":"standard","countdown_seconds":10,"allow_session_scope":true,)"
                R"("session_id":"s1","request_count_for_session":1,"grant_subject":"execution_directory",)"
                R"("grant_pattern":"/w/x","executionProfile":"macos-seatbelt","sandboxLevel":"workspace-write",)"
                R"("networkPolicy":"proxy","permission_class":"run_process","session_scope_withheld":"network",)"
                R"("scoped_permission":{"risk":"low","kind":"command","scope":"ls"},)"
                R"("risk_classification":{"risk":"high","reason":"network"}},"event":"permission_request","id":")" +
                id + R"("})");

  // The smallest question: every optional member null or left out.
  b.Request(base::Background(), "read", {}, "", "", Standard());
  // The counting source yields the same id again, which works because the first question left the
  // map when it timed out. The count is 1 since the session differs from that of the first
  // question.
  EXPECT_EQ(lines.Next(),
            R"({"data":{"request_id":")" + id +
                R"(","tool":"read","params":{},"reason":"","risk_level":"standard","confirmation_level":"standard",)"
                R"("countdown_seconds":null,"allow_session_scope":false,"session_id":null,)"
                R"("request_count_for_session":1,"grant_subject":null,"grant_pattern":null,"executionProfile":null,)"
                R"("sandboxLevel":null,"networkPolicy":null},"event":"permission_request","id":")" +
                id + R"("})");
}

// Calls the encoder directly, with no broker or thread, and looks at one member per case.
TEST(BrokerTest, SandboxMembersOfTheInput) {
  struct Case {
    std::string_view input, member, want;
  };
  // The snake_case key wins whenever it is present, even with an unusable value: the number 5
  // hides "local", and a null network_policy hides a valid networkPolicy. Values outside the known
  // sets become null and do not fail the line.
  const Case cases[] = {
      {R"({"execution_profile":5,"executionProfile":"local"})", "executionProfile", "null"},
      {R"({"executionProfile":"local"})", "executionProfile", R"("local")"},
      {R"({"execution_profile":"linux-bubblewrap"})", "executionProfile", "null"},
      {R"({"sandboxMode":"read-only"})", "sandboxLevel", R"("read-only")"},
      {R"({"sandbox_mode":"danger-full-access","sandboxMode":"read-only"})", "sandboxLevel",
       R"("danger-full-access")"},
      {R"({"sandbox_mode":"everything"})", "sandboxLevel", "null"},
      {R"({"network_policy":{"mode":"direct"}})", "networkPolicy", "null"},
      {R"({"network_policy":{"mode":"proxy"}})", "networkPolicy", R"("proxy")"},
      {R"({"networkPolicy":{"mode":"disabled"}})", "networkPolicy", R"("disabled")"},
      {R"({"network_policy":"proxy"})", "networkPolicy", "null"},
      {R"({"network_policy":null,"networkPolicy":{"mode":"proxy"}})", "networkPolicy", "null"},
      {R"({"cwd":"/x"})", "grant_pattern", "null"},  // not an execution-directory question
  };
  for (const Case& c : cases) {
    const ToolInput input = In(c.input);
    const PromptOptions o = Standard();
    auto line = EncodePermissionRequest({"perm-1", "run_shell", input, "", "", 1, o});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(boost::json::serialize(Data(*line).at(c.member)), c.want) << c.input;
  }
  // A session-wide offer without a subject names the call's policy subject.
  const ToolInput input = In(R"({"program":"uv","args":["run","t.py"]})");
  // No GrantSubject is set, so the encoder has to derive one from the program and its arguments:
  // uv with run and t.py counts as Python.
  PromptOptions o = Standard();
  o.AllowSessionScope = true;
  auto line = EncodePermissionRequest({"perm-1", "run_process", input, "", "", 1, o});
  EXPECT_EQ(Data(*line).at("grant_subject"), "run_process_python");
}

// With a time-out of zero, Request publishes and returns on the test's own thread, so the
// questions run strictly one after another and the counts are predictable.
TEST(BrokerTest, QuestionsAreCountedPerSessionAndSubject) {
  Lines lines;
  Broker b(lines.emitter(), 0s);
  const ToolInput shell = In(R"({"command":"ls"})");
  auto count = [&](std::string_view session, const PromptOptions& o) {
    b.Request(base::Background(), "run_shell", shell, "", session, o);
    boost::json::object data = Data(lines.Next());
    return std::pair(boost::json::serialize(data.at("session_id")), data.at("request_count_for_session").as_int64());
  };
  // Same session and same command, but an explicit subject, so this question has a count of its
  // own and starts at 1.
  PromptOptions dir = Standard();
  dir.GrantSubject = "execution_directory";
  EXPECT_EQ(count("s1", Standard()), std::pair(std::string(R"("s1")"), std::int64_t{1}));
  EXPECT_EQ(count("s1", Standard()), std::pair(std::string(R"("s1")"), std::int64_t{2}));
  EXPECT_EQ(count("s1", dir), std::pair(std::string(R"("s1")"), std::int64_t{1}));
  EXPECT_EQ(count("s2", Standard()), std::pair(std::string(R"("s2")"), std::int64_t{1}));
  // An empty session id is written as null, yet it is a key like any other: the second such
  // question counts 2.
  EXPECT_EQ(count("", Standard()), std::pair(std::string("null"), std::int64_t{1}));
  EXPECT_EQ(count("", Standard()), std::pair(std::string("null"), std::int64_t{2}));
  // The questions asked in between, for another subject or session, leave this count alone, so it
  // goes from 2 to 3.
  EXPECT_EQ(count("s1", Standard()), std::pair(std::string(R"("s1")"), std::int64_t{3}));
}

TEST(BrokerTest, AnswersSettleTheQuestionOnce) {
  Lines lines;
  Broker b(lines.emitter(), kDefaultPromptTimeout);
  Tracked tracked;
  Asking asking(b, tracked.Context(), "run_shell", In(R"({"command":"ls"})"), "s1");
  const std::string id = RequestID(lines.Next());
  // A wrong id leaves the real question waiting, as the next answer shows.
  EXPECT_FALSE(b.Resolve({"perm-unknown", "allow", "once"}));
  EXPECT_TRUE(b.Resolve({id, "allow", "session"}));
  // The first answer took the entry out of the map, so this one finds nothing and cannot turn the
  // allow into a deny.
  EXPECT_FALSE(b.Resolve({id, "deny", ""}));
  Outcome o = asking.Wait();
  EXPECT_EQ(o.Decision, "allow");
  EXPECT_EQ(o.Scope, "session");
  EXPECT_FALSE(o.TimedOut);
  // Read after the join, when the end of the wait has been reported: one start, one end.
  EXPECT_EQ(tracked.Waits(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(b.SetHold(id, true));

  Asking other(b, base::Background(), "read", {}, "");
  const std::string id2 = RequestID(lines.Next());
  // Resolve reports only delivery, so it returns true for a decision it does not know. The waiter
  // turns that decision into a deny which still counts as answered.
  EXPECT_TRUE(b.Resolve({id2, "yes please", "once"}));
  o = other.Wait();
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_EQ(o.Scope, "once");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_TRUE(o.Answered);
  EXPECT_FALSE(o.Unanswered());
}

// A question belongs to the principal whose run asked: no other principal, the principal-less
// stdio host included, can answer or hold it, and the emitter learns whose it is.
TEST(BrokerTest, OnlyTheAskingPrincipalAnswers) {
  // Carries the principal seen by the emitter along with the line, to show that the asking call's
  // context reaches it.
  base::Chan<std::pair<std::string, std::string>> seen{4};
  Broker b(
      [&](const base::Context& ctx, std::string_view line) {
        (void)seen.TrySend({tools::CallbackScopeFrom(ctx).Principal, std::string(line)});
      },
      kDefaultPromptTimeout);
  Asking asking(b, tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = "alice"}), "run_shell",
                In(R"({"command":"rm x"})"), "s1");
  auto [principal, line] = *seen.RecvFor(base::Background(), 30s);
  EXPECT_EQ(principal, "alice");
  const std::string id = RequestID(line);
  // Near misses as well as strangers: "alicf" has the right length and differs in its last letter,
  // and "alice " has one trailing space. Each refusal must leave the question in place, or alice's
  // own calls below would fail.
  for (std::string_view other : {"bob", "", "alicf", "alice "}) {
    EXPECT_FALSE(b.SetHold(id, true, other)) << other;
    EXPECT_FALSE(b.Resolve({id, "allow", "once", std::string(other)})) << other;
  }
  EXPECT_TRUE(b.SetHold(id, true, "alice"));
  // A held question takes an answer without being released first.
  EXPECT_TRUE(b.Resolve({id, "allow", "once", "alice"}));
  EXPECT_EQ(asking.Wait().Decision, "allow");
}

TEST(BrokerTest, DeniedWithoutAskingWhenNothingCanBePublished) {
  // No emitter.
  Broker silent({}, kDefaultPromptTimeout, base::SystemClock(), CountingBytes());
  // Runs on the test's thread with the 60-second default: a broker that went on to wait without an
  // emitter would stall here and then report a time-out.
  Outcome o = silent.Request(base::Background(), "read", {}, "", "s", Standard());
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_FALSE(o.Asked);
  EXPECT_TRUE(o.Unanswered());
  // The counting source makes the id known although no line was published. False here means that
  // the filed entry was taken back.
  EXPECT_FALSE(silent.Resolve({std::string(kCountingID), "allow", "once"}));

  // An input that cannot be encoded.
  Lines lines;
  Broker b(lines.emitter(), kDefaultPromptTimeout, base::SystemClock(), CountingBytes());
  ToolInput bad;
  // JSON has no form for NaN, so encoding fails after the question has been filed, and the entry
  // has to be removed again.
  bad["x"] = std::numeric_limits<double>::quiet_NaN();
  o = b.Request(base::Background(), "read", bad, "", "s", Standard());
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_FALSE(o.Asked);
  EXPECT_FALSE(b.Resolve({std::string(kCountingID), "allow", "once"}));

  // No random source: a guessable id would let anyone answer, so nobody is asked.
  Broker unlucky(lines.emitter(), kDefaultPromptTimeout, base::SystemClock(),
                 [](std::size_t) -> base::Result<std::string> { return base::Unexpected(base::Error("no entropy")); });
  EXPECT_FALSE(unlucky.newRequestID().has_value());
  o = unlucky.Request(base::Background(), "read", {}, "", "s", Standard());
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_FALSE(o.Asked);
  // Covers both brokers that share these lines: neither the unencodable input nor the missing
  // random source published anything.
  EXPECT_EQ(lines.Len(), 0u);
}

// Counted from the question, the hold comes at 50 seconds and leaves 10. The release at 1050 sets
// the deadline to 1060, so an answer at 1059 is in time, while at 1060 the time is up, because no
// time left counts as expired.
TEST(BrokerTest, HeldTimeIsNotCounted) {
  testutil::FakeClock clock;
  Lines lines;
  Broker b(lines.emitter(), 60s, clock);
  for (const auto answer_after : {9s, 10s}) {
    Asking asking(b, base::Background(), "run_shell", In(R"({"command":"make"})"), "s1");
    const std::string id = RequestID(lines.Next());
    // The waiter is asleep on its 60 seconds before the clock moves, so the hold has to wake it
    // and not just be found on the way in.
    clock.WaitForSleepers(1);
    clock.Advance(50s);
    ASSERT_TRUE(b.SetHold(id, true));
    clock.Advance(1000s);  // however long the hold lasts
    ASSERT_TRUE(b.SetHold(id, false));
    // The waiter may read the release only after this step. The result is the same, since the
    // deadline is worked out from the time stamped in the message.
    clock.Advance(answer_after);
    if (answer_after < 10s) {
      // 10 seconds were left at the release: 9 later the question still takes its answer.
      EXPECT_TRUE(b.Resolve({id, "allow", "once"}));
      EXPECT_EQ(asking.Wait().Decision, "allow");
    } else {
      Outcome o = asking.Wait();
      EXPECT_EQ(o.Decision, "deny");
      EXPECT_TRUE(o.TimedOut);
      EXPECT_FALSE(b.Resolve({id, "allow", "once"}));
    }
  }
}

// A hold is a flag and not a counter. Both holds come at 0 and leave 60 seconds, the release at
// 500 sets the deadline to 560, and the clock then reaches exactly that. If holds were counted,
// the question would stay held and the wait would not end.
TEST(BrokerTest, HoldingTwiceThenReleasingOnceReleases) {
  testutil::FakeClock clock;
  Lines lines;
  Broker b(lines.emitter(), 60s, clock);
  Asking asking(b, base::Background(), "run_shell", In(R"({"command":"make"})"), "s1");
  const std::string id = RequestID(lines.Next());
  ASSERT_TRUE(b.SetHold(id, true));
  ASSERT_TRUE(b.SetHold(id, true));
  clock.Advance(500s);
  ASSERT_TRUE(b.SetHold(id, false));
  clock.Advance(60s);
  Outcome o = asking.Wait();
  EXPECT_TRUE(o.TimedOut);
  EXPECT_FALSE(b.SetHold(id, false));
}

TEST(BrokerTest, HoldsBeyondTheQueueAreAcceptedAndTheAnswerStillCounts) {
  Lines lines;
  Broker b(lines.emitter(), kDefaultPromptTimeout);
  Asking asking(b, base::Background(), "read", {}, "s");
  const std::string id = RequestID(lines.Next());
  // Forty holds against a queue of eight: those that find it full still return true. The answer
  // travels in a queue of its own, so holds cannot crowd it out.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(b.SetHold(id, true));
  EXPECT_TRUE(b.Resolve({id, "allow", "once"}));
  EXPECT_EQ(asking.Wait().Decision, "allow");
}

TEST(BrokerTest, TheCallersEndAndTheDrainDeny) {
  Lines lines;
  Broker b(lines.emitter(), kDefaultPromptTimeout);

  Tracked cancelled;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The tracker is attached to the cancellable context, so the same wait can be ended by cancel
  // and observed through the tracker.
  Asking a(b, cancelled.Context(ctx), "run_shell", In(R"({"command":"make"})"), "s1");
  const std::string id = RequestID(lines.Next());
  cancel();
  Outcome o = a.Wait();
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(o.TimedOut);
  // The line went out, so the question counts as asked, but no person refused it: Unanswered tells
  // this deny from a refusal.
  EXPECT_TRUE(o.Asked);
  EXPECT_TRUE(o.Unanswered());
  EXPECT_EQ(cancelled.Waits(), (std::vector<bool>{true, false}));
  // Ending the caller's context is not a drain, and the tracker must not record it as one.
  EXPECT_FALSE(tools::WasDrainInterrupted(cancelled.tracker.get()));
  EXPECT_FALSE(b.Resolve({id, "allow", "once"}));

  Tracked drained;
  Asking d(b, drained.Context(), "run_shell", In(R"({"command":"make"})"), "s1");
  const std::string id2 = RequestID(lines.Next());
  ASSERT_TRUE(b.SetHold(id2, true));  // a held question drains too
  // A held question sleeps without a timer, so nothing but the drain's own wake-up can end this
  // wait.
  drained.drain.Close();
  o = d.Wait();
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_TRUE(o.Unanswered());
  EXPECT_TRUE(tools::WasDrainInterrupted(drained.tracker.get()));
  EXPECT_EQ(drained.Waits(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(b.SetHold(id2, false));

  // A run already draining still publishes the question, and is denied at once.
  o = b.Request(drained.Context(), "read", {}, "", "s1", Standard());
  EXPECT_EQ(o.Decision, "deny");
  EXPECT_FALSE(lines.Next().empty());
}

// Forty questions wait on one broker at once, eight for each of five endings, to show that one
// question's settlement does not leak into another.
TEST(BrokerTest, ConcurrentQuestionsEachSettleTheirOwnWay) {
  testutil::FakeClock clock;
  Lines lines;
  Broker b(lines.emitter(), 60s, clock);
  // The tool name carries the fate and the index, so a host thread can tell from the line alone
  // what to do: "cancel_3" means calling the fourth cancel function.
  enum Fate { kAnswer, kHoldThenAnswer, kTimeout, kCancel, kDrain };
  constexpr int kFates = 5;
  constexpr int kEach = 8;
  const std::string names[kFates] = {"answer", "hold", "timeout", "cancel", "drain"};

  Tracked drained;
  // Sized up front and filled before the matching question starts, so host threads read it without
  // a lock.
  std::vector<base::CancelFunc> cancels(kEach);
  std::vector<std::unique_ptr<Asking>> asking;
  std::vector<Fate> fates;
  for (int i = 0; i < kEach; ++i) {
    for (int f = 0; f < kFates; ++f) {
      base::Context ctx = base::Background();
      if (f == kCancel) std::tie(ctx, cancels[i]) = base::WithCancel(ctx);
      if (f == kDrain) ctx = drained.Context(ctx);
      const std::string session = "s" + std::to_string(i % 3);
      asking.push_back(std::make_unique<Asking>(b, ctx, names[f] + "_" + std::to_string(i),
                                                In(R"({"command":"make"})"), session));
      fates.push_back(static_cast<Fate>(f));
    }
  }

  // The host answers from threads of its own, in whatever order the questions arrive.
  std::vector<std::string> held;
  std::mutex held_mu;
  {
    // The inner block joins the host threads at its end. Every answer, hold and cancel has then
    // been made before the drain closes and the clock moves, and the list of held ids is complete.
    std::vector<std::jthread> hosts;
    for (std::size_t n = 0; n < asking.size(); ++n) {
      const std::string line = lines.Next();
      const std::string id = RequestID(line);
      const std::string tool(Data(line).at("tool").as_string());
      const int index = std::stoi(tool.substr(tool.find('_') + 1));
      // The loop's locals are captured by value, since the thread may outlast the iteration that
      // started it.
      hosts.emplace_back([&, id, tool, index] {
        if (tool.starts_with("answer")) {
          EXPECT_TRUE(b.Resolve({id, "allow", "session"}));
        } else if (tool.starts_with("hold")) {
          EXPECT_TRUE(b.SetHold(id, true));
          std::lock_guard lock(held_mu);
          held.push_back(id);
        } else if (tool.starts_with("cancel")) {
          cancels[index]();
        }
      });
    }
  }
  // The clock moves right after this, so a draining question may find its deadline passed as well.
  // It still ends as drained, because the waiter checks the drain before the time; cancelled
  // questions are checked earlier still.
  drained.drain.Close();
  // Every question was filed before its line went out: a minute later the unanswered,
  // unheld ones time out, and the held ones do not.
  clock.Advance(60s);
  // Held since before the clock moved, these still have their full 60 seconds and take the answer
  // without a release.
  for (const std::string& id : held) EXPECT_TRUE(b.Resolve({id, "allow", "once"}));

  for (std::size_t n = 0; n < asking.size(); ++n) {
    const Outcome o = asking[n]->Wait();
    // Fates are stored in creation order like the askers, so the index matches whatever order the
    // lines arrived in.
    switch (fates[n]) {
      case kAnswer:
        EXPECT_EQ(o.Decision, "allow");
        EXPECT_EQ(o.Scope, "session");
        break;
      case kHoldThenAnswer:
        EXPECT_EQ(o.Decision, "allow");
        EXPECT_EQ(o.Scope, "once");
        break;
      case kTimeout:
        EXPECT_EQ(o.Decision, "deny");
        EXPECT_TRUE(o.TimedOut);
        // A time-out is a settled result of its own and does not count as unanswered, unlike the
        // cancelled and drained cases below.
        EXPECT_FALSE(o.Unanswered());
        break;
      case kCancel:
      case kDrain:
        EXPECT_EQ(o.Decision, "deny");
        EXPECT_FALSE(o.TimedOut);
        EXPECT_TRUE(o.Unanswered());
        break;
    }
  }
  EXPECT_TRUE(tools::WasDrainInterrupted(drained.tracker.get()));
  const std::vector<bool> waits = drained.Waits();
  // The eight drained questions share one tracker and their reports interleave, so the starts and
  // ends are counted and their order is not compared.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), true), kEach);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), false), kEach);
}

}  // namespace
}  // namespace molvek::permission
