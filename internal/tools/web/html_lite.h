// A small, forgiving HTML reader for the web tools: any text gives a tree of element and text
// nodes. It repairs the common implicit closings (paragraphs, cells, rows, list items,
// definition terms, options), keeps script-like content as raw text and never fails.
//
//   auto root = parseHTMLLite(page);                  // tag "#root"
//   const htmlNode* title = root->first("title");
//   std::string text = root->body()->textContent();
//
// Hostile input stays bounded: the parse is one pass (end tags and implicit closings find
// their element in constant time, not by walking up a deep tree), a document yields at most
// kHTMLMaxNodes nodes (the rest of the source becomes one text node), and the tree
// operations and the destructor work without recursion, so deep nesting cannot exhaust the
// stack.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace molvek::tools {

struct htmlNode;
using htmlNodePtr = std::shared_ptr<htmlNode>;
using htmlAttrs = std::map<std::string, std::string, std::less<>>;

struct htmlNode {
  std::string tag;  // lower case; empty for a text node; "#root" for a document
  std::shared_ptr<const htmlAttrs> attrs;  // never changed after parsing; shared by clones
  std::string text;                        // a text node's decoded text
  std::vector<htmlNodePtr> children;
  htmlNode* parent = nullptr;  // not owning; none for the root, a virtual body, detached nodes

  htmlNode() = default;
  htmlNode(const htmlNode&) = delete;
  htmlNode& operator=(const htmlNode&) = delete;
  ~htmlNode();

  bool isText() const { return tag.empty(); }
  // The attribute's value, or empty.
  std::string_view attr(std::string_view name) const;

  // The texts of all text nodes below, in document order, nothing between them.
  std::string textContent() const;
  // Every descendant element (not this node) for which test holds, parents before children.
  std::vector<htmlNodePtr> find(const std::function<bool(const htmlNode&)>& test) const;
  // The first descendant element of exactly this tag, or none.
  htmlNodePtr first(std::string_view tag) const;
  // The first descendant body element; else a virtual body (no parent) holding the children
  // with html elements unwrapped and head, title, meta, link and base left out.
  htmlNodePtr body() const;
  // A deep copy under parent (which may be none); attribute maps are shared.
  htmlNodePtr clone(htmlNode* parent) const;
};

inline constexpr std::size_t kHTMLMaxNodes = std::size_t{1} << 19;

htmlNodePtr parseHTMLLite(std::string_view source);

// A start tag at the beginning of text ("<" and a letter).
struct htmlTag {
  std::string name;
  htmlAttrs attrs;
  bool selfClosing = false;
  std::size_t consumed = 0;
};
htmlTag parseHTMLTag(std::string_view text);

// Byte offset of the first occurrence of needle in text ignoring ASCII case, or -1.
std::ptrdiff_t indexFold(std::string_view text, std::string_view needle);

// Character references decoded as the HTML standard does for text: named references of its
// table (the legacy ones also without ";", longest match first) and numeric ones.
std::string decodeHTMLEntities(std::string_view s);

// The element-name tables, built once and only read afterwards.
using htmlTagSet = std::unordered_set<std::string_view>;
const htmlTagSet& htmlVoidTags();     // never have content
const htmlTagSet& htmlRawTextTags();  // content runs unparsed up to their end tag
const htmlTagSet& htmlClosesP();      // their start tag closes an open p

struct htmlEntity {
  std::string_view name;
  std::string_view value;
};
extern const htmlEntity kHTMLEntities[];
extern const std::size_t kHTMLEntityCount;

}  // namespace molvek::tools
