#include "internal/testutil/temp_dir.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"

namespace molvek::testutil {
namespace {

TEST(TempDirTest, MakesAndRemovesAFolder) {
  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    EXPECT_TRUE(base::Stat(path)->IsDir());
    EXPECT_NE(path.find("molvek-test-"), std::string::npos);
    const std::string file = dir.WriteFile("a/b/c.txt", "content");
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "content");
    EXPECT_TRUE(base::Stat(dir.Mkdir("x/y"))->IsDir());
    TempDir other;
    EXPECT_NE(other.Path(), path);
  }
  EXPECT_FALSE(base::Exists(path).value());
}

}  // namespace
}  // namespace molvek::testutil
