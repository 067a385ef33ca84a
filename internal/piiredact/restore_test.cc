/*
 * Exercises streamed placeholder restoration and JSON string mapping against real redactors. The
 * streaming tests first redact text so that the redactor has issued placeholders, then build a
 * restorer, because the restorer takes its placeholder list at construction and would not know
 * ones issued later. Deltas go through push, and the tests look at what comes out at once, what
 * pending still holds, and what flush releases. The mapping tests compare whole output strings,
 * since byte-for-byte return of unchanged input is part of the contract.
 */
#include "internal/piiredact/restore.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace molvek::piiredact {
namespace {

// A redactor that issued [email_1] for a@b.io, [email_12] ... as the test needs.
Redactor Issued(const std::vector<std::string>& emails) {
  Redactor r = New(ModePseudonymize);
  // The redacted text is dropped; the call matters for the address it records in r. Numbers follow
  // the order of first sight, so emails[0] becomes [email_1].
  for (const std::string& e : emails) r.RedactText(e);
  return r;
}

TEST(TextRestorerTest, HoldsBackASplitPlaceholder) {
  Redactor r = Issued({"a@b.io"});
  textRestorer tr = newTextRestorer(r);
  EXPECT_EQ(tr.push("Write to [em"), "Write to ");
  EXPECT_EQ(tr.push("ail_1] now"), "a@b.io now");
  EXPECT_EQ(tr.flush(), "");
}

TEST(TextRestorerTest, PassesWhatCanNoLongerBecomeAPlaceholder) {
  Redactor r = Issued({"a@b.io"});
  textRestorer tr = newTextRestorer(r);
  EXPECT_EQ(tr.push("see [b]"), "see [b]");
  // No issued placeholder begins with "[0", so the open bracket does not delay the text.
  EXPECT_EQ(tr.push("array[0"), "array[0");
  // Only the last "[" counts: the earlier tail is passed as it stands.
  EXPECT_EQ(tr.push("[ema [em"), "[ema ");
  EXPECT_EQ(tr.pending(), "[em");
  EXPECT_EQ(tr.flush(), "[em");
}

TEST(TextRestorerTest, WaitsWhileALongerPlaceholderMayFollow) {
  std::vector<std::string> emails;
  // Twelve addresses are needed to get both [email_1] and [email_12], which share the prefix
  // "[email_1".
  for (int i = 1; i <= 12; ++i) emails.push_back("u" + std::to_string(i) + "@x.io");
  Redactor r = Issued(emails);
  textRestorer tr = newTextRestorer(r);
  EXPECT_EQ(tr.push("to [email_1"), "to ");
  EXPECT_EQ(tr.push("2]!"), "u12@x.io!");
  // The same held prefix as above, now closed by "]" instead of "2", so it must resolve to the
  // first address and not the twelfth.
  EXPECT_EQ(tr.push("[email_1"), "");
  EXPECT_EQ(tr.push("]"), "u1@x.io");
}

TEST(TextRestorerTest, FlushDeliversAnUnfinishedTail) {
  Redactor r = Issued({"a@b.io"});
  textRestorer tr = newTextRestorer(r);
  EXPECT_EQ(tr.push("x [ema"), "x ");
  EXPECT_EQ(tr.flush(), "[ema");
  EXPECT_EQ(tr.flush(), "");
}

// Every split of a reply into two deltas, at every byte, and into single bytes: the joined
// output is the restored reply, and nothing of a placeholder leaks before it is complete.
TEST(TextRestorerTest, RestoresAcrossEverySplitPoint) {
  Redactor r = New(ModePseudonymize);
  // Numbering runs per kind: the phone between the two addresses gets [phone_1] and the second
  // address still gets [email_2]. The literal "[x]" must survive as it stands.
  const std::string redacted = r.RedactText("mail a@b.io or 13812345678 [x] c@d.io.");
  ASSERT_EQ(redacted, "mail [email_1] or [phone_1] [x] [email_2].");
  const std::string want = "mail a@b.io or 13812345678 [x] c@d.io.";
  for (std::size_t cut = 0; cut <= redacted.size(); ++cut) {
    textRestorer tr = newTextRestorer(r);
    std::string got = tr.push(redacted.substr(0, cut));
    EXPECT_EQ(got.find("[email_"), std::string::npos) << cut;
    EXPECT_EQ(got.find("[phone_"), std::string::npos) << cut;
    // Both [email_1] and [phone_1] are 9 bytes, so at most 8 bytes may wait: one more would be a
    // complete placeholder.
    EXPECT_LT(tr.pending().size(), std::string("[email_1]").size()) << cut;
    got += tr.push(redacted.substr(cut));
    got += tr.flush();
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  textRestorer tr = newTextRestorer(r);
  std::string got;
  // One-byte deltas make the held tail grow over many pushes, which the two-part splits above
  // cannot show.
  for (char c : redacted) got += tr.push(std::string(1, c));
  got += tr.flush();
  EXPECT_EQ(got, want);
}

TEST(MapJSONStringsTest, UnchangedInputKeepsItsBytes) {
  const auto upper_a = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = c == 'a' ? 'A' : c;
    return out;
  };
  struct Case {
    std::string raw, want;
  };
  // In the first case no value contains an "a", so even the outer spaces and 1.50 come back
  // untouched. Once a value changes, the output is compact and sorted, a repeated key keeps its
  // last value, and text after the first JSON value is dropped. Truncated input is returned as it
  // came.
  const std::vector<Case> cases = {
      {R"( {"b": 1.50, "z": "xyz"} )", R"( {"b": 1.50, "z": "xyz"} )"},
      {R"({"b": "call a", "a": [1.50, "a", true, null, {"a": "k"}]})",
       R"({"a":[1.50,"A",true,null,{"a":"k"}],"b":"cAll A"})"},
      {R"("a")", R"("A")"},
      {R"({"a": "x", "a": "a"})", R"({"a":"A"})"},
      {"", ""},
      {"  ", "  "},
      {R"({"a": "a")", R"({"a": "a")"},
      {R"({"k": "a"} trailing)", R"({"k":"A"})"},
      {R"({"a":"<a>\u2028"})", "{\"a\":\"<A>\\u2028\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(mapJSONStrings(c.raw, upper_a), c.want) << c.raw;
}

TEST(MapJSONStringsTest, RedactsStringValuesNotKeys) {
  Redactor r = New(ModePseudonymize);
  // The key 13912345678 looks like a phone number but must stay readable; only the value under "b"
  // is replaced. The changed output is sorted, so the digit key comes first.
  const std::string out = mapJSONStrings(R"({"b": "call 13812345678", "a": 1, "13912345678": "x"})",
                                         [&](std::string_view s) { return r.RedactText(s); });
  EXPECT_EQ(out, R"({"13912345678":"x","a":1,"b":"call [phone_1]"})");
}

// Deep values are mapped in one pass (no recursion), keeping their member order.
TEST(MapJSONStringsTest, DeepValuesAreMappedToo) {
  // 9999 arrays around one object. Here "b" stays before "a", unlike the sorted output of the
  // shallow cases.
  const std::string deep = std::string(9999, '[') + R"({"b":"a@b.io","a":1})" + std::string(9999, ']');
  Redactor r = New(ModePseudonymize);
  std::string out;
  std::thread t([&] { out = mapJSONStrings(deep, [&](std::string_view s) { return r.RedactText(s); }); });
  // The join must come before out is read, since the thread writes it by reference.
  t.join();
  EXPECT_EQ(out, std::string(9999, '[') + R"({"b":"[email_1]","a":1})" + std::string(9999, ']'));
  EXPECT_EQ(mapJSONStrings(deep, [](std::string_view s) { return std::string(s); }), deep);
}

}  // namespace
}  // namespace molvek::piiredact
