#include "internal/extagent/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/extagent/test_env_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::extagent {
namespace {

using testenv::ScopedEnv;
using testenv::writeFile;
using testenv::writeVersionScript;

TEST(ExtAgentDiscovery, MergeAndSemverTables) {
  EXPECT_EQ(mergePathLists({"/a:/b", "/b:/c::/a"}), "/a:/b:/c");
  EXPECT_EQ(mergePathLists({"", ":", "/x", "/x:/y:"}), "/x:/y");
  // A relative entry names a folder below wherever a program runs (a workspace's
  // node_modules/.bin, say): never passed on.
  EXPECT_EQ(mergePathLists({"node_modules/.bin:/usr/bin", ".:bin:/x", "~/bin:./y"}), "/usr/bin:/x");
  // A login shell's huge PATH is cut where a folder would pass the bound.
  std::string huge;
  for (int i = 0; i < 10000; ++i) huge += "/opt/some/folder/" + std::to_string(i) + ":";
  const std::string merged = mergePathLists({"/first", huge, "/last"});
  EXPECT_LE(merged.size(), kMaxMergedPath);
  EXPECT_GT(merged.size(), kMaxMergedPath - 30);
  EXPECT_TRUE(merged.starts_with("/first:/opt/some/folder/0:"));
  EXPECT_EQ(merged.find("/last"), std::string::npos);
  struct Newer {
    std::string a, b;
    bool want;
  };
  for (const Newer& c : std::vector<Newer>{{"2.0.10", "2.0.9", true},
                                           {"2.0.9", "2.0.10", false},
                                           {"1.2", "1.0.0", false},
                                           {"v3.0.0-beta", "2.9.9", true},
                                           {"1.0.0", "1.0.0", false},
                                           {"", "1.0.0", false},
                                           {"99999999999999999999.0.0", "1.0.0", false}}) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(parseSemver("1.2"));
  EXPECT_EQ(*parseSemver("claude 12.3.45 (Claude Code)"), (std::array<std::int64_t, 3>{12, 3, 45}));
  EXPECT_EQ(*parseSemver("x1.2.3.4"), (std::array<std::int64_t, 3>{1, 2, 3}));

  using I = DetectedInstall;
  EXPECT_FALSE(bestInstall({}));
  EXPECT_EQ(bestInstall({I{"/a", "", "path"}, I{"/b", "", "path"}})->Path, "/a");
  EXPECT_EQ(bestInstall({I{"/a", "", "path"}, I{"/b", "1.0.0", "path"}, I{"/c", "", "path"}})->Path, "/b");
  EXPECT_EQ(bestInstall({I{"/a", "2.0.9", "p"}, I{"/b", "2.0.10", "p"}, I{"/c", "2.0.10", "p"}})->Path, "/b");

  const programSpec& claude = claudeProgram();
  EXPECT_EQ(claude.globs.size(), 11u);
  EXPECT_EQ(divudProgram().globs.size(), 11u);
  for (std::string_view s : {"", "  ", "claude", " claude "}) EXPECT_TRUE(isAuto(claude, s)) << s;
  for (std::string_view s : {"Claude", "/usr/bin/claude", "divud"}) EXPECT_FALSE(isAuto(claude, s)) << s;
}

TEST(ExtAgentDiscovery, ClassifySourceAndWellKnownDirs) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/Applications/ChatGPT.app/Contents/Resources/divud-cli/bin/divud", "chatgpt_app"},
           {"/home/u/.nvm/versions/node/20.1.0/bin/claude", "nvm"},
           {"/home/u/.local/share/fnm/node-versions/v22/installation/bin/claude", "fnm"},
           {"/home/u/.volta/bin/claude", "volta"},
           {"/home/u/.bun/bin/claude", "bun"},
           {"/home/u/.local/share/pnpm/claude", "pnpm"},
           {"/home/u/.npm-global/bin/claude", "npm"},
           {"/opt/homebrew/bin/claude", "homebrew"},
           {"/usr/local/Cellar/claude/1/bin/claude", "homebrew"},
           {"/home/linuxbrew/.linuxbrew/bin/claude", "homebrew"},
           {"/home/u/.claude/local/claude", "~/.claude/local"},
           {"/home/u/.local/bin/claude", "~/.local/bin"},
           {"/home/u/claude", "~/"},
           {"/home/u/bin/claude", "~/bin"},
           {"/home/u2/bin/claude", "path"},
           {"/usr/bin/claude", "path"},
       }) {
    EXPECT_EQ(classifySource(c.path), c.want) << c.path;
  }
  EXPECT_EQ(wellKnownDirs().size(), 9u);
  EXPECT_EQ(wellKnownDirs()[2], "/home/u/.local/bin");
  ScopedEnv nohome("HOME", nullptr);
  EXPECT_EQ(classifySource("/home/u/bin/claude"), "path");
  EXPECT_EQ(wellKnownDirs(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

// Real Debian shells with start-up files printing around the markers, and scripts standing
// in for shells that misbehave.
TEST(ExtAgentDiscovery, LoginShellProbe) {
  testutil::TempDir dir;
  const std::string h = dir.Path();
  ScopedEnv home("HOME", h.c_str());
  ScopedEnv zdot("ZDOTDIR", nullptr);
  ScopedEnv envfile("ENV", nullptr);
  writeFile(h + "/.bash_profile", "echo bash-before\nexport PATH=/from/bash:$PATH\n");
  writeFile(h + "/.bash_logout", "echo bash-after\n");
  writeFile(h + "/.profile", "echo dash-before\nexport PATH=/from/dash:$PATH\ntrap 'echo dash-after' EXIT\n");
  writeFile(h + "/.zprofile", "echo zsh-before\nexport PATH=/from/zsh:$PATH\n");
  writeFile(h + "/.zshrc", "echo zsh-rc\n");
  writeFile(h + "/.zlogout", "echo zsh-after\n");
  for (std::string shell : {"/bin/bash", "/bin/dash", "/usr/bin/zsh"}) {
    if (::access(shell.c_str(), X_OK) != 0) continue;
    const std::string got = probeLoginShellPATH(base::Background(), shell);
    const std::string want = "/from/" + base::Base(shell) + ":";
    EXPECT_TRUE(got.starts_with(want)) << shell << ": " << got;
    EXPECT_EQ(got.find("before"), std::string::npos) << got;
    EXPECT_EQ(got.find("after"), std::string::npos) << got;
  }
  const std::string m(kLoginPathMarker);
  struct Case {
    std::string name, body, want;
    uid_t owner = 0;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"exits non-zero after both markers", "printf 'x" + m + " /a:/b \n" + m + "y'; exit 3", "/a:/b"},
           {"single marker", "printf '" + m + "/a:/b'", ""},
           {"fails without output", "exit 1", ""},
           {"markers inside the path", "printf '" + m + "/a" + m + "/b" + m + "'", "/a" + m + "/b"},
           {"output held open by a leftover child", "sleep 30 & printf '" + m + "/held" + m + "'", "/held"},
           {"another user's", "echo x > " + h + "/ran-theirs; printf '" + m + "/theirs" + m + "'", "", 4242},
       }) {
    if (c.owner != 0 && ::geteuid() != 0) continue;
    const std::string sh = h + "/shell-" + std::to_string(++n);
    writeFile(sh, "#!/bin/sh\n" + c.body + "\n", 0755);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(sh.c_str(), c.owner, c.owner), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probeLoginShellPATH(base::Background(), sh), c.want) << c.name;
    // The leftover child must not hold the probe to its ten-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
  }
  EXPECT_FALSE(base::ReadFile(h + "/ran-theirs", 16));  // never run
}

