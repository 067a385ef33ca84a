/*
 * Parses HTML leniently into a tree whose nodes are addressed by id. parseHTMLLite walks the
 * source from left to right: parseHTMLTag reads a start tag, decodeHTMLEntities resolves character
 * references, and the stack of open elements decides where each new node hangs. Nodes refer to
 * their texts and attributes by offset into buffers of the document, and an element's attributes
 * must be stored before the next node is made. Broken markup gives a tree too, never an error.
 */
#include "internal/tools/web/html_lite.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace molvek::tools {
namespace {

bool isHTMLSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes outside A to Z stay as they are, so the length does not change and the result does not
// depend on the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The simple lower-case mapping of each character; bytes that are not UTF-8 stay as they are.
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += lowerASCII(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Not valid UTF-8 here: this one byte is copied and decoding starts again at the next.
    if (n <= 0) {
      out += s[i];
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lower-case form can differ in length: the Kelvin sign takes three bytes and becomes a
    // one-byte k. So the output grows by m while the input moves on by n.
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The caller must pass a character that UTF-8 can encode; decodeReference replaces the others
// first.
void appendUTF8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Numeric references to 0x80..0x9F name the windows-1252 characters, as the standard says.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// The binary search needs the table sorted by name in byte order. Names are looked up with their
// semicolon where the text has one. Null when the name is not in the table.
const htmlEntity* findEntity(std::string_view name) {
  const htmlEntity* end = kHTMLEntities + kHTMLEntityCount;
  const htmlEntity* it =
      std::lower_bound(kHTMLEntities, end, name, [](const htmlEntity& e, std::string_view n) { return e.name() < n; });
  // lower_bound gives the first name that is not smaller, which may be a different one.
  return it != end && it->name() == name ? it : nullptr;
}

// Decodes the reference at s[0] == '&'; returns the bytes consumed (0: not a reference).
std::size_t decodeReference(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    std::size_t i = 2;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digits_from = i;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      // The cap also keeps the sum far from overflowing, however many digits follow.
      v = std::min<std::uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);  // past the range stays past it
    }
    // Without digits, as in &#; or &#x, this is no reference and the ampersand stays text.
    if (i == digits_from) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t cp = static_cast<char32_t>(v);
    // Zero, surrogates and values past the last code point have no character to write and become
    // U+FFFD.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // For example &#150; is 0x96, entry 22 of the table, which gives U+2013, the en dash.
      cp = kC1Replacements[cp - 0x80];
    }
    appendUTF8(out, cp);
    return i;
  }
  // A name: up to 32 bytes that are not white space or one of <&#; and an optional ";".
  std::size_t n = 1;
  while (n < s.size() && n <= 32 && !isHTMLSpace(s[n]) && s[n] != '<' && s[n] != '&' && s[n] != '#' && s[n] != ';') {
    ++n;
  }
  // Nothing usable follows the ampersand, as in two ampersands in a row.
  if (n == 1) return 0;
  std::size_t len = n;
  if (n < s.size() && s[n] == ';') ++len;
  // The whole name is tried first, with its semicolon if there is one: for &copy; the name looked
  // up is copy; and 6 bytes are consumed.
  if (const htmlEntity* e = findEntity(s.substr(1, len - 1))) {
    out += e->value();
    return len;
  }
  // The longest legacy name that the text starts with.
  for (std::size_t k = n - 1; k >= 2; --k) {
    // The name is shortened byte by byte. If the table holds not, the text &notit matches at k =
    // 3, consumes 4 bytes and leaves it as text. Names of one byte are not tried.
    if (const htmlEntity* e = findEntity(s.substr(1, k))) {
      out += e->value();
      return k + 1;
    }
  }
  return 0;
}

// The implicit closings: for each rule, the tag it closes and the tags that bound its walk.
enum closeRule { kRuleP, kRuleTD, kRuleTH, kRuleTR, kRuleDT, kRuleDD, kRuleLI, kRuleOption, kRuleCount };

// Includes the rule's own target, because the walk ends there as well; close then tells a target
// from a boundary.
bool stopsRule(int rule, std::string_view tag) {
  switch (rule) {
    case kRuleP: return tag == "p" || tag == "button" || tag == "table";
    case kRuleTD: return tag == "td" || tag == "tr";
    case kRuleTH: return tag == "th" || tag == "tr";
    case kRuleTR: return tag == "tr" || tag == "table";
    case kRuleDT: return tag == "dt" || tag == "dl";
    case kRuleDD: return tag == "dd" || tag == "dl";
    case kRuleLI: return tag == "li" || tag == "ul" || tag == "ol";
    case kRuleOption: return tag == "option" || tag == "select";
    default: return false;
  }
}

