/*
 * Exercises controlled memory changes end to end against a local store in a temp directory, from
 * parsing a reference to the rewritten items. A fixture seeds two items and answers confirmations
 * from inside the broker's event callback, so a whole change runs within one call. Requests enter
 * at three depths: straight into planning, through a context backend's ApplyManage, and through a
 * run coordinator's search, read and manage. A run has to be registered as active under the
 * request's run id before a change on its behalf can commit. After a commit, references built from
 * the old item text are stale, and the tests rely on that.
 */
#include "internal/memory/governance/controlled_change.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/memory/context/context_backend.h"
#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/context_record.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

constexpr std::string_view kScope = "scope-a";

// The statement is escaped once and used for both value and statement, so a newline in it stays
// valid JSON. extra is pasted in just before the closing brace and must therefore bring its own
// leading comma.
std::string itemJSON(std::string_view id, std::string_view statement, std::string_view extra = "") {
  std::string out = R"({"id":")" + std::string(id) + R"(","lineage_id":"l-)" + std::string(id) +
                    R"(","semantic_key":"key-)" + std::string(id) + R"(","kind":"preference","value":)";
  std::string quoted;
  writeJSString(quoted, statement);
  return out + quoted + R"(,"statement":)" + quoted +
         R"(,"confidence":0.9,"observed_at_ms":1,"updated_at_ms":2)" + std::string(extra) + "}";
}

// Both results are dereferenced unchecked, so pass nothing but item JSON that caParseItem accepts.
caItem parsed(const std::string& json) { return *caParseItem(*jsParse(json)); }

std::string refOf(const caItem& item) {
  return caItemReference(item.objectID(), 1, static_cast<std::int64_t>(item.lineCount()), item.version());
}

// A local manager over a temp root holding two items, with a broker that answers every
// confirmation as `answer` says and records what it was shown.
struct Fixture {
  // Declared before the manager and so destroyed after it: the directory outlives the manager that
  // stores into it.
  testutil::TempDir dir;
  Manager m;
  // Read when a confirmation arrives, not when the broker is built, so a test can change it
  // between two requests.
  std::string answer = "confirm";
  std::vector<std::string> shown;
  std::shared_ptr<ConfirmBroker> broker;
  std::string first = itemJSON("a", "Prefers dark mode\nWhy: eyes");
  std::string second = itemJSON("b", "Uses vim daily");

