/*
 * Feeds documents to DecodeAppConfigTOML and records to EncodeAppConfigTOML, checks what comes
 * out, then joins the two to show that a saved record reads back. Decode and Encode below unwrap
 * results that are expected to be good, while cases expected to fail call the library directly and
 * look at the error. The layout tests compare exact text, several of them only the part after
 * kEmptyFile, the text of a default record. The golden tests compare with files under
 * MOLVEK_TESTDATA_DIR, which Golden rewrites first when MOLVEK_UPDATE_GOLDEN is set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/config/toml_file.h"
#include "internal/config/toml_value.h"

namespace molvek::config {

namespace {

// The JSON form plus the one member it leaves out, for readable failures.
std::string Dump(const AppConfig& c) {
  // A record that cannot be put into JSON gives the error's text in its place, so the dump still
  // has something to show.
  auto json = c.MarshalJSON();
  std::string out = json ? *json : json.error().Message();
  if (c.AutoUpdate) out += " auth_header=" + c.AutoUpdate->AuthHeader;
  return out;
}

// Unwraps a decode that is expected to succeed. The check is an EXPECT because GoogleTest's ASSERT
// macros need a function returning void, so after a failure the caller goes on with a default
// AppConfig.
AppConfig Decode(std::string_view toml) {
  auto c = DecodeAppConfigTOML(toml);
  EXPECT_TRUE(c.has_value()) << toml;
  return c ? std::move(*c) : AppConfig{};
}

// A failed encode is recorded with its message, and the caller goes on with an empty text.
std::string Encode(const AppConfig& c) {
  auto s = EncodeAppConfigTOML(c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return s ? *s : "";
}

TEST(DecodeAppConfigTOMLTest, Refused) {
  // The first document ends its comment in byte 0xE9, which opens a three-byte UTF-8 sequence that
  // the line feed breaks. Numbers fail by value as well as by kind: 5.5 and -1 do not fit the
  // unsigned whole number that reserve_tokens holds. The provider type is case-sensitive, so
  // "OpenAI" is refused where "openai" is the spelling Encode writes.
  const std::string_view cases[] = {
      "# caf\xe9\n",                                               // not UTF-8, even in a comment
      "language = \"x\"\nlanguage = \"y\"\n",                      // syntax and structure
      "mcp_servers = \"x\"\n",
      "[auto_update]\nauth_header = 5\n",
      "auto_update = 5\n",
      "[compaction]\nreserve_tokens = 5.5\n",
      "[compaction]\nreserve_tokens = -1\n",
      "[[providers]]\nid = \"p\"\ntype = \"OpenAI\"\n",
      "providers = [1]\n",
  };
  for (const auto doc : cases) {
    auto c = DecodeAppConfigTOML(doc);
    // Stops the test if the document was read, because error() below has a meaning only for a
    // failed result.
    ASSERT_FALSE(c.has_value()) << doc;
    EXPECT_TRUE(base::Is(c.error(), ErrTOMLParse())) << doc;
    EXPECT_TRUE(c.error().Message().starts_with("configuration TOML is invalid: ")) << c.error().Message();
  }
  // Where and why, for the bytes, the syntax and a member of the wrong shape.
  const struct {
    std::string_view doc, message;
  } located[] = {
      {"a = 1\n# caf\xe9\n", "line 2, column 6: invalid UTF-8"},
      {"language = \"x\"\n[providers.main]\ntype = \"anthropic\"\n",
       "line 2, column 1: field providers: expected an array, got an object"},
      {"language = \"x\"\n  providers = 5\n", "line 2, column 3: field providers: expected an array, got a number"},
      {"[compaction]\nreserve_tokens = 4294967296\n",
       "line 1, column 1: field compaction.reserve_tokens: expected an integer from 0 to 4294967295, got 4294967296"},
  };
  for (const auto& c : located) {
    auto got = DecodeAppConfigTOML(c.doc);
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("configuration TOML is invalid: " + std::string(c.message)));
  }
}

// What the reader lets through: an unknown key at the top level, the camel-case toolTimeoutSec
// beside startup_timeout_sec, and numbers of the other kind when the value fits. An integer 5
// fills a floating-point timeout, and the floats 5.0 and 3e3 fill whole-number fields as 5 and
// 3000, whereas 5.5 is refused above. The provider name keeps its spaces.
TEST(DecodeAppConfigTOMLTest, Accepted) {
  const AppConfig c = Decode(
      "unknown_top = 1\n"
      "[mcp_servers.s]\ncommand = \"c\"\nstartup_timeout_sec = 5\ntoolTimeoutSec = 2.5\n"
      "[auto_update]\nauth_header = \"Bearer x\"\n"
      "[compaction]\nreserve_tokens = 5.0\nkeep_recent_tokens = 3e3\n"
      "[defaults]\nprovider = \" p \"\n");
  const McpServerConfig& s = c.McpServers.at("s");
  EXPECT_EQ(s.StartupTimeoutSec, 5.0);
  EXPECT_EQ(s.ToolTimeoutSec, 2.5);
  // auth_header alone makes the section present, and Enabled stays false when the file does not
  // set it.
  ASSERT_TRUE(c.AutoUpdate);
  EXPECT_EQ(c.AutoUpdate->AuthHeader, "Bearer x");
  EXPECT_FALSE(c.AutoUpdate->Enabled);
  EXPECT_EQ(c.Compaction.ReserveTokens, 5u);
  EXPECT_EQ(c.Compaction.KeepRecentTokens, 3000u);
  EXPECT_EQ(c.Defaults.Provider, " p ");
  EXPECT_TRUE(c.Providers.empty());

  const AppConfig header_only = Decode("[auto_update]\nauth_header = \"h\"\nenabled = true\n");
  EXPECT_EQ(header_only.AutoUpdate->AuthHeader, "h");
  EXPECT_TRUE(header_only.AutoUpdate->Enabled);
}

// An MCP entry with an SSE transport leaves the file and the other servers usable: it alone is
// named with its line as not supported, and a save writes it back as it was.
TEST(DecodeAppConfigTOMLTest, AnSSEServerIsNamedWithItsLineAndTheRestLoad) {
  const std::string_view doc =
      "[mcp_servers]\ninline = { type = \"http+sse\", url = \"u\" }\nb = { url = \"http://x/mcp\" }\n\n"
      "[mcp_servers.a]\ncommand = \"c\"\n\n[mcp_servers.old]\ntype = \"SSE\"\nurl = \"http://x/sse\"\n"
      "startup_timeout_sec = 5.0\n[mcp_servers.old.http_headers]\nX = \"y\"\n";
  const AppConfig c = Decode(doc);
  EXPECT_EQ(c.McpServers.size(), 2u);
  EXPECT_TRUE(c.McpServers.contains("a"));
  EXPECT_TRUE(c.McpServers.contains("b"));
  ASSERT_EQ(c.McpServersNotLoaded.size(), 2u);
  // The indexes rest on the order of the list; inline before old is the order of the file and of
  // the alphabet alike.
  EXPECT_EQ(c.McpServersNotLoaded[0].Name, "inline");
  EXPECT_EQ(c.McpServersNotLoaded[0].Reason,
            "line 2, column 1: mcp_servers.inline: MCP SSE transport is not supported; use stdio or Streamable HTTP");
  EXPECT_EQ(c.McpServersNotLoaded[1].Reason,
            "line 8, column 1: mcp_servers.old: MCP SSE transport is not supported; use stdio or Streamable HTTP");
  // The refused entry is written in the usual layout, not as a copy of its text: keys are sorted,
  // so startup_timeout_sec moves ahead of type, the scalars come before the http_headers
  // sub-table, and 5.0 keeps its decimal point.
  const std::string saved = Encode(c);
  EXPECT_THAT(saved, ::testing::HasSubstr("[mcp_servers.old]\nstartup_timeout_sec = 5.0\ntype = \"SSE\"\n"
                                          "url = \"http://x/sse\"\n\n[mcp_servers.old.http_headers]\nX = \"y\"\n"));
  const AppConfig again = Decode(saved);
  EXPECT_EQ(again.McpServers, c.McpServers);
  ASSERT_EQ(again.McpServersNotLoaded.size(), 2u);
  // Entry is compared rather than Reason, since Reason holds a line number and the saved layout
  // may put the entry on another line.
  EXPECT_EQ(again.McpServersNotLoaded[1].Entry, c.McpServersNotLoaded[1].Entry);
}

// Any entry the record refuses costs only itself, the same way: both a command and a url, a url
// that is a number, a timeout in quotes, an entry that is no table.
TEST(DecodeAppConfigTOMLTest, AnEntryOfTheWrongShapeIsNamedWithItsLineAndTheRestLoad) {
  const std::string_view doc =
      "[mcp_servers]\nnum = 5\ngood = { command = \"c\" }\n\n"
      "[mcp_servers.both]\ncommand = \"c\"\nurl = \"http://x/mcp\"\n\n"
      "[mcp_servers.five]\nurl = 5\n\n[mcp_servers.slow]\ncommand = \"c\"\nstartup_timeout_sec = \"5\"\n";
  const AppConfig c = Decode(doc);
  ASSERT_EQ(c.McpServers.size(), 1u);
  EXPECT_TRUE(c.McpServers.contains("good"));
  // Keyed by name, the checks below do not depend on the order of the list. The size is asserted
  // first because operator[] would add an empty reason for a name that is not there.
  std::map<std::string, std::string> why;
  for (const McpServerNotLoaded& n : c.McpServersNotLoaded) why[n.Name] = n.Reason;
  ASSERT_EQ(why.size(), 4u);
  EXPECT_THAT(why["num"], ::testing::StartsWith("line 2, column 1: mcp_servers.num: "));
  EXPECT_THAT(why["both"], ::testing::StartsWith("line 5, column 1: mcp_servers.both: "));
  EXPECT_THAT(why["five"], ::testing::StartsWith("line 9, column 1: mcp_servers.five: "));
  EXPECT_EQ(why["slow"], "line 12, column 1: mcp_servers.slow: startup_timeout_sec must be a number");
  for (const auto& [name, reason] : why) EXPECT_GT(reason.size(), 30u + name.size()) << reason;
  // The only entry of a file is refused in the same form: for a timeout given as a string or a
  // boolean under its camel-case key, for a number in place of a table, and for having neither
  // command nor url. In mcp_servers = { s = 1 } the key s is at column 17, yet the column given is
  // 1, that of the statement holding the inline table.
  for (const std::string_view alone : {"[mcp_servers.s]\ncommand = \"c\"\ntoolTimeoutSec = \"5\"\n",
                                       "[mcp_servers.s]\ncommand = \"c\"\nstartupTimeoutSec = true\n",
                                       "mcp_servers = { s = 1 }\n", "[mcp_servers.s]\nenabled = true\n"}) {
    const AppConfig one = Decode(alone);
    EXPECT_TRUE(one.McpServers.empty()) << alone;
    ASSERT_EQ(one.McpServersNotLoaded.size(), 1u) << alone;
    EXPECT_THAT(one.McpServersNotLoaded[0].Reason, ::testing::StartsWith("line 1, column 1: mcp_servers.s: "));
  }
  // An entry that contradicts itself, leaves its address empty or holds a key no field takes is
  // named with why, and a save writes it back as it stood rather than drop the key.
  const struct {
    // The messages repeat the type as the file spells it, so "HTTP" comes back in capitals. An
    // unknown key at the top level is passed over, but one inside a server entry refuses that
    // entry: with headers written for http_headers, the server would otherwise run without its
    // Authorization value.
    std::string_view doc, why;
  } refused[] = {
      {"[mcp_servers.s]\ntype = \"stdio\"\nurl = \"http://127.0.0.1:9/mcp\"\n",
       R"(type "stdio" contradicts url: a stdio server has a command)"},
      {"[mcp_servers.s]\ntype = \"streamable_http\"\ncommand = \"c\"\n",
       R"(type "streamable_http" contradicts command: an HTTP server has a url)"},
      {"[mcp_servers.s]\ntype = \"HTTP\"\ncommand = \"c\"\n", R"(type "HTTP" contradicts command: an HTTP server has a url)"},
      {"[mcp_servers.s]\nurl = \"\"\n", "url is empty"},
      {"[mcp_servers.s]\nurl = \"http://127.0.0.1:9/mcp\"\nheaders = { Authorization = \"Bearer t\" }\n",
       R"(unknown key "headers")"},
      {"[mcp_servers.s]\ncommand = \"c\"\ntimeout = 5\n", R"(unknown key "timeout")"},
      {"[mcp_servers.s]\ncommand = [\"python3\"]\n", ""},
      {"[mcp_servers.s]\ncommand = \"c\"\n[mcp_servers.s.env]\nX = 1\n", ""},
  };
  for (const auto& r : refused) {
    const AppConfig one = Decode(r.doc);
    EXPECT_TRUE(one.McpServers.empty()) << r.doc;
    ASSERT_EQ(one.McpServersNotLoaded.size(), 1u) << r.doc;
    EXPECT_THAT(one.McpServersNotLoaded[0].Reason, ::testing::StartsWith("line 1, column 1: mcp_servers.s: " + std::string(r.why)))
        << r.doc;
    // The entry has no place in McpServers, so what Encode writes for it comes from
    // McpServersNotLoaded. Equal Entry values after the second read show that the round trip left
    // it alone.
    const AppConfig again = Decode(Encode(one));
    ASSERT_EQ(again.McpServersNotLoaded.size(), 1u) << r.doc;
    EXPECT_EQ(again.McpServersNotLoaded[0].Entry, one.McpServersNotLoaded[0].Entry) << r.doc;
  }
  // A type that agrees with the entry loads it as before.
  for (const std::string_view agreeing : {"[mcp_servers.s]\ntype = \"stdio\"\ncommand = \"c\"\n",
                                          "[mcp_servers.s]\ntype = \"http\"\nurl = \"http://127.0.0.1:9/mcp\"\n"}) {
    const AppConfig one = Decode(agreeing);
    // Being in McpServers is half of it: the next check makes sure that the agreeing type left no
    // refusal behind.
    EXPECT_TRUE(one.McpServers.contains("s")) << agreeing;
    EXPECT_TRUE(one.McpServersNotLoaded.empty()) << agreeing;
  }
  // A save keeps each refused entry as it stood.
  const AppConfig again = Decode(Encode(c));
  EXPECT_EQ(again.McpServers, c.McpServers);
  ASSERT_EQ(again.McpServersNotLoaded.size(), 4u);
  // Compared by index, so a save must keep the order of the refused entries as well as their
  // content.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(again.McpServersNotLoaded[i].Entry, c.McpServersNotLoaded[i].Entry);
}

TEST(DecodeAppConfigTOMLTest, FreeFormNumbersAfterASave) {
  // Channel settings are kept as JSON text and hook settings as JSON values, and both forms must
  // tell 5.0 from 5. The text compared below has its keys sorted, frac before whole, although the
  // file names whole first.
  const AppConfig c = Decode(
      "[channels.feishu]\nwhole = 5.0\nfrac = 0.5\n"
      "[hooks.state.h.settings]\nwhole = 5.0\n");
  // A whole-number float stays a float through a save.
  EXPECT_EQ(c.Channels->Feishu, std::string_view(R"({"frac":0.5,"whole":5.0})"));
  EXPECT_TRUE(c.Hooks.State.at("h").Settings.at("whole").is_double());
  EXPECT_EQ(Encode(c),
            "providers = []\n\n[defaults]\nprovider = \"\"\nmodel = \"\"\n\n[compaction]\nenabled = true\n\n"
            "[channels.feishu]\nfrac = 0.5\nwhole = 5.0\n\n[hooks.state.h.settings]\nwhole = 5.0\n");

  AppConfig big;
  big.Channels.emplace();
  // 18446744073709551616 is 2 to the 64th, too large for a 64-bit integer, so it becomes a
  // floating-point number and is written as 1.8446744073709552e+19. The largest signed 64-bit
  // integer, 9223372036854775807, must stay an integer to the last digit; a detour through a
  // double would round it up by one.
  big.Channels->WeCom = RawJSON(R"({"n": 18446744073709551616, "i": 9223372036854775807})");
  EXPECT_EQ(Encode(big),
            "providers = []\n\n[defaults]\nprovider = \"\"\nmodel = \"\"\n\n[compaction]\nenabled = true\n\n"
            "[channels.wecom]\ni = 9223372036854775807\nn = 1.8446744073709552e+19\n");
}

// The text for a default record: providers, [defaults] and [compaction] are written even when
// nothing was set. Sections such as [auto_update] or [channels] come after it, so their tests cut
// off this many characters and compare the rest. Providers and MCP servers go ahead of [defaults],
// so a test that fills them compares the whole text.
constexpr std::string_view kEmptyFile =
    "providers = []\n\n[defaults]\nprovider = \"\"\nmodel = \"\"\n\n[compaction]\nenabled = true\n";

TEST(EncodeAppConfigTOMLTest, Layout) {
  EXPECT_EQ(Encode(AppConfig{}), kEmptyFile);
  EXPECT_EQ(*EncodeAppConfigTOML(nullptr), "");

  AppConfig p;
  p.Providers.push_back(ProviderConfig{"p", ProviderType::kOpenAI, "k", "u", {}});
  // With a model in the list no models line is written: the [[providers.models]] header builds the
  // key, and TOML does not let such a header extend an array already given as a value. Without
  // models the line is models = []. Of the model's members left as {}, only capabilities gets a
  // line.
  p.Providers.push_back(ProviderConfig{"q", ProviderType::kAnthropic, "", "", {ModelConfig{"m", {}, true, {}, {}, {}}}});
  EXPECT_EQ(Encode(p),
            "[[providers]]\nid = \"p\"\ntype = \"openai\"\napi_key = \"k\"\nbase_url = \"u\"\nmodels = []\n\n"
            "[[providers]]\nid = \"q\"\ntype = \"anthropic\"\napi_key = \"\"\nbase_url = \"\"\n\n"
            "[[providers.models]]\nname = \"m\"\nenabled = true\ncapabilities = []\n\n"
            "[defaults]\nprovider = \"\"\nmodel = \"\"\n\n[compaction]\nenabled = true\n");
}

TEST(EncodeAppConfigTOMLTest, McpServers) {
  AppConfig c;
  McpServerConfig stdio;
  stdio.Command = "run";
  // Set but empty: Env then gets its header with nothing under it, while the reset() below leaves
  // no trace of it. Scopes works the same way, an empty list giving scopes = [].
  stdio.Env = StringMap{};
  stdio.EnvVars = {McpServerEnvVar{false, "A", {}}, McpServerEnvVar{false, "B", {}}};
  // The space and the dot make quotes necessary in the header; unquoted, the dot would split the
  // name into two keys. The server b, added later, is written first because names are sorted.
  c.McpServers["my server.x"] = stdio;
  McpServerConfig objects = stdio;
  objects.Env.reset();
  // One entry in object form changes how the whole list is written: A and B, a plain array of
  // strings in the other server, become [[mcp_servers.b.env_vars]] tables with only a name.
  objects.EnvVars.push_back(McpServerEnvVar{true, "C", "vault"});
  objects.Required = true;
  objects.StartupTimeoutSec = 30;
  objects.Scopes = std::vector<std::string>{};
  c.McpServers["b"] = objects;
  const std::string out = Encode(c);
  EXPECT_EQ(out,
            "providers = []\n\n"
            "[mcp_servers.b]\ncommand = \"run\"\nenvironment_id = \"local\"\nenabled = true\nrequired = true\n"
            "startup_timeout_sec = 30.0\nscopes = []\n\n"
            "[[mcp_servers.b.env_vars]]\nname = \"A\"\n\n[[mcp_servers.b.env_vars]]\nname = \"B\"\n\n"
            "[[mcp_servers.b.env_vars]]\nname = \"C\"\nsource = \"vault\"\n\n"
            "[mcp_servers.\"my server.x\"]\ncommand = \"run\"\nenv_vars = [\n    \"A\",\n    \"B\",\n]\n"
            "environment_id = \"local\"\nenabled = true\n\n[mcp_servers.\"my server.x\".env]\n\n"
            "[defaults]\nprovider = \"\"\nmodel = \"\"\n\n[compaction]\nenabled = true\n");
  // Every entry comes back as an object once one was: the text is what stays fixed.
  EXPECT_EQ(Encode(Decode(out)), out);
}

TEST(EncodeAppConfigTOMLTest, Sections) {
  AppConfig c;
  // The zero number and the blank string leave no line in [auto_update], yet " beta " is written
  // with its spaces. The chat mode and the logging level are trimmed instead, giving "queue" and
  // "debug".
  c.AutoUpdate = AutoUpdateConfig{true, 0, " beta ", "  ", "tok"};
  c.Chat = ChatConfig{" queue ", ""};
  c.Logging = LoggingConfig{" debug ", "", 0, 3};
  // kUnset is written as profile_mode = "isolated". The McpOAuthSettings on the next line has
  // nothing set and still gets its header alone.
  c.AgentBrowser = AgentBrowserSettings{BrowserProfileMode::kUnset, {}};
  c.McpOAuth = McpOAuthSettings{};
  const std::string out = Encode(c);
  EXPECT_EQ(out.substr(kEmptyFile.size()),
            "\n[agent_browser]\nprofile_mode = \"isolated\"\n\n[mcp_oauth]\n\n"
            "[auto_update]\nenabled = true\nchannel = \" beta \"\nauth_header = \"tok\"\n\n"
            "[chat]\nbusy_send_mode = \"queue\"\n\n[logging]\nlevel = \"debug\"\nmax_backups = 3\n");
  // Chat and logging differ from mcp_oauth: with nothing left to write, the section is dropped
  // together with its header.
  c.Chat = ChatConfig{" ", ""};
  c.Logging = LoggingConfig{};
  EXPECT_EQ(Encode(c).find("[chat]"), std::string::npos);
  EXPECT_EQ(Encode(c).find("[logging]"), std::string::npos);
}

TEST(EncodeAppConfigTOMLTest, Channels) {
  AppConfig c;
  // A channel holding only a space counts as blank and is left out. Channels itself is set, so the
  // [channels] header is written with nothing under it.
  c.Channels = ChannelsConfig{RawJSON(" "), {}, {}, {}, {}};
  EXPECT_EQ(Encode(c), std::string(kEmptyFile) + "\n[channels]\n");

  c.Channels->FiveG = RawJSON(R"({"a": {"b": 1}, "list": [{"x": 1}], "s": "v"})");
  // A string is a scalar and has to come directly under [channels], before a sub-table header, or
  // it would belong to that sub-table. The same holds one level down: list and s precede a,
  // against alphabetical order. The array of objects stays an inline array and does not turn into
  // [[channels.fiveg.list]].
  c.Channels->Weixin = RawJSON(R"("plain")");
  EXPECT_EQ(Encode(c).substr(kEmptyFile.size()),
            "\n[channels]\nweixin = \"plain\"\n\n[channels.fiveg]\nlist = [{ x = 1 }]\ns = \"v\"\n\n"
            "[channels.fiveg.a]\nb = 1\n");

  c.Channels->Feishu = RawJSON(R"({"a": null})");
  auto failed = EncodeAppConfigTOML(c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), ErrTOMLUnitValue()));
  c.Channels->Feishu = RawJSON("{not json");
  EXPECT_FALSE(EncodeAppConfigTOML(c).has_value());
}

// Appends n - 1 keys, so first counts as one: DottedKeys("k", 3) gives k.k.k. A first that has
// more keys itself, such as "channels.fiveg", needs n lowered by the extra ones.
std::string DottedKeys(std::string_view first, int n) {
  std::string out(first);
  for (int i = 1; i < n; ++i) out += ".k";
  return out;
}

// One nesting limit for the reader and the writer: a document that reads can be saved and
// read again, and a record that saves gives a file that reads.
TEST(EncodeAppConfigTOMLTest, NestingLimitIsTheReadersAndTheWriters) {
  // The two counts add up to the depth of the value: 300 + (kMaxTOMLDepth - 300) is just at the
  // limit. The second case has fixed counts, 301 + 300 = 601, so it does not move with
  // kMaxTOMLDepth and needs new numbers if the limit is raised that far.
  struct Case {
    std::string name;
    int header_keys;  // of the table header, "channels" included
    int dotted_keys;  // of the key under it
    bool reads;
  } cases[] = {
      {"channel value at the limit", 300, kMaxTOMLDepth - 300, true},
      {"channel value one past the limit", 301, 300, false},
      {"hook setting at the limit", 6, kMaxTOMLDepth - 6, true},
      {"hook setting one past the limit", 6, kMaxTOMLDepth - 5, false},
  };
  for (const auto& c : cases) {
    // The name picks the header, so a new case for hooks must have a name starting with "hook".
    const bool hook = c.name.starts_with("hook");
    // Turns header_keys into an argument for DottedKeys. "hooks.state.h.settings" has four keys,
    // so 6 - 3 = 3 adds two and gives six; "channels.fiveg" has two, so 300 - 1 = 299 adds 298 and
    // gives 300.
    const std::string header =
        hook ? DottedKeys("hooks.state.h.settings", c.header_keys - 3) : DottedKeys("channels.fiveg", c.header_keys - 1);
    const std::string doc = "[" + header + "]\n" + DottedKeys("k", c.dotted_keys) + " = 1\n";
    auto cfg = DecodeAppConfigTOML(doc);
    ASSERT_EQ(cfg.has_value(), c.reads) << c.name;
    if (!cfg) continue;
    auto written = EncodeAppConfigTOML(*cfg);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().Message();
    auto again = DecodeAppConfigTOML(*written);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_TRUE(*again == *cfg) << c.name;
  }

  // Channel settings set as JSON sit two levels down in the file.
  auto nested = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += "{\"a\":";
    json += "1";
    json += std::string(levels, '}');
    return json;
  };
  // As nested(2) is {"a":{"a":1}}, kMaxTOMLDepth - 2 levels plus channels and the channel's name
  // come to the limit exactly. One level more must fail in Encode, because the file it would write
  // could not be read again.
  for (auto [levels, writes] : {std::pair{kMaxTOMLDepth - 2, true}, std::pair{kMaxTOMLDepth - 1, false}}) {
    AppConfig c;
    c.Channels = ChannelsConfig{RawJSON(nested(levels)), {}, {}, {}, {}};
    auto written = EncodeAppConfigTOML(c);
    ASSERT_EQ(written.has_value(), writes) << levels;
    if (written) {
      EXPECT_TRUE(DecodeAppConfigTOML(*written).has_value()) << levels;
    }
  }
}

TEST(EncodeAppConfigTOMLTest, Hooks) {
  AppConfig c;
  HookStateConfig nested;
  // Only inner has a scalar in it, so one header names the whole path and outer gets none of its
  // own.
  nested.Settings["outer"] = boost::json::object{{"inner", boost::json::object{{"k", 1}}}};
  c.Hooks.State["nested"] = nested;
  // An entry with nothing set still needs its header, [hooks.state.bare]; without it the name
  // would be gone after a read.
  c.Hooks.State["bare"] = HookStateConfig{};
  HookStateConfig full{false, "h", {{"n", 2.5}}};
  c.Plugins.State["p.x"] = full;
  EXPECT_EQ(Encode(c).substr(kEmptyFile.size()),
            "\n[hooks.state.bare]\n\n[hooks.state.nested.settings.outer.inner]\nk = 1\n\n"
            "[plugins.state.\"p.x\"]\nenabled = false\ntrusted_hash = \"h\"\n\n"
            "[plugins.state.\"p.x\".settings]\nn = 2.5\n");
  EXPECT_EQ(Decode(Encode(c)), c);

  // A null can be put into a record in memory though no TOML document can produce one. Encode must
  // refuse it rather than drop the key.
  c.Hooks.State["bad"].Settings["v"] = nullptr;
  auto failed = EncodeAppConfigTOML(c);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), ErrTOMLUnitValue()));
}

// A record that sets every member, for the golden file.
AppConfig FullRecord() {
  // The record has to survive a read unchanged, so its values avoid what Encode normalises, such
  // as spaces around the chat mode. A new member set here changes full.toml as well.
  AppConfig c;
  c.Language = "de";
  c.SystemPrompt = "Be brief.\nReally.";
  c.SystemPromptExtra = "";
  c.SkillsRoot = "/home/u/skills";
  c.Providers.push_back(ProviderConfig{
      "main", ProviderType::kOpenAICompatible, "sk-\"x\"", "https://llm.example/v1",
      {ModelConfig{"big", "Big \xe2\x80\x94 model", true, 200000, 8192, {"vision", "tools"}},
       ModelConfig{"small", {}, false, {}, {}, {}}}});
  McpServerConfig http;
  http.TransportKind = McpTransportStreamableHTTP;
  http.URL = "https://mcp.example/mcp";
  http.BearerTokenEnvVar = "MCP_TOKEN";
  // Given as X-B, X-A but written sorted, X-A first. EnvHTTPHeaders on the next line is set but
  // empty, and a read must bring it back as set.
  http.HTTPHeaders = StringMap{{"X-B", "2"}, {"X-A", "1"}};
  http.EnvHTTPHeaders = StringMap{};
  http.OAuth = McpServerOAuthConfig{"client"};
  http.OAuthResource = "https://res";
  http.EnvironmentID = "remote";
  http.SupportsParallelToolCalls = true;
  http.ToolTimeoutSec = 0.25;
  http.DefaultToolsApprovalMode = "prompt";
  http.EnabledTools = std::vector<std::string>{"a", "b"};
  http.DisabledTools = std::vector<std::string>{};
  http.Tools["search"] = McpServerToolConfig{"auto"};
  http.Tools["write file"] = McpServerToolConfig{};
  c.McpServers["web"] = http;
  McpServerConfig stdio;
  stdio.Command = "npx";
  stdio.Args = {"-y", "server"};
  stdio.Cwd = "/tmp";
  // The key "A B" holds a space and so needs quotes. Its value is the ESC control character, which
  // TOML forbids in raw form, so it has to be written as an escape.
  stdio.Env = StringMap{{"Z", "z"}, {"A B", "\x1b"}};
  stdio.Enabled = false;
  c.McpServers["local"] = stdio;
  c.Defaults = DefaultSettings{"main", "big"};
  c.Compaction = CompactionSettings{false, "main", "small", 16000, 4000};
  // The JSON text is compact with sorted keys, the form that decoding gives, so the text read back
  // can equal it.
  c.Channels = ChannelsConfig{{}, RawJSON(R"({"allow":["+1"],"enabled":true})"), {}, {}, {}};
  HookStateConfig hook;
  hook.Enabled = true;
  hook.Settings["ratio"] = 0.5;
  hook.Settings["count"] = 3;
  hook.Settings["deep"] = boost::json::object{{"list", boost::json::array{1, "two"}}};
  c.Hooks.State["lint"] = hook;
  c.Plugins.State["fmt"] = HookStateConfig{std::nullopt, "abc123", {}};
  c.AgentBrowser = AgentBrowserSettings{BrowserProfileMode::kChromeProfile, "Profile 1"};
  c.McpOAuth = McpOAuthSettings{"https://meta"};
  c.AutoUpdate = AutoUpdateConfig{true, 120, "beta", "https://feed.example/molvek-headless/update", "Bearer t"};
  c.Chat = ChatConfig{"steer", "interrupt"};
  c.Logging = LoggingConfig{"debug", "/var/log/m.log", 20, 2};
  return c;
}

// Returns the expected text from the golden directory. With MOLVEK_UPDATE_GOLDEN set, whatever its
// value, got is written there first and then read back, so the comparison in that run says nothing
// about the layout and the changed files have to be looked at themselves.
std::string Golden(std::string_view name, const std::string& got) {
  const std::string path = std::string(MOLVEK_TESTDATA_DIR) + "/golden/" + std::string(name);
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    EXPECT_TRUE(base::WriteFile(path, got).has_value());
  }
  auto want = base::ReadFile(path, 1 << 20);
  EXPECT_TRUE(want.has_value()) << path;
  return want ? *want : "";
}

TEST(EncodeAppConfigTOMLTest, GoldenFiles) {
  const struct {
    std::string_view name;
    AppConfig record;
  } cases[] = {{"empty.toml", AppConfig{}}, {"full.toml", FullRecord()}};
  for (const auto& c : cases) {
    const std::string written = Encode(c.record);
    EXPECT_EQ(written, Golden(c.name, written)) << c.name;
    // Reading the file gives the record back, and writing that is byte-identical.
    const AppConfig read = Decode(written);
    EXPECT_EQ(read, c.record) << Dump(read) << "\n" << Dump(c.record);
    EXPECT_EQ(Encode(read), written) << c.name;
    EXPECT_EQ(Encode(c.record), written) << c.name;  // saving twice
  }
}

TEST(EncodeAppConfigTOMLTest, HandWrittenFileSettlesAfterOneSave) {
  auto text = base::ReadFile(std::string(MOLVEK_TESTDATA_DIR) + "/handwritten.toml", 1 << 20);
  ASSERT_TRUE(text.has_value());
  const AppConfig first = Decode(*text);
  const std::string saved = Encode(first);
  // The saved text is held against a golden file too, so a change in the layout shows up even if
  // it still reads back correctly.
  EXPECT_EQ(saved, Golden("handwritten.saved.toml", saved));
  // The first save drops comments and normalises (trimmed logging level); from then on the
  // file and the record stay fixed.
  const AppConfig second = Decode(saved);
  EXPECT_EQ(second.Logging->Level, "warn");
  EXPECT_EQ(Encode(second), saved);
  EXPECT_EQ(Decode(Encode(second)), second);
}

}  // namespace
}  // namespace molvek::config
