/*
 * Keeps images under a root folder, named by the SHA-256 of their decoded bytes, and turns the
 * references it hands out back into paths. Each handler parses the request, checks its fields, has
 * ResolveDir settle the root and then calls Save, DeleteConversation or resolveRef. Save and
 * delete touch the disk, so cancelable runs them as tasks and passes the result back through a
 * one-place channel. Resolving a reference only joins text and is answered directly. Both Save and
 * DeleteConversation must derive the folder with SanitizeSessionID, or a delete would look for
 * another folder than the save made.
 */
#include "internal/session/images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/session/artifacts.h"
#include "internal/session/json_util.h"
#include "internal/session/method_util.h"
#include "internal/session/storage.h"

namespace molvek::session {
namespace {

using base::Errorf;
using base::Unexpected;

// Negative, so it cannot collide with a symbol value, which runs from 0 to 63.
constexpr std::int8_t kNoSymbol = -1;

constexpr std::array<std::int8_t, 256> BuildDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so entries left at zero would let every foreign byte decode as 'A'.
  // '=' also keeps kNoSymbol; the decoder handles padding apart.
  for (auto& v : t) v = kNoSymbol;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = BuildDecodeTable();

// The cast matters where char is signed: a byte of 0x80 or above would otherwise index before the
// table.
std::int8_t Sym(char c) { return kDecode[static_cast<unsigned char>(c)]; }

std::unexpected<base::Error> InvalidSymbol(unsigned char byte, std::size_t offset) {
  return Unexpected(Errorf("Invalid symbol %d, offset %d.", static_cast<int>(byte), offset));
}

base::Status RequireConversation(std::string_view conversation_id) {
  if (conversation_id.empty()) return Unexpected(base::Error("conversation id is empty"));
  return {};
}

// Writes bytes with the creation mode the store promises (0666 before the umask), beneath the
// data folder through no link and over nothing but this user's own file.
base::Status WriteImageFile(const std::string& path, std::string_view bytes) {
  // O_TRUNC lets a repeated save of the same content write the file anew from its start.
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  MOLVEK_RETURN_IF_ERROR(f.WriteAll(bytes));
  // Close can be the first call to report a failed write, so its status is the result.
  return f.Close();
}

protocol::Response Refuse(const protocol::Request& req, std::string message) {
  return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(message));
}

// Parameters: nullopt when absent (blank or null); an object that failed to decode counts as
// present and empty.
struct Params {
  // Kept apart from obj so that "[1]" is answered with the name of the missing field, and only
  // blank or null parameters with "missing params".
  bool present = false;
  std::optional<detail::RawObject> obj;
};

Params parseParams(const protocol::Request& req) {
  const std::string_view raw = base::TrimSpace(req.Params.view());
  if (raw.empty() || raw == "null") return {};
  Params p{.present = true};
  if (auto obj = detail::RawObject::Parse(raw)) p.obj = std::move(*obj);
  return p;
}

std::optional<std::string> stringParam(const Params& p, std::string_view key) {
  return method::ExtractStringField(p.obj, key);
}

}  // namespace