// Indexed by closeRule, so the order must match the enum.
constexpr std::string_view kRuleTarget[kRuleCount] = {"p", "td", "th", "tr", "dt", "dd", "li", "option"};

// The open elements from the root to the insertion point. Each entry knows, per rule, the
// nearest entry at or below it that ends the rule's walk, so a walk costs no more than a
// look-up; end tags pop what they close, so every element is popped at most once. Tag views
// point at the document's names, which stay put.
class openStack {
 public:
  // The root sits at index 0 with its near entries all 0, so 0 can mean that nothing ends the
  // walk. It is not counted in open_, so no end tag can pop it.
  openStack() { entries_.push_back({kHTMLRoot, "#root", {}}); }

  htmlId top() const { return entries_.back().node; }
  std::size_t depth() const { return entries_.size(); }

  void push(htmlId n, std::string_view tag) {
    // A new entry starts with its parent's answers and replaces those for the rules its own tag
    // stops. With ul, li and p at 1, 2 and 3, p inherits 2 for the li rule; a ul inside that li
    // sets its own index instead, which protects the outer li.
    entry e{n, tag, entries_.back().near};
    const auto index = static_cast<std::uint32_t>(entries_.size());
    for (int r = 0; r < kRuleCount; ++r) {
      if (stopsRule(r, tag)) e.near[r] = index;
    }
    entries_.push_back(e);
    ++open_[tag];
  }

  // The rule's walk: when it reaches its target before a boundary, that element is closed.
  void close(int rule) {
    const std::uint32_t at = entries_.back().near[rule];
    // The nearest stop may be a boundary, such as a ul for the li rule; then nothing is closed.
    if (at != 0 && entries_[at].tag == kRuleTarget[rule]) popTo(at);
  }

  // An end tag closes the nearest open element of its name.
  void end(std::string_view name) {
    auto it = open_.find(name);
    // An end tag with no open element of its name is ignored. The count also guarantees that the
    // search below finds an entry before it reaches the root.
    if (it == open_.end() || it->second == 0) return;
    std::size_t at = entries_.size() - 1;
    while (entries_[at].tag != name) --at;
    // Elements opened inside the closed one go with it: an end tag for div also closes a b still
    // open in it.
    popTo(at);
  }

 private:
  struct entry {
    htmlId node;
    std::string_view tag;
    std::array<std::uint32_t, kRuleCount> near;
  };
  // Removes the entry at this index and those above it.
  void popTo(std::size_t at) {
    while (entries_.size() > at) {
      // The count is lowered first, since the tag is gone after the pop.
      --open_[entries_.back().tag];
      entries_.pop_back();
    }
  }
  std::vector<entry> entries_;
  std::unordered_map<std::string_view, std::size_t> open_;
};

std::string decodeIfNeeded(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  return decodeHTMLEntities(s);
}

}  // namespace

// Elements without content. The parser does not open them, so text after a br lands in the parent
// of the br.
const htmlTagSet& htmlVoidTags() {
  static const htmlTagSet set = {"area", "base",  "br",   "col",   "embed",  "hr",    "img",
                                 "input", "link", "meta", "param", "source", "track", "wbr"};
  return set;
}

// What follows one of these is kept as one text up to the matching end tag, and markup in it is
// not parsed.
const htmlTagSet& htmlRawTextTags() {
  static const htmlTagSet set = {"script", "style",   "title",    "textarea", "xmp",
                                 "iframe", "noembed", "noframes", "noscript"};
  return set;
}

// Start tags that end an open paragraph. p itself is among them, so two p tags in a row make
// siblings.
const htmlTagSet& htmlClosesP() {
  static const htmlTagSet set = {"address", "article", "aside",   "blockquote", "details", "div",    "dl",
                                 "fieldset", "figcaption", "figure", "footer", "form",  "h1",     "h2",
                                 "h3",      "h4",      "h5",      "h6",         "header",  "hr",     "main",
                                 "nav",     "ol",      "p",       "pre",        "section", "table",  "ul"};
  return set;
}

