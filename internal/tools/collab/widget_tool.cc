/*
 * Turns a show_widget call into a widget document or an error message. Execute branches on type:
 * source-based visuals need only their string members, while a2ui input is rebuilt as a payload
 * and passed to validateA2UI. That check goes from coarse to fine: serialised size, forbidden keys
 * and depth, the schema, then a replay of the messages that collects each surface's components and
 * walks their references. The message checks return a string, empty on success, and the first
 * failure ends the work. The replay keeps pointers into the decoded payload, so the payload must
 * outlive it.
 */
#include "internal/tools/collab/widget_tool.h"

#include <map>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/tools/catalog.h"
#include "internal/tools/manifests.h"
#include "internal/tools/schema_lite.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kVisualOrA2UI = "Use type=a2ui with messages, or html/svg/mermaid/react with code";
constexpr std::string_view kInvalidPayload =
    "Invalid A2UI 1.0 payload: follow show_widget type=a2ui schema; functions, extensions, unsafe paths, and depth "
    ">32 are forbidden";

bool ForbiddenSegment(std::string_view s) { return s == "__proto__" || s == "prototype" || s == "constructor"; }

// Null means either that the key is absent or that its value is not a string; callers treat the
// two alike. The result points into m and is valid only as long as m is.
const std::string* StringMember(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.AsString();
}

bool Interactive(const std::string* type) {
  if (type == nullptr) return false;
  for (std::string_view t : {"Button", "Slider", "CheckBox", "TextField", "ChoicePicker", "DateTimeInput"}) {
    if (*type == t) return true;
  }
  return false;
}

// What a subtree reports to its parent. The height counts the component itself as 1, and
// interactive is true if the component or any descendant is.
struct a2uiSummary {
  int height = 0;
  bool interactive = false;
};

using SurfaceComponents = std::map<std::string, const JSONMap*, std::less<>>;

// State for one surface. An id is in walk while its subtree is being visited and moves to done
// once that subtree has passed. The components map is only referenced, so it must outlive the
// Visit.
struct Visit {
  const SurfaceComponents& components;
  std::set<std::string, std::less<>> walk;
  std::map<std::string, a2uiSummary, std::less<>> done;
};

// Each component is summarised once per surface, so the walk is linear in components and
// references; a chain can recurse at most as deep as the surface has components.
std::string a2uiVisit(const std::string& id, Visit& v, a2uiSummary& out) {
  // Sharing a child is legal: if root lists a and b and both point at c, the second visit to c is
  // answered here.
  if (auto it = v.done.find(id); it != v.done.end()) {
    out = it->second;
    return {};
  }
  auto c = v.components.find(id);
  if (c == v.components.end()) return "A2UI component references must resolve";
  // The id is still on the current path, so it was reached from itself, as when root names root as
  // its child.
  if (v.walk.contains(id)) return "A2UI component references must be acyclic";
  v.walk.insert(id);
  const JSONMap& component = *c->second;
  const std::string* type = StringMember(component, "component");
  a2uiSummary summary{.height = 1, .interactive = Interactive(type)};
  std::vector<const std::string*> children;
  if (const std::string* child = StringMember(component, "child")) children.push_back(child);
  if (auto it = component.find("children"); it != component.end() && it->second.IsList()) {
    for (const JSONValue& e : *it->second.AsList()) {
      if (const std::string* s = e.AsString()) children.push_back(s);
    }
  }
  const bool button = type != nullptr && *type == "Button";
  for (const std::string* child : children) {
    a2uiSummary sub;
    if (auto err = a2uiVisit(*child, v, sub); !err.empty()) return err;
    // The flag covers the whole subtree, so Button -> Card -> CheckBox fails as well: the Card
    // passes the CheckBox's flag up. Button counts as interactive too, so Buttons cannot nest.
    if (button && sub.interactive) return "A2UI Button descendants must not contain interactive components";
    summary.height = std::max(summary.height, sub.height + 1);
    summary.interactive = summary.interactive || sub.interactive;
  }
  // Heights are built from the leaves up. In a chain of 41 the leaf has height 1 and the root 41,
  // so the error is raised at the root.
  if (summary.height > kA2UIMaxChain) return "A2UI component chains must not exceed 40 levels including the root";
  // An error return skips this erase and leaves walk stale. That is acceptable only because both
  // callers pass the error on at once and stop using the Visit.
  v.walk.erase(id);
  v.done.emplace(id, summary);
  out = summary;
  return {};
}

