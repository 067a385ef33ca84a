/*
 * Turns one browser command, written as an argument list, into either a call on the extension or a
 * run of agent-browser. abRunTool drives the flow: abExtensionRequest parses the list, looks up
 * the placement of its session and, for a Chrome background tab, maps the command word to a method
 * name and a JSON parameters object. An empty method is the signal to go on to agent-browser,
 * while an error ends the call before anything runs. The value marks kept in abArgs serve both
 * routes: parsing uses them to tell data from flags, and the agent-browser route uses them to
 * refuse option-like values.
 */
#include "internal/tools/browser/browser_routing.h"

#include <charconv>

#include "internal/base/format.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::tools {

namespace {

// These flags take no word after them. A dashed word in neither this list nor IsValueFlag becomes
// a positional, which shifts the index of the ones behind it.
bool IsBoolFlag(std::string_view w) {
  return w == "-i" || w == "--all" || w == "--urls" || w == "--full" || w == "--clear" || w == "--exact" ||
         w == "--compact" || w == "--new-tab" || w == "--annotate";
}

bool IsValueFlag(std::string_view w) { return w == "--name" || w == "--depth" || w == "--selector"; }

// `marks` is null for a plain word list; then a word is judged by its spelling and position alone.
abParsedArgs Parse(const std::vector<std::string>& args, const abArgs* marks) {
  abParsedArgs p;
  auto is_value = [&](std::size_t i) { return marks != nullptr && marks->IsValue(i); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // This test has to come first: a marked "--all" would otherwise be taken as a flag and vanish
    // from the positionals.
    if (is_value(i)) {
      p.positionals.push_back(w);
    } else if (IsBoolFlag(w)) {
      // A flag without a value is stored as nullopt, so has() is true for it while value() gives
      // null.
      p.flags.try_emplace(w, std::nullopt);
    } else if (w == "--json") {
      continue;
    } else if (IsValueFlag(w)) {
      if (i + 1 < args.size()) {
        // The first value wins: with `--name a --name b` the slot keeps "a". The second value is
        // still skipped below, or "b" would turn into a positional.
        auto& slot = p.flags[w];
        if (!slot) slot = args[i + 1];
        ++i;
      }
    } else if (w == "--session") {
      // Here the last one wins, unlike the value flags, so the session that Tail appends overrides
      // an earlier one.
      if (i + 1 < args.size()) p.session = args[++i];
    } else {
      p.positionals.push_back(w);
    }
  }
  return p;
}

// Only a missing positional fails; one that is present but empty passes through as an empty
// string.
base::Result<std::string> Required(const abParsedArgs& p, std::size_t i, std::string_view message) {
  if (i >= p.positionals.size()) return base::Unexpected(base::Error(std::string(message)));
  return p.positionals[i];
}

// "4" becomes the number 4; "x", a sign, an overflow or an absent flag becomes null and raises no
// error.
JSONValue UnsignedOrNull(const JSONValue& v) {
  if (const std::string* s = v.AsString()) {
    if (auto n = abUnsignedDecimal(*s)) return JSONValue(*n);
  }
  return JSONValue(nullptr);
}

}  // namespace

std::optional<std::uint64_t> abUnsignedDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end pointer check refuses trailing text such as "12px", and the error code covers
  // overflow, so 18446744073709551616 gives nullopt.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return n;
}

// Each append must grow both vectors, since IsValue looks up a word's mark by the same index.
abArgs& abArgs::Word(std::string w) {
  args_.push_back(std::move(w));
  names_.emplace_back();
  return *this;
}

abArgs& abArgs::Value(std::string_view name, std::string v) {
  args_.push_back(std::move(v));
  names_.emplace_back(name.empty() ? "value" : name);
  return *this;
}

abArgs& abArgs::Tail(std::string_view session) {
  Word("--session");
  // Parsing takes this word as the value of --session without consulting its mark; the mark lets
  // OptionLikeValue refuse a session that begins with "-".
  Value("session", std::string(session));
  return Word("--json");
}

