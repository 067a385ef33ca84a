/*
 * Builds the model prompt for one chat turn in stages that feed each other: pasted images join the
 * request's files, the files may be copied into the workspace, images are turned into text for a
 * model without vision, and skill files are read. The results then go as facts through the
 * dispatcher, which renders the prompt. The order matters, because recognition and rendering must
 * see the paths left by the copy. Failing to store pasted images is just a warning, while a
 * failure in a later stage ends the call.
 */
#include "internal/chat/prepare_input.h"

#include <set>

#include <boost/json/value.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/chat/aux_title.h"
#include "internal/chat/message.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {
namespace json = boost::json;

namespace {

// Skill files are prompt text; a file past this is no skill.
constexpr std::size_t kMaxSkillFileBytes = 8388608;

// Goes through JSON text so that the value gets the key names declared in JsonFields, such as
// "file" for File. If writing or parsing fails, the result is null, not an error.
template <class T>
json::value asValue(const T& v) {
  base::Result<std::string> text = base::ToJSON(v);
  if (!text) return nullptr;
  return base::ParseJSON(*text).value_or(nullptr);
}

// Shared by the check on the requested path and the check on the real path, so both refusals read
// the same to the caller.
base::Error skillOutsideRoots(std::string_view name) {
  return EditResendError(base::Sprintf("Access denied: skill outside allowed roots (%s)", name), 403);
}

}  // namespace

// Judges by the relative path from parent to target: from /a, /a/b gives "b" and is inside, while
// /c gives "../c" and is outside. A path that can't be resolved counts as outside.
bool isPathInsideDir(std::string_view parent, std::string_view target) {
  base::Result<std::string> p = base::Abs(parent);
  base::Result<std::string> t = base::Abs(target);
  if (!p || !t) return false;
  base::Result<std::string> rel = base::Rel(*p, *t);
  if (!rel) return false;
  return !rel->starts_with("..") && !rel->starts_with("/");
}

// Built by hand and not with asValue because the slot uses other keys than the request: toolDir
// becomes tool_dir, and owner_label becomes label.
json::object pythonRuntimeSlotFacts(const PrepareInputPythonRuntime& runtime) {
  json::array owners;
  for (const PrepareInputPythonOwner& o : runtime.Owners) {
    json::array tools;
    for (const PrepareInputPythonTool& t : o.Tools) tools.push_back(json::object{{"package", t.Package}, {"executable", t.Executable}});
    json::array scripts;
    for (const PrepareInputPythonScript& s : o.Scripts) {
      // A relative script path is taken from its owner's source root: "./a.py" under /src becomes
      // /src/a.py. An absolute one is just cleaned.
      const std::string path = s.Path.starts_with('/') ? base::Clean(s.Path) : base::Clean(o.SourceRoot + "/" + s.Path);
      scripts.push_back(json::object{{"name", s.Name}, {"path", path}});
    }
    owners.push_back(json::object{{"label", o.OwnerLabel},
                                  {"source_root", o.SourceRoot},
                                  {"has_project_environment", o.HasProjectEnvironment},
                                  {"tools", std::move(tools)},
                                  {"scripts", std::move(scripts)}});
  }
  return json::object{{"tool_dir", runtime.ToolDir},
                      {"tool_bin_dir", runtime.ToolBinDir},
                      {"cache_dir", runtime.CacheDir},
                      {"owners", std::move(owners)}};
}

// All or nothing: the first skill that fails a check or can't be read ends the call, and the facts
// gathered so far are dropped.
base::Result<std::vector<SelectedSkillFact>> LoadSelectedSkillFacts(const std::vector<SelectedSkillPathInput>& selected,
                                                                    const std::vector<std::string>& allowed_roots,
                                                                    const std::vector<std::string>& available_paths,
                                                                    const std::vector<std::string>& registry_roots) {
  std::vector<SelectedSkillFact> facts;
  if (selected.empty()) return facts;
  std::set<std::string, std::less<>> available;
  for (const std::string& p : available_paths) {
    // Both sides of the later lookup are made absolute, so spelling differences don't matter. A
    // path that can't be resolved is left out and therefore never matches.
    if (base::Result<std::string> abs = base::Abs(p)) available.insert(std::move(*abs));
  }
  for (const SelectedSkillPathInput& s : selected) {
    // Stays false when the request names no allowed roots, so such a request can't select a skill.
    bool inside = false;
    for (const std::string& root : allowed_roots) inside = inside || isPathInsideDir(root, s.FilePath);
    if (!inside) return base::Unexpected(skillOutsideRoots(s.Name));
    base::Result<std::string> abs = base::Abs(s.FilePath);
    // Lying inside an allowed root is not enough; the file itself must be listed.
    if (!abs || !available.contains(*abs)) {
      return base::Unexpected(
          EditResendError(base::Sprintf("Access denied: skill is not available in the current scope (%s)", s.Name), 403));
    }
    // The request's own roots say what the user may pick; only the registry's say what the
    // server may read, after every link is followed.
    base::Result<std::string> real = base::RealPath(*abs);
    if (!real) return base::Unexpected(real.error());
    if (!containingRoot(registry_roots, *real)) return base::Unexpected(skillOutsideRoots(s.Name));
    // Read from one descriptor that is checked to be a regular file: a pipe never blocks the turn.
    MOLVEK_ASSIGN_OR_RETURN(std::string content, base::ReadCallerFile(*real, kMaxSkillFileBytes));
    // File and Directory keep the path as it was picked, while the content was read from the real
    // path. For a linked skill the two can differ.
    facts.push_back({.Name = s.Name, .File = *abs, .Directory = base::Dir(*abs), .Content = std::move(content)});
  }
  return facts;
}

