/*
 * Checks the choice of config path and the conversion of one installed plugin to a bundle, with
 * all input built in memory.
 */
#include "internal/assembly/plugin_installed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace molvek::assembly {
namespace {

TEST(InstalledPlugins, ConfigPath) {
  const struct {
    std::string_view path, data_dir;
    std::optional<std::string> want;
  } cases[] = {
      {"", "", std::nullopt},
      {"   ", "  ", std::nullopt},
      {" /c/config.toml ", "/d", "/c/config.toml"},
      {"", " /d ", "/d/config.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveInstalledPluginsConfigPath(c.path, c.data_dir), c.want) << c.path;
}

TEST(InstalledPlugins, Conversion) {
  hooks::InstalledPluginSpec p;
  p.Name = "fmt";
  p.Version = "1.0";
  p.Path = "/plugins/fmt";
  p.Prompt = "Format.";
  p.Skills = {{.Name = "s", .Content = "body"}};
  p.Secrets = {{.Name = "TOKEN", .Required = true, .Env = "FMT_TOKEN"}};
  // Builds a Stop hook that varies in handler type and command, the two fields that decide whether
  // it is kept.
  auto hook = [](std::string type, std::optional<std::string> command) {
    hooks::HookMetadata h;
    h.Key = "k-" + type;
    h.EventName = *hooks::eventByName("Stop");
    h.HandlerType = std::move(type);
    h.Command = std::move(command);
    h.SourcePath = "/plugins/fmt/hooks.json";
    return h;
  };
  // One usable hook and three to be skipped: a blank command, a type other than command, and no
  // command at all.
  p.Hooks = {hook("command", "make fmt"), hook("command", "  "), hook("prompt", "x"), hook("command", std::nullopt)};
  // 2^64-1 does not fit the signed target, so the JSON below must show the cap, 2^63-1.
  p.Hooks[0].TimeoutSec = std::numeric_limits<std::uint64_t>::max();
  p.Hooks[0].OnError = " stop ";
  p.Hooks[0].Matcher = "bash";
  PluginBundle b = installedPluginToBundle(p);
  EXPECT_EQ(b.Enabled, std::optional<bool>(true));
  EXPECT_EQ(b.SourceDir, "/plugins/fmt");
  EXPECT_EQ(b.Secrets[0].Env, "FMT_TOKEN");
  ASSERT_EQ(b.Hooks.size(), 1u);
  // The JSON has no entry for the source path, which is why that field gets its own check.
  EXPECT_EQ(base::ToJSON(b.Hooks[0]).value_or(""),
            R"({"key":"k-command","event_name":"Stop","matcher":"bash","command":"make fmt","timeout_sec":9223372036854775807,"on_error":"stop"})");
  EXPECT_EQ(b.Hooks[0].SourcePath, "/plugins/fmt/hooks.json");
}

}  // namespace
}  // namespace molvek::assembly
