#include "internal/localipc/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::localipc {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string defaultFolder(std::string_view fallback_dir) {
  if (std::string xdg = env("XDG_RUNTIME_DIR"); !xdg.empty()) return xdg;
  std::string base(base::TrimSpace(fallback_dir));
  if (base.empty()) base = env("TMPDIR");
  if (base.empty()) base = "/tmp";
  return base::Join(base, base::Sprintf("molvek-ipc-%d", static_cast<long long>(::geteuid())));
}

// Owned by this user and writable by no one else.
base::Status checkOwned(const std::string& path, const struct stat& st, std::string_view what) {
  if (st.st_uid != ::geteuid()) return base::Unexpected(base::Sprintf("%s %s is owned by another user", what, path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Unexpected(base::Sprintf("%s %s is writable by other users", what, path));
  }
  return base::OkStatus();
}

}  // namespace

Endpoint New(std::string_view folder, std::string_view name, std::string_view fallback_dir) {
  std::string dir(base::TrimSpace(folder));
  if (dir.empty()) dir = defaultFolder(fallback_dir);
  // A failure shows later, when the service process cannot create its socket.
  (void)base::MkdirAll(dir, 0700);
  std::string_view n = base::TrimSpace(name);
  if (n.ends_with(".sock")) n.remove_suffix(5);
  const std::string file = n.empty() ? std::string("localipc") : std::string(n);
  return Endpoint(base::Join(dir, file + ".sock"));
}

bool Endpoint::Ready() const {
  struct stat st;
  return !addr_.empty() && ::lstat(addr_.c_str(), &st) == 0;
}

void Endpoint::Cleanup() const {
  if (!addr_.empty()) (void)::unlink(addr_.c_str());
}

base::Status Endpoint::Verify() const {
  if (addr_.empty()) return base::Unexpected(std::string("no local endpoint"));
  struct stat st;
  if (::lstat(addr_.c_str(), &st) != 0) return base::Unexpected(base::Sprintf("local endpoint %s does not exist", addr_));
  if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Sprintf("local endpoint %s is not a socket", addr_));
  if (st.st_uid != ::geteuid()) {
    return base::Unexpected(base::Sprintf("local endpoint %s is owned by another user", addr_));
  }
  const std::string dir = base::Dir(addr_);
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0) return base::Unexpected(base::Sprintf("local endpoint folder %s is gone", dir));
  // A shared folder with the sticky bit (such as /tmp) keeps others from replacing our entry;
  // there the socket's own bits must keep them out too.
  if ((dst.st_mode & S_ISVTX) != 0 && dst.st_uid == 0) return checkOwned(addr_, st, "local endpoint");
  MOLVEK_RETURN_IF_ERROR(checkOwned(dir, dst, "local endpoint folder"));
  // Only in a folder no one else can enter (no group or other search bit) does no one else
  // reach the socket whatever its bits; elsewhere its own bits must keep them out.
  if ((dst.st_mode & (S_IXGRP | S_IXOTH)) != 0) return checkOwned(addr_, st, "local endpoint");
  return base::OkStatus();
}

}  // namespace molvek::localipc
