#include "internal/prompt/system_prompt.h"

#include "internal/legacycodec/decode.h"

namespace molvek::prompt {

std::pair<std::string, bool> formatSkillsForPrompt(const std::vector<PromptSkill>& skills) {
  std::string entries;
  for (const PromptSkill& s : skills) {
    if (s.DisableAutoInvocation) continue;
    if (!entries.empty()) entries += "\n";
    // Inserted as they stand: the listing is what the model reads, not markup to parse.
    entries += "  <skill name=\"";
    entries += s.Name;
    entries += "\" path=\"";
    entries += s.FilePath;
    entries += "\">\n    ";
    entries += s.Description;
    entries += "\n  </skill>";
  }
  if (entries.empty()) return {"", false};
  std::string block =
      "## Available Skills\n\nThe following skills provide specialized instructions for specific tasks.\n"
      "When a user's request matches a skill's description, inspect at most 1-2 candidate skills before choosing "
      "one.\nUse read to load relevant slices from SKILL.md, AGENTS.md, CLAUDE.md, or GEMINI.md as needed.\n"
      "Avoid cat or other whole-file fallbacks for these guidance documents.\n\n<skills>\n";
  block += entries;
  block += "\n</skills>";
  return {std::move(block), true};
}

std::string RenderSystemPrompt(const PromptRenderParams& p) {
  std::string out;
  if (p.IdentityPriorityPrompt) {
    out += *p.IdentityPriorityPrompt;
    out += "\n\n";
  }
  out += p.BasePrompt;
  for (const std::string& s : p.PrefixSnippets) out += s;
  if (p.LocalFileLinkRules) {
    out += "\n\n";
    out += *p.LocalFileLinkRules;
  }
  if (p.Memory) {
    out += "\n\n## ";
    out += p.Memory->Title;
    out += "\n";
    out += p.Memory->Content;
  }
  if (auto [block, ok] = formatSkillsForPrompt(p.Skills); ok) {
    out += "\n\n";
    out += block;
  }
  if (p.WorkspaceContextPrompt) out += *p.WorkspaceContextPrompt;
  if (p.AgentContextPrompt) out += *p.AgentContextPrompt;
  return out;
}

Decoder decPromptSkill(PromptSkill& s) {
  return [&s](const Any& v) {
    return decodeStruct(v, "struct PromptSkill", false, true,
                        {required("name", legacycodec::String(s.Name)),
                         required("description", legacycodec::String(s.Description)),
                         required("file_path", legacycodec::String(s.FilePath)),
                         withDefault("disable_auto_invocation", legacycodec::Bool(s.DisableAutoInvocation))});
  };
}

namespace {

Decoder decMemory(PromptMemorySection& m) {
  return [&m](const Any& v) {
    return decodeStruct(v, "struct PromptMemorySection", false, true,
                        {required("title", legacycodec::String(m.Title)),
                         required("content", legacycodec::String(m.Content))});
  };
}

Decoder decStrings(std::vector<std::string>& target) {
  return legacycodec::Vec(target, [](std::string& s) { return legacycodec::String(s); });
}

}  // namespace

Decoder decPromptRenderParams(PromptRenderParams& p) {
  return [&p](const Any& v) {
    return decodeStruct(v, "struct PromptRenderParams", false, true,
                        {required("base_prompt", legacycodec::String(p.BasePrompt)),
                         withDefault("prefix_snippets", decStrings(p.PrefixSnippets)),
                         option("local_file_link_rules", legacycodec::OptString(p.LocalFileLinkRules)),
                         option("memory", decOptStruct(p.Memory, decMemory)),
                         withDefault("skills", legacycodec::Vec(p.Skills, decPromptSkill)),
                         option("workspace_context_prompt", legacycodec::OptString(p.WorkspaceContextPrompt)),
                         option("agent_context_prompt", legacycodec::OptString(p.AgentContextPrompt)),
                         option("identity_priority_prompt", legacycodec::OptString(p.IdentityPriorityPrompt))});
  };
}

base::Result<PromptRenderParams> DecodePromptRenderParams(std::string_view raw) {
  return decodeText<PromptRenderParams>(raw, decPromptRenderParams);
}

}  // namespace molvek::prompt
