/*
 * Runs scenario package installs end to end and checks what they leave on disk. Fixture gives a
 * test its own agents, skills and temporary folders; its helpers build archives with zip or a
 * Python script, take the digest with sha256sum and hand path, version and digest to the
 * installer. Refusal tests then compare the content hash, the folder listing and the temporary
 * leftovers with the state before. Two tests replace the commit step, which is shared by the whole
 * process, to make the swap fail or die midway.
 */
#include "internal/agents/scenario_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/agents/store_ops.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/storefs/storefs.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kFinanceID = "5c111000-0000-4000-8000-000000000010";
constexpr std::string_view kFinanceKey = "builtin.finance-operations";

// Plain single quotes with no escaping, so the text must not hold a single quote; the double
// quotes of the metadata JSON pass through the shell intact.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Returns standard output only. A non-zero exit is recorded as a failure but does not stop the
// test; for a pipeline the status is that of its last command.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The version comes first here though the id comes first in the JSON, so that most callers can
// leave the id out. The agent key is fixed to the finance one.
std::string Meta(std::string_view version, std::string_view id = kFinanceID) {
  return base::Sprintf(R"({"id":"%s","agent_key":"%s","content_version":"%s","name":"Finance"})", id, kFinanceKey,
                       version);
}

// sha256sum prints 64 hex digits before the path, and only those are kept. Using an outside tool
// keeps the expected digest independent of the installer's own hashing.
std::string Sha(const std::string& path) { return Shell("sha256sum " + Quote(path)).substr(0, 64); }

std::string ReadAll(const std::string& path) { return *base::ReadFile(path, 1 << 28); }

// Member order matters: dir comes first because the paths below are built from it, and it is
// destroyed last. Unlike agents and tmp, skills is only a path until an install writes to it.
struct Fixture {
  testutil::TempDir dir;
  std::string agents = dir.Mkdir("agents");
  std::string skills = dir.Join("skills");
  // The installs' temporary folders go to a folder of the test's own, so that what they leave
  // can be counted.
  std::string tmp = dir.Mkdir("tmp");
  // Member initialisers run before the constructor body, so this reads the caller's TMPDIR before
  // it is replaced. Unset and empty both give "", and the destructor then unsets the variable.
  std::string old_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  Fixture() { setenv("TMPDIR", tmp.c_str(), 1); }
  // The environment belongs to the whole process, so without this later tests would put temporary
  // files in a folder that is gone.
  ~Fixture() {
    if (old_tmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmp.c_str(), 1);
    }
  }
  // Counts names directly inside tmp, hidden ones included. tr strips the padding and newline that
  // wc may add, so the result compares equal to "0".
  std::string TempLeftovers() const { return Shell("ls -A " + Quote(tmp) + " | wc -l | tr -d ' \\n'"); }

  // kind selects the case the generator script builds; extra goes in unquoted as its last
  // argument, such as an entry count. Returns the path of the archive, not its bytes.
  std::string Archive(const std::string& name, const std::string& kind, const std::string& meta,
                      const std::string& extra = "") {
    const std::string out = dir.Join(name);
    Shell("python3 " + Quote(std::string(MOLVEK_TESTDATA_DIR) + "/scenario_zip.py") + " " + kind + " " + Quote(out) +
          " " + Quote(meta) + " " + extra);
    return out;
  }
  // Debian zip of a folder laid out from files.
  std::string InfoZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& flags = "-qr") {
    // The folder is named after the archive, so two archives in one fixture need different names:
    // files of the first would otherwise end up in the second.
    const std::string stage = dir.Mkdir("src-" + name);
    for (const auto& [p, c] : files) dir.WriteFile("src-" + name + "/" + p, c);
    const std::string out = dir.Join(name);
    Shell("cd " + Quote(stage) + " && zip " + flags + " " + Quote(out) + " .");
    return out;
  }
  // An empty digest means the archive's real one, so only a test that passes its own digest can
  // provoke a mismatch.
  base::Result<ScenarioPackageInstallResult> Install(const std::string& archive, std::string_view version,
                                                     std::string digest = "") {
    if (digest.empty()) digest = Sha(archive);
    return InstallScenarioPackageWithOptions(agents, {std::string(kFinanceKey), std::string(version), digest, 0},
                                             ReadAll(archive), {skills});
  }
  // The installed folder is named by the agent id, not by the agent key that the request carries.
  std::string Folder() const { return base::Join(agents, kFinanceID); }
};

