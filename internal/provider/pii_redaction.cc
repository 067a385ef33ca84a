#include "internal/provider/pii_redaction.h"

#include "internal/base/secret_mask.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molvek::provider {
namespace {

std::function<std::string(std::string_view)> Restorer(const piiredact::Redactor& r) {
  return [&r](std::string_view s) { return r.RestoreText(s); };
}

}  // namespace

namespace {

// How a text of a message is redacted.
enum class redaction { kText, kReply, kReplyJSON, kSecrets };

// Each text of m that redaction reads, in one order, with how it is redacted: f(how, field), the
// field a std::string, or a RawJSON for kReplyJSON. M is a Message, const or not.
template <class M, class F>
void ForEachRedacted(M& m, F&& f) {
  if (m.Role == kRoleUser) {
    if (!m.UserContent.IsBlocks) {
      f(redaction::kText, m.UserContent.Text);
      return;
    }
    for (auto& b : m.UserContent.Blocks) {
      if (b.Type == "text") {
        f(redaction::kText, b.Text);
      } else if (b.Type == "tool_result") {
        if (!b.Content.IsBlocks) {
          f(redaction::kText, b.Content.Text);
        } else {
          for (auto& inner : b.Content.Blocks) {
            if (inner.Type == "text") f(redaction::kText, inner.Text);
          }
        }
      }
    }
  } else if (m.Role == kRoleAssistant) {
    for (auto& b : m.AssistantContent) {
      if (b.Type == "text") {
        f(redaction::kReply, b.Text);
      } else if (b.Type == "tool_use") {
        f(redaction::kReplyJSON, b.Input);
      } else if (b.Type == "malformed_tool_use") {
        f(redaction::kReply, b.Arguments);
      } else if (b.Type == "thinking") {
        f(redaction::kSecrets, b.Thinking);
      }
    }
  }
}

// One text redacted as how says. The reply was restored when it came: its secrets go out again
// only as placeholders, and its personal data as the settings say.
std::string RedactedText(piiredact::Redactor& r, piiredact::Mode mode, redaction how, std::string_view text) {
  const bool personal = r.personal() && mode == piiredact::ModePseudonymize;
  switch (how) {
    case redaction::kText:
      return r.RedactText(text);
    case redaction::kReply:
    case redaction::kReplyJSON:
      return personal ? r.RedactText(text) : r.RedactSecrets(text);
    case redaction::kSecrets:
      break;
  }
  return r.RedactSecrets(text);
}

std::string RedactedField(piiredact::Redactor& r, piiredact::Mode mode, redaction how, std::string_view field) {
  if (how != redaction::kReplyJSON) return RedactedText(r, mode, how, field);
  return piiredact::mapJSONStrings(field, [&](std::string_view s) { return RedactedText(r, mode, how, s); });
}

std::string_view ViewOf(const std::string& s) { return s; }
std::string_view ViewOf(const base::RawJSON& j) { return j.view(); }
void Assign(std::string& field, std::string text) { field = std::move(text); }
void Assign(base::RawJSON& field, std::string text) { field = base::RawJSON(std::move(text)); }

// m redacted, made only when a text of it changes: a message that redaction leaves as it is
// (most of them) is sent as the caller holds it, not copied, since a conversation's one call id
// or result can be tens of megabytes.
std::optional<Message> RedactedIfChanged(piiredact::Redactor& r, piiredact::Mode mode, const Message& m) {
  std::vector<std::optional<std::string>> changed;
  bool any = false;
  ForEachRedacted(m, [&](redaction how, const auto& field) {
    std::string text = RedactedField(r, mode, how, ViewOf(field));
    const bool same = text == ViewOf(field);
    changed.push_back(same ? std::nullopt : std::optional<std::string>(std::move(text)));
    any = any || !same;
  });
  if (!any) return std::nullopt;
  Message out = m;
  std::size_t i = 0;
  ForEachRedacted(out, [&](redaction, auto& field) {
    if (changed[i]) Assign(field, std::move(*changed[i]));
    ++i;
  });
  return out;
}

}  // namespace

Message redactMessage(piiredact::Redactor& r, piiredact::Mode mode, const Message& m) {
  std::optional<Message> out = RedactedIfChanged(r, mode, m);
  return out ? std::move(*out) : m;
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
  for (const Message& m : req.Messages) {
    ForEachRedacted(m, [&](redaction how, const auto& field) { (void)RedactedField(*r, mode, how, ViewOf(field)); });
  }
  r->Learning(false);
  std::string system = r->RedactText(req.SystemPrompt);
  std::vector<std::optional<Message>> redacted;
  redacted.reserve(req.Messages.size());
  bool any = system != req.SystemPrompt;
  for (const Message& m : req.Messages) {
    redacted.push_back(RedactedIfChanged(*r, mode, m));
    any = any || redacted.back().has_value();
  }
  RedactedRequest result;
  // What redaction leaves whole is sent as it is, with no copy of the conversation beside it.
  if (any) {
    StreamRequest out;
    out.Config = req.Config;
    out.Tools = req.Tools;
    out.ToolChoiceNone = req.ToolChoiceNone;
    out.SystemPrompt = std::move(system);
    out.Messages.reserve(req.Messages.size());
    for (std::size_t i = 0; i < req.Messages.size(); ++i) {
      out.Messages.push_back(redacted[i] ? std::move(*redacted[i]) : req.Messages[i]);
    }
    result.Request = std::move(out);
  }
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
