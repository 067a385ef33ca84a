// `molvek session`: one session method per subcommand, dispatched once on a short-lived engine.
#include <span>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_commands.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/format.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kSessionUsage =
    "Usage: molvek session <list|load|exists|delete|load-compaction|save-compaction|append|append-all|"
    "edit-message|delete-message|fork> [options]\n";

// One option of a subcommand, checked in table order.
struct sessionOpt {
  enum class Kind { kOptionalUint, kRequiredUint, kRequiredString, kFile } kind;
  std::string_view name;  // the option
  std::string_view key;   // the parameter
  std::string_view missing = {};  // the line of a missing required text option
};

using K = sessionOpt::Kind;

constexpr sessionOpt kLoadOpts[] = {{K::kOptionalUint, "offset", "offset"}, {K::kOptionalUint, "limit", "limit"}};
constexpr sessionOpt kSaveCompactionOpts[] = {
    {K::kRequiredString, "summary", "summary", "error: required option '--summary <SUMMARY>' was not provided\n"},
    {K::kRequiredUint, "covered-message-count", "covered_message_count"},
    {K::kRequiredUint, "schema-version", "schema_version"},
    {K::kRequiredString, "compaction-id", "compaction_id",
     "error: required option '--compaction-id <ID>' was not provided\n"},
    {K::kRequiredString, "covered-through-record-id", "covered_through_record_id",
     "error: required option '--covered-through-record-id <RID>' was not provided\n"},
    {K::kRequiredString, "covered-record-ids-hash", "covered_record_ids_hash",
     "error: required option '--covered-record-ids-hash <HASH>' was not provided\n"},
};
constexpr sessionOpt kAppendOpts[] = {{K::kFile, "file", "message"}};
constexpr sessionOpt kAppendAllOpts[] = {{K::kFile, "file", "messages"}};
constexpr sessionOpt kEditOpts[] = {{K::kRequiredUint, "index", "index"}, {K::kFile, "file", "message"}};
constexpr sessionOpt kDeleteMessageOpts[] = {{K::kRequiredUint, "index", "index"}};
constexpr sessionOpt kForkOpts[] = {{K::kRequiredUint, "from-index", "from_index"}};

struct sessionSub {
  std::string_view name;
  std::span<const sessionOpt> opts;
  std::string_view usage;
};

const sessionSub kSessionSubs[] = {
    {"load", kLoadOpts,
     "Usage: molvek session load <SESSION_ID> [--offset <OFFSET>] [--limit <LIMIT>] [--sessions-dir <DIR>]\n"},
    {"exists", {}, "Usage: molvek session exists <SESSION_ID> [--sessions-dir <DIR>]\n"},
    {"delete", {}, "Usage: molvek session delete <SESSION_ID> [--sessions-dir <DIR>]\n"},
    {"load-compaction", {}, "Usage: molvek session load-compaction <SESSION_ID> [--sessions-dir <DIR>]\n"},
    {"save-compaction", kSaveCompactionOpts,
     "Usage: molvek session save-compaction <SESSION_ID> --summary <SUMMARY> --covered-message-count <N> "
     "--schema-version <VER> --compaction-id <ID> --covered-through-record-id <RID> --covered-record-ids-hash "
     "<HASH> [--sessions-dir <DIR>]\n"},
    {"append", kAppendOpts, "Usage: molvek session append <SESSION_ID> --file <FILE> [--sessions-dir <DIR>]\n"},
    {"append-all", kAppendAllOpts,
     "Usage: molvek session append-all <SESSION_ID> --file <FILE> [--sessions-dir <DIR>]\n"},
    {"edit-message", kEditOpts,
     "Usage: molvek session edit-message <SESSION_ID> --index <INDEX> --file <FILE> [--sessions-dir <DIR>]\n"},
    {"delete-message", kDeleteMessageOpts,
     "Usage: molvek session delete-message <SESSION_ID> --index <INDEX> [--sessions-dir <DIR>]\n"},
    {"fork", kForkOpts, "Usage: molvek session fork <SESSION_ID> --from-index <INDEX> [--sessions-dir <DIR>]\n"},
};

