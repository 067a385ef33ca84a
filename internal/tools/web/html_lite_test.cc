/*
 * Checks the reader mostly by turning trees into short strings and comparing them with expected
 * ones, so a wrong parent, order or attribute shows as a readable difference. Parse runs the
 * parser and passes the root's children to Dump, which recurses through the rest. The table tests
 * pair a source with its picture. The editing test carries one document from step to step, so its
 * statements depend on their order. The test of large pages builds them in loops and compares node
 * counts, text and memory instead of pictures.
 */
#include "internal/tools/web/html_lite.h"

#include <gtest/gtest.h>

namespace molvek::tools {
namespace {

// A compact picture of a tree: elements as tag[attrs](children), texts quoted.
std::string Dump(const htmlDocument& d, htmlId n) {
  // The text is quoted but not escaped, so a quote inside it appears as is: the script case
  // expects 'x = '&amp;''. Neighbouring text nodes keep separate quotes, which shows where the
  // parser split a run.
  if (d.isText(n)) return "'" + std::string(d.text(n)) + "'";
  std::string out(d.tag(n));
  if (d.attrCount(n) > 0) {
    out += '[';
    for (std::size_t i = 0; i < d.attrCount(n); ++i) {
      if (i > 0) out += ' ';
      auto [k, v] = d.attrAt(n, i);
      out += std::string(k) + "=" + std::string(v);
    }
    out += ']';
  }
  const std::vector<htmlId> children = d.children(n);
  // An element without children gets no parentheses, so an empty style prints as plain "style".
  if (!children.empty()) {
    out += '(';
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0) out += ' ';
      out += Dump(d, children[i]);
    }
    out += ')';
  }
  return out;
}

// The picture of a whole source, without the root itself. It is built as an owned string because
// the document, and every view into it, ends with this function.
std::string Parse(std::string_view src) {
  auto doc = parseHTMLLite(src);
  std::string out;
  for (htmlId c = doc->firstChild(kHTMLRoot); c != kHTMLNone; c = doc->nextSibling(c)) {
    // An empty out marks the first node reliably, since every picture has at least a tag name or
    // two quotes.
    if (!out.empty()) out += ' ';
    out += Dump(*doc, c);
  }
  return out;
}

