#include "internal/tools/collab/canvas_tool.h"

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

using RawMembers = std::map<std::string, std::string, std::less<>>;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool AbsentOrNull(const RawMembers& in, std::string_view key) {
  auto it = in.find(key);
  return it == in.end() || base::TrimSpace(it->second) == "null";
}

std::optional<JSONValue> DecodeRaw(const RawMembers& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end()) return std::nullopt;
  auto v = DecodeJSONValue(it->second);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<JSONList> decodeRawArray(const RawMembers& in, std::string_view key) {
  auto v = DecodeRaw(in, key);
  if (!v || !v->IsList()) return std::nullopt;
  return std::move(*v->AsList());
}

std::optional<JSONMap> decodeRawObject(const RawMembers& in, std::string_view key) {
  auto v = DecodeRaw(in, key);
  if (!v || !v->IsMap()) return std::nullopt;
  return std::move(*v->AsMap());
}

std::optional<double> asFiniteFloat(const JSONValue* v) {
  if (v == nullptr) return std::nullopt;
  std::optional<double> d;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, JSONNumber>) {
          d = ParseNumberText(x.text);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, double>) {
          d = static_cast<double>(x);
        }
      },
      v->storage());
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

const JSONValue* Member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A required string member: its trimmed text, empty for any other value.
std::string RequiredString(const JSONMap& m, std::string_view key) {
  const JSONValue* v = Member(m, key);
  const std::string* s = v != nullptr ? v->AsString() : nullptr;
  return s != nullptr ? Trimmed(*s) : std::string();
}

// An optional string member: false when present, not null and not a string; `out` gets the
// untrimmed text (empty when absent).
bool OptionalString(const JSONMap& m, std::string_view key, std::string& out) {
  out.clear();
  const JSONValue* v = Member(m, key);
  if (v == nullptr || v->IsNull()) return true;
  const std::string* s = v->AsString();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

void PutNonEmpty(JSONMap& m, std::string_view key, std::string value) {
  if (!value.empty()) m.emplace(std::string(key), std::move(value));
}

std::string validateCanvasArtboard(const RawMembers& in, JSONList& options) {
  auto list = decodeRawArray(in, "options");
  if (!list) return "mode=artboard requires options array";
  if (list->size() < kCanvasMinOptions || list->size() > kCanvasMaxOptions) {
    return fmt::format("mode=artboard requires between {} and {} options", kCanvasMinOptions, kCanvasMaxOptions);
  }
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JSONMap* entry = (*list)[i].AsMap();
    if (entry == nullptr) return fmt::format("options[{}] must be an object", i);
    std::string id = RequiredString(*entry, "id");
    if (id.empty()) return fmt::format("options[{}].id is required", i);
    if (!ids.insert(id).second) return fmt::format("duplicate option id: {}", id);
    std::string title = RequiredString(*entry, "title");
    if (title.empty()) return fmt::format("options[{}].title is required", i);
    JSONMap option{{"id", std::move(id)}, {"title", std::move(title)}};
    for (std::string_view key : {"tag", "description", "html", "summary"}) {
      std::string text;
      if (!OptionalString(*entry, key, text)) return fmt::format("options[{}].{} must be a string", i, key);
      // Markup keeps its blanks: they can matter to the rendering.
      PutNonEmpty(option, key, key == "html" ? std::move(text) : Trimmed(text));
    }
    options.emplace_back(std::move(option));
  }
  return {};
}

