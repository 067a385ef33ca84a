/*
 * Each call files a one-slot reply channel under its id, writes its request as one line of JSON
 * and waits on the channel; the reading thread cuts the peer's output into lines, takes the
 * channel with the matching id out of the table and fills it. The table, the closed flag and the
 * stored error share one lock, while writing has its own, so a write stuck on a full pipe does not
 * hold up replies. Once reading ends or the client closes, waiting calls get an error and new ones
 * are refused. The typed calls build their params as JSON text and decode the raw result.
 */
#include "internal/cua/mcp_client.h"

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"

namespace molvek::cua {

namespace {

std::string quoted(std::string_view s) {
  auto q = base::ToJSON(std::string(s), base::JsonWriteOptions{.escape_html = false});
  return q ? *q : std::string("\"\"");
}

// Reads a string member where one is wanted; null leaves it empty.
base::Status readStringInto(base::JsonReader& r, std::string& out, std::string_view field) {
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  if (t == base::JsonType::kNull) return r.ReadNull();
  if (t != base::JsonType::kString) {
    // The value is read past first, so broken JSON comes back as the reader's own error and only a
    // well-formed value of another type gets the one below.
    MOLVEK_RETURN_IF_ERROR(r.SkipValue());
    return base::Unexpected(base::Sprintf("field %s: expected a string", field));
  }
  return r.ReadString(out);
}

base::Result<MCPContentItem> contentItem(const JSONValue& v) {
  MCPContentItem item;
  // A null item is kept as an item with empty fields; having no text, it adds nothing in
  // extractMCPResultText.
  if (v.IsNull()) return item;
  const JSONMap* m = v.AsMap();
  if (m == nullptr) return base::Unexpected(std::string("a content item: expected an object"));
  for (auto [key, out] : {std::pair{"type", &item.Type}, std::pair{"text", &item.Text}, std::pair{"data", &item.Data},
                          std::pair{"mimeType", &item.MimeType}}) {
    const JSONValue* x = member(*m, key);
    if (x == nullptr || x->IsNull()) continue;
    if (!x->IsString()) {
      return base::Unexpected(base::Sprintf("field content.%s: expected a string", key));
    }
    *out = *x->AsString();
  }
  return item;
}

base::Result<MCPToolResult> decodeToolResult(std::string_view raw) {
  // Only the first value counts: anything after it is not looked at.
  base::JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(std::string_view first, r.SkipValue());
  MOLVEK_ASSIGN_OR_RETURN(JSONValue v, decodeExact(first));
  MCPToolResult out;
  if (v.IsNull()) return out;
  const JSONMap* m = v.AsMap();
  if (m == nullptr) return base::Unexpected(std::string("the tool result: expected an object"));
  if (const JSONValue* c = member(*m, "content"); c && !c->IsNull()) {
    if (!c->IsList()) return base::Unexpected(std::string("field content: expected an array"));
    for (const JSONValue& e : *c->AsList()) {
      MOLVEK_ASSIGN_OR_RETURN(MCPContentItem item, contentItem(e));
      out.Content.push_back(std::move(item));
    }
  }
  // Null counts as absent and leaves the optional unset, while an empty object sets it to an empty
  // map, so callers can tell the two apart.
  if (const JSONValue* s = member(*m, "structuredContent"); s && !s->IsNull()) {
    if (!s->IsMap()) return base::Unexpected(std::string("field structuredContent: expected an object"));
    out.StructuredContent = *s->AsMap();
  }
  if (const JSONValue* e = member(*m, "isError"); e && !e->IsNull()) {
    if (!e->IsBool()) return base::Unexpected(std::string("field isError: expected a boolean"));
    out.IsError = *e->AsBool();
  }
  return out;
}

base::Result<std::vector<MCPToolSpec>> decodeToolList(std::string_view raw) {
  std::vector<MCPToolSpec> tools;
  base::JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType top, r.Peek());
  if (top == base::JsonType::kNull) return tools;
  MOLVEK_RETURN_IF_ERROR(r.BeginObject());
  std::string_view key;
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
    if (!more) break;
    if (key != "tools") {
      MOLVEK_RETURN_IF_ERROR(r.SkipValue());
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
    if (t == base::JsonType::kNull) {
      MOLVEK_RETURN_IF_ERROR(r.ReadNull());
      tools.clear();
      continue;
    }
    MOLVEK_RETURN_IF_ERROR(r.BeginArray());
    // Should the key come twice, the later list replaces the earlier one instead of adding to it.
    tools.clear();
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool el, r.NextElement());
      if (!el) break;
      MCPToolSpec spec;
      MOLVEK_RETURN_IF_ERROR(r.BeginObject());
      std::string_view k;
      for (;;) {
        MOLVEK_ASSIGN_OR_RETURN(bool m, r.NextKey(k));
        if (!m) break;
        if (k == "name") {
          MOLVEK_RETURN_IF_ERROR(readStringInto(r, spec.Name, "name"));
        } else if (k == "description") {
          MOLVEK_RETURN_IF_ERROR(readStringInto(r, spec.Description, "description"));
        } else if (k == "inputSchema") {
          // The schema is kept as the peer's raw text and not decoded; a null one is stored as
          // empty, the same as a missing one.
          MOLVEK_ASSIGN_OR_RETURN(std::string_view schema, r.SkipValue());
          if (schema == "null") {
            spec.InputSchema = base::RawJSON();
          } else {
            spec.InputSchema = base::RawJSON(schema);
          }
        } else {
          MOLVEK_RETURN_IF_ERROR(r.SkipValue());
        }
      }
      tools.push_back(std::move(spec));
    }
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return tools;
}

}  // namespace

