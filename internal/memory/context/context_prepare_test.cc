/*
 * Checks how a run's coordinator turns the references it has searched and read into a context
 * frame, and what it accepts afterwards: a receipt for the request built on that frame, or a
 * following frame that continues the same history. The helpers rebuild a frame's JSON from the
 * decoded structs so that its length and digest can be compared with the coordinator's own. Most
 * tests drive a CoordRun: set items on the backend, search and read to select evidence, prepare,
 * then inspect. The last test puts a real Manager, broker and backend in their place. Coordinator
 * state is read through stateLocked() only while the guard from lock() is held, and that guard
 * goes out of scope before the next public call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "internal/memory/confirm_broker.h"
#include "internal/memory/context/context_backend.h"
#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/context/context_coordinator_fixture.h"
#include "internal/memory/manager.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using namespace molvek::memory::testing;

// Backend key of the lineage file for the session these tests use. They read, seed and erase the
// file directly, so a change in how the key is formed shows up as a lookup that finds nothing.
const std::string kLineageKey =
    "sessions/abe633f3a47a2758174eabe9160daf36c4b1a33e8642ebf96e8f91c3fcbd5f9c.json";

// The frame's ordered JSON text again, from the decoded frame: the form the budget counts.
jsObj blockJS(const ContextBlock& b) {
  // Keys are appended in the order the frame text has them, because the result is compared by
  // digest as well as by length.
  jsObj o;
  o.append("id", b.ID);
  o.append("kind", b.Kind);
  o.append("content", b.Content);
  jsArray evidence;
  // A block without an evidence list still yields an empty array, so the evidence key is present
  // for each kind of block.
  for (const ContextEvidence& e : b.Evidence.value_or(std::vector<ContextEvidence>{})) {
    jsObj r;
    r.append("reference", e.Reference);
    // ModelReference and Title are dereferenced unchecked, so this helper needs evidence that
    // carries both. Version is the optional field that may be absent.
    r.append("model_reference", *e.ModelReference);
    r.append("source_kind", e.SourceKind);
    r.append("object_id", e.ObjectID);
    // An absent version keeps its key, with a default jsValue as the value, so the key still
    // counts towards the length.
    r.append("version", e.Version ? jsValue(*e.Version) : jsValue());
    r.append("freshness", e.Freshness);
    r.append("use_policy", e.UsePolicy);
    jsArray derived;
    // The struct holds these entries, and the citation below, as JSON text. They are parsed back
    // into values; appended as plain strings they would be quoted and escaped, and the text would
    // come out longer than the frame's.
    for (const std::string& d : e.DerivedFrom.value_or(std::vector<std::string>{})) derived.push_back(*jsParse(d));
    r.append("derived_from", std::move(derived));
    r.append("title", *e.Title);
    r.append("citation", *jsParse(e.Citation));
    evidence.emplace_back(std::move(r));
  }
  o.append("evidence", std::move(evidence));
  return o;
}

// Keeps frame order, which the revision digest depends on. Blocks must hold a value, here and in
// the other helpers that walk a frame.
jsArray blocksJS(const ContextFrame& f) {
  jsArray out;
  for (const ContextBlock& b : *f.Blocks) out.emplace_back(blockJS(b));
  return out;
}

// The budget covers the envelope as well as the blocks, so scope, run id, revision and expiry are
// all part of the measured text. The expiry goes in as a double, which holds millisecond times
// exactly up to 2^53.
std::string frameText(const ContextFrame& f) {
  jsObj o;
  o.append("schema_version", 1);
  o.append("scope_binding", f.ScopeBinding);
  o.append("run_id", f.RunID);
  o.append("blocks", blocksJS(f));
  o.append("redact_history", f.RedactHistory);
  o.append("revision", f.Revision);
  o.append("expires_at_ms", static_cast<double>(f.ExpiresAtMS));
  return jsText(jsValue(std::move(o)));
}

std::vector<std::string> blockIDs(const ContextFrame& f) {
  std::vector<std::string> ids;
  for (const ContextBlock& b : *f.Blocks) ids.push_back(b.ID);
  return ids;
}

// Looks only at a block's first evidence record and skips blocks that have none. Returns the first
// match, or null when the object is not cited. The pointer leads into f, so it is good only while
// f lives and its block list is unchanged.
const ContextBlock* evidenceOf(const ContextFrame& f, std::string_view objectID) {
  for (const ContextBlock& b : *f.Blocks) {
    if (b.Evidence && !b.Evidence->empty() && b.Evidence->front().ObjectID == objectID) return &b;
  }
  return nullptr;
}

// Reads an item in full (up to 12000 units) and returns its run reference.
std::string readWhole(CoordRun& run, std::string_view id) {
  // A search can return several references, so the wanted one is picked by the object id it
  // resolves to and not by its position.
  std::string found;
  for (const std::string& r : run.refs(*run.search("key-" + std::string(id)))) {
    if (run.c->resolveReference(r)->objectID == "personal-memory:item:" + std::string(id)) found = r;
  }
  auto body = run.c->Read(base::Background(), found, std::nullopt, 12000);
  EXPECT_TRUE(body) << body.error().message;
  if (!body) return "";
  auto lock = run.c->lock();
  // The body carries the reference the model sees, while frames and receipts cite the run's own.
  // The map translates one into the other, so that callers can compare the result with a frame's
  // Reference.
  return run.c->stateLocked().modelToRun.at(run.refs(*body)[0]);
}

// Builds a receipt that matches f: its revision plus one reference for each evidence block, in
// frame order. Catalogue and routing blocks are not cited. InputChars is an arbitrary 10, which
// the manifest check later looks for.
ContextReceipt receiptOf(CoordRun& run, const ContextFrame& f) {
  ContextReceipt r{.RunID = run.c->RunID(), .FrameRevision = f.Revision, .References = {}, .InputChars = 10};
  for (const ContextBlock& b : *f.Blocks) {
    if (b.Kind == "evidence") r.References.push_back(b.Evidence->front().Reference);
  }
  return r;
}

TEST(ContextPrepare, FramesCiteOnlyReverifiedEvidence) {
  CoordRun run;
  run.backend->setItems({item("a", "Uses vim daily", "reference"), item("b", "Lives in Oslo", "reference"),
                         item("c", "Team of five", "reference")});
  const std::string a = readWhole(run, "a");
  const std::string b = readWhole(run, "b");
  (void)run.search("key-c");  // found only: navigation text, never the statement

  // Passing true says that the session already has history derived from earlier evidence. No
  // lineage file exists yet to show what that history rested on, so the frame asks for redaction.
  // The same first preparation with false, in LineageRedaction below, does not.
  auto first = run.c->Prepare(base::Background(), true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(validate(*first, run.clock.now));
  EXPECT_EQ(first->RunID, run.c->RunID());
  // A frame lives for ten seconds on the coordinator's clock; the receipt test checks both sides
  // of that edge.
  EXPECT_EQ(first->ExpiresAtMS, run.clock.now + 10000);
  EXPECT_TRUE(first->RedactHistory);  // a new lineage over history derived from earlier evidence
  // Catalogue, personal-memory routing and one evidence block each for a, b and c make five.
  ASSERT_GE(first->Blocks->size(), 5u);
  EXPECT_EQ(blockIDs(*first)[0], "catalog");
  EXPECT_EQ(blockIDs(*first)[1], "routing_personal_memory");
  const ContextBlock* ea = evidenceOf(*first, "personal-memory:item:a");
  ASSERT_NE(ea, nullptr);
  EXPECT_TRUE(ea->Content.starts_with("Personal Memory\n")) << ea->Content;
  EXPECT_TRUE(ea->Content.ends_with("\nUses vim daily")) << ea->Content;
  EXPECT_EQ(ea->Evidence->front().Reference, a);
  EXPECT_EQ(ea->Evidence->front().UsePolicy, "evidence");
  const ContextBlock* ec = evidenceOf(*first, "personal-memory:item:c");
  ASSERT_NE(ec, nullptr);
  // An item that was found but not read is still cited, so the frame records the dependency, but
  // its block must not carry the statement.
  EXPECT_EQ(ec->Evidence->front().UsePolicy, "navigation_only");
  EXPECT_EQ(ec->Content.find("Team of five"), std::string::npos) << ec->Content;
  // The revision is the digest of the blocks and the redaction flag, in that order.
  jsObj digested;
  digested.append("blocks", blocksJS(*first));
  digested.append("redact_history", true);
  // Run id and expiry are not part of the digest. That is why preparing the same selection again,
  // at a later time, can give the same revision.
  EXPECT_EQ(first->Revision, caDigest(jsValue(std::move(digested))));
  // The lineage holds what the frame relied on.
  const jsValue lineage = *jsParse(run.backend->files.at(kLineageKey));
  EXPECT_EQ(lineage.asObject().keys,
            (std::vector<std::string>{"scope_binding", "redact_history", "dependencies", "routing_revisions"}));
  // c counts too: an item that was only found is a dependency just as a read one is.
  EXPECT_EQ(lineage.asObject().get("dependencies")->asArray().size(), 3u);

  // Same selection later: same revision, a later expiry.
  run.clock.now += 5;
  // The flag is false this time, yet the revision must match, and the digest includes
  // redact_history. So the redaction set by the first call has to persist in the lineage.
  auto again = run.c->Prepare(base::Background(), false);
  EXPECT_EQ(again->Revision, first->Revision);
  EXPECT_EQ(again->ExpiresAtMS, first->ExpiresAtMS + 5);

  // b changes at its source between selection and preparation: it drops out, a stays.
  const std::string version = *ea->Evidence->front().Version;
  run.backend->setItems({item("a", "Uses vim daily", "reference"), item("b", "Lives in Bergen", "reference"),
                         item("c", "Team of five", "reference")});
  auto moved = run.c->Prepare(base::Background(), false);
  ASSERT_TRUE(moved);
  EXPECT_EQ(evidenceOf(*moved, "personal-memory:item:b"), nullptr);
  ASSERT_NE(evidenceOf(*moved, "personal-memory:item:a"), nullptr);
  // The whole item list was replaced, but a's text is the same and so is its version. A version
  // follows the item, not the write that stored it.
  EXPECT_EQ(*evidenceOf(*moved, "personal-memory:item:a")->Evidence->front().Version, version);
  EXPECT_TRUE(moved->RedactHistory);
  auto lock = run.c->lock();
  const auto& events = run.c->stateLocked().events;
  // The exclusion has to be the latest event, and it names b by its run reference, the same one
  // the first frame could cite.
  EXPECT_EQ(jsText(jsValue(events.back())), R"({"operation":"exclude","ref":")" + b + R"(","reason":"version_changed"})");
}

TEST(ContextPrepare, LineageRedaction) {
  // A session whose earlier frames rested on nothing that moved keeps its history; changed
  // routing or a stale dependency redacts it.
  struct Row {
    std::string name;
    std::function<void(CoordRun&)> between;
    bool redact;
  };
  const Row rows[] = {
      {"nothing moved", [](CoordRun&) {}, false},
      {"routing changed", [](CoordRun& r) { r.backend->setItems({item("a", "Uses vim", "reference"),
                                                                 item("z", "New topic", "reference")}); },
       true},
      {"a dependency's version changed",
       [](CoordRun& r) { r.backend->setItems({item("a", "Uses emacs", "reference")}); }, true},
      {"memory switched off", [](CoordRun& r) { r.backend->enabled = false; }, true},
  };
  // Each row runs two coordinators over one backend. The first reads a and prepares, which writes
  // the lineage; the second stands for the session's next run and meets whatever the row changed
  // in between.
  for (const Row& row : rows) {
    CoordRun earlier;
    earlier.backend->setItems({item("a", "Uses vim", "reference")});
    readWhole(earlier, "a");
    auto f = earlier.c->Prepare(base::Background(), false);
    ASSERT_TRUE(f) << row.name;
    // Baseline for the rows: a first run with no earlier history has nothing to redact, so a true
    // value further down comes from the row's change.
    EXPECT_FALSE(f->RedactHistory) << row.name;
    // The next run of the session starts from the lineage file.
    CoordRun later;
    later.backend = earlier.backend;
    // The fixture built its coordinator on its own backend, so a new one is made on the shared
    // backend. It uses the same scope and session, which is what leads it to the stored lineage.
    later.c = std::move(*NewContextCoordinator({.ScopeBinding = "scope-a", .SessionID = "sess-1"}, later.backend,
                                               later.clock));
    row.between(later);
    auto g = later.c->Prepare(base::Background(), false);
    // With memory switched off the preparation still succeeds; the outcome is a redacting frame,
    // not an error.
    ASSERT_TRUE(g) << row.name << ": " << g.error().message;
    EXPECT_EQ(g->RedactHistory, row.redact) << row.name;
  }

  // Sixty-four dependencies are kept; a sixty-fifth drops the oldest and redacts.
  CoordRun run;
  std::string deps;
  // The seeded ids run from o0 to o63 and match no item in the backend, so each of them would
  // count as stale.
  for (int i = 0; i < 64; ++i) {
    deps += std::string(i ? "," : "") + R"({"source_kind":"personal_memory","object_id":"personal-memory:item:o)" +
            std::to_string(i) + R"(","version":"v"})";
  }
  // The seeded file has no routing_revisions key, and loading must accept that.
  run.backend->files[kLineageKey] =
      R"({"scope_binding":"scope-a","redact_history":false,"dependencies":[)" + deps + "]}";
  run.backend->setItems({item("a", "Uses vim", "reference")});
  {
    auto lock = run.c->lock();
    // Loads the lineage ahead of the first search or preparation, because the flag on the next
    // line can only be set once the lineage is in memory.
    ASSERT_TRUE(run.c->initializeLocked(false));
    run.c->stateLocked().lineage->redactHistory = true;  // keeps the stale entries out of the check
  }
  readWhole(run, "a");
  ASSERT_TRUE(run.c->Prepare(base::Background(), false));
  const jsValue lineage = *jsParse(run.backend->files.at(kLineageKey));
  const jsArray& kept = lineage.asObject().get("dependencies")->asArray();
  // Reading a adds a sixty-fifth entry to o0 through o63. The oldest, o0, goes, so o1 moves to
  // index 0 and a lands at index 63.
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(*jsStr(kept[0], "object_id"), "personal-memory:item:o1");
  EXPECT_EQ(*jsStr(kept[63], "object_id"), "personal-memory:item:a");
  EXPECT_TRUE(lineage.asObject().get("redact_history")->asBool());
}

TEST(ContextPrepare, FrameTextBudgetIsExact) {
  // One record of control characters (six units each once quoted) and one of letters sized so
  // that the frame text lands on the limit.
  const std::string controls(12000, '\x01');
  auto prepared = [&](std::size_t pad) {
    auto run = std::make_unique<CoordRun>();
    run->backend->setItems({item("big", controls, "reference"), item("pad", std::string(pad, 'p'), "reference")});
    readWhole(*run, "big");
    readWhole(*run, "pad");
    // std::move only casts here. The pointer is taken over inside make_pair, after both arguments
    // have been evaluated, so run is still usable for Prepare in the second one. The run is
    // returned with the frame to keep its coordinator alive.
    return std::make_pair(std::move(run), run->c->Prepare(base::Background(), false));
  };
  // The probe measures everything except the padding. Each p adds exactly one unit, so the pad for
  // an exact fit follows from the difference: a probe of 75000 units with 1000 letters would need
  // 1000 + 80000 - 75000 = 6000 letters.
  auto [probeRun, probe] = prepared(1000);
  ASSERT_TRUE(probe) << probe.error().message;
  const std::size_t length = utf16Len(frameText(*probe));
  // Also guards the unsigned arithmetic below: with a length under 80000 the computed pads stay
  // above 1000 and cannot wrap.
  ASSERT_LT(length, 80000u);
  auto [exactRun, exact] = prepared(1000 + 80000 - length);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(utf16Len(frameText(*exact)), 80000u);
  // One letter more than the exact fit. The whole preparation fails; no block is dropped or
  // shortened to make room.
  auto [overRun, over] = prepared(1000 + 80001 - length);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "context_budget_exhausted");
  EXPECT_EQ(over.error().message, "context_budget_exhausted");
}

TEST(ContextPrepare, DedupeKeepsPlaceAndPrefersReadEvidence) {
  // Reference and model reference are the same in each record, so only the policy can decide
  // between duplicates. A missing policy leaves the block with no evidence record.
  auto block = [](std::string id, std::optional<std::string> policy, std::string content) {
    caFrameBlock b{.id = std::move(id), .kind = "evidence", .content = std::move(content), .evidence = {}};
    if (policy) b.evidence = caEvidence{"r", "m", caRecord{.usePolicy = *policy}};
    return b;
  };
  // Traced: x is found, then read, so the read version takes over the first slot, and the later
  // navigation copy is ignored. y starts without evidence and gives way to its read version. z is
  // read first and keeps its content. The order is that of first appearance: x, y, z.
  auto out = caDedupeBlocks({block("x", "navigation_only", "nav"), block("y", std::nullopt, "y"),
                             block("x", "evidence", "read"), block("x", "navigation_only", "nav again"),
                             block("y", "evidence", "y read"), block("z", "evidence", "z"),
                             block("z", "navigation_only", "z nav")});
  std::vector<std::string> got;
  for (const caFrameBlock& b : out) got.push_back(b.id + ":" + b.content);
  EXPECT_EQ(got, (std::vector<std::string>{"x:read", "y:y read", "z:z"}));
}

TEST(ContextPrepare, ReceiptsAndHost) {
  CoordRun run;
  run.backend->setItems({item("a", "Uses vim", "reference"), item("b", "Lives in Oslo", "reference")});
  readWhole(run, "a");
  readWhole(run, "b");
  // Time of preparation; the rows count from it, and the frame expires at this value plus 10000.
  const std::uint64_t at = run.clock.now;
  auto frame = run.c->Prepare(base::Background(), false);
  ASSERT_TRUE(frame);
  const ContextReceipt good = receiptOf(run, *frame);
  ASSERT_EQ(good.References.size(), 2u);
  struct Row {
    std::string name;
    std::function<void(ContextReceipt&)> change;
    std::uint64_t now;
    bool ok;
  };
  // Expiry is exclusive: 9999 ms later still passes, 10000 does not. References must cover the
  // frame's exactly once each in any order, so the repeated one fails although the count is still
  // two. InputChars runs from 0 to 2^53 - 1, the last value up to which a double holds each
  // integer exactly.
  const Row rows[] = {
      {"as prepared", [](ContextReceipt&) {}, at, true},
      {"references in another order", [](ContextReceipt& r) { std::swap(r.References[0], r.References[1]); }, at,
       true},
      {"a millisecond before expiry", [](ContextReceipt&) {}, at + 9999, true},
      {"at expiry", [](ContextReceipt&) {}, at + 10000, false},
      {"past expiry", [](ContextReceipt&) {}, at + 60000, false},
      {"a reference twice", [](ContextReceipt& r) { r.References[1] = r.References[0]; }, at, false},
      {"a reference omitted", [](ContextReceipt& r) { r.References.pop_back(); }, at, false},
      {"a reference added", [](ContextReceipt& r) { r.References.push_back("ctx_other"); }, at, false},
      {"another run", [](ContextReceipt& r) { r.RunID = "other"; }, at, false},
      {"another revision", [](ContextReceipt& r) { r.FrameRevision = std::string(64, '0'); }, at, false},
      {"negative chars", [](ContextReceipt& r) { r.InputChars = -1; }, at, false},
      {"largest exact chars", [](ContextReceipt& r) { r.InputChars = 9007199254740991; }, at, true},
      {"chars past exact", [](ContextReceipt& r) { r.InputChars = 9007199254740992; }, at, false},
  };
  // Each row changes its own copy of the good receipt and sets the clock itself. Several rows
  // succeed against the same frame, so recording a receipt does not use the frame up. The last
  // accepted row follows two expired ones, so a refusal for expiry does not retire the frame
  // either.
  for (const Row& r : rows) {
    ContextReceipt receipt = good;
    r.change(receipt);
    run.clock.now = r.now;
    auto st = run.c->RecordRequest(receipt);
    EXPECT_EQ(st.has_value(), r.ok) << r.name;
    if (!st) {
      EXPECT_EQ(st.error().code, "invalid_request_receipt") << r.name;
    }
  }
  run.clock.now = at;
  const std::string manifest = run.manifest();
  // The event stores the frame's revision under version and the receipt's InputChars under chars.
  EXPECT_NE(manifest.find(R"({"operation":"request_prepared","references":[")" + good.References[0] + R"(",")" +
                          good.References[1] + R"("],"version":")" + frame->Revision + R"(","chars":10})"),
            std::string::npos)
      << manifest;
  // A new preparation retires the previous frame's receipts.
  run.clock.now += 1;
  auto next = run.c->Prepare(base::Background(), false);
  ASSERT_TRUE(next);
  ContextReceipt old = good;
  EXPECT_TRUE(run.c->RecordRequest(receiptOf(run, *next)));
  // The selection has not changed, so the new frame gets the same revision again. The added x is
  // what makes this receipt name another one.
  old.FrameRevision = frame->Revision + "x";
  EXPECT_FALSE(run.c->RecordRequest(old));
  // With 512 events the oldest goes, the truncation marker leads and the receipt comes last.
  {
    auto lock = run.c->lock();
    auto& events = run.c->stateLocked().events;
    while (events.size() < 512) events.push_back(jsObj{});
  }
  // The list is already at its limit of 512. With the marker in front and the new receipt at the
  // end, 510 places remain for earlier events.
  ASSERT_TRUE(run.c->RecordRequest(receiptOf(run, *next)));
  {
    auto lock = run.c->lock();
    const auto& events = run.c->stateLocked().events;
    ASSERT_EQ(events.size(), 512u);
    EXPECT_EQ(jsText(jsValue(events.front())), R"({"operation":"failure","reason":"manifest_truncated"})");
    EXPECT_EQ(*jsStr(jsValue(events.back()), "operation"), "request_prepared");
  }

  // The runtime's host: only this run's request prepares; every failure reads the same.
  CoordinatorHost host(run.c.get());
  // Erased so that its return would reveal a preparation: the check after the loop relies on a
  // refused request never getting as far as writing the lineage.
  run.backend->files.erase(kLineageKey);
  const ContextPrepareRequest ok{.SchemaVersion = 1, .ScopeBinding = "scope-a", .RunID = run.c->RunID()};
  const ContextPrepareRequest refused[] = {
      {.SchemaVersion = 2, .ScopeBinding = "scope-a", .RunID = run.c->RunID()},
      {.SchemaVersion = 1, .ScopeBinding = "scope-b", .RunID = run.c->RunID()},
      {.SchemaVersion = 1, .ScopeBinding = "scope-a", .RunID = "other"},
  };
  // Each request differs from the valid one in a single field: schema version, scope or run id.
  for (const ContextPrepareRequest& r : refused) {
    EXPECT_EQ(host.Prepare(base::Background(), r).error().Message(), "CONTEXT_HOST_UNAVAILABLE") << r.RunID;
  }
  EXPECT_FALSE(run.backend->files.contains(kLineageKey));  // nothing was prepared
  auto hosted = host.Prepare(base::Background(), ok);
  ASSERT_TRUE(hosted);
  EXPECT_TRUE(host.RecordRequest(base::Background(), receiptOf(run, *hosted)));
  // This receipt matches the frame in every field and would pass now; moving the clock by the full
  // ten seconds is the only thing that turns it down.
  ContextReceipt late = receiptOf(run, *hosted);
  run.clock.now += 10000;
  EXPECT_EQ(host.RecordRequest(base::Background(), late).error().Message(), "CONTEXT_HOST_UNAVAILABLE");
  run.backend->scope = "scope-b";
  EXPECT_EQ(host.Prepare(base::Background(), ok).error().Message(), "CONTEXT_HOST_UNAVAILABLE");
  // Called directly, the coordinator gives the specific code; the host, one line up, hides it
  // behind its single message.
  EXPECT_EQ(run.c->Prepare(base::Background(), false).error().code, "scope_changed");
  // The scope is restored first, so that cancellation is the only reason left for the next call to
  // fail.
  run.backend->scope = "scope-a";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(run.c->Prepare(ctx, false).error().code, "cancelled");
}

TEST(ContextPrepare, ToolCallsAndPreparationsOfARunShareOneLock) {
  CoordRun run({.AllowMemoryControl = true});
  run.backend->setItems({item("a", "Uses vim", "reference"), item("b", "Lives in Oslo", "reference")});
  const std::string a = readItem(run, "a");
  const std::vector<ContextTool> tools = run.c->Tools();
  // One thread prepares and records while the main thread searches and reads, so both paths
  // compete for the coordinator's state. The lambda captures run by reference, which is why the
  // join must come before run is destroyed.
  std::thread preparer([&] {
    for (int i = 0; i < 50; ++i) {
      auto frame = run.c->Prepare(base::Background(), false);
      // A failed ASSERT inside the lambda returns from the lambda only. The thread then ends
      // early, and the main thread still reaches the join.
      ASSERT_TRUE(frame);
      (void)run.c->RecordRequest(receiptOf(run, *frame));
    }
  });
  for (int i = 0; i < 50; ++i) {
    {
      // The same query is repeated fifty times, so the attempts kept from earlier rounds are
      // cleared. The guard ends with this block because the tool calls below take the same lock.
      auto lock = run.c->lock();
      run.c->stateLocked().searchAttempts.clear();
    }
    EXPECT_FALSE(tools[1].Run(base::Background(), R"({"query":"key-b"})").IsError);
    EXPECT_FALSE(tools[2].Run(base::Background(), R"({"ref":")" + a + R"("})").IsError);
  }
  preparer.join();
}

// Frames for the acceptance table: a catalogue, a routing block, one personal-memory and one
// knowledge evidence block.
ContextEvidence evidence(std::string kind, std::string object, std::string version, std::string policy = "evidence") {
  // Designated initialisers are evaluated in the order written, so both references are built from
  // object before ObjectID moves it away. Reordering these fields would break that.
  return ContextEvidence{.Reference = "ctx_" + object,
                         .ModelReference = "ctxm_" + object,
                         .SourceKind = std::move(kind),
                         .ObjectID = std::move(object),
                         .Version = std::move(version),
                         .Freshness = "current",
                         .UsePolicy = std::move(policy),
                         .DerivedFrom = std::vector<std::string>{},
                         .Title = "Title",
                         .Citation = R"({"type":"x"})"};
}

ContextBlock evidenceBlock(std::string id, ContextEvidence e) {
  return ContextBlock{.ID = std::move(id), .Kind = "evidence", .Content = "T\nbody", .Evidence = std::vector{e}};
}

// The matrix below edits blocks by position: 0 is the catalogue, 1 the routing, 2 a
// personal-memory item that was read, 3 a knowledge document that was only found. Keep this order
// when adding blocks.
ContextFrame baseFrame() {
  return ContextFrame{.SchemaVersion = 1,
                      .ScopeBinding = "scope-a",
                      .RunID = "run-1",
                      .Revision = std::string(64, 'a'),
                      .ExpiresAtMS = 5,
                      .RedactHistory = false,
                      .Blocks = std::vector<ContextBlock>{
                          {.ID = "catalog", .Kind = "catalog", .Content = "[]", .Evidence = std::vector<ContextEvidence>{}},
                          {.ID = "routing_personal_memory", .Kind = "routing", .Content = "r",
                           .Evidence = std::vector<ContextEvidence>{}},
                          evidenceBlock("m1", evidence("personal_memory", "personal-memory:item:a", "v1")),
                          evidenceBlock("k1", evidence("knowledge_document", "doc-1", "d1", "navigation_only")),
                      }};
}

TEST(ContextHistory, AcceptanceMatrix) {
  using Change = std::function<void(ContextFrame&)>;
  // The explicit reference return matters: without it the lambda would return a copy, and the rows
  // would edit that instead of the frame.
  auto blocks = [](ContextFrame& f) -> std::vector<ContextBlock>& { return *f.Blocks; };
  struct Row {
    std::string name;
    Change change;
    bool recorded;  // the move from the base basis to this frame's basis was recorded
    bool accepted;
  };
  // Without a recorded move, the catalogue, routing, personal-memory versions, scope and redaction
  // flag must stay the same. Knowledge may grow, and may go from found to read, but may not change
  // version or vanish, even if another block keeps the count equal. Block text of evidence,
  // titles, citations, run references, revision and expiry do not matter. A recorded move lets a
  // personal-memory change through, but not a change of run id.
  const Row rows[] = {
      {"identical", [](ContextFrame&) {}, false, true},
      {"evidence text, titles, citations and run references differ",
       [&](ContextFrame& f) {
         for (ContextBlock& b : blocks(f)) {
           if (b.Kind != "evidence") continue;
           b.Content = "other";
           b.Evidence->front().Title = "Other";
           b.Evidence->front().Citation = "{}";
           b.Evidence->front().Reference = "ctx_new";
         }
         f.Revision = std::string(64, 'b');
         f.ExpiresAtMS = 99;
       },
       false, true},
      {"personal-memory version changed", [&](ContextFrame& f) { blocks(f)[2].Evidence->front().Version = "v2"; },
       false, false},
      {"personal-memory version changed by a recorded change",
       [&](ContextFrame& f) { blocks(f)[2].Evidence->front().Version = "v2"; }, true, true},
      {"a new knowledge block",
       [&](ContextFrame& f) { blocks(f).push_back(evidenceBlock("k2", evidence("compiled_wiki", "page", "p1"))); },
       false, true},
      {"a new personal-memory block",
       [&](ContextFrame& f) {
         blocks(f).push_back(evidenceBlock("m2", evidence("personal_memory", "personal-memory:item:b", "v1")));
       },
       false, false},
      {"catalogue changed", [&](ContextFrame& f) { blocks(f)[0].Content = "[1]"; }, false, false},
      {"routing changed", [&](ContextFrame& f) { blocks(f)[1].Content = "r2"; }, false, false},
      {"knowledge read after it was found",
       [&](ContextFrame& f) { blocks(f)[3].Evidence->front().UsePolicy = "evidence"; }, false, true},
      {"knowledge version changed", [&](ContextFrame& f) { blocks(f)[3].Evidence->front().Version = "d2"; }, false,
       false},
      {"a block disappeared", [&](ContextFrame& f) { blocks(f).pop_back(); }, false, false},
      {"a knowledge block disappeared while another came",
       [&](ContextFrame& f) { blocks(f)[3] = evidenceBlock("k2", evidence("compiled_wiki", "page", "p1")); }, false,
       false},
      {"another run id, even along a recorded move",
       [&](ContextFrame& f) {
         f.RunID = "run-2";
         blocks(f)[2].Evidence->front().Version = "v2";
       },
       true, false},
      {"another scope", [](ContextFrame& f) { f.ScopeBinding = "scope-b"; }, false, false},
      {"redaction flag changed with a new knowledge block",
       [&](ContextFrame& f) {
         f.RedactHistory = true;
         blocks(f).push_back(evidenceBlock("k2", evidence("compiled_wiki", "page", "p1")));
       },
       false, false},
  };
  // A new coordinator for each row keeps a transition recorded for one row from letting another
  // through.
  for (const Row& r : rows) {
    CoordRun run;
    ContextFrame previous = baseFrame();
    ContextFrame current = baseFrame();
    r.change(current);
    if (r.recorded) {
      auto lock = run.c->lock();
      // Records the move between the two bases directly, in place of a real change made through
      // Manage. The run-2 row gets its pair as well, so its refusal cannot come from a missing
      // record.
      run.c->stateLocked().historyTransitions.emplace_back(*HistoryBasisRevision(previous),
                                                           *HistoryBasisRevision(current));
    }
    EXPECT_EQ(run.c->AcceptsHistoryFrame(previous, current), r.accepted) << r.name;
  }

  // The reverse of a found-then-read knowledge record is refused.
  CoordRun run;
  ContextFrame read = baseFrame();
  (*read.Blocks)[3].Evidence->front().UsePolicy = "evidence";
  EXPECT_FALSE(run.c->AcceptsHistoryFrame(read, baseFrame()));

  // Transitions are followed in the order they were recorded.
  struct Chain {
    std::vector<std::pair<std::string, std::string>> recorded;
    bool aToC;
  };
  // Traced from A: in the first list A leads to B, and B then leads to C. In the second, B to C
  // comes up while the position is still A, and A to B then ends at B, short of C.
  const Chain chains[] = {
      {{{"A", "B"}, {"B", "C"}}, true},
      {{{"B", "C"}, {"A", "B"}}, false},
      {{}, false},
  };
  for (const Chain& ch : chains) {
    CoordRun c;
    {
      auto lock = c.c->lock();
      c.c->stateLocked().historyTransitions = ch.recorded;
    }
    EXPECT_EQ(c.c->AcceptsHistoryTransition("A", "C"), ch.aToC);
    // A basis that has not moved needs no record, so this holds even for the empty list.
    EXPECT_TRUE(c.c->AcceptsHistoryTransition("Z", "Z"));
  }
}

TEST(ContextHistory, ManageRecordsTheTransitionOfACommittedChange) {
  struct Row {
    std::string name;
    std::string markerID;  // the governance marker's control id after the change
    bool sourceMoves;      // another change lands while the transition is recorded
    std::string want;      // receipt status, or the failure code
  };
  const Row rows[] = {
      {"the run's own change", "op-1", false, "committed"},
      {"the marker names another change", "op-9", false, "CONTEXT_SOURCE_CHANGED"},
      {"another change came in between", "op-1", true, "CONTEXT_SOURCE_CHANGED"},
  };
  for (const Row& r : rows) {
    CoordRun run({.AllowMemoryControl = true});
    run.backend->setItems({item("a", "Prefers dark mode", "reference"), item("b", "Uses vim", "reference")});
    run.backend->state.SourceRevision = "s1";
    const std::string a = readItem(run, "a");
    readItem(run, "b");
    run.c->TrackHostedHistory();
    auto before = run.c->Prepare(base::Background(), false);
    ASSERT_TRUE(before);
    // Stands in for the commit: items, source revision and governance marker all change together,
    // and the reply always reports op-1. A marker with another id means that the state now in the
    // backend was not left by this operation.
    run.backend->manage = [&](const jsObj&) -> base::Result<jsValue> {
      run.backend->setItems({item("a", "Prefers light mode", "reference"), item("b", "Uses vim", "reference")});
      run.backend->state.SourceRevision = "s2";
      run.backend->state.Governance = SyncGovernanceMarker{.Control = "correct", .ControlID = r.markerID};
      if (r.sourceMoves) {
        int loads = 0;
        // The counter starts when the hook is installed, inside the commit, so earlier loads do
        // not count. The second load after the change moves the revision from s2 to s3 while the
        // transition is being recorded.
        run.backend->onLoad = [&run, loads]() mutable {
          if (++loads == 2) run.backend->state.SourceRevision = "s3";
        };
      }
      return *jsParse(R"({"status":"committed","operationId":"op-1","contextReset":true})");
    };
    ManageResult got = run.c->Manage(base::Background(), manageParams("update", a, "dark", "light"));
    if (r.want == "committed") {
      ASSERT_FALSE(got.IsError) << r.name << ": " << got.Text;
      EXPECT_EQ(*jsStr(*jsParse(got.Text), "status"), "committed");
      auto after = run.c->Prepare(base::Background(), false);
      ASSERT_TRUE(after);
      // a's version differs between the two frames, which the matrix above refuses without a
      // record. Acceptance therefore shows that Manage recorded the move.
      EXPECT_TRUE(run.c->AcceptsHistoryFrame(*before, *after)) << r.name;
      // One more change the run did not make is refused.
      run.backend->setItems({item("a", "Prefers light mode", "reference"), item("b", "Uses emacs", "reference")});
      auto later = run.c->Prepare(base::Background(), false);
      ASSERT_TRUE(later);
      EXPECT_FALSE(run.c->AcceptsHistoryFrame(*before, *later)) << r.name;
    } else {
      EXPECT_EQ(failureCode(got), r.want) << r.name;
      auto lock = run.c->lock();
      // A failure must leave no transition behind, or a later frame could be accepted on the
      // strength of a change the run cannot vouch for.
      EXPECT_TRUE(run.c->stateLocked().historyTransitions.empty()) << r.name;
    }
    run.backend->onLoad = nullptr;
  }
}

// The confirmation goes out as memory.change.request, a user answers it through the broker
// (on a fake clock), the local memory changes, and the run's next frame is accepted.
TEST(ContextHistory, RealConfirmationOverTheBroker) {
  for (const std::string answer : {"confirm", "cancel"}) {
    testutil::TempDir dir;
    testutil::FakeClock brokerClock;
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "scope-a"));
    std::vector<std::string> shown;
    std::shared_ptr<ConfirmBroker> broker;
    // The callback needs the broker it belongs to, so the variable is declared first and captured
    // by reference. It is assigned by the time an event is published, and the broker does not end
    // up owning itself.
    broker = std::make_shared<ConfirmBroker>(ConfirmBrokerOptions{
        .publishEvent =
            [&](std::string_view event, const base::RawJSON& data) -> base::Status {
              if (event != "memory.change.request") return {};
              shown.push_back(data.str());
              // The id is copied into a string in the same statement, since the parsed value it
              // comes from is a temporary. Answering from inside the publish callback means the
              // reply is in before publishing returns, so the test needs no second thread and no
              // step of the fake clock.
              const std::string id(*jsStr(*jsParse(data.view()), "request_id"));
              (void)ConfirmBroker::Respond(broker.get(), {}, id, answer);
              return {};
            },
        .currentScope = [] { return std::string("scope-a"); },
        .clock = &brokerClock});
    Manager::ConfigureLocalRuntime(
        &m, LocalRuntimeOptions{.ConfirmBroker = broker, .MemoryEnabled = [](std::string_view) { return true; }});
    {
      // Seeds the items straight through the store, without a confirmation, so that the forget
      // below accounts for the single request counted in shown.
      auto local = m.localStore("scope-a");
      auto state = (*local)->LoadLocal();
      const std::string content = R"({"schema_version":1,"items":[)" + item("a", "Prefers dark mode", "reference") +
                                  "," + item("b", "Uses vim daily", "reference") + "]}";
      SyncLocalUpdate next{.Objects = {{std::string(kItemsObjectID), content}}, .Governance = {}, .Sync = state->Sync};
      ASSERT_TRUE((*local)->StoreLocal(state->LocalRevision, next, false));
    }
    auto backend = NewContextBackendWithOptions(m, base::Background(), "scope-a", true, std::nullopt, "req", {});
    ASSERT_TRUE(backend);
    SystemContextClock clock;
    auto c = std::move(*NewContextCoordinator(
        {.ScopeBinding = "scope-a", .SessionID = "sess-1", .AllowMemoryControl = true}, *backend, clock));
    auto reg = m.RegisterActiveRun("scope-a", c->RunID(), [] {});
    ASSERT_TRUE(reg);
    c->TrackHostedHistory();
    std::vector<ContextTool> tools = c->Tools();
    // With memory control allowed there are four tools; the calls below use index 1 to search, 2
    // to read and 3 to change memory.
    ASSERT_EQ(tools.size(), 4u);
    const jsValue found = *jsParse(tools[1].Run(base::Background(), R"({"query":"key-b"})").Text);
    std::string ref;
    for (const jsValue& i : found.asObject().get("items")->asArray()) {
      if (*jsStr(i, "object_id") == "personal-memory:item:b") ref = *jsStr(i, "reference");
    }
    ASSERT_FALSE(ref.empty()) << jsText(found);
    const ContextToolResult read = tools[2].Run(base::Background(), R"({"ref":")" + ref + R"("})");
    ASSERT_FALSE(read.IsError) << read.Text;
    // The reference returned by the read replaces the one from the search, so the change is made
    // against text the run has actually seen.
    ref = *jsStr(jsParse(read.Text)->asObject().get("items")->asArray()[0], "reference");
    auto before = c->Prepare(base::Background(), false);
    ASSERT_TRUE(before);

    // The text to forget includes the trailing space: taking "vim " out of "Uses vim daily" leaves
    // "Uses daily" with a single space.
    const ContextToolResult got =
        tools[3].Run(base::Background(), R"({"operation":"forget","ref":")" + ref + R"(","text":"vim "})");
    ASSERT_FALSE(got.IsError) << got.Text;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find(R"("before":"Uses vim daily","after":"Uses daily")"), std::string::npos) << shown[0];
    auto state = (*m.localStore("scope-a"))->LoadLocal();
    // Declining is a normal outcome, not a tool error: the receipt carries only a kind and a
    // status, and the stored text stays as it was.
    if (answer == "cancel") {
      EXPECT_EQ(got.Text, R"({"kind":"context_governance_receipt","status":"cancelled"})");
      EXPECT_NE(state->Objects[0].Content.find("Uses vim daily"), std::string::npos);
      continue;
    }
    const jsValue receipt = *jsParse(got.Text);
    EXPECT_EQ(receipt.asObject().keys, (std::vector<std::string>{"kind", "status", "source_kind", "operation",
                                                                 "operationId", "contextReset"}));
    EXPECT_EQ(*jsStr(receipt, "status"), "committed");
    EXPECT_EQ(*jsStr(receipt, "operation"), "forget");
    ASSERT_TRUE(state->Governance);
    // The real store's marker carries the operation id from the receipt, the same match that the
    // previous test sets up by hand.
    EXPECT_EQ(state->Governance->ControlID, *jsStr(receipt, "operationId"));
    EXPECT_NE(state->Objects[0].Content.find("Uses daily"), std::string::npos);
    auto after = c->Prepare(base::Background(), false);
    ASSERT_TRUE(after);
    EXPECT_EQ(evidenceOf(*after, "personal-memory:item:b"), nullptr);  // the old version is gone
    // The block for b is missing from the new frame, and the matrix above refuses a frame that
    // lost a block with no recorded move. It passes here because the confirmed change was
    // recorded.
    EXPECT_TRUE(c->AcceptsHistoryFrame(*before, *after));
  }
}

}  // namespace
}  // namespace molvek::memory