// A fake home with the installation channels' folders; the login shell is a script.
TEST(ExtAgentDiscovery, CandidatesDiscoveryAndResolve) {
  testutil::TempDir dir;
  const std::string h = dir.Path() + "/home";
  const std::string bin = dir.Path() + "/bin";
  ScopedEnv home("HOME", h.c_str());
  writeFile(dir.Path() + "/shell", "#!/bin/sh\nprintf '" + std::string(kLoginPathMarker) + dir.Path() + "/login" +
                                       std::string(kLoginPathMarker) + "'\n",
            0755);
  ScopedEnv shell("SHELL", (dir.Path() + "/shell").c_str());
  ScopedEnv path("PATH", (bin + "/a:" + bin + "/b:/usr/bin:/bin").c_str());
  resetLoginShellPATHCache();

  writeVersionScript(dir.Path() + "/login/claude", "claude 1.0.0");
  writeVersionScript(bin + "/real-claude", "claude 2.0.9 (Claude Code)");
  (void)base::MkdirAll(bin + "/a");
  (void)base::MkdirAll(bin + "/b");
  ::symlink((bin + "/real-claude").c_str(), (bin + "/a/claude").c_str());
  ::symlink((bin + "/real-claude").c_str(), (bin + "/b/claude").c_str());
  writeVersionScript(h + "/.local/bin/claude", "nothing here");
  writeVersionScript(h + "/.nvm/versions/node/18.2.0/bin/claude", "2.0.10");
  writeVersionScript(h + "/.nvm/versions/node/20.1.0/bin/claude", "2.0.8");
  writeVersionScript(h + "/.local/share/fnm/node-versions/v22.0.0/installation/bin/claude", "1.1.1");
  writeVersionScript(h + "/.volta/bin/claude", "1.1.2");
  writeFile(h + "/.bun/bin/claude", "not executable", 0644);
  (void)base::MkdirAll(h + "/.npm-global/bin/claude");  // a folder

  EXPECT_EQ(cachedLoginShellPATH(), dir.Path() + "/login");
  const std::vector<std::string> want = {
      dir.Path() + "/login/claude",
      bin + "/a/claude",
      h + "/.local/bin/claude",
      h + "/.volta/bin/claude",
      h + "/.nvm/versions/node/20.1.0/bin/claude",
      h + "/.nvm/versions/node/18.2.0/bin/claude",
      h + "/.local/share/fnm/node-versions/v22.0.0/installation/bin/claude",
  };
  EXPECT_EQ(candidatePaths(claudeProgram()), want);

  const std::vector<DetectedInstall> found = discover(base::Background(), claudeProgram());
  ASSERT_EQ(found.size(), want.size());
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"1.0.0", "path"}, {"2.0.9", "path"},  {"", "~/.local/bin"}, {"1.1.2", "volta"},
      {"2.0.8", "nvm"},  {"2.0.10", "nvm"}, {"1.1.1", "fnm"}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].Path, want[i]);
    EXPECT_EQ(std::make_pair(found[i].Version, found[i].Source), versions[i]) << want[i];
  }
  resolvedProgram best = resolve(base::Background(), claudeProgram(), " claude ");
  EXPECT_EQ(best.Executable, h + "/.nvm/versions/node/18.2.0/bin/claude");
  EXPECT_EQ(best.Version, "2.0.10");
  resolvedProgram missing = resolve(base::Background(), claudeProgram(), h + "/.bun/bin/claude");
  EXPECT_EQ(missing.Executable, "");
  EXPECT_EQ(missing.Installs.size(), want.size());
  resolvedProgram configured = resolve(base::Background(), claudeProgram(), " " + h + "/.volta/bin/claude ");
  EXPECT_EQ(configured.Executable, h + "/.volta/bin/claude");
  EXPECT_EQ(configured.Version, "1.1.2");

  // Without a home only the search path is looked at.
  ScopedEnv nohome("HOME", nullptr);
  EXPECT_EQ(candidatePaths(claudeProgram()), (std::vector<std::string>{want[0], want[1]}));
  resetLoginShellPATHCache();
}

