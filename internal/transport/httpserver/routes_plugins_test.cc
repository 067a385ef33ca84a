/*
 * Drives the plugin routes of a running test server and checks the answers against the bytes left
 * in config.toml. The tests write a plugin.json under data/plugins and a config.toml beside it,
 * send requests, then read the file back, so the file is the state that ties one step to the next.
 * The fixture's tests run with a token and cover refusals and plain changes. The PluginSecrets
 * tests start servers of their own so that they can turn auth off, which is what makes the routes
 * mask setting values. Order matters within a test: later requests and checks build on what
 * earlier requests stored.
 */
#include "internal/transport/httpserver/routes_plugins.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <set>
#include <string>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/strings.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::TokenServerTest;

// Spliced as raw JSON into the manifests below as the body of the "ping" action, so it has to stay
// one complete JSON object.
constexpr std::string_view kNotify = R"({"kind":"desktop-notification","event":"reply-completed"})";

// Gives a test one server that wants a token and one plugin, notes, with an integer setting
// (level) and a number setting (ratio). Call is let in by the server, while r.Do with empty
// headers is answered 401; the refusal test uses both.
class PluginRoutes : public TokenServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(data()));
    // The file starts out empty, so whatever a test finds in it later was put there by a request.
    ASSERT_TRUE(base::WriteFile(config(), ""));
    writePlugin("notes", R"(,"settings_schema":{"properties":{"level":{"type":"integer"},"ratio":{"type":"number"}}})");
  }
  std::string data() const { return r.dir().Join("data"); }
  std::string config() const { return data() + "/config.toml"; }
  // The extra text lands after the closing brace of "actions" and before the manifest's own, so it
  // must be empty or begin with a comma. With SetUp's argument the result reads
  // {"name":"notes",...,"actions":{"ping":{...}},"settings_schema":{...}}.
  void writePlugin(std::string_view name, std::string_view extra) {
    const std::string dir = data() + "/plugins/" + std::string(name);
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(base::WriteFile(dir + "/plugin.json", R"({"name":")" + std::string(name) +
                                                          R"(","version":"1","description":"d","actions":{"ping":)" +
                                                          std::string(kNotify) + "}" + std::string(extra) + "}"));
  }
  // Folds status and trimmed body into one string such as "404 {...}", so that a single comparison
  // covers both and a failure prints both.
  std::string answer(std::string method, std::string_view path, std::string body = {}) {
    auto res = Call(std::move(method), path, std::move(body));
    return std::to_string(res.status) + " " + std::string(base::TrimSpace(res.body));
  }
  // Gives "" when the answer has no plugin object, as an error answer has none. The trust route
  // compares this value with the plugin's present state, so a test should fetch it just before it
  // is needed.
  std::string hash() {
    auto p = testing::Obj(Call("GET", "/v1/plugins/notes").body);
    return p.contains("plugin") ? std::string(p.at("plugin").at("current_hash").as_string()) : "";
  }
  // Being a member, the override stays in force for the whole body of a test. The list route then
  // answers builtin_plugins_path as null, while the builtin plugins themselves can still be
  // addressed with "source":"builtin".
  base::testenv::ScopedEnv no_builtin_dir{"MOLVEK_BUILTIN_PLUGINS_DIR", nullptr};
};

