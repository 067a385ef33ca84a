// Built-in tool manifests and the configuration switches of the built-in tools.
//
// The program carries a folder builtin_manifests of JSON files, one per built-in tool whose
// spec is not in the tool catalogue; each holds the tool's model-facing spec and whether the
// user may switch the tool off ("activation").
//
//   ToolSpec spec = BuiltinSpec("grep");                 // stops the process for unknown names
//   if (BuiltinUserControllable("canvas")) ...
//   std::optional<std::set<std::string>> off = BuiltinDisabledByConfig(env.Params);
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/config/app_config.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::string_view kActivationAlwaysOn = "always-on";
inline constexpr std::string_view kActivationUserControllable = "user-controllable";

struct BuiltinManifest {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;  // the exact bytes of the file
  bool Deferred = false;
  std::optional<std::vector<std::string>> Tags;
  std::string Snippet;
  std::vector<std::string> Guidelines;
  tools::SideEffect SideEffect;
  bool HostManagesResultStorage = false;
  bool RequiresExclusiveExecution = false;
  std::string Activation;
  std::string Handler;
};

using BuiltinManifestMap = std::map<std::string, BuiltinManifest, std::less<>>;

// The manifests by name, loaded once (concurrent first callers wait for the one load).
const BuiltinManifestMap& LoadBuiltinManifests();
bool HasBuiltinManifest(std::string_view name);
// The manifest's spec; stops the process when no manifest has the name.
ToolSpec BuiltinSpec(std::string_view name);
// The manifest's activation is exactly "user-controllable"; stops the process for unknown names.
bool BuiltinUserControllable(std::string_view name);

// The build parameters that tool-set builds read.
using ParamMap = std::map<std::string, base::RawJSON>;

// The tools that the configuration switches off: each `plugins` entry "tool:<name>" whose
// `enabled` is present and false.
std::set<std::string> BuiltinDisabledFromConfig(const config::AppConfig& cfg);
// The same for the configuration file of a build (ToolConfigPath). A missing or unloadable
// file switches nothing off (nullopt); only a regular file is read, so a pipe never blocks.
std::optional<std::set<std::string>> BuiltinDisabledByConfig(const ParamMap& params, std::string_view data_dir);
// `config_path` when it is a JSON string, otherwise config.toml of the process's data folder
// ("" for a blank data folder: no file).
std::string ToolConfigPath(const ParamMap& params, std::string_view data_dir);
// Fails with "config_path: <reason>" when the run names a `config_path` that exists but is not
// a regular file within the configuration's size cap (a pipe, a device, a folder, a link).
base::Status CheckToolConfigPath(const ParamMap& params);
// `input_modalities` is a JSON list holding the string "image".
bool ImageInputDeclared(const ParamMap& params);

// One embedded file of the folder builtin_manifests (manifests_data.cc).
struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};
std::span<const EmbeddedFile> EmbeddedBuiltinManifests();

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::BuiltinManifest> {
  using T = molvek::tools::BuiltinManifest;
  static constexpr std::string_view kName = "builtinManifest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("input_schema", &T::InputSchema), JsonField("deferred", &T::Deferred),
      JsonField("tags", &T::Tags, kOmitEmpty), JsonField("snippet", &T::Snippet, kOmitEmpty),
      JsonField("guidelines", &T::Guidelines, kOmitEmpty), JsonField("side_effect", &T::SideEffect),
      JsonField("host_manages_result_storage", &T::HostManagesResultStorage, kOmitEmpty),
      JsonField("requires_exclusive_execution", &T::RequiresExclusiveExecution, kOmitEmpty),
      JsonField("activation", &T::Activation), JsonField("handler", &T::Handler));
};
