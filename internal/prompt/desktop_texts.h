// The constant texts of the desktop preset: the per-language table and the English guidance
// snippets. Private to the package.
#pragma once

#include <string_view>

namespace molvek::prompt {

// The ten per-language texts of the desktop preset.
struct messages {
  std::string_view workspaceContext;
  std::string_view agentIdentityOverride;
  std::string_view skillsModeBundledOnly;
  std::string_view skillsModeMixed;
  std::string_view agentCapabilityProfile;
  std::string_view agentContextGuide;
  std::string_view identityPriorityTitle;
  std::string_view descriptionLabel;
  std::string_view notProvided;
  std::string_view memoryProposeGuidance;
};

// "es", "pt", "zh-CN" and "zh-HK" pick their texts; every other code picks English.
const messages& messagesFor(std::string_view language);

extern const std::string_view kDefaultBasePrompt;
extern const std::string_view kArtifactRules;
extern const std::string_view kVisualRenderingGuide;
extern const std::string_view kStructuredClarification;
extern const std::string_view kToolExecutionStrategy;
extern const std::string_view kCoordinatingChildAgents;
extern const std::string_view kCoordinatingWorkers;
extern const std::string_view kSkillProgressiveDisclosure;
extern const std::string_view kLocalFileLinkRules;
extern const std::string_view kCreatorModeAgent;
extern const std::string_view kCreatorModeSkill;

}  // namespace molvek::prompt
