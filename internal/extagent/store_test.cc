/*
 * Checks the store against real files in temporary directories, then the patch rules, error codes
 * and output summaries that need no disk. The file tests save or plant a file and compare either
 * its exact text or what a load makes of it. Most rules are tables of cases run in a loop, with
 * the case's name or text printed on a failure, so a new rule usually needs just one more row.
 */
#include "internal/extagent/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::extagent {
namespace {

// A file that cannot be read gives "<missing>", so a comparison fails with a readable difference
// instead of ending the test run.
std::string Read(const std::string& path) { return base::ReadFile(path, 1 << 20).value_or("<missing>"); }

// Keeps the permission bits and masks off the file type. If stat fails the expectation is recorded
// and the zeroed struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Fixes the files byte for byte: field names, order, indentation, escapes and the final line feed.
// Renaming a field or changing a default in the code shows up here.
TEST(ExtAgentStore, GoldenFiles) {
  testutil::TempDir dir;
  // The blanks around the path must be trimmed, and the save has to create both "nested" and
  // "home".
  store s(" " + dir.Join("nested/home") + " ");
  // The map is wrong in two ways on purpose: "third" is not supported and must be dropped, while
  // claude_code is missing and must be written with defaults.
  SettingsMap settings = {{"divud", DefaultSettings()}, {"third", DefaultSettings()}};
  settings["divud"].Enabled = true;
  settings["divud"].TosAcknowledgedAt = "2026-01-02T03:04:05Z";
  settings["divud"].Executable = "/opt/a<b>&c/divud";
  ASSERT_TRUE(s.saveSettings(settings));
  EXPECT_EQ(Read(s.settingsPath()),
            "{\n"
            "  \"agents\": {\n"
            "    \"claude_code\": {\n"
            "      \"enabled\": false,\n"
            "      \"executable\": \"\",\n"
            "      \"sandboxMode\": \"workspace-write\",\n"
            "      \"permissionMode\": \"default\",\n"
            "      \"approvalScope\": \"agent\",\n"
            "      \"preference\": \"auto\",\n"
            "      \"tosAcknowledgedAt\": \"\"\n"
            "    },\n"
            "    \"divud\": {\n"
            "      \"enabled\": true,\n"
            "      \"executable\": \"/opt/a\\u003cb\\u003e\\u0026c/divud\",\n"
            "      \"sandboxMode\": \"workspace-write\",\n"
            "      \"permissionMode\": \"default\",\n"
            "      \"approvalScope\": \"agent\",\n"
            "      \"preference\": \"auto\",\n"
            "      \"tosAcknowledgedAt\": \"2026-01-02T03:04:05Z\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The file itself is for its owner alone, while the folders made on the way to it get the wider
  // 0755.
  EXPECT_EQ(Mode(s.settingsPath()), 0600u);
  EXPECT_EQ(Mode(dir.Join("nested")), 0755u);

  // Only claude_code has a status, so the divud entry expected below is the zero status the save
  // fills in, with its empty list written as [] and not as null.
  StatusMap statuses = {{"claude_code", cachedAgentStatus{.Installed = true,
                                                          .SignedIn = true,
                                                          .AuthMethod = "oauth",
                                                          .SubscriptionType = "pro",
                                                          .Version = "2.1.0",
                                                          .ResolvedExecutable = "/usr/bin/claude",
                                                          .DetectedInstalls = {{"/usr/bin/claude", "2.1.0", "path"}},
                                                          .CheckedAt = "2026-01-02T03:04:05Z",
                                                          .Error = ""}}};
  ASSERT_TRUE(s.saveStatuses(statuses));
  EXPECT_EQ(Read(s.statusPath()),
            "{\n"
            "  \"agents\": {\n"
            "    \"claude_code\": {\n"
            "      \"installed\": true,\n"
            "      \"signedIn\": true,\n"
            "      \"authMethod\": \"oauth\",\n"
            "      \"subscriptionType\": \"pro\",\n"
            "      \"version\": \"2.1.0\",\n"
            "      \"resolvedExecutable\": \"/usr/bin/claude\",\n"
            "      \"detectedInstalls\": [\n"
            "        {\n"
            "          \"path\": \"/usr/bin/claude\",\n"
            "          \"version\": \"2.1.0\",\n"
            "          \"source\": \"path\"\n"
            "        }\n"
            "      ],\n"
            "      \"checkedAt\": \"2026-01-02T03:04:05Z\",\n"
            "      \"error\": \"\"\n"
            "    },\n"
            "    \"divud\": {\n"
            "      \"installed\": false,\n"
            "      \"signedIn\": false,\n"
            "      \"authMethod\": \"\",\n"
            "      \"subscriptionType\": \"\",\n"
            "      \"version\": \"\",\n"
            "      \"resolvedExecutable\": \"\",\n"
            "      \"detectedInstalls\": [],\n"
            "      \"checkedAt\": \"\",\n"
            "      \"error\": \"\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Both read back; the third agent is gone.
  EXPECT_EQ(s.loadSettings(), (SettingsMap{{"claude_code", DefaultSettings()}, {"divud", settings["divud"]}}));
  // Closes the round trip for the statuses, including the nested list of installations.
  EXPECT_EQ(s.loadStatuses().at("claude_code"), statuses["claude_code"]);
  // No temporary file stays behind.
  EXPECT_EQ(base::ReadDir(dir.Join("nested/home")).value().size(), 2u);
}

// Damage must never surface as an error or a missing entry: a load yields both agents whatever the
// file holds.
TEST(ExtAgentStore, LoadingFallsBackToDefaults) {
  // Each row gives a file's text and the divud settings expected from it. "bad values" spoils each
  // field, so nothing but defaults is left, and "relative executable" loses only its path while
  // the preference, the trimmed time and the enabled flag survive. That row also spells some keys
  // with other capitals, which must still match.
  struct Case {
    std::string name, file;
    ExternalAgentSettings divud;
  } cases[] = {
      {"missing", "", DefaultSettings()},
      {"not json", "{\"agents\":", DefaultSettings()},
      {"wrong type", R"({"agents":{"divud":{"enabled":"yes","preference":"prefer"}}})", DefaultSettings()},
      {"null agents", R"({"agents":null})", DefaultSettings()},
      {"bad values", R"({"agents":{"divud":{"enabled":true,"executable":" divud ","sandboxMode":"Read-Only",
        "permissionMode":"x","approvalScope":"","preference":"avoid ","tosAcknowledgedAt":"  "},"third":{}}})",
       DefaultSettings()},
      {"relative executable", R"({"AGENTS":{"divud":{"Executable":"bin/divud","Preference":"prefer",
        "tosAcknowledgedAt":" 2026-01-02T03:04:05Z ","enabled":true}}})",
       ExternalAgentSettings{.Enabled = true, .Executable = "", .SandboxMode = "workspace-write",
                             .PermissionMode = "default", .ApprovalScope = "agent", .Preference = "prefer",
                             .TosAcknowledgedAt = "2026-01-02T03:04:05Z"}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, so the file of one cannot be read by the next.
    testutil::TempDir dir;
    // An empty text stands for no file at all, not for an empty one.
    if (!c.file.empty()) dir.WriteFile(kSettingsFileName, c.file);
    SettingsMap got = store(dir.Path()).loadSettings();
    EXPECT_EQ(got.at("divud"), c.divud) << c.name;
    EXPECT_EQ(got.at("claude_code"), DefaultSettings()) << c.name;
    // Two entries even for the row whose file also names "third".
    EXPECT_EQ(got.size(), 2u) << c.name;
  }
  // A null list of installations loads and saves as an empty one; a damaged file as zero.
  testutil::TempDir dir;
  dir.WriteFile(kStatusFileName, R"({"agents":{"divud":{"installed":true,"detectedInstalls":null,"checkedAt":"t"}}})");
  store s(dir.Path());
  StatusMap st = s.loadStatuses();
  EXPECT_TRUE(st.at("divud").Installed);
  EXPECT_TRUE(st.at("divud").DetectedInstalls.empty());
  ASSERT_TRUE(s.saveStatuses(st));
  EXPECT_NE(Read(s.statusPath()).find("\"detectedInstalls\": [],"), std::string::npos);
  // The number 1 is no boolean, so the parse fails and the status is zero again. The same store
  // sees the new text because each load reads the file afresh.
  dir.WriteFile(kStatusFileName, "{\"agents\":{\"divud\":{\"installed\":1}}}");
  EXPECT_EQ(s.loadStatuses().at("divud"), cachedAgentStatus{});
}

