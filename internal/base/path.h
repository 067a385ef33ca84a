// Go's path/filepath for POSIX paths ("/" only, no volume names), plus the home folder and
// absolute paths.
//
//   Clean("a//b/../c/")      "a/c"
//   Join("/x", "", "y/")     "/x/y"
//   Rel("/a/b", "/a/c/d")    "../c/d"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::base {

// The shortest path equal to p by purely lexical processing: repeated slashes collapse, "."
// elements go, "x/.." pairs go, a rooted path loses leading ".."; "" gives ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinList(std::initializer_list<std::string_view> elems);
std::string JoinList(const std::vector<std::string>& elems);
template <class... Parts>
std::string Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}
// All but the last element, cleaned; "." when p has no slash.
std::string Dir(std::string_view p);
// The last element after trailing slashes are removed; "." for "", "/" for all slashes.
std::string Base(std::string_view p);
// The suffix from the last "." of the last element, "" when it has none.
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Splits after the last slash: dir keeps the trailing slash, dir + file == p.
std::pair<std::string, std::string> Split(std::string_view p);
// A path to target relative to base, by lexical processing; Join(base, Rel(base, target)) is
// the cleaned target. Fails with "Rel: can't make <target> relative to <base>" when one is
// absolute and the other not, or base would need to go up through an unknown "..".
Result<std::string> Rel(std::string_view base, std::string_view target);
// A PATH-style list split at ":"; an empty string gives no elements.
std::vector<std::string> SplitList(std::string_view list);

// $HOME; "$HOME is not defined" when it is unset or empty (Go's os.UserHomeDir).
Result<std::string> HomeDir();
// Once, at the process's start, before any thread: a relative $HOME is made absolute against
// the working directory (else the password database's home), so that every reader of it, the
// sandbox and the children among them, sees the one folder wherever it later stands.
void SettleHome();
// The current working directory ("getwd: <reason>" on failure).
Result<std::string> Getwd();
// p cleaned when absolute, else joined to the working directory.
Result<std::string> Abs(std::string_view p);

}  // namespace molvek::base
