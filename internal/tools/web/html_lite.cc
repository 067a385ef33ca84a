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
    if (n <= 0) {
      out += s[i];
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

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

const htmlEntity* findEntity(std::string_view name) {
  const htmlEntity* end = kHTMLEntities + kHTMLEntityCount;
  const htmlEntity* it =
      std::lower_bound(kHTMLEntities, end, name, [](const htmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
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
      v = std::min<std::uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);  // past the range stays past it
    }
    if (i == digits_from) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t cp = static_cast<char32_t>(v);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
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
  if (n == 1) return 0;
  std::size_t len = n;
  if (n < s.size() && s[n] == ';') ++len;
  if (const htmlEntity* e = findEntity(s.substr(1, len - 1))) {
    out += e->value;
    return len;
  }
  // The longest legacy name that the text starts with.
  for (std::size_t k = n - 1; k >= 2; --k) {
    if (const htmlEntity* e = findEntity(s.substr(1, k))) {
      out += e->value;
      return k + 1;
    }
  }
  return 0;
}

const std::shared_ptr<const htmlAttrs>& emptyAttrs() {
  static const auto empty = std::make_shared<const htmlAttrs>();
  return empty;
}

// The implicit closings: for each rule, the tag it closes and the tags that bound its walk.
enum closeRule { kRuleP, kRuleTD, kRuleTH, kRuleTR, kRuleDT, kRuleDD, kRuleLI, kRuleOption, kRuleCount };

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

constexpr std::string_view kRuleTarget[kRuleCount] = {"p", "td", "th", "tr", "dt", "dd", "li", "option"};

// The open elements from the root to the insertion point. Each entry knows, per rule, the
// nearest entry at or below it that ends the rule's walk, so a walk costs no more than a
// look-up; end tags pop what they close, so every element is popped at most once.
class openStack {
 public:
  explicit openStack(htmlNode* root) { entries_.push_back({root, {}}); }

  htmlNode* top() const { return entries_.back().node; }

  void push(htmlNode* n) {
    entry e{n, entries_.back().near};
    const auto index = static_cast<std::uint32_t>(entries_.size());
    for (int r = 0; r < kRuleCount; ++r) {
      if (stopsRule(r, n->tag)) e.near[r] = index;
    }
    entries_.push_back(e);
    ++open_[n->tag];
  }

  // The rule's walk: when it reaches its target before a boundary, that element is closed.
  void close(int rule) {
    const std::uint32_t at = entries_.back().near[rule];
    if (at != 0 && entries_[at].node->tag == kRuleTarget[rule]) popTo(at);
  }

  // An end tag closes the nearest open element of its name.
  void end(const std::string& name) {
    auto it = open_.find(name);
    if (it == open_.end() || it->second == 0) return;
    std::size_t at = entries_.size() - 1;
    while (entries_[at].node->tag != name) --at;
    popTo(at);
  }

 private:
  struct entry {
    htmlNode* node;
    std::array<std::uint32_t, kRuleCount> near;
  };
  void popTo(std::size_t at) {
    while (entries_.size() > at) {
      --open_[entries_.back().node->tag];
      entries_.pop_back();
    }
  }
  std::vector<entry> entries_;
  std::unordered_map<std::string, std::size_t> open_;
};

std::string decodeIfNeeded(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  return decodeHTMLEntities(s);
}

}  // namespace

const htmlTagSet& htmlVoidTags() {
  static const htmlTagSet set = {"area", "base",  "br",   "col",   "embed",  "hr",    "img",
                                 "input", "link", "meta", "param", "source", "track", "wbr"};
  return set;
}

const htmlTagSet& htmlRawTextTags() {
  static const htmlTagSet set = {"script", "style",   "title",    "textarea", "xmp",
                                 "iframe", "noembed", "noframes", "noscript"};
  return set;
}

