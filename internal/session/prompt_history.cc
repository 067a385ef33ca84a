/*
 * Finds the next older or newer user prompt across all session logs. PromptHistoryStep gets the
 * session list, newest first, picks the session to begin in and asks FindPromptInSession for one
 * session after another until one yields a prompt. That method splits the log with
 * ComputeLineOffsets and decodes line by line in the direction of travel, so lines beyond the
 * answer are not decoded. The session list is the only thing kept between steps, in the optional
 * cache; logs and meta files are read again each time.
 */
#include "internal/session/prompt_history.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/session/json_util.h"
#include "internal/session/store.h"

namespace molvek::session {

namespace json = boost::json;
using base::Context;
using base::Errorf;
using base::Result;
using base::Unexpected;

namespace {

// How old a cached session list may be. Until it expires, a step may miss a new session or use an
// outdated order.
constexpr std::chrono::seconds kPromptHistoryListLifetime(5);

// The result points into the parsed document and is valid only as long as that lives.
std::string_view View(const json::string& s) { return std::string_view(s.data(), s.size()); }

const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(json::string_view(key.data(), key.size()));
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

// For "a\r\n\nbc\r" the lines are "a" at 0, "" at 3 and "bc" at 4. Offsets count bytes of the raw
// content, line ends included, because cursors are compared with them. The texts are views into
// content, which must outlive them.
std::vector<LogLine> ComputeLineOffsets(std::string_view content) {
  std::vector<LogLine> out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view text = content.substr(start, end - start);
    // Takes off one CR at most: "x\r\r\n" gives "x\r".
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    out.push_back(LogLine{.offset = start, .text = text});
    // The last line has no LF. Without this exit, npos + 1 would wrap to 0 and the loop would
    // start over.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Content is raw JSON, either a string or an array of blocks; other kinds give no prompt. Text
// blocks are trimmed and joined by LF: " m1a ", an image, null and "m1b" become "m1a\nm1b".
std::optional<std::string> ExtractUserPromptFromMessage(std::string_view content) {
  content = detail::TrimSpace(content);
  if (content.empty()) return std::nullopt;
  if (content.front() == '"') {
    auto s = detail::DecodeString(content);
    if (!s) return std::nullopt;
    const std::string_view t = detail::TrimSpace(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (content.front() != '[') return std::nullopt;
  auto parsed = base::ParseJSON(content);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& block : parsed->get_array()) {
    if (block.is_null()) continue;
    // One block that is neither null nor an object voids the whole content, even if text was found
    // before it.
    if (!block.is_object()) return std::nullopt;
    const auto* type = Member(block.get_object(), "type");
    const auto* text = Member(block.get_object(), "text");
    if (type == nullptr || !type->is_string() || View(type->get_string()) != "text") continue;
    if (text == nullptr || !text->is_string()) continue;
    const std::string_view t = detail::TrimSpace(View(text->get_string()));
    if (t.empty()) continue;
    if (any) joined.push_back('\n');
    joined.append(t);
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// Only a line that fails to decode as a stored record is an error. A record without a usable
// message, a user role or any text is a normal "no prompt", so the search goes on.
Result<std::optional<std::string>> ParsePromptHistoryValue(std::string_view line,
                                                           const std::map<std::string, std::string>& display) {
  line = detail::TrimSpace(line);
  if (line.empty()) return std::optional<std::string>();
  auto rec = base::FromJSON<StoredSessionRecord>(line);
  if (!rec) return Unexpected(Errorf("Deserialize error: %w", rec.error()));
  auto msg = detail::RawObject::Parse(rec->message.view());
  if (!msg) return std::optional<std::string>();
  auto role = msg->Get("role");
  // The role is still raw JSON here; the leading quote shows that it is a string before it is
  // decoded.
  if (!role || role->empty() || role->front() != '"') return std::optional<std::string>();
  if (auto r = detail::DecodeString(*role); !r || *r != "user") return std::optional<std::string>();
  // The display text wins before the content is looked at, so even a message with images alone
  // gives a prompt if it has one. A blank display text falls back to the content.
  if (rec->record_id) {
    const std::string_view id = detail::TrimSpace(*rec->record_id);
    if (!id.empty()) {
      if (auto it = display.find(std::string(id)); it != display.end()) {
        const std::string_view t = detail::TrimSpace(it->second);
        if (!t.empty()) return std::optional<std::string>(std::string(t));
      }
    }
  }
  auto content = msg->Get("content");
  if (!content) return std::optional<std::string>();
  return ExtractUserPromptFromMessage(*content);
}

std::map<std::string, std::string> ReadPromptHistoryDisplayTexts(std::string_view meta_text) {
  std::map<std::string, std::string> out;
  auto parsed = base::ParseJSON(meta_text);
  if (!parsed || !parsed->is_object()) return out;
  const auto* messages = Member(parsed->get_object(), "messages");
  if (messages == nullptr || !messages->is_object()) return out;
  for (const auto& m : messages->get_object()) {
    // Entries of the wrong shape are left out one by one. With {"r":{"displayText":" s "},"x":5}
    // the result is only r, still untrimmed; the caller trims it.
    if (!m.value().is_object()) continue;
    const auto* d = Member(m.value().get_object(), "displayText");
    if (d != nullptr && d->is_string()) out.emplace(std::string(m.key()), std::string(View(d->get_string())));
  }
  return out;
}

// ---- the step ----

Result<std::vector<SessionRef>> Store::ListPromptHistorySessions(const Context& ctx) {
  // Read on every call, even when the list comes from the cache, so a session hidden a moment ago
  // disappears at once.
  MOLVEK_ASSIGN_OR_RETURN(auto hidden, HiddenSessionIDs(ctx));
  auto visible = [&](std::vector<SessionRef> list) {
    std::erase_if(list, [&](const SessionRef& r) { return hidden.contains(r.session_id); });
    return list;
  };
  const std::string key = storage_->CacheKey();
  if (cache_) {
    if (auto cached = cache_->Get(key, kPromptHistoryListLifetime)) return visible(std::move(*cached));
  }
  auto listed = storage_->List(ctx, SessionPath());
  if (!listed) return Unexpected(Errorf("IO error: %w", listed.error()));
  struct Found {
    SessionRef ref;
    std::optional<base::SysTime> modified;
  };
  std::vector<Found> found;
  for (const auto& f : *listed) {
    // "mid.jsonl" becomes the id "mid"; "mid.meta.json" is passed over.
    if (f.Name.size() < 6 || !f.Name.ends_with(".jsonl")) continue;
    // A log name that is not a valid session path fails the whole listing instead of being left
    // out.
    if (auto path = ParseSessionPath(f.Name); !path) return Unexpected(Errorf("IO error: %w", path.error()));
    Found entry{.ref = SessionRef{.session_id = f.Name.substr(0, f.Name.size() - 6)}, .modified = f.Modified};
    if (f.Modified) entry.ref.updated_at = FormatRFC3339UTC(*f.Modified);
    found.push_back(std::move(entry));
  }
  // Newest first, with undated sessions last. The sort is stable, so sessions with equal times, or
  // with none, keep the order of the listing.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    return *a.modified > *b.modified;
  });
  std::vector<SessionRef> sessions;
  sessions.reserve(found.size());
  for (auto& f : found) sessions.push_back(std::move(f.ref));
  sessions = visible(std::move(sessions));
  // Stored after filtering. A hit is filtered again above, because an id hidden later is still in
  // the stored list.
  if (cache_) cache_->Set(key, sessions);
  return sessions;
}

Result<std::optional<PromptHistoryEntry>> Store::FindPromptInSession(const Context& ctx, const SessionRef& session,
                                                                     PromptHistoryDirection direction,
                                                                     std::optional<std::uint64_t> bound,
                                                                     const std::optional<std::string>& skip) {
  std::map<std::string, std::string> display;
  // An unreadable or absent meta file is no error: prompts then show their own content instead of
  // a display text.
  if (auto meta = storage_->Read(ctx, MetaPath(session.session_id)); meta && meta->found) {
    display = ReadPromptHistoryDisplayTexts(meta->text);
  }
  auto path = ParseSessionPath(session.session_id + ".jsonl");
  if (!path) return Unexpected(Errorf("IO error: %w", path.error()));
  auto read = storage_->Read(ctx, *path);
  if (!read) return Unexpected(Errorf("IO error: %w", read.error()));
  // A log that went away after the listing counts as one without prompts, so the step moves on to
  // the next session.
  if (!read->found) return std::optional<PromptHistoryEntry>();
  const auto lines = ComputeLineOffsets(read->text);
  const bool older = direction == PromptHistoryDirection::kOlder;
  const std::size_t n = lines.size();
  // A prompt equal to the skip value is stepped over where it stands, as a new search bounded
  // by its offset would.
  for (std::size_t i = 0; i < n; ++i) {
    // With four lines, older visits 3, 2, 1, 0 and newer 0, 1, 2, 3.
    const LogLine& line = lines[older ? n - 1 - i : i];
    // The bound is exclusive, or the prompt under the cursor would be returned forever. Lines on
    // the wrong side are dropped before decoding, so a broken line there cannot fail the step.
    if (bound && (older ? line.offset >= *bound : line.offset <= *bound)) continue;
    MOLVEK_ASSIGN_OR_RETURN(auto value, ParsePromptHistoryValue(line.text, display));
    if (!value || (skip && *value == *skip)) continue;
    return std::optional<PromptHistoryEntry>(PromptHistoryEntry{
        .Value = std::move(*value), .Cursor = {.SessionID = session.session_id, .Offset = line.offset}});
  }
  return std::optional<PromptHistoryEntry>();
}

Result<std::optional<PromptHistoryEntry>> Store::PromptHistoryStep(const Context& ctx, PromptHistoryDirection direction,
                                                                   const std::optional<PromptHistoryCursor>& cursor,
                                                                   const std::optional<std::string>& start_session_id,
                                                                   const std::optional<std::string>& stop_session_id,
                                                                   const std::optional<std::string>& skip_value) {
  MOLVEK_ASSIGN_OR_RETURN(auto sessions, ListPromptHistorySessions(ctx));
  if (sessions.empty()) return std::optional<PromptHistoryEntry>();
  const bool older = direction == PromptHistoryDirection::kOlder;
  // Without a cursor the position is already the newest one, and nothing newer exists.
  if (!older && !cursor) return std::optional<PromptHistoryEntry>();
  auto index_of = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (sessions[i].session_id == id) return i;
    }
    return std::nullopt;
  };
  // A cursor takes precedence over the start session. An id that is not in the list falls back to
  // index 0, the newest session.
  std::size_t start = 0;
  if (cursor) {
    start = index_of(cursor->SessionID).value_or(0);
  } else if (start_session_id) {
    start = index_of(*start_session_id).value_or(0);
  }
  // Used in the newer direction only. An unlisted stop session sets no limit.
  const std::optional<std::size_t> stop = stop_session_id ? index_of(*stop_session_id) : std::nullopt;
  for (std::size_t k = 0; k < sessions.size(); ++k) {
    std::size_t idx = 0;
    // The list is newest first, so older climbs the index and newer descends. With new, mid, old
    // at 0, 1, 2, newer from old visits 2, 1, 0; with mid as the stop it ends after 1, so the stop
    // session itself is still searched.
    if (older) {
      idx = start + k;
      if (idx >= sessions.size()) break;
    } else {
      // Checked before the subtraction, which is unsigned and would wrap below zero.
      if (k > start) break;
      idx = start - k;
      if (stop && idx < *stop) break;
    }
    std::optional<std::uint64_t> bound;
    // The offset belongs to one log, so only the first session visited is bounded; the following
    // ones are searched from their end or beginning.
    if (k == 0 && cursor) bound = cursor->Offset;
    MOLVEK_ASSIGN_OR_RETURN(auto entry, FindPromptInSession(ctx, sessions[idx], direction, bound, skip_value));
    if (entry) return entry;
  }
  return std::optional<PromptHistoryEntry>();
}

}  // namespace molvek::session
