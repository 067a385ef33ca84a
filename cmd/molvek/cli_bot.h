// The bot command: list, ensure-primary, create, update, show and delete, offline on the data
// directory's own bot folder or against a running serve-http (--server). Its bot view, primary
// lookup and detail printer serve the feishu command too.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <initializer_list>
#include <span>
#include <utility>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/bot/record.h"
#include "internal/bot/store.h"
#include "internal/logging/writer.h"

namespace molvek::cli {

// The one shape in which the command prints bots and decodes them from a server.
struct cliBotView {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string SystemPrompt;
  std::string RoleKind;
  bot::WorkspaceBinding WorkspaceBinding;
  std::string MainSessionID;
  bool Discoverable = false;
  std::optional<boost::json::object> Feishu;
  std::optional<boost::json::object> WeCom;
  std::string CreatedAt;
  std::string UpdatedAt;
};

using opsFlagMap = std::map<std::string, std::string, std::less<>>;

int runBotCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printBotUsage(logging::Writer& w);

cliBotView toCLIBotView(const bot::Bot* b);
std::string formatCLIWorkspaceSummary(const bot::WorkspaceBinding& wb);
void printBotDetails(const cliBotView& v);
// The primary bot, created when missing: remote or offline by the server and token options.
base::Result<cliBotView> ensurePrimaryBotView(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                                              const opsFlagMap& flags);

// ---- shared with the feishu command ----

inline constexpr auto kOpsRequestTimeout = std::chrono::seconds(30);
opsHTTPClient botOpsClient(const opsFlagMap& flags);
// The data directory's own bot store (data-dir, else the launch configuration's).
std::shared_ptr<bot::Store> openOfflineBotStore(const runtimeLaunchConfig& cfg, const opsFlagMap& flags);
// "/v1/bots/" and the id escaped as one path segment.
std::string botRoutePath(std::string_view id);
// A JSON document as text, keys in the order they stand.
std::string viewsJSON(const std::vector<cliBotView>& views);
// The string, bool or absent member of a summary.
std::string summaryString(const boost::json::object& o, std::string_view key);
bool summaryBool(const boost::json::object& o, std::string_view key);
// The parser's error or "unexpected positional argument" as "error: %v"; 2.
int opsUsageError(const base::Result<parsedOpsArgs>& parsed);
// The first steps of a sub-command: parse (a parse error, or a positional argument where none
// is allowed, is status 2), then help prints the usage (0). nullopt means `code` is the status.
std::optional<parsedOpsArgs> startOpsSubcommand(const std::vector<std::string>& args,
                                                std::initializer_list<std::string_view> values,
                                                std::initializer_list<std::string_view> switches,
                                                bool positionals_allowed, std::string_view usage, int& code);
// A command's words: no word prints the usage on standard error (2), --help, -h or help on
// standard output (0); a known word runs its sub-command; any other is "error: unknown %s
// subcommand %q" with the usage (2).
struct opsSubcommand {
  std::string_view word;
  int (*run)(const runtimeLaunchConfig&, const std::vector<std::string>&);
};
int dispatchOpsSubcommands(std::string_view command, const runtimeLaunchConfig& cfg,
                           const std::vector<std::string>& args, void (*usage)(logging::Writer&),
                           std::span<const opsSubcommand> subcommands);

}  // namespace molvek::cli

template <>
struct molvek::base::JsonFields<molvek::cli::cliBotView> {
  using T = molvek::cli::cliBotView;
  static constexpr std::string_view kName = "cliBotView";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("system_prompt", &T::SystemPrompt, kOmitEmpty), JsonField("role_kind", &T::RoleKind),
      JsonField("workspace_binding", &T::WorkspaceBinding),
      JsonField("main_session_id", &T::MainSessionID, kOmitEmpty), JsonField("discoverable", &T::Discoverable),
      JsonField("feishu", &T::Feishu, kOmitEmpty), JsonField("wecom", &T::WeCom, kOmitEmpty),
      JsonField("created_at", &T::CreatedAt, kOmitEmpty), JsonField("updated_at", &T::UpdatedAt, kOmitEmpty));
};
