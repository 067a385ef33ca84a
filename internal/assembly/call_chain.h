// The checks a tool call of one run passes, as one list of links. Each link has a place: before
// the approval (the kernel's own gates), at the approval, for a call of a name without a tool,
// or around the tool (a wrapper of the tools it was asked for, whose before phase runs ahead of
// the tool and whose after phase, where it has one, acts on the tool's result). The stages of a
// run's assembly say which tools an around-the-tool link is for; the link list itself is built
// in one place, linkCallChain, whose body is the order a call meets the links. An unknown-call
// link answers the call by refusing it with its result (GateAnswer::RefuseWith).
//
//   callChain chain;
//   chain.Approval("bot", botApprovalCheck(setup));
//   chain.UnknownCall("bot workspace", botUnboundToolCheck(setup.get()));
//   chain.AroundTool("permission gate", [&](tools::ToolPtr t) { return gated(t); }, file_tools);
//   chain.Apply(list);                      // wraps each tool, innermost link first
//   p.Gates = chain.KernelGates();
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

enum class linkPlace { kBeforeApproval, kApproval, kUnknownCall, kAroundTool };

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
  std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)> wrap;
  toolSet only;
  void add(const std::vector<tools::ToolPtr>& list) { only.add(list); }
};

struct callLink {
  std::string name;
  linkPlace place = linkPlace::kApproval;
  // At the approval or for an unknown call: the check.
  kernel::GateFunc check;
  // Around the tool: the tools of the list it is for, wrapped (same count, same order); the
  // link's own phases run inside the wrappers.
  std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)> wrap;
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
  // Each adds a link after those added before it; a link without a check or wrap is left out.
  void Approval(std::string name, kernel::GateFunc check);
  void UnknownCall(std::string name, kernel::GateFunc check);
  void AroundTool(std::string name, std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)> wrap,
                  std::optional<toolSet> only = std::nullopt, bool after = false);
  void AroundTool(std::string name, const pendingLink& link, bool after = false) {
    AroundTool(std::move(name), link.wrap, link.only, after);
  }

  // Wraps the list's tools with the around-the-tool links: the last added is innermost, so a
  // call meets them in the order they were added.
  // Only the first link added (the outermost) may change the number of tools; one further in
  // that does is an error, since the links outside it could no longer find their tools.
  base::Result<std::vector<tools::ToolPtr>> Apply(std::vector<tools::ToolPtr> list) const;
  // The run's own checks for the kernel, at their places in their order.
  std::vector<kernel::RunGate> KernelGates() const;
  // The links a call of `tool` passes, with the kernel's gates of `p` before them: an around
  // link only where it was asked for that tool (asked of the tools by name as they stand now).
  std::vector<callLinkView> Order(const kernel::RunParams& p, std::string_view tool) const;

 private:
  std::vector<callLink> links_;
  // Names of the tools each around link wrapped, parallel to links_.
  mutable std::vector<std::set<std::string, std::less<>>> wrapped_;
};

// The request's own approval function as a check at the approval.
kernel::GateFunc approvalCheck(kernel::ApproveFunc approve);

}  // namespace molvek::assembly