// Blanks are trimmed to an empty home directory: both saves report success, and the load
// afterwards still gives defaults.
TEST(ExtAgentStore, EmptyHomeIsMemoryOnly) {
  store s("  ");
  EXPECT_TRUE(s.saveSettings({}));
  EXPECT_TRUE(s.saveStatuses({}));
  EXPECT_EQ(s.loadSettings().at("divud"), DefaultSettings());
}

// Covers the refusals first, with their exact code and message, then the patches that must pass.
TEST(ExtAgentStore, PatchRules) {
  const std::string now = "2026-02-03T04:05:06Z";
  // Acknowledged earlier but not enabled, which is the starting point of the last patch below.
  ExternalAgentSettings acked = DefaultSettings();
  acked.TosAcknowledgedAt = "2025-01-01T00:00:00Z";
  // Some rows test more than their name says. "sandbox case" also has a bad preference, and the
  // message must be about sandboxMode because that is checked first. "permission" expects the
  // value quoted without its blank and tab, and "nul byte" passes the length 8 so that the string
  // does not end at the NUL.
  struct Case {
    std::string name, agent;
    ExternalAgentSettings current;
    SettingsPatch patch;
    std::string code, message;  // empty code: success
  } cases[] = {
      {"bad id", "auto", DefaultSettings(), {}, "INVALID_AGENT_ID",
       "unsupported external agent \"auto\": only \"divud\" and \"claude_code\" are supported"},
      {"relative exe", "divud", DefaultSettings(), {.Executable = "bin/divud"}, "INVALID_SETTINGS",
       "executable for divud must be empty (auto) or an absolute path"},
      {"control chars", "divud", DefaultSettings(), {.Executable = "/opt/di\nvud"}, "INVALID_SETTINGS",
       "executable path contains illegal control characters"},
      {"nul byte", "divud", DefaultSettings(), {.Executable = std::string("/opt/a\0b", 8)}, "INVALID_SETTINGS",
       "executable path contains illegal control characters"},
      {"sandbox case", "divud", DefaultSettings(), {.SandboxMode = "Read-Only", .Preference = "x"}, "INVALID_SETTINGS",
       "invalid sandboxMode \"Read-Only\": only \"read-only\" and \"workspace-write\" are allowed"},
      {"permission", "claude_code", DefaultSettings(), {.PermissionMode = " bypass\t"}, "INVALID_SETTINGS",
       "invalid permissionMode \"bypass\": only \"default\" and \"acceptEdits\" are allowed"},
      {"scope", "divud", DefaultSettings(), {.ApprovalScope = "tool\"x"}, "INVALID_SETTINGS",
       "invalid approvalScope \"tool\\\"x\": only \"agent\" and \"operation\" are allowed"},
      {"preference", "divud", DefaultSettings(), {.Preference = "never"}, "INVALID_SETTINGS",
       "invalid preference \"never\": expected auto, prefer, explicit_only, or avoid"},
      {"enable without ack", "divud", DefaultSettings(), {.Enabled = true}, "TOS_ACK_REQUIRED",
       "enabling divud requires acknowledging external agent Terms of Service (tosAcknowledged: true)"},
  };
  for (const Case& c : cases) {
    auto got = applyAndValidatePatch(c.agent, c.current, c.patch, now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ErrorCode(got.error()), c.code) << c.name;
    // Compares the whole text, so the quoting counts as well: a quote inside the value has to
    // appear escaped.
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // Acknowledging and enabling in one patch succeeds because the time is stamped before Enabled is
  // checked.
  auto enabled = applyAndValidatePatch("divud", DefaultSettings(), {.Enabled = true, .TosAcknowledged = true}, now);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->Enabled);
  EXPECT_EQ(enabled->TosAcknowledgedAt, now);
  // Acknowledging again, passing false and leaving the field unset must all keep the first time,
  // although now has moved on to 2030.
  for (std::optional<bool> ack : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    auto again = applyAndValidatePatch("divud", *enabled, {.TosAcknowledged = ack}, "2030-01-01T00:00:00Z");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TosAcknowledgedAt, now);
  }
  // Blanks around the values are accepted: "  claude " trims to the command name and becomes
  // empty, " read-only " to a legal mode. The patch does not acknowledge, so now goes unused and
  // the old time stays.
  auto cmd = applyAndValidatePatch("claude_code", acked,
                                   {.Executable = "  claude ", .SandboxMode = " read-only ", .Preference = "avoid"}, now);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Executable, "");
  EXPECT_EQ(cmd->SandboxMode, "read-only");
  EXPECT_EQ(cmd->Preference, "avoid");
  EXPECT_EQ(cmd->TosAcknowledgedAt, acked.TosAcknowledgedAt);
}

