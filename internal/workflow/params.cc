/*
 * Decodes a workflow execution request from a Value into execParams, stopping at the first problem
 * with an error text that describes it. parseExecParams checks the field names, reads the fields
 * through the small typed readers and hands the nested snapshot to parseSnapshot, which rebuilds
 * it in a normalised form. validateSnapshot is a separate step that parsing does not run, so its
 * limits hold only where a caller invokes it. The execParams methods then go the other way and
 * build Value objects from the decoded fields: the full one for the worker and narrower ones for
 * comparing runs.
 */
#include "internal/workflow/params.h"

#include <unordered_set>

#include "internal/base/format.h"
#include "internal/base/strconv.h"

namespace molvek::workflow {
namespace {

// The order is visible to callers, because checkFields prints the list as it stands when it meets
// an unknown key. A new request field must be added here as well as in parseExecParams, or it is
// rejected before it is read.
const std::vector<std::string_view> kExecKeys = {
    "run_id", "script", "cwd", "state_dir", "node_executable", "capability_snapshot", "agent_params", "name",
    "args", "max_concurrency", "resume", "delivery_from", "delivery_scope_id", "completion_policy",
    "native_host_ops"};
const std::vector<std::string_view> kSnapshotKeys = {"scope_id", "revision", "capabilities"};
const std::vector<std::string_view> kCapabilityKeys = {
    "id", "kind", "name", "description", "source", "reference", "requires_explicit_selection", "metadata"};

// Inclusive limit: a snapshot with 4096 capabilities passes validateSnapshot, one with 4097 does
// not.
constexpr std::size_t kMaxCapabilities = 4096;

Value optionalString(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

// Yields the "found" half of an invalid type message. Scalars carry their value, while maps and
// sequences are named by shape alone, which keeps large input out of the error text.
std::string codecType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.asBool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::kObject: return "map";
    case Value::Kind::kArray: return "sequence";
    case Value::Kind::kString: return "string " + base::Quote(v.string());
    case Value::Kind::kNumber: {
      // The JSON text decides the wording: a point or an exponent means floating point. So 3.0 is
      // reported as floating point `3.0` and -1 as integer `-1`.
      const std::string t = toJSON(v);
      if (t.find_first_of(".eE") == std::string::npos) return "integer `" + t + "`";
      return "floating point `" + t + "`";
    }
  }
  return "null";
}

base::Error invalidType(const Value& v, std::string_view expected) {
  return base::Errorf("invalid type: %s, expected %s", codecType(v), expected);
}

// Anything but an object passes, so callers check the shape first to get a proper type error. Only
// the first unknown key met in the object's iteration order is reported.
base::Status checkFields(const Value& obj, const std::vector<std::string_view>& allowed) {
  if (!obj.isObject()) return {};
  for (const auto& [key, member] : obj.object()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (known) continue;
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) list += ", ";
      list += "`";
      list += allowed[i];
      list += "`";
    }
    return base::Unexpected(base::Errorf("unknown field `%s`, expected one of %s", key, list));
  }
  return {};
}

// Presence and type are separate failures: an absent key gives "missing field", while an explicit
// null counts as present and gives "invalid type: null".
base::Result<std::string> reqString(const Value& obj, std::string_view key) {
  if (!has(obj, key)) return base::Unexpected(base::Errorf("missing field `%s`", key));
  const Value& m = get(obj, key);
  if (!m.isString()) return base::Unexpected(invalidType(m, "a string"));
  return m.string();
}

// Absent and null both give an empty optional, since get yields a null value for an absent key. An
// empty string stays a set value.
base::Result<std::optional<std::string>> optString(const Value& obj, std::string_view key) {
  const Value& m = get(obj, key);
  if (m.isNull()) return std::optional<std::string>();
  if (!m.isString()) return base::Unexpected(invalidType(m, "a string"));
  return std::optional<std::string>(m.string());
}

// Stricter than optString: an absent key means false, but an explicit null is a type error.
base::Result<bool> optBool(const Value& obj, std::string_view key) {
  if (!has(obj, key)) return false;
  const Value& m = get(obj, key);
  if (!m.isBool()) return base::Unexpected(invalidType(m, "a boolean"));
  return m.asBool();
}

