/*
 * Carries out one browser action per call, either by passing the whole request to an attached
 * embedded browser or by turning it into a driver command line or a Chrome extension request.
 * Execute picks the placement first, from the request, then from the addressed tab, then the
 * default; a request for the embedded stage with no host attached falls back to the silent
 * backend. Outside the embedded stage, a mutex-guarded registry maps tab ids and aliases to driver
 * sessions: open writes it, close removes from it, and other actions look their session up in it.
 * Uploads are judged against allowed folders, then copied to a private folder that lives until the
 * driver has run. Batch runs its steps through the same dispatcher, one after another, and stops
 * at the first failure.
 */
#include "internal/tools/browser/browser_unified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/tools/browser/browser_driver.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/tools/browser/browser_routing.h"

namespace molvek::tools {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The input schema states the same number as maxItems for steps, so the two have to change
// together. Batch checks the count itself before it runs a step.
constexpr std::size_t kMaxBatchSteps = 20;

// Guards the pointer in the slot, not the calls made through it. Readers take it shared and copy
// the pointer out; whoever replaces the pointer has to hold it exclusively.
std::shared_mutex globalEmbeddedBrowserMu;
std::shared_ptr<EmbeddedBrowserCaller>& globalEmbeddedBrowserCaller() {
  // Allocated once on first use and never freed, so no destructor runs at process exit while
  // another thread may still be reading the slot.
  static auto* c = new std::shared_ptr<EmbeddedBrowserCaller>();
  return *c;
}

// Wall-clock time, used to stamp UpdatedAt. It can step backwards when the system clock is set, so
// it does not suit measuring durations.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ToolResult Missing(std::string_view what) { return ErrorResult("Missing required parameter: " + std::string(what)); }

// What one upload_file hands a page at most, all its files together.
constexpr std::uint64_t kMaxUploadBytes = std::uint64_t{256} << 20;

// A wait with nothing to wait for: the time it names (ms, else timeout_ms, else 500 ms), at
// most 30 s for wait_for and 15 s for wait.
ToolResult fixedWait(const base::Context& ctx, const std::string& action, const browserParams& p) {
  auto [ms, ms_ok] = p.u64("ms");
  auto [to, to_ok] = p.u64("timeout_ms");
  // Zero counts as not given, so ms=0 with timeout_ms=2000 sleeps 2000 ms, and two zeros sleep 500
  // ms. The cap comes afterwards: ms=20000 stays 20000 for wait_for but becomes 15000 for wait,
  // and waited_ms reports the capped figure.
  std::uint64_t sleep = ms_ok && ms > 0 ? ms : (to_ok && to > 0 ? to : 500);
  sleep = std::min<std::uint64_t>(sleep, action == "wait_for" ? 30000 : 15000);
  // A true result from SleepFor means the context ended the sleep early, so the call reports an
  // abort rather than a completed wait.
  if (ctx.SleepFor(milliseconds(sleep))) return ErrorResult("Aborted");
  return TextResult(LegacyJSON(JSONMap{{"waited_ms", JSONValue(sleep)}}));
}

// Copies of the files upload_file hands a page, each under its own name in a fresh owner-only
// folder beside the driver's sockets: the driver runs without the model's reach, so it is given
// the bytes that were judged, never a name of the model's to open. Gone with the object.
class handedUploads {
 public:
  // Not copyable, because two objects holding the same dir_ would both delete it, the first while
  // the second still needs its files.
  handedUploads() = default;
  handedUploads(const handedUploads&) = delete;
  handedUploads& operator=(const handedUploads&) = delete;
  ~handedUploads() {
    // An empty dir_ means no folder was made, so there is nothing to delete. The removal result is
    // dropped because a destructor has no way to report it.
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

  // The copies of the files checked (a failed check as it is).
  base::Result<std::vector<std::string>> Hand(const base::Result<std::vector<std::string>>& checked) {
    // Taking the checker's result whole lets the caller chain UploadFiles and Hand and test for an
    // error once. One object serves one call, since dir_ remembers a single folder.
    if (!checked) return checked;
    const std::vector<std::string>& files = *checked;
    const std::string socket_dir = abSocketDir();
    MOLVEK_RETURN_IF_ERROR(abEnsurePrivateDir(socket_dir));
    // mkdtemp replaces the six X characters in place, so made holds the real folder name only
    // after the call succeeds. The folder is created with mode 0700.
    std::string made = base::Join(socket_dir, "upload-XXXXXX");
    if (::mkdtemp(made.data()) == nullptr) return base::Unexpected(base::PathError("mkdtemp", made, errno));
    // Recorded before the first copy, so that an early return from the loop below still leaves the
    // destructor a folder to clean up.
    dir_ = made;
    std::vector<std::string> out;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A numbered subfolder per file keeps equal names apart while the page still sees the
      // original name: /a/cv.pdf and /b/cv.pdf become 0/cv.pdf and 1/cv.pdf.
      const std::string own = base::Join(dir_, std::to_string(i));
      if (::mkdir(own.c_str(), 0700) != 0) return base::Unexpected(base::PathError("mkdir", own, errno));
      out.push_back(base::Join(own, base::Base(files[i])));
      // total is passed by reference and runs on across the files, which makes the byte limit one
      // for the whole upload and not one per file.
      MOLVEK_RETURN_IF_ERROR(copy(files[i], out.back(), total));
    }
    return out;
  }

