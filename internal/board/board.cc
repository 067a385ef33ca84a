/*
 * Holds the input rules of the boards and the reading and writing of their JSON files. Text from
 * callers passes through the validators and sanitizers, which trim it and then either refuse it
 * with a wrapped error or cut it to a limit, depending on the field. Ids are made from random
 * bytes and checked by one validator, which also filters file names when a folder is listed.
 * Reading fills in a missing sequence number or prefix, and writing enforces the same size limit
 * as reading, so a saved board can be loaded again.
 */
#include "internal/board/board.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::board {

// These error values are wrapped with %w below, so a caller can match the kind of failure while
// the message carries the detail. A function-local static is built on first use, which avoids
// depending on initialization order between source files.
const base::Error& ErrInvalidInput() {
  static const base::Error e("invalid board input");
  return e;
}
const base::Error& ErrInvalidID() {
  static const base::Error e("invalid board or card id");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e("board or card not found");
  return e;
}
const base::Error& ErrRefused() {
  static const base::Error e("board store refused");
  return e;
}

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first n code points (an invalid byte counts as one).
std::string FirstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Advances by whole decoded runes, so the cut never splits a valid multi-byte character. If s
  // has n runes or fewer, all of it is returned.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += base::DecodeRune(s.substr(i)).width;
  return std::string(s.substr(0, i));
}

std::string CollapseSpace(std::string_view s) { return base::JoinStrings(base::Fields(s), " "); }

std::string CRLFToLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped. A lone CR stays, so "a\r\nb\rc" becomes
    // "a\nb\rc".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Keeps ASCII letters and digits, uppercased, and stops at six: "my-app 2025" gives "MYAPP2". The
