/*
 * Carries a tool call or an ocr.* request to the OCR worker and brings the answer back as JSON
 * text. Execute decodes the input into a map, settles on an action, and for a recognition opens
 * and judges the image before the worker gets its descriptor. HandleOCR rebuilds the request's
 * params as tool input, runs a temporary OcrTool on it and parses the text it gets back, so both
 * routes share the same checks. The order matters: the file is opened first, and size, type and
 * admission are then read from that open file.
 */
#include "internal/tools/media/ocr_tool.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/tools/catalog.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/media/ocr_client.h"
#include "internal/tools/media/preview_media.h"

namespace molvek::tools {
namespace {

constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
constexpr std::uint64_t kDefaultMaxTextChars = 12000;
constexpr std::string_view kCheckLabel = "OCR engine check";
constexpr std::string_view kRecognizeLabel = "OCR recognition";

// Lower case and without the dot, because OcrOpenImage compares them exactly with what
// ImageExtension returns.
constexpr std::string_view kImageExts[] = {"jpg", "jpeg", "png", "bmp", "webp", "tif", "tiff"};

// A member that is a JSON number written as a plain decimal unsigned 64-bit integer (no sign,
// fraction or exponent).
std::optional<std::uint64_t> LiteralU64(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const JSONNumber* n = it->second.AsNumberText();
  if (n == nullptr || n->text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const char* end = n->text.data() + n->text.size();
  // from_chars stops at the first character that is no digit, so the end check is what rejects 2.5
  // (stops at the dot) and 1e3 (stops at the e). A minus sign fails at once for an unsigned type,
  // and a value past 64 bits comes back as an error rather than wrapped.
  auto [p, ec] = std::from_chars(n->text.data(), end, out);
  if (ec != std::errc() || p != end) return std::nullopt;
  return out;
}

// The member as a positive count, else the default.
std::uint64_t PositiveOr(const JSONMap& m, std::string_view key, std::uint64_t fallback) {
  const std::optional<std::uint64_t> v = LiteralU64(m, key);
  // Zero is treated like a missing member: max_text_chars 0 asks the worker for 12000 characters,
  // not for none.
  return v && *v != 0 ? *v : fallback;
}

// Strict on type: a string such as "yes" or the number 1 counts as false, and no error is raised.
bool BoolMember(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  const bool* b = it->second.AsBool();
  return b != nullptr && *b;
}

// Serves both check and install. It has the same five members as a recognition request, with a
// null path because no page goes along.
JSONMap CheckRequest() {
  return JSONMap{{"action", "check"},
                 {"path", nullptr},
                 {"includeBoxes", false},
                 {"maxTextChars", std::uint64_t{0}},
                 {"table", false}};
}

// The text after the last "." of the final name, lowered; "" without one. A leading dot counts,
// so ".png" gives "png".
std::string ImageExtension(std::string_view path) {
  // The folder part is cut off first, so a dot in a folder name does not count: "/a.b/README" has
  // no extension, while "/a/e.TIFF" gives "tiff". A name ending in a dot also gives an empty
  // extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLower(name.substr(dot + 1));
}

ToolResult WorkerAnswer(const base::Result<JSONValue>& out) {
  if (!out) return ErrorResult(out.error().Message());
  return TextResult(LegacyJSONPretty(*out));
}

}  // namespace

// The tests run from the most specific advice to the most general. The three picture formats come
// before the kind lookup so that they get the pointer to preview_media, and the last message is
// left for a name without an extension.
std::string OcrUnsupportedError(std::string_view path, std::string_view ext) {
  if (ext == "gif" || ext == "ico" || ext == "svg") {
    return base::Sprintf("ocr cannot decode .%s (%s). Use preview_media to show it, or convert to png/jpg and run ocr again.",
                         ext, path);
  }
  const std::string kind = FileKindFromExtension(ext);
  if (kind == "text") return base::Sprintf("ocr only reads image files. %s looks like text. Use read instead.", path);
  if (kind == "office") {
    return base::Sprintf(
        "ocr cannot read Office/PDF files. %s is not a supported image. Convert it to png/jpg or use a script.", path);
  }
  if (!ext.empty()) {
    return base::Sprintf(
        "ocr does not support .%s (%s). Use read for text, preview_media to show images, or convert to png/jpg before "
        "ocr.",
        ext, path);
  }
  return base::Sprintf(
      "ocr supports jpg, jpeg, png, bmp, webp, tif, and tiff. %s has no image extension. Use read for text, "
      "preview_media to show images, or convert Office/PDF files.",
      path);
}

base::Result<base::File> OcrOpenImage(const base::Context& ctx, const std::string& path, std::string& problem) {
  // Puts the same text into problem and into the returned error. Execute shows problem, so each
  // refusal below has to go through here.
  auto refuse = [&problem](std::string text) {
    problem = std::move(text);
    return base::Unexpected(base::Error(problem));
  };
  // Judged on an open descriptor: no final link followed, no pipe or device let through.
  auto file = ConfinedFileRootsFrom(ctx) != nullptr ? OpenToRead(ctx, path) : base::OpenCallerFile(path, SIZE_MAX);
  // Has to come before the general failure, which would report a folder, pipe or link as "file not
  // found".
  if (!file && base::Is(file.error(), base::ErrNotRegularFile())) return refuse(base::Sprintf("Error: not a file: %s", path));
  if (!file) return refuse(base::Sprintf("Error: file not found: %s (%s)", path, LegacyIOError(file.error())));
  // Type and size come from the descriptor, not the path, so a rename after the open cannot swap
  // in another file's figures.
  auto info = file->Stat();
  if (!info) return refuse(base::Sprintf("Error: file not found: %s (%s)", path, LegacyIOError(info.error())));
  if (!info->IsRegular()) return refuse(base::Sprintf("Error: not a file: %s", path));
  // The limit itself is allowed: 26214400 bytes pass and 26214401 are refused. Size is judged
  // before the extension, so an oversized .zip hears about its size.
  if (info->size > kMaxOCRImageBytes) {
    return refuse(
        base::Sprintf("Error: image is too large for OCR (%d bytes, max %d)", info->size, kMaxOCRImageBytes));
  }
  const std::string ext = ImageExtension(path);
  for (std::string_view ok : kImageExts) {
    if (ext == ok) return file;
  }
  return refuse(OcrUnsupportedError(path, ext));
}

ToolSpec OcrTool::Spec() const { return CatalogSpecOrDie("ocr"); }

ExecuteResult OcrTool::Execute(const base::Context& ctx, const ToolCall& call) {
  JSONMap params;
  // Input that is not JSON, or is JSON but not an object, leaves params empty and so ends up as a
  // status call.
  if (auto decoded = base::FromJSON<JSONValue>(call.Input.view())) {
    if (JSONMap* m = decoded->AsMap()) params = std::move(*m);
  }

  std::string action;
  // An action that is not a string counts as missing, and the mere presence of path then decides.
  // {"path":null} therefore becomes a recognition and fails on the missing path, while an empty
  // action string is kept and refused as invalid.
  if (auto it = params.find("action"); it != params.end() && it->second.IsString()) {
    action = *it->second.AsString();
  } else {
    action = params.contains("path") ? "recognize" : "status";
  }
  const std::uint64_t seconds = PositiveOr(params, "timeout", kDefaultTimeoutSeconds);
  // Capped before the cast, since a larger value would turn negative: 18446744073709551615 would
  // become -1 second.
  const std::chrono::seconds timeout(
      static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max())));

