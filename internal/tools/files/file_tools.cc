#include "internal/tools/files/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/catalog.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {

struct ReadParams {
  std::string file_path;
  base::RawJSON offset;
  base::RawJSON limit;
};
struct WriteParams {
  std::string file_path;
  std::optional<std::string> content;
};
struct EditParams {
  std::string file_path;
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  bool replace_all = false;
};
struct LsParams {
  std::string path;
  base::RawJSON limit;
};
struct GlobParams {
  std::string pattern;
  std::string path;
};

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ReadParams> {
  using T = molvek::tools::ReadParams;
  static constexpr std::string_view kName = "readParams";
  static constexpr auto kFields = std::make_tuple(JsonField("file_path", &T::file_path),
                                                  JsonField("offset", &T::offset), JsonField("limit", &T::limit));
};
template <>
struct molvek::base::JsonFields<molvek::tools::WriteParams> {
  using T = molvek::tools::WriteParams;
  static constexpr std::string_view kName = "writeParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("file_path", &T::file_path), JsonField("content", &T::content));
};
template <>
struct molvek::base::JsonFields<molvek::tools::EditParams> {
  using T = molvek::tools::EditParams;
  static constexpr std::string_view kName = "editParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("file_path", &T::file_path), JsonField("old_string", &T::old_string),
                      JsonField("new_string", &T::new_string), JsonField("replace_all", &T::replace_all));
};
template <>
struct molvek::base::JsonFields<molvek::tools::LsParams> {
  using T = molvek::tools::LsParams;
  static constexpr std::string_view kName = "lsParams";
  static constexpr auto kFields = std::make_tuple(JsonField("path", &T::path), JsonField("limit", &T::limit));
};
template <>
struct molvek::base::JsonFields<molvek::tools::GlobParams> {
  using T = molvek::tools::GlobParams;
  static constexpr std::string_view kName = "globParams";
  static constexpr auto kFields = std::make_tuple(JsonField("pattern", &T::pattern), JsonField("path", &T::path));
};

namespace molvek::tools {
namespace {

constexpr std::size_t kMaxReadBytes = 8388608;
constexpr std::size_t kMaxWriteBytes = 8388608;
constexpr std::int64_t kReadMaxLines = 400;
constexpr std::size_t kReadMaxOutput = 16384;
constexpr std::size_t kClipAbove = 1000;
constexpr std::string_view kClipMarker = " \u2026[line clipped]\u2026 ";
constexpr std::int64_t kMaxInt32 = 2147483647;
constexpr std::size_t kGlobMaxResults = 200;

template <class T>
base::Result<T> DecodeParams(const ToolCall& call) {
  return base::FromJSON<T>(call.Input.str());
}

ExecuteResult Cancelled(const base::Context& ctx, std::string text) {
  return ExecuteResult(ErrorResult(std::move(text)), ctx.Err().value_or(base::Error("context canceled")));
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

const base::ContextKey<std::vector<std::string>> kConfinedRootsKey;
const base::ContextKey<std::shared_ptr<const OpenedJudge>> kOpenedJudgeKey;

// The root of roots that holds path (as written or with its own links resolved), opened, and
// path relative to it.
struct confinedPath {
  base::ConfinedDir root;
  std::string rel;
};
base::Result<confinedPath> confine(const std::vector<std::string>& roots, const std::string& path) {
  const std::string clean = base::Clean(path);
  for (const std::string& r : roots) {
    if (Blank(r)) continue;
    std::vector<std::string> forms{base::Clean(base::TrimSpace(r))};
    if (auto real = base::EvalSymlinks(forms[0]); real && *real != forms[0]) forms.push_back(*real);
    for (const std::string& form : forms) {
      auto rel = base::Rel(form, clean);
      if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with('/')) continue;
      MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir root, base::ConfinedDir::Open(form));
      return confinedPath{std::move(root), std::move(*rel)};
    }
  }
  return base::Unexpected(base::Error(base::Sprintf("%s is outside the bound workspace", path)));
}

base::Error SharedFileError(std::string_view path) {
  return base::Error(base::Sprintf("%s has more than one hard link and may be a file outside the bound workspace",
                                   path));
}

// name opened beneath root; a regular file with other names is refused.
base::Result<base::File> openUnshared(const base::ConfinedDir& root, const std::string& name, int flags,
                                      std::string_view shown) {
  MOLVEK_ASSIGN_OR_RETURN(base::File f, root.OpenFile(name, flags));
  if (IsSharedRegularFile(f)) return base::Unexpected(SharedFileError(shown));
  return f;
}

}  // namespace

