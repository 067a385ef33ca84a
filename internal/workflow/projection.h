// The run view projection: folds the node records and events of one execution into the
// run view that the store keeps and the desktop draws.
#pragma once

#include <map>
#include <set>
#include <string>

#include "internal/workflow/value.h"

namespace molvek::workflow {

std::string instanceKey(const Value& instance);
std::string actorKey(const Value& actor);
// The first entry of the view's actors whose actorId is key, or nullptr.
Value* findActor(Value& view, std::string_view key);

class projection {
 public:
  void observeNode(const Value& node);
  void project(Value& view, const Value& event);
  void counts(Value& view) const;

  std::set<std::string> observed;
  std::set<std::string> settled;
  std::map<std::string, std::string> actors;
};

projection restoreProjection(const Value& snapshot);

}  // namespace molvek::workflow
