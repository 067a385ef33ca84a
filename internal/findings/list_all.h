// The active findings of every scope at once, each with the scope it belongs to.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/findings/store.h"

namespace molvek::findings {

// Pairs a finding with its scope, so that a list across many folders can still tell which one each
// finding came from.
struct ScopedEntry {
  // The types are qualified because the members reuse their names, which inside the struct would
  // otherwise hide the types.
  findings::Entry Entry;
  findings::Scope Scope;
};

struct ListAllCounts {
  int Total = 0;
  int Open = 0;
  int Handling = 0;
  int Stale = 0;
};

// Counts can be larger than the size of Entries, because findings beyond the cap are still
// counted: the test has 255 counted and 200 returned.
struct ListAllResponse {
  std::vector<ScopedEntry> Entries;
  ListAllCounts Counts;
  int ScopesScanned = 0;
};

inline constexpr std::size_t kMaxListAllEntries = 200;

base::Result<ListAllResponse> ListAll(Store& store, const base::Context& ctx);

Scope inferLegacyScope(std::string_view name, std::string_view kind, std::string_view suffix,
                       const std::vector<scopeHints>& hints);
std::chrono::system_clock::time_point entrySortTimestamp(const Entry& e);

}  // namespace molvek::findings

template <>
struct molvek::base::JsonCodec<molvek::findings::ScopedEntry> {
  // The entry's keys at the top level, then `scope`.
  static void Write(JsonWriter& w, const molvek::findings::ScopedEntry& v) {
    // The entry is encoded to a local string first, so a failure in either half reaches the writer
    // as an error and leaves no half-written object behind.
    std::string text;
    if (auto st = AppendJSON(text, v.Entry, w.options()); !st) return w.Fail(st.error());
    // Drops the entry's closing brace to reopen the object: {"title":"t"} becomes
    // {"title":"t","scope":{...}}. The entry must encode as an object with at least one key, since
    // a comma follows directly.
    text.pop_back();
    text += ",\"scope\":";
    if (auto st = AppendJSON(text, v.Scope, w.options()); !st) return w.Fail(st.error());
    text += '}';
    w.Raw(text);
  }
  static std::string TypeName() { return "findings.ScopedEntry"; }
};
template <>
struct molvek::base::JsonFields<molvek::findings::ListAllCounts> {
  using C = molvek::findings::ListAllCounts;
  static constexpr std::string_view kName = "ListAllCounts";
  static constexpr auto kFields = std::make_tuple(JsonField("total", &C::Total), JsonField("open", &C::Open),
                                                  JsonField("handling", &C::Handling), JsonField("stale", &C::Stale));
};
template <>
struct molvek::base::JsonFields<molvek::findings::ListAllResponse> {
  using R = molvek::findings::ListAllResponse;
  static constexpr std::string_view kName = "ListAllResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("entries", &R::Entries), JsonField("counts", &R::Counts),
                                                  JsonField("scopes_scanned", &R::ScopesScanned));
};
