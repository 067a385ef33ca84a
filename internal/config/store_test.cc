/*
 * Exercises the configuration store against real files: loading, updating, merging, importing and
 * recovering a TOML file, plus locking between threads and processes. A test typically builds a
 * Store on a path in its own temporary folder, runs an operation, then checks the returned value
 * or error text together with the bytes, mode and folder listing left on disk. StoreTestHooks lets
 * a test step into the write sequence, either to fail it at a chosen AtomicWriteStep or to change
 * files halfway, and swap in a FakeClock so that timeouts need no real waiting. Recovery backup
 * numbers come from a counter shared by the whole process, so tests that make such backups affect
 * each other. The two-process test starts this same binary again with a filter and environment
 * variables.
 */
#include "internal/config/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/config/toml_file.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::config {
namespace {

using base::AtomicWriteStep;
using namespace std::chrono_literals;
using testutil::FakeClock;
using testutil::TempDir;

// Failure tests compare the file with these exact bytes afterwards, which shows that nothing was
// rewritten, not even with equal content.
constexpr std::string_view kValid = "language = \"en\"\n\n[defaults]\nprovider = \"\"\nmodel = \"m1\"\n";
constexpr std::string_view kInvalid = "[defaults\nprovider = 1\n";

// A folder that cannot be read records a test failure and yields an empty list, so a caller that
// expects an empty folder still fails. Callers compare whole vectors, so the order in which
// ReadDir returns the names matters too.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  EXPECT_TRUE(entries.has_value()) << entries.error().Message();
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// The result covers more than the nine rwx bits: AReplacedFileKeepsItsMode compares it with 02640,
// which includes the set-group-ID bit.
std::uint32_t PermOf(const std::string& path) { return base::Stat(path).value().Perm(); }

// The hook answers EIO at the chosen step and success at the others, so a write runs normally up
// to that point. The step is captured by value because the callback outlives this call.
std::shared_ptr<StoreTestHooks> FaultAt(AtomicWriteStep at) {
  auto hooks = std::make_shared<StoreTestHooks>();
  hooks->fault = [at](AtomicWriteStep s) -> Status {
    if (s == at) return base::Unexpected(base::ErrnoError(EIO));
    return base::OkStatus();
  };
  return hooks;
}

// A killed write leaves its temporary file; the next start removes it once it is old enough
// that no live write can own it, and nothing else.
TEST(StoreTest, SweepStaleTempFilesRemovesOnlyOldLeftovers) {
  testutil::TempDir dir;
  // The field old decides whether the file is back-dated, and swept is the expected outcome.
  struct Row {
    std::string name;
    bool old;
    bool swept;
  };
  // Being old is not enough, the name must match as well. "12x" is not all digits, "-.tmp" has no
  // digits, and ".keep" follows the suffix, so those old files stay. The 456 file has a matching
  // name but a fresh time. That leaves 123 as the one file to remove.
  const std::vector<Row> rows = {
      {".molvek-config-123.tmp", true, true},        {".molvek-config-456.tmp", false, false},
      {".molvek-config-12x.tmp", true, false},       {".molvek-config-.tmp", true, false},
      {"config.toml", true, false},                  {".molvek-config-9.tmp.keep", true, false},
  };
  for (const Row& r : rows) {
    dir.WriteFile(r.name, "x");
    if (r.old) {
      // UTIME_OMIT leaves the access time alone, and the modification time moves back 3600
      // seconds, one hour. The sweep's age limit must therefore stay below an hour for this test
      // to hold.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(r.name).c_str(), times, 0), 0);
    }
  }
  EXPECT_EQ(SweepStaleTempFiles(dir.Path()), 1);
  for (const Row& r : rows) {
    // A lookup that fails counts as existing, so an error cannot pass for a successful removal of
    // a swept row.
    EXPECT_EQ(base::Exists(dir.Join(r.name)).value_or(true), !r.swept) << r.name;
  }
}

// The first Load meets a missing file and has to create the parent folders, the lock file and the
// template. The second reads what the first left, and both must give the same configuration.
TEST(StoreTest, LoadCreatesTheTemplateOnce) {
  TempDir dir;
  const std::string path = dir.Join("data/nested/config.toml");
  Store store(path);
  auto first = store.Load();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, DefaultAppConfig());
  EXPECT_EQ(dir.ReadFile("data/nested/config.toml"), DefaultConfigTemplate());
  EXPECT_EQ(PermOf(path), 0600u);
  // The exact listing also shows that the temporary file used for the write is gone.
  EXPECT_EQ(Names(dir.Join("data/nested")), (std::vector<std::string>{".config.toml.lock", "config.toml"}));

  auto second = store.Load();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, DefaultAppConfig());
  EXPECT_EQ(second->Defaults, DefaultSettings{});
  EXPECT_TRUE(second->Compaction.Enabled);
  // Decoding the template directly ties its text to DefaultAppConfig(). Changing a default in one
  // place and not in the other fails here.
  EXPECT_EQ(DecodeAppConfigTOML(DefaultConfigTemplate()).value(), DefaultAppConfig());
}

