/*
 * Reads a session transcript, one JSON record per line, and turns the results of certain tool
 * calls into library items. parseSessionJSONL takes lines from readLineBounded and decodes them; a
 * call in an assistant message waits in pendingCalls until a user message brings the result with
 * the same id. Call and result then go to one of three extract functions by tool name, and
 * mergeItem keeps one item per id in order of first appearance. Line length, waiting calls and
 * parsing each have a memory bound, and what exceeds one is skipped or given up without failing
 * the read.
 */
#include "internal/library/transcript.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <unordered_map>

#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::library {
namespace {

namespace json = boost::json;

const re2::RE2& writeResultPathRe() {
  // The dot does not match a newline, so a result of several lines names no path here.
  static const re2::RE2 re(R"(^Successfully wrote \d+ bytes to (.+)$)");
  return re;
}

// A call to another tool is not queued, and its result later finds nothing waiting. The last two
// names share the artifact path.
bool isTrackedTool(std::string_view name) {
  return name == "write" || name == "canvas" || name == "render_ui" || name == "show_widget";
}
bool isArtifactType(std::string_view t) {
  return t == "html" || t == "svg" || t == "mermaid" || t == "markdown" || t == "react";
}
bool isCanvasMode(std::string_view m) { return m == "artboard" || m == "spec" || m == "whiteboard" || m == "verify"; }
// The documents whose written content can serve as a preview; pdf and the office formats are left
// out. Callers pass the extension in lower case.
bool isTextDeliverableExt(std::string_view e) { return e == ".md" || e == ".html" || e == ".csv" || e == ".svg"; }

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

const json::string* stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}
std::string_view trimmedAt(const json::object& o, std::string_view key) {
  const json::string* s = stringAt(o, key);
  return s ? base::TrimSpace(view(*s)) : std::string_view();
}

// A tool call waiting for its result keeps only what its deliverable can use: a write's path
// and the two excerpts its content could give (not the content), an artifact or canvas call's
// encoded input (its content is the deliverable).
struct pendingToolUse {
  std::string id;
  std::string name;
  // Whether the call had an input object at all; without one a write gives no item.
  bool hasInput = false;
  std::string filePath;        // write: "file_path", else "path", trimmed
  bool hasContent = false;     // write: a non-empty "content"
  std::string markupExcerpt;   // write: the excerpt of the content as html or svg
  std::string plainExcerpt;    // write: the excerpt of the content as any other type
  // Stays empty for a write, and for an input too large to keep.
  std::string rawInput;
  base::SysTime ts{};
  // Set by add. It tells a call from an earlier one with the same id whose place is still queued.
  std::uint64_t arrival = 0;
};

// What calls still unanswered may hold, all together, while a transcript is read: past it the
// oldest waiting calls are given up, so a transcript of calls that never get their results,
// large or many, costs no more.
constexpr std::size_t kMaxPendingInputBytes = 32 << 20;
// A waiting call's share beside its texts (the record, its map entry, its place in the queue).
constexpr std::size_t kPendingOverheadBytes = sizeof(pendingToolUse) + 128;

// add and take must reach the same figure for a call, or the running total drifts; so a waiting
// call's texts must not change. The id counts twice, for its copies in the map and in the queue.
std::size_t pendingCost(const pendingToolUse& tu) {
  return kPendingOverheadBytes + 2 * tu.id.size() + tu.name.size() + tu.filePath.size() + tu.markupExcerpt.size() +
         tu.plainExcerpt.size() + tu.rawInput.size();
}

// The calls waiting for their results, oldest first. An answered or repeated call leaves its
// place in the queue behind; the places count against the bound until they are passed.
class pendingCalls {
 public:
  std::size_t bytes() const { return bytes_; }