std::string abArgs::OptionLikeValue() const {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (IsValue(i) && args_[i].starts_with("-")) {
      return base::Sprintf("%s must not begin with \"-\": agent-browser would read it as an option", names_[i]);
    }
  }
  return {};
}

JSONValue abParsedArgs::value(std::string_view flag) const {
  auto it = flags.find(flag);
  // An absent flag and a flag without a value both give null; has() tells them apart.
  if (it == flags.end() || !it->second) return JSONValue(nullptr);
  return JSONValue(*it->second);
}

abParsedArgs abParseArgs(const std::vector<std::string>& args) { return Parse(args, nullptr); }
abParsedArgs abParseArgs(const abArgs& args) { return Parse(args.args(), &args); }

// Position 0 holds the command word, so the parameters start at 1. Surplus words are ignored: `get
// url more` asks for the url.
base::Result<JSONMap> abGetParams(std::string_view session, const abParsedArgs& p) {
  MOLVEK_ASSIGN_OR_RETURN(std::string what, Required(p, 1, "what is required for browser_get"));
  JSONMap m{{"session", JSONValue(session)}, {"what", JSONValue(what)}};
  if (what == "url" || what == "title") return m;
  if (what == "text" || what == "html" || what == "value" || what == "count" || what == "box" || what == "styles") {
    MOLVEK_ASSIGN_OR_RETURN(std::string sel, Required(p, 2, base::Sprintf("selector is required when what=%s", what)));
    m["selector"] = JSONValue(sel);
    return m;
  }
  if (what == "attr") {
    MOLVEK_ASSIGN_OR_RETURN(std::string sel, Required(p, 2, "selector is required when what=attr"));
    MOLVEK_ASSIGN_OR_RETURN(std::string attr, Required(p, 3, "attr is required when what=attr"));
    m["selector"] = JSONValue(sel);
    m["attr"] = JSONValue(attr);
    return m;
  }
  return base::Unexpected(base::Error(base::Sprintf("unsupported browser_get target: %s", what)));
}

base::Result<JSONMap> abFindParams(std::string_view session, const abParsedArgs& p) {
  MOLVEK_ASSIGN_OR_RETURN(std::string locator, Required(p, 1, "locator is required for browser_find"));
  MOLVEK_ASSIGN_OR_RETURN(std::string value, Required(p, 2, "value is required for browser_find"));
  JSONValue selector(nullptr);
  // The optional action and text start at `opt`. In `find role button click` the action is word 3;
  // in `find nth 2 li fill hi` word 3 is the selector, so the action moves to 4 and the text to 5.
  std::size_t opt = 3;
  if (locator == "nth") {
    MOLVEK_ASSIGN_OR_RETURN(std::string sel, Required(p, 3, "selector is required when locator=nth"));
    selector = JSONValue(sel);
    opt = 4;
  }
  return JSONMap{{"session", JSONValue(session)}, {"locator", JSONValue(locator)},
                 {"value", JSONValue(value)},     {"selector", std::move(selector)},
                 {"action", p.posOrNil(opt)},     {"text", p.posOrNil(opt + 1)},
                 {"name", p.value("--name")},     {"exact", JSONValue(p.has("--exact"))}};
}

