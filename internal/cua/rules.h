// The rules that decide one computer-use action: what a window lock confines and fills in,
// whether the action takes over the screen, its default summary and target window, the
// accessibility snapshot an element token or a driver result names, what is read from a
// driver result, and the hint a driver error gets. Pure functions; none keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cua/mcp_client.h"
#include "internal/cua/values.h"

namespace molvek::cua {

struct Bounds {
  std::int64_t X = 0, Y = 0, Width = 0, Height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Point {
  std::int64_t X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct ActionRequest {
  std::string SessionID;
  std::string Action;
  std::string Summary;
  std::string MCPTool;
  std::optional<JSONMap> MCPArgs;
  std::optional<WindowInfo> TargetWindow;
  std::string ElementToken;
  std::optional<cua::Point> Point;
  std::optional<cua::Bounds> Bounds;
  std::string TextPreview;
  std::string DeliveryMode;
  bool DesktopScope = false;
  JSONList Steps;
  std::function<base::Result<MCPToolResult>(const base::Context&)> CustomExec;
};

// A refusal: found on an error with base::As<GuardError>; the error's text is Message.
class GuardError : public base::ErrorDetail {
 public:
  GuardError(std::string code, std::string reason, std::string message)
      : Code(std::move(code)), Reason(std::move(reason)), Message(std::move(message)) {}
  std::string Code;
  std::string Reason;
  std::string Message;
  base::Error AsError() const;
};

inline constexpr std::string_view kModeBackground = "background_tree";
inline constexpr std::string_view kModeForeground = "foreground_takeover";
// A screenshot data URL longer than this is not kept.
inline constexpr std::size_t kMaxScreenshotDataURL = 262144;

bool actionSubjectToWindowLock(std::string_view action);
// May add "pid" and "window_id" to req.MCPArgs.
std::optional<GuardError> checkAndScopeWindowLock(const WindowInfo& locked, ActionRequest& req);
std::string determineActionMode(const ActionRequest& req);
std::optional<WindowInfo> effectiveTargetWindow(const std::optional<WindowInfo>& target,
                                                const std::optional<WindowInfo>& locked);
std::string defaultActionSummary(const ActionRequest& req);
std::string snapshotIDFromElementToken(std::string_view token);
std::string extractSnapshotIDFromMCP(const MCPToolResult& r);
std::string extractBoundedScreenshotDataURL(const MCPToolResult& r);
std::optional<Bounds> extractBoundsFromMCP(const MCPToolResult& r);
std::optional<Point> extractPointFromMCP(const MCPToolResult& r);
std::optional<WindowInfo> extractWindowFromMCP(const MCPToolResult& r);
std::string normalizeDriverError(std::string_view text);

}  // namespace molvek::cua

template <>
struct molvek::base::JsonFields<molvek::cua::Bounds> {
  using T = molvek::cua::Bounds;
  static constexpr std::string_view kName = "Bounds";
  static constexpr auto kFields = std::make_tuple(JsonField("x", &T::X), JsonField("y", &T::Y),
                                                  JsonField("width", &T::Width), JsonField("height", &T::Height));
};

template <>
struct molvek::base::JsonFields<molvek::cua::Point> {
  using T = molvek::cua::Point;
  static constexpr std::string_view kName = "Point";
  static constexpr auto kFields = std::make_tuple(JsonField("x", &T::X), JsonField("y", &T::Y));
};
