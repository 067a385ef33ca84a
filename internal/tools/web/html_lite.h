// A small, forgiving HTML reader for the web tools: any text gives a tree of element and text
// nodes. It repairs the common implicit closings (paragraphs, cells, rows, list items,
// definition terms, options), keeps script-like content as raw text and never fails.
//
//   auto doc = parseHTMLLite(page);                     // node kHTMLRoot, tag "#root"
//   htmlId title = doc->first(kHTMLRoot, "title");      // kHTMLNone when there is none
//   std::string text = doc->textContent(doc->body());
//
// Hostile input stays bounded: the parse is one pass (end tags and implicit closings find
// their element in constant time, not by walking up a deep tree), a document yields at most
// kHTMLMaxNodes nodes (the rest of the source becomes one text node), elements open at most
// kHTMLMaxDepth deep (deeper ones become siblings there), and the walks need no stack at all.
// The tree is compact: a node is 36 bytes in blocks the document owns, its texts and
// attributes live in one buffer, so a page of nothing but tags costs a small multiple of its
// size, and freeing it is a few large frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace molvek::tools {

using htmlAttrs = std::map<std::string, std::string, std::less<>>;
// A node of a document; kHTMLNone for no node.
using htmlId = std::uint32_t;
inline constexpr htmlId kHTMLNone = 0xFFFFFFFFu;
inline constexpr htmlId kHTMLRoot = 0;

inline constexpr std::size_t kHTMLMaxNodes = std::size_t{1} << 19;
inline constexpr std::size_t kHTMLMaxDepth = 512;

class htmlDocument {
 public:
  htmlDocument();
  htmlDocument(const htmlDocument&) = delete;
  htmlDocument& operator=(const htmlDocument&) = delete;

  std::size_t size() const { return count_; }
  // Lower case; empty for a text node; "#root" for the document.
  std::string_view tag(htmlId n) const { return tags_[at(n).tag]; }
  bool isText(htmlId n) const { return at(n).tag == 0; }
  // A text node's decoded text. Views of texts and attributes stay valid until the document
  // is next changed.
  std::string_view text(htmlId n) const;
  // Attributes in name order, each name once (the first one given wins).
  std::size_t attrCount(htmlId n) const;
  std::pair<std::string_view, std::string_view> attrAt(htmlId n, std::size_t i) const;
  bool hasAttr(htmlId n, std::string_view name) const;
  // The attribute's value, or empty.
  std::string_view attr(htmlId n, std::string_view name) const;

  htmlId parent(htmlId n) const { return at(n).parent; }
  htmlId firstChild(htmlId n) const { return at(n).first; }
  htmlId lastChild(htmlId n) const { return at(n).last; }
  htmlId nextSibling(htmlId n) const { return at(n).next; }
  htmlId prevSibling(htmlId n) const { return at(n).prev; }
  std::vector<htmlId> children(htmlId n) const;

  // The texts of all text nodes below n (n's own for a text node), in document order.
  std::string textContent(htmlId n) const;
  // Every descendant element of n (not n) for which test holds, parents before children.
  std::vector<htmlId> find(htmlId n, const std::function<bool(htmlId)>& test) const;
  // The first descendant element of n of exactly this tag, or kHTMLNone.
  htmlId first(htmlId n, std::string_view tag) const;
  // The first body element. A document without one gets one at the end of the root, into
  // which the root's children move, html elements unwrapped and head, title, meta, link and
  // base left where they are.
  htmlId body();

  // Editing: new nodes go last among parent's children.
  htmlId appendElement(htmlId parent, std::string_view tag);
  htmlId appendText(htmlId parent, std::string_view text);
  // n leaves its parent (it and its subtree stay in the document, unreachable).
  void detach(htmlId n);
  void clearChildren(htmlId n);

  // The bytes the document holds.
  std::size_t memoryBytes() const;

 private:
  friend std::unique_ptr<htmlDocument> parseHTMLLite(std::string_view source);
  struct node {
    htmlId parent = kHTMLNone, first = kHTMLNone, last = kHTMLNone, next = kHTMLNone, prev = kHTMLNone;
    std::uint32_t tag = 0;         // index into tags_; 0 for text
    std::uint32_t text_off = 0;    // a text node's bytes in texts_ (kOneByte: the byte itself)
    std::uint32_t text_len = 0;
    std::uint32_t attr_begin = 0;  // attributes up to the next node's attr_begin
  };
  struct attrRef {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  static constexpr std::size_t kBlockShift = 12;
  static constexpr std::uint32_t kOneByte = 0x80000000u;

  node& at(htmlId n) { return blocks_[n >> kBlockShift][n & ((1u << kBlockShift) - 1)]; }
  const node& at(htmlId n) const { return blocks_[n >> kBlockShift][n & ((1u << kBlockShift) - 1)]; }
  htmlId make(std::uint32_t tag);
  void link(htmlId parent, htmlId child);
  std::uint32_t internTag(std::string_view name);
  std::uint32_t store(std::string_view bytes);
  std::pair<std::uint32_t, std::uint32_t> attrRange(htmlId n) const;
  std::string_view view(std::uint32_t off, std::uint32_t len) const { return {texts_.data() + off, len}; }
  // The next node of a walk below top in document order, or kHTMLNone.
  htmlId following(htmlId n, htmlId top, bool enter) const;

  std::vector<std::unique_ptr<node[]>> blocks_;
  std::size_t count_ = 0;
  std::string texts_;
  std::vector<attrRef> attrs_;
  std::vector<std::string_view> tags_;  // views of kKnownTags or of names_
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, std::uint32_t> tagIDs_;
};

std::unique_ptr<htmlDocument> parseHTMLLite(std::string_view source);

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

// A named reference: its name and then its value lie at `at` in kHTMLEntityText. Offsets in
// place of pointers keep the table plain constant data, which a position-independent program
// neither builds nor relocates while it starts.
extern const char kHTMLEntityText[];
struct htmlEntity {
  std::uint32_t at;
  std::uint8_t name_len;
  std::uint8_t value_len;
  std::string_view name() const { return {kHTMLEntityText + at, name_len}; }
  std::string_view value() const { return {kHTMLEntityText + at + name_len, value_len}; }
};
extern const htmlEntity kHTMLEntities[];
extern const std::size_t kHTMLEntityCount;

}  // namespace molvek::tools
