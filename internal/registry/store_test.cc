/*
 * Runs one set of expectations against both registry backends, then covers what is particular to
 * each. The contract tests prepare a folder through dir_ and observe it through store_, so the
 * local store and the proxy must give identical answers. The local tests stop a write just before
 * its rename, by an error or by killing the process, and check that the old text survives. The
 * proxy test feeds scripted host replies through each call and compares the resulting text or
 * error, then looks at the recorded calls.
 */
#include "internal/registry/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "internal/base/file.h"
#include "internal/registry/fake_host_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry {
namespace {

using testing::FakeRegistryHost;

// The same contract for the local folder and for the host answering from one.
class StoreContractTest : public testing::BackendTest {};

TEST_P(StoreContractTest, WritesReadsListsAndRemoves) {
  // Nothing has been written yet, so even the folder is absent. The outer result must succeed and
  // only the inner optional be empty.
  auto missing = store_->ReadText(ctx_, MustPath("skills/a/SKILL.md"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(store_->WriteText(ctx_, MustPath("skills/b/SKILL.md"), "bee"));
  // The byte 0xff cannot occur in valid UTF-8, yet this write must succeed. The two-byte text that
  // follows must replace all three bytes, or the read below would show a leftover.
  ASSERT_TRUE(store_->WriteText(ctx_, MustPath("skills/a/SKILL.md"), "ay\xff"));
  ASSERT_TRUE(store_->WriteText(ctx_, MustPath("skills/a/SKILL.md"), "ay"));
  dir_.WriteFile("skills/file.txt", "not a folder");
  // The listing must leave out both the plain file and this link, although the link leads to a
  // real folder.
  ASSERT_EQ(symlink(dir_.Join("skills/a").c_str(), dir_.Join("skills/link").c_str()), 0);
  auto text = store_->ReadText(ctx_, MustPath("skills/a/SKILL.md"));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "ay");
  auto dirs = store_->ListDirs(ctx_, MustPath("skills"));
  ASSERT_TRUE(dirs);
  // b was written before a, so this order shows that the names come back sorted.
  EXPECT_EQ(*dirs, (std::vector<std::string>{"a", "b"}));
  auto none = store_->ListDirs(ctx_, MustPath("agents"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(store_->RemoveDir(ctx_, MustPath("skills/a")));
  // Removing a folder that does not exist counts as success, so a removal can be repeated.
  ASSERT_TRUE(store_->RemoveDir(ctx_, MustPath("skills/gone")));
  EXPECT_EQ(*store_->ListDirs(ctx_, MustPath("skills")), (std::vector<std::string>{"b"}));
  // An empty Path stands for the registry root, which neither backend may delete.
  auto root = store_->RemoveDir(ctx_, Path());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "refusing to remove the registry root");
}

TEST_P(StoreContractTest, ReadSkillTextRefusals) {
  const Path folder = MustPath("skills/s");
  dir_.WriteFile("skills/s/SKILL.md", "line\n");
  // The limit is inclusive: 524288 bytes are read, while the 524289 bytes of big.txt are refused.
  dir_.WriteFile("skills/s/exact.txt", std::string(kSkillReadLimit, 'x'));
  dir_.WriteFile("skills/s/big.txt", std::string(kSkillReadLimit + 1, 'x'));
  // The explicit length keeps the zero byte and the b after it; without it the string would end at
  // "a".
  dir_.WriteFile("skills/s/nul.txt", std::string("a\0b", 3));
  dir_.Mkdir("skills/s/sub");
  dir_.WriteFile("secret.txt", "outside");
  // The target lies inside the registry but outside skills/s, so the boundary being tested is the
  // skill folder and not the registry root.
  ASSERT_EQ(symlink(dir_.Join("secret.txt").c_str(), dir_.Join("skills/s/out.txt").c_str()), 0);
  ASSERT_EQ(symlink("SKILL.md", dir_.Join("skills/s/in.txt").c_str()), 0);
  struct Case {
    std::string file;
    std::string err;  // empty: success
    bool found;
    std::string rel;
  };
  // A link inside the folder reports the path of its target, so in.txt gives SKILL.md. A missing
  // file and a folder both count as not found, without an error.
  const Case cases[] = {
      {"SKILL.md", "", true, "SKILL.md"},
      {"in.txt", "", true, "SKILL.md"},
      {"exact.txt", "", true, "exact.txt"},
      {"big.txt", "SKILL_FILE_TOO_LARGE", false, ""},
      {"nul.txt", "SKILL_FILE_NOT_TEXT", false, ""},
      {"out.txt", "SKILL_SYMLINK_ESCAPE", false, ""},
      {"missing.txt", "", false, ""},
      {"sub", "", false, ""},
  };
  for (const auto& c : cases) {
    auto r = store_->ReadSkillText(ctx_, folder, MustPath(c.file));
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.file;
      EXPECT_EQ(r.error().Message(), c.err) << c.file;
      continue;
    }
    ASSERT_TRUE(r) << c.file << ": " << r.error().Message();
    EXPECT_EQ(r->Found, c.found) << c.file;
    if (c.found) {
      EXPECT_EQ(r->RelativePath, c.rel) << c.file;
    }
  }
}

// The parameter picks the backend: false runs the local folder, true the proxy, and the lambda
// turns that into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContractTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HostProxy" : "LocalDir"; });

TEST(LocalDirStoreTest, FailedWriteLeavesTheOldFileWhole) {
  testutil::TempDir dir;
  dir.WriteFile("skills/a/index.json", "old");
  // Only the step before the rename fails; the steps before it succeed, so the new text has been
  // prepared but has not yet taken the old file's name.
  LocalDirStore store(dir.Path(), [](base::AtomicWriteStep step) -> base::Status {
    if (step == base::AtomicWriteStep::kBeforeRename) return base::Unexpected(std::string("injected"));
    return {};
  });
  EXPECT_FALSE(store.WriteText(base::Background(), MustPath("skills/a/index.json"), "new"));
  EXPECT_EQ(dir.ReadFile("skills/a/index.json"), "old");
  EXPECT_EQ(store.DisplayPath(MustPath("skills/a")), dir.Join("skills/a"));
  EXPECT_EQ(store.DisplayPath(Path()), dir.Path());
}

TEST(LocalDirStoreTest, KilledBeforeTheRenameLeavesTheOldFileWhole) {
  testutil::TempDir dir;
  dir.WriteFile("skills/a/index.json", "old");
  // SIGKILL ends a whole process, so the write runs in a child and the parent is left to inspect
  // the folder.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new text is complete and synced; the process dies before it replaces the old one.
    LocalDirStore store(dir.Path(), [](base::AtomicWriteStep step) -> base::Status {
      if (step == base::AtomicWriteStep::kBeforeRename) kill(getpid(), SIGKILL);
      return {};
    });
    (void)store.WriteText(base::Background(), MustPath("skills/a/index.json"), "new");
    // Reached only if the kill did not happen. _exit skips destructors, so the child does not
    // delete the parent's temporary folder, and the normal exit then fails the WIFSIGNALED check.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(dir.ReadFile("skills/a/index.json"), "old");
  // The next write still replaces it.
  LocalDirStore store(dir.Path());
  ASSERT_TRUE(store.WriteText(base::Background(), MustPath("skills/a/index.json"), "new"));
  EXPECT_EQ(dir.ReadFile("skills/a/index.json"), "new");
}

// The local registry's files are the user's own: a link planted at a document (to a file of
// the user's, or to a name not there yet) or another user's document is refused by name, nothing
// read or written through it and the plant left as it was; another user's folder is not listed.
TEST(LocalDirStoreTest, PlantedLinksAndOtherUsersFilesAreRefused) {
  testutil::TempDir dir, outside;
  const std::string victim = outside.WriteFile("victim", "VICTIM");
  const std::string made = outside.Join("made");
  const std::string at = dir.Join("skills/a/SKILL.md");
  dir.Mkdir("skills/a");
  LocalDirStore store(dir.Path());
  const auto ctx = base::Background();
  // The plants are a link to an existing file, a link to a name that does not exist, and, as the
  // empty string, a regular file given to another user.
  for (const std::string& plant : {victim, made, std::string()}) {
    SCOPED_TRACE(plant.empty() ? "another user's file" : "a link to " + plant);
    // Giving a file to another user needs root, so this case is skipped for ordinary users.
    if (plant.empty() && ::geteuid() != 0) continue;
    if (plant.empty()) {
      dir.WriteFile("skills/a/SKILL.md", "PLANTED");
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::symlink(plant.c_str(), at.c_str()), 0);
    }
    const std::string why = at + (plant.empty() ? " is owned by another user" : " is a symbolic link");
    auto read = store.ReadText(ctx, MustPath("skills/a/SKILL.md"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), why);
    auto wrote = store.WriteText(ctx, MustPath("skills/a/SKILL.md"), "written");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Message(), why);
    EXPECT_EQ(outside.ReadFile("victim"), "VICTIM");
    // A failed check counts as "exists", so it fails the test too. With the dangling link, a write
    // that followed it would have created this file.
    EXPECT_FALSE(base::Exists(made).value_or(true));
    if (plant.empty()) {
      EXPECT_EQ(dir.ReadFile("skills/a/SKILL.md"), "PLANTED");
    }
    // The next plant needs the same name free, since symlink fails on an existing one.
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.Join("skills").c_str(), 65534, 65534), 0);
    auto listed = store.ListDirs(ctx, MustPath("skills"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Message(), dir.Join("skills") + " is owned by another user");
  }
}

