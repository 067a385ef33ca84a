// The node fake of the Feishu open platform (testdata/fake_feishu.mjs) as a child process:
// commands go to its stdin, its reports are collected from its stdout.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/process.h"

namespace molvek::channels::feishu {

// Runs a node script of testdata/ and returns its output lines, each a JSON object; none
// when node is missing (the caller skips).
inline std::optional<std::vector<boost::json::object>> RunNodeLines(std::string_view script,
                                                                    std::vector<std::string> args = {},
                                                                    std::vector<std::string> env = {}) {
  auto node = base::LookPath("node");
  if (!node) return std::nullopt;
  base::SpawnOptions o;
  o.argv = {*node, std::string(MOLVEK_TESTDATA_DIR) + "/" + std::string(script)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = std::move(env);
  o.dir = MOLVEK_SOURCE_DIR;
  auto run = base::RunCommand(base::Background(), o, 8 << 20, "");
  std::vector<boost::json::object> out;
  if (!run || !run->status.Success()) {
    // A failed run records a test failure and returns an empty list rather than none, so the
    // caller does not mistake it for a missing node.
    ADD_FAILURE() << script << ": " << (run ? run->err : run.error().Message());
    return out;
  }
  for (std::string_view rest = run->out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    // Without a final newline nl is npos, so substr takes the rest as the last line and the step
    // below ends the loop. Lines that are not JSON objects are dropped.
    auto line = base::ParseJSON(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line && line->is_object()) out.push_back(std::move(line->get_object()));
  }
  return out;
}

// A reader thread appends the child's reports to reports_ while the test thread sends commands and
// searches them; mu_ guards reports_ and eof_. Reports are never removed, so counts run from the
// start of the process.
class FakePlatform {
 public:
  using Report = boost::json::object;

  // False when node is missing; the test should skip.
  bool Start() {
    auto node = base::LookPath("node");
    if (!node) return false;
    base::SpawnOptions o;
    o.argv = {*node, std::string(MOLVEK_TESTDATA_DIR) + "/fake_feishu.mjs"};
    o.dir = MOLVEK_SOURCE_DIR;
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    // The process must be in place before the thread starts, because ReadLoop uses proc_ at once.
    proc_.emplace(std::move(*p));
    reader_ = std::thread([this] { ReadLoop(); });
    auto ready = WaitFor([](const Report& r) { return r.at("ev") == "ready"; });
    if (!ready) return false;
    // The address comes from the "ready" report, so Base() is empty until Start has succeeded.
    base_ = std::string(ready->at("base").as_string());
    return true;
  }

  // Stdin is closed before the wait, and the reader is joined after it, so stdout is still drained
  // while the child finishes. The join must come before the members go away: the thread uses them,
  // and destroying a joinable std::thread terminates the program.
  ~FakePlatform() {
    if (proc_) {
      proc_->Stdin()->Close();
      (void)proc_->Wait(base::Background());
    }
    if (reader_.joinable()) reader_.join();
  }

  const std::string& Base() const { return base_; }

  // Returns after the child has reported "done" for this command, so its effects can be checked
  // straight away. The argument must not contain a newline, as one line is one command. Commands
  // from several threads at once would confuse the count.
  void Command(const std::string& json_line) {
    // Counted before the write: a quick "done" would otherwise be included already, and the wait
    // would be for one that never comes. With two earlier ones, this waits for the third.
    const auto n = Count([](const Report& r) { return r.at("ev") == "done"; });
    ASSERT_TRUE(proc_->Stdin()->Write(base::Background(), json_line + "\n"));
    WaitFor([](const Report& r) { return r.at("ev") == "done"; }, n + 1);
  }
  void Send(const std::string& frame_json) { Command(R"({"cmd":"send","frame":)" + frame_json + "}"); }
  void Set(const std::string& opts_json) { Command(R"({"cmd":"set","opts":)" + opts_json + "}"); }
  void Drop() { Command(R"({"cmd":"drop"})"); }

  // Waits (real time, up to 20 s) for the nth report that matches; none on time-out.
  std::optional<Report> WaitFor(const std::function<bool(const Report&)>& match, std::size_t nth = 1) {
    // The lock is held while match runs, so match must not call WaitFor, Count or All on this
    // object.
    std::unique_lock lock(mu_);
    std::optional<Report> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t k = 0;
      // The scan restarts from the first report at each wake-up, so reports that came before the
      // call count too. It runs before the eof_ test, so a match is still found after the child
      // has closed its output.
      for (const Report& r : reports_) {
        if (match(r) && ++k == nth) {
          found = r;
          return true;
        }
      }
      return eof_;
    });
    if (!found) {
      std::string seen;
      for (const Report& r : reports_) seen += boost::json::serialize(r) + "\n";
      // A miss fails the test here and lists what did arrive, so callers need not report it again.
      ADD_FAILURE() << "fake platform: no report #" << nth << "; seen:\n" << seen;
    }
    return found;
  }
  std::size_t Count(const std::function<bool(const Report&)>& match) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const Report& r : reports_) n += match(r) ? 1 : 0;
    return n;
  }
  std::vector<Report> All(const std::function<bool(const Report&)>& match) {
    std::lock_guard lock(mu_);
    std::vector<Report> out;
    for (const Report& r : reports_) {
      if (match(r)) out.push_back(r);
    }
    return out;
  }

  static bool IsFrame(const Report& r) { return r.at("ev") == "frame"; }
  static bool IsHTTP(const Report& r, std::string_view path) {
    // The path is looked up only for "http" reports, because at() throws on a missing key.
    return r.at("ev") == "http" && r.at("path").as_string() == path;
  }

 private:
  void ReadLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = proc_->Stdout()->Read(base::Background(), chunk);
      if (!n || *n == 0) break;
      // A read can end in the middle of a line or hold several, so the unfinished tail stays in
      // buf for the next read.
      buf.append(chunk, *n);
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        auto v = base::ParseJSON(std::string_view(buf).substr(0, nl));
        // continue still runs the loop's erase step, so a line that is not an object is dropped
        // and not parsed again.
        if (!v || !v->is_object()) continue;
        std::lock_guard lock(mu_);
        reports_.push_back(std::move(v->get_object()));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    // Wakes waiters when output ends, so they give up at once instead of sitting out the time
    // limit.
    eof_ = true;
    cv_.notify_all();
  }

  std::optional<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  bool eof_ = false;
  std::string base_;
};

}  // namespace molvek::channels::feishu
