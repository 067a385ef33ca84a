// The canvas tool: validates the model's input for one of four side-stage canvases (option
// cards, a commented document, a whiteboard diagram, a baseline/candidate comparison) and
// answers the normalised canvas document, which the desktop host renders. It keeps no state;
// a later call with the same canvas_id updates that canvas in the host.
//
//   ToolPtr canvas = NewCanvasTool();
//   canvas->Execute(ctx, {.Input = base::RawJSON(R"({"mode":"spec","title":"T","markdown":"# A\nbody"})")});
//   // {"canvas_id":"canvas-1a2b3c4d","markdown":"# A\nbody","mode":"spec",
//   //  "sections":[{"content":"body","heading":"A","id":"s1"}],"title":"T","version":1}
#pragma once

#include <string>
#include <string_view>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::size_t kCanvasMaxBytes = 250000;
inline constexpr std::size_t kCanvasMaxTitle = 200;
inline constexpr std::size_t kCanvasMinOptions = 2;
inline constexpr std::size_t kCanvasMaxOptions = 6;
inline constexpr std::size_t kCanvasMaxSections = 100;
inline constexpr std::size_t kCanvasMaxNodes = 100;
inline constexpr std::size_t kCanvasMaxEdges = 200;
inline constexpr std::size_t kCanvasMaxPins = 50;

ToolPtr NewCanvasTool();

// The sections of a markdown text, each {id "sN", content, heading when non-empty}: a heading
// names the first paragraph under it, blank lines end a section, fenced blocks stay whole.
JSONList splitMarkdownToSpecSections(std::string_view markdown);
// http(s) and data:image/ addresses and paths on the host's own origin ("/x", not "//x").
bool isSafeCanvasImageURL(std::string_view url);
// "canvas-" and eight lower-case hex digits from the system's random source.
std::string generateCanvasID();

}  // namespace molvek::tools