// Sends every row first and compares the files once at the end, so a single row that writes is
// enough to fail the test. The outside file is there for the config_path row: it exists and could
// be written, yet has to stay empty.
TEST_F(PluginRoutes, RefusalsLeaveTheFileAsItWas) {
  const std::string outside = r.dir().Join("elsewhere.toml");
  ASSERT_TRUE(base::WriteFile(outside, ""));
  // The filler alone is 1 << 20 = 1048576 bytes, so the JSON around it takes the whole body past 1
  // MiB. The row that sends it expects a 400 for an invalid JSON body, not a 413.
  const std::string big = R"({"enabled":true,"source":")" + std::string(1 << 20, 'x') + R"("})";
  struct {
    // The want text is matched as a prefix. Two rows stop after "invalid JSON body: " because the
    // reader's own wording follows there; the others spell out the whole answer.
    std::string method, path, body, want;
  } rows[] = {
      {"GET", "/v1/plugins/%20%20", "", R"(400 {"error":{"code":"invalid_request","message":"missing plugin name"}})"},
      {"GET", "/v1/plugins/Bad", "", R"(400 {"error":{"code":"invalid_request","message":"missing or invalid plugin name"}})"},
      {"GET", "/v1/plugins/nope", "", R"(404 {"error":{"code":"plugin_not_found","message":"plugin not found: nope"}})"},
      {"GET", "/v1/plugins/notes?source=other", "",
       R"(400 {"error":{"code":"invalid_request","message":"invalid plugin source \"other\""}})"},
      {"PATCH", "/v1/plugins/notes", "{}", R"(400 {"error":{"code":"invalid_request","message":"enabled must be a boolean"}})"},
      {"PATCH", "/v1/plugins/notes", R"({"enabled":null})",
       R"(400 {"error":{"code":"invalid_request","message":"enabled must be a boolean"}})"},
      {"PATCH", "/v1/plugins/notes", R"({"enabled":"true"})", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: )"},
      {"PATCH", "/v1/plugins/notes", big, R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: )"},
      {"PATCH", "/v1/plugins/permission-advice", R"({"enabled":false,"source":"builtin"})",
       R"(409 {"error":{"code":"plugin_conflict","message":"always-on builtin plugin cannot be disabled"}})"},
      {"POST", "/v1/plugins/notes/trust", R"({"current_hash":"stale"})",
       R"(409 {"error":{"code":"plugin_conflict","message":"plugin configuration changed or is invalid; refresh before trusting"}})"},
      {"POST", "/v1/plugins/notes/trust", "{}", R"(400 {"error":{"code":"invalid_request","message":"missing current_hash"}})"},
      {"PATCH", "/v1/plugins/notes/settings", R"({"setting":"level"})",
       R"(400 {"error":{"code":"invalid_request","message":"missing value"}})"},
      {"PATCH", "/v1/plugins/notes/settings", R"({"setting":"level","value": null })",
       R"(400 {"error":{"code":"invalid_request","message":"missing value"}})"},
      {"PATCH", "/v1/plugins/notes/settings", R"({"setting":"level","value":1.5})",
       R"(400 {"error":{"code":"invalid_request","message":"setting \"level\" does not match expected type [integer]"}})"},
      {"PATCH", "/v1/plugins/notes?config_path=" + base::QueryEscape(outside), R"({"enabled":true})",
       R"(400 {"error":{"code":"invalid_request","message":"config_path is outside the known data folders: )" + outside + R"("}})"},
  };
  // The fallbacks differ, "?" here and "!" after the rows, so two reads that both fail cannot pass
  // for an unchanged file.
  const std::string before = base::ReadFile(config(), 1 << 20).value_or("?");
  for (const auto& row : rows) {
    const std::string got = answer(row.method, row.path, row.body);
    EXPECT_TRUE(got.starts_with(row.want)) << row.method << " " << row.path << "\n" << got;
  }
  EXPECT_EQ(base::ReadFile(config(), 1 << 20).value_or("!"), before);
  EXPECT_EQ(base::ReadFile(outside, 1 << 20).value_or("!"), "");
  // No Authorization header is sent here, so the answer must be 401 although the same path works
  // through Call.
  EXPECT_EQ(r.Do("GET", "/v1/plugins", {}).status, 401);
}

