/*
 * Checks, through whole AssembleRun calls against a fake Feishu platform, when a run gets the
 * three Feishu tools and the prompt section. One test walks through a fixed order: the bound bot
 * before its adapter connects, a table of runs after it connects, a run asked for by another bot,
 * and finally a real feishu_send call. The last step drops the other holders of the pending store
 * first, then reads the store's file back to see that the question was kept. The steps share the
 * pool and options, so their order matters.
 */
#include "internal/assembly/assemble_bot_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/json_reader.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/manager.h"
#include "internal/channels/feishu/pending.h"
#include "internal/channels/feishu/pool.h"
#include "internal/engine/wiring/feishu_fake_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

namespace feishu = channels::feishu;

constexpr const char* kMasterKey = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
// The order is relied on: feishuPositions answers in it, so index 2 is the position of
// feishu_send.
constexpr std::string_view kFeishuTools[] = {"feishu_list_chats", "feishu_find_people", "feishu_send"};

// The positions of the three Feishu tools in the run's list (npos for a missing one).
std::vector<std::size_t> feishuPositions(const AssembledRun& run) {
  std::vector<std::size_t> out;
  for (std::string_view name : kFeishuTools) {
    auto it = std::find_if(run.Params.Tools.begin(), run.Params.Tools.end(),
                           [&](const tools::ToolPtr& t) { return t->Spec().Name == name; });
    // One entry is pushed per name even when the tool is missing, so the result has three entries
    // and can be indexed without a size check.
    out.push_back(it == run.Params.Tools.end() ? std::string::npos
                                               : static_cast<std::size_t>(it - run.Params.Tools.begin()));
  }
  return out;
}

