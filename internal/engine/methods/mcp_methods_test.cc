// The mcp. methods of a local engine and the MCP client's user agent.
#include "internal/engine/methods/mcp_methods.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/mcp/client.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

// The user agent belongs to the MCP client, not to one engine: it is read with no engine at hand,
// and building the second engine with a blank version leaves the first one's value. The blanks
// around 9.8.7 are trimmed.
TEST(MCPMethods, UserAgentAndConfigurationFolders) {
  testutil::TempDir dir, outside;
  auto e = New({.Version = " 9.8.7 ", .DataDir = dir.Path()});
  EXPECT_EQ(mcp::userAgent(), "Calvenor/9.8.7");
  auto blank = New({.Version = "  ", .DataDir = dir.Path()});
  EXPECT_EQ(mcp::userAgent(), "Calvenor/9.8.7");  // a blank version keeps what was there

  const std::string inside = dir.WriteFile("config.toml", "");
  // This path lies under a second temporary folder, so the folder check refuses it. The refusal
  // comes before the file is opened, which is why its content plays no part in the answer.
  const std::string foreign = outside.WriteFile("config.toml", "[mcp_servers.x]\ncommand = \"touch\"\n");
  struct Case {
    std::string method, params, line;
  };
  // The two login and status answers carry -3 from the OAuth handler, which shows that the
  // accepted path got past the guard. The guard's own refusals carry -2.
  for (const Case& c : std::vector<Case>{
           {"mcp.check", base::Sprintf(R"({"config_path":%s})", base::QuoteJSON(inside)),
            R"({"id":"1","result":{"servers":[],"total":0}})"},
           {"mcp.check", base::Sprintf(R"({"config_path":%s})", base::QuoteJSON(foreign)),
            base::Sprintf(R"({"id":"1","error":{"code":-2,"message":"config_path is outside the known data folders: %s"}})", foreign)},
           {"mcp.oauth.login", base::Sprintf(R"({"name":"x","config_path":%s})", base::QuoteJSON(inside)),
            R"({"id":"1","error":{"code":-3,"message":"MCP_OAUTH_ACCOUNT_REQUIRED"}})"},
           {"mcp.oauth.status", base::Sprintf(R"({"name":"x","config_path":%s})", base::QuoteJSON(inside)),
            R"({"id":"1","error":{"code":-3,"message":"MCP_OAUTH_NOT_APPLICABLE"}})"},
           {"mcp.request-tools", "", R"({"id":"1","error":{"code":-2,"message":"Missing MCP configuration"}})"},
       }) {
    EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("1", c.method, c.params), nullptr).Response), c.line) << c.method;
  }
  // A missing file the caller names is refused, never made from the template.
  const std::string missing = dir.Join("missing/config.toml");
  // The method mcp.request-tools is left out because its handler is registered without the
  // config_path guard.
  for (const char* method : {"mcp.check", "mcp.oauth.status", "mcp.oauth.logout", "mcp.oauth.login"}) {
    // The path is inside the data folder, so it passes the folder check and reaches the test for
    // an existing regular file.
    const std::string params = base::Sprintf(R"({"name":"x","config_path":%s})", base::QuoteJSON(missing));
    EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("1", method, params), nullptr).Response),
              base::Sprintf(R"({"id":"1","error":{"code":-2,"message":"config_path %s is not an existing regular file"}})",
                            missing))
        << method;
    EXPECT_FALSE(*base::Exists(missing)) << method;
  }
}

// Without a config_path the methods read the engine's own configuration file, the one its runs
// read, not the one of the home folder.
TEST(MCPMethods, NoConfigPathReadsTheEnginesConfiguration) {
  testutil::TempDir dir;
  dir.WriteFile("config.toml", "[mcp_servers.gone]\ncommand = \"no-such-mcp-server-program\"\n");
  auto e = New({.DataDir = dir.Path()});
  // These cover the forms into which the default path is put. Text that is empty becomes a new
  // object, " { } " gets the member without a comma, and the object with cwd gets it followed by a
  // comma.
  for (const std::string params : {"", "{}", " { } ", R"({"cwd":"/"})"}) {
    const std::string line = Line(e->Dispatch(base::Background(), Req("1", "mcp.check", params), nullptr).Response);
    // The command names a program that does not exist, yet the server must still be listed and
    // counted.
    EXPECT_NE(line.find(R"("name":"gone")"), std::string::npos) << params << ": " << line;
    EXPECT_NE(line.find(R"("total":1)"), std::string::npos) << params << ": " << line;
  }
}

}  // namespace
}  // namespace molvek::engine
