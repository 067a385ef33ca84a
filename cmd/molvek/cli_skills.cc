// `molvek skills`: lists the skills the program can find and shows one, through the engine's
// skills.discover and skills.get; a read, so in local mode the methods run without an engine,
// which would make a missing data folder.
#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_commands.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/skills/discovery.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kSkillsUsage = "Usage: molvek skills <discover|get> [options]\n";
constexpr std::string_view kDiscoverUsage = "Usage: molvek skills discover [--user-dir <DIR>] [--project-dir <DIR>]\n";
constexpr std::string_view kGetUsage = "Usage: molvek skills get <NAME> [--user-dir <DIR>] [--project-dir <DIR>]\n";

// The folder options as method parameters; a key only for an option given.
cliParams folderParams(const parsedCLIArgs& parsed) {
  cliParams params;
  if (parsed.Has("user-dir")) params["user_dir"] = cliParam{.text = parsed.Get("user-dir")};
  if (parsed.Has("project-dir")) params["project_dir"] = cliParam{.text = parsed.Get("project-dir")};
  return params;
}

int runSkillsSub(const runtimeLaunchConfig& cfg, bool get, const std::vector<std::string>& args) {
  auto parsed = parseOrderIndependentFlags(args, {"user-dir", "project-dir"});
  if (parsed && !get && !parsed->positionals.empty()) parsed = base::Unexpected("unexpected positional argument");
  if (!parsed) {
    writeStderr(base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeStdout(get ? kGetUsage : kDiscoverUsage);
    return 0;
  }
  cliParams params = folderParams(*parsed);
  if (get) {
    // Two names are as wrong as none.
    if (parsed->positionals.size() != 1) {
      writeStderr("error: required argument '<NAME>' was not provided\n");
      return 2;
    }
    params["name"] = cliParam{.text = parsed->positionals.front()};
  }
  const std::string_view method = get ? "skills.get" : "skills.discover";
  if (cfg.Mode != engine::kModeLocal) return runNativeCLI(cfg, method, encodeCLIParams(params));
  const skills::Handler handler(cfg.DataDir);
  const protocol::Request req{.ID = std::nullopt, .Method = std::string(method), .Params = base::RawJSON(encodeCLIParams(params))};
  return printCLIResponse(get ? handler.HandleGet(base::Background(), req) : handler.HandleDiscover(base::Background(), req));
}

}  // namespace

int runSkillsCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  if (auto code = dataCommandPreamble(args, kSkillsUsage)) return *code;
  const std::string& word = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "discover" || word == "get") return runSkillsSub(cfg, word == "get", rest);
  return unrecognizedSubcommand(word);
}

}  // namespace molvek::cli