  // The broker's callback captures this, so a Fixture must stay where it was constructed. The
  // local directory is configured first because store() at the end needs the manager to have a
  // store for the scope.
  Fixture() {
    EXPECT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), kScope));
    broker = std::make_shared<ConfirmBroker>(ConfirmBrokerOptions{
        .publishEvent =
            [this](std::string_view event, const base::RawJSON& data) -> base::Status {
              // Events other than a confirmation request are accepted without an answer and are
              // not recorded, so the size of shown equals the number of times the user was asked.
              if (event != "memory.change.request") return {};
              shown.push_back(data.str());
              // The answer must carry the request_id from the event itself. It is given before the
              // publish call returns, so no second thread is needed to confirm.
              const jsValue event_data = *jsParse(data.view());
              (void)ConfirmBroker::Respond(broker.get(), {}, std::string(*jsStr(event_data, "request_id")), answer);
              return {};
            },
        .currentScope = [] { return std::string(kScope); }});
    Manager::ConfigureLocalRuntime(&m, LocalRuntimeOptions{.ConfirmBroker = broker});
    store({first, second});
  }

  // Replaces the stored objects with a single items object holding exactly these items. The loaded
  // LocalRevision is passed back with the write and the Sync part is carried over. Governance is
  // left empty, so a marker found later was written by the change under test. The ASSERT leaves
  // just this function; the calling test goes on.
  void store(const std::vector<std::string>& items) {
    auto local = m.localStore(kScope);
    auto state = (*local)->LoadLocal();
    std::string content = R"({"schema_version":1,"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) content += (i ? "," : "") + items[i];
    content += "]}";
    SyncLocalUpdate next{.Objects = {{std::string(kItemsObjectID), content}}, .Governance = {}, .Sync = state->Sync};
    ASSERT_TRUE((*local)->StoreLocal(state->LocalRevision, next, false));
  }

  // Loads the state afresh on each call, so it shows what was really stored. No items object gives
  // an empty list.
  std::vector<jsObj> items() {
    auto state = (*m.localStore(kScope))->LoadLocal();
    for (const auto& o : state->Objects) {
      if (o.ObjectID == kItemsObjectID) return *parseRawItemsObject(&o.Content);
    }
    return {};
  }

  // Wraps one change in the changes array. The run id defaults to run-1, which the tests register
  // as the origin run when the change is meant to go through.
  jsObj request(std::string_view operation, jsObj change, std::string_view run = "run-1") {
    jsObj r;
    r.append("session_id", "sess-1");
    r.append("run_id", std::string(run));
    r.append("operation", std::string(operation));
    r.append("changes", jsValue(jsArray{jsValue(std::move(change))}));
    return r;
  }

  // The reference is computed from the given text, not from the store, so passing an item's
  // earlier text yields a stale reference. With neither replacement nor remove, a forget takes the
  // whole item.
  jsObj change(const std::string& itemText, std::optional<std::string> replacement,
               std::optional<std::string> remove) {
    jsObj c;
    c.append("ref", refOf(parsed(itemText)));
    if (replacement) c.append("replacement", *replacement);
    if (remove) c.append("remove", *remove);
    return c;
  }

  // The backend's own scope is "ctx", while the items changed are those of the manager's active
  // memory scope, scope-a.
  base::Result<jsValue> apply(jsObj req) {
    auto backend = NewContextBackendWithOptions(m, base::Background(), "ctx", true, std::nullopt, "req", {});
    return (*backend)->ApplyManage(base::Background(), std::move(req));
  }
};

// The request comes from run-1, so run-2 is the one that must be cancelled, exactly once, while
// run-1 keeps going.
TEST(ControlledChange, InlineForgetCommitsCleansUpAndResetsOtherRuns) {
  Fixture f;
  int otherCancelled = 0, originCancelled = 0;
  auto origin = f.m.RegisterActiveRun(kScope, "run-1", [&] { ++originCancelled; });
  auto other = f.m.RegisterActiveRun(kScope, "run-2", [&] { ++otherCancelled; });
  ASSERT_TRUE(origin && other);
  // A context file of the run's scope is derived state: the clean-up removes it.
  f.dir.WriteFile(".molvek/context/runs/x.json", "{}");

  // The removed text includes the trailing space: "Uses vim daily" without "vim " is "Uses daily",
  // with no double space left behind.
  auto got = f.apply(f.request("forget", f.change(f.second, std::nullopt, "vim ")));
  ASSERT_TRUE(got) << got.error().Message();
  const jsObj& receipt = got->asObject();
  EXPECT_EQ(receipt.keys, (std::vector<std::string>{"status", "operationId", "contextReset"}));
  EXPECT_EQ(receipt.get("status")->asString(), "committed");
  EXPECT_TRUE(validUUID(receipt.get("operationId")->asString()));
  EXPECT_TRUE(receipt.get("contextReset")->asBool());
  EXPECT_EQ(otherCancelled, 1);
  EXPECT_EQ(originCancelled, 0);
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_NE(f.shown[0].find(R"("operation":"forget")"), std::string::npos) << f.shown[0];
  // The preview shows the full text before and after, not just the removed fragment.
  EXPECT_NE(f.shown[0].find(R"("before":"Uses vim daily","after":"Uses daily")"), std::string::npos) << f.shown[0];

  auto items = f.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].get("statement")->asString(), "Uses daily");
  // value repeats the statement in these items, so the forgotten text has to leave both fields;
  // checking the statement alone would miss a copy left in value.
  EXPECT_EQ(items[1].get("value")->asString(), "Uses daily");
  // Compares the serialized item with its seed text, so an untouched item must keep its key order
  // and timestamps too.
  EXPECT_EQ(jsText(jsValue(items[0])), f.first);
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join(".molvek/context")));
  auto state = (*f.m.localStore(kScope))->LoadLocal();
  ASSERT_TRUE(state->Governance);
  // The operation id handed to the caller is the same id that the stored marker carries as its
  // control id.
  EXPECT_EQ(state->Governance->ControlID, receipt.get("operationId")->asString());
  EXPECT_FALSE(state->Governance->CleanupPending);
  // The origin run carries on under the generation the change ended with.
  EXPECT_EQ(f.m.govFor("")->runGeneration(kScope, "run-1"), f.m.govFor("")->currentGeneration(kScope));

  // The reference read before the change is stale now.
  auto stale = f.apply(f.request("forget", f.change(f.second, std::nullopt, std::nullopt)));
  EXPECT_EQ(stale.error().Message(), "MEMORY_STALE_REFERENCE");
}

