/*
 * Exercises the preferences store against real files in a temporary folder, with a fake clock, so
 * both the bytes on disk and the record in memory can be compared. A store reads its file once, so
 * the tests open a second store whenever they want to see what was really saved or to load a file
 * written by hand. Failures are compared by their channel code. The cases run from the file's
 * exact form through loading, patching, importing and granting to the two awkward starts: a file
 * that does not decode and a folder in its place.
 */
#include "internal/config/prefs_store.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/config/store.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::config {
namespace {

using testutil::TempDir;

template <class T>
std::string CodeOf(const Result<T>& r) {
  // Success gives an empty string, which matches none of the expected codes, so a patch that
  // wrongly succeeds fails the comparison. An error without a code gives its message, which then
  // shows up in the test output.
  if (r) return "";
  const ChannelError* ce = AsChannelError(r.error());
  return ce ? ce->Code : "not a ChannelError: " + r.error().Message();
}

class PrefsStoreTest : public ::testing::Test {
 protected:
  // The spaces around the folder make each test depend on the constructor's trimming. Each call
  // builds a store that has loaded nothing yet, so its first operation reads the file as it is at
  // that moment, like a restart of the host.
  std::unique_ptr<DesktopPrefsStore> Open() { return std::make_unique<DesktopPrefsStore>(" " + dir_.Path() + " ", clock_); }
  std::string File() { return dir_.ReadFile("desktop-prefs.json"); }
  bool FileExists() { return *base::Exists(dir_.Join("desktop-prefs.json")); }

  // The store keeps a reference to the clock, so clock_ has to outlive it. A fixture member does,
  // because stores made in a test body are destroyed before the fixture.
  TempDir dir_;
  testutil::FakeClock clock_;
};

// Compares the whole file as text, so a change to member order, indentation, escaping or a default
// breaks this test even if the file would still load.
TEST_F(PrefsStoreTest, WritesTheFileInItsExactForm) {
  auto s = Open();
  EXPECT_EQ(s->Path(), dir_.Join("desktop-prefs.json"));
  auto saved = s->Patch(R"({"defaultWorkspace":" /w<&>\u2028x ","workspaceGrants":["/b","/a"],
      "materialSourceGrants":{"s":{"z":"1","a":"2"}},
      "mcpCheckResults":{"srv":{"enabled":true,"ok":true,"tools":[{"name":"t2","description":"d"},{"name":"t1","description":""}],
                                 "latency_ms":12.5,"checked_at":"2026-01-01T00:00:00Z","auth":{"mode":"none","state":"not_applicable"}}},
      "memoryEnabledByScope":{"b":false,"a":true},"chatFontSize":16})");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // The patch gives srv no name, so the one written here comes from its map key. Optional values
  // that were not given are written as null instead of being left out.
  EXPECT_EQ(File(), R"({
  "defaultWorkspace": "/w\u003c\u0026\u003e\u2028x",
  "workspaceGrants": [
    "/b",
    "/a"
  ],
  "materialSourceGrants": {
    "s": {
      "a": "2",
      "z": "1"
    }
  },
  "mcpCheckResults": {
    "srv": {
      "name": "srv",
      "enabled": true,
      "ok": true,
      "protocol_version": null,
      "stateless": null,
      "capabilities": {
        "tools": false,
        "resources": false,
        "subscriptions": null
      },
      "tools": [
        {
          "name": "t1",
          "description": ""
        },
        {
          "name": "t2",
          "description": "d"
        }
      ],
      "latency_ms": 12.5,
      "checked_at": "2026-01-01T00:00:00Z",
      "auth": {
        "mode": "none",
        "state": "not_applicable"
      }
    }
  },
  "artifactsEnabled": false,
  "piiProtection": {
    "enabled": true,
    "mode": "pseudonymize"
  },
  "generativeUiEnabled": true,
  "sessionRecapEnabled": true,
  "preventAppSleepEnabled": false,
  "enterpriseKnowledgeDefaultEnabled": true,
  "skillReviewEnabledByScope": {},
  "memoryEnabledByScope": {
    "a": true,
    "b": false
  },
  "memoryLearningModeByScope": {},
  "telemetryEnabled": true,
  "chatFontSize": 16,
  "chatFontSizeDefaultVersion": 2,
  "sandboxSettings": {
    "approvalPolicy": "never",
    "sandboxMode": "danger-full-access",
    "networkPolicy": {
      "mode": "direct"
    },
    "dangerousActionDelaySeconds": 3
  }
}
)");
  // What is written reads back as the same record.
  EXPECT_EQ(Open()->Get(), *saved);
}