// Decodes in one pass and does not look at its own output again: &amp;lt; gives &lt; and not an
// angle bracket.
std::string decodeHTMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const std::size_t used = decodeReference(s.substr(amp), out);
    // No reference here: the ampersand is copied and the scan goes on right behind it, so a
    // reference that starts at the next byte is still found.
    if (used == 0) {
      out += '&';
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  return out;
}

// Byte position of the first match, with ASCII letters compared regardless of case, or -1. An
// empty needle is found at 0.
std::ptrdiff_t indexFold(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return -1;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lowerASCII(text[i + k]) == lowerASCII(needle[k])) ++k;
    if (k == needle.size()) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// The text must begin at the opening bracket, which consumed counts as well. A tag that the source
// cuts off takes the rest of the text and keeps the attributes read so far.
htmlTag parseHTMLTag(std::string_view text) {
  htmlTag tag;
  std::size_t i = 1;
  while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  tag.name = lowerName(text.substr(1, i - 1));
  for (;;) {
    while (i < text.size() && isHTMLSpace(text[i])) ++i;
    if (i >= text.size()) {
      tag.consumed = text.size();
      return tag;
    }
    if (text[i] == '>') {
      tag.consumed = i + 1;
      return tag;
    }
    if (text[i] == '/') {
      tag.selfClosing = true;
      ++i;
      continue;
    }
    // An attribute after the slash cancels it, so the tag closes itself when nothing but white
    // space or more slashes stand between the slash and the bracket.
    tag.selfClosing = false;
    // The name may be empty when the text stands at an equals sign. That sign is consumed below,
    // so each round moves forward, and the nameless value is dropped at the end.
    const std::size_t name_from = i;
    while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
    std::string name = lowerName(text.substr(name_from, i - name_from));
    while (i < text.size() && isHTMLSpace(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && isHTMLSpace(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const std::size_t close = text.find(quote, i);
        // Without a closing quote the value runs to the end of the text, and so does the tag.
        const std::size_t stop = close == std::string_view::npos ? text.size() : close;
        value = decodeIfNeeded(text.substr(i, stop - i));
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        // A slash belongs to an unquoted value: in a tag ending with href=/x/ the value is /x/ and
        // the tag does not close itself.
        const std::size_t from = i;
        while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '>') ++i;
        value = decodeIfNeeded(text.substr(from, i - from));
      }
    }
    if (!name.empty()) tag.attrs.try_emplace(std::move(name), std::move(value));  // the first one wins
  }
}

// Tag number 0 is kept for text nodes and 1 for the root, which is the first node made. Both
// tables must agree on these numbers.
htmlDocument::htmlDocument() {
  tags_ = {"", "#root"};
  tagIDs_ = {{"#root", 1}};
  make(1);
}

htmlId htmlDocument::make(std::uint32_t tag) {
  const std::size_t per_block = std::size_t{1} << kBlockShift;
  // Nodes live in fixed blocks, so a reference to one stays valid when later nodes are added.
  if (count_ == blocks_.size() * per_block) blocks_.push_back(std::make_unique<node[]>(per_block));
  const auto id = static_cast<htmlId>(count_++);
  node& n = at(id);
  n.tag = tag;
  // Marks where this node's attributes start. They have to be appended before the next node is
  // made, because that node's mark ends the range.
  n.attr_begin = static_cast<std::uint32_t>(attrs_.size());
  return id;
}

// Adds the child behind the last one. The child must not hang anywhere yet: its old neighbours are
// not updated, so detach comes first when a node moves.
void htmlDocument::link(htmlId parent, htmlId child) {
  node& p = at(parent);
  node& c = at(child);
  c.parent = parent;
  c.prev = p.last;
  c.next = kHTMLNone;
  if (p.last == kHTMLNone) {
    p.first = child;
  } else {
    at(p.last).next = child;
  }
  p.last = child;
}

std::uint32_t htmlDocument::internTag(std::string_view name) {
  if (auto it = tagIDs_.find(name); it != tagIDs_.end()) return it->second;
  // The table views the copy kept in names_, because the caller's string may be a temporary.
  const std::string_view kept = names_.emplace_back(name);
  const auto id = static_cast<std::uint32_t>(tags_.size());
  tags_.push_back(kept);
  tagIDs_.emplace(kept, id);
  return id;
}

// Answers an offset and not a view, since appending can move the buffer.
std::uint32_t htmlDocument::store(std::string_view bytes) {
  const auto off = static_cast<std::uint32_t>(texts_.size());
  texts_.append(bytes);
  return off;
}