base::Result<base::File> OpenToRead(const base::Context& ctx, const std::string& path) {
  const std::vector<std::string>* roots = ConfinedFileRootsFrom(ctx);
  if (roots == nullptr) return base::File::Open(path, O_RDONLY | O_NONBLOCK);
  MOLVEK_ASSIGN_OR_RETURN(confinedPath c, confine(*roots, path));
  // Named as beneath its folder, as the open's own errors are: where this machine keeps the
  // folder is not for whoever started the run.
  return openUnshared(c.root, c.rel, O_RDONLY | O_NONBLOCK, c.rel);
}

namespace {

// What path names, opened (O_PATH) and held by `held`: for a run with roots beneath the root
// that holds it (inner links followed only while they stay beneath). The path to act on is the
// descriptor's own, which no link swapped in later redirects, and what it holds is what the
// judge looked at.
base::Result<std::string> heldTarget(const base::Context& ctx, const std::string& path, base::File& held) {
  const std::vector<std::string>* roots = ConfinedFileRootsFrom(ctx);
  if (roots == nullptr) {
    MOLVEK_ASSIGN_OR_RETURN(held, base::File::Open(path, O_PATH));
  } else {
    MOLVEK_ASSIGN_OR_RETURN(held, OpenBeneathRoots(*roots, path, O_PATH));
  }
  return base::Sprintf("/proc/self/fd/%d", held.Fd());
}

// Where a write of path lands: the path itself, or, for a run with roots, the path through the
// descriptor of its folder opened beneath the root (the folder stays the one opened even if
// a link replaces it meanwhile). The folder is held by `held`.
base::Result<std::string> writeTarget(const base::Context& ctx, const std::string& path, base::ConfinedDir& held) {
  const std::vector<std::string>* roots = ConfinedFileRootsFrom(ctx);
  if (roots == nullptr) return path;
  MOLVEK_ASSIGN_OR_RETURN(confinedPath c, confine(*roots, path));
  if (c.rel == ".") return base::Unexpected(base::Error(base::Sprintf("%s is a directory", path)));
  const std::string parent = base::Dir(c.rel);
  if (parent == ".") {
    held = std::move(c.root);
  } else {
    MOLVEK_RETURN_IF_ERROR(c.root.MkdirAll(parent, 0755));
    MOLVEK_ASSIGN_OR_RETURN(held, c.root.OpenDir(parent));
  }
  return base::Sprintf("/proc/self/fd/%d/%s", held.Fd(), base::Base(c.rel));
}

}  // namespace

base::Context WithConfinedFileRoots(const base::Context& ctx, std::vector<std::string> roots) {
  return base::WithValue(ctx, kConfinedRootsKey, std::move(roots));
}

const std::vector<std::string>* ConfinedFileRootsFrom(const base::Context& ctx) { return ctx.Value(kConfinedRootsKey); }

base::Context WithOpenedJudge(const base::Context& ctx, std::shared_ptr<const OpenedJudge> judge) {
  return base::WithValue(ctx, kOpenedJudgeKey, std::move(judge));
}

const OpenedJudge* OpenedJudgeFrom(const base::Context& ctx) {
  const std::shared_ptr<const OpenedJudge>* judge = ctx.Value(kOpenedJudgeKey);
  return judge == nullptr ? nullptr : judge->get();
}

std::optional<ToolResult> JudgeOpened(const base::Context& ctx, const base::File& file) {
  const OpenedJudge* judge = OpenedJudgeFrom(ctx);
  if (judge == nullptr || !judge->Admit) return std::nullopt;
  auto real = base::PathOfOpenFile(file);
  if (!real) return ErrorResult("Error: cannot tell which file was opened: " + real.error().Message());
  return JudgeOpenedAt(ctx, *real, file);
}

std::optional<ToolResult> JudgeOpenedAt(const base::Context& ctx, const std::string& real, const base::File& file,
                                        const struct stat* known) {
  const OpenedJudge* judge = OpenedJudgeFrom(ctx);
  if (judge == nullptr || !judge->Admit) return std::nullopt;
  return judge->Admit(ctx, real, file.Fd(), known);
}

