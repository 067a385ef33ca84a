/*
 * Runs PreprocessOCRImages against a RecordingDispatcher, which keeps the RPC methods and their
 * parameters in call order, and compares that trace with the returned facts, tool events, prelude
 * blocks and telemetry. Without overrides the calls are answered by the fake OCR worker; a test
 * that needs a certain failure or answer overrides single methods. The result lists grow in image
 * order, so the assertions find an image by position: with a start and an end event per image,
 * image k owns tool events 2k and 2k+1. The last test checks the file extension helper alone.
 */
#include "internal/chat/ocr_preprocess.h"

#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/chat/input_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;
using fixtures::RecordingDispatcher;

class PreprocessOCRTest : public fixtures::FakeOCRWorkerFixture {
 protected:
  // The default size equals the four bytes of "fake" that the first test writes, and it comes back
  // as fileSizeBytes; the source comes back as fileSource.
  OCRPreprocessFile Image(std::string name, std::string path, std::int64_t size = 4) {
    return {.Name = std::move(name), .Path = std::move(path), .Size = size, .Source = "picked-file",
            .AttachmentKind = "image"};
  }
  testutil::TempDir dir_;
  // The clock stands still, so startedAt can be compared exactly and durationMs is 0.
  testutil::FakeClock clock_{base::FromUnixMilli(1700000000000)};
};

TEST_F(PreprocessOCRTest, RecognisesEachImageThroughTheOCRMethods) {
  const std::string a = dir_.WriteFile("a.PNG", "fake");
  const std::string b = dir_.WriteFile("b.jpg", "fake");
  RecordingDispatcher rec;
  // Three images and one text file: the text file must leave no trace, the image without a name
  // must still work, and the last image does not exist on disk.
  const std::vector<OCRPreprocessFile> files = {
      Image("a.PNG", a), {.Name = "notes.txt", .Path = dir_.Join("notes.txt"), .Size = 1, .Source = "", .AttachmentKind = "text"},
      Image("", b), Image("gone.png", dir_.Join("gone.png"))};
  auto r = PreprocessOCRImages(base::Background(), rec.Dispatch(), files, dir_.Path(), "/ws", "s1", &clock_);
  ASSERT_TRUE(r) << r.error().Message();
  // The status is asked again before each image, even after a success, so three images make six
  // calls.
  EXPECT_EQ(rec.Methods, (std::vector<std::string>{"ocr.status", "ocr.recognize", "ocr.status", "ocr.recognize",
                                                   "ocr.status", "ocr.recognize"}));
  EXPECT_EQ(rec.Params[0], R"({"cwd":")" + dir_.Path() + R"("})");
  // The parameters are compared as text, so the key order counts as well as the values.
  EXPECT_EQ(rec.Params[1], R"({"path":")" + a + R"(","include_boxes":false,"max_text_chars":12000,"cwd":")" +
                               dir_.Path() + R"(","session_id":"s1","workspace":"/ws"})");

  // A failed image still gets a fact, with an error in place of text, so there are three facts and
  // not two.
  ASSERT_EQ(r->Facts.size(), 3u);
  // The fake worker answers an object without text: the fact is its JSON text.
  const json::value first = J(r->Facts[0].Text);
  EXPECT_EQ(first.at("action").as_string(), "recognize");
  EXPECT_EQ(first.at("maxTextChars").as_int64(), 12000);
  EXPECT_EQ(first.at("includeBoxes").as_bool(), false);
  EXPECT_EQ(r->Facts[1].Name, "");
  EXPECT_TRUE(r->Facts[2].Text.empty());
  // Only the start of the message is fixed; whatever follows the path may change.
  EXPECT_TRUE(r->Facts[2].Error.starts_with("Error: file not found: " + dir_.Join("gone.png"))) << r->Facts[2].Error;

  // Two events for each of three images; index 5 is therefore the end event of the missing file.
  ASSERT_EQ(r->ToolEvents.size(), 6u);
  const json::object& start = r->ToolEvents[0].as_object();
  EXPECT_EQ(start.at("type").as_string(), "tool_start");
  const std::string id(start.at("call").at("id").as_string());
  EXPECT_TRUE(id.starts_with("ocr-preprocess-")) << id;
  EXPECT_EQ(base::ToJSON(start.at("call").at("input")).value(),
            R"({"path":")" + a + R"(","action":"recognize","include_boxes":false})");
  const json::object& end = r->ToolEvents[1].as_object();
  EXPECT_EQ(end.at("type").as_string(), "tool_end");
  EXPECT_EQ(end.at("result").at("is_error").as_bool(), false);
  EXPECT_EQ(end.at("result").at("content").at(0).at("text").as_string(), r->Facts[0].Text);
  EXPECT_EQ(r->ToolEvents[5].at("result").at("is_error").as_bool(), true);

  ASSERT_EQ(r->PreludeToolBlocks.size(), 3u);
  const json::object& block = r->PreludeToolBlocks[0].as_object();
  // The stored block and the live events carry the same call id, which ties them to one tool call.
  EXPECT_EQ(block.at("toolUseId").as_string(), id);
  EXPECT_EQ(block.at("status").as_string(), "done");
  // The block holds its input as indented text with sorted keys, while the event above keeps the
  // path first.
  EXPECT_EQ(block.at("input").as_string(),
            "{\n  \"action\": \"recognize\",\n  \"include_boxes\": false,\n  \"path\": \"" + a + "\"\n}");
  EXPECT_EQ(block.at("startedAt").as_int64(), 1700000000000);
  EXPECT_EQ(block.at("collapsed").as_bool(), true);
  EXPECT_EQ(r->PreludeToolBlocks[2].at("status").as_string(), "error");
  EXPECT_EQ(r->PreludeToolBlocks[2].at("result").as_string(), r->Facts[2].Error);

  // Telemetry also comes in pairs: indexes 1, 3 and 5 are the outcomes of the first, second and
  // third image.
  std::vector<std::string> names;
  for (const OCRTelemetryOut& t : r->Telemetry) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ocr_environment.prepared", "image_ocr.completed",
                                             "ocr_environment.prepared", "image_ocr.completed",
                                             "ocr_environment.prepared", "image_ocr.failed"}));
  const json::object& completed = r->Telemetry[1].Properties;
  // fileCount is 3 although four files went in, because only images are counted.
  EXPECT_EQ(base::ToJSON(r->Telemetry[0]).value(),
            R"({"name":"ocr_environment.prepared","properties":{"durationMs":0,"environmentStage":"checking",)"
            R"("fileCount":3,"fileExtension":"png","fileIndex":0,"fileSizeBytes":4,"fileSource":"picked-file",)"
            R"("installedDuringRun":false,"missingModelsCount":0,"statusInstalled":true,"statusModelsReady":true,)"
            R"("statusReady":true}})");
  // The fact is JSON text on a single line, hence one recognised line.
  EXPECT_EQ(completed.at("recognizedLineCount").as_int64(), 1);
  EXPECT_EQ(completed.at("textLength").as_int64(), static_cast<std::int64_t>(r->Facts[0].Text.size()));
  EXPECT_EQ(r->Telemetry[3].Properties.at("fileExtension").as_string(), "jpg");  // from the path
  EXPECT_EQ(r->Telemetry[5].Properties.at("failureSource").as_string(), "exception");
  EXPECT_EQ(r->Telemetry[5].Properties.at("errorName").as_string(), "Error");
}

