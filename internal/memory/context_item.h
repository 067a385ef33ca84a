// The strict view of personal-memory items that context assembly reads, their version
// digests, and the text operations the context code shares. Lengths count UTF-16 code units
// and white space is the script set, because stored versions and limits were fixed by the
// earlier script implementation and must keep matching byte for byte.
//
//   auto item = caParseItem(*jsParse(R"({"id":"a","kind":"state",...})"));
//   item->version();              // 64 hex digits over the 12-key version object
//   caSearchTerms("Ｄark mode")    // {"Dark", "mode"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/js.h"

namespace molvek::memory {

inline constexpr const char* caItemKinds[] = {"profile", "preference", "constraint", "state", "reference"};
inline constexpr const char* caProvenanceKinds[] = {"owner_user", "assistant", "external_content",
                                                    "authoritative_source"};

struct caProvenance {
  std::string source;
  std::vector<std::string> taskIDs;
  std::vector<std::string> conversationRefs;
};

// An immutable parsed memory item.
struct caItem {
  std::string id;
  std::string lineageID;
  std::string semanticKey;
  std::string kind;
  std::string value;
  std::string statement;
  std::vector<std::string> projectKeys;
  double confidence = 0;
  double observedAt = 0;
  double updatedAt = 0;
  std::optional<double> staleAfter;
  std::optional<caProvenance> provenance;

  // The ordered object whose digest is the version: always the same twelve keys.
  jsObj versionObject() const;
  // caDigest of versionObject().
  std::string version() const;
  // Lines of the statement after CR LF and CR became LF; at least 1.
  std::size_t lineCount() const;
  // Whether the lower-cased fold of some term occurs in the folded "semantic key\nstatement".
  bool matches(const std::vector<std::string>& terms) const;
  // "personal-memory:item:" and the id.
  std::string objectID() const;
};

// The item, or nothing when any rule fails (never a partial item).
std::optional<caItem> caParseItem(const jsValue& v);

struct caStringList {
  std::vector<std::string> out;
  bool has = false;
  bool ok = false;
};
// A list of strings (untrimmed, in order); with requireNonBlank a blank element fails.
caStringList caStringArray(const jsValue* v, bool present, bool requireNonBlank);

jsArray caStringsJS(const std::vector<std::string>& list);
// SHA-256 of the compact ordered JSON text, 64 lower-case hexadecimal digits.
std::string caDigest(const jsValue& v);
// A stably sorted copy in UTF-16 code-unit order.
std::vector<std::string> caSortedJS(std::vector<std::string> list);
// Semantic key by localeCmp, then id, then lineage id.
long caCompareItems(const caItem& a, const caItem& b);

bool caIsJSSpace(char32_t c);
std::string caTrim(std::string_view s);
bool caBlank(std::string_view s);

// Lone surrogates become U+FFFD; the result is UTF-8.
std::string caFromUTF16(const std::vector<std::uint16_t>& units);
// The string as UTF-16, each invalid byte one U+FFFD unit.
std::vector<std::uint16_t> caToUTF16(std::string_view s);
// At most max UTF-16 units; unchanged when it fits, a split pair at the end becomes U+FFFD.
std::string caPrefix16(std::string_view s, std::size_t max);
// Letters, digits and -_.!~*'() kept; every other byte as %XX.
std::string caEncodeURIComponent(std::string_view s);
// The number a script's Number() gives for a decoded tool argument (NaN when none).
double caNumberOf(const jsValue& v);
// The compatibility fold search uses (a fixed table of spaces, ligatures and full-width forms).
std::string caNFKC(std::string_view s);
// caNFKC, then the simple lower-case mapping of each character.
std::string caNFKCLower(std::string_view s);
// At most 8 distinct terms from the first 8 white-space separated fields of the folded query.
std::vector<std::string> caSearchTerms(std::string_view query);

}  // namespace molvek::memory