 private:
  // Expects from to be a resolved path as UploadFiles returns it, because it is compared with the
  // path of the opened file. Adds the bytes it reads to total, and may leave a partial copy behind
  // on failure, which goes when the owning object is destroyed.
  static base::Status copy(const std::string& from, const std::string& to, std::uint64_t& total) {
    auto failed = [&from](std::string_view why) {
      return base::Unexpected(base::Error(base::Sprintf("upload_file: %s cannot be handed over: %s", from, why)));
    };
    auto in = base::OpenCallerFile(from, kMaxUploadBytes);
    if (!in) return failed(in.error().Message());
    // The file opened is the one checked: a folder on its way swapped for a link since leads
    // elsewhere, and is refused.
    if (auto at = base::PathOfOpenFile(*in); !at || *at != from) return failed("it changed after it was checked");
    // O_EXCL with O_CREAT makes the open fail if the name already exists, so the copy is always a
    // new file, and O_NOFOLLOW refuses a link as the last part of the path. O_CLOEXEC keeps the
    // descriptor out of programs that are executed later.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return failed(std::strerror(errno));
    // Takes over the raw descriptor, so that each return below closes it.
    base::File written(out, to);
    char buf[65536];
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return failed(n.error().Message());
      // A read of zero bytes is the end of the file and the normal way out of the loop. An empty
      // file leaves here on the first pass, with an empty copy already created.
      if (*n == 0) return base::OkStatus();
      // Counts the bytes actually read rather than a size taken beforehand, so a file that grows
      // during the copy is still held to the limit. With files of 200 and 100 MiB the second fails
      // once the sum passes 256 MiB, before the chunk that crosses the line is written.
      total += *n;
      if (total > kMaxUploadBytes) return failed(base::Sprintf("the files come to more than %d MiB", kMaxUploadBytes >> 20));
      if (auto st = written.WriteAll(std::string_view(buf, *n)); !st) return failed(st.error().Message());
    }
  }

  // Path of the temporary folder; empty until Hand has created one.
  std::string dir_;
};

// Serves both the tool's spec and unifiedBrowserInputSchema. Several descriptions repeat numbers
// that live in the code: 20 batch steps, 15000 and 30000 ms for waits, 400 pixels for scroll.
// Changing one of those means changing the text here as well.
constexpr std::string_view kSchema = R"json({"type":"object","properties":{"action":{"type":"string","enum":["open","tabs","snapshot","click","hover","type","select","select_option","upload_file","press","scroll","wait","wait_for","handle_dialog","screenshot","eval_read","request_login","batch","close"],"description":"Browser action to perform."},"tab_id":{"type":"string","description":"Target tab id returned by open or tabs; defaults to the active tab."},"alias":{"type":"string","description":"Stable tab alias to bind or target, such as crm or mail."},"url":{"type":"string","description":"URL to open."},"ref":{"type":"string","description":"Element ref from a snapshot, such as e1 or @e1."},"selector":{"type":"string","description":"CSS selector when no ref is used."},"frame_selector":{"type":"string","description":"Selector of the iframe that scopes element lookup."},"x":{"type":"number","description":"Viewport x coordinate for click or hover."},"y":{"type":"number","description":"Viewport y coordinate for click or hover."},"text":{"type":"string","description":"Text to type, or text to wait for."},"value":{"type":"string","description":"Option value for select and select_option."},"label":{"type":"string","description":"Visible option label for select and select_option."},"files":{"type":"array","items":{"type":"string"},"description":"Local file paths for upload_file."},"key":{"type":"string","description":"Key name for press, such as Enter or Control+a."},"direction":{"type":"string","enum":["up","down","left","right"],"description":"Scroll direction; down by default."},"amount":{"type":"integer","description":"Scroll distance in pixels; 400 by default."},"ms":{"type":"integer","description":"Milliseconds to wait (at most 15000 for a fixed sleep, 30000 for wait_for)."},"timeout_ms":{"type":"integer","description":"Time-out of wait_for (at most 30000) or request_login."},"url_contains":{"type":"string","description":"Substring of the URL to wait for."},"network_idle":{"type":"boolean","description":"Wait for load and network quiet."},"accept":{"type":"boolean","description":"Accept (true) or dismiss (false) a dialog."},"dialog_action":{"type":"string","enum":["accept","dismiss"],"description":"Dialog decision for handle_dialog, or armed in advance on click."},"prompt_text":{"type":"string","description":"Text for a prompt dialog."},"script":{"type":"string","description":"Read-only JavaScript expression for eval_read."},"steps":{"type":"array","maxItems":20,"description":"Steps of batch, run in order.","items":{"type":"object","properties":{"action":{"type":"string"},"url":{"type":"string"},"ref":{"type":"string"},"selector":{"type":"string"},"frame_selector":{"type":"string"},"text":{"type":"string"},"value":{"type":"string"},"label":{"type":"string"},"files":{"type":"array","items":{"type":"string"}},"key":{"type":"string"},"direction":{"type":"string","enum":["up","down","left","right"]},"amount":{"type":"integer"},"ms":{"type":"integer"},"timeout_ms":{"type":"integer"},"url_contains":{"type":"string"},"network_idle":{"type":"boolean"},"accept":{"type":"boolean"},"dialog_action":{"type":"string","enum":["accept","dismiss"]},"prompt_text":{"type":"string"},"clear":{"type":"boolean"},"submit":{"type":"boolean"}},"required":["action"]}},"reason":{"type":"string","description":"Why request_login is needed; for screenshot one of unnamed_element, layout, visual_content, user_requested, other (recorded as unspecified when left out)."},"reason_text":{"type":"string","description":"Short note on why a screenshot is taken."},"placement":{"type":"string","enum":["embedded_stage","silent","chrome_background_tab"],"description":"Execution backend."},"clear":{"type":"boolean","description":"Clear the input before typing."},"submit":{"type":"boolean","description":"Press Enter after typing."},"full":{"type":"boolean","description":"Full-page screenshot."},"path":{"type":"string","description":"Output file name of a screenshot."},"all":{"type":"boolean","description":"Close all tabs."}},"required":["action"]})json";

