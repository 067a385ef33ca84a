/*
 * Runs confirmation requests in their own std::async tasks over a fake clock while the test thread
 * answers, withdraws, advances time or ends the context. Fixture records the published events and
 * supplies the current scope. The usual order is ask, which returns once the waiter sleeps, then
 * lastID for the id, then take to drop the request event, so that later checks see just what the
 * answer caused. A future from std::async blocks in its destructor, so each test settles what it
 * asked before leaving its scope.
 */
#include "internal/memory/confirm_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/events.h"
#include "internal/protocol/envelope.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::memory {
namespace {

// A broker over a fake clock whose events are recorded as "name data" lines.
struct Fixture {
  // Declared before the broker, like the other members its callbacks use: the broker keeps a
  // reference to the clock, and members are destroyed in reverse order.
  testutil::FakeClock clock;
  // Guards events and scope, which the request's task reaches through the callbacks while the test
  // thread reads or changes them.
  std::mutex mu;
  std::vector<std::string> events;
  std::string scope = "A";
  std::atomic<int> scope_calls{0};
  // Set it before ask: the assignment takes no lock, and starting the task afterwards is what
  // makes it visible there.
  std::function<std::string(int)> scope_at;  // by call number, when set
  ConfirmBroker broker{{
      .publishEvent =
          [this](std::string_view name, const base::RawJSON& data) {
            std::lock_guard lock(mu);
            events.push_back(std::string(name) + " " + data.str());
            return base::Status{};
          },
      .currentScope =
          [this] {
            // Counts from 1. For a confirmed request the calls are 1 when it is made, 2 in Respond
            // and 3 in the run's own check after the answer.
            const int n = ++scope_calls;
            std::lock_guard lock(mu);
            return scope_at ? scope_at(n) : scope;
          },
      .ttl = kConfirmTTL,
      .clock = &clock,
  }};

  // Hands over the recorded events and leaves the list empty, so the next take returns just what
  // was published since.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  void setScope(std::string s) {
    std::lock_guard lock(mu);
    scope = std::move(s);
  }
  // Starts a request and waits until it is pending and its waiter sleeps.
  std::future<bool> ask(ConfirmRequestInput in, const base::Context& ctx = base::Background()) {
    // Counted before the task starts; counted later, it could already include the new waiter, and
    // the wait below would expect one sleeper too many.
    const std::size_t sleepers = clock.Sleepers();
    auto f = std::async(std::launch::async, [this, in = std::move(in), ctx] {
      return ConfirmBroker::Request(&broker, ctx, in);
    });
    // Once this returns the waiter's time limit is running, so a following Advance counts against
    // it. A request that is refused does not sleep and would hang here, which is why tests of
    // refusals call Request directly.
    clock.WaitForSleepers(sleepers + 1);
    return f;
  }
  // Pending lists the oldest first, so the last entry is the newest request. The default caller
  // has a blank principal and session and so finds the requests of input(), whose principal is
  // empty too.
  std::string lastID(const ConfirmCaller& caller = {}) {
    auto pending = ConfirmBroker::Pending(&broker, caller);
    return pending.empty() ? "" : pending.back().request_id;
  }
};

// Detail is left empty so that the broker builds the text from Changes; the markup in the old
// value shows whether event JSON is escaped.
ConfirmRequestInput input(std::string op = "forget", std::string session = "sess") {
  return {.ScopeBinding = "A",
          .SessionID = std::move(session),
          .RunID = "run",
          .Operation = std::move(op),
          .Detail = "",
          .Changes = {{"<b>old</b>", ""}},
          .Principal = ""};
}

std::string cancelled(const std::string& id) { return R"(memory.change.cancelled {"request_id":")" + id + "\"}"; }

// Comparing the whole JSON text also checks that an empty error and a false cancelled are left
// out.
std::string json(const ConfirmRespondResult& r) { return *base::ToJSON(r); }

