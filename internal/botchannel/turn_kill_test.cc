// A process killed with SIGKILL in the middle of a streamed channel reply leaves a data folder
// that loads: the conversation index and every session file parse, no log line is torn, and
// the chat's next message lands in the same session with the finished turns as its history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/json/serialize.hpp>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/botchannel/turn_test_util.h"

namespace molvek::botchannel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDirEnv = "MOLVEK_BOTCHANNEL_KILL_DIR";
constexpr const char* kBotEnv = "MOLVEK_BOTCHANNEL_KILL_BOT";

std::shared_ptr<bot::Bot> LoadBot(testing::TurnFixture& f, std::string_view id) {
  auto got = f.bots->Get(base::Background(), id);
  EXPECT_TRUE(got.has_value());
  return std::make_shared<bot::Bot>(got ? *got : bot::Bot{});
}

// The child: one finished turn, then a second whose run stalls after its first streamed text.
// It reports the session once that text has reached the chat and waits to be killed.
void RunChild(const std::string& dir, const std::string& bot_id) {
  testing::TurnFixture f(dir);
  auto b = LoadBot(f, bot_id);
  auto rec = std::make_shared<testing::Recorder>();
  f.Push({.Reply = "first answer"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "oc_kill", "one"),
                           std::make_shared<testing::PlainResponder>(rec));
  auto stalled = std::make_shared<base::Signal>();
  f.Push({.Deltas = {"half a rep"}, .Gate = stalled});
  auto streaming = std::make_shared<testing::FakeResponder>(rec);
  streaming->stream = true;
  std::jthread turn([&] { f.svc->runBotChannelTurn(base::Background(), f.Request(b, "oc_kill", "two"), streaming); });
  ASSERT_TRUE(rec->WaitFor(2));
  ASSERT_EQ(rec->Calls().back(), "stream:half a rep");
  std::printf("ready %s\n", std::string(f.Params().back().at("session_id").as_string()).c_str());
  std::fflush(stdout);
  stalled->WaitFor(std::chrono::seconds(60));  // the parent kills long before
  std::_Exit(3);
}

TEST(ChannelTurnKill, KilledMidStreamLeavesALoadableFolderAndTheSameSession) {
  if (const char* dir = std::getenv(kDirEnv)) return RunChild(dir, std::getenv(kBotEnv));
  testutil::TempDir dir;
  std::string bot_id;
  {
    testing::TurnFixture f(dir.Path());
    bot_id = f.MakeBot()->ID;
  }
  base::SpawnOptions o;
  o.program = *base::RealPath("/proc/self/exe");
  o.argv = {o.program, "--gtest_filter=ChannelTurnKill.*"};
  o.extra_env = {std::string(kDirEnv) + "=" + dir.Path(), std::string(kBotEnv) + "=" + bot_id};
  o.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(o);
  ASSERT_TRUE(child) << child.error().Message();
  std::string seen;
  char buf[256];
  std::size_t at = std::string::npos;
  while ((at = seen.find("ready ")) == std::string::npos || seen.find('\n', at) == std::string::npos) {
    auto n = child->Stdout()->Read(base::Background(), buf);
    ASSERT_TRUE(n && *n > 0) << "the child ended before its stream: " << seen;
    seen.append(buf, *n);
  }
  const std::string session = seen.substr(at + 6, seen.find('\n', at) - at - 6);
  ::kill(child->Pid(), SIGKILL);
  (void)child->Wait(base::Background());

  // Every JSON file parses and every line of every line-log is whole.
  std::size_t json_files = 0, log_lines = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    auto text = base::ReadFile(path, 64 << 20);
    ASSERT_TRUE(text) << path;
    if (path.ends_with(".json")) {
      ++json_files;
      EXPECT_TRUE(base::ParseJSON(*text)) << path;
    } else if (path.ends_with(".jsonl")) {
      EXPECT_TRUE(text->empty() || text->ends_with('\n')) << path;
      for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (!line.empty()) {
          ++log_lines;
          EXPECT_TRUE(base::ParseJSON(line)) << path << ": " << line;
        }
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
  }
  EXPECT_GE(json_files, 2u);
  EXPECT_GE(log_lines, 2u);  // the finished turn
  EXPECT_TRUE(base::Exists(dir.Path() + "/bot-state/" + bot_id + ".conversations.json").value_or(false));
  EXPECT_TRUE(base::Exists(dir.Path() + "/sessions/" + session + ".meta.json").value_or(false));
  EXPECT_TRUE(base::Exists(dir.Path() + "/sessions/" + session + ".jsonl").value_or(false));
  testing::TurnFixture f(dir.Path());
  auto b = LoadBot(f, bot_id);
  auto meta = f.sessions->LookupSessionConversation("", session);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("bot_id").as_string(), bot_id);
  EXPECT_EQ(meta->at("session_kind"), "channel");

  auto rec = std::make_shared<testing::Recorder>();
  f.Push({.Reply = "third answer"});
  f.svc->runBotChannelTurn(base::Background(), f.Request(b, "oc_kill", "three"),
                           std::make_shared<testing::PlainResponder>(rec));
  ASSERT_EQ(f.Params().size(), 1u);
  EXPECT_EQ(f.Params()[0].at("session_id").as_string(), session);
  const std::string seed = boost::json::serialize(f.Params()[0].at("messages"));
  EXPECT_THAT(seed, HasSubstr("first answer"));
  EXPECT_THAT(seed, Not(HasSubstr("half a rep")));
  EXPECT_THAT(rec->Calls(), ::testing::ElementsAre("final:third answer"));
}

}  // namespace
}  // namespace molvek::botchannel