TEST_F(PrefsStoreTest, LoadingAppliesDefaultsAndTheFontSizeMigration) {
  // A 14 without a version is migrated to 15, but a 14 stored with version 2 is a real choice and
  // stays. An 18 is kept even without a version, and member names match in any letter case. 0
  // becomes 15, 99 is cut to 20, and a version above 2 is not lowered.
  struct Case {
    std::string file;
    std::int64_t size, version;
  } cases[] = {
      {"{}", 15, 2},
      {R"({"chatFontSize":14})", 15, 2},
      {R"({"chatFontSize":14,"chatFontSizeDefaultVersion":2})", 14, 2},
      {R"({"CHATFONTSIZE":18})", 18, 2},
      {R"({"chatFontSize":0,"unknown":[1]})", 15, 2},
      {R"({"chatFontSize":99,"chatFontSizeDefaultVersion":7})", 20, 7},
  };
  for (const auto& c : cases) {
    dir_.WriteFile("desktop-prefs.json", c.file);
    DesktopPrefs p = Open()->Get();
    EXPECT_EQ(p.ChatFontSize, c.size) << c.file;
    EXPECT_EQ(p.ChatFontSizeDefaultVersion, c.version) << c.file;
  }
  // Ties an empty object to the default-constructed record: if a member's default changed only in
  // the struct or only in the loading code, this comparison would fail.
  dir_.WriteFile("desktop-prefs.json", "{}");
  EXPECT_EQ(Open()->Get(), DesktopPrefs{});
  // One bad field discards the whole group. "ask" is not a known approval mode, so the delay of 9,
  // which is within 0 to 30 by itself, is lost too and becomes 3.
  dir_.WriteFile("desktop-prefs.json", R"({"sandboxSettings":{"approvalPolicy":"ask","dangerousActionDelaySeconds":9}})");
  EXPECT_EQ(Open()->Get().SandboxSettings, FallbackSandboxSettings());
}

TEST_F(PrefsStoreTest, FontSizeThroughPatchAndImport) {
  // A patched 14 must not be mistaken for an unmigrated one on the next load. The version saved
  // beside it prevents that; without it the reopened store would answer 15.
  ASSERT_TRUE(Open()->Patch(R"({"chatFontSize":14})"));
  EXPECT_EQ(Open()->Get().ChatFontSize, 14);  // survives a restart
  // A patched font size is never refused in these cases, only adjusted: text gives the default 15,
  // null gives the lower bound 12, and 27.6 rounds to 28 and is cut to 20.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"chatFontSize":"big"})", 15}, {R"({"chatFontSize":null})", 12}, {R"({"chatFontSize":27.6})", 20}};
  for (auto [patch, want] : cases) {
    auto p = Open()->Patch(patch);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ChatFontSize, want) << patch;
    EXPECT_EQ(p->ChatFontSizeDefaultVersion, 2);
  }
  TempDir other;
  // Importing needs a folder with no file in it, and the patches above have already written one in
  // dir_. The imported 14 carries no version, so it becomes 15, unlike the same value sent through
  // Patch.
  DesktopPrefsStore fresh(other.Path(), clock_);
  auto imported = fresh.ImportIfEmpty(R"({"chatFontSize":14,"telemetryEnabled":false})");
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(imported->Imported);
  EXPECT_EQ(imported->Prefs.ChatFontSize, 15);
  EXPECT_FALSE(imported->Prefs.TelemetryEnabled);
  // The first import wrote the file, so the second is turned down without an error and returns the
  // current record, where telemetry is still off.
  auto again = fresh.ImportIfEmpty(R"({"telemetryEnabled":true})");
  EXPECT_FALSE(again->Imported);
  EXPECT_FALSE(again->Prefs.TelemetryEnabled);
}

