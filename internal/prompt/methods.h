// The prompt methods: "prompt.render", "prompt.render-preset" and
// "prompt.render-desktop-slot", all answered by Handle. Each call answers one response and
// keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/protocol/envelope.h"

namespace molvek::prompt {

inline constexpr std::string_view kMethodNames[] = {"prompt.render", "prompt.render-preset",
                                                    "prompt.render-desktop-slot"};

protocol::Response Handle(const base::Context& ctx, const protocol::Request& req);

// Absent, empty, only white space, or the literal null.
bool missingParams(std::string_view raw);

// A success whose result is {"<key>":"<text>"} with the text written by the codec's writer.
protocol::Response stringResult(const std::optional<std::string>& id, std::string_view key, std::string_view text);

}  // namespace molvek::prompt
