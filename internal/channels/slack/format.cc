#include "internal/channels/slack/format.h"

#include <re2/re2.h>

#include <cstddef>
#include <span>

#include "internal/base/re2_match.h"
#include "internal/base/strings.h"

namespace molvek::channels::slack {
namespace {

// The patterns hold only ASCII delimiters, so matching bytes gives the same matches as UTF-8
// on valid text, and a stray invalid byte counts as one character instead of blocking a match.
struct Patterns {
  static re2::RE2::Options Bytes() {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }
  const re2::RE2 reHeading{R"(^#{1,6}\s+(.+?)\s*#*\s*$)", Bytes()};
  const re2::RE2 reImage{R"(!\[([^\]]*)\]\(([^)\s]+)\))", Bytes()};
  const re2::RE2 reLink{R"(\[([^\]]+)\]\(([^)\s]+)\))", Bytes()};
  const re2::RE2 reBoldAsterisk{R"(\*\*([^\n*]+?)\*\*)", Bytes()};
  const re2::RE2 reBoldUnder{R"(__([^\n_]+?)__)", Bytes()};
  const re2::RE2 reStrikethrough{R"(~~([^\n~]+?)~~)", Bytes()};
};

const Patterns& re() {
  static const Patterns p;
  return p;
}

constexpr std::string_view kPlaceholderTag = "SLKCODE";

// Every match of re replaced by what emit appends for its groups; the text between matches is
// copied as it stands.
// A line without the pattern's literal part (most prose lines) skips the expression.
template <typename Emit>
std::string ReplaceAll(const re2::RE2& re, std::string_view needle, std::string_view text, Emit emit) {
  if (text.find(needle) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  base::ForEachRegexMatch(re, text, [&](std::size_t start, std::span<const std::string_view> g) {
    out.append(text.substr(copied, start - copied));
    emit(out, g);
    copied = start + g[0].size();
  });
  out.append(text.substr(copied));
  return out;
}

std::string convertInlineFormatting(std::string_view line) {
  std::string s = ReplaceAll(re().reImage, "](", line, [](std::string& out, std::span<const std::string_view> g) {
    const std::string_view alt = base::TrimSpace(g[1]);
    out += '<';
    out += base::TrimSpace(g[2]);
    if (!alt.empty()) {
      out += '|';
      out += alt;
    }
    out += '>';
  });
  s = ReplaceAll(re().reLink, "](", s, [](std::string& out, std::span<const std::string_view> g) {
    out += '<';
    out += g[2];
    out += '|';
    out += g[1];
    out += '>';
  });
  const auto wrap = [](char marker) {
    return [marker](std::string& out, std::span<const std::string_view> g) {
      out += marker;
      out += g[1];
      out += marker;
    };
  };
  s = ReplaceAll(re().reBoldAsterisk, "**", s, wrap('*'));
  s = ReplaceAll(re().reBoldUnder, "__", s, wrap('*'));
  return ReplaceAll(re().reStrikethrough, "~~", s, wrap('~'));
}

void AppendPlaceholder(std::string& out, std::size_t index) {
  out += '\0';
  out += kPlaceholderTag;
  out += std::to_string(index);
  out += '\0';
}

// Inline code spans replaced by placeholders. A span opens at a run of N backticks and closes
// at the next run of exactly N; the runs are indexed once up front so that a line full of
// unmatched runs stays linear.
std::string extractInlineCode(std::string_view line, std::vector<std::string_view>& spans) {
  if (line.find('`') == std::string_view::npos) return std::string(line);
  struct Run {
    std::size_t start;
    std::size_t len;
    std::size_t next_same;  // index of the next run of the same length, or npos
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '`') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] == '`') ++j;
    runs.push_back({i, j - i, std::string_view::npos});
    i = j;
  }
  {
    std::vector<std::pair<std::size_t, std::size_t>> last;  // (length, run index), few lengths
    for (std::size_t k = runs.size(); k-- > 0;) {
      bool found = false;
      for (auto& [len, idx] : last) {
        if (len == runs[k].len) {
          runs[k].next_same = idx;
          idx = k;
          found = true;
          break;
        }
      }
      if (!found) last.emplace_back(runs[k].len, k);
    }
  }
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < runs.size();) {
    const Run& open = runs[k];
    if (open.next_same == std::string_view::npos) {
      ++k;  // copied literally with the text around it
      continue;
    }
    const Run& close = runs[open.next_same];
    out.append(line.substr(copied, open.start - copied));
    const std::size_t end = close.start + close.len;
    AppendPlaceholder(out, spans.size());
    spans.push_back(line.substr(open.start, end - open.start));
    copied = end;
    k = open.next_same + 1;
  }
  out.append(line.substr(copied));
  return out;
}

