// The browser extension placement: which browser sessions live in a tab of the user's Chrome,
// the two channels that reach the extension (an HTTP endpoint named by the environment, or
// the in-process browser bridge), one extension call with its result shaping, the saving of
// extension screenshots, and the shutdown of every browser session.
//
//   abSetPlacement("molvek-qn-chat-1", kPlacementChromeBackgroundTab);
//   ToolResult r = abRequiredExtension(ctx, "browser.snapshot", params, 30s);
//   JSONMap summary = CloseAllAgentBrowserSessions(ctx, "shutdown");
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::string_view kPlacementSilent = "silent";
inline constexpr std::string_view kPlacementChromeBackgroundTab = "chrome_background_tab";
inline constexpr std::string_view kPlacementEmbeddedStage = "embedded_stage";
inline constexpr std::string_view kNoExtensionChannel =
    "The Calvenor Browser Control Chrome extension channel is not available in this environment; use "
    "placement=silent instead.";

// The code of an error the extension answered with: its text is the page's to choose (a
// script's exception, for one).
inline constexpr std::string_view kExtensionErrorCode = "BROWSER_EXTENSION_ERROR";

// The process-wide placement registry.
std::string abPlacement(std::string_view session);
void abSetPlacement(std::string_view session, std::string_view placement);
void abRemovePlacement(std::string_view session);
// Removes every chrome_background_tab entry under one hold of the lock and names them.
std::vector<std::string> abTakeChromeSessions();

struct abExtensionEndpoint {
  std::string url;
  std::string token;
  bool ok = false;  // both set
};
abExtensionEndpoint abExtensionConfig();

// The in-process channel to the extension (the browser bridge service implements it).
class BrowserBridgeCaller {
 public:
  virtual ~BrowserBridgeCaller() = default;
  virtual bool Connected() const = 0;
  virtual base::Result<JSONValue> SendRequest(const base::Context& ctx, std::string_view method, const JSONValue& params,
                                              std::chrono::milliseconds timeout) = 0;
};
void SetGlobalBrowserBridge(std::shared_ptr<BrowserBridgeCaller> bridge);
std::shared_ptr<BrowserBridgeCaller> getGlobalBrowserBridge();

// Where screenshots are written: the engine points this at the screenshots folder of its data
// directory; unset, an owner-only folder of the temporary folder.
void SetBrowserScreenshotDir(std::string dir);
std::string BrowserScreenshotDir();
// The file a screenshot is written to: inside BrowserScreenshotDir, named after the base name
// of `requested` when that is a plain PNG file name, else a new random name. The folder is
// created owner-only.
base::Result<std::string> abScreenshotTarget(std::string_view requested);

// nullopt when neither channel exists.
std::optional<ToolResult> abExtensionCall(const base::Context& ctx, std::string_view method, const JSONMap& params,
                                          std::chrono::milliseconds timeout);
base::Status abPersistScreenshot(JSONValue& value, const JSONMap& params);
ToolResult abRequiredExtension(const base::Context& ctx, std::string_view method, const JSONMap& params,
                               std::chrono::milliseconds timeout);

JSONMap abCloseSummary(const base::Result<abOutput>& out, std::string_view reason, const JSONMap& extra);
JSONMap CloseAllAgentBrowserSessions(const base::Context& ctx, std::string_view reason);
// tool.close-agent-browser-sessions: always a success carrying the close summary.
protocol::Response HandleCloseAgentBrowserSessions(const base::Context& ctx, const protocol::Request& req);

}  // namespace molvek::tools