  void add(pendingToolUse tu) {
    // A repeated id replaces the waiting call. The old place stays in the queue but no longer
    // matches by arrival.
    take(tu.id);
    tu.arrival = ++arrivals_;
    // The loop makes room from the oldest end and also clears places at the front whose call is
    // gone. It stops on an empty queue, so the new call is added in any case.
    const std::size_t cost = pendingCost(tu);
    while (!queue_.empty() && (bytes_ + cost > kMaxPendingInputBytes || stale(queue_.front()))) dropOldest();
    queue_.emplace_back(tu.id, tu.arrival);
    bytes_ += cost;
    // Copied first, because the record that holds the id is moved in the same call.
    std::string id = tu.id;
    calls_.insert_or_assign(std::move(id), std::move(tu));
  }

  // The waiting call of this id, no longer waiting.
  std::optional<pendingToolUse> take(const std::string& id) {
    // A call's cost is returned in two parts: its texts here, its overhead and id when dropOldest
    // passes the place. With 100 bytes of texts and the id "t1", add counts overhead + 4 + 100,
    // take returns 100 and dropOldest overhead + 4.
    auto found = calls_.find(id);
    if (found == calls_.end()) return std::nullopt;
    pendingToolUse tu = std::move(found->second);
    calls_.erase(found);
    // Its place stays queued and counted until passed: the cost less the texts it no longer holds.
    bytes_ -= pendingCost(tu) - (kPendingOverheadBytes + 2 * tu.id.size());
    return tu;
  }

 private:
  // A place is stale when its call was answered or when a later call has taken over the id.
  bool stale(const std::pair<std::string, std::uint64_t>& place) const {
    auto it = calls_.find(place.first);
    return it == calls_.end() || it->second.arrival != place.second;
  }
  void dropOldest() {
    auto [id, arrival] = std::move(queue_.front());
    queue_.pop_front();
    // The arrival check spares a newer call that reuses this id; it has a place of its own further
    // back.
    if (auto it = calls_.find(id); it != calls_.end() && it->second.arrival == arrival) (void)take(id);
    bytes_ -= kPendingOverheadBytes + 2 * id.size();
  }

  std::unordered_map<std::string, pendingToolUse> calls_;
  // Id and arrival number of each call added, oldest first, including calls already taken.
  std::deque<std::pair<std::string, std::uint64_t>> queue_;
  std::uint64_t arrivals_ = 0;
  // Waiting calls' texts plus the share of every queued place. It is unsigned, so each part must
  // be subtracted exactly once.
  std::size_t bytes_ = 0;
};

// A plain string is returned as it is; from a list the non-empty text blocks are joined by
// newlines, so "a", an image and "b" give "a\nb". Content of another form gives an empty text.
std::string extractToolResultText(const json::value* content) {
  if (content == nullptr) return "";
  if (const json::string* s = content->if_string()) return std::string(view(*s));
  const json::array* list = content->if_array();
  if (list == nullptr) return "";
  std::string out;
  bool first = true;
  for (const json::value& el : *list) {
    const json::object* o = el.if_object();
    if (o == nullptr) continue;
    const json::string* type = stringAt(*o, "type");
    const json::string* text = stringAt(*o, "text");
    if (type == nullptr || *type != "text" || text == nullptr || text->empty()) continue;
    if (!first) out.push_back('\n');
    out.append(view(*text));
    first = false;
  }
  return out;
}

struct artifactPayload {
  std::string artifactType, title, content;
};

