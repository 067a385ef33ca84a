#include "internal/kernel/call_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/file.h"

namespace molvek::kernel {
namespace {

// The table with one change; the checks of the table refuse every such change below, as they
// refuse the table itself when it is written so, so the build stops.
template <typename Change>
constexpr bool wellFormedWith(Change change) {
  std::array<CallCheck, kCallCheckCount> t = std::to_array(kCallChecks);
  change(t);
  return CallChecksWellFormed(t);
}
constexpr std::size_t at(CheckID id) {
  for (std::size_t i = 0; i < kCallCheckCount; ++i)
    if (kCallChecks[i].id == id) return i;
  return kCallCheckCount;
}
using table = std::array<CallCheck, kCallCheckCount>;
static_assert(wellFormedWith([](table&) {}));
// A kernel entry without a step: every run holding it would call nothing.
template <typename T>
concept aStep = requires(T step) { CallCode::Step(step); };
static_assert(aStep<loop::Gate>);
static_assert(!aStep<std::nullptr_t>);
// A typed null step compiles but is refused by value, and so is one step named by two entries:
// it would run twice for every call.
static_assert(!wellFormedWith([](table& t) { t[at(CheckID::kMalformed)].code = CallCode::Step(loop::Gate{}); }));
static_assert(!wellFormedWith(
    [](table& t) { t[at(CheckID::kUnsupportedCall)].code = CallCode::Step(static_cast<loop::Gate>(nullptr)); }));
static_assert(!wellFormedWith([](table& t) { t[at(CheckID::kInputKeys)].code = CallCode::Step(&loop::Steps::Malformed); }));
static_assert(!wellFormedWith(
    [](table& t) { t[at(CheckID::kUnsupportedCall)].code = CallCode::Step(&loop::Steps::RunState); }));
// A kernel entry after a link of its place: a call meets the kernel's steps first whatever the
// table says.
static_assert(!wellFormedWith([](table& t) { std::swap(t[at(CheckID::kUnsupportedCall)], t[at(CheckID::kHostUnknown)]); }));
static_assert(!wellFormedWith([](table& t) { std::swap(t[at(CheckID::kUnsupportedCall)], t[at(CheckID::kStartingServers)]); }));
// A linked entry given a step, a kernel entry given a link.
static_assert(!wellFormedWith([](table& t) { t[at(CheckID::kBot)].code = CallCode::Step(&loop::Steps::RunState); }));
static_assert(!wellFormedWith([](table& t) { t[at(CheckID::kMalformed)].code = CallCode::Link(LinkKind::kCheck); }));

// The README's diagram of a call's checks is the table's, as CallCheckDiagram prints it.
TEST(CallChecksTest, TheReadmesDiagramIsTheTables) {
  auto readme = base::ReadFile(std::string(MOLVEK_SOURCE_DIR) + "/README.md", 1 << 20);
  ASSERT_TRUE(readme) << readme.error().Message();
  constexpr std::string_view kMarker = "<!-- the table of a call's checks, as CallCheckDiagram prints it -->\n```\n";
  const std::size_t at = readme->find(kMarker);
  ASSERT_NE(at, std::string::npos) << "the README has no diagram of a call's checks";
  const std::size_t from = at + kMarker.size();
  const std::size_t to = readme->find("```\n", from);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme->substr(from, to - from), CallCheckDiagram()) << "write the README's block as:\n"
                                                                 << CallCheckDiagram();
}

}  // namespace
}  // namespace molvek::kernel
