// Delivery recovery over journals built with the store: offers, packets, binding and the
// chain lock held against another process.
#include <gtest/gtest.h>

#include <thread>

#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::J;

// The run that failed first. It is the root of every chain in these tests, so its directory holds
// the chain lock.
constexpr const char* kSrc = "cccccccc-2222-4333-8444-000000000001";
// The recovery runs. A test decides whether one is merely named in parameters, prepared as a
// draft, or built as a failed source itself.
constexpr const char* kRec1 = "cccccccc-2222-4333-8444-000000000002";
constexpr const char* kRec2 = "cccccccc-2222-4333-8444-000000000003";
constexpr const char* kRec3 = "cccccccc-2222-4333-8444-000000000004";

// Gives each test its own state directory with an open store. The helpers build journals through
// store actions, and their defaults agree with each other: a run from params() may recover a
// source made with config() unless a test changes something.
class WorkflowDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.Join("state");
    cwd_ = dir_.Mkdir("ws");
    auto st = openStore(state_);
    ASSERT_TRUE(st.has_value());
    st_ = std::move(*st);
  }
  // A failed action is reported and yields null, so the test carries on and later expectations run
  // too.
  Value call(std::string_view action, const std::string& json) {
    auto r = st_->call(action, J(json));
    EXPECT_TRUE(r.has_value()) << action << ": " << (r ? "" : r.error().Message());
    return r ? *r : Value();
  }
  // extra is spliced in before the closing brace, so it must be empty or start with a comma.
  // Working directory, session, origin context and scope equal those in params(); deliveryBind
  // compares exactly these.
  std::string config(const std::string& extra = "", const std::string& args = R"({"topic":"t"})") {
    return R"({"cwd":")" + cwd_ + R"(","args":)" + args +
           R"(,"origin_session_id":"origin","origin_context":{"k":1},)"
           R"("capability_snapshot":{"scope_id":"scope"},"completion_policy":"require_primary_artifact")" + extra + "}";
  }
  // A settled source run with one completed step of a known actor, one of an unknown actor,
  // a failed and a published artifact.
  void source(const char* id, const std::string& status, const std::string& error, const std::string& cfg,
              const std::string& view_extra = "", bool with_result = true) {
    // The order matters: the run is started, its journal is filled while it is running, and finish
    // then settles it with the wanted status and error.
    const std::string rid = id;
    call("start", R"({"run_id":")" + rid + R"(","config":)" + cfg + R"(,"view":{"runId":")" + rid +
                      R"(","status":"running")" + view_extra + "}}");
    // The run directory is made here because deliveryGuard later opens delivery.lock for this run.
    // Requiring 0 also means that a run id can be used only once per state directory.
    ASSERT_EQ(::mkdir((state_ + "/" + rid).c_str(), 0700), 0);
    // Without a result the key is left out altogether, which is what makes deliveryPacket fall
    // back to the earlier packet's result.
    const std::string rec = with_result ? R"(,"result":{"r":1})" : "";
    // Node n1 finds its actor "writer"; n2 names "zz", which no putActor created, so its actor
    // becomes null. The failed n3 appears in neither list of the packet, and art goes to the
    // publications with its request and error.
    const std::string ops =
        R"([{"method":"createRun","args":[{"runId":")" + rid + R"(")" + rec + R"(}]},)"
        R"({"method":"putActor","args":[{"runId":")" + rid + R"(","siteId":"a","ordinal":0,"name":"writer"}]},)"
        R"({"method":"putNode","args":[{"runId":")" + rid +
        R"(","siteId":"n1","ordinal":0,"kind":"ask","status":"completed","actorSiteId":"a","actorOrdinal":0,"result":"x"}]},)"
        R"({"method":"putNode","args":[{"runId":")" + rid +
        R"(","siteId":"n2","ordinal":0,"kind":"ask","status":"completed","actorSiteId":"zz","actorOrdinal":0,"result":"y"}]},)"
        R"({"method":"putNode","args":[{"runId":")" + rid + R"(","siteId":"n3","ordinal":0,"kind":"ask","status":"failed"}]},)"
        R"({"method":"putNode","args":[{"runId":")" + rid +
        R"(","siteId":"art","ordinal":0,"kind":"artifact","status":"failed","artifactRequest":{"id":"report"},"error":"e"}]}])";
    call("journal_commit", R"({"run_id":")" + rid + R"(","ops":)" + ops + "}");
    call("finish", R"({"run_id":")" + rid + R"(","view":{"runId":")" + rid + R"(","status":")" + status +
                       R"(","error":)" + error + view_extra + "}}");
  }
  std::string dir(const char* id) { return state_ + "/" + id; }
  // delivery_from is fixed to kSrc; a test of a longer chain overwrites DeliveryFrom afterwards.
  // As in config(), extra starts with a comma.
  execParams params(const char* run, const std::string& extra = "") {
    auto v = J(R"({"run_id":")" + std::string(run) + R"(","script":"s","cwd":")" + cwd_ + R"(","state_dir":")" + state_ +
               R"(","node_executable":"node","capability_snapshot":{"scope_id":"scope","revision":"r","capabilities":[]},)"
               R"("agent_params":{"session_id":"origin","workflow_origin":{"k":1}},"delivery_from":")" + kSrc +
               R"(","completion_policy":"require_primary_artifact")" + extra + "}");
    auto p = parseExecParams(v);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? *p : execParams{};
  }
  // Takes the parameters by value because deliveryBind replaces Args. Success reads as the chain
  // root, a space and the new arguments; a refusal reads as "error: " and its message, so one
  // string comparison covers both.
  std::string bind(execParams p) {
    auto r = deliveryBind(*st_, p);
    if (!r) return "error: " + r.error().Message();
    return (*r ? **r : "none") + " " + toJSON(p.Args);
  }
  // A delivery-recovery run of the chain, as preparation records it.
  void draft(const char* id, const char* from = kSrc) {
    // The draft status together with deliveryFrom is what lets deliveryBind recognise a held
    // place, and deliveryRoot is what deliveryGuard reads to find the lock.
    call("prepare", R"({"run_id":")" + std::string(id) + R"(","config":{},"view":{"status":"draft","deliveryRoot":")" +
                        kSrc + R"(","deliveryFrom":")" + from + R"("}})");
  }

  // Members are destroyed in reverse order, so the store opened in SetUp goes before the directory
  // that contains it.
  testutil::TempDir dir_;
  std::string state_, cwd_;
  std::unique_ptr<store> st_;
};

