/*
 * Runs LocalDirStore against real files in a temporary directory and checks both what it returns
 * and what it leaves on disk. Most tests build a Fixture, put definitions in place through the
 * store or by writing the JSON directly, then compare the resulting Bot, the raw file text, the
 * exact error message or the recorded change events. Case tables share one store within a test, so
 * their rows run in order and later ones may depend on what earlier ones created. The last tests
 * cover cleanup on opening: child processes or hand-made files stand for interrupted writes, and a
 * newly opened store must remove only those whose writer is dead.
 */
#include "internal/bot/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/process_test_util.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using base::testenv::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testing_util::Shell;

// Members are built in declaration order and destroyed in reverse, so the directory and the
// environment variable exist before the store is constructed and outlive it. Keep new members that
// the store depends on above it.
struct Fixture {
  testutil::TempDir dir;
  ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY", "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"};
  std::shared_ptr<LocalDirStore> store = NewLocalDirStore(dir.Path() + "/agents");
  std::vector<ChangeEvent> events;
  Fixture() {
    // The observer holds this, so a Fixture must stay where it was built. Rejected operations are
    // expected to add nothing here, which lets tests compare the whole event list.
    store->SetChangeObserver([this](const ChangeEvent& e, const std::optional<Bot>&) { events.push_back(e); });
  }
  // Returns the raw text rather than parsed JSON, so indentation, key order and escapes can be
  // checked as written.
  std::string Def(const std::string& id) { return dir.ReadFile("agents/" + id + "/molvek-agent.json"); }
};

