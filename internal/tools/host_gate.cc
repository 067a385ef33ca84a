/*
 * Reads the run's gate configuration and swaps the affected core tools for wrappers that consult
 * the static rules and the desktop host. A wrapped call passes the static rules, the before
 * question, the inner tool and the after question in that order, and a refusal in the first two
 * steps means the inner tool does not run. Calls of unknown names have no tool to wrap, so
 * GateUnknownTool asks the before question for them directly. The only shared state is one
 * process-wide switch, read when a tool list is wrapped, so setting it does not change tools
 * wrapped earlier.
 */
#include "internal/tools/host_gate.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <utility>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/tools/tool_policy.h"

namespace molvek::tools {
namespace {

// The JSON shape before checking. The before member stays raw because it may be a boolean or a
// list of names.
struct hostToolGateWire {
  base::RawJSON before;
  std::vector<std::string> after;
  std::optional<bool> unknown;
};

// Atomic because it may be set on one thread while another is wrapping a run's tools.
std::atomic<bool> desktopStaticToolRulesEnabled{false};

// The call's input as the question carries it: an object, null for JSON null, else {}.
boost::json::value inputValue(const base::RawJSON& input) {
  const std::string_view text = base::TrimSpace(input.view());
  if (text == "null") return nullptr;
  if (!text.empty()) {
    // Arrays, strings, numbers and malformed text fall through to {}, so an input of [1] reaches
    // the host as an empty object.
    if (auto v = base::ParseJSON(text); v && v->is_object()) return std::move(*v);
  }
  return boost::json::object{};
}

// The call's input members for the static rules; none when it is not an object.
ToolParams inputParams(const base::RawJSON& input) {
  ToolParams out;
  const std::string_view text = base::TrimSpace(input.view());
  if (text.empty() || text.front() != '{') return out;
  if (auto members = base::FromJSON<std::map<std::string, base::RawJSON>>(text)) {
    // Values stay raw JSON text, so {"url":"x"} gives the member url with the quotes still around
    // x.
    for (auto& [k, v] : *members) out.emplace(k, std::string(v.view()));
  }
  return out;
}

// Permission is an untouched DenyResult: no content and an empty or success outcome. Any content
// counts as a refusal, even with a success outcome, and so does a failure outcome without content.
bool letsCallRun(const ToolResult& deny) {
  return deny.Content.empty() && (deny.Outcome.Kind.empty() || deny.Outcome.Kind == kOutcomeSuccess);
}

ToolResult cancelledResult() { return ErrorResult("Tool execution cancelled"); }
ToolResult missingIdentityResult() { return ErrorResult("Missing MCP dispatch identity"); }

}  // namespace
}  // namespace molvek::tools

// Has to stand outside the unnamed namespace and ahead of the first FromJSON call for this type,
// since a template may not be specialised after it has been instantiated.
template <>
struct molvek::base::JsonFields<molvek::tools::hostToolGateWire> {
  using T = molvek::tools::hostToolGateWire;
  static constexpr std::string_view kName = "hostToolGateWire";
  static constexpr auto kFields = std::make_tuple(JsonField("before", &T::before), JsonField("after", &T::after),
                                                  JsonField("unknown", &T::unknown));
};

