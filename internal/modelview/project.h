// The model-view projection (`session.project-model-view`): the next form of a session's
// model view, the messages the model sees with an aligned list of record ids (null for
// model-only messages such as the runtime context).
//
//   protocol::Response r = HandleProjectModelView(req);   // never fails past decoding
#pragma once

#include <string_view>

#include "internal/legacycodec/value.h"
#include "internal/modelview/params.h"
#include "internal/protocol/envelope.h"

namespace molvek::modelview {

protocol::Response HandleProjectModelView(const protocol::Request& req);

// The operations; each changes the messages of p in place and answers the result object.
Any assemble(SessionModelViewParams& p);
Any appendRuntime(SessionModelViewParams& p);
Any reattach(SessionModelViewParams& p);
Any backfill(const SessionModelViewParams& p);
Any replayLanguage(legacycodec::List& messages, std::string_view language);

// A user message whose string content, trimmed, is wrapped in <tag> ... </tag>.
bool taggedUser(const Any& message, std::string_view tag);
// An object whose content is a non-empty list of tool_result blocks only.
bool isToolResultOnly(const Any& message);
bool snapshotIsCurrent(const legacycodec::List& messages, const std::optional<Any>& runtime_context);
std::string renderLanguageSlot(std::string_view language, std::string_view text);

// Readers shared with the repair.
const std::string* stringMember(const Any& v, std::string_view key);
bool isObjectOfType(const Any& v, std::string_view type);

}  // namespace molvek::modelview
