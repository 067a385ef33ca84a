/*
 * Pulls names, descriptions, permissions, summaries and use cases out of Markdown documents with
 * simple line rules instead of a full Markdown or YAML parser. Documents are split into lines,
 * each trimmed line is classified by shared patterns as heading, list item, key-value pair or
 * prose, and the chosen line is stripped of its markers. The summarising functions prefer front
 * matter and fall back to the body, then to a name given by the caller.
 */
#include "internal/agents/frontmatter.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::agents {
namespace {

struct Patterns {
  // (?s) lets the dot cross line breaks, and the lazy match stops at the first closing line. Two
  // line breaks are required, so "---\n---" with nothing between is not a block.
  re2::RE2 frontmatter{R"((?s)^---\r?\n(.*?)\r?\n---)"};
  // Differs from the pattern above by also taking the line break after the closing dashes, so the
  // rest starts on a fresh line.
  re2::RE2 frontmatterBlock{R"((?s)^---\r?\n.*?\r?\n---\r?\n?)"};
  re2::RE2 frontmatterLine{R"(^(\w[\w-]*):\s*(.*))"};
  re2::RE2 heading{R"(^#{1,6}\s+)"};
  re2::RE2 bullet{R"(^[-*+]\s+)"};
  re2::RE2 numbered{R"(^\d+[.)]\s+)"};
  re2::RE2 keyValue{R"(^\w[\w-]*:\s*)"};
  // Holds lower-case words only; the heading is lower-cased and stripped of its markers before the
  // match.
  re2::RE2 useCaseHeading{"^(适用场景|使用场景|典型场景|场景|use cases?|scenarios?|when to use|triggers?)$"};
};
// Compiled once, at the first call, and shared by all callers; initialisation of a local static is
// thread-safe.
const Patterns& P() {
  static const Patterns p;
  return p;
}

// PartialMatch searches anywhere in the text, so the patterns given here need their leading ^ to
// test just the start.
bool Starts(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

// The document without a leading front-matter block.
std::string_view WithoutFrontmatter(std::string_view doc) {
  // The result is a view into doc, so doc's text must outlive it.
  re2::StringPiece in(doc.data(), doc.size());
  if (re2::RE2::Consume(&in, P().frontmatterBlock)) return std::string_view(in.data(), in.size());
  return doc;
}

// Whitespace is required after the marks: "# Title" is a heading, "#tag" is not.
bool IsHeading(std::string_view t) { return Starts(P().heading, t); }
bool IsListItem(std::string_view t) { return Starts(P().bullet, t) || Starts(P().numbered, t); }
// A single word followed by a colon is enough, so prose such as "Note: read this" counts as a
// key-value line, while "Please note: this" does not.
bool IsKeyValue(std::string_view t) { return Starts(P().keyValue, t); }

// Removes one leading match of re from s.
std::string_view CutPrefix(const re2::RE2& re, std::string_view s) {
  re2::StringPiece in(s.data(), s.size());
  if (re2::RE2::Consume(&in, re)) return std::string_view(in.data(), in.size());
  return s;
}

void AddUnique(std::vector<std::string>& out, std::string s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

}  // namespace

// Both "\n" and "\r\n" end a line, and a lone "\r" stays in the text. The last piece is added even
// when empty: "a\r\nb\n" gives "a", "b" and "", and empty input gives one empty line.
std::vector<std::string> splitLinesCRLF(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      lines.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
      continue;
    }
    cur.push_back(text[i]);
  }
  lines.push_back(std::move(cur));
  return lines;
}

// Removes at most one marker of each sort, in this order, and then all backticks: "## 1. `Run` it"
// becomes "Run it".
std::string stripMarkdownPrefix(std::string_view line) {
  std::string_view s = CutPrefix(P().heading, line);
  s = CutPrefix(P().bullet, s);
  s = CutPrefix(P().numbered, s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '`') out.push_back(c);
  }
  return std::string(Trim(out));
}

