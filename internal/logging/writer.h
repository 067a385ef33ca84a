// Output streams of the logger (Go's io.Writer).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data as one piece, or fails saying why; the count is data's length on
  // success.
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

// The process's standard error (descriptor 2). This and the logger built on it are the only
// writers to standard error in library code.
std::shared_ptr<Writer> ProcessStderr();
// Takes everything and keeps nothing.
std::shared_ptr<Writer> DiscardWriter();

}  // namespace molvek::logging