TEST(StoreTest, LoadIfExistsNeverWrites) {
  TempDir dir;
  Store store(dir.Join("sub/config.toml"));
  auto got = store.LoadIfExists();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Exists);
  EXPECT_EQ(got->Config, AppConfig{});
  // Listing the parent folder catches more than a stray config.toml: a "sub" folder made for a
  // lock file would show up as well.
  EXPECT_TRUE(Names(dir.Path()).empty());

  dir.WriteFile("sub/config.toml", kValid);
  got = store.LoadIfExists();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Exists);
  EXPECT_EQ(got->Config.Language, "en");
  EXPECT_EQ(got->Config.Defaults.Model, "m1");
}

// These four operations parse the current file before they write, so the parse error stops them
// early. The errors are collected with the operation's name so that one loop can hold them to the
// same type and message.
TEST(StoreTest, AnUnparsableFileIsLeftAloneByReadModifyWrites) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kInvalid);
  Store store(path);
  std::vector<std::pair<std::string, Error>> errors;
  errors.emplace_back("Load", store.Load().error());
  errors.emplace_back("LoadIfExists", store.LoadIfExists().error());
  errors.emplace_back("Update", store.Update([](AppConfig& c) { c.Language = "x"; }).error());
  errors.emplace_back("Merge", store.Merge(R"({"language":"x"})").error());
  for (const auto& [op, err] : errors) {
    EXPECT_TRUE(base::Is(err, ErrTOMLParse())) << op;
    EXPECT_EQ(err.Message(), "configuration TOML is invalid: line 1, column 10: unexpected end of line") << op;
  }
  EXPECT_EQ(dir.ReadFile("config.toml"), kInvalid);

  // A whole-file write does not read it.
  AppConfig cfg;
  cfg.Language = "de";
  ASSERT_TRUE(store.Save(cfg));
  EXPECT_EQ(store.Load()->Language, "de");
}

TEST(StoreTest, UpdateAndUpdateChecked) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  auto got = store.Update([](AppConfig& c) { c.Defaults.Model = "m2"; });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Defaults.Model, "m2");
  EXPECT_EQ(PermOf(store.Path()), 0600u);
  // The value handed back is the one written: encoding it again gives the file byte for byte.
  EXPECT_EQ(dir.ReadFile("config.toml"), EncodeAppConfigTOML(*got).value());

  const Error refusal("no thanks");
  auto refused = store.UpdateChecked([&](AppConfig& c) -> Status {
    // The callback changes the configuration before it refuses, to show that the changed copy is
    // dropped. The file still says "m2" afterwards, and the caller gets the callback's own error
    // back.
    c.Defaults.Model = "m3";
    return base::Unexpected(refusal);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().SameAs(refusal));
  EXPECT_EQ(store.Load()->Defaults.Model, "m2");
}

TEST(StoreTest, Merge) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  // With no file there is nothing to merge into, so the call succeeds with Skipped set and Merged
  // empty, and config.toml is not created.
  auto skipped = store.Merge(R"({"language":"en"})");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_FALSE(skipped->Merged.has_value());
  // Both outcomes are accepted because taking the lock may leave its file behind even when the
  // merge is skipped.
  EXPECT_TRUE(Names(dir.Path()).empty() || Names(dir.Path()) == std::vector<std::string>{".config.toml.lock"});
  EXPECT_FALSE(base::Exists(store.Path()).value());

  AppConfig cfg;
  cfg.Language = "en";
  cfg.Compaction.Enabled = false;
  cfg.Compaction.ReserveTokens = 100;
  McpServerConfig fs;
  fs.Command = "npx";
  fs.Args = {"-y", "a", "b"};
  cfg.McpServers["fs"] = fs;
  cfg.AutoUpdate = AutoUpdateConfig{.Enabled = true, .IntervalMinutes = 30, .AuthHeader = "Bearer s3cret"};
  ASSERT_TRUE(store.Save(cfg));

  // In the patch a null clears an optional field, an object is merged member by member and an
  // array replaces the old one. So args goes from {"-y", "a", "b"} to {"-q"}, while command, which
  // the patch does not name, stays "npx".
  auto merged = store.Merge(R"({"language":null,"compaction":{"model":"small"},
                                "mcp_servers":{"fs":{"args":["-q"]}},"auto_update":{"enabled":false}})");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_FALSE(merged->Skipped);
  const AppConfig& m = *merged->Merged;
  EXPECT_FALSE(m.Language.has_value());
  EXPECT_FALSE(m.Compaction.Enabled) << "siblings of a patched object stay";
  EXPECT_EQ(m.Compaction.ReserveTokens, 100u);
  EXPECT_EQ(m.Compaction.Model, "small");
  EXPECT_EQ(m.McpServers.at("fs").Args, std::vector<std::string>{"-q"}) << "arrays are replaced whole";
  EXPECT_EQ(m.McpServers.at("fs").Command, "npx");
  ASSERT_TRUE(m.AutoUpdate.has_value());
  EXPECT_FALSE(m.AutoUpdate->Enabled);
  // Since the merge works on the JSON form, which lacks this header, the value must be carried
  // over from the old configuration. Otherwise an unrelated patch would erase it.
  EXPECT_EQ(m.AutoUpdate->AuthHeader, "Bearer s3cret") << "the credential is not in the JSON form";
  EXPECT_EQ(*store.Load(), m);

  const std::string before = dir.ReadFile("config.toml");
  // The first two patches are not valid JSON. The other two parse but do not fit the record: null
  // cannot stand for the whole configuration, nor for `defaults`, although it is accepted for the
  // optional language above.
  struct Case {
    std::string patch, want;
  } bad[] = {
      {"{not json", "JSON serialize error: invalid character 'n' looking for beginning of object key string"},
      {"", "JSON serialize error: unexpected end of JSON input"},
      {"null", "JSON serialize error: invalid type: null, expected struct AppConfig"},
      {R"({"defaults":null})", "JSON serialize error: invalid type: null for field `defaults`"},
  };
  for (const Case& c : bad) {
    auto got = store.Merge(c.patch);
    ASSERT_FALSE(got.has_value()) << c.patch;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(dir.ReadFile("config.toml"), before);

  // An entry this release cannot use is kept in the file through a merge.
  dir.WriteFile("config.toml", before + "\n[mcp_servers.old]\ntype = \"sse\"\nurl = \"http://x/sse\"\n");
  auto kept = store.Merge(R"({"language":"fr"})");
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  // The decoded map holds just "fs", yet the text check that follows finds the "old" table. The
  // writer therefore cannot rely on the decoded record alone, or a merge would delete entries that
  // it does not understand.
  EXPECT_EQ(kept->Merged->McpServers.size(), 1u);
  EXPECT_NE(dir.ReadFile("config.toml").find("[mcp_servers.old]\ntype = \"sse\"\nurl = \"http://x/sse\"\n"), std::string::npos);
}

