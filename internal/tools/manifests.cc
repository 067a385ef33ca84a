/*
 * Turns the embedded tool manifests into specs and works out which built-in tools a configuration
 * switches off. The manifests are parsed once, on first use, and lookups by name then share that
 * map; a bad manifest or an unknown name is fatal, as both are faults in the program and not in
 * its input. The configuration side is lenient instead: the path comes from the call's parameters
 * or the data directory, and an unreadable file simply gives no answer.
 */
#include "internal/tools/manifests.h"

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/strings.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/config/toml_file.h"
#include "internal/tools/catalog.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

// config.toml is small; a file past this is not one the store would have written.
constexpr std::size_t kMaxConfigBytes = 16 << 20;
constexpr std::string_view kToolKeyPrefix = "tool:";

// For names fixed in the program; check HasBuiltinManifest first for a name that comes from
// outside. FatalFault must not return, since the iterator is dereferenced right after it.
const BuiltinManifest& ManifestOrDie(std::string_view name) {
  const BuiltinManifestMap& all = LoadBuiltinManifests();
  auto it = all.find(name);
  if (it == all.end()) FatalFault(std::string("missing builtin manifest: ").append(name));
  return it->second;
}

}  // namespace

const BuiltinManifestMap& LoadBuiltinManifests() {
  // A function-local static is initialised once even with concurrent first callers, so the
  // references handed out stay valid while the program runs.
  static const BuiltinManifestMap manifests = [] {
    BuiltinManifestMap out;
    for (const EmbeddedFile& file : EmbeddedBuiltinManifests()) {
      BuiltinManifest m;
      if (auto st = base::FromJSON(file.content, m); !st) {
        FatalFault(base::Sprintf("builtin manifest %s: %v", file.name, st.error()));
      }
      // The key is copied first because m is moved from in the same call. If two files share a
      // name, the later one wins.
      std::string name = m.Name;
      out.insert_or_assign(std::move(name), std::move(m));
    }
    return out;
  }();
  return manifests;
}

bool HasBuiltinManifest(std::string_view name) { return LoadBuiltinManifests().contains(name); }

ToolSpec BuiltinSpec(std::string_view name) {
  const BuiltinManifest& m = ManifestOrDie(name);
  return ToolSpec{
      .Name = m.Name,
      .Description = m.Description,
      .InputSchema = m.InputSchema,
      .Write = m.SideEffect == kSideEffectWrite,
      .SideEffect = m.SideEffect,
      .Deferred = m.Deferred,
      .Tags = m.Tags.value_or(std::vector<std::string>{}),
      .PromptSnippet = m.Snippet,
      .PromptGuidelines = m.Guidelines,
  };
}

bool BuiltinUserControllable(std::string_view name) {
  return ManifestOrDie(name).Activation == kActivationUserControllable;
}

std::set<std::string> BuiltinDisabledFromConfig(const config::AppConfig& cfg) {
  std::set<std::string> out;
  for (const auto& [key, state] : cfg.Plugins.State) {
    // The size test skips a bare "tool:" key, which would name no tool. With Enabled set to false,
    // "tool:grep" adds "grep"; an entry with Enabled unset or true adds nothing.
    if (key.size() <= kToolKeyPrefix.size() || !key.starts_with(kToolKeyPrefix)) continue;
    if (state.Enabled.has_value() && !*state.Enabled) out.insert(key.substr(kToolKeyPrefix.size()));
  }
  return out;
}

// A string config_path wins over data_dir even when it is empty; a value that is not a string is
// passed over.
std::string ToolConfigPath(const ParamMap& params, std::string_view data_dir) {
  if (auto it = params.find("config_path"); it != params.end()) {
    if (std::optional<std::string> given = RawString(it->second.view())) return std::move(*given);
  }
  if (base::TrimSpace(data_dir).empty()) return "";
  return base::Join(base::TrimSpace(data_dir), "config.toml");
}

// An absent, non-string or blank config_path passes, as does a path where no file exists yet.
base::Status CheckToolConfigPath(const ParamMap& params) {
  auto it = params.find("config_path");
  if (it == params.end()) return base::OkStatus();
  std::optional<std::string> given = RawString(it->second.view());
  if (!given || base::TrimSpace(*given).empty()) return base::OkStatus();
  auto file = base::OpenCallerFile(base::TrimSpace(*given), kMaxConfigBytes);
  // A missing file is the default configuration; any other kind of file is the caller's fault.
  if (!file && !base::IsNotExist(file.error())) return base::Unexpected(base::Errorf("config_path: %v", file.error()));
  return base::OkStatus();
}

// No value means that no configuration could be read or decoded, while an empty set means one was
// read and disables nothing; callers must keep the two apart.
std::optional<std::set<std::string>> BuiltinDisabledByConfig(const ParamMap& params, std::string_view data_dir) {
  const std::string path = ToolConfigPath(params, data_dir);
  if (path.empty()) return std::nullopt;
  // A pipe named here would hold the whole run up: only a regular file is read.
  auto bytes = base::ReadCallerFile(path, kMaxConfigBytes);
  if (!bytes) return std::nullopt;
  auto cfg = config::DecodeAppConfigTOML(*bytes);
  if (!cfg) return std::nullopt;
  return BuiltinDisabledFromConfig(*cfg);
}

// Needs a list with the exact string "image": ["text","image"] is true, while a bare "image",
// "Image" in a list or undecodable JSON is false.
bool ImageInputDeclared(const ParamMap& params) {
  auto it = params.find("input_modalities");
  if (it == params.end()) return false;
  auto value = DecodeJSONValue(it->second.view());
  if (!value) return false;
  const JSONList* list = value->AsList();
  if (list == nullptr) return false;
  for (const JSONValue& item : *list) {
    if (const std::string* s = item.AsString(); s != nullptr && *s == "image") return true;
  }
  return false;
}

}  // namespace molvek::tools