std::optional<artifactPayload> parseArtifactPayload(std::string_view raw, bool allowA2UI) {
  std::string_view text = base::TrimSpace(raw);
  // Spares the parse for ordinary result messages, which do not start with a brace.
  if (!text.starts_with('{')) return std::nullopt;
  std::optional<json::object> obj = parseObject(text);
  if (!obj) return std::nullopt;
  // Lower case matters beyond this check: the excerpt builder compares the type exactly, so "HTML"
  // would keep its tags.
  std::string type = base::ToLower(trimmedAt(*obj, "type"));
  std::string_view title = trimmedAt(*obj, "title");
  if (isArtifactType(type)) {
    const json::string* code = stringAt(*obj, "code");
    // An empty "code" counts as missing, and "content" is tried instead. With neither there is
    // nothing to show and no item.
    if (code == nullptr || code->empty()) code = stringAt(*obj, "content");
    if (code == nullptr || code->empty()) return std::nullopt;
    return artifactPayload{type, title.empty() ? "Visual" : std::string(title), std::string(view(*code))};
  }
  const json::value* messages = obj->if_contains("messages");
  // A widget is recognised by a non-empty message list and no conflicting type. Its content is the
  // whole JSON text, not one member.
  if (allowA2UI && messages && messages->is_array() && !messages->as_array().empty() && (type.empty() || type == "a2ui")) {
    return artifactPayload{"a2ui", title.empty() ? "Interactive Widget" : std::string(title), std::string(text)};
  }
  return std::nullopt;
}

struct canvasPayload {
  json::object payload;
  std::string text;
};

std::optional<canvasPayload> parseCanvasPayload(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (!text.starts_with('{')) return std::nullopt;
  std::optional<json::object> obj = parseObject(text);
  if (!obj) return std::nullopt;
  // One of a known mode, a title or a canvas id is enough; an object with none of them is some
  // other JSON, such as a status reply.
  if (!isCanvasMode(base::ToLower(trimmedAt(*obj, "mode"))) && trimmedAt(*obj, "title").empty() &&
      trimmedAt(*obj, "canvas_id").empty()) {
    return std::nullopt;
  }
  return canvasPayload{std::move(*obj), std::string(text)};
}

// Fills what the three kinds share; title, type, excerpt and availability are left to the caller.
// Since the id comes from session, kind and key, the key decides which results fall together as
// one item.
cachedItem newItem(std::string_view sessionID, const sessionSidecarMeta& meta, std::string_view kind,
                   std::string_view key, base::SysTime ts) {
  cachedItem c;
  c.item.ID = ComputeItemID(sessionID, kind, key);
  c.item.Kind = std::string(kind);
  c.item.SessionID = std::string(sessionID);
  c.item.BotID = meta.botID;
  c.item.Workspace = meta.workspace;
  c.createdAtTime = c.updatedAtTime = ts;
  c.item.CreatedAt = c.item.UpdatedAt = formatRFC3339UTC(ts);
  return c;
}

std::optional<cachedItem> extractArtifactItem(std::string_view sessionID, const sessionSidecarMeta& meta,
                                              const pendingToolUse& tu, std::string_view resultText, base::SysTime ts) {
  const bool allowA2UI = tu.name == "show_widget";
  std::optional<artifactPayload> p = parseArtifactPayload(resultText, allowA2UI);
  // The result has precedence over the input, which serves when the result is a mere confirmation.
  if (!p && !tu.rawInput.empty()) p = parseArtifactPayload(tu.rawInput, allowA2UI);
  if (!p) return std::nullopt;
  // Keyed by the call's id, so two separate calls give two items even with equal content.
  cachedItem c = newItem(sessionID, meta, kKindArtifact, tu.id, ts);
  c.item.ArtifactType = p->artifactType;
  c.item.Title = p->title;
  c.item.PreviewExcerpt = buildArtifactPreviewExcerpt(p->artifactType, p->content);
  c.item.Availability = std::string(kAvailabilityInline);
  // Moved last, since the excerpt above is still built from it.
  c.inlineContent = std::move(p->content);
  return c;
}