TEST_F(PreprocessOCRTest, EnvironmentFailuresAndTextResults) {
  RecordingDispatcher rec;
  int installs = 0;
  // Not ready on each request, so both images have to go through the install step.
  rec.Overrides["ocr.status"] = [](auto&&...) -> base::Result<base::RawJSON> {
    return base::RawJSON(R"({"ready":false,"installed":false,"missingModels":["det","rec"]})");
  };
  rec.Overrides["ocr.install"] = [&installs](auto&&...) -> base::Result<base::RawJSON> {
    // The first install fails and the second succeeds, which puts both outcomes into one run.
    if (++installs == 1) return base::Unexpected(base::Error("install boom"));
    return base::RawJSON("{}");
  };
  rec.Overrides["ocr.recognize"] = [](auto&&...) -> base::Result<base::RawJSON> {
    // In the raw literal, \n is a JSON escape; it turns into a line break when the answer is
    // decoded.
    return base::RawJSON(R"(" hello\n\n world ")");
  };
  auto r = PreprocessOCRImages(base::Background(), rec.Dispatch(), {Image("a.png", "/x/a.png"), Image("b.png", "/x/b.png")},
                               "/", "", "s1", &clock_);
  ASSERT_TRUE(r) << r.error().Message();
  // The failed install ends the first image without a recognise call, yet the second image starts
  // over with its own status and install. No status call follows the successful install.
  EXPECT_EQ(rec.Methods, (std::vector<std::string>{"ocr.status", "ocr.install", "ocr.status", "ocr.install",
                                                   "ocr.recognize"}));
  // An empty workspace is left out of the parameters, not sent as an empty string.
  EXPECT_EQ(rec.Params.back().find("workspace"), std::string::npos);
  std::vector<std::string> names;
  for (const OCRTelemetryOut& t : r->Telemetry) names.push_back(t.Name);
  // A failed environment is reported twice, once for the environment and once for the image it
  // stopped.
  EXPECT_EQ(names, (std::vector<std::string>{"ocr_environment.failed", "image_ocr.failed", "ocr_environment.prepared",
                                             "image_ocr.completed"}));
  const json::object& failed = r->Telemetry[0].Properties;
  EXPECT_EQ(failed.at("environmentStage").as_string(), "installing");
  EXPECT_EQ(failed.at("statusReady").as_bool(), false);
  EXPECT_EQ(failed.at("missingModelsCount").as_int64(), 2);
  // The flag tells whether an install succeeded, not whether one was tried: false here, true for
  // the second image.
  EXPECT_EQ(failed.at("installedDuringRun").as_bool(), false);
  EXPECT_EQ(r->Telemetry[2].Properties.at("installedDuringRun").as_bool(), true);
  EXPECT_EQ(r->Telemetry[2].Properties.at("environmentStage").as_string(), "installing");
  EXPECT_EQ(r->Facts[0].Error, "install boom");
  // A JSON string is the recognised text itself.
  EXPECT_EQ(base::ToJSON(r->Facts[1]).value(), R"({"name":"b.png","path":"/x/b.png","text":"hello\n\n world"})");
  // The tool event keeps the outer spaces that the fact has trimmed.
  EXPECT_EQ(r->ToolEvents[3].at("result").at("content").at(0).at("text").as_string(), " hello\n\n world ");
  // The text has three lines, "hello", an empty one and "world"; the empty one is not counted.
  EXPECT_EQ(r->Telemetry[3].Properties.at("recognizedLineCount").as_int64(), 2);
}

