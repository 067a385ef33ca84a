#include "internal/assembly/call_chain.h"

#include <utility>

#include "internal/base/format.h"

namespace molvek::assembly {

void callChain::Approval(std::string name, kernel::GateFunc check) {
  if (check) links_.push_back({.name = std::move(name), .place = linkPlace::kApproval, .check = std::move(check)});
}

void callChain::UnknownCall(std::string name, kernel::GateFunc check) {
  if (check) links_.push_back({.name = std::move(name), .place = linkPlace::kUnknownCall, .check = std::move(check)});
}

void callChain::AroundTool(std::string name,
                           std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)> wrap,
                           std::optional<toolSet> only, bool after) {
  if (!wrap || (only && only->empty())) return;
  links_.push_back({.name = std::move(name),
                    .place = linkPlace::kAroundTool,
                    .wrap = std::move(wrap),
                    .only = std::move(only),
                    .after = after});
}

base::Result<std::vector<tools::ToolPtr>> callChain::Apply(std::vector<tools::ToolPtr> list) const {
  wrapped_.assign(links_.size(), {});
  // Each entry's tool as the stages listed it: what the links were asked for.
  std::vector<const tools::Tool*> listed(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) listed[i] = list[i].get();
  std::size_t outermost = links_.size();
  for (std::size_t l = 0; l < links_.size(); ++l) {
    if (links_[l].place == linkPlace::kAroundTool) {
      outermost = l;
      break;
    }
  }
  for (std::size_t l = links_.size(); l-- > 0;) {
    const callLink& link = links_[l];
    if (link.place != linkPlace::kAroundTool) continue;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!link.only || link.only->contains(listed[i])) at.push_back(i);
    }
    std::vector<tools::ToolPtr> picked;
    picked.reserve(at.size());
    for (std::size_t i : at) picked.push_back(list[i]);
    std::vector<tools::ToolPtr> out = link.wrap(std::move(picked));
    if (out.size() != at.size()) {
      if (l != outermost || link.only) {
        return base::Unexpected(base::Sprintf("the tool call chain's link %q changed the number of tools", link.name));
      }
      list = std::move(out);
      break;
    }
    for (std::size_t k = 0; k < at.size(); ++k) {
      tools::ToolPtr& slot = list[at[k]];
      if (out[k] != slot && out[k]) wrapped_[l].insert(out[k]->Spec().Name);
      slot = std::move(out[k]);
    }
  }
  return list;
}

std::vector<kernel::RunGate> callChain::KernelGates() const {
  std::vector<kernel::RunGate> out;
  for (const callLink& link : links_) {
    if (link.place == linkPlace::kApproval) out.push_back({.Place = kernel::GatePlace::kApproval, .Check = link.check});
    if (link.place == linkPlace::kUnknownCall) {
      out.push_back({.Place = kernel::GatePlace::kUnknownCall, .Check = link.check});
    }
  }
  return out;
}

std::vector<callLinkView> callChain::Order(const kernel::RunParams& p, std::string_view tool) const {
  bool listed = false;
  for (const tools::ToolPtr& t : p.Tools) listed = listed || (t && t->Spec().Name == tool);
  std::vector<callLinkView> out;
  auto links_at = [&](linkPlace place) {
    for (std::size_t l = 0; l < links_.size(); ++l) {
      const callLink& link = links_[l];
      if (link.place != place) continue;
      if (place == linkPlace::kAroundTool && (l >= wrapped_.size() || !wrapped_[l].contains(tool))) continue;
      out.push_back({.place = place, .name = link.name, .after = link.after});
    }
  };
  for (std::string_view gate : kernel::GateOrder(p)) {
    if (gate == "approval") {
      links_at(linkPlace::kApproval);
      if (p.Approve) out.push_back({.place = linkPlace::kApproval, .name = "approve"});
    } else if (gate == "unsupported call") {
      if (!listed) out.push_back({.place = linkPlace::kUnknownCall, .name = std::string(gate)});
    } else {
      out.push_back({.place = linkPlace::kBeforeApproval, .name = std::string(gate)});
    }
  }
  links_at(listed ? linkPlace::kAroundTool : linkPlace::kUnknownCall);
  return out;
}

kernel::GateFunc approvalCheck(kernel::ApproveFunc approve) {
  if (!approve) return nullptr;
  return [approve = std::move(approve)](const base::Context& ctx, const tools::ToolSpec& spec,
                                        const tools::ToolCall& call) -> kernel::GateAnswer {
    base::Result<kernel::ApprovalDecision> d = approve(ctx, spec, call);
    if (!d) return kernel::GateAnswer::Refuse(d.error().Message(), "policy_deny");
    if (d->Allowed) return kernel::GateAnswer::Continue();
    return kernel::GateAnswer::Refuse(std::move(d->Reason), std::move(d->Source));
  };
}

}  // namespace molvek::assembly
