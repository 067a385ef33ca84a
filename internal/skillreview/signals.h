// The digest of a finished run that the skill review reads: tool calls with short previews,
// the owner's corrections and the skills the run loaded; and the ranking of the existing
// generated skills that a run may revise. Pure functions of their arguments.
//
//   Signals s = Collect(prior, run, {"deploy-app"});
//   if (!s.Corrections.empty() || s.ToolCalls >= 5) ...            // worth a review
//   auto names = SelectCandidates(existing, s.LoadedSkills, "deploy the api");
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/messages.h"

namespace molvek::skillreview {

struct ToolStep {
  std::string Name;
  std::string ArgsPreview;
  std::string ResultPreview;
  bool IsError = false;
  bool BeforeCorrection = false;
};

struct Signals {
  std::int64_t ToolCalls = 0;
  std::vector<ToolStep> Steps;
  std::vector<std::string> Corrections;
  std::map<std::string, bool> LoadedSkills;
};

struct ExistingSkill {
  std::string Name;
  std::string Description;
  std::uint32_t Version = 0;
};

Signals Collect(const std::vector<provider::Message>& prior, const std::vector<provider::Message>& run,
                const std::vector<std::string>& explicitSkills);
bool IsCorrectionText(std::string_view text);
std::vector<std::string> SelectCandidates(const std::vector<ExistingSkill>& existing,
                                          const std::map<std::string, bool>& used, std::string_view taskText);

std::set<std::string> tokens(std::string_view text);
// Trimmed; cut to limit code points with U+2026 appended when longer.
std::string truncateChars(std::string_view text, std::size_t limit);
// White-space runs joined by single blanks, then truncateChars.
std::string oneLine(std::string_view text, std::size_t limit);
// The text of a user message and whether it has any.
std::pair<std::string, bool> userText(const provider::Message& m);
// The first JSON value re-encoded compactly with sorted keys and numbers as written; "null"
// when empty or unreadable.
std::string compactJSON(std::string_view raw);
// A compact JSON text indented by two blanks per level (no escaping of < > &).
std::string indentJSON(std::string_view compact);

}  // namespace molvek::skillreview