std::string validateCanvasSpec(const RawMembers& in, JSONList& sections, std::string& markdown) {
  if (!AbsentOrNull(in, "markdown")) {
    auto md = RawString(in.find("markdown")->second);
    if (!md) return "markdown must be a string";
    markdown = Trimmed(*md);
  }
  if (!AbsentOrNull(in, "sections")) {
    auto list = decodeRawArray(in, "sections");
    if (!list) return "sections must be an array";
    if (list->empty()) return "sections must contain at least 1 section";
    if (list->size() > kCanvasMaxSections) return fmt::format("sections exceeds maximum of {} items", kCanvasMaxSections);
    std::set<std::string, std::less<>> ids;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const JSONMap* entry = (*list)[i].AsMap();
      if (entry == nullptr) return fmt::format("sections[{}] must be an object", i);
      std::string content = RequiredString(*entry, "content");
      if (content.empty()) return fmt::format("sections[{}].content is required", i);
      std::string id = RequiredString(*entry, "id");
      if (id.empty()) id = fmt::format("s{}", i + 1);
      if (!ids.insert(id).second) return fmt::format("duplicate section id: {}", id);
      std::string heading;
      if (!OptionalString(*entry, "heading", heading)) return fmt::format("sections[{}].heading must be a string", i);
      JSONMap section{{"id", std::move(id)}, {"content", std::move(content)}};
      PutNonEmpty(section, "heading", Trimmed(heading));
      sections.emplace_back(std::move(section));
    }
    return {};
  }
  if (markdown.empty()) return "mode=spec requires either sections or markdown";
  sections = splitMarkdownToSpecSections(markdown);
  if (sections.empty()) return "mode=spec markdown produced no readable sections";
  if (sections.size() > kCanvasMaxSections) {
    return fmt::format("markdown produces {} sections, exceeding maximum of {}", sections.size(), kCanvasMaxSections);
  }
  return {};
}

std::string validateCanvasWhiteboard(const RawMembers& in, JSONList& nodes, JSONList& edges) {
  auto list = decodeRawArray(in, "nodes");
  if (!list) return "mode=whiteboard requires nodes array";
  if (list->empty()) return "mode=whiteboard requires at least 1 node";
  if (list->size() > kCanvasMaxNodes) return fmt::format("mode=whiteboard exceeds maximum of {} nodes", kCanvasMaxNodes);
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JSONMap* entry = (*list)[i].AsMap();
    if (entry == nullptr) return fmt::format("nodes[{}] must be an object", i);
    std::string id = RequiredString(*entry, "id");
    if (id.empty()) return fmt::format("nodes[{}].id is required", i);
    if (ids.contains(id)) return fmt::format("duplicate node id: {}", id);
    std::string title = RequiredString(*entry, "title");
    if (title.empty()) return fmt::format("nodes[{}].title is required", i);
    auto x = asFiniteFloat(Member(*entry, "x"));
    auto y = asFiniteFloat(Member(*entry, "y"));
    if (!x || !y) return fmt::format("nodes[{}] requires numeric x and y coordinates", i);
    JSONMap node{{"id", id}, {"title", std::move(title)}, {"x", *x}, {"y", *y}};
    for (std::string_view key : {"type", "subtitle"}) {
      std::string text;
      if (!OptionalString(*entry, key, text)) return fmt::format("nodes[{}].{} must be a string", i, key);
      PutNonEmpty(node, key, Trimmed(text));
    }
    if (const JSONValue* sticky = Member(*entry, "sticky"); sticky != nullptr && !sticky->IsNull()) {
      const bool* b = sticky->AsBool();
      if (b == nullptr) return fmt::format("nodes[{}].sticky must be a boolean", i);
      if (*b) node.emplace("sticky", true);
    }
    ids.insert(std::move(id));
    nodes.emplace_back(std::move(node));
  }
  if (AbsentOrNull(in, "edges")) return {};
  auto raw_edges = decodeRawArray(in, "edges");
  if (!raw_edges) return "edges must be an array";
  if (raw_edges->size() > kCanvasMaxEdges) return fmt::format("edges exceeds maximum of {} items", kCanvasMaxEdges);
  for (std::size_t i = 0; i < raw_edges->size(); ++i) {
    const JSONMap* entry = (*raw_edges)[i].AsMap();
    if (entry == nullptr) return fmt::format("edges[{}] must be an object", i);
    std::string from = RequiredString(*entry, "from");
    std::string to = RequiredString(*entry, "to");
    if (from.empty() || to.empty()) return fmt::format("edges[{}] requires from and to node ids", i);
    if (!ids.contains(from) || !ids.contains(to)) {
      return fmt::format("edges[{}] references unknown node id ({} -> {})", i, from, to);
    }
    std::string label;
    if (!OptionalString(*entry, "label", label)) return fmt::format("edges[{}].label must be a string", i);
    JSONMap edge{{"from", std::move(from)}, {"to", std::move(to)}};
    PutNonEmpty(edge, "label", Trimmed(label));
    edges.emplace_back(std::move(edge));
  }
  return {};
}

