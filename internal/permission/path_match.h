// Path operations behind every permission comparison: symbolic links resolved (also through
// missing tails), comparison keys that fold case on case-insensitive volumes, containment tests
// and the glob language of rules and grants.
//
//   canonicalPath("new/file.txt", "/ws")         "/real/ws/new/file.txt" when /ws links there
//   globMatch("/w/**/x", "/w/a/b/x")             true
//   isPathInsideRoot("/w", "/w/..hidden")        true: only ".." itself steps out
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tools/files/workspace.h"

namespace molvek::permission {

// What the file system says about the letter case of names on the volume holding a path.
enum class VolumeCase {
  kSensitive,
  kInsensitive,
  kMissing,  // the path does not exist or a component is not a directory
  kUnknown,  // any other failure
};
using CaseSensitivityProbe = std::function<VolumeCase(const std::string& path)>;

// This platform has no per-volume case query: an existing path is on a case-sensitive volume.
VolumeCase DefaultCaseSensitivity(const std::string& path);
// Replaces the process-wide probe (an empty one restores the default) and returns the one it
// replaced. Meant for tests that need a case-insensitive volume.
CaseSensitivityProbe SetCaseSensitivityProbe(CaseSensitivityProbe probe);

// A leading "~" replaced by the user's home folder (unchanged when that is unknown).
std::string expandTilde(std::string_view text);
// ".", empty and resolvable ".." segments removed without touching the file system.
std::string logicalNormalize(std::string_view path);
// The absolute path with every symbolic link resolved; nullopt when it does not exist.
std::optional<std::string> canonicalize(std::string_view path);
// The canonical form of the deepest existing ancestor with the missing tail appended.
std::optional<std::string> canonicalizeExistingAncestor(std::string_view path);
// The best canonical form of a path that may be relative (to working_dir) and may not exist.
std::string canonicalPath(std::string_view path, std::string_view working_dir);
// The path, lower-cased when its volume (or its deepest existing ancestor's) ignores case.
std::string pathComparisonKey(std::string_view path);
// The literal leading directories of an absolute glob canonicalised; the wildcard tail kept.
std::string canonicalizeAbsolutePatternPrefix(std::string_view glob);
// What both a glob and a candidate path go through before globMatch.
std::string normalizePattern(std::string_view glob_or_path);
// Whether the whole path matches the glob; a glob that does not compile matches nothing.
bool globMatch(std::string_view glob, std::string_view path);
// The glob that matches exactly one literal path: its metacharacters bracketed, so that a
// file named "*" cannot widen a one-file approval.
std::string LiteralGlob(std::string_view path);

// Both paths can be examined, the first is a directory, and both are the same object.
bool sameDirectory(const std::string& a, const std::string& b);
// The target relative to the root, tolerant of letter case where both name one directory.
base::Result<std::string> relativeToRoot(std::string_view root, std::string_view target);
bool isPathInsideRoot(std::string_view root, std::string_view target);
bool pathIsInsideBoundary(std::string_view path, std::string_view boundary);

// The operating system's symbolic-link resolution of an existing path (EvalSymlinks).
using base::EvalSymlinks;

// A tool's path argument made absolute: trimmed, "~" expanded, joined to the working
// directory (or the process's) when relative, cleaned. Symbolic links are not touched.
using tools::ResolvePath;

}  // namespace molvek::permission
