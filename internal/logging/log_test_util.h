// Helpers shared by the logging tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/logging/writer.h"

namespace molvek::logging::testing {

// Keeps every write; can be told to fail as a closed pipe would.
class CaptureWriter final : public Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_) return base::Unexpected(base::PathError("write", "/dev/stderr", EPIPE));
    writes_.emplace_back(data);
    return data.size();
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  bool fail_ = false;
  int calls_ = 0;
};

// Points descriptor 2 at a file for the life of the object.
class StderrRedirect {
 public:
  explicit StderrRedirect(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrRedirect() { Restore(); }
  // Restores descriptor 2 and returns what was written to it.
  std::string Finish() {
    Restore();
    auto text = base::ReadFile(path_, 1 << 20);
    return text ? *text : std::string();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace molvek::logging::testing