  if (action == "check") return {WorkerAnswer(RunOCRWorker(ctx, CheckRequest(), timeout, kCheckLabel))};
  if (action == "status") return {TextResult(LegacyJSONPretty(OCRStatus()))};
  // Install sends the check request to get the engine loaded, then answers with the status record
  // instead of the worker's reply. The status must be read after the request, or it would still
  // describe the engine before loading.
  if (action == "install") {
    auto out = RunOCRWorker(ctx, CheckRequest(), timeout, kCheckLabel);
    if (!out) return {ErrorResult(out.error().Message())};
    return {TextResult(LegacyJSONPretty(OCRStatus()))};
  }
  if (action != "recognize") {
    return {ErrorResult(base::Sprintf("Invalid action: %s. Expected recognize, status, install, or check", action))};
  }

  // A view into the string held by params, so params must stay unchanged until ResolvePath has
  // built the full path. A path of blanks trims to nothing and counts as missing.
  std::string_view raw_path;
  if (auto it = params.find("path"); it != params.end() && it->second.IsString()) {
    raw_path = base::TrimSpace(*it->second.AsString());
  }
  if (raw_path.empty()) return {ErrorResult("Missing required parameter: path")};
  const std::uint64_t max_chars = PositiveOr(params, "max_text_chars", kDefaultMaxTextChars);
  const std::string path = ResolvePath(raw_path, cwd_);

