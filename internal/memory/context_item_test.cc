/*
 * Pins down how a JSON item is parsed, versioned, ordered and searched, and what the text helpers
 * return for edge input. The parsing cases append JSON members to a shared base text, pass it
 * through jsParse and caParseItem, and check acceptance or the stored fields. The version cases
 * compare the ordered JSON text and its digest with literals, then check which differences in the
 * input change the digest. The helper cases compare fixed inputs with fixed outputs. No mutable
 * state is shared, so the tests can run in any order.
 */
#include "internal/memory/context_item.h"

#include <gtest/gtest.h>

#include <cmath>

namespace molvek::memory {
namespace {

// Holds no braces and no kind, so each row must begin its extra members with a comma and supply a
// kind to be accepted.
constexpr std::string_view kBase =
    R"("id":"i1","lineage_id":"l1","semantic_key":"k","value":"v","statement":"s","confidence":0.5,)"
    R"("observed_at_ms":1,"updated_at_ms":2)";

// Text that is not JSON at all fails the expectation here; otherwise a typing slip in a row would
// pass for a rejected item.
std::optional<caItem> parse(std::string_view extra) {
  std::string text = "{" + std::string(kBase) + std::string(extra) + "}";
  auto v = jsParse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? caParseItem(*v) : std::nullopt;
}

TEST(ContextItem, ParseRules) {
  struct Row {
    std::string_view extra;
    bool ok;
  };
  // An absent applicability, stale time or provenance is accepted, but a present one has to be
  // well formed. Null is allowed for the stale time and refused for provenance. A blank project
  // key rejects the item, while an empty task id does not.
  const Row rows[] = {
      {R"(,"kind":"state")", true},
      {R"(,"kind":"fact")", false},
      {R"(,"kind":null)", false},
      {"", false},
      {R"(,"kind":"state","stale_after_ms":null)", true},
      {R"(,"kind":"state","stale_after_ms":"5")", false},
      {R"(,"kind":"state","confidence":"0.5")", false},  // the first member counts; see below
      {R"(,"kind":"state","applicability":"x")", true},
      {R"(,"kind":"state","applicability":{"project_keys":[" "]})", false},
      {R"(,"kind":"state","applicability":{"project_keys":null})", false},
      {R"(,"kind":"state","applicability":{})", true},
      {R"(,"kind":"state","provenance":{"source":"assistant","task_ids":[""]})", true},
      {R"(,"kind":"state","provenance":{"source":"robot"})", false},
      {R"(,"kind":"state","provenance":null)", false},
      {R"(,"kind":"state","provenance":{"source":"owner_user","conversation_refs":"c"})", false},
  };
  for (const Row& r : rows) EXPECT_EQ(parse(r.extra).has_value(), r.ok) << r.extra;

  // A repeated key takes the last value in the first place, so a string confidence rejects.
  auto missing = jsParse(R"({"id":"i","lineage_id":"l","semantic_key":"k","value":"v","statement":"s",)"
                         R"("kind":"state","confidence":"1","observed_at_ms":1,"updated_at_ms":2})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(caParseItem(*missing));
  EXPECT_FALSE(caParseItem(jsValue(jsArray{})));

  auto full = parse(R"(,"kind":"preference","stale_after_ms":9,"applicability":{"project_keys":["b","a","b"]},)"
                    R"("provenance":{"source":"assistant","task_ids":["t"]})");
  ASSERT_TRUE(full);
  // Parsing keeps project keys as given, order and duplicates included; the sorting that the
  // digest depends on happens later.
  EXPECT_EQ(full->projectKeys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(full->staleAfter, 9);
  ASSERT_TRUE(full->provenance);
  EXPECT_EQ(full->provenance->taskIDs, std::vector<std::string>{"t"});
  // Provenance without conversation_refs still parses, leaving that list empty.
  EXPECT_TRUE(full->provenance->conversationRefs.empty());
}

TEST(ContextItem, VersionTextIsGolden) {
  // The unknown key must leave no trace in the version text, while the absent fields must appear
  // as an empty key list and as nulls.
  auto item = parse(R"(,"kind":"state","extra":true)");
  ASSERT_TRUE(item);
  const std::string text = jsText(item->versionObject());
  // The digest covers this text byte for byte, so a moved key, an added space or another number
  // format would change the version of an unchanged item.
  EXPECT_EQ(text,
            R"({"id":"i1","lineage_id":"l1","semantic_key":"k","kind":"state","value":"v","statement":"s",)"
            R"("applicability":{"project_keys":[]},"confidence":0.5,"observed_at_ms":1,"updated_at_ms":2,)"
            R"("stale_after_ms":null,"provenance":null})");
  EXPECT_EQ(item->version(), sha256Hex(text));
  // The literal digest also catches a change inside sha256Hex, which the comparison above would
  // miss because both of its sides would move together.
  EXPECT_EQ(item->version(), "d0192fd17da63643150ce54a05580ac8926ff2df1830f9a15b21336afff0d23e");
}

TEST(ContextItem, VersionFollowsTheDigestRules) {
  auto versionOf = [](std::string_view text) {
    auto v = jsParse(text);
    EXPECT_TRUE(v) << text;
    auto item = caParseItem(*v);
    EXPECT_TRUE(item) << text;
    return item ? item->version() : std::string();
  };
  // Has no braces and no outer commas, so a row can put these members before or after its own; the
  // first row puts them last to change the key order.
  const std::string head = R"("kind":"state","id":"i","lineage_id":"l","semantic_key":"k","value":"v",)"
                           R"("statement":"s","confidence":1,"observed_at_ms":1,"updated_at_ms":2)";
  const std::string base = versionOf("{" + head +
                                     R"(,"applicability":{"project_keys":["a","b"]},)"
                                     R"("provenance":{"source":"assistant","task_ids":["t1","t2"],"conversation_refs":["c1","c2"]}})");
  struct Row {
    std::string text;
    bool same;
  };
  // Project keys are sorted before hashing, so b,a equals a,b, but they are not made unique: a,b,a
  // gives another version. Task ids and conversation refs keep their order, so swapping two of
  // them counts as a change. A stale time of 0 is a value and differs from null.
  const Row rows[] = {
      // Key order, unknown keys and a null stale time against a missing one.
      {R"({"provenance":{"conversation_refs":["c1","c2"],"task_ids":["t1","t2"],"source":"assistant"},"zz":1,)"
       R"("stale_after_ms":null,"applicability":{"project_keys":["b","a"]},)" +
           head + "}",
       true},
      {"{" + head + R"(,"applicability":{"project_keys":["a","b"]},)"
                    R"("provenance":{"source":"assistant","task_ids":["t2","t1"],"conversation_refs":["c1","c2"]}})",
       false},
      {"{" + head + R"(,"applicability":{"project_keys":["a","b"]},)"
                    R"("provenance":{"source":"assistant","task_ids":["t1","t2"],"conversation_refs":["c2","c1"]}})",
       false},
      {"{" + head + R"(,"stale_after_ms":0,"applicability":{"project_keys":["a","b"]},)"
                    R"("provenance":{"source":"assistant","task_ids":["t1","t2"],"conversation_refs":["c1","c2"]}})",
       false},
      {"{" + head + R"(,"applicability":{"project_keys":["a","b","a"]},)"
                    R"("provenance":{"source":"assistant","task_ids":["t1","t2"],"conversation_refs":["c1","c2"]}})",
       false},
  };
  for (const Row& r : rows) EXPECT_EQ(versionOf(r.text) == base, r.same) << r.text;
}

TEST(ContextItem, LinesOrderAndMatching) {
  caItem item{.semanticKey = "Editor Theme", .statement = "a\r\nb\rc\n"};
  // After conversion the statement is a, b, c and an empty last line, because the closing line
  // break opens a fourth one. CR LF has to be converted as a pair, or it would count twice.
  EXPECT_EQ(item.lineCount(), 4u);
  EXPECT_EQ(caItem{}.lineCount(), 1u);
  // One matching term is enough. The full-width capitals fold to theme, which occurs in the folded
  // key editor theme.
  EXPECT_TRUE(item.matches({"zzz", "ＴＨＥＭＥ"}));
  EXPECT_TRUE(item.matches({"b\rc"}));
  // No terms means no match, so an empty search does not select every item.
  EXPECT_FALSE(item.matches({}));
  // A term has to occur as one unbroken run; its words are not looked up separately.
  EXPECT_FALSE(item.matches({"Theme Editor"}));
  EXPECT_EQ(item.objectID(), "personal-memory:item:");

  caItem a{.id = "2", .semanticKey = "apple"};
  caItem b{.id = "1", .semanticKey = "Banana"};
  caItem c{.id = "1", .semanticKey = "apple"};
  // Locale order puts apple before Banana, although the code unit of B (0x42) is below that of a
  // (0x61).
  EXPECT_LT(caCompareItems(a, b), 0);
  // With equal semantic keys the id decides, and 2 sorts after 1.
  EXPECT_GT(caCompareItems(a, c), 0);
  EXPECT_EQ(caCompareItems(a, a), 0);
  // Plain code-unit order, unlike caCompareItems: 0x42, 0x61, 0x62.
  EXPECT_EQ(caSortedJS({"b", "a", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  // Comparing the UTF-8 bytes would give the opposite order, since 0xEF is below 0xF0. In UTF-16
  // the emoji starts with 0xD83D, which is below 0xFF41.
  EXPECT_EQ(caSortedJS({"\xEF\xBD\x81", "\xF0\x9F\x98\x80"}),
            (std::vector<std::string>{"\xF0\x9F\x98\x80", "\xEF\xBD\x81"}));  // surrogates sort below U+FF41
}

TEST(ContextItem, UTF16Helpers) {
  const std::string three = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82";
  // Each emoji takes two units, so a limit of 3 keeps the first and cuts the second in half; the
  // lone half becomes U+FFFD.
  EXPECT_EQ(caPrefix16(three, 3), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(caPrefix16(three, 6), three);
  // The literal is split because a b straight after \xFF would be read as another hexadecimal
  // digit.
  EXPECT_EQ(caPrefix16("a\xFF" "b", 3), "a\xFF" "b");  // fits: returned byte for byte
  // Four units against a limit of 3 forces the trip through UTF-16, where the invalid byte turns
  // into U+FFFD.
  EXPECT_EQ(caPrefix16("a\xFF" "bc", 3), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(caPrefix16("abc", 0), "");
  // The first two units form a pair; the low half after them and the high half at the end have no
  // partner, so each becomes its own U+FFFD.
  EXPECT_EQ(caFromUTF16({0xD83D, 0xDE00, 0xDC00, 0x41, 0xD800}), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A\xEF\xBF\xBD");
  EXPECT_EQ(caToUTF16("\xF0\x9F\x98\x80" "A"), (std::vector<std::uint16_t>{0xD83D, 0xDE00, 0x41}));

  EXPECT_EQ(caEncodeURIComponent("aZ09-_.!~*'()"), "aZ09-_.!~*'()");
  // A space becomes %20, not a plus sign, and a two-byte character is escaped one byte at a time.
  EXPECT_EQ(caEncodeURIComponent(" /:\xC3\xA9"), "%20%2F%3A%C3%A9");
  EXPECT_EQ(caEncodeURIComponent("personal-memory:item:x"), "personal-memory%3Aitem%3Ax");

  for (char32_t c : {U'\t', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029',
                     U'\u202F', U'\u205F', U'\u3000', U'\uFEFF'}) {
    EXPECT_TRUE(caIsJSSpace(c)) << static_cast<unsigned>(c);
  }
  // Near misses: U+0085 is white space in Unicode but not in the script set, and the zero-width
  // U+200B is in neither.
  for (char32_t c : {U'a', U'\u200B', U'\u0085', U'\u180E'}) EXPECT_FALSE(caIsJSSpace(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(caTrim("\xE3\x80\x80 x y\xEF\xBB\xBF"), "x y");
  EXPECT_TRUE(caBlank("\xC2\xA0\n"));
}

TEST(ContextItem, NumberOf) {
  struct Row {
    std::string_view json;
    double want;  // NaN when the coercion fails
  };
  const double nan = std::nan("");
  // A list counts as the number of its single element, at any depth shown here, and as 0 when
  // empty. Blank text is 0. Overflow gives NaN, while underflow gives 0. Hexadecimal text with a
  // binary exponent is read, 0x1p-2 being 1 times 2 to the power -2, or 0.25, but plain 0x10 is
  // refused.
  const Row rows[] = {
      {"null", 0},          {"true", 1},         {"false", 0},         {"3.5", 3.5},
      {"[]", 0},            {"[5]", 5},          {"[[\"7\"]]", 7},     {"[1,2]", nan},
      {R"(" 12 ")", 12},    {R"("")", 0},        {R"(" \t")", 0},      {R"("1e400")", nan},
      {R"("-1e400")", nan}, {R"("1e-400")", 0},  {R"("0x1p-2")", 0.25}, {R"("0x10")", nan},
      {R"("+.5")", 0.5},    {R"("5.")", 5},      {R"("Infinity")", HUGE_VAL}, {R"("-inf")", -HUGE_VAL},
      {R"("nan")", nan},    {R"("12px")", nan},  {R"("1_0")", nan},   {R"("--1")", nan},
      {R"("+")", nan},      {R"("e5")", nan},    {"{}", nan},
  };
  for (const Row& r : rows) {
    auto v = jsParse(r.json);
    ASSERT_TRUE(v) << r.json;
    const double got = caNumberOf(*v);
    // NaN compares unequal even to itself, so these rows need their own check.
    if (std::isnan(r.want)) {
      EXPECT_TRUE(std::isnan(got)) << r.json << " gave " << got;
    } else {
      EXPECT_EQ(got, r.want) << r.json;
    }
  }
}

TEST(ContextItem, FoldAndSearchTerms) {
  EXPECT_EQ(caNFKC("\xC2\xA0\xE2\x80\x82\xE2\x80\x83\xE2\x80\x89\xE3\x80\x80"), "     ");
  // U+FF5E is the last full-width form folded; U+FF5F stays as it is. Full NFKC would change it,
  // so a library normaliser cannot replace the table without changing results.
  EXPECT_EQ(caNFKC("\xE2\x85\xA0\xEF\xAC\x81\xEF\xAC\x82\xEF\xBC\x81\xEF\xBD\x9E\xEF\xBD\x9F"),
            "Ififl!~\xEF\xBD\x9F");
  EXPECT_EQ(caNFKC("\xE2\x80\x84\xFF"), "\xE2\x80\x84\xEF\xBF\xBD");  // U+2004 is not in the table
  EXPECT_EQ(caNFKCLower("\xEF\xBC\xA1\xC3\x89\xCE\xA3"), "a\xC3\xA9\xCF\x83");

  // Folding comes before duplicates are dropped, but case is kept, so Ab and ab remain two terms.
  // The double space yields no empty term.
  EXPECT_EQ(caSearchTerms("\xEF\xBC\xA1\xEF\xBD\x82 ab  ab x"), (std::vector<std::string>{"Ab", "ab", "x"}));
  EXPECT_EQ(caSearchTerms("1 2 3 4 5 6 7 8 9"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  // The limit counts fields before duplicates are dropped: the eight a fields use it up and b is
  // not reached.
  EXPECT_EQ(caSearchTerms("a a a a a a a a b"), std::vector<std::string>{"a"});
  // U+2028 splits the query although the fold does not turn it into a space.
  EXPECT_EQ(caSearchTerms("\xE3\x80\x80x\xE2\x80\xA8y\xC2\xA0"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(caSearchTerms(" \t ").empty());
}

}  // namespace
}  // namespace molvek::memory