// One request per row, each on a fresh fixture, so a row never sees the items or runs of another.
TEST(ControlledChange, InlineOutcomes) {
  struct Row {
    std::string name;
    std::string answer;
    std::string operation;
    // When false, run-9 is registered instead: some run is active, but not the one that makes the
    // request.
    bool registered;
    std::optional<std::string> replacement, remove;
    std::string want;  // the error code, or the receipt's status
  };
  // The ambiguous row removes "e", which occurs five times in "Prefers dark mode\nWhy: eyes", so
  // there is no single place to cut. The clear row is refused even though its change is well
  // formed.
  const Row rows[] = {
      {"correct", "confirm", "correct", true, "Prefers light mode", std::nullopt, "committed"},
      {"declined", "cancel", "correct", true, "Prefers light mode", std::nullopt, "cancelled"},
      {"forget whole", "confirm", "forget", true, std::nullopt, std::nullopt, "committed"},
      {"unregistered run", "confirm", "forget", false, std::nullopt, std::nullopt, "MEMORY_ORIGIN_RUN_NOT_ACTIVE"},
      {"correct without text", "confirm", "correct", true, std::nullopt, std::nullopt, "MEMORY_INVALID_REPLACEMENT"},
      {"ambiguous removal", "confirm", "forget", true, std::nullopt, "e", "MEMORY_AMBIGUOUS_REMOVAL"},
      {"clear is not inline", "confirm", "clear", true, std::nullopt, std::nullopt,
       "CONTEXT_GOVERNANCE_INVALID_PROPOSAL"},
  };
  for (const Row& r : rows) {
    Fixture f;
    f.answer = r.answer;
    auto reg = f.m.RegisterActiveRun(kScope, r.registered ? "run-1" : "run-9", [] {});
    const auto before = f.items();
    auto got = f.apply(f.request(r.operation, f.change(f.first, r.replacement, r.remove)));
    // A declined change is a successful result with its own status, not an error.
    if (r.want == "committed" || r.want == "cancelled") {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Message();
      EXPECT_EQ(got->asObject().get("status")->asString(), r.want) << r.name;
    } else {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().Message(), r.want) << r.name;
    }
    const auto after = f.items();
    if (r.want != "committed") {
      EXPECT_EQ(jsText(jsValue(jsArray(after.begin(), after.end()))),
                jsText(jsValue(jsArray(before.begin(), before.end()))))
          << r.name << ": nothing changes";
    } else if (r.operation == "forget") {
      ASSERT_EQ(after.size(), 1u) << r.name;  // the whole item went
    } else {
      // The replacement stands in for both lines of the old statement, and the corrected item
      // keeps its place at index 0.
      EXPECT_EQ(after[0].get("statement")->asString(), "Prefers light mode") << r.name;
    }
    if (r.want == "cancelled") {
      EXPECT_EQ(jsText(*got), R"({"status":"cancelled"})");
    }
  }
}

