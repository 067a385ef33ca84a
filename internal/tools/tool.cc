/*
 * Builds tool results, converts them to and from JSON and derives the specs and schemas under
 * which tools are offered. The result makers share one helper that sets a single text block and an
 * outcome kind, and IsError later judges by that kind alone. Reading JSON goes through private
 * wire structs with field tables, while writing spells out the keys by hand. A descriptor from
 * outside becomes a ToolSpec through ToSpec, which settles its schema and side effect.
 */
#include "internal/tools/tool.h"

#include "internal/base/json_canonical.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

// Mirrors ToolContent field by field, so that its codec can read through a field table while
// writing in a form of its own.
struct ToolContentWire {
  std::string type;
  std::string text;
  std::string data;
  std::string media_type;
};

struct ToolResultWire {
  // Optional, so that content without a list can be told from a list and turned into an empty
  // vector afterwards.
  std::optional<std::vector<ToolContent>> content;
  base::RawJSON details;
  ToolOutcome outcome;
};

const base::ContextKey<UpdateCallback> kUpdateCallbackKey;

ToolResult SingleText(std::string text, std::string_view kind) {
  ToolResult r;
  r.Content.push_back(ToolContent{.Type = "text", .Text = std::move(text), .Data = {}, .MediaType = {}});
  r.Outcome.Kind = std::string(kind);
  return r;
}

// Trimmed of white space, neither empty nor the four bytes null.
bool HasSchema(const base::RawJSON& raw) {
  const std::string_view t = base::TrimSpace(raw.view());
  return !t.empty() && t != "null";
}

}  // namespace
}  // namespace molvek::tools

// These specialisations must stand before the codecs below, whose ReadJSON calls on the wire types
// need them.
template <>
struct molvek::base::JsonFields<molvek::tools::ToolContentWire> {
  using T = molvek::tools::ToolContentWire;
  static constexpr std::string_view kName = "ToolContent";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text),
                                                  JsonField("data", &T::data),
                                                  JsonField("media_type", &T::media_type));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolResultWire> {
  using T = molvek::tools::ToolResultWire;
  static constexpr std::string_view kName = "ToolResult";
  static constexpr auto kFields = std::make_tuple(JsonField("content", &T::content),
                                                  JsonField("details", &T::details, kOmitEmpty),
                                                  JsonField("outcome", &T::outcome));
};

namespace molvek::base {

void JsonCodec<tools::ToolContent>::Write(JsonWriter& w, const tools::ToolContent& v) {
  w.BeginObject();
  // Only the exact type "image" takes this branch. A block with an empty or unfamiliar type is
  // written as text, and its Data and MediaType are dropped.
  if (v.Type == "image") {
    w.Key("type");
    w.String("image");
    w.Key("data");
    w.String(v.Data);
    w.Key("media_type");
    w.String(v.MediaType);
  } else {
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(v.Text);
  }
  w.EndObject();
}

Status JsonCodec<tools::ToolContent>::Read(JsonDecoder& d, tools::ToolContent& v) {
  // The wire starts from copies of v's fields, and v is assigned only after a successful read, so
  // an error leaves it as it was.
  tools::ToolContentWire wire{v.Type, v.Text, v.Data, v.MediaType};
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, wire));
  v = tools::ToolContent{std::move(wire.type), std::move(wire.text), std::move(wire.data),
                         std::move(wire.media_type)};
  return OkStatus();
}

void JsonCodec<tools::ToolResult>::Write(JsonWriter& w, const tools::ToolResult& v) {
  w.BeginObject();
  w.Key("content");
  if (v.Content.empty()) {
    w.Null();
  } else {
    WriteJSON(w, v.Content);
  }
  if (!v.Details.empty()) {
    w.Key("details");
    WriteJSON(w, v.Details);
  }
  w.Key("outcome");
  WriteJSON(w, v.Outcome);
  w.EndObject();
}

Status JsonCodec<tools::ToolResult>::Read(JsonDecoder& d, tools::ToolResult& v) {
  tools::ToolResultWire wire;
  wire.content = std::move(v.Content);
  wire.details = std::move(v.Details);
  wire.outcome = std::move(v.Outcome);
  // The status is held back rather than returned at once: v's fields were moved into the wire, and
  // they must be moved back even when the read fails.
  const Status st = ReadJSON(d, wire);
  v.Content = std::move(wire.content).value_or(std::vector<tools::ToolContent>{});
  v.Details = std::move(wire.details);
  v.Outcome = std::move(wire.outcome);
  return st;
}

}  // namespace molvek::base

