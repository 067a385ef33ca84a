// Text summaries of agent and skill Markdown documents, made from the text alone: the front
// matter's name, description and permissions, a one-line summary, up to three use cases.
//
//   auto [name, desc] = summarizeAgentDoc(text, "folder-name");
//   auto fm = parseFrontmatter(text);           // fm.Permissions from a JSON or comma list
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace molvek::agents {

struct frontmatterResult {
  std::string Name;
  std::string Description;
  std::vector<std::string> Permissions;
};

std::vector<std::string> splitLinesCRLF(std::string_view text);
std::string stripMarkdownPrefix(std::string_view line);
frontmatterResult parseFrontmatter(std::string_view document);
std::string extractSummaryParagraph(std::string_view document);
std::vector<std::string> extractAgentUseCases(std::string_view document);
std::pair<std::string, std::string> summarizeAgentDoc(std::string_view document, std::string_view fallback_name);
std::tuple<std::string, std::string, std::vector<std::string>> summarizeSkillLikeDoc(std::string_view document,
                                                                                     std::string_view fallback_name);

}  // namespace molvek::agents
