// The files of a chat turn made reachable inside the workspace, and the images pasted into the
// composer stored and described as attachments.
//
//   auto m = materializeWorkspaceContainedAttachments(files, "/w", "s1", {"/w"}, {images_dir});
//   // m->Files: paths inside /w (copies under /w/.molvek/tmp/chat-attachments/<sha256 of s1>/),
//   // m->CopiedCount, m->CopiedBytes; on any failure every copy made is removed again.
//
// Attachment objects are JSON objects: name, path, size, source and attachmentKind are read,
// every other key is carried through unchanged.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"

namespace molvek::chat {

inline constexpr std::int64_t kTextAttachmentLimit = 8388608;
inline constexpr std::int64_t kImageAttachmentLimit = 10485760;
inline constexpr std::int64_t kOtherAttachmentLimit = 20971520;
inline constexpr std::string_view kAttachmentImportFailed = "ATTACHMENT_IMPORT_FAILED";

// EditResendError "ATTACHMENT_IMPORT_FAILED", status 400, with the cause "<reason>: <underlying>"
// ("<nil>" without an underlying error).
base::Error attachmentImportError(std::string_view reason, const std::optional<base::Error>& underlying);
std::int64_t attachmentSizeLimit(std::string_view kind);

// The first of the roots (resolved to their real paths) that holds the real path target, none
// when no root does. Roots that do not resolve hold nothing.
std::optional<std::string> containingRoot(const std::vector<std::string>& roots, std::string_view real_target);

// Lexical containment after making both absolute; "." is inside, a first element "..cache"
// is inside too.
bool pathInside(std::string_view parent, std::string_view target);
// The safe path elements of an attachment's name; {"attachment"} when none is left.
std::vector<std::string> safeAttachmentSegments(std::string_view name);
// Copies the rest of an open source to a target that must not exist yet (0644); a partial
// target is removed.
base::Status copyFileExclusive(base::File& source, const std::string& target);

struct MaterializedAttachments {
  boost::json::array Files;
  std::int64_t CopiedCount = 0;
  std::int64_t CopiedBytes = 0;
};

// Files inside the workspace are referenced by their real path, folders in place, and other
// files copied into the session's copy folder. The workspace must lie inside one of the
// registered workspaces and every file copied from outside it inside a registered workspace or
// one of the further source roots (the image store's folders), real paths compared, so an
// import neither reads nor writes where the engine does not work.
base::Result<MaterializedAttachments> materializeWorkspaceContainedAttachments(
    const boost::json::array& files, std::string_view workspace, std::string_view session_id,
    const std::vector<std::string>& registered_workspaces, const std::vector<std::string>& source_roots = {});

struct PrepareImageInput {
  std::string Data;
  std::string MediaType;
  std::string Ref;
};

struct PrepareImagesRequest {
  std::string ConversationID;
  std::string ImagesDir;
  std::vector<PrepareImageInput> Images;
};

struct PreparedImageFileRef {
  std::string Name;
  std::string Path;
  std::string Ref;
  std::int64_t Size = 0;
  std::string Source = "picked-file";
  std::string AttachmentKind = "image";
};

// The disk path of an image reference a client sent for conversation_id: it must be a valid
// session image reference of that conversation whose file resolves (links followed) inside
// the conversation's folder of images_dir; else "image ref is outside the session's image
// folder: <ref>".
base::Result<std::string> clientImagePath(std::string_view images_dir, std::string_view conversation_id,
                                          std::string_view ref);
// Stores the pasted images without a ref in the image store. A request's imagesDir is used only
// when it is one of known_images_dirs (compared cleaned); otherwise the call fails before
// storing anything. A ref a client sent is checked by clientImagePath.
base::Result<std::vector<PreparedImageFileRef>> PrepareImageAttachments(
    std::string_view default_images_dir, const PrepareImagesRequest& req,
    const std::vector<std::string>& known_images_dirs);
std::string imageFileNameFromRef(std::string_view ref, std::string_view media_type, std::size_t index);

}  // namespace molvek::chat

template <>
struct molvek::base::JsonFields<molvek::chat::PrepareImageInput> {
  using T = molvek::chat::PrepareImageInput;
  static constexpr std::string_view kName = "PrepareImageInput";
  static constexpr auto kFields = std::make_tuple(JsonField("data", &T::Data), JsonField("mediaType", &T::MediaType),
                                                  JsonField("ref", &T::Ref, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::chat::PrepareImagesRequest> {
  using T = molvek::chat::PrepareImagesRequest;
  static constexpr std::string_view kName = "PrepareImagesRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("conversationId", &T::ConversationID), JsonField("imagesDir", &T::ImagesDir, kOmitEmpty),
                      JsonField("images", &T::Images));
};
template <>
struct molvek::base::JsonFields<molvek::chat::PreparedImageFileRef> {
  using T = molvek::chat::PreparedImageFileRef;
  static constexpr std::string_view kName = "PreparedImageFileRef";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("path", &T::Path), JsonField("ref", &T::Ref), JsonField("size", &T::Size),
      JsonField("source", &T::Source), JsonField("attachmentKind", &T::AttachmentKind));
};
