#include "internal/permission/vocabulary.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/json_record.h"
#include "internal/permission/command_analysis.h"

namespace molvek::permission {
namespace {

TEST(VocabularyTest, CredentialPaths) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"/ws/app/.ENV.local", true},
      {R"(C:\Users\me\.ssh\config)", true},
      {"/ws/certs/server.PEM", true},
      {"/ws/repo/.git/config", true},
      {"/ws/notes/keys.txt", false},
      {"/ws/id_ed25519.pub", true},
      {"/ws/secrets.yaml", true},
      {"/ws/secret.md", false},
      {"/ws/Credentials", true},
      {"/ws/.AWS/config", true},
      {"/ws/tokens.json", true},
      {"", false},
      {"/ws/bad\xff.pem", true},  // an invalid byte still counts as a character
      // npm's debug logs keep a token the command line gave; only beneath npm's folder.
      {"/home/u/.npm/_logs/2027-01-01T00_00_00_000Z-debug-0.log", true},
      {".NPM/_LOGS/x.log", true},
      {"/home/u/.npm/./_logs/x.log", true},
      {"/home/u/.npm/x/../_logs/x.log", true},
      {"/home/u/.npm/x/_logs/x.log", false},
      {"/ws/_logs/app.log", false},
      {"/ws/.npm/_cacache/index-v5/x", false},
      {"/ws/_logs/.npm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCredentialPath(c.path), c.want) << c.path;
}

TEST(VocabularyTest, SensitiveConfigPaths) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"///\\\\", false},
      {".github/workflows/ci.yml", true},
      {"web/vite.config.ts", true},
      {"makefile.txt", false},
      {"Makefile", true},
      {"src/.VSCode/settings.json", true},
      {"Cargo.toml", true},
      {"rules.mk", true},
      {"Dockerfile.dev", true},
      {"src/main.rs", false},
      // What cmake configures from, ninja builds from, pytest imports, and the shell files
      // bash and zsh read besides their rc files.
      {"CMakeLists.txt", true},
      {"cmake/Modules/probe.cmake", true},
      {"build.ninja", true},
      {"tests/conftest.py", true},
      {".bash_profile", true},
      {".bash_login", true},
      {".bash_logout", true},
      {".zshenv", true},
      {".zprofile", true},
      {".zlogin", true},
      {".zlogout", true},
      {"docs/cmake.md", false},
      {"CMakeLists.txt.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSensitiveConfigPath(c.path), c.want) << c.path;
}

