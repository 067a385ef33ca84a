#include "internal/tools/files/system_places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;

bool BelowOrAt(std::string_view p, std::string_view root) {
  return p == root || (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/');
}

TEST(SystemPlacesTest, TheTableIsValidAndABadRowIsRefused) {
  EXPECT_TRUE(ValidateSystemRows(SystemRows()));
  for (const systemRow& r : SystemRows()) EXPECT_FALSE(r.writable) << r.path;
  for (std::string_view bad : {"etc", "/etc/../root", "/etc/", "/usr//local", "/./opt", ""}) {
    const systemRow rows[] = {{.path = "/usr"}, {.path = bad}};
    const base::Status st = ValidateSystemRows(rows);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().Message(), HasSubstr("is not an absolute clean path"));
  }
}

// What the table shows is what any local user may read there: a place whose mode shuts others
// out is absent, whatever its folder, and no row reaches /run, /var, /srv or a home.
TEST(SystemPlacesTest, ThePlacesShownAreWhatOthersMayRead) {
  struct row {
    std::string path;
    bool shown;
  };
  const std::vector<row> rows{
      {"/usr/bin/sh", true},         {"/etc/hostname", true},      {"/etc/passwd", true},
      {"/run/secrets/x", false},     {"/var/mail/root", false},    {"/srv/app/.env", false},
      {"/root/.bashrc", false},      {"/home/bob/.ssh/id_rsa", false}, {"/tmp/x", false},
      {"/mnt/usb/passwords.txt", false}, {"/media/x", false}, {"/etc/no-such-file-here", true},
  };
  for (const row& r : rows) EXPECT_EQ(SystemShows(r.path), r.shown) << r.path;
  const std::vector<std::string> shut = SystemShutPlaces();
  for (const char* p : {"/etc/shadow", "/etc/gshadow", "/etc/ssl/private", "/etc/sudoers"}) {
    struct stat st {};
    if (::lstat(p, &st) != 0 || OthersMayRead(st)) continue;
    EXPECT_FALSE(SystemShows(p)) << p;
    EXPECT_FALSE(SystemShows(std::string(p) + "/below")) << p;
    EXPECT_NE(std::find(shut.begin(), shut.end(), p), shut.end()) << p;
  }
  for (const std::string& p : shut) {
    EXPECT_FALSE(SystemShows(p)) << p;
    EXPECT_TRUE(std::any_of(SystemRows().begin(), SystemRows().end(),
                            [&](const systemRow& r) { return r.byMode && BelowOrAt(p, r.path); }))
        << p;
  }
}

// The workflow worker's sandbox binds its own list of the system's folders: each lies in a row
// of the table and holds nothing the table hides there.
TEST(SystemPlacesTest, TheWorkflowWorkersRootsLieInTheTable) {
  auto ts = base::ReadFile(std::string(MOLVEK_SOURCE_DIR) + "/workflow-worker/src/sandbox.ts", 1 << 20);
  ASSERT_TRUE(ts) << ts.error().Message();
  const std::size_t at = ts->find("const SYSTEM_READ_ROOTS = [");
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = ts->find("];", at);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> roots;
  for (std::size_t q = ts->find('\'', at); q != std::string::npos && q < end; q = ts->find('\'', q + 1)) {
    const std::size_t close = ts->find('\'', q + 1);
    ASSERT_NE(close, std::string::npos);
    roots.push_back(ts->substr(q + 1, close - q - 1));
    q = close;
  }
  ASSERT_GE(roots.size(), 10u);
  const std::vector<std::string> shut = SystemShutPlaces();
  for (const std::string& r : roots) {
    EXPECT_TRUE(std::any_of(SystemRows().begin(), SystemRows().end(),
                            [&](const systemRow& row) { return BelowOrAt(r, row.path); }))
        << r << " lies in no row of the table";
    for (const std::string& s : shut) EXPECT_FALSE(BelowOrAt(s, r)) << r << " holds " << s;
  }
}

}  // namespace
}  // namespace molvek::tools