const htmlTagSet& htmlClosesP() {
  static const htmlTagSet set = {"address", "article", "aside",   "blockquote", "details", "div",    "dl",
                                 "fieldset", "figcaption", "figure", "footer", "form",  "h1",     "h2",
                                 "h3",      "h4",      "h5",      "h6",         "header",  "hr",     "main",
                                 "nav",     "ol",      "p",       "pre",        "section", "table",  "ul"};
  return set;
}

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
    if (used == 0) {
      out += '&';
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  return out;
}

std::ptrdiff_t indexFold(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return -1;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lowerASCII(text[i + k]) == lowerASCII(needle[k])) ++k;
    if (k == needle.size()) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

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
    tag.selfClosing = false;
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
        const std::size_t stop = close == std::string_view::npos ? text.size() : close;
        value = decodeIfNeeded(text.substr(i, stop - i));
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        const std::size_t from = i;
        while (i < text.size() && !isHTMLSpace(text[i]) && text[i] != '>') ++i;
        value = decodeIfNeeded(text.substr(from, i - from));
      }
    }
    if (!name.empty()) tag.attrs.try_emplace(std::move(name), std::move(value));  // the first one wins
  }
}

htmlNodePtr parseHTMLLite(std::string_view src) {
  auto root = std::make_shared<htmlNode>();
  root->tag = "#root";
  root->attrs = emptyAttrs();
  openStack open(root.get());
  std::size_t nodes = 1;
  auto append = [&](htmlNodePtr n) {
    htmlNode* parent = open.top();
    n->parent = parent;
    parent->children.push_back(std::move(n));
    ++nodes;
  };
  auto appendText = [&](std::string text) {
    if (text.empty()) return;
    auto n = std::make_shared<htmlNode>();
    n->attrs = emptyAttrs();
    n->text = std::move(text);
    append(std::move(n));
  };

  std::size_t cur = 0;
  while (cur < src.size()) {
    if (nodes + 2 >= kHTMLMaxNodes) {  // the rest becomes one text node
      appendText(decodeIfNeeded(src.substr(cur)));
      break;
    }
    const std::size_t lt = src.find('<', cur);
    if (lt == std::string_view::npos) {
      appendText(decodeIfNeeded(src.substr(cur)));
      break;
    }
    appendText(decodeIfNeeded(src.substr(cur, lt - cur)));
    const std::string_view rest = src.substr(lt);
    if (rest.starts_with("<!--")) {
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
      std::string_view word = inner.substr(w, we - w);
      while (!word.empty() && word.back() == '/') word.remove_suffix(1);
      if (!word.empty()) open.end(lowerName(word));
      cur = lt + end + 1;
      continue;
    }
    if (rest.size() < 2 || !isASCIILetter(rest[1])) {
      appendText("<");
      cur = lt + 1;
      continue;
    }

    htmlTag tag = parseHTMLTag(rest);
    if (htmlClosesP().contains(tag.name)) open.close(kRuleP);
    if (tag.name == "td" || tag.name == "th") {
      open.close(kRuleTD);
      open.close(kRuleTH);
    } else if (tag.name == "tr") {
      open.close(kRuleTR);
    } else if (tag.name == "dd" || tag.name == "dt") {
      open.close(kRuleDT);
      open.close(kRuleDD);
    } else if (tag.name == "li") {
      open.close(kRuleLI);
    } else if (tag.name == "option") {
      open.close(kRuleOption);
    }
    auto el = std::make_shared<htmlNode>();
    el->tag = std::move(tag.name);
    el->attrs = tag.attrs.empty() ? emptyAttrs() : std::make_shared<const htmlAttrs>(std::move(tag.attrs));
    htmlNode* raw = el.get();
    append(std::move(el));
    cur = lt + tag.consumed;
    if (htmlRawTextTags().contains(raw->tag)) {
      const std::ptrdiff_t close = indexFold(src.substr(cur), "</" + raw->tag);
      std::string_view content;
      if (close >= 0) {
        content = src.substr(cur, static_cast<std::size_t>(close));
        const std::size_t gt = src.find('>', cur + static_cast<std::size_t>(close));
        cur = gt == std::string_view::npos ? src.size() : gt + 1;
      } else {
        content = src.substr(cur);
        cur = src.size();
      }
      if (!content.empty()) {
        auto t = std::make_shared<htmlNode>();
        t->attrs = emptyAttrs();
        t->text = raw->tag == "title" || raw->tag == "textarea" ? decodeIfNeeded(content) : std::string(content);
        t->parent = raw;
        raw->children.push_back(std::move(t));
        ++nodes;
      }
      continue;
    }
    if (!tag.selfClosing && !htmlVoidTags().contains(raw->tag)) open.push(raw);
  }
  return root;
}

