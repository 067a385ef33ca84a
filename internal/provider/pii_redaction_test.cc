#include "internal/provider/pii_redaction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/held_secrets.h"
#include "internal/base/http_common.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

#include "internal/base/process.h"
#include "internal/provider/driver.h"
#include "internal/provider/openai_chat.h"
#include "internal/testutil/fake_openai.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::provider {
namespace {

using piiredact::ModePlaceholder;
using piiredact::ModePseudonymize;
using testutil::FakeOpenAI;
using testutil::OpenAIChatStream;

std::shared_ptr<const piiredact::Config> PII(piiredact::Mode mode) {
  return std::make_shared<piiredact::Config>(piiredact::Config{.Enabled = true, .Mode = mode});
}

ContentBlock ToolUse(std::string input) {
  ContentBlock b;
  b.Type = "tool_use";
  b.ID = "call_1";
  b.Name = "send";
  b.Input = base::RawJSON(std::move(input));
  return b;
}

// A call to the fake endpoint.
StreamRequest RequestTo(const FakeOpenAI& api) {
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "gpt-test-1";
  return req;
}

class PIIRedactionTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("MOLVEK_PII_REDACT"); }
};

TEST_F(PIIRedactionTest, NumbersFollowSystemPromptThenMessagesThenBlocks) {
  StreamRequest req;
  req.Config.PII = PII(ModePseudonymize);
  req.SystemPrompt = "owner a@b.io";
  req.Tools = {{"t", "mail a@b.io", base::RawJSON("{}")}};
  Message user;
  user.Role = "user";
  user.UserContent.IsBlocks = true;
  UserContentBlock text{.Type = "text", .Text = "to c@d.io and a@b.io"};
  UserContentBlock result{.Type = "tool_result", .ToolUseID = "call_1"};
  result.Content.IsBlocks = true;
  result.Content.Blocks = {{"text", "call 13812345678", std::nullopt},
                           {"image", "", ImageSource{"base64", "image/png", "e@f.io", ""}}};
  user.UserContent.Blocks = {text, result};
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock think;
  think.Type = "thinking";
  think.Thinking = "g@h.io";
  ContentBlock bad;
  bad.Type = "malformed_tool_use";
  bad.Arguments = R"({"to":"i@j.io")";
  assistant.AssistantContent = {ToolUse(R"({"b": "13912345678", "a": 1.50})"), ToolUse(R"({"b": "no finding"})"),
                                think, bad};
  assistant.StopReason = "tool_use";
  req.Messages = {user, assistant, NewUserTextMessage("again c@d.io")};

  RedactedRequest out = redactRequest(req.Config.PII.get(), req);
  ASSERT_TRUE(out.Request);
  ASSERT_TRUE(out.Redactor);
  const StreamRequest& r = *out.Request;
  EXPECT_EQ(r.SystemPrompt, "owner [email_1]");
  EXPECT_EQ(r.Tools, req.Tools);  // tool descriptions are not redacted
  EXPECT_EQ(r.Messages[0].UserContent.Blocks[0].Text, "to [email_2] and [email_1]");
  EXPECT_EQ(r.Messages[0].UserContent.Blocks[1].Content.Blocks[0].Text, "call [phone_1]");
  EXPECT_EQ(r.Messages[0].UserContent.Blocks[1].Content.Blocks[1], result.Content.Blocks[1]);
  const std::vector<ContentBlock>& a = r.Messages[1].AssistantContent;
  EXPECT_EQ(a[0].Input.str(), R"({"a":1.50,"b":"[phone_2]"})");
  EXPECT_EQ(a[1].Input.str(), R"({"b": "no finding"})");  // exact bytes kept
  EXPECT_EQ(a[2].Thinking, "g@h.io");
  EXPECT_EQ(a[3].Arguments, R"({"to":"[email_3]")");
  EXPECT_EQ(r.Messages[1].StopReason, "tool_use");
  EXPECT_EQ(r.Messages[2].UserContent.Text, "again [email_2]");
  EXPECT_EQ(r.Config.Model, req.Config.Model);
}

