#include "internal/logging/writer.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"

namespace molvek::logging {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<std::size_t> Write(std::string_view data) override {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::PathError("write", "/dev/stderr", errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return data.size();
  }

 private:
  int fd_;
};

class Discard final : public Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

}  // namespace

std::shared_ptr<Writer> ProcessStderr() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<Writer> DiscardWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<Discard>();
  return w;
}

}  // namespace molvek::logging
