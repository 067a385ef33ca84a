// The servers behind a tool-set build's extensions that are still starting: their tools are
// missing from the build and come with a later one. The build puts a report into the context
// it hands the extensions; an extension whose servers are not ready notes them there, after
// waiting for them up to the report's wait at most.
//
//   auto starting = std::make_shared<StartingServers>(kRunServerStartWait);
//   std::vector<ToolPtr> ts = extension(WithStartingServers(ctx, starting), env, "");
//   for (const std::string& name : starting->Names()) ...       // still starting
//   if (auto s = starting->ForTool(call.Name)) ... StartingServerCallError(*s, call.Name)
//
// Without a report in the context an extension keeps its own short grace and says nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace molvek::tools {

// How long a run waits for a configured server still starting, counted from the start of that
// server's connection: enough for a server that a package runner fetches and starts, and a
// server that never answers costs the runs of its start no more than this.
inline constexpr std::chrono::seconds kRunServerStartWait{10};

struct StartingServer {
  std::string Name;        // the server's configured name
  std::string ToolPrefix;  // every tool name of the server begins with it
  // Why its start failed, when it failed rather than being still on its way: its tools are
  // missing all the same, and the runs do not wait for it until a start succeeds.
  std::string Failure;
  // The configuration requires it: a run without its tools does not start.
  bool Required = false;
};

// Shared by the extensions of one build, which may note from several threads.
class StartingServers {
 public:
  // `wait`: how long the build may wait for a server still starting; zero keeps the
  // extension's own grace.
  explicit StartingServers(std::chrono::nanoseconds wait = {}) : wait_(wait) {}

  std::chrono::nanoseconds Wait() const { return wait_; }
  void Add(StartingServer server);
  // The names of the servers still starting, sorted, each once.
  std::vector<std::string> Names() const;
  // The names of the servers whose start failed, sorted, each once.
  std::vector<std::string> FailedNames() const;
  bool Empty() const;
  // The first required server (by name) whose tools are missing, if any.
  std::optional<StartingServer> FirstRequired() const;
  // The starting server whose tools a name belongs to (the longest prefix), if any.
  std::optional<StartingServer> ForTool(std::string_view tool_name) const;

 private:
  std::chrono::nanoseconds wait_;
  mutable std::mutex mu_;
  std::vector<StartingServer> servers_;
};

base::Context WithStartingServers(const base::Context& ctx, std::shared_ptr<StartingServers> report);
// The build's report, or none.
StartingServers* StartingServersFrom(const base::Context& ctx);

// The answer to a call of a tool whose server is still starting, or failed to start.
std::string StartingServerCallError(const StartingServer& server, std::string_view tool_name);
// The error that ends a run whose required server did not start.
std::string RequiredServerError(const StartingServer& server);

}  // namespace molvek::tools
