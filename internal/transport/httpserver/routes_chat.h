// The chat route group (local mode): chat runs started, followed as server-sent streams with
// replay, steered, stopped and answered over HTTP, and the small operations around a chat turn
// (titles, suggestions, diagram fixes, permission advice, input preparation, edits and
// resends, turn persistence, the model view of a history, compaction checkpoints, display
// blocks, event normalisation, text recognition output, provider model lists). Each admitted run
// holds a slot of the run gate until a watcher sees it end; the run itself is detached from
// the request that started it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}

namespace molvek::transport::httpserver {

// Bodies of the chat routes are read up to this size (or the server's own limit when lower).
inline constexpr std::size_t kMaxChatBodyBytes = 33554432;

// The replay point of a Last-Event-ID value: a decimal number that fits in 64 bits without
// sign, else 0.
std::uint64_t parseLastEventID(std::string_view value);

// The chat error reply: coded edit-and-resend errors with their own status, the run
// manager's errors as 404, 409 or 400, anything else 500 chat_error.
void writeChatError(base::ResponseWriter& w, const base::Error& err);

// The images folder of a request that names none: the session manager's configured one, else
// the default of the data directory.
std::string chatDefaultImagesDir(const engine::Engine& eng);
// A sessions or images folder a client names must be one the session manager knows; false
// once 400 invalid_request (or 503 without a manager) was answered.
bool checkClientDirs(base::ResponseWriter& w, const engine::Engine& eng, std::string_view sessions_dir,
                     std::string_view images_dir = {});

}  // namespace molvek::transport::httpserver
