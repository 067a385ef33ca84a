/*
 * Reads a skill file's beginning, splits text into a front-matter block and a body, and builds a
 * Skill from both. A file from openSkillFile goes to readFrontmatterPrefix or readSkillFile; text
 * goes through parseFrontmatter to buildSkillFromParsed, which looks keys up in the block and can
 * search the body for Python hints. The readers advance the file they are given, so readSkillFile
 * needs one still at its start. Unclosed front matter is no error: the whole text then becomes
 * content.
 */
#include "internal/skills/frontmatter.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::skills {
namespace {

bool hasOpening(std::string_view text) { return text.starts_with("---\n") || text.starts_with("---\r\n"); }

// Booleans and integers are tried before quotes are removed, so a bare 42 is an integer while "42"
// in double quotes is a string.
fmValue typedValue(std::string_view v) {
  fmValue out;
  if (v == "true" || v == "false") {
    out.kind = fmValue::Kind::kBool;
    out.b = v == "true";
    return out;
  }
  // A decimal integer in the signed 64-bit range, with an optional sign.
  const std::string_view num = v.starts_with('+') ? v.substr(1) : v;
  // from_chars takes a minus but no plus, so a plus is cut off first. The pointer comparison
  // admits a minus only when nothing was cut: "+7" is 7, "+-7" stays a string.
  if (!num.empty() && (std::isdigit(static_cast<unsigned char>(num.front())) || (num.front() == '-' && num.data() == v.data()))) {
    std::int64_t n = 0;
    const auto r = std::from_chars(num.data(), num.data() + num.size(), n);
    // Both tests matter: "1.2.0" parses as 1 but stops at the dot, and 9223372036854775808 is out
    // of range, so each ends up a string.
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) {
      out.kind = fmValue::Kind::kInt;
      out.num = n;
      return out;
    }
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  out.str = std::string(v);
  return out;
}

std::string_view trimByte(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The hint parser's state between lines.
class hintParser {
 public:
  // Expects a trimmed, non-empty line. Headers are tested before the section, so one closes the
  // open entry wherever it stands, even inside block requirements.
  void Line(std::string_view t) {
    if (t == "python_tools:" || t == "python_scripts:") {
      finishTool();
      finishScript();
      requirements_ = false;
      section_ = t == "python_tools:" ? kTools : kScripts;
      return;
    }
    const bool item = t.starts_with("- ");
    switch (section_) {
      case kNone:
        return;
      case kTools:
        // An item line starts a tool and carries its first field, so the marker is cut and the
        // rest goes on to applyToolField.
        if (item) {
          finishTool();
          tool_ = PythonTool{};
          t.remove_prefix(2);
        }
        applyToolField(t);
        return;
      case kScripts:
        if (t == "requirements:") {
          // From here on "- " items are requirements, even one like "- name: t", until a key line
          // or a header clears the flag.
          requirements_ = true;
        } else if (item && requirements_) {
          if (script_) script_->requirements.push_back(cleanScalar(t.substr(2)));
        } else if (item) {
          finishScript();
          script_ = PythonScript{};
          applyScriptField(t.substr(2));
        } else {
          applyScriptField(t);
        }
        return;
    }
  }

  PythonRuntime Finish() {
    finishTool();
    finishScript();
    return std::move(out_);
  }

 private:
  enum Section { kNone, kTools, kScripts };

  void applyToolField(std::string_view line) {
    auto kv = parseKeyValue(line);
    if (!kv) return;
    // A field without an item before it starts an entry too, even with an unknown key; finishTool
    // drops the entry if its package stays blank.
    if (!tool_) tool_ = PythonTool{};
    if (kv->key == "package") {
      tool_->package = std::move(kv->value);
    } else if (kv->key == "name" || kv->key == "executable") {
      tool_->executable = std::move(kv->value);
    }
  }

  void applyScriptField(std::string_view line) {
    auto kv = parseKeyValue(line);
    if (!kv) return;
    requirements_ = false;
    if (!script_) script_ = PythonScript{};
    if (kv->key == "name") {
      script_->name = std::move(kv->value);
    } else if (kv->key == "path") {
      script_->path = std::move(kv->value);
    } else if (kv->key == "requirements") {
      // Replaces whatever a block list had gathered for this script.
      script_->requirements = parseInlineList(kv->value);
    }
  }

  void finishTool() {
    if (tool_ && !blank(tool_->package)) {
      if (blank(tool_->executable)) tool_->executable = tool_->package;
      out_.tools.push_back(std::move(*tool_));
    }
    // A moved-from optional still holds a value, so the reset is what marks the entry as closed.
    tool_.reset();
  }

  void finishScript() {
    if (script_ && !blank(script_->name) && !blank(script_->path)) out_.scripts.push_back(std::move(*script_));
    script_.reset();
  }

  // No line leads back to kNone: after the first header, prose with a colon is still read as a
  // field.
  Section section_ = kNone;
  std::optional<PythonTool> tool_;
  std::optional<PythonScript> script_;
  bool requirements_ = false;
  PythonRuntime out_;
};

}  // namespace

base::Result<base::File> openSkillFile(const base::ConfinedDir& root, std::string_view name) {
  // O_NONBLOCK lets the open of a FIFO without a writer return; the type is then taken from the
  // open file, the same one that is read later.
  MOLVEK_ASSIGN_OR_RETURN(base::File f, root.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, f.Stat());
  if (!info.IsRegular()) {
    return base::Unexpected(base::Error(base::Sprintf("%s is not a regular file", name)).WithCause(base::ErrNotRegularFile()));
  }
  return f;
}

base::Result<std::string> readFrontmatterPrefix(base::File& file) {
  std::string text;
  char buf[kFrontmatterChunk];
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(std::size_t n, file.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    const std::size_t before = text.size();
    text.append(buf, n);
    if (text.size() >= kFrontmatterPrefixCap || !hasOpening(text)) break;
    // Only the new bytes and the few before them can complete a closing line.
    const std::size_t from = before >= 6 ? before - 6 : 0;
    if (text.find("\n---\n", from) != std::string::npos || text.find("\r\n---\r\n", from) != std::string::npos) break;
  }
  return text;
}

base::Result<std::optional<std::string>> readSkillFile(base::File& file,
                                                       const std::function<bool(std::string_view prefix)>& may_match) {
  MOLVEK_ASSIGN_OR_RETURN(base::FileInfo info, file.Stat());
  if (info.size < 0 || static_cast<std::uint64_t>(info.size) > kMaxSkillFileBytes) {
    return base::Unexpected(
        base::Error(base::Sprintf("%s is larger than %d bytes", file.Path(), kMaxSkillFileBytes)).WithCause(base::ErrSizeLimit()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string text, readFrontmatterPrefix(file));
  // The prefix stopped short of the cap only at the end of the file, at a closing line or
  // without an opening one; at the cap it tells the whole front matter once a line begins
  // with three hyphens.
  const std::size_t start = text.starts_with("---\r\n") ? 5 : 4;
  const bool complete = text.size() < kFrontmatterPrefixCap || !hasOpening(text) ||
                        text.find("\n---", start) != std::string::npos;
  if (complete && !may_match(text)) return std::optional<std::string>();
  // Continues where the prefix ended and counts it against the limit: after 4096 bytes, 8384512
  // remain. The min keeps the unsigned subtraction from wrapping.
  MOLVEK_ASSIGN_OR_RETURN(std::string rest, file.ReadAll(kMaxSkillFileBytes - std::min(text.size(), kMaxSkillFileBytes)));
  text += rest;
  return std::optional<std::string>(std::move(text));
}

namespace {
// Calls fn with each line of splitLines, without building the list: a carriage return right
// before a line feed is dropped, a lone one stays.
template <class F>
void forEachLine(std::string_view text, F fn) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    // After an unterminated last line this is one past the size, after a final line feed exactly
    // the size; both end the loop without an extra empty line.
    start = end + 1;
  }
}
}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  forEachLine(text, [&out](std::string_view line) { out.emplace_back(line); });
  return out;
}