TEST_F(PreprocessOCRTest, OnlyAMissingDispatcherOrAnEndedContextFail) {
  // The file list is empty here, so the dispatcher is checked before the case of no images can
  // return success.
  EXPECT_EQ(PreprocessOCRImages(base::Background(), nullptr, {}, "", "", "s").error().Message(),
            "rpc dispatcher unavailable");
  RecordingDispatcher rec;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  rec.Overrides["ocr.status"] = [](auto&&...) -> base::Result<base::RawJSON> { return base::RawJSON(R"({"ready":true})"); };
  // The context ends during the call, and the call's own error has another text; the result must
  // still be the cancel error and not a failed image.
  rec.Overrides["ocr.recognize"] = [&cancel](auto&&...) -> base::Result<base::RawJSON> {
    cancel();
    return base::Unexpected(base::Error("request cancelled"));
  };
  auto r = PreprocessOCRImages(ctx, rec.Dispatch(), {Image("a.png", "/a.png"), Image("b.png", "/b.png")}, "", "", "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // One status and one recognise call: the second image is not started after the cancel.
  EXPECT_EQ(rec.Methods.size(), 2u);
  // No image: no call at all.
  RecordingDispatcher none;
  auto empty = PreprocessOCRImages(base::Background(), none.Dispatch(),
                                   {{.Name = "t", .Path = "/t", .Size = 0, .Source = "", .AttachmentKind = ""}}, "", "", "s");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(none.Methods.empty());
  EXPECT_EQ(base::ToJSON(*empty).value(), R"({"facts":[],"preludeToolBlocks":[],"toolEvents":[],"telemetry":[]})");
}

// A name that is not empty decides alone, so "noext" gives "" even though the path ends in .png.
// Only a dot in the last path element counts, the last dot wins, and the result is in lower case.
TEST(OcrFileExtTest, FromNameElsePath) {
  EXPECT_EQ(ocrFileExt("Scan.JPEG", "/x/y.png"), "jpeg");
  EXPECT_EQ(ocrFileExt("", "/x.d/y"), "");
  EXPECT_EQ(ocrFileExt("", "/x/y.tar.GZ"), "gz");
  EXPECT_EQ(ocrFileExt("noext", "/a.png"), "");
}

}  // namespace
}  // namespace molvek::chat
