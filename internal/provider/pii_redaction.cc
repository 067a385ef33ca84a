#include "internal/provider/pii_redaction.h"

#include "internal/base/secret_mask.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace molvek::provider {
namespace {

std::function<std::string(std::string_view)> Restorer(const piiredact::Redactor& r) {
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
  } else if (m.Role == kRoleAssistant) {
    // The reply was restored when it came: its secrets go out again only as placeholders, and
    // its personal data as the settings say.
    const bool personal = r.personal() && mode == piiredact::ModePseudonymize;
    auto redact = [&r, personal](std::string_view s) { return personal ? r.RedactText(s) : r.RedactSecrets(s); };
    for (ContentBlock& b : out.AssistantContent) {
      if (b.Type == "text") {
        b.Text = redact(b.Text);
      } else if (b.Type == "tool_use") {
        b.Input = base::RawJSON(piiredact::mapJSONStrings(b.Input.view(), redact));
      } else if (b.Type == "malformed_tool_use") {
        b.Arguments = redact(b.Arguments);
      } else if (b.Type == "thinking") {
        b.Thinking = r.RedactSecrets(b.Thinking);
      }
    }
  }
  return out;
}

RedactedRequest redactRequest(const piiredact::Config* settings, const StreamRequest& req) {
  const piiredact::Resolution res = piiredact::Resolve(settings);
  const piiredact::Mode mode = res.On ? res.Mode : piiredact::ModePlaceholder;
  auto r = std::make_unique<piiredact::Redactor>(mode, res.On);
  // The credential the call carries is no text of the model's, wherever a text quotes it.
  for (std::string_view credential : {std::string_view(req.Config.APIKey), std::string_view(req.Config.Authorization)}) {
    r->Know(credential, "held_secret");
    if (const std::size_t blank = credential.find(' '); blank != std::string_view::npos) {
      r->Know(credential.substr(blank + 1), "held_secret");  // "Bearer <token>"
    }
  }
  for (const auto& [name, value] : req.Config.Headers) {
    if (base::SecretLikeName(name)) r->Know(value, "held_secret");
  }
  // A first pass learns the secrets every text holds by form, so that each is redacted wherever
  // it stands, also alone.
  r->Learning(true);
  (void)r->RedactText(req.SystemPrompt);
  for (const Message& m : req.Messages) (void)redactMessage(*r, mode, m);
  r->Learning(false);
  StreamRequest out;
  out.Config = req.Config;
  out.Tools = req.Tools;
  out.ToolChoiceNone = req.ToolChoiceNone;
  out.SystemPrompt = r->RedactText(req.SystemPrompt);
  out.Messages.reserve(req.Messages.size());
  for (const Message& m : req.Messages) out.Messages.push_back(redactMessage(*r, mode, m));
  RedactedRequest result;
  result.Request = std::move(out);
  if (r->Issued()) result.Redactor = std::move(r);
  return result;
}

std::optional<AssistantMessage> restoreMessage(const piiredact::Redactor& r, std::optional<AssistantMessage> m) {
  if (!m) return m;
  for (ContentBlock& b : m->Content) {
    if (b.Type == "text") {
      b.Text = r.RestoreText(b.Text);
    } else if (b.Type == "tool_use") {
      b.Input = base::RawJSON(piiredact::mapJSONStrings(b.Input.view(), Restorer(r)));
    } else if (b.Type == "malformed_tool_use") {
      b.Arguments = r.RestoreText(b.Arguments);
    } else if (b.Type == "thinking") {
      b.Thinking = r.RestoreText(b.Thinking, piiredact::Restoring::kSecrets);
    }
  }
  return m;
}

void restoringCallback::FlushOthers(std::string_view kind, const std::string& tool_id) {
  if (kind != kEventTextDelta) {
    if (std::string held = restorer_.flush(); !held.empty()) next_(TextDeltaEvent(std::move(held)));
  }
  if (kind != kEventThinkingDelta) {
    if (std::string held = thinking_.flush(); !held.empty()) next_(ThinkingDeltaEvent(std::move(held)));
  }
  for (auto& [id, input] : inputs_) {
    if (kind == kEventToolInputDelta && id == tool_id) continue;
    if (std::string held = input.flush(); !held.empty()) next_(ToolInputDeltaEvent(id, std::move(held)));
  }
}

void restoringCallback::Flush() { FlushOthers("", ""); }

void restoringCallback::operator()(const StreamEvent& e) {
  FlushOthers(e.Kind, e.ToolID);
  auto pass = [&](std::string StreamEvent::*member, piiredact::textRestorer& restorer) {
    std::string text = restorer.push(e.*member);
    if (text.empty()) return;
    StreamEvent out = e;
    out.*member = std::move(text);
    next_(out);
  };
  if (e.Kind == kEventTextDelta) return pass(&StreamEvent::Text, restorer_);
  if (e.Kind == kEventThinkingDelta) return pass(&StreamEvent::Thinking, thinking_);
  if (e.Kind == kEventToolInputDelta) {
    auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& p) { return p.first == e.ToolID; });
    if (it == inputs_.end()) {
      inputs_.emplace_back(e.ToolID, piiredact::newTextRestorer(redactor_, piiredact::Restoring::kSecretsInJSON));
      it = std::prev(inputs_.end());
    }
    return pass(&StreamEvent::PartialJSON, it->second);
  }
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
