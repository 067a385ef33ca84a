// `molvek service`: the headless HTTP server as a systemd service (system-wide with its own
// user, or a user unit): install with a dry run, status, restart and uninstall.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/config/app_config.h"

namespace molvek::cli {

// Hooks between the command and the host, replaceable by tests.
// A child-process command from a program name and its arguments.
extern std::function<base::SpawnOptions(const std::string& program, const std::vector<std::string>& args)>
    serviceExecCommand;
// The running program's path.
extern std::function<base::Result<std::string>()> serviceExecutable;
// The invoking user's home folder.
extern std::function<base::Result<std::string>()> serviceUserHomeDir;
// Put in front of the fixed system paths (unit folder, symlink, default data directory); empty
// on a real host, a scratch folder in tests.
extern std::string serviceSystemRoot;

struct serviceInstallPlan {
  bool UserMode = false;
  std::string ServiceName;
  std::string ServiceUser;
  std::string ServiceGroup;  // the service user's primary group
  std::string DataDir;
  std::string SourceBinary;
  std::string BinaryPath;
  std::string SymlinkPath;
  std::string UnitPath;
  std::string Addr;
  std::string ReleaseChannel;
  std::string ConfigPath;
  bool WriteConfig = false;
  std::optional<config::AutoUpdateConfig> AutoUpdate;
  std::string UnitContent;
  std::vector<std::vector<std::string>> Commands;
  bool DryRun = false;
};

struct systemdUnitParams {
  bool UserMode = false;
  std::string ServiceUser;
  std::string ServiceGroup;  // empty: the user's name
  std::string DataDir;
  std::string BinaryPath;
  std::string Addr;
  std::string ReleaseChannel;
};

struct commandOutput {
  std::string Output;  // standard output and standard error together
  base::Status Err;
};

void printServiceUsage(logging::Writer& w);
int runServiceInstallCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runServiceSystemctlCLI(std::string_view action, const std::vector<std::string>& args);
int runServiceUninstallCLI(const std::vector<std::string>& args);

base::Result<serviceInstallPlan> buildServiceInstallPlan(const runtimeLaunchConfig& cfg, const parsedOpsArgs& parsed);
std::string renderSystemdUnit(const systemdUnitParams& p);
// The plan as JSON text, keys in the plan's order.
std::string serviceInstallPlanJSON(const serviceInstallPlan& plan);
void printServiceInstallPlan(logging::Writer& w, const serviceInstallPlan& plan);
base::Status executeServiceInstall(const serviceInstallPlan& plan);
base::Status installBinaryCopy(const std::string& source, const std::string& destination);
base::Status ensureSystemServiceOwnership(const std::string& service_user, const std::string& data_dir,
                                          const std::string& binary_path, const std::string& config_path);
// What the service user is given: the data directory, the configuration file and its lock,
// the workspace and logs folders. The program copy and its folder stay with root.
std::vector<std::string> systemServiceOwnershipPaths(const std::string& data_dir, const std::string& config_path);
base::Status ensureBinarySymlink(const std::string& symlink_path, const std::string& target);
commandOutput runSystemctlCommand(const std::vector<std::string>& argv);

// A value as a systemd unit reads it: "%" doubled; for a command-line word also "$" doubled
// (not in the program's path) and the word double-quoted (with backslash escapes) when it
// holds blanks, quotes, backslashes or ";".
std::string systemdSpecifierEscape(std::string_view value);
std::string systemdExecWord(std::string_view value, bool program = false);

}  // namespace molvek::cli
