/*
 * Turns a request's block, deny and allow lists and its read-only switch into a function that
 * decides on a tool call, and answers the list part for a bare name. The function works on trimmed
 * copies, while the name test scans the request's own lists each time. In both, deny wins over
 * allow and "*" matches every name.
 */
#include "internal/assembly/approval_gate.h"

#include <set>
#include <string>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

using NameSet = std::set<std::string, std::less<>>;

void addTrimmed(NameSet& set, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty()) set.emplace(t);
  }
}

// Only the entries are trimmed, not the name. A blank entry matches no name but an empty one.
bool listHas(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    std::string_view t = base::TrimSpace(n);
    if (t == name || t == "*") return true;
  }
  return false;
}

}  // namespace

kernel::ApproveFunc buildApprovalGate(const RunRequestWire& wire) {
  NameSet deny, allow;
  addTrimmed(deny, wire.BlockedToolNames);
  addTrimmed(deny, wire.DenyTools);
  bool read_only = wire.ReadOnly;
  std::string reason, source;
  if (wire.ApprovalPolicy) {
    addTrimmed(deny, wire.ApprovalPolicy->Deny);
    addTrimmed(allow, wire.ApprovalPolicy->Allow);
    read_only = read_only || wire.ApprovalPolicy->ReadOnly;
    reason = wire.ApprovalPolicy->Reason;
    source = wire.ApprovalPolicy->Source;
  }
  if (source.empty()) source = "policy_deny";
  if (deny.empty() && allow.empty() && !read_only) return nullptr;

  // The closure owns its sets and texts, so it can outlive the request it was built from.
  return [deny = std::move(deny), allow = std::move(allow), read_only, reason = std::move(reason),
          source = std::move(source)](const base::Context&, const tools::ToolSpec& spec,
                                      const tools::ToolCall& call) -> base::Result<kernel::ApprovalDecision> {
    const std::string& name = call.Name;
    auto refuse = [&](std::string_view generated) {
      // A reason from the policy replaces the generated text whole, so the tool's name is then not
      // added.
      return kernel::ApprovalDecision{
          .Allowed = false, .Reason = reason.empty() ? base::Sprintf(generated, name) : reason, .Source = source};
    };
    if (deny.contains(name) || deny.contains("*")) return refuse("tool %q is blocked by policy");
    if (!allow.empty() && !allow.contains(name) && !allow.contains("*")) {
      return refuse("tool %q is not in allowed policy list");
    }
    // Either mark is enough to make a tool a writing one, and being on the allow list does not
    // exempt it.
    if (read_only && (spec.Write || tools::EffectiveSideEffect(spec) == tools::kSideEffectWrite)) {
      return refuse("write tool %q blocked in read-only mode");
    }
    return kernel::ApprovalDecision{.Allowed = true};
  };
}

bool isToolBlockedByApprovalPolicy(const RunRequestWire& wire, std::string_view name) {
  if (listHas(wire.BlockedToolNames, name) || listHas(wire.DenyTools, name)) return true;
  if (!wire.ApprovalPolicy) return false;
  if (listHas(wire.ApprovalPolicy->Deny, name)) return true;
  return !wire.ApprovalPolicy->Allow.empty() && !listHas(wire.ApprovalPolicy->Allow, name);
}

}  // namespace molvek::assembly
