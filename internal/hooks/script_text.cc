// The script white-space set and character cutting of script_value.h.
#include <utf8proc.h>

#include "internal/base/utf8.h"
#include "internal/hooks/script_value.h"

namespace molvek::hooks {

bool isJSSpace(char32_t r) {
  if ((r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0xA0) return true;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return true;
  // The space separators (Zs) from U+0100 up.
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string jsCollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.width);
    if (isJSSpace(r.rune)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    base::AppendRune(out, r.rune);
  }
  return out;
}

namespace {

utf8proc_category_t category(char32_t r) {
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

}  // namespace

bool isGraphemeControl(char32_t r) {
  if (r == 0x200C || r == 0x200D) return false;
  if (r == 0x0A || r == 0x0D || r == 0x2028 || r == 0x2029) return true;
  utf8proc_category_t c = category(r);
  if (c == UTF8PROC_CATEGORY_CC) return true;
  if (c == UTF8PROC_CATEGORY_CF) return !(r == 0x0600 || r == 0x110BD || (r >= 0xE0020 && r <= 0xE007F));
  return false;
}

bool isGraphemeExtend(char32_t r) {
  if (r == 0x200C || r == 0x200D || (r >= 0x1F3FB && r <= 0x1F3FF) || (r >= 0xE0020 && r <= 0xE007F)) return true;
  utf8proc_category_t c = category(r);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_MC;
}

hangulKind hangulKinds(char32_t r) {
  hangulKind k;
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0xA960 && r <= 0xA97C)) {
    k.l = true;
  } else if ((r >= 0x1160 && r <= 0x11A7) || (r >= 0xD7B0 && r <= 0xD7C6)) {
    k.v = true;
  } else if ((r >= 0x11A8 && r <= 0x11FF) || (r >= 0xD7CB && r <= 0xD7FB)) {
    k.t = true;
  } else if (r >= 0xAC00 && r <= 0xD7A3) {
    ((r - 0xAC00) % 28 == 0 ? k.lv : k.lvt) = true;
  }
  return k;
}

bool graphemeBreak(char32_t prev, char32_t r, int ri_run) {
  if (prev == 0x0D && r == 0x0A) return false;
  if (isGraphemeControl(prev) || isGraphemeControl(r)) return true;
  hangulKind p = hangulKinds(prev), c = hangulKinds(r);
  if (p.l && (c.l || c.v || c.lv || c.lvt)) return false;
  if ((p.lv || p.v) && (c.v || c.t)) return false;
  if ((p.lvt || p.t) && c.t) return false;
  if (isGraphemeExtend(r)) return false;
  if (prev == 0x200D && (r == 0xA9 || r == 0xAE || (r >= 0x2190 && r <= 0x21FF) || (r >= 0x2300 && r <= 0x23FF) ||
                         (r >= 0x2600 && r <= 0x27BF) || (r >= 0x2B00 && r <= 0x2BFF) ||
                         (r >= 0x1F000 && r <= 0x1FAFF))) {
    return false;
  }
  if (isRegionalIndicator(prev) && isRegionalIndicator(r) && ri_run % 2 == 1) return false;
  return true;
}

std::string truncateGraphemes(std::string_view s, std::int64_t limit) {
  if (limit < 0) return std::string(s);
  std::int64_t started = 0;
  char32_t prev = 0;
  int ri_run = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    base::DecodedRune d = base::DecodeRune(s.substr(pos));
    bool starts = started == 0 || graphemeBreak(prev, d.rune, ri_run);
    if (starts) {
      if (started == limit) return std::string(s.substr(0, pos));
      ++started;
    }
    ri_run = isRegionalIndicator(d.rune) ? ri_run + 1 : 0;
    prev = d.rune;
    pos += d.width;
  }
  return std::string(s);
}

}  // namespace molvek::hooks
