#include "internal/provider/pii_redaction.h"

#include <utility>

namespace molvek::provider {
namespace {

std::function<std::string(std::string_view)> Redacting(piiredact::Redactor& r) {
  return [&r](std::string_view s) { return r.RedactText(s); };
}

std::function<std::string(std::string_view)> Restoring(const piiredact::Redactor& r) {
  return [&r](std::string_view s) { return r.RestoreText(s); };
}

}  // namespace

Message redactMessage(piiredact::Redactor& r, piiredact::Mode mode, const Message& m) {
  Message out = m;
  if (m.Role == kRoleUser) {
    if (!out.UserContent.IsBlocks) {
      out.UserContent.Text = r.RedactText(out.UserContent.Text);
      return out;
    }
    for (UserContentBlock& b : out.UserContent.Blocks) {
      if (b.Type == "text") {
        b.Text = r.RedactText(b.Text);
      } else if (b.Type == "tool_result") {
        if (!b.Content.IsBlocks) {
          b.Content.Text = r.RedactText(b.Content.Text);
        } else {
          for (ToolResultBlock& inner : b.Content.Blocks) {
            if (inner.Type == "text") inner.Text = r.RedactText(inner.Text);
          }
        }
      }
    }
  } else if (m.Role == kRoleAssistant && mode == piiredact::ModePseudonymize) {
    for (ContentBlock& b : out.AssistantContent) {
      if (b.Type == "text") {
        b.Text = r.RedactText(b.Text);
      } else if (b.Type == "tool_use") {
        b.Input = base::RawJSON(piiredact::mapJSONStrings(b.Input.view(), Redacting(r)));
      } else if (b.Type == "malformed_tool_use") {
        b.Arguments = r.RedactText(b.Arguments);
      }
    }
  }
  return out;
}

RedactedRequest redactRequest(const piiredact::Config* settings, const StreamRequest& req) {
  const piiredact::Resolution res = piiredact::Resolve(settings);
  if (!res.On) return {};
  auto r = std::make_unique<piiredact::Redactor>(piiredact::New(res.Mode));
  StreamRequest out;
  out.Config = req.Config;
  out.Tools = req.Tools;
  out.ToolChoiceNone = req.ToolChoiceNone;
  out.SystemPrompt = r->RedactText(req.SystemPrompt);
  out.Messages.reserve(req.Messages.size());
  for (const Message& m : req.Messages) out.Messages.push_back(redactMessage(*r, res.Mode, m));
  RedactedRequest result;
  result.Request = std::move(out);
  if (res.Mode == piiredact::ModePseudonymize && r->Issued()) result.Redactor = std::move(r);
  return result;
}

std::optional<AssistantMessage> restoreMessage(const piiredact::Redactor& r, std::optional<AssistantMessage> m) {
  if (!m) return m;
  for (ContentBlock& b : m->Content) {
    if (b.Type == "text") {
      b.Text = r.RestoreText(b.Text);
    } else if (b.Type == "tool_use") {
      b.Input = base::RawJSON(piiredact::mapJSONStrings(b.Input.view(), Restoring(r)));
    } else if (b.Type == "malformed_tool_use") {
      b.Arguments = r.RestoreText(b.Arguments);
    }
  }
  return m;
}

void restoringCallback::Flush() {
  std::string held = restorer_.flush();
  if (!held.empty()) next_(TextDeltaEvent(std::move(held)));
}

void restoringCallback::operator()(const StreamEvent& e) {
  if (e.Kind == kEventTextDelta) {
    std::string text = restorer_.push(e.Text);
    if (text.empty()) return;
    StreamEvent out = e;
    out.Text = std::move(text);
    next_(out);
    return;
  }
  Flush();
  if (e.Kind == kEventMessageComplete) {
    StreamEvent out = e;
    out.Message = restoreMessage(redactor_, e.Message);
    next_(out);
    return;
  }
  next_(e);
}

base::Result<AssistantMessage> streamRedacted(const StreamRequest& req, const StreamEventFunc& on_event,
                                              const WireCall& call) {
  RedactedRequest redacted = redactRequest(req.Config.PII.get(), req);
  const StreamRequest& sent = redacted.Request ? *redacted.Request : req;
  if (!redacted.Redactor) return call(sent, on_event);
  restoringCallback filter(*redacted.Redactor, on_event);
  base::Result<AssistantMessage> reply = call(sent, [&](const StreamEvent& e) { filter(e); });
  filter.Flush();
  if (!reply) return reply;
  return *restoreMessage(*redacted.Redactor, std::move(*reply));
}

}  // namespace molvek::provider
