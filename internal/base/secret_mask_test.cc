#include "internal/base/secret_mask.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace molvek::base {
namespace {

// What the walk masks is known, and a known secret is masked wherever it stands: a short one
// only where it stands as a word of its own, so a version or an address holding its letters
// stays readable.
TEST(SecretMask, KnownSecretsAtAnyLength) {
  const auto settings = boost::json::parse(
      R"({"token":"q7","url":"https://u:pw9@h.example/x?k=S-dash-1","headers":{"Authorization":"Bearer v1.tok"},)"
      R"("args":["--api-key","k9z","MY_TOKEN=ab.cd"],"env":{"PLAIN":"1"}})");
  const std::vector<std::string> known = SecretsOf(settings);
  const std::vector<std::string> with_tables = SecretsOf(settings, true);
  struct Row {
    std::string text, want;
    bool tables = false;
  } rows[] = {
      {"argparse: unrecognized arguments: --api-key k9z", "argparse: unrecognized arguments: --api-key ********"},
      {"token=q7 and q77 and aq7", "token=******** and q77 and aq7"},
      {"GET https://h.example/S-dash-1/x", "GET https://h.example/********/x"},
      {"sent v1.tok, user pw9@", "sent ********, user ********@"},
      {"ab.cd in v2ab.cd", "******** in v2ab.cd"},
      {"version 1.1 and PLAIN=1", "version 1.1 and PLAIN=1"},
      {"version 1.1 and PLAIN=1", "version 1.1 and PLAIN=********", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MaskKnownSecrets(row.text, row.tables ? with_tables : known), row.want) << row.text;
  }
}

}  // namespace
}  // namespace molvek::base
