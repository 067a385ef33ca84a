// Test helpers shared by the tests of compaction and of the kernel's compactor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/compaction/budget.h"
#include "internal/compaction/config.h"
#include "internal/provider/messages.h"

namespace molvek::compaction::testing {

// The recorded conversation of testdata/conversation.json.
inline std::vector<provider::Message> LoadConversation() {
  auto text = base::ReadFile(MOLVEK_SOURCE_DIR "/internal/compaction/testdata/conversation.json", 1 << 20);
  EXPECT_TRUE(text) << text.error().Message();
  if (!text) return {};
  auto msgs = base::FromJSON<std::vector<provider::Message>>(*text);
  EXPECT_TRUE(msgs) << msgs.error().Message();
  return msgs ? std::move(*msgs) : std::vector<provider::Message>{};
}

// The estimate of the messages from index i on: the keep budget that cuts exactly there.
inline std::uint32_t TokensFrom(const std::vector<provider::Message>& msgs, std::size_t i) {
  std::uint32_t sum = 0;
  for (std::size_t j = i; j < msgs.size(); ++j) sum += estimateMessageTokens(msgs[j]);
  return sum;
}

// A summarizer that keeps every input and answers `reply`.
struct RecordingSummarizer {
  explicit RecordingSummarizer(std::string r) : reply(std::move(r)) {}
  std::vector<SummarizationInput> calls;
  std::string reply;
  Summarizer fn() {
    return [this](const base::Context&, const SummarizationInput& in) -> base::Result<std::string> {
      calls.push_back(in);
      return reply;
    };
  }
};

}  // namespace molvek::compaction::testing
