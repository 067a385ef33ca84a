// Validated relative paths inside the capability registry.
//
//   auto p = ParsePath("skills\\deploy");        // "skills/deploy"
//   auto f = p->Join("SKILL.md");                  // "skills/deploy/SKILL.md"
//   Path skills = MustPath("skills");             // fixed texts known to be valid
//
// A Path is only made here, so its text never starts with "/" or "~", holds no backslash, no
// empty, "." or ".." segment, no control character and none of <>:"|?*.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::registry {

class Path {
 public:
  Path() = default;  // the registry root

  const std::string& String() const { return raw_; }
  bool IsRoot() const { return raw_.empty(); }
  // The path with the segments of text appended (text goes through ParsePath first).
  base::Result<Path> Join(std::string_view text) const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  friend base::Result<Path> ParsePath(std::string_view text);
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

base::Result<Path> ParsePath(std::string_view text);
// ParsePath of a fixed text; an invalid one is a programming error and aborts.
Path MustPath(std::string_view text);
Path mustJoin(const Path& base, std::string_view segment);

}  // namespace molvek::registry
