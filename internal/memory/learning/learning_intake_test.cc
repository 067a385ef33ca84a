/*
 * Checks candidate intake from single draft to full store: which drafts are taken or refused,
 * which class they are stored under, how repeats merge, when a candidate becomes eligible, and
 * what is evicted or dropped. The helpers build a request, draft and candidate that pass as they
 * stand, so a test changes just the field whose rule it probes. Most checks go through
 * intakeCandidates and read the store afterwards. MergeAndRegate and the eviction test carry one
 * store through successive calls, so their steps depend on order.
 */
#include "internal/memory/learning/learning_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/memory/learning_text.h"

namespace molvek::memory {
namespace {

// Five seconds into day 10, so integer division by kDayMS gives the 10 expected in observed_days.
constexpr std::uint64_t kDay10 = 10 * kDayMS + 5000;
// A key of the form that authoritativeProjectKeys prefers over plain names; "mp_nope" below shows
// that the prefix alone is not enough.
const std::string kProject = "mp_0f8fad5b-d9cb-469f-a165-70867728950e";

// The default owner text contains the quote of draft() verbatim. The owner message must stay
// first, because rows below overwrite transcript[0].
memoryLearningCaptureRequest request(std::string user = "Please always answer in Spanish from now on.") {
  memoryLearningCaptureRequest r;
  r.scope_binding = "s";
  r.task_id = "task-1";
  r.observed_at_ms = kDay10;
  r.transcript = {{transcriptRole::kUser, std::move(user)}, {transcriptRole::kAssistant, "Claro."}};
  return r;
}

// Passes as explicit: the quote occurs in the owner's text, and 0.9 is above kExplicitConfidence
// (0.85). Weakening either one makes it fall to implicit.
memoryCandidateDraft draft() {
  memoryCandidateDraft d;
  d.evidence_quote = "always answer in Spanish";
  d.semantic_key = "answer_language";
  d.kind = itemKind::kPreference;
  d.value = "Spanish";
  d.statement = "Answer in Spanish.";
  d.signal_class = signalClass::kExplicit;
  d.stale_hint = staleHint::kOpenEnded;
  d.confidence = 0.9;
  return d;
}

// Sets both observation times to last and derives the day from it, so last = 100 lands on day 0.
memoryCandidate candidate(std::string key, signalClass cls, double confidence, std::uint64_t last = kDay10) {
  memoryCandidate c;
  // Must come before the move on the next line, which leaves key unspecified.
  c.candidate_id = key + "-id";
  c.semantic_key = std::move(key);
  c.value = "v";
  c.statement = "s";
  c.signal_class = cls;
  c.confidence = confidence;
  c.first_observed_at_ms = last;
  c.last_observed_at_ms = last;
  c.observed_task_ids = {"t0"};
  c.observed_days = {last / kDayMS};
  return c;
}

// One draft against one rule. A null setup leaves the passing defaults alone; captured is 0 or 1
// because a single draft is handed in.
struct intakeRow {
  std::string name;
  std::function<void(memoryLearningCaptureRequest&, memoryCandidateDraft&, memoryCandidateStore&)> setup;
  std::uint64_t captured;
  std::string cls;  // stored class of the draft's candidate, "" when none was stored
};

// A draft that misses the explicit threshold is usually stored as implicit rather than refused, so
// captured and class are checked separately. The suppression rows pin two rules: the digest
// ignores case and outer spaces (" SPANISH " blocks "Spanish"), and until_ms is exclusive, so
// kDay10 + 1 still blocks at kDay10 while kDay10 itself does not.
TEST(LearningIntake, DraftsByRule) {
  const std::vector<intakeRow> rows = {
      {"taken as stated", nullptr, 1, "explicit"},
      {"no owner text", [](auto& r, auto&, auto&) { r.transcript = {{transcriptRole::kAssistant, "hello"}}; }, 0, ""},
      {"failed task keeps an explicit statement", [](auto& r, auto&, auto&) { r.outcome = taskOutcome::kFailed; }, 1,
       "explicit"},
      {"failed task drops what falls to implicit",
       [](auto& r, auto& d, auto&) {
         // Two rules combine here: 0.84 is below 0.85, so the draft falls to implicit, and a
         // failed task takes no implicit drafts. The row above keeps 0.9 and is captured.
         r.outcome = taskOutcome::kFailed;
         d.confidence = 0.84;
       },
       0, ""},
      {"explicit at 0.84 becomes implicit", [](auto&, auto& d, auto&) { d.confidence = 0.84; }, 1, "implicit"},
      {"correction at 0.80 stays",
       [](auto&, auto& d, auto&) {
         // The correction threshold is inclusive and lower than the explicit one; the same 0.80 on
         // an explicit draft would make it implicit.
         d.signal_class = signalClass::kCorrection;
         d.confidence = 0.80;
       },
       1, "correction"},
      {"decision never meets the threshold", [](auto&, auto& d, auto&) { d.signal_class = signalClass::kDecision; }, 1,
       "implicit"},
      {"tool drafts need no confidence",
       [](auto&, auto& d, auto&) {
         // With 0.1 an extractor draft would fall to implicit; the tool origin is what keeps this
         // one explicit.
         d.origin = learningOrigin::kTool;
         d.confidence = 0.1;
       },
       1, "explicit"},
      {"quoted only", [](auto& r, auto&, auto&) { r.transcript[0].content = "He said \"always answer in Spanish\"."; }, 1,
       "implicit"},
      {"in code only", [](auto& r, auto&, auto&) { r.transcript[0].content = "Run `always answer in Spanish` now"; }, 1,
       "implicit"},
      {"quote too short", [](auto&, auto& d, auto&) { d.evidence_quote = "in"; }, 1, "implicit"},
      {"quote from the assistant", [](auto&, auto& d, auto&) { d.evidence_quote = "Claro"; }, 1, "implicit"},
      {"assistant source", [](auto&, auto& d, auto&) { d.source = evidenceSource::kAssistant; }, 0, ""},
      {"task local", [](auto&, auto& d, auto&) { d.temporal_scope = temporalScope::kTaskLocal; }, 0, ""},
      {"secret value", [](auto&, auto& d, auto&) { d.value = "secret=hunter2"; }, 0, ""},
      {"invalid key", [](auto&, auto& d, auto&) { d.semantic_key = "Answer Language"; }, 0, ""},
      {"project keys without current projects",
       [](auto&, auto& d, auto&) { d.applicability.project_keys = {"current"}; }, 0, ""},
      {"suppressed",
       [](auto&, auto& d, auto& s) { s.suppressions.push_back({d.semantic_key, valueDigest(" SPANISH "), kDay10 + 1}); },
       0, ""},
      {"suppression ends at until_ms",
       [](auto&, auto& d, auto& s) { s.suppressions.push_back({d.semantic_key, valueDigest("spanish"), kDay10}); }, 1,
       "explicit"},
      {"references need owner corroboration for implicit drafts",
       [](auto& r, auto& d, auto&) {
         // The quote occurs only in the referenced message, and 0.5 makes the draft implicit, so
         // nothing in the owner's own message of this turn supports it.
         r.transcript.push_back({transcriptRole::kReferencedUser, "earlier: I like tea"});
         d.confidence = 0.5;
         d.evidence_quote = "I like tea";
       },
       0, ""},
      {"references corroborated by the owner",
       [](auto& r, auto& d, auto&) {
         // Same reference as in the row above, but the quote stays the default one, which the
         // owner's own message contains.
         r.transcript.push_back({transcriptRole::kReferencedUser, "earlier: I like tea"});
         d.confidence = 0.5;
       },
       1, "implicit"},
  };
  for (const intakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Request, draft and store are rebuilt for each row, so a suppression or changed transcript
    // cannot leak into the next.
    memoryLearningCaptureRequest req = request();
    memoryCandidateDraft d = draft();
    memoryCandidateStore store;
    store.scope_binding = "s";
    // Calling an empty std::function would throw, hence the test for rows without a setup.
    if (row.setup) row.setup(req, d, store);
    intakeStats stats = intakeCandidates(store, req, {d}, {});
    EXPECT_EQ(stats.captured, row.captured);
    EXPECT_EQ(stats.rejected, 1 - row.captured);
    if (row.cls.empty()) {
      EXPECT_TRUE(store.candidates.empty());
      continue;
    }
    // Guards the index below. A failed ASSERT leaves the whole test, so the remaining rows would
    // not run.
    ASSERT_EQ(store.candidates.size(), 1u);
    const memoryCandidate& c = store.candidates[0];
    EXPECT_EQ(variantName(c.signal_class), row.cls);
    // Holds for the tool row too: the stored origin does not follow the draft's.
    EXPECT_EQ(c.origin, learningOrigin::kExtractor);
    EXPECT_EQ(c.lifecycle, candidateLifecycle::kPending);
    EXPECT_EQ(c.observed_task_ids, std::vector<std::string>{"task-1"});
    EXPECT_EQ(c.observed_days, std::vector<std::uint64_t>{10});
    EXPECT_EQ(c.first_observed_at_ms, kDay10);
  }
}

TEST(LearningIntake, TrustedProjectScopeAndSemanticIdentity) {
  memoryLearningCaptureRequest req = request();
  // Mixes a plain name with a repeated authoritative key. The marker "current" must resolve to
  // kProject once, with "plain" left out.
  req.current_project_keys = {"plain", kProject, kProject};
  memoryCandidateDraft scoped = draft();
  scoped.applicability.project_keys = {"current"};
  memoryCandidateStore store;
  store.scope_binding = "s";
  ASSERT_EQ(intakeCandidates(store, req, {scoped}, {}).captured, 1u);
  ASSERT_EQ(store.candidates.size(), 1u);
  EXPECT_EQ(store.candidates[0].applicability.project_keys, std::vector<std::string>{kProject});
  EXPECT_TRUE(store.candidates[0].semantic_key.starts_with("scoped_"));
  // The prefix "scoped_" is 7 characters and the rest 64, 71 in total.
  EXPECT_EQ(store.candidates[0].semantic_key.size(), 7u + 64u);

  // A global fact whose key an item of one project holds gets its own scoped key, and the same
  // fact seen again merges into it.
  memoryItem item;
  // The item holds the draft's key but belongs to one project, while the draft has no project
  // keys; that clash forces the scoped key.
  item.semantic_key = "answer_language";
  item.applicability.project_keys = {kProject};
  memoryCandidateStore global;
  global.scope_binding = "s";
  memoryLearningCaptureRequest plain = request();
  ASSERT_EQ(intakeCandidates(global, plain, {draft()}, {item}).captured, 1u);
  const std::string key = global.candidates.at(0).semantic_key;
  EXPECT_TRUE(key.starts_with("scoped_"));
  // Both drafts started from "answer_language", so the scope itself must enter the derived key.
  EXPECT_NE(key, store.candidates[0].semantic_key);
  // A new task id makes the second sighting count. It merges only if the same input derives the
  // same scoped key again.
  plain.task_id = "task-2";
  ASSERT_EQ(intakeCandidates(global, plain, {draft()}, {item}).captured, 1u);
  ASSERT_EQ(global.candidates.size(), 1u);
  EXPECT_EQ(global.candidates[0].observed_task_ids, (std::vector<std::string>{"task-1", "task-2"}));
}

TEST(LearningIntake, MergeAndRegate) {
  memoryCandidateStore store;
  store.scope_binding = "s";
  memoryCandidateDraft d = draft();
  // Exactly kEligibleConfidence, so confidence does not hold the candidate back and the task and
  // day counts decide.
  d.confidence = 0.8;
  d.evidence_quote.reset();  // implicit from here on
  memoryLearningCaptureRequest req = request();
  // Shows the same draft again under another task and day. It changes the shared req, so the last
  // task and time remain set after the call.
  auto see = [&](std::string task, std::uint64_t day) {
    req.task_id = std::move(task);
    req.observed_at_ms = day * kDayMS + 1;
    return intakeCandidates(store, req, {d}, {}).captured;
  };
  ASSERT_EQ(see("t1", 10), 1u);
  ASSERT_EQ(see("t1", 10), 1u);
  EXPECT_EQ(store.candidates[0].signal_class, signalClass::kImplicit) << "the same task again is no recurrence";
  ASSERT_EQ(see("t2", 10), 1u);
  EXPECT_EQ(store.candidates[0].signal_class, signalClass::kRecurrence);
  ASSERT_EQ(see("t3", 10), 1u);
  // The three tasks meet kEligibleTasks, but one day is short of kEligibleDays (2). Task t4 on day
  // 11 supplies the second day.
  EXPECT_EQ(regate(store, {}), 0u) << "three tasks on one day";
  EXPECT_EQ(store.candidates[0].lifecycle, candidateLifecycle::kPending);
  ASSERT_EQ(see("t4", 11), 1u);
  EXPECT_EQ(regate(store, {}), 1u);
  EXPECT_EQ(store.candidates[0].lifecycle, candidateLifecycle::kEligible);
  EXPECT_EQ(store.candidates[0].observed_days, (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(store.candidates[0].first_observed_at_ms, 10 * kDayMS + 1);
  EXPECT_EQ(store.candidates[0].last_observed_at_ms, 11 * kDayMS + 1);

  // A stronger draft takes over the content; the identity stays.
  const std::string id = store.candidates[0].candidate_id;
  memoryCandidateDraft strong = draft();
  strong.value = "Castilian";
  // Lies between the stored first (day 10 plus 1 ms) and last (day 11 plus 1 ms) times, so the
  // first observation must not move.
  req.observed_at_ms = kDay10;
  ASSERT_EQ(intakeCandidates(store, req, {strong}, {}).captured, 1u);
  EXPECT_EQ(store.candidates[0].value, "Castilian");
  EXPECT_EQ(store.candidates[0].signal_class, signalClass::kExplicit);
  EXPECT_EQ(store.candidates[0].candidate_id, id);
  EXPECT_EQ(store.candidates[0].first_observed_at_ms, 10 * kDayMS + 1);

  struct gateRow {
    std::string name;
    std::function<void(memoryCandidate&)> change;
    candidateLifecycle want;
  };
  // Each row alters a copy of the explicit "Castilian" candidate, which is eligible unchanged. The
  // recurrence row still has the tasks and days gathered above, so 0.79 alone keeps it pending.
  const std::vector<gateRow> gates = {
      {"explicit owner fact", nullptr, candidateLifecycle::kEligible},
      {"state of unknown lifetime",
       [](memoryCandidate& c) {
         c.kind = itemKind::kState;
         c.stale_hint = staleHint::kUnknown;
       },
       candidateLifecycle::kPending},
      {"short-term state without a time",
       [](memoryCandidate& c) {
         c.kind = itemKind::kState;
         c.stale_hint = staleHint::kShortTerm;
       },
       candidateLifecycle::kPending},
      {"short-term state with a time",
       [](memoryCandidate& c) {
         c.kind = itemKind::kState;
         c.stale_hint = staleHint::kShortTerm;
         // Only the presence of a time matters: 5 ms is long before the observations, yet the
         // candidate is eligible, as regate is given no clock.
         c.stale_after_ms = 5;
       },
       candidateLifecycle::kEligible},
      {"recurrence below 0.8",
       [](memoryCandidate& c) {
         c.signal_class = signalClass::kRecurrence;
         c.confidence = 0.79;
       },
       candidateLifecycle::kPending},
      {"assistant source", [](memoryCandidate& c) { c.source = evidenceSource::kAssistant; }, candidateLifecycle::kPending},
  };
  for (const gateRow& g : gates) {
    SCOPED_TRACE(g.name);
    memoryCandidateStore one = store;
    if (g.change) g.change(one.candidates[0]);
    regate(one, {});
    EXPECT_EQ(one.candidates[0].lifecycle, g.want);
  }
  // Another project's candidate keeps its lifecycle.
  memoryCandidateStore other = store;
  // The explicit candidate would be eligible in its own project; under "mp_elsewhere" it is
  // neither counted nor changed.
  other.candidates[0].applicability.project_keys = {kProject};
  other.candidates[0].lifecycle = candidateLifecycle::kPending;
  EXPECT_EQ(regate(other, {"mp_elsewhere"}), 0u);
  EXPECT_EQ(other.candidates[0].lifecycle, candidateLifecycle::kPending);
}

TEST(LearningIntake, EvictionOfTheWeakestImplicit) {
  memoryCandidateStore store;
  store.scope_binding = "s";
  // Fills the store to its bound with explicit candidates, which are not evictable, so the next
  // draft has to be refused.
  for (std::size_t i = 0; i < kMaxCandidates; ++i) {
    store.candidates.push_back(candidate("k" + std::to_string(i), signalClass::kExplicit, 0.9));
  }
  memoryCandidateDraft d = draft();
  EXPECT_EQ(intakeCandidates(store, request(), {d}, {}).rejected, 1u) << "no implicit candidate of this scope";
  // Slots 5 to 7 tie at 0.3. The older observation (100) survives the first eviction, and of the
  // two at 200 the earlier slot, weak_new, goes although it is a recurrence.
  store.candidates[5] = candidate("weak_old", signalClass::kImplicit, 0.3, 100);
  store.candidates[6] = candidate("weak_new", signalClass::kRecurrence, 0.3, 200);
  store.candidates[7] = candidate("weak_new_too", signalClass::kImplicit, 0.3, 200);
  store.candidates[8] = candidate("stronger", signalClass::kImplicit, 0.4, 300);
  // Has the lowest confidence of all but belongs to kProject, so it is passed over until that
  // project is current.
  store.candidates[9] = candidate("other_scope", signalClass::kImplicit, 0.1, 300);
  store.candidates[9].applicability.project_keys = {kProject};
  EXPECT_EQ(intakeCandidates(store, request(), {d}, {}).captured, 1u);
  ASSERT_EQ(store.candidates.size(), kMaxCandidates);
  // Removing slot 6 shifts the later entries down by one, which moves weak_new_too there from slot
  // 7.
  EXPECT_EQ(store.candidates[6].semantic_key, "weak_new_too") << "the later-observed tie goes first, then list order";
  EXPECT_EQ(store.candidates.back().semantic_key, "answer_language");
  EXPECT_TRUE(evictWeakestImplicit(store, {}));
  EXPECT_EQ(store.candidates[6].semantic_key, "stronger");
  // This call and the next take weak_old (0.3) and stronger (0.4). Then only other_scope is left,
  // so the call without projects fails and the one with kProject succeeds.
  EXPECT_TRUE(evictWeakestImplicit(store, {}));
  EXPECT_TRUE(evictWeakestImplicit(store, {}));
  EXPECT_FALSE(evictWeakestImplicit(store, {}));
  EXPECT_TRUE(evictWeakestImplicit(store, {kProject}));
}

TEST(LearningIntake, OwnerFactsRemoveContradictedImplicit) {
  memoryCandidateStore store;
  store.scope_binding = "s";
  auto add = [&](std::string key, signalClass cls, std::string value) {
    memoryCandidate c = candidate(std::move(key), cls, 0.9);
    c.value = std::move(value);
    store.candidates.push_back(c);
  };
  add("drink", signalClass::kImplicit, "coffee");
  add("drink", signalClass::kExplicit, "Tea");
  add("drink", signalClass::kRecurrence, "  TEA  ");
  add("food", signalClass::kImplicit, "rice");
  memoryCandidateStore none = store;
  // Removes the explicit "Tea", leaving three candidates that are implicit or recurrence and
  // cannot contradict one another.
  none.candidates.erase(none.candidates.begin() + 1);
  dropContradictedImplicit(none);
  EXPECT_EQ(none.candidates.size(), 3u) << "no owner fact, nothing goes";
  dropContradictedImplicit(store);
  ASSERT_EQ(store.candidates.size(), 3u);
  // Coffee is gone because it disagrees with "Tea" under the same key. "  TEA  " stays since case
  // and outer spaces do not count, and rice has another key.
  EXPECT_EQ(store.candidates[0].value, "Tea");
  EXPECT_EQ(store.candidates[1].value, "  TEA  ");
  EXPECT_EQ(store.candidates[2].value, "rice");
}

TEST(LearningIntake, ProjectKeyRules) {
  // One authoritative key is enough to drop the plain names; with none present, the whole list is
  // kept, sorted and without duplicates.
  EXPECT_EQ(authoritativeProjectKeys({"b", kProject, "a", kProject}), std::vector<std::string>{kProject});
  EXPECT_EQ(authoritativeProjectKeys({"b", "a", "b", "mp_nope"}), (std::vector<std::string>{"a", "b", "mp_nope"}));
  EXPECT_TRUE(appliesToCurrentProjects({}, {}));
  EXPECT_TRUE(appliesToCurrentProjects({"x", kProject}, {kProject}));
  // "x" matches literally, but kProject in the candidate's list makes it authoritative, so the
  // plain name no longer counts.
  EXPECT_FALSE(appliesToCurrentProjects({"x", kProject}, {"x"}));
}

}  // namespace
}  // namespace molvek::memory
