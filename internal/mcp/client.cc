#include "internal/mcp/client.h"

#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/mcp/errors.h"
#include "internal/mcp/schema.h"
#include "internal/provider/sse.h"

namespace molvek::mcp {
namespace {

std::mutex& userAgentMu() {
  static std::mutex mu;
  return mu;
}
std::string& userAgentValue() {
  static std::string ua = "Calvenor/0.1.0";
  return ua;
}

// Never destroyed: a detached discovery thread may still copy it while the process exits.
const boost::json::object& clientInfo() {
  static const boost::json::object* const info = [] {
    auto* o = new boost::json::object();
    (*o)["name"] = "molvek-mcp";
    (*o)["version"] = "3.1.4";
    return o;
  }();
  return *info;
}

boost::json::object metaBlock(std::string_view version) {
  boost::json::object meta;
  meta["io.modelcontextprotocol/protocolVersion"] = version;
  meta["io.modelcontextprotocol/clientInfo"] = clientInfo();
  meta["io.modelcontextprotocol/clientCapabilities"] = boost::json::object();
  return meta;
}

// A string member where null means absent, as a decoder into a string field reads it.
base::Status ReadNullableString(base::JsonReader& r, std::string& out) {
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  if (t == base::JsonType::kNull) return r.ReadNull();
  return r.ReadString(out);
}

base::Status ReadRaw(base::JsonReader& r, std::string& out) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
  out.assign(raw);
  return base::OkStatus();
}

base::Status Skip(base::JsonReader& r) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view ignored, r.SkipValue());
  (void)ignored;
  return base::OkStatus();
}

// `error` of a message: null is none; an object needs an integer code and a string message.
base::Status ReadError(base::JsonReader& r, rpcMessage& m) {
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  if (t == base::JsonType::kNull) return r.ReadNull();
  m.has_error = true;
  return ForEachMember(r, [&](std::string_view key) -> base::Status {
    if (key == "code") {
      MOLVEK_ASSIGN_OR_RETURN(std::string_view lit, r.ReadNumber());
      auto v = base::ParseJSONFloat64(lit);
      // Range first: converting a double outside int64 is undefined.
      if (!v || !(*v >= -0x1p63 && *v < 0x1p63) || *v != static_cast<double>(static_cast<std::int64_t>(*v))) {
        return base::Unexpected(base::Error("error code is not an integer"));
      }
      m.error_code = static_cast<std::int64_t>(*v);
      return base::OkStatus();
    }
    if (key == "message") return ReadNullableString(r, m.error_message);
    if (key == "data") return ReadRaw(r, m.error_data);
    return Skip(r);
  });
}

base::Status DecodeInto(base::JsonReader& r, rpcMessage& m) {
  return ForEachMember(r, [&](std::string_view key) -> base::Status {
    if (key == "id") return ReadRaw(r, m.id);
    if (key == "params") return ReadRaw(r, m.params);
    if (key == "result") return ReadRaw(r, m.result);
    if (key == "method") return ReadNullableString(r, m.method);
    if (key == "error") return ReadError(r, m);
    return Skip(r);
  });
}

