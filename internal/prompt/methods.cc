/*
 * Answers the prompt render requests: Handle picks a handler by exact method name, the handler
 * decodes the params, renders, and wraps the outcome in a response carrying the request's id. Two
 * methods return an object with one system_prompt string, while the desktop slot method returns
 * the rendered value itself as the result. Decoding errors come back as invalid params with the
 * decoder's message, and no state is kept between calls.
 */
#include "internal/prompt/methods.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/legacycodec/write.h"
#include "internal/prompt/desktop_slot.h"
#include "internal/prompt/preset.h"
#include "internal/prompt/system_prompt.h"

namespace molvek::prompt {
namespace {

protocol::Response invalid(const std::optional<std::string>& id, std::string message) {
  return protocol::ErrorResponse(id, protocol::ErrInvalidParams, std::move(message));
}

protocol::Response handleRender(const protocol::Request& req) {
  if (missingParams(req.Params.view())) return invalid(req.ID, "missing params");
  base::Result<PromptRenderParams> p = DecodePromptRenderParams(req.Params.view());
  if (!p) return invalid(req.ID, "invalid prompt.render params: " + p.error().Message());
  return stringResult(req.ID, "system_prompt", RenderSystemPrompt(*p));
}

protocol::Response handleRenderPreset(const protocol::Request& req) {
  if (missingParams(req.Params.view())) return invalid(req.ID, "missing params");
  base::Result<AgentRunPrompt> p = DecodeAgentRunPrompt(req.Params.view());
  if (!p) return invalid(req.ID, "invalid prompt.render-preset params: " + p.error().Message());
  return stringResult(req.ID, "system_prompt", RenderPreset(*p));
}

// Passes absent or blank params on as the JSON text null, so the renderer always receives a JSON
// value or the caller's own bytes.
protocol::Response handleRenderDesktopSlot(const protocol::Request& req) {
  // No "missing params" here: the slot decoder's own text for null is the answer.
  const std::string_view raw = missingParams(req.Params.view()) ? std::string_view("null") : req.Params.view();
  base::Result<legacycodec::Any> rendered = renderDesktopSlotJSON(raw);
  if (!rendered) return invalid(req.ID, "invalid desktop slot: " + rendered.error().Message());
  std::string text;
  legacycodec::WriteValue(text, *rendered, "", "");
  protocol::Response resp;
  resp.ID = req.ID;
  resp.Result = base::RawJSON(std::move(text));
  return resp;
}

}  // namespace

// Treats empty, blank and null params alike: " null " counts as missing, but "{}" does not and
// goes on to the decoder.
bool missingParams(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

// Only the text is escaped; key is copied as it stands, so it must need no JSON escaping.
protocol::Response stringResult(const std::optional<std::string>& id, std::string_view key, std::string_view text) {
  std::string out = "{\"";
  out += key;
  out += "\":";
  legacycodec::WriteString(out, text);
  out += "}";
  protocol::Response resp;
  resp.ID = id;
  resp.Result = base::RawJSON(std::move(out));
  return resp;
}

protocol::Response Handle(const base::Context&, const protocol::Request& req) {
  if (req.Method == "prompt.render") return handleRender(req);
  if (req.Method == "prompt.render-preset") return handleRenderPreset(req);
  if (req.Method == "prompt.render-desktop-slot") return handleRenderDesktopSlot(req);
  return protocol::ErrorResponse(req.ID, protocol::ErrUnknownMethod,
                                 base::Sprintf("unknown prompt method: %s", req.Method));
}

}  // namespace molvek::prompt