htmlNode::~htmlNode() {
  // Children whose last holder this is are taken apart here, so that a deep tree does not
  // unwind through one destructor call per level.
  std::vector<htmlNodePtr> pending = std::move(children);
  while (!pending.empty()) {
    htmlNodePtr n = std::move(pending.back());
    pending.pop_back();
    if (n.use_count() == 1) {
      for (htmlNodePtr& c : n->children) pending.push_back(std::move(c));
      n->children.clear();
    }
  }
}

std::string_view htmlNode::attr(std::string_view name) const {
  if (!attrs) return {};
  auto it = attrs->find(name);
  return it == attrs->end() ? std::string_view() : std::string_view(it->second);
}

std::string htmlNode::textContent() const {
  if (isText()) return text;
  std::string out;
  std::vector<const htmlNode*> stack;
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const htmlNode* n = stack.back();
    stack.pop_back();
    if (n->isText()) {
      out += n->text;
      continue;
    }
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

namespace {

// Visits the descendant elements of n in document order, parents before children, until
// visit returns true.
template <class Visit>
void walkElements(const htmlNode& n, Visit visit) {
  std::vector<const htmlNodePtr*> stack;
  for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const htmlNodePtr& e = *stack.back();
    stack.pop_back();
    if (e->isText()) continue;
    if (visit(e)) return;
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(&*it);
  }
}

}  // namespace

std::vector<htmlNodePtr> htmlNode::find(const std::function<bool(const htmlNode&)>& test) const {
  std::vector<htmlNodePtr> out;
  walkElements(*this, [&](const htmlNodePtr& e) {
    if (test(*e)) out.push_back(e);
    return false;
  });
  return out;
}

htmlNodePtr htmlNode::first(std::string_view want) const {
  htmlNodePtr found;
  walkElements(*this, [&](const htmlNodePtr& e) {
    if (e->tag == want) found = e;
    return found != nullptr;
  });
  return found;
}

htmlNodePtr htmlNode::body() const {
  if (htmlNodePtr b = first("body")) return b;
  auto virt = std::make_shared<htmlNode>();
  virt->tag = "body";
  virt->attrs = emptyAttrs();
  // (list, next index) frames: html elements are entered in place of being collected.
  std::vector<std::pair<const std::vector<htmlNodePtr>*, std::size_t>> frames{{&children, 0}};
  while (!frames.empty()) {
    auto& [list, i] = frames.back();
    if (i >= list->size()) {
      frames.pop_back();
      continue;
    }
    const htmlNodePtr& c = (*list)[i++];
    if (c->tag == "html") {
      frames.emplace_back(&c->children, 0);
      continue;
    }
    if (c->tag == "head" || c->tag == "title" || c->tag == "meta" || c->tag == "link" || c->tag == "base") continue;
    virt->children.push_back(c);
  }
  return virt;
}

htmlNodePtr htmlNode::clone(htmlNode* new_parent) const {
  auto copy_of = [](const htmlNode& src, htmlNode* parent) {
    auto n = std::make_shared<htmlNode>();
    n->tag = src.tag;
    n->attrs = src.attrs;
    n->text = src.text;
    n->parent = parent;
    return n;
  };
  htmlNodePtr top = copy_of(*this, new_parent);
  std::vector<std::pair<const htmlNode*, htmlNode*>> stack{{this, top.get()}};
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    dst->children.reserve(src->children.size());
    for (const htmlNodePtr& c : src->children) {
      dst->children.push_back(copy_of(*c, dst));
      stack.emplace_back(c.get(), dst->children.back().get());
    }
  }
  return top;
}

}  // namespace molvek::tools
