/*
 * Collects notes about tool servers that are not ready while a set of tools is built, and turns
 * them into names, lookups and error texts. The report travels in the context under a key private
 * to this code, so it goes in and comes out only through the two context functions. An entry with
 * an empty Failure counts as still starting, any other as failed. Methods that touch the list take
 * the mutex and hand out copies.
 */
#include "internal/tools/starting_servers.h"

#include <algorithm>

#include "internal/base/format.h"

namespace molvek::tools {
namespace {

const base::ContextKey<std::shared_ptr<StartingServers>> kStartingServersKey;

}  // namespace

void StartingServers::Add(StartingServer server) {
  std::lock_guard lock(mu_);
  for (const StartingServer& s : servers_) {
    // The first note of a name and prefix stays; a later one with another Failure or Required
    // changes nothing.
    if (s.Name == server.Name && s.ToolPrefix == server.ToolPrefix) return;
  }
  servers_.push_back(std::move(server));
}

namespace {

// Takes the lock itself, so a caller must not hold mu already.
std::vector<std::string> sortedNames(std::mutex& mu, const std::vector<StartingServer>& servers, bool failed) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu);
    for (const StartingServer& s : servers) {
      // With failed false this keeps entries whose Failure is empty, with failed true the others.
      if (s.Failure.empty() != failed) out.push_back(s.Name);
    }
  }
  std::sort(out.begin(), out.end());
  // unique drops only adjacent repeats, so the sort must come first. One name can be listed under
  // two prefixes.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<std::string> StartingServers::Names() const { return sortedNames(mu_, servers_, false); }

std::vector<std::string> StartingServers::FailedNames() const { return sortedNames(mu_, servers_, true); }

bool StartingServers::Empty() const {
  std::lock_guard lock(mu_);
  return servers_.empty();
}

std::optional<StartingServer> StartingServers::FirstRequired() const {
  std::lock_guard lock(mu_);
  const StartingServer* first = nullptr;
  for (const StartingServer& s : servers_) {
    // The strict comparison keeps the entry added earlier when names are equal.
    if (s.Required && (first == nullptr || s.Name < first->Name)) first = &s;
  }
  if (first == nullptr) return std::nullopt;
  // Copied under the lock, as a later Add may reallocate the vector.
  return *first;
}

std::optional<StartingServer> StartingServers::ForTool(std::string_view tool_name) const {
  std::lock_guard lock(mu_);
  const StartingServer* best = nullptr;
  for (const StartingServer& s : servers_) {
    // Every name starts with an empty prefix, so such an entry would match any tool.
    if (s.ToolPrefix.empty() || !tool_name.starts_with(s.ToolPrefix)) continue;
    // For git_hub_search, the prefix git_hub_ (8) beats git_ (4).
    if (best == nullptr || s.ToolPrefix.size() > best->ToolPrefix.size()) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

base::Context WithStartingServers(const base::Context& ctx, std::shared_ptr<StartingServers> report) {
  return base::WithValue(ctx, kStartingServersKey, std::move(report));
}

StartingServers* StartingServersFrom(const base::Context& ctx) {
  const std::shared_ptr<StartingServers>* p = ctx.Value(kStartingServersKey);
  // The pointer owns nothing: it is valid only while some shared_ptr keeps the report alive.
  return p == nullptr ? nullptr : p->get();
}

std::string StartingServerCallError(const StartingServer& server, std::string_view tool_name) {
  if (!server.Failure.empty()) {
    return base::Sprintf("MCP server %q failed to start (%s): its tool %s is not available in this run",
                         server.Name, server.Failure, tool_name);
  }
  return base::Sprintf("MCP server %q is still starting: its tool %s is not available in this run yet",
                       server.Name, tool_name);
}

std::string RequiredServerError(const StartingServer& server) {
  return base::Sprintf("MCP server %q is required and failed to start (%s)", server.Name,
                       server.Failure.empty() ? std::string("it is still starting") : server.Failure);
}

}  // namespace molvek::tools
