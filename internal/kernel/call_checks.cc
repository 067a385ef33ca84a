/*
 * Proves at compile time that the check table is well formed, then serves it whole, by id through
 * an index also built at compile time, or as a text diagram.
 */
#include "internal/kernel/call_checks.h"

#include <array>
#include <iterator>

namespace molvek::kernel {
namespace {

static_assert(CallChecksWellFormed(kCallChecks), "the table of a call's checks is out of order");

// Where each id sits in the table.
constexpr std::array<std::size_t, kCallCheckCount> indexOfIds() {
  // The assertion above guarantees each id once, so every initial zero gets overwritten; kBot, the
  // tenth entry, gets 9.
  std::array<std::size_t, kCallCheckCount> at{};
  for (std::size_t i = 0; i < std::size(kCallChecks); ++i) at[static_cast<std::size_t>(kCallChecks[i].id)] = i;
  return at;
}
constexpr std::array<std::size_t, kCallCheckCount> kIndexOf = indexOfIds();

std::string_view placeName(CheckPlace place) {
  switch (place) {
    case CheckPlace::kBeforeApproval:
      return "before approval";
    case CheckPlace::kApproval:
      return "approval";
    case CheckPlace::kUnknownCall:
      return "unknown call";
    case CheckPlace::kAroundTool:
      return "around the tool";
  }
  return "";
}

}  // namespace

std::span<const CallCheck> CallChecks() { return kCallChecks; }

// The id must be below kCount; the lookup has no range check.
const CallCheck& CallCheckOf(CheckID id) { return kCallChecks[kIndexOf[static_cast<std::size_t>(id)]]; }

std::string CallCheckDiagram() {
  constexpr std::size_t kPlaceWidth = 17, kNameWidth = 24;
  std::string out;
  const CallCheck* last = nullptr;
  for (const CallCheck& e : kCallChecks) {
    // Labels a place only at its first entry, relying on the table keeping a place's entries
    // together.
    std::string line(last != nullptr && last->place == e.place ? std::string_view() : placeName(e.place));
    line.resize(kPlaceWidth, ' ');
    line += e.name;
    if (!e.about.empty()) {
      // Without this test, resize would cut a longer name; "headless malformed call", 23
      // characters, gets one space.
      if (line.size() < kPlaceWidth + kNameWidth) line.resize(kPlaceWidth + kNameWidth, ' ');
      line += "(";
      line += e.about;
      line += ")";
    }
    out += line;
    out += '\n';
    last = &e;
  }
  out += "the tool\n";
  return out;
}

}  // namespace molvek::kernel
