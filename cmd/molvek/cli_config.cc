// `molvek config`: the configuration file offline, through the store, printed as a method
// reply would be.
#include <boost/json.hpp>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_commands.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/config/operations.h"
#include "internal/config/store.h"
#include "internal/engine/engine.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kConfigUsage =
    "Usage: molvek config <load|save|import|merge|path|get-default|set-default> [options]\n";

// name is the word typed on the command line, method the name reported when stateless mode refuses
// the command, and usage the text for --help.
struct configSub {
  std::string_view name;
  std::string_view method;
  std::string_view usage;
};

// The rows decide which words are accepted. A new row also needs its own branch in runConfigCLI,
// because a name that matches none there runs the set-default code at the end, and one in
// parseConfigArgs if it takes more than --config-path.
constexpr configSub kConfigSubs[] = {
    {"load", "config.load", "Usage: molvek config load [--config-path <PATH>]\n"},
    {"path", "config.path", "Usage: molvek config path [--config-path <PATH>]\n"},
    {"save", "config.save", "Usage: molvek config save --file <FILE> [--config-path <PATH>]\n"},
    {"import", "config.import",
     "Usage: molvek config import --file <FILE> [--backup-suffix <SUFFIX>] [--config-path <PATH>]\n"},
    {"merge", "config.merge", "Usage: molvek config merge --patch-file <FILE> [--config-path <PATH>]\n"},
    {"get-default", "config.get-default", "Usage: molvek config get-default [--config-path <PATH>]\n"},
    {"set-default", "config.set-default",
     "Usage: molvek config set-default [--model <MODEL>] [--config-path <PATH>]\n"},
};

// Each subcommand passes only its own options to the parser, so one that belongs to another is not
// on its list. load, path and get-default share the last line.
base::Result<parsedCLIArgs> parseConfigArgs(std::string_view sub, const std::vector<std::string>& args) {
  if (sub == "save") return parseOrderIndependentFlags(args, {"file", "config-path"});
  if (sub == "import") return parseOrderIndependentFlags(args, {"file", "backup-suffix", "config-path"});
  if (sub == "merge") return parseOrderIndependentFlags(args, {"patch-file", "config-path"});
  if (sub == "set-default") return parseOrderIndependentFlags(args, {"model", "config-path"});
  return parseOrderIndependentFlags(args, {"config-path"});
}

std::string jsonString(std::string_view s) { return base::QuoteJSON(s); }

}  // namespace

std::optional<config::Store> configCLIStore(const runtimeLaunchConfig& cfg, std::string_view method,
                                            const parsedCLIArgs& parsed) {
  // Tested before the path, so an explicit --config-path is refused in stateless mode too.
  if (cfg.Mode == engine::kModeStateless) {
    writeStderr(base::Sprintf("error: unknown method: %s\n", method));
    return std::nullopt;
  }
  if (parsed.Has("config-path")) return config::Store(parsed.Get("config-path"));
  return config::StoreForDataDir(cfg.DataDir);
}

int finishConfigCLI(const base::Result<std::string>& result_json) {
  protocol::Response resp;
  if (!result_json) {
    resp.Error = protocol::ErrorBody{.Code = protocol::ErrInternal, .Message = result_json.error().Message()};
  } else {
    // The text is placed in the reply as it is, so callers must hand over valid JSON; a bare word
    // such as ok has to go through jsonString first.
    resp.Result = base::RawJSON(*result_json);
  }
  return printCLIResponse(resp);
}

int runConfigCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  // The preamble answers the calls that need no subcommand. Reading args.front() next relies on it
  // having dealt with an empty list.
  if (auto code = dataCommandPreamble(args, kConfigUsage)) return *code;
  const std::string& word = args.front();
  const configSub* sub = nullptr;
  for (const configSub& s : kConfigSubs) {
    if (s.name == word) sub = &s;
  }
  if (sub == nullptr) return unrecognizedSubcommand(word);
  auto parsed = parseConfigArgs(sub->name, std::vector<std::string>(args.begin() + 1, args.end()));
  // Turning a stray positional into a parse error sends it down the same path as a bad option,
  // ahead of help: `config load x --help` ends with status 2.
  if (parsed && !parsed->positionals.empty()) parsed = base::Unexpected("unexpected positional argument");
  if (!parsed) {
    writeStderr(base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeStdout(sub->usage);
    return 0;
  }

  std::optional<std::string> input;
  // The input file is read before the store is opened, so a missing option (status 2) or an
  // unreadable file (status 1) ends the command before the configuration is touched.
  if (sub->name == "save" || sub->name == "import" || sub->name == "merge") {
    const std::string_view opt = sub->name == "merge" ? "patch-file" : "file";
    if (!parsed->Has(opt)) {
      writeStderr(sub->name == "merge" ? "error: required option '--patch-file <FILE>' was not provided\n"
                                       : "error: required option '--file <FILE>' was not provided\n");
      return 2;
    }
    input = readJSONFileForCLI(parsed->Get(opt));
    if (!input) return 1;
  }
  auto store = configCLIStore(cfg, sub->method, *parsed);
  if (!store) return 1;

  const std::string_view name = sub->name;
  if (name == "load") {
    auto loaded = store->Load();
    if (!loaded) return finishConfigCLI(base::Unexpected(loaded.error()));
    return finishConfigCLI(loaded->MarshalJSON());
  }
  if (name == "path") return finishConfigCLI(jsonString(store->Path()));
  if (name == "save") {
    if (auto st = config::SaveConfigJSON(*store, *input); !st) return finishConfigCLI(base::Unexpected(st.error()));
    return finishConfigCLI(jsonString("ok"));
  }
  if (name == "import") {
    // Absent and empty are kept apart: without the option the import gets nullopt, with
    // `--backup-suffix=` an empty suffix. The view points into suffix_text, which must live until
    // the import returns.
    std::optional<std::string_view> suffix;
    std::string suffix_text = parsed->Get("backup-suffix");
    if (parsed->Has("backup-suffix")) suffix = suffix_text;
    config::ImportResult r = config::ImportConfigJSON(*store, *input, suffix);
    // Err is a status that tests true on success, so the negation is the failure case.
    if (!r.Err) return finishConfigCLI(base::Unexpected(r.Err.error()));
    // No backup was made, so the reply is an empty object and not one with an empty backup_path.
    if (r.CreatedBackup.empty()) return finishConfigCLI(std::string("{}"));
    return finishConfigCLI("{\"backup_path\":" + jsonString(r.CreatedBackup) + "}");
  }
  if (name == "merge") {
    auto merged = config::MergeConfigJSON(*store, *input);
    if (!merged) return finishConfigCLI(base::Unexpected(merged.error()));
    // A merge that was skipped, or that came back without a configuration, is still a success and
    // is reported as skipped.
    if (merged->Skipped || !merged->Merged) return finishConfigCLI(std::string("{\"skipped\":true}"));
    auto text = merged->Merged->MarshalJSON();
    if (!text) return finishConfigCLI(base::Unexpected(text.error()));
    return finishConfigCLI("{\"config\":" + *text + "}");
  }
  if (name == "get-default") {
    // A read: a missing file answers with the defaults it would be made with, and nothing
    // is made.
    auto loaded = store->LoadIfExists();
    if (!loaded) return finishConfigCLI(base::Unexpected(loaded.error()));
    return finishConfigCLI(base::ToJSON(loaded->Exists ? loaded->Config.Defaults : config::DefaultAppConfig().Defaults));
  }
  // set-default
  std::optional<std::string> model;
  // Without --model the store function receives nullopt, which it can tell from an empty model
  // name.
  if (parsed->Has("model")) model = parsed->Get("model");
  auto defaults = config::SetDefaultModel(*store, model);
  if (!defaults) return finishConfigCLI(base::Unexpected(defaults.error()));
  return finishConfigCLI(base::ToJSON(*defaults));
}

}  // namespace molvek::cli
