/*
 * Drives the OCR client through its public functions against a fake worker from the shared
 * fixture, where the requested path selects how that worker behaves: a normal reply, an error, an
 * exit, a hang. Replies echo the request's id, path and process id, so a test tells a reused
 * worker from a restarted one by comparing pids across calls. Client state is process-wide, so
 * expectations such as a first id of 1 rest on each test beginning with a reset client. Time-outs
 * run on a fake clock: a test waits until the client's timer sleeps, then advances it, so no real
 * seconds pass.
 */
#include "internal/tools/media/ocr_client.h"

#include <cstdlib>
#include <future>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/media/ocr_engine.h"
#include "internal/tools/media/ocr_test_support.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;

// The path doubles as the fake worker's script: names such as "error", "noise" or "huge" choose
// its behaviour, while plain ones such as "a.png" get an ordinary reply.
JSONMap Recognize(std::string path) {
  return JSONMap{{"action", "recognize"},
                 {"path", std::move(path)},
                 {"includeBoxes", true},
                 {"maxTextChars", std::uint64_t{12000}},
                 {"table", false}};
}

JSONMap Check() {
  return JSONMap{{"action", "check"}, {"path", nullptr}, {"includeBoxes", false},
                 {"maxTextChars", std::uint64_t{0}}, {"table", false}};
}

// The member's JSON text ("" when the value is no object or lacks it).
std::string Member(const JSONValue& v, std::string_view key) {
  const JSONMap* m = v.AsMap();
  if (m == nullptr) return "";
  auto it = m->find(key);
  // The text is JSON, so strings keep their quotes: a path a.png comes back as "a.png" with them.
  // A missing member gives no characters at all, which differs from an empty JSON string, whose
  // text is two quotes.
  return it == m->end() ? "" : LegacyJSON(it->second);
}

class OCRClientTest : public FakeOCRWorkerTest {
 protected:
  // Uses the system clock and a 600-second limit that these tests are not meant to reach. No page
  // descriptor is passed, so the request goes out without a "descriptor" member.
  base::Result<JSONValue> Run(JSONMap request, std::string_view label = "OCR recognition") {
    return RunOCRWorker(base::Background(), std::move(request), std::chrono::seconds(600), label);
  }
};

