#include "internal/chat/attachments.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <array>
#include <cerrno>

#include <boost/url/parse.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/chat/message.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/image_refs.h"
#include "internal/session/artifacts.h"
#include "internal/session/images.h"
#include "internal/session/storage.h"

namespace molvek::chat {
namespace json = boost::json;

base::Error attachmentImportError(std::string_view reason, const std::optional<base::Error>& underlying) {
  const std::string text = underlying ? underlying->Message() : std::string("<nil>");
  base::Error cause(base::Sprintf("%s: %s", reason, text));
  if (underlying) cause = cause.WithCause(*underlying);
  return EditResendError(std::string(kAttachmentImportFailed), 400, cause);
}

std::int64_t attachmentSizeLimit(std::string_view kind) {
  if (kind == "text") return kTextAttachmentLimit;
  if (kind == "image") return kImageAttachmentLimit;
  return kOtherAttachmentLimit;
}

std::optional<std::string> containingRoot(const std::vector<std::string>& roots, std::string_view real_target) {
  for (const std::string& root : roots) {
    if (base::TrimSpace(root).empty()) continue;
    base::Result<std::string> real = base::RealPath(root);
    if (real && session::isSubPathInside(*real, real_target)) return *real;
  }
  return std::nullopt;
}

bool pathInside(std::string_view parent, std::string_view target) {
  const std::string p = base::Abs(parent).value_or(std::string(parent));
  const std::string t = base::Abs(target).value_or(std::string(target));
  return session::isSubPathInside(p, t);
}

std::vector<std::string> safeAttachmentSegments(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (!elem.empty() && elem != "." && elem != "..") {
      std::string safe(elem);
      for (char& c : safe) {
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
          c = '_';
        }
      }
      std::string trimmed(base::TrimSpace(safe));
      if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (out.empty()) out.emplace_back("attachment");
  return out;
}

base::Status copyFileExclusive(base::File& in, const std::string& target) {
  MOLVEK_ASSIGN_OR_RETURN(base::File out, base::File::Open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  std::array<char, 64 * 1024> buf{};
  base::Status st = base::OkStatus();
  while (st) {
    base::Result<std::size_t> n = in.Read(buf);
    if (!n) {
      st = base::Unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    st = out.WriteAll(std::string_view(buf.data(), *n));
  }
  base::Status closed = out.Close();
  if (st && !closed) st = closed;
  // A half-written copy would look like a whole attachment to the model.
  if (!st) (void)base::Remove(target);
  return st;
}

namespace {

std::string stringMember(const json::object& o, std::string_view key) { return std::string(stringField(o, key)); }

struct Importer {
  std::string workspace;  // real path
  std::string session_folder;
  const std::vector<std::string>& registered;
  const std::vector<std::string>& sources;
  std::vector<std::string> copies;
  std::string copy_dir;  // resolved once

  void Undo() {
    for (const std::string& c : copies) (void)base::Remove(c);
  }

  // A source lies in the workspace, a registered workspace or a source root, judged on the
  // path of what was opened.
  bool Allowed(std::string_view real) const {
    return pathInside(workspace, real) || containingRoot(registered, real) || containingRoot(sources, real);
  }

  base::Result<json::object> Directory(const json::object& a) {
    const std::string path = stringMember(a, "path");
    base::Result<base::File> dir = base::OpenCallerDir(path);
    if (!dir) return base::Unexpected(attachmentImportError("not_directory", dir.error()));
    base::Result<std::string> real = base::PathOfOpenFile(*dir);
    if (!real) return base::Unexpected(attachmentImportError("not_directory", real.error()));
    if (!Allowed(*real)) {
      return base::Unexpected(
          attachmentImportError("source_not_allowed", base::Error("attachment lies outside every registered workspace")));
    }
    json::object out = a;
    out["path"] = *real;
    out["size"] = 0;
    return out;
  }

  base::Result<std::string> CopyDir() {
    if (!copy_dir.empty()) return copy_dir;
    const std::string rel = base::Join(".molvek", "tmp", "chat-attachments", session_folder);
    const std::string dir = base::Join(workspace, rel);
    // Created beneath the workspace handle: a planted link out of it creates nothing outside.
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(workspace);
    if (!root) return base::Unexpected(attachmentImportError("copy_failed", root.error()));
    if (base::Status st = root->MkdirAll(rel, 0700); !st) {
      if (base::ErrnoOf(st.error()) == EXDEV) return base::Unexpected(attachmentImportError("target_escape", st.error()));
      return base::Unexpected(attachmentImportError("copy_failed", st.error()));
    }
    base::Result<std::string> real = base::RealPath(dir);
    if (!real) return base::Unexpected(attachmentImportError("target_escape", real.error()));
    if (!pathInside(workspace, *real)) return base::Unexpected(attachmentImportError("target_escape", std::nullopt));
    copy_dir = *real;
    return copy_dir;
  }

  base::Result<json::object> File(const json::object& a) {
    const std::string path = stringMember(a, "path");
    // Opened once, without following a final link or blocking on a pipe; the kind, the size
    // and the containment are judged on that descriptor and the copy reads from it.
    const auto limit = static_cast<std::size_t>(attachmentSizeLimit(stringField(a, "attachmentKind")));
    base::Result<base::File> src = base::OpenCallerFile(path, limit);
    if (!src) {
      if (base::Is(src.error(), base::ErrSizeLimit())) {
        return base::Unexpected(attachmentImportError("too_large", base::Error("attachment exceeds size limit")));
      }
      if (base::Is(src.error(), base::ErrNotRegularFile())) {
        return base::Unexpected(attachmentImportError("not_regular_file", base::Error("not a regular file")));
      }
      return base::Unexpected(attachmentImportError("not_regular_file", src.error()));
    }
    base::Result<std::string> real = base::PathOfOpenFile(*src);
    if (!real) return base::Unexpected(attachmentImportError("not_regular_file", real.error()));
    base::Result<base::FileInfo> opened = src->Stat();
    if (!opened) return base::Unexpected(attachmentImportError("not_regular_file", opened.error()));
    const std::int64_t size = opened->size;
    json::object out = a;
    out["size"] = size;
    if (pathInside(workspace, *real)) {
      out["path"] = *real;
      return out;
    }
    if (!containingRoot(registered, *real) && !containingRoot(sources, *real)) {
      return base::Unexpected(
          attachmentImportError("source_not_allowed", base::Error("attachment lies outside every registered workspace")));
    }

    MOLVEK_ASSIGN_OR_RETURN(std::string dir, CopyDir());
    std::vector<std::string> segs = safeAttachmentSegments(stringField(a, "name"));
    segs.front() = base::NewUUIDv4() + "--" + segs.front();
    segs.insert(segs.begin(), dir);
    const std::string target = base::JoinList(segs);
    if (!pathInside(dir, target)) return base::Unexpected(attachmentImportError("target_escape", std::nullopt));
    if (base::Status st = base::MkdirAll(base::Dir(target), 0700); !st) {
      return base::Unexpected(attachmentImportError("copy_failed", st.error()));
    }
    if (base::Status st = copyFileExclusive(*src, target); !st) {
      return base::Unexpected(attachmentImportError("copy_failed", st.error()));
    }
    copies.push_back(target);
    out["path"] = target;
    return out;
  }
};

}  // namespace

base::Result<MaterializedAttachments> materializeWorkspaceContainedAttachments(
    const json::array& files, std::string_view workspace, std::string_view session_id,
    const std::vector<std::string>& registered_workspaces, const std::vector<std::string>& source_roots) {
  const std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty()) return base::Unexpected(attachmentImportError("workspace_required", base::Error("empty workspace")));
  base::Result<std::string> real_ws = base::RealPath(workspace);
  if (!real_ws) return base::Unexpected(attachmentImportError("workspace_required", real_ws.error()));
  if (!containingRoot(registered_workspaces, *real_ws)) {
    return base::Unexpected(attachmentImportError("workspace_required", base::Error("workspace is not registered")));
  }

  Importer imp{.workspace = *real_ws, .session_folder = session::SHA256Hex(session_id),
               .registered = registered_workspaces, .sources = source_roots, .copies = {}, .copy_dir = {}};
  MaterializedAttachments out;
  out.Files.reserve(files.size());
  for (const json::value& v : files) {
    static const json::object kEmpty;
    const json::object& a = v.is_object() ? v.get_object() : kEmpty;
    const bool directory = stringField(a, "attachmentKind") == "directory";
    base::Result<json::object> entry = directory ? imp.Directory(a) : imp.File(a);
    if (!entry) {
      imp.Undo();
      return base::Unexpected(entry.error());
    }
    if (!directory && imp.copies.size() > static_cast<std::size_t>(out.CopiedCount)) {
      out.CopiedCount++;
      out.CopiedBytes += (*entry)["size"].as_int64();
    }
    out.Files.push_back(std::move(*entry));
  }
  return out;
}

std::string imageFileNameFromRef(std::string_view ref, std::string_view media_type, std::size_t index) {
  if (!ref.empty()) {
    std::string text(ref);
    if (ref.find("://") != std::string_view::npos) {
      if (auto u = boost::urls::parse_uri_reference(ref); u) text = std::string(u->path());
    }
    if (base::Result<std::string> decoded = base::PathUnescape(text); decoded) {
      std::string_view d = *decoded;
      while (d.size() > 1 && d.ends_with('/')) d.remove_suffix(1);
      const std::size_t slash = d.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? d : d.substr(slash + 1);
      if (!last.empty() && last != "." && last != "/") return std::string(last);
    }
  }
  std::string ext = "png";
  if (const std::size_t slash = media_type.find('/'); slash != std::string_view::npos) {
    std::string_view sub = media_type.substr(slash + 1);
    sub = sub.substr(0, sub.find('/'));
    sub = base::TrimSpace(sub.substr(0, sub.find(';')));
    if (!sub.empty()) ext = std::string(sub);
  }
  return base::Sprintf("image-%d.%s", index + 1, ext);
}

base::Result<std::string> clientImagePath(std::string_view images_dir, std::string_view conversation_id,
                                          std::string_view ref) {
  const base::Error outside(base::Sprintf("image ref is outside the session's image folder: %s", ref));
  // A client names an image it stored before: a reference of this conversation, never a path
  // of its own choosing, a "..", or a link leading out of the conversation's folder.
  if (!ref.starts_with(session::kImageRefPrefix)) return base::Unexpected(outside);
  auto path = session::resolveRef(images_dir, ref);
  if (!path) return base::Unexpected(outside);
  const std::string_view rest = ref.substr(session::kImageRefPrefix.size());
  const std::string folder = session::SanitizeSessionID(conversation_id);
  if (folder.empty() || rest.substr(0, rest.find('/')) != folder) return base::Unexpected(outside);
  const std::string session_dir = base::Join(images_dir, folder);
  if (!base::ResolvedWithin(images_dir, session_dir) || !base::ResolvedWithin(session_dir, *path)) {
    return base::Unexpected(outside);
  }
  return path;
}

base::Result<std::vector<PreparedImageFileRef>> PrepareImageAttachments(
    std::string_view default_images_dir, const PrepareImagesRequest& req,
    const std::vector<std::string>& known_images_dirs) {
  std::vector<PreparedImageFileRef> out;
  if (req.Images.empty()) return out;
  std::string dir(base::TrimSpace(req.ImagesDir));
  if (dir.empty()) {
    dir = std::string(default_images_dir);
  } else {
    bool known = false;
    for (const std::string& k : known_images_dirs) known = known || (!k.empty() && base::Clean(k) == base::Clean(dir));
    if (!known) return base::Unexpected(base::Error("images folder is not a known images folder"));
  }
  for (std::size_t i = 0; i < req.Images.size(); ++i) {
    const PrepareImageInput& img = req.Images[i];
    std::string ref(base::TrimSpace(img.Ref));
    PreparedImageFileRef f;
    if (ref.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(ref, session::Save(dir, req.ConversationID, img.MediaType, img.Data));
      f.Path = resolveSessionImageDiskPath(dir, ref).value_or(ref);
    } else {
      MOLVEK_ASSIGN_OR_RETURN(f.Path, clientImagePath(dir, req.ConversationID, ref));
    }
    f.Name = imageFileNameFromRef(ref, img.MediaType, i);
    f.Size = static_cast<std::int64_t>((3 * img.Data.size() + 2) / 4);
    f.Ref = std::move(ref);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace molvek::chat