TEST(ControlledChange, MalformedInlineRequestsAndMissingBroker) {
  Fixture f;
  // In order: no session_id, a numeric run_id, changes as an object, an empty ref, and a change
  // that is a string. All of them get the same proposal error.
  const char* bad[] = {
      R"({"run_id":"r","operation":"forget","changes":[]})",
      R"({"session_id":"s","run_id":5,"operation":"forget","changes":[]})",
      R"({"session_id":"s","run_id":"r","operation":"forget","changes":{}})",
      R"({"session_id":"s","run_id":"r","operation":"forget","changes":[{"ref":""}]})",
      R"({"session_id":"s","run_id":"r","operation":"forget","changes":["x"]})",
  };
  for (const char* text : bad) {
    auto got = f.apply(jsParse(text)->asObject());
    EXPECT_EQ(got.error().Message(), "CONTEXT_GOVERNANCE_INVALID_PROPOSAL") << text;
  }
  // An empty list has the right shape, so it passes the proposal check and fails later with a
  // different code. Run "r" is not registered either, yet the error is about the changes, so those
  // are checked before the origin run.
  auto noChanges = f.apply(jsParse(R"({"session_id":"s","run_id":"r","operation":"forget","changes":[]})")->asObject());
  EXPECT_EQ(noChanges.error().Message(), "MEMORY_INVALID_CHANGES");
  auto wrongScope = applyInlineContextManage(f.m, base::Background(), "scope-b",
                                             f.request("forget", f.change(f.first, std::nullopt, std::nullopt)));
  EXPECT_EQ(wrongScope.error().Message(), "MEMORY_SCOPE_CHANGED");
  // This manager has neither a local directory nor a confirmation broker configured.
  Manager bare;
  EXPECT_EQ(applyInlineContextManage(bare, base::Background(), "s",
                                     f.request("forget", f.change(f.first, std::nullopt, std::nullopt)))
                .error()
                .Message(),
            "CONTEXT_HOST_UNAVAILABLE");
}

