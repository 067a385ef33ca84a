#include "internal/skillreview/signals.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::skillreview {

namespace {

constexpr std::array<std::string_view, 25> kCorrectionPrefixes = {
    "不是", "不对", "错了", "不要", "别",      "不行",    "不用",       "停",        "换成",
    "改成", "应该", "no,",  "no.",  "no ",     "nope",    "wrong",      "stop",      "don't",
    "dont", "do not", "instead", "actually", "that's not", "thats not", "not that"};

constexpr std::array<std::string_view, 25> kCorrectionPhrases = {
    "不是这样",     "不是这个",      "搞错了",   "弄错了",      "你错了",     "理解错",     "应该是",
    "应该用",       "而不是",        "重新来",   "重做",        "不要再",     "别再",       "that's wrong",
    "that is wrong", "is wrong",     "should be", "should have", "you should", "not what i", "i said",
    "i meant",      "use instead",   "instead of", "try again"};

std::string_view firstChars(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < limit; ++n) {
    auto d = base::DecodeRune(s.substr(i));
    i += d.width == 0 ? 1 : d.width;
  }
  return s.substr(0, i);
}

bool hasToolUse(const provider::Message& m) {
  if (m.Role != "assistant") return false;
  return std::any_of(m.AssistantContent.begin(), m.AssistantContent.end(),
                     [](const provider::ContentBlock& b) { return b.Type == "tool_use"; });
}

bool isUserText(const provider::Message& m) { return userText(m).second; }

constexpr int kMaxCompactDepth = 128;

