// `molvek logs`: the last records of the JSON-lines runtime log, filtered by level and
// component, as text or raw lines, then optionally followed across rotation and truncation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/logging/attr.h"

namespace molvek::cli {

// The log of the installed system service.
extern std::string defaultSystemLogPath;
// How often a followed file is looked at; zero or less means 150 ms.
extern std::chrono::milliseconds logsFollowPollInterval;

struct logsCLIOptions {
  std::int64_t Lines = 100;
  bool Follow = false;
  std::optional<logging::Level> MinLevel;
  std::string Component;
  bool JSONOut = false;
  std::string File;
  std::string DataDir;
  bool UseColor = false;
  // The runtime's own log (not --file, not the system service's): opened as its writer opens
  // it, beneath the data folder through no link, and only a file of this user's.
  bool OwnLog = false;
};

struct logsArgs {
  logsCLIOptions Options;
  bool Help = false;
};

// A record's members as their JSON texts (number literals as written), keys in byte order.
using logRecord = std::map<std::string, std::string, std::less<>>;

// A file's identity, to tell a replaced file from the one that was opened.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const fileIdentity&) const = default;
};

int runLogsCLIWithContext(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                          const std::vector<std::string>& args, opsWriter& out, opsWriter& err);
void printLogsUsage(logging::Writer& w);
base::Result<logsArgs> parseLogsArgs(const std::vector<std::string>& args);
base::Result<std::int64_t> parseNonNegLines(std::string_view text);
// The path and the notice to show ("" for none).
base::Result<std::pair<std::string, std::string>> resolveLogsFilePath(const runtimeLaunchConfig& cfg,
                                                                      const logsCLIOptions& opts);
base::Status executeLogsView(const base::Context& ctx, const std::string& path, const logsCLIOptions& opts,
                             logging::Writer& out);
// Follows path from offset in the open file (none: waits for the file to appear).
base::Status followLogFile(const base::Context& ctx, const std::string& path, base::File file,
                           std::optional<fileIdentity> identity, std::int64_t offset, const logsCLIOptions& opts,
                           logging::Writer& out);
// The text to show for a line, nullopt when it is filtered out.
std::optional<std::string> filterAndFormatLogLine(std::string_view line, const logsCLIOptions& opts);
std::optional<logging::Level> parseRecordLevel(std::string_view text);
std::string formatHumanLogRecord(const logRecord& record, bool use_color);
// A member's JSON text as an attribute value.
std::string formatLogAttrValue(std::string_view json);
bool shouldUseLogColor(const opsWriter& w);

}  // namespace molvek::cli