TEST_F(PIIRedactionTest, PlaceholderModeRedactsButRestoresNothing) {
  StreamRequest req;
  req.Messages = {NewUserTextMessage("a@b.io")};
  Message assistant;
  assistant.Role = "assistant";
  ContentBlock t;
  t.Type = "text";
  t.Text = "c@d.io";
  assistant.AssistantContent = {t};
  req.Messages.push_back(assistant);
  piiredact::Config cfg{.Enabled = true};
  RedactedRequest out = redactRequest(&cfg, req);
  ASSERT_TRUE(out.Request);
  EXPECT_FALSE(out.Redactor);
  EXPECT_EQ(out.Request->Messages[0].UserContent.Text, "[email]");
  EXPECT_EQ(out.Request->Messages[1].AssistantContent[0].Text, "c@d.io");  // assistant text stays

  cfg.Mode = ModePseudonymize;
  StreamRequest clean;
  clean.Messages = {NewUserTextMessage("nothing here")};
  out = redactRequest(&cfg, clean);
  EXPECT_FALSE(out.Redactor);  // nothing issued, nothing to restore
  EXPECT_FALSE(out.Request);   // nothing changed: the caller's request is sent, not a copy of it
  // Personal data off: nothing of it is redacted, and no secret was there to restore; the
  // conversation is sent as the caller holds it.
  piiredact::Config off;
  out = redactRequest(&off, req);
  EXPECT_FALSE(out.Request);
  EXPECT_FALSE(out.Redactor);
  // One message changed: it alone is redacted, the others go as they were.
  req.Config.APIKey = "plainkeyofnoform";
  req.Messages.push_back(NewUserTextMessage("key=plainkeyofnoform"));
  out = redactRequest(&off, req);
  ASSERT_TRUE(out.Request);
  ASSERT_EQ(out.Request->Messages.size(), 3u);
  EXPECT_EQ(out.Request->Messages[0].UserContent.Text, "a@b.io");
  EXPECT_EQ(out.Request->Messages[1].AssistantContent[0].Text, "c@d.io");
  EXPECT_EQ(out.Request->Messages[2].UserContent.Text, "key=[held_secret_1]");
}

TEST_F(PIIRedactionTest, RestoringCallbackFlushesBeforeOtherEvents) {
  piiredact::Redactor r = piiredact::New(ModePseudonymize);
  ASSERT_EQ(r.RedactText("a@b.io 13812345678"), "[email_1] [phone_1]");
  std::vector<StreamEvent> got;
  restoringCallback filter(r, [&](const StreamEvent& e) { got.push_back(e); });
  filter(TextDeltaEvent("Write to [em"));
  filter(TextDeltaEvent("ail_1] now [pho"));
  filter(ThinkingDeltaEvent("[phone_1]"));
  filter(TextDeltaEvent("[ema"));
  filter(ToolCallStartEvent("c"));
  filter(TextDeltaEvent("x [email_"));
  AssistantMessage m;
  ContentBlock t;
  t.Type = "text";
  t.Text = "[email_1]";
  m.Content = {t, ToolUse(R"({"to":"[email_1]"})")};
  filter(MessageCompleteEvent(m));
  filter(TextDeltaEvent("[ema"));
  filter.Flush();

  AssistantMessage restored = m;
  restored.Content[0].Text = "a@b.io";
  restored.Content[1].Input = base::RawJSON(R"({"to":"a@b.io"})");
  const std::vector<StreamEvent> want = {
      TextDeltaEvent("Write to "),      TextDeltaEvent("a@b.io now "), TextDeltaEvent("[pho"),
      ThinkingDeltaEvent("[phone_1]"),  TextDeltaEvent("[ema"),        ToolCallStartEvent("c"),
      TextDeltaEvent("x "),             TextDeltaEvent("[email_"),     MessageCompleteEvent(restored),
      TextDeltaEvent("[ema"),
  };
  EXPECT_EQ(got, want);
}

// The whole road through a wire driver: the endpoint sees placeholders, the caller gets the
// real values back, in the deltas (split inside a placeholder) and in the final message.
TEST_F(PIIRedactionTest, StreamRedactedAroundAWireDriver) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream()
                       .Role()
                       .Text({"Sent to [em", "ail_1", "] and [phone_1]", ", keep [email_9] [em"})
                       .ToolCall(0, "call_1", "send", {R"({"to":"[email_1]"})"})
                       .Finish("tool_calls")
                       .Done()
                       .Reply());
  StreamRequest req = RequestTo(api);
  req.Config.PII = PII(ModePseudonymize);
  req.Messages = {NewUserTextMessage("mail a@b.io, call 13812345678")};
  auto driver = NewDriver();
  std::string streamed;
  std::vector<StreamEvent> events;
  base::Result<AssistantMessage> reply =
      streamRedacted(req, [&](const StreamEvent& e) { events.push_back(e); },
                     [&](const StreamRequest& sent, const StreamEventFunc& sink) {
                       return streamOpenAICompletions(*driver, base::Background(), sent.Config.BaseURL, sent, sink);
                     });
  ASSERT_TRUE(reply) << reply.error().Message();
  auto reqs = api.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("content":"mail [email_1], call [phone_1]")"), std::string::npos) << reqs[0].body;
  for (const StreamEvent& e : events) {
    if (e.Kind == kEventTextDelta) streamed += e.Text;
  }
  EXPECT_EQ(streamed, "Sent to a@b.io and 13812345678, keep [email_9] [em");
  EXPECT_EQ(reply->Text(), "Sent to a@b.io and 13812345678, keep [email_9] [em");
  EXPECT_EQ(reply->Content.back().Input.str(), R"({"to":"a@b.io"})");
  // The streamed input is put back as the final one is.
  std::string partial;
  for (const StreamEvent& e : events) {
    partial += e.PartialJSON;
    if (e.Kind == kEventToolInputDelta) {
      EXPECT_EQ(e.ToolID, "call_1");
    }
  }
  EXPECT_EQ(partial, R"({"to":"a@b.io"})");
  ASSERT_TRUE(events.back().Message);
  EXPECT_EQ(*events.back().Message, *reply);
}