namespace {

// A path as a run with roots is told it: beneath the root that holds it, the root itself as
// "the bound workspace". Where this machine keeps the folder is not for whoever started the run.
std::string shownPath(const base::Context& ctx, const std::string& path) {
  const std::vector<std::string>* roots = ConfinedFileRootsFrom(ctx);
  if (roots == nullptr) return path;
  const std::string clean = base::Clean(path);
  for (const std::string& r : *roots) {
    if (Blank(r)) continue;
    auto rel = base::Rel(base::Clean(base::TrimSpace(r)), clean);
    if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with('/')) continue;
    return *rel == "." ? std::string("the bound workspace") : std::move(*rel);
  }
  return path;
}

}  // namespace

base::Result<base::File> OpenBeneathRoots(const std::vector<std::string>& roots, const std::string& path, int flags) {
  MOLVEK_ASSIGN_OR_RETURN(confinedPath c, confine(roots, path));
  return openUnshared(c.root, c.rel, flags, c.rel);
}

bool IsSharedRegularFile(const base::File& file) {
  struct stat st {};
  return ::fstat(file.Fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

std::string ClipLongLine(std::string_view line, std::size_t head, std::size_t tail) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < head && i < line.size(); ++n) i += std::max<std::size_t>(1, base::DecodeRune(line.substr(i)).width);
  std::size_t j = line.size();
  for (std::size_t n = 0; n < tail && j > i; ++n) {
    j -= std::max<std::size_t>(1, base::DecodeLastRune(line.substr(0, j)).width);
  }
  std::string out(line.substr(0, i));
  out += kClipMarker;
  out += line.substr(j);
  return out;
}