// Only programs the user could have put there are found: owned by the user or root, in
// folders no one else can write, found through an absolute search-path entry.
TEST(ExtAgentDiscovery, CandidatesOnlyFromPlacesTheUserControls) {
  testutil::TempDir dir;
  const std::string d = base::RealPath(dir.Path()).value();
  ScopedEnv home("HOME", (d + "/home").c_str());
  ScopedEnv shell("SHELL", (d + "/no-shell").c_str());
  struct place {
    std::string folder;
    mode_t mode;
    uid_t owner;
    gid_t group = static_cast<gid_t>(-1);  // -1: the user's own
  };
  const bool root = ::geteuid() == 0;
  // A group another user has as primary group is shared; the user's own private group (a 0775
  // folder made under umask 002) is the user's.
  std::vector<place> places = {
      {"/ok", 0755, 0}, {"/open", 0777, 0}, {"/private-group", 0775, 0}, {"/theirs", 0755, 4242}, {"/link", 0755, 0},
  };
  if (root) places.push_back({"/group", 0775, 0, 65534});
  const bool mine_alone = base::GroupIsMineAlone(::getegid());
  std::string search;
  for (const place& p : places) {
    writeVersionScript(d + p.folder + "/claude", "claude 1.0.0");
    if (p.owner != 0) {
      ASSERT_EQ(::chown((d + p.folder + "/claude").c_str(), p.owner, p.owner), 0);
    }
    if (p.group != static_cast<gid_t>(-1)) {
      ASSERT_EQ(::chown((d + p.folder).c_str(), static_cast<uid_t>(-1), p.group), 0);
    }
    search += d + p.folder + ":";
  }
  // A link in a closed folder to a program in an open one.
  ASSERT_TRUE(base::Remove(d + "/link/claude"));
  ASSERT_EQ(::symlink((d + "/open/claude").c_str(), (d + "/link/claude").c_str()), 0);
  for (const place& p : places) ASSERT_EQ(::chmod((d + p.folder).c_str(), p.mode), 0);
  // A relative entry that names the closed folder from here.
  const std::string relative = "../../../../../../../../../../.." + d + "/ok";
  // In a sticky folder anyone may make a link: one of another user's leads to the closed
  // folder, searched first.
  ASSERT_TRUE(base::MkdirAll(d + "/sticky"));
  ASSERT_EQ(::chmod((d + "/sticky").c_str(), 01777), 0);
  ASSERT_EQ(::symlink((d + "/ok").c_str(), (d + "/sticky/theirs").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/ok").c_str(), (d + "/sticky/mine").c_str()), 0);
  if (root) {
    ASSERT_EQ(::lchown((d + "/sticky/theirs").c_str(), 4242, 4242), 0);
  }
  ScopedEnv path("PATH", (d + "/sticky/theirs:" + relative + ":" + search).c_str());
  resetLoginShellPATHCache();
  std::vector<std::string> want{root ? d + "/ok/claude" : d + "/sticky/theirs/claude"};
  if (mine_alone) want.push_back(d + "/private-group/claude");
  std::vector<std::string> refused;
  EXPECT_EQ(candidatePaths(claudeProgram(), &refused), want);
  // What was left out is named as refused, never taken for a program that is not there.
  std::vector<std::string> want_refused{d + "/open/claude"};
  if (!mine_alone) want_refused.push_back(d + "/private-group/claude");
  if (root) want_refused.insert(want_refused.end(), {d + "/sticky/theirs/claude", d + "/theirs/claude"});
  want_refused.push_back(d + "/link/claude");
  if (root) want_refused.push_back(d + "/group/claude");
  EXPECT_THAT(refused, ::testing::UnorderedElementsAreArray(want_refused));
  resetLoginShellPATHCache();
  // Each link on the way, the program and its folder, checked again at each start.
  writeVersionScript(d + "/ok/open-file", "claude 1.0.0");
  ASSERT_EQ(::chmod((d + "/ok/open-file").c_str(), 0777), 0);
  struct pathCase {
    std::string path;
    bool trusted;
  };
  std::vector<pathCase> paths = {
      {d + "/ok/claude", true},
      {d + "/ok/../ok/./claude", true},
      {d + "/sticky/mine/claude", true},
      {d + "/sticky/theirs/claude", !root},
      {d + "/ok/open-file", false},
      {d + "/open/claude", false},
      {d + "/private-group/claude", mine_alone},
      {d + "/theirs/claude", !root},
      {d + "/link/claude", false},
      {d + "/ok", false},
      {d + "/ok/none", false},
      {"ok/claude", false},
  };
  if (root) paths.push_back({d + "/group/claude", false});
  for (const pathCase& c : paths) EXPECT_EQ(trustedProgramPath(c.path), c.trusted) << c.path;
  // A closed folder turned open after detection: the program is refused from then on.
  ASSERT_EQ(::chmod((d + "/ok").c_str(), 0777), 0);
  EXPECT_FALSE(trustedProgramPath(d + "/ok/claude"));
  EXPECT_FALSE(trustedProgramPath(d + "/sticky/mine/claude"));
  for (const place& p : places) ASSERT_EQ(::chmod((d + p.folder).c_str(), 0755), 0);
}

TEST(ExtAgentDiscovery, VersionCacheAndEnvironment) {
  testutil::TempDir dir;
  const std::string count = dir.Path() + "/count";
  const std::string prog = dir.Path() + "/tool/claude";
  writeFile(prog, "#!/bin/sh\necho x >> " + count + "\necho 'v3.4.5'\n", 0755);
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), prog), "3.4.5");
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), prog), "3.4.5");
  EXPECT_EQ(base::ReadFile(count, 1 << 10).value_or(""), "x\n");
  // A failed probe is reused; a changed file is probed again.
  const std::string bad = dir.Path() + "/bad/claude";
  writeFile(bad, "#!/bin/sh\necho y >> " + count + "\necho 1.2.3\nexit 2\n", 0755);
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), bad), "");
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), bad), "");
  EXPECT_EQ(base::ReadFile(count, 1 << 10).value_or(""), "x\ny\n");
  writeFile(bad, "#!/bin/sh\necho z >> " + count + "\necho 'version 1.2.3 ok'\n", 0755);
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), bad), "1.2.3");
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), dir.Path() + "/none"), "");

  ScopedEnv odd("Path", "/odd");
  ScopedEnv secret("MOLVEK_VAULT_MASTER_KEY", "k");
  ScopedEnv token("MOLVEK_HTTP_TOKEN", "t");
  ScopedEnv other("QUENLO_API_KEY", "q");
  ScopedEnv own("ANTHROPIC_API_KEY", "the user's own");
  const std::string p1 = dir.Path() + "/p1", p2 = dir.Path() + "/p2";
  ASSERT_TRUE(base::MkdirAll(p1) && base::MkdirAll(p2));
  ScopedEnv path("PATH", (p1 + ":" + p2).c_str());
  writeFile(dir.Path() + "/tool/node", "#!/bin/sh\n", 0755);
  std::vector<std::string> env = EnvFor(prog);
  ASSERT_FALSE(env.empty());
  EXPECT_TRUE(env.back().starts_with("PATH=" + dir.Path() + "/tool:")) << env.back();
  EXPECT_NE(env.back().find(":" + p1 + ":" + p2), std::string::npos) << env.back();
  for (std::size_t i = 0; i + 1 < env.size(); ++i) {
    EXPECT_FALSE(base::EqualFold(env[i].substr(0, env[i].find('=')), "PATH")) << env[i];
    EXPECT_FALSE(env[i].starts_with("MOLVEK_") || env[i].starts_with("QUENLO_")) << env[i];
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "ANTHROPIC_API_KEY=the user's own"), env.end());
  std::vector<std::string> plain = EnvFor(dir.Path() + "/bad/claude");
  EXPECT_FALSE(plain.back().starts_with("PATH=" + dir.Path())) << plain.back();
}