// A Feishu-bound bot's run gets the three tools and the section with its connection state;
// runs that must not speak on Feishu get neither.
TEST(BotFeishu, ToolsAndSectionFollowTheBindingAndTheRun) {
  feishu::FakePlatform fake;
  // The fake platform needs node; without it the test is skipped rather than failed.
  if (!fake.Start()) GTEST_SKIP() << "node is not installed";
  base::testenv::ScopedEnv master("MOLVEK_VAULT_MASTER_KEY", kMasterKey);
  testutil::TempDir data;
  const base::Context ctx = base::Background();
  std::shared_ptr<bot::Manager> mgr = bot::NewManager(data.Path());
  auto bound = mgr->Store()->Create(ctx, {.Name = "Bound", .RoleKind = "specialist"});
  auto plain = mgr->Store()->Create(ctx, {.Name = "Plain", .RoleKind = "specialist"});
  ASSERT_TRUE(bound && plain);
  // The binding is given to one bot alone; the other stays without it and serves as the contrast
  // in the table below.
  ASSERT_TRUE(mgr->Store()->Update(
      ctx, bound->ID,
      {.Feishu = bot::FeishuConfig{.Enabled = true, .AppID = "cli", .AppSecret = "sec", .OwnerOpenID = "ou_owner"}}));
  std::shared_ptr<feishu::Pool> pool = feishu::NewPool({.APIBaseURL = fake.Base()});
  std::shared_ptr<feishu::PendingConfirmStore> pending =
      feishu::NewPendingConfirmStore(base::Join(data.Path(), "feishu-pending.json"));

  AssembleOptions opts;
  opts.DataDir = data.Path();
  opts.BotStore = mgr->Store();
  opts.FeishuPool = pool;
  opts.FeishuPending = pending;
  auto assemble = [&](const AssembleOptions& o, const std::string& bot_id, std::string_view extra = "") {
    // %q writes the bot id as a quoted string, while %s pastes extra in raw, so a non-empty extra
    // must begin with a comma to continue the object.
    return AssembleRun(
        ctx, RawJSON(base::Sprintf(R"({"model":"m","session_id":"s-feishu","message":"hi","bot":{"id":%q}%s})", bot_id,
                                   extra)),
        o);
  };

  // Bound, but its adapter is not running: the tools, and the section says disconnected.
  {
    auto down = assemble(opts, bound->ID);
    ASSERT_TRUE(down) << down.error().Message();
    const std::vector<std::size_t> at = feishuPositions(*down);
    ASSERT_NE(at[0], std::string::npos);
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
    EXPECT_NE(down->Params.SystemPrompt.find("<feishu>\nYou are bound to a dedicated feishu app (status: disconnected)."),
              std::string::npos);
  }

  // Connecting has to come after the block above, which expects "disconnected", and before the
  // table, whose wanted rows expect "connected".
  auto [status, err] = pool->Connect(ctx, bound->ID, feishu::Config{.AppID = "cli", .AppSecret = "sec"});
  ASSERT_FALSE(err) << err->Message();
  ASSERT_TRUE(status.Connected);

  AssembleOptions no_pool = opts;
  no_pool.FeishuPool = nullptr;
  AssembleOptions child = opts;
  // ChildRun is set in the options, as opposed to the parent_run member of the params; the table
  // tries both ways of marking a child.
  child.ChildRun = true;
  struct Row {
    std::string_view name;
    const AssembleOptions* opts;
    std::string bot;
    std::string_view extra;
    bool want;
  };
  // The last row pairs the child options with a cron parent: the same options that are refused two
  // rows up are accepted here, because a scheduled run is exempt.
  const Row rows[] = {
      {"bound", &opts, bound->ID, "", true},
      {"no Feishu binding", &opts, plain->ID, "", false},
      {"no pool", &no_pool, bound->ID, "", false},
      {"sub-agent child", &child, bound->ID, "", false},
      {"asynchronous sub-agent child", &opts, bound->ID, R"(,"parent_run":{"kind":"sub-agent"})", false},
      {"scheduled run", &child, bound->ID, R"(,"parent_run":{"kind":"cron"})", true},
  };
  for (const Row& r : rows) {
    auto run = assemble(*r.opts, r.bot, r.extra);
    ASSERT_TRUE(run) << r.name << ": " << run.error().Message();
    const std::vector<std::size_t> pos = feishuPositions(*run);
    // Tools and section are held to the same answer, so a run with one but not the other fails its
    // row.
    for (std::size_t p : pos) EXPECT_EQ(p != std::string::npos, r.want) << r.name;
    const std::size_t section = run->Params.SystemPrompt.find("<feishu>");
    EXPECT_EQ(section != std::string::npos, r.want) << r.name;
    if (r.want) {
      EXPECT_NE(run->Params.SystemPrompt.find("(status: connected)"), std::string::npos) << r.name;
    }
  }

  // A run another bot triggered keeps to the untrusted tool set: no Feishu tools.
  auto asked = AssembleRun(
      ctx,
      RawJSON(base::Sprintf(
          R"({"model":"m","session_id":"s-asked","message":"hi","bot":{"id":%q,"caller_bot_id":"b0","hop":1}})",
          bound->ID)),
      opts);
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(feishuPositions(*asked), std::vector<std::size_t>(3, std::string::npos));

  // The tools speak through the pool and keep their questions in the given store, for the
  // run's session.
  auto up = assemble(opts, bound->ID);
  ASSERT_TRUE(up) << up.error().Message();
  // The tool pointer is copied out before the run's list is cleared; this copy is what keeps the
  // tool alive for the call below.
  tools::ToolPtr send = up->Params.Tools[feishuPositions(*up)[2]];
  // Nothing but the tool holds the store now.
  up->Params.Tools.clear();
  // Each of the three option sets holds a reference to the pending store, so they are emptied
  // together before the local pointer is reset.
  opts = no_pool = child = {};
  pending.reset();
  auto answer = send->Execute(
      ctx, {.Name = "feishu_send", .Input = RawJSON(R"({"target_id":"oc_team","text":"ship it?","intent":"ask"})")});
  ASSERT_FALSE(answer.error);
  auto v = base::ParseJSON(tools::AsText(answer.result));
  ASSERT_TRUE(v && v->is_object()) << tools::AsText(answer.result);
  EXPECT_EQ(v->as_object().at("pending_registered"), true);
  // A second store opened on the same path can know the question only from the file, so a match
  // shows that the call wrote it to disk.
  feishu::PendingConfirmStore reread(base::Join(data.Path(), "feishu-pending.json"));
  // The sender is the owner's open id from the binding, and the message id is the one the send
  // call returned.
  auto matched = reread.Match(bound->ID, "oc_team", "group", "ou_owner", "",
                              std::string(v->as_object().at("message_id").as_string()), "", "");
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->SessionID, "s-feishu");
  pool->Close(ctx);
}

}  // namespace
}  // namespace molvek::assembly