// Decodes whole groups of four first, then a tail of one to four symbols, the only place where
// padding may stand. "QUJDRA==" has body 4, giving "ABC"; the tail "RA" holds 12 bits, 17 and 0,
// and dropping the lowest 4 leaves 68, "D". Errors carry the byte's decimal value and its
// zero-based offset.
base::Result<std::string> decodeBase64Standard(std::string_view in) {
  const std::size_t n = in.size();
  // Without this, empty input would reach the tail checks with no symbols and fail as an invalid
  // length.
  if (n == 0) return std::string();
  const std::size_t rem = n % 4;
  // A lone leftover byte outside the alphabet is reported ahead of an earlier bad symbol: "QU!D"
  // followed by a newline names byte 10 at offset 4, not byte 33 at offset 2.
  if (rem == 1 && in.back() != '=' && Sym(in.back()) == kNoSymbol) {
    return InvalidSymbol(static_cast<unsigned char>(in.back()), n - 1);
  }
  std::size_t body = n - rem;
  // When the length divides by four, the last group is held back because it may be padded: length
  // 8 gives body 4 and a tail of 4, length 5 gives body 4 and a tail of 1.
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
  std::string out;
  // Three bytes for each body group and at most three for the tail, so out does not grow again.
  out.reserve(body / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::int8_t v = Sym(in[i + j]);
      if (v == kNoSymbol) return InvalidSymbol(static_cast<unsigned char>(in[i + j]), i + j);
      // Four symbols of 6 bits fill 24 bits, first symbol highest: "QUJD" is 16, 20, 9, 3, which
      // makes 0x414243, "ABC".
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    out.push_back(static_cast<char>((acc >> 8) & 0xff));
    out.push_back(static_cast<char>(acc & 0xff));
  }
  std::size_t kept = 0, padding = 0, first_pad = 0;
  std::uint32_t acc = 0;
  unsigned char last_byte = 0;
  std::int8_t last_value = 0;
  for (std::size_t i = body; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // One byte needs two symbols, so '=' cannot take either of the first two tail places: "Q=Q="
      // fails at offset 1.
      if (i - body < 2) return InvalidSymbol('=', i);
      if (padding == 0) first_pad = i;
      ++padding;
      continue;
    }
    const std::int8_t v = Sym(static_cast<char>(c));
    if (v == kNoSymbol) return InvalidSymbol(c, i);
    // A symbol after padding puts the blame on the first '=', so "QQ=Q" reports byte 61 at offset
    // 2. A foreign byte there was already reported as itself.
    if (padding > 0) return InvalidSymbol('=', first_pad);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++kept;
    last_byte = c;
    last_value = v;
  }
  // Only a tail of a single symbol gets here: "QUJDR" reports 4 + 1 = 5.
  if (kept < 2) return Unexpected(Errorf("Invalid input length: %d", body + kept));
  // The tail must be a full group once padding is counted; "QQ" has 2 and "QQ=" has 3, so both
  // fail.
  if ((kept + padding) % 4 != 0) return Unexpected(base::Error("Invalid padding"));
  const std::size_t bits = kept * 6;
  const std::size_t bytes = bits / 8;
  const std::size_t spare = bits - bytes * 8;
  // Two symbols leave 4 spare bits, three leave 2 and four leave none. 'R' is 17, whose low 4 bits
  // are 0001, so "QR==" is refused; otherwise it would decode to "A" just as "QQ==" does.
  if (spare > 0 && (static_cast<std::uint32_t>(last_value) & ((1u << spare) - 1)) != 0) {
    return Unexpected(Errorf("Invalid last symbol %d, offset %d.", static_cast<int>(last_byte), body + kept - 1));
  }
  acc >>= spare;
  for (std::size_t k = bytes; k > 0; --k) out.push_back(static_cast<char>((acc >> (8 * (k - 1))) & 0xff));
  return out;
}

// The match is exact and case-sensitive, and any other type, even an empty one, gets .png instead
// of failing the save. The extension is part of the file name, so the same bytes saved under two
// types can make two files.
std::string_view extForMediaType(std::string_view media_type) {
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/webp") return ".webp";
  return ".png";
}

// With '/' barred, a segment stays one path level, and "." and ".." are refused as whole names
// while "f.png" passes.
bool isSafeRefSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::string joinPath(std::string_view base, std::string_view segment) {
  std::string out(base);
  // back() on an empty string is undefined, and adding a slash to an empty base would turn a
  // relative name into an absolute path.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(segment);
  return out;
}

std::string ioError(const base::Error& err) {
  if (const auto* d = base::As<base::ErrnoDetail>(err)) {
    char buf[256];
    // This strerror_r returns a pointer that need not point into buf, so the text is taken from
    // the return value.
    std::string text = strerror_r(d->Errno(), buf, sizeof buf);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return base::Sprintf("IO error: %s (os error %d)", text, d->Errno());
  }
  return base::Sprintf("IO error: %v", err);
}