// The code must survive wrapping, because callers may only hold the wrapped error; an error made
// without one gives an empty code.
TEST(ExtAgentStore, ErrorCodes) {
  base::Error coded = NewCodedError(kCodeAgentUnavailable, "gone");
  EXPECT_EQ(ErrorCode(base::Wrap(coded, "run")), "AGENT_UNAVAILABLE");
  EXPECT_EQ(ErrorCode(base::Error("open x: permission denied")), "");
  // A guard error carries its detail instead of a code set by NewCodedError, and still has to
  // yield one, also through a wrap.
  auto guard = std::make_shared<const GuardError>();
  base::Error g = base::Error("guard").WithDetail(guard);
  EXPECT_EQ(ErrorCode(base::Wrap(g, "run")), "PROJECT_SETTINGS_GUARD");
  // With a code on the error and another in its cause, the outer one wins.
  EXPECT_EQ(ErrorCode(coded.WithCause(g)), "AGENT_UNAVAILABLE");
  EXPECT_EQ(coded.Message(), "gone");
}

// A summary is the first line, trimmed and at most 160 characters long, or the fallback when the
// text is blank.
TEST(ExtAgentStore, Summaries) {
  const std::string long_line(200, 'a');
  std::string cjk;
  // Three bytes for each character, so 170 of them make 510 bytes. The expected cut is after 159
  // characters, which is byte 477, plus the ellipsis: the limit counts characters, and a cut by
  // bytes could split one.
  for (int i = 0; i < 170; ++i) cjk += "\xE4\xB8\xAD";
  // The rows sit on both sides of the limit: 160 letters stay whole, while 200 become 159 and an
  // ellipsis, again 160 characters.
  struct Case {
    std::string text, fallback, want;
  } cases[] = {
      {"  \n ", "fb", "fb"},
      {"  first line  \nsecond", "fb", "first line"},
      {long_line, "", std::string(159, 'a') + "…"},
      {std::string(160, 'b'), "", std::string(160, 'b')},
      {cjk, "", cjk.substr(0, 159 * 3) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeOutput(c.text, c.fallback), c.want) << c.text;
}

}  // namespace
}  // namespace molvek::extagent
