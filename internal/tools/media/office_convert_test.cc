/*
 * Runs the tool against small files in a temporary directory and compares its answers with the
 * exact expected text. Most requests pass through Execute as raw JSON, using relative names that
 * the tool resolves against that directory, while the expected messages hold the full paths.
 * Timeouts, extensions and path comparison are tested by calling the functions directly, since the
 * tool's answer does not show their results. Helpers build the request JSON and the expected
 * platform record, so the case tables list just what varies.
 */
#include "internal/tools/media/office_convert.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::tools {
namespace {

// Runs one call on a fresh tool, so no state carries over between calls. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void. They hold for failures too: a
// refused request is still a result with one content item, not an execution error.
ToolResult Office(const std::string& cwd, std::string_view input) {
  OfficeConvertTool tool(cwd);
  ExecuteResult r = tool.Execute(base::Background(), ToolCall{.Name = "office_convert", .Input = base::RawJSON(input)});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.result.Content.size(), 1u);
  return r.result;
}

// The text is compared as a whole, so key order and spacing here must match the serialized record.
// The platform name comes from the shared constant, which lets the same test pass on either build.
std::string PlatformAnswer(std::string_view action, bool ok) {
  return base::Sprintf(
      R"({"action":"%s","available":false,"message":"office_convert is only supported on Windows interactive desktop )"
      R"(sessions with Microsoft Office installed.","ok":%t,"platform":"%s","supported":false})",
      action, ok, kOfficePlatform);
}

// Values are pasted in without JSON escaping, so names must not contain quotes or backslashes.
// extra goes just before the closing brace and has to bring its own leading comma, as in
// ,"app":"excel".
std::string Request(std::string_view action, std::string_view in, std::string_view out, std::string_view extra = "") {
  return base::Sprintf(R"({"action":"%s","input_path":"%s","output_path":"%s"%s})", action, in, out, extra);
}

// Each test gets its own fixture object and so its own directory; files or links added by one test
// are not seen by another.
class OfficeConvertTest : public ::testing::Test {
 protected:
  // The content is deliberately not empty, because a zero-byte input would be answered before the
  // checks under test. It is not real Office data either: the tool judges by name, type and size
  // and does not read the files.
  void SetUp() override {
    for (const char* name : {"report.docx", "old.doc", "book.xlsx", "photo.png", "slides.odp", "notes.txt", "data.bin",
                             "README", "deck.pps", "sheet.csv", "scan.pdf", "clip.mov"}) {
      dir_.WriteFile(name, "content");
    }
  }
  ToolResult Run(std::string_view input) { return Office(dir_.Path(), input); }
  // The absolute form of a name, as it appears in messages once the tool has resolved the path.
  std::string P(std::string_view name) { return dir_.Join(name); }
  testutil::TempDir dir_;
};