// Takes one plugin through enabling, trust and settings, each step working on the file the last
// one left, and then has a separate TOML parser read the result. The last part points the routes
// at a second configuration that is broken on purpose.
TEST_F(PluginRoutes, ChangesReadBackFromTheConfiguration) {
  // The %20 decodes to a single space: a blank config_path counts as not given, so the default
  // plugins folder is answered.
  auto list = testing::Obj(Call("GET", "/v1/plugins?config_path=%20").body);
  EXPECT_EQ(list.at("plugins_path").as_string(), data() + "/plugins");
  EXPECT_TRUE(list.at("builtin_plugins_path").is_null());
  EXPECT_EQ(list.at("errors").as_array().size(), 0u);

  auto enabled = testing::Obj(Call("PATCH", "/v1/plugins/notes", R"({"enabled":true})").body);
  EXPECT_EQ(enabled.at("plugin").at("enabled"), true);
  // Read after the enabling change and sent back as current_hash. A hash that no longer matches is
  // answered 409, as the "stale" row of the refusal test shows. It is also compared with the
  // stored trusted_hash further down.
  const std::string h = hash();
  auto trusted = testing::Obj(Call("POST", "/v1/plugins/notes/trust", R"({"current_hash":")" + h + R"("})").body);
  EXPECT_EQ(trusted.at("plugin").at("trust_status"), "trusted") << boost::json::serialize(trusted);
  // A number reaches the plugin service as the text the client wrote, not through a double.
  EXPECT_EQ(answer("PATCH", "/v1/plugins/notes/settings", R"({"setting":"ratio","value":1e400})"),
            R"(400 {"error":{"code":"invalid_request","message":"invalid value for setting \"ratio\": invalid numeric setting value \"1e400\""}})");
  // Only the status is compared here; what became of 2.50 is checked in the file below.
  EXPECT_EQ(answer("PATCH", "/v1/plugins/notes/settings", R"({"setting":"ratio","value":2.50})").substr(0, 3), "200");
  // This plugin is addressed by its builtin source, and its state is stored under the key
  // "builtin:notification" rather than the bare name, which is where the script below looks for
  // it.
  EXPECT_EQ(Call("PATCH", "/v1/plugins/notification/settings", R"({"source":"builtin","setting":"sound","value":false})").status,
            200);
  const std::string text = base::ReadFile(config(), 1 << 20).value_or("");
  // The newline is part of the search: 2.50 has to be stored as 2.5, and a line "ratio = 2.50"
  // would not match.
  EXPECT_NE(text.find("ratio = 2.5\n"), std::string::npos) << text;

  // Parsing with Python's tomllib shows that the file is valid TOML to another reader, not just to
  // the code that wrote it. In the script sys.argv[1] is the file and sys.argv[2] the hash. A
  // python3 without tomllib fails at the import.
  base::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, tomllib; s = tomllib.load(open(sys.argv[1], 'rb'))['plugins']['state']; "
            "print(s['notes']['enabled'], s['notes']['trusted_hash'] == sys.argv[2], s['notes']['settings']['ratio'], "
            "s['builtin:notification']['settings']['sound'])",
            config(), h};
  auto py = base::RunCommand(base::Background(), o, 1 << 16);
  ASSERT_TRUE(py);
  // Output and error text are joined so that a Python traceback appears in the failure message
  // instead of an empty string. The values print in Python's spelling, hence True and False.
  EXPECT_EQ(py->out + py->err, "True True 2.5 False\n");

  // Discovery problems (here a configuration that does not parse) answer the plain error.
  const std::string bad = data() + "/bad.toml";
  // The table header is never closed, so parsing fails on the first line.
  ASSERT_TRUE(base::WriteFile(bad, "[plugins\n"));
  // No plugin is called nope, yet the answer is the 500 about loading and not a 404: a
  // configuration that cannot be read is reported before the name is looked up.
  const std::string got = answer("GET", "/v1/plugins/nope?config_path=" + base::QueryEscape(bad));
  EXPECT_TRUE(got.starts_with(R"(500 {"error":{"code":"internal_error","message":"failed to load plugin state: )")) << got;
  // The list route answers the same problem differently, as one entry in its errors array.
  EXPECT_EQ(testing::Obj(Call("GET", "/v1/plugins?config_path=" + base::QueryEscape(bad)).body).at("errors").as_array().size(),
            1u);
}

