// The computer-use driver manager: finds the driver program, starts it on demand as a daemon
// serving a local socket and an MCP proxy over pipes (one generation per start attempt),
// starts a new generation when the running one has died, forwards tool calls, ends driver
// sessions, reports installation and permissions, lists windows and stops the processes.
//
//   auto m = NewManager({});
//   MOLVEK_ASSIGN_OR_RETURN(MCPToolResult r, m->CallTool(ctx, "screenshot", &args));  // starts it
//   m->Stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/cua/mcp_client.h"
#include "internal/cua/values.h"

namespace molvek::cua {

struct ManagerOptions {
  std::string BinaryPath;
  std::string HostBundleID;
  std::string SocketDir;
  std::chrono::milliseconds SocketReadyTimeout{0};
  std::chrono::milliseconds CallTimeout{0};
  // The spawn options of one driver process (program path, its arguments, the environment).
  std::function<base::SpawnOptions(const base::Context&, const std::string&, const std::vector<std::string>&,
                                   const std::vector<std::string>&)>
      CommandFactory;
  std::function<bool(const std::string&)> CheckSocketReady;
};

struct PermissionsStatus {
  std::string Accessibility = "unknown";
  std::string ScreenRecording = "unknown";
  bool UIAReady = false;
};

struct DriverStatus {
  bool Installed = false;
  bool Running = false;
  std::string Version;
  std::string BinaryPath;
  std::string Platform;
  PermissionsStatus Permissions;
  std::string Error;
};

// The host bundle id when none is configured.
inline constexpr std::string_view kDefaultHostBundleID = "com.xuby.wembra";

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const ManagerOptions& Options() const { return opts_; }
  base::Result<std::string> DiscoverBinary() const;
  base::Result<std::string> QueryVersion(const base::Context& ctx, std::string_view path) const;
  // The process environment with the driver's two entries, its PATH without the folders
  // another user could have put a program in.
  std::vector<std::string> DriverEnv() const;

  struct Started {
    std::shared_ptr<MCPClient> client;
    std::uint64_t generation = 0;
  };
  base::Result<Started> EnsureStarted(const base::Context& ctx);
  base::Result<std::vector<MCPToolSpec>> ListTools(const base::Context& ctx, const std::vector<std::string>& names);
  base::Result<MCPToolResult> CallTool(const base::Context& ctx, std::string_view name, const JSONMap* args);
  base::Status EndSession(const base::Context& ctx, std::string_view session_id);
  DriverStatus Status(const base::Context& ctx, bool probe_permissions);
  base::Result<std::vector<WindowInfo>> ListWindows(const base::Context& ctx);
  void Stop();
  void Close() { Stop(); }

  struct Generation;

 private:
  bool alive(const Generation* g) const;
  base::Result<std::unique_ptr<Generation>> start(const base::Context& ctx);
  base::SpawnOptions command(const base::Context& ctx, const std::string& path, std::vector<std::string> args) const;

  ManagerOptions opts_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<Generation> active_;
  std::optional<PermissionsStatus> last_perms_;
};

std::shared_ptr<Manager> NewManager(ManagerOptions options);

// Readers of driver results.
PermissionsStatus parsePermissionsFromMCP(const MCPToolResult& r);
std::vector<WindowInfo> parseWindowsFromMCP(const MCPToolResult& r);
std::string normalizePermString(std::string_view s);
// The first line of a description, cut to 120 characters.
std::string compactDescription(std::string_view description);

}  // namespace molvek::cua

template <>
struct molvek::base::JsonFields<molvek::cua::PermissionsStatus> {
  using T = molvek::cua::PermissionsStatus;
  static constexpr std::string_view kName = "PermissionsStatus";
  static constexpr auto kFields =
      std::make_tuple(JsonField("accessibility", &T::Accessibility), JsonField("screenRecording", &T::ScreenRecording),
                      JsonField("uiaReady", &T::UIAReady));
};

template <>
struct molvek::base::JsonFields<molvek::cua::DriverStatus> {
  using T = molvek::cua::DriverStatus;
  static constexpr std::string_view kName = "DriverStatus";
  static constexpr auto kFields = std::make_tuple(
      JsonField("installed", &T::Installed), JsonField("running", &T::Running), JsonField("version", &T::Version),
      JsonField("binaryPath", &T::BinaryPath), JsonField("platform", &T::Platform),
      JsonField("permissions", &T::Permissions), JsonField("error", &T::Error, kOmitEmpty));
};