std::string validateCanvasVerifySurface(const RawMembers& in, std::string_view field, JSONMap& surface) {
  auto obj = decodeRawObject(in, field);
  if (!obj) return fmt::format("mode=verify requires {} object", field);
  bool content = false;
  for (std::string_view key : {"title", "html", "imageUrl", "caption"}) {
    std::string text;
    if (!OptionalString(*obj, key, text)) return fmt::format("{}.{} must be a string", field, key);
    if (key == "html") {
      if (base::TrimSpace(text).empty()) continue;
      surface.emplace("html", std::move(text));
      content = true;
      continue;
    }
    text = Trimmed(text);
    if (text.empty()) continue;
    if (key == "imageUrl" && !isSafeCanvasImageURL(text)) {
      return fmt::format("{}.imageUrl uses an unsupported URL scheme", field);
    }
    content = content || key != "title";
    surface.emplace(std::string(key), std::move(text));
  }
  if (!content) return fmt::format("{} requires at least one of html, imageUrl, or caption", field);
  return {};
}

std::string validateCanvasVerify(const RawMembers& in, JSONMap& baseline, JSONMap& candidate, JSONList& pins) {
  if (auto err = validateCanvasVerifySurface(in, "baseline", baseline); !err.empty()) return err;
  if (auto err = validateCanvasVerifySurface(in, "candidate", candidate); !err.empty()) return err;
  if (AbsentOrNull(in, "pins")) return {};
  auto list = decodeRawArray(in, "pins");
  if (!list) return "pins must be an array";
  if (list->size() > kCanvasMaxPins) return fmt::format("pins exceeds maximum of {} items", kCanvasMaxPins);
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JSONMap* entry = (*list)[i].AsMap();
    if (entry == nullptr) return fmt::format("pins[{}] must be an object", i);
    auto x = asFiniteFloat(Member(*entry, "x"));
    auto y = asFiniteFloat(Member(*entry, "y"));
    if (!x || !y || *x < 0 || *x > 100 || *y < 0 || *y > 100) {
      return fmt::format("pins[{}] x and y must be numbers between 0 and 100", i);
    }
    std::string note = RequiredString(*entry, "note");
    if (note.empty()) return fmt::format("pins[{}].note is required", i);
    std::string id = RequiredString(*entry, "id");
    if (id.empty()) id = fmt::format("p{}", i + 1);
    pins.emplace_back(JSONMap{{"id", std::move(id)}, {"x", *x}, {"y", *y}, {"note", std::move(note)}});
  }
  return {};
}

// The document for a valid input, else the first failure's message.
std::variant<JSONMap, std::string> BuildCanvas(std::string_view input) {
  if (input.size() > kCanvasMaxBytes) return fmt::format("canvas input exceeds {} UTF-8 bytes", kCanvasMaxBytes);
  auto members = JSONObject(input);
  if (!members) return std::string("canvas input must be a JSON object");
  const RawMembers& in = *members;
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    auto it = in.find(key);
    if (it == in.end()) return std::nullopt;
    return RawString(it->second);
  };
  const std::string mode = Trimmed(text_member("mode").value_or(""));
  if (mode.empty()) return std::string("Missing required parameter: mode");
  const std::string title = Trimmed(text_member("title").value_or(""));
  if (title.empty()) return std::string("Missing required parameter: title");
  if (base::RuneCount(title) > kCanvasMaxTitle) return fmt::format("title exceeds {} characters", kCanvasMaxTitle);
  std::string canvas_id;
  if (!AbsentOrNull(in, "canvas_id")) {
    auto id = text_member("canvas_id");
    if (!id) return std::string("canvas_id must be a string");
    canvas_id = Trimmed(*id);
  }
  if (canvas_id.empty()) canvas_id = generateCanvasID();
  std::string subtitle;
  if (!AbsentOrNull(in, "subtitle")) {
    auto s = text_member("subtitle");
    if (!s) return std::string("subtitle must be a string");
    subtitle = Trimmed(*s);
  }
  JSONMap doc{{"version", 1}, {"canvas_id", std::move(canvas_id)}, {"mode", mode}, {"title", title}};
  PutNonEmpty(doc, "subtitle", std::move(subtitle));
  std::string err;
  if (mode == "artboard") {
    JSONList options;
    err = validateCanvasArtboard(in, options);
    doc.emplace("options", std::move(options));
  } else if (mode == "spec") {
    JSONList sections;
    std::string markdown;
    err = validateCanvasSpec(in, sections, markdown);
    doc.emplace("sections", std::move(sections));
    PutNonEmpty(doc, "markdown", std::move(markdown));
  } else if (mode == "whiteboard") {
    JSONList nodes, edges;
    err = validateCanvasWhiteboard(in, nodes, edges);
    doc.emplace("nodes", std::move(nodes));
    doc.emplace("edges", std::move(edges));
  } else if (mode == "verify") {
    JSONMap baseline, candidate;
    JSONList pins;
    err = validateCanvasVerify(in, baseline, candidate, pins);
    doc.emplace("baseline", std::move(baseline));
    doc.emplace("candidate", std::move(candidate));
    if (!pins.empty()) doc.emplace("pins", std::move(pins));
  } else {
    return std::string("Invalid mode: must be one of artboard, spec, whiteboard, verify");
  }
  if (!err.empty()) return err;
  return doc;
}

