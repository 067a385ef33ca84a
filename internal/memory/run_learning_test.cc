#include "internal/memory/run_learning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/memory/js.h"

namespace molvek::memory {
namespace {

TEST(RunLearningTest, TranscriptKeepsItsLimits) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string name;
    std::string owner;
    std::vector<std::string> assistant;
    std::size_t messages;
    std::size_t first_units;  // of the first message
  };
  std::vector<std::string> many(45, "ok");
  many.insert(many.begin() + 3, "   \n");
  const std::vector<Case> cases = {
      {"owner cut at 8000", std::string(9000, 'a'), {}, 1, 8000},
      {"astral last char dropped", std::string(7999, 'a') + astral, {}, 1, 7999},
      {"blank owner left out", "  \t", {"reply"}, 1, 5},
      {"40 messages at most, blanks do not count", "hi", many, 40, 2},
      {"budget of 48000", "", std::vector<std::string>(7, std::string(8000, 'b')), 6, 8000},
  };
  for (const Case& c : cases) {
    auto t = buildTranscript(c.owner, c.assistant);
    ASSERT_EQ(t.size(), c.messages) << c.name;
    EXPECT_EQ(utf16Len(t.front().content), c.first_units) << c.name;
  }
  // 45 short texts after the owner's: the owner and the first 39 replies.
  auto t = buildTranscript("hi", std::vector<std::string>(45, "ok"));
  EXPECT_EQ(t.front().role, transcriptRole::kUser);
  EXPECT_EQ(t.back().role, transcriptRole::kAssistant);
  // The remaining budget cuts the text that crosses it.
  auto cut = buildTranscript(std::string(8000, 'o'), {std::string(8000, 'a'), std::string(8000, 'b'),
                                                       std::string(8000, 'c'), std::string(8000, 'd'),
                                                       std::string(8000, 'e'), " " + std::string(20, 'f')});
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut.back().content, std::string(8000, 'e'));
  auto partial = buildTranscript(std::string(7990, 'o'), std::vector<std::string>(6, std::string(8000, 'x')));
  ASSERT_EQ(partial.size(), 7u);
  EXPECT_EQ(partial.back().content.size(), 10u);
}

TEST(RunLearningTest, OnlySafeCodesAreReported) {
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"MEMORY_SYNC_BUSY\n", "MEMORY_SYNC_BUSY"},
      {"  MEMORY_ORIGIN_RUN_NOT_ACTIVE", "MEMORY_ORIGIN_RUN_NOT_ACTIVE"},
      {"MEMORY_LEARNING_REVISION_CONFLICT", "MEMORY_LEARNING_REVISION_CONFLICT"},
      {"the model says: remember my password hunter2", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"open /home/me/.molvek/x: permission denied", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"MEMORY_LEARNING_UNSAFE_PATH", "MEMORY_LEARNING_CAPTURE_FAILED"},
      {"memory_sync_busy", "MEMORY_LEARNING_CAPTURE_FAILED"},
  };
  for (const Case& c : cases) {
    const base::Error err(c.message);
    EXPECT_EQ(SafeAutoCaptureErrorCode(&err), c.want) << c.message;
  }
  EXPECT_EQ(SafeAutoCaptureErrorCode(nullptr), "");
}

}  // namespace
}  // namespace molvek::memory
