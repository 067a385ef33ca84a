#include "internal/memory/context/context_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <shared_mutex>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/store.h"

namespace molvek::memory {

namespace {

constexpr std::string_view kInvalid = "invalid_context_storage";

base::Error invalid() { return base::Error(std::string(kInvalid)); }

base::Error wrapped(std::string_view what, const base::Error& err) {
  return base::Error("context storage " + std::string(what) + " failed: " + err.Message());
}

bool nameOf(std::string_view name, std::size_t length, std::string_view alphabet) {
  return name.size() == length + 5 && name.ends_with(".json") &&
         name.substr(0, length).find_first_not_of(alphabet) == std::string_view::npos;
}

std::string contextDir(std::string_view root) { return base::Join(root, ".molvek", "context"); }

// Each folder from the root down must be a real folder (never a link), so that a planted link
// cannot carry the files elsewhere; missing ones are created private. A new account's root
// does not exist before its first run: the root and its missing parents are made private too.
base::Status ensureFolders(std::string_view root, std::string_view kind) {
  if (auto top = lstatStoreEntry(std::string(root)); !top) {
    if (!base::IsNotExist(top.error())) return base::Unexpected(wrapped("stat", top.error()));
    if (auto made = makeStoreFolder(std::string(root)); !made) return base::Unexpected(wrapped("mkdir", made.error()));
  }
  std::string path(root);
  for (std::string_view part : {std::string_view(".molvek"), std::string_view("context"), kind}) {
    path = base::Join(path, part);
    auto info = lstatStoreEntry(path);
    if (info) {
      if (!info->IsDir()) return base::Unexpected(invalid());
      continue;
    }
    if (!base::IsNotExist(info.error())) return base::Unexpected(wrapped("stat", info.error()));
    if (auto made = makeOneStoreFolder(path); !made) {
      return base::Unexpected(wrapped("mkdir", made.error()));
    }
    auto again = lstatStoreEntry(path);
    if (!again || !again->IsDir()) return base::Unexpected(invalid());
  }
  return {};
}

// Whether the folders on the way exist as real folders: false when one is missing.
base::Result<bool> foldersPresent(std::string_view root, std::string_view kind) {
  std::string path(root);
  for (std::string_view part : {std::string_view(".molvek"), std::string_view("context"), kind}) {
    path = base::Join(path, part);
    auto info = lstatStoreEntry(path);
    if (!info) {
      if (base::IsNotExist(info.error())) return false;
      return base::Unexpected(wrapped("stat", info.error()));
    }
    if (!info->IsDir()) return base::Unexpected(invalid());
  }
  return true;
}

}  // namespace

base::Result<std::string> contextPath(std::string_view root, std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return base::Unexpected(invalid());
  const std::string_view kind = key.substr(0, slash);
  const std::string_view name = key.substr(slash + 1);
  const bool ok = (kind == "runs" && nameOf(name, 36, "-0123456789abcdef")) ||
                  (kind == "sessions" && nameOf(name, 64, "0123456789abcdef"));
  if (!ok) return base::Unexpected(invalid());
  return base::Join(contextDir(root), kind, name);
}

base::Result<std::optional<std::string>> readContextFile(std::string_view root, std::string_view key) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string path, contextPath(root, key));
  const std::string kind(key.substr(0, key.find('/')));
  std::shared_lock dir(dirRWLock(contextDir(root)));
  MOLVEK_ASSIGN_OR_RETURN(const bool present, foldersPresent(root, kind));
  if (!present) return std::optional<std::string>();
  auto info = lstatStoreEntry(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return std::optional<std::string>();
    return base::Unexpected(wrapped("stat", info.error()));
  }
  if (!info->IsRegular() || info->size > static_cast<std::int64_t>(kContextFileMaxBytes)) {
    return base::Unexpected(invalid());
  }
  // Opened beneath its folder through no link, without waiting on a FIFO, and only when it
  // is this user's: what was swapped in after the look above is refused the same way.
  auto text = base::ReadOwnFile(path, kContextFileMaxBytes);
  if (!text) {
    const base::Error& e = text.error();
    if (base::IsNotExist(e)) return std::optional<std::string>();
    if (base::Is(e, base::ErrNotRegularFile()) || base::Is(e, base::ErrSizeLimit()) || base::ErrnoOf(e) == ELOOP) {
      return base::Unexpected(invalid());
    }
    return base::Unexpected(wrapped("read", e));
  }
  return std::optional<std::string>(base::ReplaceInvalidUTF8(*text));
}

base::Status writeContextFile(std::string_view root, std::string_view key, std::string_view text) {
  MOLVEK_ASSIGN_OR_RETURN(const std::string path, contextPath(root, key));
  const std::string kind(key.substr(0, key.find('/')));
  std::shared_lock dir(dirRWLock(contextDir(root)));
  auto file = fileLock(path);
  MOLVEK_RETURN_IF_ERROR(ensureFolders(root, kind));
  if (auto info = lstatStoreEntry(path); info) {
    if (!info->IsRegular()) return base::Unexpected(invalid());
  } else if (!base::IsNotExist(info.error())) {
    return base::Unexpected(wrapped("stat", info.error()));
  }
  auto temp_name = [](std::string_view name, std::string_view) { return std::string(name) + "." + newUUID() + ".tmp"; };
  if (auto st = base::WriteOwnFileAtomic(path, text, {.temp_name = temp_name}); !st) {
    return base::Unexpected(wrapped("write", st.error()));
  }
  return {};
}

ContextError caStorageError(const base::Error& err) {
  if (err.Message() == kInvalid) return contextError(std::string(kInvalid));
  // Coded, so that a full disk or a refused folder is told apart from an unreachable source.
  return ContextError{.code = std::string(kContextStorageFailed), .message = err.Message()};
}

std::uint64_t SystemContextClock::NowMS() {
  const std::int64_t ms = base::UnixMilli(std::chrono::system_clock::now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string SystemContextClock::UUID() { return newUUID(); }

}  // namespace molvek::memory
