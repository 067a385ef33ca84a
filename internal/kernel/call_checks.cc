#include "internal/kernel/call_checks.h"

#include <array>
#include <iterator>

namespace molvek::kernel {
namespace {


// Each id once, the places in their order, no two entries of a place by one name, each place
// with the kind of condition and calls it can have, and each entry with its code: a kernel
// entry its step where the kernel runs steps, a linked one the link its place takes. The table
// is one list, read the same way by everyone, and no entry of it is left that nothing runs.
constexpr bool wellFormed() {
  if (std::size(kCallChecks) != kCallCheckCount) return false;
  for (std::size_t i = 0; i < std::size(kCallChecks); ++i) {
    const CallCheck& e = kCallChecks[i];
    if (e.name.empty() || e.id == CheckID::kCount) return false;
    if (i > 0 && e.place < kCallChecks[i - 1].place) return false;
    if ((e.place == CheckPlace::kAroundTool) != (e.calls == CheckCalls::kWrapped)) return false;
    if (e.place == CheckPlace::kAroundTool && e.when != CheckWhen::kLinked) return false;
    if (e.place == CheckPlace::kApproval && e.calls != CheckCalls::kAsked) return false;
    if (e.place == CheckPlace::kUnknownCall && e.calls != CheckCalls::kUnlisted) return false;
    const bool linked = e.when == CheckWhen::kLinked;
    if (linked == e.code.kernel || linked == (e.code.link == LinkKind::kNone)) return false;
    if (!linked && !kernelRunsAt(e.place)) return false;
    if (linked && e.code.link != linkAt(e.place)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCallChecks[j].id == e.id) return false;
      if (kCallChecks[j].place == e.place && kCallChecks[j].name == e.name) return false;
    }
  }
  return true;
}
static_assert(wellFormed(), "the table of a call's checks is out of order");

// Where each id sits in the table.
constexpr std::array<std::size_t, kCallCheckCount> indexOfIds() {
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

const CallCheck& CallCheckOf(CheckID id) { return kCallChecks[kIndexOf[static_cast<std::size_t>(id)]]; }

std::string CallCheckDiagram() {
  constexpr std::size_t kPlaceWidth = 17, kNameWidth = 24;
  std::string out;
  const CallCheck* last = nullptr;
  for (const CallCheck& e : kCallChecks) {
    std::string line(last != nullptr && last->place == e.place ? std::string_view() : placeName(e.place));
    line.resize(kPlaceWidth, ' ');
    line += e.name;
    if (!e.about.empty()) {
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
