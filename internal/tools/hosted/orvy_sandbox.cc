/*
 * Turns a sandbox tool call into an HTTP execute request and returns the service's JSON answer, or
 * in its place a failure document of the same shape or a short plain message. The tool objects
 * hold only a definition and a shared OrvySandbox, whose execute checks the call, obtains the
 * sandbox id, posts the request and judges the answer. The id or its refusal is kept under a mutex
 * and shared by all calls. Failure documents go through the same classifier as real answers, so
 * orvyFailureLiteral, orvyDecodeResult and orvyClassify must change together.
 */
#include "internal/tools/hosted/orvy_sandbox.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include "internal/base/http_client.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/tools/hosted/hosted_tools.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools {
namespace {

// The model calls a tool by name, while the service receives operation. The views do not own their
// text, so rows must be built from literals or other storage that outlives them.
struct orvyToolDef {
  std::string_view name;
  std::string_view operation;
  std::string_view description;
  std::string_view schema;
};

// These rows have static storage, which matters because each orvySandboxTool keeps a reference to
// its row instead of a copy.
constexpr orvyToolDef kOrvyTools[] = {
    {"sandbox_shell", "shell",
     "在本 Run 的临时隔离环境执行 shell，可在用户目录安装软件并访问公网。上一 Run 的文件和安装不会保留；根据历史重新生成时说明是重新计算。结果未知时先检查，重做可能重复副作用。",
     R"({"additionalProperties":false,"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"})"},
    {"sandbox_read_file", "read_file", "读取本 Run 工作目录内的文本文件。路径为相对路径。",
     R"({"additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})"},
    {"sandbox_write_file", "write_file", "写入本 Run 工作目录内的文本文件。路径为相对路径。",
     R"({"additionalProperties":false,"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})"},
    {"sandbox_list_files", "list_files", "列举本 Run 工作目录的文件；使用 . 列举根目录。",
     R"({"additionalProperties":false,"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})"},
};

// A thin adapter with no state of its own. Shared ownership of the box keeps the provisioned id
// alive for as long as one tool of the set exists.
class orvySandboxTool final : public Tool {
 public:
  orvySandboxTool(const orvyToolDef& def, std::shared_ptr<OrvySandbox> box) : def_(def), box_(std::move(box)) {}

  ToolSpec Spec() const override {
    return {.Name = std::string(def_.name),
            .Description = std::string(def_.description),
            .InputSchema = base::RawJSON(std::string(def_.schema)),
            .Write = false,
            .SideEffect = std::string(kSideEffectUnknown)};
  }

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override {
    return box_->execute(ctx, def_.operation, call);
  }

 private:
  const orvyToolDef& def_;
  std::shared_ptr<OrvySandbox> box_;
};

ToolResult kindResult(std::string text, std::string_view kind) {
  ToolResult r = TextResult(std::move(text));
  r.Outcome.Kind = std::string(kind);
  return r;
}

ToolResult classified(std::string text) {
  // The kind has to be taken before the next line moves text away.
  const std::string kind = orvyClassify(text);
  return kindResult(std::move(text), kind);
}

// Numbers as the standard decoder reads them: doubles. False for a number beyond them. Walks
// without recursion: a deep document is no deeper a stack.
bool numbersAsDoubles(JSONValue& root) {
  // The stored pointers stay valid because the walk replaces only number leaves and never adds or
  // removes elements of a list or map.
  std::vector<JSONValue*> todo{&root};
  while (!todo.empty()) {
    JSONValue* v = todo.back();
    todo.pop_back();
    if (const JSONNumber* n = v->AsNumberText()) {
      // The number is parsed into d first, because the assignment below replaces the value that n
      // points into.
      std::optional<double> d = ParseNumberText(n->text);
      if (!d) return false;
      *v = JSONValue(*d);
    } else if (JSONList* l = v->AsList()) {
      for (JSONValue& e : *l) todo.push_back(&e);
    } else if (JSONMap* m = v->AsMap()) {
      for (auto& [k, e] : *m) todo.push_back(&e);
    }
  }
  return true;
}

// Gives nullopt both for text that is not JSON and for a number outside the range of a double,
// such as 1e999. After success every number is a double, which asDouble depends on.
std::optional<JSONValue> decodeStandard(std::string_view text) {
  auto v = DecodeJSONValue(text);
  if (!v || !numbersAsDoubles(*v)) return std::nullopt;
  return std::move(*v);
}

// Sorted keys make the bytes independent of the map's own order.
std::string standardJSON(const JSONValue& v) {
  return base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .sort_keys = true}).value_or("{}");
}

