/*
 * Runs proposal answers, undo, listing and publishing end to end against a peer document on disk
 * and a candidate store in a real file. The fixture joins the two through a host caller, and its
 * respond and undo helpers go through the same entry points as production code. A test seeds
 * items, builds pending entries, seeds the store, answers, and then reads both documents back from
 * disk. Some build steps and store helpers are also called directly, where a single boundary or
 * broken record is the point.
 */
#include "internal/memory/learning/learning_proposals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning_text.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
// Decoded from the parameters of the store host call; the field names registered below must match
// the ones the learning host sends.
struct storeCandidatesCall {
  std::string expected_revision;
  std::string scope_binding;
  memoryCandidateStore store;
};
}  // namespace molvek::memory

MOLVEK_RS_RECORD(storeCandidatesCall, rsField("expected_revision", &R::expected_revision),
                 rsField("scope_binding", &R::scope_binding), rsField("store", &R::store));

namespace molvek::memory {
namespace {

using synctest::fakeTransport;
using synctest::hostPeer;

// Gives an empty string on success, so one comparison checks for success and prints the error code
// when it fails.
std::string code(const auto& r) { return r ? "" : codeOf(r.error()); }

// Large enough that the unsigned subtractions below, such as kNow - 100, do not wrap.
constexpr std::uint64_t kNow = 10'000'000;

// Makes fresh ids on each call, so two items with the same key and value still differ in digest.
// Tests that compare versions must reuse one item.
memoryItem item(std::string key, std::string value) {
  memoryItem i;
  i.id = newUUID();
  i.lineage_id = newUUID();
  i.semantic_key = std::move(key);
  i.kind = itemKind::kPreference;
  i.value = std::move(value);
  i.statement = "About " + i.semantic_key + ".";
  i.confidence = 0.5;
  i.observed_at_ms = 7;
  i.updated_at_ms = 8;
  i.provenance.task_ids = {"t0"};
  i.provenance.conversation_refs = {"c0"};
  return i;
}

// Its confidence lies above that of item(), and its times lie just before kNow. As a preference it
// gets no deadline from applyCandidateUpdate, in spite of the open-ended hint.
memoryCandidate candidate(std::string key, std::string value, signalClass cls = signalClass::kExplicit) {
  memoryCandidate c;
  c.candidate_id = newUUID();
  c.semantic_key = std::move(key);
  c.kind = itemKind::kPreference;
  c.value = std::move(value);
  c.statement = "Likes " + c.value + ".";
  c.signal_class = cls;
  c.stale_hint = staleHint::kOpenEnded;
  c.confidence = 0.9;
  c.first_observed_at_ms = kNow - 10;
  c.last_observed_at_ms = kNow - 5;
  c.observed_task_ids = {"t1"};
  c.observed_days = {0};
  c.provenance.task_ids = {"t1"};
  return c;
}

// The desktop host as the learning code meets it: the memory document's peer and local copy
// (fakeTransport on disk), and the candidate store in a real file under its own root, answered
// through the "__memory_learning_*" host calls.
struct fixture {
  // The order of the members matters: the peer and the candidate store take their paths from dir,
  // caller wraps peer, and the manager needs caller.
  testutil::TempDir dir;
  fakeTransport peer{dir.Path(), "s"};
  LocalDirStore candidates{.root = dir.Join("host"), .scopeBinding = "s"};
  std::shared_ptr<hostPeer> caller = std::make_shared<hostPeer>(peer);
  Manager m{{.Caller = caller}};
  std::function<void()> beforeStore;  // runs inside the host's store call, before its compare
  std::atomic<int> stores{0};

