/*
 * Merges the candidates of the parsers that apply to the language into one list ordered by span,
 * keeping overlapping and equal spans.
 */
#include "internal/temporal/entities.h"

#include <algorithm>
#include <iterator>

#include "internal/temporal/chinese.h"
#include "internal/temporal/english.h"

namespace molvek::temporal {

std::vector<timeEntity> parseTimeEntities(std::string_view text, const Instant& ref, TemporalLanguage language) {
  std::vector<timeEntity> all = parseEnglishEntities(text, ref);
  if (language == TemporalLanguage::ZhHans || language == TemporalLanguage::ZhHant) {
    std::vector<timeEntity> zh = parseChineseEntities(text, ref);
    // English entries must already stand first here, because the stable sort leaves equal spans in
    // insertion order.
    all.insert(all.end(), std::make_move_iterator(zh.begin()), std::make_move_iterator(zh.end()));
  }
  std::stable_sort(all.begin(), all.end(), [](const timeEntity& a, const timeEntity& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  return all;
}

}  // namespace molvek::temporal
