// What the program takes from a peer (a platform, a page, a file someone else wrote) is held to
// bounds before use: numbers before they become durations, text before it reaches a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::base {

// A number of seconds a peer gave (an interval, a lifetime, a retry-after) as a duration within
// [lo, hi], so a huge or negative number neither overflows a clock nor makes a loop spin.
std::chrono::seconds PeerSeconds(std::int64_t n, std::chrono::seconds lo, std::chrono::seconds hi);

// A peer's answer read with one byte over its cap (max + 1) has got bytes: over the cap, the
// error says so ("<what> exceeds 8 MiB") instead of letting a cut body fail to parse.
Status CheckBodyCap(std::string_view what, std::size_t got, std::size_t max);

// True for "localhost" (and names under it), 127.0.0.0/8 and ::1, with or without brackets:
// the hosts a plain-text connection may reach without crossing a network.
bool IsLoopbackHost(std::string_view host);

// True for a rune that changes a terminal or the order text is shown in rather than showing
// itself: C0 and C1 controls, DEL, and the bidirectional marks, embeddings and isolates.
bool IsControlOrBidi(char32_t r);

// s with every such rune (tab and line feed included) and every invalid byte written as an
// escape (\x1b, \u202e, \xff), so text from a peer or the model printed on one line of a
// terminal can neither move the cursor, set the title, clear the screen nor reorder the line.
std::string EscapeControl(std::string_view s);

}  // namespace molvek::base
