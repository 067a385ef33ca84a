#include "internal/base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace molvek::base {
namespace {

// Each way out of a block runs the clean-up once; a dismissed one never runs; several run in
// the reverse order of their making, as destructors do.
TEST(ScopeExitTest, RunsOnceOnEveryWayOut) {
  std::string log;
  auto body = [&log](int way) {
    ScopeExit first([&log] { log += "1"; });
    ScopeExit second([&log] { log += "2"; });
    if (way == 1) return;
    if (way == 2) throw std::runtime_error("out");
    if (way == 3) second.Dismiss();
    log += "b";
  };
  struct Case {
    int way;
    const char* want;
  } cases[] = {{0, "b21"}, {1, "21"}, {2, "21"}, {3, "b1"}};
  for (const auto& c : cases) {
    log.clear();
    try {
      body(c.way);
    } catch (const std::runtime_error&) {
      log = "!" + log;
    }
    EXPECT_EQ(log, std::string(c.way == 2 ? "!" : "") + c.want) << c.way;
  }
}

}  // namespace
}  // namespace molvek::base