TEST(ConfirmBroker, RequestEventReachesTheBusAndExpiresAfterItsTTL) {
  testutil::FakeClock clock;
  engine::EventBus bus;
  auto sub = bus.Subscribe(16);
  ConfirmBroker broker({.publishEvent =
                            [&bus](std::string_view name, const base::RawJSON& data) -> base::Status {
                              auto line = protocol::MarshalEventLine(std::nullopt, name, data);
                              if (!line) return base::Unexpected(line.error());
                              bus.Publish(*line);
                              return {};
                            },
                        .currentScope = nullptr,
                        .ttl = kConfirmTTL,
                        .clock = &clock});
  auto answer = std::async(std::launch::async, [&] { return ConfirmBroker::Request(&broker, base::Background(), input()); });
  auto line = sub.Events->Recv(base::Background());
  ASSERT_TRUE(line);
  // Read as soon as the event arrives, before the waiter is known to sleep: this holds only if the
  // request is stored before it is published, which also lets a fast client answer at once.
  const std::string id = ConfirmBroker::Pending(&broker, {}).at(0).request_id;
  EXPECT_EQ(**line, R"({"id":null,"event":"memory.change.request","data":{"request_id":")" + id +
                        R"(","session_id":"sess","run_id":"run","operation":"forget",)"
                        R"("detail":"1. Before:\n\u003cb\u003eold\u003c/b\u003e",)"
                        R"("changes":[{"before":"\u003cb\u003eold\u003c/b\u003e","after":""}],"created_at":1767323045000}})");
  // The clock may move only after the waiter sleeps; an earlier Advance would not count towards
  // its limit.
  clock.WaitForSleepers(1);
  // With a limit of 300 s the request is still pending at 299.999 s, and the last millisecond ends
  // it.
  clock.Advance(kConfirmTTL - std::chrono::milliseconds(1));
  EXPECT_EQ(ConfirmBroker::Pending(&broker, {}).size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(answer.get());
  line = sub.Events->Recv(base::Background());
  ASSERT_TRUE(line);
  EXPECT_EQ(**line, R"({"id":null,"event":"memory.change.cancelled","data":{"request_id":")" + id + R"("}})");
  EXPECT_EQ(json(ConfirmBroker::Respond(&broker, {}, id, "confirm")),
            R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})");
  sub.Unsubscribe();
}

TEST(ConfirmBroker, Answers) {
  struct Row {
    std::string option;
    std::string respond;
    bool confirmed;
    bool cancelled_event;
  };
  for (const Row& row : std::vector<Row>{
           {"confirm", R"({"ok":true})", true, false},
           {"cancel", R"({"ok":true})", false, true},
           {"yes", R"({"ok":false,"error":"MEMORY_CHANGE_INVALID_OPTION","cancelled":true})", false, true},
           {" confirm", R"({"ok":false,"error":"MEMORY_CHANGE_INVALID_OPTION","cancelled":true})", false, true},
       }) {
    Fixture f;
    auto answer = f.ask(input());
    const std::string id = f.lastID();
    f.take();
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, {}, "  " + id + "\n", row.option)), row.respond) << row.option;
    EXPECT_EQ(answer.get(), row.confirmed) << row.option;
    // Reading the events after answer.get() is enough, because the withdrawal is published before
    // Request returns.
    EXPECT_EQ(f.take(), row.cancelled_event ? std::vector<std::string>{cancelled(id)} : std::vector<std::string>{})
        << row.option;
    // Whatever the first answer was, it removed the request, so a second one finds nothing.
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, {}, id, "confirm")),
              R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})");
  }
}

TEST(ConfirmBroker, AnotherPrincipalOrSessionSeesNothing) {
  Fixture f;
  ConfirmRequestInput in = input();
  in.Principal = "desktop";
  auto answer = f.ask(in);
  const ConfirmCaller owner{.Principal = "desktop", .SessionID = ""};
  const std::string id = f.lastID(owner);
  ASSERT_FALSE(id.empty());
  f.take();
  // Three ways not to match: no principal, another principal, and the right principal with another
  // session.
  for (const ConfirmCaller& stranger : {ConfirmCaller{"", ""}, ConfirmCaller{"other-token", ""},
                                        ConfirmCaller{"desktop", "other-session"}}) {
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, stranger, id, "cancel")),
              R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})");
    // The owner is checked before the option: a bogus option from a stranger gets the same
    // unknown-request error, and does not withdraw the request as it would coming from the owner.
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, stranger, id, "bogus")),
              R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})");
    EXPECT_TRUE(ConfirmBroker::Pending(&f.broker, stranger).empty());
  }
  EXPECT_TRUE(f.take().empty());
  // Blanks around the caller's session are ignored.
  EXPECT_EQ(ConfirmBroker::Pending(&f.broker, {"desktop", " sess "}).size(), 1u);
  EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, {"desktop", "sess"}, id, "confirm")), R"({"ok":true})");
  EXPECT_TRUE(answer.get());
}

