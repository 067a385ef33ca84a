#include "internal/registry/store.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/utf8.h"
#include "internal/registry/documents.h"

namespace molvek::registry {
namespace {

// The bytes as UTF-8 text; a valid text (the common case) is kept without a copy.
std::string asText(std::string data) {
  if (base::ValidUTF8(data)) return data;
  return base::ReplaceInvalidUTF8(data);
}

}  // namespace

// ---- LocalDirStore ----

LocalDirStore::LocalDirStore(std::string root, std::function<base::Status(base::AtomicWriteStep)> fault)
    : root_(std::move(root)), fault_(std::move(fault)) {}

std::string LocalDirStore::resolve(const Path& path) const {
  if (path.IsRoot()) return root_;
  return base::Join(root_, path.String());
}

base::Status LocalDirStore::confine(const Path& path, bool self) const {
  // In the held data folder the stores' primitives follow no link on the way at all.
  if (base::WithinHeldDataFolder(root_)) return base::OkStatus();
  // The deepest folder on the way that exists must resolve inside the root: a link in the
  // registry that points elsewhere is never listed, read, written or removed through.
  std::string dir = self ? resolve(path) : base::Dir(resolve(path));
  while (dir.size() > root_.size() && !base::Lstat(dir)) dir = base::Dir(dir);
  auto real_root = base::RealPath(root_);
  if (!real_root) {
    if (base::IsNotExist(real_root.error())) return base::OkStatus();
    return base::Unexpected(real_root.error());
  }
  auto real_dir = base::RealPath(dir);
  if (!real_dir) return base::Unexpected(real_dir.error());
  auto rel = base::Rel(*real_root, *real_dir);
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return base::Unexpected(base::Sprintf("registry path leaves the root through a link: %s", path.String()));
  }
  return base::OkStatus();
}

base::Result<std::vector<std::string>> LocalDirStore::ListDirs(const base::Context&, const Path& dir) {
  MOLVEK_RETURN_IF_ERROR(confine(dir, true));
  auto entries = base::ReadOwnDir(resolve(dir));
  if (!entries) {
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Unexpected(entries.error());
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.IsDir()) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::optional<std::string>> LocalDirStore::ReadText(const base::Context&, const Path& path) {
  MOLVEK_RETURN_IF_ERROR(confine(path));
  // Registry documents are small; the cap keeps a stray huge file from exhausting memory.
  auto data = base::ReadOwnFile(resolve(path), std::size_t{64} << 20);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<std::string>();
    return base::Unexpected(data.error());
  }
  return std::optional<std::string>(asText(std::move(*data)));
}

base::Result<SkillText> LocalDirStore::ReadSkillText(const base::Context&, const Path& dir, const Path& file) {
  const std::string folder = resolve(dir);
  const std::string target = file.IsRoot() ? folder : base::Join(folder, file.String());
  // The skill folder held open (in the held data folder reached as its stores are, a link there
  // followed only when it is the user's), the file opened beneath it, so that a link in the
  // folder leads nowhere out of it, and what is read judged on the descriptor read.
  std::string at = folder;
  bool own = false;
  if (base::WithinHeldDataFolder(folder)) {
    MOLVEK_ASSIGN_OR_RETURN(at, base::FollowOwnLinks(folder));
    own = base::WithinHeldDataFolder(at);
  }
  auto held = own ? base::OpenOwnDir(at) : base::ConfinedDir::Open(at);
  if (!held) {
    if (base::IsNotExist(held.error()) || base::ErrnoOf(held.error()) == ENOTDIR) return SkillText{};
    return base::Unexpected(held.error());
  }
  if (file.IsRoot()) return SkillText{};
  auto f = held->OpenFile(file.String(), O_RDONLY | O_NONBLOCK);
  if (!f) {
    const int err = base::ErrnoOf(f.error());
    if (err == EXDEV || err == ELOOP) return base::Unexpected(std::string(kSkillSymlinkEscape));
    if (err == ENOENT || err == ENOTDIR) return SkillText{};
    return base::Unexpected(f.error());
  }
  auto info = f->Stat();
  if (!info) return base::Unexpected(info.error());
  if (!info->IsRegular()) return SkillText{};
  if (own) MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(target, f->Fd(), /*allow_group_write=*/true));
  // The file's name in the folder, links resolved, as the kernel holds both open.
  const base::File self(::fcntl(held->Fd(), F_DUPFD_CLOEXEC, 0), folder);
  auto real_folder = base::PathOfOpenFile(self);
  if (!real_folder) return base::Unexpected(real_folder.error());
  auto real_target = base::PathOfOpenFile(*f);
  if (!real_target) return base::Unexpected(real_target.error());
  auto rel = base::Rel(*real_folder, *real_target);
  if (!rel || *rel == ".." || rel->starts_with("../")) return base::Unexpected(std::string(kSkillSymlinkEscape));
  // One byte past the cap, so a larger file is told apart without reading it whole.
  auto data = f->ReadAll(kSkillReadLimit + 1);
  if (!data) {
    if (base::Is(data.error(), base::ErrSizeLimit())) return base::Unexpected(std::string(kSkillFileTooLarge));
    return base::Unexpected(data.error());
  }
  if (data->size() > kSkillReadLimit) return base::Unexpected(std::string(kSkillFileTooLarge));
  if (data->find('\0') != std::string::npos) return base::Unexpected(std::string(kSkillFileNotText));
  return SkillText{asText(std::move(*data)), *rel, true};
}

