/*
 * Runs the search tokenizer over a table of queries and compares the tokens in order and the
 * keywords as JSON, which pins text, weight and order at once. In the expected values a
 * lower-cased word and a tiled piece weigh 3, while compact forms and other two-character pieces
 * weigh 2. A second test calls the tiling and the CJK check directly.
 */
#include "internal/tools/collab/conversation_search.h"

#include <gtest/gtest.h>

#include "internal/base/json_record.h"

namespace molvek::tools {
namespace {

struct Case {
  std::string query;
  std::vector<std::string> tokens;
  std::string keywords;  // as JSON
};

TEST(ConversationSearchTest, TokensAndKeywords) {
  // Once the fillers are dropped, the seven characters 数据库设计文档 tile as 2+2+3; 据库 straddles two
  // tiles, so it is a keyword but no token. Latin words come before CJK pieces, whatever their
  // place in the query. The literal with the invalid byte is split because the b after it would be
  // read as part of the hex escape.
  const std::vector<Case> cases = {
      {"", {}, "[]"},
      {"  \t ", {}, "[]"},
      {"Hello, World!",
       {"hello,", "hello", "world!", "world"},
       R"([{"text":"hello,","weight":3},{"text":"hello","weight":2},{"text":"world!","weight":3},)"
       R"({"text":"world","weight":2}])"},
      {"Wi-Fi", {"wi-fi", "wifi"}, R"([{"text":"wi-fi","weight":3},{"text":"wifi","weight":2}])"},
      {"--- ...", {"---", "..."}, "[]"},
      {"帮我找数据库设计文档",
       {"数据", "库设", "计文档"},
       R"([{"text":"数据","weight":3},{"text":"库设","weight":3},{"text":"计文档","weight":3},)"
       R"({"text":"据库","weight":2},{"text":"设计","weight":2},{"text":"计文","weight":2},{"text":"文档","weight":2}])"},
      {"机器学习",
       {"机器", "学习"},
       R"([{"text":"机器","weight":3},{"text":"学习","weight":3},{"text":"器学","weight":2}])"},
      {"订单API-v2接口",
       {"api-v2", "apiv2", "订单", "接口"},
       R"([{"text":"api-v2","weight":3},{"text":"apiv2","weight":2},{"text":"订单","weight":3},)"
       R"({"text":"接口","weight":3}])"},
      {"v2.0 的发布说明",
       {"v2.0", "v20", "发布", "说明"},
       R"([{"text":"v2.0","weight":3},{"text":"v20","weight":2},{"text":"发布","weight":3},)"
       R"({"text":"说明","weight":3},{"text":"布说","weight":2}])"},
      {"我的", {}, "[]"},
      {"数据库", {"数据库"}, R"([{"text":"数据库","weight":3}])"},
      {"ÉCOLE", {"école"}, R"([{"text":"école","weight":3}])"},
      {"a\xff"
       "b",
       {"a\xef\xbf\xbd"
        "b",
        "ab"},
       R"([{"text":"a�b","weight":3},{"text":"ab","weight":2}])"},
  };
  for (const Case& c : cases) {
    const ConversationSearchResult r = TokenizeConversationSearch(c.query);
    EXPECT_EQ(r.Tokens, c.tokens) << c.query;
    EXPECT_EQ(*base::ToJSON(r.Keywords), c.keywords) << c.query;
    EXPECT_EQ(TokenizeConversationSearchQuery(c.query), c.tokens) << c.query;
  }
  EXPECT_EQ(TokenizeConversationSearch("  Wi-Fi \n").Query, "Wi-Fi");
}

TEST(ConversationSearchTest, TilingOfCJKRuns) {
  const std::u32string run = U"一二三四五六七";
  const std::vector<std::vector<std::string>> want = {
      {}, {"一"}, {"一二"}, {"一二三"}, {"一二", "三四"}, {"一二", "三四五"}, {"一二", "三四", "五六"},
      {"一二", "三四", "五六七"}};
  // want[n] is the tiling of the first n characters, so the position in the list must match the
  // length; want[0] stands for the empty run.
  for (std::size_t n = 0; n <= run.size(); ++n) EXPECT_EQ(conversationTileCJKRun(run.substr(0, n)), want[n]) << n;
  EXPECT_TRUE(conversationIsCJKChar(0x20000));
  EXPECT_FALSE(conversationIsCJKChar(0x3042));  // kana
  EXPECT_FALSE(conversationIsCJKChar(0xAC00));  // hangul
  EXPECT_FALSE(conversationIsCJKChar(0xFF21));  // full-width A
}

}  // namespace
}  // namespace molvek::tools
