// Tool search: the always-visible `tool_search` tool ranks a run's deferred tools against a
// free-text query (English or Chinese) and answers the best ones with their schemas, after
// which the model may call them directly.
//
//   std::vector<DeferredToolEntry> pool;
//   for (const auto& t : deferred) pool.push_back(DeferredEntryFromSpec(t->Spec()));
//   auto search = NewToolSearchTool(std::move(pool));
//   ExecuteResult r = search->Execute(ctx, call);      // {"query":...,"matches":[...]}
//   std::vector<std::string> names = ParseDiscoveredToolNames(AsText(r.result));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/tool.h"

namespace molvek::tools {

// One searchable tool.
struct DeferredToolEntry {
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  base::RawJSON InputSchema;  // canonical form
  std::string PromptSnippet;
  std::vector<std::string> PromptGuidelines;
};

// Name, description, snippet, tags and guidelines copied; the schema in canonical form.
DeferredToolEntry DeferredEntryFromSpec(const ToolSpec& spec);

class ToolSearchTool : public Tool {
 public:
  explicit ToolSearchTool(std::vector<DeferredToolEntry> entries, bool legacy_wire = false);

  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;
  bool Builtin() const override { return true; }

  // The same entries, answering in the legacy wire form (sorted keys, no HTML escapes) when on.
  std::shared_ptr<ToolSearchTool> WithLegacyWire(bool on) const;
  bool legacy_wire() const { return legacy_wire_; }
  const std::vector<DeferredToolEntry>& entries() const { return index_->entries; }

  // Entries with their lower-cased texts, shared by the tool's copies. The texts are made by
  // the first search, from any thread: most runs never search.
  struct Index {
    struct Folded {
      std::vector<std::string> names;
      std::vector<std::string> descriptions;
      std::vector<std::vector<std::string>> tags;
    };
    std::vector<DeferredToolEntry> entries;
    const Folded& folded() const;

   private:
    mutable std::once_flag once_;
    mutable Folded folded_;
  };

 private:
  ToolSearchTool(std::shared_ptr<const Index> index, bool legacy_wire)
      : index_(std::move(index)), legacy_wire_(legacy_wire) {}

  std::shared_ptr<const Index> index_;
  bool legacy_wire_;
};

std::shared_ptr<ToolSearchTool> NewToolSearchTool(std::vector<DeferredToolEntry> entries);

// Whether the tool is the built-in tool search itself, which the approval is not asked about
// outside strict runs; no tool is that by taking its name.
inline bool IsBuiltinToolSearch(const Tool* t) { return dynamic_cast<const ToolSearchTool*>(t) != nullptr; }

// The names a tool_search result lists under matches[].name, in order, empty names left out;
// nothing for text that does not read so.
std::vector<std::string> ParseDiscoveredToolNames(std::string_view text);

// The steps of a search, for tests and benchmarks.
bool IsTokenSeparator(char32_t r);
// Keywords of a query: split at separators, lower-cased, repeats dropped.
std::vector<std::string> TokenizeSearchQuery(std::string_view query);
// At least one character, all of the Han script.
bool IsPureHan(std::string_view s);
// Terms of pass 3: pure-Han keywords of four or more characters as neighbouring pairs, other
// keywords whole; no stop words, no repeats.
std::vector<std::string> CJKBigrams(const std::vector<std::string>& keywords);
bool IsSearchStopWord(std::string_view s);

struct EntryScore {
  bool qualifies = false;
  std::int64_t score = 0;
};
// 3 points per term in the name, 2 in the description, 1 in any tag; qualifies when at least
// min_matches terms match (never with no terms or min_matches below 1).
EntryScore ScoreDeferredEntry(const DeferredToolEntry& entry, const std::vector<std::string>& terms,
                              std::size_t min_matches);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::DeferredToolEntry> {
  using T = molvek::tools::DeferredToolEntry;
  static constexpr std::string_view kName = "DeferredToolEntry";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("tags", &T::Tags, kOmitEmpty), JsonField("input_schema", &T::InputSchema),
      JsonField("prompt_snippet", &T::PromptSnippet, kOmitEmpty),
      JsonField("prompt_guidelines", &T::PromptGuidelines, kOmitEmpty));
};
