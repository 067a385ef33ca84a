#include "internal/tools/files/system_places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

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

// The walk of the rows judged by mode is kept while what it read stays as it was: a second look
// reads nothing again, and a place shut, made or opened since is seen at the next look.
TEST(SystemPlacesTest, AKeptWalkIsGivenAgainUntilWhatItReadChanges) {
  testutil::TempDir dir;
  const std::string top = dir.Mkdir("sys");
  dir.WriteFile("sys/conf/open.txt", "x");
  dir.Mkdir("sys/deep/er");
  const systemRow rows[] = {{.path = top, .byMode = true}};
  shutPlacesCache cache;
  auto has = [](const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  testutil::SettleFileTimes();
  EXPECT_TRUE(cache.Places(rows, {}).empty());
  EXPECT_TRUE(cache.Places(rows, {}).empty());
  EXPECT_EQ(cache.Walks(), 1u);
  struct step {
    std::string what;
    std::function<void()> change;
    std::string shut;  // now named
  };
  const std::string key = dir.Join("sys/conf/key.pem");
  const std::string er = dir.Join("sys/deep/er");
  const std::vector<step> steps{
      {"a shut file made", [&] { ASSERT_TRUE(base::WriteFile(key, "k", 0600)); }, key},
      {"a folder shut", [&] { ASSERT_EQ(::chmod(er.c_str(), 0700), 0); }, er},
      {"a folder opened again", [&] { ASSERT_EQ(::chmod(er.c_str(), 0755), 0); }, key},
  };
  std::size_t walks = cache.Walks();
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    testutil::SettleFileTimes();
    const std::vector<std::string> now = cache.Places(rows, {});
    EXPECT_TRUE(has(now, s.shut));
    EXPECT_EQ(cache.Walks(), ++walks);
    EXPECT_EQ(cache.Places(rows, {}), now);
    EXPECT_EQ(cache.Walks(), walks) << "read again though nothing changed";
  }
  EXPECT_FALSE(has(cache.Places(rows, {}), er));
  // The run's own folder in the row is not walked, and is its own key.
  EXPECT_FALSE(has(cache.Places(rows, {dir.Join("sys/conf")}), key));
  EXPECT_TRUE(has(cache.Places(rows, {"/elsewhere"}), key));
  EXPECT_EQ(cache.Walks(), walks + 1) << "a skip folder outside every row made a walk of its own";
}

}  // namespace
}  // namespace molvek::tools
