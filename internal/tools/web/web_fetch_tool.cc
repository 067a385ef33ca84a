// The web_fetch tool's calls, its process-wide snapshot store and its page documents.
//
// Snapshot texts never change once stored, so a page is rendered and encoded outside the
// store lock; only the short bookkeeping (eviction, lookups, cursor registration) holds it,
// and fetches of different runs do not queue behind one another's rendering.
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/utf8.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"
#include "internal/tools/web/web_extract.h"
#include "internal/tools/web/web_fetch.h"
#include "internal/tools/web/web_fetch_store.h"
#include "internal/tools/web/web_search.h"

namespace molvek::tools {

struct webAttempt {
  std::string backend;
  std::string outcome;
  std::string reason;
};

// Byte offsets into the snapshot's whole text, not into the page: startByte is included, endByte
// is not. The second page of a 20000-byte text might carry 8192, 16384 and 20000.
struct webRange {
  std::size_t startByte = 0, endByte = 0, totalBytes = 0;
};

// The success document for one page. The defaults hold for each successful fetch; renderWebPage
// fills in the rest from the snapshot.
struct webFetchResult {
  int version = 1;
  std::string kind = "fetch";
  std::string executionId;
  std::string backend = "local_http";
  std::vector<webAttempt> attempts;
  std::vector<std::string> warnings;
  std::string originalUrl, finalUrl, retrievedAt, title, method, coverage;
  std::string status = "ok";
  std::string snapshotId;
  std::string content;
  webRange range;
  // True exactly when nextCursor is empty, since both are decided by whether the page's end
  // reaches the total.
  bool pageComplete = false;
  std::optional<std::string> nextCursor;
};

// The error document. backend is empty when the input was rejected before any fetch or cursor
// lookup began.
struct webFetchFailure {
  int version = 1;
  std::string kind = "fetch";
  std::string executionId;
  std::optional<std::string> backend;
  std::vector<webAttempt> attempts;
  std::vector<std::string> warnings;
  std::string status;
  std::string code;
  bool retryable = false;
};

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::webAttempt> {
  using T = molvek::tools::webAttempt;
  static constexpr std::string_view kName = "webAttempt";
  // An empty reason is left out of the JSON, so a plain successful attempt shows only its backend
  // and outcome.
  static constexpr auto kFields = std::make_tuple(JsonField("backend", &T::backend), JsonField("outcome", &T::outcome),
                                                  JsonField("reason", &T::reason, kOmitEmpty));
};
template <>
struct molvek::base::JsonFields<molvek::tools::webRange> {
  using T = molvek::tools::webRange;
  static constexpr std::string_view kName = "webRange";
  static constexpr auto kFields = std::make_tuple(JsonField("startByte", &T::startByte),
                                                  JsonField("endByte", &T::endByte),
                                                  JsonField("totalBytes", &T::totalBytes));
};
template <>
struct molvek::base::JsonFields<molvek::tools::webFetchResult> {
  using T = molvek::tools::webFetchResult;
  static constexpr std::string_view kName = "webFetchResult";
  // nextCursor is listed last, and adoptCursor relies on that when it searches the encoded
  // document from its end.
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &T::version), JsonField("kind", &T::kind), JsonField("executionId", &T::executionId),
      JsonField("backend", &T::backend), JsonField("attempts", &T::attempts), JsonField("warnings", &T::warnings),
      JsonField("originalUrl", &T::originalUrl), JsonField("finalUrl", &T::finalUrl),
      JsonField("retrievedAt", &T::retrievedAt), JsonField("title", &T::title), JsonField("method", &T::method),
      JsonField("coverage", &T::coverage), JsonField("status", &T::status), JsonField("snapshotId", &T::snapshotId),
      JsonField("content", &T::content), JsonField("range", &T::range), JsonField("pageComplete", &T::pageComplete),
      JsonField("nextCursor", &T::nextCursor));
};
template <>
struct molvek::base::JsonFields<molvek::tools::webFetchFailure> {
  using T = molvek::tools::webFetchFailure;
  static constexpr std::string_view kName = "webFetchFailure";
  static constexpr auto kFields = std::make_tuple(
      JsonField("version", &T::version), JsonField("kind", &T::kind), JsonField("executionId", &T::executionId),
      JsonField("backend", &T::backend), JsonField("attempts", &T::attempts), JsonField("warnings", &T::warnings),
      JsonField("status", &T::status), JsonField("code", &T::code), JsonField("retryable", &T::retryable));
};

