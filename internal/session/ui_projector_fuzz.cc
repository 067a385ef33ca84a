// The UI projection on arbitrary input: every line is one record's message, and the whole text
// is also tried as a tool result, a prompt and Markdown. Nothing may crash or hang, and what is
// projected must encode as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/session/ui_projector.h"

namespace session = molvek::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<session::UIProjectInputRecord> records;
  std::size_t start = 0;
  while (start <= in.size() && records.size() < 64) {
    const std::size_t nl = in.find('\n', start);
    session::UIProjectInputRecord r;
    r.RecordID = "r" + std::to_string(records.size());
    r.TS = "2024-05-01T10:00:00Z";
    r.Message = molvek::base::RawJSON(in.substr(start, nl - start));
    records.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const char* platform : {"", "win32"}) {
    session::UIProjectOptions opts{.IncludeFileBlocks = false, .Lang = "en", .Platform = platform};
    auto entries = session::ProjectSessionRecords(records, nullptr, opts);
    auto messages = session::DisplayProjectedSessionMessages(entries, session::BlockedToolNotesForLang("en"));
    if (!molvek::base::ToJSON(messages)) std::abort();
    (void)session::normalizeLocalFileMarkdownLinks(in, platform);
    (void)session::extractLocalFileMarkdownReferences(in, platform);
  }
  (void)session::parseArtifacts(in);
  (void)session::shouldOpenWidgetPanel(in);
  (void)session::parseA2UISubmission(in);
  (void)session::parseClarificationAnswerPayload(in);
  (void)session::SanitizePromptHistoryValue(in);
  (void)session::parseSessionToolBlockSource(in);
  const boost::json::value text(in);
  (void)session::parseAskUserQuestionInput(&text);
  return 0;
}
