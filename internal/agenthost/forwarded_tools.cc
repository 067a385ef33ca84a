#include "internal/agenthost/forwarded_tools.h"

#include <boost/json.hpp>

#include <utility>

#include "internal/agenthost/services.h"
#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/registry/manager.h"

namespace molvek::agenthost {

namespace {

constexpr std::string_view kChannelSendSchema =
    R"({"type":"object","properties":{"channel":{"type":"string"},"text":{"type":"string"},)"
    R"("conversation_ref":{"type":"string"},"idempotency_key":{"type":"string"}},"required":["channel","text"]})";

constexpr std::string_view kEmitSkillSchema =
    R"({"type":"object","properties":{"mode":{"type":"string"},"name":{"type":"string","minLength":2,)"
    R"("maxLength":48,"pattern":"^[a-z](?:[a-z0-9]|-[a-z0-9])+$","description":"Strict kebab-case ASCII )"
    R"(identifier (lowercase letters, digits, single hyphens), e.g. calligraphy-coach. No Chinese/non-ASCII )"
    R"(characters."},"description":{"type":"string"},"body":{"type":"string"},"references":{"type":"object"}},)"
    R"("required":["mode","name","body"]})";

tools::ToolSpec writeSpec(std::string name, std::string description, std::string_view schema) {
  return {.Name = std::move(name),
          .Description = std::move(description),
          .InputSchema = base::RawJSON(std::string(schema)),
          .Write = true,
          .SideEffect = std::string(tools::kSideEffectWrite)};
}

std::optional<boost::json::object> inputObject(const tools::ToolCall& call) {
  base::Result<boost::json::value> v = base::ParseJSON(call.Input.view());
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

std::string stringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string compactJSON(const boost::json::object& o) {
  return base::MarshalJSONValue(o, {.escape_html = true, .sort_keys = true}).value_or("{}");
}

// The answer's text when it has one, else its compact JSON.
std::string answerText(const boost::json::object& answer) {
  if (std::string text = stringMember(answer, "text"); !text.empty()) return text;
  return compactJSON(answer);
}

class ChannelSendMessageTool final : public tools::Tool {
 public:
  ChannelSendMessageTool(std::shared_ptr<Services> s, std::string request_id, std::string session_id)
      : services_(std::move(s)), request_id_(std::move(request_id)), session_id_(std::move(session_id)) {}

  tools::ToolSpec Spec() const override {
    return writeSpec("channel_send_message", "Send a text message to an authorized messaging channel conversation.",
                     kChannelSendSchema);
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    auto input = inputObject(call);
    if (!input) return tools::ErrorResult("invalid channel_send_message params");
    const std::string channel = stringMember(*input, "channel");
    if (base::TrimSpace(channel).empty() || base::TrimSpace(stringMember(*input, "text")).empty()) {
      return tools::ErrorResult("channel_send_message needs channel and text");
    }
    (*input)["session_id"] = session_id_;
    boost::json::object answer;
    std::string err;
    bool handled = false;
    if (services_ && services_->NativeChannelSend) {
      auto native = services_->NativeChannelSend(ctx, *input);
      if (!native) {
        handled = true;
        err = native.error().Message();
      } else if (native->second) {
        handled = true;
        answer = std::move(native->first);
      }
    }
    if (!handled) std::tie(answer, err) = ask(ctx, std::move(*input));
    if (!err.empty()) return tools::ErrorResult(base::Sprintf("channel_send_message failed: %s", err));
    if (std::string text = stringMember(answer, "text"); !text.empty()) return tools::TextResult(text);
    const std::string ref = stringMember(answer, "channel_ref");
    const std::string message_id = stringMember(answer, "message_id");
    if (ref.empty() && message_id.empty()) return tools::TextResult(compactJSON(answer));
    const boost::json::value* dup = answer.if_contains("duplicate");
    const bool duplicate = dup && dup->is_bool() && dup->as_bool();
    return tools::TextResult(base::Sprintf(
        "%s\n- channel: %s\n- conversation_ref: %s\n- message_id: %s",
        duplicate ? "Message was already sent; skipped the duplicate." : "Message sent.", channel, ref, message_id));
  }

 private:
  std::pair<boost::json::object, std::string> ask(const base::Context& ctx, boost::json::object payload) {
    if (!services_) return {{}, "channel_send_message broker unavailable"};
    return services_->askAndWait(ctx, services_->ChannelSend.get(),
                                 {.owner = request_id_,
                                  .event = "channel_send_message.send",
                                  .prefix = "channel-send-message-",
                                  .payload = std::move(payload),
                                  .unavailable = "channel_send_message broker unavailable",
                                  .cancelled = "channel_send_message cancelled"});
  }

  std::shared_ptr<Services> services_;
  std::string request_id_;
  std::string session_id_;
};

class EmitSkillTool final : public tools::Tool {
 public:
  EmitSkillTool(std::shared_ptr<Services> s, std::string request_id, std::string session_id)
      : services_(std::move(s)), request_id_(std::move(request_id)), session_id_(std::move(session_id)) {}

  tools::ToolSpec Spec() const override {
    return writeSpec("emit_skill", "Persist an Agent or Skill artifact through the host.", kEmitSkillSchema);
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    auto input = inputObject(call);
    if (!input) return tools::ErrorResult("invalid emit_skill params");
    const std::string mode = stringMember(*input, "mode");
    const std::string name = stringMember(*input, "name");
    const std::string body = stringMember(*input, "body");
    if (base::TrimSpace(mode).empty() || base::TrimSpace(name).empty() || base::TrimSpace(body).empty()) {
      return tools::ErrorResult("emit_skill needs mode, name and body");
    }
    if (!registry::ValidateEmitName(name)) {
      return tools::ErrorResult(
          base::Sprintf("emit_skill failed: Invalid skill name %q. %s", name, registry::kEmitNameRule));
    }
    auto member = [&](std::string_view key) {
      const boost::json::value* v = input->if_contains(key);
      return v ? *v : boost::json::value(nullptr);
    };
    boost::json::object payload{{"session_id", session_id_}, {"mode", mode},
                                {"name", name},              {"body", body},
                                {"description", member("description")}, {"references", member("references")}};
    if (!services_) return tools::ErrorResult("emit_skill failed: emit_skill write broker unavailable");
    auto [answer, err] = services_->askAndWait(ctx, services_->EmitSkillWrite.get(),
                                               {.owner = request_id_,
                                                .event = "emit_skill.write",
                                                .prefix = "emit-skill-write-",
                                                .payload = std::move(payload),
                                                .unavailable = "emit_skill write broker unavailable",
                                                .cancelled = "emit_skill write cancelled"});
    if (!err.empty()) return tools::ErrorResult(base::Sprintf("emit_skill failed: %s", err));
    return tools::TextResult(answerText(answer));
  }

 private:
  std::shared_ptr<Services> services_;
  std::string request_id_;
  std::string session_id_;
};

// A value of the input as text: strings as they are, booleans and numbers as written, null
// and absent as empty; then trimmed.
std::string textMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(base::TrimSpace(std::string_view(v->as_string())));
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_number()) return base::MarshalJSONValue(*v).value_or("");
  return std::string(base::TrimSpace(base::MarshalJSONValue(*v).value_or("")));
}

