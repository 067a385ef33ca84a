// Every board of every scope at once, each with the scope it belongs to.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/board/store.h"

namespace molvek::board {

struct ScopedBoard {
  // The member has the name of its type, so the type has to be qualified here.
  board::Board Board;
  std::string ScopeKind;
  std::string ScopeID;
  std::string ScopeLabel;
  // Empty when the scope has no known root, in which case the JSON leaves the key out.
  std::string ScopeRoot;
};

struct ListAllResult {
  std::vector<ScopedBoard> Boards;
  // Counts the scope folders that were read, including those without boards, so it can exceed the
  // number of scopes seen in Boards.
  int ScopesScanned = 0;
};

int scopeKindRank(std::string_view kind);
base::Result<ListAllResult> ListAll(Store& store, const base::Context& ctx, bool ensure_inbox);

}  // namespace molvek::board

template <>
struct molvek::base::JsonCodec<molvek::board::ScopedBoard> {
  // The board's keys at the top level, then the scope's.
  static void Write(JsonWriter& w, const molvek::board::ScopedBoard& v) {
    std::string text;
    if (auto st = AppendJSON(text, v.Board, w.options()); !st) return w.Fail(st.error());
    // Removes the board object's closing brace so that the scope keys join the same object; the
    // brace is put back at the end. The leading commas are right because a Board writes its keys
    // even when they are empty.
    text.pop_back();
    text += ",\"scope_kind\":" + QuoteJSON(v.ScopeKind, w.options().escape_html);
    text += ",\"scope_id\":" + QuoteJSON(v.ScopeID, w.options().escape_html);
    text += ",\"scope_label\":" + QuoteJSON(v.ScopeLabel, w.options().escape_html);
    if (!v.ScopeRoot.empty()) text += ",\"scope_root\":" + QuoteJSON(v.ScopeRoot, w.options().escape_html);
    text += '}';
    w.Raw(text);
  }
  static std::string TypeName() { return "board.ScopedBoard"; }
};
template <>
struct molvek::base::JsonFields<molvek::board::ListAllResult> {
  using R = molvek::board::ListAllResult;
  static constexpr std::string_view kName = "ListAllResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("boards", &R::Boards), JsonField("scopes_scanned", &R::ScopesScanned));
};
