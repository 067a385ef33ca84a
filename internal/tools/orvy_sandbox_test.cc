/*
 * Checks orvySign against another HMAC implementation, first with fixed digests and then by
 * running python3 on the finished header, so python3 must be on the PATH.
 */
#include "internal/tools/orvy_sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "internal/testutil/temp_dir.h"

namespace molvek::tools {
namespace {

// Digests made by python3's hmac module over the same expiry, LF and body.
TEST(OrvySignTest, MatchesHMACSHA256OverExpiryAndBody) {
  EXPECT_EQ(orvySign(R"({"a":1})", "k", 1700000000000),
            "1700000000000.40fe0d6e473d908312db52e55a799847d029d45bfb47494edd7853adfd4c32ca");
  EXPECT_EQ(orvySign("", "", 0), "0.43db443c33e9a8f9c06ce4f67cd26e5bc7c70526dc28d1c903f89735eb1bea20");
  // The key holds a NUL and a non-ASCII byte, so its length has to come from size() and not from a
  // terminator; the expiry is the largest 64-bit value.
  EXPECT_EQ(orvySign(std::string(70000, 'x'), std::string("\0\xffsecret", 8), 18446744073709551615ull),
            "18446744073709551615.a5a6e09444ecbd2cc1befdb01b4f01df1639628eff9b5654d944ae9612d8ff58");
  // The signature covers the body bytes exactly and moves with the expiry.
  EXPECT_NE(orvySign(R"({"a":1})", "k", 1), orvySign(R"({"a": 1})", "k", 1));
  EXPECT_NE(orvySign("b", "k", 1), orvySign("b", "k", 2));
}

TEST(OrvySignTest, Python3VerifiesTheHeader) {
  testutil::TempDir dir;
  const std::string body = "{\"command\":\"echo \\u003cb\\u003e\",\"z\":\"\xe4\xb8\xad\"}\n";
  const std::string path = dir.Path() + "/body";
  // The body goes through a file in binary mode, as its newline and UTF-8 bytes have to reach
  // python3 unchanged.
  std::ofstream(path, std::ios::binary) << body;
  const std::string header = orvySign(body, "per-run key", 1767000000123);
  const std::string cmd =
      "python3 -c 'import hmac,hashlib,sys; e,d=sys.argv[2].split(\".\"); b=open(sys.argv[1],\"rb\").read(); "
      "print(hmac.compare_digest(d, hmac.new(b\"per-run key\", e.encode()+b\"\\n\"+b, hashlib.sha256).hexdigest()))' " +
      path + " " + header;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // print ends its line, so the newline belongs to the answer.
  EXPECT_EQ(std::string(buf, n), "True\n");
}

}  // namespace
}  // namespace molvek::tools