TEST(ControlledChange, ReferencesAndPlanning) {
  // 64 lowercase hex digits, the form a version must have; the rows below show that uppercase
  // letters or a 65th digit are refused.
  const std::string v(64, 'a');
  struct Row {
    std::string ref;
    bool ok;
  };
  // The limits sit side by side: L1-L100 is 100 lines and passes, L1-L101 is one too many.
  // L4294967296 is 2^32, which would wrap to 0 in the 32-bit lineEnd, so it must be refused rather
  // than truncated.
  const Row rows[] = {
      {"memory://item/personal-memory%3Aitem%3Aa#L1-L2@" + v, true},
      {"memory://item/personal-memory:item:a+b#L1-L1@" + v, true},
      {"memory://item/personal-memory:item:#L1-L1@" + v, false},
      {"memory://item/other:a#L1-L1@" + v, false},
      {"memory://item/personal-memory:item:a%2#L1-L1@" + v, false},
      {"memory://item/personal-memory:item:a#L0-L1@" + v, false},
      {"memory://item/personal-memory:item:a#L2-L1@" + v, false},
      {"memory://item/personal-memory:item:a#L1-L100@" + v, true},
      {"memory://item/personal-memory:item:a#L1-L101@" + v, false},
      {"memory://item/personal-memory:item:a#L1-L4294967296@" + v, false},
      {"memory://item/personal-memory:item:a#L1-L1@" + std::string(64, 'A'), false},
      {"memory://item/personal-memory:item:a#L1-L1@" + v + "0", false},
      {"memory://item/personal-memory:item:a#L1-L1", false},
      {"memory://item/personal-memory:item:a/../x#L1-L1@" + v, true},  // an id, never a path
  };
  for (const Row& r : rows) EXPECT_EQ(parseMemoryItemReference(r.ref).has_value(), r.ok) << r.ref;
  EXPECT_EQ(parseMemoryItemReference(rows[0].ref)->objectID, "personal-memory:item:a");
  // A plus sign in the id stays a plus; only percent escapes are decoded, as in the row before it.
  EXPECT_EQ(parseMemoryItemReference(rows[1].ref)->objectID, "personal-memory:item:a+b");

  Fixture f;
  auto state = (*f.m.localStore(kScope))->LoadLocal();
  const caItem item = parsed(f.first);
  // Plans at time 10 and captures state by reference, so after state is reloaded further down the
  // same lambda plans against the new items.
  auto plan = [&](std::string ref) {
    return planControlledChangeDirect(f.m, kScope, *state, "forget", {{.Ref = std::move(ref)}}, 10);
  };
  EXPECT_TRUE(plan(refOf(item)));
  EXPECT_EQ(plan(caItemReference(item.objectID(), 1, 1, item.version())).error().Message(),
            "MEMORY_OVERLAPPING_CHANGES");
  // Here the range fits the item but the version does not, so the result is stale.
  EXPECT_EQ(plan(caItemReference(item.objectID(), 1, 2, v)).error().Message(), "MEMORY_STALE_REFERENCE");
  auto twice =
      planControlledChangeDirect(f.m, kScope, *state, "forget", {{.Ref = refOf(item)}, {.Ref = refOf(item)}}, 10);
  EXPECT_EQ(twice.error().Message(), "MEMORY_OVERLAPPING_CHANGES");
  // A clear takes no changes, so naming an item with it is an error.
  EXPECT_EQ(planControlledChangeDirect(f.m, kScope, *state, "clear", {{.Ref = refOf(item)}}, 10).error().Message(),
            "MEMORY_INVALID_CHANGES");
  EXPECT_EQ(planControlledChangeDirect(f.m, kScope, *state, "merge", {}, 10).error().Message(),
            "MEMORY_INVALID_CONTROL");

  // An expired state item cannot be referenced.
  std::string staleState = itemJSON("s", "Is travelling", R"(,"stale_after_ms":5)");
  // The first "preference" in the text is the value of kind, since the keys before it do not
  // contain the word; 10 is its length.
  staleState.replace(staleState.find("preference"), 10, "state");
  f.store({staleState});
  state = (*f.m.localStore(kScope))->LoadLocal();
  // The plan runs at time 10, past the item's stale_after_ms of 5, so even its exact current
  // reference is refused.
  EXPECT_EQ(plan(refOf(parsed(staleState))).error().Message(), "MEMORY_STALE_REFERENCE");

  // Forgetting the only item leaves an items object with an empty list.
  auto clearOne = planControlledChangeDirect(f.m, kScope, *state, "forget", {{.Ref = refOf(parsed(staleState))}}, 1);
  ASSERT_TRUE(clearOne);
  // Works on the state passed in and returns the new objects; the result is inspected here without
  // being stored.
  auto governed = applyGovernedItemMutations(*state, clearOne->Mutations, 1);
  ASSERT_TRUE(governed);
  EXPECT_EQ(governed->objects[0].Content, R"({"schema_version":1,"items":[]})");
  EXPECT_EQ(governed->semanticKeys, std::vector<std::string>{"key-s"});
}

