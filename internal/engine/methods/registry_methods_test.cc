#include "internal/engine/methods/registry_methods.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/registry/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

TEST(RegistryMethodsTest, LocalModeConfiguresTheRegistry) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  const std::string root = dir.Join("registry");
  auto call = [&](std::string method, std::string params = "") {
    return Line(local->Dispatch(base::Background(), Req("1", std::move(method), std::move(params)), nullptr).Response);
  };
  EXPECT_EQ(call("registry.status"), R"({"id":"1","result":{"configured":false}})");
  EXPECT_EQ(call("registry.list_created_by_session", R"({"session_id":"s1"})"),
            R"({"id":"1","error":{"code":-3,"message":"REGISTRY_ENGINE_NOT_CONFIGURED"}})");
  EXPECT_EQ(call("registry.list_created_by_session", R"({"session_id":" 	"})"),
            R"({"id":"1","error":{"code":-2,"message":"registry.list_created_by_session requires session_id"}})");
  EXPECT_EQ(call("registry.configure", R"({"backend":"local_dir","root":")" + root + R"("})"),
            R"({"id":"1","result":{"backend":"local_dir","configured":true,"root":")" + root + R"("}})");
  EXPECT_TRUE(*base::Exists(root));
  dir.WriteFile("registry/skills/mine/.wembra-skill-origin.json",
                R"({"sessionId":"s1","updatedAt":"2026-01-01T00:00:00.000Z","name":"mine"})");
  dir.WriteFile("registry/skills/theirs/.wembra-skill-origin.json",
                R"({"sessionId":"s2","updatedAt":"2026-01-01T00:00:00.000Z","name":"theirs"})");
  EXPECT_EQ(call("registry.list_created_by_session", R"({"session_id":" s1 "})"),
            R"({"id":"1","result":{"entries":[{"dir_name":"mine","name":"mine","description":"",)"
            R"("updated_at":"2026-01-01T00:00:00.000Z","mode":"skill"}]}})");
  ASSERT_TRUE(local->RegistryManager());
  EXPECT_EQ(local->RegistryManager()->LocalRoot(), root);
  EXPECT_EQ(call("registry.configure", R"({"backend":"local_dir","root":"x"})"),
            R"({"id":"1","error":{"code":-2,"message":"registry.configure local_dir requires an absolute root"}})");
  ASSERT_TRUE(local->Close(base::Background()));
  EXPECT_FALSE(local->RegistryManager()->Store());

  auto stateless = New({.Mode = "stateless"});
  EXPECT_FALSE(stateless->RegistryManager());
}

}  // namespace
}  // namespace molvek::engine