TEST_F(OfficeConvertTest, PassingRequestsGetThePlatformAnswer) {
  // An empty object has no action and is therefore a status request.
  ToolResult status = Run("{}");
  EXPECT_EQ(status.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(AsText(status), PlatformAnswer("status", true));
  // A timeout of the wrong type is ignored rather than refused, and a valid app does not change
  // the status answer.
  EXPECT_EQ(AsText(Run(R"({"action":"status","app":"word","timeout":"x"})")), PlatformAnswer("status", true));

  // Covers an app derived from the extension, one named outright and one given as "auto".
  // "book.PDF" shows that the output extension is compared in lower case.
  struct Case {
    std::string input;
    std::string action;
  } cases[] = {
      {Request("export_pdf", "report.docx", "report.pdf"), "export_pdf"},
      {Request("export_pdf", "book.xlsx", "book.PDF", R"(,"app":"excel")"), "export_pdf"},
      {Request("convert", "old.doc", "new.docx"), "convert"},
      {Request("convert", "deck.pps", "deck.pptx", R"(,"app":"auto")"), "convert"},
      {Request("convert", "sheet.csv", "sheet.xlsx"), "convert"},
  };
  for (const Case& c : cases) {
    ToolResult r = Run(c.input);
    // A request that passes every check still ends as a failure for these two actions; the text is
    // what tells it apart from a refused one.
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << c.input;
    EXPECT_EQ(AsText(r), PlatformAnswer(c.action, false)) << c.input;
  }
}

// The cases follow the order of the checks: action, app, required paths, then the files
// themselves. The bad app values carry no action, which shows that app is checked for status as
// well.
TEST_F(OfficeConvertTest, WrongRequestsAreExplained) {
  // "README" and "data.bin" appear both with and without an app. Without one the parser refuses
  // them while choosing the application; with "word" they get as far as path validation. The
  // message must be the same either way.
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {R"({"action":"Convert"})", "Invalid action: Convert. Expected status, export_pdf, or convert"},
      {R"({"app":null})", "Parameter app must be a string"},
      {R"({"app":"Word"})", "Invalid app: Word. Expected auto, word, excel, or powerpoint"},
      {R"({"app":""})", "Invalid app: . Expected auto, word, excel, or powerpoint"},
      {R"({"action":"convert","output_path":"a.docx"})", "Missing required parameter: input_path"},
      {R"({"action":"convert","input_path":"old.doc","output_path":"  "})", "Missing required parameter: output_path"},
      {Request("convert", "old.docx", "new.docx"), "Input file not found: " + P("old.docx") +
                                                     " (No such file or directory (os error 2))"},
      {Request("convert", "report.docx", "new.docx"),
       "Unsupported convert pair for word: .docx -> .docx. convert only maps legacy .doc/.xls/.ppt-style files to "
       ".docx/.xlsx/.pptx. Use export_pdf to produce PDF."},
      {Request("convert", "old.doc", "new.pdf"),
       "Unsupported convert pair for word: .doc -> .pdf. convert only maps legacy .doc/.xls/.ppt-style files to "
       ".docx/.xlsx/.pptx. Use export_pdf to produce PDF."},
      {Request("export_pdf", "book.xlsx", "book.pdf", R"(,"app":"word")"),
       "Input extension .xlsx is not supported for word PDF export"},
      {Request("export_pdf", "report.docx", "report.docx"), "export_pdf requires output_path to end with .pdf"},
      {Request("export_pdf", "report.docx", "report"), "Output file has no extension: " + P("report")},
      {Request("export_pdf", "photo.png", "x.pdf"),
       "office_convert only converts Microsoft Office files. " + P("photo.png") +
           " looks like an image. Use preview_media to show it. Use ocr to extract text from screenshots or scans."},
      {Request("export_pdf", "clip.mov", "x.pdf"),
       "office_convert only converts Microsoft Office files. " + P("clip.mov") +
           " looks like audio or video. Use preview_media if the user wants to play it."},
      {Request("export_pdf", "scan.pdf", "x.pdf"),
       "office_convert does not take PDF as input. " + P("scan.pdf") +
           " is already PDF. Use export_pdf with a Word, Excel, or PowerPoint file to produce PDF."},
      {Request("convert", "slides.odp", "x.pptx"),
       "office_convert uses Microsoft Office COM. " + P("slides.odp") +
           " is OpenDocument, not Word/Excel/PowerPoint. Convert it with a script."},
      {Request("convert", "notes.txt", "x.docx"),
       "office_convert only converts Microsoft Office files. " + P("notes.txt") + " looks like text. Use read instead."},
      {Request("convert", "data.bin", "x.docx"),
       "office_convert does not support .bin (" + P("data.bin") +
           "). Use read for text, preview_media to show images, or pass a Word/Excel/PowerPoint file."},
      {Request("convert", "README", "x.docx"),
       "office_convert only converts Microsoft Office files. " + P("README") +
           " has no Office extension. Use read for text, preview_media to show images, or pass a .doc/.xls/.ppt file."},
      {Request("convert", "README", "x.docx", R"(,"app":"word")"),
       "office_convert only converts Microsoft Office files. " + P("README") +
           " has no Office extension. Use read for text, preview_media to show images, or pass a .doc/.xls/.ppt file."},
      {Request("convert", "data.bin", "x.docx", R"(,"app":"word")"),
       "office_convert does not support .bin (" + P("data.bin") +
           "). Use read for text, preview_media to show images, or pass a Word/Excel/PowerPoint file."},
  };
  for (const Case& c : cases) {
    ToolResult r = Run(c.input);
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << c.input;
    EXPECT_EQ(AsText(r), c.text) << c.input;
  }
  // The folder needs an Office extension: with no app given, any other name would be refused for
  // its extension before the file type is looked at.
  dir_.Mkdir("folder.doc");
  EXPECT_EQ(AsText(Run(Request("convert", "folder.doc", "x.docx"))), "Input path is not a file: " + P("folder.doc"));
}

