// The stand-in driver of the computer-use tests: a wrapper named cua-driver that runs
// testdata/cua_driver.mjs with a fault mode, and the processes it started.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testutil/temp_dir.h"
#include "internal/testutil/tree_helpers.h"

namespace molvek::cua::testing {

class StandInDriver {
 public:
  explicit StandInDriver(const std::string& mode = "") {
    pids_ = dir_.Mkdir("pids");
    log_ = dir_.Join("log");
    sockets_ = dir_.Mkdir("sock");
    path_ = dir_.WriteFile("bin/cua-driver", "#!/bin/sh\nFAKE_CUA_MODE='" + mode + "' FAKE_CUA_PIDDIR='" + pids_ +
                                                 "' FAKE_CUA_LOG='" + log_ + "' exec node '" MOLVEK_SOURCE_DIR
                                                 "/internal/cua/testdata/cua_driver.mjs' \"$@\"\n");
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& Path() const { return path_; }
  const std::string& SocketDir() const { return sockets_; }
  const testutil::TempDir& Dir() const { return dir_; }
  std::string Log() const { return std::filesystem::exists(log_) ? dir_.ReadFile("log") : std::string(); }

  // How many daemons ("serve"), proxies ("mcp"), version probes ("version") or what a daemon
  // left ("kid") have started so far.
  std::size_t Count(const std::string& kind) const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(pids_)) n += e.path().filename().string().starts_with(kind + "-");
    return n;
  }
  // The process ids here of those of them still running. Each tells its pid as it sees it,
  // with its PID namespace, in which the driver may run, and its start time: a namespace's
  // number is given again once it has ended.
  std::vector<int> Pids(const std::string& kind) const {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator(pids_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kind + "-")) continue;
      std::istringstream parts(name.substr(kind.size() + 1));
      std::string inner, ns, start;
      if (!std::getline(parts, inner, '-') || !std::getline(parts, ns, '-') || !std::getline(parts, start)) continue;
      const int pid = testutil::HostPidIn("pid:[" + ns + "]", std::stoi(inner));
      if (pid > 0 && StartTime(pid) == start) out.push_back(pid);
    }
    return out;
  }
  // What each process was started with, one JSON object ({"argv":[...],"env":{...}}) a line.
  std::string Started() const {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(pids_)) {
      out += dir_.ReadFile("pids/" + e.path().filename().string()) + "\n";
    }
    return out;
  }
  std::vector<int> LivePids() const {
    std::vector<int> out;
    for (const char* kind : {"serve", "mcp", "kid"}) {
      for (int pid : Pids(kind)) {
        if (!Zombie(pid)) out.push_back(pid);
      }
    }
    return out;
  }
  // When the process started, in clock ticks since boot (field 22 of its stat line).
  static std::string StartTime(int pid) {
    const std::vector<std::string> f = StatFields(pid);
    return f.size() > 19 ? f[19] : std::string();
  }
  // Ended, its new parent not having reaped it yet.
  static bool Zombie(int pid) {
    const std::vector<std::string> f = StatFields(pid);
    return !f.empty() && f[0] == "Z";
  }
  // The fields of the process's stat line after its name, from its state on.
  static std::vector<std::string> StatFields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = stat.rfind(')');
    std::vector<std::string> out;
    if (paren == std::string::npos) return out;
    std::istringstream fields(stat.substr(paren + 1));
    for (std::string field; fields >> field;) out.push_back(field);
    return out;
  }
  std::vector<std::string> Sockets() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(sockets_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string pids_, log_, sockets_, path_;
};

}  // namespace molvek::cua::testing