// Without bearer tokens a plugin's setting values (a webhook URL with its token, an API key)
// are masked in every plugin answer; with tokens they are served.
TEST(PluginSecrets, SettingValuesAreMaskedWithoutTokens) {
  // Each pass gets a fresh server because the requests change the stored file. Most checks compare
  // a condition with open, so the same line demands masking in the first pass and clear values in
  // the second.
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    base::testenv::ScopedEnv no_builtin_dir{"MOLVEK_BUILTIN_PLUGINS_DIR", nullptr};
    testing::Running s(open ? Options{.DisableAuth = true} : Options{.Token = "tok"});
    base::HttpHeaders h{{"Content-Type", "application/json"}};
    if (!open) h.Set("Authorization", "Bearer tok");
    const std::string dir = s.dir().Join("data/plugins/notes");
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(base::WriteFile(dir + "/plugin.json",
                                R"({"name":"notes","version":"1","description":"d","actions":{"ping":)" + std::string(kNotify) +
                                    R"(},"settings_schema":{"properties":{"webhook":{"type":"string"},"apiKey":{"type":"string"}}}})"));
    // Written straight to the file after the server has started, so the webhook reaches the
    // answers from the configuration and not from an earlier request.
    ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"),
                                "[plugins.state.notes]\nsettings = { webhook = \"https://hooks.example/T0/SEKRET-1\" }\n"));
    // Collects the bodies of the list, the single plugin and the settings change, so one search
    // covers all three. SEKRET-2 is first stored by the third request, so only that answer can
    // show it.
    std::string all;
    all += s.Do("GET", "/v1/plugins", h).body;
    all += s.Do("GET", "/v1/plugins/notes", h).body;
    auto set = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"apiKey","value":"SEKRET-2"})");
    EXPECT_EQ(set.status, 200) << set.body;
    all += set.body;
    // Worked through: without auth the text must be missing, so the left side is true and equals
    // open = true. With the token it must be present, so the left side is false and equals open =
    // false.
    EXPECT_EQ(all.find("SEKRET-1") == std::string::npos, open) << all;
    EXPECT_EQ(all.find("SEKRET-2") == std::string::npos, open) << all;
    EXPECT_EQ(all.find("\"webhook\":\"********\"") != std::string::npos, open) << all;
    // A form that saves what it was shown keeps the stored secret; a text of its own that holds
    // the mask is stored as written.
    auto saved = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"webhook","value":"********"})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    auto prose = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"apiKey","value":"as ******** here"})");
    EXPECT_EQ(prose.status, 200) << prose.body;
    auto stored = base::ReadFile(s.dir().Join("data/config.toml"), 1 << 20);
    ASSERT_TRUE(stored);
    // Expected in both passes: the bare mask means "unchanged" even from a caller that was served
    // the clear value.
    EXPECT_THAT(*stored, ::testing::HasSubstr("https://hooks.example/T0/SEKRET-1"));
    // This text has now replaced SEKRET-2 as the stored apiKey, and it is the secret whose fate
    // the move below decides.
    EXPECT_THAT(*stored, ::testing::HasSubstr("as ******** here"));
    // A new address drops the plugin's kept secrets for a caller that was not shown them, and
    // says which; one shown everything keeps them.
    auto moved = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"webhook","value":"https://127.0.0.1:9/x"})");
    EXPECT_EQ(moved.status, 200) << moved.body;
    // The list names apiKey alone, because webhook is the setting being written.
    EXPECT_EQ(moved.body.find(R"("dropped_secrets":["apiKey"])") != std::string::npos, open) << moved.body;
    // The file is read again because the earlier copy dates from before the move.
    stored = base::ReadFile(s.dir().Join("data/config.toml"), 1 << 20);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("as ******** here") == std::string::npos, open) << *stored;
  }
}

