// The sections a run's system prompt gains after its base prompt, and the one join rule:
// a section follows the prompt after an empty line, or becomes the prompt when the prompt is
// blank; an empty section changes nothing. Nothing is ever removed or reordered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// Joins section, trimmed, to prompt.
void appendPromptSection(std::string& prompt, std::string_view section);
// Joins section as it is (fragments that keep their own white space).
void appendPromptSectionUntrimmed(std::string& prompt, std::string_view section);

// The fixed guides of the canvas, findings and board tools, each within its own tag pair.
std::string_view canvasGuide();
std::string_view findingsGuide();
std::string_view boardGuide();

// What decides the three guides.
struct toolGuideShape {
  bool Headless = false;
  bool Hosted = false;
  bool Stateless = false;
  bool ChildRun = false;
};

// Appends the canvas, findings and board guides whose tools the run has and its approval
// policy does not block, unless the prompt already carries their opening tag.
void appendToolGuides(std::string& prompt, const RunRequestWire& wire, const std::vector<tools::ToolPtr>& list,
                      const toolGuideShape& shape);

}  // namespace molvek::assembly