// Runs each combination of status and error through all three entry points, since deliveryDescribe
// and the binding both depend on deliverySource. The two artifactInstance rows for an errored run
// differ only in the ordinal: the journal has art/0, so ordinal 1 names nothing that failed.
TEST_F(WorkflowDeliveryTest, RecoverableSources) {
  struct Case {
    const char* status;
    const char* error;
    bool recoverable;
  } cases[] = {
      {"errored", R"({"code":"MissingPrimaryArtifact"})", true},
      {"errored", R"({"code":"X","artifactInstance":{"siteId":"art","ordinal":0}})", true},
      {"errored", R"({"code":"X","artifactInstance":{"siteId":"art","ordinal":1}})", false},
      {"errored", R"({"code":"DriverError"})", false},
      {"completed", R"({"code":"MissingPrimaryArtifact"})", false},
      {"stopped", R"({"code":"MissingPrimaryArtifact"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + c.error);
    // Every case builds the same run id, so each needs a state directory of its own; a second
    // mkdir for kSrc in the same one would fail.
    testutil::TempDir d;
    state_ = d.Join("s");
    st_ = std::move(*openStore(state_));
    source(kSrc, c.status, c.error, config());
    auto src = deliverySource(*st_, dir(kSrc));
    EXPECT_EQ(src.has_value(), c.recoverable);
    if (!c.recoverable) {
      EXPECT_EQ(src.error().Message(),
                "WORKFLOW_DELIVERY_NOT_RECOVERABLE: only a settled delivery failure can be repaired");
      EXPECT_FALSE(deliveryDescribe(*st_, dir(kSrc)).has_value());
      EXPECT_TRUE(bind(params(kRec1)).starts_with("error: WORKFLOW_DELIVERY_NOT_RECOVERABLE"));
    }
  }
}

// Follows one source from an untouched budget to a spent one.
TEST_F(WorkflowDeliveryTest, OffersAndPackets) {
  source(kSrc, "errored", R"({"code":"MissingPrimaryArtifact"})", config());
  // The keys stand in alphabetical order, as toJSON writes them, not in the order deliveryPacket
  // sets them. The null result of the publication comes from a node that recorded none.
  const std::string packet =
      R"({"completed":[{"actor":"writer","kind":"ask","ordinal":0,"result":"x","siteId":"n1"},)"
      R"({"actor":null,"kind":"ask","ordinal":0,"result":"y","siteId":"n2"}],)"
      R"("error":{"code":"MissingPrimaryArtifact"},"inputs":{"topic":"t"},)"
      R"("publications":[{"error":"e","request":{"id":"report"},"result":null}],"result":{"r":1},"runId":")" +
      std::string(kSrc) + R"("})";
  // No collaborators are needed, as only readView is called.
  Manager m(nullptr, nullptr, nullptr);
  auto view = m.readView(*st_, dir(kSrc));
  ASSERT_TRUE(view.has_value());
  // The view of a failed run carries the offer under deliveryRecovery, with the whole packet as
  // its data.
  EXPECT_EQ(toJSON(get(*view, "deliveryRecovery")),
            R"({"attemptsRemaining":2,"available":true,"data":)" + packet + R"(,"sourceRunId":")" + kSrc + R"("})");
  // Preparing a draft is enough to take an attempt; it need not run. The remaining count goes from
  // 2 to 1 here and to 0 with the second draft.
  draft(kRec1);
  EXPECT_EQ(toJSON(get(*deliveryDescribe(*st_, dir(kSrc)), "attemptsRemaining")), "1");
  EXPECT_TRUE(get(*deliveryDescribe(*st_, dir(kSrc)), "available").asBool());
  draft(kRec2);
  // The first 80 characters reach just past the first actor, enough to show that the packet is
  // still offered for reading when no attempt is left.
  EXPECT_EQ(toJSON(*deliveryDescribe(*st_, dir(kSrc))).substr(0, 80),
            R"({"attemptsRemaining":0,"available":false,"data":{"completed":[{"actor":"writer",)");
  // A spent budget shows only in the count and the flag; reasons are reserved for a completed
  // delivery and an oversized packet.
  EXPECT_FALSE(has(*deliveryDescribe(*st_, dir(kSrc)), "reason"));
  // Binding: a new third run is refused; the prepared drafts hold their places.
  EXPECT_EQ(bind(params(kRec3)),
            "error: WORKFLOW_DELIVERY_BUDGET_EXHAUSTED: results are preserved; inspect the delivery failure");
  // The used count is 2 here as well, but this run is one of the two drafts.
  EXPECT_EQ(bind(params(kRec2)), std::string(kSrc) + R"( {"delivery":)" + packet + "}");
  Value src = *deliverySource(*st_, dir(kSrc));
  // With the count removed, the source is treated as having no attempts left rather than two.
  del(src, {"used"});
  EXPECT_EQ(usedOr2(src), 2u);
}

