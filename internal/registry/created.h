// What one session created in the registry: its skills and agents, newest first.
//
//   auto entries = ListCreatedBySession(ctx, store, "session-1");
//   // [{"dir_name":"deploy","name":"deploy","description":"...","updated_at":"...","mode":"skill"}, ...]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/registry/store.h"

namespace molvek::registry {

struct CreatedEntry {
  std::string dir_name;
  std::string name;
  std::string description;
  std::string updated_at;
  std::string mode;  // "skill" or "agent"
  std::optional<std::string> agent_id;
};

struct CreatedList {
  std::vector<CreatedEntry> entries;
};

// Nothing partial: the first store error ends the listing.
base::Result<std::vector<CreatedEntry>> ListCreatedBySession(const base::Context& ctx, Store& store,
                                                             std::string_view session_id);

}  // namespace molvek::registry

template <>
struct molvek::base::JsonFields<molvek::registry::CreatedEntry> {
  using T = molvek::registry::CreatedEntry;
  static constexpr std::string_view kName = "CreatedEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("dir_name", &T::dir_name), JsonField("name", &T::name), JsonField("description", &T::description),
      JsonField("updated_at", &T::updated_at), JsonField("mode", &T::mode),
      JsonField("agent_id", &T::agent_id, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::registry::CreatedList> {
  using T = molvek::registry::CreatedList;
  static constexpr std::string_view kName = "CreatedList";
  static constexpr auto kFields = std::make_tuple(JsonField("entries", &T::entries));
};
