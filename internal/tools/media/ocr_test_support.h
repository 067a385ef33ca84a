// A fixture for the OCR tests: the client starts from scratch and talks to the fake worker of
// testdata, which acts on the path of each request.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/media/ocr_client.h"

namespace molvek::tools {

inline const std::string kFakeOCRWorker = std::string(MOLVEK_TESTDATA_DIR) + "/fake_ocr_worker.py";

class FakeOCRWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOCRWorkerClientForTest();
    ::setenv("MOLVEK_OCR_WORKER_EXE", kFakeOCRWorker.c_str(), 1);
  }
  void TearDown() override {
    ResetOCRWorkerClientForTest();
    ::unsetenv("MOLVEK_OCR_WORKER_EXE");
    SetOCRBinDirForTest(nullptr);
  }

  // A path the fake worker hangs on, once it has written "ready" to the path's fifo.
  std::string HangPath() {
    const std::string p = dir_.Join("hang.png");
    EXPECT_EQ(::mkfifo((p + ".fifo").c_str(), 0600), 0);
    return p;
  }
  // Blocks until the fake worker, sent a hang path, has the request in hand.
  static void AwaitHang(const std::string& hang_path) {
    auto f = base::File::OpenRead(hang_path + ".fifo");
    ASSERT_TRUE(f) << f.error().Message();
    auto text = f->ReadAll(64);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "ready\n");
  }

  testutil::TempDir dir_;
};

}  // namespace molvek::tools
