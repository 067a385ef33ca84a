// The approval-policy gate of one run: names to block or deny, an allow list and a read-only
// switch from the request, turned into the kernel's approval function.
//
//   if (kernel::ApproveFunc gate = buildApprovalGate(wire)) p.Approve = std::move(gate);
#pragma once

#include <string_view>

#include "internal/assembly/params.h"
#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

// None when the request restricts nothing.
kernel::ApproveFunc buildApprovalGate(const RunRequestWire& wire);

// A check of the approval place before an approval function, as one approval function: a
// call the check refuses is denied with its reason and source, one it lets on goes to `base`
// (allowed without one). The base itself without a check.
kernel::ApproveFunc checkThenApprove(kernel::GateFunc check, kernel::ApproveFunc base);

// Whether the lists rule the name out (no read-only test). An allow list whose entries are all
// blank blocks every name here, while the approval function ignores it.
bool isToolBlockedByApprovalPolicy(const RunRequestWire& wire, std::string_view name);

}  // namespace molvek::assembly
