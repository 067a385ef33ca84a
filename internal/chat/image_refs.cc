/*
 * Validates references to images from earlier turns and the base64 text of such images, and turns
 * a reference into a path on disk. A reference is first checked as a URI against its session, then
 * split into a path under the image folder, and last compared with the real file system after
 * links are resolved. The steps share no state, and each failure comes back as the same not-found
 * error, with the underlying cause attached where there is one.
 */
#include "internal/chat/image_refs.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "internal/base/file.h"
#include "internal/base/http_common.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/chat/attachments.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/session/images.h"

namespace molvek::chat {

base::Error historicalImageNotFound(std::optional<base::Error> cause) {
  return EditResendError(std::string(kHistoricalImageNotFound), 404, std::move(cause));
}

// Four characters for each started group of three bytes, so 4 bytes give 8. The encoder also
// writes a closing NUL, which lands on the string's own terminator.
std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

base::Result<std::string> DecodeCanonicalHistoricalImage(std::string_view text) {
  if (text.empty() || text.size() > kHistoricalImageMaxBase64 || text.size() % 4 != 0) {
    return base::Unexpected(historicalImageNotFound());
  }
  base::Result<std::string> bytes = session::decodeBase64Standard(text);
  if (!bytes) return base::Unexpected(historicalImageNotFound(bytes.error()));
  // The text limit alone is not enough: 13981016 characters without padding hold 10485762 bytes,
  // two over the limit. Encoding again refuses other spellings of the same bytes, such as "QR=="
  // where "QQ==" is the canonical form.
  if (bytes->empty() || static_cast<std::int64_t>(bytes->size()) > kHistoricalImageMaxBytes ||
      base64Encode(*bytes) != text) {
    return base::Unexpected(historicalImageNotFound());
  }
  return bytes;
}

base::Status AssertHistoricalImageRefBelongsToSession(std::string_view ref, std::string_view session_id) {
  if (ref.empty() || base::TrimSpace(ref) != ref) return base::Unexpected(historicalImageNotFound());
  auto u = boost::urls::parse_uri(ref);
  if (!u) return base::Unexpected(historicalImageNotFound(base::Error(u.error().message())));
  // Decoded before splitting, so "a%2Fb" counts as two segments and is refused below.
  base::Result<std::string> path = base::PathUnescape(std::string_view(u->encoded_path()));
  if (!path) return base::Unexpected(historicalImageNotFound(path.error()));
  if (!base::EqualFold(u->scheme(), "molvek-image") || u->has_userinfo() || u->has_port() ||
      u->host() != session_id || u->has_query() || u->has_fragment()) {
    return base::Unexpected(historicalImageNotFound());
  }
  std::string_view elem;
  int count = 0;
  std::string_view rest = *path;
  while (true) {
    const std::size_t slash = rest.find('/');
    if (std::string_view e = rest.substr(0, slash); !e.empty()) {
      elem = e;
      ++count;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // One segment is not enough by itself: "/a/" and "//a" also count one, and the comparison with
  // "/a" refuses them.
  if (count != 1 || *path != "/" + std::string(elem) || elem == "." || elem == ".." ||
      elem.find('\\') != std::string_view::npos || elem.find('\0') != std::string_view::npos) {
    return base::Unexpected(historicalImageNotFound());
  }
  return base::OkStatus();
}

base::Result<std::string> resolveSessionImageDiskPath(std::string_view images_dir, std::string_view ref) {
  if (!ref.starts_with(session::kImageRefPrefix)) return base::Unexpected(historicalImageNotFound());
  const std::string_view rest = ref.substr(session::kImageRefPrefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return base::Unexpected(historicalImageNotFound());
  const std::string_view session = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  if (session.empty() || file.empty() || file.find('/') != std::string_view::npos) {
    return base::Unexpected(historicalImageNotFound());
  }
  return base::Join(images_dir, session, file);
}

// Compares the paths as text through the relative path: "." means equal and a leading "../" means
// outside. A name such as "..x" is still inside, hence the test for the slash.
bool isStrictSubpath(std::string_view base, std::string_view target) {
  base::Result<std::string> rel = base::Rel(base, target);
  if (!rel) return false;
  return !(rel->empty() || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

base::Result<std::string> ResolveCanonicalSessionImagePath(std::string_view image_path, std::string_view images_dir,
                                                           std::string_view session_id) {
  base::Result<std::string> real_image = base::RealPath(image_path);
  if (!real_image) return base::Unexpected(historicalImageNotFound(real_image.error()));
  base::Result<std::string> real_root = base::RealPath(images_dir);
  if (!real_root) return base::Unexpected(historicalImageNotFound(real_root.error()));
  const std::string session_dir = base::Join(*real_root, session_id);
  // An id that leads to the root itself or above it is refused before its folder is looked up.
  if (!isStrictSubpath(*real_root, session_dir)) return base::Unexpected(historicalImageNotFound());
  base::Result<std::string> real_session = base::RealPath(session_dir);
  if (!real_session) return base::Unexpected(historicalImageNotFound(real_session.error()));
  // The root is already resolved, so a difference here means the session folder is itself a link
  // elsewhere.
  if (*real_session != session_dir || !isStrictSubpath(session_dir, *real_image)) {
    return base::Unexpected(historicalImageNotFound());
  }
  return real_image;
}

}  // namespace molvek::chat
