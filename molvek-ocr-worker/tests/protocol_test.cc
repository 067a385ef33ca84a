// The worker process and its line protocol, through the real program and pipes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "json.h"
#include "lib.h"
#include "test_support.h"

namespace molvek_ocr {
namespace {

using testing::RequestLine;
using testing::RunProcess;

const std::string kExe = OCR_WORKER_EXE;
const std::string kMarker = "__MOLVEK_OCR_JSON__";

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST(WorkerCommandLine, NoArgumentOrOcrWorkerServes) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"ocr-worker"}}) {
    auto r = RunProcess(kExe, args, RequestLine(7, "status", "null", false, 10, false) + "\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, kMarker + R"({"error":"unsupported OCR worker action: status","id":7})"
                               "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(WorkerCommandLine, WrongArgumentsExitTwoWithoutReading) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {{"ocr-worker", "ocr-worker"}, "ocr-worker ocr-worker"}, {{"--help"}, "--help"}, {{"a", "b", "c"}, "a b c"}};
  for (const auto& c : cases) {
    auto r = RunProcess(kExe, c.args, RequestLine(1, "status", "null", false, 1, false) + "\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "molvek-ocr-worker: unexpected arguments: " + c.shown + "\nusage: molvek-ocr-worker [ocr-worker]\n");
  }
}

TEST(WorkerProtocol, EveryLineGetsOneReplyInOrder) {
  std::string input = "\n";  // empty line
  input += R"({"id":3,"action":"check","includeBoxes":false,"maxTextChars":5})"
           "\n";  // no table
  input += RequestLine(5, "status", "null", false, 0, false) + "\n";
  input += RequestLine(6, "install", "null", false, 0, false) + "\r\n";
  input += RequestLine(8, "recognize", "null", true, 10, true) + "\n";
  input +=
      R"({"id":18446744073709551615,"action":"status","path":null,"includeBoxes":true,"maxTextChars":1,"table":false,"extra":{"x":[1,2.5,null]}})";
  auto r = RunProcess(kExe, {"ocr-worker"}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(","id":0})"));
  EXPECT_TRUE(lines[1].starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << lines[1];
  EXPECT_NE(lines[1].find("table"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(R"(","id":0})"));
  EXPECT_EQ(lines[2], kMarker + R"({"error":"unsupported OCR worker action: status","id":5})");
  EXPECT_EQ(lines[3], kMarker + R"({"error":"unsupported OCR worker action: install","id":6})");
  EXPECT_EQ(lines[4], kMarker + R"({"error":"OCR worker recognize request is missing path","id":8})");
  EXPECT_EQ(lines[5], kMarker + R"({"error":"unsupported OCR worker action: status","id":18446744073709551615})");
}

TEST(WorkerProtocol, InvalidUtf8EndsWithStatusOne) {
  std::string input = RequestLine(1, "status", "null", false, 1, false) + "\n" + "{\"id\":2,\xff\xfe}\n" +
                      RequestLine(3, "status", "null", false, 1, false) + "\n";
  auto r = RunProcess(kExe, {}, input);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u);
  EXPECT_EQ(r.err, "OCR worker failed: failed to read OCR worker input: stream did not contain valid UTF-8\n");
}

TEST(WorkerProtocol, ClosedOutputEndsWithStatusOne) {
  auto r = RunProcess(kExe, {}, RequestLine(1, "status", "null", false, 1, false) + "\n", /*close_stdout=*/true);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("OCR worker failed: failed to write OCR worker response: Broken pipe (os error 32)"))
      << r.err;
}

TEST(WorkerProtocol, CheckAnswersTheEngineDescription) {
  auto r = RunProcess(kExe, {}, RequestLine(1, "check", "null", false, 1, false) + "\n");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string want =
      kMarker + R"({"id":1,"result":{"engine":"paddle-ocr-opencv","loaded":true,"mnnVersion":")" + mnn_version() +
      R"(","modelBytes":)" + std::to_string(EmbeddedModelBytes()) +
      R"(,"modelType":"mobile","modelsPath":"embedded://paddle-ocr-opencv-2.4.0/ppocrv4-mobile","ocrRsVersion":"2.4.0","ocrVersion":"PP-OCRv4","ok":true,"runtime":"opencv-dnn-cpu"}})"
      "\n";
  EXPECT_EQ(r.out, want);
}

