/*
 * Turns a preset name with its facts into typed records and builds the desktop prompt from them. A
 * decoder holds a reference to the record it fills and writes to it when it is run, so the record
 * must outlive the decoder. DecodeAgentRunPrompt leaves one of the two presets set, and
 * RenderPreset picks the renderer by which one is present. renderDesktop gathers the parts in
 * PromptRenderParams, lets RenderSystemPrompt join them, and only then appends the creator block
 * and the language policy.
 */
#include "internal/prompt/preset.h"

#include "internal/legacycodec/decode.h"
#include "internal/prompt/desktop_texts.h"

namespace molvek::prompt {
namespace {

// The entries also give the order of the list form: [true,false,true] allows artifacts and inline
// tools but not generative UI. Reordering them would change what such input means.
Decoder decCapabilityProfile(DesktopPromptCapabilityProfile& c) {
  return [&c](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptCapabilityProfile", true, true,
                        {required("allow_artifact_prompt", legacycodec::Bool(c.AllowArtifactPrompt)),
                         required("allow_generative_ui_prompt", legacycodec::Bool(c.AllowGenerativeUIPrompt)),
                         required("allow_inline_ui_tools", legacycodec::Bool(c.AllowInlineUITools))});
  };
}

// Only description and python_runtime may be left out. The skills_mode names stand in the same
// order as the values of DesktopPromptSkillsMode.
Decoder decAgent(DesktopPromptAgent& a) {
  return [&a](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptAgent", true, true,
                        {required("name", legacycodec::String(a.Name)),
                         withDefault("description", legacycodec::String(a.Description)),
                         required("content", legacycodec::String(a.Content)),
                         required("skills_mode", decVariant(a.SkillsMode, {"bundled-only", "mixed"})),
                         option("python_runtime", decOptStruct(a.PythonRuntime, decPythonRuntime))});
  };
}

// A withDefault field that is left out keeps the value the struct starts with, so a missing
// coordinator stays true. The order of the entries is also the order of the list form.
Decoder decDesktopFacts(DesktopPromptFacts& f) {
  return [&f](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptFacts", true, true,
                        {required("language", decLanguage(f.Language)),
                         required("workspace", legacycodec::String(f.Workspace)),
                         required("capability_profile", decCapabilityProfile(f.CapabilityProfile)),
                         required("artifacts_enabled", legacycodec::Bool(f.ArtifactsEnabled)),
                         required("generative_ui_enabled", legacycodec::Bool(f.GenerativeUIEnabled)),
                         withDefault("coordinator", legacycodec::Bool(f.Coordinator)),
                         withDefault("async_sub_agent", legacycodec::Bool(f.AsyncSubAgent)),
                         withDefault("skill_disclosure_enabled", legacycodec::Bool(f.SkillDisclosureEnabled)),
                         withDefault("skills", legacycodec::Vec(f.Skills, decPromptSkill)),
                         option("agent", decOptStruct(f.Agent, decAgent)),
                         option("creator_mode", decOptVariant(f.CreatorMode, {"agent", "skill"})),
                         withDefault("stable_language_policy", legacycodec::Bool(f.StableLanguagePolicy)),
                         option("base_prompt", legacycodec::OptString(f.BasePrompt))});
  };
}

Decoder decWebTool(WebPromptTool& t) {
  return [&t](const Any& v) {
    return decodeStruct(v, "struct WebPromptTool", true, true,
                        {required("name", legacycodec::String(t.Name)),
                         option("description", legacycodec::OptString(t.Description))});
  };
}

Decoder decWebFacts(WebPromptFacts& f) {
  return [&f](const Any& v) {
    return decodeStruct(v, "struct WebPromptFacts", true, true,
                        {required("tools", legacycodec::Vec(f.Tools, decWebTool))});
  };
}

// In a replacement "$&" stands for the matched token, so an agent named A$&B comes out as
// A{{name}}B.
std::string identityOverride(const messages& m, const DesktopPromptAgent& a) {
  return replaceFirst(m.agentIdentityOverride, "{{name}}", a.Name);
}