std::optional<cachedItem> extractCanvasItem(std::string_view sessionID, const sessionSidecarMeta& meta,
                                            const pendingToolUse& tu, std::string_view resultText, base::SysTime ts) {
  std::optional<canvasPayload> p = parseCanvasPayload(resultText);
  if (!p && !tu.rawInput.empty()) p = parseCanvasPayload(tu.rawInput);
  if (!p) return std::nullopt;
  std::string mode = base::ToLower(trimmedAt(p->payload, "mode"));
  // "canvas" has no excerpt of its own, so the preview then comes from the subtitle or the title.
  if (mode.empty()) mode = "canvas";
  std::string_view title = trimmedAt(p->payload, "title");
  std::string_view canvas_id = trimmedAt(p->payload, "canvas_id");
  // Later results for the same canvas id update one item: "c1" gives the key "canvas:c1" every
  // time. Without an id the call stands for itself, and the prefixes keep both sorts of key apart.
  std::string key = canvas_id.empty() ? "tool:" + tu.id : "canvas:" + std::string(canvas_id);
  cachedItem c = newItem(sessionID, meta, kKindCanvas, key, ts);
  c.item.ArtifactType = mode;
  c.item.Title = title.empty() ? "Canvas" : std::string(title);
  c.item.PreviewExcerpt = buildCanvasPreviewExcerpt(mode, p->payload);
  c.item.Availability = std::string(kAvailabilityInline);
  c.inlineContent = std::move(p->text);
  return c;
}

std::optional<cachedItem> extractWrittenFileItem(std::string_view sessionID, const sessionSidecarMeta& meta,
                                                 const pendingToolUse& tu, std::string_view resultText,
                                                 base::SysTime ts) {
  if (!tu.hasInput) return std::nullopt;
  std::string_view raw = tu.filePath;
  if (raw.empty()) return std::nullopt;
  // The result is needed as well as the input, since it can name the absolute path of a file given
  // relatively.
  std::string path = resolveWrittenFilePath(raw, resultText, meta.workspace);
  if (path.empty()) return std::nullopt;
  std::optional<deliverableClass> cls = classifyDeliverablePath(path);
  if (!cls || isNoiseDeliverablePath(path, meta.workspace)) return std::nullopt;
  // The key is the resolved path, so writing the same file again updates its item instead of
  // adding one.
  cachedItem c = newItem(sessionID, meta, cls->kind, path, ts);
  std::string title = base::Base(path);
  c.item.Title = (title == "." || title == "/") ? path : title;
  c.item.ArtifactType = cls->artifactType;
  // Both excerpts were made when the call was read; the type that chooses between them is known
  // only now that the path is resolved.
  if (cls->kind == kKindDocument && isTextDeliverableExt(base::ToLower(base::Ext(path))) && tu.hasContent) {
    c.item.PreviewExcerpt =
        cls->artifactType == "html" || cls->artifactType == "svg" ? tu.markupExcerpt : tu.plainExcerpt;
  }
  c.item.FilePath = std::move(path);
  // Nothing here looks at the disk, so the file counts as missing until someone has checked.
  c.item.Availability = std::string(kAvailabilityMissing);
  return c;
}

// The record fields read; a field of another JSON type than a string (or null) fails the line.
struct jsonlRecord {
  std::string recordID;
  std::string ts;
  json::object message;
};

std::optional<jsonlRecord> decodeRecord(std::string_view line) {
  std::optional<json::object> obj = parseObject(line);
  if (!obj) return std::nullopt;
  // Made in the parse's memory, so the message below moves in instead of being copied.
  jsonlRecord r{.message = json::object(obj->storage())};
  std::string camel, snake;
  // A null counts as absent, while a number or an object under one of these keys rejects the whole
  // record.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"recordId", &camel}, {"record_id", &snake},
                          {"ts", &r.ts}}) {
    const json::value* v = obj->if_contains(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = std::string(view(v->get_string()));
  }
  json::value* msg = obj->if_contains("message");
  if (msg == nullptr || !msg->is_object()) return std::nullopt;
  // The camel-case spelling wins unless it is absent or empty.
  r.recordID = !camel.empty() ? camel : snake;
  r.message = std::move(msg->as_object());
  return r;
}

