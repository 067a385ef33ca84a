// Personal-data redaction of one model call: the request is redacted before it is built, and
// in pseudonymise mode the reply's placeholders are put back, in the streamed text as it
// arrives and in the final message.
//
//   return streamRedacted(req, on_event, [&](const StreamRequest& sent, const StreamEventFunc& sink) {
//     return wireDriver(ctx, sent, sink);
//   });
//
// Thinking text and partial tool input are never restored.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/piiredact/redactor.h"
#include "internal/piiredact/restore.h"
#include "internal/provider/messages.h"
#include "internal/provider/stream.h"

namespace molvek::provider {

struct RedactedRequest {
  // The request to send; empty when redaction is off (send the original).
  std::optional<StreamRequest> Request;
  // Set only in pseudonymise mode when a placeholder was issued: what restores the reply.
  std::unique_ptr<piiredact::Redactor> Redactor;
};

// The system prompt and every message redacted, placeholders numbered in that order; tools,
// settings and the tool-choice flag unchanged.
RedactedRequest redactRequest(const piiredact::Config* settings, const StreamRequest& req);
Message redactMessage(piiredact::Redactor& r, piiredact::Mode mode, const Message& m);
std::optional<AssistantMessage> restoreMessage(const piiredact::Redactor& r, std::optional<AssistantMessage> m);

// The event filter in front of the caller's callback: text deltas go through the restorer,
// any other event first flushes what it holds as a text delta, and the final message is
// restored.
class restoringCallback {
 public:
  restoringCallback(const piiredact::Redactor& r, StreamEventFunc next)
      : restorer_(piiredact::newTextRestorer(r)), redactor_(r), next_(std::move(next)) {}

  void operator()(const StreamEvent& e);
  // What is still held, sent straight to the caller as a text delta.
  void Flush();

 private:
  piiredact::textRestorer restorer_;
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