namespace molvek::tools {

SideEffect EffectiveSideEffect(const ToolSpec& spec) {
  // A stated side effect wins over the Write flag, even when the two disagree.
  if (!spec.SideEffect.empty()) return spec.SideEffect;
  return std::string(spec.Write ? kSideEffectWrite : kSideEffectReadOnly);
}

ToolSchema ToProviderSchema(const ToolSpec& spec) {
  return ToolSchema{spec.Name, spec.Description, base::CanonicalJSON(spec.InputSchema.view())};
}

// A result whose kind was never set is not an error.
bool IsError(const ToolResult& r) { return !r.Outcome.Kind.empty() && r.Outcome.Kind != kOutcomeSuccess; }

std::string AsText(const ToolResult& r) {
  std::string out;
  bool first = true;
  for (const ToolContent& c : r.Content) {
    if (!c.Type.empty() && c.Type != "text") continue;
    // A flag rather than a test for empty output, so an empty first text still counts: "" and "b"
    // give a line feed followed by b.
    if (!first) out.push_back('\n');
    first = false;
    out.append(c.Text);
  }
  return out;
}

ToolResult TextResult(std::string text) { return SingleText(std::move(text), kOutcomeSuccess); }
ToolResult ErrorResult(std::string message) { return SingleText(std::move(message), kOutcomeToolFailure); }
ToolResult UnknownResult(std::string message) { return SingleText(std::move(message), kOutcomeUnknown); }

ToolResult PolicyBlockedResult(std::string text, std::string source, std::string reason) {
  ToolResult r = SingleText(std::move(text), kOutcomePolicyBlocked);
  r.Outcome.Source = std::move(source);
  r.Outcome.Reason = std::move(reason);
  return r;
}

ToolResult ProcessExitResult(std::vector<ToolContent> content, std::optional<int> exit_code) {
  ToolResult r;
  r.Content = std::move(content);
  r.Outcome.Kind = std::string(kOutcomeProcessExit);
  // Exit code 3 becomes the JSON text 3; a missing code becomes the text null, not an empty
  // RawJSON.
  r.Outcome.ExitCode = base::RawJSON(exit_code ? std::to_string(*exit_code) : std::string("null"));
  r.Outcome.Recovery = base::RawJSON(R"({"kind":"after_correction"})");
  return r;
}

base::RawJSON EffectiveSchema(const ToolDescriptor& d) {
  // A blank or null InputSchema falls through to Parameters, and a blank or null Parameters to the
  // empty object schema, so the result is never taken from a blank field.
  if (HasSchema(d.InputSchema)) return base::CanonicalJSON(d.InputSchema.view());
  if (HasSchema(d.Parameters)) return base::CanonicalJSON(d.Parameters.view());
  return base::RawJSON(base::kEmptyObjectSchema);
}

ToolSpec ToSpec(const ToolDescriptor& d) {
  ToolSpec s;
  s.Name = d.Name;
  s.Description = d.Description;
  s.Deferred = d.Deferred;
  s.PromptSnippet = d.PromptSnippet;
  s.InputSchema = EffectiveSchema(d);
  // An explicit Write wins, even false beside the side effect "write". Without one, only "write"
  // sets the flag, so "execute" alone leaves it false.
  s.Write = d.Write.value_or(d.SideEffect == kSideEffectWrite);
  if (!d.SideEffect.empty()) {
    s.SideEffect = d.SideEffect;
  } else {
    // Derived from s.Write, which must therefore be settled first. A descriptor with neither field
    // ends up read_only.
    s.SideEffect = std::string(s.Write ? kSideEffectWrite : kSideEffectReadOnly);
  }
  s.Tags = d.Tags;
  s.PromptGuidelines = d.PromptGuidelines;
  return s;
}

base::Context WithUpdateCallback(const base::Context& ctx, UpdateCallback callback) {
  return base::WithValue(ctx, kUpdateCallbackKey, std::move(callback));
}

const UpdateCallback* UpdateCallbackFrom(const base::Context& ctx) {
  const UpdateCallback* cb = ctx.Value(kUpdateCallbackKey);
  // A stored but empty std::function is reported as nullptr too, since calling it would throw; a
  // caller needs only the null check.
  return cb != nullptr && *cb ? cb : nullptr;
}

}  // namespace molvek::tools
