// Copying a short text into a string that keeps its storage from one request to the next.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace molvek::base {

// s = v. Where v fits the storage s has (a kept-alive connection's fields and request texts
// mostly do) it is copied straight in, without the general replace of std::string::assign,
// which every request paid for a dozen times. v may lie within s.
inline void AssignKept(std::string& s, std::string_view v) {
  if (v.size() > s.capacity()) {
    s.assign(v);  // v cannot lie within s then
    return;
  }
  s.resize_and_overwrite(v.size(), [v](char* p, std::size_t n) {
    if (n != 0) std::memmove(p, v.data(), n);
    return n;
  });
}

}  // namespace molvek::base
