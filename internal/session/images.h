// The image store: pasted or attached images kept once by content in a folder per
// conversation (<root>/<sanitised conversation>/<sha256><ext>), referred to by
// "molvek-image://<conversation>/<file>", and the `images.` methods over it.
//
//   auto ref = Save(root, "s1", "image/png", base64);   // molvek-image://s1/<digest>.png
//   auto path = resolveRef(root, *ref);                  // <root>/s1/<digest>.png
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/protocol/envelope.h"

namespace molvek::session {

inline constexpr std::string_view kImageRefPrefix = "molvek-image://";

// Strict standard base64: no white space, padding exactly as the standard encoder writes it,
// and the unused bits of the last symbol zero.
base::Result<std::string> decodeBase64Standard(std::string_view text);

std::string_view extForMediaType(std::string_view media_type);
bool isSafeRefSegment(std::string_view segment);
// base + "/" + segment, without a second slash and without cleaning.
std::string joinPath(std::string_view base, std::string_view segment);
// "IO error: <Text> (os error N)" for an error with an errno, else "IO error: <text>".
std::string ioError(const base::Error& err);

// An empty conversation id is refused: its folder would be the root itself.
base::Result<std::string> Save(std::string_view root, std::string_view conversation_id, std::string_view media_type,
                               std::string_view data);
base::Status DeleteConversation(std::string_view root, std::string_view conversation_id);
// A text without the prefix comes back unchanged; the file is not looked up.
base::Result<std::string> resolveRef(std::string_view root, std::string_view ref);

// The `images.` methods. A root named by the caller (`images_dir`) is used only when it is one
// of the roots the process knows (the default one of the data directory and those known_roots
// answers); anything else is refused before any file is touched.
class ImageMethods {
 public:
  ImageMethods(std::string data_dir, std::function<std::vector<std::string>()> known_roots = {});
  ImageMethods(const ImageMethods&) = delete;
  ImageMethods& operator=(const ImageMethods&) = delete;

  protocol::Response HandleSave(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleDeleteConversation(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleResolveRef(const protocol::Request& req);

 private:
  // The root for a request, or the error response refusing it.
  base::Result<std::string> ResolveDir(const protocol::Request& req) const;
  // Runs op on a task of its own; the caller's end answers at once and drops op's result.
  protocol::Response cancelable(const base::Context& ctx, const protocol::Request& req,
                                std::function<base::Result<std::string>()> op, bool quoted_result);

  std::string data_dir_;
  std::function<std::vector<std::string>()> known_roots_;
  base::TaskGroup tasks_;  // last: its destructor waits for operations still running
};

}  // namespace molvek::session