base::Result<PrepareInputResult> PrepareInput(const base::Context& ctx, const RPCDispatcher& dispatch,
                                              std::string_view default_images_dir, PrepareInputRequest req,
                                              const InputRoots& roots) {
  // Checked before anything is stored or copied, since the prompt can't be rendered without a
  // dispatcher.
  if (!dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  PrepareInputResult out;
  json::array files = req.Files;

  if (req.Images && !req.Images->Images.empty()) {
    base::Result<std::vector<PreparedImageFileRef>> pasted =
        PrepareImageAttachments(default_images_dir, *req.Images, roots.ImagesDirs);
    // The turn goes on with the request's own files, and none of the pasted images is added.
    if (!pasted) {
      out.Warnings.push_back("image-attachment:resolve-ref-failed: " + pasted.error().Message());
    } else {
      // Converted to JSON objects so that the steps below can treat pasted images and the
      // request's files alike, by key.
      for (const PreparedImageFileRef& p : *pasted) files.push_back(asValue(p));
    }
  }

  if (!files.empty()) {
    if (req.Materialize && req.Materialize->Enabled) {
      // Pasted images live in the image store, so its folders are sources as well.
      std::vector<std::string> sources = roots.ImagesDirs;
      sources.emplace_back(default_images_dir);
      MOLVEK_ASSIGN_OR_RETURN(MaterializedAttachments m,
                              materializeWorkspaceContainedAttachments(files, req.Materialize->Workspace, req.SessionID,
                                                                       roots.Workspaces, sources));
      files = std::move(m.Files);
      out.CopiedCount = m.CopiedCount;
      out.CopiedBytes = m.CopiedBytes;
    }
    // Set after the copy so that the result and the prompt facts name the files where they now
    // are.
    out.Files = files;
    if (!req.VisionCapable) {
      std::vector<OCRPreprocessFile> images;
      for (const json::value& v : files) {
        const json::object* a = v.if_object();
        // Entries that are not image objects are skipped for recognition but remain in out.Files.
        if (a == nullptr || stringField(*a, "attachmentKind") != "image") continue;
        images.push_back({.Name = std::string(stringField(*a, "name")),
                          .Path = std::string(stringField(*a, "path")),
                          .Size = asInt64(a->if_contains("size")).value_or(0),
                          .Source = std::string(stringField(*a, "source")),
                          .AttachmentKind = "image"});
      }
      if (!images.empty()) {
        MOLVEK_ASSIGN_OR_RETURN(OCRPreprocessResult ocr,
                                PreprocessOCRImages(ctx, dispatch, images, req.Cwd, req.Workspace, req.SessionID));
        out.OCR = std::move(ocr.Facts);
        out.PreludeToolBlocks = std::move(ocr.PreludeToolBlocks);
        out.ToolEvents = std::move(ocr.ToolEvents);
        out.Telemetry = std::move(ocr.Telemetry);
      }
    }
  }

  MOLVEK_ASSIGN_OR_RETURN(std::vector<SelectedSkillFact> skills,
                          LoadSelectedSkillFacts(req.SelectedSkills, req.AllowedRoots, req.AvailablePaths, roots.SkillRoots));

  // The lists are copied into the facts, not moved, because the result returns them too.
  json::object facts{{"userVisibleRequest", req.UserVisibleRequest},
                     {"selectedSkills", asValue(skills)},
                     {"ocr", asValue(out.OCR)},
                     {"files", out.Files}};
  // This key and pythonRuntime are added only when they apply; otherwise the slot sees no such
  // key.
  if (req.WrapRequest) facts["wrapRequest"] = true;
  if (req.PythonRuntime) facts["pythonRuntime"] = pythonRuntimeSlotFacts(*req.PythonRuntime);
  const json::value params = json::object{{"slot", "chat"}, {"facts", std::move(facts)}};
  MOLVEK_ASSIGN_OR_RETURN(base::RawJSON rendered, dispatch(ctx, "prompt.render-desktop-slot", &params));
  // Decoding into an optional lets the slot answer null, which gives an empty prompt. An answer
  // that is neither a string nor null is an error.
  base::Result<std::optional<std::string>> prompt = base::FromJSON<std::optional<std::string>>(rendered.view());
  if (!prompt) return base::Unexpected(base::Errorf("decode chat slot: %w", prompt.error()));
  out.ModelPrompt = prompt->value_or("");
  return out;
}

}  // namespace molvek::chat