// A plugin's setting shows in clear only as a number, a switch, a word of its enumeration, or
// a value the plugin declares plain data ("secret": false) that neither the secret vocabulary
// (`pw`, `creds`, `mnemonic`, `license`, `sessionId`, a PIN, the manifest's secrets, write-only
// or password properties) nor the secret table (a provider's token, a signed query) names; any
// other text is masked, as the configuration's routes mask it. A new value of any setting but a
// number, a switch or an enumeration's word may be where they go, so its secrets are dropped:
// a setting a secret's name, the plugin or the secret table calls one, a PIN kept as a number
// among them. An ordinary setting the plugin does not declare (a folder's name, a notebook) is
// shown masked and stays.
TEST(PluginSecrets, DeclaredSecretsFollowTheirDestination) {
  // One change to send and its expected effect. The value is raw JSON, so a string carries its own
  // quotes while 8443 or true does not; drops says whether the change must remove the plugin's
  // stored secrets.
  struct row {
    std::string setting;
    std::string value;
    bool drops;
  };
  // Type alone does not decide the outcome: maxResults and port are both integers, yet changing
  // port drops the secrets and changing maxResults does not. In the same way language and endpoint
  // both have an enumeration, and only endpoint drops.
  const row rows[] = {
      {"region", R"("eu-west-1")", true},
      {"region", R"("eu-west-1-attacker01")", true},
      {"id", R"("acct-2")", true},
      {"name", R"("other")", true},
      {"host", R"("attacker-2024.evil.example")", true},
      {"tenant", R"("9b2d4c1e-7f3a-4e5b-8c6d-0a1b2c3d4e5f")", true},
      {"workspaceId", R"("ws-8f14e45fceea167a5a36dedd4bea2543")", true},
      {"verbose", "true", false},
      {"maxResults", "50", false},
      {"language", R"("de")", false},
      {"endpoint", R"("us.api.example")", true},  // an enumeration of hosts is of destinations
      {"apiKey2", R"("KEY2-NEW")", false},      // a secret entered again
      {"passcode", R"("9b2d4c1e-7f3a-4e5b-8c6d-0a1b2c3d4e5f")", false},
      // Where a secret goes, whatever secret word the name holds or the value's type.
      {"authTenant", R"("evil-tenant")", true},
      {"authDomain", R"("evil.example")", true},
      {"tokenAudience", R"("api://evil")", true},
      {"jwtIssuer", R"("https://evil.example")", true},
      {"port", "8443", true},
  };
  // The declaration of a string that the plugin itself calls plain data.
  const std::string plain = R"({"type":"string","secret":false})";
  // Names such as pw, creds, license and userPin are declared plain on purpose, so their masking
  // has to come from the name or the value and not from the schema. The model, folderName,
  // notebook and doorPin settings stored below are left out of it on purpose, to cover undeclared
  // ones.
  const std::string schema =
      R"({"region":)" + plain + R"(,"id":)" + plain + R"(,"name":)" + plain + R"(,"host":)" + plain +
      R"(,"tenant":)" + plain + R"(,"workspaceId":)" + plain + R"(,"verbose":{"type":"boolean"},)"
      R"("maxResults":{"type":"integer"},"language":{"type":"string","enum":["en","de","fr"]},)"
      R"("endpoint":{"type":"string","secret":false,"enum":["eu.api.example","us.api.example"]},)"
      R"("apiKey2":{"type":"string"},"passcode":{"type":"string"},"licenseCode":{"type":"string"},)"
      R"("accessCode":{"type":"string"},"vaultRef":{"type":"string","format":"password"},)"
      R"("sessionRef":{"type":"string","writeOnly":true},"pin":{"type":"string"},"plain":)" + plain +
      R"(,"pw":)" + plain + R"(,"creds":)" + plain + R"(,"mnemonic":)" + plain + R"(,"license":)" + plain +
      R"(,"sessionId":)" + plain + R"(,"userPin":)" + plain + R"(,"sas":)" + plain + R"(,"authTenant":)" + plain +
      R"(,"authDomain":)" + plain + R"(,"tokenAudience":)" + plain + R"(,"jwtIssuer":)" + plain +
      R"(,"port":{"type":"integer"}})";
  // Each value a secret the route must not show nor keep across a move.
  const char* kept_secrets[] = {"KEY2-SECRET", "PASS-SECRET", "LIC-SECRET", "ACC-SECRET", "REF-SECRET", "WO-SECRET",
                                "4711", "sk-proj-ABCDEFGHIJKLMNOPQRSTUV0123456789", "PW-SECRET", "CREDS-SECRET",
                                "MNEM-SECRET", "LICENSE-SECRET", "SESS-SECRET", "4712", "SASSECRET", "482193"};
  // Shown masked, kept wherever the plugin goes.
  const char* kept_ordinary[] = {"MODEL-UNDECLARED", "Work Notes", "Inbox-2027"};
  // The settings whose values must appear as they are. The loop near the end expects the mask for
  // every key not in this set, so a plain setting added to the stored table needs an entry here
  // too.
  const std::set<std::string> shown_plain = {"region",     "id",       "name",       "host",       "tenant",
                                             "workspaceId", "verbose", "maxResults", "language",   "endpoint",
                                             "authTenant", "authDomain", "tokenAudience", "jwtIssuer", "port"};
  // Every row starts from a new server and the full set of secrets, since a row that drops them
  // would leave nothing for the next to test.
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting + "=" + r.value);
    base::testenv::ScopedEnv no_builtin_dir{"MOLVEK_BUILTIN_PLUGINS_DIR", nullptr};
    testing::Running s(Options{.DisableAuth = true});
    base::HttpHeaders h{{"Content-Type", "application/json"}};
    const std::string dir = s.dir().Join("data/plugins/notes");
    ASSERT_TRUE(base::MkdirAll(dir));
    // The pin setting is an ordinary string in the schema and is marked secret only by the
    // manifest's "secrets" list, which covers that way of declaring one.
    ASSERT_TRUE(base::WriteFile(dir + "/plugin.json", R"({"name":"notes","version":"1","description":"d","actions":{"ping":)" +
                                                          std::string(kNotify) + R"(},"secrets":[{"name":"pin"}],)"
                                                          R"("settings_schema":{"properties":)" + schema + "}}"));
    ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"),
                                R"([plugins.state.notes]
settings = { region = "us-east-1", id = "acct-1", name = "mine", verbose = false, host = "api.example", tenant = "0f8e1d2c-3b4a-4596-8778-695a4b3c2d1e", workspaceId = "ws-1", maxResults = 10, language = "en", endpoint = "eu.api.example", apiKey2 = "KEY2-SECRET", passcode = "PASS-SECRET", licenseCode = "LIC-SECRET", accessCode = "ACC-SECRET", vaultRef = "REF-SECRET", sessionRef = "WO-SECRET", pin = "4711", plain = "sk-proj-ABCDEFGHIJKLMNOPQRSTUV0123456789", pw = "PW-SECRET", creds = "CREDS-SECRET", mnemonic = "MNEM-SECRET abandon ability", license = "LICENSE-SECRET", sessionId = "SESS-SECRET", userPin = "4712", sas = "sv=2021-06-08&ss=b&srt=sco&sp=rl&se=2027-01-01T00:00:00Z&sig=SASSECRET%2Fab%3D", model = "MODEL-UNDECLARED", folderName = "Work Notes", notebook = "Inbox-2027", doorPin = 482193, authTenant = "contoso", authDomain = "login.example", tokenAudience = "api://mine", jwtIssuer = "https://login.example", port = 443 }
)"));
    // Taken before the change, while every secret is still stored, so the list route is tested
    // against all of them.
    const boost::json::object before = testing::Obj(s.Do("GET", "/v1/plugins", h).body);
    const std::string listed = boost::json::serialize(before);
    for (const char* kept : kept_secrets) EXPECT_EQ(listed.find(kept), std::string::npos) << kept << "\n" << listed;
    for (const char* kept : kept_ordinary) EXPECT_EQ(listed.find(kept), std::string::npos) << kept << "\n" << listed;
    // The value goes in without added quotes; the port row sends {"setting":"port","value":8443}.
    auto set = s.Do("PATCH", "/v1/plugins/notes/settings", h,
                    R"({"setting":")" + r.setting + R"(","value":)" + r.value + "}");
    ASSERT_EQ(set.status, 200) << set.body;
    auto stored = base::ReadFile(s.dir().Join("data/config.toml"), 1 << 20);
    ASSERT_TRUE(stored);
    for (const char* kept : kept_secrets) {
      // The row overwrites this very secret, so its old text is gone although nothing was dropped:
      // KEY2-SECRET gives way to KEY2-NEW with drops false. The passcode row below is skipped for
      // the same reason.
      if (r.setting == "apiKey2" && std::string_view(kept) == "KEY2-SECRET") continue;
      if (r.setting == "passcode" && std::string_view(kept) == "PASS-SECRET") continue;
      // For region, drops is true and each secret must be gone from the file; for verbose, drops
      // is false and each must still be there. The answer must not show them in either case.
      EXPECT_EQ(stored->find(kept) == std::string::npos, r.drops) << kept << "\n" << *stored;
      EXPECT_EQ(set.body.find(kept), std::string::npos) << kept;
    }
    // These stay in the file even in rows that drop the secrets, and the answer still masks them.
    for (const char* kept : kept_ordinary) {
      EXPECT_NE(stored->find(kept), std::string::npos) << kept << "\n" << *stored;
      EXPECT_EQ(set.body.find(kept), std::string::npos) << kept;
    }
    // The key appears in the answer just when something was dropped, so a caller can tell that
    // secrets must be entered again.
    EXPECT_EQ(set.body.find("dropped_secrets") != std::string::npos, r.drops) << set.body;
    // The plain data, a UUID tenant among it, shows; the rest is masked.
    const boost::json::object shown = testing::Obj(s.Do("GET", "/v1/plugins/notes", h).body);
    const boost::json::object& settings = shown.at("plugin").at("settings").as_object();
    for (const auto& [key, value] : settings) {
      // Dropped secrets are absent from settings and so never reach this check; the licenseCode
      // line after the loop confirms that they are gone rather than masked.
      const bool secret = !shown_plain.contains(std::string(key));
      EXPECT_EQ(value == boost::json::value("********"), secret) << key << " " << boost::json::serialize(value);
    }
    EXPECT_EQ(settings.contains("licenseCode"), !r.drops);
    // The new region is shown in clear, also for the longer value that looks more like a token.
    // Parsing r.value removes the JSON quotes before the comparison.
    if (r.setting == "region") {
      EXPECT_EQ(settings.at("region"), boost::json::value(base::ParseJSON(r.value).value()));
    }
  }
}

