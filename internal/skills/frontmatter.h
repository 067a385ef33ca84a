// The front matter and runtime hints of skill and command files: a bounded reader of a file's
// front-matter prefix, a line-oriented parser with typed values (a small subset of YAML: one
// key, a colon and a value per line), the builder of a Skill record, and the parser of the
// Python tools and scripts a skill's body declares.
//
// This reader is tolerant (indentation ignored, the block closes at any line that begins with
// three hyphens) and types its values; the registry's documents have a strict reader of their
// own. The two are kept apart on purpose: the files each one reads rely on its quirks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_record.h"

namespace molvek::skills {

// Where a skill was found.
using Source = std::string;
inline constexpr std::string_view kSourceUser = "user";
inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceBuiltin = "builtin";

struct PythonTool {
  std::string package;
  std::string executable;
};

struct PythonScript {
  std::string name;
  std::string path;
  std::vector<std::string> requirements;
};

struct PythonRuntime {
  std::vector<PythonTool> tools;
  std::vector<PythonScript> scripts;
};

struct Skill {
  std::string name;
  std::string description;
  std::string file_path;
  std::string content;  // the body after the front matter
  Source source;
  bool disable_auto_invocation = false;
  PythonRuntime python_runtime;
};

struct fmValue {
  enum class Kind { kString, kBool, kInt } kind = Kind::kString;
  std::string str;
  bool b = false;
  std::int64_t num = 0;
};

// The front matter is kept as its block of lines and a key is looked up when asked for, so
// that a file of a million keys costs its own size and no more.
struct parsedFrontmatter {
  std::string block;  // the lines between the markers; empty without front matter
  std::string content;
  // The typed value of the last line with that key (keys and values trimmed, indentation
  // ignored); nullopt when no line has it.
  std::optional<fmValue> Get(std::string_view key) const;
};

// What a listing reads of a file at most, and the chunks it reads in.
inline constexpr std::size_t kFrontmatterPrefixCap = 64 * 1024;
inline constexpr std::size_t kFrontmatterChunk = 4096;
// The largest skill or command file a lookup reads whole; a larger one is skipped.
inline constexpr std::size_t kMaxSkillFileBytes = 8 * 1024 * 1024;

// A skill or command file beneath root (links followed only while they stay beneath it),
// opened without blocking and refused unless it is a regular file: a FIFO, a device or a
// socket never holds up a listing.
base::Result<base::File> openSkillFile(const base::ConfinedDir& root, std::string_view name);
// The file's beginning, read in 4 KiB chunks until its front matter has closed, it is seen to
// have none, or 64 KiB are in; the last chunk may run past the stopping point.
base::Result<std::string> readFrontmatterPrefix(base::File& file);
// The whole file when it is at most kMaxSkillFileBytes and may hold what a lookup wants:
// when the front-matter prefix already shows the whole front matter (or that there is none),
// may_match judges that prefix and a file it refuses is not read on (nullopt). A file whose
// front matter runs past the prefix is always read whole.
base::Result<std::optional<std::string>> readSkillFile(base::File& file,
                                                       const std::function<bool(std::string_view prefix)>& may_match);

std::vector<std::string> splitLines(std::string_view text);
parsedFrontmatter parseFrontmatter(std::string_view raw);

struct buildSwitches {
  bool legacyDisableKey = false;  // disable-model-invocation counts when the new key is absent
  bool content = false;
  bool hints = false;
};
// The skill of a parsed file, or nullopt when its name is not a valid skill name.
std::optional<Skill> buildSkillFromParsed(parsedFrontmatter parsed, std::string_view file_path,
                                          std::string_view fallback_name, std::string_view source,
                                          buildSwitches switches);

struct keyValue {
  std::string key;
  std::string value;
};
std::optional<keyValue> parseKeyValue(std::string_view line);
std::string cleanScalar(std::string_view value);
std::vector<std::string> parseInlineList(std::string_view value);
PythonRuntime parsePythonRuntimeHints(std::string_view body);

// Non-empty, only a-z, 0-9 and "-", a letter or digit at both ends, no "--"; no length limit.
bool IsValidSkillName(std::string_view name);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::PythonTool> {
  using T = molvek::skills::PythonTool;
  static constexpr std::string_view kName = "PythonTool";
  static constexpr auto kFields =
      std::make_tuple(JsonField("package", &T::package), JsonField("executable", &T::executable));
};

template <>
struct molvek::base::JsonFields<molvek::skills::PythonScript> {
  using T = molvek::skills::PythonScript;
  static constexpr std::string_view kName = "PythonScript";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name), JsonField("path", &T::path),
                                                  JsonField("requirements", &T::requirements));
};

template <>
struct molvek::base::JsonFields<molvek::skills::PythonRuntime> {
  using T = molvek::skills::PythonRuntime;
  static constexpr std::string_view kName = "PythonRuntime";
  static constexpr auto kFields = std::make_tuple(JsonField("tools", &T::tools), JsonField("scripts", &T::scripts));
};

template <>
struct molvek::base::JsonFields<molvek::skills::Skill> {
  using T = molvek::skills::Skill;
  static constexpr std::string_view kName = "Skill";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description), JsonField("file_path", &T::file_path),
      JsonField("content", &T::content), JsonField("source", &T::source),
      JsonField("disable_auto_invocation", &T::disable_auto_invocation),
      JsonField("python_runtime", &T::python_runtime));
};