base::Result<abRequest> abExtensionRequest(const abArgs& args) {
  const abParsedArgs p = abParseArgs(args);
  if (p.positionals.empty()) return abRequest{};
  const std::string session = p.session.empty() ? std::string(kIsolatedBrowserSession) : p.session;
  // The placement is checked before the parameters, so the "is required" errors below arise only
  // for sessions in Chrome.
  if (abPlacement(session) != kPlacementChromeBackgroundTab) return abRequest{};
  const std::string& cmd = p.positionals[0];
  JSONMap m{{"session", JSONValue(session)}};
  // Copies a required positional into `m` under `key`, or returns `message` as the error that ends
  // the request.
  auto req = [&](std::size_t i, std::string_view key, std::string_view message) -> base::Status {
    MOLVEK_ASSIGN_OR_RETURN(std::string v, Required(p, i, message));
    m[std::string(key)] = JSONValue(std::move(v));
    return {};
  };
  std::string method;
  if (cmd == "get") {
    // Replaces the whole map, which is why abGetParams and abFindParams put the session in
    // themselves.
    MOLVEK_ASSIGN_OR_RETURN(m, abGetParams(session, p));
    method = "browser.get";
  } else if (cmd == "find") {
    MOLVEK_ASSIGN_OR_RETURN(m, abFindParams(session, p));
    method = "browser.find";
  } else if (cmd == "type") {
    MOLVEK_RETURN_IF_ERROR(req(1, "selector", "selector is required for browser_type"));
    MOLVEK_RETURN_IF_ERROR(req(2, "text", "text is required for browser_type"));
    method = "browser.type";
  } else if (cmd == "back") {
    method = "browser.back";
  } else if (cmd == "eval") {
    MOLVEK_RETURN_IF_ERROR(req(1, "script", "script is required for browser_eval"));
    method = "browser.eval";
  } else if (cmd == "click") {
    MOLVEK_RETURN_IF_ERROR(req(1, "selector", "selector is required for browser_click"));
    m["new_tab"] = JSONValue(p.has("--new-tab"));
    method = "browser.click";
  } else if (cmd == "close") {
    m["all"] = JSONValue(p.has("--all"));
    method = "browser.close";
  } else if (cmd == "press") {
    MOLVEK_RETURN_IF_ERROR(req(1, "key", "key is required for browser_press"));
    method = "browser.press";
  } else if (cmd == "dialog") {
    m["action"] = p.posOrNil(1);
    m["text"] = p.posOrNil(2);
    method = "browser.dialog";
  } else if (cmd == "scroll") {
    m["direction"] = JSONValue(p.positionals.size() > 1 ? p.positionals[1] : std::string("down"));
    // An absent amount reads as "" and fails to parse just like "lots", so both fall back to 300.
    m["amount"] = JSONValue(abUnsignedDecimal(p.pos(2)).value_or(300));
    m["selector"] = p.value("--selector");
    method = "browser.scroll";
  } else if (cmd == "console" || cmd == "errors") {
    // Both commands share one method; `source` carries the command word so that the extension can
    // tell them apart.
    m["source"] = JSONValue(cmd);
    m["clear"] = JSONValue(p.has("--clear"));
    method = "browser.console";
  } else if (cmd == "snapshot") {
    m["interactive"] = JSONValue(p.has("-i"));
    m["urls"] = JSONValue(p.has("--urls"));
    m["compact"] = JSONValue(p.has("--compact"));
    m["depth"] = UnsignedOrNull(p.value("--depth"));
    m["selector"] = p.value("--selector");
    method = "browser.snapshot";
  } else if (cmd == "screenshot") {
    // Words are taken by position, not by look: a lone `/p.png` is the selector, and a path counts
    // only as the second word.
    m["selector"] = p.posOrNil(1);
    m["path"] = p.posOrNil(2);
    m["full"] = JSONValue(p.has("--full"));
    method = "browser.screenshot";
  } else {
    return abRequest{};
  }
  return abRequest{.method = std::move(method), .params = std::move(m)};
}

ToolResult abRunTool(const base::Context& ctx, const abArgs& args, std::chrono::milliseconds timeout,
                     std::string_view profile) {
  auto req = abExtensionRequest(args);
  if (!req) return ErrorResult(req.error().Message());
  if (!req->method.empty()) return abRequiredExtension(ctx, req->method, req->params, timeout);
  // Checked only after the extension route has been ruled out: a text such as "-5" can travel in a
  // JSON parameter but not on a command line.
  if (std::string refusal = args.OptionLikeValue(); !refusal.empty()) return ErrorResult(std::move(refusal));
  // agent-browser gets the original words, flags and --json included, not the parsed form.
  auto out = abRun(ctx, profile, args.args(), timeout);
  if (!out) return ErrorResult(out.error().Message());
  return abOutputResult(*out);
}

}  // namespace molvek::tools