// Copies the known fields into a new object, filling in what the input left out:
// requires_explicit_selection becomes false and metadata becomes null. Two snapshots that differ
// only in spelling out those defaults therefore come out the same. Empty strings and duplicate ids
// get through; validateSnapshot rejects those.
base::Result<Value> parseSnapshot(const Value& v) {
  if (!v.isObject()) return base::Unexpected(invalidType(v, "struct WorkflowCapabilitySnapshot"));
  MOLVEK_RETURN_IF_ERROR(checkFields(v, kSnapshotKeys));
  MOLVEK_ASSIGN_OR_RETURN(std::string scope_id, reqString(v, "scope_id"));
  MOLVEK_ASSIGN_OR_RETURN(std::string revision, reqString(v, "revision"));
  if (!has(v, "capabilities")) return base::Unexpected("missing field `capabilities`");
  const Value& caps = get(v, "capabilities");
  if (!caps.isArray()) return base::Unexpected(invalidType(caps, "a sequence"));
  Array out_caps;
  out_caps.reserve(caps.array().size());
  for (const Value& c : caps.array()) {
    if (!c.isObject()) return base::Unexpected(invalidType(c, "struct WorkflowCapability"));
    MOLVEK_RETURN_IF_ERROR(checkFields(c, kCapabilityKeys));
    Object cap;
    // Fields are read in this order, which settles the error when several are missing: a
    // capability holding just an id fails on `kind`.
    for (std::string_view key : {"id", "kind", "name", "description", "source", "reference"}) {
      MOLVEK_ASSIGN_OR_RETURN(std::string s, reqString(c, key));
      cap.emplace(std::string(key), Value(std::move(s)));
    }
    const std::string& kind = cap["kind"].string();
    if (kind != "tool" && kind != "skill" && kind != "agent" && kind != "mcp_tool") {
      return base::Unexpected(
          base::Errorf("unknown variant `%s`, expected one of `tool`, `skill`, `agent`, `mcp_tool`", kind));
    }
    MOLVEK_ASSIGN_OR_RETURN(bool explicit_sel, optBool(c, "requires_explicit_selection"));
    cap.emplace("requires_explicit_selection", Value(explicit_sel));
    cap.emplace("metadata", clone(get(c, "metadata")));
    out_caps.emplace_back(std::move(cap));
  }
  Object out;
  out.emplace("scope_id", Value(std::move(scope_id)));
  out.emplace("revision", Value(std::move(revision)));
  out.emplace("capabilities", Value(std::move(out_caps)));
  return Value(std::move(out));
}

// Expects the output of parseSnapshot. The size test comes before the loop, so an oversized list
// is refused without building the id set.
base::Status validateSnapshot(const Value& snapshot) {
  const Value& scope = get(snapshot, "scope_id");
  const Value& revision = get(snapshot, "revision");
  const Value& caps = get(snapshot, "capabilities");
  const std::size_t n = caps.isArray() ? caps.array().size() : 0;
  if (!scope.isString() || scope.string().empty() || !revision.isString() || revision.string().empty() ||
      n > kMaxCapabilities) {
    return base::Unexpected("invalid workflow capability snapshot");
  }
  std::unordered_set<std::string> seen;
  if (!caps.isArray()) return {};
  for (const Value& c : caps.array()) {
    const std::string id = str(get(c, "id"));
    const std::string reference = str(get(c, "reference"));
    // insert returns false in second when the id is already in the set, so one pass finds
    // duplicates. References may repeat; they just can't be empty.
    if (id.empty() || reference.empty() || !seen.insert(id).second) {
      return base::Unexpected("workflow capability ids must be unique and references nonempty");
    }
  }
  return {};
}

