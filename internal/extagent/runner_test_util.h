// Test helpers of the runner tests: hooks that record what a runner reports, the stand-in
// programs' logs, and waiting for a process to be gone.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/extagent/types.h"

namespace molvek::extagent::testenv {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> statuses, sessions, events;
  std::vector<ApprovalRequest> asked;
  base::Signal working;  // "Working on task" was reported
  std::function<ApprovalDecision(const base::Context&, const ApprovalRequest&)> decide;

  runHooks hooks(bool with_approve = true) {
    runHooks h;
    h.onStatus = [this](std::string_view status, std::string_view step) {
      std::lock_guard lock(mu);
      statuses.push_back(std::string(status) + "|" + std::string(step));
      if (step == "Working on task") working.Close();
    };
    h.onSessionID = [this](std::string_view id) {
      std::lock_guard lock(mu);
      sessions.emplace_back(id);
    };
    h.onEvent = [this](std::string_view kind, std::string_view summary, bool tool) {
      std::lock_guard lock(mu);
      events.push_back(std::string(kind) + "|" + std::string(summary) + (tool ? "|tool" : ""));
    };
    if (with_approve) {
      h.approve = [this](const base::Context& ctx, const ApprovalRequest& req) {
        {
          std::lock_guard lock(mu);
          asked.push_back(req);
        }
        return decide ? decide(ctx, req) : ApprovalDecision{.Allow = true};
      };
    }
    return h;
  }
};

// The JSON lines of a stand-in's log.
inline std::vector<boost::json::object> readLog(const std::string& path) {
  std::vector<boost::json::object> out;
  std::string data = base::ReadFile(path, 64 << 20).value_or("");
  std::string_view rest = data;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto v = base::ParseJSON(line); v && v->is_object()) out.push_back(v->as_object());
  }
  return out;
}

// The messages the stand-in read.
inline std::vector<boost::json::object> readLines(const std::string& path) {
  std::vector<boost::json::object> out;
  for (boost::json::object& o : readLog(path)) {
    if (auto it = o.find("read"); it != o.end() && it->value().is_object()) out.push_back(it->value().as_object());
  }
  return out;
}

// Every descendant of pid, by this process's pids.
inline std::vector<std::int64_t> descendantsOf(std::int64_t pid) {
  std::vector<std::int64_t> out, todo{pid};
  while (!todo.empty()) {
    const std::string p = std::to_string(todo.back());
    todo.pop_back();
    for (const base::DirEntry& t : base::ReadDir("/proc/" + p + "/task").value_or(std::vector<base::DirEntry>{})) {
      const std::string kids = base::ReadFile("/proc/" + p + "/task/" + t.name + "/children", 1 << 20).value_or("");
      for (std::string_view k : base::Fields(kids)) {
        out.push_back(std::stoll(std::string(k)));
        todo.push_back(out.back());
      }
    }
  }
  return out;
}

// Waits until nothing but zombies (and `but`) is left under this process: the pids a stand-in
// tells are those of its PID namespace, where it runs in one of its own, so its tree is looked
// for here.
inline bool nothingLeftUnder(std::int64_t but = -1) {
  for (int i = 0; i < 3000; ++i) {
    bool alive = false;
    for (std::int64_t k : descendantsOf(::getpid())) {
      if (k == but) continue;
      const std::string stat = base::ReadFile("/proc/" + std::to_string(k) + "/stat", 4096).value_or("");
      alive = alive || (!stat.empty() && stat.find(") Z ") == std::string::npos);
    }
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the process has ended (gone, or a zombie its new parent has not reaped yet).
inline bool processGone(std::int64_t pid) {
  for (int i = 0; i < 3000; ++i) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return true;
    const std::size_t paren = stat->rfind(')');
    if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::vector<std::int64_t> childPids(const std::string& log) {
  std::vector<std::int64_t> out;
  for (boost::json::object& o : readLog(log)) {
    if (auto it = o.find("child"); it != o.end() && it->value().is_int64()) out.push_back(it->value().as_int64());
  }
  return out;
}

}  // namespace molvek::extagent::testenv