std::string_view htmlDocument::text(htmlId n) const {
  static const auto bytes = [] {
    std::array<char, 256> b{};
    for (int i = 0; i < 256; ++i) b[i] = static_cast<char>(i);
    return b;
  }();
  const node& x = at(n);
  // A text of one byte is not in the buffer: text_off holds the byte itself, and the view points
  // into the static table.
  if (x.text_len & kOneByte) return {bytes.data() + x.text_off, 1};
  return view(x.text_off, x.text_len);
}

// The range ends where the next node's begins, or at the end of the list for the last node. If
// node 3 starts at 5 and node 4 at 7, node 3 owns attributes 5 and 6.
std::pair<std::uint32_t, std::uint32_t> htmlDocument::attrRange(htmlId n) const {
  const std::uint32_t end = n + 1 < count_ ? at(n + 1).attr_begin : static_cast<std::uint32_t>(attrs_.size());
  return {at(n).attr_begin, end};
}

std::size_t htmlDocument::attrCount(htmlId n) const {
  auto [b, e] = attrRange(n);
  return e - b;
}

// i must be below attrCount; there is no check, and a larger one would read another node's
// attribute.
std::pair<std::string_view, std::string_view> htmlDocument::attrAt(htmlId n, std::size_t i) const {
  const attrRef& a = attrs_[attrRange(n).first + i];
  return {view(a.name_off, a.name_len), view(a.value_off, a.value_len)};
}

// The name is compared byte for byte, and the parser stores names lower-cased.
bool htmlDocument::hasAttr(htmlId n, std::string_view name) const {
  auto [b, e] = attrRange(n);
  // Stored in name order: a binary search.
  while (b < e) {
    const std::uint32_t mid = b + (e - b) / 2;
    const std::string_view k = view(attrs_[mid].name_off, attrs_[mid].name_len);
    if (k == name) return true;
    if (k < name) {
      b = mid + 1;
    } else {
      e = mid;
    }
  }
  return false;
}

// Empty both for a missing attribute and for one without a value; hasAttr tells the two apart.
std::string_view htmlDocument::attr(htmlId n, std::string_view name) const {
  auto [b, e] = attrRange(n);
  while (b < e) {
    const std::uint32_t mid = b + (e - b) / 2;
    const attrRef& a = attrs_[mid];
    const std::string_view k = view(a.name_off, a.name_len);
    if (k == name) return view(a.value_off, a.value_len);
    if (k < name) {
      b = mid + 1;
    } else {
      e = mid;
    }
  }
  return {};
}

// The list is a copy, so the caller may detach or move the children while going through it.
std::vector<htmlId> htmlDocument::children(htmlId n) const {
  std::vector<htmlId> out;
  for (htmlId c = at(n).first; c != kHTMLNone; c = at(c).next) out.push_back(c);
  return out;
}

// The next node in document order below top, or none. With enter off, the children of n are
// skipped. n must be top or lie below it, because the climb through the parents ends at top. No
// recursion is used, so depth costs no call stack.
htmlId htmlDocument::following(htmlId n, htmlId top, bool enter) const {
  if (enter && at(n).first != kHTMLNone) return at(n).first;
  while (n != top) {
    if (at(n).next != kHTMLNone) return at(n).next;
    n = at(n).parent;
  }
  return kHTMLNone;
}

// Texts are joined without separators, so neighbouring cells or paragraphs run together. The
// content of script and style elements is included.
std::string htmlDocument::textContent(htmlId n) const {
  if (isText(n)) return std::string(text(n));
  std::string out;
  for (htmlId c = following(n, n, true); c != kHTMLNone; c = following(c, n, true)) {
    if (isText(c)) out += text(c);
  }
  return out;
}

// Matches come in document order, without n itself. The test must not move nodes, since the walk
// goes on from the node just tested.
std::vector<htmlId> htmlDocument::find(htmlId n, const std::function<bool(htmlId)>& test) const {
  std::vector<htmlId> out;
  for (htmlId c = following(n, n, true); c != kHTMLNone; c = following(c, n, true)) {
    if (!isText(c) && test(c)) out.push_back(c);
  }
  return out;
}

htmlId htmlDocument::first(htmlId n, std::string_view want) const {
  for (htmlId c = following(n, n, true); c != kHTMLNone; c = following(c, n, true)) {
    if (!isText(c) && tag(c) == want) return c;
  }
  return kHTMLNone;
}