// Reads flat "key: value" lines and ignores the others. Without a front-matter block everything
// stays empty, and for a repeated key the last line wins.
frontmatterResult parseFrontmatter(std::string_view document) {
  frontmatterResult out;
  std::string body;
  if (!re2::RE2::PartialMatch(document, P().frontmatter, &body)) return out;
  std::string name, description, permissions;
  for (const auto& line : splitLinesCRLF(body)) {
    std::string key, value;
    if (!re2::RE2::PartialMatch(line, P().frontmatterLine, &key, &value)) continue;
    std::string v(Trim(value));
    // Takes off one pair of double quotes; the length test keeps a lone quote from being taken as
    // both ends. Single quotes stay.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (key == "name") name = v;
    if (key == "description") description = v;
    if (key == "permissions") permissions = v;
  }
  out.Name = name;
  out.Description = description;
  if (!permissions.empty()) {
    // A JSON list of strings as it is; null is an empty list; else comma-separated pieces.
    auto doc = base::ParseJSON(permissions);
    bool json_ok = false;
    if (doc && doc->is_null()) {
      json_ok = true;
    } else if (doc && doc->is_array()) {
      json_ok = std::all_of(doc->get_array().begin(), doc->get_array().end(),
                            [](const boost::json::value& e) { return e.is_string(); });
      if (json_ok) {
        for (const auto& e : doc->get_array()) out.Permissions.emplace_back(e.get_string());
      }
    }
    if (!json_ok) {
      std::string_view rest = permissions;
      while (true) {
        const std::size_t comma = rest.find(',');
        // On the last piece comma is npos, and substr then takes the whole rest. "read, ,write"
        // gives "read" and "write", as blank pieces are dropped.
        std::string_view piece = Trim(rest.substr(0, comma));
        if (!piece.empty()) out.Permissions.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return out;
}

// Returns the first line of prose, not a whole paragraph, or an empty string when the document has
// nothing but headings, lists and key-value lines.
std::string extractSummaryParagraph(std::string_view document) {
  for (const auto& line : splitLinesCRLF(WithoutFrontmatter(document))) {
    std::string_view t = Trim(line);
    if (t.empty() || IsHeading(t) || IsListItem(t) || IsKeyValue(t)) continue;
    return stripMarkdownPrefix(t);
  }
  return "";
}

std::vector<std::string> extractAgentUseCases(std::string_view document) {
  const auto lines = splitLinesCRLF(WithoutFrontmatter(document));
  std::vector<std::string> section;
  bool inside = false;
  bool added = false;
  for (const auto& raw : lines) {
    std::string_view t = Trim(raw);
    if (t.empty()) continue;
    if (IsHeading(t)) {
      // Every heading sets this anew, whatever its level, so a subheading inside the section ends
      // it unless it matches too.
      inside = re2::RE2::FullMatch(base::ToLower(stripMarkdownPrefix(t)), P().useCaseHeading);
      continue;
    }
    if (!inside) continue;
    if (IsListItem(t)) {
      section.push_back(stripMarkdownPrefix(t));
      added = true;
    } else if (!added) {
      // Prose counts only while nothing has been collected. "Good for:" followed by "- a" and "-
      // b" gives all three, but prose after a list item is passed over.
      section.push_back(stripMarkdownPrefix(t));
      added = true;
    }
  }
  std::vector<std::string> out;
  if (added) {
    for (auto& s : section) {
      AddUnique(out, std::move(s));
      // Three distinct entries are enough; repeats don't use up the limit.
      if (out.size() == 3) break;
    }
    return out;
  }
  // Reached only when no use-case section supplied anything: the first three distinct list items
  // of the whole body are taken instead.
  for (const auto& raw : lines) {
    std::string_view t = Trim(raw);
    if (!IsListItem(t)) continue;
    std::string s = stripMarkdownPrefix(t);
    if (s.empty()) continue;
    AddUnique(out, std::move(s));
    if (out.size() == 3) break;
  }
  return out;
}

// Scans the document with its front matter still in place, which is why "---" and key-value lines
// must not be taken as the description. The name comes from front matter, then the first heading,
// then the fallback.
std::pair<std::string, std::string> summarizeAgentDoc(std::string_view document, std::string_view fallback_name) {
  const frontmatterResult fm = parseFrontmatter(document);
  std::string heading, description_line;
  bool have_heading = false, have_line = false;
  for (const auto& raw : splitLinesCRLF(document)) {
    std::string_view t = Trim(raw);
    if (t.empty()) continue;
    if (IsHeading(t)) {
      if (!have_heading) heading = std::string(t), have_heading = true;
      continue;
    }
    if (!have_line && t != "---" && !IsKeyValue(t)) description_line = std::string(t), have_line = true;
    if (have_heading && have_line) break;
  }
  std::string name = fm.Name;
  if (name.empty() && have_heading) name = stripMarkdownPrefix(heading);
  if (name.empty()) name = std::string(fallback_name);
  std::string description = fm.Description;
  if (description.empty() && have_line) description = stripMarkdownPrefix(description_line);
  return {name, description};
}

// Unlike for agents, a heading is never used as the name: without one in front matter the fallback
// applies.
std::tuple<std::string, std::string, std::vector<std::string>> summarizeSkillLikeDoc(std::string_view document,
                                                                                     std::string_view fallback_name) {
  frontmatterResult fm = parseFrontmatter(document);
  std::string name = fm.Name.empty() ? std::string(fallback_name) : fm.Name;
  std::string description = fm.Description;
  if (description.empty()) description = extractSummaryParagraph(document);
  return {name, description, std::move(fm.Permissions)};
}

}  // namespace molvek::agents
