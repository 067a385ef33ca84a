// The release feed: building a manager, the two feed layouts, manifest validation and the
// update check with its one-slot conditional-request cache.
#include <algorithm>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/path.h"
#include "internal/base/redact.h"
#include "internal/base/secret_mask.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/resolvers.h"
#include "internal/logging/logger.h"
#include "internal/selfupdate/client.h"
#include "internal/selfupdate/manager.h"

namespace molvek::selfupdate {
namespace {

// Bound in bytes (65536) on one line of a SHA256SUMS text; lookupSHA256Sum gives up on a longer
// one.
constexpr std::size_t kMaxSumsLine = 64 << 10;

// A text of slashes alone becomes empty, which BuildManifestURL and fetchManifest then treat as no
// feed given.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap around for a text shorter
  // than the suffix.
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// Go's path.Base.
std::string lastElement(std::string_view p) {
  // An empty path gives "." and a bare root gives "/", both of which validateAndNormalizeManifest
  // refuses as file names. "/a/b/" gives "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Upper-case digits fail here, so callers lower the digest before asking.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Status validateFeedURL(std::string_view base_url) {
  const std::string_view trimmed = base::TrimSpace(base_url);
  auto u = boost::urls::parse_uri(trimmed);
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    return base::Unexpected(
        base::Sprintf("invalid feed_url %q: expected http(s) URL", RedactURLCredentials(base_url)));
  }
  // Credentials in the URL would travel to every redirect target and show wherever the URL
  // does; the authorization header setting is where they go.
  if (u->has_userinfo()) {
    return base::Unexpected(base::Sprintf(
        "invalid feed_url %q: credentials in the URL are not allowed; use the authorization header setting",
        RedactURLCredentials(base_url)));
  }
  if (u->scheme() != "http" && u->scheme() != "https") {
    return base::Unexpected(base::Sprintf("invalid feed_url scheme %q: expected http or https", std::string(u->scheme())));
  }
  return base::OkStatus();
}

bool isGitLabGenericPackageURL(std::string_view base_url) {
  auto u = boost::urls::parse_uri(base::TrimSpace(base_url));
  if (!u) return false;
  const std::string path = base::ToLower(trimTrailingSlashes(u->encoded_path()));
  return !path.ends_with(".json") && path.find("/packages/generic/") != std::string::npos;
}

// A reference resolved against source; http or https only.
base::Result<std::string> resolveReference(std::string_view raw, std::string_view source, std::string_view field) {
  auto ref = boost::urls::parse_uri_reference(raw);
  if (!ref) {
    return base::Unexpected(base::Sprintf("manifest %s invalid: parse %q: %s", field, raw, ref.error().message()));
  }
  std::string out;
  std::string scheme;
  if (ref->has_scheme()) {
    out = std::string(ref->buffer());
    scheme = std::string(ref->scheme());
  } else {
    auto src = boost::urls::parse_uri(source);
    if (!src) {
      return base::Unexpected(
          base::Sprintf("resolve relative manifest %s: parse %q: %s", field, source, src.error().message()));
    }
    boost::urls::url resolved;
    if (auto r = boost::urls::resolve(*src, *ref, resolved); !r) {
      return base::Unexpected(base::Sprintf("resolve relative manifest %s: %s", field, r.error().message()));
    }
    out = std::string(resolved.buffer());
    scheme = std::string(resolved.scheme());
  }
  if (scheme != "http" && scheme != "https") {
    return base::Unexpected(base::Sprintf("manifest %s scheme %q not allowed", field, scheme));
  }
  return out;
}

// Like defaultArch, this ends up in manifest paths and archive names, so the strings must match
// the names the feed is published under.
std::string defaultOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Also compared with the arch of a manifest, so "unknown" accepts only manifests that say the same
// or leave the field empty.
std::string defaultArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string RedactURLCredentials(std::string_view url) { return base::ShownURL(url, "***"); }

namespace {

// A piece of a secret shorter than this is no secret worth a key, and blanking it everywhere
// would blank the digits of a status code.
constexpr std::size_t kMinSecretPiece = 4;

// Adds the piece as written and, if different, percent-decoded, since a message may quote either
// form: "ab%2Fcd" also adds "ab/cd". The length limit applies to each form on its own: "%41%42" is
// kept, while its decoded "AB" is too short.
void addSecretPiece(std::vector<std::string>& pieces, std::string_view piece) {
  if (piece.size() >= kMinSecretPiece) pieces.emplace_back(piece);
  if (auto decoded = base::QueryUnescape(piece); decoded && decoded->size() >= kMinSecretPiece && *decoded != piece) {
    pieces.push_back(std::move(*decoded));
  }
}

// Whether a path segment of the feed is masked where a URL is shown (a token such as "ZDP41").
bool maskedPathSegment(std::string_view seg) {
  // Asks the masking function itself, so what counts as a token is decided in one place. The fixed
  // host adds nothing to mask, so a difference can come only from the segment.
  const std::string url = "https://feed.invalid/" + std::string(seg);
  return base::ShownURL(url, "***") != url;
}

// The parts of a feed URL that may carry its secret: the userinfo, the fragment, each path
// segment in a token's shape, the query whole and each of its values and bare pairs. Each is
// masked wherever a text quotes it, a redirect's Location or a peer's reply included.
std::vector<std::string> feedSecretPieces(std::string_view url) {
  std::vector<std::string> pieces;
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  if (const std::size_t at = url.substr(start, end - start).rfind('@'); at != std::string_view::npos) {
    addSecretPiece(pieces, url.substr(start, at));
  }
  std::size_t frag = url.find('#');
  if (frag == std::string_view::npos) frag = url.size();
  // The path ends at whichever comes first, '?' or '#'. A '?' behind the '#' belongs to the
  // fragment, which is why the smaller index is taken.
  const std::size_t path_end = std::min(frag, url.find('?') == std::string_view::npos ? url.size() : url.find('?'));
  // Here at stands on the slash before a segment. When no path follows the host, end already
  // equals path_end and the loop does not run.
  for (std::size_t at = end; at < path_end;) {
    const std::size_t from = at + 1;
    std::size_t next = url.find('/', from);
    if (next == std::string_view::npos || next > path_end) next = path_end;
    // Parameters after ';' are cut off, so "tok;v=1" is judged as "tok".
    const std::string_view seg = url.substr(from, next - from).substr(0, url.substr(from, next - from).find(';'));
    if (maskedPathSegment(seg)) addSecretPiece(pieces, seg);
    at = next;
  }
  if (frag + 1 < url.size()) addSecretPiece(pieces, url.substr(frag + 1));
  const std::size_t q = url.substr(0, frag).find('?');
  if (q == std::string_view::npos) {
    // The order matters without a query too: a short segment contained in a longer piece must not
    // be blanked before it.
    std::ranges::sort(pieces, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return pieces;
  }
  const std::string_view query = url.substr(q + 1, frag - q - 1);
  addSecretPiece(pieces, query);
  // The bound is inclusive so that an empty last pair, as after a trailing '&', is a valid
  // position; its empty text is dropped by the length limit. The loop ends because the last step
  // sets at to one past the size.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t sep = query.find_first_of("&;", at);
    if (sep == std::string_view::npos) sep = query.size();
    const std::string_view pair = query.substr(at, sep - at);
    const std::size_t eq = pair.find('=');
    // Only the first '=' separates name and value: "t=ab=cd" yields "ab=cd". Names are not
    // collected on their own, so a word such as "token" stays readable in messages.
    addSecretPiece(pieces, eq == std::string_view::npos ? pair : pair.substr(eq + 1));
    at = sep + 1;
  }
  // Longest first, so a value inside the query whole is not blanked before the whole.
  std::ranges::sort(pieces, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return pieces;
}

}  // namespace

// Only the text is rewritten. The code is carried over and the original error attached as the
// cause, so callers can still tell what kind of failure it was.
base::Error redactedFeedError(const base::Error& err, std::string_view feed_url) {
  return base::Error(RedactFeedText(err.Message(), feed_url), err.Code()).WithCause(err);
}

// Takes its own copy, so the caller's manifest keeps the full URLs.
Manifest shownManifest(Manifest m) {
  m.url = RedactURLCredentials(m.url);
  m.signature_url = RedactURLCredentials(m.signature_url);
  return m;
}

// Works in two passes: whole URLs are masked by their shape, then each secret piece of the feed is
// blanked wherever it still stands, such as a token quoted outside a URL. With the piece "abcd",
// "x abcd y abcd" becomes "x *** y ***".
std::string RedactFeedText(std::string_view text, std::string_view feed_url) {
  std::string out = base::ShownURLsInText(text, "***");
  for (const std::string& piece : feedSecretPieces(base::TrimSpace(feed_url))) {
    std::string blanked;
    std::size_t copied = 0;
    // Each search starts behind the previous match and the result is built in a separate string,
    // so the inserted stars are not searched again for the same piece.
    for (std::size_t at = out.find(piece); at != std::string::npos; at = out.find(piece, copied)) {
      blanked.append(out, copied, at - copied).append("***");
      copied = at + piece.size();
    }
    // Pieces are never empty, so a zero here means that no match was found and out can stay as it
    // is.
    if (copied == 0) continue;
    out = blanked.append(out, copied, std::string::npos);
  }
  return out;
}

std::string nowRFC3339() {
  const auto now = std::chrono::system_clock::now();
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now), base::LocalOffset(now));
}

