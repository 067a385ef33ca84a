// Plugin manifests (`plugin.json`): the strict decoding of the core record with the stored
// format's texts, the four extension keys split off first, and the two kinds of model action
// with the limits an action meets before its plugin loads.
//
//   manifest m;
//   MOLVEK_RETURN_IF_ERROR(decodeManifest(doc, m));     // texts as "missing field `name`"
//   for (auto& [name, action] : m.actions) MOLVEK_RETURN_IF_ERROR(action.validate());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_record.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/value.h"

namespace molvek::hooks {

struct modelInput {
  std::uint32_t MaxChars = 0;
  std::string Default;
  bool Required = false;
  bool Trim = false;
};

struct modelOutput {
  std::string Parser;
  std::string JSONField;
  bool FirstNonemptyLine = false;
  bool StripMarkdown = false;
  std::string StripPrefix;
  std::uint32_t MaxChars = 0;
  std::string Default;
  std::optional<legacycodec::Any> Extract;  // an object
};

struct modelFallback {
  std::string Input;
  std::uint32_t MaxChars = 0;
  std::string Default;
};

struct modelAction {
  std::string Kind;
  std::string Prompt;
  std::map<std::string, modelInput> Inputs;
  std::uint32_t MaxTokens = 0;
  std::uint32_t TimeoutMs = 0;
  modelOutput Output;
  modelFallback Fallback;
  std::optional<legacycodec::Any> Preconditions;  // an object
  bool isInline = false;                           // carried in the request, never serialised
  base::Status validate() const;
};

// Every "{{name}}" names a declared input, and no "}}" stands alone.
bool validPromptPlaceholders(std::string_view prompt, const std::map<std::string, modelInput>& inputs);

struct notificationAction {
  std::string Kind;
  std::string Event;
  bool SystemNotification = true;
  bool Sound = true;
};

// Exactly one of the two.
struct pluginAction {
  std::optional<modelAction> Model;
  std::optional<notificationAction> Notification;
  base::Status validate() const;
  std::string MarshalJSON() const;
};

// Decoders of optional members: null or absent leaves the empty value.
legacycodec::Decoder optText(std::string& target);
legacycodec::Decoder optFlag(bool& target);

base::Result<pluginAction> decodeAction(const legacycodec::Any& v);
base::Status decodeModelAction(const legacycodec::Any& v, modelAction& out);

struct PluginSecret {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string Env;
};

struct PluginSkillSpec {
  std::string Name;
  std::string Description;
  std::string Content;
  std::string Prompt;
  std::string Path;
};

struct manifestExtensions {
  std::optional<legacycodec::Any> settingsSchema;  // an object
  std::vector<PluginSecret> secrets;
  std::string prompt;
  std::vector<PluginSkillSpec> skills;
};

struct manifest {
  std::string name, version, description;
  std::string activation = "user-controllable";
  std::map<std::string, pluginAction> actions;
  std::vector<std::string> actionNames;  // ascending byte order
  manifestExtensions extensions;
};

// The manifest without the extension keys and the decoded extensions.
base::Result<std::pair<legacycodec::Any, manifestExtensions>> extractManifestExtensions(const legacycodec::Any& v);
base::Status decodeManifest(const legacycodec::Any& v, manifest& out);

// A plugin or action name: 1 to 64 of a-z, 0-9 and '-'.
bool validPluginName(std::string_view name);

// A plugin folder held open, so that every file of the plugin is read beneath one descriptor.
struct PluginFolder {
  std::string path;  // as named
  base::ConfinedDir dir;
  // In the held data folder: reached as a store's folder is, and its files kept only when
  // they are this user's.
  bool own = false;
};
// The folder at path (links followed). In the held data folder a link there is followed only
// when it is this user's, and the folder it reaches there is refused when another user owns it
// or others may write it, with the texts of the data folder's stores ("<path> is a symbolic
// link owned by another user", "<path> is owned by another user").
base::Result<PluginFolder> OpenPluginFolder(const std::string& path);
// The file name (relative to the folder) opened to read beneath it: a link may lead within
// the folder, never out of it; in an own folder another user's file is refused, named shown.
base::Result<base::File> OpenPluginFile(const PluginFolder& folder, std::string_view name, std::string_view shown);

// Upper bound of one skill file read from a plugin folder.
inline constexpr std::size_t kMaxSkillFileBytes = 1 << 20;
// Cleaned relative path to text for every skill that takes its content from a file; none when
// no skill does. Paths must stay inside the (resolved) plugin folder.
base::Result<std::optional<std::map<std::string, std::string>>> readPluginSkillFiles(
    const std::string& dir, const std::vector<PluginSkillSpec>& skills);
base::Result<std::optional<std::map<std::string, std::string>>> readPluginSkillFiles(
    const PluginFolder& folder, const std::vector<PluginSkillSpec>& skills);

}  // namespace molvek::hooks

template <>
struct molvek::base::JsonCodec<molvek::hooks::pluginAction> {
  static void Write(JsonWriter& w, const molvek::hooks::pluginAction& v) { w.Raw(v.MarshalJSON()); }
  static Status Read(JsonDecoder& d, molvek::hooks::pluginAction& v);
  static bool IsEmpty(const molvek::hooks::pluginAction&) { return false; }
  static std::string TypeName() { return "hooks.pluginAction"; }
};

template <>
struct molvek::base::JsonFields<molvek::hooks::PluginSecret> {
  using T = molvek::hooks::PluginSecret;
  static constexpr std::string_view kName = "PluginSecret";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("required", &T::Required, kOmitEmpty), JsonField("env", &T::Env, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::hooks::PluginSkillSpec> {
  using T = molvek::hooks::PluginSkillSpec;
  static constexpr std::string_view kName = "PluginSkillSpec";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("content", &T::Content, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("path", &T::Path, kOmitEmpty));
};