namespace {

bool IsBinary(std::string_view data) { return data.find('\0') != std::string_view::npos || !base::ValidUTF8(data); }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------- read

ToolResult FormatReadSlice(std::string_view data, std::string_view path, std::int64_t offset, std::int64_t limit) {
  if (IsBinary(data)) {
    return ErrorResult(base::Sprintf("This tool cannot read binary files. %s is not valid UTF-8 text.", path));
  }
  if (data.empty()) {
    if (offset == 1) return TextResult("[File exists but is empty.]");
    return TextResult(base::Sprintf("[offset %d exceeds file length 0. Use offset=1 to read from the start.]", offset));
  }
  std::string text = ReplaceAll(data, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');
  if (text.ends_with('\n')) text.pop_back();
  std::vector<std::string_view> lines;
  {
    std::string_view rest(text);
    for (;;) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        lines.push_back(rest);
        break;
      }
      lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  const auto n = static_cast<std::int64_t>(lines.size());
  if (offset > n) {
    return TextResult(
        base::Sprintf("[offset %d exceeds file length %d. Use offset=1 to read from the start.]", offset, n));
  }
  std::string body;
  std::int64_t taken = 0;
  std::int64_t clipped = 0;
  bool capped = false;
  std::size_t total = 0;
  const std::int64_t last = std::min(n, offset + limit - 1);
  for (std::int64_t k = offset; k <= last; ++k) {
    std::string_view line = lines[static_cast<std::size_t>(k - 1)];
    std::string clipped_line;
    bool was_clipped = false;
    if (line.size() > kClipAbove) {
      const std::size_t runes = base::RuneCount(line);
      if (runes > kClipAbove) {
        clipped_line = ClipLongLine(line, 700, 300);
        line = clipped_line;
        was_clipped = true;
      }
    }
    std::string out = base::Sprintf("%6d\t", k);
    out.append(line);
    total += out.size() + (taken > 0 ? 1 : 0);
    if (total > kReadMaxOutput && taken >= 1) {
      capped = true;
      break;
    }
    if (taken > 0) body.push_back('\n');
    body += out;
    ++taken;
    if (was_clipped) ++clipped;
  }
  std::vector<std::string> notices;
  if (offset + taken - 1 < n) {
    notices.push_back(base::Sprintf("showing lines %d-%d of %d. Use offset=%d limit=%d to continue", offset,
                                    offset + taken - 1, n, offset + taken, limit));
  }
  if (capped) notices.emplace_back("output capped at 16KB. Narrow the range or read the next slice");
  if (clipped > 0) notices.push_back(base::Sprintf("%d long line(s) clipped to %d chars each", clipped, 1000));
  if (notices.empty()) return TextResult(std::move(body));
  return TextResult(body + "\n\n[" + base::JoinStrings(notices, ". ") + "]");
}

ToolSpec ReadTool::Spec() const { return CatalogSpecOrDie("read"); }

ExecuteResult ReadTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (ctx.Cancelled()) return Cancelled(ctx, "Read cancelled");
  auto params = DecodeParams<ReadParams>(call);
  if (!params) return ErrorResult("Invalid parameters: " + params.error().Message());
  if (Blank(params->file_path)) return ErrorResult("Missing required parameter: file_path");
  std::int64_t offset = 1;
  if (auto v = RawU64(params->offset.str())) {
    offset = *v == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(*v, kMaxInt32));
  }
  std::int64_t limit = 200;
  if (auto v = RawU64(params->limit.str())) {
    limit = *v == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(*v, kReadMaxLines));
  }
  const std::string path = ResolvePath(params->file_path, cwd_);
  const bool confined = ConfinedFileRootsFrom(ctx) != nullptr;
  if (!confined) {
    auto info = base::Stat(path);
    if (!info) return ErrorResult("Error reading file: " + info.error().Message());
    if (info->IsDir()) return ErrorResult(base::Sprintf("Error: %s is a directory, not a file.", path));
    if (!info->IsRegular()) return ErrorResult(base::Sprintf("Error: %s is not a regular file.", path));
    if (static_cast<std::uint64_t>(info->size) > kMaxReadBytes) {
      return ErrorResult(base::Sprintf("Error: File too large (%dKB). Max: %dKB.", info->size / 1024, 8192));
    }
  }
  // The open is checked again: what was looked up may have been replaced by a pipe or a device
  // since, and reading one of those would block or never end.
  auto file = OpenToRead(ctx, path);
  if (!file) return ErrorResult("Error reading file: " + file.error().Message());
  // What is read is the file opened, whatever the path led to when the call was checked.
  if (auto refused = JudgeOpened(ctx, *file)) return *refused;
  auto opened = file->Stat();
  if (!opened) return ErrorResult("Error reading file: " + opened.error().Message());
  if (opened->IsDir()) return ErrorResult(base::Sprintf("Error: %s is a directory, not a file.", shownPath(ctx, path)));
  if (!opened->IsRegular()) return ErrorResult(base::Sprintf("Error: %s is not a regular file.", shownPath(ctx, path)));
  if (confined && static_cast<std::uint64_t>(opened->size) > kMaxReadBytes) {
    return ErrorResult(base::Sprintf("Error: File too large (%dKB). Max: %dKB.", opened->size / 1024, 8192));
  }
  auto data = file->ReadAll(kMaxReadBytes);
  if (!data) return ErrorResult("Error reading file: " + data.error().Message());
  return FormatReadSlice(*data, path, offset, limit);
}

// ---------------------------------------------------------------------------------- write

ToolSpec WriteTool::Spec() const { return CatalogSpecOrDie("write"); }

ExecuteResult WriteTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (ctx.Cancelled()) return Cancelled(ctx, "Aborted");
  auto params = DecodeParams<WriteParams>(call);
  if (!params) return ErrorResult("Invalid parameters: " + params.error().Message());
  if (Blank(params->file_path)) return ErrorResult("Missing required parameter: file_path");
  if (!params->content) return ErrorResult("Missing required parameter: content");
  const std::string& content = *params->content;
  if (content.size() > kMaxWriteBytes) {
    return ErrorResult(base::Sprintf("Content size exceeds maximum allowed (%d > %d bytes)", content.size(),
                                     kMaxWriteBytes));
  }
  const std::string path = ResolvePath(params->file_path, cwd_);
  base::ConfinedDir held;
  auto target = call.Mutation ? base::Result<std::string>(path) : writeTarget(ctx, path, held);
  if (!target) return ErrorResult("Error writing file: " + target.error().Message());
  // The backup would copy what a hard link shares with a file outside.
  if (held.Fd() >= 0) {
    if (auto existing = held.OpenFile(base::Base(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        existing && IsSharedRegularFile(*existing)) {
      return ErrorResult("Error writing file: " + SharedFileError(path).Message());
    }
  }
  // Only a run confined to its folders refuses them: elsewhere a second name is ordinary
  // (hard-linked package stores, dotfiles) and the run may reach the other file anyway.
  if (call.Mutation && ConfinedFileRootsFrom(ctx) != nullptr) {
    if (auto existing = call.Mutation->Root().OpenFile(call.Mutation->Source(), O_RDONLY | O_NONBLOCK);
        existing && IsSharedRegularFile(*existing)) {
      return ErrorResult("Error writing file: " + SharedFileError(path).Message());
    }
  }
  SaveBackup(backups_, workspace_, path, call.Mutation.get());
  if (auto st = WriteFileAtomic(*target, content, call.Mutation.get()); !st) {
    return ErrorResult("Error writing file: " + st.error().Message());
  }
  return TextResult(base::Sprintf("Successfully wrote %d bytes to %s", content.size(), path));
}

// ---------------------------------------------------------------------------------- edit

std::size_t CountOverlapping(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (text.size() - pos >= needle.size()) {
    const std::size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) break;
    ++count;
    pos = at + std::max<std::size_t>(1, base::DecodeRune(text.substr(at)).width);
  }
  return count;
}