// One pass over the text: a placeholder's span is put back, and what a span brings in is not
// searched again.
std::string restorePlaceholders(std::string_view text, const std::vector<std::string_view>& spans) {
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t nul = text.find('\0', i);
    if (nul == std::string_view::npos) break;
    out.append(text.substr(i, nul - i));
    std::size_t p = nul + 1;
    bool restored = false;
    if (text.substr(p, kPlaceholderTag.size()) == kPlaceholderTag) {
      p += kPlaceholderTag.size();
      std::size_t digits_end = p;
      while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
      // Placeholders are written without leading zeros; anything else is the text's own bytes.
      const std::size_t ndigits = digits_end - p;
      if (ndigits > 0 && ndigits <= 9 && (ndigits == 1 || text[p] != '0') && digits_end < text.size() &&
          text[digits_end] == '\0') {
        std::size_t index = 0;
        for (std::size_t d = p; d < digits_end; ++d) index = index * 10 + static_cast<std::size_t>(text[d] - '0');
        if (index < spans.size()) {
          out.append(spans[index]);
          i = digits_end + 1;
          restored = true;
        }
      }
    }
    if (!restored) {
      out += '\0';
      i = nul + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string convertMarkdownLine(std::string_view line) {
  if (base::TrimSpace(line).empty()) return std::string(line);
  std::vector<std::string_view> spans;
  const std::string protected_line = extractInlineCode(line, spans);
  std::string converted;
  re2::StringPiece title;
  if (protected_line.starts_with('#') && re2::RE2::FullMatch(protected_line, re().reHeading, &title)) {
    converted = convertInlineFormatting(base::TrimSpace(std::string_view(title.data(), title.size())));
    if (!(converted.size() >= 2 && converted.front() == '*' && converted.back() == '*')) {
      converted = "*" + converted + "*";
    }
  } else {
    converted = convertInlineFormatting(protected_line);
  }
  return restorePlaceholders(converted, spans);
}

// A fence closes on a line of nothing but three or more of its own marker character.
bool ClosesFence(std::string_view trimmed, char marker) {
  return trimmed.size() >= 3 && trimmed.find_first_not_of(marker) == std::string_view::npos;
}

bool containsTrimmed(const std::vector<std::string>& list, std::string_view target) {
  if (target.empty()) return false;
  for (const std::string& entry : list) {
    if (base::TrimSpace(entry) == target) return true;
  }
  return false;
}

}  // namespace

std::string MarkdownToMrkdwn(std::string_view markdown) {
  if (markdown.empty()) return {};
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 16);
  bool in_fence = false;
  char fence_marker = 0;
  std::size_t pos = 0;
  bool first = true;
  while (true) {
    const std::size_t lf = markdown.find('\n', pos);
    std::string_view line = markdown.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // A CR LF pair becomes LF: the CR before the split point goes.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    const std::string_view trimmed = base::TrimSpace(line);
    if (in_fence) {
      out.append(line);
      if (ClosesFence(trimmed, fence_marker)) in_fence = false;
    } else if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      in_fence = true;
      fence_marker = trimmed[0];
      out.append(line);
    } else {
      out += convertMarkdownLine(line);
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

GroupPolicy NormalizeGroupPolicy(std::string_view raw) {
  const std::string word = base::ToLower(base::TrimSpace(raw));
  for (std::string_view known : {kGroupPolicyOpen, kGroupPolicyDisabled, kGroupPolicyAllowlist,
                                 kGroupPolicyBlacklist, kGroupPolicyAdminOnly}) {
    if (word == known) return word;
  }
  return GroupPolicy(kGroupPolicyMention);
}

bool AllowChannel(std::string_view channel_id, const std::vector<std::string>& allowed_channels) {
  if (allowed_channels.empty()) return true;
  const std::string_view id = base::TrimSpace(channel_id);
  if (id.empty()) return false;
  return containsTrimmed(allowed_channels, id);
}

bool AllowGroupMessage(std::string_view policy, std::string_view sender_user_id,
                       const std::vector<std::string>& allowed_users,
                       const std::vector<std::string>& blocked_users,
                       const std::vector<std::string>& admins) {
  const GroupPolicy p = NormalizeGroupPolicy(policy);
  if (p == kGroupPolicyDisabled) return false;
  const std::string_view sender = base::TrimSpace(sender_user_id);
  if (!sender.empty() && containsTrimmed(blocked_users, sender)) return false;
  if (p == kGroupPolicyOpen || p == kGroupPolicyMention) return true;
  if (!sender.empty() && containsTrimmed(admins, sender)) return true;
  if (p == kGroupPolicyAdminOnly || sender.empty()) return false;
  if (p == kGroupPolicyAllowlist) return containsTrimmed(allowed_users, sender);
  return true;  // blacklist: a named sender who is not blocked
}

}  // namespace molvek::channels::slack
