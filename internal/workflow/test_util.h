// Helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/workflow/store.h"

namespace molvek::workflow::testing {

inline Value J(std::string_view s) {
  auto v = parseValue(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// The call's result as canonical text, or "error: <text>".
inline std::string Call(store& st, std::string_view action, const Value& data) {
  auto r = st.call(action, data);
  return r ? toJSON(*r) : "error: " + r.error().Message();
}

inline std::string Call(store& st, std::string_view action, const char* json) {
  return Call(st, action, J(json));
}

// Output of the sqlite3 program on the database (second process, read only use).
inline std::string Sqlite3(const std::string& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace molvek::workflow::testing
