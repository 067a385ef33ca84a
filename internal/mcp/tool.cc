#include "internal/mcp/tool.h"

#include <boost/json.hpp>

#include <cmath>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/held_connections.h"
#include "internal/mcp/oauth_flow.h"
#include "internal/mcp/oauth_store.h"

namespace molvek::mcp {
namespace {

const std::vector<std::string>& mcpTags() {
  static const std::vector<std::string> tags = {"mcp"};
  return tags;
}

bool DeadlinePassed(const base::Context& c) {
  const std::optional<base::Error> err = c.Err();
  return err && err->SameAs(base::ErrDeadlineExceeded());
}

// One result handed from the execution task to Execute; a late one is dropped with it.
struct outcome {
  base::Signal ready;
  tools::ToolResult result;
};

const connectError* KindOf(const base::Error& err) { return asConnectError(err); }

}  // namespace

void goDetached(std::function<void()> fn) {
  // Never joined: a listing that a server holds up must not hold up the process's exit. Each
  // task ends on its own once its context ends or its server answers or hits its limit.
  std::thread(std::move(fn)).detach();
}

std::string marshalCompact(const boost::json::value& v) {
  base::JsonWriteOptions o;
  o.sort_keys = true;
  auto out = base::MarshalJSONValue(v, o);
  return out ? *out : "null";
}

void numbersAsFloats(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      return;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) numbersAsFloats(e);
      return;
    case boost::json::kind::object:
      for (auto& m : v.get_object()) numbersAsFloats(m.value());
      return;
    default:
      return;
  }
}

namespace {

// `challenge_code`: every refusal reads as the code, not only a Bearer one.
std::string failureText(const base::Error& err, bool challenge_code) {
  const connectError* ce = KindOf(err);
  if (ce == nullptr) return redactSensitiveText(err.Message());
  switch (ce->kind) {
    case kindAuthChallenge:
    case kindInsufficientScope:
      return challenge_code || ce->isBearerChallenge() ? "MCP_AUTH_REQUIRED" : ce->message();
    case kindRefreshFailed:
      return "MCP_AUTH_REQUIRED";
    case kindRefreshFailedTemporarily:
      return "MCP_OAUTH_TEMPORARY_REFRESH_FAILURE";
    case kindOther:
      break;
  }
  return ce->message();
}

}  // namespace

std::string connectFailureText(const base::Error& err, const ServerSpec& spec) {
  return failureText(err, isStaticHTTP(spec));
}

std::string callFailureText(const base::Error& err, const ServerSpec& spec) { return connectFailureText(err, spec); }

std::string retryFailureText(const base::Error& err) { return failureText(err, true); }

Tool::Tool(std::string name, std::shared_ptr<const ServerSpec> spec, const listedMCPTool& listed,
           std::shared_ptr<CredentialStore> creds)
    : name_(std::move(name)),
      rawName_(listed.rawName),
      description_(listed.description),
      sideEffect_(listed.sideEffect),
      spec_(std::move(spec)),
      creds_(std::move(creds)) {
  // The listing's schema is already compact with sorted keys; `<`, `>` and `&` can stand only
  // inside its strings, where their escapes mean the same, as every request body writes them.
  schema_.reserve(listed.schema.size());
  for (const char ch : listed.schema) {
    switch (ch) {
      case '<':
        schema_ += "\\u003c";
        break;
      case '>':
        schema_ += "\\u003e";
        break;
      case '&':
        schema_ += "\\u0026";
        break;
      default:
        schema_ += ch;
    }
  }
  if (schema_.empty()) schema_ = R"({"properties":{},"type":"object"})";
}

std::shared_ptr<Tool> newTool(std::string name, std::shared_ptr<const ServerSpec> spec, const listedMCPTool& listed,
                              std::shared_ptr<CredentialStore> creds) {
  return std::make_shared<Tool>(std::move(name), std::move(spec), listed, std::move(creds));
}

std::shared_ptr<Tool> newTool(std::string name, const ServerSpec& spec, const listedMCPTool& listed,
                              std::shared_ptr<CredentialStore> creds) {
  return newTool(std::move(name), std::make_shared<const ServerSpec>(spec), listed, std::move(creds));
}

tools::ToolSpec Tool::Spec() const {
  if (specOverride_) return *specOverride_;  // a copy, lists included
  tools::ToolSpec s;
  s.Name = name_;
  s.Description = description_;
  s.InputSchema = base::RawJSON(schema_);
  s.SideEffect = sideEffect_;
  s.Deferred = true;
  s.Tags = mcpTags();
  return s;
}