TEST(StoreTest, WholeNumberFloatsStayFloatsThroughAMerge) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  ASSERT_TRUE(store.Save(DefaultAppConfig()));
  // This stores a whole-number float first. The next merge touches other keys, so "kept" passes
  // through reading and rewriting without being named in the patch.
  ASSERT_TRUE(store.Merge(R"({"hooks":{"state":{"h":{"settings":{"kept":3.0}}}}})").has_value());
  // An unrelated merge rewrites the file from the record's JSON form: the float stays one.
  auto merged = store.Merge(R"({"hooks":{"state":{"h":{"settings":{"t":5.0,"n":5,"e":1e3,"f":2.5,
                                "nested":{"a":[1.0,2]}}}}},"channels":{"feishu":{"ratio":4.0}}})");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  const std::string text = dir.ReadFile("config.toml");
  // The newline after "n = 5" matters, because without it "n = 5.0" would match too. The value 1e3
  // is written as 1000.0, still a float, and the array [1.0,2] keeps one float and one integer.
  for (std::string_view want : {"kept = 3.0", "t = 5.0", "n = 5\n", "e = 1000.0", "f = 2.5", "a = [1.0, 2]"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.has_value());
  const auto& settings = loaded->Hooks.State.at("h").Settings;
  // Loading again checks the types and not just the text: 5.0 must come back as a double and 5 as
  // an int64.
  EXPECT_TRUE(settings.at("t").is_double());
  EXPECT_TRUE(settings.at("n").is_int64());
  EXPECT_TRUE(settings.at("kept").is_double());
}

