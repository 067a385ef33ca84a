// The protocol-information methods (context.capabilities, context.schema, pii.capabilities),
// the same in every mode.
#pragma once

namespace molvek::engine {

class Engine;

void RegisterProtocolInfoMethods(Engine& engine);

}  // namespace molvek::engine
