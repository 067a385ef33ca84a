#include "internal/channels/slack/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molvek::channels::slack {
namespace {

using namespace std::string_literals;

struct MrkdwnCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(MarkdownToMrkdwnTest, Converts) {
  const std::vector<MrkdwnCase> cases = {
      {"empty", "", ""},
      {"heading with closing marks", "## Results ##", "*Results*"},
      {"bold heading wrapped once", "# **Done**", "*Done*"},
      {"seven marks is no heading", "####### x **b**", "####### x *b*"},
      {"mark then word is no heading", "#tag **b**", "#tag *b*"},
      {"indented mark is no heading", " # Title", " # Title"},
      {"heading keeps code span", "### Run `a **b**` now", "*Run `a **b**` now*"},
      {"link", "see [docs](https://x.test/d) now", "see <https://x.test/d|docs> now"},
      {"image empty alt", "![ ](https://x.test/i.png)", "<https://x.test/i.png>"},
      {"image trimmed alt", "![  cat  ](https://x.test/c.png)", "<https://x.test/c.png|cat>"},
      {"bold strike", "**a** __b__ ~~c~~ *d* _e_", "*a* *b* ~c~ *d* _e_"},
      {"code span protects", "`**x**` and **y**", "`**x**` and *y*"},
      {"double backtick span", "``a ` b`` **y**", "``a ` b`` *y*"},
      {"unmatched backtick", "a ` b **c**", "a ` b *c*"},
      {"runs of other length skipped", "`` x ` y `` **z**", "`` x ` y `` *z*"},
      {"fence untouched", "```go\n**a**\n# h\n```\n**b**", "```go\n**a**\n# h\n```\n*b*"},
      {"tilde fence closed by tildes only", "~~~\n```\n**a**\n~~~~\n**b**", "~~~\n```\n**a**\n~~~~\n*b*"},
      {"language line does not close", "```\n```py\n**a**\n```\n**b**", "```\n```py\n**a**\n```\n*b*"},
      {"unclosed fence runs to end", "```\n**a**\n# h", "```\n**a**\n# h"},
      {"crlf and trailing newline", "**a**\r\n# h\r\n", "*a*\n*h*\n"},
      {"lone cr kept", "a\rb", "a\rb"},
      {"blank line kept", "  \n**a**", "  \n*a*"},
      // The text's own placeholder-like bytes stay as they are when no span has that index.
      {"foreign placeholder kept", "\0SLKCODE7\0 `c`"s, "\0SLKCODE7\0 `c`"s},
      {"invalid utf-8 inside markers", "**a\xff" "b** [x\xfe](u)", "*a\xff" "b* <u|x\xfe>"},
      {"utf-8 text", "## Überblick **grün**", "*Überblick *grün**"},
      {"span bytes not searched again", "`\0SLKCODE1\0` `x`"s, "`\0SLKCODE1\0` `x`"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarkdownToMrkdwn(c.in), c.want) << c.name;
  }
}

TEST(NormalizeGroupPolicyTest, Words) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" AllowList ", "allowlist"}, {"open", "open"},       {"DISABLED", "disabled"},
      {"blacklist", "blacklist"},   {"admin_only", "admin_only"}, {"mention", "mention"},
      {"everyone", "mention"},      {"", "mention"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeGroupPolicy(in), want) << in;
}

TEST(AllowChannelTest, Lists) {
  const std::vector<std::string> list = {" C1 ", "C2"};
  struct Case {
    std::string id;
    std::vector<std::string> list;
    bool want;
  };
  const std::vector<Case> cases = {
      {"C1", list, true}, {" C2 ", list, true}, {"c1", list, false},
      {"  ", list, false}, {"C3", list, false}, {"anything", {}, true}, {"", {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowChannel(c.id, c.list), c.want) << "[" << c.id << "]";
}

TEST(AllowGroupMessageTest, Policies) {
  const std::vector<std::string> allowed = {"UA"};
  const std::vector<std::string> blocked = {"UB", "UX"};
  const std::vector<std::string> admins = {" UX ", " UM "};
  struct Case {
    std::string policy;
    std::string sender;
    bool want;
  };
  const std::vector<Case> cases = {
      {"open", "UB", false},       {"open", "U9", true},        {"open", "", true},
      {"", "U9", true},            {"mention", " UB ", false},  {"disabled", "UM", false},
      {"allowlist", "", false},    {"allowlist", "UA", true},   {"allowlist", "U9", false},
      {"allowlist", "UM", true},   {"admin_only", "UM", true},  {"admin_only", "UA", false},
      {"admin_only", "UX", false},  // blocked wins over admin
      {"blacklist", "U9", true},   {"blacklist", "UB", false},  {"blacklist", "", false},
      {" ADMIN_ONLY ", " UM ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowGroupMessage(c.policy, c.sender, allowed, blocked, admins), c.want)
        << c.policy << " / [" << c.sender << "]";
  }
}

}  // namespace
}  // namespace molvek::channels::slack
