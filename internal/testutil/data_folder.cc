/*
 * Sets up the data folder a test works in and plants the obstacles a store may meet there: a
 * symbolic link, a file with another owner, or a different folder under the same name. Cases that
 * need a change of owner are left out unless the process is root.
 */
#include "internal/testutil/data_folder.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/testutil/as_user.h"

namespace molvek::testutil {

testing::AssertionResult HoldPrivateDataFolder(std::string_view path) {
  auto claimed = base::MakePrivateDir(path);
  if (!claimed) return testing::AssertionFailure() << claimed.error().Message();
  // The directory obtained by MakePrivateDir is moved into the hold, so claimed->dir must not be
  // used afterwards.
  base::HoldDataFolder(path, std::move(claimed->dir));
  return testing::AssertionSuccess();
}

namespace {

testing::AssertionResult PlantLink(const std::string& path, const std::string& victim) {
  if (::symlink(victim.c_str(), path.c_str()) != 0) {
    return testing::AssertionFailure() << "symlink " << path << ": " << base::ErrnoText(errno);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult PlantTheirs(const std::string& path, std::string_view theirs) {
  if (auto st = base::WriteFile(path, theirs); !st) return testing::AssertionFailure() << st.error().Message();
  if (::chown(path.c_str(), kNobody, kNobody) != 0) {
    return testing::AssertionFailure() << "chown " << path << ": " << base::ErrnoText(errno);
  }
  return testing::AssertionSuccess();
}

}  // namespace

void ForEachPlantAt(const std::string& path, const std::string& victim, std::string_view theirs,
                    const std::function<void(const std::string& error)>& check) {
  {
    SCOPED_TRACE("a planted link");
    ASSERT_TRUE(PlantLink(path, victim));
    check(path + " is a symbolic link");
    // Removing the path takes away the link and leaves the victim alone. The name must be free
    // again before the next plant is written there.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // A fatal assertion inside check returns only from check itself, so the failure has to be
    // looked for here.
    if (testing::Test::HasFatalFailure()) return;
  }
  if (::geteuid() != 0) return;
  SCOPED_TRACE("another user's file");
  ASSERT_TRUE(PlantTheirs(path, theirs));
  check(path + " is owned by another user");
  ASSERT_EQ(std::remove(path.c_str()), 0);
}

std::vector<HeldFolderRow> HeldFolderRows() {
  std::vector<HeldFolderRow> rows = {{"swapped", ""}, {"planted link", " is a symbolic link"}};
  if (::geteuid() == 0) rows.push_back({"another user's file", " is owned by another user"});
  return rows;
}

testing::AssertionResult SwapHeldFolder(const std::string& path, const std::string& moved) {
  // The rename comes first because the name must be free for a new folder. A descriptor already
  // open on the old folder keeps referring to it under its moved name.
  if (::rename(path.c_str(), moved.c_str()) != 0) {
    return testing::AssertionFailure() << "rename " << path << ": " << base::ErrnoText(errno);
  }
  if (auto st = base::MkdirAll(path); !st) return testing::AssertionFailure() << st.error().Message();
  return testing::AssertionSuccess();
}

}  // namespace molvek::testutil
