// Input preparation: what the user composed for one chat turn becomes the model prompt and the
// attachment list that travels with the run. Pasted images are stored, attachments imported
// into the workspace when asked, image attachments recognised as text for models without
// vision, selected skill files read, and the chat prompt slot renders the prompt.
//
//   InputRoots roots{.Workspaces = {"/w"}, .SkillRoots = {"/data/skills"}, .ImagesDirs = {images}};
//   Result<PrepareInputResult> r = PrepareInput(ctx, dispatch, images, req, roots);
//   // r->ModelPrompt, r->Files, r->OCR ...
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/chat/attachments.h"
#include "internal/chat/manager.h"
#include "internal/chat/ocr_preprocess.h"

namespace molvek::chat {

// The folders the engine itself knows, against which the paths of a request are checked (real
// paths compared): never the roots the same request names.
struct InputRoots {
  std::vector<std::string> Workspaces;  // attachments are copied only from and into these
  std::vector<std::string> SkillRoots;  // the skill registry's folders; skill files lie inside
  std::vector<std::string> ImagesDirs;  // a request's imagesDir must be one of these
};

struct PrepareInputMaterialize {
  bool Enabled = false;
  std::string Workspace;
};

struct SelectedSkillPathInput {
  std::string Name;
  std::string FilePath;
};

struct PrepareInputPythonTool {
  std::string Package;
  std::string Executable;
};
struct PrepareInputPythonScript {
  std::string Name;
  std::string Path;
};
struct PrepareInputPythonOwner {
  std::string OwnerLabel;
  std::string SourceRoot;
  bool HasProjectEnvironment = false;
  std::vector<PrepareInputPythonTool> Tools;
  std::vector<PrepareInputPythonScript> Scripts;
};
struct PrepareInputPythonRuntime {
  std::string ToolDir;
  std::string ToolBinDir;
  std::string CacheDir;
  std::vector<PrepareInputPythonOwner> Owners;
};

struct PrepareInputRequest {
  std::string SessionID;
  std::string UserVisibleRequest;
  bool WrapRequest = false;
  std::string Cwd;
  std::string Workspace;
  bool VisionCapable = false;
  boost::json::array Files;
  std::optional<PrepareImagesRequest> Images;
  std::optional<PrepareInputMaterialize> Materialize;
  std::vector<SelectedSkillPathInput> SelectedSkills;
  std::vector<std::string> AllowedRoots;
  std::vector<std::string> AvailablePaths;
  std::optional<PrepareInputPythonRuntime> PythonRuntime;
};

struct SelectedSkillFact {
  std::string Name;
  std::string File;
  std::string Directory;
  std::string Content;
};

struct PrepareInputResult {
  std::string ModelPrompt;
  boost::json::array Files;
  std::vector<OCRFactOut> OCR;
  boost::json::array PreludeToolBlocks;
  boost::json::array ToolEvents;
  std::vector<OCRTelemetryOut> Telemetry;
  std::int64_t CopiedCount = 0;
  std::int64_t CopiedBytes = 0;
  std::vector<std::string> Warnings;
};

base::Result<PrepareInputResult> PrepareInput(const base::Context& ctx, const RPCDispatcher& dispatch,
                                              std::string_view default_images_dir, PrepareInputRequest req,
                                              const InputRoots& roots);

boost::json::object pythonRuntimeSlotFacts(const PrepareInputPythonRuntime& runtime);
// The selected skills' files, in selection order. Each must lie inside one of the request's
// allowed roots, be one of its available paths, and (real paths compared) lie inside one of the
// skill registry's roots.
base::Result<std::vector<SelectedSkillFact>> LoadSelectedSkillFacts(const std::vector<SelectedSkillPathInput>& selected,
                                                                    const std::vector<std::string>& allowed_roots,
                                                                    const std::vector<std::string>& available_paths,
                                                                    const std::vector<std::string>& registry_roots);
// Inside or at the folder; a first element such as "..cache" counts as outside.
bool isPathInsideDir(std::string_view parent, std::string_view target);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonFields<chat::PrepareInputMaterialize> {
  using T = chat::PrepareInputMaterialize;
  static constexpr std::string_view kName = "PrepareInputMaterialize";
  static constexpr auto kFields =
      std::make_tuple(JsonField("enabled", &T::Enabled), JsonField("workspace", &T::Workspace, kOmitEmpty));
};
template <>
struct JsonFields<chat::SelectedSkillPathInput> {
  using T = chat::SelectedSkillPathInput;
  static constexpr std::string_view kName = "SelectedSkillPathInput";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name), JsonField("filePath", &T::FilePath));
};
template <>
struct JsonFields<chat::PrepareInputPythonTool> {
  using T = chat::PrepareInputPythonTool;
  static constexpr std::string_view kName = "PrepareInputPythonTool";
  static constexpr auto kFields =
      std::make_tuple(JsonField("package", &T::Package), JsonField("executable", &T::Executable));
};
template <>
struct JsonFields<chat::PrepareInputPythonScript> {
  using T = chat::PrepareInputPythonScript;
  static constexpr std::string_view kName = "PrepareInputPythonScript";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name), JsonField("path", &T::Path));
};
template <>
struct JsonFields<chat::PrepareInputPythonOwner> {
  using T = chat::PrepareInputPythonOwner;
  static constexpr std::string_view kName = "PrepareInputPythonOwner";
  static constexpr auto kFields = std::make_tuple(
      JsonField("owner_label", &T::OwnerLabel), JsonField("source_root", &T::SourceRoot),
      JsonField("has_project_environment", &T::HasProjectEnvironment), JsonField("tools", &T::Tools),
      JsonField("scripts", &T::Scripts));
};
template <>
struct JsonFields<chat::PrepareInputPythonRuntime> {
  using T = chat::PrepareInputPythonRuntime;
  static constexpr std::string_view kName = "PrepareInputPythonRuntime";
  static constexpr auto kFields =
      std::make_tuple(JsonField("toolDir", &T::ToolDir), JsonField("toolBinDir", &T::ToolBinDir),
                      JsonField("cacheDir", &T::CacheDir), JsonField("owners", &T::Owners));
};
template <>
struct JsonFields<chat::PrepareInputRequest> {
  using T = chat::PrepareInputRequest;
  static constexpr std::string_view kName = "PrepareInputRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("sessionId", &T::SessionID), JsonField("userVisibleRequest", &T::UserVisibleRequest),
      JsonField("wrapRequest", &T::WrapRequest, kOmitEmpty), JsonField("cwd", &T::Cwd),
      JsonField("workspace", &T::Workspace, kOmitEmpty), JsonField("visionCapable", &T::VisionCapable),
      JsonField("files", &T::Files, kOmitEmpty), JsonField("images", &T::Images, kOmitEmpty),
      JsonField("materialize", &T::Materialize, kOmitEmpty), JsonField("selectedSkills", &T::SelectedSkills, kOmitEmpty),
      JsonField("allowedRoots", &T::AllowedRoots, kOmitEmpty),
      JsonField("availablePaths", &T::AvailablePaths, kOmitEmpty),
      JsonField("pythonRuntime", &T::PythonRuntime, kOmitEmpty));
};
template <>
struct JsonFields<chat::SelectedSkillFact> {
  using T = chat::SelectedSkillFact;
  static constexpr std::string_view kName = "SelectedSkillFact";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name), JsonField("file", &T::File),
                                                  JsonField("directory", &T::Directory),
                                                  JsonField("content", &T::Content));
};
template <>
struct JsonFields<chat::PrepareInputResult> {
  using T = chat::PrepareInputResult;
  static constexpr std::string_view kName = "PrepareInputResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("modelPrompt", &T::ModelPrompt), JsonField("files", &T::Files), JsonField("ocr", &T::OCR),
      JsonField("preludeToolBlocks", &T::PreludeToolBlocks), JsonField("toolEvents", &T::ToolEvents),
      JsonField("telemetry", &T::Telemetry), JsonField("copiedCount", &T::CopiedCount),
      JsonField("copiedBytes", &T::CopiedBytes), JsonField("warnings", &T::Warnings));
};

}  // namespace molvek::base