// Built by the constructor and kept in spec_. The texts go to the model, so the action names and
// parameters they mention have to match what executeLegacyBackend and the embedded host accept.
ToolSpec UnifiedSpec() {
  return ToolSpec{
      .Name = "browser",
      .Description =
          "A managed browser. The default placement embedded_stage runs in the desktop's embedded browser stage with "
          "persistent cookies, a virtual cursor, downloads to the workspace, popup tabs, iframe traversal and human "
          "login hand-off; silent runs a headless browser and chrome_background_tab a background tab of the user's "
          "Chrome. Tabs can carry aliases; snapshots label elements with [eN] refs. Actions: open, tabs, snapshot, "
          "click, hover, type, select, select_option, upload_file, press, scroll, wait, wait_for, handle_dialog, "
          "screenshot, eval_read, request_login, batch and close; batch runs short sequences of them, and "
          "request_login hands a login to the user.",
      .InputSchema = base::RawJSON(std::string(kSchema)),
      .Write = false,
      .SideEffect = std::string(kSideEffectExecute),
      .Deferred = false,
      .Tags = {"browser", "web", "automation"},
      .PromptSnippet =
          "Use browser for interactive pages, dashboards and login-gated portals: open (with an optional alias), "
          "inspect refs with snapshot, act with click, type, select, hover and press, use wait_for, handle_dialog and "
          "batch, and call request_login for login, QR scan or two-factor steps.",
      .PromptGuidelines = {
          "Prefer browser with the default placement embedded_stage; use alias to keep multi-tab work apart.",
          "Prefer wait_for (selector, text, url_contains, network_idle) over fixed sleeps on dynamic pages.",
          "Use upload_file for file inputs, select for select boxes, hover for hover menus and handle_dialog for "
          "JavaScript dialogs.",
          "When a page needs the user's login, a two-factor step, a QR scan or a confirmation, call request_login with "
          "a reason and wait for the user to continue.",
          "When control_mode is human, ask the user to hand control back and do not retry until then.",
          "On the result codes timeout, panel_closed or panel_hidden, or when stop_retry is true, tell the user and do "
          "not retry in a loop: the panel was closed or the conversation left, something did not finish in time, or "
          "the same action failed on the same target three times.",
          "On the result codes browser_busy, takeover_denied or browser_taken_over, tell the user and do not retry in "
          "a loop: another conversation holds the browser, a takeover was refused or timed out, or this conversation "
          "no longer holds the browser.",
          "Combine short sequences of form fills and clicks with batch.",
          "Verify page state with snapshot, eval_read or the URL; take a screenshot only when the accessibility tree "
          "is not enough, to judge a picture or visual style, or when the user asks.",
          "State verification in text; call preview_media on a browser screenshot only when the picture is for the "
          "user, then with display \"inline\".",
          "Pass display \"inline\" when the user asked to look, asked for a screenshot or the task is to capture the "
          "page; a reply that says \"见截图\" or \"如下图\" must show its screenshot inline; leave display out for "
          "screenshots used only to verify or locate.",
          "For screenshot, set reason to unnamed_element, layout, visual_content, user_requested or other, and put a "
          "short why in reason_text."}};
}

// Turns an absent parameter into an empty string, which the registry lookups treat as not given.
std::string StrOrEmpty(const browserParams& p, std::string_view key) { return p.Str(key).value_or(""); }

// Compares text only, so both paths must already be resolved; a link or a .. part would defeat the
// prefix test. An empty root contains nothing.
bool Within(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  if (path == root) return true;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.starts_with(prefix);
}

}  // namespace

// ---- registry ----

std::string normalizeTabAlias(std::string_view raw) { return base::ToLower(base::TrimSpace(raw)); }

