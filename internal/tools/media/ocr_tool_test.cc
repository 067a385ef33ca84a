/*
 * Checks the ocr tool and its protocol methods, first against a scripted worker and then against
 * the real one with pages rendered on the spot. The scripted worker returns the request's members
 * in its answer, so the tests read from a result what the tool had sent. Call runs one tool input
 * and Member picks one member out of the JSON text that comes back. Environment variables and the
 * OCR client are shared by the whole process, so tests that change them put them back, through the
 * fixture or by hand.
 */
#include "internal/tools/media/ocr_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/model_reach.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/media/ocr_client.h"
#include "internal/tools/media/ocr_test_support.h"
#include "internal/tools/registry.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/toolset/toolset.h"

namespace molvek::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs on a bare background context, so no judge has been attached to it. Refusals are expected
// inside the result too: r.error must stay unset and there must be exactly one content item,
// whether the call succeeds or fails.
ToolResult Call(const std::string& cwd, std::string_view input) {
  OcrTool tool(cwd);
  ExecuteResult r = tool.Execute(base::Background(), ToolCall{.Name = "ocr", .Input = base::RawJSON(input)});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.result.Content.size(), 1u);
  return r.result;
}

// The member of the tool's JSON text, re-encoded ("" when missing).
std::string Member(const ToolResult& r, std::string_view key) {
  // Strings keep their quotes and a JSON null reads as "null", so an absent member, which gives an
  // empty text, can be told from both.
  auto v = DecodeJSONValue(AsText(r));
  if (!v || !v->AsMap()) return "";
  auto it = v->AsMap()->find(key);
  return it == v->AsMap()->end() ? "" : LegacyJSON(it->second);
}

std::string Line(const protocol::Response& r) { return base::ToJSON(r).value_or(""); }

// A sparse file of exactly n bytes.
std::string SizedFile(const testutil::TempDir& dir, std::string_view name, off_t n) {
  const std::string p = dir.WriteFile(name, "");
  // Lengthening by truncate writes no data, so a file at the 25 MiB limit costs next to nothing to
  // make.
  EXPECT_EQ(::truncate(p.c_str(), n), 0);
  return p;
}

using OcrToolTest = FakeOCRWorkerTest;

