// The hosted-run methods of both modes: hosted.run (streaming, cancellable), and the
// capability answers hosted.capabilities and agent.run.capabilities.
#pragma once

namespace molvek::engine {

class Engine;

void RegisterHostedRunMethods(Engine& engine);

}  // namespace molvek::engine
