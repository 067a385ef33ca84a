// The OCR and execution-world methods as the engine's method table carries them.
#include "internal/engine/methods/local_exec_methods.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/exec_world.h"
#include "internal/tools/media/ocr_client.h"

namespace molvek::engine {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Line;
using testing::Req;

// Worker script in the source tree, run in place of the real OCR worker by way of
// MOLVEK_OCR_WORKER_EXE.
const std::string kFakeWorker = std::string(MOLVEK_SOURCE_DIR) + "/internal/tools/testdata/fake_ocr_worker.py";

TEST(LocalExecMethodsTest, OCRInLocalModeOnlyProvisioningInBoth) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  for (const char* name : {"ocr.status", "ocr.install", "ocr.check", "ocr.recognize"}) {
    EXPECT_THAT(local->NativeMethodNames(), Contains(name));
    EXPECT_THAT(stateless->NativeMethodNames(), Not(Contains(name)));
    EXPECT_FALSE(local->IsStreamingMethod(name));
  }
  // Provisioning answers reach a hosted run in either mode.
  EXPECT_THAT(stateless->NativeMethodNames(), Contains("exec_world.provision.respond"));
  EXPECT_THAT(Line(local->Dispatch(base::Background(), Req("s", "ocr.status"), nullptr).Response),
              HasSubstr(R"("ownerId":"molvek-ocr")"));
  // "missing params" is the method's own refusal, which shows that the request reached the handler
  // in both modes.
  for (auto* e : {local.get(), stateless.get()}) {
    EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("p", "exec_world.provision.respond"), nullptr).Response),
              R"({"id":"p","error":{"code":-2,"message":"missing params"}})");
  }
}

// Cancelling by request id ends a recognition that is under way. A FIFO puts the test and the
// worker in step, so no sleep is needed.
TEST(LocalExecMethodsTest, RequestCancelStopsARecognition) {
  // The worker client belongs to the process, not to an engine. It is reset before the variable is
  // set so that the fake worker is picked up, and again at the end so that later tests do not meet
  // it.
  tools::ResetOCRWorkerClientForTest();
  ::setenv("MOLVEK_OCR_WORKER_EXE", kFakeWorker.c_str(), 1);
  testutil::TempDir dir;
  const std::string image = dir.WriteFile("hang.png", "png");
  // The FIFO must exist before the recognition starts, because the worker opens the image's path
  // with .fifo added.
  ASSERT_EQ(::mkfifo((image + ".fifo").c_str(), 0600), 0);
  auto e = New({.DataDir = dir.Path()});

  // Dispatch returns only when the recognition ends, so it runs on another thread while this one
  // sends the cancel.
  auto call = std::async(std::launch::async, [&] {
    return Line(e->Dispatch(base::Background(), Req("o1", "ocr.recognize", base::Sprintf(R"({"path":%q})", image)),
                            nullptr)
                    .Response);
  });
  auto fifo = base::File::OpenRead(image + ".fifo");  // the worker has the request once it opens this
  ASSERT_TRUE(fifo);
  ASSERT_TRUE(fifo->ReadAll(64));
  // target_id is the id of the recognition request, o1. The cancel gets an answer of its own under
  // id c, and the recognition then answers separately with code -3.
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "request.cancel", R"({"target_id":"o1"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
  EXPECT_EQ(call.get(), R"({"id":"o1","error":{"code":-3,"message":"OCR recognition cancelled"}})");
  // The cancel must not leave the worker loaded.
  EXPECT_THAT(Line(e->Dispatch(base::Background(), Req("s", "ocr.status"), nullptr).Response),
              HasSubstr(R"("loaded":false)"));
  tools::ResetOCRWorkerClientForTest();
  ::unsetenv("MOLVEK_OCR_WORKER_EXE");
}

// A provisioning question can be answered only by the principal it was asked for, here desktop.
// The two refused attempts leave the question open, since the third answer still succeeds.
TEST(LocalExecMethodsTest, ProvisionAnswersComeFromTheAskersPrincipal) {
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  // Hands the request id from the asking thread to this one. One slot is enough for the single
  // question. ids is declared before asked because the callback refers to it, and the future of
  // std::async waits for its thread when destroyed.
  base::Chan<std::string> ids(1);
  auto asked = std::async(std::launch::async, [&] {
    return tools::RequestExecWorldProvision(
        base::Background(),
        [&](std::string_view, const tools::JSONMap& data) { (void)ids.TrySend(*data.at("request_id").AsString()); },
        "exec-1", "call-1", {.RunID = "run-1", .Principal = "desktop"});
  });
  auto id = ids.Recv(base::Background());
  ASSERT_TRUE(id);
  const std::string params = base::Sprintf(R"({"request_id":"%s","sandbox_id":"sb-1"})", *id);
  auto from = [](std::string principal) {
    return WithCallbackScope(base::Background(), CallbackScope{.Principal = std::move(principal)});
  };
  const std::string unknown = R"({"id":"p","error":{"code":-2,"message":"unknown exec_world.provision request"}})";
  EXPECT_EQ(Line(e->Dispatch(from("web"), Req("p", "exec_world.provision.respond", params), nullptr).Response), unknown);
  // A context without a callback scope is refused just like a wrong principal, in the same words
  // as an unknown request.
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("p", "exec_world.provision.respond", params), nullptr).Response),
            unknown);
  EXPECT_EQ(Line(e->Dispatch(from("desktop"), Req("p", "exec_world.provision.respond", params), nullptr).Response),
            R"({"id":"p","result":"ok"})");
  // The accepted answer releases the asker, which receives the sandbox_id sent with it.
  auto reply = asked.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->SandboxID, "sb-1");
}

}  // namespace
}  // namespace molvek::engine
