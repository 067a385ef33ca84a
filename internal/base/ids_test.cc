/*
 * Checks the identifiers by shape, with full regular expression matches, and by uniqueness, by
 * counting distinct values in a set. The last test exercises the random pool behind small draws,
 * across a fork and across refills.
 */
#include "internal/base/ids.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace molvek::base {
namespace {

TEST(IdsTest, NewIDHasPrefixAndHexDigits) {
  // The odd count covers rounding: 5 digits draw (5 + 1) / 2 = 3 bytes, whose 6 digits are cut to
  // 5.
  struct Case {
    const char* prefix;
    std::size_t digits;
    const char* pattern;
  } cases[] = {
      {"epoch", 16, "epoch-[0-9a-f]{16}"},
      {"run", 16, "run-[0-9a-f]{16}"},
      {"chat", 24, "chat-[0-9a-f]{24}"},
      {"odd", 5, "odd-[0-9a-f]{5}"},
  };
  for (const auto& c : cases) {
    const std::string id = NewID(c.prefix, c.digits);
    EXPECT_TRUE(RE2::FullMatch(id, c.pattern)) << id;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewID("run", 16));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, NewUUIDv4IsVersion4LowerCase) {
  // The fixed 4 is the version. The digit after the next dash carries the variant bits 10, which
  // leaves only 8, 9, a or b.
  const RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_TRUE(RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, RandomBytesAndHex) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal as an
  // empty string.
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

// Small draws come from a per-thread pool: a forked child must not hand out the bytes its
// parent hands out next, and draws across the pool's refills never repeat.
TEST(IdsTest, SmallDrawsDifferAcrossForkAndRefills) {
  ASSERT_TRUE(RandomBytes(8).has_value());  // the pool now holds unused bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits a copy of the parent's pool; the fork handler's new generation makes this
    // draw discard it and refill.
    auto got = RandomBytes(16);
    const bool ok = got && ::write(fds[1], got->data(), got->size()) == 16;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string parent = RandomBytes(16).value();
  std::string child(16, '\0');
  // The parent has closed its own write end, so a child that exits without writing gives end of
  // file here instead of a hang.
  EXPECT_EQ(::read(fds[0], child.data(), child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);

  std::set<std::string> seen;
  // 2000 draws of 8 bytes take 16000 bytes, and a pool of 512 serves 64 draws, so this passes
  // through some 31 refills.
  for (int i = 0; i < 2000; ++i) seen.insert(RandomBytes(8).value());
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace molvek::base