namespace {

// A pipe or a device is refused: reading one would block or never end. With a held folder the
// file is the one in that folder.
base::Result<std::string> ReadEditedFile(const std::string& path, const base::ConfinedDir& held) {
  MOLVEK_ASSIGN_OR_RETURN(base::File f, held.Fd() >= 0 ? openUnshared(held, base::Base(path), O_RDONLY | O_NONBLOCK, path)
                                                       : base::File::Open(path, O_RDONLY | O_NONBLOCK));
  return ReadRegularFile(f, path, SIZE_MAX);
}

// The file a pinned edit replaces. In a run confined to its folders, one that shares its
// bytes with another name may be a file outside them, and even an edit that changes nothing
// would tell what it holds.
base::Result<std::string> ReadPinnedFile(const base::Context& ctx, const WorkspaceMutation& mutation,
                                         const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::File f, ConfinedFileRootsFrom(ctx) != nullptr
                                            ? openUnshared(mutation.Root(), mutation.Source(), O_RDONLY | O_NONBLOCK, path)
                                            : mutation.Root().OpenFile(mutation.Source(), O_RDONLY | O_NONBLOCK));
  return ReadRegularFile(f, mutation.Source(), SIZE_MAX);
}

}  // namespace

ToolSpec EditTool::Spec() const { return CatalogSpecOrDie("edit"); }

ExecuteResult EditTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (ctx.Cancelled()) return Cancelled(ctx, "Aborted");
  auto params = DecodeParams<EditParams>(call);
  if (!params) return ErrorResult("Invalid parameters: " + params.error().Message());
  const std::string& shown = params->file_path;
  if (Blank(shown)) return ErrorResult("Missing required parameter: file_path");
  if (!params->old_string) return ErrorResult("Missing required parameter: old_string");
  if (!params->new_string) return ErrorResult("Missing required parameter: new_string");
  if (params->old_string->empty()) return ErrorResult(base::Sprintf("old_string must not be empty in %s", shown));
  const std::string path = ResolvePath(shown, cwd_);
  const WorkspaceMutation* mutation = call.Mutation.get();
  base::ConfinedDir held;
  auto target = mutation != nullptr ? base::Result<std::string>(path) : writeTarget(ctx, path, held);
  if (!target) return ErrorResult("Error reading file: " + target.error().Message());
  // Read through the folder the write will land in, so both see the same file.
  auto data = mutation != nullptr ? ReadPinnedFile(ctx, *mutation, path) : ReadEditedFile(path, held);
  if (!data) return ErrorResult("Error reading file: " + data.error().Message());
  if (IsBinary(*data)) return ErrorResult(base::Sprintf("Cannot edit binary file: %s", path));
  const bool crlf = data->find("\r\n") != std::string::npos;
  const std::string text = ReplaceAll(*data, "\r\n", "\n");
  const std::string old_s = ReplaceAll(*params->old_string, "\r\n", "\n");
  const std::string new_s = ReplaceAll(*params->new_string, "\r\n", "\n");
  const std::size_t occurrences = CountOverlapping(text, old_s);
  if (occurrences == 0) return ErrorResult(base::Sprintf("Could not find the text in %s", shown));
  if (occurrences > 1 && !params->replace_all) {
    return ErrorResult(base::Sprintf(
        "Found %d occurrences of the text in %s. Provide more context to make it unique, or set replace_all to true.",
        occurrences, shown));
  }
  const std::size_t first = text.find(old_s);
  const auto first_line = static_cast<std::int64_t>(1 + std::count(text.begin(), text.begin() + first, '\n'));
  std::string updated;
  std::int64_t replacements = 1;
  if (params->replace_all) {
    replacements = 0;
    updated.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t at = text.find(old_s); at != std::string::npos; at = text.find(old_s, pos)) {
      updated.append(text, pos, at - pos);
      updated += new_s;
      pos = at + old_s.size();
      ++replacements;
    }
    updated.append(text, pos);
  } else {
    updated = text.substr(0, first) + new_s + text.substr(first + old_s.size());
  }
  if (updated == text) {
    return ErrorResult(
        base::Sprintf("No changes made to %s (old_string and new_string are identical)", shown));
  }
  if (crlf) updated = ReplaceAll(updated, "\n", "\r\n");
  SaveBackup(backups_, workspace_, path, mutation);
  if (auto st = WriteFileAtomic(*target, updated, mutation); !st) {
    return ErrorResult("Error writing edited file: " + st.error().Message());
  }
  ToolResult r = TextResult(base::Sprintf("Successfully edited %s (%d replacement(s) starting at line %d)", path,
                                          replacements, first_line));
  return r.WithDetails(JSONMap{{"replacements", JSONValue(replacements)}, {"first_changed_line", JSONValue(first_line)}});
}