std::string ValidateMessages(const JSONList& messages) {
  std::map<std::string, SurfaceComponents, std::less<>> surfaces;
  // Ids stay here after deleteSurface has removed them from surfaces, so a deleted id cannot be
  // created again and still counts towards the limit of 10.
  std::set<std::string, std::less<>> created;
  std::size_t total = 0;
  for (const JSONValue& message : messages) {
    const JSONMap* m = message.AsMap();
    std::string_view op;
    const JSONValue* body_value = nullptr;
    if (m != nullptr) {
      for (std::string_view name : {"createSurface", "updateComponents", "updateDataModel", "deleteSurface"}) {
        if (auto it = m->find(name); it != m->end()) {
          op = name;
          body_value = &it->second;
          break;
        }
      }
    }
    if (op.empty()) return "Unknown A2UI message";
    static const JSONMap kEmpty;
    // A body that is not an object is read as an empty one and so ends as a missing surfaceId.
    const JSONMap& body = body_value->IsMap() ? *body_value->AsMap() : kEmpty;
    const std::string* surface_id = StringMember(body, "surfaceId");
    if (surface_id == nullptr) return "Missing surfaceId";
    if (op == "createSurface") {
      if (created.contains(*surface_id) || created.size() >= kA2UIMaxSurfaces) {
        return "A2UI requires unique surface IDs and at most 10 surfaces per call";
      }
      created.insert(*surface_id);
      surfaces.emplace(*surface_id, SurfaceComponents{});
    }
    auto surface = surfaces.find(*surface_id);
    if (surface == surfaces.end()) return "Create the surface in this call before updating or deleting it";
    if (auto it = body.find("components"); it != body.end() && it->second.IsList()) {
      const JSONList& list = *it->second.AsList();
      // Counts definitions over the whole call, including those that replace an earlier one: 150
      // in one message and 51 in the next make 201 and fail.
      total += list.size();
      if (total > kA2UIMaxComponents) return "A2UI exceeds 200 component definitions";
      std::set<std::string_view> seen;
      for (const JSONValue& entry : list) {
        const JSONMap* component = entry.AsMap();
        const std::string* id = component != nullptr ? StringMember(*component, "id") : nullptr;
        if (id == nullptr) return "Missing component id";
        if (!seen.insert(*id).second) return "Duplicate component id in one message";
        // Across messages the last definition of an id wins; seen refuses repeats only within one
        // list.
        surface->second[*id] = component;
      }
    }
    if (op == "updateDataModel") {
      if (auto it = body.find("path"); it != body.end()) {
        const std::string* path = it->second.AsString();
        if (path == nullptr || !a2uiValidPath(*path)) return "Invalid data model JSON Pointer";
      }
    }
    if (op == "deleteSurface") surfaces.erase(surface);
  }
  // Roots and references are checked against the final state, so a component may refer to one that
  // a later message defines, and deleted surfaces are not checked.
  for (const auto& [surface_id, components] : surfaces) {
    if (!components.contains("root")) return "A2UI surface requires root";
    Visit v{.components = components, .walk = {}, .done = {}};
    // Starting from each component, not just root, also catches bad references in components that
    // root does not reach.
    for (const auto& [id, component] : components) {
      a2uiSummary ignored;
      if (auto err = a2uiVisit(id, v, ignored); !err.empty()) return err;
    }
  }
  return {};
}

class ShowWidgetTool : public Tool {
 public:
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    // Input that is not a JSON object becomes an empty map and is reported as a missing type. The
    // values are raw JSON text, hence the RawString calls below.
    const auto members = JSONObject(call.Input.str()).value_or(std::map<std::string, std::string, std::less<>>{});
    auto raw = [&](std::string_view key) -> const std::string* {
      auto it = members.find(key);
      return it == members.end() ? nullptr : &it->second;
    };
    const std::string* type_raw = raw("type");
    const auto type = type_raw != nullptr ? RawString(*type_raw) : std::nullopt;
    if (!type) return ErrorResult("Missing required parameter: type");
    if (*type == "a2ui") {
      // Presence is what counts here, so "code":null is refused too.
      if (raw("code") != nullptr) return ErrorResult("type=a2ui accepts messages, not code");
      const std::string* title = raw("title");
      const std::string* messages = raw("messages");
      // Only title and messages are copied into the payload, so other members of the call are
      // dropped. An absent title becomes null, which the schema then rejects.
      std::string text = R"({"title":)";
      text.append(title != nullptr ? *title : "null").append(R"(,"messages":)");
      text.append(messages != nullptr ? *messages : "null").append("}");
      auto payload = DecodeJSONValue(text);
      if (!payload) return ErrorResult(std::string(kInvalidPayload));
      if (auto err = validateA2UI(*payload); !err.empty()) return ErrorResult(std::move(err));
      JSONMap doc = std::move(*payload->AsMap());
      // Added after validation, because the payload that is checked consists of title and messages
      // alone.
      doc.insert_or_assign("type", "a2ui");
      return Succeed(doc);
    }
    if (*type == "html" || *type == "svg" || *type == "mermaid" || *type == "react") {
      if (raw("messages") != nullptr) return ErrorResult(std::string(kVisualOrA2UI));
      const std::string* title_raw = raw("title");
      auto title = title_raw != nullptr ? RawString(*title_raw) : std::nullopt;
      if (!title) return ErrorResult("Missing required parameter: title");
      const std::string* code_raw = raw("code");
      auto code = code_raw != nullptr ? RawString(*code_raw) : std::nullopt;
      if (!code) return ErrorResult("Missing required parameter: code");
      return Succeed(JSONMap{{"type", *type}, {"title", std::move(*title)}, {"code", std::move(*code)}});
    }
    return ErrorResult(std::string(kVisualOrA2UI));
  }
  ToolSpec Spec() const override { return BuiltinSpec("show_widget"); }
  bool Builtin() const override { return true; }

 private:
  static ToolResult Succeed(const JSONMap& doc) { return TextResult(LegacyJSON(doc)).WithDetails(doc); }
};

}  // namespace

