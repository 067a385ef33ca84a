/*
 * Searches a fixed list of deferred tools by free text and returns the best matches as JSON with
 * their input schemas. Execute parses the input, splits the query into lower-case terms and scores
 * each entry, loosening the demand in steps while nothing is found; the hits are then sorted, cut
 * to the limit and encoded. Entries and their lower-cased texts live in an index shared between a
 * tool and its legacy-wire variant, so the entries must stay unchanged once searching has begun.
 * ParseDiscoveredToolNames goes the other way and recovers tool names from response text.
 */
#include "internal/tools/tool_search.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/json_canonical.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/tools/catalog.h"
#include "internal/tools/legacy_compat.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

constexpr int kDefaultLimit = 10;
constexpr int kMaxLimit = 100;

constexpr std::string_view kSearchDescription =
    "If a tool is already visible in your tool list, call it directly without searching first. Search the "
    "catalogue of additional deferred tools that are not currently visible in your tool list. Matched "
    "case-insensitively against tool names, descriptions, and tags. Returns matching tool names together with "
    "their descriptions and input schemas, after which you can call them directly.";

constexpr std::string_view kSearchSchema =
    R"({"type":"object","properties":{"limit":{"type":"integer","description":"Maximum number of ranked search hits (1-100, default 10).","maximum":100,"minimum":1},"query":{"type":"string","description":"Free-text query describing the capability you need. Matched case-insensitively against tool names, descriptions, and tags."}},"required":["query"]})";

// Words that carry no search meaning, in English and Chinese. They are compared with lower-cased
// terms, so entries here must be lower case. The first search pass does not use the list.
constexpr std::array<std::string_view, 20> kStopWords = {
    "a", "an", "the", "to", "for", "in", "on", "of", "with", "and",
    "or", "my", "me", "please", "我", "想", "想要", "要", "一个", "请",
};

// Both members are optional so that a missing query can be told from a blank one, and a missing
// limit from a given one.
struct SearchInput {
  std::optional<std::string> query;
  std::optional<int> limit;
};

struct DiscoveredMatch {
  std::string name;
};
struct DiscoveredResult {
  std::vector<DiscoveredMatch> matches;
};

// The entry is a position in the index's entries and equally in its lower-cased arrays, so a hit
// makes sense only with the index it came from.
struct Hit {
  std::size_t entry;
  std::int64_t score;
};

// The terms' points against lower-cased texts of one entry.
EntryScore Score(std::string_view name, std::string_view description, const std::vector<std::string>& tags,
                 const std::vector<std::string>& terms, std::size_t min_matches) {
  // Without this guard a threshold of 0 would let an entry with no match at all qualify, since 0
  // >= 0.
  if (terms.empty() || min_matches < 1) return {};
  std::size_t matched = 0;
  std::int64_t score = 0;
  // A term earns 3 points in the name, 2 in the description and 1 in the tags, so at most 6, and
  // counts as matched once. Matching is by substring: "file" is found in "read_file". With terms
  // "read" and "file" against the name "read_file" and the description "reads a file", the score
  // is 10 with 2 matched.
  for (const std::string& term : terms) {
    bool hit = false;
    if (name.find(term) != std::string_view::npos) {
      score += 3;
      hit = true;
    }
    if (description.find(term) != std::string_view::npos) {
      score += 2;
      hit = true;
    }
    for (const std::string& tag : tags) {
      if (tag.find(term) != std::string::npos) {
        score += 1;
        hit = true;
        // One tag is enough; several tags holding the same term do not add up.
        break;
      }
    }
    if (hit) ++matched;
  }
  return EntryScore{matched >= min_matches, score};
}

// Hits come back in entry order, unsorted, and only those that reach min_matches.
std::vector<Hit> ScoreAll(const ToolSearchTool::Index& index, const std::vector<std::string>& terms,
                          std::size_t min_matches) {
  std::vector<Hit> hits;
  const ToolSearchTool::Index::Folded& folded = index.folded();
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const EntryScore s = Score(folded.names[i], folded.descriptions[i], folded.tags[i], terms, min_matches);
    if (s.qualifies) hits.push_back(Hit{i, s.score});
  }
  return hits;
}

