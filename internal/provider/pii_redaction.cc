#include "internal/provider/pii_redaction.h"

#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/secret_mask.h"

#include <boost/json.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace molvek::provider {
namespace {

// How a text of a message is redacted.
enum class redaction { kText, kReply, kReplyJSON, kSecrets };

// Where a text came from: the owner's, a tool call's (its result or its input, by the call's id),
// or the model's own.
constexpr std::string_view kOwner = "*";

// Each text of m that redaction reads, in one order, with how it is redacted and where it came
// from: f(how, field, source), the field a std::string, or a RawJSON for kReplyJSON. M is a
// Message, const or not.
template <class M, class F>
void ForEachRedacted(M& m, F&& f) {
  if (m.Role == kRoleUser) {
    if (!m.UserContent.IsBlocks) {
      f(redaction::kText, m.UserContent.Text, kOwner);
      return;
    }
    for (auto& b : m.UserContent.Blocks) {
      if (b.Type == "text") {
        f(redaction::kText, b.Text, kOwner);
      } else if (b.Type == "tool_result") {
        const std::string_view id = b.ToolUseID;
        if (!b.Content.IsBlocks) {
          f(redaction::kText, b.Content.Text, id);
        } else {
          for (auto& inner : b.Content.Blocks) {
            if (inner.Type == "text") f(redaction::kText, inner.Text, id);
          }
        }
      }
    }
  } else if (m.Role == kRoleAssistant) {
    for (auto& b : m.AssistantContent) {
      if (b.Type == "text") {
        f(redaction::kReply, b.Text, std::string_view());
      } else if (b.Type == "tool_use") {
        f(redaction::kReplyJSON, b.Input, std::string_view(b.ID));
      } else if (b.Type == "malformed_tool_use") {
        f(redaction::kReply, b.Arguments, std::string_view());
      } else if (b.Type == "thinking") {
        f(redaction::kSecrets, b.Thinking, std::string_view());
      }
    }
  }
}

// A name as a call gives it, resolved against the folder the call works in: the file it really
// names. Kept as written when the folder is not known, or it starts at the home.
std::string Resolved(std::string_view name, std::string_view folder) {
  if (name.starts_with('/')) return base::Clean(name);
  if (folder.empty() || name.starts_with('~')) return std::string(name.starts_with("./") ? name.substr(2) : name);
  return base::Clean(base::Join(folder, name));
}

// The files a tool call names, where a secret it read goes back: its path members, and the
// words of its command that name a file, each resolved against the call's folder (a "cd" of the
// command moves it for the words after it).
void AddPlaces(const boost::json::value& v, std::string_view key, std::string& folder, std::vector<std::string>& out) {
  static constexpr std::string_view kPathKeys[] = {"path",     "file_path", "filePath", "notebook_path", "file",
                                                   "filename", "paths",     "files",    "target",        "destination"};
  static constexpr std::string_view kCommandKeys[] = {"command", "cmd", "script", "args", "argv"};
  auto has = [&](const auto& keys) { return std::find(std::begin(keys), std::end(keys), key) != std::end(keys); };
  if (const auto* o = v.if_object()) {
    for (const auto& [k, child] : *o) AddPlaces(child, k, folder, out);
  } else if (const auto* a = v.if_array()) {
    for (const auto& child : *a) AddPlaces(child, key, folder, out);
  } else if (const auto* str = v.if_string()) {
    const std::string_view text = *str;
    if (has(kPathKeys)) {
      out.push_back(Resolved(text, folder));
    } else if (has(kCommandKeys)) {
      std::size_t at = 0;
      bool after_cd = false;
      while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(" \t\n;|&<>()'\"`=", at), text.size());
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) continue;
        if (std::exchange(after_cd, word == "cd")) {
          if (!folder.empty() && !word.starts_with('~') && !word.starts_with('$')) folder = Resolved(word, folder);
          continue;
        }
        const bool names_file = word.find_first_not_of("./~") != std::string_view::npos &&
                                word.find_first_of("./") != std::string_view::npos && !word.starts_with("-");
        if (names_file) out.push_back(Resolved(word, folder));
      }
    }
  }
}

// The places a call names; run_folder: the run's, which the call's own folder member
// (kFolderKeys) is resolved against when given.
std::vector<std::string> PlacesOf(std::string_view input, std::string_view run_folder) {
  std::vector<std::string> out;
  auto v = base::ParseJSON(input);
  if (!v) return out;
  std::string folder(run_folder);
  if (const auto* o = v->if_object()) {
    static constexpr std::string_view kFolderKeys[] = {"cwd", "workdir", "working_directory"};
    for (std::string_view key : kFolderKeys) {
      const boost::json::value* dir = o->if_contains(key);
      if (dir != nullptr && dir->is_string() && !dir->as_string().empty()) {
        const std::string_view named = dir->as_string();
        // A folder given relative to an unknown one is no folder a name can be resolved in.
        folder = named.starts_with('/') || !folder.empty() ? Resolved(named, folder) : std::string();
        break;
      }
    }
  }
  AddPlaces(*v, "", folder, out);
  return out;
}