// The folder is made before the data is decoded, so bad base64 still leaves the folder behind. The
// returned reference carries the sanitised name, not the caller's id.
base::Result<std::string> Save(std::string_view root, std::string_view conversation_id, std::string_view media_type,
                               std::string_view data) {
  MOLVEK_RETURN_IF_ERROR(RequireConversation(conversation_id));
  const std::string folder_name = SanitizeSessionID(conversation_id);
  const std::string folder = joinPath(root, folder_name);
  // Beneath the held data folder: a folder put in its place gets no image folder.
  if (auto made = base::OpenOwnDir(folder, /*create=*/true, 0777); !made) {
    return Unexpected(base::Error(ioError(made.error())));
  }
  auto bytes = decodeBase64Standard(data);
  if (!bytes) return Unexpected(Errorf("Base64 decode error: %w", bytes.error()));
  // The digest covers the decoded bytes, so the same content saved again under the same extension
  // lands on the same file.
  const std::string file = SHA256Hex(*bytes) + std::string(extForMediaType(media_type));
  if (auto st = WriteImageFile(joinPath(folder, file), *bytes); !st) {
    return Unexpected(base::Error(ioError(st.error())));
  }
  return std::string(kImageRefPrefix) + folder_name + "/" + file;
}

base::Status DeleteConversation(std::string_view root, std::string_view conversation_id) {
  MOLVEK_RETURN_IF_ERROR(RequireConversation(conversation_id));
  // The sanitised name holds no "/" and no dot, so the folder always lies directly in root;
  // no link below root is followed, and root is reached beneath the held data folder.
  if (auto st = base::RemoveOwnTree(root, SanitizeSessionID(conversation_id)); !st) {
    return Unexpected(base::Error(ioError(st.error())));
  }
  return {};
}

base::Result<std::string> resolveRef(std::string_view root, std::string_view ref) {
  if (!ref.starts_with(kImageRefPrefix)) return std::string(ref);
  const std::string_view rest = ref.substr(kImageRefPrefix.size());
  const auto slash = rest.find('/');
  // The npos test must come first: npos + 1 wraps to 0, so the second substr would take all of
  // rest and "c" alone would pass as both segments. The split is at the first slash, so "c/a/b"
  // leaves "a/b" as the second segment, which is refused.
  if (slash == std::string_view::npos || !isSafeRefSegment(rest.substr(0, slash)) ||
      !isSafeRefSegment(rest.substr(slash + 1))) {
    return Unexpected(Errorf("Invalid image ref: %s", ref));
  }
  return joinPath(joinPath(root, rest.substr(0, slash)), rest.substr(slash + 1));
}

ImageMethods::ImageMethods(std::string data_dir, std::function<std::vector<std::string>()> known_roots)
    : data_dir_(std::move(data_dir)), known_roots_(std::move(known_roots)) {}

base::Result<std::string> ImageMethods::ResolveDir(const protocol::Request& req) const {
  const std::string fallback = DefaultImagesRoot(data_dir_);
  auto given = stringParam(parseParams(req), "images_dir");
  // A null or a number for images_dir counts as not given and takes the default root; an empty
  // string counts as given and must pass the check below.
  if (!given) return fallback;
  // Only a root this process keeps images in: a caller must not aim saves or removals at an
  // arbitrary folder.
  std::vector<std::string> known{fallback};
  // Calling an empty std::function throws. The list is asked for on each request that names a
  // root, so it may change while the process runs.
  if (known_roots_) {
    for (std::string& r : known_roots_()) known.push_back(std::move(r));
  }
  return RequireKnownFolder("params.images_dir", "images", *given, known);
}

