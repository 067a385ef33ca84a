#include "internal/vault/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"

namespace molvek::vault {

using base::Errorf;

base::Status WriteFileAtomic0600(std::string_view path, std::string_view data, bool replace) {
  const std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Unexpected(Errorf("vault: mkdir %s: %w", dir, st.error()));
  MOLVEK_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(8));
  // The writer's pid is in the name, so a start-up sweep can tell a dead writer's file from a
  // live one's.
  const std::string tmp = base::Join(
      dir, base::Sprintf(".%s.tmp.%d.%s", base::Base(path), static_cast<long long>(::getpid()), base::HexLower(rnd)));
  auto file = base::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return base::Unexpected(Errorf("vault: create temp file: %w", file.error()));
  auto fail = [&](std::string_view what, const base::Error& err) -> base::Status {
    if (file->IsOpen()) (void)file->Close();
    (void)base::Remove(tmp);
    return base::Unexpected(Errorf("vault: %s: %w", what, err));
  };
  // The umask may have narrowed the mode; the file must be exactly 0600 either way.
  if (::fchmod(file->Fd(), 0600) != 0) return fail("chmod temp file", base::PathError("chmod", tmp, errno));
  if (auto st = file->WriteAll(data); !st) return fail("write temp file", st.error());
  if (auto st = file->Sync(); !st) return fail("fsync temp file", st.error());
  if (auto st = file->Close(); !st) return fail("close temp file", st.error());
  if (replace) {
    if (auto st = base::Rename(tmp, path); !st) return fail("rename temp file", st.error());
    return {};
  }
  if (::link(tmp.c_str(), std::string(path).c_str()) != 0) {
    return fail("link temp file", base::LinkError("link", tmp, path, errno));
  }
  (void)base::Remove(tmp);
  return {};
}

}  // namespace molvek::vault
