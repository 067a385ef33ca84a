// A list of at most N entries kept in place, for a chain built once per run without
// allocating. An entry past the capacity is refused, never written, and the list remembers it
// so its owner can fail closed.
//
//   GateList<Step, 4> steps;
//   if (!steps.Add(&first)) ...   // false once four are in
//   for (Step s : steps) ...
#pragma once

#include <array>
#include <cstddef>

namespace molvek::kernel {

template <typename T, std::size_t N>
class GateList {
 public:
  static constexpr std::size_t kCapacity = N;

  bool Add(T v) {
    if (size_ == N) {
      overflowed_ = true;
      return false;
    }
    at_[size_++] = v;
    return true;
  }
  // An Add was refused: the list lacks an entry its owner meant to hold.
  bool Overflowed() const { return overflowed_; }
  std::size_t size() const { return size_; }
  const T* begin() const { return at_.data(); }
  const T* end() const { return at_.data() + size_; }

 private:
  std::array<T, N> at_{};
  std::size_t size_ = 0;
  bool overflowed_ = false;
};

}  // namespace molvek::kernel
