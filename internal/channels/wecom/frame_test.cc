/*
 * Checks the frame functions against fixed inputs and exact expected results, with no connection
 * involved. Several tests run a table of cases through one function and print the input when a
 * case fails. Some fixtures are built with DecodeFrame, so a decoding fault also shows up in the
 * tests for response handling.
 */
#include "internal/channels/wecom/frame.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/json_reader.h"
#include "internal/base/utf8.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;

// json::parse throws on malformed text, so a broken fixture fails its test instead of passing as
// an empty body.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// Counts code points, for chunks whose byte length is larger than their limit.
std::size_t Runes(const std::string& s) { return base::RuneCount(s); }

TEST(FrameTest, EncodeKeepsFieldOrderAndSortsBodyKeys) {
  Frame f;
  // The fields are set in reverse, which shows that the output order does not come from the order
  // of assignment. errcode 0 must still appear.
  f.ErrMsg = "ok";
  f.ErrCode = 0;
  f.Body = Obj(R"({"z":1,"markdown":{"content":"<b>&","a":true},"chatid":"c"})");
  f.Headers = FrameHeaders{"r-1"};
  f.Cmd = "aibot_send_msg";
  auto out = EncodeFrame(f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"cmd":"aibot_send_msg","headers":{"req_id":"r-1"},"body":{"chatid":"c","markdown":{"a":true,"content":"<b>&"},"z":1},"errcode":0,"errmsg":"ok"})");

  // The body is present but empty, so no "body" key is expected.
  Frame ping{.Cmd = "ping", .Headers = FrameHeaders{"ping-1"}, .Body = json::object{}};
  EXPECT_EQ(*EncodeFrame(ping), R"({"cmd":"ping","headers":{"req_id":"ping-1"}})");
  EXPECT_EQ(*EncodeFrame(Frame{}), "{}");
}

TEST(FrameTest, DecodeAcceptsTheShapeAndRefusesHostileMessages) {
  // Padding around req_id, an extra header and an extra outer key are accepted. ReqID trims on
  // reading, not on decoding.
  auto f = DecodeFrame(R"({"cmd":"aibot_msg_callback","headers":{"req_id":"  r9 ","x":1},"body":{"a":1},"errcode":40001,"errmsg":"bad","extra":[]})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Cmd, "aibot_msg_callback");
  EXPECT_EQ(f->ReqID(), "r9");
  EXPECT_EQ(f->ErrCodeValue(), 40001);
  EXPECT_EQ(f->ErrMsg, "bad");
  // Null reads as absent, so ErrCode stays unset rather than becoming 0.
  auto nulls = DecodeFrame(R"({"cmd":null,"headers":null,"body":null,"errcode":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->ReqID(), "");
  EXPECT_FALSE(nulls->ErrCode.has_value());

  // Nests arrays 100000 levels deep; the closing brace completes the object that the list below
  // opens with "body".
  std::string deep = std::string(100000, '[') + std::string(100000, ']') + "}";
  // Covers text that is not JSON, outer values that are not objects, known keys of the wrong type,
  // an errcode above INT64_MAX, trailing text, excessive depth and numbers too large for a double.
  const std::string hostile[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"cmd":5})",
      R"({"headers":"r"})",
      R"({"headers":{"req_id":7}})",
      R"({"body":[1]})",
      R"({"errcode":1.5})",
      R"({"errcode":"0"})",
      R"({"errcode":18446744073709551615})",
      R"({"cmd":"ping"} trailing)",
      R"({"body":)" + deep,
      R"({"body":{"n":1e400}})",
      R"({"body":{"n":-1e309}})",
  };
  for (const std::string& h : hostile) EXPECT_FALSE(DecodeFrame(h).has_value()) << h.substr(0, 40);
  // The densest frame: small numbers, which parse to many times their size, are refused within
  // the frame's bound.
  std::string dense = R"({"body":{"n":[0)";
  // Adds 4194304 more zeros at two bytes each, about 8 MiB of valid JSON. The refusal is therefore
  // due to memory, not syntax, and the bound in the message follows from the payload's size.
  for (int i = 0; i < (4 << 20); ++i) dense += ",0";
  dense += "]}}";
  auto refused = DecodeFrame(dense);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "wecom frame: json: document too large to parse: it needs more than " +
                                           std::to_string(base::MessageParseBound(dense.size())) + " bytes of memory");
  // A number that reads as zero stays a number when the body is written again.
  auto zero = DecodeFrame(R"({"body":{"n":0e770,"m":1e-400}})");
  ASSERT_TRUE(zero.has_value() && zero->Body.has_value());
  EXPECT_EQ(base::MarshalJSONValue(boost::json::value(*zero->Body)).value(), R"({"n":0,"m":0})");
}

