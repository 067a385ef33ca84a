#include "internal/base/own_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/testutil/temp_dir.h"

namespace molvek::base {
namespace {

using testutil::TempDir;

constexpr uid_t kOtherUser = 65534;  // nobody

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
}

// A folder of this user is made or tightened; one another user made, or one holding an entry
// another user owns, is refused with that entry's name and left exactly as it was.
TEST(MakePrivateDirTest, TightensOursAndRefusesAnotherUsersFolder) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> plant;  // what stands under "data" before the call
    bool needs_other_user;
    std::string error;  // "" when the call succeeds
    bool tightened;
  } cases[] = {
      {"missing", [](const TempDir&) {}, false, "", false},
      {"already private", [](const TempDir& t) { ::mkdir(t.Join("data").c_str(), 0700); }, false, "", false},
      {"open to others",
       [](const TempDir& t) {
         t.Mkdir("data/sessions");
         ::chmod(t.Join("data").c_str(), 0777);
       },
       false, "", true},
      {"another user's folder",
       [](const TempDir& t) {
         t.WriteFile("data/sessions/demo.jsonl", "{}\n");
         ::chmod(t.Join("data").c_str(), 0777);
         (void)::chown(t.Join("data").c_str(), kOtherUser, kOtherUser);
       },
       true, "data is owned by another user", false},
      {"another user's sessions folder",
       [](const TempDir& t) {
         t.Mkdir("data/sessions");
         ::chmod(t.Join("data").c_str(), 0777);
         (void)::chown(t.Join("data/sessions").c_str(), kOtherUser, kOtherUser);
       },
       true, "data/sessions is owned by another user", false},
      {"another user's file in it",
       [](const TempDir& t) {
         t.WriteFile("data/demo.sid", "x");
         (void)::chown(t.Join("data/demo.sid").c_str(), kOtherUser, kOtherUser);
       },
       true, "data/demo.sid is owned by another user", false},
      {"another user's link",
       [](const TempDir& t) {
         t.Mkdir("mine");
         ::symlink(t.Join("mine").c_str(), t.Join("data").c_str());
         (void)::lchown(t.Join("data").c_str(), kOtherUser, kOtherUser);
       },
       true, "data is a symbolic link owned by another user", false},
      {"a file", [](const TempDir& t) { t.WriteFile("data", "x"); }, false, "data: not a directory", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_other_user && ::geteuid() != 0) continue;  // only root can hand a folder to another user
    TempDir t;
    k.plant(t);
    const std::string before = testutil::TreeOf(t.Path());
    const unsigned mode_before = ModeOf(t.Join("data"));
    auto got = MakePrivateDir(t.Join("data"));
    if (!k.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::EndsWith(t.Join(k.error)));
      EXPECT_EQ(testutil::TreeOf(t.Path()), before);
      EXPECT_EQ(ModeOf(t.Join("data")), mode_before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, k.tightened);
    EXPECT_EQ(ModeOf(t.Join("data")), 0700u);
  }
}

}  // namespace
}  // namespace molvek::base