TEST(HostProxyStoreTest, Replies) {
  FakeRegistryHost host;
  HostProxyStore store(&host, "~/Registry");
  EXPECT_EQ(store.DisplayPath(Path()), "~/Registry");
  EXPECT_EQ(store.DisplayPath(MustPath("skills/a")), "~/Registry/skills/a");
  std::string reply;
  bool failed = false;
  // The lambda holds reply and failed by reference, so each case sets them before making its call.
  host.script = [&](const std::string&) {
    return std::optional(session::HostCallResult{.Text = reply, .Failed = failed});
  };
  const base::Context ctx = base::Background();
  const Path p = MustPath("skills");
  struct Case {
    std::string op, reply;
    bool failed;
    std::string err;   // empty: success
    std::string want;  // list joined by ",", or the text, "<nf>" for not found
  };
  // An explicit null text means not found, while an absent or non-string one is an error. In a
  // list, entries that are not strings are dropped and the host's order is kept, so
  // ["b",1,"a",null] gives b,a.
  const Case cases[] = {
      {"list", R"({"dirs":[]})", false, "", ""},
      {"list", R"({"dirs":null})", false, "registry.store.list_dirs: reply missing dirs", ""},
      {"list", R"({})", false, "registry.store.list_dirs: reply missing dirs", ""},
      {"list", R"({"dirs":["b",1,"a",null]})", false, "", "b,a"},
      {"list", R"(not json)", false, "registry.store.list_dirs: invalid host reply: ", ""},
      {"list", "", true, "registry.store.list_dirs failed", ""},
      {"list", "host says no", true, "host says no", ""},
      {"read", R"({"text":null})", false, "", "<nf>"},
      {"read", R"({"text":"hi"})", false, "", "hi"},
      {"read", R"({})", false, "registry.store.read_text: reply missing text", ""},
      {"read", R"([1])", false, "registry.store.read_text: reply missing text", ""},
      {"read", R"({"text":5})", false, "registry.store.read_text: reply missing text", ""},
      {"skill", R"({"error":"SKILL_FILE_TOO_LARGE"})", false, "SKILL_FILE_TOO_LARGE", ""},
      {"skill", R"({"error":null,"text":"x","relative_path":"a"})", false, "<empty>", ""},
      {"skill", R"({"text":null})", false, "", "<nf>"},
      {"skill", R"({"text":1,"relative_path":"a"})", false, "registry.store.read_skill_text: missing text", ""},
      {"skill", R"({"text":"x"})", false, "registry.store.read_skill_text: missing relative_path", ""},
      {"skill", R"({"text":"x","relative_path":null})", false, "", "x@"},
      {"skill", R"({"text":"x","relative_path":"SKILL.md"})", false, "", "x@SKILL.md"},
      {"write", R"([1])", false, "", ""},
      {"write", R"("x")", false, "", ""},
      {"remove", R"(null)", false, "", ""},
      {"remove", "", true, "registry.store.remove_dir failed", ""},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    failed = c.failed;
    std::optional<base::Error> err;
    std::string got;
    if (c.op == "list") {
      auto r = store.ListDirs(ctx, p);
      if (!r) {
        err = r.error();
      } else {
        for (std::size_t i = 0; i < r->size(); ++i) got += (i ? "," : "") + (*r)[i];
      }
    } else if (c.op == "read") {
      auto r = store.ReadText(ctx, p);
      if (!r) err = r.error();
      else got = *r ? **r : "<nf>";
    } else if (c.op == "skill") {
      auto r = store.ReadSkillText(ctx, p, MustPath("SKILL.md"));
      if (!r) err = r.error();
      else got = r->Found ? r->Text + "@" + r->RelativePath : "<nf>";
    } else if (c.op == "write") {
      auto r = store.WriteText(ctx, p, "t");
      if (!r) err = r.error();
    } else {
      auto r = store.RemoveDir(ctx, Path());  // the proxy leaves the root check to the host
      if (!r) err = r.error();
    }
    SCOPED_TRACE(c.op + " " + c.reply);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      // Every string starts with an empty one, so an error with an empty message needs its own
      // marker and an exact comparison.
      if (c.err == "<empty>") {
        EXPECT_EQ(err->Message(), "");
      } else {
        EXPECT_TRUE(err->Message().starts_with(c.err)) << err->Message();
      }
    }
  }
  auto calls = host.calls();
  ASSERT_FALSE(calls.empty());
  // The first case lists skills and the last removes the root, which travels to the host as an
  // empty dir.
  EXPECT_EQ(calls.front().owner, "registry.store");
  EXPECT_EQ(calls.front().params, R"({"dir":"skills"})");
  EXPECT_EQ(calls.back().params, R"({"dir":""})");

  // Without a caller the store must return an error instead of using the null pointer.
  HostProxyStore orphan(nullptr, "");
  auto r = orphan.ReadText(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "registry host broker unavailable");
}

}  // namespace
}  // namespace molvek::registry