base::Result<execParams> parseExecParams(const Value& v) {
  if (!v.isObject()) return base::Unexpected(invalidType(v, "struct WorkflowExecuteParams"));
  // Runs before any field is read, so an unknown key is reported even when required fields are
  // missing too.
  MOLVEK_RETURN_IF_ERROR(checkFields(v, kExecKeys));
  execParams p;
  p.Args = clone(get(v, "args"));
  MOLVEK_ASSIGN_OR_RETURN(p.RunID, reqString(v, "run_id"));
  MOLVEK_ASSIGN_OR_RETURN(p.Script, reqString(v, "script"));
  MOLVEK_ASSIGN_OR_RETURN(p.Cwd, reqString(v, "cwd"));
  MOLVEK_ASSIGN_OR_RETURN(p.StateDir, reqString(v, "state_dir"));
  MOLVEK_ASSIGN_OR_RETURN(p.NodeExecutable, reqString(v, "node_executable"));
  if (!has(v, "capability_snapshot")) return base::Unexpected("missing field `capability_snapshot`");
  MOLVEK_ASSIGN_OR_RETURN(p.Snapshot, parseSnapshot(get(v, "capability_snapshot")));
  if (!has(v, "agent_params")) return base::Unexpected("missing field `agent_params`");
  p.AgentParams = clone(get(v, "agent_params"));
  MOLVEK_ASSIGN_OR_RETURN(p.Name, optString(v, "name"));
  const Value& mc = get(v, "max_concurrency");
  // Null and absent both leave MaxConcurrency unset. Zero is accepted and stored as a set value.
  if (!mc.isNull()) {
    std::uint64_t u = 0;
    // The range check must precede the cast, which would otherwise wrap: 4294967296 would become
    // 0.
    if (!asU64(mc, u) || u > 4294967295ull) return base::Unexpected(invalidType(mc, "u32"));
    p.MaxConcurrency = static_cast<std::uint32_t>(u);
  }
  MOLVEK_ASSIGN_OR_RETURN(p.Resume, optBool(v, "resume"));
  MOLVEK_ASSIGN_OR_RETURN(p.DeliveryFrom, optString(v, "delivery_from"));
  MOLVEK_ASSIGN_OR_RETURN(p.DeliveryScopeID, optString(v, "delivery_scope_id"));
  MOLVEK_ASSIGN_OR_RETURN(p.NativeHostOps, optBool(v, "native_host_ops"));
  // Tests for presence, not null, so an explicit null is a type error and an absent key keeps the
  // "result_only" default.
  if (has(v, "completion_policy")) {
    const Value& cp = get(v, "completion_policy");
    if (!cp.isString()) return base::Unexpected(invalidType(cp, "enum WorkflowCompletionPolicy"));
    if (cp.string() != "result_only" && cp.string() != "require_primary_artifact") {
      return base::Unexpected(base::Errorf(
          "unknown variant `%s`, expected `result_only` or `require_primary_artifact`", cp.string()));
    }
    p.CompletionPolicy = cp.string();
  }
  return p;
}

Value execParams::maxConcurrency() const {
  // Widening to 64 signed bits keeps the whole range positive, up to 4294967295.
  return MaxConcurrency ? num(static_cast<std::int64_t>(*MaxConcurrency)) : Value();
}

// Unset name and max_concurrency appear as null, but unset delivery fields are left out
// altogether. NativeHostOps is not passed on.
Value execParams::value() const {
  Value v(Object{});
  set(v, "run_id", RunID);
  set(v, "script", Script);
  set(v, "cwd", Cwd);
  set(v, "state_dir", StateDir);
  set(v, "node_executable", NodeExecutable);
  set(v, "capability_snapshot", Snapshot);
  set(v, "agent_params", AgentParams);
  set(v, "name", optionalString(Name));
  set(v, "args", Args);
  set(v, "resume", Resume);
  set(v, "completion_policy", CompletionPolicy);
  set(v, "max_concurrency", maxConcurrency());
  if (DeliveryFrom) set(v, "delivery_from", *DeliveryFrom);
  if (DeliveryScopeID) set(v, "delivery_scope_id", *DeliveryScopeID);
  return clone(v);
}

// Holds the fields that identify a run's work. Name, concurrency and resume are left out, so they
// may change without altering this object; of AgentParams only the session id and origin count.
Value execParams::baseConfig() const {
  Value v(Object{});
  set(v, "script", Script);
  set(v, "cwd", Cwd);
  set(v, "args", clone(Args));
  set(v, "capability_snapshot", clone(Snapshot));
  set(v, "origin_session_id", clone(get(AgentParams, "session_id")));
  set(v, "origin_context", clone(get(AgentParams, "workflow_origin")));
  // The default policy is omitted, so a request that names "result_only" matches one that says
  // nothing.
  if (CompletionPolicy == "require_primary_artifact") set(v, "completion_policy", CompletionPolicy);
  if (DeliveryScopeID) set(v, "delivery_scope_id", *DeliveryScopeID);
  if (DeliveryFrom) set(v, "delivery_from", *DeliveryFrom);
  return v;
}

// Adds name and concurrency to the base, so renaming a run changes this object but not
// savedConfig.
Value execParams::preparedConfig() const {
  Value v = baseConfig();
  set(v, "name", optionalString(Name));
  set(v, "max_concurrency", maxConcurrency());
  return clone(v);
}

Value execParams::savedConfig() const { return clone(baseConfig()); }

}  // namespace molvek::workflow
