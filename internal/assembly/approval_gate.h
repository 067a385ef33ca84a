// The approval-policy gate of one run: names to block or deny, an allow list and a read-only
// switch from the request, turned into the check at the request policy's entry of the table of
// a call's checks.
//
//   chain.Link(kernel::CheckID::kRequestPolicy, approvalCheck(buildApprovalGate(wire)));
#pragma once

#include <string_view>

#include "internal/assembly/params.h"
#include "internal/kernel/run_loop.h"

namespace molvek::assembly {

// None when the request restricts nothing.
kernel::ApproveFunc buildApprovalGate(const RunRequestWire& wire);

// Whether the lists rule the name out (no read-only test). An allow list whose entries are all
// blank blocks every name here, while the approval function ignores it.
bool isToolBlockedByApprovalPolicy(const RunRequestWire& wire, std::string_view name);

}  // namespace molvek::assembly