// A function-local static is built on the first call, thread-safely, so it does not depend on the
// order in which globals of other source files are set up.
const base::Error& ErrUpdateInProgress() {
  static const base::Error e("self-update operation already in progress");
  return e;
}
const base::Error& ErrNoBackupAvailable() {
  static const base::Error e("no previous binary backup (molvek.prev) available for rollback");
  return e;
}
// Wrapped with %w on a 404, so that fetchGitLabGenericManifest can tell a missing VERSION from
// other failures and fall back.
const base::Error& errHTTPNotFound() {
  static const base::Error e("not found");
  return e;
}

std::string BuildManifestURL(std::string_view feed_url, std::string_view channel, std::string_view os,
                             std::string_view arch) {
  std::string base = trimTrailingSlashes(base::TrimSpace(feed_url));
  if (base.empty()) base = std::string(config::kDefaultAutoUpdateFeedURL);
  if (endsWithFold(base, ".json")) return base;
  if (base::ToLower(base::TrimSpace(channel)) == "dev") return base::Sprintf("%s/dev/%s/%s/dev.json", base, os, arch);
  return base::Sprintf("%s/%s/%s/latest.json", base, os, arch);
}

// Returns the lower-cased digest of the first usable line for archive, or an empty string, which
// the caller reports as a missing entry. Directories in the listed name do not count: "<digest>
// *dist\a.tar.gz" matches "a.tar.gz".
std::string lookupSHA256Sum(std::string_view text, std::string_view archive) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    // Ends the whole search, not just this line, so entries behind an overlong line are not found.
    if (nl - pos > kMaxSumsLine) return "";
    std::string_view line = base::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    const std::string digest = base::ToLower(base::TrimSpace(fields[0]));
    std::string name(base::TrimSpace(fields[1]));
    // The star is the mark sha256sum puts before names read in binary mode; it is not part of the
    // name.
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    // A matching name with a malformed digest does not stop the search, so a later well-formed
    // line for the same archive can still be used.
    if (lastElement(name) == archive && isLowerHex64(digest)) return digest;
  }
  return "";
}

