// The redaction of one model call, the boundary every request to a provider passes: the request is
// redacted of secrets always (whatever the personal-data settings say) and of personal data as
// its settings say, before it is built; the reply's numbered placeholders are put back, in the
// streamed text, thinking and tool input as they arrive and in the final message, so that what
// the run keeps and what its callers see hold the real text.
//
//   return streamRedacted(req, on_event, [&](const StreamRequest& sent, const StreamEventFunc& sink) {
//     return wireDriver(ctx, sent, sink);
//   });
//
// Thinking text gets back only secrets: personal data is not redacted from thinking. A tool call's
// input gets back a secret only where it goes back to where it came from (an edit or a write of
// the file it was read from, a command naming that file) or the owner gave it; elsewhere (another
// file, a commit message, any other command) it stays a placeholder, and in the input of a tool
// that sends it to a third party (a search's query, a fetch's URL) always. Its streamed pieces are held
// from the first placeholder to the call's end, so that they are put back as the final input is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/piiredact/redactor.h"
#include "internal/piiredact/restore.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

struct RedactedRequest {
  // The request to send; none when redaction changed nothing, and the caller's is sent as it is.
  std::optional<StreamRequest> Request;
  // Set when a numbered placeholder was issued (a secret, or personal data in pseudonymise
  // mode): what restores the reply.
  std::unique_ptr<piiredact::Redactor> Redactor;
};

// The system prompt and every message redacted, placeholders numbered in that order; tools,
// settings and the tool-choice flag unchanged. Secrets always; personal data only when the
// settings (or the environment) switch it on.
RedactedRequest redactRequest(const piiredact::Config* settings, const StreamRequest& req);
// Whether a tool sends its input to a third party (a search engine, a fetched site, a knowledge
// service): a placeholder of a secret stays one in its input, whoever's the secret was.
bool SendsOut(std::string_view tool);
Message redactMessage(piiredact::Redactor& r, piiredact::Mode mode, const Message& m);
std::optional<AssistantMessage> restoreMessage(const piiredact::Redactor& r, std::optional<AssistantMessage> m);

// A tool call's streamed input: passed on until a placeholder comes, then held to the call's end
// and put back as its final input is (Redactor::RestoreToolInput, by the places it names).
class heldToolInput {
 public:
  // outward: the call sends its input to a third party (SendsOut): no secret goes back into it.
  explicit heldToolInput(const piiredact::Redactor& r, bool outward = false);
  std::string push(std::string_view delta);
  std::string flush();

 private:
  const piiredact::Redactor* r_;
  std::vector<std::string> tokens_;  // sorted
  std::string whole_, pending_;
  bool holding_ = false;
  bool outward_ = false;
};

// The event filter in front of the caller's callback: text, thinking and each tool call's input
// deltas go through a restorer of their own, any other event first flushes what they hold (as
// deltas of their kinds), and the final message is restored.
class restoringCallback {
 public:
  restoringCallback(const piiredact::Redactor& r, StreamEventFunc next)
      : restorer_(piiredact::newTextRestorer(r)),
        thinking_(piiredact::newTextRestorer(r, piiredact::Restoring::kSecrets)),
        redactor_(r),
        next_(std::move(next)) {}

  void operator()(const StreamEvent& e);
  // What is still held, sent straight to the caller as deltas of their kinds.
  void Flush();

 private:
  // Flushes every restorer but the one of kind (and of that tool call).
  void FlushOthers(std::string_view kind, const std::string& tool_id);
  // The index of the call of this id in calls_, added when new.
  std::size_t CallOf(const std::string& id);
  // Sends an event of the call, its id lent from calls_: an id may be megabytes.
  void SendOfCall(StreamEvent& out, std::size_t call);

  // A tool call the stream named, its id held once: the tool it named as it began.
  struct streamedCall {
    std::string id;
    std::string tool;
    bool named = false;
  };

  piiredact::textRestorer restorer_;
  piiredact::textRestorer thinking_;
  std::vector<streamedCall> calls_;
  // Each tool call's input restorer, by its call, in the order the inputs began.
  std::vector<std::pair<std::size_t, heldToolInput>> inputs_;
  const piiredact::Redactor& redactor_;
  StreamEventFunc next_;
};

using WireCall = std::function<base::Result<AssistantMessage>(const StreamRequest&, const StreamEventFunc&)>;

// Redacts req by its PII settings (or the environment), runs the wire call with the redacted
// request and, when there is something to restore, the restoring callback; afterwards, also
// after a failure, flushes the held text to on_event and restores the returned message.
base::Result<AssistantMessage> streamRedacted(const StreamRequest& req, const StreamEventFunc& on_event,
                                              const WireCall& call);

}  // namespace molvek::provider
