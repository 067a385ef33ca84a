/*
 * Turns context operations into host tool calls and maps the replies to values or error codes. The
 * store calls share contextHostRequest, which parses the reply, and then check its shape
 * themselves. The knowledge and memory-switch calls go out under the request's id instead, read
 * the reply as plain text and report source_unavailable when the call breaks down. Callers pass a
 * pointer that may be null, and that is tested before the call is made.
 */
#include "internal/memory/context/context_host.h"

namespace molvek::memory {

namespace {

base::Error code(const char* c) { return base::Error(c); }

// An absent scope is sent as JSON null, so the member is present either way and differs from an
// empty scope.
jsValue scopeJS(const std::optional<std::string>& scope) { return scope ? jsValue(*scope) : jsValue(); }

// Takes a reference, so the null check has to be done by whoever calls it.
session::HostCallResult call(const base::Context& ctx, HostCaller& caller, std::string_view owner,
                             std::string_view method, const jsValue& params) {
  return caller.CallHostTool(ctx, owner, method, base::RawJSON(jsText(params)));
}

}  // namespace

base::Result<jsValue> contextHostRequest(const base::Context& ctx, HostCaller* caller, std::string_view method,
                                         const jsObj& params) {
  if (caller == nullptr) return base::Unexpected(code("CONTEXT_HOST_UNAVAILABLE"));
  // A failed call arrives as a reply marked as an error; the call's own error adds nothing.
  const session::HostCallResult reply = call(ctx, *caller, "memory.store", method, params);
  if (reply.Failed) {
    // Trimming serves just this test; a text that is not blank goes on with its spaces intact.
    if (jsTrim(reply.Text).empty()) return base::Unexpected(code("CONTEXT_HOST_UNAVAILABLE"));
    return base::Unexpected(base::Error(reply.Text));
  }
  auto v = jsParse(reply.Text);
  if (!v) return base::Unexpected(code("CONTEXT_HOST_INVALID_RESPONSE"));
  return std::move(*v);
}

base::Result<std::optional<std::string>> hostReadContext(const base::Context& ctx, HostCaller* caller,
                                                         std::string_view key, const std::optional<std::string>& scope) {
  jsObj params;
  params.append("key", key);
  params.append("scope_binding", scopeJS(scope));
  MOLVEK_ASSIGN_OR_RETURN(const jsValue reply, contextHostRequest(ctx, caller, "memory.store.context_read", params));
  // A reply that is valid JSON but no object counts as not found, whereas a text member of the
  // wrong type is an error.
  if (!reply.isObject()) return std::optional<std::string>();
  const jsValue* text = reply.asObject().get("text");
  if (text == nullptr || text->isNull()) return std::optional<std::string>();
  if (!text->isString()) return base::Unexpected(code("CONTEXT_HOST_INVALID_RESPONSE"));
  return std::optional<std::string>(text->asString());
}

base::Status hostWriteContext(const base::Context& ctx, HostCaller* caller, std::string_view key, std::string_view text,
                              const std::optional<std::string>& scope) {
  jsObj params;
  params.append("key", key);
  params.append("text", text);
  params.append("scope_binding", scopeJS(scope));
  MOLVEK_ASSIGN_OR_RETURN(const jsValue reply, contextHostRequest(ctx, caller, "memory.store.context_write", params));
  const jsValue* ok = reply.isObject() ? reply.asObject().get("ok") : nullptr;
  // Needs a real JSON true: a missing ok, false or the number 1 all count as a failed write.
  if (ok == nullptr || !ok->isBool() || !ok->asBool()) return base::Unexpected(code("CONTEXT_HOST_INVALID_RESPONSE"));
  return {};
}

base::Result<std::string> hostKnowledgeFetch(const base::Context& ctx, HostCaller* caller, std::string_view requestID,
                                             const jsValue& request) {
  if (caller == nullptr) return base::Unexpected(code("source_unavailable"));
  const session::HostCallResult reply = call(ctx, *caller, requestID, "context.knowledge.fetch", request);
  // Err is tested before Failed, because a reply can carry both. The call's own error then gives
  // the general code, and a plain error reply passes on the host's text.
  if (reply.Err) return base::Unexpected(code("source_unavailable"));
  if (reply.Failed) return base::Unexpected(base::Error(reply.Text));
  return reply.Text;
}

base::Result<bool> hostMemoryEnabled(const base::Context& ctx, HostCaller* caller, std::string_view requestID,
                                     std::string_view contextScope) {
  if (caller == nullptr) return base::Unexpected(code("source_unavailable"));
  jsObj params;
  params.append("scope_binding", contextScope);
  const session::HostCallResult reply = call(ctx, *caller, requestID, "context.memory.enabled", params);
  if (reply.Err || reply.Failed) return base::Unexpected(code("source_unavailable"));
  // Compared exactly, so other texts such as "True" or " true" mean off and are not errors.
  return reply.Text == "true";
}

}  // namespace molvek::memory