class CoreRegistryEmitSkillTool final : public tools::Tool {
 public:
  explicit CoreRegistryEmitSkillTool(CoreRegistryEmitSkillOptions o) : o_(std::move(o)) {}

  tools::ToolSpec Spec() const override {
    return writeSpec("emit_skill", "Persist an Agent or Skill artifact to the configured registry.", kEmitSkillSchema);
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (!o_.Registry) return tools::ErrorResult("emit_skill registry unavailable");
    auto store = o_.Registry->Store();
    if (!store || !*store) return tools::ErrorResult("emit_skill registry not configured");
    auto input = inputObject(call);
    if (!input) return tools::ErrorResult("invalid emit_skill params");

    std::string mode(base::TrimSpace(stringMember(*input, "mode")));
    if (mode.empty()) mode = "agent";
    if (o_.Facts.CreatorMode) {
      mode = *o_.Facts.CreatorMode;
    } else if (mode != "agent" && mode != "skill") {
      return tools::ErrorResult("`mode` must be either \"skill\" or \"agent\".");
    }
    registry::EmitRequest req{.SessionID = o_.SessionID,
                              .Mode = mode,
                              .Name = textMember(*input, "name"),
                              .Description = textMember(*input, "description"),
                              .Body = textMember(*input, "body")};
    if (req.Name.empty() || req.Body.empty()) return tools::ErrorResult("emit_skill needs mode, name and body");
    if (const boost::json::value* refs = input->if_contains("references"); refs && refs->is_object()) {
      for (const auto& [key, value] : refs->as_object()) {
        if (value.is_string()) req.References[std::string(key)] = std::string(value.as_string());
      }
    }

    auto out = registry::Emit(ctx, **store, req);
    if (!out) {
      if (const registry::EmitError* e = registry::AsEmitError(out.error())) {
        return tools::ErrorResult(base::Sprintf("emit_skill failed: %s", registry::FormatEmitError(*e)));
      }
      return tools::ErrorResult(base::Sprintf("emit_skill failed: %v", out.error()));
    }
    boost::json::object written{{"session_id", o_.SessionID},
                                {"mode", out->Mode},
                                {"name", out->Name},
                                {"dir", out->Dir.String()},
                                {"overwritten", out->Overwritten},
                                {"agent_id", out->AgentID ? boost::json::value(*out->AgentID) : nullptr}};
    if (o_.Emit) o_.Emit("emit_skill.written", base::RawJSON(compactJSON(written)));
    written["kind"] = out->Mode;
    o_.Registry->NotifyChanged(base::RawJSON(compactJSON(written)));
    return tools::TextResult(registry::FormatSuccess(*out, o_.Facts.Language));
  }

 private:
  CoreRegistryEmitSkillOptions o_;
};

}  // namespace

tools::ToolPtr NewChannelSendMessageTool(std::shared_ptr<Services> services, std::string request_id,
                                         std::string session_id) {
  return std::make_shared<ChannelSendMessageTool>(std::move(services), std::move(request_id), std::move(session_id));
}

tools::ToolPtr NewEmitSkillTool(std::shared_ptr<Services> services, std::string request_id, std::string session_id) {
  return std::make_shared<EmitSkillTool>(std::move(services), std::move(request_id), std::move(session_id));
}

tools::ToolPtr NewCoreRegistryEmitSkillTool(CoreRegistryEmitSkillOptions options) {
  return std::make_shared<CoreRegistryEmitSkillTool>(std::move(options));
}

}  // namespace molvek::agenthost