std::string capabilityProfilePrompt(const messages& m, const DesktopPromptAgent& a) {
  // An empty description gets the language's placeholder text here, whereas agentContextPrompt
  // drops its description line altogether.
  const std::string_view description = a.Description.empty() ? m.notProvided : std::string_view(a.Description);
  const std::string_view scope =
      a.SkillsMode == DesktopPromptSkillsMode::kBundledOnly ? m.skillsModeBundledOnly : m.skillsModeMixed;
  std::string out = replaceFirst(m.agentCapabilityProfile, "{{name}}", a.Name);
  out = replaceFirst(out, "{{description}}", description);
  return replaceFirst(out, "{{skillsModeDescription}}", scope);
}

std::string agentContextPrompt(const messages& m, const DesktopPromptAgent& a) {
  // The line brings its own leading break, so an empty description leaves no blank line behind:
  // "Name: Ann" is followed directly by the template's own text.
  std::string description_line;
  if (!a.Description.empty()) {
    description_line = "\n";
    description_line += m.descriptionLabel;
    description_line += "\xEF\xBC\x9A";  // the full-width colon in every language
    description_line += a.Description;
  }
  std::string out = replaceFirst(m.agentContextGuide, "{{name}}", a.Name);
  out = replaceFirst(out, "{{description}}", description_line);
  out = replaceFirst(out, "{{identityOverride}}", identityOverride(m, a));
  out = replaceFirst(out, "{{capabilityProfile}}", capabilityProfilePrompt(m, a));
  // The agent's document goes in last, so text in it that looks like another placeholder is not
  // expanded.
  return replaceFirst(out, "{{content}}", a.Content);
}

std::string identityPriorityPrompt(const messages& m, const DesktopPromptAgent& a) {
  std::string python;
  if (a.PythonRuntime) {
    // A runtime that declares nothing renders as empty text. The blank line is added only with a
    // real section, so otherwise the prompt ends at the capability profile.
    if (std::string section = pythonRuntimePrompt(*a.PythonRuntime); !section.empty()) python = "\n\n" + section;
  }
  std::string out = replaceFirst(m.identityPriorityTitle, "{{identityOverride}}", identityOverride(m, a));
  out = replaceFirst(out, "{{capabilityProfile}}", capabilityProfilePrompt(m, a));
  return replaceFirst(out, "{{pythonRuntimePrompt}}", python);
}

}  // namespace