// ---------------------------------------------------------------------------------- ls

ToolSpec LsTool::Spec() const { return CatalogSpecOrDie("ls"); }

ExecuteResult LsTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (ctx.Cancelled()) return Cancelled(ctx, "Aborted");
  LsParams params;
  if (!Blank(call.Input.str())) {
    auto decoded = DecodeParams<LsParams>(call);
    if (!decoded) return ErrorResult("Invalid parameters: " + decoded.error().Message());
    params = std::move(*decoded);
  }
  std::int64_t limit = 500;
  if (auto v = RawU64(params.limit.str())) {
    limit = *v == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(*v, kMaxInt32));
  }
  const std::string dir = ResolvePath(Blank(params.path) ? std::string_view(".") : params.path, cwd_);
  const bool confined = ConfinedFileRootsFrom(ctx) != nullptr;
  if (!confined && !base::Stat(dir)) return ErrorResult(base::Sprintf("Path not found: %s", dir));
  base::File held;
  auto target = heldTarget(ctx, dir, held);
  if (!target) return ErrorResult("Cannot read directory: " + target.error().Message());
  auto info = base::Stat(*target);
  if (!info) return ErrorResult(base::Sprintf("Path not found: %s", shownPath(ctx, dir)));
  if (!info->IsDir()) return ErrorResult(base::Sprintf("Not a directory: %s", shownPath(ctx, dir)));
  if (auto refused = JudgeOpened(ctx, held)) return *refused;
  auto entries = base::ReadDir(*target);
  if (!entries) return ErrorResult("Cannot read directory: " + entries.error().Message());
  if (entries->empty()) return TextResult("(empty directory)");
  struct Item {
    std::string lower;
    const base::DirEntry* entry;
  };
  std::vector<Item> items;
  items.reserve(entries->size());
  for (const base::DirEntry& e : *entries) items.push_back({base::ToLower(e.name), &e});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry->name < b.entry->name;
  });
  std::string out;
  const std::size_t keep = std::min<std::size_t>(items.size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out.push_back('\n');
    out += items[i].entry->name;
    if (items[i].entry->IsDir()) out.push_back('/');
  }
  if (items.size() > keep) {
    out += base::Sprintf("\n\n[%d entries limit reached. Use limit=%d for more]", limit, limit * 2);
  }
  return TextResult(std::move(out));
}

// ---------------------------------------------------------------------------------- glob

