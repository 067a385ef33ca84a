/*
 * Turns a tool call's JSON into a checked Office request and answers it with a fixed "not
 * available" record, without running Office. Execute decodes the parameters, gives existing
 * zero-byte inputs their own answer, then hands over to ParseOfficeRequest, which fills the
 * request in steps and finishes with ValidateOfficePaths. The extension table and the pair table
 * drive both the choice of application and the validation, so a new format has to be considered in
 * each. Failures travel back as message strings, with the first failing check deciding the text.
 * The functions share no mutable state; the working directory held by the tool is what relative
 * paths are resolved against.
 */
#include "internal/tools/media/office_convert.h"

#include <climits>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/tools/catalog.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/media/preview_media.h"

namespace molvek::tools {
namespace {

constexpr double kStatusTimeoutSeconds = 10;
constexpr double kDefaultTimeoutSeconds = 180;
// Upper bound for a caller's timeout, applied to status as well as to the two file actions.
constexpr double kMaxTimeoutSeconds = 900;

// Must stay an aggregate: aggregate initialization ties the arrays behind the initializer lists to
// the lifetime of the static table, whereas a constructor taking the list would leave exts
// dangling.
struct AppExts {
  std::string_view app;
  std::initializer_list<std::string_view> exts;
};
// Extensions are lower case without the dot, because In compares exactly. The rows do not overlap,
// so their order does not affect which application is found.
const AppExts kAppExtensions[] = {
    {"word", {"doc", "dot", "rtf", "docx", "dotx", "docm", "dotm"}},
    {"excel", {"csv", "xls", "xlsx", "xlsb", "xlsm"}},
    {"powerpoint", {"ppt", "pps", "pptx", "ppsx", "pptm", "ppsm"}},
};

// One allowed conversion; app, from and to must all match, so a forced app cannot borrow another
// application's pair.
struct ConvertPair {
  std::string_view app;
  std::string_view from;
  std::string_view to;
};
// Each source extension here also belongs to the same application in kAppExtensions. Without that,
// a request that leaves out app would be turned away before this table is consulted.
constexpr ConvertPair kConvertPairs[] = {
    {"word", "doc", "docx"},  {"word", "rtf", "docx"},  {"excel", "xls", "xlsx"},
    {"excel", "csv", "xlsx"}, {"powerpoint", "ppt", "pptx"}, {"powerpoint", "pps", "pptx"},
};

bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (e == s) return true;
  }
  return false;
}

// The application whose files carry the extension, "" for none.
std::string_view AppForExtension(std::string_view ext) {
  // The returned view points at a string literal in the table, so callers may keep it without
  // copying.
  for (const AppExts& row : kAppExtensions) {
    if (In(ext, row.exts)) return row.app;
  }
  return {};
}

std::optional<std::string> StringMember(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  // A member of the wrong type is treated like an absent one; callers that must tell the two apart
  // have to look at the map themselves, as ParseOfficeRequest does for app.
  if (it == m.end() || !it->second.IsString()) return std::nullopt;
  return *it->second.AsString();
}

// A string member that is not blank, trimmed.
std::optional<std::string> PathMember(const JSONMap& m, std::string_view key) {
  std::optional<std::string> s = StringMember(m, key);
  if (!s) return std::nullopt;
  // t is a view into s, so the result is copied into a new string before s goes out of scope.
  std::string_view t = base::TrimSpace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Falls back to the path as given when it cannot be resolved, so a comparison still has something
// to work with.
std::string Resolved(const std::string& p) { return base::RealPath(p).value_or(p); }

}  // namespace

std::pair<std::string, bool> LowerExt(std::string_view path) {
  // The directory part is cut off first, so a dot in a folder name does not count: "/a/b.c/README"
  // has no extension. With "a.tar.gz" the last dot decides and the result is "gz".
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(), false};
  return {base::ToLower(name.substr(dot + 1)), true};
}

// Ignoring case catches "old.doc" and "OLD.doc" as one file where the file system does too; the
// price is that two distinct files differing only in case are also treated as the same. A link
// "link.pdf" to "report.docx" resolves to the target's path, so the pair compares equal.
bool SameLogicalPath(const std::string& a, const std::string& b) {
  const std::string ra = Resolved(a);
  std::string rb = b;
  if (auto exists = base::Exists(b); exists && *exists) rb = Resolved(b);
  return base::EqualFold(ra, rb);
}

