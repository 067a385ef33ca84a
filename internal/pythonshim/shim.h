// The Python launcher shim: runs the manifest entry named after its own invocation name with the
// runtime's interpreter. Links nothing of the project but the strict JSON codec.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/legacyjson/value.h"

namespace molvek::pythonshim {

// What the shim takes from its process; empty functions mean the operating system's own.
struct Options {
  std::vector<std::string> Args;
  std::function<std::expected<std::string, std::error_code>()> Executable;
  std::function<std::expected<std::string, std::error_code>()> Getwd;
  std::function<std::optional<std::string>(const std::string&)> LookupEnv;
  std::function<std::vector<std::string>()> Environ;
  int Stdin = 0;
  int Stdout = 1;
  int Stderr = 2;
};

// The exit status: the interpreter's, or 1 after writing the failure to Stderr.
int Run(Options opts);
std::expected<int, std::string> run(const Options& opts);

enum componentKind : int { cPrefix = 0, cRoot = 1, cCurDir = 2, cParentDir = 3, cNormal = 4 };

struct component {
  componentKind kind = cNormal;
  std::string text;
  size_t end = 0;  // offset just after the piece
};

std::vector<component> components(std::string_view path);
std::optional<std::string> parent(std::string_view path);
std::string join(std::string_view base, std::string_view path);
std::optional<std::string> fileStem(std::string_view path);
bool isAbsolute(std::string_view path);
bool hasPathSeparator(std::string_view name);
std::vector<std::string> splitPaths(std::string_view path_value);

std::expected<std::string, std::string> shimInvocationPath(const Options& opts);
std::string resolveInvocationPath(std::string_view name, std::string_view cwd,
                                  std::string_view path_value, bool path_set,
                                  std::string_view executable);
std::optional<std::string> findOnPath(std::string_view command, std::string_view path_value,
                                      bool path_set);
std::expected<std::string, std::string> entryNameFromExe(std::string_view path);
std::expected<std::string, std::string> resolveRuntimePath(std::string_view root,
                                                          std::string_view value);

enum entryKind : int { kindScript = 0, kindModule = 1 };

struct entry {
  std::string name;
  entryKind kind = kindScript;
  std::optional<std::string> target;
  std::optional<std::string> module;
  std::optional<std::vector<std::string>> argvPrefix;
  std::map<std::string, std::string> env;
  bool hasEnv = false;
};

struct manifest {
  uint32_t schemaVersion = 0;
  std::string runtimeKind;
  std::string runtimePython;
  std::vector<entry> entries;
};

std::expected<manifest, std::string> readManifest(const std::string& path);
legacyjson::ErrorPtr parseManifest(std::string_view bytes, manifest* out);

}  // namespace molvek::pythonshim