std::unique_ptr<Manager> NewManager(Options options) { return std::unique_ptr<Manager>(new Manager(std::move(options))); }

Manager::Manager(Options o) : bg_(std::make_unique<background>()) {
  // Comes first because both clients take the feed URL and header setting from the normalized
  // config. They keep copies, so a later change to config_ would not reach them.
  config_ = config::Normalized(o.Config);
  // Both clients share one template but differ in patience. The 30 s wanted here does not exceed
  // the constructor's threshold, so a positive template time-out stands; the 300 s for downloads
  // overrides a shorter one.
  check_client_ = std::make_unique<guardedClient>(o.HTTPClient, std::chrono::seconds(30), config_.FeedURL,
                                                  config_.AuthHeader);
  download_client_ = std::make_unique<guardedClient>(o.HTTPClient, std::chrono::seconds(300), config_.FeedURL,
                                                     config_.AuthHeader);
  current_version_ = std::string(base::TrimSpace(o.CurrentVersion));
  data_dir_ = std::string(base::TrimSpace(o.DataDir));
  if (data_dir_.empty()) {
    // If no home directory is found either, data_dir_ stays empty and construction goes on.
    if (auto home = base::HomeDir(); home && !home->empty()) data_dir_ = base::Join(*home, ".wembra");
  }
  binary_path_ = std::string(base::TrimSpace(o.BinaryPath));
  // Resolved once at start, while the link still names the file the process was started from;
  // Linux marks the target as deleted after that file has been unlinked. An explicit BinaryPath
  // makes this unnecessary, and a failure leaves the path empty.
  if (binary_path_.empty()) self_path_ = base::RealPath("/proc/self/exe").value_or("");
  os_ = std::string(base::TrimSpace(o.TargetOS));
  if (os_.empty()) os_ = defaultOS();
  arch_ = std::string(base::TrimSpace(o.TargetArch));
  if (arch_.empty()) arch_ = defaultArch();
  restart_ = std::move(o.RestartFunc);
  smoke_test_ = std::move(o.SmokeTestFunc);
  log_ = std::move(o.LogFunc);
  // Zero and negative delays both mean the default of 150 ms.
  restart_delay_ = o.RestartDelay > std::chrono::nanoseconds(0) ? o.RestartDelay : std::chrono::milliseconds(150);
  loop_interval_ = o.LoopInterval;
  // The test is for presence, not content: a key set that is given replaces the default one
  // entirely.
  release_keys_ = o.ReleaseKeys ? std::move(*o.ReleaseKeys) : DefaultReleaseKeys();
  // The first test is for a failed read, the second for no stored state. Either way state_ keeps
  // its initial value and the manager is still built. data_dir_ must be settled before this.
  if (auto st = loadStateFromDisk(data_dir_); st && *st) state_ = std::move(**st);
  sweepLeftovers();
}