parsedFrontmatter parseFrontmatter(std::string_view raw) {
  parsedFrontmatter out;
  std::size_t start = 0;
  if (raw.starts_with("---\n")) {
    start = 4;
  } else if (raw.starts_with("---\r\n")) {
    start = 5;
  } else {
    out.content = std::string(raw);
    return out;
  }
  // The search starts after the opening line, so "---\n---\n" alone has no closing line.
  const std::size_t end = raw.find("\n---", start);
  if (end == std::string_view::npos) {
    out.content = std::string(raw);
    return out;
  }
  // Skips only the line feed and three hyphens; what else stands on the closing line begins the
  // body, so "----" leaves "-".
  std::size_t body = end + 4;
  if (raw.substr(body).starts_with("\r\n")) {
    body += 2;
  } else if (raw.substr(body).starts_with("\n")) {
    body += 1;
  }
  out.content = std::string(base::TrimSpace(raw.substr(body)));
  out.block = std::string(raw.substr(start, end - start));
  return out;
}

std::optional<fmValue> parsedFrontmatter::Get(std::string_view key) const {
  std::optional<std::string_view> found;
  forEachLine(block, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::TrimSpace(line.substr(0, colon)) == key) {
      // Overwriting lets the last match win. The split is at the first colon, so a value may hold
      // more of them.
      found = base::TrimSpace(line.substr(colon + 1));
    }
  });
  if (!found) return std::nullopt;
  return typedValue(*found);
}

