// The memory.sync.* methods: the schema document, one synchronisation of a scope, and one
// write whose plan the host builds.
#pragma once

#include "internal/base/context.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

class Manager;

protocol::Response HandleSyncSchema(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleSynchronize(Manager& m, const base::Context& ctx, const protocol::Request& req);
protocol::Response HandleWrite(Manager& m, const base::Context& ctx, const protocol::Request& req);

}  // namespace molvek::memory