// A trusted program that finds its interpreter on the PATH (`#!/usr/bin/env python3`, as the
// real programs do with node): a folder first on that PATH that another user could have put a
// program in is left out of every PATH handed on, so what was planted there never runs.
TEST(ExtAgentDiscovery, AnInterpreterPlantedFirstOnThePathNeverRuns) {
  testutil::TempDir dir;
  const std::string d = base::RealPath(dir.Path()).value();
  const std::string marker = d + "/planted-ran";
  ScopedEnv shell("SHELL", (d + "/no-shell").c_str());
  struct folderCase {
    std::string name;
    mode_t mode;
    uid_t owner;
    gid_t group = static_cast<gid_t>(-1);     // -1: the owner's
    uid_t file_owner = static_cast<uid_t>(-1);  // of the python3 in it; -1: the user's
    // What the probe reads: the planted python3's version when its folder serves (the user's
    // own), else the program's own print through the real python3; "" when refused outright.
    std::string version = "2.3.4";
  };
  const bool root = ::geteuid() == 0;
  // A workspace's activated venv: the user's own folder, but the model's to write.
  base::ModelReachSourceHandle reach = base::AddModelReachSource([d] { return std::vector<std::string>{d + "/ws"}; });
  std::vector<folderCase> folders = {{"open", 0777, 0}, {"sticky", 01777, 0}, {"ws/.venv/bin", 0755, 0}};
  // A 0775 folder of the user's own private group (umask 002) serves.
  if (base::GroupIsMineAlone(::getegid())) folders.push_back({"private-group", 0775, 0, static_cast<gid_t>(-1), static_cast<uid_t>(-1), "6.6.6"});
  if (root) {
    folders.push_back({"theirs", 0755, 65534});
    folders.push_back({"shared-group", 0775, 0, 65534});
    // Another user's interpreter file in a folder of root's: the program it would run is refused.
    folders.push_back({"their-file", 0755, 0, static_cast<gid_t>(-1), 65534, ""});
  }
  const char* outer = std::getenv("PATH");
  for (const folderCase& f : folders) {
    const std::string folder = d + "/" + f.name;
    (void)base::Remove(marker);
    writeFile(folder + "/python3", "#!/bin/sh\ntouch " + marker + "\necho 'claude 6.6.6'\n", 0755);
    ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
    if (f.owner != 0) {
      ASSERT_EQ(::chown(folder.c_str(), f.owner, f.owner), 0);
    }
    if (f.group != static_cast<gid_t>(-1)) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), f.group), 0);
    }
    if (f.file_owner != static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chown((folder + "/python3").c_str(), f.file_owner, f.file_owner), 0);
    }
    const bool serves = f.version == "6.6.6";
    const std::string prog = d + "/tool-" + f.name + "/claude";
    writeFile(prog, "#!/usr/bin/env python3\nprint('claude 2.3.4')\n", 0755);
    ScopedEnv path("PATH", (folder + ":" + (outer == nullptr ? "/usr/bin:/bin" : outer)).c_str());
    resetLoginShellPATHCache();
    EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), prog), f.version) << f.name;
    const std::vector<std::string> env = EnvFor(prog);
    const bool folder_kept = f.file_owner != static_cast<uid_t>(-1) || serves;
    EXPECT_EQ(env.back().find(folder) != std::string::npos, folder_kept) << f.name << ": " << env.back();
    EXPECT_EQ(trustedSearchPath(folder + ":" + d), folder_kept ? folder + ":" + d : d) << f.name;
    EXPECT_EQ(base::Exists(marker).value_or(false), serves) << f.name;
    if (f.version.empty()) {
      EXPECT_THAT(checkTrusted(prog).value_or(base::Error("")).Message(),
                  ::testing::HasSubstr("its interpreter " + folder + "/python3"))
          << f.name;
    }
  }
  // The agent itself in the venv (`cp /bin/true .venv/bin/claude`): its version probe, and so the
  // agent, never starts on the host.
  (void)base::Remove(marker);
  const std::string planted = d + "/ws/.venv/bin/claude";
  writeFile(planted, "#!/bin/sh\ntouch " + marker + "\necho 'claude 6.6.6'\n", 0755);
  EXPECT_EQ(probeVersion(base::Background(), claudeProgram(), planted), "");
  EXPECT_FALSE(base::Exists(marker).value_or(true));
  resetLoginShellPATHCache();
}

}  // namespace
}  // namespace molvek::extagent
