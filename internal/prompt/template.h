// The text functions the desktop prompt templates go through, and the Python runtime
// section that the desktop preset and the desktop prompt slots embed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/prompt/codec.h"

namespace molvek::prompt {

// template with the first occurrence of pattern (byte comparison; an empty pattern matches at
// the start) replaced by replacement, whose "$$", "$&", "$`" and "$'" are expanded to "$",
// the match, the text before it and the text after it. Any other "$" is copied as it is.
std::string replaceFirst(std::string_view tmpl, std::string_view pattern, std::string_view replacement);

// The compact JSON array of the strings: ["a","b\"c"], [] for none.
std::string jsonStringArray(const std::vector<std::string>& items);

// Trim white space of the prompt texts: U+0009..U+000D, U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
bool isLegacyWhitespace(char32_t c);
// s without the trim white space at its start, or at both ends (invalid UTF-8 is kept).
std::string_view trimLegacyLeft(std::string_view s);
std::string_view trimLegacy(std::string_view s);

struct DesktopPromptPythonTool {
  std::string Package;
  std::string Executable;
};

struct DesktopPromptPythonScript {
  std::string Name;
  std::string Path;
};

// One agent or skill that declares Python tooling.
struct DesktopPromptPythonOwner {
  std::string Label;
  std::string SourceRoot;
  bool HasProjectEnvironment = false;
  std::vector<DesktopPromptPythonTool> Tools;
  std::vector<DesktopPromptPythonScript> Scripts;
};

struct DesktopPromptPythonRuntime {
  std::string ToolDir;
  std::string ToolBinDir;
  std::string CacheDir;
  std::vector<DesktopPromptPythonOwner> Owners;
};

// The decoder of a runtime record (unknown keys refused, list form accepted).
Decoder decPythonRuntime(DesktopPromptPythonRuntime& target);

// The "## Persistent Python Runtime" section, or "" when the runtime declares nothing.
std::string pythonRuntimePrompt(const DesktopPromptPythonRuntime& runtime);

}  // namespace molvek::prompt
