#include "internal/hooks/run_store.h"

#include <algorithm>
#include <mutex>

#include "internal/base/strings.h"

namespace molvek::hooks {
namespace {

struct runEventData {
  std::optional<HookRunSummary> run;
};

bool newerFirst(const HookRunSummary& a, const HookRunSummary& b) {
  if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
  return a.ID > b.ID;
}

}  // namespace
}  // namespace molvek::hooks

template <>
struct molvek::base::JsonFields<molvek::hooks::runEventData> {
  using T = molvek::hooks::runEventData;
  static constexpr std::string_view kName = "hookRunEventData";
  static constexpr auto kFields = std::make_tuple(JsonField("run", &T::run));
};

namespace molvek::hooks {

void RunStore::Record(HookRunSummary summary) {
  if (base::TrimSpace(summary.ID).empty()) return;
  std::unique_lock lock(mu);
  std::string id = summary.ID;
  runs.insert_or_assign(std::move(id), std::move(summary));
  if (runs.size() <= maxRuns) return;
  std::vector<const HookRunSummary*> order;
  order.reserve(runs.size());
  for (const auto& [id, r] : runs) order.push_back(&r);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return newerFirst(*a, *b); });
  std::vector<std::string> drop;
  for (std::size_t i = maxRuns; i < order.size(); ++i) drop.push_back(order[i]->ID);
  for (const std::string& id : drop) runs.erase(id);
}

void RunStore::RecordEventData(std::string_view data) {
  // Decoded before the lock is taken.
  runEventData decoded;
  if (!base::FromJSON(data, decoded) || !decoded.run) return;
  Record(std::move(*decoded.run));
}

std::vector<HookRunSummary> RunStore::List() const {
  std::vector<HookRunSummary> out;
  {
    std::shared_lock lock(mu);
    out.reserve(runs.size());
    for (const auto& [id, r] : runs) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), newerFirst);
  return out;
}

void Record(RunStore* store, HookRunSummary summary) {
  if (store) store->Record(std::move(summary));
}
void RecordEventData(RunStore* store, std::string_view data) {
  if (store) store->RecordEventData(data);
}
std::vector<HookRunSummary> List(const RunStore* store) { return store ? store->List() : std::vector<HookRunSummary>{}; }

}  // namespace molvek::hooks
