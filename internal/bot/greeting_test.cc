/*
 * Checks the greetings from the pure text helpers up to the stored session record. Fixed texts,
 * truncation and the prompt are compared with literal strings; the model is replaced by callbacks
 * that return scripted replies and record the requests. Language and seeding tests work on real
 * files in temporary directories, including eight threads racing for one session and a log larger
 * than its bound.
 */
#include "internal/bot/greeting.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/utf8.h"
#include "internal/session/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

TEST(Greeting, FixedTextsPerLanguage) {
  // The first three expectations are prefixes; description and neither are compared in full, so
  // they also pin the end of those sentences.
  struct Row {
    std::string_view lang;
    std::string_view welcome_start, rotated_start, handoff_start, description, neither;
  };
  const Row rows[] = {
      {"en", "Hi! I'm your primary assistant—", "Your previous conversation has been archived",
       "Hi! I'm Ada, reporting in. I've received the handoff context (Port the parser；Keep tests) and",
       "Hi! I'm Ada, focused on parsing. I'm all set—tell me what you'd like to work on first.",
       "Hi! I'm Assistant and I'm ready to help. What would you like to start with?"},
      {"es", "¡Hola! Soy tu asistente principal", "La conversación anterior se ha archivado",
       "¡Hola! Soy Ada y ya estoy listo. Recibí el contexto traspasado (Port the parser；Keep tests)",
       "¡Hola! Soy Ada, especializado en parsing. Ya estoy preparado: cuéntame qué tarea abordamos primero.",
       "¡Hola! Soy Assistant y ya estoy listo para colaborar. ¿En qué trabajamos primero?"},
      {"pt", "Olá! Sou seu assistente principal", "A conversa anterior foi arquivada",
       "Olá! Sou Ada e acabei de chegar. Já recebi o contexto repassado (Port the parser；Keep tests)",
       "Olá! Sou Ada, focado em parsing. Tudo pronto por aqui — o que vamos fazer primeiro?",
       "Olá! Sou Assistant e já estou pronto para ajudar. Por onde começamos?"},
      {"zh-HK", "你好！我是你的主助手，平時", "上一段對話已歸檔", "你好，我是「Ada」，已正式報到！我已經接手了交接背景（Port the parser；Keep tests）",
       "你好，我是「Ada」，專注於parsing。我已經準備就緒，直接告訴我現在想處理的目標吧！",
       "你好，我是「Assistant」，已經準備就緒！直接告訴我接下來想一起完成的事項吧。"},
      {"zh-CN", "你好！我是你的主助手，平时", "上一段对话已归档", "你好，我是「Ada」，已正式报到！我已经接手了交接背景（Port the parser；Keep tests）",
       "你好，我是「Ada」，专注于parsing。我已经准备就绪，直接告诉我现在想处理的目标吧！",
       "你好，我是「Assistant」，已经准备就绪！直接告诉我接下来想一起完成的事项吧。"},
  };
  // The padding around both values must not show in any greeting.
  Bot ada{.Name = " Ada ", .Description = " parsing "};
  // Traced: the heading goes despite its carriage return, the blank line is skipped, "* • " loses
  // both marks, inner blanks collapse, and the third item is dropped because two lines are already
  // picked.
  const std::string handoff = "# Plan\r\n\n- Port the parser\n* • Keep   tests\n- Third line\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lang);
    EXPECT_TRUE(PrimaryWelcomeGreeting(r.lang).starts_with(r.welcome_start));
    EXPECT_TRUE(NewContextGreeting(r.lang).starts_with(r.rotated_start));
    EXPECT_TRUE(SpecialistFallbackGreeting(&ada, handoff, r.lang).starts_with(r.handoff_start))
        << SpecialistFallbackGreeting(&ada, handoff, r.lang);
    EXPECT_EQ(SpecialistFallbackGreeting(&ada, "", r.lang), r.description);
    // A null bot gives the name "Assistant", and a handoff of one blank counts as none.
    EXPECT_EQ(SpecialistFallbackGreeting(nullptr, " ", r.lang), r.neither);
  }
  // Unknown codes: empty and unsupported ones normalise to English.
  EXPECT_EQ(PrimaryWelcomeGreeting("fr"), PrimaryWelcomeGreeting("en"));
  EXPECT_EQ(NewContextGreeting(""), NewContextGreeting("en"));
}