namespace molvek::tools {
namespace {

// Upper bound on the raw text in a page, before JSON encoding.
constexpr std::size_t kWebPageBytes = 8192;
// Upper bound on the encoded document, which can be far larger than its text: a control character
// such as U+0001 takes six bytes as a JSON escape, so 8192 of them fill 49152 bytes before any
// other field is counted.
constexpr std::size_t kWebPageDocumentLimit = 49152;
constexpr std::size_t kWebPageShrink = 256;
constexpr std::size_t kWebInputLimit = 8192;
constexpr std::size_t kWebURLRunes = 4096;
constexpr std::size_t kWebCursorRunes = 128;
constexpr auto kWebFetchDeadline = std::chrono::seconds(30);
// 32 MiB of extraction share. Smaller pages skip malloc_trim, which works over the whole process
// heap and so is not worth its cost for them.
constexpr std::size_t kWebTrimAfterShare = std::size_t{32} << 20;

// isCursor tells which of the two strings is set; the other stays empty.
struct webFetchRequest {
  std::string url, cursor;
  bool isCursor = false;
};

// Accepts an object with exactly one member, either url or cursor, holding a string. Anything else
// gives nullopt, which Execute reports as invalid_input.
std::optional<webFetchRequest> parseWebFetchInput(std::string_view raw) {
  auto members = JSONObject(raw);
  if (!members) return std::nullopt;
  auto value = DecodeJSONValue(raw);
  // The limit is applied to the decoded value encoded again, not to the raw text as it arrived.
  if (!value || LegacyJSON(*value).size() > kWebInputLimit) return std::nullopt;
  for (const auto& [name, _] : *members) {
    if (name != "url" && name != "cursor") return std::nullopt;
  }
  // The loop above lets through an empty object and one with both names; this check stops both,
  // and it makes the begin() below valid.
  if (members->size() != 1) return std::nullopt;
  const bool cursor = members->contains("cursor");
  auto text = RawString(members->begin()->second);
  // Length is counted in runes, not bytes, with a much tighter limit for a cursor (128) than for a
  // URL (4096).
  if (!text || base::RuneCount(*text) > (cursor ? kWebCursorRunes : kWebURLRunes)) return std::nullopt;
  webFetchRequest req;
  req.isCursor = cursor;
  (cursor ? req.cursor : req.url) = std::move(*text);
  return req;
}

ToolResult webFetchFailureResult(std::string execution_id, std::optional<std::string> backend,
                                 std::vector<webAttempt> attempts, std::string code) {
  webFetchFailure f{.executionId = std::move(execution_id), .backend = std::move(backend),
                    .attempts = std::move(attempts)};
  // fake_ip_dns is an internal code. Callers see policy_denied, with a warning that says what to
  // change. The rewrite has to come before status and retryable are worked out, so that they match
  // the code reported.
  if (code == "fake_ip_dns") {
    code = "policy_denied";
    f.warnings = {
        "DNS returned a reserved address in 198.18.0.0/15. If your proxy uses fake-IP DNS, configure it to return "
        "real IP addresses for this domain and retry."};
  }
  f.status = webRejectedCode(code) ? "rejected" : "error";
  f.retryable = webRetryableCode(code);
  // Moved last, because the two lines above still read code.
  f.code = std::move(code);
  return ErrorResult(LegacyJSON(f));
}

// One page of a snapshot: the document, and the next cursor it offers (tentative until the
// store registers it), or a code.
struct renderedPage {
  std::string document;
  // Offset just past the page's text, which is where the next page starts and the key under which
  // the store files the next cursor.
  std::size_t end = 0;
  std::optional<std::string> nextCursor;
};

// Cuts a page at start, encodes it, and cuts it shorter until the document fits. It reads only the
// snapshot's fixed fields, never its tokens, so it can run without the store lock.
webResult<renderedPage> renderWebPage(const webSnapshot& snap, std::size_t start, const std::string& execution_id,
                                      const std::vector<webAttempt>& attempts) {
  const std::string& text = snap.bytes;
  const std::size_t total = text.size();
  std::size_t end = std::min(total, start + kWebPageBytes);
  // Each pass first moves end back to a UTF-8 character boundary. If a three-byte character starts
  // at 8191, text[8192] is a continuation byte, so end becomes 8191 and the next page begins with
  // that character whole.
  for (;;) {
    while (end < total && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // A page that cannot advance would hand out a cursor back to its own start. An empty text is
    // not caught here: start equals total, so it gives one empty, complete page.
    if (end == start && start < total) return std::unexpected("body_too_large");
    std::optional<std::string> next;
    if (end < total) next = NewUUIDv4();
    webFetchResult doc{.executionId = execution_id,
                       .attempts = attempts,
                       .warnings = snap.warnings,
                       .originalUrl = snap.originalURL,
                       .finalUrl = snap.finalURL,
                       .retrievedAt = snap.retrievedAt,
                       .title = snap.title,
                       .method = snap.method,
                       .coverage = snap.coverage,
                       .snapshotId = snap.id,
                       .content = text.substr(start, end - start),
                       .range = {start, end, total},
                       .pageComplete = end >= total,
                       .nextCursor = next};
    std::string encoded = LegacyJSON(doc);
    if (encoded.size() > kWebPageDocumentLimit && start < end) {
      // With 8192 control characters the first document is over the limit; the next pass tries
      // 7936, whose 47616 escaped bytes leave 1536 for the other fields. Once 256 bytes or fewer
      // remain, the page is given up as too large.
      end = end - start > kWebPageShrink ? end - kWebPageShrink : start;
      if (end == start) return std::unexpected("body_too_large");
      continue;
    }
    return renderedPage{std::move(encoded), end, std::move(next)};
  }
}

// The document with its tentative next cursor replaced by the one the store already holds
// for the same offset (both are UUIDs of the same length, so the size is unchanged).
void adoptCursor(renderedPage& page, const std::string& held) {
  if (!page.nextCursor || *page.nextCursor == held) return;
  const std::string from = "\"nextCursor\":\"" + *page.nextCursor + "\"";
  // Searched from the end because the title and content come earlier and are page data; the real
  // field is the last one.
  const std::size_t at = page.document.rfind(from);
  if (at != std::string::npos) page.document.replace(at, from.size(), "\"nextCursor\":\"" + held + "\"");
  page.nextCursor = held;
}

}  // namespace

// One store for the whole process, built on first use; C++ makes that initialisation thread-safe.
webFetchStore& webFetchStore::process() {
  static webFetchStore store;
  return store;
}

// Finds or creates the run for key and calls op on it with the lock held. op should be brief and
// must not keep the reference, since a later call may erase the run.
void webFetchStore::withRun(std::string_view key, const std::function<void(webRun&)>& op) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // Idle runs go before the lookup, so a run that has itself been idle for kWebRunIdle is dropped
  // and its caller starts with an empty one.
  std::erase_if(runs_, [&](const auto& kv) { return now - kv.second.lastUsed >= kWebRunIdle; });
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    // At the limit, the run unused for longest makes room, along with its snapshots and cursors.
    if (runs_.size() >= kWebMaxRuns) {
      auto oldest = std::ranges::min_element(runs_, {}, [](const auto& kv) { return kv.second.lastUsed; });
      runs_.erase(oldest);
    }
    it = runs_.emplace(std::string(key), webRun{}).first;
  }
  it->second.lastUsed = now;
  op(it->second);
}