// The mere existence of a file blocks the import, even if it is empty of settings or does not
// decode. The text must also stay byte for byte the same, as an import that does nothing must not
// save either.
TEST_F(PrefsStoreTest, ImportDoesNothingOverAnExistingFile) {
  for (const char* text : {"{}", "not json", R"({"chatFontSize":"x"})"}) {
    dir_.WriteFile("desktop-prefs.json", text);
    auto got = Open()->ImportIfEmpty(R"({"artifactsEnabled":true})");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Imported) << text;
    EXPECT_FALSE(got->Prefs.ArtifactsEnabled);
    EXPECT_EQ(File(), text);
  }
}

TEST_F(PrefsStoreTest, PatchCodesLeaveRecordAndFileAlone) {
  auto s = Open();
  // Seeds a saved, non-default record first, so that a rejected patch has something to damage both
  // in memory and on disk.
  ASSERT_TRUE(s->Patch(R"({"memoryLearningModeByScope":{"s1":"confirm"}})"));
  const std::string before = File();
  const DesktopPrefs prefs = s->Get();
  // Each member reports its own code, and wrong types are not converted: "true", 1 and null are
  // all refused as booleans. The sandbox case passes the approval policy and then fails on the
  // missing sandbox mode, so it also fixes the order of those checks.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "CONFIG_INVALID_PREFS"},
      {"null", "CONFIG_INVALID_PREFS"},
      {"", "CONFIG_INVALID_PREFS"},
      {R"({"defaultWorkspace":1})", "WORKSPACE_INVALID_DIR"},
      {R"({"workspaceGrants":["/a",2]})", "WORKSPACE_INVALID_DIR"},
      {R"({"workspaceGrants":null})", "WORKSPACE_INVALID_DIR"},
      {R"({"materialSourceGrants":{"s":{"k":1}}})", "MATERIAL_SOURCE_INVALID_GRANTS"},
      {R"({"materialSourceGrants":[]})", "MATERIAL_SOURCE_INVALID_GRANTS"},
      {R"({"mcpCheckResults":{"srv":{"ok":"yes"}}})", "MCP_INVALID_CHECK_RESULTS"},
      {R"({"mcpCheckResults":7})", "MCP_INVALID_CHECK_RESULTS"},
      {R"({"artifactsEnabled":"true"})", "ARTIFACTS_INVALID_ENABLED"},
      {R"({"artifactsEnabled":1})", "ARTIFACTS_INVALID_ENABLED"},
      {R"({"piiProtection":{}})", "PII_PROTECTION_INVALID_ENABLED"},
      {R"({"generativeUiEnabled":null})", "GENERATIVE_UI_INVALID_ENABLED"},
      {R"({"sessionRecapEnabled":0})", "SESSION_RECAP_INVALID_ENABLED"},
      {R"({"preventAppSleepEnabled":"no"})", "PREVENT_APP_SLEEP_INVALID_ENABLED"},
      {R"({"enterpriseKnowledgeDefaultEnabled":[]})", "ENTERPRISE_KNOWLEDGE_INVALID_ENABLED"},
      {R"({"telemetryEnabled":"false"})", "TELEMETRY_INVALID_ENABLED"},
      {R"({"sandboxSettings":{"approvalPolicy":"never"}})", "SANDBOX_SETTINGS_INVALID_SANDBOX_MODE"},
      {R"({"skillReviewEnabledByScope":{"a":"on"}})", "SKILL_REVIEW_INVALID_ENABLED"},
      {R"({"memoryEnabledByScope":[]})", "MEMORY_INVALID_PREFERENCE"},
      {R"({"memoryLearningModeByScope":{"s1":"manual"}})", "MEMORY_INVALID_PREFERENCE"},
      {R"({"memoryLearningModeByScope":{"s1":3}})", "MEMORY_INVALID_PREFERENCE"},
      // The first failing member ends the patch: nothing of the valid ones is applied.
      {R"({"telemetryEnabled":false,"chatFontSize":19,"artifactsEnabled":"x"})", "ARTIFACTS_INVALID_ENABLED"},
  };
  for (auto [patch, code] : cases) {
    EXPECT_EQ(CodeOf(s->Patch(patch)), code) << patch;
    EXPECT_EQ(s->Get(), prefs) << patch;
    EXPECT_EQ(File(), before) << patch;
  }
}