TEST_F(OfficeConvertTest, TheSameFileTwice) {
  // The link ends in .pdf so that the request passes the extension check and reaches the
  // comparison of the two paths.
  ASSERT_EQ(::symlink(P("report.docx").c_str(), P("link.pdf").c_str()), 0);
  EXPECT_EQ(AsText(Run(Request("export_pdf", "report.docx", "link.pdf"))), "input_path and output_path must be different");
  // Names that differ in case only, or a link to the input, name the input again; an output that
  // does not exist yet is taken as written.
  EXPECT_TRUE(SameLogicalPath(P("old.doc"), P("OLD.doc")));
  // The second path exists and is resolved to report.docx, which equals the first.
  EXPECT_TRUE(SameLogicalPath(P("report.docx"), P("link.pdf")));
  // The same pair swapped, so that resolving the first argument is covered too.
  EXPECT_TRUE(SameLogicalPath(P("link.pdf"), P("report.docx")));
  // report.pdf was never created, so it is compared as written, and the names differ.
  EXPECT_FALSE(SameLogicalPath(P("report.docx"), P("report.pdf")));
  // The first path resolves to report.docx while the second does not exist and keeps its own name,
  // so a shared prefix is not enough.
  EXPECT_FALSE(SameLogicalPath(P("link.pdf"), P("link.pdf") + "x"));
}

TEST_F(OfficeConvertTest, EmptyInputsAndTimeouts) {
  dir_.WriteFile("empty.doc", "");
  // The app is invalid and output_path is missing, either of which would normally be refused;
  // success proves that the empty-file answer comes first. The blanks around the name show that
  // the path is trimmed for this check as well.
  ToolResult empty = Run(R"({"action":"convert","input_path":" empty.doc ","app":"nonsense"})");
  EXPECT_EQ(empty.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(AsText(empty), "[File exists but is empty.]");
  // The early answer applies to the two file actions, so status ignores the empty input.
  EXPECT_EQ(AsText(Run(R"({"action":"status","input_path":"empty.doc"})")), PlatformAnswer("status", true));

  // Defaults are 10 seconds for status and 180 for convert. 5000 is cut to 900, while -1, 0 and
  // the string "60" leave the default in place.
  struct Case {
    std::string params;
    double seconds;
  } cases[] = {
      {R"({})", 10},
      {R"({"action":"status","timeout":2.5})", 2.5},
      {R"({"action":"convert","input_path":"old.doc","output_path":"n.docx"})", 180},
      {R"({"action":"convert","input_path":"old.doc","output_path":"n.docx","timeout":5000})", 900},
      {R"({"action":"convert","input_path":"old.doc","output_path":"n.docx","timeout":-1})", 180},
      {R"({"action":"convert","input_path":"old.doc","output_path":"n.docx","timeout":"60"})", 180},
      {R"({"action":"convert","input_path":"old.doc","output_path":"n.docx","timeout":0})", 180},
  };
  for (const Case& c : cases) {
    // Calls the parser directly because the platform answer does not include the timeout. The
    // convert cases name old.doc, which exists, since parsing also validates the paths.
    auto params = base::FromJSON<JSONValue>(c.params);
    ASSERT_TRUE(params);
    auto req = ParseOfficeRequest(*params->AsMap(), dir_.Path());
    // The streamed error is evaluated only when the assertion fails, which matters because error()
    // may not be called on an expected that holds a value.
    ASSERT_TRUE(req) << req.error();
    // Exact comparison of doubles is fine here: the expected values, 2.5 included, are represented
    // exactly in binary.
    EXPECT_EQ(req->TimeoutSecondsSpec, c.seconds) << c.params;
    EXPECT_EQ(req->Timeout.count(), static_cast<std::int64_t>(c.seconds * 1000)) << c.params;
  }
}

TEST_F(OfficeConvertTest, Extensions) {
  EXPECT_EQ(LowerExt("/a/b/Report.DOCX"), std::make_pair(std::string("docx"), true));
  // The dot belongs to the folder, not to the final name.
  EXPECT_EQ(LowerExt("/a/b.c/README"), std::make_pair(std::string(), false));
  // A leading dot marks a hidden file and does not start an extension.
  EXPECT_EQ(LowerExt("/a/.hidden"), std::make_pair(std::string(), false));
  // Empty text with true: the trailing dot counts as an extension, unlike the two cases above,
  // which return the same text with false.
  EXPECT_EQ(LowerExt("/a/name."), std::make_pair(std::string(), true));
  EXPECT_EQ(LowerExt("a.tar.gz"), std::make_pair(std::string("gz"), true));
}

TEST_F(OfficeConvertTest, SpecComesFromTheCatalogue) {
  // The directory passed in is irrelevant, since Spec does not use it. The values checked come
  // from the catalog entry, so an edit there can break this test without any change to the tool.
  ToolSpec spec = OfficeConvertTool("/").Spec();
  EXPECT_EQ(spec.Name, "office_convert");
  EXPECT_TRUE(spec.Deferred);
  EXPECT_EQ(spec.SideEffect, kSideEffectWrite);
}

}  // namespace
}  // namespace molvek::tools
