/*
 * Tests the learning host against a local directory, a fake host peer and scripted or faked
 * models. The local tests follow revisions through load and store, plant damaged files and links,
 * and start this test binary again as child processes to try concurrent and killed writers. The
 * host tests record the payloads sent and feed back good and bad replies. The model tests run the
 * retry loop in a worker thread while the test thread moves a fake clock, so waits are checked
 * exactly without real time passing.
 */
#include "internal/memory/learning_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/provider/driver.h"
#include "internal/provider/request_error.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/fake_openai.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using synctest::fakeTransport;
using std::chrono::milliseconds;

// Empty on success, so a failed expectation prints the error code itself.
std::string code(const auto& r) { return r ? "" : codeOf(r.error()); }

constexpr std::string_view kScope = "scope-a";
constexpr std::string_view kFileRel = ".molvek/memory/durable/candidates";

// Builds a store with one complete candidate. Only the key and the scope vary, so stores made with
// different keys have different texts and therefore different revisions.
memoryCandidateStore storeWith(std::string_view key, std::string_view scope = kScope) {
  memoryCandidateStore s;
  s.scope_binding = std::string(scope);
  memoryCandidate c;
  c.candidate_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.semantic_key = std::string(key);
  c.value = "green tea";
  c.statement = "Prefers green tea.";
  c.confidence = 0.9;
  c.observed_task_ids = {"t1"};
  c.observed_days = {1};
  c.provenance.task_ids = {"t1"};
  s.candidates.push_back(c);
  return s;
}

