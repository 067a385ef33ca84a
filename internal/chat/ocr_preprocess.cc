#include "internal/chat/ocr_preprocess.h"

#include <boost/json/value.hpp>

#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/chat/aux_title.h"
#include "internal/chat/display.h"
#include "internal/chat/ocr_parse.h"

namespace molvek::chat {
namespace json = boost::json;

std::string ocrFileExt(std::string_view name, std::string_view path) {
  std::string_view p = name.empty() ? path : name;
  if (const std::size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  const std::size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(p.substr(dot + 1));
}

namespace {

enum class Stage { kChecking, kInstalling };
std::string_view stageName(Stage s) { return s == Stage::kChecking ? "checking" : "installing"; }

// What one image's telemetry records share.
struct ImageRun {
  const OCRPreprocessFile& file;
  std::size_t index;
  std::size_t count;
  std::int64_t started_ms;
  bool installed = false;
  std::optional<json::object> status;  // when ocr.status succeeded
};

json::object baseProperties(const ImageRun& run, std::int64_t now_ms) {
  json::object p;
  p["durationMs"] = now_ms - run.started_ms;
  p["fileIndex"] = static_cast<std::int64_t>(run.index);
  p["fileCount"] = static_cast<std::int64_t>(run.count);
  p["fileSizeBytes"] = run.file.Size;
  p["fileSource"] = run.file.Source;
  p["installedDuringRun"] = run.installed;
  if (std::string ext = ocrFileExt(run.file.Name, run.file.Path); !ext.empty()) p["fileExtension"] = ext;
  if (run.status) {
    const std::pair<std::string_view, std::string_view> kFlags[] = {
        {"ready", "statusReady"}, {"installed", "statusInstalled"}, {"modelsReady", "statusModelsReady"}};
    for (const auto& [key, name] : kFlags) {
      if (const json::value* v = run.status->if_contains(key); v != nullptr && v->is_bool()) p[name] = *v;
    }
    if (const json::value* v = run.status->if_contains("missingModels"); v != nullptr && v->is_array()) {
      p["missingModelsCount"] = static_cast<std::int64_t>(v->get_array().size());
    }
  }
  return p;
}

void addParsed(json::object& p, const ParsedOcrOutput& parsed) {
  p["textLength"] = static_cast<std::int64_t>(base::RuneCount(parsed.Text));
  p["recognizedLineCount"] = parsed.RecognizedLines;
  if (parsed.ElapsedMs) p["recognitionElapsedMs"] = *parsed.ElapsedMs;
  if (parsed.Truncated) p["truncated"] = *parsed.Truncated;
  const std::pair<std::string_view, const std::string*> kFacts[] = {
      {"engine", &parsed.Engine},           {"runtime", &parsed.Runtime},
      {"ocrRsVersion", &parsed.OcrRsVersion}, {"mnnVersion", &parsed.MnnVersion},
      {"rapidocrVersion", &parsed.RapidocrVersion}, {"onnxruntimeVersion", &parsed.OnnxruntimeVersion},
      {"ocrVersion", &parsed.OcrVersion},   {"modelType", &parsed.ModelType},
  };
  for (const auto& [key, value] : kFacts) {
    if (!value->empty()) p[key] = *value;
  }
}

json::object toolEnd(const json::object& call, std::string_view text, bool is_error) {
  json::array content;
  content.push_back(json::object{{"type", "text"}, {"text", text}});
  return json::object{{"type", "tool_end"},
                      {"call", call},
                      {"result", json::object{{"content", std::move(content)}, {"is_error", is_error}}}};
}

json::object toolBlock(std::string_view id, const json::value& input, std::string_view result, std::string_view status,
                       std::int64_t started, std::int64_t ended) {
  return json::object{{"type", "tool_use"},
                      {"toolUseId", id},
                      {"name", "ocr"},
                      {"input", prettyJSONNoEscape(&input)},
                      {"result", result},
                      {"status", status},
                      {"startedAt", started},
                      {"endedAt", ended},
                      {"collapsed", true},
                      {"autoCollapse", true}};
}

}  // namespace

base::Result<OCRPreprocessResult> PreprocessOCRImages(const base::Context& ctx, const RPCDispatcher& dispatch,
                                                      const std::vector<OCRPreprocessFile>& files,
                                                      std::string_view cwd, std::string_view workspace,
                                                      std::string_view session_id, const base::Clock* clock) {
  if (!dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  const base::Clock& clk = clock != nullptr ? *clock : base::SystemClock();
  auto now_ms = [&clk] { return base::UnixMilli(clk.Now()); };

  std::vector<const OCRPreprocessFile*> images;
  for (const OCRPreprocessFile& f : files) {
    if (f.AttachmentKind == "image") images.push_back(&f);
  }
  OCRPreprocessResult out;
  auto ended = [&ctx]() -> std::optional<base::Error> { return ctx.Cancelled() ? ctx.Err() : std::nullopt; };
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (auto err = ended()) return base::Unexpected(*err);
    const OCRPreprocessFile& file = *images[i];
    const std::string id = "ocr-preprocess-" + base::NewUUIDv4();
    const json::value input = json::object{{"path", file.Path}, {"action", "recognize"}, {"include_boxes", false}};
    const json::object call{{"id", id}, {"name", "ocr"}, {"input", input}};
    ImageRun run{.file = file, .index = i, .count = images.size(), .started_ms = now_ms()};
    out.ToolEvents.push_back(json::object{{"type", "tool_start"}, {"call", call}});

    const json::value cwd_params = json::object{{"cwd", cwd}};
    std::optional<base::Error> failure;
    bool environment_failed = false;
    Stage stage = Stage::kChecking;
    base::Result<base::RawJSON> status = dispatch(ctx, "ocr.status", &cwd_params);
    if (!status) {
      failure = status.error();
      environment_failed = true;
    } else {
      base::Result<json::value> decoded = base::ParseJSON(status->view());
      run.status = decoded && decoded->is_object() ? decoded->get_object() : json::object();
      const json::value* ready = run.status->if_contains("ready");
      if (ready == nullptr || !ready->is_bool() || !ready->get_bool()) {
        stage = Stage::kInstalling;
        if (base::Result<base::RawJSON> installed = dispatch(ctx, "ocr.install", &cwd_params); !installed) {
          failure = installed.error();
          environment_failed = true;
        } else {
          run.installed = true;
        }
      }
      if (!failure) {
        json::object p = baseProperties(run, now_ms());
        p["environmentStage"] = stageName(stage);
        out.Telemetry.push_back({"ocr_environment.prepared", std::move(p)});
      }
    }

    std::string raw;
    if (!failure) {
      json::object params{{"path", file.Path},   {"include_boxes", false}, {"max_text_chars", kOCRPreprocessMaxTextChars},
                          {"cwd", cwd},          {"session_id", session_id}};
      if (!workspace.empty()) params["workspace"] = workspace;
      const json::value pv = std::move(params);
      base::Result<base::RawJSON> rec = dispatch(ctx, "ocr.recognize", &pv);
      if (!rec) {
        failure = rec.error();
      } else if (base::Result<json::value> v = base::ParseJSON(rec->view()); v && v->is_string()) {
        raw = std::string(v->get_string());
      } else {
        raw = std::string(rec->view());
      }
    }
    const std::int64_t end_ms = now_ms();

    if (failure) {
      if (auto err = ended()) return base::Unexpected(*err);
      const std::string& message = failure->Message();
      out.ToolEvents.push_back(toolEnd(call, message, true));
      out.PreludeToolBlocks.push_back(toolBlock(id, input, message, "error", run.started_ms, end_ms));
      if (environment_failed) {
        json::object p = baseProperties(run, now_ms());
        p["environmentStage"] = stageName(stage);
        p["errorName"] = "Error";
        p["errorMessage"] = message;
        out.Telemetry.push_back({"ocr_environment.failed", std::move(p)});
      }
      json::object p = baseProperties(run, now_ms());
      p["failureSource"] = "exception";
      p["errorName"] = "Error";
      p["errorMessage"] = message;
      out.Telemetry.push_back({"image_ocr.failed", std::move(p)});
      out.Facts.push_back({.Name = file.Name, .Path = file.Path, .Text = {}, .Error = message, .ElapsedMs = {},
                           .Truncated = {}});
      continue;
    }

    const ParsedOcrOutput parsed = ParseOcrOutput(raw);
    out.ToolEvents.push_back(toolEnd(call, raw, false));
    out.PreludeToolBlocks.push_back(toolBlock(id, input, raw, "done", run.started_ms, end_ms));
    json::object p = baseProperties(run, now_ms());
    addParsed(p, parsed);
    out.Telemetry.push_back({"image_ocr.completed", std::move(p)});
    out.Facts.push_back({.Name = file.Name, .Path = file.Path, .Text = parsed.Text, .Error = {},
                         .ElapsedMs = parsed.ElapsedMs, .Truncated = parsed.Truncated});
  }
  return out;
}

}  // namespace molvek::chat
