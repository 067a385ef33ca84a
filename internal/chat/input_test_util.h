// A dispatcher for the input-preparation tests: the real ocr.* and prompt.* handlers, as the
// engine reaches them, with per-method overrides and a log of the methods called.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/chat/manager.h"
#include "internal/prompt/methods.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/media/ocr_client.h"
#include "internal/tools/media/ocr_tool.h"

namespace molvek::chat::fixtures {

inline const std::string kFakeOCRWorker = std::string(MOLVEK_SOURCE_DIR) + "/internal/tools/testdata/fake_ocr_worker.py";

struct RecordingDispatcher {
  std::vector<std::string> Methods;
  std::vector<std::string> Params;
  std::map<std::string, RPCDispatcher, std::less<>> Overrides;

  RPCDispatcher Dispatch() {
    return [this](const base::Context& ctx, std::string_view method,
                  const boost::json::value* params) -> base::Result<base::RawJSON> {
      Methods.emplace_back(method);
      const std::string text = params == nullptr ? std::string() : base::ToJSON(*params).value_or("");
      Params.push_back(text);
      if (auto it = Overrides.find(method); it != Overrides.end()) return it->second(ctx, method, params);
      protocol::Request req{.ID = "chat-http-1", .Method = std::string(method), .Params = base::RawJSON(text), .RawLine = {}};
      protocol::Response resp = method.starts_with("ocr.") ? tools::HandleOCR(ctx, req) : prompt::Handle(ctx, req);
      if (resp.Error) return base::Unexpected(base::Error(resp.Error->Message));
      return resp.Result;
    };
  }
};

// The OCR client starts from scratch on the fake worker for each test.
class FakeOCRWorkerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::ResetOCRWorkerClientForTest();
    ::setenv("MOLVEK_OCR_WORKER_EXE", kFakeOCRWorker.c_str(), 1);
  }
  void TearDown() override {
    tools::ResetOCRWorkerClientForTest();
    ::unsetenv("MOLVEK_OCR_WORKER_EXE");
  }
};

}  // namespace molvek::chat::fixtures
