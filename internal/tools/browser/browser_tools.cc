/*
 * Turns a browser call into an agent-browser command line or an extension request and gives back
 * one tool result. The tool set is built with a session name taken from the scope and a profile
 * taken from the settings. A call's input is decoded leniently, so a value of the wrong type reads
 * as absent. One dispatcher then picks the branch by the tool's spec name, checks the required
 * values, appends the words in order and closes the list with the session before running it.
 * Silent navigation takes its own two-step path, while a successful Chrome placement is recorded
 * for later calls of the same session.
 */
#include "internal/tools/browser/browser_tools.h"

#include <chrono>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/config/operations.h"
#include "internal/config/store.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/tools/browser/browser_routing.h"
#include "internal/tools/catalog.h"

namespace molvek::tools {

namespace {

using std::chrono::seconds;

ToolResult Missing(std::string_view name) { return ErrorResult("Missing required parameter: " + std::string(name)); }

// Compares exactly, case included: a direction of "Up" is refused where "up" passes.
bool OneOf(std::string_view w, std::initializer_list<std::string_view> words) {
  for (std::string_view x : words) {
    if (w == x) return true;
  }
  return false;
}

}  // namespace

// Both argument lists carry the same session, so the snapshot shows the page just opened. On
// failure the partly filled map is dropped; on success the ToolResult is an empty filler, so
// callers must test the optional first.
std::pair<std::optional<JSONMap>, ToolResult> abSilentOpen(const base::Context& ctx, std::string_view url,
                                                         std::string_view session, std::string_view profile) {
  abArgs open;
  open.Word("open").Value("url", std::string(url)).Tail(session);
  abArgs snap;
  snap.Word("snapshot").Word("-i").Word("--urls").Tail(session);
  JSONMap m;
  auto step = [&](const abArgs& args, const char* key, std::chrono::milliseconds timeout) -> std::optional<ToolResult> {
    // Checked before the program starts. After it come the two other ways to fail: the run itself
    // gave an error, or the program ran and reported no success, in which case its output becomes
    // the result.
    if (std::string refusal = args.OptionLikeValue(); !refusal.empty()) return ErrorResult(refusal);
    auto out = abRun(ctx, profile, args.args(), timeout);
    if (!out) return ErrorResult(out.error().Message());
    if (!out->success()) return abOutputResult(*out);
    m[key] = abParseJSONOrText(out->stdout_text);
    return std::nullopt;
  };
  // A failed open returns here, so no snapshot is taken of whatever the session showed before.
  if (auto failure = step(open, "open", seconds(45))) return {std::nullopt, std::move(*failure)};
  if (auto failure = step(snap, "snapshot", seconds(30))) return {std::nullopt, std::move(*failure)};
  return {std::move(m), ToolResult{}};
}

// Malformed input is not an error of its own: browser_click given "not json" reports the missing
// selector, and browser_back, which requires nothing, still runs.
browserParams browserParams::Decode(std::string_view raw) {
  auto v = DecodeJSONValue(raw);
  if (!v || !v->IsMap()) return browserParams();
  return browserParams(std::move(*v->AsMap()));
}

// The pointer leads into m_, so it must not outlive this object.
const JSONValue* browserParams::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

// Trimming applies to text meant for the page too: "  hello  " is typed as "hello", and a text of
// blanks counts as missing.
std::optional<std::string> browserParams::Str(std::string_view key) const {
  const JSONValue* v = Get(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  std::string_view t = base::TrimSpace(*v->AsString());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool browserParams::Bool(std::string_view key) const {
  const JSONValue* v = Get(key);
  return v != nullptr && v->AsBool() != nullptr && *v->AsBool();
}

// Not the opposite of Bool: the string "no" is not a boolean, so it leaves an option that defaults
// to true switched on.
bool browserParams::BoolDefaultTrue(std::string_view key) const {
  const JSONValue* v = Get(key);
  return !(v != nullptr && v->AsBool() != nullptr && !*v->AsBool());
}

// The flag tells a given 0 from no usable number. -5, 12.5 and the string "20" all come back as
// {0, false}, and callers then apply their default or leave the option out.
std::pair<std::uint64_t, bool> browserParams::u64(std::string_view key) const {
  const JSONValue* v = Get(key);
  if (v == nullptr) return {0, false};
  if (const JSONNumber* n = v->AsNumberText()) {
    if (auto u = abUnsignedDecimal(n->text)) return {*u, true};
    return {0, false};
  }
  // For a value held as a native integer instead of number text; a negative one counts as not
  // given.
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return {*u, true};
  if (const auto* i = std::get_if<std::int64_t>(&v->storage()); i && *i >= 0) return {static_cast<std::uint64_t>(*i), true};
  return {0, false};
}

// Lowercases ASCII letters, keeps digits and folds each run of other characters into one hyphen:
// "Chat: 42/abc" becomes "molvek-qn-chat-42-abc", the colon and the space sharing a hyphen. An
// empty scope gets the isolated session, but a scope of blanks does not: it ends as
// "molvek-qn-session".
std::string browserSessionFromScope(std::string_view scope) {
  if (scope.empty()) return std::string(kIsolatedBrowserSession);
  std::string slug;
  bool hyphen = false;
  std::size_t count = 0;
  // The limit of 64 counts characters read, not bytes or characters written, so folded ones use it
  // up too. After 63 x's and one Chinese character nothing more is read.
  for (std::size_t i = 0; i < scope.size() && count < 64; ++count) {
    const base::DecodedRune r = base::DecodeRune(scope.substr(i));
    // Moves on by at least one byte, so a rune of width 0 is not read again until the count runs
    // out.
    i += r.width == 0 ? 1 : r.width;
    const char32_t c = r.rune;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
      hyphen = false;
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
      hyphen = false;
    } else if (!hyphen) {
      slug.push_back('-');
      hyphen = true;
    }
  }
  std::string_view s = slug;
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  // Trimming comes after the cut, so a hyphen left at the limit goes as well. A scope without
  // ASCII letters or digits leaves nothing and takes the fixed word.
  return "molvek-qn-" + (s.empty() ? std::string("session") : std::string(s));
}

// Unreadable settings, another profile mode and an unset profile all give the empty string, so
// callers cannot tell them apart.
std::string configuredBrowserProfile() {
  auto settings = config::GetAgentBrowserSettings(config::NewStore());
  if (!settings || settings->ProfileMode != config::BrowserProfileMode::kChromeProfile || !settings->ChromeProfile) {
    return {};
  }
  return std::string(base::TrimSpace(*settings->ChromeProfile));
}

// A session given by the call is used as written, without the slug rules: "  My Session " becomes
// "My Session". A blank one falls back to the default.
std::string BrowserTool::Session(const browserParams& p) const {
  if (auto s = p.Str("session")) return *s;
  return defaultSession_;
}

ExecuteResult BrowserTool::Execute(const base::Context& ctx, const ToolCall& call) {
  return Run(ctx, browserParams::Decode(call.Input.view()));
}

// Dispatches on spec_.Name, not on the name in the call. Fixed or already checked words go in
// through Word; free text from the input goes in through Value with its parameter name, so that a
// refusal of text starting with "-" can say which parameter it was.
ToolResult BrowserTool::Run(const base::Context& ctx, const browserParams& p) const {
  const std::string& name = spec_.Name;
  const std::string session = Session(p);
  abArgs a;
  // Appends the session tail, so a branch must add its own words first and call this once, as its
  // last step.
  auto run = [&](std::chrono::milliseconds timeout = seconds(30)) {
    a.Tail(session);
    return abRunTool(ctx, a, timeout, profile_);
  };

  if (name == "browser_navigate") {
    auto url = p.Str("url");
    if (!url) return Missing("url");
    std::string placement;
    if (auto s = p.Str("placement")) placement = *s;
    // No placement means silent, even for a session already placed in Chrome.
    if (placement.empty() || placement == kPlacementSilent) {
      auto [m, failure] = abSilentOpen(ctx, *url, session, profile_);
      if (!m) return failure;
      (*m)["placement"] = JSONValue(kPlacementSilent);
      (*m)["session"] = JSONValue(session);
      // What the page said about itself (its title, its snapshot).
      return TextResult(abUntrusted(LegacyJSON(*m)));
    }
    if (placement != kPlacementChromeBackgroundTab) {
      return ErrorResult("placement must be silent or chrome_background_tab, got " + placement);
    }
    ToolResult r = abRequiredExtension(
        ctx, "browser.navigate",
        JSONMap{{"url", JSONValue(*url)}, {"session", JSONValue(session)}, {"mode", JSONValue("background")}},
        seconds(45));
    // Recorded only after the extension succeeded, so a failed navigation leaves the routing of
    // the session's later calls as it was.
    if (!IsError(r)) abSetPlacement(session, kPlacementChromeBackgroundTab);
    return r;
  }
  if (name == "browser_active_tab") return abRequiredExtension(ctx, "browser.activeTab", JSONMap{}, seconds(30));
  if (name == "browser_adopt_active_tab") {
    ToolResult r = abRequiredExtension(
        ctx, "browser.adoptActiveTab",
        JSONMap{{"session", JSONValue(session)}, {"include_snapshot", JSONValue(p.BoolDefaultTrue("include_snapshot"))}},
        seconds(30));
    if (!IsError(r)) abSetPlacement(session, kPlacementChromeBackgroundTab);
    return r;
  }
  if (name == "browser_snapshot") {
    a.Word("snapshot");
    if (p.BoolDefaultTrue("interactive")) a.Word("-i");
    if (p.BoolDefaultTrue("urls")) a.Word("--urls");
    if (p.Bool("compact")) a.Word("--compact");
    // An unusable depth, such as -1, is dropped without an error.
    if (auto [d, ok] = p.u64("depth"); ok) a.Word("--depth").Word(std::to_string(d));
    if (auto s = p.Str("selector")) a.Word("--selector").Value("selector", *s);
    return run();
  }
  if (name == "browser_click") {
    auto sel = p.Str("selector");
    if (!sel) return Missing("selector");
    a.Word("click").Value("selector", *sel);
    if (p.Bool("new_tab")) a.Word("--new-tab");
    return run();
  }
  if (name == "browser_type") {
    auto sel = p.Str("selector");
    if (!sel) return Missing("selector");
    auto text = p.Str("text");
    if (!text) return Missing("text");
    a.Word("type").Value("selector", *sel).Value("text", *text);
    return run();
  }
  if (name == "browser_scroll") {
    const std::string dir = p.Str("direction").value_or("down");
    if (!OneOf(dir, {"up", "down", "left", "right"})) return ErrorResult("direction must be one of: up, down, left, right");
    // An amount that is missing, negative, fractional or a string becomes 300, while a given 0
    // stays 0.
    auto [amount, ok] = p.u64("amount");
    a.Word("scroll").Word(dir).Word(std::to_string(ok ? amount : 300));
    if (auto s = p.Str("selector")) a.Word("--selector").Value("selector", *s);
    return run();
  }
  if (name == "browser_press") {
    auto key = p.Str("key");
    if (!key) return Missing("key");
    a.Word("press").Value("key", *key);
    return run();
  }
  if (name == "browser_back") {
    a.Word("back");
    return run();
  }
  if (name == "browser_screenshot") {
    a.Word("screenshot");
    if (p.Bool("full")) a.Word("--full");
    if (p.Bool("annotate")) a.Word("--annotate");
    if (auto s = p.Str("selector")) a.Value("selector", *s);
    if (auto path = p.Str("path")) {
      // Screenshots land only in the confined screenshots folder, under the given file name
      // when it is a plain one.
      auto target = abScreenshotTarget(*path);
      if (!target) return ErrorResult(target.error().Message());
      // The path is positional and follows the optional selector. "../../etc/shot.png" arrives
      // here as shot.png inside the screenshots folder.
      a.Word(*target);
    }
    return run();
  }
  if (name == "browser_close") {
    if (p.Bool("all")) {
      // Bypasses run because its tail would name one session; --json, otherwise part of that tail,
      // is therefore added by hand.
      a.Word("close").Word("--all").Word("--json");
      return abRunTool(ctx, a, seconds(30), profile_);
    }
    a.Word("close");
    return run();
  }
  if (name == "browser_console") {
    const std::string source = p.Str("source").value_or("console");
    if (source != "console" && source != "errors") return ErrorResult("source must be console or errors");
    a.Word(source);
    if (p.Bool("clear")) a.Word("--clear");
    return run();
  }
  if (name == "browser_eval") {
    auto script = p.Str("script");
    if (!script) return Missing("script");
    a.Word("eval").Value("script", *script);
    return run();
  }
  if (name == "browser_dialog") {
    auto action = p.Str("action");
    if (!action) return Missing("action");
    if (!OneOf(*action, {"status", "accept", "dismiss"})) return ErrorResult("action must be status, accept, or dismiss");
    a.Word("dialog").Word(*action);
    // Text given with status or dismiss is ignored, not refused.
    if (auto text = p.Str("text"); text && *action == "accept") a.Value("text", *text);
    return run();
  }
  if (name == "browser_get") {
    auto what = p.Str("what");
    if (!what) return Missing("what");
    // The word is added before it is checked, which works because an unknown one returns an error
    // below without running the list.
    a.Word("get").Word(*what);
    if (*what == "title" || *what == "url") return run();
    if (OneOf(*what, {"text", "html", "value", "count", "box", "styles"})) {
      auto sel = p.Str("selector");
      if (!sel) return ErrorResult("selector is required when what=" + *what);
      a.Value("selector", *sel);
      return run();
    }
    if (*what == "attr") {
      auto sel = p.Str("selector");
      if (!sel) return ErrorResult("selector is required when what=attr");
      auto attr = p.Str("attr");
      if (!attr) return ErrorResult("attr is required when what=attr");
      a.Value("selector", *sel).Value("attr", *attr);
      return run();
    }
    return ErrorResult("what must be one of: title, url, text, html, value, attr, count, box, styles");
  }
  if (name == "browser_find") {
    auto locator = p.Str("locator");
    if (!locator) return Missing("locator");
    auto value = p.Str("value");
    if (!value) return Missing("value");
    if (!OneOf(*locator, {"role", "text", "label", "placeholder", "alt", "title", "testid", "first", "last", "nth"})) {
      return ErrorResult("locator must be one of: role, text, label, placeholder, alt, title, testid, first, last, nth");
    }
    const std::string action = p.Str("action").value_or("click");
    if (!OneOf(action, {"click", "fill", "type", "hover", "focus", "check", "uncheck"})) {
      return ErrorResult("action must be one of: click, fill, type, hover, focus, check, uncheck");
    }
    a.Word("find").Word(*locator).Value("value", *value);
    // For nth, value is the index and the selector must stand between it and the action: "find nth
    // 2 li click".
    if (*locator == "nth") {
      auto sel = p.Str("selector");
      if (!sel) return ErrorResult("selector is required when locator=nth");
      a.Value("selector", *sel);
    }
    a.Word(action);
    if (action == "fill" || action == "type") {
      auto text = p.Str("text");
      if (!text) return ErrorResult("text is required when action=" + action);
      a.Value("text", *text);
    }
    if (auto n = p.Str("name")) a.Word("--name").Value("name", *n);
    if (p.Bool("exact")) a.Word("--exact");
    return run();
  }
  // The names in browserToolNames each have a branch above; a name added there needs one too, or
  // its calls end here.
  return ErrorResult("unknown browser tool " + name);
}

// Session and profile are worked out once and copied into each tool, so a changed setting shows
// only in the next set built. Each name must exist in the catalog.
std::vector<ToolPtr> BrowserTools(std::string_view scope) {
  if (!abResolve()) return {};
  const std::string session = browserSessionFromScope(scope);
  const std::string profile = configuredBrowserProfile();
  std::vector<ToolPtr> out;
  out.reserve(browserToolNames.size());
  for (std::string_view name : browserToolNames) {
    out.push_back(std::make_shared<BrowserTool>(CatalogSpecOrDie(name), session, profile));
  }
  return out;
}

}  // namespace molvek::tools
