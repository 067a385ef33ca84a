// The structured clarification methods: the client's answer to an ask_user_question call
// (structured_clarification.respond) and the list of open questions
// (structured_clarification.list_pending), both over the process-wide clarification broker
// and both answered for the principal of the call.
#pragma once

namespace molvek::engine {

class Engine;

// Local mode, beside the tool methods.
void RegisterClarificationMethods(Engine& engine);

}  // namespace molvek::engine
