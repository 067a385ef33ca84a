/*
 * Checks how each operation moves the stored queue from one state to the next, mainly through one
 * table of transitions. Each row seeds the file of session s1 from a short text form, runs an
 * operation wrapped as an Op, then reads the file back and compares its state, its bytes and any
 * error. The tests after the table cover what that text form hides: ids, times, copied content and
 * the JSON answer. They share the fixture's store, directory and manual clock, so time moves only
 * where a test advances it. The recognition of A2UI prompts is tested without a store.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/session/turn_queue.h"
#include "internal/session/turn_queue_test_util.h"

namespace molvek::session {
namespace {

using testing::kSeedTime;
using testing::TurnQueueTest;

using Op = std::function<base::Status(TurnQueueStore&, const std::string& dir)>;

// Drops the value and keeps the error, so operations with different result types fit one Op
// signature. An empty optional or a false answer counts as success here; the table tells such
// refusals by the unchanged file.
template <class R>
base::Status StatusOf(const R& r) {
  if (!r) return base::Unexpected(r.error());
  return base::OkStatus();
}

TurnQueueDraft Draft(std::string prompt) {
  TurnQueueDraft d;
  d.Prompt = std::move(prompt);
  return d;
}

// The state with every id the store made itself shown as "new".
std::string Shape(const TurnQueueSnapshot& snap) {
  // The argument is const, so ids are replaced in a copy.
  TurnQueueSnapshot copy = snap;
  for (auto& item : copy.Items) {
    // Ids made by the store are 36 characters long, while seeded ones are short such as "a" or
    // "s", so length tells them apart.
    if (item.ID.size() == 36) item.ID = "new";
  }
  if (copy.Steer && copy.Steer->ID.size() == 36) copy.Steer->ID = "new";
  return testing::DescribeQueue(copy);
}

// One row of the table. States read mode|items|steer, with items separated by commas and a failure
// reason in brackets: "paused|a:failed(x)|" is a paused queue with one failed item a, reason x,
// and no steer.
struct Transition {
  std::string name;
  std::string from;
  Op op;
  std::string to;  // the stored state afterwards
  // Judged by comparing file bytes, not states. "complete unknown ids" has the same state on both
  // sides yet expects true, because the seeded text differs from the form the store writes.
  bool written;    // whether the file was rewritten
  // Empty means the operation must succeed, so most rows leave it out.
  std::string error = {};
};

// This and the following helpers act on s1, the session that the table seeds and reads back.
Op StartNext() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.StartNext(d, "s1")); };
}
// The id is captured by value because the Op runs long after this helper has returned.
Op SteerFromQueue(std::string id) {
  return [id](TurnQueueStore& s, const std::string& d) { return StatusOf(s.SteerFromQueue(d, "s1", id)); };
}
Op MarkSteerRunning(std::string id) {
  return [id](TurnQueueStore& s, const std::string& d) { return StatusOf(s.MarkSteerRunning(d, "s1", id)); };
}
Op ClearSteer() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.ClearSteer(d, "s1")); };
}
Op RetrySteer() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.RetrySteer(d, "s1")); };
}
Op QueueSteer() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.QueueSteer(d, "s1")); };
}
// The table expects the resulting steer as new:pending, since its id comes from the store.
Op SetSteer() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.SetSteer(d, "s1", Draft("steer"))); };
}
Op Complete(std::vector<std::string> ids) {
  return [ids](TurnQueueStore& s, const std::string& d) { return StatusOf(s.CompleteItems(d, "s1", ids)); };
}
// The fixed reason shows up in expected states as failed(boom).
Op Fail(std::vector<std::string> ids) {
  return [ids](TurnQueueStore& s, const std::string& d) { return StatusOf(s.FailItems(d, "s1", ids, "boom")); };
}
Op ReturnToWaiting(std::vector<std::string> ids, bool pause) {
  return [ids, pause](TurnQueueStore& s, const std::string& d) {
    return StatusOf(s.ReturnItemsToWaiting(d, "s1", ids, pause));
  };
}
Op Recover() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.RecoverAfterRestart(d, "s1")); };
}
Op Pause(std::string reason) {
  return [reason](TurnQueueStore& s, const std::string& d) { return StatusOf(s.Pause(d, "s1", reason)); };
}
Op Resume() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.Resume(d, "s1")); };
}
// Sets the prompt alone. On a failed item the edit also returns it to waiting and clears the
// reason, which the "update a failed item" row expects.
Op Update(std::string id) {
  return [id](TurnQueueStore& s, const std::string& d) {
    return StatusOf(s.UpdateItem(d, "s1", id, TurnQueueUpdate{.Prompt = "changed"}));
  };
}
Op Remove(std::string id) {
  return [id](TurnQueueStore& s, const std::string& d) { return StatusOf(s.RemoveItem(d, "s1", id)); };
}
Op Add() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.AddItems(d, "s1", {Draft("added")})); };
}
// Each row starts from a fresh seed, so the key "ev" has not been handled yet and the prompt is
// added.
Op Enqueue() {
  return [](TurnQueueStore& s, const std::string& d) { return StatusOf(s.EnqueueEventOnce(d, "s1", "ev", "event")); };
}
// The snapshot has no items, so a row that starts with a:running ends with an empty queue and just
// the steer. The steer's status is stored as the client gave it.
Op ReplaceWithSteer(std::string status) {
  return [status](TurnQueueStore& s, const std::string& d) {
    TurnQueueSnapshot snap;
    snap.Mode = "running";
    snap.Steer = TurnSteerItem{.ID = "s", .Status = status};
    return StatusOf(s.Replace(d, "s1", snap));
  };
}

// Rows are independent, because each starts by seeding the file again.
TEST_F(TurnQueueTest, StateMachine) {
  const std::vector<Transition> table = {
      // Adding.
      {"add after a running item", "running|a:running|", Add(), "running|a:running,new:waiting|", true},
      {"event prompt", "paused|a:failed(x)|", Enqueue(), "paused|a:failed(x),new:waiting|", true},
      {"queue a pending steer", "running|a:running|s:pending", QueueSteer(), "running|a:running,new:waiting|", true},
      {"queue a failed steer", "paused||s:failed(x)", QueueSteer(), "paused|new:waiting|", true},
      {"queue a running steer", "running||s:running", QueueSteer(), "running||s:running", false},
      {"queue an applied steer", "running||s:applied", QueueSteer(), "running||s:applied", false},
      {"queue without steer", "running|a:waiting|", QueueSteer(), "running|a:waiting|", false},
      // Starting.
      {"start the first waiting", "running|a:failed,b:waiting,c:waiting|", StartNext(),
       "running|a:failed,b:running,c:waiting|", true},
      {"start past a running item", "running|a:running,b:waiting|", StartNext(), "running|a:running,b:running|", true},
      {"start the pending steer first", "running|a:waiting|s:pending", StartNext(), "running|a:waiting|s:running",
       true},
      {"start while the steer runs", "running|a:waiting|s:running", StartNext(), "running|a:running|s:running", true},
      {"start while paused", "paused|a:waiting|s:pending", StartNext(), "paused|a:waiting|s:pending", false},
      {"start with only failed items", "running|a:failed,b:running|", StartNext(), "running|a:failed,b:running|",
       false},
      // Steering.
      {"set steer", "running|a:waiting|", SetSteer(), "running|a:waiting|new:pending", true},
      {"set steer over a failed one", "running||s:failed", SetSteer(), "running||s:failed", false,
       "AI_STEER_ALREADY_PENDING"},
      {"set steer over an applied one", "running||s:applied", SetSteer(), "running||s:applied", false,
       "AI_STEER_ALREADY_PENDING"},
      {"steer from a waiting item", "running|a:waiting,b:waiting|", SteerFromQueue("b"),
       "running|a:waiting|new:pending", true},
      {"steer from a failed item", "running|a:failed|", SteerFromQueue("a"), "running|a:failed|", false},
      {"steer from a running item", "running|a:running|", SteerFromQueue("a"), "running|a:running|", false},
      {"steer from queue over a steer", "running|a:waiting|s:expired", SteerFromQueue("a"),
       "running|a:waiting|s:expired", false},
      {"mark the pending steer running", "paused||s:pending", MarkSteerRunning("s"), "paused||s:running", true},
      {"mark another steer", "running||s:pending", MarkSteerRunning("t"), "running||s:pending", false},
      {"mark a running steer", "running||s:running", MarkSteerRunning("s"), "running||s:running", false},
      {"clear the steer", "running|a:waiting|s:running", ClearSteer(), "running|a:waiting|", true},
      {"clear without steer", "running|a:waiting|", ClearSteer(), "running|a:waiting|", true},
      {"retry a failed steer", "paused||s:failed(x)", RetrySteer(), "running||s:pending", true},
      {"retry a pending steer", "paused||s:pending(x)", RetrySteer(), "paused||s:pending(x)", false},
      {"retry a running steer", "running||s:running", RetrySteer(), "running||s:running", false},
      // Reporting back.
      {"complete an item and the steer", "running|a:running,b:waiting|s:failed", Complete({"a", "s"}),
       "running|b:waiting|", true},
      {"complete unknown ids", "paused|a:waiting|", Complete({"zz"}), "paused|a:waiting|", true},
      {"fail unknown ids", "running|a:waiting|", Fail({"zz"}), "paused|a:waiting|", true},
      {"fail items and the steer", "running|a:waiting,b:running,c:running|s:running", Fail({"a", "c", "s"}),
       "paused|a:failed(boom),b:running,c:failed(boom)|s:failed(boom)", true},
      {"return a running item and pause", "running|a:running,b:waiting|", ReturnToWaiting({"a"}, true),
       "paused|a:waiting,b:waiting|", true},
      {"return a running item", "running|a:running|", ReturnToWaiting({"a"}, false), "running|a:waiting|", true},
      {"return a waiting item and pause", "running|a:waiting,b:failed(x)|", ReturnToWaiting({"a", "b"}, true),
       "running|a:waiting,b:failed(x)|", true},
      {"return an expired steer", "running||s:expired(x)", ReturnToWaiting({"s"}, true), "running||s:pending(x)", true},
      {"return a running steer and pause", "running||s:running", ReturnToWaiting({"s"}, true), "paused||s:pending",
       true},
      // Editing.
      {"update a failed item", "paused|a:failed(x)|", Update("a"), "paused|a:waiting|", true},
      {"update a running item", "running|a:running|", Update("a"), "running|a:running|", false},
      {"remove a failed item", "running|a:failed,b:waiting|", Remove("a"), "running|b:waiting|", true},
      {"remove a running item", "running|a:running|", Remove("a"), "running|a:running|", false},
      {"pause with a pending steer", "running||s:pending", Pause("r"), "paused||s:pending(r)", true},
      {"resume", "paused|a:failed(x),b:running|s:failed(y)", Resume(), "running|a:waiting,b:running|s:pending", true},
      // Recovery.
      {"recover", "running|a:running(x),b:waiting|s:running(y)", Recover(), "running|a:waiting,b:waiting|s:pending",
       true},
      {"recover a paused queue", "paused|a:running|s:applied", Recover(), "paused|a:waiting|s:applied", true},
      // Only a client's snapshot reaches these.
      {"replace with an applied steer", "running|a:running|", ReplaceWithSteer("applied"), "running||s:applied", true},
      {"replace with an expired steer", "running||", ReplaceWithSteer("expired"), "running||s:expired", true},
  };
  for (const Transition& t : table) {
    SCOPED_TRACE(t.name);
    Seed(t.from);
    // Taken after seeding, so the later comparison shows the effect of the operation alone.
    const std::string before = FileText();
    const base::Status st = t.op(store_, Dir());
    if (t.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // A fatal check, because error() below may be read only on a failed status. It ends the
      // whole test, so later rows do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), t.error);
    }
    // The state is read anew from disk instead of taken from the operation's answer, which also
    // covers refusals and errors.
    auto snap = store_.Read(Dir(), "s1");
    ASSERT_TRUE(snap);
    EXPECT_EQ(Shape(*snap), t.to);
    EXPECT_EQ(FileText() != before, t.written);
  }
}

// Follows one queue through four calls: the steer starts, then item a, then nothing is left, then
// the queue is paused.
TEST_F(TurnQueueTest, StartNextMarksTheTurnAndAnswersIt) {
  Seed("running|a:waiting|s:pending");
  // Moves time past the seed time, so that a changed UpdatedAt can be told from an untouched
  // CreatedAt.
  clock_.Advance(std::chrono::seconds(1));
  auto steer = store_.StartNext(Dir(), "s1");
  ASSERT_TRUE(steer);
  EXPECT_TRUE(steer->Started);
  EXPECT_EQ(steer->Source, "steer");
  ASSERT_TRUE(steer->Steer);
  EXPECT_EQ(steer->Steer->Status, "running");
  EXPECT_EQ(steer->Steer->UpdatedAt, Now());
  EXPECT_EQ(steer->Steer->CreatedAt, kSeedTime);
  // In JSON the started turn appears in an "items" array, for a steer as well as for a queue item,
  // and the reason is left out on success.
  EXPECT_EQ(*base::ToJSON(*steer),
            base::Sprintf(R"({"started":true,"source":"steer","items":[{"id":"s","kind":"steer","prompt":"prompt s",)"
                          R"("status":"running","createdAt":%d,"updatedAt":%d}]})",
                          kSeedTime, Now()));

  // The steer is running by now and no longer pending, so this call passes it by and takes the
  // first waiting item.
  auto item = store_.StartNext(Dir(), "s1");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Source, "queue");
  ASSERT_TRUE(item->Item);
  EXPECT_EQ(item->Item->ID, "a");
  EXPECT_EQ(item->Item->Status, "running");
  EXPECT_FALSE(item->Steer);

  // Both turns are still stored as running; the answer is "empty" because neither is waiting.
  auto empty = store_.StartNext(Dir(), "s1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*base::ToJSON(*empty), R"({"started":false,"reason":"empty"})");
  // With nothing waiting either, the reason changes to "paused", which shows that the mode is
  // checked first.
  ASSERT_TRUE(store_.Pause(Dir(), "s1", std::nullopt));
  EXPECT_EQ(*base::ToJSON(*store_.StartNext(Dir(), "s1")), R"({"started":false,"reason":"paused"})");
}

TEST_F(TurnQueueTest, SetSteerKeepsTheClientMessageAndAnswersReferencesAsGiven) {
  TurnQueueDraft d = Draft("about [@A](thread://abc)");
  d.ClientMessageID = "msg-1";
  // The prompt links "abc" but not "gone". The answer below therefore lists two references, while
  // the stored steer keeps one.
  d.SessionReferences = {{"abc", "", ""}, {"gone", "", ""}};
  d.Images = {RawJSON(R"({"data":"AAAA","mediaType":"image/png"})")};
  auto steer = store_.SetSteer(Dir(), "s1", d);
  ASSERT_TRUE(steer) << steer.error().Message();
  EXPECT_EQ(steer->Kind, "steer");
  EXPECT_EQ(steer->Status, "pending");
  EXPECT_EQ(steer->ClientMessageID, "msg-1");
  EXPECT_EQ(steer->SessionReferences.size(), 2u);
  EXPECT_EQ(steer->CreatedAt, Now());
  auto snap = store_.Read(Dir(), "s1");
  // Both the read and the steer are checked before the steer is dereferenced.
  ASSERT_TRUE(snap && snap->Steer);
  EXPECT_EQ(snap->Steer->ID, steer->ID);
  EXPECT_EQ(snap->Steer->ClientMessageID, "msg-1");
  EXPECT_EQ(snap->Steer->SessionReferences.size(), 1u);
  EXPECT_EQ(snap->Steer->Images, d.Images);

  // The first steer is still pending, so even an identical draft is refused instead of being taken
  // as a repeat.
  auto again = store_.SetSteer(Dir(), "s1", d);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrTurnQueueSteerPending()));
}

TEST_F(TurnQueueTest, SteerFromQueueCarriesTheItem) {
  TurnQueueDraft d = Draft("first [@A](thread://abc)");
  d.Files = {RawJSON(R"({"name":"f","path":"/f"})")};
  d.SessionReferences = {{"abc", "", "A"}};
  auto added = store_.AddItems(Dir(), "s1", {d, Draft("second")});
  ASSERT_TRUE(added);
  // A reference into added, which stays alive to the end of the test; the item itself leaves the
  // queue below.
  const TurnQueueItem& item = (*added)[0];
  // Three seconds part the item's creation from the steering, so the checks can show that
  // CreatedAt is carried over while UpdatedAt is new.
  clock_.Advance(std::chrono::seconds(3));
  auto steer = store_.SteerFromQueue(Dir(), "s1", item.ID);
  // The first test covers the error, the second the empty optional that means no steer was made.
  ASSERT_TRUE(steer && *steer) << "a steer is made";
  const TurnSteerItem& s = **steer;
  // The steer is a new record; the link back to the item is the client message id checked next.
  EXPECT_NE(s.ID, item.ID);
  EXPECT_EQ(s.ClientMessageID, item.ID);
  EXPECT_EQ(s.CreatedAt, item.CreatedAt);
  EXPECT_EQ(s.UpdatedAt, Now());
  EXPECT_EQ(s.Prompt, item.Prompt);
  EXPECT_EQ(s.Files, d.Files);
  EXPECT_EQ(s.SessionReferences, d.SessionReferences);
  auto snap = store_.Read(Dir(), "s1");
  ASSERT_EQ(snap->Items.size(), 1u);
  EXPECT_EQ(snap->Items[0].Prompt, "second");
}

TEST_F(TurnQueueTest, AnA2UISubmissionIsNeverTakenAsTheSteer) {
  // The leading space checks that the prompt is trimmed before it is recognised.
  const std::string submission =
      R"( {"type":"a2ui.action","version":"1.0","toolUseId":"t1","action":{"name":"ok","surfaceId":"s","sourceComponentId":"b"}})";
  auto added = store_.AddItems(Dir(), "s1", {Draft(submission)});
  ASSERT_TRUE(added);
  const std::string before = FileText();
  auto steer = store_.SteerFromQueue(Dir(), "s1", (*added)[0].ID);
  ASSERT_TRUE(steer);
  // The refusal is a success with no steer, not an error, and the item stays in the queue
  // untouched.
  EXPECT_FALSE(steer->has_value());
  EXPECT_EQ(FileText(), before);
}

TEST(TurnQueueA2UI, RecognisesOnlyCompleteSubmissions) {
  const std::string action = R"("action":{"name":"ok","surfaceId":"s","sourceComponentId":"b"})";
  struct Case {
    std::string prompt;
    bool submission;
  };
  // The accepted cases show that surrounding white space, key case and extra keys do not matter.
  // Each rejected one breaks a single condition: a wrong version or type, an empty toolUseId, a
  // missing or null action, an empty surfaceId, text after the object, or a numeric version. The
  // array and the plain sentence are turned away at their first character.
  const std::vector<Case> cases = {
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"t",)" + action + "}", true},
      {"\n\t"
       R"({"TYPE":"a2ui.action","Version":"1.0","tooluseid":"t","extra":[1],)" +
           action + "}  ",
       true},
      {R"({"type":"a2ui.action","version":"1.1","toolUseId":"t",)" + action + "}", false},
      {R"({"type":"a2ui.other","version":"1.0","toolUseId":"t",)" + action + "}", false},
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"",)" + action + "}", false},
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"t"})", false},
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"t","action":null})", false},
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"t","action":{"name":"ok","surfaceId":"","sourceComponentId":"b"}})",
       false},
      {R"({"type":"a2ui.action","version":"1.0","toolUseId":"t",)" + action + "} trailing", false},
      {R"({"type":"a2ui.action","version":1,"toolUseId":"t",)" + action + "}", false},
      {R"(["a2ui.action"])", false},
      {"please continue", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(IsA2UISubmissionPrompt(c.prompt), c.submission);
  }
}

// Takes a failed steer into the queue first, then repeats the attempt with no room left.
TEST_F(TurnQueueTest, QueueSteerMakesANewLastItemAndRefusesAFullQueue) {
  TurnQueueDraft d = Draft("steer me [@A](thread://abc)");
  d.ClientMessageID = "m";
  d.SessionReferences = {{"abc", "", ""}};
  d.SelectedSkills = {RawJSON(R"({"filePath":"/s","name":"s"})")};
  ASSERT_TRUE(store_.AddItems(Dir(), "s1", {Draft("first")}));
  auto steer = store_.SetSteer(Dir(), "s1", d);
  ASSERT_TRUE(steer);
  // Gives the steer a failure reason and pauses the queue, so the later checks can show that the
  // reason does not pass to the new item.
  ASSERT_TRUE(store_.FailItems(Dir(), "s1", {steer->ID}, "model down"));
  // The new item must carry the time of queueing, two seconds after the steer was made.
  clock_.Advance(std::chrono::seconds(2));
  auto queued = store_.QueueSteer(Dir(), "s1");
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->Steer);
  // The item "first" keeps its place and the former steer is appended at index 1.
  ASSERT_EQ(queued->Items.size(), 2u);
  const TurnQueueItem& item = queued->Items[1];
  EXPECT_NE(item.ID, steer->ID);
  EXPECT_EQ(item.Status, "waiting");
  EXPECT_EQ(item.Prompt, d.Prompt);
  EXPECT_EQ(item.FailureReason, "");
  EXPECT_EQ(item.SessionReferences, d.SessionReferences);
  EXPECT_EQ(item.SelectedSkills, d.SelectedSkills);
  EXPECT_EQ(item.CreatedAt, Now());
  EXPECT_EQ(item.UpdatedAt, Now());

  // With a full queue the steer keeps its prompt.
  std::vector<TurnQueueDraft> drafts(98, Draft("x"));
  // The queue holds 2 items, and 98 more bring it to exactly 100, the limit.
  ASSERT_TRUE(store_.AddItems(Dir(), "s1", drafts));
  // A steer has a slot of its own and does not count towards the limit, so it can still be set on
  // a full queue.
  ASSERT_TRUE(store_.SetSteer(Dir(), "s1", d));
  const std::string full = FileText();
  auto refused = store_.QueueSteer(Dir(), "s1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTurnQueueFull()));
  // Equal bytes show that neither the items nor the steer changed with the refusal.
  EXPECT_EQ(FileText(), full);
  EXPECT_EQ(store_.Read(Dir(), "s1")->Steer->Prompt, d.Prompt);
}

// Reports about turns leave UpdatedAt alone, while a retry sets it.
TEST_F(TurnQueueTest, ReportingBackKeepsTimes) {
  Seed("running|a:running(old),b:waiting|s:running(why)");
  clock_.Advance(std::chrono::seconds(1));
  // Pause is false, so the mode stays running although both listed turns were in flight. The old
  // reasons "old" and "why" stay as well.
  auto returned = store_.ReturnItemsToWaiting(Dir(), "s1", {"a", "s"}, false);
  ASSERT_TRUE(returned);
  EXPECT_EQ(Describe(*returned), "running|a:waiting(old),b:waiting|s:pending(why)");
  EXPECT_EQ(returned->Items[0].UpdatedAt, kSeedTime);
  EXPECT_EQ(returned->Steer->UpdatedAt, kSeedTime);
  // Item b was waiting and never started, yet it fails with the steer, since a report does not
  // look at the status.
  auto failed = store_.FailItems(Dir(), "s1", {"b", "s"}, "quota");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Describe(*failed), "paused|a:waiting(old),b:failed(quota)|s:failed(quota)");
  EXPECT_EQ(failed->Items[1].UpdatedAt, kSeedTime);
  EXPECT_EQ(failed->Steer->UpdatedAt, kSeedTime);
  // The clock stands one second past the seed time, so Now() here differs from the value the two
  // reports left in place.
  auto retried = store_.RetrySteer(Dir(), "s1");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->Steer->UpdatedAt, Now());
  EXPECT_EQ(retried->Steer->FailureReason, "");
}

}  // namespace
}  // namespace molvek::session