std::string extractMCPResultText(const MCPToolResult& r) {
  std::string out;
  bool any = false;
  for (const MCPContentItem& c : r.Content) {
    // Trimming only decides whether an item counts; its text is added as it came. Texts "a", " "
    // and "b " give "a", a line feed and "b ".
    if ((c.Type == "text" || c.Type.empty()) && !base::TrimSpace(c.Text).empty()) {
      if (any) out += '\n';
      out += c.Text;
      any = true;
    }
  }
  return out;
}

MCPClient::MCPClient(int to_peer_fd, int from_peer_fd, std::function<base::Status()> close_fn)
    : in_(to_peer_fd >= 0 ? std::make_unique<base::PipeWriter>(to_peer_fd) : nullptr),
      out_(std::make_unique<base::PipeReader>(from_peer_fd)),
      close_fn_(std::move(close_fn)) {
  // The thread starts last, since readLoop uses the context from its first read. A negative
  // to_peer_fd leaves in_ null: reading still works, but every write fails.
  std::tie(read_ctx_, cancel_read_) = base::WithCancel(base::Background());
  reader_ = std::thread([this] { readLoop(); });
}

MCPClient::~MCPClient() {
  (void)Close();
  // Close skips the join when it runs on the reading thread, so the join is made up for here. The
  // last reference must therefore not be dropped on that thread, which cannot join itself.
  if (reader_.joinable()) reader_.join();
}

std::shared_ptr<MCPClient> NewMCPClient(int to_peer_fd, int from_peer_fd, std::function<base::Status()> close_fn) {
  return std::make_shared<MCPClient>(to_peer_fd, from_peer_fd, std::move(close_fn));
}

bool MCPClient::Closed() const {
  std::lock_guard lock(pending_mu_);
  return closed_;
}

base::Status MCPClient::writeLine(const base::Context& ctx, std::string line) {
  line += '\n';
  // A write stuck on a full pipe also ends when the client closes.
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::Subscription on_close = read_ctx_.Done().OnClose([c = cancel] { c(); });
  // Held for the whole write, so that the lines of two threads cannot mix. Waiting for this lock
  // does not heed ctx: a queued writer moves on only when the one ahead is done or cancelled.
  std::lock_guard lock(write_mu_);
  if (!in_) return base::Unexpected(std::string("mcp stdin unavailable"));
  if (auto st = in_->Write(wctx, line); !st) return base::Unexpected(base::Errorf("write mcp request: %w", st.error()));
  return base::OkStatus();
}

// Returns once the line is written: without an id there is no reply to wait for. With no caller's
// context, only closing the client ends a stuck write.
base::Status MCPClient::Notify(std::string_view method, const std::optional<base::RawJSON>& params) {
  if (Closed()) return base::Unexpected(std::string("mcp client closed"));
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":" + quoted(method);
  if (params) line += ",\"params\":" + params->str();
  line += '}';
  return writeLine(base::Background(), std::move(line));
}

