// A fixture for the browser tests: agent-browser is the recording script of testdata, laid
// out with its skill data in a temporary folder; HOME, the socket and screenshot folders and
// the extension variables point into that folder or are unset.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/browser/browser_extension.h"

namespace molvek::tools {

inline const std::string kFakeAgentBrowser = std::string(MOLVEK_TESTDATA_DIR) + "/fake_agent_browser.sh";

// One recorded run of the fake program.
struct FakeABRun {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // skills, socket, executable, profile, args ("unset" when absent)
  // An upload's files the run could read, each with what it held then.
  std::vector<std::pair<std::string, std::string>> files;
  std::string Joined() const { return base::JoinStrings(argv, " "); }
};

// The text with the one untrusted block in it replaced by what the block holds (anything
// before the block kept); "<unmarked> " and the text when it holds no whole block.
inline std::string Unmarked(std::string_view text) {
  const std::size_t at = text.find(kUntrustedPageNote);
  if (at == std::string_view::npos) return "<unmarked> " + std::string(text);
  const std::string_view block = text.substr(at);
  const std::string_view inner = abUntrustedInner(block);
  if (inner.data() == block.data()) return "<unmarked> " + std::string(text);
  return std::string(text.substr(0, at)) + std::string(inner);
}

class FakeAgentBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Join("bin/agent-browser");
    dir_.WriteFile("agent-browser/skill-data/core/SKILL.md", "# core\n");
    dir_.WriteFile("bin/.keep", "");
    ASSERT_EQ(::symlink(kFakeAgentBrowser.c_str(), bin_.c_str()), 0);
    Set("MOLVEK_AGENT_BROWSER_BIN", bin_);
    Set("MOLVEK_AGENT_BROWSER_SOCKET_DIR", dir_.Join("sock"));
    Set("FAKE_AB_LOG", dir_.Join("runs.log"));
    Set("HOME", dir_.Join("home"));
    Set("TMPDIR", dir_.Path());
    for (const char* v : {"MOLVEK_AGENT_BROWSER_SKILLS_DIR", "AGENT_BROWSER_SKILLS_DIR",
                          "MOLVEK_AGENT_BROWSER_EXECUTABLE_PATH", "MOLVEK_AGENT_BROWSER_PROFILE", "AGENT_BROWSER_PROFILE",
                          "AGENT_BROWSER_ARGS", "MOLVEK_BROWSER_EXTENSION_RPC_URL", "MOLVEK_BROWSER_EXTENSION_TOKEN",
                          "FAKE_AB_MODE", "XDG_RUNTIME_DIR"}) {
      Set(v, nullptr);
    }
    SetBrowserScreenshotDir(dir_.Join("data/screenshots"));
    abTakeChromeSessions();
  }
  void TearDown() override {
    abTakeChromeSessions();
    SetBrowserScreenshotDir("");
    SetGlobalBrowserBridge(nullptr);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets (or with nullptr unsets) a variable until the test ends.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  void Set(const char* name, const std::string& value) { Set(name, value.c_str()); }

  // The runs recorded so far, oldest first; Clear forgets them.
  std::vector<FakeABRun> Runs() const {
    std::vector<FakeABRun> out;
    auto text = base::ReadFile(dir_.Join("runs.log"), 1 << 24);
    if (!text) return out;
    auto split = [](std::string_view line) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\037') {
          parts.emplace_back(line.substr(start, i - start));
          start = i + 1;
        }
      }
      return parts;
    };
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto parts = split(line);
      if (parts.empty()) continue;
      if (parts[0] == "ARGV") {
        out.push_back(FakeABRun{.argv = {parts.begin() + 1, parts.end()}});
      } else if (parts[0] == "ENV" && !out.empty()) {
        out.back().env.assign(parts.begin() + 1, parts.end());
      } else if (parts[0] == "FILE" && parts.size() == 3 && !out.empty()) {
        out.back().files.emplace_back(parts[1], parts[2]);
      }
    }
    return out;
  }
  void Clear() const { (void)base::Remove(dir_.Join("runs.log")); }

  testutil::TempDir dir_;
  std::string bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace molvek::tools
