/*
 * Exercises the configuration operations against a real Store on a file in a temporary directory.
 * Table-driven cases pin the exact error texts of the payload and patch checks, while the other
 * tests compare file contents before and after a call. Together they hold the operations to two
 * promises: refused input changes nothing on disk, and an accepted change can be read back through
 * the store.
 */
#include "internal/config/operations.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/config/resolvers.h"
#include "internal/config/toml_file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::config {
namespace {

using testutil::TempDir;

// The smallest payload the tests need that passes validation. The language and model values let
// later checks see that the record really was decoded or stored.
constexpr std::string_view kOfficial =
    R"({"providers":[{"id":"gorvane","type":"openai-compatible","models":[{"name":"m"}]}],
        "defaults":{"provider":"gorvane","model":"m"},"language":"en"})";
const std::string kOfficialError =
    "provider config must contain only gorvane with type openai-compatible and no stored credentials";

// Covers the stages of ParseConfigPayload in order: blank and null text, reader errors with their
// "invalid config: " prefix, then the provider rule. The provider cases each break one condition
// of that rule, such as an empty list, a second provider, a capital letter in the id, a stored key
// or a leading space in the default.
TEST(OperationsTest, ParseConfigPayload) {
  struct Case {
    std::string raw, err;
  } cases[] = {
      {"  \n", "missing params.config"},
      {" null ", "invalid config: invalid type: null, expected struct AppConfig"},
      {R"({"providers":null})", "invalid config: invalid type: null for field `providers`"},
      {R"({"providers":[{"id":"gorvane"}]})", "invalid config: missing field `type`"},
      {R"({"providers":[],"defaults":{"provider":"gorvane"}})", kOfficialError},
      {R"({"providers":[{"id":"gorvane","type":"openai-compatible"},{"id":"x","type":"openai"}],
           "defaults":{"provider":"gorvane"}})",
       kOfficialError},
      {R"({"providers":[{"id":"Gorvane","type":"openai-compatible"}],"defaults":{"provider":"gorvane"}})",
       kOfficialError},
      {R"({"providers":[{"id":"gorvane","type":"openai"}],"defaults":{"provider":"gorvane"}})", kOfficialError},
      {R"({"providers":[{"id":"gorvane","type":"openai-compatible","api_key":"k"}],"defaults":{"provider":"gorvane"}})",
       kOfficialError},
      {R"({"providers":[{"id":"gorvane","type":"openai-compatible","base_url":"https://x"}],
           "defaults":{"provider":"gorvane"}})",
       kOfficialError},
      {R"({"providers":[{"id":"gorvane","type":"openai-compatible"}],"defaults":{"provider":" gorvane"}})",
       kOfficialError},
      {std::string(kOfficial), ""},
  };
  for (const Case& c : cases) {
    auto got = ParseConfigPayload(c.raw);
    // An empty err marks a payload that must be accepted.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Language, "en");
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(OperationsTest, SaveAndImportValidateFirst) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  EXPECT_EQ(SaveConfigJSON(store, "{}").error().Message(), kOfficialError);
  // "{}" decodes but fails the provider rule, so the missing file shows that validation ran before
  // the store could create anything.
  EXPECT_FALSE(base::Exists(store.Path()).value());
  ASSERT_TRUE(SaveConfigJSON(store, kOfficial));
  EXPECT_EQ(store.Load()->Defaults.Model, "m");

  ImportResult bad = ImportConfigJSON(store, "", "bak");
  EXPECT_EQ(bad.Err.error().Message(), "missing params.config");
  // The backup is named from the suffix, so its absence shows that the refused import stopped
  // before the store's backup step.
  EXPECT_FALSE(base::Exists(dir.Join("config.toml.bak")).value());
  // Taken before the good import, because the backup must hold the bytes that import replaces. The
  // same payload is imported, so the comparison is about the backup and not about a changed
  // setting.
  const std::string before = dir.ReadFile("config.toml");
  ImportResult ok = ImportConfigJSON(store, kOfficial, "bak");
  ASSERT_TRUE(ok.Err) << ok.Err.error().Message();
  EXPECT_EQ(base::ReadFile(ok.CreatedBackup, 1 << 20).value(), before);
}

