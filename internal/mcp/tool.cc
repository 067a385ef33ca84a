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
#include "internal/base/utf8.h"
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
  // A call that failed because the caller cancelled it (its task saw the cancellation first)
  // answers as cancelled too; one that got its answer keeps it.
  if (out->ready.Wait(ctx) && !(ctx.Cancelled() && tools::IsError(out->result))) {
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
  // A server whose connection waits for this caller's calls (or is starting for them) is not
  // started again; the call ends when the connection's keepers go.
  auto [cctx, cancel_call] = base::WithCancel(ctx);
  base::ScopeExit release_call([cancel_call] { cancel_call(); });
  heldLease lease = spec_->RequestOwned ? heldLease{} : borrowHeldConnection(cctx, *spec_, cancel_call);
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
  // A value kept as the server wrote it, between `before` and `after`, as far as it fits: only
  // the head that can fit is copied, and invalid UTF-8 in it is replaced.
  std::optional<std::string> TakeWritten(std::string_view before, std::string_view raw, std::string_view after) {
    std::string head(before);
    head.append(raw.substr(0, left_ + 4));  // a few bytes past the room, so that the cut is seen
    if (raw.size() <= left_ + 4) head.append(after);
    return Take(base::ValidUTF8(head) ? head : base::ReplaceInvalidUTF8(head));
  }
  // Whole or not at all: cut data would be no picture.
  bool Fits(std::size_t n) { return Charge(sizeof(tools::ToolContent) + n); }
  bool cut() const { return cut_; }
  std::size_t left() const { return left_; }

 private:
  bool Charge(std::size_t n) {
    if (n > left_) {
      cut_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }

  // The first block's own size is room beside the cap: a result of one block of exactly the
  // cap is carried whole.
  std::size_t left_ = kMaxToolResultBytes + sizeof(tools::ToolContent);
  bool cut_ = false;
};

// The document of a value whose text could fit in the room left, when it parses within the
// bound of a message of its size; none for one that could not fit or parses to more, which is
// kept as its text instead, so that no answer's structure costs more than the result can carry.
std::optional<boost::json::value> FittingDocument(std::string_view raw, const resultBudget& budget) {
  if (raw.size() > budget.left()) return std::nullopt;
  base::Result<boost::json::value> v = base::ParseJSON(raw, messageParseBound(raw.size()));
  if (!v) return std::nullopt;
  numbersAsFloats(*v);
  return std::move(*v);
}

// The members of a content block the result reads; the last of a repeated key counts, as a
// parse keeps it, and a member that is no string reads as empty.
struct blockMembers {
  std::string type, text, data, mime_type;
};

base::Result<blockMembers> ReadBlock(std::string_view raw) {
  blockMembers b;
  base::JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  if (t != base::JsonType::kObject) return b;
  MOLVEK_RETURN_IF_ERROR(ForEachMember(r, [&](std::string_view key) -> base::Status {
    std::string* into = key == "type" ? &b.type : key == "text" ? &b.text : key == "data" ? &b.data
                      : key == "mimeType" ? &b.mime_type : nullptr;
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType vt, r.Peek());
    if (into != nullptr && vt == base::JsonType::kString) return r.ReadString(*into);
    if (into != nullptr) into->clear();
    MOLVEK_ASSIGN_OR_RETURN(std::string_view skipped, r.SkipValue());
    (void)skipped;
    return base::OkStatus();
  }));
  return b;
}

// The result's own members, each the exact text of its value.
struct resultMembers {
  std::optional<std::string_view> content, is_error, structured;
};

}  // namespace