  fixture() {
    caller->override_ = [this](std::string_view method, std::string_view params) -> std::string {
      // A failure travels back as its message text in place of a document, and the code tests look
      // for must survive that trip.
      auto failed = [](const base::Error& e) { return e.Message(); };
      if (method == "__memory_learning_load_candidates") {
        auto doc = loadLocalCandidates(candidates);
        return doc ? rsEncode(*doc) : failed(doc.error());
      }
      if (method == "__memory_learning_store_candidates") {
        ++stores;
        storeCandidatesCall call;
        if (!rsDecodeText(params, call)) return "MEMORY_SYNC_HOST_INVALID_RESPONSE";
        // Placed between decoding and the revision compare, so a test can slip in a rival store
        // that the pending call has not seen.
        if (beforeStore) beforeStore();
        auto doc = storeLocalCandidates(candidates, call.expected_revision, call.store);
        return doc ? rsEncode(*doc) : failed(doc.error());
      }
      return "";
    };
  }
  // Replaces the whole snapshot at generation 3. The items object goes first and "notes" second,
  // so a later write shows by the items moving to the end.
  void seedItems(const std::vector<memoryItem>& items) {
    auto c = peer.peer.load();
    c.snapshot = {.SchemaVersion = 1, .Generation = 3, .Initialized = true,
                  .Objects = {*buildItemsObject(items), {"notes", "kept"}}};
    peer.peer.save(c);
  }
  std::vector<SyncObject> objects() { return peer.peer.load().snapshot.Objects; }
  // Reads the document anew and returns a copy on each call, so a result does not follow later
  // writes.
  std::vector<memoryItem> items() { return *memoryItemsFromObjects(objects()); }
  memoryCandidateStore stored() { return loadLocalCandidates(candidates)->store; }
  std::string fileText() { return readText(candidates.candidatesFile()).value_or(""); }
  std::uint64_t generation() { return m.govFor("")->currentGeneration("s"); }
  // Files the pending entries (and extra candidates) in the host's candidate store.
  void seedStore(std::vector<memoryPendingProposal> pending, std::vector<memoryCandidate> extra = {}) {
    // Starts from an empty store, so suppressions and undo records from earlier steps are wiped
    // too.
    memoryCandidateStore s;
    s.scope_binding = "s";
    s.pending_proposals = std::move(pending);
    s.candidates = std::move(extra);
    // Loads the current revision first, since the store call refuses any other; seeding therefore
    // works however often the file has changed.
    auto doc = loadLocalCandidates(candidates);
    ASSERT_EQ(code(storeLocalCandidates(candidates, doc->revision, s)), "");
  }
  memoryPendingProposal pending(proposalKind kind, proposalOp op, const memoryCandidate& c,
                                const memoryItem* existing = nullptr) {
    memoryLearningCaptureRequest req;
    req.task_id = "t1";
    req.observed_at_ms = kNow - 100;
    std::optional<proposalExisting> ex;
    if (existing) ex = proposalExisting{existing->id, existing->statement};
    // Stamps the entry with the generation current at this moment. An entry built before a scope
    // change can turn stale by that alone.
    auto p = makePending(kind, op, ex, "", req, {.authorizationGeneration = generation()}, c);
    EXPECT_EQ(code(p), "");
    return *p;
  }
  base::Result<proposalRespondResult> respond(const memoryPendingProposal& p, proposalChoice answer,
                                              std::uint64_t now = kNow, std::optional<std::uint64_t> gen = {}) {
    // A new host per answer, as each request would have. Passing gen sends a generation other than
    // the entry's own, while the current one is read at the time of the call.
    scopedLearningHost host(m, base::Background(), "s", "req");
    memoryProposalRespondRequest req{.schema_version = 1, .scope_binding = "s", .proposal_id = p.proposal.proposal_id,
                                     .answer = answer,
                                     .authorization_generation = gen.value_or(p.proposal.authorization_generation)};
    return learningRespond(m, host, host.sync(), req, generation(), now, learningSyncGuard(m, host.sync(), "s"));
  }
  base::Result<proposalUndoResult> undo(std::string proposal_id, std::string write_id, std::uint64_t now = kNow) {
    scopedLearningHost host(m, base::Background(), "s", "req");
    // Takes both ids separately, so a test can pair a valid write id with a foreign proposal id.
    return learningUndo(m, host, {.schema_version = 1, .scope_binding = "s", .proposal_id = proposal_id, .write_id = write_id},
                        now, learningSyncGuard(m, host.sync(), "s"));
  }
};

// Keeps the document's order, so comparing the result also checks where an added item lands.
std::vector<std::string> keysValues(const std::vector<memoryItem>& items) {
  std::vector<std::string> out;
  for (const memoryItem& i : items) out.push_back(i.semantic_key + "=" + i.value);
  return out;
}

// One answer to one pending proposal, by answer and operation.
TEST(LearningRespond, FateByAnswerAndOperation) {
  using pc = proposalChoice;
  // Drives one answer through a fresh fixture. An empty written means no undoable write is
  // expected, which covers forgets as well as answers that change nothing.
  struct row {
    std::string name;
    std::function<memoryPendingProposal(fixture&)> setup;  // seeds the items, answers the entry
    pc answer;
    std::string want;  // status or error code
    std::vector<std::string> items;
    std::optional<writeOp> written;
  };
  // One item shared by the rows, so the ids and digests they refer to match what the loop seeds.
  const memoryItem drink = item("drink", "coffee");
  // Expected items stand in document order: an updated item keeps its place and an added one comes
  // last.
  const std::vector<row> rows = {
      {"accept of an add", [](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts")); },
       pc::kAccept, "committed", {"drink=coffee", "snack=nuts"}, writeOp::kAdd},
      {"accept of an add already in place",
       [](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("drink", "coffee")); },
       pc::kAccept, "committed", {"drink=coffee"}, std::nullopt},
      {"accept of an add whose key holds another value",
       [](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("drink", "tea")); },
       pc::kAccept, "stale", {"drink=coffee"}, std::nullopt},
      {"replace on a confirm proposal",
       [](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts")); },
       pc::kReplace, "MEMORY_LEARNING_INVALID_ANSWER", {"drink=coffee"}, std::nullopt},
      {"accept of an update",
       [&](fixture& f) {
         return f.pending(proposalKind::kConfirm, proposalOp::kUpdate, candidate("drink", "tea", signalClass::kCorrection), &drink);
       },
       pc::kAccept, "committed", {"drink=tea"}, writeOp::kUpdate},
      {"replace of a clarify update",
       [&](fixture& f) {
         // The version is pinned by hand to the seeded item, so the digest check in commitAnswer
         // runs and passes.
         auto p = f.pending(proposalKind::kClarify, proposalOp::kUpdate, candidate("drink", "tea"), &drink);
         p.expected_item_version = rsDigest(drink);
         return p;
       },
       pc::kReplace, "committed", {"drink=tea"}, writeOp::kUpdate},
      {"replace after the item changed",
       [&](fixture& f) {
         // The earlier item differs in value alone and has the same id, so the stale result comes
         // from the digest and not from a missing item.
         auto p = f.pending(proposalKind::kClarify, proposalOp::kUpdate, candidate("drink", "tea"), &drink);
         memoryItem earlier = drink;
         earlier.value = "water";
         p.expected_item_version = rsDigest(earlier);
         return p;
       },
       pc::kReplace, "stale", {"drink=coffee"}, std::nullopt},
      {"add_separate takes the first free suffix",
       [&](fixture& f) {
         // Seeds again over the loop's document. With drink_2 and drink_3 taken, the search
         // settles on drink_4.
         f.seedItems({drink, item("drink_2", "a"), item("drink_3", "b")});
         return f.pending(proposalKind::kClarify, proposalOp::kUpdate, candidate("drink", "tea"), &drink);
       },
       pc::kAddSeparate, "committed", {"drink=coffee", "drink_2=a", "drink_3=b", "drink_4=tea"}, writeOp::kAdd},
      {"accept of a forget",
       [&](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kForget, candidate("drink", "coffee"), &drink); },
       pc::kAccept, "committed", {}, std::nullopt},
      {"reject", [](fixture& f) { return f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts")); },
       pc::kReject, "discarded", {"drink=coffee"}, std::nullopt},
      {"skip",
       [&](fixture& f) { return f.pending(proposalKind::kClarify, proposalOp::kUpdate, candidate("drink", "tea"), &drink); },
       pc::kSkip, "discarded", {"drink=coffee"}, std::nullopt},
      {"keep_existing",
       [&](fixture& f) { return f.pending(proposalKind::kClarify, proposalOp::kUpdate, candidate("drink", "tea"), &drink); },
       pc::kKeepExisting, "discarded", {"drink=coffee"}, std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    // Must come before the setup, which may replace these items with its own.
    f.seedItems({drink});
    memoryPendingProposal p = r.setup(f);
    const std::string key = p.candidate.semantic_key;
    // One extra candidate shares the proposal's key under another value and one has nothing to do
    // with it. A refusal has to remove the first and spare the second.
    f.seedStore({p}, {candidate(key, "other"), candidate("unrelated", "x")});
    auto got = f.respond(p, r.answer);
    const memoryCandidateStore after = f.stored();
    if (r.want.starts_with("MEMORY_")) {
      EXPECT_EQ(code(got), r.want);
      // An error return leaves the proposal on file; there is no result to look at, so the row
      // ends here.
      EXPECT_EQ(after.pending_proposals.size(), 1u);
      continue;
    }
    ASSERT_EQ(code(got), "");
    EXPECT_EQ(got->status, r.want);
    EXPECT_EQ(keysValues(f.items()), r.items);
    EXPECT_TRUE(after.pending_proposals.empty());
    // The in-place row is the one "committed" without a write, so the status alone cannot tell.
    const bool wrote = r.want == "committed" && r.name != "accept of an add already in place";
    // The seeded document has the items object first; a write puts it last.
    EXPECT_EQ(f.objects().back().ObjectID == kItemsObjectID, wrote);
    // A generation is reported exactly where the document was rewritten, forgets included.
    EXPECT_EQ(got->committed_generation.has_value(), wrote);
    // For the forget row the two differ: it has a generation but no committed_write, as no undo is
    // prepared for it.
    ASSERT_EQ(got->committed_write.has_value(), r.written.has_value());
    if (r.written) {
      const proposalCommittedWrite& w = *got->committed_write;
      EXPECT_EQ(w.op, *r.written);
      EXPECT_EQ(w.generation, *got->committed_generation);
      // The store starts without undo records, so the one found must belong to this answer.
      ASSERT_EQ(after.undo_records.size(), 1u);
      const memoryProposalUndoRecord& u = after.undo_records[0];
      EXPECT_EQ(u.write_id, w.write_id);
      EXPECT_EQ(u.proposal_id, p.proposal.proposal_id);
      EXPECT_EQ(u.created_at_ms, kNow);
      // An update has to keep the old item to restore it, while an add is undone by removal.
      EXPECT_EQ(u.pre_image.has_value(), w.op == writeOp::kUpdate);
      auto written = std::find_if(f.items().begin(), f.items().end(), [&](const memoryItem& i) { return i.id == w.item_id; });
      const auto now_items = f.items();
      auto it = std::find_if(now_items.begin(), now_items.end(), [&](const memoryItem& i) { return i.id == w.item_id; });
      ASSERT_NE(it, now_items.end());
      // The reported version must be the digest of the item as stored, or a later undo would be
      // taken for stale.
      EXPECT_EQ(rsDigest(*it), w.version);
      (void)written;
    } else {
      EXPECT_TRUE(after.undo_records.empty());
    }
    if (r.want == "discarded") {
      ASSERT_EQ(after.suppressions.size(), 1u);
      EXPECT_EQ(after.suppressions[0].semantic_key, key);
      EXPECT_EQ(after.suppressions[0].value_digest, valueDigest(p.candidate.value));
      // That is 10,000,000 + 2,592,000,000 = 2,602,000,000.
      EXPECT_EQ(after.suppressions[0].until_ms, kNow + 2'592'000'000);
      ASSERT_EQ(after.candidates.size(), 1u);
      EXPECT_EQ(after.candidates[0].semantic_key, "unrelated");
    } else {
      // A commit or a stale answer leaves both extra candidates alone, even the one with the same
      // key.
      EXPECT_EQ(after.candidates.size(), 2u);
    }
  }
}

// Walks one fixture through the ways an answer fails to commit. The steps share the document on
// disk, so each seeds the store again before it answers.
TEST(LearningRespond, StaleEntriesAndConflicts) {
  fixture f;
  f.seedItems({item("drink", "coffee")});
  memoryPendingProposal p = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts"));
  f.seedStore({p});
  const std::string before = f.fileText();
  memoryPendingProposal unknown = p;
  // The entry is real except for its id, so the search is what fails and not the expiry or
  // generation check.
  unknown.proposal.proposal_id = newUUID();
  auto r = f.respond(unknown, proposalChoice::kAccept);
  ASSERT_EQ(code(r), "");
  EXPECT_EQ(r->status, "stale");
  EXPECT_EQ(f.fileText(), before) << "an unknown id leaves the store byte for byte";

  // Answers at exactly expires_at_ms, the first moment that is too late.
  auto late = f.respond(p, proposalChoice::kAccept, p.proposal.expires_at_ms);
  ASSERT_EQ(code(late), "");
  EXPECT_EQ(late->status, "stale");
  EXPECT_TRUE(f.stored().pending_proposals.empty()) << "answered at its expiry: removed";

  f.seedStore({p});
  // The entry itself is still current; the generation sent with the answer is one off, and that is
  // enough to drop it.
  auto moved = f.respond(p, proposalChoice::kAccept, kNow, p.proposal.authorization_generation + 1);
  ASSERT_EQ(code(moved), "");
  EXPECT_EQ(moved->status, "stale");
  EXPECT_TRUE(f.stored().pending_proposals.empty());

  // Another writer stores between the load and the store: the memory write stays, the
  // candidate store is refused with its code.
  f.seedStore({p});
  f.beforeStore = [&] {
    f.beforeStore = nullptr;
    memoryCandidateStore other = f.stored();
    // The extra candidate changes the stored document, so the revision the answer loaded no longer
    // matches when its own store is compared.
    other.candidates.push_back(candidate("racer", "x"));
    auto doc = loadLocalCandidates(f.candidates);
    ASSERT_EQ(code(storeLocalCandidates(f.candidates, doc->revision, other)), "");
  };
  EXPECT_EQ(code(f.respond(p, proposalChoice::kAccept)), "MEMORY_LEARNING_REVISION_CONFLICT");
  // The memory write came first and is not rolled back by the refused store.
  EXPECT_EQ(keysValues(f.items()), (std::vector<std::string>{"drink=coffee", "snack=nuts"}));
  // Still on file, as the removal was part of the store that was refused.
  EXPECT_EQ(f.stored().pending_proposals.size(), 1u);
  // Answered again, the add is found in place.
  auto again = f.respond(p, proposalChoice::kAccept);
  ASSERT_EQ(code(again), "");
  EXPECT_EQ(again->status, "committed");
  // The reply has no write id, because the second answer wrote nothing; the add it confirms cannot
  // be undone through it.
  EXPECT_FALSE(again->committed_write);

  // With memory off the answer only drops the proposal.
  f.seedStore({p});
  // Turning the peer off sends the answer down dropProposal, ahead of the expiry and generation
  // checks.
  f.peer.enabled = false;
  auto off = f.respond(p, proposalChoice::kAccept);
  ASSERT_EQ(code(off), "");
  EXPECT_EQ(off->status, "stale");
  EXPECT_TRUE(f.stored().pending_proposals.empty());
  f.peer.enabled = true;

  // A change of the scope under way refuses the write and keeps the proposal.
  f.seedStore({p});
  auto gov = f.m.govFor("");
  // Leaves a change open on the scope, so the governed write that follows is the step that
  // refuses.
  ASSERT_TRUE(gov->beginChangeDirect(base::Background(), "s", gov->currentGeneration("s"), std::nullopt));
  // Built after the change began, so it carries the generation now current. An older entry could
  // be found stale first and the write would not be tried.
  memoryPendingProposal fresh = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("lunch", "soup"));
  f.seedStore({fresh});
  EXPECT_EQ(code(f.respond(fresh, proposalChoice::kAccept)), "MEMORY_CHANGE_IN_PROGRESS");
  // A refusal by the write is an error and not a stale verdict, so the owner can answer again
  // later.
  EXPECT_EQ(f.stored().pending_proposals.size(), 1u);

  // Called directly because the fixture's respond sends schema version 1. The request fails
  // validation first, so the generation and the unknown id are not looked at.
  memoryProposalRespondRequest bad{.schema_version = 2, .scope_binding = "s", .proposal_id = newUUID()};
  scopedLearningHost host(f.m, base::Background(), "s", "req");
  EXPECT_EQ(code(learningRespond(f.m, host, host.sync(), bad, 0, kNow, learningSyncGuard(f.m, host.sync(), "s"))),
            "MEMORY_LEARNING_PROTOCOL_MISMATCH");
}

// Two owners' answers at once: the governor orders them and neither is lost.
TEST(LearningRespond, ConcurrentAnswersLoseNothing) {
  fixture f;
  // An empty items object, so what is found at the end comes from the two answers.
  f.seedItems({});
  memoryPendingProposal a = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts"));
  memoryPendingProposal b = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("lunch", "soup"));
  f.seedStore({a, b});
  // Each thread fills its own string and they are read after the joins, so they need no lock.
  std::string ra, rb;
  std::thread ta([&] { ra = code(f.respond(a, proposalChoice::kAccept)); });
  std::thread tb([&] { rb = code(f.respond(b, proposalChoice::kAccept)); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, "");
  EXPECT_EQ(rb, "");
  auto kv = keysValues(f.items());
  // Either answer may get the governor first, which changes the order of the items but not the
  // set.
  std::sort(kv.begin(), kv.end());
  EXPECT_EQ(kv, (std::vector<std::string>{"lunch=soup", "snack=nuts"}));
  EXPECT_TRUE(f.stored().pending_proposals.empty());
  // Both records must be there: the second answer has to load the document the first one stored,
  // or its store would conflict or drop a record.
  EXPECT_EQ(f.stored().undo_records.size(), 2u);
}

TEST(LearningUndo, FatesOfAnUndo) {
  fixture f;
  memoryItem drink = item("drink", "coffee");
  // Lower than the candidate's 0.9, so the update raises it and the undo has to bring back more
  // than the value.
  drink.confidence = 0.25;
  f.seedItems({drink});
  memoryPendingProposal add = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("snack", "nuts"));
  memoryPendingProposal upd =
      f.pending(proposalKind::kConfirm, proposalOp::kUpdate, candidate("drink", "tea", signalClass::kCorrection), &drink);
  // Both proposals sit in one store, so the first answer must leave the second on file.
  f.seedStore({add, upd});
  auto added = f.respond(add, proposalChoice::kAccept);
  auto updated = f.respond(upd, proposalChoice::kAccept);
  ASSERT_EQ(code(added), "");
  ASSERT_EQ(code(updated), "");
  ASSERT_TRUE(added->committed_write && updated->committed_write);
  const std::string add_write = added->committed_write->write_id;
  const std::string upd_write = updated->committed_write->write_id;
  EXPECT_EQ(keysValues(f.items()), (std::vector<std::string>{"drink=tea", "snack=nuts"}));

  // Folds the status and the error code into one string, so a failed call shows its code in the
  // comparison.
  auto status = [](const base::Result<proposalUndoResult>& r) { return r ? r->status : codeOf(r.error()); };
  EXPECT_EQ(status(f.undo(newUUID(), add_write)), "not_found") << "the write id with another proposal id";
  auto undone = f.undo(upd.proposal.proposal_id, upd_write);
  EXPECT_EQ(status(undone), "undone");
  EXPECT_TRUE(undone->committed_generation);
  // The added snack stays: undoing the update touches one item and leaves the other write in
  // force.
  ASSERT_EQ(f.items().size(), 2u);
  EXPECT_TRUE(rsSame(f.items()[0], drink)) << "the pre-image comes back whole";
  // The record went with the successful undo, so the same request finds nothing the second time.
  EXPECT_EQ(status(f.undo(upd.proposal.proposal_id, upd_write)), "not_found");

  // Undo of an add after the item was edited is stale and keeps the record.
  memoryPendingProposal edit =
      f.pending(proposalKind::kConfirm, proposalOp::kUpdate, candidate("snack", "chips", signalClass::kCorrection), &f.items()[1]);
  // Seeding wipes the undo records as well, which is why the add's record is filed again in the
  // next block.
  f.seedStore({edit}, {});
  {
    memoryCandidateStore s = f.stored();
    s.undo_records = {};
    // Rebuilt from the reply to the accept, so its version is the digest of the snack as first
    // added.
    insertUndoRecord(s, {.write_id = add_write, .proposal_id = add.proposal.proposal_id, .item_id = added->committed_write->item_id,
                         .version = added->committed_write->version, .op = writeOp::kAdd,
                         .generation = added->committed_write->generation, .created_at_ms = kNow});
    auto doc = loadLocalCandidates(f.candidates);
    ASSERT_EQ(code(storeLocalCandidates(f.candidates, doc->revision, s)), "");
  }
  ASSERT_EQ(code(f.respond(edit, proposalChoice::kAccept)), "");
  // Accepting the edit changed the snack's digest, so the add's recorded version no longer fits
  // and the edited item is not removed.
  EXPECT_EQ(status(f.undo(add.proposal.proposal_id, add_write)), "stale");
  // The add's record, kept by the stale undo, and the one the edit has just filed.
  EXPECT_EQ(f.stored().undo_records.size(), 2u);
  // Seven days after the write the record is gone, and the store is written without it.
  EXPECT_EQ(status(f.undo(add.proposal.proposal_id, add_write, kNow + 604'800'000)), "not_found");
  // Both were created at kNow, so both expire together; the undo saves the store even though it
  // found no match.
  EXPECT_TRUE(f.stored().undo_records.empty());

  // The build step by itself: an update record whose pre-image is not the item's cannot be undone.
  memoryItem snack = f.items()[1];
  // Taken from the document on disk, with a made-up generation, as undoPlan looks at the objects
  // alone.
  SyncSnapshot snap{.SchemaVersion = 1, .Generation = 9, .Initialized = true, .Objects = f.objects()};
  // The version matches the item, so the plan gets past the stale check and fails on the absent
  // pre-image.
  memoryProposalUndoRecord broken{.write_id = newUUID(), .proposal_id = newUUID(), .item_id = snack.id,
                                  .version = rsDigest(snack), .op = writeOp::kUpdate, .generation = 1, .created_at_ms = kNow};
  // Lets any snapshot pass, leaving the record as the one thing that can stop the plan.
  auto pass = [](const SyncSnapshot&) -> base::Status { return {}; };
  auto plan = undoPlan(snap, broken, pass);
  ASSERT_EQ(code(plan), "");
  EXPECT_EQ(plan->fate, commitFate::kUndoImpossible);
  EXPECT_FALSE(plan->plan);
}

// Checks the filing rules on a store in memory. The records are bare, as nothing here validates or
// saves them.
TEST(LearningUndo, FilingUndoRecords) {
  memoryCandidateStore s;
  auto rec = [](std::string id, std::uint64_t at) {
    return memoryProposalUndoRecord{.write_id = std::move(id), .proposal_id = "p", .item_id = "i", .version = "v",
                                    .op = writeOp::kAdd, .generation = 1, .created_at_ms = at};
  };
  // Files w10 to w41. The first two share time 1000 and the rest run from 1002 to 1031, so the
  // oldest place is a tie.
  for (int n = 0; n < 32; ++n) insertUndoRecord(s, rec("w" + std::to_string(10 + n), 1000 + (n < 2 ? 0 : n)));
  // The thirty-third record, so one has to give way.
  insertUndoRecord(s, rec("w99", 2000));
  ASSERT_EQ(s.undo_records.size(), 32u);
  EXPECT_EQ(s.undo_records[0].write_id, "w11") << "of the two oldest, the smaller write id went";
  // This id is on file already. The new record takes the place of the old one, so the count stays
  // at 32.
  insertUndoRecord(s, rec("w20", 3000));
  EXPECT_EQ(s.undo_records.back().write_id, "w20");
  EXPECT_EQ(s.undo_records.back().created_at_ms, 3000u);
  EXPECT_EQ(s.undo_records.size(), 32u);
  // Its time is 604,801,003, which puts the limit at 1003. The records at 1000, 1002 and 1003 go,
  // 29 stay, and the new one makes 30.
  insertUndoRecord(s, rec("late", 1003 + 604'800'000));
  ASSERT_EQ(s.undo_records.size(), 30u) << "records a week older than the new one go";
  EXPECT_EQ(s.undo_records.back().write_id, "late");
}

// Covers listing order, listing under a held governor, the purge limits, publishing, and the
// choice of a separate key.
TEST(LearningProposals, ListingPurgeAndPublishing) {
  fixture f;
  f.seedItems({});
  memoryPendingProposal a = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("a", "1"));
  memoryPendingProposal b = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("b", "2"));
  memoryPendingProposal c = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("c", "3"));
  memoryPendingProposal old = f.pending(proposalKind::kConfirm, proposalOp::kAdd, candidate("d", "4"));
  auto created = [](memoryPendingProposal& p, std::uint64_t at) {
    // Moves both times together, so an entry still lives exactly kProposalTTLMS.
    p.proposal.created_at_ms = at;
    p.proposal.expires_at_ms = at + kProposalTTLMS;
  };
  created(a, 50);
  created(b, 50);
  // Gives b the smaller id. It is stored after a at the same creation time, so b listed first can
  // come from the id alone.
  if (b.proposal.proposal_id > a.proposal.proposal_id) std::swap(a.proposal.proposal_id, b.proposal.proposal_id);
  created(c, 40);
  created(old, 10);
  const std::uint64_t at = 10 + kProposalTTLMS;  // old expires now
  // Stored out of order, with the expired entry in the middle, so the listing has to sort and
  // filter.
  f.seedStore({a, b, old, c});
  scopedLearningHost host(f.m, base::Background(), "s", "req");
  auto listed = learningListProposals(f.m, host, at);
  ASSERT_EQ(code(listed), "");
  // The entry that expires at this very moment is left out, so three of the four remain.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].item.semantic_key, "c");
  EXPECT_EQ((*listed)[1].proposal_id, b.proposal.proposal_id);
  EXPECT_EQ((*listed)[2].proposal_id, a.proposal.proposal_id);
  EXPECT_EQ(f.stored().pending_proposals.size(), 4u) << "listing keeps expired entries";

  // Listing gives up with its caller instead of waiting behind a capture.
  auto held = f.m.acquireGovernor(host);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // A second host whose context can be cancelled, while the first one holds the governor for the
  // whole wait.
  scopedLearningHost waiting(f.m, ctx, "s", "req2");
  std::thread stop([&] { cancel(); });
  // The governor is still held at this point, so the call can return just because its context
  // ended.
  EXPECT_EQ(code(learningListProposals(f.m, waiting, at)), "MEMORY_LEARNING_CANCELLED");
  stop.join();
  (*held)();

  memoryCandidateStore s = f.stored();
  // One suppression ends at this moment and one a millisecond later; the first counts as lapsed.
  s.suppressions = {{"k", "d", at}, {"k2", "d", at + 1}};
  // The first is exactly 604,800,000 ms old and goes, the second is one millisecond younger and
  // stays.
  s.undo_records = {{.write_id = "w1", .created_at_ms = at - 604'800'000}, {.write_id = "w2", .created_at_ms = at - 604'799'999}};
  purgeProposalState(s, at);
  EXPECT_EQ(s.suppressions.size(), 1u);
  EXPECT_EQ(s.pending_proposals.size(), 3u);
  ASSERT_EQ(s.undo_records.size(), 1u);
  EXPECT_EQ(s.undo_records[0].write_id, "w2");

  const std::vector<memoryItem> items = {item("x", "1")};
  SyncSnapshot snap{.SchemaVersion = 1, .Generation = 1, .Initialized = true,
                    .Objects = {*buildItemsObject(items), {"notes", "n"}}};
  EXPECT_FALSE(*publishItems(snap, items)) << "the same items publish nothing";
  // Emptying a list that has items is a change, so this must give a plan, unlike the empty
  // snapshot below.
  auto plan = publishItems(snap, {});
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ((*plan)->Objects.back().ObjectID, kItemsObjectID);
  EXPECT_EQ((*plan)->Objects.front().ObjectID, "notes");
  EXPECT_FALSE(*publishItems({}, {})) << "no items object and no items";
  // The copies also share one id and key, yet the code reported is the one for size.
  EXPECT_EQ(code(publishItems(snap, std::vector<memoryItem>(65, item("y", "1")))), "MEMORY_LEARNING_TOO_LARGE");
  SyncSnapshot old_layout = snap;
  // The same items published nothing a moment ago, so the extra object from the older layout is
  // what brings the error.
  old_layout.Objects.push_back({"personal-memory:user.md", "x"});
  EXPECT_EQ(code(publishItems(old_layout, items)), "MEMORY_LEARNING_MIGRATION_REQUIRED");

  std::vector<memoryItem> taken;
  for (int n = 2; n <= 3; ++n) taken.push_back(item("k_" + std::to_string(n), "v"));
  // The suffixes 2 and 3 are taken, so the search stops at 4.
  EXPECT_EQ(separateKey(taken, "k"), "k_4");
  // A base already 128 characters long loses two of them to make room for the suffix, and the key
  // is 128 long again.
  EXPECT_EQ(separateKey({}, std::string(128, 'a')), std::string(126, 'a') + "_2");
}

}  // namespace
}  // namespace molvek::memory
