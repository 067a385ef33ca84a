/*
 * Drives ContextRuntime through its public calls with controlled clocks and a fake host, checking
 * error codes, redaction state and request receipts. The evidence and frame helpers build one
 * valid baseline that the tests alter to reach their cases. The runtime helper wraps such a frame,
 * FakeHost supplies the next frame on a refresh and stores the receipts, and errorOf reduces a
 * refresh result to a string that a table can compare. The last test needs no runtime and calls
 * the recognisers directly on message text.
 */
#include "internal/memory/context/context_runtime.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/base/utf8.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using provider::Message;

// Two calls with the same ref but different objects give the rebound case: a reference the
// conversation already knows now points at something else.
ContextEvidence evidence(std::string ref, std::string object = "personal-memory:item:a") {
  return ContextEvidence{.Reference = std::move(ref),
                         .ModelReference = "ctxm_1",
                         .SourceKind = "personal_memory",
                         .ObjectID = std::move(object),
                         .Version = "v1",
                         .Freshness = "current",
                         .UsePolicy = "evidence",
                         .DerivedFrom = std::vector<std::string>{},
                         .Title = "Theme"};
}

// Expires at 1000, and the clocks in these tests are chosen around that: 999 is one millisecond
// before expiry and 5000 is past it. Changing the value would upset the refresh and construction
// checks.
ContextFrame frame(std::vector<ContextEvidence> ev = {evidence("r1")}, std::string content = "Theme\ndark") {
  return ContextFrame{.SchemaVersion = 1,
                      .ScopeBinding = "scope",
                      .RunID = "run",
                      .Revision = std::string(64, 'a'),
                      .ExpiresAtMS = 1000,
                      .Blocks = std::vector<ContextBlock>{
                          {.ID = "catalog", .Kind = "catalog", .Content = "sources", .Evidence = std::vector<ContextEvidence>{}},
                          {.ID = "ctxm_1", .Kind = "evidence", .Content = std::move(content), .Evidence = std::move(ev)},
                      }};
}

// Hands out the queued frames in turn (the last one stays) and keeps the receipts.
struct FakeHost : ContextHost {
  // Must hold at least one frame before a refresh, because Prepare reads front() without testing
  // for an empty queue.
  std::deque<ContextFrame> frames;
  std::vector<ContextReceipt> receipts;
  base::Result<ContextFrame> Prepare(const base::Context&, const ContextPrepareRequest& req) override {
    EXPECT_EQ(req.RunID, "run");
    ContextFrame f = frames.front();
    if (frames.size() > 1) frames.pop_front();
    return f;
  }
  base::Status RecordRequest(const base::Context&, const ContextReceipt& r) override {
    receipts.push_back(r);
    return base::OkStatus();
  }
};

ContextNowFunc at(std::uint64_t ms) {
  return [ms] { return ms; };
}

std::unique_ptr<ContextRuntime> runtime(const ContextFrame& f, std::shared_ptr<ContextHost> host = nullptr,
                                        std::optional<ContextScope> scope = std::nullopt, std::uint64_t now = 999) {
  auto rt = NewContextRuntime(f, std::move(host), scope, at(now));
  // The streamed error() is evaluated only when the check fails, so a good result is not asked for
  // its error. A failed construction is recorded here and then handed back as null.
  EXPECT_TRUE(rt) << rt.error().Message();
  return rt ? std::move(*rt) : nullptr;
}

// The empty string stands for success, which lets a table row give "" as its expected code.
std::string errorOf(const base::Result<ContextFrame>& r) { return r ? "" : r.error().Message(); }