void Manager::logf(const std::string& line) const {
  if (log_) log_(line);
}

// Fetches the small text files of the GitLab layout. An empty etag makes the request
// unconditional. On a 304 the body is empty and the given etag is handed back, so the caller can
// store it again as if it were fresh.
base::Result<Manager::plainText> Manager::fetchPlainText(const base::Context& ctx, const std::string& url,
                                                         std::string_view etag) {
  if (auto st = base::ParseRequestURL(url); !st) return base::Unexpected(base::Errorf("build request %s: %w", RedactURLCredentials(url), st.error()));
  base::HttpHeaders headers;
  if (!etag.empty()) headers.Set("If-None-Match", etag);
  auto resp = check_client_->Get(ctx, url, std::move(headers));
  if (!resp) return base::Unexpected(base::Errorf("fetch %s: %w", RedactURLCredentials(url), resp.error()));
  const int status = (*resp)->stream->status();
  if (status == 304) return plainText{.body = "", .etag = std::string(etag), .not_modified = true};
  if (status == 404) return base::Unexpected(base::Errorf("fetch %s: HTTP 404: %w", RedactURLCredentials(url), errHTTPNotFound()));
  if (status < 200 || status > 299) return base::Unexpected(base::Errorf("fetch %s: HTTP %d", RedactURLCredentials(url), status));
  plainText out;
  if (auto st = (*resp)->stream->ReadAtMost(kMaxManifestBytes, out.body); !st) {
    return base::Unexpected(base::Errorf("read %s: %w", RedactURLCredentials(url), st.error()));
  }
  out.etag = std::string(base::TrimSpace((*resp)->stream->headers().Get("ETag")));
  return out;
}