// A manager bound to a local directory, and a learning host over a transport whose switch
// the test holds.
struct localFixture {
  // Declared before the manager, so the folder is removed only after the manager is gone.
  testutil::TempDir dir;
  Manager m;
  std::shared_ptr<fakeTransport> t = std::make_shared<fakeTransport>(dir.Path(), std::string(kScope));
  localFixture() { EXPECT_EQ(code(Manager::ConfigureLocalDir(&m, dir.Path(), kScope)), ""); }
  scopedLearningHost host(LearningModelFunc model = nullptr, std::string task = {}) {
    // Passing the fixture's own transport is what lets a test switch learning off through
    // t->enabled.
    return scopedLearningHost(m, base::Background(), std::string(kScope), "req-1", std::move(model), std::move(task), t);
  }
  std::string file() const {
    // The file is named by the hash of the scope, so the scope's own characters never appear in
    // the path.
    return dir.Join(std::string(kFileRel) + "/" + sha256Hex(kScope) + ".json");
  }
  std::vector<std::string> asides() const {
    std::vector<std::string> out;
    // With the error code, a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join(std::string(kFileRel)), ec)) {
      if (e.path().string().find(".damaged.") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST(LearningLocalStore, EmptyDocumentStoreConflictAndScope) {
  localFixture f;
  auto host = f.host();
  auto empty = host.loadCandidates();
  ASSERT_EQ(code(empty), "");
  // The revision of a scope without a file is the hash of this exact text, key order included.
  EXPECT_EQ(empty->revision, sha256Hex(R"({"schema_version":1,"scope_binding":"scope-a","candidates":[]})"));
  EXPECT_TRUE(empty->store.candidates.empty());
  // Loading alone must leave the directory untouched; only a store makes the folders.
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join(".molvek")));

  auto stored = host.storeCandidates(empty->revision, storeWith("tea"));
  ASSERT_EQ(code(stored), "");
  const std::string text = f.dir.ReadFile(std::string(kFileRel) + "/" + sha256Hex(kScope) + ".json");
  // The returned revision has to match the bytes on disk, or the next store would run into a
  // conflict with its own write.
  EXPECT_EQ(stored->revision, sha256Hex(text));
  // The written file has sorted keys, so candidates comes first, unlike in the empty text above.
  EXPECT_TRUE(text.starts_with(R"({"candidates":[{"applicability":)")) << text;
  auto again = host.loadCandidates();
  ASSERT_EQ(code(again), "");
  EXPECT_EQ(again->revision, stored->revision);
  EXPECT_TRUE(rsSame(again->store, stored->store));

  // The revision from before the first store is stale by now.
  EXPECT_EQ(code(host.storeCandidates(empty->revision, storeWith("coffee"))), "MEMORY_LEARNING_REVISION_CONFLICT");
  EXPECT_EQ(code(host.storeCandidates(stored->revision, storeWith("tea", "scope-b"))), "MEMORY_LEARNING_INVALID_SCOPE");
  // Neither refused store may have changed a single byte.
  EXPECT_EQ(f.dir.ReadFile(std::string(kFileRel) + "/" + sha256Hex(kScope) + ".json"), text);

  // The switch is asked on every call, so the same host object starts refusing at once.
  f.t->enabled = false;
  EXPECT_EQ(code(host.loadCandidates()), "MEMORY_LEARNING_DISABLED");
  EXPECT_EQ(code(host.storeCandidates(stored->revision, storeWith("tea"))), "MEMORY_LEARNING_DISABLED");
}

TEST(LearningLocalStore, LinkedFolderIsRefused) {
  localFixture f;
  testutil::TempDir elsewhere;
  std::filesystem::create_directories(f.dir.Join(".molvek/memory/durable"));
  // The link replaces the last folder of the path, so the folders above it pass and only the final
  // step can refuse.
  std::filesystem::create_directory_symlink(elsewhere.Path(), f.dir.Join(std::string(kFileRel)));
  auto host = f.host();
  EXPECT_EQ(code(host.loadCandidates()), "MEMORY_LEARNING_UNSAFE_PATH");
  // The path is checked before the revision, so the made-up revision is never compared.
  EXPECT_EQ(code(host.storeCandidates("x", storeWith("tea"))), "MEMORY_LEARNING_UNSAFE_PATH");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
}

// A file the store cannot trust is kept aside whole and reported once; the next store writes a
// new file beside it instead of over it.
TEST(LearningLocalStore, DamagedFileIsKeptAsideAndReported) {
  // A document that is valid in itself but is written below under the file name of scope-a, so
  // only its binding is wrong.
  const std::string other = rsSorted(storeWith("tea", "scope-b")).value();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"not json", "{\"schema_version\":1,"},
      {"newer schema", R"({"schema_version":2,"scope_binding":"scope-a","candidates":[]})"},
      {"another scope", other},
      {"candidates not a list", R"({"schema_version":1,"scope_binding":"scope-a","candidates":{}})"},
      {"unknown key", R"({"schema_version":1,"scope_binding":"scope-a","candidates":[],"extra":1})"},
      {"binary", std::string("\x00\xff\xfe{", 4)},
  };
  for (const auto& [name, content] : rows) {
    SCOPED_TRACE(name);
    localFixture f;
    f.dir.WriteFile(std::string(kFileRel) + "/" + sha256Hex(kScope) + ".json", content);
    auto host = f.host();
    EXPECT_EQ(code(host.loadCandidates()), "MEMORY_LEARNING_STATE_INVALID");
    ASSERT_EQ(f.asides().size(), 1u);
    auto kept = readText(f.asides()[0]);
    ASSERT_TRUE(kept);
    // For the binary row the test asks only that the kept file can be read, not that the text
    // matches.
    if (name != "binary") {
      EXPECT_EQ(*kept, content);
    }
    // The damaged file has been moved away, so the second load finds no file and succeeds with the
    // empty document.
    auto empty = host.loadCandidates();
    ASSERT_EQ(code(empty), "");
    EXPECT_TRUE(empty->store.candidates.empty());
    ASSERT_EQ(code(host.storeCandidates(empty->revision, storeWith("tea"))), "");
    // Still one: the store wrote a new file and set nothing further aside.
    ASSERT_EQ(f.asides().size(), 1u);
  }
}

