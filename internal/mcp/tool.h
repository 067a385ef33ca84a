// One tool that an MCP server lists, as an agent tool. The tool holds no connection: every
// execution connects anew (a new process for a stdio server, a new session for an HTTP
// server), sends one tools/call and closes, under the server's tool time-out.
//
//   ToolPtr t = newTool("mcp__files__read", spec, listed);
//   ExecuteResult r = t->Execute(ctx, call);   // failures are tool results, never errors
//
// Execute answers the caller's cancellation at once ("MCP tool execution cancelled"); the
// abandoned call ends on its own as its context is cancelled, which kills the server.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mcp/connect.h"
#include "internal/mcp/spec.h"
#include "internal/tools/tool.h"

namespace molvek::mcp {

// The stored OAuth credentials of the signed-in account; none means no stored token is used.
class CredentialStore;

class Tool final : public tools::Tool {
 public:
  // The tools of one server share one copy of its specification.
  Tool(std::string name, std::shared_ptr<const ServerSpec> spec, const listedMCPTool& listed,
       std::shared_ptr<CredentialStore> creds);

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;
  tools::ToolSpec Spec() const override;

  // Set by the creator before the tool is handed out.
  void setMetaKey(std::string key) { metaKey_ = std::move(key); }
  void setSpecOverride(tools::ToolSpec spec) { specOverride_ = std::move(spec); }

  const std::string& name() const { return name_; }
  const std::string& rawName() const { return rawName_; }
  const ServerSpec& spec() const { return *spec_; }
  const std::string& metaKey() const { return metaKey_; }

  tools::ToolResult execute(const base::Context& ctx, const tools::ToolCall& call) const;
  tools::ToolResult convertResult(std::string_view raw) const;

 private:
  base::Result<std::string> callTool(const base::Context& ctx, connection& conn, boost::json::object& params) const;
  // A second connection with a fresh token after the server refused the first during a call.
  base::Result<connection> reconnect(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                     const std::string& token) const;

  std::string name_;
  std::string rawName_;
  std::string description_;
  std::string schema_;
  std::string sideEffect_;
  std::shared_ptr<const ServerSpec> spec_;
  std::shared_ptr<CredentialStore> creds_;
  std::string metaKey_;
  std::optional<tools::ToolSpec> specOverride_;
};

std::shared_ptr<Tool> newTool(std::string name, const ServerSpec& spec, const listedMCPTool& listed,
                              std::shared_ptr<CredentialStore> creds = nullptr);
std::shared_ptr<Tool> newTool(std::string name, std::shared_ptr<const ServerSpec> spec, const listedMCPTool& listed,
                              std::shared_ptr<CredentialStore> creds = nullptr);

// Compact JSON: no white space, `<` `>` `&` unescaped, keys in byte order, numbers as 64-bit
// floats in their shortest form.
std::string marshalCompact(const boost::json::value& v);
// Integers held as 64-bit floats, as a generic decode holds every number.
void numbersAsFloats(boost::json::value& v);

// Runs fn on a thread of the process that no caller joins: abandoned calls and background
// listings, which end on their own once their context ends or their server answers.
void goDetached(std::function<void()> fn);

// The tool-result text of a connection failure, of a failed refresh and of a failed call.
std::string connectFailureText(const base::Error& err, const ServerSpec& spec);
std::string callFailureText(const base::Error& err, const ServerSpec& spec);
// The text when the refresh after a refused token, or the connection with the fresh one, fails.
std::string retryFailureText(const base::Error& err);

}  // namespace molvek::mcp