htmlId htmlDocument::body() {
  // A body made by an earlier call is found here, so a second call changes nothing.
  if (htmlId b = first(kHTMLRoot, "body"); b != kHTMLNone) return b;
  // Collected first, then moved: html elements are entered in place of being collected.
  std::vector<htmlId> moving;
  std::vector<htmlId> cursors{at(kHTMLRoot).first};
  while (!cursors.empty()) {
    const htmlId c = cursors.back();
    if (c == kHTMLNone) {
      cursors.pop_back();
      continue;
    }
    // The cursor moves to the next sibling before the node is looked at, so the walk returns to
    // the right place after entering an html element.
    cursors.back() = at(c).next;
    const std::string_view t = tag(c);
    if (t == "html") {
      cursors.push_back(at(c).first);
    } else if (t != "head" && t != "title" && t != "meta" && t != "link" && t != "base") {
      moving.push_back(c);
    }
  }
  // Added after the collecting, so the new body is not among the nodes to move.
  const htmlId b = appendElement(kHTMLRoot, "body");
  for (htmlId c : moving) {
    // link does not unhook a node from its old place, so that must happen first.
    detach(c);
    link(b, c);
  }
  return b;
}

htmlId htmlDocument::appendElement(htmlId parent, std::string_view tag) {
  const htmlId n = make(internTag(tag));
  link(parent, n);
  return n;
}

htmlId htmlDocument::appendText(htmlId parent, std::string_view bytes) {
  const htmlId n = make(0);
  node& x = at(n);
  // The single byte is kept in the node, with a flag in the length: a line break gives text_off 10
  // and takes no room in the buffer.
  if (bytes.size() == 1) {
    x.text_off = static_cast<unsigned char>(bytes[0]);
    x.text_len = kOneByte | 1;
  } else {
    x.text_off = store(bytes);
    x.text_len = static_cast<std::uint32_t>(bytes.size());
  }
  link(parent, n);
  return n;
}

// Takes the node out together with its subtree. The node itself is not freed and its id stays
// usable; a node without a parent is left alone.
void htmlDocument::detach(htmlId n) {
  node& x = at(n);
  if (x.parent == kHTMLNone) return;
  node& p = at(x.parent);
  if (x.prev == kHTMLNone) {
    p.first = x.next;
  } else {
    at(x.prev).next = x.next;
  }
  if (x.next == kHTMLNone) {
    p.last = x.prev;
  } else {
    at(x.next).prev = x.prev;
  }
  x.parent = x.prev = x.next = kHTMLNone;
}

void htmlDocument::clearChildren(htmlId n) {
  for (htmlId c = at(n).first; c != kHTMLNone;) {
    node& x = at(c);
    // Read before the next line clears it, or the loop would stop after one child.
    c = x.next;
    x.parent = x.prev = x.next = kHTMLNone;
  }
  at(n).first = at(n).last = kHTMLNone;
}

// An estimate: blocks count in full even when partly used, and the map is charged a flat 48 bytes
// for each entry.
std::size_t htmlDocument::memoryBytes() const {
  std::size_t names = 0;
  for (const auto& s : names_) names += sizeof s + s.capacity();
  return blocks_.size() * (sizeof(node) << kBlockShift) + texts_.capacity() + attrs_.capacity() * sizeof(attrRef) +
         tags_.capacity() * sizeof(std::string_view) + names + tagIDs_.size() * 48;
}

