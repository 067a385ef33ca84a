#include "internal/assembly/child_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace molvek::assembly {
namespace {

using ::testing::HasSubstr;

std::string member(const std::string& params, std::string_view key) {
  auto v = base::ParseJSON(params);
  const auto* m = v->as_object().if_contains(key);
  return m == nullptr ? "<absent>" : *base::MarshalJSONValue(*m);
}

TEST(ChildParams, InheritedKeysAndDeniedToolsPerKind) {
  EXPECT_EQ(inheritedAssemblyFields().size(), 51u);
  RememberParentAssembly(
      DecodeRunParamMap(R"({"session_id":"par","api_key":"sk-1","model":"m1","message":"not inherited","messages":[1],)"
      R"("native_tools":["sub_agent","ask_user_question"],"extra_tools":[{"name":"sub_agent"},"board_list",{"x":1},{"name":"mine"}],)"
      R"("disable_tools":["load_skill","",3],"prompt":{"preset":"desktop","facts":"x"},"context_assembly":{"has_derived_history":true}})"),
      "owner");
  struct row {
    std::string kind;
    std::string extra;
    std::string key, want;
  };
  const std::vector<row> rows = {
      {"sub-agent", "", "api_key", R"("sk-1")"},
      {"sub-agent", "", "message", "<absent>"},
      {"sub-agent", "", "native_tools", R"(["ask_user_question"])"},
      {"sub-agent", "", "extra_tools", R"([{"name":"mine"}])"},
      {"sub-agent", "", "surface", R"("sub-agent")"},
      {"sub-agent", R"(,"cwd":"/w")", "prompt",
       R"({"preset":"desktop","facts":{"coordinator":false,"workspace":"/w","stable_language_policy":false,"skill_disclosure_enabled":false}})"},
      {"sub-agent", "", "context_assembly", R"({"session_id":"kid"})"},
      {"sub-agent", R"(,"context_frame":{})", "context_assembly", "null"},
      {"workflow-actor", "", "native_tools", R"([])"},
      {"workflow-actor", "", "disable_tools", R"(["sub_agent","channel_send_message","emit_skill","ask_user_question"])"},
      {"cron", R"(,"bot":{"id":"b"})", "disable_tools",
       R"(["load_skill","ask_user_question","request_document","show_widget","canvas","preview_media","preview_file","context_manage","emit_skill","cron_create","cron_list","cron_update","cron_delete","cron_create_channel","board_list","board_create","board_upsert_card","board_move_card","board_delete_card","board_add_comment"])"},
  };
  for (const row& r : rows) {
    const std::string child = R"({"session_id":"kid","parent_run":{"kind":")" + r.kind + R"(","session_id":"par"})" + r.extra + "}";
    auto got = InheritChildParams(DecodeRunParamMap(child), "owner");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(member(*got, r.key), r.want) << r.kind << " " << r.key;
  }
  // A parent of another principal, an unknown session and a bad kind are refused.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"parent_run":{"kind":"sub-agent","session_id":"par"}})", "PARENT_RUN_UNAVAILABLE"},
      {R"({"parent_run":{"kind":"sub-agent","session_id":"nobody"}})", "PARENT_RUN_UNAVAILABLE"},
      {R"({"parent_run":{"kind":"robot"}})", "unsupported parent_run.kind"},
      {R"({"parent_run":[1]})", "invalid parent_run"},
  };
  for (const auto& [child, err] : refused) {
    auto got = InheritChildParams(DecodeRunParamMap(child), "intruder");
    ASSERT_FALSE(got) << child;
    EXPECT_EQ(got.error().Message(), err);
  }
  // Without a parent session nothing is inherited, yet the kind's rules apply.
  auto bare = InheritChildParams(DecodeRunParamMap(R"({"parent_run":{"kind":"cron"},"model":"x"})"), "");
  ASSERT_TRUE(bare);
  EXPECT_THAT(*bare, HasSubstr(R"("surface":"cron")"));
  EXPECT_THAT(*bare, HasSubstr(R"("wiki_search")"));
  EXPECT_EQ(member(*bare, "api_key"), "<absent>");
  // The copy handed out is the caller's own.
  auto a = GetParentAssembly("par", "owner");
  ASSERT_TRUE(a);
  (*a)["api_key"] = "changed";
  EXPECT_EQ(std::string(GetParentAssembly("par", "owner")->at("api_key").as_string()), "sk-1");
  ForgetParentAssembly("par");
  EXPECT_FALSE(GetParentAssembly("par", "owner"));
}

// Keys in any letter case are remembered and inherited as the runs' records read them.
TEST(ChildParams, KeysInAnyCaseAreRememberedAndInheritedFolded) {
  RememberParentAssembly(
      DecodeRunParamMap(
          R"({"Session_ID":"par-fold","PII":{"enabled":true},"MODEL":"m1","Native_Tools":["sub_agent","read_file"]})"),
      "owner");
  auto got = InheritChildParams(
      DecodeRunParamMap(R"({"session_id":"kid","Parent_Run":{"KIND":"sub-agent","session_id":"par-fold"},"Model":"m2"})"),
      "owner");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(member(*got, "pii"), R"({"enabled":true})");
  EXPECT_EQ(member(*got, "model"), R"("m2")");
  EXPECT_EQ(member(*got, "native_tools"), R"(["read_file"])");
  for (std::string_view gone : {"MODEL", "Model", "parent_run", "Parent_Run"}) EXPECT_EQ(member(*got, gone), "<absent>");
  // The kind is the one the run's own probe reads: the last of the keys that fold to it.
  auto refused = InheritChildParams(DecodeRunParamMap(R"({"parent_run":{"kind":"cron","KIND":"robot"}})"), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported parent_run.kind");
  ForgetParentAssembly("par-fold");
}

TEST(ChildParams, RememberedAssembliesAreBoundedByRecentUse) {
  RememberParentAssembly(DecodeRunParamMap(R"({"session_id":"keep","model":"k"})"), "");
  for (std::size_t i = 0; i < kMaxParentAssemblies; ++i) {
    if (i % 16 == 0) {
      ASSERT_TRUE(GetParentAssembly("keep", ""));  // recently used: stays
    }
    RememberParentAssembly(DecodeRunParamMap(R"({"session_id":"s)" + std::to_string(i) + R"("})"), "");
  }
  EXPECT_TRUE(GetParentAssembly("keep", ""));
  EXPECT_FALSE(GetParentAssembly("s0", ""));
}

TEST(ChildParams, ChainOrigins) {
  for (int i = 0; i < 1025; ++i) rememberParentChainOrigin("c" + std::to_string(i), "owner");
  EXPECT_EQ(parentChainOrigin("c0"), "bot");
  EXPECT_EQ(parentChainOrigin(" c1 "), "owner");
  rememberParentChainOrigin("c1", "bot");
  rememberParentChainOrigin("c1", "owner");
  forgetParentChainOrigin("c2");
  EXPECT_EQ(parentChainOrigin("c2"), "bot");
}

}  // namespace
}  // namespace molvek::assembly