namespace {

// One element of a compiled name pattern.
struct GlobToken {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

struct CompiledSegment {
  bool double_star = false;
  bool valid = true;
  std::vector<GlobToken> tokens;
};

char32_t NextRune(std::string_view s, std::size_t& i) {
  const base::DecodedRune r = base::DecodeRune(s.substr(i));
  i += std::max<std::size_t>(1, r.width);
  return r.rune;
}

CompiledSegment CompileSegment(std::string_view seg) {
  CompiledSegment out;
  if (seg == "**") {
    out.double_star = true;
    return out;
  }
  std::size_t i = 0;
  auto bad = [&out]() {
    out.valid = false;
    out.tokens.clear();
    return out;
  };
  while (i < seg.size()) {
    const char c = seg[i];
    if (c == '*') {
      ++i;
      if (out.tokens.empty() || out.tokens.back().kind != GlobToken::kStar) out.tokens.push_back({GlobToken::kStar});
    } else if (c == '?') {
      ++i;
      out.tokens.push_back({GlobToken::kAny});
    } else if (c == '\\') {
      ++i;
      if (i >= seg.size()) return bad();
      out.tokens.push_back({GlobToken::kLiteral, NextRune(seg, i)});
    } else if (c == '[') {
      ++i;
      GlobToken t{GlobToken::kClass};
      if (i < seg.size() && seg[i] == '^') {
        t.negated = true;
        ++i;
      }
      // A class character: '-' and ']' need an escape, and the class needs one range.
      auto class_char = [&](char32_t& r) -> bool {
        if (i >= seg.size() || seg[i] == '-' || seg[i] == ']') return false;
        if (seg[i] == '\\') {
          ++i;
          if (i >= seg.size()) return false;
        }
        r = NextRune(seg, i);
        return true;
      };
      for (;;) {
        if (i < seg.size() && seg[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!class_char(lo)) return bad();
        char32_t hi = lo;
        if (i < seg.size() && seg[i] == '-') {
          ++i;
          if (!class_char(hi)) return bad();
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.tokens.push_back(std::move(t));
    } else {
      out.tokens.push_back({GlobToken::kLiteral, NextRune(seg, i)});
    }
  }
  return out;
}

bool TokenMatches(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::kLiteral:
      return t.rune == r;
    case GlobToken::kAny:
      return true;
    case GlobToken::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) {
          in = true;
          break;
        }
      }
      return in != t.negated;
    }
    case GlobToken::kStar:
      return false;
  }
  return false;
}

// Wildcard matching with one backtrack point: the most recent star.
bool MatchName(const std::vector<GlobToken>& tokens, std::string_view name) {
  std::vector<char32_t> runes;
  runes.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) runes.push_back(NextRune(name, i));
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = SIZE_MAX;
  std::size_t star_s = 0;
  while (s < runes.size()) {
    if (p < tokens.size() && tokens[p].kind == GlobToken::kStar) {
      star = p++;
      star_s = s;
    } else if (p < tokens.size() && TokenMatches(tokens[p], runes[s])) {
      ++p;
      ++s;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == GlobToken::kStar) ++p;
  return p == tokens.size();
}

const base::Error& ErrBadPattern() {
  static const base::Error e("syntax error in pattern");
  return e;
}

base::Result<bool> MatchCompiled(std::span<const CompiledSegment> pattern, std::span<const std::string> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front().double_star) {
    std::size_t k = 0;
    while (k < pattern.size() && pattern[k].double_star) ++k;
    const auto rest = pattern.subspan(k);
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      MOLVEK_ASSIGN_OR_RETURN(bool ok, MatchCompiled(rest, path.subspan(skip)));
      if (ok) return true;
    }
    return false;
  }
  if (path.empty()) return false;
  if (!pattern.front().valid) return std::unexpected(ErrBadPattern());
  if (!MatchName(pattern.front().tokens, path.front())) return false;
  return MatchCompiled(pattern.subspan(1), path.subspan(1));
}

std::vector<CompiledSegment> CompilePattern(const std::vector<std::string>& segments) {
  std::vector<CompiledSegment> out;
  out.reserve(segments.size());
  for (const std::string& s : segments) out.push_back(CompileSegment(s));
  return out;
}

struct GlobWalk {
  const base::Context& ctx;
  const std::vector<CompiledSegment>& pattern;
  std::string root;
  // Folders the walk passes over: what the call may not read unasked, judged on real paths.
  std::function<bool(const std::string& real)> guarded;
  std::vector<std::string> segments;
  std::string rel;
  std::vector<std::string> matches;
  std::optional<base::Error> error;
  bool cancelled = false;

  bool Stopped() const { return cancelled || error.has_value(); }