base::Result<manifestFetchOutcome> Manager::fetchManifest(const base::Context& ctx, std::string_view feed_url,
                                                          std::string_view channel, std::string_view cached_source,
                                                          std::string_view cached_etag) {
  std::string base = trimTrailingSlashes(base::TrimSpace(feed_url));
  if (base.empty()) base = config_.FeedURL;
  // This failure returns before the masking below, which is why validateFeedURL masks the URL in
  // its own messages.
  MOLVEK_RETURN_IF_ERROR(validateFeedURL(base));
  MOLVEK_ASSIGN_OR_RETURN(const std::string ch, config::NormalizeAutoUpdateChannel(channel));
  auto out = isGitLabGenericPackageURL(base) ? fetchGitLabGenericManifest(ctx, base, ch, cached_source, cached_etag)
                                             : fetchJSONManifest(ctx, base, ch, cached_source, cached_etag);
  // Every text about the feed goes out through here: the manifest and redirect URLs carry the
  // feed's query, and the client quotes them.
  if (!out) return base::Unexpected(redactedFeedError(out.error(), base));
  return out;
}

base::Result<manifestFetchOutcome> Manager::fetchJSONManifest(const base::Context& ctx, const std::string& base,
                                                              std::string_view channel,
                                                              std::string_view cached_source,
                                                              std::string_view cached_etag) {
  const std::string url = BuildManifestURL(base, channel, os_, arch_);
  if (auto st = base::ParseRequestURL(url); !st) {
    return base::Unexpected(base::Errorf("build manifest request: %w", st.error()));
  }
  base::HttpHeaders headers;
  headers.Set("Accept", "application/json");
  // An ETag is valid only for the URL it came from. After a switch from "latest.json" to
  // "dev.json" the cached one is left out, so the server sends a full manifest instead of a 304
  // about another file.
  const bool conditional = cached_source == url && !cached_etag.empty();
  if (conditional) headers.Set("If-None-Match", cached_etag);
  auto resp = check_client_->Get(ctx, url, std::move(headers));
  if (!resp) return base::Unexpected(base::Errorf("fetch manifest %s: %w", RedactURLCredentials(url), resp.error()));
  const int status = (*resp)->stream->status();
  if (status == 304) {
    return manifestFetchOutcome{.manifest = std::nullopt,
                                .ETag = conditional ? std::string(cached_etag) : std::string(),
                                .NotModified = true,
                                .SourceURL = url};
  }
  if (status == 404) return base::Unexpected(base::Errorf("fetch manifest %s: HTTP 404: %w", url, errHTTPNotFound()));
  if (status < 200 || status > 299) return base::Unexpected(base::Errorf("fetch manifest %s: HTTP %d", url, status));
  std::string body;
  if (auto st = (*resp)->stream->ReadAtMost(kMaxManifestBytes, body); !st) {
    return base::Unexpected(base::Errorf("read manifest %s: %w", url, st.error()));
  }
  auto m = base::FromJSON<Manifest>(body);
  if (!m) return base::Unexpected(base::Errorf("parse manifest JSON: %w", m.error()));
  // Relative links in the manifest resolve against the URL asked for, not against the address a
  // redirect led to.
  MOLVEK_RETURN_IF_ERROR(validateAndNormalizeManifest(*m, url));
  // SourceURL is likewise the URL asked for, since the next check compares it with the one it is
  // about to request.
  return manifestFetchOutcome{.manifest = std::move(*m),
                              .ETag = std::string(base::TrimSpace((*resp)->stream->headers().Get("ETag"))),
                              .NotModified = false,
                              .SourceURL = url};
}