base::Result<std::string> MCPClient::Call(const base::Context& ctx, std::string_view method,
                                          const std::optional<base::RawJSON>& params) {
  // fetch_add gives the value before the addition, so the first id is 1; threads calling at once
  // get different ids.
  const std::int64_t id = next_id_.fetch_add(1) + 1;
  // Room for one reply lets the sender leave it without waiting for the caller, and shared
  // ownership keeps the channel alive if the caller has already given up.
  auto slot = std::make_shared<ReplyChan>(1);
  {
    std::lock_guard lock(pending_mu_);
    // The check and the insert need the same lock hold: failAll then either finds this slot or has
    // already set closed_. Apart, a slot added just after failAll emptied the table would wait
    // until ctx ends.
    if (closed_) return base::Unexpected(read_err_.value_or(base::Error("mcp client closed")));
    pending_[id] = slot;
  }
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + quoted(method);
  // The params go in as they are, so they must be valid JSON without a raw line feed, which would
  // split the message in two.
  if (params) line += ",\"params\":" + params->str();
  line += '}';
  if (auto st = writeLine(ctx, std::move(line)); !st) {
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    return base::Unexpected(st.error());
  }
  auto reply = slot->Recv(ctx);
  if (!reply) {
    {
      std::lock_guard lock(pending_mu_);
      // With the entry gone, a reply that comes later finds no match and is dropped.
      pending_.erase(id);
    }
    // A reply that raced in just now still belongs to this call.
    if (auto late = slot->TryRecv()) {
      reply = std::move(late);
    } else {
      return base::Unexpected(base::Errorf("mcp call %s: %w", method, ctx.Err().value_or(base::ErrCanceled())));
    }
  }
  if (reply->err) return base::Unexpected(*reply->err);
  return std::move(reply->result);
}

base::Status MCPClient::Initialize(const base::Context& ctx) {
  static const base::RawJSON kParams(
      R"({"capabilities":{},"clientInfo":{"name":"calvenor-quenlo","version":"0.1.0"},"protocolVersion":"2024-11-05"})");
  // The peer has to answer before the notification goes out. Only failure is looked at; the
  // content of the answer, its protocol version included, is not.
  MOLVEK_RETURN_IF_ERROR(Call(ctx, "initialize", kParams));
  return Notify("notifications/initialized", base::RawJSON("{}"));
}

base::Result<std::vector<MCPToolSpec>> MCPClient::ListTools(const base::Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "tools/list", base::RawJSON("{}")));
  // A reply without a result gives an empty list, not a decoding error.
  if (base::TrimSpace(raw).empty()) return std::vector<MCPToolSpec>{};
  auto tools = decodeToolList(raw);
  if (!tools) return base::Unexpected(base::Errorf("decode tools/list response: %w", tools.error()));
  return tools;
}

// An error here means that the call was refused, failed on the way, got an RPC error or could not
// be decoded. A tool that ran and reported failure comes back as a result with IsError set, which
// callers must check themselves.
base::Result<MCPToolResult> MCPClient::CallTool(const base::Context& ctx, std::string_view name, const JSONMap* args) {
  if (base::TrimSpace(name).empty()) return base::Unexpected(std::string("mcp tool name is required"));
  std::string params =
      "{\"arguments\":" + (args ? tools::LegacyJSON(*args) : std::string("{}")) + ",\"name\":" + quoted(name) + "}";
  // Arguments that turned into no text at all leave a comma right after the colon, which is how
  // the failed conversion is noticed.
  if (args && params.starts_with("{\"arguments\":,")) {
    return base::Unexpected(std::string("marshal mcp request: json: unsupported value"));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "tools/call", base::RawJSON(std::move(params))));
  if (base::TrimSpace(raw).empty()) return MCPToolResult{};
  auto r = decodeToolResult(raw);
  if (!r) return base::Unexpected(base::Errorf("decode tools/call(%s) response: %w", name, r.error()));
  return r;
}

void MCPClient::failAll(const base::Error& err) {
  std::map<std::int64_t, std::shared_ptr<ReplyChan>> waiting;
  {
    std::lock_guard lock(pending_mu_);
    // The first error stays: after an EOF, a later Close does not replace it, and new calls still
    // report the EOF.
    if (!read_err_) read_err_ = err;
    closed_ = true;
    // Emptying the table under the lock means dispatch can no longer find these slots, and the
    // sends below run without holding it.
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) (void)slot->TrySend(Reply{.result = {}, .err = err});
}