  // Runs ahead of the extension check, so an empty .txt gets this text too and not the advice to
  // use another tool. Lstat does not follow a final link, so a link goes on to OcrOpenImage.
  if (auto info = base::Lstat(path); info && info->IsRegular() && info->size == 0) {
    return {TextResult("[File exists but is empty.]")};
  }
  std::string problem;
  auto file = OcrOpenImage(ctx, path, problem);
  if (!file) return {ErrorResult(std::move(problem))};
  if (auto refused = JudgeOpened(ctx, *file)) return {std::move(*refused)};
  // Handed over open: the worker runs without the model's reach and reads the descriptor that
  // was judged, whatever the path names by then; the path only names the page and its kind.
  JSONMap request{{"action", "recognize"},
                  {"path", path},
                  {"includeBoxes", BoolMember(params, "include_boxes")},
                  {"maxTextChars", max_chars},
                  {"table", BoolMember(params, "table")}};
  // The file variable stays in scope across this call, which keeps the descriptor number valid
  // while the request is under way.
  auto out = RunOCRWorker(ctx, std::move(request), timeout, kRecognizeLabel, base::SystemClock(), file->Fd());
  if (!out) return {ErrorResult(out.error().Message())};
  return {WorkerAnswer(out)};
}

ToolPtr NewOcrTool(const std::string& cwd) { return std::make_shared<OcrTool>(cwd); }

protocol::Response HandleOCR(const base::Context& ctx, const protocol::Request& req) {
  std::string_view action = req.Method;
  // The prefix is optional, so "check" and "ocr.check" mean the same. A bare "ocr." is cut to
  // nothing and fails the test below; the error quotes the method as it was sent.
  if (action.size() > 3 && action.starts_with("ocr.")) action.remove_prefix(4);
  if (action != "check" && action != "status" && action != "install" && action != "recognize") {
    return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod, "unknown OCR method: " + req.Method);
  }

  // Values stay raw JSON text. Params that do not parse as an object become an empty map, which is
  // enough for every method but recognize.
  std::map<std::string, std::string, std::less<>> members = JSONObject(req.Params.view()).value_or(decltype(members){});
  // Looks at presence alone; a path of the wrong type, such as 5, passes here and is refused by
  // Execute under a different error code.
  if (action == "recognize" && !members.contains("path")) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params.path");
  }
  std::string cwd;
  if (auto it = members.find("cwd"); it != members.end()) cwd = RawString(it->second).value_or("");
  if (cwd.empty()) cwd = base::Getwd().value_or("");
  // cwd goes to the tool's constructor, not its input. The action is overwritten, so one given in
  // the params cannot turn a recognize request into something else. Plain quotes suffice, as the
  // word is one of the four accepted above.
  members.erase("cwd");
  members["action"] = "\"" + std::string(action) + "\"";

  // The members go on as the tool's input, their values byte for byte.
  std::string input = "{";
  // The map is sorted by key, so a path and a table flag give
  // {"action":"recognize","path":"shot.png","table":true}. A length above 1 means that a member
  // already follows the brace.
  for (const auto& [key, raw] : members) {
    if (input.size() > 1) input.push_back(',');
    input += base::ToJSON(key).value_or("\"\"");
    input.push_back(':');
    input += raw;
  }
  input.push_back('}');

  OcrTool tool(cwd);
  ExecuteResult r = tool.Execute(ctx, ToolCall{.Name = "ocr", .Input = base::RawJSON(std::move(input))});
  const std::string text = AsText(r.result);
  // An outcome without a kind counts as success.
  if (r.result.Outcome.Kind.empty() || r.result.Outcome.Kind == kOutcomeSuccess) {
    // Parsed back so that the response holds a JSON value and not a string of JSON. The plain
    // sentence for an empty file is no JSON and ends in the error below.
    auto value = DecodeJSONValue(text);
    if (!value) {
      return protocol::ErrorResponse(req.ID, protocol::ErrInternal,
                                     "failed to decode OCR response: " + value.error().Message());
    }
    return protocol::OKResponse(req.ID, *value);
  }
  return protocol::ErrorResponse(req.ID, protocol::ErrInternal, text);
}

// All four share one handler, which tells them apart by the request's method name.
std::vector<ToolMethod> OCRMethods() {
  return {
      {.Name = "ocr.status", .Streaming = false, .Cancellable = false, .Handle = HandleOCR},
      {.Name = "ocr.install", .Streaming = false, .Cancellable = true, .Handle = HandleOCR},
      {.Name = "ocr.check", .Streaming = false, .Cancellable = true, .Handle = HandleOCR},
      {.Name = "ocr.recognize", .Streaming = false, .Cancellable = true, .Handle = HandleOCR},
  };
}

}  // namespace molvek::tools