std::size_t webFetchStore::runCount() {
  std::lock_guard lock(mu_);
  return runs_.size();
}

// Drops the oldest snapshots until one more fits by count and by bytes. It stops when none are
// left, so a text larger than kWebRunBytes is still admitted, alone.
void webRun::evictFor(std::size_t incoming) {
  auto stored = [&] {
    std::size_t n = 0;
    for (const auto& s : entries) n += s->bytes.size();
    return n;
  };
  while (!entries.empty() && (entries.size() >= kWebRunSnapshots || stored() + incoming > kWebRunBytes)) {
    // Copied, because pop_front may destroy the snapshot that owns the id.
    const std::string gone = entries.front()->id;
    entries.pop_front();
    std::erase_if(cursors, [&](const auto& kv) { return kv.second.id == gone; });
  }
}

// The shared pointer keeps the snapshot alive for a caller that renders it after leaving the lock,
// even if it is evicted meanwhile.
std::shared_ptr<webSnapshot> webRun::find(std::string_view id) const {
  for (const auto& s : entries) {
    if (s->id == id) return s;
  }
  return nullptr;
}

// Records the cursor both ways: tokens finds it by offset, so a page read again offers the same
// cursor, and cursors leads from it to the snapshot and offset. Call it with the store lock held.
void webRun::registerCursor(webSnapshot& snap, std::size_t end, const std::string& cursor) {
  snap.tokens.emplace(end, cursor);
  cursors[cursor] = webCursor{snap.id, end};
}

