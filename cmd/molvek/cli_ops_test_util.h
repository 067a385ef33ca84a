// The program run to its end as a child, for the tests of the operator commands.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {

struct RanMolvek {
  int code;
  std::string out, err;
};

inline RanMolvek RunMolvek(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Child c(std::move(args), std::move(env), false);
  std::string out = c.Stdout();
  std::string err = c.Stderr();
  return {c.Wait().code, std::move(out), std::move(err)};
}

// The status and standard output exactly; standard error exactly, or for status 1 only its
// "error: " start (the texts of stores and peers).
inline void ExpectRan(const RanMolvek& r, int code, const std::string& out, const std::string& err,
                      const std::string& label) {
  EXPECT_EQ(r.code, code) << label;
  EXPECT_EQ(r.out, out) << label;
  if (code == 1) {
    EXPECT_TRUE(r.err.starts_with("error: ")) << label << ": " << r.err;
  } else {
    EXPECT_EQ(r.err, err) << label;
  }
}

}  // namespace molvek::cli
