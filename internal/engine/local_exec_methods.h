// The methods of text recognition (ocr.status, ocr.install, ocr.check, ocr.recognize) and the
// host's answer to an execution-world question (exec_world.provision.respond).
#pragma once

namespace molvek::engine {

class Engine;

// Registers them in the engine's method table; the responder of a provisioning answer is the
// principal of the call's callback scope.
void RegisterLocalExecutionMethods(Engine& engine);

}  // namespace molvek::engine