ToolPtr NewWebFetchTool(const std::string& session_id, bool rpc) {
  auto tool = std::make_shared<WebFetchTool>(session_id, rpc);
#ifdef MOLVEK_TEST_HOOKS
  // Test builds only: a child process under test fetches its pages from one loopback server.
  if (const char* target = std::getenv("MOLVEK_TEST_WEB_FETCH_TARGET"); target != nullptr && *target != '\0') {
    (void)tool->setTestTarget(target);
  }
#endif
  return tool;
}

ToolSpec WebFetchTool::Spec() const { return BuiltinSpec("web_fetch"); }

ExecuteResult WebFetchTool::Execute(const base::Context& ctx, const ToolCall& call) {
  // The call's own ID is used only outside rpc mode and when it is 1 to 128 bytes long; otherwise
  // a new UUID stands in.
  const std::string exec_id = rpc_ || call.ID.empty() || call.ID.size() > 128 ? NewUUIDv4() : call.ID;
  auto req = parseWebFetchInput(call.Input.view());
  if (!req) return webFetchFailureResult(exec_id, std::nullopt, {}, "invalid_input");
  webFetchStore& store = webFetchStore::process();

  if (req->isCursor) {
    std::shared_ptr<webSnapshot> snap;
    std::size_t start = 0;
    std::string code;
    // First of two short locked steps: resolve the cursor and take a reference to the snapshot.
    // Rendering happens between them, unlocked.
    store.withRun(runKey_, [&](webRun& run) {
      auto it = run.cursors.find(req->cursor);
      if (it == run.cursors.end()) {
        code = "cursor_invalid";
      } else if (!(snap = run.find(it->second.id))) {
        code = "cursor_expired";
      } else {
        start = it->second.start;
      }
    });
    if (!code.empty()) return webFetchFailureResult(exec_id, "local_http", {}, code);
    // Rendered with a tentative cursor; the store's own cursor for the same offset wins below.
    auto page = renderWebPage(*snap, start, exec_id, {});
    if (!page) return webFetchFailureResult(exec_id, "local_http", {}, page.error());
    store.withRun(runKey_, [&](webRun& run) {
      // While the page was rendered, the snapshot may have been evicted or the whole run replaced.
      // Registering a cursor then would leave it pointing at text the run no longer holds.
      if (run.find(snap->id) != snap) {
        code = "cursor_expired";
        return;
      }
      if (!page->nextCursor) return;
      // If two calls read the same page at once, the first to get here registers its cursor and
      // the second adopts it, so both documents offer the same one.
      if (auto held = snap->tokens.find(page->end); held != snap->tokens.end()) {
        adoptCursor(*page, held->second);
      } else {
        run.registerCursor(*snap, page->end, *page->nextCursor);
      }
    });
    if (!code.empty()) return webFetchFailureResult(exec_id, "local_http", {}, code);
    return TextResult(std::move(page->document));
  }

  // One deadline covers both the download and the wait for extraction budget, and the caller's own
  // context can end it sooner.
  auto [work, cancel] = base::WithTimeout(ctx, kWebFetchDeadline);
  std::string code;
  webPage fetched_page;
  webExtracted doc;
  if (auto page = readPage(work, req->url); !page) {
    code = page.error();
  } else if (const std::size_t share = webExtractionShare(page->body.size());
             !sharedWebPageBudget().acquire(work, share)) {
    code = "timeout";  // replaced below by what ended the wait
  } else {
    auto extracted = extractWebDocument(page->body, page->contentType, page->finalURL);
    // Freed before the share is given back. The fetches run on threads of their own, whose
    // allocator arenas keep what a large page freed for themselves; it goes back to the
    // system here, or the next fetches, in other arenas, add to it (16 pages of paragraphs
    // at once peaked at twice what the budget lets them hold).
    std::string().swap(page->body);
    if (share >= kWebTrimAfterShare) ::malloc_trim(0);
    // Given back whether or not extraction succeeded, and only on this branch, where acquire
    // succeeded.
    sharedWebPageBudget().release(share);
    if (!extracted) {
      code = extracted.error();
    } else {
      // page exists only within this if statement, so what the snapshot needs is moved out here.
      fetched_page = std::move(*page);
      doc = std::move(*extracted);
    }
  }
  // Overrides any earlier code, and even a finished extraction, once work has ended. The caller's
  // context tells a cancellation from a timeout. It is read before cancel() ends work.
  if (work.Cancelled()) code = ctx.Cancelled() ? "cancelled" : "timeout";
  cancel();
  if (!code.empty()) return webFetchFailureResult(exec_id, "local_http", {}, code);

  const std::vector<webAttempt> attempts = {{.backend = "local_http", .outcome = "ok"}};
  auto snap = std::make_shared<webSnapshot>();
  snap->id = NewUUIDv4();
  snap->originalURL = req->url;
  snap->finalURL = std::move(fetched_page.finalURL);
  snap->retrievedAt = std::move(fetched_page.retrievedAt);
  snap->title = std::move(doc.title);
  snap->method = std::move(doc.method);
  snap->coverage = std::move(doc.coverage);
  snap->warnings = std::move(doc.warnings);
  snap->bytes = std::move(doc.text);
  // A new snapshot has no cursors yet, so its first page needs nothing from the store.
  auto page = renderWebPage(*snap, 0, exec_id, attempts);
  store.withRun(runKey_, [&](webRun& run) {
    // Room is made before the push, so the new snapshot is never among those evicted.
    run.evictFor(snap->bytes.size());
    // A text whose first page cannot be rendered is not stored.
    if (!page) return;
    // The cursor and its snapshot are added under one lock, so no other call can see one without
    // the other.
    if (page->nextCursor) run.registerCursor(*snap, page->end, *page->nextCursor);
    run.entries.push_back(snap);
  });
  // The attempts still say ok here: the download worked and only the rendering failed.
  if (!page) return webFetchFailureResult(exec_id, "local_http", attempts, page.error());
  return TextResult(std::move(page->document));
}

}  // namespace molvek::tools
