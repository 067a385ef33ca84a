#include "internal/assembly/hosted_run.h"

#include <optional>
#include <string>

#include "internal/assembly/params.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

struct thresholdWire {
  std::optional<std::uint64_t> Soft;
  std::optional<std::uint64_t> Hard;
};

struct runPolicyWire {
  std::optional<std::string> Surface;
  std::optional<thresholdWire> ToolCalls;
  std::optional<thresholdWire> WallClockMS;
  std::optional<thresholdWire> WallClock;
  std::optional<std::uint32_t> FinalizerMaxTokens;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::thresholdWire> {
  using T = molvek::assembly::thresholdWire;
  static constexpr std::string_view kName = "budgetThreshold";
  static constexpr auto kFields = std::make_tuple(JsonField("soft", &T::Soft), JsonField("hard", &T::Hard));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::runPolicyWire> {
  using T = molvek::assembly::runPolicyWire;
  static constexpr std::string_view kName = "runPolicyWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("surface", &T::Surface), JsonField("tool_calls", &T::ToolCalls),
      JsonField("wall_clock_ms", &T::WallClockMS), JsonField("wall_clock", &T::WallClock),
      JsonField("finalizer_max_tokens", &T::FinalizerMaxTokens));
};

namespace molvek::assembly {
namespace {

kernel::RunPolicy defaultRunPolicy(std::string surface) {
  kernel::RunPolicy p;
  if (surface == "sub-agent") {
    p.ToolCalls = {64, 96};
    p.WallClockMS = {600000, 900000};
  } else {
    p.ToolCalls = {128, 256};
    p.WallClockMS = {1800000, 3600000};
  }
  p.Surface = std::move(surface);
  return p;
}

void apply(kernel::Threshold& t, const thresholdWire& w) {
  if (w.Soft) t.Soft = w.Soft;
  if (w.Hard) t.Hard = w.Hard;
}

}  // namespace

base::Result<kernel::RunPolicy> parseRunPolicy(std::string_view raw) {
  runPolicyWire w;
  if (!RawIsBlank(raw)) {
    const std::string_view t = base::TrimSpace(raw);
    auto decoded = base::FromJSON<runPolicyWire>(t);
    if (!decoded) return std::unexpected(base::Errorf("invalid params.run_policy: %v", decoded.error()));
    w = std::move(*decoded);
  }
  if (w.FinalizerMaxTokens && *w.FinalizerMaxTokens == 0) {
    return std::unexpected(base::Error("params.run_policy.finalizer_max_tokens must be greater than zero"));
  }
  kernel::RunPolicy p = defaultRunPolicy(w.Surface.value_or("interactive-chat"));
  if (w.ToolCalls) apply(p.ToolCalls, *w.ToolCalls);
  if (w.WallClockMS) {
    apply(p.WallClockMS, *w.WallClockMS);
  } else if (w.WallClock) {
    apply(p.WallClockMS, *w.WallClock);
  }
  return p;
}

}  // namespace molvek::assembly