// The empty want marks success. A blank errmsg brings the number back into the message, and a
// missing errcode passes like 0.
TEST(FrameTest, AssertFrameSuccessAndResponseMessageID) {
  struct Case {
    const char* frame;
    const char* want;  // empty: success
  } cases[] = {
      {R"({})", ""},
      {R"({"errcode":0,"errmsg":"ok"})", ""},
      {R"({"errcode":40058,"errmsg":"  invalid secret \n"})", "subscribe failed: invalid secret"},
      {R"({"errcode":-1,"errmsg":"   "})", "subscribe failed: errcode=-1"},
  };
  for (const Case& c : cases) {
    auto st = assertFrameSuccess(*DecodeFrame(c.frame), "subscribe");
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.frame;
    } else {
      ASSERT_FALSE(st.has_value()) << c.frame;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  // The blank msgid is passed over, and the numeric message_id comes back with its digits whole.
  EXPECT_EQ(extractResponseMessageID(*DecodeFrame(R"({"headers":{"req_id":"r"},"body":{"msgid":" ","message_id":1234567890123}})")),
            "1234567890123");
  EXPECT_EQ(extractResponseMessageID(*DecodeFrame(R"({"headers":{"req_id":" r "},"body":{"msgid":"m1"}})")), "m1");
  // A boolean msgid has no text form, so the trimmed req_id of the headers is used.
  EXPECT_EQ(extractResponseMessageID(*DecodeFrame(R"({"headers":{"req_id":" r "},"body":{"msgid":true}})")), "r");
  EXPECT_EQ(extractResponseMessageID(Frame{}), "");
}

// Strings keep their spaces. 1e21 is beyond 64-bit integers and goes through the double branch,
// which writes 22 digits without an exponent; 2.5 rounds to the even 2.
TEST(FrameTest, AsStringWritesIdsWhole) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("  x ")", "  x "}, {"1234567890123", "1234567890123"}, {"-42", "-42"},
      {"1.2345678901230e12", "1234567890123"}, {"18446744073709551615", "18446744073709551615"},
      {"2.5", "2"}, {"1e21", "1000000000000000000000"}, {"true", ""}, {"null", ""}, {"{}", ""}, {"[1]", ""},
  };
  for (const Case& c : cases) {
    json::value v = json::parse(c.json);
    EXPECT_EQ(asString(&v), c.want) << c.json;
  }
  EXPECT_EQ(asString(nullptr), "");
}