// The model's correction through a run's coordinator, over the real local store and broker.
TEST(ControlledChange, CoordinatorManageCommitsThroughTheLocalStore) {
  Fixture f;
  // Passes the fixture's broker again along with the memory switch, so f.answer and f.shown keep
  // working for the changes below.
  Manager::ConfigureLocalRuntime(
      &f.m, LocalRuntimeOptions{.ConfirmBroker = f.broker, .MemoryEnabled = [](std::string_view s) { return s == kScope; }});
  auto backend = NewContextBackendWithOptions(f.m, base::Background(), "ctx", true, std::nullopt, "req", {});
  ASSERT_TRUE(backend) << backend.error().Message();
  SystemContextClock clock;
  auto c = std::move(*NewContextCoordinator({.ScopeBinding = "ctx", .SessionID = "sess-1"}, *backend, clock));
  // The coordinator supplies the run id, so the run can be registered only once the coordinator
  // exists. Without this the change would fail with MEMORY_ORIGIN_RUN_NOT_ACTIVE.
  auto active = f.m.RegisterActiveRun(kScope, c->RunID(), [] {});
  ASSERT_TRUE(active);
  // Finds an item in a search or read answer by resolving its reference through the coordinator
  // and comparing object ids. Returns an empty string when the item is not among the answers.
  auto refOfItem = [&](const std::string& answer, std::string_view id) {
    const jsValue parsedAnswer = *jsParse(answer);
    for (const jsValue& i : parsedAnswer.asObject().get("items")->asArray()) {
      const std::string ref(*jsStr(i, "reference"));
      if (c->resolveReference(ref)->objectID == "personal-memory:item:" + std::string(id)) return ref;
    }
    return std::string();
  };
  auto hits = c->Search(base::Background(), "vim", std::nullopt, 6, {});
  ASSERT_TRUE(hits) << hits.error().message;
  const std::string found = refOfItem(*hits, "b");
  ASSERT_FALSE(found.empty()) << *hits;
  auto body = c->Read(base::Background(), found, std::nullopt, 6000);
  ASSERT_TRUE(body) << body.error().message;
  const std::string read = refOfItem(*body, "b");
  // text picks the fragment and replacement takes its place, so "Uses vim daily" becomes "Uses
  // emacs daily" instead of being replaced whole.
  auto params = [](std::string_view ref, std::string_view op) {
    jsObj p;
    p.append("operation", op);
    p.append("ref", ref);
    p.append("text", "vim");
    p.append("replacement", "emacs");
    return p;
  };

  // Any refusal counts as a cancellation: "reject" here ends the same way as "cancel" in the
  // outcome table.
  f.answer = "reject";
  ManageResult no = c->Manage(base::Background(), params(read, "update"));
  EXPECT_FALSE(no.IsError);
  EXPECT_EQ(no.Text, R"({"kind":"context_governance_receipt","status":"cancelled"})");
  EXPECT_EQ(jsText(jsValue(f.items()[1])), f.second);

  f.answer = "confirm";
  ManageResult yes = c->Manage(base::Background(), params(read, "update"));
  ASSERT_FALSE(yes.IsError) << yes.Text;
  const jsValue receipt = *jsParse(yes.Text);
  EXPECT_EQ(*jsStr(receipt, "status"), "committed");
  // The receipt names the operation as the caller did, "update", although the controlled change
  // knows it as a correction.
  EXPECT_EQ(*jsStr(receipt, "operation"), "update");
  EXPECT_TRUE(receipt.asObject().get("contextReset")->asBool());
  EXPECT_EQ(f.items()[1].get("statement")->asString(), "Uses emacs daily");
  EXPECT_EQ(jsText(jsValue(f.items()[0])), f.first);
  // The record the run read is stale now.
  EXPECT_NE(c->Manage(base::Background(), params(read, "forget")).Text.find("MEMORY_STALE_REFERENCE"),
            std::string::npos);

  // The store now serves another scope: the run changes nothing there.
  testutil::TempDir other;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&f.m, other.Path(), "scope-b"));
  EXPECT_NE(c->Manage(base::Background(), params(read, "forget")).Text.find("CONTEXT_GOVERNANCE_NOT_COMPLETED"),
            std::string::npos);
  // Two confirmations were shown, the rejected and the accepted one. The stale forget and the one
  // after the scope switch failed before the user was asked.
  EXPECT_EQ(f.shown.size(), 2u);
}

}  // namespace
}  // namespace molvek::memory