std::optional<Skill> buildSkillFromParsed(parsedFrontmatter parsed, std::string_view file_path,
                                          std::string_view fallback_name, std::string_view source,
                                          buildSwitches switches) {
  auto stringOf = [&parsed](std::string_view key) -> std::optional<std::string> {
    auto v = parsed.Get(key);
    if (!v || v->kind != fmValue::Kind::kString) return std::nullopt;
    return std::move(v->str);
  };
  auto isTrue = [](const std::optional<fmValue>& v) { return v && v->kind == fmValue::Kind::kBool && v->b; };
  Skill s;
  // A missing, boolean or integer name gives way to the fallback; an empty one is a string, stays,
  // and fails the check below.
  s.name = stringOf("name").value_or(std::string(fallback_name));
  if (!IsValidSkillName(s.name)) return std::nullopt;
  s.description = stringOf("description").value_or("");
  // The new key decides by its presence: with "yes", a string, the flag is false and the legacy
  // key is not consulted.
  if (auto flag = parsed.Get("disable-auto-invocation")) {
    s.disable_auto_invocation = isTrue(flag);
  } else if (switches.legacyDisableKey) {
    s.disable_auto_invocation = isTrue(parsed.Get("disable-model-invocation"));
  }
  // Must run before the content is moved out below, and works whether or not the content is kept.
  if (switches.hints) s.python_runtime = parsePythonRuntimeHints(parsed.content);
  if (switches.content) s.content = std::move(parsed.content);
  s.file_path = std::string(file_path);
  s.source = std::string(source);
  return s;
}

std::optional<keyValue> parseKeyValue(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return keyValue{std::string(base::TrimSpace(line.substr(0, colon))), cleanScalar(line.substr(colon + 1))};
}

std::string cleanScalar(std::string_view value) {
  // The order counts: double quotes go before single ones, and spaces inside the quotes stay.
  return std::string(trimByte(trimByte(base::TrimSpace(value), '"'), '\''));
}

std::vector<std::string> parseInlineList(std::string_view value) {
  const std::string_view t = base::TrimSpace(value);
  // Without brackets the whole value is one entry, even an empty one.
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return {cleanScalar(t)};
  std::vector<std::string> out;
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = inner.find(',', start);
    // Commas split inside quotes too: ["a,b"] gives a and b.
    std::string item = cleanScalar(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

PythonRuntime parsePythonRuntimeHints(std::string_view body) {
  hintParser p;
  forEachLine(body, [&p](std::string_view line) {
    const std::string_view t = base::TrimSpace(line);
    // Blank lines and headings are skipped here, so they end neither a section nor a block list.
    if (!t.empty() && t.front() != '#') p.Line(t);
  });
  return p.Finish();
}

bool IsValidSkillName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-' || name.find("--") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace molvek::skills