TEST(ConfirmBroker, ScopeChanges) {
  {
    // A sign-in to another account before the answer.
    Fixture f;
    auto answer = f.ask(input());
    const std::string id = f.lastID();
    f.setScope("B");
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, {}, id, "confirm")),
              R"({"ok":false,"error":"MEMORY_CHANGE_CONTEXT_CHANGED","cancelled":true})");
    EXPECT_FALSE(answer.get());
  }
  {
    // The scope moves between the confirming answer and the run's own check.
    Fixture f;
    // Calls 1 and 2 see "A", so the request is made and Respond reports ok; call 3, made by the
    // woken run, sees "B" and turns the confirmation into a withdrawal.
    f.scope_at = [](int n) { return n >= 3 ? "B" : "A"; };
    auto answer = f.ask(input());
    const std::string id = f.lastID();
    f.take();
    EXPECT_EQ(json(ConfirmBroker::Respond(&f.broker, {}, id, "confirm")), R"({"ok":true})");
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(f.take(), std::vector<std::string>{cancelled(id)});
  }
  {
    // A request for another scope is not even made.
    Fixture f;
    f.setScope("B");
    EXPECT_FALSE(ConfirmBroker::Request(&f.broker, base::Background(), input()));
    EXPECT_TRUE(f.take().empty());
  }
  {
    // Sign-in to another account withdraws the other scope's requests; sign-out withdraws all.
    Fixture f;
    auto a = f.ask(input());
    ConfirmRequestInput other = input();
    // An empty binding is accepted although the current scope is "A".
    other.ScopeBinding = "";
    auto b = f.ask(other);
    // Bindings are compared with the argument, not with currentScope: the fixture still reports
    // "A", yet the request bound to "A" is withdrawn and the one with the empty binding stays.
    ConfirmBroker::CancelByScopeMismatch(&f.broker, "");
    EXPECT_FALSE(a.get());
    EXPECT_EQ(ConfirmBroker::Pending(&f.broker, {}).size(), 1u);
    ConfirmBroker::CancelAll(&f.broker);
    EXPECT_FALSE(b.get());
    EXPECT_TRUE(ConfirmBroker::Pending(&f.broker, {}).empty());
    EXPECT_EQ(f.take().size(), 4u);  // two requests, two withdrawals
  }
}

TEST(ConfirmBroker, RefusedAndEndedRequests) {
  Fixture f;
  // "clear" is not an operation that can be confirmed, so the call returns false without
  // publishing anything.
  EXPECT_FALSE(ConfirmBroker::Request(&f.broker, base::Background(), input("clear")));
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  // A context that has already ended is noticed before the request is published, so no withdrawal
  // is needed either.
  EXPECT_FALSE(ConfirmBroker::Request(&f.broker, done, input()));
  EXPECT_TRUE(f.take().empty());

  // The run's context ends while it waits.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto answer = f.ask(input(), ctx);
  const std::string id = f.lastID();
  cancel();
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(f.take().back(), cancelled(id));

  // A publication that fails withdraws the request at once.
  std::vector<std::string> names;
  ConfirmBroker failing({.publishEvent =
                             [&](std::string_view name, const base::RawJSON&) -> base::Status {
                               names.emplace_back(name);
                               return base::Unexpected(base::Error("bus gone"));
                             },
                         .currentScope = nullptr,
                         .ttl = kConfirmTTL,
                         .clock = &f.clock});
  // Runs on the test thread and returns although the clock stands still. The withdrawal is
  // attempted even though the publisher has just failed, since a client may have seen the request.
  EXPECT_FALSE(ConfirmBroker::Request(&failing, base::Background(), input()));
  EXPECT_EQ(names, (std::vector<std::string>{"memory.change.request", "memory.change.cancelled"}));
  EXPECT_TRUE(ConfirmBroker::Pending(&failing, {}).empty());

  // No broker at all.
  EXPECT_FALSE(ConfirmBroker::Request(nullptr, base::Background(), input()));
  EXPECT_EQ(json(ConfirmBroker::Respond(nullptr, {}, "x", "confirm")), R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})");
  EXPECT_TRUE(ConfirmBroker::Pending(nullptr, {}).empty());
  ConfirmBroker::CancelAll(nullptr);
  ConfirmBroker::CancelByScopeMismatch(nullptr, "A");
  // A missing broker counts as a matching scope, although Request refuses without one.
  EXPECT_TRUE(ConfirmBroker::scopeMatches(nullptr, "A"));
}

