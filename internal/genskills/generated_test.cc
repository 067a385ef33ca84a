/*
 * Exercises the generated-skill operations end to end: name and field validation, the write,
 * patch, rollback and disable cycle, ownership, links, concurrent writers, cancellation and a
 * crash halfway through a commit. Tests drive the public calls with a Write built by basic, then
 * check the outcome, the exact error text through errText, and at times the raw index under
 * .skill-versions. Versions only grow, so most tests carry the number from one step into the next
 * step's ExpectedVersion, and their steps cannot be reordered. The crash test starts this same
 * binary again as a child that runs only GeneratedCrashChild, passing its settings through
 * environment variables.
 */
#include "internal/genskills/generated.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/registry/fake_host_test_util.h"

namespace molvek::genskills {
namespace {

using registry::MustPath;
using registry::testing::BackendTest;

// Starts from a request that is valid for a new skill, with no references, run or expected
// version, so a test changes only the field it is about.
Write basic(std::string name, std::string description, std::string body = "## Steps\n1. Run it.\n") {
  return Write{.Name = std::move(name),
               .Description = std::move(description),
               .Body = std::move(body),
               .References = {},
               .Generator = "task-review",
               .SourceRun = std::nullopt,
               .ExpectedVersion = std::nullopt};
}

// AsError turns an error without a generated-skill detail into a kStore one, so the text compared
// has a code prefix whichever layer failed.
std::string errText(const base::Error& e) { return AsError(e).Message(); }

// The rows sit on both sides of each limit: 48 letters pass and 49 fail, two pass and one fails.
// Path-like names must fail because the name becomes a folder name.
TEST(GeneratedNamesTest, Table) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {{"ab", true},          {std::string(48, 'a'), true}, {"a", false},    {std::string(49, 'a'), false},
              {"Ab", false},         {"1ab", false},               {"ab-", false},  {"a--b", false},
              {"a_b", false},        {"deploy-app-2", true},       {"../x", false}, {"a/b", false}};
  for (const auto& r : rows) EXPECT_EQ(IsValidSkillName(r.name), r.ok) << r.name;
}

// Each row changes one field of a valid request and gives the full error text, so a changed
// message or a check that stops firing shows up under the row's label. An accepted row leaves its
// skill in the store that all rows share.
TEST(GeneratedValidationTest, FirstFailureWins) {
  testutil::TempDir dir;
  registry::LocalDirStore store(dir.Path());
  struct Row {
    std::string label;
    std::function<void(Write&)> edit;
    std::string want;  // empty: created
  };
  // Exactly the byte limit of both a body and a reference, so one more "x" is the smallest input
  // that is too large.
  const std::string big(65536, 'x');
  std::map<std::string, std::string> sixteen, seventeen;
  // Seventeen passes fill r0.md to r15.md into sixteen, while seventeen receives those and r16.md
  // as well, one entry over the limit.
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen)[base::Sprintf("r%d.md", i)] = "t";
    seventeen[base::Sprintf("r%d.md", i)] = "t";
  }
  // The description limit counts characters, not bytes: 1023 letters plus the two-byte "\xC3\xA9"
  // make 1025 bytes but 1024 characters, and pass. The NUL body gives its length 3 explicitly,
  // since a string built from the bare literal would end after "a".
  std::vector<Row> rows = {
      {"generator", [](Write& w) { w.Generator = "user"; }, "GENERATED_SKILL_INVALID: unsupported generator: user"},
      {"name", [](Write& w) { w.Name = "../etc"; }, "GENERATED_SKILL_INVALID: invalid skill name: ../etc"},
      {"blank description", [](Write& w) { w.Description = " \n\t"; },
       "GENERATED_SKILL_INVALID: description must not be empty"},
      {"1024 chars", [](Write& w) { w.Description = std::string(1023, 'd') + "\xC3\xA9"; }, ""},
      {"1025 chars", [](Write& w) { w.Description = std::string(1025, 'e'); },
       "GENERATED_SKILL_INVALID: description is too long"},
      {"blank body", [](Write& w) { w.Body = " \n \n"; }, "GENERATED_SKILL_INVALID: body must not be empty"},
      {"65536 body", [&](Write& w) { w.Body = big; }, ""},
      {"65537 body", [&](Write& w) { w.Body = big + "x"; }, "GENERATED_SKILL_INVALID: body is too large"},
      {"nul body", [](Write& w) { w.Body = std::string("a\0b", 3); }, "GENERATED_SKILL_INVALID: body must be text"},
      {"256 run", [](Write& w) { w.SourceRun = std::string(256, 'r'); }, ""},
      {"257 run", [](Write& w) { w.SourceRun = std::string(257, 'r'); }, "GENERATED_SKILL_INVALID: invalid source_run"},
      {"empty run", [](Write& w) { w.SourceRun = ""; }, "GENERATED_SKILL_INVALID: invalid source_run"},
      {"control run", [](Write& w) { w.SourceRun = "a\x7f"; }, "GENERATED_SKILL_INVALID: invalid source_run"},
      {"16 refs", [&](Write& w) { w.References = sixteen; }, ""},
      {"17 refs", [&](Write& w) { w.References = seventeen; }, "GENERATED_SKILL_INVALID: too many references"},
      {"upper md in folder", [](Write& w) { w.References = {{"sub/A.MD", "t"}}; }, ""},
      {"backslash", [](Write& w) { w.References = {{"sub\\a.md", "t"}}; },
       "GENERATED_SKILL_INVALID: reference path must be normalized: sub\\a.md"},
      {"dotdot", [](Write& w) { w.References = {{"../a.md", "t"}}; },
       "GENERATED_SKILL_INVALID: invalid reference path: ../a.md"},
      {"txt", [](Write& w) { w.References = {{"a.txt", "t"}}; },
       "GENERATED_SKILL_INVALID: references must be .md files: a.txt"},
      {"big ref", [&](Write& w) { w.References = {{"a.md", big + "x"}}; },
       "GENERATED_SKILL_INVALID: reference is too large: a.md"},
      {"new name with expected", [](Write& w) { w.ExpectedVersion = 1; }, "GENERATED_SKILL_NOT_FOUND: "},
  };
  int n = 0;
  for (auto& r : rows) {
    // Name and description both carry the row number. A repeated description would aim the write
    // at the skill an earlier row created and give a stale error instead of "created".
    Write w = basic(base::Sprintf("row-%d", n), base::Sprintf("Row %d does a thing", n));
    ++n;
    r.edit(w);
    auto out = WriteGenerated(base::Background(), store, w);
    if (r.want.empty()) {
      ASSERT_TRUE(out.has_value()) << r.label << ": " << out.error().Message();
      EXPECT_EQ(out->action, "created") << r.label;
    } else {
      ASSERT_FALSE(out.has_value()) << r.label;
      // The not-found text ends with a name known only here, so it is appended: the last row has n
      // = 20 and expects "GENERATED_SKILL_NOT_FOUND: row-20".
      EXPECT_EQ(out.error().Message(), r.want == "GENERATED_SKILL_NOT_FOUND: " ? r.want + w.Name : r.want) << r.label;
    }
  }
}