ToolPtr NewShowWidgetTool() { return std::make_shared<ShowWidgetTool>(); }

const JSONMap& a2uiInputSchema() {
  // A function-local static: the first caller decodes, concurrent callers wait for it.
  static const JSONMap* schema = [] {
    const auto& all = LoadBuiltinManifests();
    auto it = all.find("render_a2ui");
    // The iterator is dereferenced next, so this relies on FatalFault not returning.
    if (it == all.end()) FatalFault("missing builtin manifest: render_a2ui");
    auto v = DecodeJSONValue(it->second.InputSchema.str());
    if (!v) FatalFault(base::Sprintf("render_a2ui schema: %v", v.error()));
    if (!v->IsMap()) FatalFault("render_a2ui schema: not an object");
    return new JSONMap(std::move(*v->AsMap()));  // shared for the life of the process
  }();
  return *schema;
}

std::string validateA2UI(const JSONValue& payload) {
  // Measures the payload as serialised again, not the text that the caller sent.
  if (LegacyJSON(payload).size() > kA2UIMaxBytes) return "A2UI input exceeds 200000 UTF-8 bytes";
  const JSONMap& schema = a2uiInputSchema();
  // The key and depth walk comes first, so the schema check only sees values within the depth
  // bound.
  if (!a2uiSafeJSON(payload, 0) || !SchemaObjectValid(schema, payload, schema)) return std::string(kInvalidPayload);
  const JSONMap* top = payload.AsMap();
  const JSONValue* messages = nullptr;
  if (top != nullptr) {
    if (auto it = top->find("messages"); it != top->end()) messages = &it->second;
  }
  if (messages == nullptr || !messages->IsList()) return "Missing messages";
  return ValidateMessages(*messages->AsList());
}

// The payload has depth 0 and each member or entry is one deeper than its container. The key bans
// hold at every level, data model values included, so {"call":1} is refused there as well.
bool a2uiSafeJSON(const JSONValue& v, int depth) {
  if (depth > kA2UIMaxDepth) return false;
  if (const JSONMap* m = v.AsMap()) {
    for (const auto& [key, member] : *m) {
      if (key == "call" || key == "functionCall" || ForbiddenSegment(key)) return false;
      if (key == "@path") {
        const std::string* path = member.AsString();
        if (path == nullptr || !a2uiValidPath(*path)) return false;
      } else if (key.starts_with('@')) {
        return false;
      }
      if (!a2uiSafeJSON(member, depth + 1)) return false;
    }
    return true;
  }
  if (const JSONList* l = v.AsList()) {
    if (l->size() > kA2UIMaxListEntries) return false;
    for (const JSONValue& e : *l) {
      if (!a2uiSafeJSON(e, depth + 1)) return false;
    }
  }
  return true;
}

bool a2uiValidPath(std::string_view path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  for (bool more = true; more;) {
    const std::size_t slash = rest.find('/');
    // Splitting comes before unescaping, so "/a~1b" is the single segment "a/b". The comparison
    // uses the unescaped form: "/~0constructor" gives "~constructor", which is allowed.
    const std::string segment = UnescapePointerSegment(rest.substr(0, slash));
    more = slash != std::string_view::npos;
    if (more) rest.remove_prefix(slash + 1);
    if (ForbiddenSegment(segment)) return false;
  }
  return true;
}

}  // namespace molvek::tools
