/*
 * Carries out one migration step, chosen by the first argument. runMigrateCLI checks that word,
 * parses the flags, reads the whole request, decodes it into the struct for the step and calls the
 * migration or session code. Results leave through printResult and errors through failed, which
 * also choose the exit status. The request structs get their JSON keys from the JsonFields
 * specialisations, which sit outside the cli namespace and ahead of the decoding calls that need
 * them.
 */
#include "cmd/molvek/cli_migrate.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/migration/pipeline.h"
#include "internal/migration/user_data.h"
#include "internal/session/migrate_child_tasks.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kMigrateUsage =
    "usage: molvek migrate <run|force-unify-gorvane|user-data-dir|child-task-history|child-task-history-read> "
    "[--input-file <path>]\n";
// A request is a few paths and settings; anything far larger is not one.
constexpr std::size_t kMaxMigrateInputBytes = std::size_t{64} << 20;

// One table serves every subcommand, so a flag added here is accepted by all of them.
constexpr std::array<FlagSpec, 1> kMigrateFlags = {
    FlagSpec{"input-file", false, "path to JSON input payload (or read stdin if omitted)"}};

// A request may leave out fallbackModel, which then stays empty, and may carry keys that are not
// listed, such as fromVersion.
struct forceUnifyRequest {
  std::string configDir;
  std::string fallbackModel;
};
// Decoding accepts any text as the action. The check against the known names comes later, in
// runMigrateCLI.
struct userDataDirRequest {
  std::string action;
  std::string appDataPath;
  std::string userDataDir;
};
struct childTaskHistoryRequest {
  std::string homeDir;
  std::vector<std::string> sessionsDirs;
  std::vector<std::string> extraLegacyDirs;
};
struct childTaskHistoryReadRequest {
  std::string historyFile;
};

}  // namespace
}  // namespace molvek::cli

using molvek::base::JsonField;

// A specialisation has to be declared in a namespace that encloses the template, so these stand
// between the two cli blocks. A new request field needs an entry here as well as in its struct, or
// its JSON key is not read into it.
template <>
struct molvek::base::JsonFields<molvek::cli::forceUnifyRequest> {
  using T = molvek::cli::forceUnifyRequest;
  static constexpr std::string_view kName = "forceUnifyRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("configDir", &T::configDir), JsonField("fallbackModel", &T::fallbackModel));
};
template <>
struct molvek::base::JsonFields<molvek::cli::userDataDirRequest> {
  using T = molvek::cli::userDataDirRequest;
  static constexpr std::string_view kName = "userDataDirRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("action", &T::action),
                                                  JsonField("appDataPath", &T::appDataPath),
                                                  JsonField("userDataDir", &T::userDataDir));
};
template <>
struct molvek::base::JsonFields<molvek::cli::childTaskHistoryRequest> {
  using T = molvek::cli::childTaskHistoryRequest;
  static constexpr std::string_view kName = "childTaskHistoryRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("homeDir", &T::homeDir), JsonField("sessionsDirs", &T::sessionsDirs),
                      JsonField("extraLegacyDirs", &T::extraLegacyDirs));
};
template <>
struct molvek::base::JsonFields<molvek::cli::childTaskHistoryReadRequest> {
  using T = molvek::cli::childTaskHistoryReadRequest;
  static constexpr std::string_view kName = "childTaskHistoryReadRequest";
  static constexpr auto kFields = std::make_tuple(JsonField("historyFile", &T::historyFile));
};