// quoted_result tells what op returns: plain text to be quoted as a JSON string, or finished JSON
// to be sent as it stands. Cancelling ends the wait but not op, so an abandoned save or delete can
// still complete.
protocol::Response ImageMethods::cancelable(const base::Context& ctx, const protocol::Request& req,
                                            std::function<base::Result<std::string>()> op, bool quoted_result) {
  // Checked before the task starts, so an already cancelled request changes nothing on disk.
  if (ctx.Cancelled()) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  // Shared because the caller may return before the task ends. The one free place lets the task
  // leave its result without a receiver waiting.
  auto slot = std::make_shared<base::Chan<base::Result<std::string>>>(1);
  // When the group takes no task nothing will ever be sent, so this must answer here instead of
  // waiting in Recv.
  if (!tasks_.Go([slot, op = std::move(op)] { (void)slot->TrySend(op()); })) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  }
  auto got = slot->Recv(ctx);
  if (!got) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
  // got holds two layers: whether anything arrived, then whether op succeeded.
  if (!*got) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, got->error().Message());
  if (!quoted_result) return protocol::detail::OKResponseFromJSON(req.ID, std::move(**got));
  return protocol::detail::OKResponseFromJSON(req.ID, base::QuoteJSON(**got, true));
}

protocol::Response ImageMethods::HandleSave(const base::Context& ctx, const protocol::Request& req) {
  const Params p = parseParams(req);
  if (!p.present) return Refuse(req, "missing params");
  auto conversation = stringParam(p, "conversation_id");
  if (!conversation) return Refuse(req, "missing params.conversation_id");
  auto media_type = stringParam(p, "media_type");
  if (!media_type) return Refuse(req, "missing params.media_type");
  auto data = stringParam(p, "data");
  if (!data) return Refuse(req, "missing params.data");
  // Emptiness is checked after all fields are present, so an empty id with no media_type is
  // reported as the missing media_type.
  if (conversation->empty()) return Refuse(req, "params.conversation_id is empty");
  auto root = ResolveDir(req);
  if (!root) return Refuse(req, root.error().Message());
  // The operation owns its strings, because it can outlive this call and the request.
  return cancelable(
      ctx, req,
      [root = std::move(*root), conversation = std::move(*conversation), media_type = std::move(*media_type),
       data = std::move(*data)]() -> base::Result<std::string> {
        MOLVEK_ASSIGN_OR_RETURN(auto ref, Save(root, conversation, media_type, data));
        std::string out;
        base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
        w.BeginObject();
        w.Key("ref");
        w.String(ref);
        w.EndObject();
        return out;
      },
      false);
}

protocol::Response ImageMethods::HandleDeleteConversation(const base::Context& ctx, const protocol::Request& req) {
  const Params p = parseParams(req);
  if (!p.present) return Refuse(req, "missing params");
  auto conversation = stringParam(p, "conversation_id");
  if (!conversation) return Refuse(req, "missing params.conversation_id");
  // Refused here as invalid parameters; left to DeleteConversation, the same mistake would come
  // back as an internal error.
  if (conversation->empty()) return Refuse(req, "params.conversation_id is empty");
  auto root = ResolveDir(req);
  if (!root) return Refuse(req, root.error().Message());
  return cancelable(
      ctx, req,
      [root = std::move(*root), conversation = std::move(*conversation)]() -> base::Result<std::string> {
        MOLVEK_RETURN_IF_ERROR(DeleteConversation(root, conversation));
        return std::string("ok");
      },
      true);
}

protocol::Response ImageMethods::HandleResolveRef(const protocol::Request& req) {
  const Params p = parseParams(req);
  if (!p.present) return Refuse(req, "missing params");
  auto ref = stringParam(p, "ref");
  if (!ref) return Refuse(req, "missing params.ref");
  auto root = ResolveDir(req);
  // The root is checked even for a reference without the prefix, which would not use it.
  if (!root) return Refuse(req, root.error().Message());
  auto path = resolveRef(*root, *ref);
  if (!path) return protocol::ErrorResponse(req.ID, protocol::ErrInternal, path.error().Message());
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Key("path");
  w.String(*path);
  w.EndObject();
  return protocol::detail::OKResponseFromJSON(req.ID, std::move(out));
}

}  // namespace molvek::session
