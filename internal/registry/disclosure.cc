/*
 * Turns a skill name and an optional relative path into a window of lines from one text file, or
 * into a refusal code. Load first checks the catalogue, the line range, the roots, the relative
 * path and the load order, and only then lets read fetch the file and window cut it. Paths are
 * compared as lists of segments, which is why they are split and normalized before a containment
 * test. The set of loaded skill names is the state shared between calls, and a mutex guards it.
 */
#include "internal/registry/disclosure.h"

#include <algorithm>
#include <cmath>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::registry {
namespace {

// As splitPath builds it, the list holds no empty or "." segments, but ".." stays in until
// normalized removes it.
struct pathParts {
  bool abs = false;
  std::vector<std::string> parts;
};

// Treats backslashes as separators too, so "sub\deep.md" and "sub/deep.md" give the same two
// segments, and "/a//./b" gives an absolute path of "a" and "b".
pathParts splitPath(std::string_view text) {
  pathParts out;
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  out.abs = !s.empty() && s.front() == '/';
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string seg = s.substr(start, end - start);
    if (!seg.empty() && seg != ".") out.parts.push_back(std::move(seg));
    start = end + 1;
  }
  return out;
}

pathParts normalized(pathParts p) {
  std::vector<std::string> out;
  for (auto& seg : p.parts) {
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(std::move(seg));
    }
  }
  p.parts = std::move(out);
  return p;
}

pathParts dir(pathParts p) {
  if (!p.parts.empty()) p.parts.pop_back();
  return p;
}

// Compares whole segments, so "/skills-old" does not count as lying in "/skills", as a string
// prefix test would have it. Equal paths match. A ".." is compared as plain text, so Load
// normalizes both sides first.
bool startsWith(const pathParts& path, const pathParts& prefix) {
  if (path.abs != prefix.abs || path.parts.size() < prefix.parts.size()) return false;
  for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
    if (path.parts[i] != prefix.parts[i]) return false;
  }
  return true;
}

// Appends without resolving, so the result can still hold ".." and has to be normalized before
// startsWith can judge it.
pathParts child(const pathParts& path, std::string_view rel) {
  pathParts out = path;
  for (auto& seg : splitPath(rel).parts) out.parts.push_back(std::move(seg));
  return out;
}

std::string join(const pathParts& p) {
  std::string out = p.abs ? "/" : "";
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    if (i) out += '/';
    out += p.parts[i];
  }
  return out;
}

// The segments of p from index `from` on, joined by slashes.
std::string tail(const pathParts& p, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < p.parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p.parts[i];
  }
  return out;
}

bool unsafeRelativeSegment(std::string_view piece) {
  const std::string lower = base::ToLower(piece);
  return lower == ".env" || lower == ".git" || lower == "node_modules";
}