TEST_F(PrefsStoreTest, PatchMembersAndNormalisation) {
  auto s = Open();
  // The blank grant and the second "/a" are dropped, which leaves one entry, and " confirm " is
  // stored trimmed.
  auto p = s->Patch(R"({"workspaceGrants":["/a","","/a"],"skillReviewEnabledByScope":{"x":true},
                        "memoryEnabledByScope":{"m":false},"memoryLearningModeByScope":{"s1":" confirm ","s2":"auto"},
                        "piiProtection":{"enabled":false,"mode":"pseudonymize"},"chatFontSizeDefaultVersion":1})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->WorkspaceGrants, std::vector<std::string>{"/a"});
  EXPECT_EQ(p->PiiProtection, (PiiProtectionConfig{false, "pseudonymize"}));
  EXPECT_EQ(p->ChatFontSizeDefaultVersion, 1);
  // Scope maps are merged, not replaced: y joins x, and null leaves the stored m alone. A blank
  // learning mode removes s1 while s2 stays, and the negative version is ignored, so the earlier 1
  // remains.
  p = s->Patch(R"({"skillReviewEnabledByScope":{"y":false},"memoryEnabledByScope":null,
                   "memoryLearningModeByScope":{"s1":"  "},"chatFontSizeDefaultVersion":-4})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SkillReviewEnabledByScope, (std::map<std::string, bool>{{"x", true}, {"y", false}}));
  EXPECT_EQ(p->MemoryEnabledByScope, (std::map<std::string, bool>{{"m", false}}));
  EXPECT_EQ(p->MemoryLearningModeByScope, (std::map<std::string, std::string>{{"s2", "auto"}}));
  EXPECT_EQ(p->ChatFontSizeDefaultVersion, 1);
  // Builds 150 different folders, /d0 to /d149. The limit of 100 keeps the first ones, so the last
  // survivor is /d99.
  std::string many = "[";
  for (int i = 0; i < 150; ++i) many += (i ? ",\"/d" : "\"/d") + std::to_string(i) + "\"";
  p = s->Patch(R"({"workspaceGrants":)" + many + "]}");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->WorkspaceGrants.size(), 100u);
  EXPECT_EQ(p->WorkspaceGrants.back(), "/d99");
  // Unknown members only: the file is rewritten in its normalised form.
  dir_.WriteFile("desktop-prefs.json", R"({"chatFontSize":3,"extra":true})");
  // The store s has already loaded its record and would not notice the file written by hand, so a
  // second store is needed. The size 3 is raised to 12 on load.
  auto t = Open();
  ASSERT_TRUE(t->Patch(R"({"whatever":1})"));
  EXPECT_EQ(t->Get().ChatFontSize, 12);
  EXPECT_EQ(File().find("extra"), std::string::npos);
}