ExecuteResult Failure(std::string text) { return ExecuteResult(ErrorResult(std::move(text))); }

// The response in the standard encoder's form: declared member order, HTML characters
// escaped.
base::Result<std::string> EncodeResponse(const ToolSearchTool::Index& index, std::string_view query, int limit,
                                         const std::vector<Hit>& hits) {
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Key("query");
  w.String(query);
  w.Key("limit");
  w.Int(limit);
  w.Key("total");
  // Counts the hits handed in, which Execute has already cut to the limit.
  w.Int(static_cast<std::int64_t>(hits.size()));
  w.Key("matches");
  w.BeginArray();
  for (const Hit& h : hits) {
    const DeferredToolEntry& e = index.entries[h.entry];
    w.BeginObject();
    w.Key("name");
    w.String(e.Name);
    w.Key("description");
    w.String(e.Description);
    w.Key("input_schema");
    w.Raw(base::CanonicalJSON(e.InputSchema.view()).view());
    w.Key("prompt_snippet");
    // The key is written even without a snippet, as null, so every match has the same members.
    if (e.PromptSnippet.empty()) {
      w.Null();
    } else {
      w.String(e.PromptSnippet);
    }
    w.Key("prompt_guidelines");
    w.BeginArray();
    for (const std::string& g : e.PromptGuidelines) w.String(g);
    w.EndArray();
    w.Key("score");
    w.Int(h.score);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Write errors are gathered by the writer and checked once here, before the text is used.
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

}  // namespace
}  // namespace molvek::tools

// A specialization must be declared in a namespace that encloses its template, and molvek::tools
// does not enclose molvek::base, so the namespace is closed here and reopened below. These must
// come before the FromJSON calls that use them.
template <>
struct molvek::base::JsonFields<molvek::tools::SearchInput> {
  using T = molvek::tools::SearchInput;
  static constexpr std::string_view kName = "toolSearchInput";
  static constexpr auto kFields = std::make_tuple(JsonField("query", &T::query), JsonField("limit", &T::limit));
};

template <>
struct molvek::base::JsonFields<molvek::tools::DiscoveredMatch> {
  using T = molvek::tools::DiscoveredMatch;
  static constexpr std::string_view kName = "toolSearchMatch";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::name));
};

template <>
struct molvek::base::JsonFields<molvek::tools::DiscoveredResult> {
  using T = molvek::tools::DiscoveredResult;
  static constexpr std::string_view kName = "toolSearchResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("matches", &T::matches));
};