TEST(ScenarioPackage, InstallMatchesUnzipAndPlans) {
  Fixture f;
  const std::string good = f.InfoZip(
      "good.zip", {{"molvek-agent.json", Meta("1.0.0")}, {"AGENTS.md", "# Finance\n"}, {"docs/a/b.md", "deep"}});
  auto r = f.Install(good, "1.0.0");
  ASSERT_TRUE(r) << r.error().Message();
  // Comparing the whole text also proves absence: fromVersion, backupCleanupError and skillPack
  // are omitted when empty, as on a first install without a skill pack.
  EXPECT_EQ(*base::ToJSON(*r), base::Sprintf(R"({"ok":true,"agentId":"%s","agentKey":"%s","toVersion":"1.0.0"})",
                                             kFinanceID, kFinanceKey));
  // The tree is the archive as unzip unpacks it, plus the receipt.
  const std::string ref = f.dir.Mkdir("ref");
  Shell("unzip -q " + Quote(good) + " -d " + Quote(ref));
  // The receipt is written by the installer and is not in the archive, so it is copied into the
  // reference tree. Without it diff would report a difference, exit with 1 and fail the check in
  // Shell.
  f.dir.WriteFile("ref/" + std::string(kScenarioReceiptFile), f.dir.ReadFile("agents/" + std::string(kFinanceID) + "/" +
                                                                              std::string(kScenarioReceiptFile)));
  Shell("diff -r " + Quote(ref) + " " + Quote(f.Folder()));
  auto receipt = readScenarioPackageReceipt(f.Folder());
  ASSERT_TRUE(receipt);
  // The hash is taken again with the receipt already in the folder, so equality also shows that
  // the receipt does not count towards it.
  EXPECT_EQ(receipt->ContentSHA256, *ScenarioPackageContentHash(f.Folder()));
  EXPECT_EQ(receipt->SHA256, Sha(good));
  EXPECT_EQ(f.TempLeftovers(), "0");

  const std::string digest = Sha(good);
  // Gives one JSON line per planned action, so the comparison covers the order and number of
  // actions as well as their fields.
  auto plan = [&](std::vector<RemoteScenarioPackageVersion> v) {
    std::string out;
    for (const auto& a : PlanScenarioPackageUpdatesWithOptions(f.agents, v, {f.skills})) out += *base::ToJSON(a) + "\n";
    return out;
  };
  const std::string upper = base::ToUpper(digest);
  // Five versions go in and four actions come out, because the row with the blank digest is
  // dropped. Against the installed 1.0.0, 0.9.0 is a downgrade, 1.0.0 is installed even with its
  // digest in upper case, and 1.0.1 is an update. The digest is echoed as given, and the unknown
  // key has no agentId.
  EXPECT_EQ(plan({{"builtin.nope", "1", "ab", 0}, {std::string(kFinanceKey), "1", " ", 0},
                  {std::string(kFinanceKey), "0.9.0", digest, 0}, {std::string(kFinanceKey), "1.0.0", upper, 0},
                  {std::string(kFinanceKey), "1.0.1", digest, 0}}),
            base::Sprintf(R"({"agentKey":"builtin.nope","status":"skip_unknown","publishedVersion":"1","sha256":"ab"}
{"agentKey":"%s","agentId":"%s","status":"skip_downgrade","installedVersion":"1.0.0","publishedVersion":"0.9.0","sha256":"%s"}
{"agentKey":"%s","agentId":"%s","status":"skip_installed","installedVersion":"1.0.0","publishedVersion":"1.0.0","sha256":"%s"}
{"agentKey":"%s","agentId":"%s","status":"update","installedVersion":"1.0.0","publishedVersion":"1.0.1","sha256":"%s"}
)",
                          kFinanceKey, kFinanceID, digest, kFinanceKey, kFinanceID, upper, kFinanceKey, kFinanceID,
                          digest));
  // Any edit, the metadata included, makes the same version an update; so does a receipt of
  // another schema.
  f.dir.WriteFile("agents/" + std::string(kFinanceID) + "/docs/a/b.md", "edited");
  EXPECT_THAT(plan({{std::string(kFinanceKey), "1.0.0", digest, 0}}), HasSubstr("\"update\""));

  // A downgrade install is refused with the agent untouched.
  auto down = f.Install(good, "0.9.0");
  ASSERT_FALSE(down);
  EXPECT_EQ(ErrorCode(down.error()), "SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED");
}

