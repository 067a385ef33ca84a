// The run's links of a tool call's chain, each set at its entry of the one table of a call's
// checks (kernel::CallChecks()), which says its place and where it stands: at the approval, for
// a call of a name without a tool, or around the tool (a wrapper of the tools it was asked for,
// whose before phase runs ahead of the tool and whose after phase, where it has one, acts on the
// tool's result). The stages of a run's assembly say which tools an around-the-tool link is
// for; linkCallChain sets the links, and the table, not the order they are set in, is the
// order a call meets them. An unknown-call link answers the call by refusing it with its
// result (GateAnswer::RefuseWith).
//
//   callChain chain;
//   chain.Link(kernel::CheckID::kBot, botApprovalCheck(setup));
//   chain.Link(kernel::CheckID::kBotWorkspace, botUnboundToolCheck(setup.get()));
//   chain.Link(kernel::CheckID::kPinnedCommands, pinned_link);   // a pendingLink of the stages
//   chain.Link(kernel::CheckID::kPermissionGate, gate_each, gated);   // set after, wraps outside
//   chain.Apply(list);                      // wraps each tool, the table's innermost link first
//   p.Gates = chain.KernelGates();
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kernel/call_checks.h"
#include "internal/kernel/run_loop.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

using linkPlace = kernel::CheckPlace;
using toolWrap = std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)>;
// A wrap of one tool at a time, given the tool as the stages listed it and as the links further
// in left it.
using toolEach = std::function<tools::ToolPtr(const tools::Tool* listed, tools::ToolPtr current)>;

// The tools an around-the-tool link was asked for, as they stood then; none: every tool of the
// list when the chain is applied. Held, so that no later tool can take one's address.
struct toolSet {
  std::vector<tools::ToolPtr> held;
  std::set<const tools::Tool*> at;
  void add(const std::vector<tools::ToolPtr>& list) {
    for (const tools::ToolPtr& t : list) {
      if (t && at.insert(t.get()).second) held.push_back(t);
    }
  }
  bool contains(const tools::Tool* t) const { return at.contains(t); }
  bool empty() const { return at.empty(); }
};

// What a stage of the assembly asks of an around-the-tool link: its wrap, and the tools.
struct pendingLink {
  toolWrap wrap;
  toolSet only;
  void add(const std::vector<tools::ToolPtr>& list) { only.add(list); }
};

struct callLink {
  bool set = false;
  // At the approval or for an unknown call: the check.
  kernel::GateFunc check;
  // Around the tool: the tools of the list it is for, wrapped (same count, same order); the
  // link's own phases run inside the wrappers.
  toolWrap wrap;
  toolEach each;  // instead of wrap
  std::optional<toolSet> only;
  bool after = false;  // the link also acts on the tool's result
};

// What a linked entry around the tool is given: a wrap of the tools it is for (none: every
// tool of the list), or a wrap of one tool at a time.
struct aroundLink {
  toolWrap wrap;
  toolEach each;  // instead of wrap
  std::optional<toolSet> only;
  bool after = false;  // the link also acts on the tool's result
};

// A link as the order test and the README show it: place, name and phases.
struct callLinkView {
  linkPlace place;
  std::string name;
  bool after = false;
  bool operator==(const callLinkView&) const = default;
};

class callChain {
 public:
  // The run's link at the table's entry `id`; one without a check or wrap, or asked for no
  // tool, is left out. A link set twice, or at an entry that is not the run's or not of its
  // kind, fails the chain when it is applied.
  void Link(kernel::CheckID id, kernel::GateFunc check);
  void Link(kernel::CheckID id, toolWrap wrap, std::optional<toolSet> only = std::nullopt, bool after = false);
  void Link(kernel::CheckID id, const pendingLink& link, bool after = false) {
    Link(id, link.wrap, link.only, after);
  }
  void Link(kernel::CheckID id, toolEach each, toolSet only);
  void Link(kernel::CheckID id, aroundLink link);

  // Wraps the list's tools with the around-the-tool links, the table's last innermost, so a
  // call meets them in the table's order.
  // Only the outermost link set may change the number of tools; one further in that does is an
  // error, since the links outside it could no longer find their tools.
  base::Result<std::vector<tools::ToolPtr>> Apply(std::vector<tools::ToolPtr> list) const;
  // The run's own checks for the kernel, at their places in the table's order.
  std::vector<kernel::RunGate> KernelGates() const;
  // The entries a call of `tool` meets in a run of `p`, in their order: the kernel's where the
  // run holds them for that call, the run's links where they are set and, around the tool,
  // where they wrapped that tool (asked of the tools by name as they stand now).
  std::vector<callLinkView> Order(const kernel::RunParams& p, std::string_view tool) const;

 private:
  // The entry's slot for a link of its kind not set yet; none records the misset link.
  callLink* slot(kernel::CheckID id, bool around);
  static std::size_t index(kernel::CheckID id) { return static_cast<std::size_t>(id); }
  const callLink& at(kernel::CheckID id) const { return links_[index(id)]; }

  std::array<callLink, kernel::kCallCheckCount> links_{};
  std::string misset_;  // the first link set twice or at an entry not its own
  // Names of the tools each around link wrapped, by entry.
  mutable std::array<std::set<std::string, std::less<>>, kernel::kCallCheckCount> wrapped_{};
};

// One linked entry's link as the run's assembly makes it from its parts `In`: a check, or a
// link around the tool, by the entry's kind of link.
template <typename In>
struct linkMaker {
  kernel::CheckID row;
  kernel::GateFunc (*check)(const In&) = nullptr;
  aroundLink (*around)(const In&) = nullptr;
};

// Whether the makers give each linked entry of the table one link of its kind and no other
// entry any: an entry without its link, or a link without its entry, does not compile.
template <typename In, std::size_t N>
consteval bool linksEachEntry(const linkMaker<In> (&makers)[N]) {
  for (const linkMaker<In>& m : makers) {
    if (m.row >= kernel::CheckID::kCount) return false;
  }
  for (const kernel::CallCheck& e : kernel::kCallChecks) {
    std::size_t given = 0;
    for (const linkMaker<In>& m : makers) {
      if (m.row != e.id) continue;
      ++given;
      if ((m.check != nullptr) != (e.code.link == kernel::LinkKind::kCheck)) return false;
      if ((m.around != nullptr) != (e.code.link == kernel::LinkKind::kWrap)) return false;
    }
    if (given != (e.code.link == kernel::LinkKind::kNone ? 0 : 1)) return false;
  }
  return true;
}

// Sets each maker's link on the chain.
template <typename In, std::size_t N>
void linkEachEntry(callChain& chain, const linkMaker<In> (&makers)[N], const In& in) {
  for (const linkMaker<In>& m : makers) {
    if (m.check != nullptr) chain.Link(m.row, m.check(in));
    if (m.around != nullptr) chain.Link(m.row, m.around(in));
  }
}

// The request's own approval function as a check at the approval.
kernel::GateFunc approvalCheck(kernel::ApproveFunc approve);

}  // namespace molvek::assembly