TEST(LocalDirStore, DefinitionFileFormAndKeptKeys) {
  Fixture f;
  const auto ctx = base::Background();
  CreateInput in;
  in.ID = "b1";
  in.Name = "Feishu <bot> & co";
  in.Description = "line\u2028sep";
  in.Feishu = FeishuConfig{.Enabled = true, .AppID = "cli_1", .AppSecret = "feishu-secret-123"};
  auto b = f.store->Create(ctx, in);
  ASSERT_TRUE(b) << b.error().Message();
  std::string path = f.dir.Path() + "/agents/b1/molvek-agent.json";
  // Node prints the keys in file order, so this pins the alphabetical order as well as the set of
  // keys. The final newline in the expected text comes from console.log.
  EXPECT_EQ(Shell("node -e 'console.log(Object.keys(JSON.parse(require(\"fs\").readFileSync(process.argv[1]))).join())' " +
                path),
            "available_skills,avatar,capabilities,created_at,created_by,description,discoverable,feishu,id,"
            "main_session_id,name,named_by_user,owner_kind,revision,role_kind,schema_version,source,system_prompt,"
            "updated_at,version,workspace_binding\n");
  std::string def = f.Def("b1");
  EXPECT_THAT(def, HasSubstr("\"name\": \"Feishu \\u003cbot\\u003e \\u0026 co\""));
  EXPECT_THAT(def, HasSubstr("line\\u2028sep"));
  EXPECT_THAT(def, HasSubstr("  \"capabilities\": {},\n"));
  EXPECT_THAT(def, HasSubstr("\"workspace_binding\": {\n    \"mode\": \"default\"\n  }"));
  // The app secret must not appear in the definition. It still comes back through Get at the end
  // of the test, so it has to be stored elsewhere and merged in on reading.
  EXPECT_THAT(def, Not(HasSubstr("feishu-secret-123")));
  EXPECT_EQ(def.back(), '\n');
  // The header needs a one-line description, so U+2028 turns into a space there. The body keeps
  // it; with no system prompt given, the body is the description.
  EXPECT_EQ(f.dir.ReadFile("agents/b1/AGENTS.md"),
            "---\nname: Feishu <bot> & co\ndescription: line sep\n---\n\nline\u2028sep\n");

  // Unknown keys, nested objects and numbers survive updates; managed keys that empty vanish.
  std::string edited = def;
  // Offset 2 is just past the opening brace and its newline, so the new keys come first in the
  // object, deliberately out of alphabetical order.
  edited.insert(2, "\"zz\": {\"b\": [1.50, 1e2, 12345678901234567890], \"a\": \"<x>\"},\n  \"n\": 3.25,\n  ");
  f.dir.WriteFile("agents/b1/molvek-agent.json", edited);
  // Repeated rewrites would expose any loss or drift that a single round trip hides. Creation
  // gives revision 1 and ten updates bring it to 11, the last one leaving the description "d9".
  for (int i = 0; i < 10; ++i) {
    UpdateInput p;
    p.Description = "d" + std::to_string(i);
    ASSERT_TRUE(f.store->Update(ctx, "b1", p));
  }
  def = f.Def("b1");
  EXPECT_THAT(def, HasSubstr("\"n\": 3.25,"));
  // Kept values are parsed and written again, not copied as text: nested keys get sorted, 1.50
  // becomes 1.5, 1e2 becomes 100, and the 20-digit integer is rounded to double precision, ending
  // in 000.
  EXPECT_THAT(def, HasSubstr("\"zz\": {\n    \"a\": \"\\u003cx\\u003e\",\n    \"b\": [\n      1.5,\n      100,\n"
                             "      12345678901234567000\n    ]\n  }"));
  EXPECT_THAT(def, HasSubstr("\"revision\": 11,"));
  auto got = f.store->Get(ctx, "b1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Feishu->AppSecret, "feishu-secret-123");
  EXPECT_EQ(got->Description, "d9");
}

// Definitions edited by hand may lack fields or hold wrong types. Reading them must still give a
// usable Bot with defaults, not an error.
TEST(LocalDirStore, ReaderDefaults) {
  Fixture f;
  const auto ctx = base::Background();
  struct Case {
    std::string def, entry, want;  // want: the Bot's JSON members to find
  };
  // Each row pins one fallback. A revision of 4.9 is cut to 4, while -3 and the string "7" both
  // read as 1. Role names are case-sensitive, so "Primary" falls back to specialist. An avatar
  // keeps its valid palette even when its shape is replaced, and skills are trimmed and then
  // deduplicated, so " a" and "a" leave one entry.
  const Case cases[] = {
      {R"({"system_prompt":""})", "---\nname: Entry\ndescription: From entry\n---\nBody text\n",
       R"("name":"Entry","named_by_user":true,"description":"From entry","role_kind")"},
      {R"({})", "---\nname: Entry\n---\n\n  Body text  \n", R"("system_prompt":"Body text")"},
      {R"({"role_kind":"Primary","revision":4.9})", "", R"("role_kind":"specialist")"},
      {R"({"revision":-3})", "", R"("revision":1)"},
      {R"({"revision":"7"})", "", R"("revision":1)"},
      {R"({"revision":4.9})", "", R"("revision":4)"},
      {R"({"hidden":true,"discoverable":"yes"})", "", R"("discoverable":false)"},
      {R"({"hidden":false})", "", R"("discoverable":true)"},
      {R"({"role_kind":"primary"})", "", R"("named_by_user":false)"},
      {R"({"id":"abc","avatar":{"shape":"Rounded","palette":"sky"}})", "", R"("avatar":{"shape":"bookmark","palette":"sky"})"},
      {R"({"capabilities":{"skills":[" a","a"],"plugins":7}})", "", R"("capabilities":{"skills":["a"]})"},
      {R"({"workspace_binding":{"mode":"pinned","path":"/etc"}})", "", R"("workspace_binding":{"mode":"default"})"},
      {R"({"created_at":"2025-01-01T00:00:00.000Z"})", "",
       R"("created_at":"2025-01-01T00:00:00.000Z","updated_at":"2025-01-01T00:00:00.000Z")"},
      {R"({"archived_sessions":[{"session_id":" s1 ","ended_at":"e"},{"session_id":" "}]})", "",
       R"("archived_sessions":[{"session_id":"s1","ended_at":"e"}])"},
      {R"({"feishu":{"domain":"other"},"slack":{"group_policy":" "}})", "",
       R"("slack":{"enabled":false,"group_policy":"mention","listen_scope":"mention"})"},
  };
  // A fresh folder per row keeps one definition from affecting the next.
  int i = 0;
  for (const auto& c : cases) {
    std::string folder = "abc" + std::to_string(i++);
    f.dir.WriteFile("agents/" + folder + "/molvek-agent.json", c.def);
    if (!c.entry.empty()) f.dir.WriteFile("agents/" + folder + "/AGENTS.md", c.entry);
    auto b = f.store->Get(ctx, folder);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_THAT(*base::ToJSON(*b), HasSubstr(c.want)) << c.def;
    // This holds for the last row too: a feishu object with nothing but an unknown domain is
    // dropped, whereas the slack object beside it is kept and filled with defaults.
    EXPECT_EQ(b->Feishu.has_value(), false);
  }
  // An id that would lead writes out of the agents directory reads as the folder name.
  f.dir.WriteFile("agents/evil/molvek-agent.json", R"({"id":"../../escaped"})");
  // Update is used because it writes files, and a write is where a path taken from the id would do
  // harm; Get alone only reads.
  ASSERT_TRUE(f.store->Update(ctx, "evil", {.Description = "x"}));
  EXPECT_FALSE(base::Exists(f.dir.Path() + "/escaped").value());
  EXPECT_EQ(f.store->Get(ctx, "evil")->ID, "evil");
  // No name and no entry document: the id; no id: the folder name.
  f.dir.WriteFile("agents/plain/molvek-agent.json", "{}");
  EXPECT_EQ(f.store->Get(ctx, "plain")->Name, "plain");

  // Ownership: another owner's definition is invisible; none at all is visible to every store.
  f.dir.WriteFile("agents/org1/molvek-agent.json", R"({"owner_kind":"org","tenant_id":"t1"})");
  f.dir.WriteFile("agents/onlytenant/molvek-agent.json", R"({"tenant_id":""})");
  EXPECT_TRUE(base::Is(f.store->Get(ctx, "org1").error(), ErrNotFound()));
  EXPECT_EQ(f.store->Get(ctx, "onlytenant").error().Message(), "bot not found: onlytenant");
  LocalDirStore org(f.dir.Path() + "/agents");
  org.ConfigureDirs(f.dir.Path() + "/agents", "", "t1");
  EXPECT_TRUE(org.Get(ctx, "org1"));
  EXPECT_TRUE(org.Get(ctx, "plain"));
  // Even an empty patch rewrites the definition and stamps it with the tenant of the store that
  // wrote it. The bot that both stores could see now belongs to t1, so the first store no longer
  // finds it.
  ASSERT_TRUE(org.Update(ctx, "plain", {}));
  EXPECT_THAT(f.Def("plain"), HasSubstr("\"tenant_id\": \"t1\""));
  EXPECT_FALSE(f.store->Get(ctx, "plain"));

  // Hostile nesting is refused as a parse error, never a crash.
  f.dir.WriteFile("agents/deep/molvek-agent.json", "{\"k\":" + std::string(200000, '[') + "}");
  EXPECT_THAT(f.store->Get(ctx, "deep").error().Message(), HasSubstr("parse "));
  // Valid JSON that is not an object is reported as a parse error as well, with the path of the
  // file in the message.
  f.dir.WriteFile("agents/broken/molvek-agent.json", "[1]");
  EXPECT_THAT(f.store->Get(ctx, "broken").error().Message(), HasSubstr("parse " + f.dir.Path()));
}

TEST(LocalDirStore, PrimaryCreateListOrder) {
  Fixture f;
  const auto ctx = base::Background();
  EXPECT_TRUE(f.store->List(ctx)->empty());
  auto p = f.store->EnsurePrimary(ctx);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, "5c111000-0000-4000-8000-000000000000");
  EXPECT_EQ(p->Name, "Calvenor");
  EXPECT_FALSE(p->NamedByUser);
  EXPECT_EQ(p->Avatar, (BotAvatar{"bean-note", "butter"}));
  EXPECT_EQ(p->MainSessionID.size(), 36u);
  EXPECT_THAT(f.Def(p->ID), Not(HasSubstr("created_by")));
  std::string before = f.Def(p->ID);
  // A second call must find the existing primary: same session id, byte-identical file and no
  // further event.
  EXPECT_EQ(f.store->EnsurePrimary(ctx)->MainSessionID, p->MainSessionID);
  EXPECT_EQ(f.Def(p->ID), before);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], (ChangeEvent{p->ID, "created"}));

  struct Case {
    CreateInput in;
    std::string want;  // error text, or "" for success
  };
  // Rows build on each other. The first conflicts with the primary made above, and the second "a1"
  // with the one before it. The handoff of 32001 characters is one over kMaxHandoffChars. Failed
  // rows must leave no bot behind, which the list check below confirms.
  const Case cases[] = {
      {{.ID = "s1", .Name = "Zed", .RoleKind = "primary"},
       "bot conflict: a primary bot already exists (5c111000-0000-4000-8000-000000000000)"},
      {{.ID = "a1", .Name = "alpha"}, ""},
      {{.ID = "a1", .Name = "again"}, "bot conflict: bot \"a1\" already exists"},
      {{.ID = "b2", .Name = "Beta", .NamedByUser = false, .Discoverable = false}, ""},
      {{.ID = "b1", .Name = "Beta"}, ""},
      {{.ID = "x/y", .Name = "bad"}, "invalid bot input: bot id \"x/y\" contains invalid path characters"},
      {{.Name = " "}, "invalid bot input: bot name must not be empty"},
      {{.Name = "n", .HandoffContext = std::string(32001, 'h')},
       "invalid bot input: handoff_context exceeds 32000 characters"},
  };
  for (const auto& c : cases) {
    auto r = f.store->Create(ctx, c.in);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
  auto list = f.store->List(ctx);
  std::vector<std::string> ids;
  for (const auto& b : *list) ids.push_back(b.ID);
  // The primary comes first. Creation order does not matter, since b2 was created before b1, and
  // neither does letter case: a bytewise sort by name would put "Beta" ahead of "alpha".
  EXPECT_THAT(ids, ElementsAre(p->ID, "a1", "b1", "b2"));
  EXPECT_TRUE((*list)[1].NamedByUser);
  // No avatar was passed for these bots, so the values are defaults chosen by the store. Changing
  // how defaults are picked breaks these three checks.
  EXPECT_EQ((*list)[1].Avatar, (BotAvatar{"dogear", "mint"}));
  EXPECT_EQ((*list)[2].Avatar, (BotAvatar{"bookmark", "peach"}));
  EXPECT_EQ((*list)[3].Avatar, (BotAvatar{"rounded", "sky"}));
  EXPECT_FALSE((*list)[3].NamedByUser);
  EXPECT_FALSE((*list)[3].Discoverable);

  auto h = f.store->Create(ctx, {.Name = "Helper", .HandoffContext = "Build the CLI\r\n"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ID.size(), 36u);
  // The heading carries the current time, so only its shape can be matched. The CRLF of the input
  // must arrive as a single newline.
  EXPECT_THAT(f.dir.ReadFile("agents/" + h->ID + "/MEMORY.md"), ::testing::MatchesRegex(
      "# Bot Memory\n\n## 初始交接上下文 \\([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC\\)\n\nBuild the CLI\n"));
  EXPECT_FALSE(base::Exists(f.dir.Path() + "/agents/a1/MEMORY.md").value());

  // Folders starting with "." and plain files are never listed.
  f.dir.WriteFile("agents/.hidden/molvek-agent.json", "{}");
  f.dir.WriteFile("agents/file", "{}");
  // The five are the primary, a1, b1, b2 and the helper; the hidden folder and the plain file add
  // nothing.
  EXPECT_EQ(f.store->List(ctx)->size(), 5u);
}

TEST(LocalDirStore, UpdateRotateDeleteMemory) {
  Fixture f;
  const auto ctx = base::Background();
  auto p = *f.store->EnsurePrimary(ctx);
  ASSERT_TRUE(f.store->Create(ctx, {.ID = "s1", .Name = "Spec"}));
  struct Case {
    std::string id;
    UpdateInput patch;
    std::string want;
  };
  // Giving the primary the role it already has is accepted and counts as an update, but demoting
  // it or promoting a second bot is a conflict. The blank MainSessionID clears the session, which
  // the rotation checks below rely on.
  const Case cases[] = {
      {p.ID, {.RoleKind = "primary"}, ""},
      {p.ID, {.RoleKind = "specialist"}, "bot conflict: primary bot role cannot be demoted"},
      {"s1", {.RoleKind = "primary"}, "bot conflict: another primary bot already exists (" + p.ID + ")"},
      {"s1", {.Name = "Renamed", .NamedByUser = false}, ""},
      {"s1", {.MainSessionID = " "}, ""},
      {"nope", {}, "bot not found: nope"},
      {"s1", {.Avatar = BotAvatar{"x", "y"}}, "invalid bot input: invalid avatar.shape \"x\""},
  };
  for (const auto& c : cases) {
    auto r = f.store->Update(ctx, c.id, c.patch);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
  auto s1 = *f.store->Get(ctx, "s1");
  EXPECT_EQ(s1.Name, "Renamed");
  EXPECT_FALSE(s1.NamedByUser);
  // Created at 1, then raised by the two accepted patches. The rejected ones must not move the
  // revision.
  EXPECT_EQ(s1.Revision, 3);
  EXPECT_THAT(f.Def("s1"), Not(HasSubstr("main_session_id")));

  // The session was cleared above, so the first rotation has nothing to archive and reports no
  // previous id.
  auto r1 = f.store->RotateSession(ctx, "s1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->PreviousSessionID, "");
  EXPECT_TRUE(r1->Bot.ArchivedSessions.empty());
  auto r2 = *f.store->RotateSession(ctx, "s1");
  auto r3 = *f.store->RotateSession(ctx, "s1");
  EXPECT_EQ(r3.PreviousSessionID, r2.MainSessionID);
  // Three rotations give two archive entries: the second archived the session of r1 and the third
  // that of r2, oldest first.
  ASSERT_EQ(r3.Bot.ArchivedSessions.size(), 2u);
  EXPECT_EQ(r3.Bot.ArchivedSessions[0].SessionID, r1->MainSessionID);
  EXPECT_THAT(r3.Bot.ArchivedSessions[0].EndedAt, ::testing::MatchesRegex("....-..-..T..:..:..Z"));

  // The id is trimmed before the comparison, so surrounding spaces do not prevent a match.
  auto found = FindBySessionID(ctx, f.store.get(), " " + r3.MainSessionID + " ");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, "s1");
  EXPECT_FALSE(FindBySessionID(ctx, f.store.get(), r1->MainSessionID)->has_value());
  EXPECT_FALSE(FindBySessionID(ctx, f.store.get(), " ")->has_value());

  // A bot that has never had a memory document reads as empty content with an empty time, not as
  // an error.
  EXPECT_EQ(f.store->ReadMemory(ctx, "s1")->Content, "");
  EXPECT_EQ(f.store->ReadMemory(ctx, "s1")->UpdatedAt, "");
  // Outer whitespace is trimmed, CRLF becomes LF and exactly one newline ends the text. Input that
  // is blank after trimming is stored as an empty document, without that newline.
  auto m = f.store->WriteMemory(ctx, "s1", "  notes\r\nmore  \n\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Content, "notes\nmore\n");
  EXPECT_EQ(f.store->ReadMemory(ctx, "s1")->Content, "notes\nmore\n");
  EXPECT_EQ(f.store->WriteMemory(ctx, "s1", " \n ")->Content, "");
  EXPECT_EQ(f.dir.ReadFile("agents/s1/MEMORY.md"), "");
  EXPECT_EQ(f.store->WriteMemory(ctx, "s1", std::string(64001, 'm')).error().Message(),
            "invalid bot input: memory content exceeds 64000 characters");

  EXPECT_EQ(f.store->Delete(ctx, p.ID).error().Message(), "primary bot cannot be deleted: " + p.ID);
  // The conversation index lives in bot-state beside the agents directory, outside the bot's
  // folder, so Delete has to remove it separately.
  f.dir.WriteFile("bot-state/s1.conversations.json", "{}");
  ASSERT_TRUE(f.store->Delete(ctx, "s1"));
  EXPECT_FALSE(base::Exists(f.dir.Path() + "/agents/s1").value());
  EXPECT_FALSE(base::Exists(f.dir.Path() + "/bot-state/s1.conversations.json").value());

  std::vector<std::string> actions;
  for (const auto& e : f.events) actions.push_back(e.Action);
  // Two creations, three accepted updates, three rotations, two memory writes and one deletion.
  // The oversized memory write, the refused patches and the refused deletion of the primary leave
  // no event.
  EXPECT_THAT(actions, ElementsAre("created", "created", "updated", "updated", "updated", "rotated", "rotated",
                                   "rotated", "memory_updated", "memory_updated", "deleted"));

  // A cancelled context makes List fail with the cancellation error, although the store itself
  // could still answer.
  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(f.store->List(cctx).error(), base::ErrCanceled()));
}

TEST(LocalDirStore, HandoffMemoryDocument) {
  auto at = *base::ParseRFC3339("2025-03-09T14:05:59Z");
  EXPECT_EQ(FormatInitialHandoffMemory(" \r\n ", at), "");
  // Passing the time makes the result exact. Seconds are dropped, not rounded: 14:05:59 is shown
  // as 14:05.
  EXPECT_EQ(FormatInitialHandoffMemory("Build the CLI\r\nnow  ", at),
            "# Bot Memory\n\n## 初始交接上下文 (2025-03-09 14:05 UTC)\n\nBuild the CLI\nnow\n");
  // The limit applies to the trimmed text. This input has 64002 characters but passes, because
  // 64000 remain after trimming and the closing newline is not counted.
  EXPECT_EQ(*normalizeMemoryDocument(std::string(64000, 'm') + "\n\n"), std::string(64000, 'm') + "\n");
}

TEST(LocalDirStore, PrimaryWithoutMainSessionGetsOne) {
  Fixture f;
  const auto ctx = base::Background();
  // Revisions 0 and -4 are read as 1, so adding the missing session gives 2 in all three rounds.
  for (std::string rev : {"1", "0", "-4"}) {
    // Rewriting the file removes the session added in the previous round. The folder is not named
    // after the fixed id, so the primary has to be recognised by its role.
    f.dir.WriteFile("agents/p/molvek-agent.json", R"({"role_kind":"primary","revision":)" + rev + "}");
    f.events.clear();
    auto p = f.store->EnsurePrimary(ctx);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Revision, 2);
    EXPECT_EQ(p->MainSessionID.size(), 36u);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].Action, "updated");
  }
  // No primary visible, but the fixed id's folder holds another owner's definition.
  Fixture g;
  g.dir.WriteFile("agents/5c111000-0000-4000-8000-000000000000/molvek-agent.json", R"({"owner_kind":"org"})");
  // Creating must fail here. Going ahead would overwrite a definition that belongs to another
  // owner.
  EXPECT_EQ(g.store->EnsurePrimary(ctx).error().Message(),
            "bot conflict: bot \"5c111000-0000-4000-8000-000000000000\" already exists");
}

}  // namespace
}  // namespace molvek::bot