tools::ExecuteResult Tool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  auto [op, cancel] = base::WithCancel(ctx);
  auto out = std::make_shared<outcome>();
  // The task holds its own copy of the tool, so an abandoned call outlives nothing it uses.
  auto self = std::make_shared<const Tool>(*this);
  goDetached([self, out, op = op, call] {
    out->result = self->execute(op, call);
    out->ready.Close();
  });
  tools::ToolResult result;
  if (out->ready.Wait(ctx)) {
    result = std::move(out->result);
  } else {
    result = tools::ErrorResult("MCP tool execution cancelled");
  }
  cancel();
  return result;
}

tools::ToolResult Tool::execute(const base::Context& ctx, const tools::ToolCall& call) const {
  const std::string_view input = base::TrimSpace(call.Input.view());
  std::optional<boost::json::object> args;
  if (input.starts_with('{')) {
    if (auto v = base::ParseJSON(input); v && v->is_object()) {
      numbersAsFloats(*v);
      args = std::move(v->as_object());
    }
  }
  if (!args) return tools::ErrorResult("MCP tool params must be a JSON object");

  bool budget = false;
  // A server whose listing's connection waits for calls is not started again; the call ends when
  // the connection's keepers go.
  auto [cctx, cancel_call] = base::WithCancel(ctx);
  base::ScopeExit release_call([cancel_call] { cancel_call(); });
  heldLease lease = spec_->RequestOwned ? heldLease{} : borrowHeldConnection(*spec_, cancel_call);
  base::Result<connection> conn =
      lease ? base::Result<connection>(std::move(lease.conn)) : connectServer(cctx, *spec_, creds_, budget);
  if (!conn) return tools::ErrorResult(connectFailureText(conn.error(), *spec_));
  bool answered = false;
  base::ScopeExit close_on_exit([&] {
    if (!lease) return conn->close();
    lease.conn = std::move(*conn);
    returnHeldConnection(std::move(lease), answered && !cctx.Cancelled());
  });

  boost::json::object params;
  params["name"] = rawName_;
  params["arguments"] = std::move(*args);
  if (!metaKey_.empty() && !call.ExecutionID.empty()) {
    boost::json::object meta;
    meta[metaKey_] = call.ExecutionID;
    params["_meta"] = std::move(meta);
  }
  base::Result<std::string> raw = callTool(cctx, *conn, params);
  if (!raw) {
    const connectError* ce = KindOf(raw.error());
    if (ce != nullptr && ce->isBearerChallenge()) {
      // A connection made without a stored token has nothing to refresh.
      if (!conn->entry) return tools::ErrorResult("MCP_AUTH_REQUIRED");
      if (budget) {
        markRefreshFailed(*spec_);
        return tools::ErrorResult("MCP_AUTH_REQUIRED");
      }
      budget = true;
      base::Result<std::string> fresh = oauthRetryAfterRejection(cctx, conn->entry, conn->token, creds_, *spec_);
      conn->close();
      if (!fresh) return tools::ErrorResult(retryFailureText(fresh.error()));
      base::Result<connection> again = reconnect(cctx, conn->entry, *fresh);
      if (!again) return tools::ErrorResult(failureText(again.error(), false));
      *conn = std::move(*again);
      raw = callTool(cctx, *conn, params);
    }
  }
  if (!raw) {
    const connectError* ce = KindOf(raw.error());
    if (ce != nullptr && (ce->kind == kindAuthChallenge || ce->kind == kindInsufficientScope) && conn->entry) {
      markRefreshFailed(*spec_);
    }
    return tools::ErrorResult(callFailureText(raw.error(), *spec_));
  }
  answered = true;
  return convertResult(*raw);
}

base::Result<connection> Tool::reconnect(const base::Context& ctx, std::shared_ptr<oauthEntry> entry,
                                         const std::string& token) const {
  auto [sctx, release] = withStartupTimeout(ctx, *spec_);
  auto c = connectHTTP(sctx, *spec_, token);
  const bool expired = !c && DeadlinePassed(sctx) && !ctx.Cancelled();
  release();
  if (c) return connection{.c = std::move(*c), .entry = std::move(entry), .token = token};
  if (expired) {
    return base::Unexpected(newConnectError(kindOther, "MCP startup timed out after " + secs(spec_->StartupTimeout) + "s"));
  }
  base::Error err = classifyConnect(c.error());
  const connectError* ce = KindOf(err);
  if (ce != nullptr && ce->isBearerChallenge()) {
    markRefreshFailed(*spec_);
    return base::Unexpected(newConnectError(kindRefreshFailed, ""));
  }
  return base::Unexpected(std::move(err));
}

base::Result<std::string> Tool::callTool(const base::Context& ctx, connection& conn, boost::json::object& params) const {
  auto [cctx, release] = spec_->ToolTimeout > std::chrono::nanoseconds(0) ? base::WithTimeout(ctx, spec_->ToolTimeout)
                                                                          : base::WithCancel(ctx);
  base::Result<std::string> r = conn.c->request(cctx, "tools/call", &params, {{"Mcp-Name", rawName_}});
  const bool expired = !r && DeadlinePassed(cctx) && !ctx.Cancelled();
  release();
  if (r) return r;
  if (expired) {
    return base::Unexpected(newConnectError(kindOther, "MCP tools/call timed out after " + secs(spec_->ToolTimeout) + "s"));
  }
  return base::Unexpected(classifyService(r.error()));
}

