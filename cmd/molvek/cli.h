// The command line of molvek: the leading runtime options, the subcommand table, the one-shot
// method commands and the stdio front end's start-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/version.h"
#include "internal/protocol/envelope.h"

namespace molvek::cli {

// The version this program reports (core_version.cc; a test build of the program links
// another definition to play a newer release).
extern const std::string_view coreVersion;

struct runtimeLaunchConfig {
  std::string Mode;
  std::string DataDir;
  bool ServerHeadless = false;
  std::string DefaultWorkspace;
};

// The HTTP listener settings of serve-http and of the listener beside the stdio loop.
struct httpLaunchConfig {
  std::string Addr;
  std::string Token;
  std::string Channel;
  bool Fallback = false;
};
// MOLVEK_HTTP_ADDR, MOLVEK_HTTP_TOKEN and MOLVEK_HTTP_CHANNEL trimmed, MOLVEK_HTTP_FALLBACK truthy.
httpLaunchConfig httpLaunchConfigFromEnv();

struct LeadingFlags {
  std::string Mode;
  bool ModeGiven = false;
  std::string DataDir;
  bool DataDirGiven = false;
  std::vector<std::string> Rest;
};

// The leading --mode and --data-dir (either form, any order, the last one winning) and what
// follows them.
base::Result<LeadingFlags> extractLeadingRuntimeFlags(const std::vector<std::string>& args);
// Mode from the option (even when empty), else QUENLO_MODE; data directory from the option,
// else QUENLO_DATA_DIR, through absoluteDataDir.
// The trimmed data directory, made absolute against the working folder when relative.
std::string absoluteDataDir(std::string_view data_dir);
base::Result<runtimeLaunchConfig> resolveRuntimeLaunchConfig(std::string_view mode, bool mode_given,
                                                             std::string_view data_dir, bool data_dir_given);

// A named local data folder is this user's: made private with create (else only when it is
// there), and refused, naming what is not, when it or an entry directly in it belongs to
// another user. A tightened mode is said on standard error.
base::Status claimDataFolder(const runtimeLaunchConfig& cfg, bool create);
// resolveRuntimeLaunchConfig, then claimDataFolder; on failure the error is printed and the
// exit code returned (2 a bad option, 1 a refused folder).
std::expected<runtimeLaunchConfig, int> claimLaunch(std::string_view mode, bool mode_given, std::string_view data_dir,
                                                    bool data_dir_given, bool create);

// The exit code of one command line (the arguments after the program name).
int run(const std::vector<std::string>& args);

// Builds a one-shot engine, dispatches the method once and prints the reply. With
// require_session (a session id), a session that does not exist is an error (1) instead.
int runNativeCLI(const runtimeLaunchConfig& cfg, std::string_view method, std::optional<std::string> params_json,
                 std::string_view require_session = {});
// Prints a reply: the error on standard error (1), else the result on standard output (0).
int printCLIResponse(const protocol::Response& resp);
// The result text as printCLIResponse writes it (without the final line break); nullopt
// prints nothing.
std::optional<std::string> FormatCLIResult(std::string_view result);

// The JSON text decoded (number literals kept, a repeated key keeping its last value) and
// written again with object keys in byte order.
base::Result<std::string> sortedJSON(std::string_view text, base::JsonWriteOptions options);

// The top-level usage text.
std::string usageText();
// Standard error through the process's writer, the one way this program writes there.
void writeStderr(std::string_view text);
void writeStdout(std::string_view text);
// The variable's value; "" when unset.
std::string Getenv(const char* name);

// The stdio subcommand.
int runStdio(const std::vector<std::string>& args, const LeadingFlags& leading);
// The serve-http subcommand.
int runServeHTTP(const std::vector<std::string>& args, const LeadingFlags& leading);
// The hosted-stdio subcommand; its arguments are not read.
int runHostedStdio(const std::vector<std::string>& args);

// Standard input up to limit bytes; "<what> is larger than <limit> bytes" past it.
base::Result<std::string> ReadStdinUpTo(std::size_t limit, std::string_view what);

}  // namespace molvek::cli