// The steps depend on their order: the first status has to be taken before install, since it is
// later expected to show an engine that is not loaded.
TEST_F(OcrToolTest, ActionsAndTheirDefaults) {
  ToolResult status = Call(dir_.Path(), "{}");
  EXPECT_EQ(status.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(Member(status, "ownerId"), R"("molvek-ocr")");
  EXPECT_THAT(AsText(status), StartsWith("{\n  \"engine\": "));  // indented, keys sorted
  // Undecodable input must behave exactly like an empty object.
  EXPECT_EQ(AsText(Call(dir_.Path(), "not json")), AsText(status));

  // The first two inputs name no action, yet count as recognitions because the path member is
  // there. The last two show that an action must match exactly: neither an empty string nor a
  // capital letter falls back to a default.
  struct Case {
    std::string input;
    std::string text;
  } failures[] = {
      {R"({"path":null})", "Missing required parameter: path"},
      {R"({"path":"  "})", "Missing required parameter: path"},
      {R"({"action":"recognize"})", "Missing required parameter: path"},
      {R"({"action":""})", "Invalid action: . Expected recognize, status, install, or check"},
      {R"({"action":"Status"})", "Invalid action: Status. Expected recognize, status, install, or check"},
  };
  for (const Case& c : failures) {
    ToolResult r = Call(dir_.Path(), c.input);
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << c.input;
    EXPECT_EQ(AsText(r), c.text) << c.input;
  }

  // Reads the result kept from the start of the test, not a fresh status; the install that follows
  // must turn the value to true.
  EXPECT_EQ(Member(status, "loaded"), "false");
  ToolResult installed = Call(dir_.Path(), R"({"action":"install"})");
  EXPECT_EQ(installed.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(Member(installed, "loaded"), "true");
  EXPECT_EQ(Member(installed, "modelType"), R"("mobile")");
  ToolResult check = Call(dir_.Path(), R"({"action":"check","timeout":30})");
  EXPECT_EQ(Member(check, "status"), R"("loaded")");
  // The check request goes out with a null path, and the answer shows it.
  EXPECT_EQ(Member(check, "path"), "null");
}

TEST_F(OcrToolTest, RecognitionRequestFromTheParameters) {
  dir_.WriteFile("shot.png", "png");
  // Members of the wrong type or form must fall back quietly to the defaults and not fail the
  // call. 2.5, 1e3 and the string "30" are all refused as counts, so each of those rows expects
  // 12000, and a timeout of 1.5, -3 or "30" must not stop the request either.
  struct Case {
    std::string extra;
    std::string boxes;
    std::string chars;
    std::string table;
  } cases[] = {
      {"", "false", "12000", "false"},
      {R"(,"include_boxes":true,"table":true,"max_text_chars":50)", "true", "50", "true"},
      {R"(,"include_boxes":"yes","table":1,"max_text_chars":0)", "false", "12000", "false"},
      {R"(,"max_text_chars":2.5,"timeout":1.5)", "false", "12000", "false"},
      {R"(,"max_text_chars":"30","timeout":-3)", "false", "12000", "false"},
      {R"(,"max_text_chars":1e3,"timeout":"30")", "false", "12000", "false"},
  };
  for (const Case& c : cases) {
    // The blanks around the name are deliberate: the path in the answer must be the trimmed name
    // joined to the working folder.
    ToolResult r = Call(dir_.Path(), R"({"path":" shot.png ")" + c.extra + "}");
    ASSERT_EQ(r.Outcome.Kind, kOutcomeSuccess) << AsText(r);
    EXPECT_EQ(Member(r, "path"), "\"" + dir_.Join("shot.png") + "\"");
    EXPECT_EQ(Member(r, "includeBoxes"), c.boxes) << c.extra;
    EXPECT_EQ(Member(r, "maxTextChars"), c.chars) << c.extra;
    EXPECT_EQ(Member(r, "table"), c.table) << c.extra;
  }
  // The worker's answer comes back indented, numbers as the worker wrote them.
  ToolResult r = Call(dir_.Path(), R"({"path":"shot.png"})");
  // The two-space indent and the bare 12000 show that the answer was laid out anew without turning
  // the number into another form, such as 12000.0.
  EXPECT_THAT(AsText(r), HasSubstr("\n  \"maxTextChars\": 12000,\n"));
}

TEST_F(OcrToolTest, ImageChecks) {
  // Mixed case checks that extensions are lowered before they are compared, and ".png" that a name
  // made up of the extension alone still counts as an image.
  for (const char* name : {"photo.JPG", "a.jpeg", "b.bmp", "c.webp", "d.tif", "e.TIFF", ".png"}) {
    dir_.WriteFile(name, "x");
    ToolResult r = Call(dir_.Path(), base::Sprintf(R"({"path":"%s"})", name));
    EXPECT_EQ(r.Outcome.Kind, kOutcomeSuccess) << name << ": " << AsText(r);
  }
  // One row for each branch of the guidance text. "anim.GIF" must be reported as .gif, because the
  // message uses the lowered extension.
  struct Case {
    std::string name;
    std::string text;  // %s is the path
  } cases[] = {
      {"scan.pdf", "ocr cannot read Office/PDF files. %s is not a supported image. Convert it to png/jpg or use a script."},
      {"notes.md", "ocr only reads image files. %s looks like text. Use read instead."},
      {"icon.svg", "ocr cannot decode .svg (%s). Use preview_media to show it, or convert to png/jpg and run ocr again."},
      {"anim.GIF", "ocr cannot decode .gif (%s). Use preview_media to show it, or convert to png/jpg and run ocr again."},
      {"archive.zip",
       "ocr does not support .zip (%s). Use read for text, preview_media to show images, or convert to png/jpg before "
       "ocr."},
      {"README",
       "ocr supports jpg, jpeg, png, bmp, webp, tif, and tiff. %s has no image extension. Use read for text, "
       "preview_media to show images, or convert Office/PDF files."},
  };
  for (const Case& c : cases) {
    // One byte of content is needed here: an empty file would be answered as empty before its
    // extension was looked at.
    const std::string p = dir_.WriteFile(c.name, "x");
    ToolResult r = Call(dir_.Path(), base::Sprintf(R"({"path":"%s"})", c.name));
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure);
    EXPECT_EQ(AsText(r), base::Sprintf(c.text, p));
  }

  // The two sizes sit on either side of the limit, which is inclusive. max.png stays in place, as
  // the link further down points to it.
  SizedFile(dir_, "max.png", 26214400);
  EXPECT_EQ(Call(dir_.Path(), R"({"path":"max.png"})").Outcome.Kind, kOutcomeSuccess);
  SizedFile(dir_, "big.png", 26214401);
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"big.png"})")),
            "Error: image is too large for OCR (26214401 bytes, max 26214400)");

  // The expected text includes the system's wording and error number, so the form in which
  // LegacyIOError gives them is part of what is checked.
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"gone.png"})")),
            "Error: file not found: " + dir_.Join("gone.png") + " (No such file or directory (os error 2))");
  // The folder carries an image extension, so the file type alone can be the reason for the
  // refusal.
  dir_.Mkdir("folder.png");
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"folder.png"})")), "Error: not a file: " + dir_.Join("folder.png"));
  // A pipe is refused without blocking, and a link is not followed to what it names.
  ASSERT_EQ(::mkfifo(dir_.Join("pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"pipe.png"})")), "Error: not a file: " + dir_.Join("pipe.png"));
  // The link's target was accepted above as an image, so what is refused here is the link and not
  // the file behind it.
  ASSERT_EQ(::symlink(dir_.Join("max.png").c_str(), dir_.Join("link.png").c_str()), 0);
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"link.png"})")), "Error: not a file: " + dir_.Join("link.png"));

  // Emptiness is a success with a fixed sentence, and it is tested before the extension: the .txt
  // file below gets the same answer and not the hint to use read.
  dir_.WriteFile("empty.png", "");
  ToolResult empty = Call(dir_.Path(), R"({"path":"empty.png"})");
  EXPECT_EQ(empty.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(AsText(empty), "[File exists but is empty.]");
  dir_.WriteFile("empty.txt", "");
  EXPECT_EQ(AsText(Call(dir_.Path(), R"({"path":"empty.txt"})")), "[File exists but is empty.]");
}

