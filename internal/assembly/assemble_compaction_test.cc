/*
 * Pins how a request's parameters decide whether a run compacts and with which budget. The first
 * two tests call the readers directly on raw JSON text, with a real TOML file where a config path
 * is involved. The later ones go through AssembleRun with a store double that implements both the
 * session and the compaction interface, so a test can change the stored answer between runs and
 * then see which requests reached the store. The last test walks a hosted-history request through
 * its preconditions until only the final error is left.
 */
#include "internal/assembly/assemble_compaction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "internal/assembly/assemble.h"
#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

using ::testing::HasSubstr;

// The readers get raw JSON text, so a string value arrives with its quotes. The two numeric
// readers differ on fractions: parsePositiveU32Field cuts 100.9 to 100, while
// parseCompactionReserveTokens refuses 8000.5. A fraction inside a string, "1.5", is refused by
// the first one too.
TEST(CompactionParamsTest, Readers) {
  EXPECT_EQ(parsePositiveU32Field(R"("8192")"), 8192u);
  EXPECT_EQ(parsePositiveU32Field("100.9"), 100u);
  EXPECT_EQ(parsePositiveU32Field("4294967295"), 4294967295u);
  // 4294967296 is 2 to the power 32, one more than the largest accepted value 4294967295 above, so
  // it must be refused and not wrap to 0.
  for (std::string_view bad : {"0", "-3", "null", "", "4294967296", R"("1.5")", R"("x")", "true", "[1]"}) {
    EXPECT_FALSE(parsePositiveU32Field(bad)) << bad;
  }
  EXPECT_EQ(*parseCompactionReserveTokens("8000"), 8000u);
  EXPECT_EQ(*parseCompactionReserveTokens(R"( "8000" )"), 8000u);
  // The last entry is a string token whose closing quote is missing; it must fail although the
  // digits in it would parse.
  for (std::string_view bad : {"0", "8000.5", R"("abc")", "4294967296", "", R"("")", "-1", R"("8000)"}) {
    auto got = parseCompactionReserveTokens(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "compaction_reserve_tokens must be a positive u32");
  }
  // The presence of the key counts and not its value, so null is still an explicit seed. In the
  // third input the key sits inside an array, and a root that is no object has no parameters.
  EXPECT_TRUE(hasExplicitSeedMessages(DecodeRawParamMap(R"({"messages":[]})")));
  EXPECT_TRUE(hasExplicitSeedMessages(DecodeRawParamMap(R"({"messages":null})")));
  EXPECT_FALSE(hasExplicitSeedMessages(DecodeRawParamMap(R"([{"messages":[]}])")));

  struct Case {
    std::string params;
    std::string err;  // "" for a value
    // Compared only when err is empty; rows that expect an error leave it false.
    bool on;
  };
  const Case cases[] = {
      {"", "", false},
      {"[]", "", false},
      {R"({"hosted_history":null})", "", false},
      {R"({"hosted_history":" "})", "CONTEXT_VERSION_UNSUPPORTED", false},
      {R"({"hosted_history":{"version":1}})", "", true},
      {R"({"hosted_history":{}})", "CONTEXT_VERSION_UNSUPPORTED", false},
      {R"({"hosted_history":{"version":2}})", "CONTEXT_VERSION_UNSUPPORTED", false},
      {R"({"hosted_history":{"version":"1"}})", "CONTEXT_VERSION_UNSUPPORTED", false},
  };
  for (const Case& c : cases) {
    auto got = parseHostedHistoryEnabled(DecodeRawParamMap(c.params));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.params;
    EXPECT_EQ(*got, c.on) << c.params;
  }
  EXPECT_EQ(compactionRecoveryHint("/data/sessions", "s1", 12),
            "The full earlier conversation that was compacted is still in the session file "
            "(/data/sessions/s1.jsonl, first 12 records). If this task needs a compacted original detail, read that "
            "file to recover it. Those records are historical facts, not a new user request.");
  EXPECT_THAT(compactionRecoveryHint("", "s1", 1), HasSubstr("(s1.jsonl, first 1 records)"));
}