// The places each tool call of the request names, by its id.
// Keyed by the calls' ids as the messages hold them, which outlive it: an id can be megabytes.
using placesByCall = std::unordered_map<std::string_view, std::vector<std::string>>;

placesByCall CallPlaces(std::span<const Message> messages, std::string_view folder) {
  placesByCall out;
  for (const Message& m : messages) {
    if (m.Role != kRoleAssistant) continue;
    for (const ContentBlock& b : m.AssistantContent) {
      if (b.Type == "tool_use") out.emplace(b.ID, PlacesOf(b.Input.view(), folder));
    }
  }
  return out;
}

// Tells the redactor where the next text came from.
void SetOrigin(piiredact::Redactor& r, const placesByCall& calls, std::string_view source) {
  if (source == kOwner) return r.From({}, true);
  const auto it = source.empty() ? calls.end() : calls.find(source);
  r.From(it == calls.end() ? std::vector<std::string>() : it->second);
}

// One text redacted as how says. The reply was restored when it came: its secrets go out again
// only as placeholders, and its personal data as the settings say.
// The text redacted, or nothing when it stays as it is.
std::optional<std::string> RedactedText(piiredact::Redactor& r, piiredact::Mode mode, redaction how,
                                        std::string_view text) {
  const bool personal = r.personal() && mode == piiredact::ModePseudonymize;
  switch (how) {
    case redaction::kText:
      return r.RedactTextIfChanged(text);
    case redaction::kReply:
    case redaction::kReplyJSON:
      return personal ? r.RedactTextIfChanged(text) : r.RedactSecretsIfChanged(text);
    case redaction::kSecrets:
      break;
  }
  return r.RedactSecretsIfChanged(text);
}

std::optional<std::string> RedactedField(piiredact::Redactor& r, piiredact::Mode mode, redaction how,
                                         std::string_view field) {
  if (how != redaction::kReplyJSON) return RedactedText(r, mode, how, field);
  std::string out = piiredact::mapJSONStrings(
      field, [&](std::string_view s) { return RedactedText(r, mode, how, s).value_or(std::string(s)); });
  if (out == field) return std::nullopt;
  return out;
}

std::string_view ViewOf(const std::string& s) { return s; }
std::string_view ViewOf(const base::RawJSON& j) { return j.view(); }
void Assign(std::string& field, std::string text) { field = std::move(text); }
void Assign(base::RawJSON& field, std::string text) { field = base::RawJSON(std::move(text)); }

// m redacted, made only when a text of it changes: a message that redaction leaves as it is
// (most of them) is sent as the caller holds it, not copied, since a conversation's one call id
// or result can be tens of megabytes.
std::optional<Message> RedactedIfChanged(piiredact::Redactor& r, piiredact::Mode mode, const Message& m,
                                        const placesByCall& calls) {
  std::vector<std::optional<std::string>> changed;
  bool any = false;
  ForEachRedacted(m, [&](redaction how, const auto& field, std::string_view source) {
    SetOrigin(r, calls, source);
    std::optional<std::string> text = RedactedField(r, mode, how, ViewOf(field));
    const bool same = !text || *text == ViewOf(field);
    changed.push_back(same ? std::nullopt : std::move(text));
    any = any || !same;
  });
  if (!any) return std::nullopt;
  Message out = m;
  std::size_t i = 0;
  ForEachRedacted(out, [&](redaction, auto& field, std::string_view) {
    if (changed[i]) Assign(field, std::move(*changed[i]));
    ++i;
  });
  return out;
}

}  // namespace