// The raw `id` of a top-level object that did not decode, read by a flat scan that has no
// nesting limit; none when the object has a `method` (a server request) or no usable id.
std::optional<std::string> salvageResponseID(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::optional<std::string> id;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto skipSpace = [&](std::size_t j) {
    while (j < n && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
    return j;
  };
  auto endOfString = [&](std::size_t j) {  // j just past the opening quote; returns past the closing one
    while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    return j < n ? j + 1 : std::string_view::npos;
  };
  while (i < n) {
    const char ch = text[i];
    if (ch == '"') {
      const std::size_t end = endOfString(i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      const std::size_t after = skipSpace(end);
      if (depth == 1 && after < n && text[after] == ':') {
        const std::string_view key = text.substr(i + 1, end - i - 2);
        if (key == "method") return std::nullopt;
        if (key == "id") {
          const std::size_t v = skipSpace(after + 1);
          std::size_t e = v;
          if (v < n && text[v] == '"') {
            e = endOfString(v + 1);
            if (e == std::string_view::npos) return std::nullopt;
          } else {
            while (e < n && text[e] != ',' && text[e] != '}' && text[e] != ' ' && text[e] != '\t' && text[e] != '\n' &&
                   text[e] != '\r' && text[e] != '{' && text[e] != '[') {
              ++e;
            }
          }
          if (e == v) return std::nullopt;
          id = std::string(text.substr(v, e - v));
          i = e;
          continue;
        }
      }
      i = end;
      continue;
    }
    if (ch == '{' || ch == '[') ++depth;
    if ((ch == '}' || ch == ']') && depth > 0) --depth;
    ++i;
  }
  return id;
}

std::string encodeMessage(std::string_view id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (!id.empty()) out.append(R"(,"id":)").append(id);
  if (!method.empty()) {
    out.append(R"(,"method":)");
    base::AppendJSONString(out, method, true);
  }
  if (!params.empty()) out.append(R"(,"params":)").append(params);
  out += '}';
  return out;
}

// The result as a JSON object; null (or nothing) reads as an empty one.
base::Result<boost::json::object> ResultObject(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return boost::json::object();
  MOLVEK_ASSIGN_OR_RETURN(boost::json::value v, base::ParseJSON(t, messageParseBound(t.size())));
  if (!v.is_object()) return base::Unexpected(base::Error("the result: expected an object"));
  return std::move(v.as_object());
}

base::Error Other(std::string msg) { return newConnectError(kindOther, std::move(msg)); }

bool NullOr(const boost::json::value* v, boost::json::kind k) { return v == nullptr || v->is_null() || v->kind() == k; }

base::Status ReadCapabilities(const boost::json::object& result, std::map<std::string, std::string>& out) {
  const auto* caps = result.if_contains("capabilities");
  if (!NullOr(caps, boost::json::kind::object)) return base::Unexpected(base::Error("capabilities"));
  if (caps == nullptr || caps->is_null()) return base::OkStatus();
  for (const auto& m : caps->as_object()) {
    auto raw = base::MarshalJSONValue(m.value());
    if (raw) out[std::string(m.key())] = std::move(*raw);
  }
  return base::OkStatus();
}

base::Error FieldType(std::string_view field, std::string_view expected) {
  return base::Errorf("field tools.%s: expected %s", field, expected);
}

base::Result<listedTool> ToolOf(base::JsonReader& r) {
  listedTool t;
  base::Status st = ForEachMember(r, [&](std::string_view key) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
    if (type == base::JsonType::kNull) return r.ReadNull();
    if (key == "name" || key == "description") {
      if (type != base::JsonType::kString) return base::Unexpected(FieldType(key, "a string"));
      return r.ReadString(key == "name" ? t.name : t.description);
    }
    if (key == "inputSchema") {
      // A text past the listed-schema limit reads as the open schema; it is not kept.
      MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, r.SkipValue());
      if (raw.size() <= kMaxListedSchemaTextBytes) {
        t.inputSchema.assign(raw);
      } else {
        t.droppedSchemaBytes = raw.size();
      }
      return base::OkStatus();
    }
    if (key != "annotations") return Skip(r);
    if (type != base::JsonType::kObject) return base::Unexpected(FieldType(key, "an object"));
    return ForEachMember(r, [&](std::string_view akey) -> base::Status {
      if (akey != "readOnlyHint") return Skip(r);
      MOLVEK_ASSIGN_OR_RETURN(base::JsonType at, r.Peek());
      if (at == base::JsonType::kNull) return r.ReadNull();
      MOLVEK_ASSIGN_OR_RETURN(bool b, r.ReadBool());
      t.readOnlyHint = b;
      return base::OkStatus();
    });
  });
  if (!st) return base::Unexpected(st.error());
  return t;
}

// One tools/list page: its tools appended to out, its cursor returned.
base::Result<std::string> ReadToolsPage(std::string_view raw, std::vector<listedTool>& out) {
  std::string cursor;
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return cursor;
  base::JsonReader r(text);
  MOLVEK_RETURN_IF_ERROR(ForEachMember(r, [&](std::string_view key) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
    if (key == "tools" && type == base::JsonType::kArray) {
      MOLVEK_RETURN_IF_ERROR(r.BeginArray());
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool el, r.NextElement());
        if (!el) return base::OkStatus();
        if (out.size() >= kMaxListedTools) {
          return base::Unexpected(base::Errorf("more than %d tools", kMaxListedTools));
        }
        MOLVEK_ASSIGN_OR_RETURN(listedTool t, ToolOf(r));
        out.push_back(std::move(t));
      }
    }
    if (key == "nextCursor" && type == base::JsonType::kString) return r.ReadString(cursor);
    if ((key == "tools" || key == "nextCursor") && type != base::JsonType::kNull) {
      return base::Unexpected(base::Errorf("field %s: expected %s", key, key == "tools" ? "an array" : "a string"));
    }
    return Skip(r);
  }));
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return cursor;
}

}  // namespace

std::string_view rpcMessage::idKey() const { return base::TrimSpace(id); }