const JSONValue* member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Returns null for a missing member and for one of another type, so callers need a single check.
const double* asDouble(const JSONValue* v) { return v != nullptr ? std::get_if<double>(&v->storage()) : nullptr; }

// Accepts 3 and 3.0 alike and refuses 3.5, infinities and a null pointer.
bool integral(const double* d) { return d != nullptr && std::isfinite(*d) && std::trunc(*d) == *d; }

constexpr std::string_view kInterrupted = "host tool interrupted; effects unknown";

}  // namespace

OrvySandbox::OrvySandbox(OrvySandboxConfig cfg, ProvisionEventEmitter emit, DispatchLookupFunc lookup)
    : nowMS(hostedNowMS), cfg_(std::move(cfg)), emit_(std::move(emit)), lookup_(std::move(lookup)) {}

std::shared_ptr<OrvySandbox> NewOrvySandbox(OrvySandboxConfig cfg, ProvisionEventEmitter emit,
                                            DispatchLookupFunc lookup) {
  return std::make_shared<OrvySandbox>(std::move(cfg), std::move(emit), std::move(lookup));
}

// shared_from_this requires the sandbox to be owned by a shared_ptr already, as NewOrvySandbox
// arranges; on a plain object it throws.
std::vector<ToolPtr> OrvySandbox::Tools() {
  std::vector<ToolPtr> out;
  for (const orvyToolDef& def : kOrvyTools) out.push_back(std::make_shared<orvySandboxTool>(def, shared_from_this()));
  return out;
}

// Takes the id from the configuration, then from the memo, then from the host. The lock is held
// across the host request, so calls that arrive meanwhile wait and then read the memo instead of
// asking again.
std::pair<std::string, std::optional<orvyFailure>> OrvySandbox::sandboxID(const base::Context& ctx,
                                                                         std::string_view execution_id,
                                                                         std::string_view call_id) {
  if (!cfg_.SandboxID.empty()) return {cfg_.SandboxID, std::nullopt};
  std::lock_guard lock(mu_);
  if (memo_) return *memo_;
  const CallbackScope scope = CallbackScopeFrom(ctx);
  auto forward = [this](std::string_view event, const JSONMap& data) {
    if (emit_) emit_(event, data);
  };
  std::optional<ExecWorldProvisionReply> reply = RequestExecWorldProvision(
      ctx, forward, execution_id, call_id, {.RunID = scope.RunID, .Principal = scope.Principal});
  // An interrupted request is not memoised, so a later call can still ask the host.
  if (!reply) return {"", orvyFailure{"__interrupted", ""}};
  if (reply->SandboxID && !reply->SandboxID->empty()) {
    memo_.emplace(*reply->SandboxID, std::nullopt);
  } else if (reply->Failure && (reply->Failure->Status == "rejected" || reply->Failure->Status == "resource_exhausted")) {
    memo_.emplace("", orvyFailure{reply->Failure->Status, reply->Failure->Reason});
  } else {
    memo_.emplace("", orvyFailure{"unknown", "provision_unavailable"});
  }
  return *memo_;
}