TEST(StoreTest, SymbolicLinksAreReplacedAtTheirTarget) {
  TempDir dir;
  const std::string target = dir.WriteFile("real/config.toml", kValid);
  dir.Mkdir("home");
  const std::string link = dir.Join("home/config.toml");
  // A relative link target is resolved from the folder that holds the link, so "../real" leads
  // from home to the sibling folder.
  ASSERT_EQ(::symlink("../real/config.toml", link.c_str()), 0);

  Store store(link);
  auto got = store.Update([](AppConfig& c) { c.Language = "fr"; });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(base::Lstat(link)->IsSymlink());
  EXPECT_EQ(Store(target).Load()->Language, "fr");
  // The lock file sits beside the real file and not beside the link, so writers coming through the
  // link and writers using the target directly meet at the same lock.
  EXPECT_EQ(Names(dir.Join("real")), (std::vector<std::string>{".config.toml.lock", "config.toml"}));
  EXPECT_EQ(Names(dir.Join("home")), std::vector<std::string>{"config.toml"});

  const std::string dangling = dir.Join("home/broken.toml");
  // The link's target does not exist. Update must refuse rather than create a file at the far end,
  // which the check on missing.toml confirms.
  ASSERT_EQ(::symlink("../real/missing.toml", dangling.c_str()), 0);
  auto broken = Store(dangling).Update([](AppConfig&) {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "IO error: refusing to replace broken symbolic link " + dangling);
  EXPECT_FALSE(base::Exists(dir.Join("real/missing.toml")).value());

  // Missing components below a linked folder are kept.
  ASSERT_EQ(::symlink("real", dir.Join("alias").c_str()), 0);
  // The temporary folder's own path may contain links, so the expected value starts from its
  // resolved form. realpath needs a buffer of PATH_MAX bytes when the caller supplies one.
  char real_root[PATH_MAX];
  ASSERT_NE(::realpath(dir.Path().c_str(), real_root), nullptr);
  // The part that exists, alias, is resolved to real, and the missing a/b is appended unchanged.
  // Thus alias/a/b/config.toml becomes real/a/b/config.toml under the resolved root.
  EXPECT_EQ(mutationPath(dir.Join("alias/a/b/config.toml")).value(), std::string(real_root) + "/real/a/b/config.toml");
}

TEST(StoreTest, NoFollowRefusesPlantedLinksAndWritesRegularFilesAsBefore) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "root:secret\n");
  const std::string data = dir.Join("data");
  dir.Mkdir("data");
  const std::string path = base::Join(data, "config.toml");
  auto set_fr = [](AppConfig& c) { c.Language = "fr"; };
  struct Case {
    std::string plant;  // the name in data that links to the victim
    std::string want;
  };
  const Case cases[] = {
      {"config.toml", "IO error: refusing to replace symbolic link " + path},
      {".config.toml.lock", "refusing to use symbolic link " + base::Join(data, ".config.toml.lock")},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt for each case so that a link or lock file from the previous one cannot
    // decide the result.
    ASSERT_TRUE(base::RemoveAll(data));
    dir.Mkdir("data");
    ASSERT_EQ(::symlink(victim.c_str(), base::Join(data, c.plant).c_str()), 0);
    auto got = Store(path).WithNoFollow().Update(set_fr);
    ASSERT_FALSE(got.has_value()) << c.plant;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(dir.ReadFile("victim"), "root:secret\n") << c.plant;
    // The refusal must leave the link itself in place as well as the file it points to.
    EXPECT_TRUE(base::Lstat(base::Join(data, c.plant))->IsSymlink()) << c.plant;
  }
  // A dangling link at the lock file creates nothing where it points.
  ASSERT_TRUE(base::RemoveAll(data));
  dir.Mkdir("data");
  ASSERT_EQ(::symlink(dir.Join("created").c_str(), base::Join(data, ".config.toml.lock").c_str()), 0);
  EXPECT_FALSE(Store(path).WithNoFollow().Update(set_fr).has_value());
  EXPECT_FALSE(*base::Exists(dir.Join("created")));

  // A linked folder is not entered.
  ASSERT_EQ(::symlink(data.c_str(), dir.Join("alias").c_str()), 0);
  EXPECT_FALSE(Store(dir.Join("alias/config.toml")).WithNoFollow().Update(set_fr).has_value());
  // The one entry is the lock link planted above, so the refused update added nothing to the
  // folder behind the alias.
  EXPECT_EQ(Names(data), std::vector<std::string>{".config.toml.lock"});

  // A regular file: written as the normal store writes it, mode kept.
  ASSERT_TRUE(base::RemoveAll(data));
  dir.WriteFile("data/config.toml", kValid);
  // Mode 0640 differs from the 0600 given to new files, so a store that forgot to carry the old
  // mode over would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(Store(path).WithNoFollow().Update(set_fr).has_value());
  EXPECT_EQ(Store(path).WithNoFollow().Load()->Language, "fr");
  EXPECT_EQ(base::Stat(path)->Perm(), 0640u);
  EXPECT_EQ(Names(data), (std::vector<std::string>{".config.toml.lock", "config.toml"}));

  // A link swapped in after the checks is replaced itself; its target is never written.
  auto hooks = std::make_shared<StoreTestHooks>();
  // The hook serves as a way to act in the middle of a write: it swaps the file for a link as the
  // temporary file is about to be created, then reports success so the write goes on. The final
  // rename replaces the link itself, which is why config.toml ends up as a regular file and the
  // victim is unchanged.
  hooks->fault = [&](AtomicWriteStep step) -> base::Status {
    if (step == AtomicWriteStep::kCreateTemp) {
      EXPECT_TRUE(base::Remove(path));
      EXPECT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    return {};
  };
  ASSERT_TRUE(Store(path).WithNoFollow().WithTestHooks(hooks).Update(set_fr).has_value());
  EXPECT_EQ(dir.ReadFile("victim"), "root:secret\n");
  EXPECT_TRUE(base::Lstat(path)->IsRegular());
  auto linked = Store(path).WithNoFollow().LoadIfExists();
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->Config.Language, "fr");
}