// Finds a tab by id, then by alias, and updates it, or else creates one; either way the tab
// becomes the active one. An unknown id together with a known alias updates the alias's tab, which
// keeps its own id. The result is a copy, so it can be used after the lock is gone.
ubTabEntry ubTabRegistry::upsert(std::string_view tab_id, std::string_view alias, std::string_view base_session,
                                 std::string_view placement, std::string_view url) {
  std::lock_guard lock(mu_);
  const std::string norm = normalizeTabAlias(alias);
  const std::string id(base::TrimSpace(tab_id));
  ubTabEntry* found = nullptr;
  if (!id.empty()) {
    if (auto it = tabs_.find(id); it != tabs_.end()) found = &it->second;
  }
  if (found == nullptr && !norm.empty()) {
    if (auto a = aliases_.find(norm); a != aliases_.end()) {
      if (auto it = tabs_.find(a->second); it != tabs_.end()) found = &it->second;
    }
  }
  const std::int64_t now = NowMillis();
  if (found != nullptr) {
    // Renaming drops the old alias from the index before adding the new one, so the old name stops
    // leading here. The session stays as it was: it was derived at creation and names the running
    // browser session.
    if (!norm.empty() && norm != found->Alias) {
      if (!found->Alias.empty()) aliases_.erase(found->Alias);
      found->Alias = norm;
      aliases_[norm] = found->TabID;
    }
    // Empty arguments leave the stored values alone, so a caller can touch a tab without knowing
    // its placement or address.
    if (!placement.empty()) found->Placement = std::string(placement);
    if (!url.empty()) found->URL = std::string(url);
    found->UpdatedAt = now;
    active_ = found->TabID;
    return *found;
  }
  // Counts tabs created, not tabs open, and does not go down on removal, so generated ids do not
  // repeat one another.
  ++seq_;
  ubTabEntry e;
  e.TabID = id.empty() ? base::Sprintf("tab-%d", static_cast<long long>(seq_)) : id;
  e.Alias = norm;
  // The very first tab, when it has no alias, uses the base session unchanged. Later or aliased
  // tabs get their own: with base b, a second plain tab passes b-tab-2 to browserSessionFromScope,
  // and a tab with alias CRM passes b-crm.
  if (seq_ == 1 && norm.empty()) {
    e.Session = std::string(base_session);
  } else {
    e.Session = browserSessionFromScope(std::string(base_session) + "-" + (norm.empty() ? e.TabID : norm));
  }
  e.Placement = std::string(placement);
  e.URL = std::string(url);
  e.UpdatedAt = now;
  if (!norm.empty()) aliases_[norm] = e.TabID;
  active_ = e.TabID;
  tabs_[e.TabID] = e;
  return e;
}

// Tries the id, then the alias, then the active tab, and an id or alias that matches nothing falls
// through to the next. Since active_ names an existing tab whenever there is one, false means the
// registry is empty. A lookup does not change which tab is active.
std::pair<ubTabEntry, bool> ubTabRegistry::resolve(std::string_view tab_id, std::string_view alias) const {
  std::lock_guard lock(mu_);
  if (!tab_id.empty()) {
    if (auto it = tabs_.find(tab_id); it != tabs_.end()) return {it->second, true};
  }
  if (const std::string norm = normalizeTabAlias(alias); !norm.empty()) {
    if (auto a = aliases_.find(norm); a != aliases_.end()) {
      if (auto it = tabs_.find(a->second); it != tabs_.end()) return {it->second, true};
    }
  }
  if (!active_.empty()) {
    if (auto it = tabs_.find(active_); it != tabs_.end()) return {it->second, true};
  }
  return {ubTabEntry{}, false};
}

std::vector<ubTabEntry> ubTabRegistry::list() const {
  std::lock_guard lock(mu_);
  std::vector<ubTabEntry> out;
  out.reserve(tabs_.size());
  for (const auto& [id, e] : tabs_) out.push_back(e);  // the map keeps byte order of the ids
  return out;
}

// Returns the removed entries, because the caller still needs their sessions and placements to
// close the browser side. An id that is given is final: if it is unknown, nothing is removed and
// the alias is not tried.
std::vector<ubTabEntry> ubTabRegistry::remove(std::string_view tab_id, std::string_view alias, bool all) {
  std::lock_guard lock(mu_);
  std::vector<ubTabEntry> out;
  if (all) {
    // The entries can be moved from because the map is cleared right after, under the same lock.
    for (auto& [id, e] : tabs_) out.push_back(std::move(e));
    tabs_.clear();
    aliases_.clear();
    active_.clear();
    return out;
  }
  std::string id(tab_id);
  if (id.empty()) {
    if (const std::string norm = normalizeTabAlias(alias); !norm.empty()) {
      if (auto a = aliases_.find(norm); a != aliases_.end()) id = a->second;
    }
  }
  if (id.empty()) id = active_;
  auto it = tabs_.find(id);
  if (it == tabs_.end()) return out;
  out.push_back(it->second);
  // The alias goes first, while the iterator is still valid; erasing the tab ends the life of the
  // entry it is read from.
  if (!it->second.Alias.empty()) aliases_.erase(it->second.Alias);
  tabs_.erase(it);
  // Keeps active_ pointing at a tab that exists. The successor is the first id in byte order, not
  // the most recently used one, so tab-10 comes before tab-2. Removing a tab that is not active
  // leaves the active one unchanged.
  if (active_ == id) {
    active_.clear();
    if (!tabs_.empty()) active_ = tabs_.begin()->first;
  }
  return out;
}

// ---- embedded caller slot ----

bool HasEmbeddedBrowserCaller() {
  // The answer holds only for the moment of the call. Code that means to use the host should fetch
  // the pointer once and test that, as Execute does.
  std::shared_lock lock(globalEmbeddedBrowserMu);
  return globalEmbeddedBrowserCaller() != nullptr;
}

std::shared_ptr<EmbeddedBrowserCaller> getGlobalEmbeddedBrowserCaller() {
  // The returned copy shares ownership, so the host stays alive through a long call even if the
  // slot is changed meanwhile, and the lock is not held during that call.
  std::shared_lock lock(globalEmbeddedBrowserMu);
  return globalEmbeddedBrowserCaller();
}