// Folds a new item into the one already stored under its id, or appends the id to the order when
// it is new. A repeat keeps its first place in the list.
void mergeItem(cachedItem item, std::unordered_map<std::string, cachedItem>& items, std::vector<std::string>& order) {
  auto it = items.find(item.item.ID);
  if (it == items.end()) {
    order.push_back(item.item.ID);
    items.emplace(item.item.ID, std::move(item));
    return;
  }
  cachedItem& stored = it->second;
  // The earlier creation time survives: 10:00 stored and 11:00 new gives created 10:00, updated
  // 11:00. A zero time on either side gives way to the other.
  const bool keepCreated = stored.createdAtTime != base::SysTime{} &&
                           (item.createdAtTime == base::SysTime{} || stored.createdAtTime < item.createdAtTime);
  if (keepCreated) {
    item.createdAtTime = stored.createdAtTime;
    item.item.CreatedAt = stored.item.CreatedAt;
  }
  // Everything else comes from the item read last, whatever its time.
  stored = std::move(item);
}

}  // namespace

namespace {

// Memory that refuses to give out more than its limit in all, for parsing a text of outside
// origin: a line of a few million small numbers parses to many times its size.
class boundedResource final : public json::memory_resource {
 public:
  explicit boundedResource(std::size_t limit) : limit_(limit) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    // used_ never exceeds limit_, so the subtraction cannot wrap, as adding n to used_ could.
    if (n > limit_ - used_) throw std::bad_alloc();
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    // Counted after the allocation, so a failed one leaves the total unchanged.
    used_ += n;
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // n is the size given at allocation, as the memory_resource contract demands; the total relies
    // on it. The choice of delete below must mirror that of new.
    used_ -= n;
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, n, std::align_val_t(align));
    } else {
      ::operator delete(p, n);
    }
  }
  // Equal only to itself: a block handed to another resource would upset both totals.
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  const std::size_t limit_;
  std::size_t used_ = 0;
};

// What parsing one text may hold, the parser's own stack included: four times the longest line
// read (or twice a longer text's size), which leaves room for the calls still waiting within
// the read's bound. Text parses to about its size, dense structure to many times it (small
// numbers to thirty times).
constexpr std::size_t kMaxParsedBytes = 4 * static_cast<std::size_t>(defaultMaxJSONLLineBytes);

}  // namespace

