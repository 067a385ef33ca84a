#include "internal/prompt/template.h"

#include <set>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/legacycodec/write.h"

namespace molvek::prompt {

std::string replaceFirst(std::string_view tmpl, std::string_view pattern, std::string_view replacement) {
  const std::size_t at = tmpl.find(pattern);
  if (at == std::string_view::npos) return std::string(tmpl);
  const std::string_view before = tmpl.substr(0, at);
  const std::string_view match = tmpl.substr(at, pattern.size());
  const std::string_view after = tmpl.substr(at + pattern.size());
  std::string out;
  out.reserve(tmpl.size() + replacement.size());
  out.append(before);
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '$' || i + 1 == replacement.size()) {
      out.push_back(c);
      continue;
    }
    switch (replacement[i + 1]) {
      case '$': out.push_back('$'); break;
      case '&': out.append(match); break;
      case '`': out.append(before); break;
      case '\'': out.append(after); break;
      default:
        // Copied as it is; the next character is read as an ordinary one.
        out.push_back('$');
        continue;
    }
    ++i;
  }
  out.append(after);
  return out;
}

std::string jsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    legacycodec::WriteString(out, items[i]);
  }
  out.push_back(']');
  return out;
}

bool isLegacyWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string_view trimLegacyLeft(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!isLegacyWhitespace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  return s;
}

std::string_view trimLegacy(std::string_view s) {
  s = trimLegacyLeft(s);
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeLastRune(s);
    if (!isLegacyWhitespace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

namespace {

Decoder decPythonTool(DesktopPromptPythonTool& t) {
  return [&t](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptPythonTool", true, true,
                        {required("package", legacycodec::String(t.Package)),
                         required("executable", legacycodec::String(t.Executable))});
  };
}

Decoder decPythonScript(DesktopPromptPythonScript& s) {
  return [&s](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptPythonScript", true, true,
                        {required("name", legacycodec::String(s.Name)), required("path", legacycodec::String(s.Path))});
  };
}

Decoder decPythonOwner(DesktopPromptPythonOwner& o) {
  return [&o](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptPythonOwner", true, true,
                        {required("label", legacycodec::String(o.Label)),
                         required("source_root", legacycodec::String(o.SourceRoot)),
                         required("has_project_environment", legacycodec::Bool(o.HasProjectEnvironment)),
                         withDefault("tools", legacycodec::Vec(o.Tools, decPythonTool)),
                         withDefault("scripts", legacycodec::Vec(o.Scripts, decPythonScript))});
  };
}

// Rows in first-seen order, each once.
class rowList {
 public:
  void Add(std::string row) {
    if (seen_.insert(row).second) rows_.push_back(std::move(row));
  }
  bool empty() const { return rows_.empty(); }
  const std::vector<std::string>& rows() const { return rows_; }

 private:
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> rows_;
};

}  // namespace

Decoder decPythonRuntime(DesktopPromptPythonRuntime& r) {
  return [&r](const Any& v) {
    return decodeStruct(v, "struct DesktopPromptPythonRuntime", true, true,
                        {required("tool_dir", legacycodec::String(r.ToolDir)),
                         required("tool_bin_dir", legacycodec::String(r.ToolBinDir)),
                         required("cache_dir", legacycodec::String(r.CacheDir)),
                         withDefault("owners", legacycodec::Vec(r.Owners, decPythonOwner))});
  };
}

std::string pythonRuntimePrompt(const DesktopPromptPythonRuntime& runtime) {
  rowList tools, envs, scripts;
  for (const DesktopPromptPythonOwner& o : runtime.Owners) {
    for (const DesktopPromptPythonTool& t : o.Tools) {
      tools.Add(base::Sprintf("%s:%s (%s)", o.Label, t.Executable, t.Package));
    }
  }
  for (const DesktopPromptPythonOwner& o : runtime.Owners) {
    if (!o.HasProjectEnvironment) continue;
    envs.Add(base::Sprintf(
        "%s -> project=\"%s\", generated script command: program=\"uv\", args=%s", o.Label, o.SourceRoot,
        jsonStringArray({"run", "--project", o.SourceRoot, "--no-python-downloads", "python",
                         "/absolute/path/to/workspace-task.py"})));
  }
  for (const DesktopPromptPythonOwner& o : runtime.Owners) {
    for (const DesktopPromptPythonScript& s : o.Scripts) {
      if (!o.SourceRoot.empty() && o.HasProjectEnvironment) {
        scripts.Add(base::Sprintf(
            "%s:%s -> reference script %s; program=\"uv\", args=%s", o.Label, s.Name, s.Path,
            jsonStringArray({"run", "--project", o.SourceRoot, "--no-python-downloads", "python", s.Path})));
      } else {
        scripts.Add(base::Sprintf("%s:%s -> reference script %s", o.Label, s.Name, s.Path));
      }
    }
  }
  if (tools.empty() && envs.empty() && scripts.empty()) return "";

  std::string out =
      "## Persistent Python Runtime\n\n"
      "Agents and skills may declare reusable Python tooling and uv project environments. Prefer declared tools or "
      "scripts when they fit the task. If the declared script does not fit, write a task-specific Python script in "
      "the current workspace and run it with the relevant uv project environment instead of installing dependencies "
      "into the workspace.\n- uv tool envs: ";
  out += runtime.ToolDir;
  out += "\n- uv tool bin: ";
  out += runtime.ToolBinDir;
  out += "\n- uv cache: ";
  out += runtime.CacheDir;
  auto section = [&out](std::string_view heading, const rowList& rows) {
    if (rows.empty()) return;
    out += "\n\n";
    out += heading;
    for (const std::string& row : rows.rows()) {
      out += "\n- ";
      out += row;
    }
  };
  section("Standard Python CLI tools:", tools);
  section("Reusable uv project environments (for generated workspace scripts when declared scripts are not enough):",
          envs);
  section("Declared Python scripts (try these first when they match the task; otherwise use the environment above):",
          scripts);
  return out;
}

}  // namespace molvek::prompt