// Two links of a chain: kRec1 recovers kSrc and fails as well, and kRec2 then recovers kRec1.
TEST_F(WorkflowDeliveryTest, ChainedPackets) {
  source(kSrc, "errored", R"({"code":"MissingPrimaryArtifact"})", config());
  // Taken from the real source, so that the second run is configured with just what a binding
  // would have given it.
  const std::string earlier = toJSON(deliveryPacket(*deliverySource(*st_, dir(kSrc))));
  // The first recovery run failed too; its own source carries the first packet.
  const std::string cfg = config(R"(,"delivery_from":")" + std::string(kSrc) + R"(")", R"({"delivery":)" + earlier + "}");
  // The last argument leaves out this run's own result, and the view names kSrc as the chain's
  // root.
  source(kRec1, "errored", R"({"code":"MissingPrimaryArtifact"})", cfg,
         R"(,"deliveryRoot":")" + std::string(kSrc) + R"(")", false);
  const Value p = deliveryPacket(*deliverySource(*st_, dir(kRec1)));
  // The topic comes from the first run; the arguments of kRec1 itself are only the delivery
  // wrapper.
  EXPECT_EQ(toJSON(get(p, "inputs")), R"({"topic":"t"})");
  EXPECT_EQ(toJSON(get(p, "result")), R"({"r":1})");
  // Two completed steps from the earlier packet and two from kRec1 make four, so index 2 is the
  // first step of kRec1, again n1. The publications add up the same way, 1 + 1 = 2.
  EXPECT_EQ(get(p, "completed").array().size(), 4u);
  EXPECT_EQ(str(get(get(p, "completed").array()[2], "siteId")), "n1");
  EXPECT_EQ(get(p, "publications").array().size(), 2u);
  // The packet names the run it was made from, not the root of the chain.
  EXPECT_EQ(str(get(p, "runId")), kRec1);
  // A run recovering the recovery run belongs to the first source's chain.
  execParams p2 = params(kRec2);
  p2.DeliveryFrom = kRec1;
  auto root = deliveryBind(*st_, p2);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // Although the run recovers kRec1, the root stays kSrc, so later publications take turns on the
  // same lock.
  EXPECT_EQ(root->value_or(""), kSrc);
}