class CanvasTool : public Tool {
 public:
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    auto built = BuildCanvas(call.Input.str());
    if (auto* err = std::get_if<std::string>(&built)) return ErrorResult(std::move(*err));
    const JSONMap& doc = std::get<JSONMap>(built);
    std::string text = LegacyJSON(doc);
    if (text.size() > kCanvasMaxBytes) return ErrorResult(fmt::format("canvas payload exceeds {} UTF-8 bytes", kCanvasMaxBytes));
    return TextResult(std::move(text)).WithDetails(doc);
  }
  ToolSpec Spec() const override { return BuiltinSpec("canvas"); }
  bool Builtin() const override { return true; }
};

}  // namespace

ToolPtr NewCanvasTool() { return std::make_shared<CanvasTool>(); }

JSONList splitMarkdownToSpecSections(std::string_view markdown) {
  std::string text;
  text.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text.push_back(markdown[i]);
  }
  JSONList out;
  bool fence = false;
  std::string heading;
  std::string buffer;  // the buffered lines joined by line feeds
  bool buffered = false;
  auto flush = [&] {
    const std::string_view content = base::TrimSpace(buffer);
    const bool added = !content.empty();
    if (added) {
      JSONMap section{{"id", fmt::format("s{}", out.size() + 1)}, {"content", std::string(content)}};
      PutNonEmpty(section, "heading", heading);
      out.emplace_back(std::move(section));
    }
    buffer.clear();
    buffered = false;
    return added;
  };
  auto append = [&](std::string_view line) {
    if (buffered) buffer.push_back('\n');
    buffer.append(line);
    buffered = true;
  };
  std::string_view rest = text;
  for (bool more = true; more;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    more = nl != std::string_view::npos;
    if (more) rest.remove_prefix(nl + 1);
    const std::string_view t = base::TrimSpace(line);
    if (t.starts_with("```")) {
      append(line);
      fence = !fence;
      continue;
    }
    if (!fence && t.starts_with('#')) {
      const std::string_view h = base::TrimSpace(t.substr(t.find_first_not_of('#') == std::string_view::npos
                                                              ? t.size()
                                                              : t.find_first_not_of('#')));
      if (!h.empty()) {
        flush();
        heading = std::string(h);
        continue;
      }
    }
    if (fence || !t.empty()) {
      append(line);
      continue;
    }
    if (flush()) heading.clear();
  }
  flush();
  return out;
}

bool isSafeCanvasImageURL(std::string_view url) {
  const std::string_view t = base::TrimSpace(url);
  if (t.empty()) return true;
  const std::string lower = base::ToLower(t);
  if (lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("data:image/")) return true;
  return t.size() >= 1 && t[0] == '/' && (t.size() == 1 || t[1] != '/');
}

std::string generateCanvasID() {
  auto bytes = base::RandomBytes(4);
  if (!bytes) return "canvas-default";
  return "canvas-" + base::HexLower(*bytes);
}

}  // namespace molvek::tools