TEST_F(OCRClientTest, IdsCountOnAcrossRestartsAndTheRequestGoesThrough) {
  auto first = Run(Recognize("a.png"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Member(*first, "id"), "1");
  EXPECT_EQ(Member(*first, "action"), R"("recognize")");
  EXPECT_EQ(Member(*first, "path"), R"("a.png")");
  EXPECT_EQ(Member(*first, "includeBoxes"), "true");
  EXPECT_EQ(Member(*first, "maxTextChars"), "12000");
  const std::string pid = Member(*first, "pid");

  auto second = Run(Recognize("b.png"));
  ASSERT_TRUE(second);
  EXPECT_EQ(Member(*second, "id"), "2");
  EXPECT_EQ(Member(*second, "pid"), pid) << "the worker stays up between requests";

  // An error reply kills the worker; the next request starts another and takes the next id.
  auto failed = Run(Recognize("error"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom from the worker");
  auto third = Run(Recognize("c.png"));
  ASSERT_TRUE(third);
  // The failed request used up id 3: the counter moves on before the worker is even looked at, and
  // a restart does not set it back.
  EXPECT_EQ(Member(*third, "id"), "4");
  EXPECT_NE(Member(*third, "pid"), pid);
}

TEST_F(OCRClientTest, OnlyTheMarkedReplyWithTheRightIdCounts) {
  // Unrelated lines, broken JSON, a list, another id, 1.0 for 1, the id as a string: all
  // skipped; the reply after a prefix, with text after its JSON and a CR, is the one.
  auto out = Run(Recognize("noise"));
  ASSERT_TRUE(out) << out.error().Message();
  // Ids are compared as the literal number text, which is why 1.0 does not match 1 although the
  // values are equal.
  EXPECT_EQ(Member(*out, "path"), R"("noise")");
  EXPECT_EQ(Member(*out, "wrong"), "");
  auto next = Run(Recognize("after"));
  ASSERT_TRUE(next);
  // Skipped lines are not a failure. Only a failed request makes the client kill its worker, so
  // the same process answers again.
  EXPECT_EQ(Member(*next, "pid"), Member(*out, "pid"));
}

TEST_F(OCRClientTest, FailedRepliesAndRestarts) {
  struct Case {
    std::string path;
    std::string error;  // empty: success
  } cases[] = {
      {"error", "boom from the worker"},
      {"error-null", ""},
      {"missing", "OCR worker response is missing result"},
      {"exit", "OCR worker exited before returning a response"},
      // What the worker said as it ended tells why (here the loader's word for a library).
      {"exit-said",
       "OCR worker exited before returning a response: molvek-ocr-worker: error while loading shared libraries: "
       "libwebp.so.7: cannot open shared object file: No such file or directory"},
      {"huge", "failed to read OCR worker response: a line of the OCR worker's answer is longer than 64 MiB"},
  };
  for (const Case& c : cases) {
    // A successful request first, so "loaded" is true and there is a pid to compare with;
    // otherwise the checks after the failure could pass without anything having changed.
    auto before = Run(Recognize("warm"));
    ASSERT_TRUE(before);
    auto out = Run(Recognize(c.path));
    // In "error-null" the error member is null. Only a string there counts as a failure, so the
    // result is used and the worker lives on.
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.path << ": " << out.error().Message();
      EXPECT_EQ(Member(*out, "path"), "\"" + c.path + "\"");
      continue;
    }
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_EQ(LegacyJSON(OCRStatus().at("loaded")), "false") << c.path;
    auto after = Run(Recognize("again"));
    ASSERT_TRUE(after) << c.path << ": " << after.error().Message();
    EXPECT_NE(Member(*after, "pid"), Member(*before, "pid")) << c.path << ": a new worker";
  }
}

TEST_F(OCRClientTest, LongRepliesGrowTheLineBuffer) {
  auto out = Run(Recognize("big"));
  ASSERT_TRUE(out) << out.error().Message();
  // 1,048,576 characters plus the two quotes of the JSON text. The client reads at most 65,536
  // bytes at a time, so this line takes more than 16 reads to complete.
  EXPECT_EQ(Member(*out, "text").size(), (1u << 20) + 2);
}

TEST_F(OCRClientTest, AHangTimesOutKillsTheWorkerAndTheNextActionRestartsIt) {
  auto before = Run(Check(), "OCR engine check");
  ASSERT_TRUE(before);
  EXPECT_EQ(LegacyJSON(OCRStatus().at("loaded")), "true");

  testutil::FakeClock clock;
  const std::string hang = HangPath();
  auto hung = std::async(std::launch::async, [&] {
    return RunOCRWorker(base::Background(), Recognize(hang), std::chrono::seconds(5), "OCR recognition", clock);
  });
  // The order matters: the request must already be in the worker, so that the time-out interrupts
  // a read rather than the wait for the gate, and the timer must be asleep before the clock moves.
  AwaitHang(hang);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  auto out = hung.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "OCR recognition timed out after 5 seconds");

  JSONMap status = OCRStatus();
  EXPECT_EQ(LegacyJSON(status.at("loaded")), "false");
  // Forgetting a worker empties the model type, path and size, and the status record leaves out
  // empty ones. The version is not cleared, so the last one reported still shows.
  EXPECT_FALSE(status.contains("modelType")) << "the facts went with the worker";
  EXPECT_EQ(LegacyJSON(status.at("mnnVersion")), R"("4.6.0")") << "the version stays";

  auto after = Run(Recognize("a.png"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_NE(Member(*after, "pid"), Member(*before, "pid"));
}

TEST_F(OCRClientTest, AWaitForTheGateTimesOutAndLeavesTheRunningActionAlone) {
  // "loaded" turns true only after a successful reply, and the hanging request gives none. This
  // one sets it, so the later check can show that the waiter changed nothing.
  ASSERT_TRUE(Run(Recognize("warm")));
  const std::string hang = HangPath();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The hanging action runs on the system clock and the waiting one on the fake clock, so
  // advancing the latter ends just the waiter.
  auto running = std::async(std::launch::async, [&hang, ctx = ctx] {
    return RunOCRWorker(ctx, Recognize(hang), std::chrono::seconds(600), "OCR recognition");
  });
  AwaitHang(hang);

  testutil::FakeClock clock;
  auto waiting = std::async(std::launch::async, [&] {
    return RunOCRWorker(base::Background(), Check(), std::chrono::seconds(5), "OCR engine check", clock);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  auto out = waiting.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "OCR engine check timed out after 5 seconds");
  // A zero wait only asks for the state. The explicit async launch policy matters, since a
  // deferred task would report deferred instead of timeout.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still recognising";
  EXPECT_EQ(LegacyJSON(OCRStatus().at("loaded")), "true");

  // Cancelling the caller kills the worker; the answer comes once the request has ended.
  cancel();
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "OCR recognition cancelled");
  EXPECT_EQ(LegacyJSON(OCRStatus().at("loaded")), "false");
  // Succeeds only if the cancelled action gave the gate back and a new worker could start.
  EXPECT_TRUE(Run(Recognize("a.png")));
}

TEST_F(OCRClientTest, AnEndedContextNeverStartsAWorker) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto out = RunOCRWorker(ctx, Check(), std::chrono::seconds(600), "OCR engine check");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "OCR engine check cancelled");
  auto next = Run(Check());
  ASSERT_TRUE(next);
  // The cancelled action returned before a number was taken from the counter, so the next one
  // still gets 1.
  EXPECT_EQ(Member(*next, "id"), "1");
}

TEST_F(OCRClientTest, StatusReportsTheFactsTheWorkerGave) {
  JSONMap start = OCRStatus();
  // Asking for the status starts no worker: "loaded" is false, the version is the built-in one,
  // and modelType, modelsPath and modelBytes are absent because nothing has been reported yet.
  EXPECT_EQ(LegacyJSON(start),
            R"({"engine":"paddle-ocr-opencv","error":null,"installed":true,"loaded":false,"missingModels":[],)"
            R"("mnnVersion":")" + std::string(ocr_engine::kInferenceVersion) +
                R"(","modelsReady":true,"ocrRsVersion":"2.4.0","ocrVersion":"PP-OCRv4",)"
                R"("ownerId":"molvek-ocr","ready":true,"runtime":"opencv-dnn-cpu"})");

  ASSERT_TRUE(Run(Check(), "OCR engine check"));
  JSONMap after = OCRStatus();
  EXPECT_EQ(LegacyJSON(after.at("loaded")), "true");
  EXPECT_EQ(LegacyJSON(after.at("mnnVersion")), R"("4.6.0")");
  EXPECT_EQ(LegacyJSON(after.at("modelType")), R"("mobile")");
  EXPECT_EQ(LegacyJSON(after.at("modelsPath")), R"("embedded://fake")");
  EXPECT_EQ(LegacyJSON(after.at("modelBytes")), "16000000");

  // A result without the facts keeps them.
  ASSERT_TRUE(Run(Recognize("a.png")));
  EXPECT_EQ(LegacyJSON(OCRStatus().at("modelType")), R"("mobile")");
}

