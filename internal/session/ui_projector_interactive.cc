// Interactive tool output: render_ui visuals, show_widget panels (visuals or A2UI documents),
// ask_user_question questions and their answers, and the A2UI actions a user sends back.
// Everything accepted is validated first; a partly valid document is refused whole.
#include <re2/re2.h>

#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/re2_match.h"
#include "internal/base/utf8.h"
#include "internal/session/ui_projector.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// The root value is depth 0, so nesting down to depth 32 passes and anything at depth 33 is
// refused.
constexpr int kMaxDataDepth = 32;
// Limits arrays only; the number of members in an object is not checked. parseA2UIDocument runs
// this check over the whole document, so a single components list is also held to 200.
constexpr std::size_t kMaxDataList = 200;
constexpr std::size_t kMaxDocBytes = 200000;
constexpr std::size_t kMaxTitleRunes = 200;
constexpr std::size_t kMaxMessages = 100;
// Counts component definitions over all messages of a document, so defining one id twice uses up
// two, and deleting a surface gives nothing back.
constexpr std::size_t kMaxComponents = 200;
constexpr std::size_t kMaxGraphDepth = 40;

using NameSet = std::set<std::string_view>;
const NameSet kComponents = {"Text",   "Row",       "Column",   "List",         "Card",   "Divider",
                             "Button", "TextField", "CheckBox", "ChoicePicker", "Slider", "DateTimeInput"};
const NameSet kInteractiveComponents = {"Button", "TextField", "CheckBox", "ChoicePicker", "Slider", "DateTimeInput"};
// The interactive set without Button. The split matters because the nesting rule looks at both
// groups, while the panel decision counts only fields.
const NameSet kFieldComponents = {"TextField", "ChoicePicker", "CheckBox", "Slider", "DateTimeInput"};
// Refused as object keys at any level. "functionCall" and "call" are missing from the path list
// below, so "/call" is a usable path although "call" is not a usable key.
const NameSet kForbiddenKeys = {"functionCall", "call", "__proto__", "prototype", "constructor"};
const NameSet kForbiddenPathParts = {"__proto__", "prototype", "constructor"};
const NameSet kRenderUIArtifactTypes = {"html", "svg", "mermaid", "react"};