// Writes the value at the reader sorted and compact; false on any failure.
bool recode(base::JsonReader& r, base::JsonWriter& w, int depth) {
  if (depth > kMaxCompactDepth) return false;
  auto t = r.Peek();
  if (!t) return false;
  switch (*t) {
    case base::JsonType::kNull:
      if (!r.ReadNull()) return false;
      w.Null();
      return true;
    case base::JsonType::kBool: {
      auto b = r.ReadBool();
      if (!b) return false;
      w.Bool(*b);
      return true;
    }
    case base::JsonType::kNumber: {
      auto n = r.ReadNumber();
      if (!n) return false;
      w.Raw(*n);
      return true;
    }
    case base::JsonType::kString: {
      auto s = r.ReadString();
      if (!s) return false;
      w.String(*s);
      return true;
    }
    case base::JsonType::kArray: {
      if (!r.BeginArray()) return false;
      w.BeginArray();
      for (;;) {
        auto more = r.NextElement();
        if (!more) return false;
        if (!*more) break;
        if (!recode(r, w, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    }
    case base::JsonType::kObject: {
      if (!r.BeginObject()) return false;
      std::map<std::string, std::string> members;  // a repeated key keeps its last value
      std::string_view key;
      for (;;) {
        auto more = r.NextKey(key);
        if (!more) return false;
        if (!*more) break;
        std::string k(key);
        auto raw = r.SkipValue();
        if (!raw) return false;
        members[std::move(k)] = std::string(*raw);
      }
      w.BeginObject();
      for (const auto& [k, raw] : members) {
        w.Key(k);
        base::JsonReader inner(raw);
        if (!recode(inner, w, depth + 1)) return false;
      }
      w.EndObject();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string truncateChars(std::string_view text, std::size_t limit) {
  const std::string_view t = base::TrimSpace(text);
  const std::string_view head = firstChars(t, limit);
  if (head.size() == t.size()) return std::string(t);
  return std::string(head) + "\u2026";
}

std::string oneLine(std::string_view text, std::size_t limit) {
  return truncateChars(base::JoinStrings(base::Fields(text), " "), limit);
}

std::pair<std::string, bool> userText(const provider::Message& m) {
  if (m.Role != "user") return {"", false};
  if (!m.UserContent.IsBlocks) return {m.UserContent.Text, true};
  std::string out;
  bool any = false;
  for (const auto& b : m.UserContent.Blocks) {
    if (b.Type != "text") continue;
    if (any) out += "\n";
    out += b.Text;
    any = true;
  }
  return {out, any};
}

std::string compactJSON(std::string_view raw) {
  if (base::TrimSpace(raw).empty()) return "null";
  base::JsonReader r(raw);
  std::string out;
  base::JsonWriter w(out);
  if (!recode(r, w, 0) || !w.status()) return "null";
  return out;
}

std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsCorrectionText(std::string_view text) {
  const std::string lower = base::ToLower(firstChars(base::TrimSpace(text), 200));
  for (auto p : kCorrectionPrefixes) {
    if (std::string_view(lower).starts_with(p)) return true;
  }
  for (auto p : kCorrectionPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

Signals Collect(const std::vector<provider::Message>& prior, const std::vector<provider::Message>& run,
                const std::vector<std::string>& explicitSkills) {
  Signals s;
  for (const auto& name : explicitSkills) s.LoadedSkills[name] = true;
  std::size_t trailing = prior.size();
  while (trailing > 0 && isUserText(prior[trailing - 1])) --trailing;
  bool used_tools = false;
  for (std::size_t i = trailing; i > 0; --i) {
    const auto& m = prior[i - 1];
    if (isUserText(m)) break;
    if (hasToolUse(m)) {
      used_tools = true;
      break;
    }
  }
  struct pending {
    std::string id;
    std::size_t index;
  };
  std::vector<pending> waiting;
  auto scan = [&](const provider::Message& m) {
    if (m.Role == "user") {
      if (m.UserContent.IsBlocks) {
        for (const auto& b : m.UserContent.Blocks) {
          if (b.Type != "tool_result") continue;
          auto it = std::find_if(waiting.begin(), waiting.end(), [&](const pending& p) { return p.id == b.ToolUseID; });
          if (it == waiting.end()) continue;
          ToolStep& step = s.Steps[it->index];
          step.ResultPreview = oneLine(b.Content.AsText(), 240);
          step.IsError = b.IsError;
          *it = waiting.back();
          waiting.pop_back();
        }
      }
      auto [text, present] = userText(m);
      if (present) {
        if (used_tools && IsCorrectionText(text)) {
          s.Corrections.push_back(truncateChars(text, 1000));
          if (!s.Steps.empty()) s.Steps.back().BeforeCorrection = true;
        }
        used_tools = false;
      }
    } else if (m.Role == "assistant") {
      for (const auto& b : m.AssistantContent) {
        if (b.Type == "malformed_tool_use") {
          ++s.ToolCalls;
          s.Steps.push_back({.Name = b.Name, .ArgsPreview = "<malformed arguments>", .ResultPreview = {},
                             .IsError = true, .BeforeCorrection = false});
          used_tools = true;
        } else if (b.Type == "tool_use") {
          ++s.ToolCalls;
          if (b.Name == "load_skill") {
            base::JsonReader r(b.Input.view());
            std::string_view key;
            std::optional<std::string> name;
            bool has_path = false;
            if (r.BeginObject()) {
              for (;;) {
                auto more = r.NextKey(key);
                if (!more || !*more) break;
                const std::string k(key);
                auto t = r.Peek();
                if (!t) break;
                if (k == "relative_path") {
                  has_path = *t != base::JsonType::kNull;
                  if (!r.SkipValue()) break;
                } else if (k == "name" && *t == base::JsonType::kString) {
                  auto v = r.ReadString();
                  if (!v) break;
                  name = std::string(*v);
                } else {
                  if (k == "name") name.reset();
                  if (!r.SkipValue()) break;
                }
              }
            }
            if (name && !has_path) s.LoadedSkills[*name] = true;
          }
          waiting.push_back({b.ID, s.Steps.size()});
          s.Steps.push_back({.Name = b.Name, .ArgsPreview = oneLine(compactJSON(b.Input.view()), 160),
                             .ResultPreview = {}, .IsError = false, .BeforeCorrection = false});
          used_tools = true;
        }
      }
    }
  };
  for (std::size_t i = trailing; i < prior.size(); ++i) scan(prior[i]);
  for (const auto& m : run) scan(m);
  return s;
}

std::set<std::string> tokens(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::set<std::string> out;
  std::string word;
  std::vector<std::string> wide;  // non-ASCII letters and numbers in text order
  auto flush = [&] {
    if (word.size() >= 2) out.insert(word);
    word.clear();
  };
  for (std::size_t i = 0; i < lower.size();) {
    auto d = base::DecodeRune(std::string_view(lower).substr(i));
    const std::size_t w = d.width == 0 ? 1 : d.width;
    const char32_t r = d.rune;
    if (r < 0x80 && ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'))) {
      word += static_cast<char>(r);
    } else {
      flush();
      if (r >= 0x80) {
        switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
          case UTF8PROC_CATEGORY_LU:
          case UTF8PROC_CATEGORY_LL:
          case UTF8PROC_CATEGORY_LT:
          case UTF8PROC_CATEGORY_LM:
          case UTF8PROC_CATEGORY_LO:
          case UTF8PROC_CATEGORY_ND:
          case UTF8PROC_CATEGORY_NL:
          case UTF8PROC_CATEGORY_NO:
            wide.push_back(lower.substr(i, w));
            break;
          default:
            break;
        }
      }
    }
    i += w;
  }
  flush();
  for (std::size_t i = 1; i < wide.size(); ++i) out.insert(wide[i - 1] + wide[i]);
  return out;
}

std::vector<std::string> SelectCandidates(const std::vector<ExistingSkill>& existing,
                                          const std::map<std::string, bool>& used, std::string_view taskText) {
  const std::set<std::string> task = tokens(taskText);
  struct scored {
    int tier;
    int overlap;
    const ExistingSkill* skill;
  };
  std::vector<scored> all;
  all.reserve(existing.size());
  for (const auto& e : existing) {
    std::string name = e.Name;
    std::replace(name.begin(), name.end(), '-', ' ');
    int overlap = 0;
    for (const auto& t : tokens(name + " " + e.Description)) overlap += task.contains(t);
    auto it = used.find(e.Name);
    const int tier = it != used.end() && it->second ? 0 : overlap > 0 ? 1 : 2;
    all.push_back({tier, overlap, &e});
  }
  std::stable_sort(all.begin(), all.end(), [](const scored& a, const scored& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.overlap > b.overlap;
  });
  std::vector<std::string> out;
  if (all.size() <= 5) {
    for (const auto& s : all) out.push_back(s.skill->Name);
    return out;
  }
  std::size_t tier0 = 0;
  for (const auto& s : all) tier0 += s.tier == 0;
  std::size_t taken1 = 0;
  for (const auto& s : all) {
    if (s.tier == 0) {
      out.push_back(s.skill->Name);
    } else if (s.tier == 1 && tier0 + taken1 < 5) {
      out.push_back(s.skill->Name);
      ++taken1;
    }
  }
  return out;
}

}  // namespace molvek::skillreview