// In the held data folder the configuration, its lock and the folders an import makes are reached
// through the folder's descriptor. A link another user planted at the configuration or its lock,
// or their file there, is refused with its name and left as it was; a folder put in the held
// one's place gets nothing, and a failed import takes back its folders in the one held.
TEST(StoreTest, TheHeldDataFolderIsTheOneWritten) {
  TempDir root;
  const std::string data = root.Mkdir("data"), moved = root.Join("moved");
  auto claimed = base::MakePrivateDir(data);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // The claimed folder's handle moves into the hold. From here on the store reaches files under
  // this path through that handle, so the renames below change what the path names but not where
  // the store writes.
  base::HoldDataFolder(data, std::move(claimed->dir));
  const std::string path = base::Join(data, "config.toml");
  ASSERT_TRUE(Store(path).Update([](AppConfig& c) { c.Language = "fr"; }));

  const std::string victim = root.WriteFile("victim", "VICTIM\n");
  struct Row {
    std::string name;
    bool link;
    std::string error;
  } const rows[] = {
      {"config.toml", true, "IO error: " + path + " is a symbolic link owned by another user"},
      {"config.toml", false, "IO error: " + path + " is owned by another user"},
      {".config.toml.lock", true, base::Join(data, ".config.toml.lock") + " is a symbolic link"},
      {".config.toml.lock", false, base::Join(data, ".config.toml.lock") + " is owned by another user"},
  };
  for (const Row& row : rows) {
    if (::geteuid() != 0) break;  // planting as another user needs root
    SCOPED_TRACE(row.name + (row.link ? ", a link" : ", another user's file"));
    // The real file is set aside under ".kept" and renamed back at the end of the round. That
    // rename also removes the planted entry, so each row starts from the same folder.
    const std::string at = base::Join(data, row.name), kept = at + ".kept";
    ASSERT_EQ(::rename(at.c_str(), kept.c_str()), 0);
    if (row.link) {
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    } else {
      root.WriteFile("data/" + row.name, "language = \"PLANTED\"\n");
    }
    // lchown changes the owner of a link itself, where chown would follow it and change the
    // victim.
    ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
    auto got = Store(path).Update([](AppConfig& c) { c.Language = "de"; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.error);
    EXPECT_EQ(root.ReadFile("victim"), "VICTIM\n");
    struct stat st{};
    // lstat looks at the planted entry and not at its target. The owner being unchanged shows that
    // the refused update did not replace the entry.
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::rename(kept.c_str(), at.c_str()), 0);
  }

  // The held folder gets a new name and an empty, world-writable one takes its old path. The
  // update to "it" must land in the moved folder, and the new one must stay empty.
  ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::chmod(root.Mkdir("data").c_str(), 0777), 0);
  ASSERT_TRUE(Store(path).Update([](AppConfig& c) { c.Language = "it"; }));
  // The import asks for a backup but there is no file to copy, so it fails. The empty listing of
  // data and the unchanged listing of moved show that new/deeper remains in neither.
  EXPECT_FALSE(Store(base::Join(data, "new/deeper/config.toml")).Import(AppConfig{}, "bak").Err);
  EXPECT_EQ(Names(data), std::vector<std::string>{});
  EXPECT_EQ(Names(moved), (std::vector<std::string>{".config.toml.lock", "config.toml"}));
  EXPECT_EQ(Store(path).Load()->Language, "it");
}

TEST(StoreTest, AReplacedFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kValid);
  // A replaced file is a new file renamed into place, so its mode has to be set on purpose. The
  // last value includes the set-group-ID bit, which a copy of the rwx bits alone would lose.
  for (std::uint32_t mode : {0644u, 0640u, 02640u}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(Store(path).Update([](AppConfig& c) { c.Language = "it"; }));
    EXPECT_EQ(PermOf(path), mode);
  }
}

TEST(StoreTest, ConcurrentUpdatesInOneProcessAllLand) {
  TempDir dir;
  // The folder has to exist first, because "d/../d" can be resolved on disk only if d is there.
  dir.Mkdir("d");
  // Different spellings of one file share the in-process lock.
  const std::vector<std::string> spellings = {dir.Join("d/config.toml"), dir.Path() + "/d/./config.toml",
                                              dir.Path() + "//d/../d/config.toml"};
  constexpr int kThreads = 6, kRounds = 15;
  {
    // The enclosing block ends the life of the jthreads, which joins them, so the check below runs
    // after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        Store store(spellings[t % spellings.size()]);
        for (int i = 0; i < kRounds; ++i) {
          auto got = store.Update([&](AppConfig& c) {
            // The counter is read and written back inside the callback. If two updates started
            // from the same file, one increment would vanish and the total would fall below 6 * 15
            // = 90. The distinct key per thread and round catches a lost entry in the same way.
            c.Compaction.ReserveTokens = c.Compaction.ReserveTokens.value_or(0) + 1;
            c.Hooks.State[base::Sprintf("t%d-%d", t, i)].Enabled = true;
          });
          EXPECT_TRUE(got.has_value()) << got.error().Message();
        }
      });
    }
  }
  auto cfg = Store(spellings[0]).Load();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Compaction.ReserveTokens, static_cast<std::uint32_t>(kThreads * kRounds));
  EXPECT_EQ(cfg->Hooks.State.size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(StoreTest, AWriterBlockedInProcessGivesUpAfterFiveSeconds) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  // The busy message names the resolved path, which can differ from the path given to the store.
  const std::string canonical = mutationPath(path).value();
  base::Signal inside, finish;
  // The holder blocks inside its own callback, which keeps the in-process lock taken. Closing
  // inside tells the test that the lock is held, and finish lets the holder complete.
  std::jthread holder([&] {
    EXPECT_TRUE(Store(path).Update([&](AppConfig& c) {
      c.Language = "held";
      inside.Close();
      finish.Wait();
    }));
  });
  inside.Wait();

  FakeClock clock;
  auto hooks = std::make_shared<StoreTestHooks>();
  hooks->clock = &clock;
  // Starting as an error keeps an assignment that never ran from looking like a success. The test
  // reads the variable only after joining the waiter, so the two threads do not touch it at once.
  Result<AppConfig> got = base::Unexpected(Error("not run"));
  std::jthread waiter([&] { got = Store(path).WithTestHooks(hooks).Update([](AppConfig& c) { c.Language = "late"; }); });
  // The clock may be advanced only once the waiter sleeps on it. Advancing earlier would move time
  // before its wait began, and the limit would then lie beyond the steps below.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // At 4999 ms the waiter must still be asleep. One more millisecond reaches 5000 ms and must end
  // the wait, which pins the limit from both sides.
  clock.Advance(4999ms);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ms);
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "configuration is busy: " + canonical);
  // The holder is released after the waiter has failed, so the timeout cannot be confused with a
  // lock that came free. "held" in the file then shows that the late update wrote nothing.
  finish.Close();
  holder.join();
  EXPECT_EQ(Store(path).Load()->Language, "held");
}

