#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

// A configuration file outside the data folders is neither written nor read for hooks.
TEST(HookMethodsTest, ConfigPathStaysInTheDataFolders) {
  testutil::TempDir data, elsewhere;
  auto e = New({.DataDir = data.Path()});
  const std::string outside = elsewhere.WriteFile("config.toml", "# mine\n");
  const std::string inside = data.Join("config.toml");
  auto call = [&](std::string method, const std::string& path, std::string rest = "") {
    const std::string params = base::Sprintf(R"({"config_path":%s%s})", base::QuoteJSON(path), rest);
    return Line(e->Dispatch(base::Background(), Req("x", std::move(method), params), nullptr).Response);
  };
  for (const char* method : {"hooks.set-enabled", "hooks.list", "plugins.list", "plugins.trust", "plugins.other"}) {
    EXPECT_EQ(call(method, outside, R"(,"key":"k","enabled":true)"),
              base::Sprintf(R"({"id":"x","error":{"code":-2,"message":"config_path is outside the known data folders: %s"}})",
                            outside))
        << method;
  }
  EXPECT_EQ(call("hooks.set-enabled", "relative.toml", R"(,"key":"k","enabled":true)"),
            R"({"id":"x","error":{"code":-2,"message":"config_path is outside the known data folders: relative.toml"}})");
  EXPECT_EQ(elsewhere.ReadFile("config.toml"), "# mine\n");
  EXPECT_EQ(call("hooks.set-enabled", inside, R"(,"key":"k","enabled":true)"),
            R"({"id":"x","result":{"enabled":true,"key":"k","ok":true}})");
  EXPECT_NE(data.ReadFile("config.toml").find("enabled = true"), std::string::npos);
}

}  // namespace
}  // namespace molvek::engine