TEST(VocabularyTest, SplitPathSegments) {
  EXPECT_EQ(splitPathSegments(R"(//a\\b/c\)"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(splitPathSegments("/\\/").empty());
}

TEST(VocabularyTest, MustConfirmAndCategory) {
  struct Case {
    PermissionRisk risk;
    bool must;
    std::string_view category;
  };
  const Case cases[] = {
      {PermissionRisk::High(kReasonOutsideWorkspaceRead), false, ""},
      {PermissionRisk::High(kReasonOutsideWorkspace), true, "outside_write"},
      {PermissionRisk::High(kReasonNetwork), true, "network"},
      {PermissionRisk::High(kReasonUnknownWriteTarget), true, "unknown_write_target"},
      {PermissionRisk::High(kReasonSensitiveConfig), false, ""},
      {PermissionRisk::Low(kKindFileRead, "/ws"), false, ""},
      // A low risk is never must-confirm, whatever reason it carries.
      {PermissionRisk{"low", "", "", "network"}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustConfirmEveryTime(c.risk), c.must) << c.risk.Reason;
    EXPECT_EQ(AlwaysConfirmCategory(c.risk), c.category) << c.risk.Reason;
  }
}

TEST(VocabularyTest, MembershipIsExact) {
  EXPECT_FALSE(lowRiskFileReadTools.contains("Read"));
  EXPECT_TRUE(lowRiskFileReadTools.contains("read"));
  EXPECT_EQ(destructiveWords.size(), 22u);
  EXPECT_EQ(networkWords.size(), 14u);
  EXPECT_EQ(networkCommands.size(), 13u);
  EXPECT_EQ(credentialWords.size(), 9u);
  EXPECT_EQ(credentialCommands.size(), 9u);
  EXPECT_EQ(credentialSegments.size(), 14u);
  EXPECT_EQ(alwaysConfirmReasons.size(), 7u);
}

TEST(VocabularyTest, Tables) {
  const auto* head = LookupLowRiskCommand("head");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->numeric, "nc");
  EXPECT_TRUE(head->digitFlag);
  EXPECT_EQ(LookupLowRiskCommand("HEAD"), nullptr);
  const auto* sudo = LookupCommandWrapper("sudo");
  ASSERT_NE(sudo, nullptr);
  EXPECT_EQ(sudo->arg, "ugChpUrtDR");
  EXPECT_EQ(sudo->longArg.size(), 5u);
  EXPECT_EQ(LookupCommandWrapper("timeout")->positional, 1);
  EXPECT_EQ(LookupCommandWrapper("bash"), nullptr);
}

TEST(VocabularyTest, DestructiveShellPatterns) {
  EXPECT_TRUE(IsDestructiveShellCommand("RM -rf x"));
  EXPECT_TRUE(IsDestructiveShellCommand("git  reset --hard HEAD"));
  EXPECT_TRUE(IsDestructiveShellCommand("Remove-Item foo"));
  EXPECT_FALSE(IsDestructiveShellCommand("git reset --soft HEAD"));
  EXPECT_FALSE(IsDestructiveShellCommand("form data"));
  // Read as the deny rules read the line: git's own options, its configuration, the program table.
  EXPECT_TRUE(IsDestructiveShellCommand("git -C . clean -fdx"));
  EXPECT_TRUE(IsDestructiveShellCommand("git --no-pager reset --hard"));
  EXPECT_TRUE(IsDestructiveShellCommand("git -c alias.cl=clean cl -fdxq"));
  EXPECT_TRUE(IsDestructiveShellCommand("gzip victim.txt"));
  EXPECT_TRUE(IsDestructiveShellCommand("bash<<<'x'"));
  EXPECT_TRUE(IsDestructiveShellCommand("git -c color.ui=never clean -x"));
  EXPECT_TRUE(IsDestructiveShellCommand("tmux new 'git reset -q --ha'"));
  EXPECT_FALSE(IsDestructiveShellCommand("git -C . status"));
  // Words that only name git's subcommands run nothing.
  EXPECT_FALSE(IsDestructiveShellCommand("echo git clean"));
  EXPECT_FALSE(IsDestructiveShellCommand("git log --grep clean"));
  EXPECT_FALSE(IsDestructiveShellCommand("sed -n 1p a.txt"));
}

TEST(VocabularyTest, PatternsBehaveAsRE2) {
  const Patterns& p = patterns();
  EXPECT_TRUE(MatchesAnywhere(*p.reComputerDestructive, "请删除这个文件"));
  EXPECT_TRUE(MatchesAnywhere(*p.reComputerExternalSend, "Submit the form"));
  EXPECT_FALSE(MatchesAnywhere(*p.reComputerExternalSend, "submitted"));
  EXPECT_TRUE(MatchesAnywhere(*p.reShellSyntax, "a\tb"));
  EXPECT_FALSE(MatchesAnywhere(*p.reShellSyntax, "ls -la src/x.txt"));
}

TEST(VocabularyTest, RiskJSON) {
  EXPECT_EQ(*base::ToJSON(PermissionRisk::High(kReasonNetwork)), R"({"risk":"high","reason":"network"})");
  EXPECT_EQ(*base::ToJSON(PermissionRisk::Low(kKindFileRead, "/ws")), R"({"risk":"low","kind":"file_read","scope":"/ws"})");
  auto back = base::FromJSON<PermissionRisk>(R"({"risk":"low","kind":"command","scope":"a"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PermissionRisk::Low(kKindCommand, "a"));
}

}  // namespace
}  // namespace molvek::permission