std::optional<json::object> parseObject(std::string_view text) {
  // Tool inputs and widget payloads nest deeper than the parser's default of 32.
  json::parse_options options;
  options.max_depth = 1000;
  // The result keeps its memory alive; past the bound the text reads as no object.
  json::storage_ptr sp = json::make_shared_resource<boundedResource>(std::max(kMaxParsedBytes, 2 * text.size()));
  try {
    json::parser p(sp, options);
    // The constructor's pointer serves the parser's own working memory; without this call the
    // parsed value would come from the default resource and escape the bound.
    p.reset(sp);
    boost::system::error_code ec;
    // The text must be exactly one complete JSON value; a cut-off text or trailing characters set
    // the error.
    p.write(text.data(), text.size(), ec);
    if (ec) return std::nullopt;
    json::value v = p.release();
    if (!v.is_object()) return std::nullopt;
    return std::move(v.as_object());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

base::Result<std::string_view> lineReader::next() {
  // Reads from the file only once the buffer is used up, so a returned view holds just until the
  // next call.
  if (start_ == end_) {
    start_ = end_ = 0;
    auto n = file_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return base::Unexpected(n.error());
    end_ = *n;
    // An empty piece means the end of the file and nothing else, since a filled buffer yields at
    // least one byte.
    if (end_ == 0) return std::string_view();
  }
  std::string_view rest(buf_.data() + start_, end_ - start_);
  std::size_t nl = rest.find('\n');
  // The newline stays on the piece and marks the end of the line. A line that crosses the end of
  // the buffer comes in several pieces: "ab\ncd" gives "ab\n", then "cd", and the next read
  // continues the second line.
  std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
  start_ += piece.size();
  return piece;
}

base::Result<boundedLine> readLineBounded(lineReader& reader, std::size_t maxBytes) {
  boundedLine line;
  std::size_t gathered = 0;
  for (;;) {
    auto piece = reader.next();
    if (!piece) return base::Unexpected(piece.error());
    if (piece->empty()) {
      // The line may still hold bytes here, when the file does not end with a newline; the caller
      // must use them before it stops.
      line.eof = true;
      return line;
    }
    // The newline counts too: with a limit of 4, "abcd\n" has five bytes and is too long.
    gathered += piece->size();
    if (gathered > maxBytes) {
      line.tooLong = true;
      // Reading goes on to the newline so that the next call starts on a fresh line, but the
      // gathered bytes are released.
      line.bytes.clear();
      line.bytes.shrink_to_fit();
    } else {
      line.bytes.append(*piece);
    }
    if (piece->back() == '\n') return line;
  }
}

// Tries the given path, then the one named in the result, then the workspace, and takes the first
// that is absolute. For "a.md" the result "Successfully wrote 5 bytes to /w/a.md" gives "/w/a.md".
// With none of them the cleaned relative path is returned.
std::string resolveWrittenFilePath(std::string_view rawPath, std::string_view resultText, std::string_view workspace) {
  std::string raw = base::Clean(rawPath);
  if (base::IsAbs(raw)) return raw;
  std::string_view result = base::TrimSpace(resultText);
  std::string captured;
  if (re2::RE2::FullMatch(re2::StringPiece(result.data(), result.size()), writeResultPathRe(), &captured)) {
    std::string named = base::Clean(base::TrimSpace(captured));
    if (base::IsAbs(named)) return named;
  }
  std::string_view ws = base::TrimSpace(workspace);
  if (base::IsAbs(ws)) return base::Join(ws, raw);
  return raw;
}

std::optional<deliverableClass> classifyDeliverablePath(std::string_view filePath) {
  static constexpr std::pair<std::string_view, std::string_view> kDocuments[] = {
      {".md", "markdown"}, {".pdf", "pdf"},   {".svg", "svg"},   {".csv", "csv"},
      {".html", "html"},   {".docx", "docx"}, {".pptx", "pptx"}, {".xlsx", "xlsx"}};
  static constexpr std::string_view kImages[] = {".png", ".jpg", ".jpeg", ".webp"};
  // Lower case, so "PLAN.MD" is a markdown document too.
  std::string ext = base::ToLower(base::Ext(filePath));
  for (auto [e, type] : kDocuments) {
    if (ext == e) return deliverableClass{std::string(kKindDocument), std::string(type)};
  }
  for (std::string_view e : kImages) {
    // The type is the extension without its dot; "jpg" and "jpeg" stay two types.
    if (ext == e) return deliverableClass{std::string(kKindImage), std::string(e.substr(1))};
  }
  return std::nullopt;
}

namespace {

// Empty elements are skipped, so "/a//b/" gives a and b. The views point into p, which must
// outlive them.
std::vector<std::string_view> elementsOf(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool isTempRoot(std::string_view lower) { return lower == "/tmp" || lower == "/private/tmp" || lower == "/var/tmp"; }

}  // namespace

bool isNoiseDeliverablePath(std::string_view filePath, std::string_view workspace) {
  if (base::Base(filePath).starts_with('.')) return true;
  const std::string cleaned = base::Clean(filePath);
  const std::vector<std::string_view> elems = elementsOf(cleaned);
  for (std::string_view e : elems) {
    // These names count anywhere in the path, even above the workspace, and in any letter case.
    std::string lower = base::ToLower(e);
    if (lower == ".orvy-scratch" || lower == ".git" || lower == "node_modules") return true;
  }
  std::string_view ws = base::TrimSpace(workspace);
  if (!ws.empty()) {
    std::string ws_clean = base::Clean(ws);
    // A workspace that is itself a temporary root gives its files no exemption: "/tmp/a.md" is
    // noise with the workspace "/tmp", whereas "/tmp/proj/a.md" is kept with "/tmp/proj".
    if (!isTempRoot(base::ToLower(ws_clean))) {
      auto rel = base::Rel(ws_clean, cleaned);
      // Within the workspace only the part below it is judged, so a workspace under a hidden or
      // temporary directory does not condemn its own files.
      if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
        for (std::string_view e : elementsOf(*rel)) {
          if (e.starts_with('.')) return true;
        }
        return false;
      }
    }
  }
  const std::string lower = base::ToLower(cleaned);
  for (std::string_view root : {"/tmp", "/private/tmp", "/var/tmp"}) {
    // The slash after the root is required, or "/tmpfiles/a.md" would count as lying in /tmp.
    if (lower == root || (lower.starts_with(root) && lower.size() > root.size() && lower[root.size()] == '/')) {
      return true;
    }
  }
  // Outside the workspace a hidden directory at any level is enough.
  for (std::string_view e : elems) {
    if (e != "." && e != ".." && e.starts_with('.')) return true;
  }
  return false;
}

base::Result<std::vector<cachedItem>> parseSessionJSONL(const base::Context& ctx, const std::string& fullPath,
                                                        const struct stat& lstatInfo, std::string_view sessionID,
                                                        const sessionSidecarMeta& meta, std::int64_t maxLineBytes) {
  const std::size_t limit =
      static_cast<std::size_t>(maxLineBytes > 0 ? maxLineBytes : defaultMaxJSONLLineBytes);
  auto file = openSameRegularFile(fullPath, lstatInfo);
  if (!file) return base::Unexpected(file.error());
  // The file's modification time stands in for records without a usable time.
  const base::SysTime fallback{std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(lstatInfo.st_mtim.tv_sec) + std::chrono::nanoseconds(lstatInfo.st_mtim.tv_nsec))};

  lineReader reader(*file);
  std::uint64_t counter = 0;
  pendingCalls pending;
  std::unordered_map<std::string, cachedItem> items;
  std::vector<std::string> order;
  static const toolResultOverrides kNoOverrides;

  for (;;) {
    // Checked once per line, so cancelling ends the read with an error and without the items
    // gathered so far.
    if (ctx.Cancelled()) return base::Unexpected(ctx.Err().value_or(base::Error("context canceled")));
    auto line = readLineBounded(reader, limit);
    if (!line) return base::Unexpected(line.error());
    if (line->tooLong) {
      // A skipped line keeps its number, so the "legacy-" ids after it do not shift. Blank lines
      // take no number: an overlong line, a blank one and a record without an id make that record
      // "legacy-1".
      ++counter;
      if (line->eof) break;
      continue;
    }
    std::string_view text = base::TrimSpace(line->bytes);
    if (text.empty()) {
      if (line->eof) break;
      continue;
    }
    // Counted before decoding, so a line that fails to decode uses up a number as well.
    const std::uint64_t index = counter++;
    std::optional<jsonlRecord> rec = decodeRecord(text);
    if (rec) {
      std::string recordID = !rec->recordID.empty() ? rec->recordID : "legacy-" + std::to_string(index);
      const base::SysTime ts = parseRecordTimestamp(rec->ts, fallback);
      const json::string* role = stringAt(rec->message, "role");
      const json::value* content = rec->message.if_contains("content");
      const json::array* blocks = content ? content->if_array() : nullptr;
      if (role != nullptr && blocks != nullptr && *role == "assistant") {
        for (const json::value& el : *blocks) {
          const json::object* b = el.if_object();
          if (b == nullptr) continue;
          const json::string* type = stringAt(*b, "type");
          const json::string* name = stringAt(*b, "name");
          const json::string* id = stringAt(*b, "id");
          if (type == nullptr || *type != "tool_use" || name == nullptr || !isTrackedTool(view(*name)) ||
              id == nullptr || id->empty()) {
            continue;
          }
          pendingToolUse tu{.id = std::string(view(*id)), .name = std::string(view(*name)), .ts = ts};
          if (const json::value* in = b->if_contains("input"); in != nullptr && in->is_object()) {
            const json::object& input = in->as_object();
            tu.hasInput = true;
            if (tu.name == "write") {
              std::string_view p = trimmedAt(input, "file_path");
              if (p.empty()) p = trimmedAt(input, "path");
              tu.filePath = std::string(p);
              if (const json::string* content = stringAt(input, "content"); content != nullptr && !content->empty()) {
                tu.hasContent = true;
                // Two excerpts of at most 200 characters replace the content, because the path,
                // and with it the type, is settled only when the result arrives. The empty type
                // leaves the tags in.
                tu.markupExcerpt = buildArtifactPreviewExcerpt("html", view(*content));
                tu.plainExcerpt = buildArtifactPreviewExcerpt("", view(*content));
              }
            } else {
              // Room for it is made by giving up the oldest waiting calls; one too big for half the
              // bound is not kept.
              auto enc = base::MarshalJSONValue(*in, {.escape_html = true, .sort_keys = true});
              // A call whose input is dropped still waits: its result alone can yield the item.
              if (enc && enc->size() <= kMaxPendingInputBytes / 2) tu.rawInput = std::move(*enc);
            }
          }
          pending.add(std::move(tu));
        }
      } else if (role != nullptr && blocks != nullptr && *role == "user") {
        const toolResultOverrides* overrides = &kNoOverrides;
        if (meta.overrides) {
          // Overrides are found by record id first and by call id further down.
          if (auto it = meta.overrides->find(recordID); it != meta.overrides->end()) overrides = &it->second;
        }
        for (const json::value& el : *blocks) {
          const json::object* b = el.if_object();
          if (b == nullptr) continue;
          const json::string* type = stringAt(*b, "type");
          if (type == nullptr || *type != "tool_result") continue;
          const json::value* is_error = b->if_contains("is_error");
          // Only a boolean true marks a failure; an absent or differently typed flag counts as
          // success.
          const bool failed = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
          const json::string* use_id = stringAt(*b, "tool_use_id");
          std::string call_id = use_id ? std::string(view(*use_id)) : std::string();
          // Taken before the failure check, so that a failed call stops waiting too. A missing id
          // becomes an empty one, which is never queued.
          std::optional<pendingToolUse> waiting = pending.take(call_id);
          if (!waiting) continue;
          pendingToolUse tu = std::move(*waiting);
          if (failed) continue;
          std::string result_text;
          if (auto o = overrides->find(call_id); o != overrides->end()) {
            // The override replaces the recorded content entirely, even when it is empty.
            result_text = o->second;
          } else {
            result_text = extractToolResultText(b->if_contains("content"));
          }
          // The result's time comes first, then the call's, then the file's.
          base::SysTime item_time = ts;
          if (item_time == base::SysTime{}) item_time = tu.ts;
          if (item_time == base::SysTime{}) item_time = fallback;
          std::optional<cachedItem> item;
          if (tu.name == "write") {
            item = extractWrittenFileItem(sessionID, meta, tu, result_text, item_time);
          } else if (tu.name == "canvas") {
            item = extractCanvasItem(sessionID, meta, tu, result_text, item_time);
          } else {
            item = extractArtifactItem(sessionID, meta, tu, result_text, item_time);
          }
          if (item) mergeItem(std::move(*item), items, order);
        }
      }
    }
    // Tested after the record is handled, so a last line without a newline is not lost.
    if (line->eof) break;
  }

  std::vector<cachedItem> out;
  out.reserve(order.size());
  // Each id stands in the order once, so no item is moved from twice.
  for (const std::string& id : order) out.push_back(std::move(items.at(id)));
  return out;
}

}  // namespace molvek::library