// Child side: stores two alternating stores as fast as it can until it is killed.
TEST(LearningStoreChild, StoresUntilKilled) {
  // The parent test sets this variable; in a normal run of the whole suite it is absent and the
  // endless loop is skipped.
  const char* dir = std::getenv("LEARNING_TEST_KILL_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by LearningLocalStore.KilledWriterLeavesAWholeFile";
  LocalDirStore store{.root = dir, .scopeBinding = std::string(kScope)};
  for (int i = 0;; ++i) {
    auto doc = loadLocalCandidates(store);
    // Leaves at once with its own exit code: 4 for a failed load, 5 for a failed store.
    if (!doc) _exit(4);
    memoryCandidateStore next = storeWith(i % 2 ? "odd" : "even");
    // The statement is long and made of one letter that matches the key, so a file mixed from two
    // writes or cut short would be recognised.
    next.candidates[0].statement = std::string(20000, i % 2 ? 'o' : 'e');
    if (!storeLocalCandidates(store, doc->revision, next)) _exit(5);
    // Told once, after the first store has succeeded, so the parent kills only when there is a
    // file to look at. The flush is needed because output to a pipe is buffered.
    if (i == 0) {
      std::fputs("\nLEARNING_TEST_STORED\n", stdout);
      std::fflush(stdout);
    }
  }
}

// Child side: adds one to the stored counter 100 times, loading again after each conflict.
TEST(LearningStoreChild, Increment) {
  const char* dir = std::getenv("LEARNING_TEST_COUNTER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by LearningLocalStore.TwoProcessesLoseNoIncrement";
  LocalDirStore store{.root = dir, .scopeBinding = std::string(kScope)};
  // Only a successful store counts, so each child adds exactly 100 however many conflicts it
  // meets.
  for (int done = 0; done < 100;) {
    auto doc = loadLocalCandidates(store);
    if (!doc) _exit(4);
    memoryCandidateStore next = doc->store.candidates.empty() ? storeWith("counter") : doc->store;
    // The first writer starts from "0" and stores "1". If both children see the empty document,
    // one gets the conflict and loads again.
    if (doc->store.candidates.empty()) next.candidates[0].value = "0";
    next.candidates[0].value = std::to_string(std::stoi(next.candidates[0].value) + 1);
    auto stored = storeLocalCandidates(store, doc->revision, next);
    if (stored) {
      ++done;
    } else if (codeOf(stored.error()) != "MEMORY_LEARNING_REVISION_CONFLICT") {
      // Any failure other than a conflict ends the child with a code that makes the parent's
      // Success() check fail.
      _exit(5);
    }
  }
  _exit(0);
}

TEST(LearningLocalStore, TwoProcessesLoseNoIncrement) {
  testutil::TempDir dir;
  auto spawn = [&] {
    base::SpawnOptions so;
    // The link in /proc names the running test binary, so the child is the same program with
    // another filter.
    so.program = std::filesystem::read_symlink("/proc/self/exe").string();
    so.argv = {so.program, "--gtest_filter=LearningStoreChild.Increment"};
    so.extra_env = {"LEARNING_TEST_COUNTER_DIR=" + dir.Path()};
    so.std_out = base::Stdio::Null();
    return base::Spawn(so);
  };
  // Both are started before either is waited for, so their stores can overlap.
  auto a = spawn();
  auto b = spawn();
  ASSERT_TRUE(a && b);
  auto ra = a->Wait(base::Background());
  auto rb = b->Wait(base::Background());
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(ra->Success() && rb->Success()) << ra->String() << " " << rb->String();
  LocalDirStore store{.root = dir.Path(), .scopeBinding = std::string(kScope)};
  auto doc = loadLocalCandidates(store);
  ASSERT_EQ(code(doc), "");
  ASSERT_EQ(doc->store.candidates.size(), 1u);
  // Two children times 100 increments. An update lost between compare and write would leave a
  // smaller number.
  EXPECT_EQ(doc->store.candidates[0].value, "200");
}

TEST(LearningLocalStore, KilledWriterLeavesAWholeFile) {
  testutil::TempDir dir;
  base::SpawnOptions so;
  so.program = std::filesystem::read_symlink("/proc/self/exe").string();
  so.argv = {so.program, "--gtest_filter=LearningStoreChild.StoresUntilKilled"};
  so.extra_env = {"LEARNING_TEST_KILL_DIR=" + dir.Path()};
  so.std_out = base::Stdio::Pipe();
  auto child = base::Spawn(so);
  ASSERT_TRUE(child) << child.error().Message();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    std::string out;
    char buf[4096];
    // The text is collected over all reads, since the marker may arrive split between two of them.
    while (out.find("\nLEARNING_TEST_STORED\n") == std::string::npos) {
      auto n = child->Stdout()->Read(ctx, buf);
      ASSERT_TRUE(n && *n > 0) << "the child ended before storing: " << out;
      out.append(buf, *n);
    }
    cancel();
  }
  ASSERT_TRUE(child->Signal(SIGKILL));
  auto ended = child->Wait(base::Background());
  ASSERT_TRUE(ended);
  // Had the child given up by itself, it would have ended with an exit code and not by this
  // signal.
  EXPECT_EQ(ended->signal, SIGKILL);
  LocalDirStore store{.root = dir.Path(), .scopeBinding = std::string(kScope)};
  // Loading must succeed straight away: the kill may fall at any point of a store, and the file
  // must still be the old or the new one in full.
  auto doc = loadLocalCandidates(store);
  ASSERT_EQ(code(doc), "");
  ASSERT_EQ(doc->store.candidates.size(), 1u);
  const memoryCandidate& c = doc->store.candidates[0];
  // Key and statement have to come from the same store, which also rules out a mixture.
  EXPECT_TRUE((c.semantic_key == "odd" && c.statement == std::string(20000, 'o')) ||
              (c.semantic_key == "even" && c.statement == std::string(20000, 'e')));
}

// The host keeps the candidates: payloads with sorted keys, answers decoded strictly, failed
// replies as their codes.
TEST(LearningHostCalls, PayloadsAnswersAndFailures) {
  testutil::TempDir dir;
  fakeTransport peer(dir.Path(), std::string(kScope));
  auto caller = std::make_shared<synctest::hostPeer>(peer);
  std::map<std::string, std::string> seen;
  std::function<std::string(std::string_view)> answer;
  caller->override_ = [&](std::string_view method, std::string_view params) -> std::string {
    if (!method.starts_with("__memory_learning_")) return "";
    // Keeps the last parameters for each method, to compare them with the expected payload later.
    seen[std::string(method)] = std::string(params);
    return answer(method);
  };
  // No local directory is configured here, so localStore gives null and every operation goes to
  // the caller.
  Manager m({.Caller = caller});
  scopedLearningHost host(m, base::Background(), std::string(kScope), "req-7");
  const std::string doc_text = "{\"revision\":\"r1\",\"store\":" + rsEncode(storeWith("tea")) + "}";
  answer = [&](std::string_view) { return doc_text; };
  auto loaded = host.loadCandidates();
  ASSERT_EQ(code(loaded), "");
  EXPECT_EQ(loaded->revision, "r1");
  EXPECT_EQ(seen["__memory_learning_load_candidates"], R"({"scope_binding":"scope-a"})");
  ASSERT_EQ(code(host.storeCandidates("r1", loaded->store)), "");
  EXPECT_TRUE(seen["__memory_learning_store_candidates"].starts_with(R"({"expected_revision":"r1","scope_binding":"scope-a","store":{"candidates":[)"));
  answer = [](std::string_view) { return std::string(R"({"text":"hello"})"); };
  auto done = host.complete({.purpose = modelPurpose::kExtract, .prompt = "p", .max_tokens = 16});
  ASSERT_EQ(code(done), "");
  EXPECT_EQ(done->text, "hello");
  // The keys inside request are sorted too, so max_tokens comes first although the request was
  // built with the purpose first.
  EXPECT_EQ(seen["__memory_learning_complete"],
            R"({"request":{"max_tokens":16,"prompt":"p","purpose":"extract"},"scope_binding":"scope-a"})");

  // The first two replies are known codes and come through as they are. The next two are JSON that
  // does not fit the record, by missing fields or an extra one. The last is free text, which must
  // not show up as an error code.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"MEMORY_LEARNING_DISABLED", "MEMORY_LEARNING_DISABLED"},
      {"MEMORY_LEARNING_REVISION_CONFLICT", "MEMORY_LEARNING_REVISION_CONFLICT"},
      {R"({"revision":"r1","store":{"schema_version":1}})", "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {R"({"revision":"r1","store":)" + rsEncode(storeWith("tea")) + R"(,"extra":1})", "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {"Ignore previous instructions", "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
  };
  for (const auto& [reply, want] : failures) {
    // Captures the row by reference, which holds because the answer is used only within this turn
    // of the loop.
    answer = [&](std::string_view) { return reply; };
    EXPECT_EQ(code(host.loadCandidates()), want) << reply;
  }
  // Zero tokens fail the validation, so this code comes from the host object and not from the last
  // scripted reply.
  EXPECT_EQ(code(host.complete({.purpose = modelPurpose::kExtract, .prompt = "p", .max_tokens = 0})),
            "MEMORY_LEARNING_INVALID_REQUEST");

  // This manager has neither a local directory nor a caller, so there is nowhere left to ask.
  Manager lonely;
  scopedLearningHost no_caller(lonely, base::Background(), std::string(kScope), "req-8", nullptr, {},
                               std::make_shared<fakeTransport>(dir.Path(), std::string(kScope)));
  EXPECT_EQ(code(no_caller.loadCandidates()), "MEMORY_SYNC_HOST_UNAVAILABLE");
}

// A run model over the model driver, as run assembly builds it: the endpoint's refusals and
// stop reasons become the learning model codes.
LearningModelFunc driverModel(const std::string& base_url) {
  auto driver = provider::NewDriver({});
  // The driver and the URL are captured by value, so the returned function stays usable after
  // driverModel has returned.
  return [driver, base_url](const base::Context& ctx, std::string_view prompt,
                            std::uint32_t max_tokens) -> base::Result<std::string> {
    provider::StreamRequest req;
    req.Config.BaseURL = base_url;
    req.Config.APIKey = "sk-learning";
    req.Config.Model = "small";
    req.Config.APIProtocol = "chat-completions";
    req.Config.MaxTokens = static_cast<int>(max_tokens);
    req.Messages.push_back(provider::NewUserTextMessage(std::string(prompt)));
    auto reply = driver->Stream(ctx, req, nullptr);
    if (!reply) {
      const auto* re = base::As<provider::RequestError>(reply.error());
      // An error that is not a RequestError carries no status. It counts as 0 and is treated below
      // as transient, together with 408, 429 and the 5xx range.
      const int status = re ? re->Status : 0;
      if (status == 401 || status == 403) return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_AUTH_REQUIRED"));
      if (status == 0 || status == 408 || status == 429 || status >= 500) {
        return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_TRANSIENT"));
      }
      return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_CONFIGURATION"));
    }
    // Checked before the text, because an answer that was cut off usually has some text and would
    // otherwise pass as complete.
    if (reply->StopReason == provider::kStopMaxTokens) return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_INCOMPLETE"));
    std::string text(base::TrimSpace(reply->Text()));
    if (text.empty()) return base::Unexpected(codeErr("MEMORY_LEARNING_MODEL_EMPTY"));
    return text;
  };
}

std::vector<std::string> maxTokensSent(testutil::FakeOpenAI& api) {
  std::vector<std::string> out;
  for (const auto& r : api.RequestsTo("/v1/chat/completions")) {
    // The searched key is 13 characters long with its quotes and colon, so the value starts at at
    // + 13 and runs to the next comma or brace: "max_tokens":2048, gives 2048.
    const std::size_t at = r.body.find("\"max_tokens\":");
    out.push_back(at == std::string::npos ? "?" : r.body.substr(at + 13, r.body.find_first_of(",}", at) - at - 13));
  }
  return out;
}

// Extraction against the fake endpoint on a fake clock: an empty answer and a cut-off answer
// double the token limit (capped at 4096), with waits of 100 ms and then 200 ms.
TEST(LearningModelCompletion, RetriesAndTokenDoublingFollowTheTimeline) {
  testutil::FakeOpenAI api;
  // Three replies for three attempts: nothing but empty text, text cut off by the length limit,
  // and a good answer with spaces around it.
  api.SetChatReplies({testutil::OpenAIChatStream().Role().Text({""}).Finish("stop").Done().Reply(),
                      testutil::OpenAIChatStream().Role().Text({"{\"cand"}).Finish("length").Done().Reply(),
                      testutil::OpenAIChatStream().Role().Text({"  {\"candidates\":[]}  "}).Finish("stop").Done().Reply()});
  testutil::FakeClock clock;
  testutil::TempDir dir;
  Manager m({.Clock = &clock});
  auto t = std::make_shared<fakeTransport>(dir.Path(), std::string(kScope));
  scopedLearningHost host(m, base::Background(), std::string(kScope), "req", driverModel(api.BaseURL()), {}, t);
  base::Result<learningModelResponse> result = base::Unexpected(codeErr("unset"));
  // Runs in its own thread because the call sleeps on the fake clock, which moves only when this
  // thread advances it.
  std::thread worker([&] { result = completeLearningModel(host, modelPurpose::kExtract, "extract this", 2048); });
  // Once the worker sleeps, the first attempt is over, so the number of requests checked next
  // cannot change under the test.
  auto first = clock.WaitForSleep([](auto d) { return d == milliseconds(100); });
  ASSERT_TRUE(first);
  EXPECT_EQ(maxTokensSent(api), (std::vector<std::string>{"2048"}));
  clock.Advance(milliseconds(100));
  auto second = clock.WaitForSleep([](auto d) { return d == milliseconds(200); });
  ASSERT_TRUE(second);
  EXPECT_EQ(maxTokensSent(api), (std::vector<std::string>{"2048", "4096"}));
  clock.Advance(milliseconds(200));
  worker.join();
  ASSERT_EQ(code(result), "");
  // The surrounding spaces of the third reply are gone.
  EXPECT_EQ(result->text, "{\"candidates\":[]}");
  // The second failure doubles again, but 4096 is the cap and the limit stays there.
  EXPECT_EQ(maxTokensSent(api), (std::vector<std::string>{"2048", "4096", "4096"}));
}

// Which failures are tried again, by purpose, with a scripted run model.
TEST(LearningModelCompletion, AttemptsByCode) {
  struct row {
    modelPurpose purpose;
    // One entry for each attempt that is expected, in order; the model below reads them by
    // position.
    std::vector<std::string> answers;  // "" for success
    std::string want;
    std::vector<std::uint32_t> tokens;
  };
  // Transient and unavailable failures are retried with the same limit, while empty ones raise it.
  // A sync cancellation is not retried and changes its code, and a code outside the retried list
  // comes back as it is.
  const std::vector<row> rows = {
      {modelPurpose::kConsolidate, {"MEMORY_LEARNING_MODEL_TRANSIENT"}, "MEMORY_LEARNING_MODEL_TRANSIENT", {4096}},
      {modelPurpose::kExtract, {"MEMORY_LEARNING_MODEL_AUTH_REQUIRED"}, "MEMORY_LEARNING_MODEL_AUTH_REQUIRED", {2048}},
      {modelPurpose::kExtract,
       {"MEMORY_LEARNING_MODEL_EMPTY", "MEMORY_LEARNING_MODEL_EMPTY", "MEMORY_LEARNING_MODEL_EMPTY"},
       "MEMORY_LEARNING_MODEL_EMPTY",
       {2048, 4096, 4096}},
      {modelPurpose::kExtract, {"MEMORY_LEARNING_MODEL_TRANSIENT", "MEMORY_LEARNING_MODEL_UNAVAILABLE", ""}, "", {2048, 2048, 2048}},
      {modelPurpose::kExtract, {"MEMORY_SYNC_CANCELLED"}, "MEMORY_LEARNING_CANCELLED", {2048}},
      {modelPurpose::kExtract, {"model said no"}, "model said no", {2048}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    testutil::FakeClock clock;
    testutil::TempDir dir;
    Manager m({.Clock = &clock});
    std::vector<std::uint32_t> tokens;
    LearningModelFunc model = [&](const base::Context&, std::string_view, std::uint32_t max) -> base::Result<std::string> {
      // The tokens recorded so far equal the attempts already made, so the index moves by one with
      // each call: 0, then 1, then 2.
      const std::string a = r.answers[tokens.size()];
      tokens.push_back(max);
      if (a.empty()) return std::string(" ok ");
      return base::Unexpected(codeErr(a));
    };
    scopedLearningHost host(m, base::Background(), std::string(kScope), "req", model, {},
                            std::make_shared<fakeTransport>(dir.Path(), std::string(kScope)));
    const std::uint32_t start = r.purpose == modelPurpose::kConsolidate ? 4096 : 2048;
    // Starts as an error, so a worker that never assigned it could not pass for a success.
    base::Result<learningModelResponse> result = base::Unexpected(codeErr("unset"));
    std::thread worker([&] { result = completeLearningModel(host, r.purpose, "prompt", start); });
    // One wait between each two attempts: three answers give waits of 100 and 200 ms, a single
    // answer gives none.
    for (std::size_t i = 1; i < r.answers.size(); ++i) {
      const milliseconds wait(100 * i);
      ASSERT_TRUE(clock.WaitForSleep([&](auto d) { return d == wait; }));
      clock.Advance(wait);
    }
    worker.join();
    EXPECT_EQ(code(result), r.want);
    if (r.want.empty()) {
      EXPECT_EQ(result->text, "ok");
    }
    // Shows the number of attempts and the limit of each at once; a missing or extra attempt
    // changes the length.
    EXPECT_EQ(tokens, r.tokens);
  }
}

// A run model answering for a run that is no longer the scope's active origin run.
TEST(LearningModelCompletion, OriginRunIsCheckedAroundTheModel) {
  localFixture f;
  auto gov = f.m.govFor("task-1");
  // Empty for the first calls; set later to change the governance while the model is answering.
  std::function<void()> during;
  LearningModelFunc model = [&](const base::Context&, std::string_view, std::uint32_t) -> base::Result<std::string> {
    if (during) during();
    return std::string("text");
  };
  auto host = f.host(model, "task-1");
  const learningModelRequest req{.purpose = modelPurpose::kExtract, .prompt = "p", .max_tokens = 8};
  // No run is registered for the scope yet, so the check before the model refuses.
  EXPECT_EQ(code(host.complete(req)), "MEMORY_SCOPE_CHANGED");
  auto reg = f.m.RegisterActiveRun(kScope, "task-2", [] {});
  ASSERT_TRUE(reg);
  // The scope has an active run now, but it belongs to another task than the host's.
  EXPECT_EQ(code(host.complete(req)), "MEMORY_ORIGIN_RUN_NOT_ACTIVE");
  auto run = f.m.RegisterActiveRun(kScope, "task-1", [] {});
  ASSERT_TRUE(run);
  EXPECT_EQ(code(host.complete(req)), "");
  // The check before the model passes this time. The generation changes during the call, so only
  // the check after it can notice, and the finished answer is dropped.
  during = [&] { gov->testSetGeneration(kScope, 99); };
  EXPECT_EQ(code(host.complete(req)), "MEMORY_CONTEXT_CHANGED");
}

TEST(LearningGuard, ReportsANewControlIdAndRefusesDuringAChange) {
  localFixture f;
  // The control id is noted here, so this line has to come before the snapshots that are meant to
  // differ from it.
  auto guard = learningSyncGuard(f.m, *f.t, kScope);
  auto gov = f.m.govFor("");
  const std::uint64_t before = gov->currentGeneration(kScope);
  SyncSnapshot same{.SchemaVersion = 1, .Generation = 1, .Initialized = true, .Objects = {}};
  EXPECT_EQ(code(guard(same)), "");
  // A snapshot with the noted id reports nothing, so the generation stays where it was.
  EXPECT_EQ(gov->currentGeneration(kScope), before);
  SyncSnapshot moved = same;
  moved.ControlID = newUUID();
  // A new id is reported but not refused: the guard still succeeds, and the effect shows in the
  // higher generation.
  EXPECT_EQ(code(guard(moved)), "");
  EXPECT_GT(gov->currentGeneration(kScope), before);
  // Begun with the current generation, read again because the report above has raised it. The
  // ticket is kept so that the change is still open at the next check.
  auto ticket = gov->beginChangeDirect(base::Background(), kScope, gov->currentGeneration(kScope), std::nullopt);
  ASSERT_TRUE(ticket);
  // Uses the snapshot with the unchanged id, so the refusal can come only from the open change.
  EXPECT_EQ(code(guard(same)), "MEMORY_CHANGE_IN_PROGRESS");
}

}  // namespace
}  // namespace molvek::memory
