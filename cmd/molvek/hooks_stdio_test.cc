// The hook and plugin methods through a real molvek stdio child; the configuration file they
// change is read back with Python's tomllib.
#include <gtest/gtest.h>

#include <string>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {
namespace {

std::string Call(Child& c, std::string_view method, std::string_view params) {
  static int n = 0;
  const std::string id = "h" + std::to_string(++n);
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    const std::string prefix = R"({"id":")" + id + R"(",)";
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
  }
  return "<eof>";
}

std::string Tomllib(const std::string& path, std::string_view table) {
  base::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import sys, json, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')).get(sys.argv[2]), "
            "sort_keys=True))",
            path, std::string(table)};
  auto run = base::RunCommand(base::Background(), o, 1 << 16);
  return run ? run->out + run->err : "";
}

TEST(HooksStdio, ListTrustAndEnableThroughTheConfigurationFile) {
  testutil::TempDir data;
  data.WriteFile("hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo done"}]}]}})");
  data.WriteFile("project/.wembra/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"x","timeout_sec":"slow"}]}]}})");
  const std::string cfg = data.Join("config.toml");
  const std::string key = data.Join("hooks.json") + ":stop:0:0";
  const std::string hash = "754b0a583d9e4385bc2d57f313acfa76e94ef833e7323b3d4f414c42ba973f86";
  Child c({"--data-dir", data.Path(), "stdio"});
  auto params = [&](std::string rest) { return R"({"config_path":)" + base::QuoteJSON(cfg) + rest + "}"; };
  auto listed = [&](std::string_view enabled, std::string_view trust) {
    return R"({"result":{"hooks":[{"key":)" + base::QuoteJSON(key) +
           R"(,"event_name":"Stop","handler_type":"command","command":"echo done","async":false,"source_path":)" +
           base::QuoteJSON(data.Join("hooks.json")) + R"(,"source":"user","display_order":0,"enabled":)" +
           std::string(enabled) + R"(,"current_hash":")" + hash + R"(","trust_status":")" + std::string(trust) +
           R"(","requires_trust":true}],"warnings":[],"errors":[)" +
           base::QuoteJSON("failed to parse hooks config " + data.Join("project/.wembra/hooks.json") +
                           ": invalid type: string \"slow\", expected u64") +
           R"(],"user_hooks_path":)" + base::QuoteJSON(data.Join("hooks.json")) + R"(,"project_hooks_path":)" +
           base::QuoteJSON(data.Join("project/.wembra/hooks.json")) + "}}";
  };
  const std::string list_params = params(R"(,"cwd":)" + base::QuoteJSON(data.Join("project")));
  EXPECT_EQ(Call(c, "hooks.list", list_params), listed("true", "untrusted"));
  EXPECT_EQ(Call(c, "hooks.trust", params(R"(,"key":)" + base::QuoteJSON(key) + R"(,"current_hash":")" + hash + "\"")),
            R"({"result":{"key":)" + base::QuoteJSON(key) + R"(,"ok":true,"trusted_hash":")" + hash + R"("}})");
  EXPECT_EQ(Call(c, "hooks.set-enabled", params(R"(,"key":)" + base::QuoteJSON(key) + R"(,"enabled":false)")),
            R"({"result":{"enabled":false,"key":)" + base::QuoteJSON(key) + R"(,"ok":true}})");
  EXPECT_EQ(Call(c, "hooks.list", list_params), listed("false", "trusted"));
  EXPECT_EQ(Tomllib(cfg, "hooks"), R"({"state": {)" + base::QuoteJSON(key) + R"(: {"enabled": false, "trusted_hash": ")" +
                                       hash + R"("}}})" + "\n");
  // A changed command no longer matches the trusted hash.
  data.WriteFile("hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo other"}]}]}})");
  EXPECT_NE(Call(c, "hooks.list", params("")).find(R"("trust_status":"modified")"), std::string::npos);

  // Plugin state goes through the same file.
  EXPECT_EQ(Call(c, "plugins.set-setting", params(R"(,"name":"notification","source":"builtin","setting":"sound","value":false)")),
            R"({"result":{"name":"notification","ok":true,"setting":"sound","value":false}})");
  EXPECT_EQ(Call(c, "plugins.set-enabled", params(R"(,"name":"permission-advice","source":"builtin","enabled":false)")),
            R"({"error":{"code":-2,"message":"always-on builtin plugin cannot be disabled"}})");
  EXPECT_EQ(Tomllib(cfg, "plugins"), R"({"state": {"builtin:notification": {"settings": {"sound": false}}}})" "\n");
  // A file outside the data folders is neither read nor written.
  testutil::TempDir elsewhere;
  const std::string outside = elsewhere.WriteFile("config.toml", "# mine\n");
  EXPECT_EQ(Call(c, "hooks.set-enabled", R"({"config_path":)" + base::QuoteJSON(outside) + R"(,"key":"k","enabled":true})"),
            R"({"error":{"code":-2,"message":"config_path is outside the known data folders: )" + outside + R"("}})");
  EXPECT_EQ(elsewhere.ReadFile("config.toml"), "# mine\n");
}

}  // namespace
}  // namespace molvek::cli
