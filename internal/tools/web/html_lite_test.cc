#include "internal/tools/web/html_lite.h"

#include <gtest/gtest.h>

namespace molvek::tools {
namespace {

// A compact picture of a tree: elements as tag[attrs](children), texts quoted.
std::string Dump(const htmlNode& n) {
  if (n.isText()) return "'" + n.text + "'";
  std::string out = n.tag;
  if (n.attrs && !n.attrs->empty()) {
    out += '[';
    bool first = true;
    for (const auto& [k, v] : *n.attrs) {
      if (!first) out += ' ';
      first = false;
      out += k + "=" + v;
    }
    out += ']';
  }
  if (!n.children.empty()) {
    out += '(';
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) out += ' ';
      out += Dump(*n.children[i]);
    }
    out += ')';
  }
  return out;
}

std::string Parse(std::string_view src) {
  auto root = parseHTMLLite(src);
  std::string out;
  for (std::size_t i = 0; i < root->children.size(); ++i) {
    if (i > 0) out += ' ';
    out += Dump(*root->children[i]);
  }
  return out;
}

TEST(HTMLLiteTest, ParsesAndRepairs) {
  struct Case {
    std::string_view src, want;
  };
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
  auto root = parseHTMLLite(
      "<html><head><title>T</title><meta charset=utf-8></head><body><h1>H</h1><p>a<b>b</b></p></body></html>");
  EXPECT_EQ(root->first("title")->textContent(), "T");
  EXPECT_EQ(root->first("meta")->attr("charset"), "utf-8");
  EXPECT_EQ(root->first("nav"), nullptr);
  EXPECT_EQ(root->body()->tag, "body");
  EXPECT_EQ(root->body()->textContent(), "Hab");
  EXPECT_EQ(root->textContent(), "THab");
  std::string order;
  for (const auto& n : root->find([](const htmlNode& n) { return n.tag != "meta"; })) order += n->tag + ",";
  EXPECT_EQ(order, "html,head,title,body,h1,p,b,");

  // Without a body element: head content is left out and html wrappers disappear.
  auto frag = parseHTMLLite("<html><html><title>x</title><p>one</p></html></html><link rel=x>tail");
  auto body = frag->body();
  EXPECT_EQ(body->parent, nullptr);
  EXPECT_EQ(Dump(*body), "body(p('one') 'tail')");
  EXPECT_EQ(body->children[0]->parent->tag, "html");  // the collected nodes keep their parent

  auto p = root->first("p");
  auto holder = std::make_shared<htmlNode>();
  holder->tag = "div";
  auto copy = p->clone(holder.get());
  EXPECT_EQ(copy->parent, holder.get());
  EXPECT_EQ(Dump(*copy), "p('a' b('b'))");
  EXPECT_EQ(copy->children[1]->parent, copy.get());
  EXPECT_EQ(copy->children[1]->children[0]->parent, copy->children[1].get());
  EXPECT_NE(copy->children[1].get(), p->children[1].get());
  EXPECT_EQ(copy->attrs, p->attrs);

  EXPECT_EQ(indexFold("abc</ScRiPt>", "</script"), 3);
  EXPECT_EQ(indexFold("abc", "abcd"), -1);
  const htmlTag tag = parseHTMLTag("<img src=a.png alt='x' />rest");
  EXPECT_EQ(tag.name, "img");
  EXPECT_TRUE(tag.selfClosing);
  EXPECT_EQ(tag.consumed, 25u);
}

TEST(HTMLLiteTest, TagTables) {
  EXPECT_EQ(htmlVoidTags().size(), 14u);
  EXPECT_EQ(htmlRawTextTags().size(), 9u);
  EXPECT_EQ(htmlClosesP().size(), 28u);
  for (std::string_view t : {"br", "wbr", "source"}) EXPECT_TRUE(htmlVoidTags().contains(t));
  for (std::string_view t : {"xmp", "noframes", "iframe"}) EXPECT_TRUE(htmlRawTextTags().contains(t));
  for (std::string_view t : {"figcaption", "hr", "pre"}) EXPECT_TRUE(htmlClosesP().contains(t));
  EXPECT_FALSE(htmlClosesP().contains("span"));
}

// A hostile page: deep nesting must neither exhaust the stack nor make the parse quadratic,
// and a page of nothing but tags stays within the node bound.
TEST(HTMLLiteTest, HostileDocumentsStayBounded) {
  const std::size_t depth = 100000;
  std::string deep;
  for (std::size_t i = 0; i < depth; ++i) deep += "<div>";
  deep += "core";
  {
    auto root = parseHTMLLite(deep);
    EXPECT_EQ(root->textContent(), "core");
    EXPECT_EQ(root->find([](const htmlNode& n) { return n.tag == "div"; }).size(), depth);
    auto copy = root->clone(nullptr);
    EXPECT_EQ(copy->first("div")->textContent(), "core");
  }
  // Walks that stop at a boundary far below: each of these closings is a look-up.
  std::string walls = "<p><button>";
  for (std::size_t i = 0; i < depth; ++i) walls += "<span>";
  for (std::size_t i = 0; i < 50000; ++i) walls += "<div></div><li></x></span>";
  auto root = parseHTMLLite(walls);
  EXPECT_EQ(root->children.size(), 1u);

  std::string many;
  for (std::size_t i = 0; i < kHTMLMaxNodes; ++i) many += "<i>";
  many += "tail";
  auto capped = parseHTMLLite(many);
  std::size_t count = 0;
  for (const htmlNode* n = capped.get(); !n->children.empty(); n = n->children.back().get()) ++count;
  EXPECT_LT(count, kHTMLMaxNodes);
  EXPECT_TRUE(capped->textContent().ends_with("<i><i>tail"));
}

}  // namespace
}  // namespace molvek::tools