TEST(ConfirmBroker, PendingListsOldestFirst) {
  Fixture f;
  std::vector<std::future<bool>> answers;
  ConfirmRequestInput custom = input("correct", "s2");
  // A detail that is given is kept as it stands, outer blanks included; only an empty one is built
  // from the changes.
  custom.Detail = "  Keep <this> as it is  ";
  answers.push_back(f.ask(custom));
  f.clock.Advance(std::chrono::milliseconds(5));
  answers.push_back(f.ask(input("forget", "s1")));
  answers.push_back(f.ask(input("forget", "s1")));
  // A session of blanks counts as none, so the requests of both sessions are listed.
  auto all = ConfirmBroker::Pending(&f.broker, {"", "  "});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].session_id, "s2");
  EXPECT_EQ(all[0].detail, "  Keep <this> as it is  ");
  // created_at is in milliseconds, so advancing the clock by 5 ms gives a difference of 5.
  EXPECT_EQ(all[0].created_at + 5, all[1].created_at);
  // These two were created at the same instant, so their order comes from the request id.
  EXPECT_LT(all[1].request_id, all[2].request_id);
  EXPECT_EQ(ConfirmBroker::Pending(&f.broker, {"", "s1"}).size(), 2u);
  ConfirmBroker::CancelAll(&f.broker);
  for (auto& a : answers) EXPECT_FALSE(a.get());
}

TEST(ConfirmBroker, FormatConfirmDetail) {
  const std::string rule = "\n\n\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n\n";
  EXPECT_EQ(FormatConfirmDetail("forget", {}), "");
  // Entries are numbered from 1 with a rule between them. A forget with an empty new text shows no
  // "After:" part, while a correct shows it even when empty, as in the next check.
  EXPECT_EQ(FormatConfirmDetail("forget", {{"a", ""}, {"b", "c"}}), "1. Before:\na" + rule + "2. Before:\nb\n\nAfter:\nc");
  EXPECT_EQ(FormatConfirmDetail("correct", {{"a", ""}}), "1. Before:\na\n\nAfter:\n");
}

// An answer racing a withdrawal settles the request exactly once. Meant for ThreadSanitizer.
TEST(ConfirmBroker, AnswerRacingCancelSettlesOnce) {
  for (int i = 0; i < 100; ++i) {
    Fixture f;
    auto answer = f.ask(input());
    const std::string id = f.lastID();
    f.take();
    std::promise<ConfirmRespondResult> respond;
    // Three ways to settle compete: the answer, the withdrawal and the time limit. Whichever
    // removes the request first decides, and the others must change nothing.
    std::jthread responder([&] { respond.set_value(ConfirmBroker::Respond(&f.broker, {}, id, "confirm")); });
    std::jthread canceller([&] { ConfirmBroker::CancelAll(&f.broker); });
    std::jthread timer([&] { f.clock.Advance(kConfirmTTL); });
    // All three must have finished before the events are read, as CancelAll may still be
    // publishing after the waiter has woken.
    responder.join();
    canceller.join();
    timer.join();
    const bool ok = respond.get_future().get().ok;
    const bool confirmed = answer.get();
    EXPECT_EQ(ok, confirmed);
    // A winning confirmation leaves no event; otherwise there is exactly one withdrawal, even when
    // both the limit and CancelAll took part.
    EXPECT_EQ(f.take(), ok ? std::vector<std::string>{} : std::vector<std::string>{cancelled(id)});
  }
}

}  // namespace
}  // namespace molvek::memory
