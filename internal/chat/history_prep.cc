/*
 * Turns messages into the form kept for model context and puts what the display needs into a
 * separate supplement. Citation tags in assistant text are parsed, merged by path and stripped,
 * and artifact sources give way to a short note. Inputs and results of private memory tools are
 * blanked, while results of the two widget tools shrink to one line, with their raw text saved
 * under the tool call's id. The message functions work on copies and return the message as it was
 * when its role or content shape does not fit. Shared state is limited to constant tables and
 * patterns compiled at first use.
 */
#include "internal/chat/history_prep.h"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/re2_match.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/chat/display.h"
#include "internal/chat/display_util.h"
#include "internal/session/ui_projector.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {
namespace {

// Limits distinct paths; further ranges for a path already listed are still merged in.
constexpr std::size_t kMaxCitationEntries = 64;
constexpr std::size_t kMaxRolloutIDs = 64;

// Group 1 holds the entry lines, group 2 the rollout lines. The entries element is required, the
// rollout element optional, and apart from white space nothing else may stand in the block.
const re2::RE2& reMemoryCitContent() {
  static const re2::RE2 re(
      R"((?is)<memory_citation>\s*<citation_entries>\s*([\s\S]*?)\s*</citation_entries>(?:\s*<rollout_ids>\s*([\s\S]*?)\s*</rollout_ids>)?\s*</memory_citation>)");
  return re;
}
// <antArtifact attrs>body</antArtifact>: group 1 the attributes, group 2 the body.
const re2::RE2& reAntArtifactTag() {
  static const re2::RE2 re(R"((?is)<antArtifact\b([^>]*)>([\s\S]*?)</antArtifact>)");
  return re;
}

// The quoted value of the type or title attribute, "" when there is none.
std::string artifactAttr(std::string_view attrs, std::string_view name) {
  static const re2::RE2 type_re(R"re((?i)\btype\s*=\s*(?:"([^"']*)"|'([^"']*)'))re");
  static const re2::RE2 title_re(R"re((?i)\btitle\s*=\s*(?:"([^"']*)"|'([^"']*)'))re");
  std::string dq, sq;
  if (!re2::RE2::PartialMatch(attrs, name == "type" ? type_re : title_re, &dq, &sq)) return {};
  // Each quote style has its own group and the one that took no part comes back empty, so the
  // non-empty one is the value.
  return dq.empty() ? sq : dq;
}

// Looser than reMemoryCitContent: it takes whatever lies between the tags. The lazy body ends at
// the nearest closing tag, which keeps the text between two blocks.
const re2::RE2& reMemoryCitBlock() {
  static const re2::RE2 re(R"((?is)<memory_citation>.*?</memory_citation>)");
  return re;
}
const re2::RE2& reMemoryRefURI() {
  static const re2::RE2 re(
      R"(^memory://(user\.md|project\.md|feedback\.md|reference\.md)#L(\d+)-L(\d+)@([a-f0-9]{64})$)");
  return re;
}
// The short form: user.md:3-7, or user.md:3 for a single line. It carries no revision, which can
// then come only from the metadata.
const re2::RE2& reMemoryRefColon() {
  static const re2::RE2 re(R"(^(user\.md|project\.md|feedback\.md|reference\.md):(\d+)(?:-(\d+))?$)");
  return re;
}
// The key must begin the metadata or directly follow a bar, and the value must run up to a bar or
// the end, so a longer digest does not match.
const re2::RE2& reMemoryRevMeta() {
  static const re2::RE2 re(R"((?i)(?:^|\|)revision=([a-f0-9]{64})(?:\||$))");
  return re;
}
// The lazy body ends at the first closing bracket followed by a bar or the end, so inner brackets
// survive: note=[see [1] too] gives "see [1] too".
const re2::RE2& reMemoryNoteMeta() {
  static const re2::RE2 re(R"((?i)(?:^|\|)note=\[([\s\S]*?)\](?:\||$))");
  return re;
}
const re2::RE2& reTripleNewlines() {
  static const re2::RE2 re("\n{3,}");
  return re;
}


// Empty input, a trailing non-digit or a number beyond int64 gives null. The reference patterns do
// not limit the digits, so overflow can occur.
std::optional<std::int64_t> decimal(std::string_view digits) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The pieces are views into s and must not outlive it. There is one more piece than there are
// newlines, so "a\n" gives "a" and an empty line; callers skip blank ones.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n')) {
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::string collapseAndTrim(std::string s) {
  re2::RE2::GlobalReplace(&s, reTripleNewlines(), "\n\n");
  return std::string(base::TrimSpace(s));
}

// Advances by whole runes, so the cut does not split a multi-byte character; n counts runes, not
// bytes.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).width;
  return std::string(s.substr(0, at));
}

const boost::json::array* listMember(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// A closed list: one key outside it disqualifies a receipt.
const std::set<std::string_view>& governanceFields() {
  static const std::set<std::string_view> s = {"kind", "status", "source_kind", "operation", "operationId",
                                               "contextReset", "code"};
  return s;
}

}  // namespace

// Compares exact names. The answer drives the blanking of display blocks, tool inputs and tool
// results alike, so a new private tool must be listed here to be covered in all three.
bool isPrivateMemoryTool(std::string_view name) {
  static const std::set<std::string_view> names = {"memory_list",    "memory_search",  "memory_read",
                                                   "memory_manage",  "context_manage", "memory_correct",
                                                   "memory_forget",  "record_memory"};
  return names.contains(name);
}

// Reads a reference with optional metadata after the first bar: user.md:12|note=[x] gives path
// user.md, lineStart and lineEnd 12, and note x. A line of neither form or with a bad range gives
// null, and the caller drops that line alone.
std::optional<boost::json::object> parseMemoryCitationEntry(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  std::string_view ref = line, meta;
  if (const std::size_t bar = line.find('|'); bar != std::string_view::npos) {
    ref = base::TrimSpace(line.substr(0, bar));
    meta = line.substr(bar + 1);
  }
  std::string path, start_text, end_text, revision;
  if (!re2::RE2::FullMatch(ref, reMemoryRefURI(), &path, &start_text, &end_text, &revision)) {
    revision.clear();
    if (!re2::RE2::FullMatch(ref, reMemoryRefColon(), &path, &start_text, &end_text)) return std::nullopt;
    if (end_text.empty()) end_text = start_text;
  }
  const std::optional<std::int64_t> start = decimal(start_text), end = decimal(end_text);
  // Lines count from 1 and a range holds at most 100: 10-109 passes, 10-110 has 101 lines and is
  // refused. Checking the order of the ends first keeps the subtraction within range.
  if (!start || !end || *start < 1 || *end < *start || *end - *start + 1 > 100) return std::nullopt;
  boost::json::object entry{{"path", path}, {"lineStart", *start}, {"lineEnd", *end}};
  std::string meta_revision;
  // A revision in the metadata wins over the one in the reference.
  if (re2::RE2::PartialMatch(meta, reMemoryRevMeta(), &meta_revision)) revision = meta_revision;
  if (!revision.empty()) entry["revision"] = revision;
  std::string note;
  if (re2::RE2::PartialMatch(meta, reMemoryNoteMeta(), &note)) {
    const std::string_view t = base::TrimSpace(note);
    if (!t.empty()) entry["note"] = firstRunes(t, 500);
  }
  return entry;
}

// Goes through left, then right, so entries keep first-seen order and the later side wins for
// revision and note. Either side may be null; repeats within one side are folded too. Null comes
// back when no entry and no rollout id is left.
std::optional<boost::json::object> mergeMemoryCitationMaps(const boost::json::object* left,
                                                          const boost::json::object* right) {
  if (left == nullptr && right == nullptr) return std::nullopt;
  boost::json::array entries;
  // Maps a path to its position in entries; a pointer could dangle, since push_back may move the
  // elements.
  std::map<std::string, std::size_t, std::less<>> by_path;
  boost::json::array rollouts;
  std::set<std::string, std::less<>> seen;
  for (const boost::json::object* side : {left, right}) {
    if (const boost::json::array* list = listMember(side, "entries")) {
      for (const boost::json::value& v : *list) {
        const boost::json::object* e = v.if_object();
        if (e == nullptr) continue;
        const std::string_view path = stringField(*e, "path");
        if (path.empty()) continue;
        auto it = by_path.find(path);
        if (it == by_path.end()) {
          // Skips the new path but lets the loop go on, so later entries for known paths are still
          // merged.
          if (entries.size() >= kMaxCitationEntries) continue;
          by_path.emplace(std::string(path), entries.size());
          entries.push_back(*e);
          continue;
        }
        boost::json::object& out = entries[it->second].as_object();
        const std::int64_t s0 = asInt(out.if_contains("lineStart")).value_or(0);
        const std::int64_t s1 = asInt(e->if_contains("lineStart")).value_or(0);
        const std::int64_t e0 = asInt(out.if_contains("lineEnd")).value_or(0);
        const std::int64_t e1 = asInt(e->if_contains("lineEnd")).value_or(0);
        // Keeps one range spanning both: 3-7 and 20-25 become 3-25, gap included.
        out["lineStart"] = std::min(s0, s1);
        out["lineEnd"] = std::max(e0, e1);
        // A later non-empty value replaces the earlier one; an empty value does not erase it.
        if (std::string_view r = stringField(*e, "revision"); !r.empty()) out["revision"] = r;
        if (std::string_view n = stringField(*e, "note"); !n.empty()) out["note"] = n;
        // Staleness sticks: one stale entry marks the path, and a later false does not clear it.
        if (const boost::json::value* st = e->if_contains("stale"); st != nullptr && st->is_bool() && st->get_bool()) {
          out["stale"] = true;
        }
      }
    }
    if (const boost::json::array* ids = listMember(side, "rolloutIds")) {
      for (const boost::json::value& v : *ids) {
        if (!v.is_string() || rollouts.size() >= kMaxRolloutIDs) continue;
        const std::string_view id = base::TrimSpace(std::string_view(v.get_string()));
        if (id.empty() || !seen.emplace(id).second) continue;
        rollouts.emplace_back(id);
      }
    }
  }
  if (entries.empty() && rollouts.empty()) return std::nullopt;
  return boost::json::object{{"entries", std::move(entries)}, {"rolloutIds", std::move(rollouts)}};
}

// Text without a well-formed block comes back byte for byte, untrimmed. Otherwise the blocks are
// cut out and the gaps collapsed. The citation can be null although the text changed, namely when
// the blocks held no valid entry line and no rollout id.
std::pair<std::string, std::optional<boost::json::object>> parseMemoryCitationFromText(std::string_view text) {
  boost::json::array entries, rollouts;
  bool any = false;
  base::ForEachRegexMatch(reMemoryCitContent(), text, [&](std::size_t, std::span<const std::string_view> g) {
    any = true;
    for (std::string_view line : splitLines(g[1])) {
      if (auto e = parseMemoryCitationEntry(line)) entries.push_back(std::move(*e));
    }
    // The rollout group is optional; a null data pointer means it took no part in the match.
    if (g[2].data() != nullptr && !g[2].empty()) {
      for (std::string_view line : splitLines(g[2])) {
        const std::string_view t = base::TrimSpace(line);
        if (!t.empty()) rollouts.emplace_back(t);
      }
    }
  });
  if (!any) return {std::string(text), std::nullopt};
  std::string cleaned(text);
  re2::RE2::GlobalReplace(&cleaned, reMemoryCitBlock(), "");
  const boost::json::object collected{{"entries", std::move(entries)}, {"rolloutIds", std::move(rollouts)}};
  // Merging with a null left side folds repeated paths, drops repeated rollout ids and applies
  // both caps.
  return {collapseAndTrim(std::move(cleaned)), mergeMemoryCitationMaps(nullptr, &collected)};
}

// Blocks keep their number and order: a text block that held nothing but a citation stays, with
// empty text.
std::pair<Message, std::optional<boost::json::object>> normalizeAssistantMemoryCitations(const Message& message) {
  const boost::json::array* content = isAssistant(message) ? contentList(message) : nullptr;
  if (content == nullptr) return {message, std::nullopt};
  boost::json::array blocks;
  blocks.reserve(content->size());
  std::optional<boost::json::object> citation;
  for (const boost::json::value& v : *content) {
    const boost::json::object* b = v.if_object();
    if (b == nullptr || blockType(*b) != "text") {
      blocks.push_back(v);
      continue;
    }
    auto [cleaned, cited] = parseMemoryCitationFromText(stringField(*b, "text"));
    boost::json::object copy = *b;
    copy["text"] = cleaned;
    blocks.push_back(std::move(copy));
    // Folds in block order, so for the same path the note and revision of a later block win.
    if (cited) citation = mergeMemoryCitationMaps(citation ? &*citation : nullptr, &*cited);
  }
  Message copy = message;
  copy["content"] = std::move(blocks);
  return {std::move(copy), std::move(citation)};
}

// The flag tells whether anything was replaced. With type="html" and title="Chart" the note reads:
// a html artifact titled "Chart" was displayed. Without a type the word "artifact" stands in, and
// without a title that part is left out.
std::pair<std::string, bool> summarizeArtifactsInText(std::string_view text) {
  std::string out;
  std::size_t last = 0;
  bool any = false;
  base::ForEachRegexMatch(reAntArtifactTag(), text, [&](std::size_t start, std::span<const std::string_view> g) {
    any = true;
    // last is the end of the previous match, so this copies just the text between two artifacts.
    out.append(text.substr(last, start - last));
    std::string type(base::TrimSpace(artifactAttr(g[1], "type")));
    if (type.empty()) type = "artifact";
    const std::string title(base::TrimSpace(artifactAttr(g[1], "title")));
    const std::string suffix = title.empty() ? std::string() : " titled \"" + title + "\"";
    out += base::Sprintf(
        "(History note: a %s artifact%s was displayed in the UI. Its source code is omitted from model context; do not "
        "repeat this note in replies.)",
        type, suffix);
    last = start + g[0].size();
  });
  if (!any) return {std::string(text), false};
  out.append(text.substr(last));
  return {collapseAndTrim(std::move(out)), true};
}

// Derives display blocks in content order. Blank text or thinking, images without readable media
// and other block types yield nothing, so the result can be empty or shorter than the content.
DisplayBlockList buildAssistantBaseUIBlocks(const Message& message) {
  DisplayBlockList out;
  for (const ContentBlock& b : messageBlocks(message)) {
    const std::string_view type = blockType(b);
    if (type == "text") {
      const boost::json::value* t = b.if_contains("text");
      if (t == nullptr || !t->is_string() || base::TrimSpace(t->get_string()).empty()) continue;
      for (DisplayBlock& e : session::expandTextBlocks({DisplayBlock{{"type", "text"}, {"content", *t}}})) {
        out.push_back(std::move(e));
      }
    } else if (type == "image") {
      std::optional<ImageBlockMedia> media = readImageBlockMedia(b);
      if (!media) continue;
      boost::json::object block{{"type", "image"}, {"mediaType", media->MediaType}};
      if (!media->Data.empty()) block["data"] = media->Data;
      if (!media->Ref.empty()) block["ref"] = media->Ref;
      out.push_back(std::move(block));
    } else if (type == "thinking") {
      const boost::json::value* t = b.if_contains("thinking");
      if (t == nullptr || !t->is_string() || base::TrimSpace(t->get_string()).empty()) continue;
      out.push_back(boost::json::object{{"type", "thinking"}, {"content", *t}});
    } else if (type == "tool_use") {
      out.push_back(display::ToolUseBlock(b, "done"));
    }
  }
  return out;
}

// The display copy gets empty strings, whereas prepareAssistantForHistory puts an empty object
// into the model's copy. The tool name stays visible.
boost::json::object redactMemoryToolUIBlock(const boost::json::object& block) {
  boost::json::object copy = block;
  if (blockType(block) == "tool_use" && isPrivateMemoryTool(stringField(block, "name"))) {
    copy["input"] = "";
    copy["result"] = "";
  }
  return copy;
}

// Gives two views of one message: the model's, with artifact notes and emptied memory inputs, and
// the supplement's display blocks. An empty display means they are derived from the message. A
// supplement can come back even if the message did not change.
std::pair<Message, std::optional<boost::json::object>> prepareAssistantForHistory(const Message& message,
                                                                                 const DisplayBlockList& display) {
  const boost::json::array* content = isAssistant(message) ? contentList(message) : nullptr;
  if (content == nullptr) return {message, std::nullopt};
  boost::json::array blocks;
  blocks.reserve(content->size());
  bool changed = false;
  for (const boost::json::value& v : *content) {
    const boost::json::object* b = v.if_object();
    if (b != nullptr && blockType(*b) == "tool_use" && isPrivateMemoryTool(stringField(*b, "name"))) {
      boost::json::object copy = *b;
      // Empties the arguments but keeps the block and its id, which the matching tool_result
      // refers to.
      copy["input"] = boost::json::object();
      blocks.push_back(std::move(copy));
      changed = true;
      continue;
    }
    if (b != nullptr && blockType(*b) == "text" && !stringField(*b, "text").empty()) {
      auto [text, replaced] = summarizeArtifactsInText(stringField(*b, "text"));
      if (replaced) {
        boost::json::object copy = *b;
        copy["text"] = text;
        blocks.push_back(std::move(copy));
        changed = true;
        continue;
      }
    }
    blocks.push_back(v);
  }
  // Uses the message as passed in, not the rewritten blocks, so the artifact source still reaches
  // the display.
  const DisplayBlockList built = display.empty() ? buildAssistantBaseUIBlocks(message) : DisplayBlockList();
  boost::json::array redacted;
  redacted.reserve(display.empty() ? built.size() : display.size());
  for (const DisplayBlock& d : display.empty() ? built : display) redacted.push_back(redactMemoryToolUIBlock(d));
  std::optional<boost::json::object> supplement;
  if (!redacted.empty()) supplement = boost::json::object{{"displayBlocks", std::move(redacted)}};
  if (!changed) return {message, std::move(supplement)};
  Message copy = message;
  copy["content"] = std::move(blocks);
  return {std::move(copy), std::move(supplement)};
}

// Accepts a string or a list of exactly one text-bearing block, holding a JSON object of the fixed
// kind with listed keys, scalar values and one of four statuses. prepareToolResultForHistory
// passes such content on unreplaced, so relaxing a check here lets more of a private tool's output
// into the history.
bool isGovernanceReceiptContent(const boost::json::value* content) {
  std::string_view text;
  if (content == nullptr) return false;
  if (content->is_string()) {
    text = content->get_string();
  } else if (content->is_array() && content->get_array().size() == 1 && content->get_array()[0].is_object() &&
             content->get_array()[0].get_object().if_contains("text") != nullptr &&
             content->get_array()[0].get_object().at("text").is_string()) {
    text = content->get_array()[0].get_object().at("text").get_string();
  } else {
    return false;
  }
  // Counts bytes, and comes before the parse so that long text is refused cheaply.
  if (text.empty() || text.size() > 2048) return false;
  base::Result<boost::json::value> parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return false;
  const boost::json::object& o = parsed->get_object();
  if (stringField(o, "kind") != "context_governance_receipt") return false;
  for (const auto& kv : o) {
    if (!governanceFields().contains(std::string_view(kv.key()))) return false;
    const boost::json::value& v = kv.value();
    if (v.is_object() || v.is_array()) return false;
    if (v.is_string() && v.get_string().size() > 512) return false;
  }
  const std::string_view status = stringField(o, "status");
  return status == "cancelled" || status == "committed" || status == "not_committed" || status == "cleanup_pending";
}

// The flag tells whether the text was replaced. For render_ui, {"code":"x","title":"Chart"} gives
// "render_ui: visual ready: Chart". Other tools, text that is no JSON object and objects without
// code keep their raw text.
std::pair<std::string, bool> summarizeToolResultText(std::string_view tool_name, std::string_view raw) {
  if (tool_name != "show_widget" && tool_name != "render_ui") return {std::string(raw), false};
  base::Result<boost::json::value> parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return {std::string(raw), false};
  const boost::json::object& o = parsed->get_object();
  if (tool_name == "show_widget" && stringField(o, "type") == "a2ui") {
    const boost::json::array* messages = listMember(&o, "messages");
    // With an empty message list control falls through to the code test below.
    if (messages != nullptr && !messages->empty()) return {"show_widget: ready: " + std::string(stringField(o, "title")), true};
  }
  if (!stringField(o, "code").empty()) {
    std::string_view type = stringField(o, "type");
    if (type.empty()) type = "visual";
    const std::string_view title = base::TrimSpace(stringField(o, "title"));
    return {base::Sprintf("%s: %s ready%s", tool_name, type, title.empty() ? std::string() : ": " + std::string(title)),
            true};
  }
  return {std::string(raw), false};
}

// Both maps are keyed by tool_use_id. A result is tested first for a private tool, then for an
// error, then for a widget summary; what fits none of these is kept as it is.
std::pair<Message, std::optional<boost::json::object>> prepareToolResultForHistory(const Message& message,
                                                                                  const StringMap& tool_names,
                                                                                  const StringMap& raw_texts) {
  const boost::json::array* content = isUser(message) ? contentList(message) : nullptr;
  if (content == nullptr) return {message, std::nullopt};
  boost::json::array blocks;
  blocks.reserve(content->size());
  boost::json::object overrides;
  bool changed = false;
  for (const boost::json::value& v : *content) {
    const boost::json::object* b = v.if_object();
    if (b == nullptr || blockType(*b) != "tool_result") {
      blocks.push_back(v);
      continue;
    }
    const std::string_view id = stringField(*b, "tool_use_id");
    auto name_it = tool_names.find(id);
    const std::string_view name = name_it == tool_names.end() ? std::string_view() : name_it->second;
    // Comes before the error test, so error text from a private tool is replaced too. An id
    // missing from tool_names has an empty name and does not count as private.
    if (isPrivateMemoryTool(name)) {
      if (isGovernanceReceiptContent(b->if_contains("content"))) {
        blocks.push_back(v);
        continue;
      }
      boost::json::object copy = *b;
      copy["content"] = kPrivateMemoryResultText;
      blocks.push_back(std::move(copy));
      changed = true;
      continue;
    }
    const boost::json::value* is_error = b->if_contains("is_error");
    if (is_error != nullptr && is_error->is_bool() && is_error->get_bool()) {
      blocks.push_back(v);
      continue;
    }
    auto raw_it = raw_texts.find(id);
    // A raw text supplied for this id takes precedence over the text in the block.
    const std::string raw = raw_it != raw_texts.end() ? raw_it->second : extractToolResultRawText(b->if_contains("content"));
    if (!raw.empty()) {
      auto [summary, summarised] = summarizeToolResultText(name, raw);
      if (summarised) {
        // Saves the full text that the summary replaces. The private branch above stores no
        // override, so its original text does not reach the supplement.
        overrides[id] = raw;
        boost::json::object copy = *b;
        copy["content"] = summary;
        blocks.push_back(std::move(copy));
        changed = true;
        continue;
      }
    }
    blocks.push_back(v);
  }
  if (!changed) return {message, std::nullopt};
  Message copy = message;
  copy["content"] = std::move(blocks);
  std::optional<boost::json::object> supplement;
  // When only private results were replaced there are no overrides, and the changed message comes
  // back without a supplement.
  if (!overrides.empty()) supplement = boost::json::object{{"toolResultOverrides", std::move(overrides)}};
  return {std::move(copy), std::move(supplement)};
}

}  // namespace molvek::chat