// The result is read member by member, never as one document: a block or structured content
// is built as a document only when its text could fit in the result, else it is kept as the
// text the server wrote, cut where the result's room ends, as text blocks are.
tools::ToolResult Tool::convertResult(std::string_view raw) const {
  const std::string_view text = base::TrimSpace(raw);
  const bool none = text.empty() || text == "null";
  resultMembers m;
  if (!none) {
    base::Status st = base::ValidateJSON(text);
    base::JsonReader r(text);
    if (st) {
      if (auto t = r.Peek(); t && *t != base::JsonType::kObject) {
        return tools::ErrorResult("MCP tools/call failed: invalid result: expected an object");
      }
      st = ForEachMember(r, [&](std::string_view key) -> base::Status {
        std::optional<std::string_view>* into = key == "content" ? &m.content : key == "isError" ? &m.is_error
                                              : key == "structuredContent" ? &m.structured : nullptr;
        MOLVEK_ASSIGN_OR_RETURN(std::string_view value, r.SkipValue());
        if (into != nullptr) *into = value;
        return base::OkStatus();
      });
    }
    if (!st) return tools::ErrorResult("MCP tools/call failed: invalid result: " + st.error().Message());
  }
  auto kindOf = [](std::optional<std::string_view> v) {
    base::JsonReader r(v.value_or("null"));
    return r.Peek().value_or(base::JsonType::kNull);
  };
  const base::JsonType content_kind = kindOf(m.content), is_error_kind = kindOf(m.is_error);
  if (content_kind != base::JsonType::kNull && content_kind != base::JsonType::kArray) {
    return tools::ErrorResult("MCP tools/call failed: invalid result: field content: expected an array");
  }
  if (is_error_kind != base::JsonType::kNull && is_error_kind != base::JsonType::kBool) {
    return tools::ErrorResult("MCP tools/call failed: invalid result: field isError: expected a boolean");
  }
  tools::ToolResult out;
  resultBudget budget;
  if (content_kind == base::JsonType::kArray) {
    base::JsonReader r(*m.content);
    (void)r.BeginArray();
    while (!budget.cut() && r.NextElement().value_or(false)) {
      const std::string_view raw_block = r.SkipValue().value_or("");
      base::Result<blockMembers> block = ReadBlock(raw_block);
      if (!block) break;  // not reached: the result was read whole
      if (block->type == "image") {
        if (!budget.Fits(block->data.size())) break;
        out.Content.push_back({.Type = "image", .Data = std::move(block->data), .MediaType = std::move(block->mime_type)});
        continue;
      }
      std::optional<std::string> taken;
      if (block->type == "text") {
        taken = budget.Take(block->text);
      } else if (std::optional<boost::json::value> doc = FittingDocument(raw_block, budget)) {
        taken = budget.Take(marshalCompact(*doc));
      } else {
        taken = budget.TakeWritten("", raw_block, "");
      }
      if (!taken) break;
      out.Content.push_back({.Type = "text", .Text = std::move(*taken)});
    }
  }
  const bool has_structured = kindOf(m.structured) != base::JsonType::kNull;
  std::optional<boost::json::value> structured;
  if (has_structured && !budget.cut()) {
    // As the object {"structuredContent": ...} writes, without copying the value into one.
    constexpr std::string_view kBefore = R"({"structuredContent":)", kAfter = "}";
    structured = FittingDocument(*m.structured, budget);
    std::optional<std::string> taken =
        structured ? budget.Take(std::string(kBefore) + marshalCompact(*structured) + std::string(kAfter))
                   : budget.TakeWritten(kBefore, *m.structured, kAfter);
    if (taken) out.Content.push_back({.Type = "text", .Text = std::move(*taken)});
  }
  // The details carry the structured content only when the result carries it whole.
  const bool structured_fits = structured && !budget.cut();
  if (budget.cut()) {
    out.Content.push_back({.Type = "text",
                           .Text = base::Sprintf("[the result was cut at %d bytes: the server sent more]", kMaxToolResultBytes)});
  }
  out.Outcome.Kind = std::string(is_error_kind == base::JsonType::kBool && *m.is_error == "true"
                                     ? tools::kOutcomeToolFailure
                                     : tools::kOutcomeSuccess);
  if (spec_->RequestOwned) {
    boost::json::object inner;
    inner["structuredContent"] = structured_fits ? std::move(*structured) : boost::json::value(nullptr);
    boost::json::object details;
    details["mcp"] = std::move(inner);
    out = out.WithDetails(boost::json::value(std::move(details)));
  }
  return out;
}

}  // namespace molvek::mcp
