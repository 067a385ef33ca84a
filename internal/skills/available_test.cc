#include "internal/skills/available.h"

#include <gtest/gtest.h>

#include "internal/skills/store_metadata.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

std::string skill(std::string_view name, std::string_view desc) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(desc) + "\n---\nbody\n";
}

TEST(AvailableSkills, BuiltinsFirstDisabledLeftOutStoreFieldsAttached) {
  testutil::TempDir d;
  d.WriteFile("builtin/deploy/SKILL.md", skill("deploy", "builtin deploy"));
  d.WriteFile("builtin/notes/SKILL.md", skill("notes", "builtin notes"));
  d.WriteFile("builtin/notes/.molvek-builtin-skill.json", R"({"source":"builtin","id":" notes-id ","version":"2.0"})");
  d.WriteFile("user/deploy/SKILL.md", skill("deploy", "user deploy"));
  d.WriteFile("user/shop/SKILL.md", skill("shop", "user shop"));
  d.WriteFile("user/shop/.molvek-skill-store.json",
              R"({"source":"store","storeSlug":" shop ","storeVersion":"1.0","storeLocalOwner":false,"storeReviewStatus":"Approved"})");
  d.WriteFile("user/off/SKILL.md", skill("off", "disabled"));
  d.WriteFile("user/off/.molvek-skill-store.json", R"({"enabled":false})");
  d.WriteFile("project/off/SKILL.md", skill("off", "project twin"));
  d.WriteFile("project/proj/SKILL.md", skill("proj", "project"));
  d.WriteFile("project/proj/.molvek-skill-store.json", R"({"source":"store","storeSlug":"p","storeVersion":"1"})");

  AvailableSkillsOptions o{.BuiltinSkillsDir = d.Join("builtin"),
                           .UserSkillsDir = d.Join("user"),
                           .ProjectSkillsDir = d.Join("project")};
  auto list = DiscoverAvailableSkills(o);
  std::vector<std::string> got;
  for (const AvailableSkill& s : list) got.push_back(s.name + "/" + s.source + "/" + s.capability_slug);
  EXPECT_EQ(got, (std::vector<std::string>{"deploy/builtin/deploy", "notes/builtin/notes-id", "shop/user/shop",
                                           "proj/project/"}));
  EXPECT_EQ(list[1].store_version, "2.0");
  EXPECT_EQ(*base::ToJSON(list[2]),
            R"({"name":"shop","description":"user shop","file_path":")" + d.Join("user/shop/SKILL.md") +
                R"(","source":"user","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]},)"
                R"("capability_slug":"shop","store_version":"1.0","store_local_owner":false,"store_review_status":"approved"})");

  // A preferred folder lets the user's deploy win over the built-in one, in the same place.
  o.OrderedRoots = {d.Join("user")};
  list = DiscoverAvailableSkills(o);
  EXPECT_EQ(list[0].description, "user deploy");
  EXPECT_TRUE(DiscoverAvailableSkills({.UserSkillsDir = d.Join("none")}).empty());
  EXPECT_EQ(listDisabledUserSkillFiles(d.Join("user")), (std::set<std::string>{d.Join("user/off/SKILL.md")}));
  EXPECT_TRUE(isPathInsideDir(d.Path(), d.Path()));
  EXPECT_FALSE(isPathInsideDir(d.Join("user"), d.Join("user/../project/x")));
  EXPECT_FALSE(isPathInsideDir(" ", d.Path()));
}

}  // namespace
}  // namespace molvek::skills