// Changes one condition at a time against a source that would otherwise bind. The source has the
// delivery scope "ds", so a foreign capability scope passes with "ds" and fails with "dx" or with
// none.
TEST_F(WorkflowDeliveryTest, BindChecks) {
  source(kSrc, "errored", R"({"code":"MissingPrimaryArtifact"})", config(R"(,"delivery_scope_id":"ds")"));
  // want is either a full error text or one of two short forms: "scope" for the scope refusal,
  // "ok" for a successful binding.
  struct Case {
    std::string run, extra, want;
  } cases[] = {
      {kRec1, R"(,"completion_policy":"result_only")",
       "error: WORKFLOW_DELIVERY_POLICY_REQUIRED: recovery requires a published primary artifact"},
      {kRec1, R"(,"resume":true)", "error: WORKFLOW_DELIVERY_INVALID: delivery recovery creates a new run"},
      {kSrc, "", "error: WORKFLOW_DELIVERY_INVALID: delivery recovery creates a new run"},
      {kRec1, R"(,"agent_params":{"session_id":"other","workflow_origin":{"k":1}})", "scope"},
      {kRec1, R"(,"agent_params":{"session_id":"","workflow_origin":{"k":1}})", "scope"},
      {kRec1, R"(,"agent_params":{"session_id":"origin"})", "scope"},
      {kRec1, R"(,"cwd":"/elsewhere")", "scope"},
      {kRec1, R"(,"capability_snapshot":{"scope_id":"other","revision":"r","capabilities":[]})", "scope"},
      {kRec1, R"(,"capability_snapshot":{"scope_id":"other","revision":"r","capabilities":[]},"delivery_scope_id":"ds")",
       "ok"},
      {kRec1, R"(,"capability_snapshot":{"scope_id":"other","revision":"r","capabilities":[]},"delivery_scope_id":"dx")",
       "scope"},
      {kRec1, "", "ok"},
  };
  for (const Case& c : cases) {
    // Later keys of the object replace earlier ones: the extra overrides the defaults.
    Value v = J(toJSON(params(c.run.c_str()).value()));
    // Drops the leading comma to form an object: ,"resume":true becomes {"resume":true}, and an
    // empty extra becomes {}.
    Value extra = J("{" + c.extra.substr(c.extra.empty() ? 0 : 1) + "}");
    // Each key is replaced as a whole, not merged. That is why agent_params with only a session_id
    // loses its workflow_origin and is refused.
    for (auto& [k, x] : extra.object()) set(v, k, x);
    auto p = parseExecParams(v);
    ASSERT_TRUE(p.has_value()) << c.extra << " " << p.error().Message();
    const std::string got = bind(*p);
    if (c.want == "scope") {
      EXPECT_EQ(got, "error: WORKFLOW_DELIVERY_SCOPE_CHANGED: account, origin session, workspace and capability scope "
                     "must match")
          << c.extra;
    } else if (c.want == "ok") {
      // Only the start is compared; OffersAndPackets checks the packet's full text.
      EXPECT_TRUE(got.starts_with(std::string(kSrc) + R"( {"delivery":{)")) << c.extra << " " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.extra;
    }
  }
}