// The function-local static compiles the pattern once, on first use; the accessors below do the
// same. The closing \b makes "<form>" match but not "<formula>".
const re2::RE2& widgetInteractiveTagRe() {
  static const re2::RE2 re(R"re((?i)<(?:script|canvas|table|form|input|textarea|select)\b)re");
  return re;
}
// Group 1 is the number, with an optional "px" after it. Other units are not read, so "width:
// 100%" yields 100. Attributes need a quote after "=", while the CSS form takes the number
// straight after the colon.
const re2::RE2& widgetDimensionRe() {
  static const re2::RE2 re(
      R"re((?i)(?:\b(?:width|height)\s*=\s*["']|\b(?:min-|max-)?(?:width|height)\s*:\s*)(\d+(?:\.\d+)?)(?:px)?)re");
  return re;
}
// Captures only the third and fourth numbers of the viewBox, its width and height; the two origin
// numbers are matched and dropped.
const re2::RE2& widgetViewBoxRe() {
  static const re2::RE2 re(R"re((?i)\bviewBox\s*=\s*["']\s*[\d.-]+[ ,]+[\d.-]+[ ,]+([\d.]+)[ ,]+([\d.]+))re");
  return re;
}
const re2::RE2& mermaidCommentRe() {
  static const re2::RE2 re(R"re(%%[^\n]*)re");
  return re;
}
// An escaped quote does not end the string, so a label such as "a \" --> b" is removed as one
// piece.
const re2::RE2& mermaidQuotedRe() {
  static const re2::RE2 re(R"re("(?:\\.|[^"\\])*")re");
  return re;
}
// A two-headed arrow such as "<-->" is taken by the first alternative as a single match, so it
// counts as one edge.
const re2::RE2& mermaidEdgeRe() {
  static const re2::RE2 re(R"re(<[-=]+>|[-=]{2,}>|-\.+->|---+|===+)re");
  return re;
}

// Yields a value only when the text parses and its root is an object, which is why callers use
// if_object() on the result without a null test.
std::optional<boost::json::value> parseObjectText(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// False for absent and non-string values. The text is not trimmed, so a string of spaces passes.
bool nonEmptyString(const boost::json::value* v) {
  const boost::json::string* s = StrPtr(v);
  return s != nullptr && !s->empty();
}

// "~1" to "/" first, then "~0" to "~".
std::string unescapePointerToken(std::string_view piece) {
  std::string a;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
      a.push_back('/');
      ++i;
    } else {
      a.push_back(piece[i]);
    }
  }
  // This must be a second pass over the first one's output. "~01" stays "~01" in the first pass
  // and becomes "~1" here; in the reverse order it would end up as "/".
  std::string b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '~' && i + 1 < a.size() && a[i + 1] == '0') {
      b.push_back('~');
      ++i;
    } else {
      b.push_back(a[i]);
    }
  }
  return b;
}

// Accepts the empty pointer or one starting with "/", and tests every token after unescaping.
// "/a/b" passes, "a/b" fails for lack of the leading slash, and "/a/__proto__" fails on its last
// token.
bool safePath(const boost::json::value& v) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return false;
  std::string_view p = *s;
  if (p.empty()) return true;
  if (p.front() != '/') return false;
  std::size_t start = 0;
  for (;;) {
    // The first round sees the empty token before the leading slash, which is harmless. At the
    // last token, slash is npos and substr clamps the length to the end of the text.
    const std::size_t slash = p.find('/', start);
    if (kForbiddenPathParts.contains(unescapePointerToken(p.substr(start, slash - start)))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The default value stands for a child id that has no node: depth 0 and not interactive, so it
// adds nothing to its parent.
struct VisitResult {
  std::size_t depth = 0;
  bool interactive = false;
};

// Depth-first walk over one surface's components that refuses cycles, chains of more than 40 nodes
// and interactive parts inside a Button. It holds a reference to the node map, which must outlive
// it. After a refusal the path state is left as it was, so an instance must not be used again once
// Visit has returned nullopt.
class GraphCheck {
 public:
  explicit GraphCheck(const std::map<std::string, a2uiGraphNode, std::less<>>& nodes) : nodes_(nodes) {}

  std::optional<VisitResult> Visit(const std::string& id) {
    // Finished nodes are answered from the memo, so a child shared by many parents is walked once
    // and the work does not multiply with the number of routes to it.
    if (auto it = memo_.find(id); it != memo_.end()) return it->second;
    auto node = nodes_.find(id);
    if (node == nodes_.end()) return VisitResult{};
    // An id already on the current path means a cycle. The length test also bounds the recursion
    // itself: the 41st node of a chain arrives with path_len_ at 40 and is refused.
    if (on_path_.contains(id) || path_len_ >= kMaxGraphDepth) return std::nullopt;
    on_path_.insert(id);
    ++path_len_;
    VisitResult r{.depth = 1};
    bool descendant = false;
    for (const std::string& child : node->second.children) {
      auto c = Visit(child);
      if (!c) return std::nullopt;
      r.depth = std::max(r.depth, c->depth + 1);
      descendant = descendant || c->interactive;
    }
    // Only the current route may stay in on_path_; otherwise a child reached through two different
    // parents would look like a cycle.
    on_path_.erase(id);
    --path_len_;
    // The path test above cannot see levels hidden behind a memoized child. If a child was already
    // measured at depth 40, its parent gets 41 and is refused here.
    if (r.depth > kMaxGraphDepth) return std::nullopt;
    // The interactive flag rises through layout components, so a Button holding a Row that holds a
    // TextField is refused too.
    if (node->second.component == "Button" && descendant) return std::nullopt;
    r.interactive = descendant || kInteractiveComponents.contains(node->second.component);
    memo_.emplace(id, r);
    return r;
  }

 private:
  const std::map<std::string, a2uiGraphNode, std::less<>>& nodes_;
  std::map<std::string, VisitResult, std::less<>> memo_;
  std::set<std::string, std::less<>> on_path_;
  std::size_t path_len_ = 0;
};

// Needs a non-null v, since it is dereferenced; callers rule out an absent or null catalogId
// first.
bool isCatalog(const boost::json::value* v) { return Str(v) == kA2UIBasicCatalogID && v->is_string(); }

// Decides by size: more than 10 edges, or more than 10 statements. "graph TD" followed by ten
// single-edge lines has only 10 edges but 11 statements, so it opens the panel.
bool mermaidOpensPanel(std::string_view code) {
  std::string stripped(code);
  // Comments and quoted labels are removed before counting, so arrows written inside them are not
  // taken for edges.
  re2::RE2::GlobalReplace(&stripped, mermaidCommentRe(), "");
  re2::RE2::GlobalReplace(&stripped, mermaidQuotedRe(), "");
  int edges = 0;
  base::ForEachRegexMatch(mermaidEdgeRe(), stripped, [&](std::size_t, std::span<const std::string_view> g) {
    if (!g[0].empty()) ++edges;
  });
  if (edges > 10) return true;
  int statements = 0;
  std::size_t start = 0;
  // Statements are counted on the original code, split at newlines and semicolons. Blank pieces
  // are skipped, so "A-->B;" followed by a newline counts once, and pieces that start with "%%"
  // are left out.
  while (start <= code.size()) {
    const std::size_t end = code.find_first_of("\n;", start);
    const std::string_view piece = base::TrimSpace(code.substr(start, end - start));
    if (!piece.empty() && !StartsWith(piece, "%%")) ++statements;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return statements > 10;
}

// React code, an interactive tag or more than 4000 bytes decides at once. Otherwise a declared
// width above 600 or height above 320 does, and mermaid code gets its own size test last.
bool visualOpensPanel(std::string_view type, std::string_view code) {
  if (type == "react" || re2::RE2::PartialMatch(code, widgetInteractiveTagRe()) || code.size() > 4000) return true;
  bool open = false;
  base::ForEachRegexMatch(widgetDimensionRe(), code, [&](std::size_t, std::span<const std::string_view> g) {
    auto n = base::ParseJSONFloat64(g[1]);
    if (!n) return;
    // The whole match tells which limit applies: "max-height: 400px" contains "height" and exceeds
    // 320, while "width: 400px" stays under 600. A number that does not parse is ignored.
    const bool height = base::ToLower(g[0]).find("height") != std::string::npos;
    if (height ? *n > 320 : *n > 600) open = true;
  });
  base::ForEachRegexMatch(widgetViewBoxRe(), code, [&](std::size_t, std::span<const std::string_view> g) {
    // For viewBox="0 0 680 200" the width 680 is over 600, so the panel opens although the height
    // is small.
    auto w = base::ParseJSONFloat64(g[1]);
    auto h = base::ParseJSONFloat64(g[2]);
    if ((w && *w > 600) || (h && *h > 320)) open = true;
  });
  if (open) return true;
  if (type != "mermaid") return false;
  return mermaidOpensPanel(code);
}

// Replays the messages to find the components left at the end, then measures those. The map points
// into doc.messages, so doc must stay unchanged while it runs.
bool a2uiOpensPanel(const parsedA2UIDoc& doc) {
  std::map<std::string, const boost::json::object*, std::less<>> components;
  for (const boost::json::value& mv : doc.messages) {
    const boost::json::object* m = mv.if_object();
    const boost::json::object* body = Obj(m, "createSurface");
    if (body == nullptr) body = Obj(m, "updateComponents");
    if (const boost::json::array* list = Arr(body, "components")) {
      for (const boost::json::value& c : *list) {
        const boost::json::object* co = c.if_object();
        if (co == nullptr) continue;
        // The surface id is part of the key because two surfaces may use the same component id. A
        // repeated key replaces the earlier definition, so an updated component counts once.
        std::string key = std::string(Str(body, "surfaceId")) + ":" + std::string(Str(co, "id"));
        components[std::move(key)] = co;
      }
    }
    if (const boost::json::object* del = Obj(m, "deleteSurface")) {
      const std::string prefix = std::string(Str(del, "surfaceId")) + ":";
      // Keys are sorted, so those sharing a prefix are adjacent, and erase returns the next one to
      // look at. The colon in the prefix keeps deleting "s1" from also removing the components of
      // "s10".
      for (auto it = components.lower_bound(prefix); it != components.end() && StartsWith(it->first, prefix);) {
        it = components.erase(it);
      }
    }
  }
  std::size_t fields = 0, options = 0;
  for (const auto& [key, c] : components) {
    const std::string_view type = Str(c, "component");
    if (kFieldComponents.contains(type)) ++fields;
    if (type == "ChoicePicker") {
      if (const boost::json::array* o = Arr(c, "options")) options += o->size();
    }
  }
  // Any one limit is enough: six fields, 37 components, or 13 options summed over all
  // ChoicePickers.
  return fields >= 6 || components.size() >= 37 || options > 12;
}

}  // namespace

// Walks the value recursively and stops at the first violation. Scalars pass unless they are too
// deep; callers start with depth 0.
bool checkA2UIData(const boost::json::value& v, int depth) {
  if (depth > kMaxDataDepth) return false;
  if (const boost::json::array* a = v.if_array()) {
    if (a->size() > kMaxDataList) return false;
    for (const boost::json::value& e : *a) {
      if (!checkA2UIData(e, depth + 1)) return false;
    }
    return true;
  }
  if (const boost::json::object* o = v.if_object()) {
    for (const auto& member : *o) {
      const std::string_view key = member.key();
      if (kForbiddenKeys.contains(key)) return false;
      // "@path" is the only key allowed to start with "@", and its value must be a string that
      // safePath accepts.
      if (StartsWith(key, "@")) {
        if (key != "@path" || !safePath(member.value())) return false;
      }
      if (!checkA2UIData(member.value(), depth + 1)) return false;
    }
  }
  return true;
}

// Required parts are checked together and any failure refuses the submission. toolUseId must be a
// string but may be empty, and the action name is required without being copied to the result.
std::optional<A2UISubmission> parseA2UISubmission(std::string_view text) {
  if (IsBlank(text)) return std::nullopt;
  auto doc = parseObjectText(text);
  if (!doc) return std::nullopt;
  const boost::json::object* o = doc->if_object();
  const boost::json::object* action = Obj(o, "action");
  if (Str(o, "type") != "a2ui.action" || StrPtr(Get(o, "toolUseId")) == nullptr || Str(o, "version") != "1.0" ||
      action == nullptr || !nonEmptyString(Get(action, "name")) || !nonEmptyString(Get(action, "surfaceId")) ||
      !nonEmptyString(Get(action, "sourceComponentId"))) {
    return std::nullopt;
  }
  A2UISubmission s;
  s.ToolUseID = std::string(Str(o, "toolUseId"));
  s.SurfaceID = std::string(Str(action, "surfaceId"));
  s.SourceComponentID = std::string(Str(action, "sourceComponentId"));
  if (const boost::json::object* ctx = Obj(action, "context")) s.Context = *ctx;
  const boost::json::object* model = Obj(o, "rendererDataModel");
  if (model != nullptr && Str(model, "version") == "1.0") {
    // Only the surface the action came from is taken from the renderer's data. If it is absent or
    // fails the data check, the submission is still returned, with DataModel left unset.
    const boost::json::object* surface = Obj(Obj(model, "surfaces"), s.SurfaceID);
    if (surface != nullptr && checkA2UIData(*Get(Obj(model, "surfaces"), s.SurfaceID), 0)) s.DataModel = *surface;
  }
  return s;
}

// Replays the messages into one node map per surface, validating each message on the way, then
// checks the graphs that remain. Any failure returns nullopt for the whole document.
std::optional<parsedA2UIDoc> parseA2UIDocument(std::string_view raw_text) {
  // Tested before parsing, so oversized text costs no parse.
  if (raw_text.size() > kMaxDocBytes) return std::nullopt;
  auto doc = parseObjectText(raw_text);
  if (!doc) return std::nullopt;
  const boost::json::object* o = doc->if_object();
  const boost::json::string* title = StrPtr(Get(o, "title"));
  const boost::json::array* messages = Arr(o, "messages");
  if (title == nullptr || base::RuneCount(*title) > kMaxTitleRunes || messages == nullptr || messages->empty() ||
      messages->size() > kMaxMessages || !checkA2UIData(*doc, 0)) {
    return std::nullopt;
  }
  using Nodes = std::map<std::string, a2uiGraphNode, std::less<>>;
  std::map<std::string, Nodes, std::less<>> surfaces;
  std::size_t count = 0;
  for (const boost::json::value& mv : *messages) {
    const boost::json::object* m = mv.if_object();
    if (m == nullptr || Str(m, "version") != "1.0" || Has(m, "callRendererFunction") ||
        Has(m, "agentFunctionResponse")) {
      return std::nullopt;
    }
    const boost::json::object* body = nullptr;
    if (const boost::json::object* create = Obj(m, "createSurface")) {
      if (!nonEmptyString(Get(create, "surfaceId"))) return std::nullopt;
      // Creating a surface id again starts it with an empty node map, dropping the components
      // gathered before.
      surfaces[std::string(Str(create, "surfaceId"))] = Nodes();
      body = create;
    } else if (const boost::json::object* update = Obj(m, "updateComponents")) {
      if (!nonEmptyString(Get(update, "surfaceId"))) return std::nullopt;
      body = update;
    } else if (const boost::json::object* del = Obj(m, "deleteSurface")) {
      if (!nonEmptyString(Get(del, "surfaceId"))) return std::nullopt;
      surfaces.erase(std::string(Str(del, "surfaceId")));
    } else if (Obj(m, "updateDataModel") == nullptr) {
      return std::nullopt;
    }
    // Deletions and data model updates carry no components to check.
    if (body == nullptr) continue;
    if (const boost::json::value* cat = Get(body, "catalogId"); !IsNullOrAbsent(cat) && !isCatalog(cat)) {
      return std::nullopt;
    }
    const boost::json::value* comps = Get(body, "components");
    if (IsNullOrAbsent(comps)) continue;
    if (!comps->is_array()) return std::nullopt;
    // An update may name a surface that was never created or is already deleted. Its components
    // are still validated and counted, but not stored.
    auto surface = surfaces.find(Str(body, "surfaceId"));
    for (const boost::json::value& cv : comps->get_array()) {
      const boost::json::object* c = cv.if_object();
      if (c == nullptr || !kComponents.contains(Str(c, "component"))) return std::nullopt;
      if (const boost::json::value* cat = Get(c, "catalogId"); !IsNullOrAbsent(cat) && !isCatalog(cat)) {
        return std::nullopt;
      }
      a2uiGraphNode node{.component = std::string(Str(c, "component"))};
      if (const boost::json::string* child = StrPtr(Get(c, "child"))) node.children.emplace_back(*child);
      if (const boost::json::value* children = Get(c, "children"); !IsNullOrAbsent(children)) {
        if (!children->is_array()) return std::nullopt;
        for (const boost::json::value& ch : children->get_array()) {
          if (!ch.is_string()) return std::nullopt;
          node.children.emplace_back(ch.get_string());
        }
      }
      // The last definition of an id wins, so the graph check sees each component as it finally
      // stands.
      if (surface != surfaces.end()) surface->second[std::string(Str(c, "id"))] = std::move(node);
      ++count;
    }
    if (count > kMaxComponents) return std::nullopt;
  }
  // Done after all messages because a parent may name children that only a later message defines.
  for (const auto& [id, nodes] : surfaces) {
    if (!safeA2UIComponentGraph(nodes)) return std::nullopt;
  }
  // Title and messages are copied, since both pointers refer to the local doc.
  return parsedA2UIDoc{.title = std::string(*title), .messages = *messages};
}

bool safeA2UIComponentGraph(const std::map<std::string, a2uiGraphNode, std::less<>>& nodes) {
  GraphCheck check(nodes);
  for (const auto& [id, node] : nodes) {
    if (!check.Visit(id)) return false;
  }
  return true;
}

// Accepts only the listed types with non-empty code. The title is trimmed and falls back to
// "Visual", while the code is passed on unchanged.
std::optional<Block> parseRenderUIArtifactResult(std::string_view result_text) {
  auto doc = parseObjectText(result_text);
  if (!doc) return std::nullopt;
  const boost::json::object* o = doc->if_object();
  const boost::json::string* type = StrPtr(Get(o, "type"));
  const boost::json::string* code = StrPtr(Get(o, "code"));
  if (type == nullptr || !kRenderUIArtifactTypes.contains(std::string_view(*type)) || code == nullptr ||
      code->empty()) {
    return std::nullopt;
  }
  std::string title = Trimmed(Str(o, "title"));
  if (title.empty()) title = "Visual";
  return Block{{"type", "artifact"}, {"artifactType", *type}, {"title", title}, {"content", *code}};
}

// The visual form is tried first, so an object that is valid as both is judged as a visual. Text
// that is neither gives false.
bool shouldOpenWidgetPanel(std::string_view result_text) {
  if (auto artifact = parseRenderUIArtifactResult(result_text)) {
    return visualOpensPanel(Str(&*artifact, "artifactType"), Str(&*artifact, "content"));
  }
  if (auto doc = parseA2UIDocument(result_text)) return a2uiOpensPanel(*doc);
  return false;
}

// Returns nullopt for valid results too when they are too small for the panel. The parse order
// matches shouldOpenWidgetPanel, so the block is built from the form that was judged. An A2UI
// block carries the original text, not a new encoding.
std::optional<Block> parseWidgetPanelResult(std::string_view text) {
  if (!shouldOpenWidgetPanel(text)) return std::nullopt;
  if (auto artifact = parseRenderUIArtifactResult(text)) return artifact;
  if (auto doc = parseA2UIDocument(text)) {
    return Block{{"type", "artifact"}, {"artifactType", "a2ui"}, {"title", doc->title}, {"content", text}};
  }
  return std::nullopt;
}

boost::json::array parseAskUserQuestionInput(const boost::json::value* raw_input) {
  boost::json::array out;
  // Declared outside the branch because input may point into it for the rest of the function.
  std::optional<boost::json::value> decoded;
  const boost::json::object* input = Obj(raw_input);
  if (input == nullptr) {
    const boost::json::string* s = StrPtr(raw_input);
    if (s == nullptr || IsBlank(*s)) return out;
    decoded = parseObjectText(base::TrimSpace(*s));
    if (!decoded) return out;
    input = decoded->if_object();
  }
  const boost::json::array* questions = Arr(input, "questions");
  if (questions == nullptr) return out;
  std::size_t position = 0;
  for (const boost::json::value& qv : *questions) {
    // Counted before any skip, so a fallback id reflects the place in the input: if the first
    // question is dropped, the second still becomes "q2".
    ++position;
    const boost::json::object* q = qv.if_object();
    const std::string question = Trimmed(Str(q, "question"));
    const boost::json::array* options = Arr(q, "options");
    if (q == nullptr || question.empty() || options == nullptr || options->empty()) continue;
    boost::json::array opts;
    for (const boost::json::value& ov : *options) {
      if (const boost::json::object* oo = ov.if_object()) {
        std::string label = Trimmed(Str(oo, "label"));
        if (label.empty()) continue;
        opts.push_back(boost::json::object{{"label", label}, {"description", Trimmed(Str(oo, "description"))}});
      } else if (const boost::json::string* os = ov.if_string()) {
        std::string label = Trimmed(*os);
        if (label.empty()) continue;
        opts.push_back(boost::json::object{{"label", label}, {"description", ""}});
      }
    }
    // Options without a label, and those neither object nor string, were dropped above, so a
    // question can lose all its choices and is then left out.
    if (opts.empty()) continue;
    std::string id = Trimmed(Str(q, "id"));
    if (id.empty()) id = "q" + std::to_string(position);
    // The first spelling wins when it holds a bool. A non-bool value there is treated as absent,
    // so the second spelling and then the fallback are tried.
    auto boolOf = [&](std::string_view a, std::string_view b, bool fallback) {
      if (const boost::json::value* v = Get(q, a); v && v->is_bool()) return v->get_bool();
      if (const boost::json::value* v = Get(q, b); v && v->is_bool()) return v->get_bool();
      return fallback;
    };
    out.push_back(boost::json::object{{"id", id},
                                      {"header", Trimmed(Str(q, "header"))},
                                      {"question", question},
                                      {"options", std::move(opts)},
                                      {"multiSelect", boolOf("multiSelect", "multi_select", false)},
                                      {"allowCustomInput", boolOf("allowCustomInput", "allow_custom_input", true)}});
  }
  return out;
}

// Only the kind and an answers array are mandatory. Entries without an id are skipped, so a
// payload with no answers, or with an empty requestID, can still be returned.
std::optional<ClarificationAnswerPayload> parseClarificationAnswerPayload(std::string_view result_text) {
  auto doc = parseObjectText(base::TrimSpace(result_text));
  if (!doc) return std::nullopt;
  const boost::json::object* o = doc->if_object();
  const boost::json::array* answers = Arr(o, "answers");
  if (Str(o, "kind") != "structured_user_clarification_answer" || answers == nullptr) return std::nullopt;
  ClarificationAnswerPayload p;
  for (const boost::json::value& av : *answers) {
    const boost::json::object* a = av.if_object();
    std::string id = Trimmed(Str(a, "id"));
    if (a == nullptr || id.empty()) continue;
    boost::json::array selected;
    if (const boost::json::array* sel = Arr(a, "selected")) {
      for (const boost::json::value& s : *sel) {
        // Non-string selections are dropped one by one; the answer is kept even if none remain.
        if (s.is_string()) selected.push_back(s);
      }
    }
    boost::json::object answer{{"id", id}, {"selected", std::move(selected)}};
    std::string custom = Trimmed(Str(a, "customText"));
    if (custom.empty()) custom = Trimmed(Str(a, "custom_text"));
    if (!custom.empty()) answer["customText"] = custom;
    p.answers.push_back(std::move(answer));
  }
  p.requestID = Trimmed(Str(o, "request_id"));
  if (p.requestID.empty()) p.requestID = Trimmed(Str(o, "requestId"));
  return p;
}

}  // namespace molvek::session