// The first matching group picks the advice, going from particular formats to the generic
// fallbacks. It is reached both when no application can be chosen and when an explicit app was
// paired with a foreign file, so both routes give the same text.
std::string OfficeUnsupportedInput(std::string_view path, std::string_view ext) {
  if (In(ext, {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "ico", "tif", "tiff"})) {
    return base::Sprintf(
        "office_convert only converts Microsoft Office files. %s looks like an image. Use preview_media to show it. Use "
        "ocr to extract text from screenshots or scans.",
        path);
  }
  if (In(ext, {"mp3", "wav", "ogg", "m4a", "flac", "aac", "mp4", "webm", "mov", "avi", "mkv"})) {
    return base::Sprintf(
        "office_convert only converts Microsoft Office files. %s looks like audio or video. Use preview_media if the "
        "user wants to play it.",
        path);
  }
  if (ext == "pdf") {
    return base::Sprintf(
        "office_convert does not take PDF as input. %s is already PDF. Use export_pdf with a Word, Excel, or "
        "PowerPoint file to produce PDF.",
        path);
  }
  if (In(ext, {"odt", "ods", "odp"})) {
    return base::Sprintf(
        "office_convert uses Microsoft Office COM. %s is OpenDocument, not Word/Excel/PowerPoint. Convert it with a "
        "script.",
        path);
  }
  if (FileKindFromExtension(ext) == "text") {
    return base::Sprintf("office_convert only converts Microsoft Office files. %s looks like text. Use read instead.",
                         path);
  }
  if (!ext.empty()) {
    return base::Sprintf(
        "office_convert does not support .%s (%s). Use read for text, preview_media to show images, or pass a "
        "Word/Excel/PowerPoint file.",
        ext, path);
  }
  return base::Sprintf(
      "office_convert only converts Microsoft Office files. %s has no Office extension. Use read for text, "
      "preview_media to show images, or pass a .doc/.xls/.ppt file.",
      path);
}

std::expected<OfficeRequest, std::string> ParseOfficeRequest(const JSONMap& params, std::string_view cwd) {
  OfficeRequest req;
  // A missing or non-string action reads as status, so an empty parameter map is a valid request.
  req.Action = StringMember(params, "action").value_or("status");
  if (req.Action != "status" && req.Action != "export_pdf" && req.Action != "convert") {
    return std::unexpected(
        base::Sprintf("Invalid action: %s. Expected status, export_pdf, or convert", req.Action));
  }
  // Looks at the map directly so that a present non-string value, null included, is an error
  // rather than being taken as absent. This runs before the early return for status, so a bad app
  // fails that action too.
  if (auto it = params.find("app"); it != params.end()) {
    const std::string* app = it->second.AsString();
    if (app == nullptr) return std::unexpected("Parameter app must be a string");
    // "auto" leaves App empty, the same state as a missing app, and the input's extension decides
    // further down.
    if (*app != "auto") {
      if (*app != "word" && *app != "excel" && *app != "powerpoint") {
        return std::unexpected(base::Sprintf("Invalid app: %s. Expected auto, word, excel, or powerpoint", *app));
      }
      req.App = *app;
    }
  }
  double seconds = req.Action == "status" ? kStatusTimeoutSeconds : kDefaultTimeoutSeconds;
  if (auto it = params.find("timeout"); it != params.end()) {
    if (const JSONNumber* n = it->second.AsNumberText()) {
      // A timeout that is not a positive number keeps the action's default instead of failing the
      // request. With the default at 180, 5000 becomes 900 and -1 stays 180.
      if (std::optional<double> v = ParseNumberText(n->text); v && *v > 0) seconds = std::min(*v, kMaxTimeoutSeconds);
    }
  }
  req.TimeoutSecondsSpec = seconds;
  // The cap above keeps the product within 900000, so the cast cannot overflow. 2.5 seconds gives
  // 2500; fractions of a millisecond are cut off.
  req.Timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  if (req.Action == "status") return req;

  // Input is looked up first, so it is the one reported when both paths are missing or blank.
  for (std::string_view key : {"input_path", "output_path"}) {
    std::optional<std::string> p = PathMember(params, key);
    if (!p) return std::unexpected(base::Sprintf("Missing required parameter: %s", key));
    (key == "input_path" ? req.Input : req.Output) = ResolvePath(*p, cwd);
  }
  // Runs before the disk is touched: without an app, an input of unknown extension gets the
  // guidance text even if no such file exists.
  if (req.App.empty()) {
    const std::string ext = LowerExt(req.Input).first;
    req.App = std::string(AppForExtension(ext));
    if (req.App.empty()) return std::unexpected(OfficeUnsupportedInput(req.Input, ext));
  }
  // Needs App filled in, since validation compares the extensions against it.
  if (std::optional<std::string> problem = ValidateOfficePaths(req)) return std::unexpected(std::move(*problem));
  return req;
}

