// The memory.learning.* and memory.proposal.* methods: the learning schema, candidate counts,
// the plan of a legacy memory migration, the capture of a finished task, suppression of
// candidates, and the owner's list, answers and undos of proposals. Each decodes its params
// strictly, refuses writes while the scope's governance changes, makes sure a host can be
// reached where one may be needed, and leaves the work to the learning governor.
//
//   for (const learningMethod& lm : learningMethods()) register(lm.name, lm.cancellable, lm.handle);
#pragma once

#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {
class Manager;
}

namespace molvek::engine {

using learningHandler = protocol::Response (*)(memory::Manager&, const base::Context&, const protocol::Request&);

protocol::Response HandleLearningSchema(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLearningStatus(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLearningMigrate(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLearningCapture(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleLearningSuppress(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleProposalList(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleProposalRespond(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleProposalUndo(memory::Manager& m, const base::Context& ctx, const protocol::Request& req);

struct learningMethod {
  std::string_view name;
  bool cancellable = false;
  learningHandler handle = nullptr;
};

// The eight methods in their registration order, for both modes.
std::span<const learningMethod> learningMethods();

// The JSON Schema documents of the learning records, one member per record (2020-12 dialect).
std::string_view learningSchemaJSON();

}  // namespace molvek::engine