namespace molvek::bot {
namespace {

// A writer of a bot's AGENTS.md that stops for good with its temporary complete, just
// before the rename: the state a kill -9 mid-write leaves.
TEST(LocalDirStoreSweepChild, Run) {
  // The variable is set only for spawned children. In an ordinary run of the suite this test skips
  // itself, since it would otherwise block for good.
  const char* target = std::getenv("MOLVEK_SWEEP_CHILD_TARGET");
  if (target == nullptr) GTEST_SKIP() << "runs only as a child of the sweep test";
  base::WriteFileOptions o;
  // Earlier steps return success, so the temporary is completely written by the time the hook
  // stops the writer.
  o.fault = [](base::AtomicWriteStep step) -> base::Status {
    if (step != base::AtomicWriteStep::kBeforeRename) return {};
    std::fputs("ready\n", stdout);
    // The process never exits normally, so without the flush the line could stay in the buffer and
    // the parent would wait in vain.
    std::fflush(stdout);
    // pause returns after a handled signal, so the loop keeps the writer stopped and the rename
    // never happens.
    for (;;) ::pause();
  };
  (void)base::WriteFileAtomic(target, "half-written", 0644, o);
}

// Temporaries of writers killed with SIGKILL are gone once the store opens again; a live
// writer's temporary in the same folder survives, and goes once that writer is killed too.
TEST(LocalDirStore, OpeningSweepsOnlyDeadWritersTemporaries) {
  Fixture f;
  ASSERT_TRUE(f.store->EnsurePrimary(base::Background()));
  const std::string bot_dir = f.dir.Path() + "/agents/" + std::string(kPrimaryBotID);
  // Gathers bare file names from both folders, without the folder each came from. A folder that
  // cannot be read is skipped.
  const auto temps = [&] {
    std::vector<std::string> out;
    for (const std::string& dir : {bot_dir, f.dir.Path() + "/agents"}) {
      auto entries = base::ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (e.name.find(".tmp.") != std::string::npos) out.push_back(e.name);
      }
    }
    return out;
  };
  // Runs this test binary again as the child test and returns only once it has reported ready, so
  // its temporary exists by then.
  auto spawn = [&](const std::string& target) {
    auto child = testing_util::SpawnSelf("LocalDirStoreSweepChild.Run", {"MOLVEK_SWEEP_CHILD_TARGET=" + target});
    EXPECT_TRUE(child);
    EXPECT_TRUE(testing_util::WaitForReady(*child, base::Background()));
    return std::move(*child);
  };
  // The first and third writers share the bot's folder, so the sweep has to tell a dead writer
  // from a live one file by file. The second covers the agents directory itself.
  base::Process killed_entry = spawn(bot_dir + "/AGENTS.md");
  base::Process killed_def = spawn(f.dir.Path() + "/agents/index.json");
  base::Process live = spawn(bot_dir + "/molvek-agent.json");
  // SIGKILL cannot be handled, so the children get no chance to delete their temporaries. Waiting
  // reaps them, so that their process ids no longer belong to a process.
  for (base::Process* p : {&killed_entry, &killed_def}) {
    ASSERT_TRUE(p->Signal(SIGKILL));
    (void)p->Wait(base::Background());
  }
  ASSERT_EQ(temps().size(), 3u);
  // The names carry no folder, so each is tried in both and failures are ignored. The live
  // writer's file is aged too, so if it survives, that is due to its running process and not its
  // age.
  for (const std::string& dir : {bot_dir, f.dir.Path() + "/agents"}) {
    for (const std::string& t : temps()) (void)testutil::MakeStale(dir + "/" + t);
  }
  auto reopened = NewLocalDirStore(f.dir.Path() + "/agents");
  auto left = temps();
  ASSERT_EQ(left.size(), 1u);
  // A temporary is named after its target, followed by .tmp. and the writer's process id, which is
  // how the remaining file is traced to the live child.
  EXPECT_TRUE(left[0].starts_with("molvek-agent.json.tmp." + std::to_string(live.Pid()) + ".")) << left[0];
  EXPECT_TRUE(reopened->Get(base::Background(), kPrimaryBotID));
  // With its writer dead, the last file loses its protection. Opening a store is enough to sweep
  // it; no other call is made.
  ASSERT_TRUE(live.Signal(SIGKILL));
  (void)live.Wait(base::Background());
  (void)NewLocalDirStore(f.dir.Path() + "/agents");
  EXPECT_TRUE(temps().empty());
}

// The channel vaults beside the bots are swept on opening too, in the default state folder
// and in one configured later; a live writer's temporary stays.
TEST(LocalDirStore, OpeningSweepsTheVaultsTemporaries) {
  testutil::TempDir dir;
  const pid_t child = testutil::DeadPid();
  ASSERT_GT(child, 0);
  // Builds a temporary's name as a vault write would leave it, with the writer's process id in the
  // middle, so a file can be assigned to a dead or a running process without spawning one.
  const auto name = [](pid_t pid) { return ".slack-secrets.vault.tmp." + std::to_string(pid) + ".0123456789abcdef"; };
  // A link planted as the state folder, and another user's folder, are not swept.
  struct Row {
    std::string state, holds;  // the folder configured, the folder holding its files
    bool swept;
  };
  std::vector<Row> rows = {{"bot-state", "bot-state", true}, {"elsewhere", "elsewhere", true},
                           {"linked", "target", false}};
  // Only root can give a folder to another user, so this row exists only when the test runs as
  // root.
  if (::geteuid() == 0) rows.push_back({"theirs", "theirs", false});
  for (const Row& r : rows) {
    dir.WriteFile(r.holds + "/" + name(child), "x");
    // The parent process is certainly running while the test does, so its id stands for a live
    // writer.
    dir.WriteFile(r.holds + "/" + name(::getppid()), "x");
    ASSERT_TRUE(testutil::MakeStale(dir.Join(r.holds + "/" + name(child))));
  }
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("linked").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.Join("theirs").c_str(), 65534, 65534), 0);
  }
  // The files must be in place before this line, because the constructor already sweeps the
  // default state folder.
  auto store = NewLocalDirStore(dir.Join("agents"));
  for (const Row& r : rows) {
    // The default folder needs no call. For the others, pointing the store at a new state folder
    // is what triggers the sweep there.
    if (r.state != "bot-state") store->ConfigureDirs(dir.Join("agents"), dir.Join(r.state), "");
  }
  for (const Row& r : rows) {
    // Looks in the folder that really holds the files, so for the linked row it checks the link's
    // target, where the dead writer's file must still be present.
    EXPECT_EQ(base::Exists(dir.Join(r.holds + "/" + name(child))).value(), !r.swept) << r.state;
    EXPECT_TRUE(base::Exists(dir.Join(r.holds + "/" + name(::getppid()))).value()) << r.state;
  }
}

}  // namespace
}  // namespace molvek::bot