TEST(Greeting, SnippetAndTruncation) {
  EXPECT_EQ(truncateRunes("abc", 0), "");
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
  EXPECT_EQ(truncateRunes("日本語", 1), "日");
  // Three code points, "ab ", are kept before the ellipsis; trimming then leaves a result of
  // three, below the limit of four.
  EXPECT_EQ(truncateRunes("ab cdef", 4), "ab…");
  EXPECT_EQ(summarizeHandoffSnippet("  ", 110), "");
  EXPECT_EQ(summarizeHandoffSnippet("# only\n#heads", 110), "# only #heads");
  const std::string long_line(200, 'x');
  const std::string s = summarizeHandoffSnippet(long_line, 110);
  // 109 times 'x' plus the ellipsis: the limit counts code points, though the ellipsis takes three
  // bytes in UTF-8.
  EXPECT_EQ(base::RuneCount(s), 110u);
  EXPECT_TRUE(s.ends_with("…"));
}

TEST(Greeting, ResolveLanguage) {
  struct Row {
    std::string_view file;  // "-": no file
    std::string_view want;
  };
  // The last rows cover a file that is not valid TOML and an empty file, which exists but sets no
  // language. Both give "zh-CN", whereas the unsupported "fr" gives "en".
  const Row rows[] = {{"-", "zh-CN"}, {"language = \"es\"\n", "es"}, {"language = \"  \"\n", "zh-CN"},
                      {"language = \"fr\"\n", "en"}, {"language = [\n", "zh-CN"}, {"", "zh-CN"}};
  for (const auto& r : rows) {
    testutil::TempDir dir;
    if (r.file != "-") {
      ASSERT_TRUE(base::WriteFile(base::Join(dir.Path(), "config.toml"), r.file, 0600));
    }
    // The blanks around the path check that the directory is trimmed before the file name is
    // joined to it.
    EXPECT_EQ(ResolveLanguage(" " + dir.Path() + " "), r.want) << r.file;
    // Resolving must not create a config file. value_or(true) makes a failed existence check fail
    // the test as well.
    EXPECT_FALSE(r.file == "-" && base::Exists(base::Join(dir.Path(), "config.toml")).value_or(true));
  }
}

TEST(Greeting, PromptShape) {
  // 700 characters exceed the 600 allowed for instructions, so the prompt must show them cut.
  Bot b{.Name = "Ada", .Description = "parsing", .SystemPrompt = std::string(700, 'p')};
  auto p = BuildSpecialistGreetingPrompt(&b, " hand off ", "pt");
  EXPECT_TRUE(p.System.starts_with(
      "You are a newly created specialist AI assistant introducing yourself to your owner for the very first "
      "time.\nName: Ada\nRole Description: parsing\nSystem Instructions: "));
  // 599 characters and the ellipsis make up the 600. The search string also fixes the blank lines
  // between the sections and the trimming of the handoff.
  EXPECT_NE(p.System.find(std::string(599, 'p') + "…\n\nHandoff Context Received from Primary Bot:\nhand off\n\n"
                          "Write a concise, warm onboarding greeting in Portuguese (strictly"),
            std::string::npos);
  EXPECT_TRUE(p.System.ends_with("Output ONLY the greeting message itself."));
  EXPECT_EQ(p.User, "Please send your brief onboarding greeting now.");
  // With no bot and no handoff, the opening sentence is followed directly by the task; the
  // unsupported "xx" asks for English.
  auto bare = BuildSpecialistGreetingPrompt(nullptr, "", "xx");
  EXPECT_NE(bare.System.find("time.\n\nWrite a concise, warm onboarding greeting in English"), std::string::npos);
}