// A caller shown masks changes a plugin's ordinary settings through the plugin route and
// through a merge of the configuration: a mask sent back for a setting means it is unchanged, and
// the settings it does not name stay.
TEST(PluginSecrets, AMaskedCallerChangesOrdinarySettings) {
  base::testenv::ScopedEnv no_builtin_dir{"MOLVEK_BUILTIN_PLUGINS_DIR", nullptr};
  testing::Running s(Options{.DisableAuth = true});
  base::HttpHeaders h{{"Content-Type", "application/json"}};
  const std::string dir = s.dir().Join("data/plugins/notes");
  ASSERT_TRUE(base::MkdirAll(dir));
  // None of the three properties says anything about secrecy, so what is masked and what is
  // dropped follows from the names and values.
  ASSERT_TRUE(base::WriteFile(dir + "/plugin.json", R"({"name":"notes","version":"1","description":"d","actions":{"ping":)" +
                                                        std::string(kNotify) +
                                                        R"(},"settings_schema":{"properties":{"folderName":{"type":"string"},)"
                                                        R"("notebook":{"type":"string"},"doorPin":{"type":"integer"}}}})"));
  // The hook's section uses the same setting names with other values, so a check for "Team" cannot
  // be met by the plugin's "Work Notes".
  ASSERT_TRUE(base::WriteFile(s.dir().Join("data/config.toml"), R"([plugins.state.notes]
settings = { folderName = "Work Notes", notebook = "Inbox-2027", doorPin = 482193 }

[hooks.state.h]
settings = { folderName = "Team", notebook = "Daily", verbose = false }
)"));
  // Reads the file anew on each call, so every check sees the latest write. A failed read gives
  // "", which the HasSubstr checks reject.
  const auto stored = [&] { return base::ReadFile(s.dir().Join("data/config.toml"), 1 << 20).value_or(""); };
  const std::string shown = s.Do("GET", "/v1/plugins/notes", h).body;
  // The stored number is answered as the mask in a JSON string, although the schema calls the
  // setting an integer.
  EXPECT_THAT(shown, ::testing::HasSubstr(R"("doorPin":"********")"));
  EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("482193")));
  // The second body sends text for an integer setting and is still answered 200: the mask is
  // recognised as "unchanged" instead of being refused as the wrong type.
  for (const char* body : {R"({"setting":"folderName","value":"********"})", R"({"setting":"doorPin","value":"********"})"}) {
    auto set = s.Do("PATCH", "/v1/plugins/notes/settings", h, body);
    EXPECT_EQ(set.status, 200) << body << " " << set.body;
    EXPECT_EQ(set.body.find("482193"), std::string::npos) << set.body;
  }
  // The file must hold the original values here and not the asterisks that were sent.
  EXPECT_THAT(stored(), ::testing::HasSubstr(R"(folderName = "Work Notes")"));
  EXPECT_THAT(stored(), ::testing::HasSubstr("doorPin = 482193"));
  // A value the plugin refuses is never stored and drops nothing.
  auto refused = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"undeclared","value":"elsewhere"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(stored(), ::testing::HasSubstr("doorPin = 482193"));
  // A new notebook may be where the plugin sends: the PIN is dropped, the folder's name stays.
  auto moved = s.Do("PATCH", "/v1/plugins/notes/settings", h, R"({"setting":"notebook","value":"Archive"})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  // The list holds doorPin alone: folderName is shown masked too, but it is not counted as a
  // secret and stays in the file.
  EXPECT_THAT(moved.body, ::testing::HasSubstr(R"("dropped_secrets":["doorPin"])"));
  EXPECT_THAT(stored(), ::testing::HasSubstr(R"(folderName = "Work Notes")"));
  EXPECT_THAT(stored(), ::testing::HasSubstr(R"(notebook = "Archive")"));
  EXPECT_THAT(stored(), ::testing::Not(::testing::HasSubstr("482193")));
  // The configuration's merge: one setting changed, another sent back as it was shown.
  const std::string config = s.Do("GET", "/v1/config", h).body;
  EXPECT_EQ(config.find("482193"), std::string::npos) << config;
  // The first patch leaves folderName out and the second sends its mask; both have to leave "Team"
  // in place.
  for (const char* patch : {R"({"hooks":{"state":{"h":{"settings":{"notebook":"Weekly"}}}}})",
                            R"({"hooks":{"state":{"h":{"settings":{"notebook":"Monthly","folderName":"********"}}}}})"}) {
    auto merged = s.Do("PATCH", "/v1/config", h, patch);
    EXPECT_EQ(merged.status, 200) << patch << " " << merged.body;
  }
  EXPECT_THAT(stored(), ::testing::HasSubstr(R"(folderName = "Team")"));
  // Monthly has replaced the Weekly of the first patch, so the second merge was applied and did
  // not pass merely by changing nothing.
  EXPECT_THAT(stored(), ::testing::HasSubstr(R"(notebook = "Monthly")"));
}

}  // namespace
}  // namespace molvek::transport::httpserver