// The worker reads the file that was opened and judged, whatever the path names by then, and
// nothing of the hand-over is left behind.
TEST_F(OcrToolTest, TheWorkerReadsTheFileJudged) {
  // Temporary files are sent to a fresh folder, so that anything a hand-over left behind would
  // show up in the check that it is empty.
  testutil::TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer hold the old value after setenv.
  const std::string saved = old_tmp == nullptr ? "" : old_tmp;
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  const std::string shot = dir_.WriteFile("shot.png", "SHOT");
  const std::string other = dir_.WriteFile("other.png", "OTHER");
  const std::string secret = dir_.WriteFile("key.png", "SECRET");
  auto judge = std::make_shared<OpenedJudge>();
  // Runs once the tool has the file open, but before the worker is asked. The rename puts OTHER
  // under the name shot.png, while the open descriptor still refers to the file holding SHOT. It
  // can succeed once, since other.png is gone afterwards; the second call is refused before it
  // gets that far.
  judge->Admit = [&](const base::Context&, const std::string& real, int,
                    const struct stat*) -> std::optional<ToolResult> {
    if (real == secret) return ErrorResult("refused");
    // Once judged, the path is made to name another file.
    EXPECT_EQ(::rename(other.c_str(), shot.c_str()), 0);
    return std::nullopt;
  };
  OcrTool tool(dir_.Path());
  auto call = [&](std::string_view input) {
    // The judge travels in the context, which is how Execute comes to consult it through
    // JudgeOpened.
    return tool.Execute(WithOpenedJudge(base::Background(), judge), ToolCall{.Name = "ocr", .Input = base::RawJSON(input)})
        .result;
  };
  ToolResult read = call(R"({"path":"shot.png"})");
  // A worker that opened the path again would answer OTHER. The path member still carries the
  // original name, because the path only labels the page.
  EXPECT_EQ(Member(read, "content"), "\"SHOT\"") << AsText(read);
  EXPECT_EQ(Member(read, "path"), "\"" + shot + "\"");
  // The judge's own result must come back unchanged, without a word added by the tool.
  EXPECT_EQ(AsText(call(R"({"path":"key.png"})")), "refused");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  // A null pointer means that the variable was not set at all, which differs from set but empty,
  // so the two cases are restored differently.
  if (old_tmp == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
}

// Covers what HandleOCR adds to the tool: method names, parameter errors, the working folder and
// the shape of the response. The first status must come before any request that loads the engine,
// as it expects loaded to be false.
TEST_F(OcrToolTest, Methods) {
  const std::string shot = dir_.WriteFile("shot.png", "png");
  dir_.WriteFile("empty.png", "");
  auto handle = [](std::string method, std::string params) {
    return Line(HandleOCR(base::Background(), {.ID = "7", .Method = std::move(method), .Params = base::RawJSON(params)}));
  };
  // Empty params are not even valid JSON, yet the method must answer, since they are taken as
  // having no members.
  EXPECT_THAT(handle("ocr.status", ""), HasSubstr(R"("loaded":false)"));
  EXPECT_EQ(handle("ocr.scan", "{}"), R"({"id":"7","error":{"code":-1,"message":"unknown OCR method: ocr.scan"}})");
  // The prefix with nothing after it must not pass as a default action.
  EXPECT_EQ(handle("ocr.", "{}"), R"({"id":"7","error":{"code":-1,"message":"unknown OCR method: ocr."}})");
  EXPECT_EQ(handle("ocr.recognize", "{}"), R"({"id":"7","error":{"code":-2,"message":"missing params.path"}})");
  EXPECT_EQ(handle("ocr.recognize", ""), R"({"id":"7","error":{"code":-2,"message":"missing params.path"}})");
  // The path is present but is a number, so the handler lets it through and the tool refuses it:
  // code -3 here, against -2 when the member is missing.
  EXPECT_EQ(handle("ocr.recognize", R"({"path":5})"),
            R"({"id":"7","error":{"code":-3,"message":"Missing required parameter: path"}})");
  // The tool itself counts an empty file as a success, but its sentence is not JSON, so the method
  // reports a decoding error. Only the start is compared, since the parser's own message follows.
  EXPECT_THAT(handle("ocr.recognize", base::Sprintf(R"({"path":"empty.png","cwd":"%s"})", dir_.Path())),
              StartsWith(R"({"id":"7","error":{"code":-3,"message":"failed to decode OCR response: )"));

  // cwd resolves the path and leaves the input; the action is the method's, whatever was given.
  const std::string ok = handle(
      "ocr.recognize", base::Sprintf(R"({"path":"shot.png","cwd":"%s","action":"status","table":true})", dir_.Path()));
  // Parsed rather than compared as text, to look at single members. A path in the result also
  // proves that the action "status" in the params was overruled, and the full path that cwd was
  // applied.
  auto parsed = base::ParseJSON(ok);
  ASSERT_TRUE(parsed) << ok;
  EXPECT_EQ(base::ToJSON(parsed->at("result").at("path")).value_or(""), "\"" + shot + "\"");
  EXPECT_EQ(base::ToJSON(parsed->at("result").at("table")).value_or(""), "true");

  // Params of null are accepted in the same way as an empty object.
  EXPECT_THAT(handle("ocr.install", "null"), HasSubstr(R"("loaded":true)"));
  EXPECT_THAT(handle("ocr.check", "{}"), HasSubstr(R"("status":"loaded")"));

  ::unsetenv("MOLVEK_OCR_WORKER_EXE");
  // With the variable unset and the folder lookup replaced, no worker can be found. The status
  // must still describe that state in its record, with the reason in its error member. The
  // fixture's TearDown takes the replacement out again.
  SetOCRBinDirForTest([] { return std::string(); });
  const std::string missing = handle("ocr.status", "{}");
  for (const char* key : {"installed", "ready", "modelsReady"}) {
    EXPECT_THAT(missing, HasSubstr(base::Sprintf(R"("%s":false)", key)));
  }
  EXPECT_THAT(missing, HasSubstr(R"("error":"failed to locate OCR worker binary: molvek-ocr-worker is not bundled)"));

  std::vector<ToolMethod> methods = OCRMethods();
  ASSERT_EQ(methods.size(), 4u);
  // Ties the table to the rule that ocr.status alone cannot be cancelled, so a method added or
  // changed has to be settled here too.
  for (const ToolMethod& m : methods) {
    EXPECT_FALSE(m.Streaming);
    EXPECT_EQ(m.Cancellable, m.Name != "ocr.status") << m.Name;
  }
}

// No worker is called, and the working folder given does not matter, because the spec is looked up
// by name in the catalogue.
TEST_F(OcrToolTest, SpecComesFromTheCatalogue) {
  ToolSpec spec = OcrTool("/").Spec();
  EXPECT_EQ(spec.Name, "ocr");
  EXPECT_TRUE(spec.Deferred);
  EXPECT_EQ(spec.SideEffect, kSideEffectUnknown);
}

// Lists are compared whole and in order, so a tool added, dropped or moved in either extension
// fails this test.
TEST_F(OcrToolTest, TheExtensionsOfferThisPackagesTools) {
  auto names = [](const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const ToolPtr& t : tools) out.push_back(t->Spec().Name);
    return out;
  };
  const ExecEnv env{.CWD = dir_.Path()};
  // The fixture has pointed the client at the scripted worker, which is why ocr is on offer here.
  // The headless set below differs by one tool: it leaves out office_convert.
  auto sandbox = DefaultSandboxToolsExtension({});
  EXPECT_EQ(names(sandbox(base::Background(), env, "")),
            (std::vector<std::string>{"run_process", "run_shell", "ocr", "office_convert"}));
  auto headless = DefaultSandboxToolsExtension({.ServerHeadless = true});
  EXPECT_EQ(names(headless(base::Background(), env, "")), (std::vector<std::string>{"run_process", "run_shell", "ocr"}));
  ::setenv("MOLVEK_OCR_WORKER_EXE", dir_.Path().c_str(), 1);  // no worker there
  // The variable now names a folder, so there is no worker to run and ocr must vanish from the
  // list instead of being offered and failing when called.
  EXPECT_EQ(names(headless(base::Background(), env, "")), (std::vector<std::string>{"run_process", "run_shell"}));

  auto builtin = DefaultBuiltinToolsExtension({});
  EXPECT_EQ(names(builtin(base::Background(), env, "")), (std::vector<std::string>{"grep", "preview_media"}));
}

// The real worker reads a rendered page, one that lies in the model's reach as well: it runs
// without the reach (the temporary folder in it too), and is handed the page open.
TEST(OcrEndToEndTest, TheWorkerReadsARenderedImage) {
  // This test does not use the fixture, so it has to reset the client and set the worker's path
  // itself, and undo both at the end.
  ResetOCRWorkerClientForTest();
  ::setenv("MOLVEK_OCR_WORKER_EXE", MOLVEK_OCR_WORKER_BINARY, 1);
  // Declared before the reach source and the restorer, so it is destroyed after them; the source's
  // lambda refers to it.
  testutil::TempDir dir;
  base::ModelReachSourceHandle reach = base::AddModelReachSource([&] { return std::vector<std::string>{dir.Path()}; });
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp == nullptr ? "" : old_tmp;
  ::setenv("TMPDIR", dir.Mkdir("tmp").c_str(), 1);
  // Done by a scope guard because a failed ASSERT returns from the test early, and later tests
  // would otherwise inherit a temporary folder that has been deleted.
  base::ScopeExit restore([&] {
    if (old_tmp == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved.c_str(), 1);
    }
  });
  const std::string png = dir.Join("page.png");
  base::SpawnOptions o;
  // Black text on a plain white page with a fixed font, so that the recognised text can be
  // compared exactly further down.
  o.argv = {MOLVEK_CONVERT_BINARY, "-size", "640x140", "xc:white", "-font",
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", "40", "-fill", "black",
            "-annotate", "+20+85", "Invoice 2041 paid", png};
  auto rendered = base::RunCommand(base::Background(), o, 1 << 16);
  // Two separate failures: the first means that the command could not be run at all, the second
  // that it ran and reported an error, whose output is then shown.
  ASSERT_TRUE(rendered) << "ImageMagick's convert is missing: run scripts/setup";
  ASSERT_TRUE(rendered->status.Success()) << rendered->err;

  // The status describes the engine as the worker does, before and after the worker answers.
  ToolResult before = Call(dir.Path(), R"({"action":"status"})");
  // The check has to lie between the two status calls. The first status describes the engine
  // before this test has had any answer from the worker, the second one after, and both must agree
  // with what the worker says of itself.
  ToolResult check = Call(dir.Path(), R"({"action":"check"})");
  ASSERT_EQ(check.Outcome.Kind, kOutcomeSuccess) << AsText(check);
  ToolResult after = Call(dir.Path(), R"({"action":"status"})");
  for (const char* key : {"engine", "runtime", "ocrRsVersion", "ocrVersion", "mnnVersion"}) {
    EXPECT_EQ(Member(before, key), Member(check, key)) << key;
    EXPECT_EQ(Member(after, key), Member(check, key)) << key;
  }

  ToolResult r = Call(dir.Path(), R"({"path":"page.png","include_boxes":true})");
  ASSERT_EQ(r.Outcome.Kind, kOutcomeSuccess) << AsText(r);
  EXPECT_EQ(Member(r, "text"), R"("Invoice 2041 paid")");
  // Looks for a single word, so the test does not depend on how the text is split into blocks or
  // on exact coordinates.
  EXPECT_THAT(Member(r, "blocks"), HasSubstr("Invoice"));
  EXPECT_EQ(Member(r, "truncated"), "false");

  ToolResult status = Call(dir.Path(), R"({"action":"status"})");
  EXPECT_EQ(Member(status, "loaded"), "true");
  EXPECT_EQ(Member(status, "modelType"), R"("mobile")");
  ResetOCRWorkerClientForTest();
  ::unsetenv("MOLVEK_OCR_WORKER_EXE");
}

// Through the tool, a 600 dpi A4 scan is read smaller rather than refused, and a multi-page TIFF's
// answer tells the model which pages it did not read.
TEST(OcrEndToEndTest, ScansAreReadAndUnreadPagesNamed) {
  ResetOCRWorkerClientForTest();
  ::setenv("MOLVEK_OCR_WORKER_EXE", MOLVEK_OCR_WORKER_BINARY, 1);
  testutil::TempDir dir;
  // ASSERT works only in a function returning void, hence no return value. A failure leaves the
  // lambda and not the test, so the cases that need the picture will fail after it.
  auto convert = [](std::vector<std::string> args) {
    base::SpawnOptions o;
    o.argv = {MOLVEK_CONVERT_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto done = base::RunCommand(base::Background(), o, 1 << 16);
    ASSERT_TRUE(done && done->status.Success()) << "ImageMagick's convert failed: run scripts/setup";
  };
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // About 34.8 million pixels, or some 104 MB at three bytes each. It is saved as a JPEG so that
  // the file can stay under the tool's limit of 26214400 bytes and the worker gets to deal with
  // the picture's dimensions.
  convert({"-size", "4960x7016", "xc:white", "-font", font, "-pointsize", "80", "-annotate", "+300+700",
           "Invoice 2041 paid", "-quality", "90", dir.Join("scan.jpg")});
  convert({"-size", "640x140", "xc:white", "-font", font, "-pointsize", "40", "-annotate", "+20+85", "Page one",
           dir.Join("one.png")});
  // The same picture twice makes a TIFF of two pages. The text alone cannot show which page was
  // read, so the test relies on the pagesNotRead note, which names page 2.
  convert({dir.Join("one.png"), dir.Join("one.png"), dir.Join("pages.tiff")});
  // An empty not_read means that the member must be absent: Member gives an empty text for a
  // missing key, whereas an empty JSON string would come back as two quotes.
  struct Case {
    std::string input, text, not_read;
  } cases[] = {
      {R"({"path":"scan.jpg"})", R"("Invoice 2041 paid")", ""},
      {R"({"path":"pages.tiff"})", R"("Page one")",
       R"("page 2 of 2 not read: only the first page of a multi-page image is read; save each page as an image of )"
       R"(its own to read it")"},
  };
  for (const Case& c : cases) {
    ToolResult r = Call(dir.Path(), c.input);
    ASSERT_EQ(r.Outcome.Kind, kOutcomeSuccess) << AsText(r);
    EXPECT_EQ(Member(r, "text"), c.text) << c.input;
    EXPECT_EQ(Member(r, "pagesNotRead"), c.not_read) << c.input;
  }
  ResetOCRWorkerClientForTest();
  ::unsetenv("MOLVEK_OCR_WORKER_EXE");
}

}  // namespace
}  // namespace molvek::tools