// Builds a manifest from plain files: VERSION names the release, and SHA256SUMS in that release's
// directory supplies the digest. Only VERSION is requested conditionally, so an unchanged release
// costs no second request once VERSION answers 304.
base::Result<manifestFetchOutcome> Manager::fetchGitLabGenericManifest(const base::Context& ctx,
                                                                       const std::string& base,
                                                                       const std::string& channel,
                                                                       std::string_view cached_source,
                                                                       std::string_view cached_etag) {
  std::string version_url = base::Sprintf("%s/%s/VERSION", base, channel == "dev" ? "dev" : "latest");
  auto etag_for = [&](const std::string& u) { return cached_source == u ? cached_etag : std::string_view(); };
  auto text = fetchPlainText(ctx, version_url, etag_for(version_url));
  // Only a 404 leads from dev to latest; a time-out or server error is reported, so a passing
  // fault does not switch the channel. After a fallback the cached source is latest/VERSION, so
  // the next check asks for dev without an ETag and then for latest with it.
  if (!text && channel == "dev" && base::Is(text.error(), errHTTPNotFound())) {
    version_url = base::Sprintf("%s/latest/VERSION", base);
    text = fetchPlainText(ctx, version_url, etag_for(version_url));
  }
  if (!text) return base::Unexpected(text.error());
  if (text->not_modified) {
    return manifestFetchOutcome{.manifest = std::nullopt, .ETag = text->etag, .NotModified = true,
                                .SourceURL = version_url};
  }
  const std::string_view raw = base::TrimSpace(text->body);
  auto parsed = ParseVersion(raw);
  if (!parsed) return base::Unexpected(base::Errorf("invalid VERSION content %q: %w", raw, parsed.error()));
  // The canonical form, not the raw text, goes into directory and archive names. If it is 1.4.0,
  // linux on amd64 looks for "molvek-1.4.0-linux-amd64.tar.gz" in SHA256SUMS.
  const std::string v = parsed->Canonical();
  const std::string sums_url = base::Sprintf("%s/%s/SHA256SUMS", base, base::PathEscape(v));
  auto sums = fetchPlainText(ctx, sums_url, "");
  if (!sums) return base::Unexpected(base::Errorf("fetch SHA256SUMS: %w", sums.error()));
  const std::string archive = base::Sprintf("molvek-%s-%s-%s.tar.gz", v, os_, arch_);
  const std::string digest = lookupSHA256Sum(sums->body, archive);
  if (digest.empty()) return base::Unexpected(base::Sprintf("SHA256SUMS missing entry for %s", archive));
  Manifest m;
  m.version = v;
  // Stays the channel asked for, even when the version came from the latest directory.
  m.channel = channel;
  m.arch = arch_;
  m.filename = archive;
  m.url = base::Sprintf("%s/%s/%s", base, base::PathEscape(v), base::PathEscape(archive));
  m.sha256 = digest;
  MOLVEK_RETURN_IF_ERROR(validateAndNormalizeManifest(m, sums_url));
  return manifestFetchOutcome{.manifest = std::move(m), .ETag = text->etag, .NotModified = false,
                              .SourceURL = version_url};
}

// Rewrites m in place step by step, so after an error it may be half normalized and must be
// dropped, as both callers do. Both layouts pass through here, which gives later users one form of
// version, digest and URLs.
base::Status Manager::validateAndNormalizeManifest(Manifest& m, std::string_view source_url) const {
  auto v = ParseVersion(m.version);
  if (!v) return base::Unexpected(base::Errorf("manifest version invalid: %w", v.error()));
  m.version = v->Canonical();
  m.arch = base::ToLower(base::TrimSpace(m.arch));
  // An empty arch is accepted and filled in below; "AMD64 " has already become "amd64" and
  // matches.
  if (!m.arch.empty() && m.arch != arch_) {
    return base::Unexpected(base::Sprintf("manifest arch %q does not match runtime arch %q", m.arch, arch_));
  }
  if (m.arch.empty()) m.arch = arch_;
  m.sha256 = base::ToLower(base::TrimSpace(m.sha256));
  if (!isLowerHex64(m.sha256)) return base::Unexpected("manifest sha256 invalid: expected 64 hex characters");
  // A view into m.url, so it must not be read once m.url has been assigned below.
  const std::string_view raw_url = base::TrimSpace(m.url);
  if (raw_url.empty()) return base::Unexpected("manifest url is empty");
  MOLVEK_ASSIGN_OR_RETURN(m.url, resolveReference(raw_url, source_url, "url"));
  // The signature is optional: a field of blanks is cleared, so later code need only test for
  // empty.
  if (!std::string_view(m.signature_url).empty()) {
    const std::string_view raw_sig = base::TrimSpace(m.signature_url);
    if (raw_sig.empty()) {
      m.signature_url.clear();
    } else {
      MOLVEK_ASSIGN_OR_RETURN(m.signature_url, resolveReference(raw_sig, source_url, "signature_url"));
    }
  }
  if (base::TrimSpace(m.filename).empty()) {
    auto u = boost::urls::parse_uri(m.url);
    m.filename = lastElement(u ? std::string_view(u->encoded_path()) : std::string_view());
  }
  const std::string name(base::TrimSpace(m.filename));
  if (name.empty() || name == "." || name == "..") {
    return base::Unexpected(base::Sprintf("manifest filename %q is invalid", name));
  }
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it. Two
  // dots are refused anywhere, so "a..b" fails as well.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || name.find("..") != std::string::npos) {
    return base::Unexpected(base::Sprintf("manifest filename %q contains forbidden path characters", name));
  }
  m.filename = name;
  if (base::TrimSpace(m.channel).empty()) m.channel = config_.Channel;
  return base::OkStatus();
}