std::optional<rpcMessage> decodeMessage(std::string_view text) {
  base::JsonReader r(text);
  rpcMessage m;
  if (DecodeInto(r, m) && r.Finish()) return m;
  std::optional<std::string> id = salvageResponseID(text);
  if (!id || *id == "null") return std::nullopt;
  rpcMessage bad;
  bad.id = std::move(*id);
  bad.malformed = true;
  bad.malformed_why = nestingRefusal(text).value_or("");
  return bad;
}

void SetUserAgentVersion(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  if (v.empty()) return;
  std::lock_guard lock(userAgentMu());
  userAgentValue() = "Calvenor/" + std::string(v);
}

std::string userAgent() {
  std::lock_guard lock(userAgentMu());
  return userAgentValue();
}

boost::json::object classicInitializeParams() {
  boost::json::object params;
  params["protocolVersion"] = kClassicProtocolVersion;
  params["capabilities"] = boost::json::object();
  params["clientInfo"] = clientInfo();
  return params;
}

std::string encodeParams(const boost::json::object& params) {
  base::JsonWriteOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  auto out = base::MarshalJSONValue(boost::json::value(params), o);
  return out ? *out : "{}";
}

client::client(std::unique_ptr<transport> t, ClientOptions options) : t_(std::move(t)), options_(options) {}

client::~client() { close(); }

void client::close() {
  if (closed_) return;
  closed_ = true;
  t_->close();
}

base::Result<std::string> client::request(const base::Context& ctx, std::string_view method,
                                          boost::json::object* params, const HeaderList& extra) {
  boost::json::object empty;
  if (params == nullptr) params = &empty;
  if (modern_) {
    boost::json::object meta = metaBlock(protocolVersion_);
    if (auto* mine = params->if_contains("_meta"); mine != nullptr && mine->is_object()) {
      for (const auto& m : mine->as_object()) meta[m.key()] = m.value();
    }
    (*params)["_meta"] = std::move(meta);
  }
  return rawRequest(ctx, method, params, extra);
}

base::Result<std::string> client::rawRequest(const base::Context& ctx, std::string_view method,
                                             const boost::json::object* params, const HeaderList& extra) {
  const std::string id = std::to_string(seq_.fetch_add(1) + 1);
  const std::string encoded = params == nullptr ? std::string() : encodeParams(*params);
  HeaderList headers;
  headers.reserve(extra.size() + 1);
  headers.emplace_back("Mcp-Method", std::string(method));
  headers.insert(headers.end(), extra.begin(), extra.end());
  MOLVEK_ASSIGN_OR_RETURN(std::optional<rpcMessage> resp, t_->call(ctx, encodeMessage(id, method, encoded), id, headers));
  if (!resp) return base::Unexpected(base::Error("transport closed"));
  if (resp->malformed) {
    return base::Unexpected(
        base::Error(resp->malformed_why.empty() ? "invalid response" : "invalid response: " + resp->malformed_why));
  }
  if (resp->has_error) return base::Unexpected(newRPCError(resp->error_code, resp->error_message, resp->error_data));
  return std::move(resp->result);
}

base::Status client::notify(const base::Context& ctx, std::string_view method) {
  MOLVEK_ASSIGN_OR_RETURN(auto ignored, t_->call(ctx, encodeMessage("", method, ""), "", {}));
  (void)ignored;
  return base::OkStatus();
}

