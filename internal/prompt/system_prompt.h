// The system prompt of a run from its parts: the base, the snippets, the local file link
// rules, a memory section, the skills the model may load, and the workspace, agent and
// identity sections. Rendering is a pure text function and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/prompt/codec.h"

namespace molvek::prompt {

struct PromptSkill {
  std::string Name;
  std::string Description;
  std::string FilePath;
  bool DisableAutoInvocation = false;  // never listed to the model
};

struct PromptMemorySection {
  std::string Title;
  std::string Content;
};

// A present empty optional text still counts as present.
struct PromptRenderParams {
  std::string BasePrompt;
  std::vector<std::string> PrefixSnippets;  // appended after the base as they stand
  std::optional<std::string> LocalFileLinkRules;
  std::optional<PromptMemorySection> Memory;
  std::vector<PromptSkill> Skills;
  std::optional<std::string> WorkspaceContextPrompt;  // appended after the skills, no separator
  std::optional<std::string> AgentContextPrompt;      // appended last, no separator
  std::optional<std::string> IdentityPriorityPrompt;  // put before everything
};

std::string RenderSystemPrompt(const PromptRenderParams& p);

// The "## Available Skills" block and true, or false when no skill is listed.
std::pair<std::string, bool> formatSkillsForPrompt(const std::vector<PromptSkill>& skills);

// Decoders of the records (unknown keys ignored, list form accepted).
Decoder decPromptSkill(PromptSkill& target);
Decoder decPromptRenderParams(PromptRenderParams& target);

// Parses raw and decodes it; the error is the codec's first.
base::Result<PromptRenderParams> DecodePromptRenderParams(std::string_view raw);

}  // namespace molvek::prompt