TEST_F(PrefsStoreTest, GrantWorkspace) {
  auto s = Open();
  EXPECT_EQ(CodeOf(s->GrantWorkspace("  ")), "WORKSPACE_INVALID_DIR");
  // A refused grant must fail before anything is saved, so it does not create the file.
  EXPECT_FALSE(FileExists());
  ASSERT_TRUE(s->GrantWorkspace("/y"));
  ASSERT_TRUE(s->GrantWorkspace("/x"));
  ASSERT_TRUE(s->GrantWorkspace("/z"));
  // The list was /z, /x, /y, newest first. Granting " /x " again trims it and moves it to the
  // front instead of adding a duplicate.
  EXPECT_EQ(*s->GrantWorkspace(" /x "), (std::vector<std::string>{"/x", "/z", "/y"}));
  std::string many = "[";
  // Fills the list to its limit with /d0 to /d99. The new folder goes in front, so the oldest
  // place, /d99, falls off the end and /d98 becomes the last.
  for (int i = 0; i < 100; ++i) many += (i ? ",\"/d" : "\"/d") + std::to_string(i) + "\"";
  ASSERT_TRUE(s->Patch(R"({"workspaceGrants":)" + many + "]}"));
  auto grants = s->GrantWorkspace("/new");
  ASSERT_TRUE(grants.has_value());
  EXPECT_EQ(grants->size(), 100u);
  EXPECT_EQ(grants->front(), "/new");
  EXPECT_EQ(grants->back(), "/d98");
  EXPECT_EQ(Open()->Get().WorkspaceGrants, *grants);
}

TEST_F(PrefsStoreTest, SessionOverridesAndScopes) {
  auto s = Open();
  // An error with a code but no message uses the code as its text, so the message can be compared
  // directly.
  auto empty_id = s->SetPiiSessionOverride("", PiiProtectionConfig{});
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error().Message(), "PII_PROTECTION_INVALID_SESSION_ID");
  ASSERT_TRUE(s->SetPiiSessionOverride("s1", PiiProtectionConfig{false, "placeholder"}));
  // Changes the saved setting after the override is in place, to show that s1 keeps its override
  // while s2 and the empty id follow the saved value.
  ASSERT_TRUE(s->Patch(R"({"piiProtection":{"enabled":true,"mode":"pseudonymize"}})"));
  EXPECT_EQ(s->ResolveSessionPiiProtection("s1"), (PiiProtectionConfig{false, "placeholder"}));
  EXPECT_EQ(s->ResolveSessionPiiProtection("s2"), (PiiProtectionConfig{true, "pseudonymize"}));
  EXPECT_EQ(s->ResolveSessionPiiProtection(""), (PiiProtectionConfig{true, "pseudonymize"}));
  // Overrides live only in the store that received them, so another store on the same folder
  // answers with the saved setting.
  EXPECT_EQ(Open()->ResolveSessionPiiProtection("s1"), (PiiProtectionConfig{true, "pseudonymize"}));
  ASSERT_TRUE(s->SetPiiSessionOverride("s1", std::nullopt));
  EXPECT_EQ(s->ResolveSessionPiiProtection("s1"), (PiiProtectionConfig{true, "pseudonymize"}));

  dir_.WriteFile("desktop-prefs.json",
                 R"({"memoryEnabledByScope":{"off":false},"memoryLearningModeByScope":{"c":" confirm "}})");
  auto t = Open();
  EXPECT_TRUE(t->IsMemoryEnabled("unknown"));
  EXPECT_FALSE(t->IsMemoryEnabled("off"));
  EXPECT_EQ(t->MemoryLearningMode("c"), "confirm");
  EXPECT_EQ(t->MemoryLearningMode("other"), "auto");
  // Without a store the answers are fixed: true and "auto", even for scopes the file sets
  // otherwise.
  EXPECT_TRUE(IsMemoryEnabled(nullptr, "off"));
  EXPECT_EQ(MemoryLearningMode(nullptr, "c"), "auto");
}

