/*
 * Turns a tool call with a path into a description of one local media file. Execute resolves and
 * opens the path once, lets the judge refuse the open file, requires a regular file with content,
 * and picks category and media type by extension alone, not by the bytes. A file with no media row
 * gets advice from UnsupportedPreviewError; a picture may get its base64 added through
 * InlineImage. Judging, measuring and reading share one open handle, and the judge has to come
 * before the read.
 */
#include "internal/tools/media/preview_media.h"

#include <openssl/evp.h>

#include <array>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/workspace.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

struct MediaRow {
  std::string_view ext;
  MediaType type;
};

// Rows are matched exactly, so ext must be lower case and without a dot. The size has to equal the
// number of rows: a larger one leaves blank rows whose empty ext would match a file without an
// extension.
constexpr std::array<MediaRow, 18> kPreviewMediaTypes = {{
    {"jpg", {"image", "image/jpeg"}},   {"jpeg", {"image", "image/jpeg"}},    {"png", {"image", "image/png"}},
    {"gif", {"image", "image/gif"}},    {"webp", {"image", "image/webp"}},    {"bmp", {"image", "image/bmp"}},
    {"svg", {"image", "image/svg+xml"}}, {"mp3", {"audio", "audio/mpeg"}},    {"wav", {"audio", "audio/wav"}},
    {"ogg", {"audio", "audio/ogg"}},    {"m4a", {"audio", "audio/mp4"}},      {"flac", {"audio", "audio/flac"}},
    {"aac", {"audio", "audio/aac"}},    {"mp4", {"video", "video/mp4"}},      {"webm", {"video", "video/webm"}},
    {"mov", {"video", "video/quicktime"}}, {"avi", {"video", "video/x-msvideo"}}, {"mkv", {"video", "video/x-matroska"}},
}};

constexpr std::string_view kOfficeExts[] = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp"};
constexpr std::string_view kTextExts[] = {"txt", "md",   "log", "csv",  "json", "yaml", "yml", "toml",
                                          "xml", "html", "htm", "css",  "scss", "sql",  "sh",  "bash",
                                          "zsh", "py",   "js",  "jsx",  "ts",   "tsx",  "c",   "h",
                                          "cpp", "hpp",  "java", "kt",  "go",   "rs"};

template <std::size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view e : set) {
    if (e == s) return true;
  }
  return false;
}

// Narrower than the image rows of the table: bmp and svg files are described as images, but their
// bytes are not attached.
bool InlineMediaType(std::string_view mime) {
  return mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp";
}

std::string Base64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte: 4 input bytes need 8 + 1. It returns the length without
  // the NUL, and resize cuts to that.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // InlineImage caps its read at 20 MiB, so the size fits the int taken here.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string FileKindFromExtension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string e = base::ToLower(ext);
  if (OneOf(e, kOfficeExts)) return "office";
  if (OneOf(e, kTextExts)) return "text";
  return "other";
}

std::optional<MediaType> LookupPreviewMediaType(std::string_view ext) {
  for (const MediaRow& row : kPreviewMediaTypes) {
    if (row.ext == ext) return row.type;
  }
  return std::nullopt;
}

std::string UnsupportedPreviewError(std::string_view path, std::string_view ext) {
  const std::string e = base::ToLower(ext);
  const std::string kind = FileKindFromExtension(e);
  if (kind == "text") {
    return base::Sprintf("preview_media only previews images, audio, and video. %s looks like text. Use read instead.",
                         path);
  }
  if (kind == "office") {
    return base::Sprintf(
        "preview_media cannot preview Office/PDF files. %s is not inline media. Convert it or use a script; use read "
        "only if you have a text export.",
        path);
  }
  // Reached for an extension of no known kind, such as zip. A name without one gets the last text,
  // as this one would print a bare dot.
  if (!e.empty()) {
    return base::Sprintf(
        "preview_media does not support .%s (%s). Use read for text, ocr for text in images, or convert Office/PDF "
        "files.",
        e, path);
  }
  return base::Sprintf(
      "preview_media only previews images, audio, and video. %s has no media extension. Use read for text, ocr for "
      "text in images, or convert Office/PDF files.",
      path);
}

std::optional<std::string> InlineImage(base::File& file, std::int64_t size, std::string_view media_type) {
  // Type and known size are tested first, so an unfit file costs no read.
  if (!InlineMediaType(media_type) || size > kMaxInlineImageBytes) return std::nullopt;
  // The limit applies to the read too: a file that grew since it was examined is left out.
  auto data = file.ReadAll(static_cast<std::size_t>(kMaxInlineImageBytes));
  // A failed or oversized read only drops the picture; Execute still returns the metadata as a
  // success.
  if (!data) return std::nullopt;
  return Base64(*data);
}

ToolSpec PreviewMediaTool::Spec() const { return BuiltinSpec("preview_media"); }

ExecuteResult PreviewMediaTool::Execute(const base::Context& ctx, const ToolCall& call) {
  // Stays empty for input that is not an object, lacks path or has a path that is not a string, so
  // all three end in one error. An empty string counts as given and resolves to the working
  // directory, which then fails as not a file.
  std::optional<std::string> raw_path;
  if (auto obj = JSONObject(call.Input.view())) {
    if (auto it = obj->find("path"); it != obj->end()) raw_path = RawString(it->second);
  }
  if (!raw_path) return {ErrorResult("Error: path is required")};

  const std::string path = LegacyResolvePath(*raw_path, cwd_);
  // Opened once: what is judged, measured and shown is this one file, whatever the path names later.
  auto file = OpenToRead(ctx, path);
  if (!file) return {ErrorResult(base::Sprintf("Error: file not found: %s (%s)", path, LegacyIOError(file.error())))};
  if (auto refused = JudgeOpened(ctx, *file)) return {std::move(*refused)};
  auto info = file->Stat();
  if (!info) return {ErrorResult(base::Sprintf("Error: file not found: %s (%s)", path, LegacyIOError(info.error())))};
  if (!info->IsRegular()) return {ErrorResult("Error: not a file: " + path)};
  // Comes before the type lookup, so an empty file is a success whatever its extension.
  if (info->size == 0) return {TextResult("[File exists but is empty.]")};

  const std::string ext = base::ToLower(LegacyExtension(path));
  const std::optional<MediaType> type = LookupPreviewMediaType(ext);
  if (!type) return {ErrorResult(UnsupportedPreviewError(path, ext))};

  const PreviewPayload payload{
      .MediaType = std::string(type->category),
      .FileName = LegacyFileName(path).value_or("unknown"),
      .MimeType = std::string(type->mime),
      .Path = path,
      .Size = info->size,
  };
  const JSONMap text{{"fileName", payload.FileName},
                     {"mediaType", payload.MediaType},
                     {"mimeType", payload.MimeType},
                     {"path", payload.Path},
                     {"size", payload.Size}};
  ToolResult result = TextResult(LegacyJSON(text)).WithDetails(payload);
  if (include_image_ && type->category == "image") {
    if (auto data = InlineImage(*file, info->size, type->mime)) {
      result.Content.push_back(ToolContent{.Type = "image", .Data = std::move(*data), .MediaType = std::string(type->mime)});
    }
  }
  return {std::move(result)};
}

ToolPtr NewPreviewMediaTool(const std::string& cwd, bool include_image) {
  return std::make_shared<PreviewMediaTool>(cwd, include_image);
}

}  // namespace molvek::tools
