// Run prompt presets: a run may name its system prompt by preset and facts instead of by
// text. "desktop" renders the desktop conversation's prompt (five languages), "web" the
// cloud-hosted agent's prompt around the capabilities its tools provide.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/prompt/codec.h"
#include "internal/prompt/system_prompt.h"
#include "internal/prompt/template.h"

namespace molvek::prompt {

// The language codes in table order; every per-language text table follows it, and any
// other code picks the "en" entry.
inline constexpr std::string_view languageNames[] = {"en", "zh-CN", "zh-HK", "pt", "es"};

// The position of code in languageNames; 0 ("en") for any other code.
std::size_t languageIndex(std::string_view code);

// A language code: "en" or {"en": null}; the code is stored as a string.
Decoder decLanguage(std::string& target);

enum class DesktopPromptSkillsMode { kBundledOnly, kMixed };
enum class DesktopPromptCreatorMode { kAgent, kSkill };

// Which user-interface guidance the desktop client can honour.
struct DesktopPromptCapabilityProfile {
  bool AllowArtifactPrompt = false;
  bool AllowGenerativeUIPrompt = false;
  bool AllowInlineUITools = false;
};

// The agent a session is bound to.
struct DesktopPromptAgent {
  std::string Name;
  std::string Description;
  std::string Content;  // the agent's entry document
  DesktopPromptSkillsMode SkillsMode = DesktopPromptSkillsMode::kBundledOnly;
  std::optional<DesktopPromptPythonRuntime> PythonRuntime;
};

struct DesktopPromptFacts {
  std::string Language = "en";  // one of languageNames once decoded
  std::string Workspace;
  DesktopPromptCapabilityProfile CapabilityProfile;
  bool ArtifactsEnabled = false;
  bool GenerativeUIEnabled = false;
  bool Coordinator = true;
  bool AsyncSubAgent = false;
  bool SkillDisclosureEnabled = false;
  std::vector<PromptSkill> Skills;
  std::optional<DesktopPromptAgent> Agent;
  std::optional<DesktopPromptCreatorMode> CreatorMode;
  bool StableLanguagePolicy = false;
  std::optional<std::string> BasePrompt;  // absent: the default base prompt
};

struct WebPromptTool {
  std::string Name;
  std::optional<std::string> Description;
};

struct WebPromptFacts {
  std::vector<WebPromptTool> Tools;
};

// Exactly one member is present once decoded.
struct AgentRunPrompt {
  std::optional<DesktopPromptFacts> Desktop;
  std::optional<WebPromptFacts> Web;
};

// The desktop prompt of Desktop when present, else the web prompt of Web.
std::string RenderPreset(const AgentRunPrompt& p);

std::string renderDesktop(const DesktopPromptFacts& f);
std::string renderWeb(const WebPromptFacts& f);

// The capability lines of the web prompt, and the category (0 to 8, or -1) of one tool.
std::string webCapabilitySection(const std::vector<WebPromptTool>& tools);
int webCategoryIndex(std::string_view name, const std::optional<std::string>& description);

// The decoder of the adjacently tagged record {"preset": "desktop"|"web", "facts": {...}}.
Decoder decAgentRunPrompt(AgentRunPrompt& target);

// Parses raw and decodes it; the error is the codec's first.
base::Result<AgentRunPrompt> DecodeAgentRunPrompt(std::string_view raw);

// The paragraph that tells the model which language to answer in; also a desktop slot's text.
extern const std::string_view kLanguagePolicy;

}  // namespace molvek::prompt
