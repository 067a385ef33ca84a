#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

TEST(PermissionRuntimeTest, LocalEnginesHaveOneAndRegisterTheMethods) {
  testutil::TempDir dir;
  auto local = std::make_unique<Engine>(Options{.DataDir = dir.Path()});
  ASSERT_NE(local->Policy(), nullptr);
  EXPECT_EQ(local->Policy()->Policy->SandboxSettings(),
            (permission::Settings{"on-request", "workspace-write", "proxy"}));
  for (std::string_view m : {"permission.respond", "permission.set_hold", "permission.set_session_approval_policy",
                             "permission.set_sandbox_settings", "permission.bind_session_policy",
                             "permission.grant_session"}) {
    EXPECT_THAT(local->NativeMethodNames(), ::testing::Contains(std::string(m)));
  }
  auto stateless = std::make_unique<Engine>(Options{.Mode = "stateless"});
  EXPECT_EQ(stateless->Policy(), nullptr);
  EXPECT_THAT(stateless->NativeMethodNames(), ::testing::Not(::testing::Contains(std::string("permission.respond"))));
  EXPECT_EQ(*stateless->ConfigureServerPolicy("danger-full-access", "never"),
            (permission::Settings{"on-request", "workspace-write", "proxy"}));
}

TEST(PermissionRuntimeTest, ServerPolicyOverrides) {
  testutil::TempDir dir;
  struct Case {
    bool headless;
    permission::Settings start;
    std::string_view mode, approval;
    std::optional<permission::Settings> want;  // none: refused, nothing applied
    std::string_view error;
  } cases[] = {
      {false, {"on-request", "workspace-write", "proxy"}, " read-only ", "", permission::Settings{"on-request", "read-only", "proxy"}, ""},
      {false, {"on-request", "workspace-write", "proxy"}, "READ-ONLY", "", std::nullopt,
       "invalid sandbox mode \"READ-ONLY\": expected read-only, workspace-contained, workspace-write, or danger-full-access"},
      {false, {"on-request", "workspace-write", "disabled"}, "danger-full-access", "", permission::Settings{"on-request", "danger-full-access", "direct"}, ""},
      {false, {"on-request", "danger-full-access", "direct"}, "workspace-write", "", permission::Settings{"on-request", "workspace-write", "disabled"}, ""},
      {true, {"on-request", "workspace-write", "proxy"}, "read-only", "", permission::Settings{"on-request", "read-only", "disabled"}, ""},
      {true, {"on-request", "workspace-write", "proxy"}, "", "never", permission::Settings{"never", "workspace-write", "proxy"}, ""},
      {false, {"on-request", "workspace-write", "proxy"}, "read-only", "always", std::nullopt,
       "invalid approval policy \"always\": expected untrusted, on-request, or never"},
  };
  for (const Case& c : cases) {
    auto e = std::make_unique<Engine>(Options{.DataDir = dir.Path(), .ServerHeadless = c.headless});
    e->Policy()->Policy->SetSandboxSettings(c.start);
    auto got = e->ConfigureServerPolicy(c.mode, c.approval);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(e->Policy()->Policy->SandboxSettings(), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(e->Policy()->Policy->SandboxSettings(), c.start);
    }
  }
}

}  // namespace
}  // namespace molvek::engine
