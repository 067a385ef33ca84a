// The preview_media tool: names a local image, audio or video file with its category and media
// type so the chat can show it inline, and hands small pictures to models that take images.
//
//   ToolPtr preview = NewPreviewMediaTool("/w", /*include_image=*/true);
//   preview->Execute(ctx, {.Input = RawJSON(R"({"path":"shot.png"})")});
//   // {"fileName":"shot.png","mediaType":"image","mimeType":"image/png","path":"/w/shot.png","size":812}
//   // followed by an image block with the file in base64
//
// Only metadata is read, except for the inline picture. Also here: the classification of file
// extensions that the guidance texts of the preview, OCR and office tools share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// The largest file handed to the model as a picture.
inline constexpr std::int64_t kMaxInlineImageBytes = 20971520;

// "text", "office" or "other" for an extension (leading dots ignored, any case).
std::string FileKindFromExtension(std::string_view ext);

// One row of the media table: "image", "audio" or "video", and the media type.
struct MediaType {
  std::string_view category;
  std::string_view mime;
};
// The row of a lower-case extension without its dot; nullopt for the others.
std::optional<MediaType> LookupPreviewMediaType(std::string_view ext);

// The guidance text for a file the media table does not cover.
std::string UnsupportedPreviewError(std::string_view path, std::string_view ext);

// The rest of the open file in standard base64 when it is a png, gif, jpeg or webp picture of
// at most 20 MiB that can be read; nullopt otherwise.
std::optional<std::string> InlineImage(base::File& file, std::int64_t size, std::string_view media_type);

// What a preview reports, in this member order.
struct PreviewPayload {
  std::string MediaType;
  std::string FileName;
  std::string MimeType;
  std::string Path;
  std::int64_t Size = 0;
};

class PreviewMediaTool : public Tool {
 public:
  PreviewMediaTool(std::string cwd, bool include_image) : cwd_(std::move(cwd)), include_image_(include_image) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;
  bool Builtin() const override { return true; }

 private:
  std::string cwd_;
  bool include_image_;
};

ToolPtr NewPreviewMediaTool(const std::string& cwd, bool include_image);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::PreviewPayload> {
  using T = molvek::tools::PreviewPayload;
  static constexpr std::string_view kName = "previewPayload";
  static constexpr auto kFields =
      std::make_tuple(JsonField("mediaType", &T::MediaType), JsonField("fileName", &T::FileName),
                      JsonField("mimeType", &T::MimeType), JsonField("path", &T::Path), JsonField("size", &T::Size));
};