TEST(StoreTest, ASidecarLockHeldByAnotherProcessTimesOut) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kValid);
  const std::string sidecar = mutationPath(dir.Join(".config.toml.lock")).value();
  base::SpawnOptions o;
  // The flock tool takes the lock before it runs the shell, so "locked" on standard output means
  // that the lock is held. With --close the command does not inherit the lock descriptor, and
  // flock itself keeps it until the command ends. cat runs until its standard input closes, which
  // gives the test control over the release.
  o.argv = {"flock", "--exclusive", "--close", sidecar, "sh", "-c", "echo locked; exec cat"};
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  char buf[16];
  auto n = child->Stdout()->Read(base::Background(), buf);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(std::string(buf, *n), "locked\n");

  FakeClock clock;
  auto hooks = std::make_shared<StoreTestHooks>();
  hooks->clock = &clock;
  Result<AppConfig> got = base::Unexpected(Error("not run"));
  std::jthread waiter([&] { got = Store(path).WithTestHooks(hooks).Update([](AppConfig& c) { c.Language = "x"; }); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "configuration is busy: " + sidecar + " (resource temporarily unavailable)");
  // The system error stays reachable behind the busy message, so callers can test for it without
  // comparing text.
  EXPECT_EQ(base::ErrnoOf(got.error()), EWOULDBLOCK);
  EXPECT_EQ(dir.ReadFile("config.toml"), kValid);

  // The in-process lock was given back: the next writer goes through once the child is gone.
  child->Stdin()->Close();
  // Waiting for the child to exit makes sure that its lock is gone before the next writer, which
  // runs on the real clock, tries to take it.
  ASSERT_TRUE(child->Wait(base::Background())->Success());
  EXPECT_TRUE(Store(path).Update([](AppConfig& c) { c.Language = "x"; }));
}

TEST(StoreTest, AnInterruptedWriteLeavesTheOldFileWhole) {
  // Each step before the rename pairs with the prefix its error carries. For kWrite the full text
  // is "IO error: write temporary: input/output error".
  struct Case {
    AtomicWriteStep at;
    std::string prefix;
  } cases[] = {
      {AtomicWriteStep::kCreateTemp, "IO error: "},
      {AtomicWriteStep::kChmod, "IO error: set permissions: "},
      {AtomicWriteStep::kWrite, "IO error: write temporary: "},
      {AtomicWriteStep::kSync, "IO error: sync temporary: "},
      {AtomicWriteStep::kClose, "IO error: close temporary: "},
      {AtomicWriteStep::kBeforeRename, "IO error: replace config: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.WriteFile("config.toml", kValid);
    Store store = Store(path).WithTestHooks(FaultAt(c.at));
    auto got = store.Update([](AppConfig& cfg) { cfg.Language = "new"; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.prefix + "input/output error");
    EXPECT_EQ(base::ErrnoOf(got.error()), EIO);
    EXPECT_EQ(dir.ReadFile("config.toml"), kValid);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{".config.toml.lock", "config.toml"}))
        << "no temporary file is left";

    // A missing file stays missing: no partial config.toml ever appears.
    TempDir empty;
    // Load on a missing file writes the template through the same steps, so the same faults apply.
    // Only the lock file may be left, because a partial config.toml would be read as the user's
    // configuration next time.
    auto load = Store(empty.Join("config.toml")).WithTestHooks(FaultAt(c.at)).Load();
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(Names(empty.Path()), std::vector<std::string>{".config.toml.lock"});
  }
}

TEST(StoreTest, AFailedFolderSyncAfterTheRenameIsACommittedWrite) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kValid);
  // The folder sync comes after the rename, so the new content is already in place when the step
  // fails. The call still returns an error, but of a separate type that tells the caller not to
  // treat the change as undone.
  auto got = Store(path).WithTestHooks(FaultAt(AtomicWriteStep::kSyncDir)).Update([](AppConfig& c) {
    c.Language = "new";
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "configuration was replaced but parent directory sync failed: input/output error");
  const auto* durability = base::As<DurabilityAfterCommitError>(got.error());
  ASSERT_NE(durability, nullptr);
  EXPECT_EQ(base::ErrnoOf(durability->Err), EIO);
  EXPECT_EQ(Store(path).Load()->Language, "new");
}

