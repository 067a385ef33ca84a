// The sixteen browser_ tools: each call becomes an agent-browser argument list that the
// command routing sends to the program or, for a session placed in the user's Chrome, to the
// extension; browser_navigate picks the placement itself and the active-tab tools talk to the
// extension only.
//
//   std::vector<ToolPtr> tools = BrowserTools(session_id);   // empty without agent-browser
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// The decoded input of a browser call; anything but a JSON object is an empty one.
class browserParams {
 public:
  static browserParams Decode(std::string_view raw);
  explicit browserParams(JSONMap m = {}) : m_(std::move(m)) {}

  const JSONMap& map() const { return m_; }
  const JSONValue* Get(std::string_view key) const;
  // A JSON string, trimmed; nullopt when absent, not a string or empty after trimming.
  std::optional<std::string> Str(std::string_view key) const;
  // True only for the boolean true.
  bool Bool(std::string_view key) const;
  // True unless given as the boolean false.
  bool BoolDefaultTrue(std::string_view key) const;
  // A JSON number written as an unsigned decimal integer of up to 64 bits.
  std::pair<std::uint64_t, bool> u64(std::string_view key) const;

 private:
  JSONMap m_;
};

inline const std::vector<std::string_view> browserToolNames = {
    "browser_navigate", "browser_snapshot", "browser_click",      "browser_type",
    "browser_scroll",   "browser_press",    "browser_back",       "browser_screenshot",
    "browser_close",    "browser_console",  "browser_eval",       "browser_get",
    "browser_dialog",   "browser_active_tab", "browser_adopt_active_tab", "browser_find"};

// Opens the page and snapshots it in agent-browser whatever the session's placement: the
// object with `open` and `snapshot`, or nullopt and the failure of the step that failed.
std::pair<std::optional<JSONMap>, ToolResult> abSilentOpen(const base::Context& ctx, std::string_view url,
                                                           std::string_view session, std::string_view profile);

std::string browserSessionFromScope(std::string_view scope);
std::string configuredBrowserProfile();

class BrowserTool : public Tool {
 public:
  BrowserTool(ToolSpec spec, std::string default_session, std::string profile)
      : spec_(std::move(spec)), defaultSession_(std::move(default_session)), profile_(std::move(profile)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override { return spec_; }

 private:
  std::string Session(const browserParams& p) const;
  ToolResult Run(const base::Context& ctx, const browserParams& p) const;

  ToolSpec spec_;
  std::string defaultSession_;
  std::string profile_;
};

// The tools of one run, in browserToolNames order; none when agent-browser cannot be resolved.
std::vector<ToolPtr> BrowserTools(std::string_view scope);

}  // namespace molvek::tools
