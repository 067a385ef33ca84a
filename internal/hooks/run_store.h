// The most recent hook runs of the process, in memory: one summary per run id, filled from
// the run kernel's hook.started and hook.completed events and read by the hook-runs route.
//
//   RunStore store(50);
//   store.RecordEventData(event_json);          // {"run":{...}}; anything else is dropped
//   for (const HookRunSummary& r : store.List()) ...   // newest first
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"

namespace molvek::hooks {

struct HookRunOutputEntry {
  std::string Kind;
  std::string Text;
};

struct HookRunSummary {
  std::string ID;
  std::string Key;
  std::string EventName;
  std::string HandlerType;
  std::optional<std::string> Matcher;
  std::string SourcePath;
  std::string Source;
  std::optional<std::string> PluginName;
  std::string Status;
  std::int64_t StartedAt = 0;
  std::optional<std::int64_t> CompletedAt;
  std::optional<std::int64_t> DurationMs;
  std::vector<HookRunOutputEntry> Entries;
};

class RunStore {
 public:
  explicit RunStore(std::size_t max_runs) : maxRuns(max_runs) {}

  // Replaces the summary of the same id; beyond maxRuns the oldest go.
  void Record(HookRunSummary summary);
  // The JSON text of an event's data, an object whose "run" is a summary.
  void RecordEventData(std::string_view data);
  // Newest first by started_at, then by id in descending byte order.
  std::vector<HookRunSummary> List() const;

 private:
  mutable std::shared_mutex mu;
  std::size_t maxRuns;
  std::map<std::string, HookRunSummary, std::less<>> runs;
};

// The store may be absent: nothing is recorded and the list is empty.
void Record(RunStore* store, HookRunSummary summary);
void RecordEventData(RunStore* store, std::string_view data);
std::vector<HookRunSummary> List(const RunStore* store);

}  // namespace molvek::hooks

template <>
struct molvek::base::JsonFields<molvek::hooks::HookRunOutputEntry> {
  using T = molvek::hooks::HookRunOutputEntry;
  static constexpr std::string_view kName = "HookRunOutputEntry";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::Kind), JsonField("text", &T::Text));
};

template <>
struct molvek::base::JsonFields<molvek::hooks::HookRunSummary> {
  using T = molvek::hooks::HookRunSummary;
  static constexpr std::string_view kName = "HookRunSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("key", &T::Key), JsonField("event_name", &T::EventName),
      JsonField("handler_type", &T::HandlerType), JsonField("matcher", &T::Matcher, kOmitEmpty),
      JsonField("source_path", &T::SourcePath), JsonField("source", &T::Source),
      JsonField("plugin_name", &T::PluginName, kOmitEmpty), JsonField("status", &T::Status),
      JsonField("started_at", &T::StartedAt), JsonField("completed_at", &T::CompletedAt, kOmitEmpty),
      JsonField("duration_ms", &T::DurationMs, kOmitEmpty), JsonField("entries", &T::Entries));
};