TEST(ContextRuntime, RefreshWithoutHost) {
  auto rt = runtime(frame());
  EXPECT_EQ(errorOf(rt->Refresh(base::Background())), "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(errorOf(rt->Refresh(ctx)), "CONTEXT_CANCELLED");
  // The clock reads a shared value, so time can move after construction: the frame is accepted at
  // 999 and the same runtime must refuse to refresh once the value is 5000.
  auto now = std::make_shared<std::uint64_t>(999);
  auto expiring = NewContextRuntime(frame(), nullptr, std::nullopt, [now] { return *now; });
  ASSERT_TRUE(expiring);
  *now = 5000;
  EXPECT_NE(errorOf((*expiring)->Refresh(base::Background())), "");
  EXPECT_FALSE(NewContextRuntime(frame(), nullptr, std::nullopt, at(5000)));
}

TEST(ContextRuntime, RefreshChecksEvidenceTransitions) {
  auto navigation = evidence("r1");
  // Reference, object and version stay the same and only the permitted use shrinks, so this row
  // isolates the loss of evidence status from a rebinding.
  navigation.UsePolicy = "navigation_only";
  auto stale = evidence("r1");
  stale.Freshness = "stale";
  stale.UsePolicy = "navigation_only";
  auto newVersion = evidence("r1");
  newVersion.Version = "v2";
  ContextFrame otherRun = frame();
  otherRun.RunID = "other";
  ContextFrame redacting = frame({evidence("r1", "personal-memory:item:b")});
  redacting.RedactHistory = true;
  struct Row {
    const char* name;
    ContextFrame next;
    const char* code;
    // Last and defaulted, so a row names a previous frame only when the starting state matters, as
    // in the step from stale back to current.
    ContextFrame previous = frame();
  };
  const Row rows[] = {
      {"same", frame(), ""},
      {"rebound object", frame({evidence("r1", "personal-memory:item:b")}), "CONTEXT_REFERENCE_REBOUND"},
      {"rebound version", frame({newVersion}), "CONTEXT_REFERENCE_REBOUND"},
      {"rebound with redaction", redacting, ""},
      {"navigation only", frame({navigation}), "CONTEXT_INVALIDATION_REQUIRED"},
      {"verified again", frame(), "", frame({stale})},
      {"new reference", frame({evidence("r2", "personal-memory:item:b")}), ""},
      {"run", otherRun, "CONTEXT_SCOPE_CHANGED"},
  };
  for (const Row& row : rows) {
    auto host = std::make_shared<FakeHost>();
    host->frames = {row.next};
    auto rt = runtime(row.previous, host);
    EXPECT_EQ(errorOf(rt->Refresh(base::Background())), row.code) << row.name;
    // A rejected frame must not replace the held one. The last row shows it: the host offers RunID
    // "other", the refresh fails, and the snapshot still says "run".
    EXPECT_EQ(rt->Snapshot().RunID, std::string(row.code) == "" ? row.next.RunID : "run") << row.name;
  }
  // A redacting frame may not be followed by one that no longer asks for redaction.
  auto host = std::make_shared<FakeHost>();
  host->frames = {frame()};
  ContextFrame stillRedacting = frame();
  stillRedacting.RedactHistory = true;
  auto rt = runtime(stillRedacting, host);
  EXPECT_EQ(errorOf(rt->Refresh(base::Background())), "CONTEXT_INVALIDATION_REQUIRED");
}

TEST(ContextRuntime, RedactionEpochsAndCompaction) {
  ContextFrame redacting = frame();
  redacting.RedactHistory = true;
  auto rt = runtime(frame());
  EXPECT_FALSE(rt->ObserveHistory(frame(), 3));
  // The redacting frame arrives when the history holds 4 messages, so the mark lands on 4 and the
  // first epoch begins.
  EXPECT_TRUE(rt->ObserveHistory(redacting, 4));
  EXPECT_EQ(rt->history().epoch, 1u);
  EXPECT_EQ(rt->history().redactedThrough, 4);
  EXPECT_TRUE(rt->history().redactSummary);
  EXPECT_FALSE(rt->ObserveHistory(redacting, 9));  // the basis it retains: no new redaction
  EXPECT_EQ(rt->history().epoch, 1u);

  // Ten compacted messages take in the four redacted ones, so the mark drops to 0, the summary
  // flag clears and the window starts 10 further on.
  rt->AfterCompaction(10, 20, 30);
  EXPECT_EQ(rt->history().redactedThrough, 0);
  EXPECT_EQ(rt->history().windowOffset, 10);
  EXPECT_FALSE(rt->history().redactSummary);
  rt->mutableHistory().redactedThrough = 30;
  // The mark of 30 reaches past the 5 messages that remain, so it is cut down to 5.
  rt->AfterCompaction(10, 5, 30);
  EXPECT_EQ(rt->history().redactedThrough, 5);
}

TEST(ContextRuntime, ReceiptListsEveryReferenceAndCountsCharacters) {
  auto host = std::make_shared<FakeHost>();
  // The content has 9 characters in 15 bytes of UTF-8, so a receipt that counted bytes would fail
  // the comparisons below.
  ContextFrame f = frame({evidence("r1"), evidence("r2", "personal-memory:item:b"), evidence("r3", "personal-memory:item:c")},
                         "Thème ✓ 𝄞");
  // A second evidence block proves that references are gathered across blocks and in block order,
  // not just from the first.
  f.Blocks->push_back({.ID = "ctxm_2", .Kind = "evidence", .Content = "x", .Evidence = std::vector{evidence("r4", "personal-memory:item:d")}});
  host->frames = {f};
  auto rt = runtime(f, host);
  auto out = rt->PrepareMessages(base::Background(), {provider::NewUserTextMessage("hi")});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(host->receipts.size(), 1u);
  EXPECT_EQ(host->receipts[0].References, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  const std::string rendered = RenderFrame(f);
  EXPECT_EQ(host->receipts[0].InputChars, static_cast<std::int64_t>(base::RuneCount(rendered)));
  EXPECT_LT(host->receipts[0].InputChars, static_cast<std::int64_t>(rendered.size()));
  ASSERT_EQ(out->size(), 2u);
  // The rendered frame goes ahead of the user's message, which is why one input message becomes
  // two.
  EXPECT_EQ((*out)[0].UserContent.Text, rendered);
}

TEST(ContextRuntime, Recognisers) {
  // Leading newlines are tolerated, but the next case shows that the tag must open the remaining
  // text.
  EXPECT_TRUE(isCompactionSummary(provider::NewUserTextMessage("\n\n<compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(provider::NewUserTextMessage("summary <compaction-summary>")));
  auto text = [](std::string s) { return provider::ToolResultContent{.Text = std::move(s)}; };
  const std::string ok = R"({"kind":"context_governance_receipt","status":"committed","code":null,"contextReset":true})";
  EXPECT_TRUE(isGovernanceReceipt(text(ok)));
  EXPECT_TRUE(isGovernanceReceipt(provider::ToolResultContent{.IsBlocks = true, .Blocks = {{.Type = "text", .Text = ok}}}));
  const std::string rows[] = {
      R"({"kind":"context_governance_receipt","status":"committed","extra":1})",
      R"({"kind":"context_governance_receipt","status":"committed","code":{"a":1}})",
      R"({"kind":"context_governance_receipt","status":"committed","code":")" + std::string(513, 'x') + "\"}",
      R"({"kind":"context_governance_receipt","status":"done"})",
      R"({"kind":"other","status":"committed"})",
      R"({"kind":"context_governance_receipt","status":"committed","code":")" + std::string(2000, 'x') + "\"}",
      "[]",
  };
  // Each row breaks one condition: an unknown key, a nested value, an overlong string, a wrong
  // status, a wrong kind, or a root that is not an object.
  for (const std::string& row : rows) EXPECT_FALSE(isGovernanceReceipt(text(row))) << row;
  // One text block may carry a receipt, but two are refused even though both are valid by
  // themselves.
  EXPECT_FALSE(isGovernanceReceipt(
      provider::ToolResultContent{.IsBlocks = true, .Blocks = {{.Type = "text", .Text = ok}, {.Type = "text", .Text = ok}}}));
}

}  // namespace
}  // namespace molvek::memory
