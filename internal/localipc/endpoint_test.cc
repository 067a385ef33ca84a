/*
 * Exercises local endpoints against real sockets, folders and mode bits in a temporary folder. The
 * cases follow an endpoint through its life: New settles the path and makes the folder, a helper
 * binds a socket there, then Ready, Verify and Cleanup look at the entry or remove it. Verify's
 * answers are steered mainly by chmod on the folder and the socket. The default-folder test
 * changes environment variables of the whole process, so nothing else may read them at the same
 * time.
 */
#include "internal/localipc/endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::localipc {
namespace {

// A listening socket at path, as the service process makes it.
int listenAt(const std::string& path) {
  // bind alone creates the file system entry that Endpoint looks at; the caller owns the returned
  // descriptor and closes it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, so the zeroed struct keeps its ending NUL.
  path.copy(a.sun_path, sizeof(a.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
  return fd;
}

TEST(LocalIPC, NamesTheSocket) {
  testutil::TempDir dir;
  for (std::string_view name : {"cu-1", "  cu-1 ", "cu-1.sock"}) {
    EXPECT_EQ(New(dir.Path(), name).Addr(), dir.Join("cu-1.sock")) << name;
  }
  // Each of these is empty once spaces and a .sock ending are gone, which selects the name
  // localipc.
  for (std::string_view name : {"", ".sock", "  "}) EXPECT_EQ(New(dir.Path(), name).Addr(), dir.Join("localipc.sock"));
  EXPECT_EQ(New(" " + dir.Path() + " ", "x").Addr(), dir.Join("x.sock"));
  EXPECT_EQ(New(dir.Join("a/b"), "x").Addr(), dir.Join("a/b/x.sock"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LocalIPC, WithoutAFolderTheSocketGoesToAnOwnerOnlyFolder) {
  testutil::TempDir dir;
  const std::string uid = base::Sprintf("molvek-ipc-%d", static_cast<long long>(::geteuid()));
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = xdg ? xdg : "";
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = tmp ? tmp : "";
  ::setenv("XDG_RUNTIME_DIR", dir.Join("run").c_str(), 1);
  EXPECT_EQ(New("", "x").Addr(), dir.Join("run/x.sock"));
  ::unsetenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR gone, a given fallback folder wins over TMPDIR, and the per-user level is
  // added beneath it; the runtime folder above gets no such level.
  EXPECT_EQ(New("", "x", dir.Join("data")).Addr(), dir.Join("data/" + uid + "/x.sock"));
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  EXPECT_EQ(New("  ", "x").Addr(), dir.Join(uid + "/x.sock"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join(uid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (!saved.empty()) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  if (saved_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  }
}

TEST(LocalIPC, ReadyVerifyAndCleanup) {
  testutil::TempDir dir;
  Endpoint e = New(dir.Join("ipc"), "svc");
  EXPECT_FALSE(e.Ready());
  EXPECT_FALSE(e.Verify());
  e.Cleanup();  // nothing there: nothing reported
  const int fd = listenAt(e.Addr());
  EXPECT_TRUE(e.Ready());
  EXPECT_TRUE(e.Verify()) << e.Verify().error().Message();
  // In an owner-only folder the socket's own bits do not matter (a server's umask decides them).
  for (mode_t mode : {0777, 0755, 0700, 0000}) {
    ASSERT_EQ(::chmod(e.Addr().c_str(), mode), 0);
    EXPECT_TRUE(e.Verify()) << mode;
  }
  // A folder others may write to could hold someone else's socket.
  ASSERT_EQ(::chmod(dir.Join("ipc").c_str(), 0777), 0);
  auto open = e.Verify();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "local endpoint folder " + dir.Join("ipc") + " is writable by other users");
  // A folder others may enter: the socket's own bits must keep them out.
  struct folderCase {
    mode_t folder, socket;
    bool ok;
  };
  // A group or other search bit on the folder makes Verify look at the socket's write bits: 0701
  // with 0722 fails on group write, while 0710 with 0755 passes because neither group nor others
  // may write.
  for (const folderCase& c : std::vector<folderCase>{
           {0755, 0777, false}, {0711, 0666, false}, {0701, 0722, false}, {0755, 0700, true}, {0710, 0755, true}}) {
    ASSERT_EQ(::chmod(dir.Join("ipc").c_str(), c.folder), 0);
    ASSERT_EQ(::chmod(e.Addr().c_str(), c.socket), 0);
    auto got = e.Verify();
    EXPECT_EQ(static_cast<bool>(got), c.ok) << std::oct << c.folder << " " << c.socket;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Message(), "local endpoint " + e.Addr() + " is writable by other users");
    }
  }
  ASSERT_EQ(::chmod(dir.Join("ipc").c_str(), 0700), 0);
  e.Cleanup();
  EXPECT_FALSE(e.Ready());
  ::close(fd);
  // A plain file in the socket's place is refused.
  dir.WriteFile("ipc/svc.sock", "not a socket");
  EXPECT_EQ(e.Verify().error().Message(), "local endpoint " + e.Addr() + " is not a socket");
  // An endpoint without a path answers before it makes a system call.
  Endpoint none;
  EXPECT_FALSE(none.Ready());
  none.Cleanup();
}

}  // namespace
}  // namespace molvek::localipc