// Sends one request and returns the status with a bounded body; an error result means that no
// complete answer was read. Judging the status is left to execute.
base::Result<OrvySandbox::answer> OrvySandbox::post(const base::Context& ctx, JSONMap body) const {
  const std::uint64_t now = nowMS();
  std::uint64_t expiry = now + 65000;
  if (!cfg_.HMACSecret.empty()) {
    JSONMap binding;
    // A binding that is not a JSON object is replaced by an empty one, so the signed body still
    // carries a deadline. The deadline set here overrides one from the configuration.
    if (auto b = decodeStandard(cfg_.Binding.view()); b && b->IsMap()) binding = std::move(*b->AsMap());
    const std::uint64_t deadline = now + 300000;
    binding["deadline"] = JSONValue(deadline);
    // The signature must not outlive the deadline. With now at 1000, expiry is 66000 and deadline
    // 301000, so 66000 stands; the minimum takes effect only if the two spans are changed.
    expiry = std::min(expiry, deadline);
    body["binding"] = std::move(binding);
  }
  std::string text = standardJSON(JSONValue(std::move(body)));
  std::string url(cfg_.Endpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  base::HttpRequest req("POST", url + "/execute", std::move(text));
  // A redirect is returned as a plain 3xx status, so the credentials and the body go to no other
  // address; execute reports it as transport_lost.
  req.options.follow_redirects = false;
  req.options.max_body_bytes = 0;  // bounded below
  req.headers.Set("Content-Type", "application/json");
  if (!cfg_.Bearer.empty()) {
    req.headers.Set("Authorization", "Bearer " + cfg_.Bearer);
  } else {
    // Signs req.body itself, the exact bytes to be sent. Changing the body after this point would
    // invalidate the signature.
    req.headers.Set("X-Sandbox-Signature", orvySign(req.body, cfg_.HMACSecret, expiry));
  }
  // release is called on both the failed and the successful path, after the body has been read,
  // because the time limit must cover the reading too.
  auto [limited, release] = base::WithTimeout(ctx, timeout);
  auto resp = base::SharedHttpClient().Open(limited, req);
  if (!resp) {
    release();
    return std::unexpected(resp.error());
  }
  answer out{.status = (*resp)->status()};
  // One byte past the limit tells an answer that is too large without holding more of it.
  base::Status read = (*resp)->ReadAtMost(kOrvyMaxBytes + 1, out.body);
  (*resp)->Close();
  release();
  if (!read) return std::unexpected(read.error());
  return out;
}

// Runs the checks in order of effect: those before sandboxID reach neither host nor service, and
// those before post send no execute request. After post, a lost or unusable answer is reported as
// unknown, because the command may have run.
ToolResult OrvySandbox::execute(const base::Context& ctx, std::string_view operation, const ToolCall& call) {
  std::optional<std::string> found = lookup_ ? lookup_(call.ID) : std::nullopt;
  // Without an execution id no failure document can be built, so this result is plain text.
  if (!found || found->empty()) return kindResult("missing host dispatch identity", kOutcomeToolFailure);
  const std::string& execution_id = *found;
  if (ctx.Cancelled()) return kindResult("Execution cancelled before dispatch", kOutcomeToolFailure);
  const std::string_view raw = call.Input.view();
  std::string compact;
  // Whitespace between tokens does not count against the limit: an input of 16 bytes such as {
  // "path" : "." } measures 12. Input that cannot be compacted is measured raw. Exactly 65536
  // bytes still passes.
  const std::size_t measured = base::AppendCompactJSON(compact, raw) ? compact.size() : raw.size();
  if (measured > kOrvyMaxBytes) return kindResult(R"({"error":"input_too_large"})", kOutcomeToolFailure);
  auto document = [&](std::string_view status, std::string_view reason) {
    return classified(orvyFailureLiteral(execution_id, status, reason));
  };
  if (ctx.Cancelled()) return document("rejected", "cancelled_or_expired");

  auto [sandbox_id, failure] = sandboxID(ctx, execution_id, call.ID);
  if (failure) {
    // The marker is internal to this class and must not reach the model as a status.
    if (failure->status == "__interrupted") return kindResult(std::string(kInterrupted), kOutcomeUnknown);
    return document(failure->status, failure->reason);
  }
  // Emitted before the request goes out, so the host learns which sandbox the execution belongs to
  // even if the answer is lost.
  if (emit_) {
    emit_("exec_world.execution_bound",
          JSONMap{{"execution_id", execution_id}, {"call_id", call.ID}, {"sandbox_id", sandbox_id}});
  }
  if (ctx.Cancelled()) return document("rejected", "cancelled_or_expired");
  // No request goes out unauthenticated.
  if (cfg_.Bearer.empty() && cfg_.HMACSecret.empty()) return document("rejected", "request_denied");

  // Blank or undecodable input is sent as an empty object, which leaves it to the service to judge
  // missing arguments.
  JSONValue input = JSONMap{};
  if (!base::TrimSpace(raw).empty()) {
    if (auto v = decodeStandard(raw)) input = std::move(*v);
  }
  auto got = post(ctx, JSONMap{{"sandboxId", sandbox_id},
                               {"name", std::string(operation)},
                               {"input", std::move(input)},
                               {"executionId", execution_id}});
  if (!got) {
    // Cancellation is checked first, since it also makes post fail and would otherwise be reported
    // as a lost transport.
    if (ctx.Cancelled()) return kindResult(std::string(kInterrupted), kOutcomeUnknown);
    return document("unknown", "transport_lost");
  }
  // A body of 65537 bytes is the sign of an oversized answer; it was cut off there and cannot be
  // used.
  if (got->body.size() > kOrvyMaxBytes) return document("unknown", "transport_lost");
  if (got->status == 429) return document("resource_exhausted", "capacity_exhausted");
  if (got->status == 400 || got->status == 401 || got->status == 403 || got->status == 413) {
    return document("rejected", "request_denied");
  }
  if (got->status >= 200 && got->status <= 299) {
    // Separates two failures: a body that does not decode, perhaps cut short, is a lost transport,
    // while readable JSON that breaks the result rules or names another execution is an invalid
    // response.
    if (!decodeStandard(got->body)) return document("unknown", "transport_lost");
    if (orvyDecodeResult(got->body, execution_id)) return classified(std::move(got->body));
    return document("unknown", "invalid_response");
  }
  return document("unknown", "transport_lost");
}

// Produces a document that orvyDecodeResult accepts as long as status is one of its five and
// reason has at most 128 bytes. The null exitCode is valid because these documents are not exited.
std::string orvyFailureLiteral(std::string_view execution_id, std::string_view status, std::string_view reason) {
  return R"({"version":1,"executionId":)" + base::QuoteJSON(execution_id, true) + R"(,"status":)" +
         base::QuoteJSON(status, true) + R"(,"reason":)" + base::QuoteJSON(reason, true) +
         R"(,"exitCode":null,"stdout":"","stderr":"","truncated":false})";
}

// Checks the known members one by one and ignores unknown ones. The first violation gives nullopt,
// with no hint of which rule failed.
std::optional<JSONMap> orvyDecodeResult(std::string_view text, std::string_view execution_id) {
  if (text.size() > kOrvyMaxBytes) return std::nullopt;
  std::optional<JSONValue> v = decodeStandard(text);
  if (!v || !v->IsMap()) return std::nullopt;
  const JSONMap& m = *v->AsMap();
  const double* version = asDouble(member(m, "version"));
  if (version == nullptr || *version != 1) return std::nullopt;
  const JSONValue* id = member(m, "executionId");
  if (id == nullptr || !id->IsString() || (!execution_id.empty() && *id->AsString() != execution_id)) {
    return std::nullopt;
  }
  const JSONValue* status = member(m, "status");
  static constexpr std::string_view kStatuses[] = {"exited", "timeout", "unknown", "rejected", "resource_exhausted"};
  if (status == nullptr || !status->IsString() ||
      std::find(std::begin(kStatuses), std::end(kStatuses), *status->AsString()) == std::end(kStatuses)) {
    return std::nullopt;
  }
  const JSONValue* exit_code = member(m, "exitCode");
  // exitCode must be present even when there is no code; then it is an explicit null.
  if (exit_code == nullptr || (!exit_code->IsNull() && !integral(asDouble(exit_code)))) return std::nullopt;
  for (std::string_view key : {"stdout", "stderr"}) {
    const JSONValue* s = member(m, key);
    if (s == nullptr || !s->IsString()) return std::nullopt;
  }
  const JSONValue* truncated = member(m, "truncated");
  if (truncated == nullptr || !truncated->IsBool()) return std::nullopt;
  if (const JSONValue* reason = member(m, "reason");
      reason != nullptr && (!reason->IsString() || reason->AsString()->size() > 128)) {
    return std::nullopt;
  }
  if (const JSONValue* stopped = member(m, "stopped"); stopped != nullptr && !stopped->IsBool()) return std::nullopt;
  // A process that exited must have a code, so exited with null is refused, whereas timeout with
  // null is valid.
  if (*status->AsString() == "exited" && exit_code->IsNull()) return std::nullopt;
  return m;
}

// Passes an empty execution id, which skips the id comparison; execute has already made it for
// real answers. An invalid document is unknown, not failed, since nothing can be concluded from
// it.
std::string orvyClassify(std::string_view text) {
  std::optional<JSONMap> m = orvyDecodeResult(text, "");
  if (!m) return std::string(kOutcomeUnknown);
  const std::string& status = *member(*m, "status")->AsString();
  if (status == "unknown") return std::string(kOutcomeUnknown);
  const double* code = asDouble(member(*m, "exitCode"));
  // Only exited with code 0 is success. Exited with code 3, a timeout and both refusals fall
  // through to tool failure.
  if (status == "exited" && code != nullptr && *code == 0) return std::string(kOutcomeSuccess);
  return std::string(kOutcomeToolFailure);
}

// For expiry 66000 and body {} the signed message is 66000, a line feed and {}. The result is
// 66000, a dot and 64 hex digits, two for each of the 32 digest bytes. The expiry is inside the
// message, so altering it in the header breaks the signature.
std::string orvySign(std::string_view body, std::string_view key, std::uint64_t expiry_ms) {
  const std::string expiry = std::to_string(expiry_ms);
  std::string message;
  message.reserve(expiry.size() + 1 + body.size());
  message += expiry;
  message += '\n';
  message += body;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = expiry;
  out += '.';
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 is written as a7.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace molvek::tools