base::Result<CheckResult> Manager::CheckWithOptions(const base::Context& ctx, const CheckOptions& options) {
  // A feed given in the options replaces the configured one for this check only. The client still
  // holds the configured feed, so a feed of another origin is asked without the authorization
  // header.
  const std::string feed = base::TrimSpace(options.FeedURL).empty() ? config_.FeedURL
                                                                   : std::string(base::TrimSpace(options.FeedURL));
  const std::string channel = base::TrimSpace(options.Channel).empty() ? config_.Channel
                                                                      : std::string(base::TrimSpace(options.Channel));
  std::string cached_source;
  std::string cached_etag;
  std::optional<Manifest> cached;
  {
    // Copies the cache under a shared lock that ends with this block, so readers and other checks
    // are not held up during the network requests.
    std::shared_lock lock(state_mu_);
    cached_source = last_source_url_;
    cached_etag = last_etag_;
    cached = last_manifest_;
  }
  auto outcome = fetchManifest(ctx, feed, channel, cached_source, cached_etag);
  if (!outcome) {
    logging::Default().Warn("selfupdate.check.failed", "component", "selfupdate", "channel", channel, "feed_url",
                            RedactFeedText(feed, feed), "error", RedactFeedText(outcome.error().Message(), feed));
    return base::Unexpected(outcome.error());
  }
  Manifest m;
  if (outcome->NotModified) {
    // A 304 carries no manifest, so without a cached one there is nothing to compare or report.
    if (!cached) return base::Unexpected("received HTTP 304 without cached manifest");
    m = *cached;
  } else {
    m = std::move(*outcome->manifest);
  }
  auto newer = IsNewer(m.version, current_version_);
  // Returns before anything is stored: a version that cannot be compared leaves the cache and the
  // last result as they were.
  if (!newer) {
    return base::Unexpected(
        base::Errorf("compare versions (remote=%s current=%s): %w", m.version, current_version_, newer.error()));
  }
  // The result carries a manifest with masked URLs because it is meant to be shown. The full URLs
  // live on only in last_manifest_.
  CheckResult result{.update_available = *newer,
                     .current_version = current_version_,
                     .latest_version = m.version,
                     .manifest = shownManifest(m),
                     .checked_at = nowRFC3339(),
                     .not_modified = outcome->NotModified};
  {
    // Result, manifest and source change under one exclusive lock, so a reader holding the lock
    // does not see the manifest of one check with the source of another. When checks overlap, the
    // last to get here wins.
    std::unique_lock lock(state_mu_);
    last_check_ = result;
    last_manifest_ = m;
    last_source_url_ = outcome->SourceURL;
    if (!outcome->ETag.empty()) last_etag_ = outcome->ETag;
  }
  if (result.update_available) {
    logging::Default().Info("selfupdate.check.available", "component", "selfupdate", "current_version",
                            current_version_, "latest_version", m.version, "channel", channel);
  }
  return result;
}

}  // namespace molvek::selfupdate
