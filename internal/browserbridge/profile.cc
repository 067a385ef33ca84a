/*
 * Runs the agent-browser program under a time limit and an output limit and turns what it prints
 * into a ChromeProfilesResult. ListChromeProfiles looks at launch failure, exit status and
 * truncation in that order, and only complete output of a successful run reaches
 * ParseChromeProfilesJSON. Failures of either function go through failed(), which leaves OK false
 * and the profile list empty.
 */
#include "internal/browserbridge/profile.h"

#include <set>

#include "internal/base/launch.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/tools/browser/browser_driver.h"

namespace molvek::browserbridge {
namespace {

// What the program prints.
struct profilesOutput {
  // Optional, so that an absent field is accepted and only an explicit false is refused.
  std::optional<bool> success;
  std::vector<ChromeProfileEntry> data;
};

// A failed run's own words, kept short: they end up in an HTTP answer.
constexpr std::size_t kDetailLimit = 1024;

ChromeProfilesResult failed(std::string text) { return ChromeProfilesResult{.Error = std::move(text)}; }

std::string shortDetail(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() <= kDetailLimit) return std::string(text);
  // A cut inside a UTF-8 character moves back to its first byte. With a three-byte character at
  // bytes 1022 to 1024, cut goes from 1024 to 1022 and the whole character is dropped.
  std::size_t cut = kDetailLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace
}  // namespace molvek::browserbridge

template <>
struct molvek::base::JsonFields<molvek::browserbridge::profilesOutput> {
  using T = molvek::browserbridge::profilesOutput;
  static constexpr std::string_view kName = "profilesOutput";
  static constexpr auto kFields = std::make_tuple(JsonField("success", &T::success), JsonField("data", &T::data));
};

namespace molvek::browserbridge {

ChromeProfilesResult ParseChromeProfilesJSON(std::string_view text) {
  profilesOutput out;
  if (auto st = base::FromJSON(text, out); !st) return failed(st.error().Message());
  if (out.success && !*out.success) return failed(std::string(kProfilesNotSuccessful));
  ChromeProfilesResult r{.OK = true};
  std::set<std::string, std::less<>> seen;
  for (const ChromeProfileEntry& e : out.data) {
    std::string dir(base::TrimSpace(e.Directory));
    // The blank test comes first, so a blank directory never enters seen. For a repeated directory
    // the first entry wins, its name included.
    if (dir.empty() || !seen.insert(dir).second) continue;
    std::string name(base::TrimSpace(e.Name));
    // Must copy dir before the push_back below moves it away.
    if (name.empty()) name = dir;
    r.Profiles.push_back({std::move(dir), std::move(name)});
  }
  return r;
}

ChromeProfilesResult ListChromeProfiles(const base::Context& ctx) {
  auto binary = tools::abResolveBinary();
  if (!binary) return failed(std::string(kAgentBrowserUnavailable));
  constexpr std::string_view kCommand = "agent-browser profiles --json";

  base::SpawnOptions o;
  o.argv = {*binary, "profiles", "--json"};
  o.program = *binary;
  o.std_in = base::Stdio::Null();
  // Found, and its `#!` line's node found, on the trusted PATH; none of this program's settings.
  o.env = base::EnvironmentWithoutHostSettings();
  // Whatever the program leaves behind ends with the call, even in a session of its own.
  o.reap_descendants = true;
  auto program = base::Program::Named(o);
  if (!program) return failed(base::Sprintf("failed to spawn agent-browser: %s", program.error().Message()));
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kProfilesTimeout);
  // The browser driver, molvek's companion, asked which profiles the user's browser has.
  auto ran = base::LaunchAndWait(run_ctx, *program, base::Place::Host(base::HostReason::kOwnProgram), std::move(o),
                                 kProfilesOutputLimit);
  // Read before cancel(), which cancels run_ctx too and would make a plain launch failure look
  // like a timeout. A cancelled caller is not counted as a timeout.
  const bool timed_out = run_ctx.Cancelled() && !ctx.Cancelled();
  cancel();
  if (!ran) {
    if (ctx.Cancelled()) return failed(base::Sprintf("%s was cancelled", kCommand));
    if (timed_out) {
      return failed(
          base::Sprintf("%s timed out after %dms", kCommand, static_cast<long long>(kProfilesTimeout.count())));
    }
    return failed(base::Sprintf("failed to spawn agent-browser: %s", ran.error().Message()));
  }
  if (!ran->status.Success()) {
    std::string detail = shortDetail(ran->err);
    // Standard output is quoted only when standard error is blank.
    if (detail.empty()) detail = shortDetail(ran->out);
    std::string text = base::Sprintf("%s failed: %s", kCommand, ran->status.String());
    if (!detail.empty()) text += ": " + detail;
    return failed(std::move(text));
  }
  // Tested before parsing: a cut text would otherwise be reported as bad JSON, hiding the real
  // cause.
  if (ran->out_truncated) {
    return failed(base::Sprintf("%s printed more than %d bytes", kCommand,
                                static_cast<long long>(kProfilesOutputLimit)));
  }
  return ParseChromeProfilesJSON(ran->out);
}

}  // namespace molvek::browserbridge