TEST(HTMLLiteTest, ParsesAndRepairs) {
  struct Case {
    std::string_view src, want;
  };
  // Some rows show where a repair must stop. A div closes an open p, but not one outside a button,
  // so "<p>a<button><div>b" keeps everything in the p. An li closes the li before it, but not the
  // one around a nested ol. A "<" that starts no tag becomes a text node of its own, so "a < b <3
  // c" gives five nodes. Of HREF='q' and a later href="second", the first value stays.
  const Case cases[] = {
      {"", ""},
      {"just text &amp; more", "'just text & more'"},
      {"a < b <3 c", "'a ' '<' ' b ' '<' '3 c'"},
      {"x<", "'x' '<'"},
      {"before<!-- open comment <p>lost", "'before'"},
      {"a<!-- c -->b<!DOCTYPE html>c<?xml x?>d", "'a' 'b' 'c' 'd'"},
      {"<P>one<p>two", "p('one') p('two')"},
      {"<p>para<div>block</div>", "p('para') div('block')"},
      {"<p>outside<button><table><tr><td><div>in</div></td></tr></table>",
       "p('outside' button(table(tr(td(div('in'))))))"},
      {"<p>x<table><tr><td>y", "p('x') table(tr(td('y')))"},
      {"<p>a<button><div>b</div></button>", "p('a' button(div('b')))"},
      {"<ul><li>one<li>two</ul>", "ul(li('one') li('two'))"},
      {"<ul><li>a<ol><li>b<li>c</ol></ul>", "ul(li('a' ol(li('b') li('c'))))"},
      {"<table><tr><td>1<td>2<th>3<tr><td>4</table>", "table(tr(td('1') td('2') th('3')) tr(td('4')))"},
      {"<dl><dt>t<dd>d<dt>u</dl>", "dl(dt('t') dd('d') dt('u'))"},
      {"<select><option>a<option>b</select>", "select(option('a') option('b'))"},
      {"<b>x</i>y</b>z", "b('x' 'y') 'z'"},
      {"<div><span>deep</div>after", "div(span('deep')) 'after'"},
      {"</p>stray end</>", "'stray end'"},
      {"<br>a<img src=x>b<div/>c", "br 'a' img[src=x] 'b' div 'c'"},
      {"<a href=/x/>link</a>", "a[href=/x/]('link')"},
      {"<br/ x>text<span/ y>in", "br[x=] 'text' span[y=]('in')"},
      {"<A HREF='q' href=\"second\" Data-X=\"a&amp;b\" flag>t</A>", "a[data-x=a&b flag= href=q]('t')"},
      {"<a title=\"unterminated>rest", "a[title=unterminated>rest]"},
      {"<script>if (a < b) { s = \"</div>\"; }</SCRIPT >after",
       "script('if (a < b) { s = \"</div>\"; }') 'after'"},
      {"<script>never ends <p>x", "script('never ends <p>x')"},
      {"<title>A &amp; B</title><script>x = '&amp;'</script>", "title('A & B') script('x = '&amp;'')"},
      {"<textarea>&lt;b&gt;</textarea><style></style>", "textarea('<b>') style"},
      {"<aÄBC>x</aäbc>y", "aäbc('x') 'y'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.src), c.want) << c.src;
}

TEST(HTMLLiteTest, DecodesCharacterReferences) {
  struct Case {
    std::string_view in, want;
  };
  // The longest known name wins: "&notit;" decodes "&not" and leaves "it;" as text. Zero, a
  // surrogate, a value past U+10FFFF and a number too long for 64 bits each give U+FFFD. One name
  // may yield two code points, as the last row shows.
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&copy 2024 &notit; &ampx", "\u00a9 2024 \u00acit; &x"},
      {"&#65;&#x42;&#X43;&#68", "ABCD"},
      {"&#0;&#x110000;&#xD800;&#99999999999999999999;", "\ufffd\ufffd\ufffd\ufffd"},
      {"&#128;&#x9f;", "\u20ac\u0178"},
      {"&#;&#x;&;& &unknown;", "&#;&#x;&;& &unknown;"},
      {"&CounterClockwiseContourIntegral;&NotNestedGreaterGreater;", "\u2233\u2aa2\u0338"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeHTMLEntities(c.in), c.want) << c.in;
  EXPECT_EQ(kHTMLEntityCount, 2231u);
}

TEST(HTMLLiteTest, TreeOperations) {
  auto doc = parseHTMLLite(
      "<html><head><title>T</title><meta charset=utf-8></head><body><h1>H</h1><p>a<b>b</b></p></body></html>");
  htmlDocument& d = *doc;
  EXPECT_EQ(d.textContent(d.first(kHTMLRoot, "title")), "T");
  EXPECT_EQ(d.attr(d.first(kHTMLRoot, "meta"), "charset"), "utf-8");
  EXPECT_TRUE(d.hasAttr(d.first(kHTMLRoot, "meta"), "charset"));
  // "char" is a prefix of the attribute that exists, so this fails if names are matched by prefix.
  EXPECT_FALSE(d.hasAttr(d.first(kHTMLRoot, "meta"), "char"));
  EXPECT_EQ(d.first(kHTMLRoot, "nav"), kHTMLNone);
  EXPECT_EQ(d.tag(d.body()), "body");
  EXPECT_EQ(d.textContent(d.body()), "Hab");
  EXPECT_EQ(d.textContent(kHTMLRoot), "THab");
  std::string order;
  // The walk yields neither the root nor text nodes, hence no "#root" and no empty names in the
  // list.
  for (htmlId n : d.find(kHTMLRoot, [&](htmlId n) { return d.tag(n) != "meta"; })) order += std::string(d.tag(n)) + ",";
  EXPECT_EQ(order, "html,head,title,body,h1,p,b,");

  // Editing: a detached node leaves the walks, cleared children are gone, appended ones come last.
  const htmlId p = d.first(kHTMLRoot, "p");
  // Ids stay usable while the tree is edited: p was looked up before the detach and serves for
  // every step below.
  d.detach(d.first(kHTMLRoot, "h1"));
  d.appendText(p, "!");
  d.appendText(d.appendElement(p, "i"), "it");
  EXPECT_EQ(Dump(d, d.body()), "body(p('a' b('b') '!' i('it')))");
  d.clearChildren(p);
  EXPECT_EQ(Dump(d, d.body()), "body(p)");

  // Without a body element: one is made whose content comes from the root, head content left
  // out and html wrappers unwrapped; later calls find it.
  auto frag = parseHTMLLite("<html><html><title>x</title><p>one</p></html></html><link rel=x>tail");
  // Both nested html wrappers dissolve: title moves up to the root, while p and the tail text go
  // into the new body.
  const htmlId body = frag->body();
  EXPECT_EQ(frag->parent(body), kHTMLRoot);
  EXPECT_EQ(Dump(*frag, body), "body(p('one') 'tail')");
  EXPECT_EQ(frag->parent(frag->firstChild(body)), body);
  EXPECT_EQ(frag->body(), body);
  // The new body stands last in the root, so the title's "x" comes before "one" and "tail".
  EXPECT_EQ(frag->textContent(kHTMLRoot), "xonetail");

  EXPECT_EQ(indexFold("abc</ScRiPt>", "</script"), 3);
  EXPECT_EQ(indexFold("abc", "abcd"), -1);
  const htmlTag tag = parseHTMLTag("<img src=a.png alt='x' />rest");
  EXPECT_EQ(tag.name, "img");
  EXPECT_TRUE(tag.selfClosing);
  // The count runs through the closing "/>": 4 bytes of "<img", 10 for src with its space, 8 for
  // alt with its space, and 3 for " />". The text after it is not counted.
  EXPECT_EQ(tag.consumed, 25u);
}

TEST(HTMLLiteTest, TagTables) {
  // Exact sizes catch an entry lost or added anywhere in a table; the names below are only
  // samples.
  EXPECT_EQ(htmlVoidTags().size(), 14u);
  EXPECT_EQ(htmlRawTextTags().size(), 9u);
  EXPECT_EQ(htmlClosesP().size(), 28u);
  for (std::string_view t : {"br", "wbr", "source"}) EXPECT_TRUE(htmlVoidTags().contains(t));
  for (std::string_view t : {"xmp", "noframes", "iframe"}) EXPECT_TRUE(htmlRawTextTags().contains(t));
  for (std::string_view t : {"figcaption", "hr", "pre"}) EXPECT_TRUE(htmlClosesP().contains(t));
  EXPECT_FALSE(htmlClosesP().contains("span"));
}

// A hostile page: deep nesting must neither exhaust the stack nor make the parse quadratic,
// and a page of nothing but tags stays within the node and depth bounds and a small multiple
// of its size.
TEST(HTMLLiteTest, HostileDocumentsStayBounded) {
  const std::size_t depth = 100000;
  std::string deep;
  for (std::size_t i = 0; i < depth; ++i) deep += "<div>";
  deep += "core";
  {
    auto doc = parseHTMLLite(deep);
    EXPECT_EQ(doc->textContent(kHTMLRoot), "core");
    // The depth limit flattens the tree but drops nothing: all 100000 divs exist, since they stay
    // well below the node limit.
    EXPECT_EQ(doc->find(kHTMLRoot, [&](htmlId n) { return doc->tag(n) == "div"; }).size(), depth);
    // Elements open kHTMLMaxDepth deep at most: the deepest has the root and those above it.
    std::size_t chain = 0;
    // find lists elements in document order, so back() is the last div. The climb counts that div
    // and the root as well, giving 512 + 2 = 514.
    for (htmlId n = doc->find(kHTMLRoot, [](htmlId) { return true; }).back(); n != kHTMLNone; n = doc->parent(n)) ++chain;
    EXPECT_EQ(chain, kHTMLMaxDepth + 2);
  }
  // Walks that stop at a boundary far below: each of these closings is a look-up.
  std::string walls = "<p><button>";
  for (std::size_t i = 0; i < depth; ++i) walls += "<span>";
  // In each round the div looks for a p to close, the li for an open li, and "</x>" for an element
  // that was never opened.
  for (std::size_t i = 0; i < 50000; ++i) walls += "<div></div><li></x></span>";
  auto doc = parseHTMLLite(walls);
  // The button shields the p from every div. Had one closed it, that div would be a second child
  // of the root.
  EXPECT_EQ(doc->children(kHTMLRoot).size(), 1u);

  std::string many;
  for (std::size_t i = 0; i < kHTMLMaxNodes; ++i) many += "<i>";
  many += "tail";
  auto capped = parseHTMLLite(many);
  EXPECT_LE(capped->size(), kHTMLMaxNodes);
  // The root and the final text node take two of the 524288 places, so at least the last two "<i>"
  // remain as source text in front of "tail".
  EXPECT_TRUE(capped->textContent(kHTMLRoot).ends_with("<i><i>tail"));

  // 1.8 MB of empty tags, attributes and stray brackets: the tree holds at most 16 times the
  // page (the old one held some 60 times).
  for (std::string_view unit : {"<b></b>", "<br>", "<p a=1>x", "<<", "<i>"}) {
    // The units load different parts of the tree: elements, attributes, texts. With "<i>" the page
    // holds 600000 tags, so it also passes the node limit.
    std::string page;
    while (page.size() < 1800000) page += unit;
    auto tags = parseHTMLLite(page);
    EXPECT_LE(tags->memoryBytes(), 16 * page.size()) << unit;
    // A lower bound of 36 bytes a node keeps the check above meaningful: a memoryBytes that left
    // out the node blocks would pass the upper bound with ease.
    EXPECT_GE(tags->memoryBytes(), tags->size() * 36) << unit;
  }
}

}  // namespace
}  // namespace molvek::tools
