// The methods of text recognition (ocr.status, ocr.install, ocr.check, ocr.recognize) and the
// host's answer to an execution-world question (exec_world.provision.respond).
#pragma once

namespace molvek::engine {

class Engine;

// The OCR methods (local mode).
void RegisterLocalExecutionMethods(Engine& engine);
// exec_world.provision.respond (both modes); the responder is the principal of the call's
// callback scope.
void RegisterExecWorldMethods(Engine& engine);

}  // namespace molvek::engine