  // Walks the directory open at fd (taken over).
  void Walk(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const int dfd = ::dirfd(dir);
    for (Entry& e : entries) {
      if (ctx.Cancelled()) {
        cancelled = true;
        return;
      }
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      const std::size_t rel_len = rel.size();
      if (!rel.empty()) rel.push_back('/');
      rel += e.name;
      segments.push_back(std::move(e.name));
      if (type == DT_DIR) {
        if (segments.back() != ".git") {
          const int sub = ::openat(dfd, segments.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0 && guarded) {
            base::File opened(sub, "");
            auto real = base::PathOfOpenFile(opened);
            if (real && !guarded(*real)) Walk(opened.Release());
          } else if (sub >= 0) {
            Walk(sub);
          }
        }
      } else {
        auto ok = MatchCompiled(pattern, segments);
        if (!ok) {
          error = ok.error();
        } else if (*ok) {
          std::string found = root == "/" ? "/" + rel : root + "/" + rel;
          // A run confined to its folders is told where a file is beneath them, never their path.
          matches.push_back(ConfinedFileRootsFrom(ctx) != nullptr ? shownPath(ctx, found) : std::move(found));
        }
      }
      segments.pop_back();
      rel.resize(rel_len);
      if (Stopped()) return;
    }
  }
};

}  // namespace

base::Result<bool> MatchGlobSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  const std::vector<CompiledSegment> compiled = CompilePattern(pattern);
  return MatchCompiled(compiled, path);
}

ToolSpec GlobTool::Spec() const { return CatalogSpecOrDie("glob"); }

ExecuteResult GlobTool::Execute(const base::Context& ctx, const ToolCall& call) {
  if (ctx.Cancelled()) return Cancelled(ctx, "Aborted");
  auto params = DecodeParams<GlobParams>(call);
  if (!params) return ErrorResult("Invalid parameters: " + params.error().Message());
  if (Blank(params->pattern)) return ErrorResult("Missing required parameter: pattern");
  const std::string root = ResolvePath(Blank(params->path) ? std::string_view(".") : params->path, cwd_);
  std::string_view pat = base::TrimSpace(params->pattern);
  if (pat.starts_with("./")) pat.remove_prefix(2);
  std::vector<std::string> segments;
  for (std::size_t i = 0;;) {
    const std::size_t j = pat.find('/', i);
    segments.emplace_back(pat.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (ConfinedFileRootsFrom(ctx) == nullptr) {
    if (auto info = base::Stat(root); !info) return ErrorResult("Error: " + info.error().Message());
  }
  base::File held;
  auto target = heldTarget(ctx, root, held);
  if (!target) return ErrorResult("Error: " + target.error().Message());
  auto info = base::Stat(*target);
  if (!info) return ErrorResult("Error: " + info.error().Message());
  if (!info->IsDir()) return ErrorResult(base::Sprintf("Error: %s is not a directory", shownPath(ctx, root)));
  if (auto refused = JudgeOpened(ctx, held)) return *refused;
  const std::vector<CompiledSegment> compiled = CompilePattern(segments);
  const OpenedJudge* judge = OpenedJudgeFrom(ctx);
  GlobWalk walk{.ctx = ctx, .pattern = compiled, .root = root, .guarded = judge ? judge->Guarded : nullptr};
  const int fd = ::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk.Walk(fd);
  if (walk.cancelled) return Cancelled(ctx, "Aborted");
  if (walk.error) return ErrorResult("Error: " + walk.error->Message());
  if (walk.matches.empty()) return TextResult("No files matched the pattern.");
  std::sort(walk.matches.begin(), walk.matches.end());
  const std::size_t total = walk.matches.size();
  if (total > kGlobMaxResults) walk.matches.resize(kGlobMaxResults);
  std::string out = base::JoinStrings(walk.matches, "\n");
  if (total >= kGlobMaxResults) out += base::Sprintf("\n\n[Results truncated at %d files]", kGlobMaxResults);
  return TextResult(std::move(out));
}

// ---------------------------------------------------------------------------------- set

std::vector<ToolPtr> NewLocalFileToolsWithBackup(const std::string& cwd, const std::string& workspace,
                                                 const BackupResolver& backups) {
  return {std::make_shared<ReadTool>(cwd), std::make_shared<WriteTool>(cwd, workspace, backups),
          std::make_shared<EditTool>(cwd, workspace, backups), std::make_shared<LsTool>(cwd),
          std::make_shared<GlobTool>(cwd)};
}

}  // namespace molvek::tools