// Meets the limit to the byte, on both the offer and the binding.
TEST_F(WorkflowDeliveryTest, PacketSizeLimit) {
  source(kSrc, "errored", R"({"code":"MissingPrimaryArtifact"})", config());
  // Grow the packet through the source's result until its arguments pass the limit.
  const std::size_t base = toJSON(J(R"({"delivery":)" + toJSON(deliveryPacket(*deliverySource(*st_, dir(kSrc)))) + "}")).size();
  // Overwrites the recorded result but keeps the status "errored", so the source stays
  // recoverable. The letter p needs no escaping in JSON, so len characters add exactly len bytes.
  auto setResult = [&](std::size_t len) {
    Value run = J(R"({"runId":")" + std::string(kSrc) + R"("})");
    set(run, "result", std::string(len, 'p'));
    auto st = openStore(state_);
    ASSERT_TRUE((*st)->call("journal_commit",
                            J(R"({"run_id":")" + std::string(kSrc) + R"(","ops":[{"method":"updateRunStatus","args":[")" +
                              kSrc + R"(","errored",{"result":")" + std::string(len, 'p') + R"("}]}]})")));
  };
  // The result {"r":1} becomes a string of len bytes: the text grows by len + 2 - 7.
  const std::size_t exact = 524288 - base + 7 - 2;
  // With a base of 1000, for example, exact is 523293, and 1000 - 7 + 523293 + 2 gives 524288: the
  // limit itself is still accepted.
  setResult(exact);
  EXPECT_TRUE(bind(params(kRec1)).starts_with(kSrc));
  EXPECT_TRUE(get(*deliveryDescribe(*st_, dir(kSrc)), "available").asBool());
  // One byte more and both sides refuse.
  setResult(exact + 1);
  EXPECT_EQ(bind(params(kRec1)), "error: WORKFLOW_DELIVERY_SOURCE_TOO_LARGE: results remain in the journal");
  EXPECT_EQ(str(get(*deliveryDescribe(*st_, dir(kSrc)), "reason")), "WORKFLOW_DELIVERY_SOURCE_TOO_LARGE");
  // The offer then holds just the marker, not a shortened packet.
  EXPECT_EQ(toJSON(get(*deliveryDescribe(*st_, dir(kSrc)), "data")), R"({"resultsPreserved":true})");
}

TEST_F(WorkflowDeliveryTest, GuardSerialisesProcesses) {
  source(kSrc, "errored", R"({"code":"MissingPrimaryArtifact"})", config());
  draft(kRec1);
  ASSERT_EQ(::mkdir(dir(kRec1).c_str(), 0700), 0);
  // kSrc started the chain and has no deliveryRoot in its view, so the guard refuses before it
  // touches a lock.
  EXPECT_EQ(deliveryGuard(base::Background(), *st_, dir(kSrc)).error().Message(), "workflow delivery root missing");
  // Another process holds the chain lock: the guard waits until it lets go, or gives up with
  // its context.
  const std::string lock = dir(kSrc) + "/delivery.lock";
  {
    testing::LockHolder holder(lock);
    // Long enough for several of the guard's 10 ms polls, so the wait itself is cancelled and not
    // merely the first try.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
    EXPECT_EQ(deliveryGuard(ctx, *st_, dir(kRec1)).error().Message(), "workflow delivery cancelled");
    cancel();
    // Set by the waiting thread only after the guard has returned, and read here while that thread
    // may still be running, hence atomic.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      // This guard ends with the lambda and gives the lock back; the one taken further down
      // depends on that.
      auto g = deliveryGuard(base::Background(), *st_, dir(kRec1));
      EXPECT_TRUE(g.has_value()) << g.error().Message();
      got = true;
    });
    // A slow start of the thread cannot fail this check: as long as the holder has the lock, got
    // stays false however late the thread begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    // The holder must stop before the join, because the waiter has no time limit and would never
    // finish otherwise.
    holder.Stop();
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  // Held here, another process cannot take it.
  auto g = deliveryGuard(base::Background(), *st_, dir(kRec1));
  // g stays alive to the end of the test, so the lock is held while the command below runs.
  ASSERT_TRUE(g.has_value());
  base::SpawnOptions o;
  // With -n the flock program gives up at once instead of waiting, so the test cannot hang here.
  o.argv = {"flock", "-n", "-x", lock, "true"};
  auto r = base::RunCommand(base::Background(), o, 1024);
  ASSERT_TRUE(r.has_value());
  // flock exits with 1 when the lock is taken; had it got the lock, the code would be the 0 of
  // true.
  EXPECT_EQ(r->status.code, 1);
}

}  // namespace
}  // namespace molvek::workflow