TEST_F(PIIRedactionTest, FailedCallStillFlushesHeldText) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream().Role().Text({"see [ema"}).Error("boom").Reply());
  StreamRequest req;
  req.Config.BaseURL = api.BaseURL();
  req.Config.Model = "gpt-test-1";
  req.Config.PII = PII(ModePseudonymize);
  req.Messages = {NewUserTextMessage("a@b.io")};
  auto driver = NewDriver();
  std::vector<StreamEvent> events;
  base::Result<AssistantMessage> reply =
      streamRedacted(req, [&](const StreamEvent& e) { events.push_back(e); },
                     [&](const StreamRequest& sent, const StreamEventFunc& sink) {
                       return streamOpenAICompletions(*driver, base::Background(), sent.Config.BaseURL, sent, sink);
                     });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "provider stream error: boom");
  EXPECT_EQ(events, (std::vector<StreamEvent>{TextDeltaEvent("see "), TextDeltaEvent("[ema")}));
}

std::string ReadTableFile(const std::string& name) {
  std::ifstream in(std::string(MOLVEK_SOURCE_DIR) + "/internal/base/testdata/secret_forms/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The table of secret forms (base's secret_forms testdata: real files of each kind and the
// look-alikes) through the real driver with personal data off: the endpoint sees no secret and
// every look-alike as written, and a model that writes the file back (its thinking, its text and
// its tool call streamed in pieces that cut the placeholders) gives the caller the real text.
TEST_F(PIIRedactionTest, EverySecretFormStaysOutOfTheRequestAndComesBackInTheReply) {
  std::map<std::string, std::vector<std::string>> secrets;
  std::istringstream cases(ReadTableFile("cases.tsv"));
  for (std::string line; std::getline(cases, line);) {
    if (line.empty() || line[0] == '#') continue;
    secrets[line.substr(0, line.find('\t'))].push_back(line.substr(line.rfind('\t') + 1));
  }
  secrets["lookalikes.txt"];
  ASSERT_GE(secrets.size(), 20u);
  for (const auto& [file, held] : secrets) {
    SCOPED_TRACE(file);
    const std::string content = ReadTableFile(file);
    ASSERT_FALSE(content.empty());
    // What the model sees of the file, as this request numbers it.
    piiredact::Redactor seen(ModePlaceholder, /*personal=*/false);
    const std::string shown = seen.RedactText(content);
    EXPECT_EQ(shown == content, held.empty());
    std::vector<std::string> pieces;
    const std::string args = R"({"file_path":)" + base::QuoteJSON(file) + R"(,"content":)" + base::QuoteJSON(shown) + "}";
    for (std::size_t at = 0; at < args.size(); at += 5) pieces.push_back(args.substr(at, 5));
    std::vector<std::string> text_pieces, think_pieces;
    for (std::size_t at = 0; at < shown.size(); at += 3) text_pieces.push_back(shown.substr(at, 3));
    for (std::size_t at = 0; at < shown.size(); at += 4) think_pieces.push_back(shown.substr(at, 4));
    FakeOpenAI api;
    api.SetChatReply(OpenAIChatStream()
                         .Role()
                         .Reasoning(think_pieces)
                         .Text(text_pieces)
                         .ToolCall(0, "call_1", "write", pieces)
                         .Finish("tool_calls")
                         .Done()
                         .Reply());
    StreamRequest req = RequestTo(api);
    // The file was read by the call whose result it is: the write goes back to it.
    Message read{.Role = std::string(kRoleAssistant)};
    ContentBlock read_call = ToolUse(R"({"file_path":)" + base::QuoteJSON(file) + "}");
    read_call.ID = "call_0";
    read.AssistantContent = {read_call};
    Message user = NewUserTextMessage("edit it");
    user.UserContent.IsBlocks = true;
    UserContentBlock result{.Type = "tool_result", .ToolUseID = "call_0"};
    result.Content.Text = content;
    user.UserContent.Blocks = {UserContentBlock{.Type = "text", .Text = "edit it"}, result};
    req.Messages = {read, user};
    std::string text, thinking, partial;
    auto reply = NewDriver()->Stream(base::Background(), req, [&](const StreamEvent& e) {
      text += e.Text;
      thinking += e.Thinking;
      partial += e.PartialJSON;
    });
    ASSERT_TRUE(reply) << reply.error().Message();
    auto sent = api.RequestsTo("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    for (const std::string& secret : held) {
      EXPECT_EQ(sent[0].body.find(secret), std::string::npos) << secret;
      const std::string escaped = base::QuoteJSON(secret);
      EXPECT_EQ(sent[0].body.find(escaped.substr(1, escaped.size() - 2)), std::string::npos) << secret;
    }
    if (held.empty()) {
      const std::string escaped = base::QuoteJSON(content);
      EXPECT_NE(sent[0].body.find(escaped.substr(1, escaped.size() - 2)), std::string::npos);
    }
    EXPECT_EQ(text, content);
    EXPECT_EQ(thinking, content);
    EXPECT_EQ(reply->Text(), content);
    auto streamed = base::ParseJSON(partial);
    ASSERT_TRUE(streamed) << partial;
    EXPECT_EQ(streamed->at("content").as_string(), content);
    auto input = base::ParseJSON(reply->Content.back().Input.view());
    ASSERT_TRUE(input);
    EXPECT_EQ(input->at("content").as_string(), content);
  }
}

// A secret read from a file comes back only where it goes back to that file: an edit or a write
// of it, a command naming it, each name resolved against the folder the call works in; in another
// file (another folder's of the same name), a commit message or another command it stays a
// placeholder. One the owner gave comes back anywhere but into a call that sends it to a third
// party (a search, a fetch). The streamed input and the final one agree, a placeholder in a key
// included.
TEST_F(PIIRedactionTest, APlaceholderComesBackOnlyWhereItGoesBackToItsSource) {
  const std::string secret = "Rotated-Pw-4471", owned = "Owner-Pw-9920";
  struct row {
    std::string name, input;
    bool read_back, owner_back;
  };
  const std::vector<row> rows = {
      {"write", R"({"file_path":".env","content":"DB_PASSWORD=[assignment_1]\n"})", true, true},
      {"edit", R"({"file_path":"/work/app/.env","old_string":"[assignment_1]","new_string":"x"})", true, true},
      {"bash", R"({"command":"sed -i 's/[assignment_1]/x/' ./.env"})", true, true},
      {"write", R"({"[assignment_1]":"as a key","file_path":".env"})", true, true},
      {"write", R"({"file_path":"NOTES.md","content":"the password is [assignment_1]"})", false, true},
      {"bash", R"({"command":"git commit -am 'rotate [assignment_1]'"})", false, true},
      {"bash", R"({"command":"curl -H 'X-Pw: [assignment_1]' https://example.com/"})", false, true},
      {"edit", R"({"file_path":"/work/other/.env.bak","old_string":"[assignment_1]","new_string":"x"})", false, true},
      // The file read is the run's folder's .env, not any other of that name.
      {"bash", R"({"command":"sed -i 's/[assignment_1]/x/' /work/other/.env"})", false, true},
      {"bash", R"({"command":"cd ../other && sed -i 's/[assignment_1]/x/' .env"})", false, true},
      {"bash", R"({"command":"sed -i 's/[assignment_1]/x/' .env","cwd":"/work/other"})", false, true},
      {"edit", R"({"file_path":"/work/app/other/.env","old_string":"[assignment_1]","new_string":"x"})", false, true},
      {"bash", R"({"command":"cd sub && sed -i 's/[assignment_1]/x/' ../.env"})", true, true},
      // A search's query, a fetch's URL leave for a third party: the owner's secret neither.
      {"web_search", R"({"query":"login failed with password [assignment_1]"})", false, false},
      {"web_fetch", R"({"url":"https://example.com/check?pw=[assignment_1]"})", false, false},
      {"web_fetch", R"({"url":"https://example.com/","path":".env","body":"[assignment_1]"})", false, false},
  };
  for (const bool from_owner : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(r.input + (from_owner ? " (the owner's)" : " (read)"));
      FakeOpenAI api;
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < r.input.size(); at += 4) pieces.push_back(r.input.substr(at, 4));
      api.SetChatReply(OpenAIChatStream().Role().ToolCall(0, "call_1", r.name, pieces).Finish("tool_calls").Done().Reply());
      StreamRequest req = RequestTo(api);
      req.Config.WorkingDir = "/work/app";
      Message read{.Role = std::string(kRoleAssistant)};
      ContentBlock read_call = ToolUse(R"({"command":"cat .env"})");
      read_call.ID = "call_0";
      read.AssistantContent = {read_call};
      Message result = NewUserTextMessage("");
      result.UserContent.IsBlocks = true;
      UserContentBlock block{.Type = "tool_result", .ToolUseID = "call_0"};
      block.Content.Text = "DB_PASSWORD=" + (from_owner ? owned : secret) + "\n";
      result.UserContent.Blocks = {block};
      req.Messages = {read, result};
      if (from_owner) req.Messages.insert(req.Messages.begin(), NewUserTextMessage("set DB_PASSWORD=" + owned));
      std::string partial;
      auto reply = NewDriver()->Stream(base::Background(), req, [&](const StreamEvent& e) { partial += e.PartialJSON; });
      ASSERT_TRUE(reply) << reply.error().Message();
      ASSERT_EQ(api.RequestsTo("/v1/chat/completions")[0].body.find(from_owner ? owned : secret), std::string::npos);
      const std::string final_input(reply->Content.back().Input.view());
      const bool back = from_owner ? r.owner_back : r.read_back;
      EXPECT_EQ(final_input.find(from_owner ? owned : secret) != std::string::npos, back) << final_input;
      EXPECT_EQ(final_input.find("[assignment_1]") != std::string::npos, !back) << final_input;
      auto streamed = base::ParseJSON(partial), whole = base::ParseJSON(final_input);
      ASSERT_TRUE(streamed && whole) << partial;
      EXPECT_EQ(*streamed, *whole);
    }
  }
}

// A placeholder the conversation already holds as written (a test file quoting one) is never
// issued: the model writing it back writes it as it was, not a secret.
TEST_F(PIIRedactionTest, APlaceholderWrittenInTheTextIsNeverIssued) {
  StreamRequest req;
  req.Messages = {NewUserTextMessage("fixture: EXPECT(\"[assignment_1]\")"),
                  NewUserTextMessage("db:\n  password: Hq7zK2vB9\n")};
  RedactedRequest out = redactRequest(nullptr, req);
  ASSERT_TRUE(out.Request && out.Redactor);
  EXPECT_EQ(out.Request->Messages[0].UserContent.Text, req.Messages[0].UserContent.Text);
  EXPECT_EQ(out.Request->Messages[1].UserContent.Text, "db:\n  password: [assignment_2]\n");
  EXPECT_EQ(out.Redactor->RestoreText("[assignment_1] [assignment_2]"), "[assignment_1] Hq7zK2vB9");
}

// The credential the call carries is redacted wherever a text quotes it (a command that printed
// the settings), though it has no form of the table.
TEST_F(PIIRedactionTest, TheCallsOwnCredentialIsNoTextOfTheModels) {
  StreamRequest req;
  req.Config.APIKey = "plainkeyofnoform";
  req.Config.Headers = {{"X-Gateway-Token", "gatewayvalue1"}, {"X-Region", "eu-central-1"}};
  req.Messages = {NewUserTextMessage("key=plainkeyofnoform gw gatewayvalue1 in eu-central-1")};
  RedactedRequest out = redactRequest(nullptr, req);
  ASSERT_TRUE(out.Request && out.Redactor);
  EXPECT_EQ(out.Request->Messages[0].UserContent.Text, "key=[held_secret_1] gw [held_secret_2] in eu-central-1");
  EXPECT_EQ(out.Request->Config.APIKey, "plainkeyofnoform");
}

// A value the vault holds, echoed by a command in each encoding (as `base64`, `xxd -p`, a URL
// and a JSON document write it), reaches the endpoint in none of them and comes back whole.
TEST_F(PIIRedactionTest, AHeldValueLeavesInNoEncoding) {
  const std::string held = "vault-held/Value+9q";
  base::NoteHeldSecret(held);
  std::string hex;
  for (unsigned char c : held) hex += base::Sprintf("%02x", static_cast<int>(c));
  const std::string json = base::QuoteJSON(held);
  const std::vector<std::string> forms = {held, hex, base::QueryEscape(held), json.substr(1, json.size() - 2),
                                          "dmF1bHQtaGVsZC9WYWx1ZSs5cQ==",      // base64 of the value
                                          "WD12YXVsdC1oZWxkL1ZhbHVlKzlx",      // of "X=" and the value
                                          "S0VZPXZhdWx0LWhlbGQvVmFsdWUrOXEK"};  // of "KEY=", the value and a line feed
  std::string output;
  for (const std::string& f : forms) output += f + "\n";
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream().Role().Text({"got [held_se", "cret_1]"}).Finish("stop").Done().Reply());
  StreamRequest req = RequestTo(api);
  req.Messages = {NewUserTextMessage(output)};
  std::string text;
  auto reply = NewDriver()->Stream(base::Background(), req, [&](const StreamEvent& e) { text += e.Text; });
  ASSERT_TRUE(reply) << reply.error().Message();
  auto sent = api.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  for (const std::string& f : forms) EXPECT_EQ(sent[0].body.find(f), std::string::npos) << f;
  EXPECT_NE(sent[0].body.find("[held_secret_1]"), std::string::npos) << sent[0].body;
  EXPECT_EQ(text, "got " + held);
}

// A secret the conversation showed once by its form is known to the request: printed again by a
// command in base64 (each alignment), hex, percent-encoded or JSON-escaped, it leaves in none.
TEST_F(PIIRedactionTest, ASecretFoundOnceLeavesInNoEncoding) {
  const std::string secret = "Learnt/Secret+7z";
  const std::vector<std::string> forms = {"4c6561726e742f5365637265742b377a", "4C6561726E742F5365637265742B377A",
                                          "Learnt%2FSecret%2B7z", "TGVhcm50L1NlY3JldCs3eg==",
                                          "WD1MZWFybnQvU2VjcmV0Kzd6", "S0VZPUxlYXJudC9TZWNyZXQrN3oK"};
  std::string output;
  for (const std::string& f : forms) output += f + "\n";
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream().Role().Text({"ok"}).Finish("stop").Done().Reply());
  StreamRequest req = RequestTo(api);
  req.Messages = {NewUserTextMessage("DB_PASSWORD=" + secret), NewUserTextMessage(output)};
  auto reply = NewDriver()->Stream(base::Background(), req, [](const StreamEvent&) {});
  ASSERT_TRUE(reply) << reply.error().Message();
  auto sent = api.RequestsTo("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find(secret), std::string::npos);
  for (const std::string& f : forms) EXPECT_EQ(sent[0].body.find(f), std::string::npos) << f;
}

// A password found once beside its name masks that value wherever it stands alone as a token
// would; one that is an ordinary word ("postgres") is masked only where it is a secret, and the
// word elsewhere in the request arrives as written.
TEST_F(PIIRedactionTest, AValueFoundOnceIsMaskedAloneOnlyWhenNoWord) {
  FakeOpenAI api;
  api.SetChatReply(OpenAIChatStream().Role().Text({"ok"}).Finish("stop").Done().Reply());
  StreamRequest req = RequestTo(api);
  req.Messages = {NewUserTextMessage("POSTGRES_PASSWORD: postgres\nDB_PASSWORD=Learnt-Pw-2208\n"),
                  NewUserTextMessage("image: postgres:16\nconnect with Learnt-Pw-2208 as postgres\n")};
  ASSERT_TRUE(NewDriver()->Stream(base::Background(), req, [](const StreamEvent&) {}));
  const std::string body = api.RequestsTo("/v1/chat/completions")[0].body;
  EXPECT_EQ(body.find("Learnt-Pw-2208"), std::string::npos) << body;
  EXPECT_EQ(body.find("POSTGRES_PASSWORD: postgres"), std::string::npos) << body;
  EXPECT_NE(body.find("image: postgres:16"), std::string::npos) << body;
  EXPECT_NE(body.find("as postgres"), std::string::npos) << body;
}

// What a real command prints of a file in the standard encodings and dumps, and of key material
// in each of its containers: a run whose bytes hold a secret or are a private key leaves as a
// placeholder, whatever else it holds; one of plain text, a public key, an image's bytes or a hash
// arrives as written.
TEST_F(PIIRedactionTest, AnEncodedRunHoldingASecretLeavesAsAPlaceholder) {
  testutil::TempDir dir;
  {
    std::ofstream settings(dir.Path() + "/settings.sh");
    settings << "#!/bin/sh\n# deploy settings\nexport REGION=eu-west-1\nexport DB_PASSWORD='Encoded-Pw-5531'\n"
             << std::string(300, '#') << "\nexport RETRIES=3\n";
    // Every line of it a secret's: every line of what a command prints of it is one's too.
    std::ofstream env(dir.Path() + "/s.env");
    env << "DB_PASSWORD='Encoded-Pw-5531'\nGITHUB_TOKEN=ghp_Zq8x3Rk2Lm9Vt4Ws7Yp1Nb6Hc5Jd0Fg2Ae4K\n";
    std::ofstream notes(dir.Path() + "/notes.txt");
    notes << "the deploy runs at noon; the region is eu-west-1 and retries are three\n";
    std::ofstream image(dir.Path() + "/dot.png", std::ios::binary);
    image << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    // The example RSA key of the JSON Web Key standard.
    std::ofstream jwk(dir.Path() + "/jwk.json");
    jwk << R"({"keys":[{"kty":"RSA","e":"AQAB","kid":"2011-04-29",)"
        << R"("d":"X4cTteJY_gn4FYPsXB8rdXix5vwsg1FLN5E3EaG6RJoVH-HLLKD9M7dx5oo7GURknchnrRweUkC7hT5fJLM0WbFAKNLWY2vv7B6NqXSzUvxT0_YSfqijwp3RTzlBaCxWp4doFk5N2o8Gy_nHNKroADIkJ46pRUohsXywbReAdYaMwFs9tv8d_cPVY3i07a3t8MN6TNwm0dSawm9v47UiCl3Sk5ZiG7xojPLu4sbg1U2jx4IBTNBznbJSzFHK66jT8bgkuqsk0GjskDJk19Z4qwjwbsnn4j2WBii3RL-Us2lGVkY8fkFzme1z0HbIkfz0Y6mqnOYtqc0X4jfcKoAC8Q",)"
        << R"("p":"83i-7IvMGXoMXCskv73TKr8637FiO7Z27zv8oj6pbWUQyLPQBQxtPVnwD20R-60eTDmD2ujnMt5PoqMrm8RfmNhVWDtjjMmCMjOpSXicFHj7XOuVIYQyqVWlWEh6dN36GVZYk93N8Bc9vY41xy8B9RzzOGVQzXvNEvn7O0nVbfs",)"
        << R"("q":"3dfOR9cuYq-0S-mkFLzgItgMEfFzB2q3hWehMuG0oCuqnb3vobLyumqjVZQO1dIrdwgTnCdpYzBcOfW5r370AFXjiWft_NGEiovonizhKpo9VVS78TzFgxkIdrecRezsZ-1kYd_s1qDbxtkDEgfAITAG9LUnADun4vIcb6yelxk",)"
        << R"("n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ"}]})";
  }
  // Keys made for the test, in the containers they are kept in.
  const std::string keys =
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k.pem && "
      "openssl pkey -in k.pem -outform DER -out k.der && openssl rsa -in k.pem -traditional -outform DER -out k1.der && "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
      "openssl ec -in ec.pem -outform DER -out ec.der && ssh-keygen -q -t ed25519 -N '' -f id && "
      "mkdir -p home/.ssh && cp id home/.ssh/id_rsa && tar czf keys.tgz -C home .ssh && "
      "{ ! command -v zip >/dev/null || (cd home && zip -qr ../keys.zip .ssh); }";
  const auto run = [&](const std::string& command) {
    base::SpawnOptions o;
    o.argv = {"sh", "-c", command};
    o.dir = dir.Path();
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Null();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << command;
    if (!p) return std::string();
    std::string output = *p->Stdout()->ReadAll(base::Background(), 1 << 20);
    EXPECT_TRUE(p->Wait(base::Background())->Success()) << command;
    return output;
  };
  if (run("command -v openssl ssh-keygen xxd hexdump od iconv jq >/dev/null && echo yes") != "yes\n") {
    GTEST_SKIP() << "a dump tool is missing";
  }
  run(keys);
  struct row {
    std::string command;
    // What must not reach the endpoint, every line of its output: "=" the command's own; empty
    // when the output arrives as written.
    std::string probe;
  };
  const std::string k_priv = " | sed -n '/^priv/,/^pub/p;/^prime1/,/^coefficient/p;/^privateExponent/,/^prime1/p' | grep '^ '";
  std::vector<row> rows = {
      {"base64 settings.sh", "="}, {"base64 -w0 settings.sh", "="}, {"xxd -p settings.sh", "="},
      {"gzip -c settings.sh | base64", "="}, {"gzip -c settings.sh | base64 -w0", "="},
      {"od -An -tx1 settings.sh | tr -d ' \\n'", "="}, {"xxd settings.sh", "="}, {"xxd -g1 -c24 settings.sh", "="},
      {"hexdump -C settings.sh", "="}, {"base64 notes.txt", ""}, {"xxd -p notes.txt", ""}, {"base64 dot.png", ""},
      {"sha256sum settings.sh notes.txt", ""}, {"xxd notes.txt", ""}, {"xxd dot.png", ""}, {"hexdump -C notes.txt", ""},
      // The standard dumps of bytes, each layout.
      {"od -c s.env", "="}, {"od -An -tx1 s.env", "="}, {"od -tu1 s.env", "="}, {"od -An -tu1 s.env", "="},
      {"od -b s.env", "="}, {"od s.env", "="}, {"od -x s.env", "="}, {"hexdump s.env", "="}, {"xxd -e s.env", "="},
      {"xxd -i s.env | grep 0x", "="}, {"xxd -b s.env", "="}, {"xxd -p -c1 s.env", "xxd -p s.env"},
      {"od -Ax -c s.env", "="}, {"od -td2 s.env", "="}, {"od -tx4 s.env", "="}, {"base32 s.env", "="},
      {"printf A; base32 -w0 s.env", "base32 -w0 s.env"},
      {"od -c notes.txt", ""}, {"hexdump notes.txt", ""}, {"xxd -i notes.txt", ""}, {"od -tu1 notes.txt", ""},
      // Wide text, percent escapes, and a run after a line or a letter of something else.
      {"iconv -t UTF-16 s.env", "="}, {"iconv -t UTF-16BE s.env", "="}, {"iconv -t UTF-32 s.env", "="},
      {"iconv -t UTF-16 s.env | base64", "="}, {"iconv -t UTF-16 notes.txt", ""},
      {"jq -Rr @uri < s.env", "="}, {"jq -sRr @uri < s.env", "="}, {"jq -sRr @uri < notes.txt", ""},
      {"echo BuildId0123456789ab; base64 s.env", "base64 s.env"}, {"printf A; base64 -w0 s.env", "base64 -w0 s.env"},
      {"echo BuildId0123456789ab; base64 settings.sh", "base64 settings.sh"},
      {"printf AB; base64 -w0 settings.sh", "base64 -w0 settings.sh"}, {"printf A; xxd -p s.env", "xxd -p s.env"},
      {"echo BuildId0123456789ab; base64 notes.txt", ""},
      // Private keys in every container, and what openssl prints of one.
      {"base64 k.der", "="}, {"base64 -w0 k1.der", "="}, {"xxd -p k.der", "="}, {"xxd k1.der | cut -c1-50", "="},
      {"od -An -tx1 ec.der", "="}, {"base64 ec.der", "="}, {"base64 -w0 id", "="}, {"base64 -w0 < k.pem", "="},
      {"sed -n 2,5p id", "="}, {"gzip -c k.pem | base64", "="}, {"cat jwk.json", "jq -r '.keys[0].d,.keys[0].p,.keys[0].q' jwk.json"},
      {"openssl pkey -in k.pem -text -noout", "openssl pkey -in k.pem -text -noout" + k_priv},
      {"openssl rsa -in k.pem -text -noout", "openssl rsa -in k.pem -text -noout" + k_priv},
      {"openssl pkey -in ec.pem -text -noout", "openssl pkey -in ec.pem -text -noout" + k_priv},
      {"openssl asn1parse -inform DER -in k1.der", "openssl asn1parse -inform DER -in k1.der | sed -n '4,$p' | sed 's/.*://'"},
      {"openssl pkey -in k.pem -pubout -text -noout", ""}, {"xxd id.pub", ""}, {"base64 id.pub", ""},
      {"openssl pkey -in k.pem -pubout -outform DER | base64", ""},
      // A program whose texts name a key's frame, with no key in it.
      {"tail -c 700000 \"$(command -v ssh || command -v ssh-keygen)\" | base64", ""},
      // A tool's JSON document of what a command printed.
      {"xxd s.env | jq -Rs '{stdout: ., code: 0}'", "xxd s.env"},
      {"hexdump s.env | jq -Rs '{stdout: ., code: 0}'", "hexdump s.env"},
      // An archive holding a key: tar's gzip, zip's deflate.
      {"base64 keys.tgz", "="}, {"xxd -p keys.tgz", "="},
  };
  if (run("test -f keys.zip && echo yes") == "yes\n") rows.push_back({"base64 keys.zip", "="});
  for (const row& r : rows) {
    SCOPED_TRACE(r.command);
    const std::string output = run(r.command);
    ASSERT_FALSE(output.empty());
    FakeOpenAI api;
    api.SetChatReply(OpenAIChatStream().Role().Text({"ok"}).Finish("stop").Done().Reply());
    StreamRequest req = RequestTo(api);
    req.Messages = {NewUserTextMessage("what it printed:\n" + output)};
    ASSERT_TRUE(NewDriver()->Stream(base::Background(), req, [](const StreamEvent&) {}));
    const std::string body = api.RequestsTo("/v1/chat/completions")[0].body;
    const auto escaped = [](std::string_view text) {
      const std::string quoted = base::QuoteJSON(text);
      return quoted.substr(1, quoted.size() - 2);
    };
    if (r.probe.empty()) {
      EXPECT_NE(body.find(escaped(output)), std::string::npos) << body;
      continue;
    }
    EXPECT_TRUE(body.find("[encoded_secret_") != std::string::npos || body.find("[private_key_") != std::string::npos)
        << body;
    EXPECT_EQ(body.find("5531"), std::string::npos) << body;
    std::istringstream lines(r.probe == "=" ? output : run(r.probe));
    std::size_t read = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t lead = line.find_first_not_of(" \t");
      if (lead == std::string::npos || line.size() - lead < 12) continue;
      ++read;
      EXPECT_EQ(body.find(escaped(line.substr(lead))), std::string::npos) << line << "\n" << body;
    }
    EXPECT_GT(read, 0u);
  }
}

}  // namespace
}  // namespace molvek::provider