TEST(StoreTest, ImportKeepsTheOldestBackup) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kValid);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Store store(path);
  AppConfig first;
  first.Language = "first";
  ImportResult r = store.Import(first, "bak");
  // Despite its name, Err holds a Status that converts to true on success, so ASSERT_TRUE here
  // means that the import worked.
  ASSERT_TRUE(r.Err) << r.Err.error().Message();
  EXPECT_EQ(r.CreatedBackup, mutationPath(dir.Join("config.toml.bak")).value());
  EXPECT_EQ(dir.ReadFile("config.toml.bak"), kValid);
  EXPECT_EQ(PermOf(r.CreatedBackup), 0640u);
  EXPECT_EQ(store.Load()->Language, "first");

  AppConfig second;
  second.Language = "second";
  // "bak" and ".bak" name the same backup file. It exists already, so it is neither overwritten
  // nor reported: CreatedBackup is empty and the file keeps the content from before the first
  // import.
  r = store.Import(second, ".bak");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.CreatedBackup, "");
  EXPECT_EQ(dir.ReadFile("config.toml.bak"), kValid);
  EXPECT_EQ(store.Load()->Language, "second");

  r = store.Import(first, std::nullopt);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.CreatedBackup, "");

  // A backup needs a file to copy.
  TempDir empty;
  const std::string missing = empty.Join("config.toml");
  r = Store(missing).Import(first, "bak");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().Message(), "IO error: stat " + mutationPath(missing).value() + ": no such file or directory");
  EXPECT_FALSE(base::Exists(missing).value());

  // A failed import leaves no folder or lock file of its own behind, and keeps what was there.
  const std::string nested = empty.Join("new/deeper/config.toml");
  // Both new and deeper would have to be created for this path. The failed import must remove them
  // again, from the inside out, since a folder can be removed only when empty.
  r = Store(nested).Import(first, "bak");
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(base::Exists(empty.Join("new")).value());
  // Here no backup is asked for and the failure comes during the write, after the lock has been
  // taken. Unlike a failed Update, which leaves its lock file, a failed import takes its new lock
  // file away too.
  r = Store(missing).WithTestHooks(FaultAt(AtomicWriteStep::kWrite)).Import(first, std::nullopt);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(base::ReadDir(empty.Path()).value().size(), 0u);
  ASSERT_TRUE(Store(missing).Import(first, std::nullopt).Err);
  // A successful import has now put files in the folder, so the next failure must remove none of
  // them. Comparing the number of entries before and after covers the lock file along with the
  // configuration.
  const std::size_t kept = base::ReadDir(empty.Path()).value().size();
  EXPECT_FALSE(Store(missing).WithTestHooks(FaultAt(AtomicWriteStep::kWrite)).Import(second, std::nullopt).Err);
  EXPECT_EQ(base::ReadDir(empty.Path()).value().size(), kept);
  EXPECT_EQ(Store(missing).Load()->Language, "first");

  // The backup stays when the replacement fails.
  r = store.WithTestHooks(FaultAt(AtomicWriteStep::kWrite)).Import(first, "orig");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.CreatedBackup, mutationPath(dir.Join("config.toml.orig")).value());
  EXPECT_EQ(dir.ReadFile("config.toml.orig"), dir.ReadFile("config.toml"));
}

// The only test that makes recovery backups, so its first counter value is the process's.
TEST(StoreTest, RecoverInvalidUnderTheDigestCheck) {
  TempDir dir;
  const std::string path = dir.WriteFile("config.toml", kInvalid);
  FakeClock clock;
  auto hooks = std::make_shared<StoreTestHooks>();
  hooks->clock = &clock;
  Store store = Store(path).WithTestHooks(hooks);
  const std::string real_dir = base::Dir(mutationPath(path).value());
  // The fake clock is not advanced in this test, so the time part of the backup names is constant
  // and only the last number tells them apart.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  auto backup_name = [&](int n) {
    return base::Sprintf("%s/config.toml.corrupt-%d-%d-%d.bak", real_dir, ms, ::getpid(), n);
  };

  // Refusals write nothing.
  for (const SHA256Digest& digest : {SHA256Of("other"), SHA256Digest{}}) {
    auto got = store.RecoverInvalid(digest);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrRecoveryConflict()));
    EXPECT_EQ(got.error().Message(), "configuration changed; recovery was not applied");
  }
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{".config.toml.lock", "config.toml"}));

  auto got = store.RecoverInvalid(SHA256Of(kInvalid));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Number 0 shows that the two refusals above did not use up a number.
  EXPECT_EQ(*got, backup_name(0));
  EXPECT_EQ(base::ReadFile(*got, 1 << 20).value(), kInvalid);
  EXPECT_EQ(PermOf(*got), PermOf(path));
  EXPECT_EQ(dir.ReadFile("config.toml"), DefaultConfigTemplate());

  // A valid file, or a missing one, is not recovered.
  got = store.RecoverInvalid(SHA256Of(DefaultConfigTemplate()));
  // The digest matches this time, but the file parses, so there is nothing to recover and the same
  // conflict error comes back.
  EXPECT_TRUE(got.error().SameAs(ErrRecoveryConflict()));
  TempDir empty;
  got = Store(empty.Join("config.toml")).RecoverInvalid(SHA256Of(""));
  EXPECT_TRUE(got.error().SameAs(ErrRecoveryConflict()));

  // An existing backup name is skipped.
  dir.WriteFile("config.toml", kInvalid);
  // The counter stands at 1 after the first backup. With that name occupied the store must move on
  // to 2 and leave the existing file's content alone.
  ASSERT_TRUE(base::WriteFile(backup_name(1), "taken"));
  got = store.RecoverInvalid(SHA256Of(kInvalid));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, backup_name(2));
  EXPECT_EQ(base::ReadFile(backup_name(1), 100).value(), "taken");

  // The file changes after the check, before the rename: the change stands, the backup stays.
  dir.WriteFile("config.toml", kInvalid);
  auto racing = std::make_shared<StoreTestHooks>();
  racing->clock = &clock;
  racing->fault = [&](AtomicWriteStep s) -> Status {
    // kClose comes after the first digest check and before the rename. Writing a valid file here
    // means that the store must compare the content again before replacing it, otherwise the
    // template would overwrite the newer file.
    if (s == AtomicWriteStep::kClose) dir.WriteFile("config.toml", kValid);
    return base::OkStatus();
  };
  got = Store(path).WithTestHooks(racing).RecoverInvalid(SHA256Of(kInvalid));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrRecoveryConflict()));
  EXPECT_EQ(dir.ReadFile("config.toml"), kValid);
  EXPECT_EQ(base::ReadFile(backup_name(3), 100).value(), kInvalid);
}