// Expects App, Input and Output to be set. The existence checks come first, then the extensions,
// and the same-file test last, so an earlier problem hides the later ones.
std::optional<std::string> ValidateOfficePaths(const OfficeRequest& req) {
  auto info = base::Stat(req.Input);
  if (!info) return base::Sprintf("Input file not found: %s (%s)", req.Input, LegacyIOError(info.error()));
  if (!info->IsRegular()) return base::Sprintf("Input path is not a file: %s", req.Input);
  const auto [in_ext, has_in] = LowerExt(req.Input);
  if (!has_in) return OfficeUnsupportedInput(req.Input, "");
  // "name." counts as having an extension, an empty one, so it passes here and fails the pair or
  // pdf test below.
  const auto [out_ext, has_out] = LowerExt(req.Output);
  if (!has_out) return base::Sprintf("Output file has no extension: %s", req.Output);

  const std::string_view in_app = AppForExtension(in_ext);
  if (req.Action == "convert") {
    bool paired = false;
    for (const ConvertPair& p : kConvertPairs) paired = paired || (p.app == req.App && p.from == in_ext && p.to == out_ext);
    if (!paired) {
      // Separates a file no application handles from an Office file with an unsuitable target:
      // "data.bin" with app "word" gets the guidance, while .doc to .pdf gets the pair message.
      if (in_app.empty()) return OfficeUnsupportedInput(req.Input, in_ext);
      return base::Sprintf(
          "Unsupported convert pair for %s: .%s -> .%s. convert only maps legacy .doc/.xls/.ppt-style files to "
          ".docx/.xlsx/.pptx. Use export_pdf to produce PDF.",
          req.App, in_ext, out_ext);
    }
  } else if (req.Action == "export_pdf") {
    if (out_ext != "pdf") return std::string("export_pdf requires output_path to end with .pdf");
    // Differs only when the caller named an app, since otherwise App came from this same
    // extension. "book.xlsx" with app "word" ends here.
    if (in_app != req.App) {
      if (in_app.empty()) return OfficeUnsupportedInput(req.Input, in_ext);
      return base::Sprintf("Input extension .%s is not supported for %s PDF export", in_ext, req.App);
    }
  }
  // Extensions alone cannot rule this out, because an output with the right suffix may be a link
  // to the input.
  if (SameLogicalPath(req.Input, req.Output)) return std::string("input_path and output_path must be different");
  return std::nullopt;
}

ToolSpec OfficeConvertTool::Spec() const { return CatalogSpecOrDie("office_convert"); }

ExecuteResult OfficeConvertTool::Execute(const base::Context&, const ToolCall& call) {
  JSONMap params;
  // Input that does not decode to an object leaves params empty, which is then handled as a status
  // request.
  if (auto decoded = base::FromJSON<JSONValue>(call.Input.view())) {
    if (JSONMap* m = decoded->AsMap()) params = std::move(*m);
  }
  // An existing empty input is answered before anything else is checked.
  const std::optional<std::string> action = StringMember(params, "action");
  if (action == "export_pdf" || action == "convert") {
    if (std::optional<std::string> input = PathMember(params, "input_path")) {
      // Uses the same trimming and resolving as the parser, so both look at the same file. A
      // failed stat is passed over here and reported by ValidateOfficePaths.
      if (auto info = base::Stat(ResolvePath(*input, cwd_)); info && info->IsRegular() && info->size == 0) {
        return {TextResult("[File exists but is empty.]")};
      }
    }
  }
  auto req = ParseOfficeRequest(params, cwd_);
  if (!req) return {ErrorResult(std::move(req.error()))};

  const bool status = req->Action == "status";
  // "ok" and the result kind at the end both follow status, so the record and the outcome agree.
  const JSONMap answer{
      {"action", req->Action},
      {"available", false},
      {"message", "office_convert is only supported on Windows interactive desktop sessions with Microsoft Office installed."},
      {"ok", status},
      {"platform", kOfficePlatform},
      {"supported", false},
  };
  std::string text = LegacyJSON(answer);
  return {status ? TextResult(std::move(text)) : ErrorResult(std::move(text))};
}

ToolPtr NewOfficeConvertTool(const std::string& cwd) { return std::make_shared<OfficeConvertTool>(cwd); }

}  // namespace molvek::tools