TEST_F(PrefsStoreTest, ReconcileAndSaveMcpChecks) {
  auto s = Open();
  // "keep" has a stored result and a server, "gone" has a result but no server. Below, "fresh" is
  // enabled with only an incoming result and "off" is disabled with none. Three entries therefore
  // remain: keep, fresh and off.
  ASSERT_TRUE(s->Patch(R"({"mcpCheckResults":{"keep":{"ok":true,"checked_at":"2025-01-01T00:00:00Z"},
                                               "gone":{"ok":true}}})"));
  std::map<std::string, McpServerConfig> servers;
  servers["keep"].Enabled = true;
  servers["fresh"].Enabled = true;
  servers["off"].Enabled = false;
  McpCheckResults incoming;
  incoming["fresh"] = McpServerCheckResult{.OK = true, .Tools = {{"b", ""}, {"a", ""}}};
  auto got = s->ReconcileAndSaveMcpChecks(servers, incoming);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_TRUE(got->at("keep").Enabled);
  EXPECT_EQ(got->at("fresh").Tools.front().Name, "a");
  // The incoming result had no check time, so it receives the fake clock's.
  EXPECT_EQ(got->at("fresh").CheckedAt, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(got->at("off").OK);
  EXPECT_EQ(Open()->Get().McpCheckResults, *got);
}

TEST_F(PrefsStoreTest, AnUndecodableFileIsKeptWhenTheFirstSaveReplacesIt) {
  // The text in chatFontSize makes the whole file fail to decode, so the valid telemetry setting
  // is not used either.
  dir_.WriteFile("desktop-prefs.json", R"({"chatFontSize":"x","telemetryEnabled":false})");
  auto s = Open();
  EXPECT_TRUE(s->Get().TelemetryEnabled);  // the defaults, as the file did not decode
  ASSERT_TRUE(s->Patch(R"({"artifactsEnabled":true})"));
  // The number is the fake clock's 2026-01-02T03:04:05Z in Unix milliseconds.
  const std::string backup = "desktop-prefs.json.corrupt-1767323045000.bak";
  EXPECT_EQ(dir_.ReadFile(backup), R"({"chatFontSize":"x","telemetryEnabled":false})");
  ASSERT_TRUE(s->Patch(R"({"artifactsEnabled":false})"));  // only the first save keeps a copy
  // The clock has not moved, so a second copy would have needed the "-1" suffix. Its absence shows
  // that the second save made none.
  EXPECT_FALSE(*base::Exists(dir_.Join("desktop-prefs.json.corrupt-1767323045000-1.bak")));
  EXPECT_TRUE(Open()->Get().TelemetryEnabled);
}

TEST_F(PrefsStoreTest, AFailedSaveKeepsTheOldRecordInMemory) {
  // A folder where the file should be: it cannot be read, linked, copied or replaced.
  dir_.Mkdir("desktop-prefs.json");
  // The entry inside gives the test something to find afterwards: neither the failed saves nor an
  // attempted backup may clear the folder.
  dir_.WriteFile("desktop-prefs.json/inside", "keep me");
  auto s = Open();
  // Get has no way to report an error, so an unreadable path still yields a record. Both failing
  // operations must leave exactly that one in place.
  const DesktopPrefs before = s->Get();
  EXPECT_FALSE(s->Patch(R"({"artifactsEnabled":true})").has_value());
  EXPECT_FALSE(s->GrantWorkspace("/w").has_value());
  EXPECT_EQ(s->Get(), before);
  EXPECT_EQ(dir_.ReadFile("desktop-prefs.json/inside"), "keep me");
}

TEST(PrefsStoreDefaults, BlankDataDirUsesTheConfigFolder) {
  // Only the path is looked at. The constructor reads nothing, so the test does not touch the
  // user's real preferences.
  DesktopPrefsStore s("  ");
  EXPECT_EQ(s.Path(), base::Dir(DefaultConfigPath()) + "/desktop-prefs.json");
}

}  // namespace
}  // namespace molvek::config
