// The widget tool: validates a visual (html, svg, mermaid or react source) or an interactive
// A2UI 1.0 interface and answers the widget document that the desktop host renders inline.
// A2UI is checked strictly, since the host turns interactions with it into conversation input:
// the payload schema, forbidden keys and paths, and bounds on size, nesting, surfaces,
// components and reference chains.
//
//   ToolPtr widget = NewShowWidgetTool();
//   widget->Execute(ctx, {.Input = base::RawJSON(R"({"type":"svg","title":"T","code":"<svg/>"})")});
//   // {"code":"<svg/>","title":"T","type":"svg"}
#pragma once

#include <string>
#include <string_view>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::size_t kA2UIMaxBytes = 200000;
inline constexpr int kA2UIMaxDepth = 32;
inline constexpr std::size_t kA2UIMaxListEntries = 200;
inline constexpr std::size_t kA2UIMaxSurfaces = 10;
inline constexpr std::size_t kA2UIMaxComponents = 200;
inline constexpr int kA2UIMaxChain = 40;

ToolPtr NewShowWidgetTool();

// The A2UI validation schema (the input schema of the render_a2ui manifest), decoded once.
const JSONMap& a2uiInputSchema();
// The first failure's message for an A2UI payload {title, messages}; empty when it is valid.
std::string validateA2UI(const JSONValue& payload);
// No forbidden key, unsafe binding path, over-long list or nesting beyond the depth bound.
bool a2uiSafeJSON(const JSONValue& v, int depth);
// A JSON Pointer whose segments never name __proto__, prototype or constructor.
bool a2uiValidPath(std::string_view path);

}  // namespace molvek::tools
