/*
 * Checks the content functions against literal inputs and exact outputs, without network or child
 * process. Policy and parsing cases are tables whose loops print the failing input, while mention
 * handling and card building use direct expectations.
 */
#include "internal/channels/feishu/content.h"

#include <gtest/gtest.h>

namespace molvek::channels::feishu {
namespace {

TEST(ContentTest, GroupPolicy) {
  EXPECT_EQ(NormalizeGroupPolicy("  AllowList "), "allowlist");
  // Near misses such as "whitelist" and "block" are not aliases; they fall back to "open" like the
  // empty string.
  for (const char* w : {"whitelist", "block", "", "OPEN"}) EXPECT_EQ(NormalizeGroupPolicy(w), "open") << w;
  const SenderIdentity alice{.OpenID = "ou_a", .UnionID = "on_a", .UserID = "u_a"};
  const SenderIdentity nobody{};
  struct Case {
    std::string policy;
    SenderIdentity sender;
    std::vector<std::string> allowed, blocked, admins;
    bool want;
  };
  // The rows pin precedence as well as plain matches: "disabled" beats an admin entry, an admin
  // beats a block, list entries are trimmed but case-sensitive, and a sender without ids passes
  // only "open".
  const std::vector<Case> cases = {
      {"disabled", alice, {}, {}, {"ou_a"}, false},
      {"open", nobody, {}, {}, {}, true},
      {"admin_only", alice, {}, {}, {}, false},
      {"admin_only", alice, {}, {}, {" ou_a "}, true},
      {"allowlist", alice, {"on_a"}, {}, {}, true},
      {"allowlist", alice, {"ON_A"}, {}, {}, false},
      {"allowlist", alice, {}, {}, {"u_a"}, true},
      {"blacklist", nobody, {}, {}, {}, false},
      {"blacklist", alice, {}, {"ou_b", " "}, {}, true},
      {"blacklist", alice, {}, {"u_a"}, {}, false},
      {"blacklist", alice, {}, {"u_a"}, {"on_a"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowGroupMessage(c.policy, c.sender, c.allowed, c.blocked, c.admins), c.want) << c.policy;
  }
}

TEST(ContentTest, Mentions) {
  const std::vector<Mention> by_name = {{.Key = "@_user_1", .Name = "molvek BOT"}};
  // The open id is absent from the mention, so this passes through the name alone, ignoring case
  // and outer spaces.
  EXPECT_TRUE(IsBotMentioned(by_name, "ou_bot", " Molvek Bot "));
  // An empty bot name must not match the mention's empty name.
  EXPECT_FALSE(IsBotMentioned({{.Key = "@_user_1", .ID = {.OpenID = "ou_other"}}}, "ou_bot", ""));
  EXPECT_FALSE(IsBotMentioned({}, "ou_bot", "x"));
  EXPECT_EQ(StripMentions(" @_user_1 hi @_user_1 there ", by_name), "hi  there");
  EXPECT_EQ(StripMentions(" @_user_1 hi ", {{.Key = " "}}), "@_user_1 hi");

  // The second target repeats the first id once trimmed and must vanish; the third has no name, so
  // its id is shown in the text form.
  const std::vector<MentionTarget> targets = {{.OpenID = " ou_1 ", .Name = " Ann "}, {.OpenID = "ou_1"}, {.OpenID = "ou_2"}};
  EXPECT_EQ(FormatTextWithMentions(" hello ", targets),
            "<at user_id=\"ou_1\">Ann</at> <at user_id=\"ou_2\">ou_2</at> hello");
  EXPECT_EQ(FormatCardMarkdownWithMentions("", targets), "<at id=ou_1></at> <at id=ou_2></at>");
  // The only target is blank, so no tag is made and the text keeps its outer spaces.
  EXPECT_EQ(FormatTextWithMentions(" keep ", {{.OpenID = " "}}), " keep ");
  EXPECT_EQ(BuildInteractiveCardJSON(""), R"({"config":{"wide_screen_mode":true},"elements":[{"content":"","tag":"markdown"}]})");
  // Quotes are escaped, but angle brackets must come through as they are, since card mention tags
  // are written with them.
  EXPECT_EQ(BuildInteractiveCardJSON("a \"b\" <c>"),
            R"({"config":{"wide_screen_mode":true},"elements":[{"content":"a \"b\" <c>","tag":"markdown"}]})");
}

TEST(ContentTest, MessageContent) {
  struct Case {
    std::string type, content, text;
    std::vector<MediaRef> refs;
  };
  const MediaRef img{.Kind = "image", .FileKey = "img_1", .ResourceType = "image"};
  // Covers the text fallback for non-JSON, blank keys, an unsupported type, and posts. The long
  // post row shows a non-object element and a non-array paragraph being skipped, and an image
  // paragraph leaving no blank line between "a link" and "@Bo".
  const std::vector<Case> cases = {
      {"text", R"({"text":" hi "})", "hi", {}},
      {" TEXT ", " not json ", "not json", {}},
      {"text", "  ", "", {}},
      {"image", R"({"image_key":" img_1 "})", "", {img}},
      {"image", R"({"image_key":" "})", "", {}},
      {"image", "nope", "", {}},
      {"audio", R"({"file_key":"f1","file_name":" a.opus "})", "", {{.Kind = "file", .FileKey = "f1", .ResourceType = "file", .FileName = "a.opus"}}},
      {"media", R"({"file_key":"f2"})", "", {{.Kind = "file", .FileKey = "f2", .ResourceType = "file"}}},
      {"sticker", R"({"file_key":"f3"})", "", {}},
      {"post", R"({"title":" T ","content":[[{"tag":"text","text":"a "},{"tag":"a","text":"link","href":"x"}],[{"tag":"img","image_key":"img_1"}],[{"tag":"at","user_name":"Bo"},{"tag":7}],"skip"]})",
       "T\na link\n@Bo", {img}},
      {"post", R"({"en_us":{"content":[[{"tag":"text","text":"hello"}]]}})", "hello", {}},
      {"post", R"({"zh_cn":"x","ja_jp":{"title":"J"}})", "J", {}},
  };
  for (const Case& c : cases) {
    const ParsedContent p = ParseMessageContent(c.type, c.content);
    EXPECT_EQ(p.Text, c.text) << c.type << " " << c.content;
    // References are compared in full, so a wrong kind or a stray file name fails too.
    EXPECT_EQ(p.MediaRefs, c.refs) << c.type << " " << c.content;
  }
}

}  // namespace
}  // namespace molvek::channels::feishu