// Follows one skill through its version numbers: created as 1, patched to 2 and 3, rolled back to
// the content of 1 as 4, disabled while still at 4, then revived from 2 as 5.
TEST_P(BackendTest, GeneratedLifecycle) {
  auto& s = *store_;
  auto ctx = base::Background();
  ASSERT_TRUE(ListGenerated(ctx, s).value().empty());

  Write w = basic("deploy-app", "Deploys the app", "## Steps\n1. v1\n");
  w.References = {{"notes/setup.md", "setup v1"}};
  w.SourceRun = "run-1";
  auto v1 = WriteGenerated(ctx, s, w);
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  EXPECT_EQ(v1->version, 1u);

  // The patches below carry no references, so a reference seen after the rollback must have come
  // from version 1.
  w.References.clear();
  // Once the skill exists, leaving out ExpectedVersion is itself stale: a caller must name the
  // version it means to replace.
  auto no_expected = WriteGenerated(ctx, s, w);
  ASSERT_FALSE(no_expected);
  EXPECT_EQ(errText(no_expected.error()), "GENERATED_SKILL_STALE: deploy-app expected=none actual=1");
  EXPECT_EQ(AsError(no_expected.error()).Kind, ErrKind::kStale);

  // Each pass expects the version the previous one made: v = 1 writes the body "1. v2" and yields
  // version 2, v = 2 writes "1. v3" and yields version 3.
  for (std::uint32_t v = 1; v <= 2; ++v) {
    w.Body = base::Sprintf("## Steps\n1. v%d\n", v + 1);
    w.ExpectedVersion = v;
    auto out = WriteGenerated(ctx, s, w);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->action, "patched");
    EXPECT_EQ(out->version, v + 1);
  }
  // Rolling back does not reuse the old number. With 3 current, restoring 1 adds version 4, so the
  // history stays complete and a caller still holding 3 is now stale.
  auto back = RollbackGenerated(ctx, s, "deploy-app", 1, 3);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->version, 4u);
  EXPECT_EQ(back->action, "restored");
  auto c = ReadGenerated(ctx, s, "deploy-app");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state, "active");
  EXPECT_NE(c->entry_markdown.find("1. v1"), std::string::npos);
  // A rollback restores the whole folder, references included, and not just the entry text.
  EXPECT_EQ(c->references, (std::map<std::string, std::string>{{"notes/setup.md", "setup v1"}}));
  auto index = s.ReadText(ctx, MustPath(".skill-versions/deploy-app/index.json"));
  // Two layers are checked: the read succeeded, and the optional text is present.
  ASSERT_TRUE(index && *index);
  EXPECT_NE((*index)->find("\"restoredFrom\": 1"), std::string::npos) << **index;

  auto missing = RollbackGenerated(ctx, s, "deploy-app", 99, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errText(missing.error()), "GENERATED_SKILL_VERSION_NOT_FOUND: deploy-app v99");

  auto stale_disable = DisableGenerated(ctx, s, "deploy-app", 3);
  ASSERT_FALSE(stale_disable);
  EXPECT_EQ(errText(stale_disable.error()), "GENERATED_SKILL_STALE: deploy-app expected=3 actual=4");
  // Disabling adds no version here because the live folder still matches version 4; the external
  // edit test shows the case where it does.
  auto off = DisableGenerated(ctx, s, "deploy-app", 4);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->changed);
  // Disabling twice is not an error: the second call succeeds with changed false and the same
  // version. Passing no expected version skips the stale check here, unlike in a write to an
  // existing skill.
  auto again = DisableGenerated(ctx, s, "deploy-app", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->version, 4u);
  // This write also lacks the expected version 4, yet the error is disabled and not stale, so the
  // state is judged before the version.
  auto disabled_write = WriteGenerated(ctx, s, basic("deploy-app", "Other"));
  ASSERT_FALSE(disabled_write);
  EXPECT_EQ(errText(disabled_write.error()), "GENERATED_SKILL_DISABLED: deploy-app");
  auto list = ListGenerated(ctx, s);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].state, "disabled");
  EXPECT_EQ((*list)[0].versions, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(ReadGenerated(ctx, s, "deploy-app")->state, "disabled");

  // Rollback is accepted on a disabled skill and makes it active again, where a plain write is
  // refused.
  auto revived = RollbackGenerated(ctx, s, "deploy-app", 2, std::nullopt);
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->version, 5u);
  EXPECT_EQ(ListGenerated(ctx, s)->at(0).state, "active");
}