// Looks at the leading slash and at single segments, split at both kinds of slash. A ".." passes
// here, because "sub/../ref.md" is allowed and Load tests the resolved path later.
bool unsafeRelative(std::string_view rel) {
  if (rel.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start && unsafeRelativeSegment(rel.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string paramString(const RawObject& params, std::string_view key) {
  return RequiredField<std::string>(params, key).value_or("");
}

// The fallback applies only when the key is absent. A key that is present but null, a string,
// fractional or out of range gives nullopt, which Load reports as an invalid range. 2.0 is
// accepted as 2.
std::optional<std::uint64_t> lineInteger(const RawObject& params, std::string_view key, std::uint64_t fallback,
                                         std::uint64_t maximum) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::string_view raw = base::TrimSpace(it->second.view());
  if (raw.empty() || !(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9')) || !base::ValidJSON(raw)) {
    return std::nullopt;
  }
  auto v = base::ParseJSONFloat64(raw);
  // The range is checked on the double before the cast, since converting a value that does not fit
  // the integer type is undefined behaviour.
  if (!v || !std::isfinite(*v) || std::trunc(*v) != *v || *v < 1 || *v > static_cast<double>(maximum)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*v);
}

DisclosureOutcome refuse(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kMessages[] = {
      {"SKILL_NOT_AVAILABLE", "Skill is not visible in the current Agent scope."},
      {"SKILL_INVALID_LINE_RANGE", "start_line or max_lines is invalid."},
      {"SKILL_OUTSIDE_ALLOWED_ROOTS", "Skill is outside the current discovery scope."},
      {"SKILL_INVALID_RELATIVE_PATH", "Skill paths must be safe relative paths."},
      {"SKILL_ENTRY_NOT_LOADED", "Load SKILL.md for this skill before loading one of its references."},
      {"SKILL_PATH_ESCAPE", "Skill reference escapes the selected skill directory."},
      {"SKILL_FILE_NOT_TEXT", "Skill disclosure supports text files only."},
      {"SKILL_FILE_TOO_LARGE", "Skill file exceeds the 512 KiB read limit."},
      {"SKILL_SYMLINK_ESCAPE", "Skill reference resolves outside the skill directory."},
      {"SKILL_FILE_NOT_FOUND", "The requested skill file does not exist."},
  };
  for (const auto& [c, m] : kMessages) {
    if (c == code) return DisclosureOutcome{std::nullopt, SkillLoadError{.Code = std::string(c), .Message = std::string(m)}};
  }
  // Ends after one more call because that code is in the table. Removing its row would make this
  // recurse without end.
  return refuse("SKILL_FILE_NOT_FOUND");
}

const base::Error& errNotFound() {
  static const base::Error e("SKILL_FILE_NOT_FOUND");
  return e;
}

// The file's lines from start (1-based), at most max of them.
SkillContent window(std::string_view raw, std::uint64_t start, std::uint64_t max) {
  std::string joined;
  std::string_view text = raw;
  // Only "\r\n" pairs become "\n", and a lone "\r" stays in its line. Text without such pairs is
  // not copied: the view keeps pointing at raw.
  if (raw.find("\r\n") != std::string_view::npos) {
    joined.reserve(raw.size());
    for (std::size_t from = 0;;) {
      std::size_t at = raw.find("\r\n", from);
      if (at == std::string_view::npos) {
        joined.append(raw.substr(from));
        break;
      }
      joined.append(raw.substr(from, at - from));
      joined += '\n';
      from = at + 2;
    }
    text = joined;
  }
  // One pass over the line feeds finds the window's byte range and counts the lines.
  const std::uint64_t first = start - 1;
  std::uint64_t line = 0;
  // The first line has no line feed before it, so its start is set here. For later lines npos
  // means the start has not been found.
  std::size_t from = first == 0 ? 0 : std::string_view::npos, to = std::string_view::npos;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    ++line;
    if (line == first) from = at + 1;
    if (line == first + max) to = at;
  }
  // A final line feed opens one more, empty line, so three terminated lines count as four, and
  // empty text counts as one.
  const std::uint64_t total = line + 1;
  SkillContent out;
  out.StartLine = start;
  out.TotalLines = static_cast<std::int64_t>(total);
  if (from != std::string_view::npos && first < total) {
    out.Content = std::string(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
  }
  // Empty content reports zero lines, also when the window covers just that empty last line.
  if (!out.Content.empty()) {
    out.ReturnedLines = 1 + static_cast<std::int64_t>(std::count(out.Content.begin(), out.Content.end(), '\n'));
  }
  out.Truncated = start + max - 1 < total;
  return out;
}

// The target file of a skill folder: through the store when the folder lies in the registry,
// else from the disk below the folder.
base::Result<SkillText> read(const base::Context& ctx, const std::shared_ptr<Store>& store, const pathParts& folder,
                             const pathParts& target) {
  // Relies on the target starting with the folder's segments, which Load has checked before
  // calling.
  const std::string rel_text = tail(target, folder.parts.size());
  if (store) {
    const pathParts root = splitPath(store->DisplayPath(Path()));
    if (startsWith(folder, root)) {
      // The store takes paths relative to its own root: with a root of "/r/skills", the folder
      // "/r/skills/a" becomes "a".
      auto dir_path = ParsePath(tail(folder, root.parts.size()));
      auto file_path = ParsePath(rel_text);
      if (!dir_path || !file_path) return base::Unexpected(errNotFound());
      return store->ReadSkillText(ctx, *dir_path, *file_path);
    }
  }
  auto file_path = ParsePath(rel_text);
  const std::string local_root = join(folder);
  // A zero byte would cut the folder's name short at the system call.
  if (!file_path || local_root.find('\0') != std::string::npos) return base::Unexpected(errNotFound());
  LocalDirStore local(local_root);
  return local.ReadSkillText(ctx, Path(), *file_path);
}

}  // namespace

DisclosureOutcome Disclosure::Load(const base::Context& ctx, const RawObject& params) {
  const std::string name(base::TrimSpace(paramString(params, "name")));
  const DisclosureEntry* entry = nullptr;
  // Searches from the back so that the later of two entries with one name wins. A disabled entry
  // is skipped and does not hide an earlier enabled one.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->Name == name && !it->DisableAutoInvocation) {
      entry = &*it;
      break;
    }
  }
  if (entry == nullptr) return refuse("SKILL_NOT_AVAILABLE");

  // The maximum is 2^53 - 1. One above it, a double no longer tells neighbouring integers apart.
  // It also keeps start + max in window far from overflow.
  auto start = lineInteger(params, "start_line", 1, 9007199254740991ull);
  auto max = lineInteger(params, "max_lines", kDefaultSkillLines, kMaxSkillLines);
  if (!start || !max) return refuse("SKILL_INVALID_LINE_RANGE");

  const pathParts file = normalized(splitPath(entry->FilePath));
  bool inside = false;
  // With an empty root list nothing is inside, so each skill found is refused.
  for (const auto& root : roots_) {
    if (startsWith(file, normalized(splitPath(root)))) {
      inside = true;
      break;
    }
  }
  if (!inside) return refuse("SKILL_OUTSIDE_ALLOWED_ROOTS");
  const pathParts folder = dir(file);

  std::string rel(base::TrimSpace(paramString(params, "relative_path")));
  if (rel.empty()) rel = "SKILL.md";
  if (unsafeRelative(rel)) return refuse("SKILL_INVALID_RELATIVE_PATH");
  // Only the exact text "SKILL.md" skips this gate. "./SKILL.md" names the same file but is
  // refused until the skill has been loaded.
  if (rel != "SKILL.md") {
    std::lock_guard lock(mu_);
    if (!loaded_.contains(entry->Name)) return refuse("SKILL_ENTRY_NOT_LOADED");
  }

  // Normalizing must come before the test: "../b/SKILL.md" begins with the folder's segments until
  // the ".." is resolved.
  const pathParts target = normalized(child(folder, rel));
  if (!startsWith(target, folder)) return refuse("SKILL_PATH_ESCAPE");

  // The qualifier is needed because the new variable already hides the function's name inside its
  // own initializer.
  auto read = registry::read(ctx, store_, folder, target);
  if (!read) {
    const std::string& msg = read.error().Message();
    // These three messages double as refusal codes. Other errors, store failures included, are
    // reported as a missing file.
    if (msg == kSkillFileNotText || msg == kSkillFileTooLarge || msg == kSkillSymlinkEscape) return refuse(msg);
    return refuse("SKILL_FILE_NOT_FOUND");
  }
  if (!read->Found) return refuse("SKILL_FILE_NOT_FOUND");

  SkillContent content = window(read->Text, *start, *max);
  content.SkillName = entry->Name;
  content.RelativePath = read->RelativePath;
  // Goes by the path the read returned, so "./SKILL.md" counts as well. It runs only after a
  // successful read, and a window of one line is enough to open the skill's references.
  if (read->RelativePath == "SKILL.md") {
    std::lock_guard lock(mu_);
    loaded_.insert(entry->Name);
  }
  return DisclosureOutcome{std::move(content), std::nullopt};
}

}  // namespace molvek::registry