TEST(CompactionParamsTest, SwitchReserveAndConfigFile) {
  testutil::TempDir dir;
  // The blank and the quotes in the file name make the path depend on proper JSON quoting in the
  // request and on the reader undoing it exactly.
  const std::string cfg = dir.Join("my config \"x\".toml");
  ASSERT_TRUE(base::WriteFile(cfg, "[compaction]\nenabled = false\nreserve_tokens = 7000\n"));
  const std::string cfg_param = base::QuoteJSON(cfg);

  struct Case {
    std::string params;
    std::uint32_t window;
    bool enabled;
    std::uint32_t reserve;
    std::string err;
  };
  // An absent switch means on, but null or the text "yes" means off, so null is not the same as
  // absent here. For the reserve, null does mean the default, 20000 for a window of 100000. With a
  // window of 0 the reserve is 0 and no error is raised.
  const Case cases[] = {
      {R"({})", 0, true, 0, ""},
      {R"({"compaction_enabled":null})", 0, false, 0, ""},
      {R"({"compaction_enabled":"yes"})", 0, false, 0, ""},
      {R"({"compaction_reserve_tokens":8000})", 100000, true, 8000, ""},
      {R"({"compaction_reserve_tokens":null})", 100000, true, 20000, ""},
      {R"({"compaction_reserve_tokens":0})", 100000, true, 0, "compaction_reserve_tokens must be a positive u32"},
      {R"({"compaction_reserve_tokens":200000})", 100000, true, 0,
       "reserve_tokens (200000) must be less than context_window (100000)"},
      // The file's section gives the defaults; the request still wins.
      {R"({"config_path":)" + cfg_param + "}", 100000, false, 7000, ""},
      {R"({"config_path":)" + cfg_param + R"(,"compaction_enabled":true,"compaction_reserve_tokens":"9000"})", 100000,
       true, 9000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = resolveAgentCompaction(DecodeRawParamMap(c.params), c.window);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Enabled, c.enabled);
    EXPECT_EQ(got->Budget.ReserveTokens, c.reserve);
  }

  // A config_path that names no file is read as nothing and never created.
  const std::string missing = dir.Join("nested/new.toml");
  auto got = resolveAgentCompaction(DecodeRawParamMap(R"({"config_path":)" + base::QuoteJSON(missing) + "}"), 100000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
  // Both the file and its parent folder are checked, since creating only the folder would already
  // be a side effect of reading.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("nested")));

  // A pipe is not read (opening it would wait for a writer).
  const std::string fifo = dir.Join("pipe.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  got = resolveAgentCompaction(DecodeRawParamMap(R"({"config_path":)" + base::QuoteJSON(fifo) + "}"), 100000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
}

// Answers session.load-compaction with a stored summary.
class SummaryStore final : public SessionStore, public compactionSessionStore {
 public:
  protocol::Response HandleAppendAll(const base::Context&, const protocol::Request& req) override {
    return protocol::OKResponse(req.ID, RawJSON("{}"));
  }
  protocol::Response HandleLoad(const base::Context&, const protocol::Request& req) override {
    return protocol::OKResponse(req.ID, RawJSON("null"));
  }
  // Keeps the raw parameters of each request and answers with the current value of `answer`, so a
  // test can swap the stored summary before its next run.
  protocol::Response HandleLoadCompaction(const base::Context&, const protocol::Request& req) override {
    asked.push_back(req.Params.str());
    return protocol::OKResponse(req.ID, RawJSON(answer));
  }
  // The unknown key `other` must not stop the summary from being read.
  std::string answer = R"({"summary":"earlier work","covered_message_count":12,"other":1})";
  std::vector<std::string> asked;
};

class AssembleCompactionTest : public ::testing::Test {
 protected:
  base::Result<AssembledRun> Assemble(std::string params, bool stateless = false) {
    AssembleOptions o;
    o.DataDir = data_.Path();
    o.DefaultWorkspace = data_.Path();
    // The store is handed over as a plain SessionStore, yet its stored summary reaches the runs
    // below, so its second interface is found from there.
    o.SessionStore = store_;
    o.Stateless = stateless;
    return AssembleRun(base::Background(), RawJSON(params), std::move(o));
  }
  testutil::TempDir data_;
  std::shared_ptr<SummaryStore> store_ = std::make_shared<SummaryStore>();
};

TEST_F(AssembleCompactionTest, RunCompactionWithTheStoredSummary) {
  auto run = Assemble(R"({"model":"m","message":"hi"})");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_FALSE(run->Params.Compaction);  // no window, no compaction

  run = Assemble(R"({"model":"m","message":"hi","context_window":100000,"compaction_enabled":false})");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_FALSE(run->Params.Compaction);

  run = Assemble(
      R"({"model":"m","message":"hi","context_window":100000,"session_id":"s1","sessions_dir":"/data/sessions"})");
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Params.Compaction);
  // This refers into `run`, so it must not be used after the next assignment to `run`.
  const kernel::RunCompaction& rc = *run->Params.Compaction;
  ASSERT_TRUE(rc.Compactor);
  EXPECT_EQ(rc.Compactor->Budget().ContextWindow, 100000u);
  EXPECT_EQ(rc.Compactor->Budget().ReserveTokens, 20000u);
  ASSERT_TRUE(rc.Data);
  EXPECT_EQ(rc.Data->Summary, "earlier work");
  // The 12 covered records that the store reports go into the recovery hint only; the count handed
  // to the kernel starts at 0.
  EXPECT_EQ(rc.Data->CoveredCount, 0);
  EXPECT_THAT(rc.RecoveryHint, HasSubstr("(/data/sessions/s1.jsonl, first 12 records)"));
  ASSERT_EQ(store_->asked.size(), 1u);
  // The exact text is compared: images_dir is sent as an empty string when the request gives none,
  // and the keys come in alphabetical order.
  EXPECT_EQ(store_->asked[0], R"({"images_dir":"","session_id":"s1","sessions_dir":"/data/sessions"})");

  // Given messages, even none, mean no stored summary is read.
  store_->asked.clear();
  run = Assemble(
      R"({"model":"m","message":"hi","messages":[],"context_window":100000,"session_id":"s1"})");
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Params.Compaction);
  EXPECT_FALSE(run->Params.Compaction->Data);
  EXPECT_TRUE(store_->asked.empty());

  // A stored summary without covered records carries no hint; an empty summary is none.
  store_->answer = R"({"summary":"s","covered_message_count":0})";
  run = Assemble(R"({"model":"m","message":"hi","context_window":100000,"session_id":"s1"})");
  ASSERT_TRUE(run && run->Params.Compaction && run->Params.Compaction->Data);
  EXPECT_EQ(run->Params.Compaction->RecoveryHint, "");
  store_->answer = R"({"summary":"","covered_message_count":4})";
  run = Assemble(R"({"model":"m","message":"hi","context_window":100000,"session_id":"s1"})");
  ASSERT_TRUE(run && run->Params.Compaction);
  EXPECT_FALSE(run->Params.Compaction->Data);
}