// The passing cases matter as much as the refused ones. "defaults" as a string, a null chat and
// text that is not a JSON object all get through here, because judging them is left to the merge
// itself. Null and empty provider values are still refused: naming the key is enough.
TEST(OperationsTest, CheckMergePatch) {
  struct Case {
    std::string patch;
    std::string err;  // "" passes; "provider" is ErrMergeTouchesProvider
  } cases[] = {
      {R"({"providers":null})", "provider"},
      {R"({"providers":[]})", "provider"},
      {R"({"PROVIDERS":[]})", "provider"},
      {R"({"defaults":{"provider":"x"}})", "provider"},
      {R"({"Defaults":{"Provider":null}})", "provider"},
      {R"({"defaults":{"model":"m2"}})", ""},
      {R"({"defaults":"string"})", ""},
      {R"({"chat":{"busy_send_mode":"later"}})",
       R"(invalid busy send mode: expected steer, queue, or interrupt: busy_send_mode="later")"},
      {R"({"chat":{"busy_send_mode":""}})", ""},
      {R"({"chat":null})", ""},
      {"not json", ""},
      {"null", ""},
      {"[1]", ""},
      {R"({"language":"de"})", ""},
  };
  for (const Case& c : cases) {
    Status st = CheckMergePatch(c.patch);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.patch << ": " << st.error().Message();
    } else if (c.err == "provider") {
      ASSERT_FALSE(st.has_value()) << c.patch;
      // Checks identity as well as text, since callers may compare against the shared error
      // object.
      EXPECT_TRUE(st.error().SameAs(ErrMergeTouchesProvider()));
      EXPECT_EQ(st.error().Message(), "config.merge cannot modify provider configuration");
    } else {
      ASSERT_FALSE(st.has_value()) << c.patch;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(OperationsTest, MergeConfigJSON) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  // With no file yet, a valid patch is reported as skipped and the merge does not create one.
  auto skipped = MergeConfigJSON(store, R"({"language":"de"})");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_FALSE(base::Exists(store.Path()).value());

  ASSERT_TRUE(SaveConfigJSON(store, kOfficial));
  // Byte comparison, so even a rewrite that kept the same settings would fail the check below.
  const std::string before = dir.ReadFile("config.toml");
  auto refused = MergeConfigJSON(store, R"({"defaults":{"provider":"other"}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrMergeTouchesProvider()));
  EXPECT_EQ(dir.ReadFile("config.toml"), before);

  // The patch names only the model, so the provider "gorvane" must survive from the saved file.
  // "Queue" with a capital shows that the mode is read without regard to case.
  auto merged = MergeConfigJSON(store, R"({"defaults":{"model":"m2"},"chat":{"busy_send_mode":"Queue"}})");
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(merged->Merged->Defaults, (DefaultSettings{"gorvane", "m2"}));
  EXPECT_EQ(EffectiveChatBusySendMode(&*merged->Merged), BusySendMode::kQueue);
  // The returned record must equal what a fresh load gives, not just what was asked for.
  EXPECT_EQ(*store.Load(), *merged->Merged);
}

TEST(OperationsTest, SetDefaultModel) {
  TempDir dir;
  // The comment line and the padded provider " p " are there on purpose: the first is lost when
  // the file is rewritten, and the second shows that this operation neither trims nor validates
  // the provider.
  const std::string hand_written = "# mine\n[defaults]\nprovider = \" p \"\nmodel = \"a\"\n";
  dir.WriteFile("config.toml", hand_written);
  Store store(dir.Join("config.toml"));
  auto same = SetDefaultModel(store, std::nullopt);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_EQ(*same, (DefaultSettings{" p ", "a"}));
  EXPECT_NE(dir.ReadFile("config.toml"), hand_written) << "the file is rewritten";
  // The rewritten file must be exactly what the encoder produces for the record it loads as.
  EXPECT_EQ(dir.ReadFile("config.toml"), EncodeAppConfigTOML(*store.Load()).value());

  auto set = SetDefaultModel(store, "b");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (DefaultSettings{" p ", "b"}));

  // Without a file the update starts from a record whose provider is empty, so setting a model
  // alone succeeds.
  TempDir empty;
  auto fresh = SetDefaultModel(Store(empty.Join("config.toml")), "c");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (DefaultSettings{"", "c"}));
}