// Runs the same body through both extractors. The cases cover odd case and spaces in msgtype, junk
// between mixed items, blank first-choice keys, a quote, and wrong types that must give nothing.
TEST(FrameTest, ExtractMessageTextAndMedia) {
  struct Case {
    const char* body;
    const char* text;
    std::vector<std::string> media;  // "kind url aes filename"
  } cases[] = {
      {R"({"msgtype":" MIXED ","text":{"content":"ignored"},"mixed":{"msg_item":[
          {"msgtype":"text","text":{"content":" first "}},
          {"msgtype":"image","image":{"url":"https://m/1","aes_key":"K"}},
          "junk", 5,
          {"msgtype":"Text","text":{"content":"second"}}]}})",
       "first\nsecond",
       {"image https://m/1 K "}},
      {R"({"msgtype":"voice","voice":{"content":"spoken"}})", "spoken", {}},
      {R"({"msgtype":"appmsg","appmsg":{"title":"Report","file":{"url":"u","aeskey":" ","aes_key":"k2","filename":"","name":"r.pdf"}}})",
       "Report",
       {"file u k2 r.pdf"}},
      {R"({"msgtype":"text","text":{"content":"hi"},"image":{},"file":{"base64":"QQ=="},
          "quote":{"msgtype":"image","image":{"url":"q"}}})",
       "hi",
       {"image   ", "file   ", "image q  "}},
      {R"({"msgtype":"mixed","mixed":{"msg_item":{"not":"list"}}})", "", {}},
      {R"({"msgtype":5,"text":"not object","image":"no","quote":[]})", "", {}},
      {R"({"msgtype":"voice","text":{"content":"t"},"voice":{"content":12}})", "t\n12", {}},
  };
  for (const Case& c : cases) {
    json::object body = Obj(c.body);
    EXPECT_EQ(ExtractMessageText(body), c.text) << c.body;
    std::vector<std::string> got;
    // Three separators are added even for empty fields, so an empty image block reads as "image"
    // followed by three spaces. That is how the table shows that the entry exists.
    for (const MediaRef& m : CollectMediaRefs(body)) got.push_back(m.Kind + " " + m.URL + " " + m.AESKey + " " + m.Filename);
    EXPECT_EQ(got, c.media) << c.body;
  }
  // Base64Data is not part of the joined string above, so it is checked here, trimmed but not
  // decoded.
  auto refs = CollectMediaRefs(Obj(R"({"file":{"base64":" QUJD "}})"));
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].Base64Data, "QUJD");
}

TEST(FrameTest, ChunkMarkdownCountsCodePoints) {
  EXPECT_TRUE(ChunkMarkdown("", 0).empty());
  EXPECT_TRUE(ChunkMarkdown(" \n\t \r\n", 0).empty());
  // Exactly at the default limit, so there is no cut.
  EXPECT_EQ(ChunkMarkdown(std::string(4000, 'a'), 0), std::vector<std::string>{std::string(4000, 'a')});

  auto c = ChunkMarkdown(std::string(4001, 'a'), 0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].size(), 4000u);
  EXPECT_EQ(c[1], "a");

  // 4000 characters of three bytes each stay one chunk, which a limit in bytes would not allow.
  // The negative limit below also selects the default.
  std::string zh;
  for (int i = 0; i < 4000; ++i) zh += "中";
  EXPECT_EQ(ChunkMarkdown(zh, 0).size(), 1u);
  c = ChunkMarkdown(zh + "文", -5);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(Runes(c[0]), 4000u);
  EXPECT_EQ(c[1], "文");

  // Blank line at 2999-3000 of 5000: the first chunk ends before it.
  std::string para = std::string(2999, 'a') + "\n\n\r\n" + std::string(1997, 'b');
  c = ChunkMarkdown(para, 0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], std::string(2999, 'a'));
  EXPECT_EQ(c[1], std::string(1997, 'b'));

  // Only line feed at 2500.
  std::string line = std::string(2500, 'x') + "\n" + std::string(2499, 'y');
  // No blank line exists, so the second search runs from 3999 down and finds the line feed at
  // 2500. It belongs to neither chunk.
  c = ChunkMarkdown(line, 0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], std::string(2500, 'x'));
  EXPECT_EQ(c[1], std::string(2499, 'y'));

  // 9000 code points in 4000-code-point pieces, nothing lost.
  std::string big;
  for (int i = 0; i < 9000; ++i) big += (i % 3 == 0) ? "é" : "z";
  // Without line breaks the cuts are hard: 4000, 4000 and 1000 code points, which join to the
  // input again.
  c = ChunkMarkdown(big, 0);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0] + c[1] + c[2], big);

  // Tiny limits and line feeds everywhere terminate.
  EXPECT_EQ(ChunkMarkdown("ab\n\ncd", 1), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ChunkMarkdown("a\n\n\n\nb\n\n\nc", 2), (std::vector<std::string>{"a", "b", "c"}));
  // Invalid UTF-8 is carried as replacement characters, never cut inside a sequence.
  c = ChunkMarkdown(std::string(3, 'a') + "\xff\xfe" + "b", 3);
  EXPECT_EQ(c, (std::vector<std::string>{"aaa", "\uFFFD\uFFFDb"}));
}