base::Status LocalDirStore::RemoveDir(const base::Context&, const Path& dir) {
  if (dir.IsRoot()) return base::Unexpected(std::string("refusing to remove the registry root"));
  MOLVEK_RETURN_IF_ERROR(confine(dir));
  // Beneath the folder as the stores reach it, no link followed on the way or inside.
  const std::string target = resolve(dir);
  auto parent = base::OpenOwnDir(base::Dir(target));
  if (!parent) {
    if (base::IsNotExist(parent.error())) return base::OkStatus();
    return base::Unexpected(parent.error());
  }
  return parent->RemoveAll(base::Base(target));
}

base::Status LocalDirStore::WriteText(const base::Context&, const Path& path, std::string_view text) {
  MOLVEK_RETURN_IF_ERROR(confine(path));
  return base::WriteOwnFileAtomic(resolve(path), text, {.mode = 0600, .create_dirs = true, .fault = fault_});
}

// ---- HostProxyStore ----

namespace {

base::Result<RawObject> hostCall(HostCaller* caller, const base::Context& ctx, std::string_view method,
                                 const boost::json::object& params) {
  if (caller == nullptr) return base::Unexpected(std::string("registry host broker unavailable"));
  auto encoded = base::MarshalJSONValue(params);
  if (!encoded) return base::Unexpected(encoded.error());
  auto r = caller->CallHostTool(ctx, kStoreOwnerID, method, base::RawJSON(std::move(*encoded)));
  if (r.Err) return base::Unexpected(*r.Err);
  if (r.Failed) {
    if (r.Text.empty()) return base::Unexpected(base::Sprintf("%s failed", method));
    return base::Unexpected(r.Text);
  }
  if (auto st = base::ValidateJSON(r.Text); !st) {
    return base::Unexpected(base::Errorf("%s: invalid host reply: %w", method, st.error()));
  }
  auto obj = DecodeObject(r.Text);
  return obj ? std::move(*obj) : RawObject{};
}

// The member's JSON kind: its first byte, or 0 when it is missing.
char kindOf(const RawObject& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->second.empty()) return 0;
  return it->second.view().front();
}

bool isNull(const RawObject& reply, std::string_view key) { return kindOf(reply, key) == 'n'; }

}  // namespace

std::string HostProxyStore::DisplayPath(const Path& path) const {
  if (path.IsRoot()) return display_root_;
  return display_root_ + "/" + path.String();
}

base::Result<std::vector<std::string>> HostProxyStore::ListDirs(const base::Context& ctx, const Path& dir) {
  auto reply = hostCall(caller_, ctx, "registry.store.list_dirs", {{"dir", dir.String()}});
  if (!reply) return base::Unexpected(reply.error());
  auto elements = RequiredField<std::vector<base::RawJSON>>(*reply, "dirs");
  if (!elements) return base::Unexpected(std::string("registry.store.list_dirs: reply missing dirs"));
  std::vector<std::string> out;
  for (const auto& e : *elements) {
    auto v = base::ParseJSON(e.view());
    if (v && v->is_string()) out.emplace_back(v->as_string());
  }
  return out;
}

base::Result<std::optional<std::string>> HostProxyStore::ReadText(const base::Context& ctx, const Path& path) {
  auto reply = hostCall(caller_, ctx, "registry.store.read_text", {{"path", path.String()}});
  if (!reply) return base::Unexpected(reply.error());
  if (isNull(*reply, "text")) return std::optional<std::string>();
  auto text = RequiredField<std::string>(*reply, "text");
  if (!text) return base::Unexpected(std::string("registry.store.read_text: reply missing text"));
  return std::optional<std::string>(std::move(*text));
}

base::Result<SkillText> HostProxyStore::ReadSkillText(const base::Context& ctx, const Path& dir, const Path& file) {
  auto reply =
      hostCall(caller_, ctx, "registry.store.read_skill_text", {{"dir", dir.String()}, {"path", file.String()}});
  if (!reply) return base::Unexpected(reply.error());
  // A null error reads as the empty text and still fails the call.
  if (isNull(*reply, "error")) return base::Unexpected(std::string());
  if (auto err = RequiredField<std::string>(*reply, "error")) return base::Unexpected(std::move(*err));
  if (isNull(*reply, "text")) return SkillText{};
  auto text = RequiredField<std::string>(*reply, "text");
  if (!text) return base::Unexpected(std::string("registry.store.read_skill_text: missing text"));
  std::string rel;
  if (!isNull(*reply, "relative_path")) {
    auto r = RequiredField<std::string>(*reply, "relative_path");
    if (!r) return base::Unexpected(std::string("registry.store.read_skill_text: missing relative_path"));
    rel = std::move(*r);
  }
  return SkillText{std::move(*text), std::move(rel), true};
}

base::Status HostProxyStore::RemoveDir(const base::Context& ctx, const Path& dir) {
  auto reply = hostCall(caller_, ctx, "registry.store.remove_dir", {{"dir", dir.String()}});
  if (!reply) return base::Unexpected(reply.error());
  return {};
}

base::Status HostProxyStore::WriteText(const base::Context& ctx, const Path& path, std::string_view text) {
  auto reply = hostCall(caller_, ctx, "registry.store.write_text",
                        {{"path", path.String()}, {"text", boost::json::string_view(text.data(), text.size())}});
  if (!reply) return base::Unexpected(reply.error());
  return {};
}

}  // namespace molvek::registry