TEST(OperationsTest, ExpectedSHA256) {
  // Sixteen digits repeated four times make 64 characters, so the first byte comes from "01" and
  // the last, at index 31, from "ef".
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto digest = ParseExpectedSHA256(good);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ((*digest)[0], 0x01);
  EXPECT_EQ((*digest)[31], 0xef);
  // The first two and the empty string fail on length. The others are exactly 64 characters long,
  // so they get past the length check and must be caught by a character: a capital, a space, a
  // newline or the "x" of "0x".
  for (const std::string& bad : {good.substr(1), good + "0", "0123456789ABCDEF" + good.substr(16), " " + good.substr(1),
                                 good.substr(1) + "\n", "0x" + good.substr(2), std::string()}) {
    auto got = ParseExpectedSHA256(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().SameAs(ErrInvalidExpectedSHA256()));
    EXPECT_EQ(got.error().Message(), "expected_sha256 must be 64 lowercase hexadecimal characters");
  }

  TempDir dir;
  Store store(dir.Join("config.toml"));
  EXPECT_TRUE(RecoverInvalidConfig(store, "abc").error().SameAs(ErrInvalidExpectedSHA256()));
  EXPECT_TRUE(base::ReadDir(dir.Path())->empty()) << "nothing read or written";
  dir.WriteFile("config.toml", "[broken");
  // The digest is well formed but does not match the broken file, so the store itself refuses, and
  // the file must stay as it was.
  EXPECT_TRUE(RecoverInvalidConfig(store, good).error().SameAs(ErrRecoveryConflict()));
  EXPECT_EQ(dir.ReadFile("config.toml"), "[broken");
}

TEST(OperationsTest, AgentBrowserSettings) {
  TempDir dir;
  Store store(dir.Join("config.toml"));
  auto got = GetAgentBrowserSettings(store);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (AgentBrowserSettings{BrowserProfileMode::kIsolated, std::nullopt}));
  // Reading the settings created the missing file from the default template.
  EXPECT_EQ(dir.ReadFile("config.toml"), DefaultConfigTemplate());

  auto set = SetAgentBrowserSettings(store, BrowserProfileMode::kChromeProfile, "Profile 1");
  ASSERT_TRUE(set.has_value());
  const AgentBrowserSettings want{BrowserProfileMode::kChromeProfile, "Profile 1"};
  EXPECT_EQ(*set, want);
  EXPECT_EQ(GetAgentBrowserSettings(store).value(), want);
  // Going back to isolated with nullopt must drop "Profile 1" rather than leave it behind.
  EXPECT_EQ(SetAgentBrowserSettings(store, BrowserProfileMode::kIsolated, std::nullopt).value(),
            (AgentBrowserSettings{BrowserProfileMode::kIsolated, std::nullopt}));
  EXPECT_EQ(AgentBrowserSettingsOf(AppConfig{}), (AgentBrowserSettings{BrowserProfileMode::kIsolated, std::nullopt}));

  // A broken file surfaces as a parse error; the isolated fallback is for a record without the
  // section, not for a failed load.
  dir.WriteFile("config.toml", "[broken");
  EXPECT_TRUE(base::Is(GetAgentBrowserSettings(store).error(), ErrTOMLParse()));
}

}  // namespace
}  // namespace molvek::config