base::Status client::startup(const base::Context& ctx) {
  protocolVersion_ = std::string(kModernProtocolVersion);
  const base::Clock& clock = options_.clock != nullptr ? *options_.clock : base::SystemClock();
  base::Result<std::string> discovered = [&] {
    auto [dctx, dcancel] = base::WithCancel(ctx);
    std::atomic<bool> timed_out{false};
    std::jthread timer([&, dctx = dctx, dcancel = dcancel] {
      if (clock.Sleep(dctx, kDiscoveryTimeout)) {
        timed_out = true;
        dcancel(base::ErrDeadlineExceeded());
      }
    });
    boost::json::object params;
    params["_meta"] = metaBlock(kModernProtocolVersion);
    base::Result<std::string> r = rawRequest(dctx, "server/discover", &params, {});
    dcancel();
    timer.join();
    if (!r && timed_out && !ctx.Cancelled()) return base::Result<std::string>(base::Unexpected(base::ErrDeadlineExceeded()));
    return r;
  }();
  // Servers that answer every unknown method with an empty result say nothing of versions:
  // they are classic servers, as those that refuse the method are.
  bool classic = false;
  if (discovered) {
    auto result = ResultObject(*discovered);
    if (result) {
      const auto* sv = result->if_contains("supportedVersions");
      classic = sv == nullptr || sv->is_null();
    }
  }
  if (discovered && !classic) {
    auto result = ResultObject(*discovered);
    std::vector<std::string> versions;
    bool ok = result.has_value();
    if (ok) {
      const auto* sv = result->if_contains("supportedVersions");
      ok = NullOr(sv, boost::json::kind::array);
      if (ok && sv != nullptr && sv->is_array()) {
        for (const auto& v : sv->as_array()) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          versions.emplace_back(v.as_string());
        }
      }
    }
    std::map<std::string, std::string> caps;
    if (ok) ok = ReadCapabilities(*result, caps).has_value();
    if (!ok) return base::Unexpected(Other("MCP connection failed: invalid discover result"));
    if (std::find(versions.begin(), versions.end(), kModernProtocolVersion) == versions.end()) {
      return base::Unexpected(Other(
          "MCP connection failed: no compatible protocol version (server supports [" + base::JoinStrings(versions, " ") + "])"));
    }
    modern_ = true;
    capabilities_ = std::move(caps);
    return base::OkStatus();
  }
  if (!classic) {
    const base::Error& err = discovered.error();
    const rpcError* rpc = asRPCError(err);
    if (rpc != nullptr && rpc->code == -32022) {
      return base::Unexpected(Other("MCP connection failed: no compatible protocol version"));
    }
    const bool timed_out = err.SameAs(base::ErrDeadlineExceeded()) && !ctx.Cancelled();
    if (!timed_out && (rpc == nullptr || rpc->code == -32021 || rpc->code == -32020)) {
      return base::Unexpected(classifyConnect(err));
    }
  }
  protocolVersion_ = std::string(kClassicProtocolVersion);
  boost::json::object params = classicInitializeParams();
  base::Result<std::string> init = rawRequest(ctx, "initialize", &params, {});
  if (!init) return base::Unexpected(classifyConnect(init.error()));
  auto result = ResultObject(*init);
  std::map<std::string, std::string> caps;
  const boost::json::value* pv = result ? result->if_contains("protocolVersion") : nullptr;
  if (!result || !NullOr(pv, boost::json::kind::string) || !ReadCapabilities(*result, caps)) {
    return base::Unexpected(Other("MCP connection failed: expected initialize result"));
  }
  if (pv != nullptr && pv->is_string()) protocolVersion_ = std::string(pv->as_string());
  capabilities_ = std::move(caps);
  base::Status st = notify(ctx, "notifications/initialized");
  if (!st) return base::Unexpected(classifyConnect(st.error()));
  return base::OkStatus();
}

base::Result<std::vector<listedTool>> client::listAllTools(const base::Context& ctx) {
  std::vector<listedTool> tools;
  std::string cursor;
  std::size_t bytes = 0;
  for (;;) {
    boost::json::object params;
    if (!cursor.empty()) params["cursor"] = cursor;
    base::Result<std::string> page = request(ctx, "tools/list", &params);
    if (!page) return base::Unexpected(classifyListing(page.error()));
    bytes += page->size();
    if (bytes > kMaxListingBytes) {
      return base::Unexpected(Other(std::string(kListingFailed) +
                                    base::Sprintf("tools/list results larger than %d bytes", kMaxListingBytes)));
    }
    base::Result<std::string> next = ReadToolsPage(*page, tools);
    if (!next) return base::Unexpected(Other(std::string(kListingFailed) + "invalid tools/list result: " + next.error().Message()));
    if (next->empty()) return tools;
    cursor = std::move(*next);
  }
}

std::optional<rpcMessage> findResponse(std::string_view body, std::string_view wanted_id) {
  const std::string_view text = base::TrimSpace(body);
  if (text.empty()) return std::nullopt;
  if (text.front() != '[') {
    auto m = decodeMessage(text);
    if (m && m->method.empty() && m->idKey() == wanted_id) return m;
    return std::nullopt;
  }
  base::JsonReader r(text);
  if (!r.BeginArray()) return std::nullopt;
  std::optional<rpcMessage> found;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return std::nullopt;
    if (!*more) break;
    rpcMessage m;
    if (!DecodeInto(r, m)) return std::nullopt;
    if (!found && m.method.empty() && m.idKey() == wanted_id) found = std::move(m);
  }
  if (!r.Finish()) return std::nullopt;
  return found;
}

base::Result<rpcMessage> readSSEResponse(const base::Context& ctx, provider::SSEBody& body, std::string_view wanted_id) {
  std::optional<rpcMessage> found;
  base::Status st = provider::readSSEStream(
      ctx, body,
      [&](const provider::sseFrame& f) -> base::Result<bool> {
        if (f.Data.empty()) return false;
        found = findResponse(f.Data, wanted_id);
        return found.has_value();
      },
      kMaxLineBytes);
  if (found) return std::move(*found);
  if (!st) return base::Unexpected(st.error());
  return base::Unexpected(base::Error("SSE stream ended without a response"));
}

}  // namespace molvek::mcp
