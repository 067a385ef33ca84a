// The checkpoint and protocol-information methods as the engine's method table carries them,
// and the file tools' checkpoints through tool.execute.
#include "internal/engine/methods/checkpoint_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/handlers.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Line;
using testing::Req;

std::string Call(Engine& e, std::string method, std::string params = "") {
  return Line(e.Dispatch(base::Background(), Req("1", std::move(method), std::move(params)), nullptr).Response);
}

TEST(CheckpointMethodsTest, RegisteredByMode) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  ASSERT_NE(local->Checkpoints(), nullptr);
  EXPECT_EQ(stateless->Checkpoints(), nullptr);
  for (const char* name : {"backup.begin-turn", "backup.rollback", "backup.list-turns"}) {
    EXPECT_THAT(local->NativeMethodNames(), Contains(name));
    EXPECT_FALSE(local->IsStreamingMethod(name));
    EXPECT_THAT(stateless->NativeMethodNames(), Not(Contains(name)));
    EXPECT_EQ(Call(*stateless, name), base::Sprintf(R"({"id":"1","error":{"code":-1,"message":"unknown method: %s"}})", name));
  }
  EXPECT_EQ(Call(*local, "backup.list-turns"), R"({"id":"1","result":{"turns":[]}})");
  EXPECT_EQ(Call(*local, "backup.begin-turn", "null"), R"({"id":"1","error":{"code":-2,"message":"missing params"}})");
  EXPECT_EQ(Call(*local, "backup.prune"), R"({"id":"1","error":{"code":-1,"message":"unknown backup method: backup.prune"}})");

  // The protocol facts answer alike in both modes.
  for (const char* name : {"context.capabilities", "context.schema", "pii.capabilities"}) {
    EXPECT_THAT(local->NativeMethodNames(), Contains(name));
    EXPECT_THAT(stateless->NativeMethodNames(), Contains(name));
    EXPECT_FALSE(local->IsStreamingMethod(name));
    const std::string answer = Call(*local, name, R"({"ignored":true})");
    EXPECT_THAT(answer, HasSubstr(R"("result":{)")) << name;
    EXPECT_EQ(Call(*stateless, name), answer) << name;
  }
  EXPECT_THAT(Call(*local, "pii.capabilities"), HasSubstr(R"("modes":["placeholder","pseudonymize"])"));
}

TEST(CheckpointMethodsTest, ResolverFindsOnlyExistingSessions) {
  testutil::TempDir home, work;
  base::testenv::ScopedEnv env("HOME", home.Path().c_str());
  auto mgr = std::make_shared<backup::Manager>();
  tools::BackupResolver resolve = backupResolver(mgr);
  const std::string ws = work.Path();
  EXPECT_EQ(resolve(ws), nullptr);
  ASSERT_TRUE(mgr->ensure(ws));
  EXPECT_NE(resolve(ws), nullptr);
  EXPECT_EQ(resolve(ws + "/"), resolve(ws));
  EXPECT_EQ(resolve(""), nullptr);
}

// tool.execute's write and edit save through the engine's resolver once a turn began.
TEST(CheckpointMethodsTest, ToolEditsRollBack) {
  testutil::TempDir home, data, work;
  base::testenv::ScopedEnv env("HOME", home.Path().c_str());
  auto e = New({.DataDir = data.Path()});
  const std::string file = work.WriteFile("notes.txt", "line one\nline two\n");
  auto tool = [&](std::string_view name, std::string input) {
    return Call(*e, "tool.execute",
                base::Sprintf(R"({"name":%s,"cwd":%s,"workspace":%s,"params":%s})", base::QuoteJSON(name),
                              base::QuoteJSON(work.Path()), base::QuoteJSON(work.Path()), input));
  };
  auto turn = [&](std::string_view method, std::string_view id) {
    return Call(*e, std::string(method),
                base::Sprintf(R"({"turn_id":%s,"workspace":%s})", base::QuoteJSON(id), base::QuoteJSON(work.Path())));
  };
  // Before any turn nothing is saved.
  EXPECT_THAT(tool("edit", R"({"file_path":"notes.txt","old_string":"one","new_string":"1"})"),
              HasSubstr("Successfully edited"));
  EXPECT_EQ(Call(*e, "backup.list-turns", base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(work.Path()))),
            R"({"id":"1","result":{"turns":[]}})");

  EXPECT_EQ(turn("backup.begin-turn", "1"), R"({"id":"1","result":{"ok":true}})");
  EXPECT_THAT(tool("write", R"({"file_path":"seed.txt","content":"seed"})"), HasSubstr("Successfully wrote"));
  EXPECT_EQ(turn("backup.begin-turn", "2"), R"({"id":"1","result":{"ok":true}})");
  EXPECT_THAT(tool("edit", R"({"file_path":"notes.txt","old_string":"two","new_string":"2"})"),
              HasSubstr("Successfully edited"));
  EXPECT_THAT(tool("write", R"({"file_path":"made.txt","content":"new"})"), HasSubstr("Successfully wrote"));
  EXPECT_EQ(*base::ReadFile(file, 64), "line 1\nline 2\n");
  EXPECT_EQ(Call(*e, "backup.list-turns", base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(work.Path()))),
            R"({"id":"1","result":{"turns":["1","2"]}})");

  EXPECT_EQ(turn("backup.rollback", "1"),
            base::Sprintf(R"({"id":"1","result":{"restored":[%s],"removed":[%s],"rolled_back_turns":["2"]}})",
                          base::QuoteJSON(file), base::QuoteJSON(work.Path() + "/made.txt")));
  EXPECT_EQ(*base::ReadFile(file, 64), "line 1\nline two\n");
  EXPECT_FALSE(*base::Exists(work.Path() + "/made.txt"));
  EXPECT_TRUE(*base::Exists(work.Path() + "/seed.txt"));
}

}  // namespace
}  // namespace molvek::engine