// All rows run against one installed agent, so a row that changed it would also fail the rows
// after it.
TEST(ScenarioPackage, HostileArchivesAreRefused) {
  Fixture f;
  // An installed version that every refused archive must leave as it is.
  ASSERT_TRUE(f.Install(f.Archive("base.zip", "good", Meta("1.0.0")), "1.0.0"));
  const std::string before = *ScenarioPackageContentHash(f.Folder());
  // A well-formed archive of another format, named .zip: the content has to decide, not the file
  // name.
  const std::string tar_zip = f.dir.Join("tar.zip");
  f.dir.WriteFile("tarsrc/AGENTS.md", "x");
  Shell("tar -cf " + Quote(tar_zip) + " -C " + Quote(f.dir.Join("tarsrc")) + " .");
  // A link entry pointing outside, made by Debian zip.
  const std::string link_stage = f.dir.Mkdir("linkpkg");
  // The metadata matches the version the loop asks for, so the link is what gets this archive
  // refused. --symlinks stores the link itself; without it zip would pack the file it points to.
  f.dir.WriteFile("linkpkg/molvek-agent.json", Meta("1.1.0"));
  f.dir.WriteFile("linkpkg/AGENTS.md", "x");
  ASSERT_EQ(symlink("/etc/passwd", f.dir.Join("linkpkg/leak").c_str()), 0);
  Shell("cd " + Quote(link_stage) + " && zip -q --symlinks -r " + Quote(f.dir.Join("link.zip")) + " .");

  // A code that starts with SCENARIO_ is compared with the error's code; other text only has to
  // occur in the message. An empty digest stands for the real one.
  struct Row {
    std::string archive;
    std::string code;  // or a text the error holds
    std::string digest = "";
  };
  // 1.1.0 is above the installed 1.0.0 and equals the requested version, so neither the downgrade
  // check nor the metadata check can hide the refusal a row is about.
  const std::string m = Meta("1.1.0");
  const std::string good = f.Archive("good11.zip", "good", m);
  // The last two rows are sound archives: meta.zip carries 1.2.0 while 1.1.0 is requested, and
  // good11.zip is offered with a digest of 64 letters a.
  std::vector<Row> rows = {
      {f.Archive("dotdot.zip", "dotdot", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.Archive("deep.zip", "deep", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.Archive("parent.zip", "parent", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},  // refused, not passed over
      {f.Archive("abs.zip", "abs", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.Archive("drive.zip", "drive", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.Archive("nul.zip", "nul", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      // Names other readers read apart, refused as every archive road refuses them.
      {f.Archive("backslash.zip", "backslash", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.Archive("climb.zip", "climb", m), "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"},
      {f.dir.Join("link.zip"), "SCENARIO_PACKAGE_SYMLINK_NOT_ALLOWED"},
      {f.Archive("many.zip", "many", m, "4001"), "SCENARIO_PACKAGE_TOO_MANY_ENTRIES"},
      {f.Archive("bomb.zip", "bomb", m, "1"), "SCENARIO_PACKAGE_EXTRACTED_SIZE_EXCEEDED"},
      {f.Archive("crc.zip", "crc", m), "invalid zip archive"},
      {f.Archive("longer.zip", "longer", m), "invalid zip archive"},
      {f.Archive("sig.zip", "sig", m), "invalid zip archive"},
      {f.Archive("truncated.zip", "truncated", m), "invalid zip archive"},
      {tar_zip, "invalid zip archive"},
      {f.Archive("meta.zip", "good", Meta("1.2.0")), "SCENARIO_PACKAGE_METADATA_MISMATCH"},
      {good, "SCENARIO_PACKAGE_SHA256_MISMATCH", std::string(64, 'a')},
  };
  for (const auto& row : rows) {
    auto r = f.Install(row.archive, "1.1.0", row.digest);
    ASSERT_FALSE(r) << row.archive;
    const std::string code = ErrorCode(r.error());
    if (row.code.starts_with("SCENARIO_")) {
      EXPECT_EQ(code, row.code) << row.archive << ": " << r.error().Message();
    } else {
      EXPECT_THAT(r.error().Message(), HasSubstr(row.code)) << row.archive;
      // Callers can tell a broken archive by this error's identity, so the test checks that as
      // well as the wording.
      EXPECT_TRUE(base::Is(r.error(), storefs::ErrInvalidArchive())) << row.archive;
    }
    EXPECT_EQ(*ScenarioPackageContentHash(f.Folder()), before) << row.archive;
    // The listing must be exactly one name, so a stage or backup folder left beside the agent
    // fails the row too.
    EXPECT_EQ(Shell("ls -A " + Quote(f.agents)), std::string(kFinanceID) + "\n") << row.archive;
    EXPECT_EQ(f.TempLeftovers(), "0") << row.archive;
  }
  // Looks for files that landed outside the destination, in the fixture's own folder and at the
  // file system root.
  EXPECT_FALSE(*base::Exists(f.dir.Join("x")));
  EXPECT_FALSE(*base::Exists("/x"));

  // The limits themselves are allowed: 4000 entries, 128 MiB exactly.
  ASSERT_TRUE(f.Install(f.Archive("4000.zip", "many", m, "4000"), "1.1.0"));
  // The version climbs from 1.1.0 to 1.2.0 because the agent already has 1.1.0 from the install
  // above.
  ASSERT_TRUE(f.Install(f.Archive("exact.zip", "bomb", Meta("1.2.0"), "0"), "1.2.0"));
  // The size limit counts all files together. 128 << 20 is 134217728 bytes; less 129 for the
  // metadata and 28 for AGENTS.md, zeros.bin must hold 134217571.
  EXPECT_EQ(base::Stat(f.Folder() + "/zeros.bin")->size + 0, (128 << 20) - static_cast<std::int64_t>(Meta("1.2.0").size()) -
                                                                 static_cast<std::int64_t>(std::string("# Finance\nHelps with books.\n").size()));
}

TEST(ScenarioPackage, RequestErrorsAndWrappedRoot) {
  Fixture f;
  const std::string good = f.Archive("g.zip", "good", Meta("1.0.0"));
  // The digest "ab" is wrong for the archive in all three rows, yet the request error is what
  // comes back: key and version are checked before the digest.
  struct {
    RemoteScenarioPackageVersion v;
    const char* code;
  } rows[] = {{{"", "1", "ab", 0}, "SCENARIO_PACKAGE_INVALID_REQUEST"},
              {{std::string(kFinanceKey), " ", "ab", 0}, "SCENARIO_PACKAGE_INVALID_REQUEST"},
              {{"builtin.other", "1", "ab", 0}, "SCENARIO_PACKAGE_UNKNOWN_AGENT_KEY"}};
  for (const auto& row : rows) {
    auto r = InstallScenarioPackageWithOptions(f.agents, row.v, ReadAll(good), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorCode(r.error()), row.code);
  }
  // An upper-case digest names the same bytes.
  ASSERT_TRUE(f.Install(good, "1.0.0", base::ToUpper(Sha(good))));
  // One wrapping folder is unwrapped; with metadata beside it the top level is the package.
  auto wrapped = f.InfoZip("w.zip", {{"pkg/molvek-agent.json", Meta("1.1.0")}, {"pkg/AGENTS.md", "w"}, {"x.txt", ""}});
  // x.txt beside pkg does not prevent the unwrapping, since the top level has no metadata of its
  // own. AGENTS.md then lands at the root of the agent folder.
  ASSERT_TRUE(f.Install(wrapped, "1.1.0"));
  EXPECT_EQ(f.dir.ReadFile("agents/" + std::string(kFinanceID) + "/AGENTS.md"), "w");
  auto top = f.InfoZip("t.zip", {{"molvek-agent.json", Meta("1.2.0")}, {"AGENTS.md", "t"}, {"pkg/AGENTS.md", "p"}});
  auto r = f.Install(top, "1.2.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FromVersion, "1.1.0");
  EXPECT_EQ(f.dir.ReadFile("agents/" + std::string(kFinanceID) + "/pkg/AGENTS.md"), "p");
  auto down = f.Install(good, "1.0.0");
  ASSERT_FALSE(down);
  EXPECT_EQ(ErrorCode(down.error()), "SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED");
}

// The order of entries matters to callers: the skill pack test replaces index 2, the pack's JSON.
// The pack version goes into both the JSON and the front matter of SKILL.md.
std::vector<std::pair<std::string, std::string>> WithPack(std::string_view version, std::string_view pack_version) {
  return {{"molvek-agent.json", Meta(version)},
          {"AGENTS.md", "# Finance\n"},
          {"skill-pack/skill-pack.json",
           base::Sprintf(R"({"kind":"skill-pack","name":"fin-pack","content_version":"%s"})", pack_version)},
          {"skill-pack/SKILL.md", base::Sprintf("---\nname: fin-pack\nversion: %s\n---\nBooks.\n", pack_version)}};
}

TEST(ScenarioPackage, SkillPackStagedCommittedAndRolledBack) {
  Fixture f;
  auto first = f.Install(f.InfoZip("p1.zip", WithPack("1.0.0", "1.0.0")), "1.0.0");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->SkillPack);
  EXPECT_EQ(first->SkillPack->Status, "install");
  // The pack does not stay in the agent folder; it moves to the skills directory under the name
  // from its JSON, fin-pack.
  EXPECT_FALSE(*base::Exists(f.Folder() + "/skill-pack"));
  EXPECT_THAT(f.dir.ReadFile("skills/fin-pack/SKILL.md"), HasSubstr("version: 1.0.0"));
  EXPECT_EQ(readScenarioPackageReceipt(f.Folder())->SkillPack->Slug, "fin-pack");

  // The same pack again is current: recorded, nothing written.
  auto again = f.Install(f.InfoZip("p2.zip", WithPack("1.0.1", "1.0.0")), "1.0.1");
  ASSERT_TRUE(again) << again.error().Message();
  // The package rose to 1.0.1 while its pack stayed at 1.0.0, so the agent was updated and the
  // skill left alone.
  EXPECT_EQ(again->SkillPack->Status, "skip_current");

  // A swap that fails after the pack was committed puts the built-in skill back.
  const std::string skill_before = f.dir.ReadFile("skills/fin-pack/SKILL.md");
  // Drops the stage and reports an error without touching the destination, so the agent folder
  // stays at 1.0.1.
  SetScenarioCommitStep([](std::string_view stage, std::string_view) -> base::Result<std::string> {
    (void)base::RemoveAll(stage);
    return base::Unexpected(base::Error("disk full"));
  });
  auto failed = f.Install(f.InfoZip("p3.zip", WithPack("2.0.0", "2.0.0")), "2.0.0");
  // Reset before the assertion, because a failed ASSERT leaves the test at once and later tests
  // would inherit the failing step.
  SetScenarioCommitStep(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(f.dir.ReadFile("skills/fin-pack/SKILL.md"), skill_before);
  EXPECT_EQ(ReadAgentMetadata(f.Folder()).at("content_version"), "1.0.1");
  // An exact listing, so a stage or backup of the skill left by the rollback would show here.
  EXPECT_EQ(Shell("ls -A " + Quote(f.skills)), "fin-pack\n");

  const std::string p4 = f.InfoZip("p4.zip", WithPack("3.0.0", "3.0.0"));
  // Calls the installer directly because f.Install passes the skills folder; the empty options
  // leave BuiltinSkillsDir blank.
  auto no_target =
      InstallScenarioPackageWithOptions(f.agents, {std::string(kFinanceKey), "3.0.0", Sha(p4), 0}, ReadAll(p4), {});
  ASSERT_FALSE(no_target);
  EXPECT_EQ(ErrorCode(no_target.error()), "SCENARIO_PACKAGE_SKILL_PACK_TARGET_MISSING");
  EXPECT_EQ(no_target.error().Message(), "bundle contains skill-pack/ but no builtin skills directory is configured");
  auto bad = WithPack("3.0.0", "3.0.0");
  bad[2].second = R"({"kind":"other"})";
  auto invalid = f.Install(f.InfoZip("p5.zip", bad), "3.0.0");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(ErrorCode(invalid.error()), "SCENARIO_PACKAGE_SKILL_PACK_INVALID");
  EXPECT_THAT(invalid.error().Message(), HasSubstr("skill pack: "));
}

// A child killed at each step of the swap leaves the agent old or new, and the next listing
// shows it.
TEST(ScenarioPackage, KillDuringTheSwapLeavesOldOrNew) {
  // A new fixture for each step, so that what one killed child leaves cannot affect the next.
  for (auto step : {storefs::CommitStep::kBackup, storefs::CommitStep::kSwap, storefs::CommitStep::kRemoveBackup}) {
    Fixture f;
    ASSERT_TRUE(f.Install(f.Archive("old.zip", "good", Meta("1.0.0")), "1.0.0"));
    const std::string next = f.Archive("new.zip", "good", Meta("2.0.0"));
    // Read and hashed before the fork, so the child has nothing to do but install.
    const std::string bytes = ReadAll(next), digest = Sha(next);
    // The child has its own copy of memory, so its commit step never reaches the parent; the
    // folders on disk are shared, and the parent examines them afterwards.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetScenarioCommitStep([step](std::string_view stage, std::string_view dest) -> base::Result<std::string> {
        storefs::CommitOptions o;
        // The hook fires just before the chosen step. SIGKILL cannot be caught, so no destructor
        // tidies up and the disk stays as the swap left it.
        o.before_step = [step](storefs::CommitStep s) {
          if (s == step) raise(SIGKILL);
        };
        auto st = storefs::CommitStagedDirectory(stage, dest, o);
        if (!st) return base::Unexpected(st.error());
        return std::string();
      });
      (void)InstallScenarioPackageWithOptions(f.agents, {std::string(kFinanceKey), "2.0.0", digest, 0}, bytes, {});
      // Skips destructors: the child's Fixture would otherwise delete the folders the parent is
      // about to inspect.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that finished normally never reached the step; this fails it rather than letting an
    // uninterrupted install count as a pass.
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(step);
    RecoverAgentsDir(f.agents);  // what the next start does
    auto list = ListAgentsFromDir(f.agents, "en", true);
    ASSERT_EQ(list.size(), 1u) << static_cast<int>(step);
    EXPECT_EQ(list[0].DirName, kFinanceID);
    const std::string v = list[0].ContentVersion;
    EXPECT_TRUE(v == "1.0.0" || v == "2.0.0") << v;
    // After recovery only the agent folder may remain, with no stage or backup beside it.
    EXPECT_EQ(Shell("ls -A " + Quote(f.agents)), std::string(kFinanceID) + "\n") << static_cast<int>(step);
  }
}

// Pins down the byte stream behind the content hash, since a change to it would make stored
// receipts disagree with untouched folders.
TEST(ScenarioPackage, ContentHashRecords) {
  testutil::TempDir d;
  d.WriteFile("a.txt", "hi");
  d.WriteFile(std::string(kScenarioReceiptFile), "ignored");
  d.WriteFile("skill-pack/x", "ignored");
  d.WriteFile("sub/skill-pack/y", "z");
  ASSERT_EQ(symlink("a.txt", d.Join("ln").c_str()), 0);
  // Lengths are given because the records hold NUL bytes. "hi" in a.txt gives f, a.txt, 2 and the
  // text, separated by NULs: 12 bytes. The literals are split where a digit follows \0, which
  // would otherwise read as one octal escape. A link contributes its name and a number but not its
  // target. The receipt and skill-pack are left out at the top level, while sub/skill-pack counts.
  const std::string stream = std::string("f\0a.txt\0" "2\0hi", 12) + std::string("o\0ln\0" "134217728\0", 15) +
                             std::string("d\0sub\0", 6) + std::string("d\0sub/skill-pack\0", 17) +
                             std::string("f\0sub/skill-pack/y\0" "1\0z", 22);
  // Written beside the hashed folder, not inside it, where it would change the hash. The folder's
  // own name in the file name keeps it apart from other runs.
  d.WriteFile("../stream-" + base::Base(d.Path()), stream);
  const std::string want =
      Shell("sha256sum " + Quote(base::Dir(d.Path()) + "/stream-" + base::Base(d.Path()))).substr(0, 64);
  (void)base::Remove(base::Dir(d.Path()) + "/stream-" + base::Base(d.Path()));
  EXPECT_EQ(*ScenarioPackageContentHash(d.Path()), want);
}

}  // namespace
}  // namespace molvek::agents
