// A source of the model's reach that a test grows as it goes, to see what a helper started
// before a folder entered the reach does after.
//
//   testutil::GrowingReach reach;   // adds nothing at first
//   reach.Add(later.Path());        // in the reach from the next judgement on
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/model_reach.h"

namespace molvek::testutil {

class GrowingReach {
 public:
  GrowingReach()
      : handle_(base::AddModelReachSource([this] {
          std::lock_guard lock(mu_);
          return folders_;
        })) {}
  GrowingReach(const GrowingReach&) = delete;
  GrowingReach& operator=(const GrowingReach&) = delete;

  void Add(std::string folder) {
    std::lock_guard lock(mu_);
    folders_.push_back(std::move(folder));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> folders_;
  base::ModelReachSourceHandle handle_;  // declared last: let go first, while what it reads lives
};

}  // namespace molvek::testutil