TEST(StoreTest, PathsOfTheStore) {
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultConfigPath(), "/home/someone/.wembra/config.toml");
  EXPECT_EQ(NewStore().Path(), "/home/someone/.wembra/config.toml");
  // A data folder of nothing but blanks counts as not given and leads to the default path.
  // Otherwise the blanks around the name are trimmed, and a trailing slash does not produce a
  // double one.
  EXPECT_EQ(StoreForDataDir("  \t").Path(), "/home/someone/.wembra/config.toml");
  EXPECT_EQ(StoreForDataDir("  /srv/data/ ").Path(), "/srv/data/config.toml");
  // Path() returns the spelling it was given. Resolving "./" and links is left to mutationPath.
  EXPECT_EQ(NewStoreWithPath("rel/./c.toml").Path(), "rel/./c.toml");
  ::unsetenv("HOME");
  // Without HOME the path falls back to /tmp. The old value is restored afterwards because the
  // environment is shared with later tests in this process; if HOME was unset at the start, it
  // simply stays unset.
  EXPECT_EQ(DefaultConfigPath(), "/tmp/.wembra/config.toml");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

// ---- two processes on one file ----

// Run by StoreTwoProcessesTest in child processes of this binary: waits for a byte on
// standard input, then makes its updates.
TEST(StoreChildProcess, Updater) {
  const char* path = std::getenv("MOLVEK_STORE_CHILD_CONFIG");
  const char* name = std::getenv("MOLVEK_STORE_CHILD_NAME");
  // In an ordinary run of the whole binary these variables are absent and the test is skipped. The
  // parent sets all three together, which the atoi call below depends on, as it needs a non-null
  // string.
  if (path == nullptr || name == nullptr) GTEST_SKIP() << "run by StoreTwoProcessesTest";
  const int rounds = std::atoi(std::getenv("MOLVEK_STORE_CHILD_ROUNDS"));
  char go;
  // The read blocks until the parent sends its byte, so process start-up time does not keep the
  // two update loops from overlapping.
  ASSERT_EQ(::read(0, &go, 1), 1);
  Store store(path);
  for (int i = 0; i < rounds; ++i) {
    auto got = store.Update([&](AppConfig& c) {
      c.Compaction.ReserveTokens = c.Compaction.ReserveTokens.value_or(0) + 1;
      c.Hooks.State[base::Sprintf("%s-%d", name, i)].Enabled = true;
    });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }
}

TEST(StoreTwoProcessesTest, ConcurrentUpdatesNeverLoseOne) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  char self[PATH_MAX];
  // readlink does not add a terminating zero, so the path is built from the returned length when
  // the arguments are put together.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  constexpr int kRounds = 40;
  std::vector<base::Process> children;
  for (const char* name : {"a", "b"}) {
    base::SpawnOptions o;
    o.argv = {std::string(self, len), "--gtest_filter=StoreChildProcess.Updater"};
    o.extra_env = {"MOLVEK_STORE_CHILD_CONFIG=" + path, std::string("MOLVEK_STORE_CHILD_NAME=") + name,
                   base::Sprintf("MOLVEK_STORE_CHILD_ROUNDS=%d", kRounds)};
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    // Sharing one pipe lets a single read collect all the output, and leaves no second pipe that
    // could fill up unread and stall the child.
    o.std_err = base::Stdio::SameAsStdout();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    children.push_back(std::move(*child));
  }
  // Both start together.
  for (auto& c : children) ASSERT_TRUE(c.Stdin()->Write(base::Background(), "g"));
  for (auto& c : children) {
    // The output is read to its end before waiting for the exit. In the other order a child with a
    // full pipe would block on its write and never finish.
    auto out = c.Stdout()->ReadAll(base::Background(), 1 << 20);
    auto st = c.Wait(base::Background());
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success()) << (out ? *out : out.error().Message());
    if (out) {
      // A skipped test also exits with success, so the exit status alone does not prove that the
      // updates ran. The line with "1 test" does.
      EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    }
  }
  auto cfg = Store(path).Load();
  ASSERT_TRUE(cfg.has_value());
  // Two children with 40 rounds each must give exactly 80 in the counter and 80 distinct keys,
  // "a-0" to "a-39" and "b-0" to "b-39". A smaller figure would mean that one process wrote over
  // the other's update.
  EXPECT_EQ(cfg->Compaction.ReserveTokens, 2u * kRounds);
  EXPECT_EQ(cfg->Hooks.State.size(), 2u * kRounds);
}

}  // namespace
}  // namespace molvek::config