constexpr std::string_view kListUsage =
    "Usage: molvek session list [--page <PAGE>] [--per-page <PER_PAGE>] [--sessions-dir <DIR>]\n";

base::Result<parsedCLIArgs> parseWith(std::span<const sessionOpt> opts, const std::vector<std::string>& args) {
  // At most the six options of save-compaction and the sessions folder.
  std::string_view names[8] = {"sessions-dir"};
  std::size_t n = 1;
  for (const sessionOpt& o : opts) names[n++] = o.name;
  return parseOrderIndependentFlags(args, std::span<const std::string_view>(names, n));
}

void addSessionsDir(cliParams& params, const parsedCLIArgs& parsed) {
  if (parsed.Has("sessions-dir")) params["sessions_dir"] = cliParam{.text = parsed.Get("sessions-dir")};
}

int runSessionList(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  auto parsed = parseOrderIndependentFlags(args, {"page", "per-page", "sessions-dir"});
  if (parsed && !parsed->positionals.empty()) parsed = base::Unexpected("unexpected positional argument");
  if (!parsed) {
    writeStderr(base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeStdout(kListUsage);
    return 0;
  }
  cliParams params;
  if (!setOptionalUintFlag(params, parsed->flags, "page", "page")) return 2;
  if (!setOptionalUintFlag(params, parsed->flags, "per-page", "per_page")) return 2;
  addSessionsDir(params, *parsed);
  return runNativeCLI(cfg, "session.list", encodeCLIParams(params));
}

int runSessionSub(const runtimeLaunchConfig& cfg, const sessionSub& sub, const std::vector<std::string>& args) {
  auto parsed = parseWith(sub.opts, args);
  if (!parsed) {
    writeStderr(base::Sprintf("error: %v\n", parsed.error()));
    return 2;
  }
  if (parsed->help) {
    writeStdout(sub.usage);
    return 0;
  }
  auto id = requireSinglePositional(parsed->positionals, "<SESSION_ID>");
  if (!id) return 2;
  cliParams params;
  params["session_id"] = cliParam{.text = *id};
  for (const sessionOpt& o : sub.opts) {
    switch (o.kind) {
      case K::kOptionalUint:
        if (!setOptionalUintFlag(params, parsed->flags, o.name, o.key)) return 2;
        break;
      case K::kRequiredUint: {
        auto v = requireUintFlag(parsed->flags, o.name);
        if (!v) return 2;
        params[std::string(o.key)] = cliParam{.kind = cliParam::Kind::kUint, .u = *v};
        break;
      }
      case K::kRequiredString:
        if (!parsed->Has(o.name)) {
          writeStderr(o.missing);
          return 2;
        }
        params[std::string(o.key)] = cliParam{.text = parsed->Get(o.name)};
        break;
      case K::kFile: {
        if (!parsed->Has(o.name)) {
          writeStderr("error: required option '--file <FILE>' was not provided\n");
          return 2;
        }
        auto json = readJSONFileForCLI(parsed->Get(o.name));
        if (!json) return 1;
        params[std::string(o.key)] = cliParam{.kind = cliParam::Kind::kRaw, .text = std::move(*json)};
        break;
      }
    }
  }
  addSessionsDir(params, *parsed);
  // Reading, deleting, editing or forking a session that is not there is a failure, not an
  // empty success (a fork of nothing would make an empty session).
  const bool must_exist = sub.name == "load" || sub.name == "delete" || sub.name == "fork" ||
                          sub.name == "edit-message" || sub.name == "delete-message";
  return runNativeCLI(cfg, "session." + std::string(sub.name), encodeCLIParams(params),
                      must_exist ? std::string_view(*id) : std::string_view());
}

}  // namespace

int runSessionCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  if (auto code = dataCommandPreamble(args, kSessionUsage)) return *code;
  const std::string& word = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "list") return runSessionList(cfg, rest);
  for (const sessionSub& sub : kSessionSubs) {
    if (sub.name == word) return runSessionSub(cfg, sub, rest);
  }
  return unrecognizedSubcommand(word);
}

}  // namespace molvek::cli