namespace molvek::tools {

// Copies what a search needs and puts the schema into canonical form. The side effect is not
// carried over.
DeferredToolEntry DeferredEntryFromSpec(const ToolSpec& spec) {
  return DeferredToolEntry{
      .Name = spec.Name,
      .Description = spec.Description,
      .Tags = spec.Tags,
      .InputSchema = base::CanonicalJSON(spec.InputSchema.view()),
      .PromptSnippet = spec.PromptSnippet,
      .PromptGuidelines = spec.PromptGuidelines,
  };
}

// Underscore, hyphen and full stop are not separators, so "web_fetch" stays one term and can match
// a tool name directly. The code points from 0x3001 on are CJK and full-width punctuation.
bool IsTokenSeparator(char32_t r) {
  if (base::IsSpace(r)) return true;
  switch (r) {
    case '!': case '"': case '\'': case '(': case ')': case ',': case '/': case ':': case ';': case '?':
    case '[': case '\\': case ']': case '{': case '|': case '}':
    case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool IsSearchStopWord(std::string_view s) {
  return std::find(kStopWords.begin(), kStopWords.end(), s) != kStopWords.end();
}

// Returns lower-cased terms in order of first appearance, without duplicates: "Read file, READ"
// gives "read" and "file". Removing duplicates matters because the number of terms is the first
// pass's threshold and each term adds to the score.
std::vector<std::string> TokenizeSearchQuery(std::string_view query) {
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    std::string kw = base::ToLower(base::TrimSpace(piece));
    if (kw.empty() || std::find(out.begin(), out.end(), kw) != out.end()) return;
    out.push_back(std::move(kw));
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    const base::DecodedRune d = base::DecodeRune(query.substr(i));
    // An invalid byte decodes as U+FFFD, which is no separator.
    if (IsTokenSeparator(d.rune)) {
      // Skips the empty piece between two adjacent separators, such as a comma followed by a
      // space.
      if (i > start) add(query.substr(start, i - start));
      start = i + d.width;
    }
    i += d.width;
  }
  // The last term has no separator after it, so it is added here.
  if (i > start) add(query.substr(start, i - start));
  return out;
}

// True only if the whole string is Han characters; one Latin letter or digit makes it false. The
// pattern is compiled once, on first use, and kept for the life of the process.
bool IsPureHan(std::string_view s) {
  static const re2::RE2* const kHan = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return new re2::RE2(R"(\p{Han}+)", options);
  }();
  return !s.empty() && re2::RE2::FullMatch(s, *kHan);
}

// Chinese is written without spaces, so a whole phrase can arrive as one keyword that matches no
// entry. Han keywords of four or more characters are cut into overlapping pairs: "读取文件" gives
// "读取", "取文" and "文件". Other keywords stay whole. Stop words and repeats are dropped from both
// kinds.
std::vector<std::string> CJKBigrams(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  auto add = [&](std::string term) {
    if (IsSearchStopWord(term) || std::find(out.begin(), out.end(), term) != out.end()) return;
    out.push_back(std::move(term));
  };
  for (const std::string& kw : keywords) {
    if (IsPureHan(kw) && base::RuneCount(kw) >= 4) {
      // Han characters are valid UTF-8 here, so widths are exact.
      std::vector<std::size_t> starts;
      for (std::size_t i = 0; i < kw.size(); i += base::DecodeRune(std::string_view(kw).substr(i)).width) {
        starts.push_back(i);
      }
      // The end offset closes the list, so each pair runs from starts[k] to starts[k + 2]. Four
      // three-byte characters give 0, 3, 6, 9, 12 and therefore three pairs.
      starts.push_back(kw.size());
      for (std::size_t k = 0; k + 2 < starts.size(); ++k) add(kw.substr(starts[k], starts[k + 2] - starts[k]));
    } else {
      add(kw);
    }
  }
  return out;
}

// Scores one entry without an index, by the same rule as a search. The terms must already be lower
// case, since only the entry's texts are folded here.
EntryScore ScoreDeferredEntry(const DeferredToolEntry& entry, const std::vector<std::string>& terms,
                              std::size_t min_matches) {
  std::vector<std::string> tags;
  tags.reserve(entry.Tags.size());
  for (const std::string& t : entry.Tags) tags.push_back(base::ToLower(t));
  return Score(base::ToLower(entry.Name), base::ToLower(entry.Description), tags, terms, min_matches);
}

ToolSearchTool::ToolSearchTool(std::vector<DeferredToolEntry> entries, bool legacy_wire) : legacy_wire_(legacy_wire) {
  auto index = std::make_shared<Index>();
  index->entries = std::move(entries);
  index_ = std::move(index);
}

// Builds the lower-cased texts on first use and only once, even when several threads search at the
// same time. The arrays run parallel to entries, so each entry must add one item to each of them,
// even when it has no tags.
const ToolSearchTool::Index::Folded& ToolSearchTool::Index::folded() const {
  std::call_once(once_, [this] {
    folded_.names.reserve(entries.size());
    folded_.descriptions.reserve(entries.size());
    folded_.tags.reserve(entries.size());
    for (const DeferredToolEntry& e : entries) {
      folded_.names.push_back(base::ToLower(e.Name));
      folded_.descriptions.push_back(base::ToLower(e.Description));
      auto& tags = folded_.tags.emplace_back();
      tags.reserve(e.Tags.size());
      for (const std::string& t : e.Tags) tags.push_back(base::ToLower(t));
    }
  });
  return folded_;
}

std::shared_ptr<ToolSearchTool> NewToolSearchTool(std::vector<DeferredToolEntry> entries) {
  return std::make_shared<ToolSearchTool>(std::move(entries));
}

// The new tool points at the same index, so nothing is copied or folded again, and this tool keeps
// its own wire form.
std::shared_ptr<ToolSearchTool> ToolSearchTool::WithLegacyWire(bool on) const {
  return std::shared_ptr<ToolSearchTool>(new ToolSearchTool(index_, on));
}

ToolSpec ToolSearchTool::Spec() const {
  // Hosted runs show the model the catalogue's wording of the tool.
  if (legacy_wire_) return CatalogSpecOrDie("tool_search");
  return ToolSpec{
      .Name = "tool_search",
      .Description = std::string(kSearchDescription),
      .InputSchema = base::RawJSON(kSearchSchema),
      .SideEffect = std::string(kSideEffectReadOnly),
  };
}

ExecuteResult ToolSearchTool::Execute(const base::Context& ctx, const ToolCall& call) {
  // Cancellation is checked only here, before any work; a search that has started runs to its end.
  if (ctx.Cancelled()) return ExecuteResult(ErrorResult("Aborted"), ctx.Err().value_or(base::ErrCanceled()));

  SearchInput input;
  if (auto st = base::FromJSON(call.Input.view(), input, base::MessageParseBound(call.Input.view().size())); !st) {
    return Failure("Invalid parameters: " + st.error().Message());
  }
  if (!input.query) return Failure("Missing required parameter: query");
  const std::string query(base::TrimSpace(*input.query));
  if (query.empty()) return Failure("Parameter `query` must not be empty or whitespace-only");
  int limit = input.limit.value_or(kDefaultLimit);
  // An out-of-range limit is pulled into range rather than refused: 0 becomes 1 and 500 becomes
  // 100.
  limit = std::clamp(limit, 1, kMaxLimit);

  const Index& index = *index_;
  const std::vector<std::string> keywords = TokenizeSearchQuery(query);
  std::vector<Hit> hits;
  if (!keywords.empty()) {
    // First pass: an entry must match every keyword.
    hits = ScoreAll(index, keywords, keywords.size());
    // Second pass, for longer queries: stop words go and any two remaining words suffice. "please
    // read my file" keeps "read" and "file", so an entry without "please" or "my" can now match.
    if (hits.empty() && keywords.size() >= 3) {
      std::vector<std::string> kept;
      for (const std::string& k : keywords) {
        if (!IsSearchStopWord(k)) kept.push_back(k);
      }
      if (kept.size() >= 2) hits = ScoreAll(index, kept, 2);
    }
    // Last pass: two of the terms, then any one. It also serves queries without Han text, whose
    // terms are the keywords minus stop words. "read zebra" ends here with entries that match
    // "read" alone, while a lone "zebra" yields a single term and finds nothing.
    if (hits.empty()) {
      const std::vector<std::string> terms = CJKBigrams(keywords);
      if (terms.size() >= 2) {
        hits = ScoreAll(index, terms, 2);
        if (hits.empty()) hits = ScoreAll(index, terms, 1);
      }
    }
    // Sorting must come before the cut, or the limit would drop better hits. Equal scores go by
    // name, and equal names keep entry order.
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
      if (a.score != b.score) return a.score > b.score;
      return index.entries[a.entry].Name < index.entries[b.entry].Name;
    });
    if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  }

  base::Result<std::string> text = EncodeResponse(index, query, limit, hits);
  if (text && legacy_wire_) {
    base::Result<JSONValue> decoded = DecodeJSONValue(*text);
    if (decoded) {
      text = LegacyJSON(*decoded);
    } else {
      // The error replaces the text, so both ways of failing are reported by the one check below.
      text = std::unexpected(decoded.error());
    }
  }
  if (!text) return Failure("serialize tool_search result: " + text.error().Message());
  return ExecuteResult(TextResult(std::move(*text)));
}

// Blank or malformed text gives an empty list, never an error. Matches with an empty name are
// skipped; the order is kept and repeated names are not merged.
std::vector<std::string> ParseDiscoveredToolNames(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  DiscoveredResult result;
  if (!base::FromJSON(t, result, base::MessageParseBound(t.size()))) return {};
  std::vector<std::string> names;
  for (DiscoveredMatch& m : result.matches) {
    if (!m.name.empty()) names.push_back(std::move(m.name));
  }
  return names;
}

}  // namespace molvek::tools