TEST_F(AssembleCompactionTest, HostedHistoryPreconditions) {
  // Ends in a comma so that each row can append further members. Rows that test a missing
  // hosted_provider or another version spell out the whole object.
  const std::string hosted = R"("hosted_history":{"version":1},"hosted_provider":{"model":"m"},"model":"m",)";
  struct Case {
    std::string params, err;
    std::int64_t code;  // 0: a plain error (answered -2)
  };
  // The rows follow the order of the checks: version, output budget, then provider, seed and
  // persistence together, then compaction, then the context frame. The row that lacks
  // context_window fails with "requires compaction" because a run without a window does not
  // compact. A new row has to satisfy the checks before the one it aims at, or it gets an earlier
  // error.
  const Case cases[] = {
      {R"({"model":"m","message":"hi","hosted_history":{"version":3}})", "CONTEXT_VERSION_UNSUPPORTED", 0},
      {"{" + hosted + R"("persist_session":false,"context_window":100000})", "CONTEXT_OUTPUT_BUDGET_INVALID", 0},
      {"{" + hosted + R"("persist_session":false,"context_window":100000,"model_max_output_tokens":0})",
       "CONTEXT_OUTPUT_BUDGET_INVALID", 0},
      {"{" + hosted + R"("message":"hi","persist_session":false,"context_window":100000,"model_max_output_tokens":8192})",
       "hosted_history requires hosted_provider, empty seed and persist_session=false", 0},
      {R"({"model":"m","hosted_history":{"version":1},"persist_session":false,"context_window":100000,"model_max_output_tokens":8192})",
       "hosted_history requires hosted_provider, empty seed and persist_session=false", 0},
      {"{" + hosted + R"("session_id":"s","context_window":100000,"model_max_output_tokens":8192})",
       "hosted_history requires hosted_provider, empty seed and persist_session=false", 0},
      {"{" + hosted + R"("persist_session":false,"model_max_output_tokens":8192})", "hosted_history requires compaction",
       0},
      {"{" + hosted + R"("persist_session":false,"context_window":100000,"model_max_output_tokens":8192,"context_frame":{"a":1}})",
       "CONTEXT_FRAME_UNSUPPORTED: params.context_frame cannot be combined with hosted_history in quenlo yet", -2},
      // Everything checks out, but this program cannot reach the host's conversation.
      {"{" + hosted + R"("persist_session":false,"context_window":100000,"model_max_output_tokens":8192})",
       "CONTEXT_STORAGE_FAILED", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = Assemble(c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    // As gives null for an error that carries no RunErrorDetail, which the next line maps to the 0
    // used in the table.
    const auto* detail = base::As<RunErrorDetail>(got.error());
    EXPECT_EQ(detail ? detail->Code : 0, c.code);
  }
}

}  // namespace
}  // namespace molvek::assembly