namespace {

// Room left in a tool result: each block takes its own size and its text or data.
class resultBudget {
 public:
  // The text as far as it fits, cut at a character boundary; none when not even the block
  // fits any more.
  std::optional<std::string> Take(std::string_view text) {
    if (!Charge(sizeof(tools::ToolContent))) return std::nullopt;
    std::size_t n = std::min(text.size(), left_);
    if (n < text.size()) {
      cut_ = true;
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    left_ -= n;
    return std::string(text.substr(0, n));
  }
  // Whole or not at all: cut data would be no picture.
  bool Fits(std::size_t n) { return Charge(sizeof(tools::ToolContent) + n); }
  bool cut() const { return cut_; }

 private:
  bool Charge(std::size_t n) {
    if (n > left_) {
      cut_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }

  std::size_t left_ = kMaxToolResultBytes;
  bool cut_ = false;
};

}  // namespace

tools::ToolResult Tool::convertResult(std::string_view raw) const {
  const std::string_view text = base::TrimSpace(raw);
  // Held in the parse's own memory: moved, never copied, into another home.
  const bool none = text.empty() || text == "null";
  base::Result<boost::json::value> v = none ? base::Result<boost::json::value>(boost::json::object())
                                            : base::ParseJSON(text, messageParseBound(text.size()));
  if (!none) {
    if (!v) return tools::ErrorResult("MCP tools/call failed: invalid result: " + v.error().Message());
    if (!v->is_object()) {
      return tools::ErrorResult("MCP tools/call failed: invalid result: json: cannot unmarshal non-object into result");
    }
    numbersAsFloats(*v);
  }
  const boost::json::object& result = v->as_object();
  const boost::json::value* content = result.if_contains("content");
  const boost::json::value* is_error = result.if_contains("isError");
  if ((content != nullptr && !content->is_null() && !content->is_array()) ||
      (is_error != nullptr && !is_error->is_null() && !is_error->is_bool())) {
    return tools::ErrorResult("MCP tools/call failed: invalid result: json: cannot unmarshal value into result");
  }
  tools::ToolResult out;
  resultBudget budget;
  if (content != nullptr && content->is_array()) {
    out.Content.reserve(std::min(content->get_array().size(), kMaxToolResultBytes / sizeof(tools::ToolContent)));
    for (const boost::json::value& block : content->get_array()) {
      if (budget.cut()) break;
      const boost::json::object* o = block.if_object();
      auto member = [&](std::string_view key) -> std::string_view {
        const boost::json::value* m = o == nullptr ? nullptr : o->if_contains(key);
        return m != nullptr && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
      };
      const std::string_view type = member("type");
      if (type == "image") {
        const std::string_view data = member("data");
        if (!budget.Fits(data.size())) break;
        out.Content.push_back({.Type = "image", .Data = std::string(data), .MediaType = std::string(member("mimeType"))});
        continue;
      }
      std::optional<std::string> taken = budget.Take(type == "text" ? member("text") : marshalCompact(block));
      if (!taken) break;
      out.Content.push_back({.Type = "text", .Text = std::move(*taken)});
    }
  }
  const boost::json::value* structured = result.if_contains("structuredContent");
  const bool has_structured = structured != nullptr && !structured->is_null();
  const std::string structured_text = has_structured && !budget.cut() ? marshalCompact(*structured) : std::string();
  if (has_structured && !budget.cut()) {
    // As the object {"structuredContent": ...} writes, without copying the value into one.
    if (auto taken = budget.Take(R"({"structuredContent":)" + structured_text + "}")) {
      out.Content.push_back({.Type = "text", .Text = std::move(*taken)});
    }
  }
  // The details carry the structured content only when the result carries it whole.
  const bool structured_fits = has_structured && !budget.cut();
  if (budget.cut()) {
    out.Content.push_back({.Type = "text",
                           .Text = base::Sprintf("[the result was cut at %d bytes: the server sent more]", kMaxToolResultBytes)});
  }
  out.Outcome.Kind = std::string(is_error != nullptr && is_error->is_bool() && is_error->get_bool()
                                     ? tools::kOutcomeToolFailure
                                     : tools::kOutcomeSuccess);
  if (spec_->RequestOwned) {
    boost::json::object inner;
    inner["structuredContent"] = structured_fits ? *structured : boost::json::value(nullptr);
    boost::json::object details;
    details["mcp"] = std::move(inner);
    out = out.WithDetails(boost::json::value(std::move(details)));
  }
  return out;
}

}  // namespace molvek::mcp