TEST(Greeting, GenerateUsesModelElseFallback) {
  Bot b{.Name = "Ada"};
  provider::Config cfg{.Model = "m"};
  std::vector<provider::StreamRequest> seen;
  // reply plays the model: it may send deltas through the callback before it returns the final
  // message or an error.
  struct Row {
    std::string_view name;
    std::function<base::Result<provider::AssistantMessage>(const provider::StreamEventFunc&)> reply;
    std::string want;  // empty: the fallback
  };
  auto text_msg = [](std::vector<std::string> texts) {
    provider::AssistantMessage m;
    for (auto& t : texts) m.Content.push_back({.Type = "text", .Text = t});
    return m;
  };
  const Row rows[] = {
      {"final blocks", [&](auto&) { return text_msg({" Hello ", "  ", "there "}); }, "Hello\nthere"},
      {"streamed only",
       [&](const provider::StreamEventFunc& on) {
         // The deltas join to " Hi you " and are trimmed only as a whole, so the blank between the
         // words, which belongs to the first delta, survives.
         on(provider::TextDeltaEvent(" Hi "));
         on(provider::TextDeltaEvent("you "));
         return text_msg({});
       },
       "Hi you"},
      {"error", [&](auto&) -> base::Result<provider::AssistantMessage> { return base::Unexpected(base::Errorf("boom")); }, ""},
      {"empty", [&](auto&) { return text_msg({" "}); }, ""},
  };
  const std::string fallback = SpecialistFallbackGreeting(&b, "", "en");
  for (const auto& r : rows) {
    auto m = std::make_shared<provider::StreamerFunc>(
        [&](const base::Context& ctx, const provider::StreamRequest& req, const provider::StreamEventFunc& on) {
          // The background context passed in has no deadline, so one seen here was added by the
          // generator.
          EXPECT_TRUE(ctx.Deadline().has_value());
          seen.push_back(req);
          return r.reply(on);
        });
    EXPECT_EQ(GenerateSpecialistGreeting(base::Background(), m, cfg, &b, "", "en"), r.want.empty() ? fallback : r.want)
        << r.name;
  }
  // Every row reached the model once, including those that ended in the fallback, so the fallback
  // there comes from the reply and not from a skipped call.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Config.MaxTokens, 240);
  EXPECT_TRUE(seen[0].ToolChoiceNone);
  EXPECT_TRUE(seen[0].Tools.empty());
  ASSERT_EQ(seen[0].Messages.size(), 1u);
  // No bot, no model or no endpoint: no call at all.
  EXPECT_EQ(GenerateSpecialistGreeting(base::Background(), nullptr, cfg, &b, "", "en"), fallback);
  auto never = std::make_shared<provider::StreamerFunc>([](auto&, auto&, auto&) -> base::Result<provider::AssistantMessage> {
    // Fails the test if the model is called at all; the return value only satisfies the signature.
    ADD_FAILURE() << "called";
    return provider::AssistantMessage{};
  });
  // The empty config has a blank model name, which stops generation even though a streamer is
  // supplied.
  EXPECT_EQ(GenerateSpecialistGreeting(base::Background(), never, {}, &b, "", "en"), fallback);
  EXPECT_EQ(GenerateSpecialistGreeting(base::Background(), never, cfg, nullptr, "", "en"),
            SpecialistFallbackGreeting(nullptr, "", "en"));
}

