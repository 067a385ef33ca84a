/*
 * Sends hook and plugin requests through Engine::Dispatch and mostly compares whole response
 * lines, so the wording and key order of the answers are pinned too. The tests take the cases of
 * config_path in turn: outside the data folders, inside them but not a regular file, and not
 * named. Each test builds its own engine over a fresh temporary data folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/hooks/methods.h"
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
  // rest is spliced in after the path as raw JSON text, so it must be empty or begin with a comma.
  auto call = [&](std::string method, const std::string& path, std::string rest = "") {
    const std::string params = base::Sprintf(R"({"config_path":%s%s})", base::QuoteJSON(path), rest);
    return Line(e->Dispatch(base::Background(), Req("x", std::move(method), params), nullptr).Response);
  };
  // The path is judged before the method's own handling, so these methods all give one refusal,
  // whether or not they use key and enabled.
  for (const char* method : {"hooks.set-enabled", "hooks.list", "plugins.list", "plugins.trust", "plugins.other"}) {
    EXPECT_EQ(call(method, outside, R"(,"key":"k","enabled":true)"),
              base::Sprintf(R"({"id":"x","error":{"code":-2,"message":"config_path is outside the known data folders: %s"}})",
                            outside))
        << method;
  }
  EXPECT_EQ(call("hooks.set-enabled", "relative.toml", R"(,"key":"k","enabled":true)"),
            R"({"id":"x","error":{"code":-2,"message":"config_path is outside the known data folders: relative.toml"}})");
  EXPECT_EQ(elsewhere.ReadFile("config.toml"), "# mine\n");
  // The file has to exist before it is named, since a missing one is refused even inside the data
  // folder. An empty file is enough.
  data.WriteFile("config.toml", "");
  EXPECT_EQ(call("hooks.set-enabled", inside, R"(,"key":"k","enabled":true)"),
            R"({"id":"x","result":{"enabled":true,"key":"k","ok":true}})");
  EXPECT_NE(data.ReadFile("config.toml").find("enabled = true"), std::string::npos);
}

// A named configuration file must be an existing regular file: a FIFO answers at once instead
// of holding the call, and a missing file is not made from the template.
TEST(HookMethodsTest, NamedConfigPathIsAnExistingRegularFile) {
  testutil::TempDir data;
  auto e = New({.DataDir = data.Path()});
  const std::string fifo = data.Join("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = data.Join("missing.toml");
  std::vector<std::string> methods(hooks::Methods.begin(), hooks::Methods.end());
  // run-action is registered apart from hooks::Methods but makes the same path check, so it is
  // added by hand.
  methods.push_back("plugins.run-action");
  for (const std::string& method : methods) {
    // Both paths lie in the data folder, so they pass the folder check and fail at the opening.
    // Nobody writes to the FIFO, so an open that waited for a writer would hang the test here.
    for (const std::string& path : {fifo, missing}) {
      const std::string params =
          base::Sprintf(R"({"config_path":%s,"key":"k","enabled":true,"name":"p"})", base::QuoteJSON(path));
      EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("x", method, params), nullptr).Response),
                base::Sprintf(R"({"id":"x","error":{"code":-2,"message":"config_path %s is not an existing regular file"}})",
                              path))
          << method << " " << path;
    }
  }
  EXPECT_FALSE(base::Stat(missing));
}

// Without a named file the methods read and write the engine's own configuration file, the one
// its runs and the hook routes use.
TEST(HookMethodsTest, DefaultIsTheDataFolderConfigFile) {
  testutil::TempDir data;
  auto e = New({.DataDir = data.Path()});
  auto call = [&](std::string method, std::string params) {
    return Line(e->Dispatch(base::Background(), Req("x", std::move(method), std::move(params)), nullptr).Response);
  };
  EXPECT_EQ(call("hooks.set-enabled", R"({"key":"k","enabled":true})"),
            R"({"id":"x","result":{"enabled":true,"key":"k","ok":true}})");
  EXPECT_NE(data.ReadFile("config.toml").find("enabled = true"), std::string::npos);
  // Sent without params: for a name ending in .list an empty object is made and the default path
  // set in it, so hooks.json is looked for beside the data folder's config.toml.
  EXPECT_NE(call("hooks.list", "").find(base::QuoteJSON(data.Join("hooks.json"))), std::string::npos);
  EXPECT_NE(call("plugins.list", "{}").find(base::QuoteJSON(data.Join("plugins"))), std::string::npos);
  // This name does not end in .list, so absent params stay absent and the method refuses them.
  EXPECT_EQ(call("hooks.trust", ""), R"({"id":"x","error":{"code":-2,"message":"missing params"}})");
}

}  // namespace
}  // namespace molvek::engine