Message redactMessage(piiredact::Redactor& r, piiredact::Mode mode, const Message& m) {
  std::optional<Message> out = RedactedIfChanged(r, mode, m, CallPlaces(std::span(&m, 1), r.Folder()));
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
  r->InFolder(req.Config.WorkingDir);
  const placesByCall calls = CallPlaces(req.Messages, req.Config.WorkingDir);
  r->Learning(true);
  r->From({}, true);
  (void)r->RedactText(req.SystemPrompt);
  for (const Message& m : req.Messages) {
    ForEachRedacted(m, [&](redaction how, const auto& field, std::string_view source) {
      SetOrigin(*r, calls, source);
      (void)RedactedField(*r, mode, how, ViewOf(field));
    });
  }
  r->Learning(false);
  r->From({}, true);
  std::string system = r->RedactText(req.SystemPrompt);
  std::vector<std::optional<Message>> redacted;
  redacted.reserve(req.Messages.size());
  bool any = system != req.SystemPrompt;
  for (const Message& m : req.Messages) {
    redacted.push_back(RedactedIfChanged(*r, mode, m, calls));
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

bool SendsOut(std::string_view tool) {
  return tool == "web_search" || tool == "web_fetch" || tool == "enterprise_knowledge_search" ||
         tool == "enterprise_knowledge_read_document";
}

std::optional<AssistantMessage> restoreMessage(const piiredact::Redactor& r, std::optional<AssistantMessage> m) {
  if (!m) return m;
  for (ContentBlock& b : m->Content) {
    if (b.Type == "text") {
      b.Text = r.RestoreText(b.Text);
    } else if (b.Type == "tool_use") {
      // As the streamed input is: the JSON as written, keys too.
      b.Input = base::RawJSON(r.RestoreToolInput(b.Input.view(), PlacesOf(b.Input.view(), r.Folder()), SendsOut(b.Name)));
    } else if (b.Type == "malformed_tool_use") {
      b.Arguments = r.RestoreText(b.Arguments);
    } else if (b.Type == "thinking") {
      b.Thinking = r.RestoreText(b.Thinking, piiredact::Restoring::kSecrets);
    }
  }
  return m;
}

heldToolInput::heldToolInput(const piiredact::Redactor& r, bool outward) : r_(&r), tokens_(r.Tokens()), outward_(outward) {}

std::string heldToolInput::push(std::string_view delta) {
  whole_ += delta;
  pending_ += delta;
  if (holding_) return {};
  if (const std::size_t at = r_->FirstPlaceholder(pending_); at != std::string::npos) {
    holding_ = true;
    std::string out = pending_.substr(0, at);
    pending_.erase(0, at);
    return out;
  }
  // A tail from the last "[" that may still grow into a placeholder waits.
  std::size_t keep = pending_.rfind('[');
  if (keep != std::string::npos) {
    const std::string_view tail = std::string_view(pending_).substr(keep);
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), tail);
    if (it == tokens_.end() || !std::string_view(*it).starts_with(tail)) keep = std::string::npos;
  }
  if (keep == std::string::npos) return std::exchange(pending_, {});
  std::string out = pending_.substr(0, keep);
  pending_.erase(0, keep);
  return out;
}

std::string heldToolInput::flush() {
  std::string out = holding_ ? r_->RestoreToolInput(pending_, PlacesOf(whole_, r_->Folder()), outward_) : std::move(pending_);
  pending_.clear();
  whole_.clear();
  holding_ = false;
  return out;
}

void restoringCallback::FlushOthers(std::string_view kind, const std::string& tool_id) {
  if (kind != kEventTextDelta) {
    if (std::string held = restorer_.flush(); !held.empty()) next_(TextDeltaEvent(std::move(held)));
  }
  if (kind != kEventThinkingDelta) {
    if (std::string held = thinking_.flush(); !held.empty()) next_(ThinkingDeltaEvent(std::move(held)));
  }
  for (auto& [call, input] : inputs_) {
    if (kind == kEventToolInputDelta && calls_[call].id == tool_id) continue;
    if (std::string held = input.flush(); !held.empty()) {
      StreamEvent out = ToolInputDeltaEvent("", std::move(held));
      SendOfCall(out, call);
    }
  }
}

std::size_t restoringCallback::CallOf(const std::string& id) {
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i].id == id) return i;
  }
  calls_.push_back({.id = id});
  return calls_.size() - 1;
}

void restoringCallback::SendOfCall(StreamEvent& out, std::size_t call) {
  out.ToolID.swap(calls_[call].id);
  base::ScopeExit give_back([&] { out.ToolID.swap(calls_[call].id); });
  next_(out);
}

void restoringCallback::Flush() { FlushOthers("", ""); }

void restoringCallback::operator()(const StreamEvent& e) {
  FlushOthers(e.Kind, e.ToolID);
  auto pass = [&](std::string StreamEvent::*member, auto& restorer) {
    std::string text = restorer.push(e.*member);
    if (text.empty()) return;
    StreamEvent out = e;
    out.*member = std::move(text);
    next_(out);
  };
  if (e.Kind == kEventTextDelta) return pass(&StreamEvent::Text, restorer_);
  if (e.Kind == kEventThinkingDelta) return pass(&StreamEvent::Thinking, thinking_);
  // The events made here copy the one given but for its id and reply, which may be megabytes.
  auto without_id_and_reply = [&] {
    return StreamEvent{
        .Kind = e.Kind, .Text = e.Text, .Thinking = e.Thinking, .ToolName = e.ToolName, .PartialJSON = e.PartialJSON};
  };
  if (e.Kind == kEventToolInputDelta) {
    const std::size_t call = CallOf(e.ToolID);
    auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& p) { return p.first == call; });
    if (it == inputs_.end()) {
      const streamedCall& c = calls_[call];
      inputs_.emplace_back(call, heldToolInput(redactor_, c.named && SendsOut(c.tool)));
      it = std::prev(inputs_.end());
    }
    std::string text = it->second.push(e.PartialJSON);
    if (text.empty()) return;
    StreamEvent out = without_id_and_reply();
    out.PartialJSON = std::move(text);
    out.Message = e.Message;
    SendOfCall(out, call);
    return;
  }
  if (e.Kind == kEventToolUseStart) {
    streamedCall& c = calls_[CallOf(e.ToolID)];
    if (!c.named) c.tool = e.ToolName;
    c.named = true;
  }
  if (e.Kind == kEventMessageComplete) {
    StreamEvent out = without_id_and_reply();
    out.ToolID = e.ToolID;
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