namespace molvek::cli {
namespace {

// An empty result means the message has already been written, so callers just return 2. Empty
// input ends here too, as "unexpected end of JSON input".
template <class T>
std::optional<T> decodeRequest(std::string_view input) {
  auto req = base::FromJSON<T>(input);
  if (!req) {
    writeStderr(base::Sprintf("invalid json: %v\n", req.error()));
    return std::nullopt;
  }
  return std::move(*req);
}

// The value is encoded completely before anything is written, so a failed encoding leaves standard
// output empty and gives status 1.
template <class T>
int printResult(const T& value) {
  auto out = base::ToJSON(value);
  if (!out) {
    writeStderr(base::Sprintf("encode output: %v\n", out.error()));
    return 1;
  }
  writeStdout(*out + "\n");
  return 0;
}

// A configuration that cannot be parsed gets a bare marker line and status 3, so a calling program
// can tell it from other failures without reading the message.
int failed(const base::Error& err) {
  if (base::Is(err, migration::ErrConfigParseFailed())) {
    writeStderr("MIGRATION_CONFIG_PARSE_FAILED\n");
    return 3;
  }
  writeStderr(base::Sprintf("migration failed: %v\n", err));
  return 1;
}

}  // namespace

int runMigrateCLI(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeStderr(kMigrateUsage);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h" || sub == "help") {
    writeStdout(kMigrateUsage);
    return 0;
  }
  // A wrong word is answered before standard input is read, so it never waits on a terminal.
  constexpr std::string_view kSubcommands[] = {"run", "force-unify-gorvane", "user-data-dir", "child-task-history",
                                               "child-task-history-read"};
  // Every word with a branch below must also be in this list, or it is refused here and its branch
  // is not reached.
  if (std::find(std::begin(kSubcommands), std::end(kSubcommands), sub) == std::end(kSubcommands)) {
    writeStderr(base::Sprintf("unknown migrate subcommand: %s\n", sub));
    return 2;
  }
  ParsedFlags flags;
  // A returned code means the command is finished: 0 after -h, 2 for an unknown flag. No code
  // means the flags are filled in and the run goes on.
  if (auto code = ParseFlags("migrate " + sub, kMigrateFlags, std::vector<std::string>(args.begin() + 1, args.end()), flags)) {
    return *code;
  }
  // A path of spaces alone becomes empty and counts as omitted, so the request is then read from
  // standard input.
  const std::string input_file(base::TrimSpace(flags.Get("input-file")));
  // Both sources get the same limit of 64 << 20, which is 67108864 bytes.
  auto input = input_file.empty() ? ReadStdinUpTo(kMaxMigrateInputBytes, "input") : base::ReadFile(input_file, kMaxMigrateInputBytes);
  if (!input) {
    writeStderr(base::Sprintf("read input: %v\n", input.error()));
    return 1;
  }
  migration::Service svc;
  if (sub == "run") {
    auto req = decodeRequest<migration::RunDesktopMigrationRequest>(*input);
    if (!req) return 2;
    auto res = migration::RunDesktopMigration(svc, *req);
    return res ? printResult(*res) : failed(res.error());
  }
  if (sub == "force-unify-gorvane") {
    auto req = decodeRequest<forceUnifyRequest>(*input);
    if (!req) return 2;
    auto res = migration::ForceUnifyToGorvane(req->configDir, req->fallbackModel);
    return res ? printResult(*res) : failed(res.error());
  }
  if (sub == "user-data-dir") {
    auto req = decodeRequest<userDataDirRequest>(*input);
    if (!req) return 2;
    // Each known action assigns this and the last branch returns, so the placeholder value is not
    // used as a result. The names must match exactly: "Recover-Wembra" is refused.
    base::Result<migration::UserDataDirOutcome> res;
    if (req->action == "recover-wembra") {
      res = svc.RecoverMissedWembraMigration(req->appDataPath, req->userDataDir);
    } else if (req->action == "wembra-to-molvek") {
      res = svc.MigrateWembraToMolvek(req->appDataPath, req->userDataDir);
    } else if (req->action == "molvek-to-current") {
      res = svc.MigrateMolvekToCurrentProductName(req->appDataPath, req->userDataDir);
    } else {
      writeStderr(base::Sprintf("invalid user-data-dir action: %s\n", req->action));
      return 2;
    }
    return res ? printResult(*res) : failed(res.error());
  }
  if (sub == "child-task-history") {
    auto req = decodeRequest<childTaskHistoryRequest>(*input);
    if (!req) return 2;
    // The outcome is printed as it is, without a path through failed, so the status is 0 unless
    // encoding fails.
    return printResult(session::MigrateLegacyChildTaskHistory(req->homeDir, req->sessionsDirs, req->extraLegacyDirs));
  }
  if (sub == "child-task-history-read") {
    auto req = decodeRequest<childTaskHistoryReadRequest>(*input);
    if (!req) return 2;
    // A history file that does not exist gives an empty list and status 0.
    return printResult(session::ReadChildTaskHistory(req->historyFile));
  }
  // Reached only by a word that is in kSubcommands but has no branch above.
  writeStderr(base::Sprintf("unknown migrate subcommand: %s\n", sub));
  return 2;
}

}  // namespace molvek::cli