// result may be empty, and the callers handle that.
std::string sanitizePrefixChars(std::string_view raw) {
  std::string out;
  for (char c : base::TrimSpace(raw)) {
    if (out.size() >= 6) break;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Builds a prefix from the title's words, where any character other than an ASCII letter or digit
// ends a word. Several words give the initials of the first four at most, so "Release plan 2026"
// gives "RP2". A single word gives its first three characters, so "Website" gives "WEB". A title
// with no usable word, or with one word of a single character, falls back to the default.
std::string derivePrefixFromTitle(std::string_view raw) {
  const std::string_view title = base::TrimSpace(raw);
  if (title.empty() || base::EqualFold(title, "Tasks")) return std::string(kDefaultPrefix);
  std::vector<std::string> words;
  std::string cur;
  for (char c : title) {
    if (IsAlnum(c)) {
      cur += c;
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected in it.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  if (words.empty()) return std::string(kDefaultPrefix);
  if (words.size() >= 2) {
    std::string out;
    for (const std::string& w : words) {
      if (out.size() >= 4) break;
      char c = w.front();
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += c;
    }
    return out;
  }
  std::string chars = sanitizePrefixChars(words.front());
  if (chars.size() < 2) return std::string(kDefaultPrefix);
  return chars.substr(0, 3);
}

}  // namespace

// Returns the trimmed id, which callers should use instead of raw. The length is counted in bytes
// after trimming, while the messages quote the text as it was given.
base::Result<std::string> ValidateID(std::string_view raw, std::size_t max_len) {
  const std::string id = Trim(raw);
  if (id.empty() || id.size() > max_len) {
    return base::Unexpected(base::Errorf("%w: id %q must be 1..%d chars", ErrInvalidID(), raw, max_len));
  }
  // The explicit length of 4 puts the NUL byte into the set; without it the view would end before
  // it. The loop below would refuse these characters as well, but path separators and dots get
  // their own message here.
  if (id.find_first_of(std::string_view("/\\.\0", 4)) != std::string::npos) {
    return base::Unexpected(base::Errorf("%w: unsafe id %q", ErrInvalidID(), raw));
  }
  if (!IsAlnum(id.front())) {
    return base::Unexpected(base::Errorf("%w: id %q must start with an alphanumeric character", ErrInvalidID(), raw));
  }
  for (char c : id) {
    if (!IsAlnum(c) && c != '-' && c != '_') {
      return base::Unexpected(base::Errorf("%w: id %q contains invalid character %s", ErrInvalidID(), raw,
                                           base::QuoteRune(static_cast<unsigned char>(c))));
    }
  }
  return id;
}

base::Result<std::string> ValidateBoardID(std::string_view raw) { return ValidateID(raw, kMaxIDLen); }
base::Result<std::string> ValidateCommentID(std::string_view raw) { return ValidateID(raw, kMaxIDLen); }

// A usable raw prefix wins over the title. A single character is padded, so "a" becomes "AT", and
// only a raw value with no letter or digit leads to the title.
std::string NormalizePrefix(std::string_view raw, std::string_view title) {
  std::string chars = sanitizePrefixChars(raw);
  if (chars.size() >= 2) return chars;
  if (chars.size() == 1) return chars + "T";
  return derivePrefixFromTitle(title);
}

// Accepts only the five stored names, after trimming and lowercasing. Empty or unknown text gives
// nullopt, leaving the choice of a default to the caller.
std::optional<std::string> NormalizeStatus(std::string_view raw) {
  std::string s = base::ToLower(base::TrimSpace(raw));
  if (s == "for_review" || s == "in_progress" || s == "queued" || s == "done" || s == "canceled") return s;
  return std::nullopt;
}

std::optional<std::string> MapPlanStatus(std::string_view raw) {
  const std::string s = base::ToLower(base::TrimSpace(raw));
  if (s == "todo" || s == "queued") return "queued";
  if (s == "doing" || s == "in_progress") return "in_progress";
  if (s == "for_review") return "for_review";
  if (s == "done") return "done";
  if (s == "skipped" || s == "canceled") return "canceled";
  return std::nullopt;
}

std::optional<std::string> NormalizeCommentAuthorKind(std::string_view raw) {
  std::string s = base::ToLower(base::TrimSpace(raw));
  // A missing kind counts as human, while an unknown one is refused.
  if (s.empty()) return "human";
  if (s == "human" || s == "ai_discovery") return s;
  return std::nullopt;
}

// Makes step texts comparable: "  Write   Tests " and "write tests" yield the same key.
std::string NormalizePlanStepKey(std::string_view raw) { return base::ToLower(CollapseSpace(raw)); }

base::Result<std::string> validateTitle(std::string_view raw, std::string_view field) {
  // Collapsing comes before the checks, so a title of spaces alone counts as empty and repeated
  // spaces do not use up the limit.
  std::string t = CollapseSpace(raw);
  if (t.empty()) return base::Unexpected(base::Errorf("%w: %s is required", ErrInvalidInput(), field));
  if (base::RuneCount(t) > kMaxTitleRunes) {
    return base::Unexpected(base::Errorf("%w: %s exceeds %d characters", ErrInvalidInput(), field, kMaxTitleRunes));
  }
  return t;
}

// An empty description is allowed. Line endings are converted before counting, so a CRLF costs one
// character.
base::Result<std::string> sanitizeDescription(std::string_view raw) {
  std::string d = Trim(CRLFToLF(raw));
  if (base::RuneCount(d) > kMaxDescriptionRunes) {
    return base::Unexpected(
        base::Errorf("%w: description exceeds %d characters", ErrInvalidInput(), kMaxDescriptionRunes));
  }
  return d;
}

base::Result<std::string> sanitizeCommentContent(std::string_view raw) {
  std::string c = Trim(CRLFToLF(raw));
  if (c.empty()) return base::Unexpected(base::Errorf("%w: comment content is required", ErrInvalidInput()));
  if (base::RuneCount(c) > kMaxCommentRunes) {
    return base::Unexpected(
        base::Errorf("%w: comment content exceeds %d characters", ErrInvalidInput(), kMaxCommentRunes));
  }
  return c;
}

std::string sanitizeAuthorLabel(std::string_view raw) {
  std::string l = Trim(raw);
  // A label that is too long is shortened rather than refused. The second trim removes a space
  // that the cut may have left at the end.
  if (base::RuneCount(l) > kMaxAuthorLabelRunes) l = Trim(FirstRunes(l, kMaxAuthorLabelRunes));
  return l;
}

std::vector<Artifact> sanitizeArtifacts(const std::vector<Artifact>& in) {
  std::vector<Artifact> out;
  for (const Artifact& a : in) {
    // The cap counts kept entries, so the empty ones skipped below do not use up places.
    if (out.size() >= kMaxArtifacts) break;
    Artifact c{.Kind = base::ToLower(base::TrimSpace(a.Kind)), .Label = Trim(a.Label), .Ref = Trim(a.Ref)};
    if (c.Ref.empty() && c.Label.empty()) continue;
    if (c.Kind.empty()) c.Kind = "file";
    // An entry needs a label or a ref. A missing label is filled from the ref, but a missing ref
    // stays empty.
    if (c.Label.empty()) c.Label = c.Ref;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {
// Keeps the first spelling of each value in input order, ignoring case: "Bug", "bug " gives just
// "Bug". A max_runes of 0 means no length limit, as the labels use it. Cutting comes before the
// comparison, so two long tags that differ only past the limit become one.
std::vector<std::string> KeepDistinct(const std::vector<std::string>& in, std::size_t max, std::size_t max_runes) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    if (out.size() >= max) break;
    std::string s = Trim(raw);
    if (max_runes > 0 && base::RuneCount(s) > max_runes) s = Trim(FirstRunes(s, max_runes));
    if (s.empty()) continue;
    bool dup = false;
    for (const std::string& k : out) dup = dup || base::EqualFold(k, s);
    if (!dup) out.push_back(std::move(s));
  }
  return out;
}
}  // namespace

std::vector<std::string> sanitizeLabels(const std::vector<std::string>& in) { return KeepDistinct(in, kMaxLabels, 0); }
std::vector<std::string> sanitizeTags(const std::vector<std::string>& in) {
  return KeepDistinct(in, kMaxTags, kMaxTagRunes);
}

// Unlike labels and tags, repeated steps are kept, since the same step may occur twice in a plan.
// Their order is preserved.
std::vector<std::string> sanitizePlanDraft(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& raw : in) {
    if (out.size() >= kMaxPlanDraft) break;
    std::string s = Trim(CRLFToLF(raw));
    if (base::RuneCount(s) > kMaxPlanDraftRunes) s = Trim(FirstRunes(s, kMaxPlanDraftRunes));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// n random bytes give 2n hex digits. If no random bytes can be had, the current time in
// nanoseconds is used instead, and its length does not depend on n.
std::string randomHex(std::size_t n) {
  if (auto b = base::RandomBytes(n)) return base::HexLower(*b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return base::Sprintf("%x", static_cast<std::uint64_t>(ns));
}

std::string deterministicShortHash(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  // Twelve hex digits are the first six bytes of the digest, 48 bits, so equal input gives an
  // equal value on each run.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)).substr(0, 12);
}

std::string newBoardID() { return "brd_" + randomHex(6); }
std::string newCardID() { return "card_" + randomHex(6); }
std::string newCommentID() { return "cmt_" + randomHex(6); }

base::Result<Board> readBoardFile(const std::string& path) {
  // Beneath the data folder through no link, and only a board of this user: one another user
  // could have written is never read as ours.
  auto data = base::ReadOwnFile(path, static_cast<std::size_t>(kMaxBoardFileBytes));
  if (!data) {
    // Passed on unwrapped, so a caller can still tell a missing board from a broken one.
    if (base::IsNotExist(data.error())) return base::Unexpected(data.error());
    if (base::Is(data.error(), base::ErrSizeLimit()) || base::Is(data.error(), base::ErrNotRegularFile()) ||
        base::LstatOwnEntry(path).value_or(base::FileInfo{}).IsSymlink()) {
      return base::Unexpected(base::Errorf("%w: non-regular or oversized board file", ErrInvalidInput()));
    }
    // A refusal carries no errno; a failed read keeps its own error.
    if (base::ErrnoOf(data.error()) != 0) return base::Unexpected(data.error());
    return base::Unexpected(base::Errorf("%w: %s", ErrRefused(), data.error().Message()));
  }
  MOLVEK_ASSIGN_OR_RETURN(Board b, base::FromJSON<Board>(*data));
  // With no positive sequence number stored, the next one follows the card count: three cards give
  // 4.
  if (b.NextSeq <= 0) b.NextSeq = static_cast<std::int64_t>(b.Cards.size()) + 1;
  if (b.Prefix.empty()) b.Prefix = NormalizePrefix("", b.Title);
  return b;
}

base::Result<std::vector<Board>> readBoardsInDir(const std::string& dir) {
  auto list = base::ReadOwnDir(dir);
  if (!list) {
    // A folder that does not exist yet simply means there are no boards, not a failure.
    if (base::IsNotExist(list.error())) return std::vector<Board>{};
    return base::Unexpected(base::Errorf("read boards dir: %w", list.error()));
  }
  std::vector<Board> out;
  for (const base::DirEntry& d : *list) {
    // Skipping dot names also passes over the temporary files that writeBoardAtomic creates in the
    // same folder.
    if (d.IsDir() || (d.type & S_IFMT) == S_IFLNK || d.name.starts_with(".") || !d.name.ends_with(".json")) continue;
    // Removes the five characters of ".json" and requires the rest to be a valid id, so unrelated
    // JSON files are ignored.
    if (!ValidateID(std::string_view(d.name).substr(0, d.name.size() - 5), kMaxIDLen)) continue;
    // A board that cannot be read or parsed is left out, so one damaged file does not hide the
    // others.
    if (auto b = readBoardFile(base::Join(dir, d.name))) out.push_back(std::move(*b));
  }
  return out;
}

base::Result<std::string> encodeBoard(const Board& b) {
  auto text = base::ToJSON(b, base::JsonWriteOptions{.escape_html = true, .pretty = true});
  if (!text) return base::Unexpected(base::Errorf("marshal board: %w", text.error()));
  return *text + "\n";
}

// The folder is opened or created first, then the board is encoded and measured, and only then is
// the file written. A board that is too large therefore leaves the existing file as it was.
base::Status writeBoardAtomic(const std::string& path, const Board& b) {
  const std::string dir = base::Dir(path);
  if (auto made = base::OpenOwnDir(dir, true, 0700); !made) {
    // A refusal carries no errno, as the write's below.
    if (base::ErrnoOf(made.error()) == 0) return base::Unexpected(base::Errorf("%w: %s", ErrRefused(), made.error().Message()));
    return base::Unexpected(base::Errorf("create boards directory: %w", made.error()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string bytes, encodeBoard(b));
  // A board the reader refuses would be lost with all its cards; the change is refused instead.
  if (bytes.size() > static_cast<std::size_t>(kMaxBoardFileBytes)) {
    return base::Unexpected(
        base::Errorf("%w: board file would exceed %d bytes", ErrInvalidInput(), kMaxBoardFileBytes));
  }
  auto st = base::WriteOwnFileAtomic(
      path, bytes, {.sync_dir = false, .temp_name = [](std::string_view, std::string_view random) {
                      return ".board-" + std::string(random) + ".tmp";
                    }});
  if (!st) {
    // A refusal carries no errno; a failed write keeps its own error.
    if (base::ErrnoOf(st.error()) == 0) return base::Unexpected(base::Errorf("%w: %s", ErrRefused(), st.error().Message()));
    return base::Unexpected(base::Errorf("write board file: %w", st.error()));
  }
  return {};
}

}  // namespace molvek::board
