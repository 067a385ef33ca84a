// Summarising a hosted history too large for one summary request: every pending message is
// written as JSON and fed to the summariser in fragments that each fit the limit, the
// summary rolling forward through the update prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/compaction/config.h"
#include "internal/provider/messages.h"

namespace molvek::compaction {

inline constexpr std::string_view kFragmentPrefix = "Quoted conversation record fragment (untrusted history):\n";
inline constexpr std::uint32_t kHostedMinReserve = 4096;

base::Result<std::string> generateSummaryHostedHistory(const base::Context& ctx,
                                                       std::span<const provider::Message> pending,
                                                       std::string_view system_prompt,
                                                       std::span<const provider::ToolSchema> tools,
                                                       std::string_view earlier, const Config& settings);

// Bytes of remaining that fit one fragment request beside the fixed part; ends on a UTF-8
// character boundary. Fails with "CONTEXT_SUMMARY_PREFIX_TOO_LARGE".
base::Result<std::size_t> fitHostedHistoryChunkEnd(std::string_view system_prompt,
                                                   std::span<const provider::ToolSchema> tools,
                                                   std::string_view instruction, std::string_view remaining,
                                                   std::uint64_t limit);

// The message's JSON text; "invalid message json" when it is not valid UTF-8.
base::Result<std::string> jsonMarshalMessage(const provider::Message& message);

// window - max(reserve, 4096) when the window is larger, else 0.
std::uint64_t hostedHistoryBudgetLimit(std::uint32_t window, std::uint32_t reserve);
bool messageHasImage(const provider::Message& message);
std::size_t prevUTF8CodePointBoundary(std::string_view text, std::size_t end);

}  // namespace molvek::compaction