TEST_F(OCRClientTest, LocatingTheWorker) {
  testutil::TempDir bin;
  const std::string bundled = bin.WriteFile("molvek-ocr-worker", "#!/bin/sh\n");
  // The lambda refers to the local folder and stays in the process-wide client until replaced,
  // which happens below before the folder goes away.
  SetOCRBinDirForTest([&] { return bin.Path(); });

  ::setenv("MOLVEK_OCR_WORKER_EXE", bin.Path().c_str(), 1);  // a folder
  // A variable that is set but unusable is an error by itself; the client does not fall back to
  // the bundled file, although one exists here.
  auto dir = OCRWorkerExecutable();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "failed to locate OCR worker binary: MOLVEK_OCR_WORKER_EXE does not point to a file: " + bin.Path());
  EXPECT_FALSE(OCRWorkerAvailable());

  ::setenv("MOLVEK_OCR_WORKER_EXE", "", 1);
  // An empty variable counts as unset, so the lookup moves on to the folder.
  auto found = OCRWorkerExecutable();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bundled);

  SetOCRBinDirForTest([] { return std::string(); });
  auto missing = OCRWorkerExecutable();
  ASSERT_FALSE(missing);
  const std::string text =
      "failed to locate OCR worker binary: molvek-ocr-worker is not bundled next to the runtime (set "
      "MOLVEK_OCR_WORKER_EXE to override)";
  EXPECT_EQ(missing.error().Message(), text);
  JSONMap status = OCRStatus();
  for (const char* key : {"installed", "ready", "modelsReady", "loaded"}) EXPECT_EQ(LegacyJSON(status.at(key)), "false");
  EXPECT_EQ(LegacyJSON(status.at("error")), LegacyJSON(JSONValue(text)));

  auto run = Run(Check(), "OCR engine check");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), text);
}

TEST_F(OCRClientTest, AWorkerThatCannotStart) {
  // The lookup checks just that the path exists and is not a folder, so this file is found and the
  // failure comes later, from launching it.
  const std::string plain = dir_.WriteFile("not-executable", "data");
  ::setenv("MOLVEK_OCR_WORKER_EXE", plain.c_str(), 1);
  auto out = Run(Check());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "failed to start OCR worker " + plain + ": Permission denied (os error 13)");
}

TEST_F(OCRClientTest, ConcurrentActionsTakeTurns) {
  std::vector<std::future<base::Result<JSONValue>>> calls;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while earlier calls are still
    // running.
    calls.push_back(std::async(std::launch::async, [this, i] { return Run(Recognize("p" + std::to_string(i))); }));
  }
  std::set<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto out = calls[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Member(*out, "path"), "\"p" + std::to_string(i) + "\"");
    ids.insert(Member(*out, "id"));
  }
  // Which call gets which id depends on scheduling, so the test checks that the six are distinct,
  // not their order.
  EXPECT_EQ(ids.size(), 6u);
}

}  // namespace
}  // namespace molvek::tools