TEST(Greeting, SeedWritesOnceEvenWhenRacing) {
  testutil::TempDir data;
  auto sessions = session::NewManager({.DataDir = data.Path()});
  // The padded id must be trimmed by the seeder, since the log and meta are read back below under
  // "s-main".
  Bot b{.ID = "b1", .MainSessionID = " s-main "};
  std::atomic<int> wrote{0};
  std::vector<std::jthread> seeders;
  for (int i = 0; i < 8; ++i) {
    seeders.emplace_back([&, i] {
      // Each thread offers a different text, and a thread that loses the race must get a plain
      // false, not an error.
      auto r = SeedSessionGreetingIfEmpty(base::Background(), sessions.get(), "", &b, " <hi> & " + std::to_string(i));
      ASSERT_TRUE(r) << r.error().Message();
      if (*r) ++wrote;
    });
  }
  // Destroying a jthread joins it, so all seeders have finished before the counter and the log are
  // read.
  seeders.clear();
  EXPECT_EQ(wrote.load(), 1);
  auto store = sessions->StoreForSessionsDir("");
  auto records = store.LoadStoredRecords(base::Background(), "s-main");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const std::string_view msg = (*records)[0].message.view();
  // The prefix stops before the digit because which thread wins is not fixed. The stored JSON has
  // its markup characters escaped.
  EXPECT_TRUE(msg.starts_with(R"({"content":[{"text":"\u003chi\u003e \u0026 )")) << msg;
  EXPECT_TRUE(msg.ends_with(R"(","type":"text"}],"role":"assistant","stop_reason":"end_turn"})")) << msg;
  auto meta = sessions->MetaStore()->Read(sessions->ResolveSessionsDir(""), "s-main", "", false);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Conversation.at("bot_id").as_string(), "b1");
  // The preview is the plain text, not the escaped form used in the record.
  EXPECT_TRUE(meta->Conversation.at("lastMessage").as_string().starts_with("<hi> & "));
  EXPECT_EQ(meta->Conversation.at("createdAt"), meta->Conversation.at("updatedAt"));
  // A session with records is left alone; no bot, no session id or no text writes nothing.
  EXPECT_EQ(SeedSessionGreetingIfEmpty(base::Background(), sessions.get(), "", &b, "again").value_or(true), false);
  Bot no_session{.ID = "b2"};
  // value_or(true) turns an error into a mismatch, so these cases must succeed and report that
  // nothing was written.
  EXPECT_EQ(SeedSessionGreetingIfEmpty(base::Background(), sessions.get(), "", &no_session, "x").value_or(true), false);
  EXPECT_EQ(SeedSessionGreetingIfEmpty(base::Background(), sessions.get(), "", nullptr, "x").value_or(true), false);
  EXPECT_EQ(SeedSessionGreetingIfEmpty(base::Background(), nullptr, "", &b, "x").value_or(true), false);

  // A log past its bound whose newest records within it are none (one line reaches past it)
  // reads as empty: the greeting would replace its whole history, and is refused by name.
  Bot full{.ID = "b3", .MainSessionID = "s-full"};
  const std::string log = sessions->ResolveSessionsDir("") + "/s-full.jsonl";
  ASSERT_TRUE(base::WriteFile(log, R"({"record_id":"r","ts":"t","message":{"content":"kept","role":"user"}})" "\n", 0600));
  // 1073741824 + 4096 bytes. truncate fills the added range with zero bytes and no line feed, so
  // the only line feed lies before the last 1 GiB and no record starts within the bound.
  const off_t size = (off_t{1} << 30) + 4096;
  ASSERT_EQ(::truncate(log.c_str(), size), 0);
  auto refused = SeedSessionGreetingIfEmpty(base::Background(), sessions.get(), "", &full, "hello");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("the log is larger than its bound of 1073741824 bytes"), std::string::npos)
      << refused.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The unchanged size and the intact first bytes together show that the refused call did not
  // rewrite the log.
  EXPECT_EQ(st.st_size, size);
  char head[16] = {};
  const int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_EQ(::read(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
  ::close(fd);
  // `{"record_id":"r"` is exactly 16 bytes and fills the buffer, so the view is given its length
  // instead of relying on a terminator.
  EXPECT_EQ(std::string_view(head, sizeof head), R"({"record_id":"r")");
}

}  // namespace
}  // namespace molvek::bot