std::string renderDesktop(const DesktopPromptFacts& f) {
  const messages& m = messagesFor(f.Language);
  const DesktopPromptCapabilityProfile& caps = f.CapabilityProfile;
  // The client must allow generative UI and the run must enable it; either flag alone has no
  // effect.
  const bool generative_ui = caps.AllowGenerativeUIPrompt && f.GenerativeUIEnabled;

  PromptRenderParams p;
  // Only an absent base prompt selects the default. A present but empty one is kept, and the
  // prompt then starts with whatever follows it.
  p.BasePrompt = f.BasePrompt ? *f.BasePrompt : std::string(kDefaultBasePrompt);
  auto snippet = [&p](std::string_view s) { p.PrefixSnippets.emplace_back(s); };
  // The visual guide replaces the artifact rules: with both features allowed and enabled, only the
  // guide is added.
  if (caps.AllowArtifactPrompt && f.ArtifactsEnabled && !generative_ui) snippet(kArtifactRules);
  if (generative_ui) snippet(kVisualRenderingGuide);
  if (caps.AllowInlineUITools) snippet(kStructuredClarification);
  // This snippet comes from the language's table; the k... snippets are the same text for every
  // language.
  snippet(m.memoryProposeGuidance);
  snippet(kToolExecutionStrategy);
  // AsyncSubAgent only chooses between the two coordination texts; without Coordinator neither is
  // added.
  if (f.Coordinator) snippet(f.AsyncSubAgent ? kCoordinatingChildAgents : kCoordinatingWorkers);
  if (f.SkillDisclosureEnabled) {
    // One skill open to automatic use is enough, and the break keeps the text from being added
    // again for the next one. If every skill is hidden, nothing is added.
    for (const PromptSkill& s : f.Skills) {
      if (!s.DisableAutoInvocation) {
        snippet(kSkillProgressiveDisclosure);
        break;
      }
    }
  }

  p.AgentContextPrompt = "";
  if (f.Agent) {
    if (std::string identity = identityPriorityPrompt(m, *f.Agent); !identity.empty()) {
      p.IdentityPriorityPrompt = std::move(identity);
    }
    p.AgentContextPrompt = agentContextPrompt(m, *f.Agent);
  }
  // An empty workspace still gets its section, with an empty path.
  p.WorkspaceContextPrompt = replaceFirst(m.workspaceContext, "{{workspace}}", f.Workspace);
  p.LocalFileLinkRules = std::string(kLocalFileLinkRules);
  p.Skills = f.Skills;

  std::string out = RenderSystemPrompt(p);
  // An absent creator mode compares unequal to both values, so neither block is added.
  if (f.CreatorMode == DesktopPromptCreatorMode::kAgent) out += kCreatorModeAgent;
  if (f.CreatorMode == DesktopPromptCreatorMode::kSkill) out += kCreatorModeSkill;
  // The search covers the finished text, so a policy that already came in with the base prompt or
  // the agent's document is not repeated.
  if (f.StableLanguagePolicy && out.find(kLanguagePolicy) == std::string::npos) {
    out += "\n\n";
    out += kLanguagePolicy;
  }
  return out;
}

// The match is exact and case-sensitive, so "EN" or "pt-BR" gives 0, the same as "en".
std::size_t languageIndex(std::string_view code) {
  for (std::size_t i = 0; i < std::size(languageNames); ++i) {
    if (languageNames[i] == code) return i;
  }
  return 0;
}

// Unlike languageIndex, this rejects an unknown code such as "fr". The target is written only
// after the variant has been decoded.
Decoder decLanguage(std::string& target) {
  return [&target](const Any& v) -> base::Status {
    static const std::vector<std::string_view> names(std::begin(languageNames), std::end(languageNames));
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, legacycodec::DecodeVariant(v, names));
    target = std::string(languageNames[i]);
    return base::OkStatus();
  };
}

// Returns an empty string when neither preset is set.
std::string RenderPreset(const AgentRunPrompt& p) {
  if (p.Desktop) return renderDesktop(*p.Desktop);
  if (p.Web) return renderWeb(*p.Web);
  return "";
}

Decoder decAgentRunPrompt(AgentRunPrompt& target) {
  return [&target](const Any& v) {
    return decodeAdjacent(v, "AgentRunPrompt", "preset", "facts", {"desktop", "web"},
                          [&target](std::size_t variant, const Any& content, bool) -> base::Status {
                            // The index follows the order of the names passed above: 0 is
                            // "desktop", 1 is "web". The facts are decoded into a local and moved
                            // in only on success, so a failure leaves target unchanged. Resetting
                            // the other member keeps a reused target to one preset.
                            if (variant == 0) {
                              DesktopPromptFacts f;
                              MOLVEK_RETURN_IF_ERROR(decDesktopFacts(f)(content));
                              target.Desktop = std::move(f);
                              target.Web.reset();
                            } else {
                              WebPromptFacts f;
                              MOLVEK_RETURN_IF_ERROR(decWebFacts(f)(content));
                              target.Web = std::move(f);
                              target.Desktop.reset();
                            }
                            return base::OkStatus();
                          });
  };
}

base::Result<AgentRunPrompt> DecodeAgentRunPrompt(std::string_view raw) {
  return decodeText<AgentRunPrompt>(raw, decAgentRunPrompt);
}

}  // namespace molvek::prompt
