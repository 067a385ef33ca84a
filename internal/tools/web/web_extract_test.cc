/*
 * Pins down how a fetched body becomes text, in two stages: decodeWebBody turns bytes into UTF-8
 * by mark, header or meta label, and extractWebDocument builds on a body and its type to give
 * text, title, method, coverage and warnings. The tests are mostly tables in which a row holds the
 * input and the exact output, and a want with a leading '!' holds an error code instead. Larger
 * generated pages then check the text limit, deep nesting and link expansion. The tests share no
 * state, so they may run in any order.
 */
#include "internal/tools/web/web_extract.h"

#include <gtest/gtest.h>

#include <string>

namespace molvek::tools {
namespace {

// Counts copies, not bytes or characters: 600 copies of a two-byte character give 1200 bytes, and
// zero copies give an empty string.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WebDecodeTest, CharsetsFromMarkHeaderAndMeta) {
  // The last byte shows which charset was applied: E9 is é in windows-1252, but in UTF-8 it opens
  // a sequence that the body never completes. Read by its label the body yields C3 A9; read as
  // UTF-8 it fails.
  const std::string meta1252 = "<meta charset=windows-1252><p>caf\xE9";
  struct Case {
    std::string name, body, type;
    std::string want;  // "!" and a code for a failure
  };
  // Bodies with NUL bytes carry an explicit length, since a bare literal would end at the first
  // NUL. Literals are split after some escapes because a hex escape swallows following hex digits,
  // such as the c, a and f of "caf". In the utf-16le row the units D83C and DF0A form one pair:
  // 0x10000 + (0x3C << 10) + 0x30A = U+1F30A, in UTF-8 F0 9F 8C 8A.
  const Case cases[] = {
      {"utf-8 mark beats the header", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"utf-16le mark", std::string("\xFF\xFE" "a\0\x3C\xD8\x0A\xDF", 8), "text/plain", "a\xF0\x9F\x8C\x8A"},
      {"utf-16be mark", std::string("\xFE\xFF\0a", 4), "text/html; charset=utf-8", "a"},
      {"header label, quoted and padded", "\x80\x81\xE9\x9F", "text/html; Charset = \"Windows-1252\"",
       "\xE2\x82\xAC\xC2\x81\xC3\xA9\xC5\xB8"},
      {"latin-1 labels read as windows-1252", "\x93x\x94", "text/plain; charset=ISO-8859-1", "\xE2\x80\x9Cx\xE2\x80\x9D"},
      {"utf-16 label reads little-endian", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"meta within the first 4096 bytes", meta1252, "text/html", "<meta charset=windows-1252><p>caf\xC3\xA9"},
      {"http-equiv meta", "<meta http-equiv=CONTENT-TYPE content='text/html; charset=cp1252'>\xE9", "text/html",
       "<meta http-equiv=CONTENT-TYPE content='text/html; charset=cp1252'>\xC3\xA9"},
      {"meta after byte 4096 is not seen", std::string(4096, ' ') + meta1252, "text/html", "!unsupported_encoding"},
      {"meta is read only for html", meta1252, "text/plain", "!unsupported_encoding"},
      {"header label wins over meta", meta1252, "text/html; charset=utf-8", "!unsupported_encoding"},
      {"invalid utf-8", "a\xC3", "text/plain; charset=utf-8", "!unsupported_encoding"},
      {"unknown label", "a", "text/html; charset=gbk", "!unsupported_encoding"},
      {"unknown meta label", "<meta charset=shift_jis>", "text/html", "!unsupported_encoding"},
      {"odd utf-16", std::string("a\0b", 3), "text/plain; charset=utf-16le", "!unsupported_encoding"},
      {"lone high surrogate", std::string("\x3D\xD8" "a\0", 4), "text/plain; charset=utf-16le", "!unsupported_encoding"},
      {"high surrogate at the end", std::string("\xD8\x3D", 2), "text/plain; charset=utf-16be", "!unsupported_encoding"},
      {"lone low surrogate", std::string("\xDF\x0A", 2), "text/plain; charset=utf-16be", "!unsupported_encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeWebBody(c.body, c.type);
    // The marker means that this table can't expect a decoded text that itself starts with '!'.
    if (c.want.starts_with('!')) {
      // Stops here because error() may be read only when no value is held. The rows after a
      // failing one then go unchecked, and the trace names the row that stopped the test.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The first meta has no charset and the second a blank one, so both are passed over. The third
  // wins although a plain charset meta follows, and the quotes inside its content value are
  // stripped.
  EXPECT_EQ(metaCharset("<meta name=x><meta charset=' '><meta http-equiv=content-type content=\"charset='koi8-r'\">"
                        "<meta charset=utf-8>"),
            "koi8-r");
  EXPECT_EQ(metaCharset("<p>no declaration"), "");
}

TEST(WebExtractTest, GatesRemovalLinksAndBreaks) {
  // The final blank is trimmed from extracted text, which is why the row that expects this text
  // drops its last byte.
  const std::string long_text = Repeat("word ", 220);  // 1100 code points
  const std::string password = "<input type=Password>";
  struct Case {
    std::string name, body;
    std::string want;  // the text, or "!" and a code
  };
  // The rows pair near misses. A login heading over long text passes without a form but not with a
  // password input, unless an article holds 300 code points. A hidden attribute hides even with
  // the value false, while aria-hidden needs a lower-case true. Class names match by word parts:
  // top_ad goes, but shadow and loading stay although they contain "ad", and so does header-title.
  const Case cases[] = {
      {"login heading with a password input", "<h1>Sign In</h1>" + password + "<p>" + long_text, "!content_unavailable"},
      {"login heading, short and without forms", "<h1>log-in</h1><p>just a little", "!content_unavailable"},
      {"login heading, long and without forms", "<h1>Login</h1><p>" + long_text,
       "Login\n" + long_text.substr(0, long_text.size() - 1)},
      {"login wall in the visible head", "<p>Please sign in to continue</p><form></form><p>" + long_text,
       "!content_unavailable"},
      {"an article of 300 code points passes the gate",
       "<h1>登录</h1>" + password + "<article>" + Repeat("x", 300) + "</article>", "登录\n" + Repeat("x", 300)},
      {"challenge title without h1", "<title>Just a moment...</title><p>checking", "!content_unavailable"},
      {"challenge heading on a long page passes", "<h1>Verify you are human</h1><p>" + Repeat("y", 2000),
       "!content_unavailable"},  // passes the gate, then its text begins like a block page
      {"blocked text", "<p>Access denied for you", "!content_unavailable"},
      {"empty", "<p>  </p><script>only code</script>", "!content_unavailable"},
      {"hidden and boilerplate vanish",
       "<p hidden=false>h</p><p aria-hidden=true>a</p><p aria-hidden=TRUE>kept1</p>"
       "<div class='x sidebar-left'>s</div><div class=top_ad>t</div><div id=' comments '>c</div>"
       "<div role=' Navigation '>n</div><div class='shadow header-title loading'>kept2</div><nav>x</nav>"
       "<p>kept3<script>code</script>",
       "kept1\nkept2\nkept3"},
      {"main wins over the body", "<p>outside</p><main><p>inside</p></main>", "inside"},
      {"links", "<p><a href='../b/c?q=1#Frag'>rel</a> <a href='javascript:alert(1)'>js</a> "
                "<a href='mailto:a@b'>mail</a> <a href='HTTP://u:p@Other.Example/'>cred</a> "
                "<a href='//Other.Example:443'>proto</a> <a href='https://x.example/a b'>space</a> <a>none</a>",
       "rel (https://news.example/a/b/c?q=1#Frag) js mail cred proto (https://other.example/) space "
       "(https://x.example/a%20b) none"},
      {"blank lines and spaces", "<p>one \t  two</p>\n \n<p>three</p><p>four</p><h5>five</h5><h6>six</h6>",
       "one two\n\nthree\nfour\nfivesix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page address is the base for relative links: ../b/c from /a/x/page.html gives /a/b/c.
    // Its mixed-case host comes out in lower case in the expected links.
    auto got = extractWebDocument(c.body, "text/html; charset=utf-8", "https://News.Example/a/x/page.html");
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << got->text;
      EXPECT_EQ(got.error(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(got->method, "structured_text");
      // For these HTML rows partial does not mean that text was cut; a cut is told by the
      // document_truncated warning, which must be absent here.
      EXPECT_EQ(got->coverage, "partial");
      EXPECT_TRUE(got->warnings.empty());
    }
  }
}

TEST(WebExtractTest, PlainTextCutsAndTitles) {
  struct Case {
    std::string name, body, type;
    std::size_t text_bytes;
    std::string coverage;
    bool truncated;
  };
  // Surrounding blanks are trimmed but inner ones stay, so the 11 bytes of the JSON body leave 8.
  // The row at exactly the limit guards the boundary: one byte more turns coverage to partial and
  // adds the warning.
  const Case cases[] = {
      {"json kept as it is", "  {\"a\": 1}\n", "application/json", 8, "extracted_document", false},
      {"plain text one byte over", std::string(kWebTextLimit + 1, 'a'), "text/plain", kWebTextLimit, "partial", true},
      // A two-byte character straddling the limit is dropped whole.
      {"no split character", std::string(kWebTextLimit - 1, 'a') + "\xC3\xA9", "TEXT/PLAIN", kWebTextLimit - 1,
       "partial", true},
      {"exactly the limit", std::string(kWebTextLimit, 'a'), "text/plain", kWebTextLimit, "extracted_document", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractWebDocument(c.body, c.type, "https://news.example/");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->text.size(), c.text_bytes);
    EXPECT_EQ(got->method, "plain_text");
    EXPECT_EQ(got->coverage, c.coverage);
    EXPECT_EQ(got->warnings, c.truncated ? std::vector<std::string>{"document_truncated"} : std::vector<std::string>{});
    EXPECT_EQ(got->title, "");
  }
  // A body of blanks is a failure, not an empty document. The empty page address plays no part in
  // that.
  EXPECT_EQ(extractWebDocument(" \n ", "text/plain", "").error(), "content_unavailable");
  // The title is trimmed, then cut by code points: 512 of the 600 characters remain, which is 1024
  // bytes.
  auto titled = extractWebDocument("<title> " + Repeat("\xC3\xA9", 600) + " </title><p>x", "text/html", "");
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, Repeat("\xC3\xA9", 512));
  // Deeply nested anchors and removed elements stay linear and within the stack.
  auto deep = extractWebDocument(Repeat("<a href=/x><div class=ad>", 100000) + "t", "text/html", "https://a.example/");
  // The t and the inner anchors lie inside the first removed div, so what is left is the outermost
  // anchor, with no text of its own and its address.
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->text, "(https://a.example/x)");
}

// Short links on a page with a long address: each link's text gains the address, so the text
// reaches the limit after a few hundred links; those after it are not expanded, and the text
// is exactly the cut of the text with every link expanded.
TEST(WebExtractTest, LinkAddressesStopAtTheTextLimit) {
  const std::string page = "https://news.example/" + std::string(4000, 'p');
  // What one link becomes: the bare "#" resolves to the page address with an empty fragment. The
  // address has 21 + 4000 bytes, so a piece has 4027.
  const std::string piece = "x (" + page + "#) ";
  // About twice as many links as the limit can hold, so the cut falls near the middle of the list
  // and many links lie beyond it.
  const int links = 2 * static_cast<int>(kWebTextLimit / piece.size());
  auto got = extractWebDocument("<main>" + Repeat("<a href=#>x</a> ", links) + "</main>", "text/html", page);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->text, Repeat(piece, links).substr(0, kWebTextLimit));
  EXPECT_EQ(got->warnings, std::vector<std::string>{"document_truncated"});
}

}  // namespace
}  // namespace molvek::tools