// One input serves both functions. dm:group:x loses one kind prefix and keeps the other, and the
// upper-case prefix is not recognised by either function.
TEST(FrameTest, ChannelReferences) {
  struct Case {
    const char* in;
    const char* ref;
    const char* chat;
  } cases[] = {
      {"wecom:dm:u1", "wecom:dm:u1", "u1"},     {"  u1 ", "wecom:u1", "u1"},
      {"", "wecom:", ""},                       {"wecom:group: g1 ", "wecom:group: g1", "g1"},
      {"WECOM:dm:u1", "wecom:WECOM:dm:u1", "WECOM:dm:u1"}, {"dm:group:x", "wecom:dm:group:x", "group:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toChannelRef(c.in), c.ref) << c.in;
    EXPECT_EQ(extractChatIDFromRef(c.in), c.chat) << c.in;
  }
  EXPECT_EQ(resolveConversationKey(" c ", " u ", "direct"), "u");
  EXPECT_EQ(resolveConversationKey(" c ", "  ", "direct"), "c");
  EXPECT_EQ(resolveConversationKey(" c ", "u", "group"), "c");
  // The chat type is compared exactly, so "Direct" does not select the sender.
  EXPECT_EQ(resolveConversationKey("c", "u", "Direct"), "c");
}

TEST(FrameTest, ReplyTablesForgetOldestAndPreferMessageIDs) {
  replyTables t;
  for (int i = 0; i < 1000; ++i) t.replyReqIDs.Set("m" + std::to_string(i), "r" + std::to_string(i));
  t.replyReqIDs.Set("m0", "again");  // keeps its age
  EXPECT_EQ(t.replyReqIDs.Get("m0"), "again");
  // The 1001st key evicts m0 despite its recent overwrite, and m1 is then the oldest.
  t.replyReqIDs.Set("m1000", "r1000");
  EXPECT_EQ(t.replyReqIDs.Size(), 1000u);
  EXPECT_EQ(t.replyReqIDs.Get("m0"), "");
  EXPECT_EQ(t.replyReqIDs.Get("m1"), "r1");
  EXPECT_EQ(t.replyReqIDs.Get("m1000"), "r1000");

  t.lastChatReqIDs.Set("c", "latest");
  // The table is full, so this entry pushes out m1; m5 stays for the lookups below. The value
  // "quoted" must not be returned by a lookup.
  t.replyReqIDs.Set("quote:m5", "quoted");
  EXPECT_EQ(t.lookupReplyReqID(" m5 ", "c"), "r5");
  EXPECT_EQ(t.lookupReplyReqID("quote:m5", " c "), "latest");
  EXPECT_EQ(t.lookupReplyReqID("unknown", "c"), "latest");
  EXPECT_EQ(t.lookupReplyReqID("unknown", "other"), "");
  EXPECT_EQ(t.lookupReplyReqID("", ""), "");
  t.Clear();
  EXPECT_EQ(t.lookupReplyReqID("m5", "c"), "");
}

TEST(FrameTest, RandomIDIsLowerHex) {
  // 6 and 8 bytes give 12 and 16 digits. The length check holds for the random source, as the
  // clock fallback does not follow n.
  for (std::size_t n : {6u, 8u}) {
    std::string id = randomID(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace molvek::channels::wecom