void MCPClient::dispatch(std::string_view line) {
  base::JsonReader r(line);
  if (!r.BeginObject()) return;
  std::string_view id, result, error;
  bool has_result = false, has_error = false;
  std::string_view key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return;
    if (!*more) break;
    const std::string k(key);
    auto raw = r.SkipValue();
    if (!raw) return;
    if (k == "id") {
      id = *raw;
    } else if (k == "result") {
      result = *raw;
      has_result = true;
    } else if (k == "error") {
      error = *raw;
      // An explicit null error counts as none, so the result beside it stands. With a real error
      // present, the result is ignored.
      has_error = *raw != "null";
    }
  }
  if (!r.Finish()) return;
  // String ids are never ours.
  auto n = tools::RawI64(id);
  if (id.empty() || id == "null" || !n) return;
  std::optional<base::Error> err;
  if (has_error) {
    std::int64_t code = 0;
    std::string message, data;
    base::JsonReader er(error);
    if (!er.BeginObject()) return;
    for (;;) {
      auto more = er.NextKey(key);
      if (!more) return;
      if (!*more) break;
      if (key == "code") {
        auto num = er.ReadNumber();
        if (!num) return;
        auto c = tools::RawI64(*num);
        if (!c) return;
        code = *c;
      } else if (key == "message") {
        if (!readStringInto(er, message, "message")) return;
      } else if (key == "data") {
        auto raw = er.SkipValue();
        if (!raw) return;
        data = std::string(*raw);
      } else if (!er.SkipValue()) {
        return;
      }
    }
    err = base::Error(base::Sprintf("mcp rpc error (%d): %s", code, message))
              .WithDetail(std::make_shared<RPCErrorDetail>(code, message, data == "null" ? std::string() : data));
  }
  std::shared_ptr<ReplyChan> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(*n);
    if (it == pending_.end()) return;
    // The entry leaves the table before the reply is sent, so a second reply with the same id is
    // dropped. With calls 1 and 2 waiting, a reply to 2 wakes only that call and 1 stays in the
    // table.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  (void)slot->TrySend(Reply{.result = has_result && !err ? std::string(result) : std::string(), .err = std::move(err)});
}

void MCPClient::readLoop() {
  std::string buf(64 * 1024, '\0');
  std::string line;
  bool skipping = false;
  std::optional<base::Error> end;
  for (;;) {
    auto got = out_->Read(read_ctx_, std::span<char>(buf.data(), buf.size()));
    if (!got) {
      end = base::Errorf("mcp transport read error: %w", got.error());
      break;
    }
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so line never grows past the limit of 67,108,864 bytes. With
        // 67,108,000 held, a piece of 1,000 would make 67,109,000: the whole line is dropped and
        // the rest of it skipped up to its line feed.
        if (line.size() + piece.size() > kMaxMCPLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      // Without a line feed the piece waits in line for the next read. This must come before
      // remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop forever.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!skipping) {
        std::string_view t = base::TrimSpace(line);
        if (!t.empty()) dispatch(t);
      }
      skipping = false;
      line.clear();
    }
  }
  // A last line without a line feed is still handed out at EOF, and before failAll, so its caller
  // gets the reply and not the EOF error. After a read error the partial line is dropped.
  if (!end && !skipping) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) dispatch(t);
  }
  // Comes before done_ closes, so whoever wakes on Done already finds Closed() true.
  failAll(end.value_or(base::Error("mcp transport disconnected (EOF)")));
  out_->Close();
  done_.Close();
}

base::Status MCPClient::Close() {
  base::Status first = base::OkStatus();
  // Callers arriving meanwhile wait until the first is through and then get OK. close_fn_ must not
  // call Close itself, as it would wait for its own end.
  std::call_once(close_once_, [&] {
    failAll(base::Error("mcp client closed"));
    // Has to come before write_mu_ is taken: a writer stuck on a full pipe holds that lock until
    // this cancels it. It also ends the pending read, without which the join below could hang.
    cancel_read_();
    {
      std::lock_guard lock(write_mu_);
      if (in_) in_->Close();
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    if (close_fn_) first = close_fn_();
  });
  return first;
}

}  // namespace molvek::cua