std::unique_ptr<htmlDocument> parseHTMLLite(std::string_view src) {
  auto doc = std::make_unique<htmlDocument>();
  htmlDocument& d = *doc;
  // Decoded texts are about as long as their source; links and breaks added later fit in the
  // slack or grow it once.
  d.texts_.reserve(src.size() + src.size() / 8 + 64);
  openStack open;
  // Text goes under the innermost open element, and an empty one makes no node.
  auto appendText = [&](std::string_view text) {
    if (!text.empty()) d.appendText(open.top(), text);
  };
  auto appendDecoded = [&](std::string_view raw) {
    if (raw.find('&') == std::string_view::npos) return appendText(raw);
    appendText(decodeHTMLEntities(raw));
  };

  std::size_t cur = 0;
  while (cur < src.size()) {
    if (d.size() + 2 >= kHTMLMaxNodes) {  // the rest becomes one text node
      appendDecoded(src.substr(cur));
      break;
    }
    const std::size_t lt = src.find('<', cur);
    if (lt == std::string_view::npos) {
      appendDecoded(src.substr(cur));
      break;
    }
    appendDecoded(src.substr(cur, lt - cur));
    const std::string_view rest = src.substr(lt);
    if (rest.starts_with("<!--")) {
      // The search starts behind the opening, so its own dashes cannot end the comment. An
      // unfinished comment drops the rest of the source.
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) break;
      cur = lt + end + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      const std::size_t end = rest.find('>');
      if (end == std::string_view::npos) break;
      cur = lt + end + 1;
      continue;
    }
    if (rest.starts_with("</")) {
      const std::size_t end = rest.find('>');
      if (end == std::string_view::npos) break;
      std::string_view inner = rest.substr(2, end - 2);
      std::size_t w = 0;
      while (w < inner.size() && isHTMLSpace(inner[w])) ++w;
      std::size_t we = w;
      while (we < inner.size() && !isHTMLSpace(inner[we])) ++we;
      // Just the first word counts, without slashes at its end, so an end tag written with a slash
      // before the bracket still closes its element.
      std::string_view word = inner.substr(w, we - w);
      while (!word.empty() && word.back() == '/') word.remove_suffix(1);
      if (!word.empty()) open.end(lowerName(word));
      cur = lt + end + 1;
      continue;
    }
    // A bracket that no letter follows is plain text: a < b becomes three text nodes.
    if (rest.size() < 2 || !isASCIILetter(rest[1])) {
      appendText("<");
      cur = lt + 1;
      continue;
    }

    htmlTag tag = parseHTMLTag(rest);
    // The implicit closings run before the new element is linked, so that it hangs under the right
    // parent.
    if (htmlClosesP().contains(tag.name)) open.close(kRuleP);
    if (tag.name == "td" || tag.name == "th") {
      // With a td open, the first rule closes it, and the second then meets the tr and does
      // nothing.
      open.close(kRuleTD);
      open.close(kRuleTH);
    } else if (tag.name == "tr") {
      // Also closes a cell still open in the old row, since popping the tr takes what lies above
      // it.
      open.close(kRuleTR);
    } else if (tag.name == "dd" || tag.name == "dt") {
      open.close(kRuleDT);
      open.close(kRuleDD);
    } else if (tag.name == "li") {
      open.close(kRuleLI);
    } else if (tag.name == "option") {
      open.close(kRuleOption);
    }
    const htmlId el = d.make(d.internTag(tag.name));
    for (const auto& [k, v] : tag.attrs) {  // in name order
      const std::uint32_t name_off = d.store(k);
      const std::uint32_t value_off = d.store(v);
      d.attrs_.push_back({name_off, static_cast<std::uint32_t>(k.size()), value_off,
                          static_cast<std::uint32_t>(v.size())});
    }
    d.link(open.top(), el);
    // Taken from the document, not from tag: the stack keeps this view, and tag is gone after this
    // round.
    const std::string_view name = d.tag(el);
    cur = lt + tag.consumed;
    if (htmlRawTextTags().contains(name)) {
      // The end tag is matched regardless of case, because name is lower-cased and the source may
      // not be.
      const std::ptrdiff_t close = indexFold(src.substr(cur), "</" + std::string(name));
      std::string_view content;
      if (close >= 0) {
        content = src.substr(cur, static_cast<std::size_t>(close));
        const std::size_t gt = src.find('>', cur + static_cast<std::size_t>(close));
        cur = gt == std::string_view::npos ? src.size() : gt + 1;
      } else {
        // Without an end tag the rest of the source is the content.
        content = src.substr(cur);
        cur = src.size();
      }
      if (!content.empty()) {
        // References are decoded in title and textarea; the other raw texts, such as scripts, are
        // kept as written.
        if ((name == "title" || name == "textarea") && content.find('&') != std::string_view::npos) {
          d.appendText(el, decodeHTMLEntities(content));
        } else {
          d.appendText(el, content);
        }
      }
      // The element already has its whole content, so it is never put on the stack.
      continue;
    }
    // Past the depth bound an element is closed at once: what follows becomes its sibling.
    if (!tag.selfClosing && !htmlVoidTags().contains(name) && open.depth() <= kHTMLMaxDepth) open.push(el, name);
  }
  return doc;
}

}  // namespace molvek::tools