// Large pages through the worker: each reply is a reading or a refusal, and the worker goes on to
// the next request. Before the detector ran in tiles the dashed pages ended the worker with a
// segmentation fault inside the inference library; the tiled A4 page and the progressive JPEG
// passed a bound that left out the copies and the decoder's coefficients, and peaked near 1 GB.
TEST(WorkerProtocol, LargePagesAreReadOrRefused) {
  testing::TempDir dir;
  // A form's fill-in lines: rows of short dashes, two pixels thick.
  auto dashes = [&](int side) {
    cv::Mat page(side, side, CV_8UC1, cv::Scalar(255));
    for (int y = 40; y < side - 20; y += 40)
      for (int x = 20; x + 12 < side - 20; x += 20) cv::line(page, {x, y}, {x + 12, y}, cv::Scalar(0), 2);
    std::string path = dir.File("dashes" + std::to_string(side) + ".png");
    EXPECT_TRUE(cv::imwrite(path, page));
    return path;
  };
  // A 300 dpi A4 page of text, tiled over a square.
  std::string a4 = dir.File("a4.png");
  std::vector<std::string> args{"-size", "2480x3508", "xc:white", "-font",
                                "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "-pointsize", "44"};
  for (int y = 200; y < 3400; y += 80)
    args.insert(args.end(), {"-annotate", "+150+" + std::to_string(y), "Name: ________________ Total: 1,234.50 USD"});
  args.push_back(a4);
  testing::Convert(args);
  auto tiled = [&](int side) {
    cv::Mat tile = cv::imread(a4, cv::IMREAD_GRAYSCALE), page;
    cv::repeat(tile, side / tile.rows + 1, side / tile.cols + 1, page);
    std::string path = dir.File("tiled" + std::to_string(side) + ".png");
    EXPECT_TRUE(cv::imwrite(path, page(cv::Rect(0, 0, side, side))));
    return path;
  };
  std::string progressive = dir.File("progressive.jpg");
  testing::Convert({tiled(4000), "-type", "TrueColor", "-sampling-factor", "1x1", "-interlace", "JPEG", "-quality", "90", progressive});
  const std::string refused = "image is too large for OCR";
  struct Case {
    std::string path;
    bool read;
  } cases[] = {
      {dashes(2500), true}, {dashes(3000), true}, {dashes(4000), true}, {tiled(9459), false}, {progressive, false},
  };
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    input += RequestLine(i + 1, "recognize", "\"" + cases[i].path + "\"", false, 100, false) + "\n";
  auto r = RunProcess(kExe, {}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), std::size(cases)) << r.out;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string id = std::to_string(i + 1);
    if (cases[i].read)
      EXPECT_TRUE(lines[i].starts_with(kMarker + "{\"id\":" + id + ",\"result\":{")) << lines[i];
    else
      EXPECT_NE(lines[i].find(refused), std::string::npos) << lines[i];
  }
}

// ---- the request reader, in process ----

TEST(RequestReader, RejectsEverythingButTheExactShape) {
  const char* bad[] = {
      "",
      "   ",
      "[]",
      "null",
      R"({"id":-1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1.0,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1e3,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":18446744073709551616,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":null,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":"1","table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":-0,"table":false})",
      R"({"id":1,"action":"Check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","path":5,"includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"id":2,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false} x)",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false}{})",
      R"({"ID":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
      R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false)",
      R"({"id":01,"action":"check","includeBoxes":false,"maxTextChars":1,"table":false})",
  };
  for (const char* line : bad) {
    auto parsed = ParseOcrWorkerRequest(line);
    EXPECT_FALSE(parsed.ok) << line;
    EXPECT_FALSE(parsed.error.empty()) << line;
    std::string reply = reply_line_for(line);
    EXPECT_TRUE(reply.starts_with(kMarker + R"({"error":"invalid OCR worker request: )")) << reply;
    EXPECT_TRUE(reply.ends_with(",\"id\":0}\n")) << reply;
  }
}

TEST(RequestReader, ReadsFieldsAndNamesTheFault) {
  auto p = ParseOcrWorkerRequest(
      " {\"table\":true,\"maxTextChars\":0,\"path\":\"/a/\\u00e9.png\",\"includeBoxes\":true,\"action\":\"recognize\","
      "\"id\":18446744073709551615,\"other\":{\"nested\":[true,{}]}} ");
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.request.id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p.request.action, OcrAction::kRecognize);
  EXPECT_TRUE(p.request.has_path);
  EXPECT_EQ(p.request.path, "/a/\xc3\xa9.png");
  EXPECT_TRUE(p.request.include_boxes);
  EXPECT_TRUE(p.request.table);
  EXPECT_EQ(p.request.max_text_chars, 0u);

  auto dup = ParseOcrWorkerRequest(R"({"id":1,"table":true,"table":false})");
  EXPECT_NE(dup.error.find("duplicate field `table`"), std::string::npos) << dup.error;
  auto missing = ParseOcrWorkerRequest(R"({"id":1,"action":"check","includeBoxes":false,"maxTextChars":1})");
  EXPECT_NE(missing.error.find("missing field `table`"), std::string::npos) << missing.error;
}

// ---- the JSON writer ----

TEST(JsonWriter, FloatsStringsAndKeyOrder) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(0.95f), "0.949999988079071"},
      {Json(0.8765f), "0.8765000104904175"},
      {Json(100.0f), "100.0"},
      {Json(0.0f), "0.0"},
      {Json(-2.5), "-2.5"},
      {Json(std::nanf("")), "null"},
      {Json(std::numeric_limits<float>::infinity()), "null"},
      {Json(1e300), "1e+300"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(std::string("a\"\\/\b\t\n\f\r\x01\x1f\xc3\xa9\xe2\x80\xa8")),
       "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\xe2\x80\xa8\""},
      {Json(JsonObject{{"b", Json(1)}, {"a", Json(JsonArray{Json(true), Json(nullptr)})}, {"B", Json("x")}}),
       R"({"B":"x","a":[true,null],"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJson(c.value), c.want);
}

}  // namespace
}  // namespace molvek_ocr
