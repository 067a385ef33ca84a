// Conversation search: a user's query as the tokens looked up in stored conversations and the
// weighted keywords that score what is found. Mixed Latin and Chinese queries: words give their
// lower-cased and compact forms; runs of CJK ideographs, which carry no spaces, are cut into
// two- and three-character pieces, leaving out common filler characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"

namespace molvek::tools {

struct ConversationSearchKeyword {
  std::string Text;
  int Weight = 0;
};

struct ConversationSearchResult {
  std::string Query;                // trimmed
  std::vector<std::string> Tokens;  // no two equal, in order of first appearance
  std::vector<ConversationSearchKeyword> Keywords;
};

// Never fails: any text, invalid UTF-8 included, gives a result.
ConversationSearchResult TokenizeConversationSearch(std::string_view query);
std::vector<std::string> TokenizeConversationSearchQuery(std::string_view query);

bool conversationIsCJKChar(char32_t r);
bool conversationContainsCJK(std::string_view text);
// Some character is a Unicode letter or number.
bool hasConversationSearchableChar(std::string_view text);
// The letters and numbers of the text, lower-cased.
std::string conversationCompactToken(std::string_view text);
// Maximal runs of ASCII letters, digits, '-', '_' and '.' that hold a letter or digit.
std::vector<std::string> conversationASCIIRuns(std::string_view text);
// Runs of CJK characters, broken (and the breaker dropped) at fillers and other characters.
std::vector<std::u32string> conversationCJKRuns(std::string_view text);
// Pieces of two characters from the left, the last taking three when exactly three remain; a
// run of one to three characters is one piece.
std::vector<std::string> conversationTileCJKRun(const std::u32string& run);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ConversationSearchKeyword> {
  using T = molvek::tools::ConversationSearchKeyword;
  static constexpr std::string_view kName = "ConversationSearchKeyword";
  static constexpr auto kFields = std::make_tuple(JsonField("text", &T::Text), JsonField("weight", &T::Weight));
};
