/*
 * Holds at most one link for each entry of the kernel's call check table and turns them into
 * wrapped tools and run gates. The Link overloads fill links_ through slot, which remembers the
 * first misplaced one in misset_ for Apply to report. Apply wraps the tools and records in
 * wrapped_ which names each link changed; Order reads that record, so it describes the most recent
 * Apply and has to run after it.
 */
#include "internal/assembly/call_chain.h"

#include <span>
#include <utility>

#include "internal/base/format.h"

namespace molvek::assembly {

namespace {

using kernel::CallCheckOf;
using kernel::CheckWhen;

}  // namespace

callLink* callChain::slot(kernel::CheckID id, bool around) {
  const kernel::CallCheck& e = CallCheckOf(id);
  callLink& link = links_[index(id)];
  // An entry takes one link, of its own kind: wrap entries through the around overloads, others as
  // a check, kNone entries not at all. Link returns nothing, so a breach waits in misset_ until
  // Apply.
  if ((e.code.link == kernel::LinkKind::kWrap) != around || e.code.link == kernel::LinkKind::kNone || link.set) {
    if (misset_.empty()) misset_ = e.name;
    return nullptr;
  }
  return &link;
}

void callChain::Link(kernel::CheckID id, kernel::GateFunc check) {
  callLink* link = slot(id, false);
  // An empty function leaves the entry unset, yet slot has already run, so a misplaced link is
  // reported even then.
  if (link == nullptr || !check) return;
  *link = {.set = true, .check = std::move(check)};
}

void callChain::Link(kernel::CheckID id, toolWrap wrap, std::optional<toolSet> only, bool after) {
  callLink* link = slot(id, true);
  // No set means every tool, whereas an empty set means none and leaves the entry unset.
  if (link == nullptr || !wrap || (only && only->empty())) return;
  *link = {.set = true, .wrap = std::move(wrap), .only = std::move(only), .after = after};
}

void callChain::Link(kernel::CheckID id, toolEach each, toolSet only) {
  callLink* link = slot(id, true);
  if (link == nullptr || !each || only.empty()) return;
  *link = {.set = true, .each = std::move(each), .only = std::move(only)};
}

void callChain::Link(kernel::CheckID id, aroundLink link) {
  if (link.each) {
    // A per-tool link needs a set: a missing one becomes empty here, and the overload then leaves
    // the entry unset.
    Link(id, std::move(link.each), std::move(link.only).value_or(toolSet{}));
  } else {
    Link(id, std::move(link.wrap), std::move(link.only), link.after);
  }
}

base::Result<std::vector<tools::ToolPtr>> callChain::Apply(std::vector<tools::ToolPtr> list) const {
  if (!misset_.empty()) {
    return base::Unexpected(base::Sprintf("the tool call chain's link %q is set where the table has no place for it", misset_));
  }
  for (auto& names : wrapped_) names.clear();
  const std::span<const kernel::CallCheck> table = kernel::CallChecks();
  // Each entry's tool as the stages listed it: what the links were asked for.
  std::vector<const tools::Tool*> listed(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) listed[i] = list[i].get();
  const kernel::CallCheck* outermost = nullptr;
  // The first set entry in table order is the outermost, because the pass below runs backwards and
  // reaches it last.
  for (const kernel::CallCheck& e : table) {
    if (e.place == linkPlace::kAroundTool && at(e.id).set) {
      outermost = &e;
      break;
    }
  }
  // Going from last to first puts earlier entries outside: with A before B in the table, a tool
  // ends up as A(B(tool)).
  for (auto e = table.rbegin(); e != table.rend(); ++e) {
    const callLink& link = at(e->id);
    if (!link.set || e->place != linkPlace::kAroundTool) continue;
    std::vector<std::size_t> picked_at;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Matches on the listed pointer, since list[i] may already be an inner link's wrapper that
      // the set does not know.
      if (!link.only || link.only->contains(listed[i])) picked_at.push_back(i);
    }
    std::vector<tools::ToolPtr> picked;
    picked.reserve(picked_at.size());
    for (std::size_t i : picked_at) picked.push_back(link.each ? link.each(listed[i], list[i]) : list[i]);
    std::vector<tools::ToolPtr> out = link.each ? std::move(picked) : link.wrap(std::move(picked));
    // Results go back by position, so the counts must agree: with tools 0 and 2 picked, out[1]
    // belongs in list[2].
    if (out.size() != picked_at.size()) {
      // Only the outermost may: no link outside it is left to look its tools up.
      if (&*e != outermost || link.only) {
        return base::Unexpected(base::Sprintf("the tool call chain's link %q changed the number of tools", e->name));
      }
      list = std::move(out);
      break;
    }
    for (std::size_t k = 0; k < picked_at.size(); ++k) {
      tools::ToolPtr& slot = list[picked_at[k]];
      // Has to run before the move below, while slot still holds the old tool. An unchanged
      // pointer means the link passed this tool by, so Order will not name it.
      if (out[k] != slot && out[k]) wrapped_[index(e->id)].insert(out[k]->Spec().Name);
      slot = std::move(out[k]);
    }
  }
  return list;
}

std::vector<kernel::RunGate> callChain::KernelGates() const {
  std::vector<kernel::RunGate> out;
  for (const kernel::CallCheck& e : kernel::CallChecks()) {
    const callLink& link = at(e.id);
    if (!link.set) continue;
    if (e.code.link == kernel::LinkKind::kCheck) out.push_back({.Row = e.id, .Check = link.check});
  }
  return out;
}

std::vector<callLinkView> callChain::Order(const kernel::RunParams& p, std::string_view tool) const {
  const tools::Tool* listed = nullptr;
  for (const tools::ToolPtr& t : p.Tools) {
    // The first tool of that name wins; without one, listed stays null and is still passed to
    // CallMeets.
    if (listed == nullptr && t && t->Spec().Name == tool) listed = t.get();
  }
  std::vector<callLinkView> out;
  for (const kernel::CallCheck& e : kernel::CallChecks()) {
    const callLink& link = at(e.id);
    // A kLinked entry shows only if set, and around a tool only if Apply recorded a change for
    // that name. Other entries depend on CheckHeld, whether or not a link is set.
    if (e.when == CheckWhen::kLinked) {
      if (!link.set || !kernel::CallMeets(e, p, listed)) continue;
      if (e.place == linkPlace::kAroundTool && !wrapped_[index(e.id)].contains(tool)) continue;
    } else if (!kernel::CheckHeld(e, p) || !kernel::CallMeets(e, p, listed)) {
      continue;
    }
    out.push_back({.place = e.place, .name = std::string(e.name), .after = link.after});
  }
  return out;
}

kernel::GateFunc approvalCheck(kernel::ApproveFunc approve) {
  // No approver gives an empty gate, which Link leaves unset.
  if (!approve) return nullptr;
  return [approve = std::move(approve)](const base::Context& ctx, const tools::ToolSpec& spec,
                                        const tools::ToolCall& call) -> kernel::GateAnswer {
    base::Result<kernel::ApprovalDecision> d = approve(ctx, spec, call);
    // An approver that fails refuses the call, with its error text as the reason; it never lets
    // the call through.
    if (!d) return kernel::GateAnswer::Refuse(d.error().Message(), "policy_deny");
    if (d->Allowed) return kernel::GateAnswer::Continue();
    return kernel::GateAnswer::Refuse(std::move(d->Reason), std::move(d->Source));
  };
}

}  // namespace molvek::assembly