// ---- helpers ----

std::pair<std::string, bool> normalizeRefSelector(const browserParams& p) {
  // A ref wins over a selector. The forms a snapshot label can be copied in all end up the same:
  // e3, [e3], @e3 and [@e3] each give @e3. The second value is false when neither parameter is
  // there.
  if (auto ref = p.Str("ref")) {
    std::string_view r = *ref;
    if (r.ends_with("]")) r.remove_suffix(1);
    if (r.starts_with("[")) r.remove_prefix(1);
    if (r.starts_with("@")) return {std::string(r), true};
    return {"@" + std::string(r), true};
  }
  if (auto sel = p.Str("selector")) return {*sel, true};
  return {"", false};
}

// A missing key, a value that is not a list and a list without usable strings all give an empty
// result, so callers need one check. Items are trimmed, and blanks and other types are dropped:
// ["/w/a", " ", 3] gives just /w/a.
std::vector<std::string> extractStringList(const browserParams& p, std::string_view key) {
  std::vector<std::string> out;
  const JSONValue* v = p.Get(key);
  if (v == nullptr || !v->IsList()) return out;
  for (const JSONValue& item : *v->AsList()) {
    if (const std::string* s = item.AsString()) {
      std::string_view t = base::TrimSpace(*s);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

std::string_view unifiedBrowserInputSchema() { return kSchema; }

// ---- the tool ----

UnifiedBrowserTool::UnifiedBrowserTool(std::string default_session, std::string profile, UploadRootsFunc upload_roots)
    : spec_(UnifiedSpec()),
      defaultSession_(std::move(default_session)),
      profile_(std::move(profile)),
      uploadRoots_(std::move(upload_roots)),
      registry_(std::make_shared<ubTabRegistry>()) {}

// The scope determines the default session, from which the sessions of later tabs are derived, so
// tools built for different scopes start from different bases wherever browserSessionFromScope
// tells the scopes apart.
ToolPtr NewUnifiedBrowserTool(std::string_view scope, UploadRootsFunc roots) {
  return std::make_shared<UnifiedBrowserTool>(browserSessionFromScope(scope), configuredBrowserProfile(),
                                              std::move(roots));
}

// An explicit placement must be one of the three known names. Without one, the tab's stored
// placement applies, which keeps follow-up actions on the backend where the tab was opened.
base::Result<std::string> UnifiedBrowserTool::resolvePlacement(const browserParams& p) const {
  if (auto placement = p.Str("placement")) {
    if (*placement == kPlacementEmbeddedStage || *placement == kPlacementSilent ||
        *placement == kPlacementChromeBackgroundTab) {
      return *placement;
    }
    return base::Unexpected(base::Error(
        base::Sprintf("placement must be embedded_stage, silent, or chrome_background_tab, got %s", *placement)));
  }
  // Because the lookup falls back to the active tab, a request that names no tab, including an
  // open, takes over the active tab's placement.
  auto [tab, found] = registry_->resolve(StrOrEmpty(p, "tab_id"), StrOrEmpty(p, "alias"));
  if (found && !tab.Placement.empty()) return tab.Placement;
  return std::string(kPlacementEmbeddedStage);
}

// Embedded calls go to the host with the decoded parameters and leave this tool's registry
// untouched. The registry therefore describes tabs opened through the other two backends.
ExecuteResult UnifiedBrowserTool::Execute(const base::Context& ctx, const ToolCall& call) {
  const browserParams p = browserParams::Decode(call.Input.view());
  auto action = p.Str("action");
  if (!action) return Missing("action");
  auto placement = resolvePlacement(p);
  if (!placement) return ErrorResult(placement.error().Message());
  if (*placement == kPlacementEmbeddedStage) {
    if (auto caller = getGlobalEmbeddedBrowserCaller()) return caller->Call(ctx, p.map());
    // Must come before the switch to silent, since a login hand-off needs a window the user can
    // see. Other actions go on with the headless browser.
    if (*action == "request_login") {
      return ErrorResult(
          "Embedded browser stage is not attached in this headless runtime; request_login requires the desktop "
          "embedded_stage host.");
    }
    *placement = std::string(kPlacementSilent);
  }
  return executeLegacyBackend(ctx, *action, *placement, p);
}

// The registry decides first and falls back to its active tab, so the session parameter and then
// the default session count only while no tab is registered.
std::string UnifiedBrowserTool::TargetSession(const browserParams& p, const std::string& tab_id,
                                              const std::string& alias) const {
  auto [tab, found] = registry_->resolve(tab_id, alias);
  if (found) {
    // Repeats for this session the mark that Open sets after a successful navigation, before the
    // command is run.
    if (tab.Placement == kPlacementChromeBackgroundTab) abSetPlacement(tab.Session, kPlacementChromeBackgroundTab);
    return tab.Session;
  }
  if (auto s = p.Str("session")) return *s;
  return defaultSession_;
}

// Returns resolved paths in the order given, or an error for the first file that fails; there is
// no partial result. handedUploads compares the file it opens with these resolved paths, so
// returning the paths as typed would make it refuse files reached through links.
base::Result<std::vector<std::string>> UnifiedBrowserTool::UploadFiles(const std::vector<std::string>& files) const {
  // A page receives the files' bytes: only regular files inside the run's own folders go.
  std::vector<std::string> roots;
  // Without a roots function, or when it yields nothing usable, the list stays empty and no file
  // is accepted. Empty or unresolvable roots are skipped rather than failing the call.
  if (uploadRoots_) {
    for (const std::string& r : uploadRoots_()) {
      if (r.empty()) continue;
      if (auto real = base::RealPath(r)) roots.push_back(*real);
    }
  }
  std::vector<std::string> out;
  for (const std::string& f : files) {
    if (!base::IsAbs(f)) return base::Unexpected(base::Error(base::Sprintf("upload_file needs absolute paths: %s", f)));
    auto real = base::RealPath(f);
    // Stat runs only on a path that resolved; otherwise the resolve error is carried over, so the
    // test below can cover a missing file, a failed stat, a folder and a device in one place.
    auto info = real ? base::Stat(*real) : base::Result<base::FileInfo>(base::Unexpected(real.error()));
    if (!real || !info || !info->IsRegular()) {
      return base::Unexpected(base::Error(base::Sprintf("upload_file: not a readable file: %s", f)));
    }
    // Tests the resolved path, so a link inside a root does not widen it: /work/a.txt pointing to
    // /etc/hosts is judged as /etc/hosts and refused under root /work.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return Within(r, *real); });
    if (!inside) {
      return base::Unexpected(base::Error(
          base::Sprintf("upload_file only takes files of the workspace or the run's attachments: %s", f)));
    }
    out.push_back(*real);
  }
  return out;
}

// Handles the actions with their own flow first, then builds one command line for the rest and
// runs it at the end. Parameter errors return before the session is looked up or the driver is
// started. Batch calls back into this method for its steps.
ToolResult UnifiedBrowserTool::executeLegacyBackend(const base::Context& ctx, const std::string& action,
                                                    const std::string& placement, const browserParams& p) {
  const std::string tab_id = StrOrEmpty(p, "tab_id");
  const std::string alias = StrOrEmpty(p, "alias");
  if (action == "open") return Open(ctx, placement, p, tab_id, alias);
  if (action == "tabs") {
    // Answers from the registry alone; the driver is not asked which tabs it has.
    return TextResult(base::Sprintf(R"({"placement":%s,"tabs":%s})", LegacyJSON(JSONValue(placement)),
                                    LegacyJSON(registry_->list())));
  }
  if (action == "close") return Close(ctx, p, tab_id, alias);
  if (action == "batch") return Batch(ctx, placement, p, tab_id, alias);
  if (action == "request_login") return ErrorResult("request_login is only supported with placement=embedded_stage on desktop.");

  const bool wait = action == "wait" || action == "wait_for";
  const bool has_condition =
      p.Str("selector") || p.Str("text") || p.Str("url_contains") || p.Bool("network_idle");
  // A wait that names no condition needs no browser, so it is served here without a session.
  if (wait && !has_condition) return fixedWait(ctx, action, p);

  // Word adds the tool's fixed or checked tokens, while Value adds text from the request together
  // with the name of the parameter it came from. New actions should keep that split.
  abArgs a;
  handedUploads uploads;  // held until the driver has run
  milliseconds timeout = seconds(30);
  std::optional<ToolResult> failure;
  // Sets failure exactly when it returns nothing, which is what makes dereferencing failure in the
  // branches below valid.
  auto target = [&]() -> std::optional<std::string> {
    auto [t, ok] = normalizeRefSelector(p);
    if (!ok) {
      failure = Missing("ref or selector");
      return std::nullopt;
    }
    return t;
  };
  bool submit = false;
  if (action == "snapshot") {
    a.Word("snapshot");
    // These two flags are on unless the request turns them off, so a bare snapshot runs as
    // snapshot -i --urls.
    if (p.BoolDefaultTrue("interactive")) a.Word("-i");
    if (p.BoolDefaultTrue("urls")) a.Word("--urls");
    if (p.Bool("compact")) a.Word("--compact");
    if (auto s = p.Str("selector")) a.Word("--selector").Value("selector", *s);
  } else if (action == "click" || action == "hover") {
    auto t = target();
    if (!t) return *failure;
    a.Word(action).Value("ref or selector", *t);
  } else if (action == "type") {
    auto t = target();
    if (!t) return *failure;
    auto text = p.Str("text");
    if (!text) return Missing("text");
    a.Word("type").Value("ref or selector", *t).Value("text", *text);
    submit = p.Bool("submit");
  } else if (action == "select" || action == "select_option") {
    auto t = target();
    if (!t) return *failure;
    std::optional<std::string> value;
    // The first one present wins, in this order, and they are all passed on the same way:
    // label=Blue with no value runs select with Blue as the value.
    for (const char* k : {"value", "label", "option", "text"}) {
      if (!value) value = p.Str(k);
    }
    if (!value) return Missing("value or label");
    a.Word("select").Value("ref or selector", *t).Value("value", *value);
  } else if (action == "upload_file") {
    auto t = target();
    if (!t) return *failure;
    std::vector<std::string> files = extractStringList(p, "files");
    if (files.empty()) return Missing("files (non-empty array)");
    // Checking and copying are chained, so the command below receives the private copies and not
    // the paths from the request. The object outlives this branch because the copies must still
    // exist when the driver reads them.
    auto handed = uploads.Hand(UploadFiles(files));
    if (!handed) return ErrorResult(handed.error().Message());
    a.Word("upload").Value("ref or selector", *t);
    for (std::string& f : *handed) a.Value("files", std::move(f));
  } else if (action == "press") {
    auto key = p.Str("key");
    if (!key) return Missing("key");
    a.Word("press").Value("key", *key);
  } else if (action == "scroll") {
    const std::string dir = p.Str("direction").value_or("down");
    if (dir != "up" && dir != "down" && dir != "left" && dir != "right") {
      return ErrorResult("direction must be one of: up, down, left, right");
    }
    auto [amount, ok] = p.u64("amount");
    // The distance falls back to 400 only when no amount could be read; an amount of 0 that was
    // read is passed on as 0.
    a.Word("scroll").Word(dir).Word(std::to_string(ok ? amount : 400));
    if (auto s = p.Str("selector")) a.Word("--selector").Value("selector", *s);
  } else if (action == "eval_read") {
    auto script = p.Str("script");
    if (!script) return Missing("script");
    a.Word("eval").Value("script", *script);
  } else if (action == "screenshot") {
    a.Word("screenshot");
    if (p.Bool("full")) a.Word("--full");
    if (auto s = p.Str("selector")) a.Value("selector", *s);
    if (auto path = p.Str("path")) {
      // The requested name is turned into the actual output target here, and a refusal ends the
      // call before a command is run.
      auto t = abScreenshotTarget(*path);
      if (!t) return ErrorResult(t.error().Message());
      a.Word(*t);
    }
  } else if (action == "handle_dialog") {
    // Accepting is the default. dialog_action takes precedence over the accept flag, and an accept
    // value that is not a boolean is ignored, so dialog_action=dismiss with accept=true dismisses.
    bool accept = true;
    if (auto d = p.Str("dialog_action")) {
      const std::string w = base::ToLower(*d);
      if (w == "accept" || w == "ok") {
        accept = true;
      } else if (w == "dismiss" || w == "cancel") {
        accept = false;
      } else {
        return ErrorResult("dialog_action must be accept or dismiss");
      }
    } else if (const JSONValue* v = p.Get("accept"); v != nullptr && v->AsBool() != nullptr) {
      accept = *v->AsBool();
    }
    a.Word("dialog").Word(accept ? "accept" : "dismiss");
    if (auto t = p.Str("prompt_text")) a.Value("prompt_text", *t);
  } else if (wait) {
    // One condition is used even if several are given: selector, then text, then url_contains. The
    // last branch needs no test, because a wait without any condition has already returned and
    // network_idle is all that can be left.
    if (auto s = p.Str("selector")) {
      a.Word("wait").Value("selector", *s);
    } else if (auto t = p.Str("text")) {
      a.Word("wait").Word("--text").Value("text", *t);
    } else if (auto u = p.Str("url_contains")) {
      a.Word("wait").Word("--url").Value("url_contains", *u);
    } else {
      a.Word("wait").Word("--load").Word("networkidle");
    }
    auto [to, to_ok] = p.u64("timeout_ms");
    auto [ms, ms_ok] = p.u64("ms");
    // Here timeout_ms comes before ms, the reverse of a fixed wait. The extra 2000 ms give the
    // driver room around the wait: no value gives 10000 and a timeout of 12000, while
    // timeout_ms=60000 is cut to 30000 and gives 32000.
    std::uint64_t limit = to_ok && to > 0 ? to : (ms_ok && ms > 0 ? ms : 10000);
    limit = std::min<std::uint64_t>(limit, 30000);
    timeout = milliseconds(limit + 2000);
  } else {
    return ErrorResult("Unsupported browser action: " + action);
  }
  const std::string session = TargetSession(p, tab_id, alias);
  a.Tail(session);
  ToolResult r = abRunTool(ctx, a, timeout, profile_);
  // Enter goes out only if the typing succeeded, as a second command to the same session with its
  // own 30 s timeout. Its result replaces that of the typing.
  if (submit && !IsError(r)) {
    abArgs enter;
    enter.Word("press").Word("Enter").Tail(session);
    return abRunTool(ctx, enter, seconds(30), profile_);
  }
  return r;
}

ToolResult UnifiedBrowserTool::Open(const base::Context& ctx, const std::string& placement, const browserParams& p,
                                    const std::string& tab_id, const std::string& alias) {
  auto url = p.Str("url");
  if (!url) return Missing("url");
  // The registry comes before the navigation because it decides which session the page is opened
  // in. Opening with a known id or alias reuses that tab's session.
  const ubTabEntry tab = registry_->upsert(tab_id, alias, defaultSession_, placement, *url);
  if (placement == kPlacementChromeBackgroundTab) {
    ToolResult r = abRequiredExtension(
        ctx, "browser.navigate",
        JSONMap{{"url", JSONValue(*url)}, {"session", JSONValue(tab.Session)}, {"mode", JSONValue("background")}},
        seconds(45));
    if (IsError(r)) return r;
    // The mark is set once the extension has navigated, so a failed navigation does not add one.
    abSetPlacement(tab.Session, kPlacementChromeBackgroundTab);
    // The navigation's answer is the page's: the whole result is one marked block.
    return TextResult(abUntrusted(LegacyJSON(JSONMap{{"alias", JSONValue(tab.Alias)},
                                                     {"placement", JSONValue(placement)},
                                                     {"result", abParseJSONOrText(abUntrustedInner(AsText(r)))},
                                                     {"session", JSONValue(tab.Session)},
                                                     {"tab_id", JSONValue(tab.TabID)}})));
  }
  JSONMap m{{"alias", JSONValue(tab.Alias)},
            {"placement", JSONValue(kPlacementSilent)},
            {"session", JSONValue(tab.Session)},
            {"tab_id", JSONValue(tab.TabID)}};
  // When opened is empty, failure holds the result to return. Otherwise opened holds the fields
  // the driver reported for the page.
  auto [opened, failure] = abSilentOpen(ctx, *url, tab.Session, profile_);
  if (!opened) return failure;
  // Merging keeps the keys already in m, so fields reported for the page cannot replace the alias,
  // placement, session or tab_id set above.
  m.merge(*opened);
  return TextResult(abUntrusted(LegacyJSON(m)));
}

ToolResult UnifiedBrowserTool::Close(const base::Context& ctx, const browserParams& p, const std::string& tab_id,
                                     const std::string& alias) {
  const bool all = p.Bool("all");
  // The entries leave the registry before the browser is told, so later calls no longer resolve to
  // them whatever the close command returns.
  std::vector<ubTabEntry> removed = registry_->remove(tab_id, alias, all);
  if (all) {
    for (const ubTabEntry& e : removed) {
      if (e.Placement == kPlacementChromeBackgroundTab) abRemovePlacement(e.Session);
    }
    return abRunTool(ctx, abArgs({"close", "--all", "--json"}), seconds(30), profile_);
  }
  // With no matching tab the default session is closed, which also covers a browser that was used
  // without an open.
  const std::string session = removed.empty() ? defaultSession_ : removed.front().Session;
  if (!removed.empty() && removed.front().Placement == kPlacementChromeBackgroundTab) {
    ToolResult r = abRequiredExtension(ctx, "browser.close", JSONMap{{"session", JSONValue(session)}}, seconds(30));
    // Cleared whether or not the extension succeeded, since the registry entry that the mark
    // belonged to is already gone.
    abRemovePlacement(session);
    return r;
  }
  abArgs a;
  a.Word("close").Tail(session);
  return abRunTool(ctx, a, seconds(30), profile_);
}

// Runs the steps in order through executeLegacyBackend, all with the placement chosen for the
// batch. A failing step ends the run, and the steps done before it are not undone.
ToolResult UnifiedBrowserTool::Batch(const base::Context& ctx, const std::string& placement, const browserParams& p,
                                     const std::string& tab_id, const std::string& alias) {
  const JSONValue* steps = p.Get("steps");
  if (steps == nullptr || !steps->IsList() || steps->AsList()->empty()) return Missing("steps (non-empty array)");
  const JSONList& items = *steps->AsList();
  if (items.size() > kMaxBatchSteps) {
    return ErrorResult(base::Sprintf("batch supports at most %d steps, got %d", static_cast<long long>(kMaxBatchSteps),
                                     static_cast<long long>(items.size())));
  }
  JSONList results;
  const auto total = static_cast<std::int64_t>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    const JSONMap* obj = items[i].AsMap();
    if (obj == nullptr) return ErrorResult(base::Sprintf("batch step %d must be an object", index));
    JSONMap copy = *obj;
    // A step inherits the batch's tab and alias unless it names its own: with alias crm on the
    // batch, a click step that gives only a ref acts on the crm tab. The work is done on a copy,
    // so the request itself stays unchanged.
    if (!copy.contains("tab_id") && !tab_id.empty()) copy["tab_id"] = JSONValue(tab_id);
    if (!copy.contains("alias") && !alias.empty()) copy["alias"] = JSONValue(alias);
    auto act = copy.find("action");
    if (act == copy.end() || !act->second.IsString()) return ErrorResult(base::Sprintf("batch step %d missing action", index));
    const std::string step_action = *act->second.AsString();
    // Refusing a batch inside a batch keeps the recursion one level deep and the total number of
    // steps within the limit.
    if (step_action == "batch") return ErrorResult("nested batch is not supported");
    ToolResult r = executeLegacyBackend(ctx, step_action, placement, browserParams(std::move(copy)));
    const bool is_error = IsError(r);
    // The failing step is recorded too, before the error return. The mark around its text is taken
    // off first, so that the marks do not nest inside the one put around the whole.
    results.push_back(JSONMap{{"action", JSONValue(step_action)},
                              {"index", JSONValue(index)},
                              {"is_error", JSONValue(is_error)},
                              {"output", abParseJSONOrText(abUntrustedInner(AsText(r)))}});
    // The steps' outputs are the pages': the whole is cut and marked once, as one block.
    if (is_error) {
      // Indexes start at 0, so the failing index is also the number of steps that succeeded: a
      // failure at the third of five steps gives completed 2, failed_at 2, total 5 and three
      // results.
      return ErrorResult(abUntrusted(LegacyJSON(JSONMap{{"completed", JSONValue(index)},
                                                        {"failed_at", JSONValue(index)},
                                                        {"results", JSONValue(std::move(results))},
                                                        {"total", JSONValue(total)}})));
    }
  }
  // Reached only when no step failed, so completed equals total and failed_at is left out.
  return TextResult(abUntrusted(LegacyJSON(
      JSONMap{{"completed", JSONValue(total)}, {"results", JSONValue(std::move(results))}, {"total", JSONValue(total)}})));
}

}  // namespace molvek::tools