TEST_P(BackendTest, GeneratedExternalEditAndRetarget) {
  auto& s = *store_;
  auto ctx = base::Background();
  ASSERT_TRUE(WriteGenerated(ctx, s, basic("alpha-one", "Deploys the   App")).has_value());

  // Same description in other letter case and spacing: the existing skill is patched.
  Write other = basic("beta-two", "deploys the app");
  auto stale = WriteGenerated(ctx, s, other);
  ASSERT_FALSE(stale);
  EXPECT_EQ(errText(stale.error()), "GENERATED_SKILL_STALE: alpha-one expected=none actual=1");
  // The number refers to alpha-one, the skill the description matched, not to the beta-two named
  // in the request. The outcome's name tells the caller which skill was really changed.
  other.ExpectedVersion = 1;
  auto patched = WriteGenerated(ctx, s, other);
  ASSERT_TRUE(patched.has_value()) << patched.error().Message();
  EXPECT_EQ(patched->name, "alpha-one");
  EXPECT_EQ(patched->action, "patched");

  // An edit made outside the program: writes are refused until it is archived.
  ASSERT_TRUE(s.WriteText(ctx, MustPath("skills/alpha-one/SKILL.md"), "---\nname: alpha-one\ndescription: x\n---\n\nhand\n"));
  Write edit = basic("alpha-one", "Deploys the app");
  // The expected version is right, so only the changed live text can cause the refusal; that is
  // why the message reads expected=2 actual=2.
  edit.ExpectedVersion = 2;
  auto refused = WriteGenerated(ctx, s, edit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errText(refused.error()), "GENERATED_SKILL_STALE: alpha-one expected=2 actual=2");
  // Disabling keeps the hand edit instead of losing it: the edited folder is archived as version
  // 3, marked externalEdit in the index, and the skill is then disabled at that version.
  auto off = DisableGenerated(ctx, s, "alpha-one", 2);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ(off->version, 3u);
  auto c = ReadGenerated(ctx, s, "alpha-one");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->state, "disabled");
  EXPECT_NE(c->entry_markdown.find("hand"), std::string::npos);
  auto index = s.ReadText(ctx, MustPath(".skill-versions/alpha-one/index.json"));
  EXPECT_NE((*index)->find("\"externalEdit\": true"), std::string::npos);

  // A disabled skill with the same description blocks a new one.
  auto blocked = WriteGenerated(ctx, s, basic("gamma-three", "DEPLOYS THE APP"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(errText(blocked.error()), "GENERATED_SKILL_DISABLED: alpha-one");
}

TEST_P(BackendTest, GeneratedForeignAndDamagedFoldersAreNotOwned) {
  auto& s = *store_;
  auto ctx = base::Background();
  // This folder has a SKILL.md but no index under .skill-versions, which makes it foreign to all
  // three operations.
  ASSERT_TRUE(s.WriteText(ctx, MustPath("skills/mine/SKILL.md"), "---\nname: mine\n---\nuser skill\n"));
  for (auto* op : {"write", "disable", "rollback"}) {
    // The operations return different result types, so each branch copies its error into one
    // status. It starts as success, and an operation that wrongly succeeds leaves it so and fails
    // the check below.
    base::Status st;
    if (std::string(op) == "write") {
      auto r = WriteGenerated(ctx, s, basic("mine", "Mine"));
      if (!r) st = base::Unexpected(r.error());
    } else if (std::string(op) == "disable") {
      auto r = DisableGenerated(ctx, s, "mine", std::nullopt);
      if (!r) st = base::Unexpected(r.error());
    } else {
      auto r = RollbackGenerated(ctx, s, "mine", 1, std::nullopt);
      if (!r) st = base::Unexpected(r.error());
    }
    ASSERT_FALSE(st) << op;
    EXPECT_EQ(errText(st.error()), "GENERATED_SKILL_NOT_OWNED: mine") << op;
  }
  EXPECT_EQ(*s.ReadText(ctx, MustPath("skills/mine/SKILL.md")).value(), "---\nname: mine\n---\nuser skill\n");

  ASSERT_TRUE(WriteGenerated(ctx, s, basic("bad-state", "Bad state")).has_value());
  auto path = MustPath(".skill-versions/bad-state/index.json");
  std::string text = **s.ReadText(ctx, path);
  // The quoted word "active" is 8 characters long. "paused" is neither of the two known states, so
  // an index holding it no longer proves ownership: reading reports not owned and listing leaves
  // the skill out.
  text.replace(text.find("\"active\""), 8, "\"paused\"");
  ASSERT_TRUE(s.WriteText(ctx, path, text));
  EXPECT_EQ(errText(ReadGenerated(ctx, s, "bad-state").error()), "GENERATED_SKILL_NOT_OWNED: bad-state");
  EXPECT_TRUE(ListGenerated(ctx, s)->empty());
}

// A local process links a generated skill's folders to a folder of its choosing: nothing
// there is read back as the skill or changed.
TEST(GeneratedLinkTest, LinkedFoldersAreNeverWrittenThrough) {
  testutil::TempDir dir, outside;
  registry::LocalDirStore store(dir.Path());
  auto ctx = base::Background();
  ASSERT_TRUE(WriteGenerated(ctx, store, basic("linked-one", "Linked")).has_value());
  // The folders are moved, not copied, so what the links lead to is a complete, genuine generated
  // skill. Only the links can be the reason for a refusal.
  std::filesystem::rename(dir.Join("skills/linked-one"), outside.Join("live"));
  std::filesystem::rename(dir.Join(".skill-versions/linked-one"), outside.Join("archive"));
  std::filesystem::create_directory_symlink(outside.Join("live"), dir.Join("skills/linked-one"));
  std::filesystem::create_directory_symlink(outside.Join("archive"), dir.Join(".skill-versions/linked-one"));
  const std::string before = outside.ReadFile("live/SKILL.md");
  Write w = basic("linked-one", "Linked", "## Steps\n1. replaced\n");
  // Version 1 is the correct expected version, so the refusal below cannot be a plain stale error.
  w.ExpectedVersion = 1;
  EXPECT_FALSE(WriteGenerated(ctx, store, w).has_value());
  EXPECT_FALSE(DisableGenerated(ctx, store, "linked-one", std::nullopt).has_value());
  EXPECT_FALSE(RollbackGenerated(ctx, store, "linked-one", 1, std::nullopt).has_value());
  EXPECT_EQ(outside.ReadFile("live/SKILL.md"), before);
  EXPECT_TRUE(std::filesystem::exists(outside.Join("live/SKILL.md")));
  // A patch would have archived its text as v2, so this shows that nothing was written through the
  // archive link before the call failed.
  EXPECT_FALSE(std::filesystem::exists(outside.Join("archive/v2")));
}

// Four threads patch one skill, each reading the current version and writing with it as the
// expected one. Two that read the same version cannot both succeed: the later one gets a stale
// error, reads again and retries.
TEST_P(BackendTest, GeneratedWritersSerialise) {
  auto& s = *store_;
  auto ctx = base::Background();
  ASSERT_TRUE(WriteGenerated(ctx, s, basic("shared-one", "Shared skill")).has_value());
  constexpr int kThreads = 4, kEach = 3;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The counter moves only after a successful write, so each thread retries until it has made
      // its three patches.
      for (int i = 0; i < kEach;) {
        auto cur = ListGenerated(ctx, s);
        // A listing that fails or comes back empty while another thread is writing is tried again
        // and not counted as a failure.
        if (!cur || cur->empty()) continue;
        Write w = basic("shared-one", "Shared skill", base::Sprintf("## Steps\n1. %d-%d\n", t, i));
        w.ExpectedVersion = cur->at(0).version;
        auto out = WriteGenerated(ctx, s, w);
        if (out) {
          ++written;
          ++i;
        } else if (AsError(out.error()).Kind != ErrKind::kStale) {
          ADD_FAILURE() << out.error().Message();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), kThreads * kEach);
  auto list = ListGenerated(ctx, s);
  ASSERT_EQ(list->size(), 1u);
  // The first write gave version 1 and 4 * 3 = 12 patches follow, so the last is 13. A lost update
  // or a number given out twice would break this or the count of versions.
  EXPECT_EQ(list->at(0).version, static_cast<std::uint32_t>(kThreads * kEach + 1));
  EXPECT_EQ(list->at(0).versions.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  EXPECT_TRUE(WriteGenerated(ctx, s, [&] {
                Write w = basic("shared-one", "Shared skill");
                w.ExpectedVersion = kThreads * kEach + 1;
                return w;
              }()).has_value());
}

// One writer is parked inside a store call, holding the process-wide lock, while a second one
// waits for that lock with a context that gets cancelled.
TEST(GeneratedLockTest, AWaitEndsWithTheCallersContext) {
  testutil::TempDir dir;
  registry::testing::FakeRegistryHost host(dir.Path());
  registry::HostProxyStore store(&host, "~/Registry");
  std::atomic<bool> entered{false}, release{false};
  host.on_call = [&](const base::Context&, const std::string& method) {
    // The exchange lets only the first write_text call block; later ones find entered already true
    // and pass.
    if (method == "registry.store.write_text" && !entered.exchange(true)) {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread first([&] { (void)WriteGenerated(base::Background(), store, basic("held-one", "Held")); });
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel comes from its own thread because this one is about to block in WriteGenerated.
  std::thread canceller([&, c = std::move(cancel)]() mutable { c(); });
  auto out = WriteGenerated(ctx, store, basic("other-one", "Other"));
  canceller.join();
  // The first writer is let go only after the second call has returned. A wait that ignored its
  // context would therefore hang the test, not pass late.
  release = true;
  first.join();
  // Checked after all joins, since a failed ASSERT returns at once and destroying a thread that is
  // still joinable ends the process.
  ASSERT_FALSE(out);
  EXPECT_EQ(errText(out.error()), "GENERATED_SKILL_STORE_FAILED: context canceled");
}

// A store that kills its own process when the live folder of a write is about to be touched.
class DyingStore final : public registry::Store {
 public:
  // With after_removal false the process dies before the old live folder is removed; with true it
  // dies at the first file written to the new one, when the old is already gone. The inner store
  // is held by reference and must outlive this one.
  DyingStore(registry::Store& inner, bool after_removal) : inner_(inner), after_removal_(after_removal) {}
  std::string DisplayPath(const registry::Path& p) const override { return inner_.DisplayPath(p); }
  base::Result<std::vector<std::string>> ListDirs(const base::Context& c, const registry::Path& d) override {
    return inner_.ListDirs(c, d);
  }
  base::Result<registry::SkillText> ReadSkillText(const base::Context& c, const registry::Path& d,
                                                  const registry::Path& f) override {
    return inner_.ReadSkillText(c, d, f);
  }
  base::Result<std::optional<std::string>> ReadText(const base::Context& c, const registry::Path& p) override {
    return inner_.ReadText(c, p);
  }
  base::Status RemoveDir(const base::Context& c, const registry::Path& d) override {
    // SIGKILL cannot be caught, so no destructor or cleanup code runs, as in a real crash.
    if (d.String() == "skills/crash-test" && !after_removal_) ::kill(::getpid(), SIGKILL);
    return inner_.RemoveDir(c, d);
  }
  base::Status WriteText(const base::Context& c, const registry::Path& p, std::string_view t) override {
    if (p.String().starts_with("skills/crash-test/") && after_removal_) ::kill(::getpid(), SIGKILL);
    return inner_.WriteText(c, p, t);
  }

 private:
  registry::Store& inner_;
  bool after_removal_;
};

// Runs as the child of GeneratedCrashTest. In a normal run the root variable is unset and the test
// skips itself.
TEST(GeneratedCrashChild, PatchAndDie) {
  const char* root = std::getenv("MOLVEK_GENSKILLS_CRASH_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by GeneratedCrashTest";
  registry::LocalDirStore local(root);
  // Only the presence of the variable counts, not its value.
  DyingStore dying(local, std::getenv("MOLVEK_GENSKILLS_CRASH_AFTER_REMOVAL") != nullptr);
  Write w = basic("crash-test", "Crash test", "## Steps\n1. second\n");
  w.ExpectedVersion = 1;
  (void)WriteGenerated(base::Background(), dying, w);
  ADD_FAILURE() << "the write was expected to end the process";
}

TEST(GeneratedCrashTest, KillBetweenVersionAndLiveKeepsThePreviousVersion) {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the length it returns is used to build the path string
  // below.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  // Covers both moments of death: the old live folder still in place, and already removed.
  for (bool after_removal : {false, true}) {
    testutil::TempDir dir;
    registry::LocalDirStore store(dir.Path());
    auto ctx = base::Background();
    Write w = basic("crash-test", "Crash test", "## Steps\n1. first\n");
    w.References = {{"a.md", std::string(4096, 'a')}};
    ASSERT_TRUE(WriteGenerated(ctx, store, w).has_value());

    base::SpawnOptions o;
    o.argv = {std::string(self, len), "--gtest_filter=GeneratedCrashChild.PatchAndDie"};
    o.extra_env = {"MOLVEK_GENSKILLS_CRASH_ROOT=" + dir.Path()};
    if (after_removal) o.extra_env.push_back("MOLVEK_GENSKILLS_CRASH_AFTER_REMOVAL=1");
    o.std_out = base::Stdio::Null();
    o.std_err = base::Stdio::Null();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    auto st = child->Wait(ctx);
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->Success());
    // The new version's folder was written; the index still names the previous one.
    EXPECT_TRUE(std::filesystem::exists(dir.Join(".skill-versions/crash-test/v2/SKILL.md")));

    auto list = ListGenerated(ctx, store);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).version, 1u);
    // The index still says version 1 in both cases. When the live folder is missing, the skill is
    // reported as disabled instead of vanishing from the list.
    EXPECT_EQ(list->at(0).state, after_removal ? "disabled" : "active");
    auto c = ReadGenerated(ctx, store, "crash-test");
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(c->version, 1u);
    // After the removal there is no live folder left to read, so in that case the text and the
    // reference must come from the archived version 1.
    EXPECT_NE(c->entry_markdown.find("1. first"), std::string::npos);
    EXPECT_EQ(c->references.at("a.md"), std::string(4096, 'a'));
    // The leftover folder of the unlisted version is cleared by the next commit.
    auto next = RollbackGenerated(ctx, store, "crash-test", 1, 1);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    // The commit takes number 2 again, the one the dead child had used for its folder. Finding "1.
    // first" below shows that the child's "1. second" did not survive in it.
    EXPECT_EQ(next->version, 2u);
    EXPECT_NE(ReadGenerated(ctx, store, "crash-test")->entry_markdown.find("1. first"), std::string::npos);
  }
}

// Gives each TEST_P above two instances, with the parameter false and true; without this line they
// would have none to run.
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::Bool());

}  // namespace
}  // namespace molvek::genskills