namespace molvek::tools {

bool isJSONNull(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

void SetDesktopStaticToolRulesEnabled() { desktopStaticToolRulesEnabled.store(true); }
bool DesktopStaticToolRulesEnabled() { return desktopStaticToolRulesEnabled.load(); }

base::Result<std::optional<hostToolGateConfig>> parseHostToolGate(std::string_view raw_params) {
  const std::string_view params = base::TrimSpace(raw_params);
  // Params that are not an object, or do not decode, gate nothing and give no error here. Only a
  // bad host_tool_gate member makes parsing fail.
  if (params.empty() || params.front() != '{') return std::nullopt;
  auto members = base::FromJSON<std::map<std::string, base::RawJSON>>(params);
  if (!members) return std::nullopt;
  return parseHostToolGate(*members);
}

base::Result<std::optional<hostToolGateConfig>> parseHostToolGate(const std::map<std::string, base::RawJSON>& members) {
  auto it = members.find("host_tool_gate");
  if (it == members.end() || isJSONNull(it->second.view())) return std::nullopt;
  auto wire = base::FromJSON<hostToolGateWire>(it->second.view());
  if (!wire) return std::unexpected(base::Wrap(wire.error(), "invalid host_tool_gate"));

  hostToolGateConfig cfg;
  if (const std::string_view before = base::TrimSpace(wire->before.view()); !isJSONNull(before)) {
    // The first letter picks the form: true or false sets beforeAll, anything else must decode as
    // a list of names. The text is not empty here because isJSONNull has ruled that out. So
    // ["write",""] gates write alone, the empty name being dropped.
    if (before.front() == 't' || before.front() == 'f') {
      auto all = base::FromJSON<bool>(before);
      if (!all) return std::unexpected(base::Wrap(all.error(), "invalid host_tool_gate.before"));
      cfg.beforeAll = *all;
    } else {
      auto names = base::FromJSON<std::vector<std::string>>(before);
      if (!names) return std::unexpected(base::Wrap(names.error(), "invalid host_tool_gate.before"));
      for (std::string& n : *names) {
        if (!n.empty()) cfg.before.insert(std::move(n));
      }
    }
  }
  for (std::string& n : wire->after) {
    if (!n.empty()) cfg.after.insert(std::move(n));
  }
  if (wire->unknown) cfg.unknown = *wire->unknown;
  // A configuration such as {"before":false,"after":[]} is the same as none, so a present value
  // means there is something to gate.
  if (!cfg.beforeAll && cfg.before.empty() && cfg.after.empty() && !cfg.unknown) return std::nullopt;
  return cfg;
}

// An empty id counts as unknown. On false, Execute answers with an error result and the question
// is not sent.
bool hostGatedTool::gateData(const ToolCall& call, boost::json::object& data) const {
  if (!o_.identity) return true;
  std::optional<std::string> id = o_.identity(call.ID);
  if (!id || id->empty()) return false;
  data["execution_id"] = *id;
  return true;
}

ExecuteResult hostGatedTool::Execute(const base::Context& ctx, const ToolCall& call) {
  const std::string& name = call.Name;
  // The static rules come first, so a call they block is not put to the host.
  if (o_.staticPolicy) {
    const ToolParams params = inputParams(call.Input);
    auto [block, blocked] = EvaluateBridgeToolPolicyGate(name, o_.cwd, &params);
    if (blocked) return {std::move(block.Result)};
  }
  // With the static rules active, web_fetch skips the before question even under "before": true,
  // while run_shell goes through both. The after question is not affected.
  const bool ask_before = o_.before && !(o_.staticPolicy && name == "web_fetch");
  const bool ask_after = o_.after;
  // Built once for both questions, so the host sees the same params before and after the call. It
  // stays null when neither is asked.
  boost::json::value params = (ask_before || ask_after) ? inputValue(call.Input) : boost::json::value();
  if (ask_before) {
    boost::json::object data{{"phase", "before"}, {"name", name}, {"params", params}};
    if (!gateData(call, data)) return {missingIdentityResult()};
    GateAwaitOutcome out = o_.gate->Await(ctx, data, false, o_.emit);
    // Must precede the check of DenyResult: a wait that failed or was cancelled can leave that
    // result empty, which would otherwise read as permission to run.
    if (out.Err || out.Result.Cancelled) return {cancelledResult()};
    if (!letsCallRun(out.Result.DenyResult)) return {std::move(out.Result.DenyResult)};
  }

  ExecuteResult res = o_.inner->Execute(ctx, call);
  // An error next to a result that claims success would hide the failure, so the result is
  // rewritten from the error's message. A result that already reports a failure is kept. The error
  // itself stays set and is returned as well.
  if (res.error && (res.result.Outcome.Kind.empty() || res.result.Outcome.Kind == kOutcomeSuccess)) {
    res.result = ErrorResult(res.error->Message());
  }

  if (ask_after) {
    // The host gets {} if the result cannot be turned into JSON. Conversion happens after the
    // rewrite above, so the question shows the failure and not the earlier success.
    boost::json::value result = boost::json::object{};
    if (auto text = base::ToJSON(res.result); text) {
      if (auto v = base::ParseJSON(*text)) result = std::move(*v);
    }
    boost::json::object data{{"phase", "after"}, {"name", name}, {"params", std::move(params)}, {"result", std::move(result)}};
    // By now the tool has run. With no id, its result gives way to the error result, but its
    // effects remain.
    if (!gateData(call, data)) return {missingIdentityResult()};
    GateAwaitOutcome out = o_.gate->Await(ctx, data, true, o_.emit);
    if (out.Err || out.Result.Cancelled) return {cancelledResult()};
    // Without a replacement the tool's own result stands. DenyResult has no meaning in this phase.
    if (out.Result.Replacement) res.result = std::move(*out.Result.Replacement);
  }
  return res;
}

std::vector<ToolPtr> wrapCoreToolsWithGate(std::vector<ToolPtr> list, const std::set<std::string, std::less<>>& core,
                                           const std::optional<hostToolGateConfig>& cfg,
                                           const std::shared_ptr<HostToolGate>& gate, const CallbackEmitFunc& emit,
                                           const std::map<std::string, DispatchLookupFunc, std::less<>>& identities,
                                           std::string_view cwd, bool static_allowed) {
  // The switch is read once, so all tools of a list are wrapped under the same setting.
  const bool static_active = static_allowed && DesktopStaticToolRulesEnabled();
  const bool host = cfg.has_value() && gate != nullptr;
  if (!host && !static_active) return list;
  for (ToolPtr& t : list) {
    // Null entries are left in place, which keeps the length and positions of the list.
    if (!t) continue;
    const std::string name = t->Spec().Name;
    const bool is_core = core.contains(name);
    const bool before = host && is_core && cfg->wrapsBefore(name);
    const bool after = host && is_core && cfg->wrapsAfter(name);
    // The static rules apply to these names only if the tool is also a core tool of the run.
    const bool static_policy =
        static_active && is_core && (name == "web_fetch" || name == "run_process" || name == "run_shell");
    if (!before && !after && !static_policy) continue;
    DispatchLookupFunc identity;
    if (auto it = identities.find(name); it != identities.end()) identity = it->second;
    // The old pointer moves into the wrapper before t is assigned, so the wrapper owns the inner
    // tool. The gate may be null when only the static rules apply; before and after are then
    // false, and Execute does not touch it.
    t = std::make_shared<hostGatedTool>(hostGatedTool::Options{.inner = std::move(t),
                                                               .before = before,
                                                               .after = after,
                                                               .staticPolicy = static_policy,
                                                               .cwd = std::string(cwd),
                                                               .gate = gate,
                                                               .emit = emit,
                                                               .identity = std::move(identity)});
  }
  return list;
}

// Check this before calling GateUnknownTool, which takes the gate by reference. "before": true
// alone does not cover unknown names; the unknown member has to be set.
bool GatesUnknownTools(const std::optional<hostToolGateConfig>& cfg, const HostToolGate* gate) {
  return cfg.has_value() && cfg->unknown && gate != nullptr;
}

std::optional<ToolResult> GateUnknownTool(const base::Context& ctx, HostToolGate& gate, const CallbackEmitFunc& emit,
                                          const ToolCall& call) {
  // No execution_id is added, since lookups belong to known tools. The answer is read in the same
  // order as in Execute, so a failed wait is not taken for permission.
  boost::json::object data{{"phase", "before"}, {"name", call.Name}, {"params", inputValue(call.Input)}};
  GateAwaitOutcome out = gate.Await(ctx, data, false, emit);
  if (out.Err || out.Result.Cancelled) return cancelledResult();
  if (!letsCallRun(out.Result.DenyResult)) return std::move(out.Result.DenyResult);
  return std::nullopt;
}

}  // namespace molvek::tools
