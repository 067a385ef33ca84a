/*
 * Exercises PrepareInput on real files in a temporary directory and checks both its result and the
 * dispatcher calls it made. The fixture lays out a workspace, a skills root and an images
 * directory under one root. A test writes files there, sends a request through Prepare and reads
 * what the chat slot received through SlotFacts. The recorder keeps adding calls during a test, so
 * it is reset before a call list is compared again. The helper tests at the end cover runtime
 * facts, path containment and request decoding without the fixture.
 */
#include "internal/chat/prepare_input.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/input_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;
using fixtures::RecordingDispatcher;

class PrepareInputTest : public fixtures::FakeOCRWorkerFixture {
 protected:
  void SetUp() override {
    FakeOCRWorkerFixture::SetUp();
    // Resolved first, because the tests compare paths as plain strings and a temporary directory
    // reached through a symbolic link would have two spellings.
    root_ = base::RealPath(dir_.Path()).value();
    ws_ = base::Join(root_, "ws");
    skills_ = base::Join(root_, "skills");
    images_ = base::Join(root_, "images");
    ASSERT_TRUE(base::MkdirAll(ws_));
    ASSERT_TRUE(base::MkdirAll(skills_));
    // "picked" and the images directory are only named here, not created; Write makes "picked"
    // when a test puts a file in it. Other directories under the root, such as "stray", belong to
    // none of these lists.
    roots_ = {.Workspaces = {ws_, base::Join(root_, "picked")}, .SkillRoots = {skills_}, .ImagesDirs = {images_}};
  }
  // Creates the parent directories, so a test can name a nested path directly, and returns the
  // path for use in the request. A failed write is recorded but does not stop the test.
  std::string Write(const std::string& path, std::string_view content) {
    EXPECT_TRUE(base::MkdirAll(base::Dir(path)));
    EXPECT_TRUE(base::WriteFile(path, content));
    return path;
  }
  base::Result<PrepareInputResult> Prepare(const PrepareInputRequest& req) {
    return PrepareInput(base::Background(), rec_.Dispatch(), images_, req, roots_);
  }
  // The facts the chat slot was asked to render.
  json::value SlotFacts() {
    // A function that returns a value cannot use ASSERT, and EXPECT carries on after a failure.
    // The explicit return below keeps back() from being called on an empty vector.
    EXPECT_FALSE(rec_.Methods.empty());
    if (rec_.Methods.empty()) return nullptr;
    EXPECT_EQ(rec_.Methods.back(), "prompt.render-desktop-slot");
    // Reads the last call only, so after several Prepare calls the facts are those of the latest
    // one.
    const json::value params = J(rec_.Params.back());
    EXPECT_EQ(params.at("slot").as_string(), "chat");
    return params.at("facts");
  }

  testutil::TempDir dir_;
  std::string root_, ws_, skills_, images_;
  InputRoots roots_;
  RecordingDispatcher rec_;
};

TEST_F(PrepareInputTest, TextAloneRendersThePrompt) {
  auto r = Prepare({.SessionID = "s1", .UserVisibleRequest = "  Sum these numbers  "});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rec_.Methods, std::vector<std::string>{"prompt.render-desktop-slot"});
  // Compares the whole encoded text: the blanks around the request survive, empty lists are
  // present, and no wrapRequest key appears when the request did not set it.
  EXPECT_EQ(base::ToJSON(SlotFacts()).value(),
            R"({"userVisibleRequest":"  Sum these numbers  ","selectedSkills":[],"ocr":[],"files":[]})");
  EXPECT_NE(r->ModelPrompt.find("Sum these numbers"), std::string::npos) << r->ModelPrompt;
  // A result with nothing but the prompt set must encode the same, which shows that the other
  // encoded fields kept their defaults.
  EXPECT_EQ(base::ToJSON(*r).value(),
            base::ToJSON(PrepareInputResult{.ModelPrompt = r->ModelPrompt}).value());
  // The comparison above would also hold if both sides left empty lists out or wrote null, so the
  // literal text pins them as [].
  EXPECT_NE(base::ToJSON(*r).value().find(R"("files":[],"ocr":[],"preludeToolBlocks":[],"toolEvents":[],)"
                                          R"("telemetry":[],"copiedCount":0,"copiedBytes":0,"warnings":[]})"),
            std::string::npos);

  // Only a request that asks for wrapping says so; the slot's own default applies otherwise.
  auto wrapped = Prepare({.SessionID = "s1", .UserVisibleRequest = "hi", .WrapRequest = true});
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(SlotFacts().at("wrapRequest").as_bool());
  EXPECT_NE(wrapped->ModelPrompt.find("<user-visible-request>"), std::string::npos) << wrapped->ModelPrompt;
}

TEST_F(PrepareInputTest, ImagesAreRecognisedOnlyForModelsWithoutVision) {
  // The content is three bytes long, matching the declared size of 3 and the fileSizeBytes checked
  // in the telemetry below.
  const std::string img = Write(ws_ + "/shot.png", "png");
  // a.txt is described but never written to disk; the three requests below that carry it succeed
  // all the same.
  json::array files{json::object{{"name", "shot.png"}, {"path", img}, {"size", 3}, {"attachmentKind", "image"}},
                    json::object{{"name", "a.txt"}, {"path", ws_ + "/a.txt"}, {"size", 1}, {"attachmentKind", "text"}}};
  auto vision = Prepare({.SessionID = "s1", .UserVisibleRequest = "x", .VisionCapable = true, .Files = files});
  ASSERT_TRUE(vision);
  EXPECT_EQ(rec_.Methods, std::vector<std::string>{"prompt.render-desktop-slot"});
  // With vision the file entries come back unchanged, image included, and no OCR call is made.
  EXPECT_EQ(base::ToJSON(vision->Files).value(), base::ToJSON(files).value());

  rec_ = {};
  // No vision, but no image either: even the ocr.status query is left out.
  auto text_only = Prepare({.SessionID = "s1", .UserVisibleRequest = "x", .Files = json::array{files[1]}});
  ASSERT_TRUE(text_only);
  EXPECT_EQ(rec_.Methods, std::vector<std::string>{"prompt.render-desktop-slot"});
  EXPECT_TRUE(text_only->OCR.empty());

  rec_ = {};
  auto blind = Prepare({.SessionID = "s1", .UserVisibleRequest = "x", .Cwd = ws_, .Files = files});
  ASSERT_TRUE(blind) << blind.error().Message();
  // The order matters: recognition has to finish before the slot is rendered, because its text is
  // one of the facts the slot receives.
  EXPECT_EQ(rec_.Methods,
            (std::vector<std::string>{"ocr.status", "ocr.recognize", "prompt.render-desktop-slot"}));
  ASSERT_EQ(blind->OCR.size(), 1u);
  EXPECT_EQ(blind->OCR[0].Path, img);
  EXPECT_EQ(blind->ToolEvents.size(), 2u);
  EXPECT_EQ(blind->PreludeToolBlocks.size(), 1u);
  EXPECT_EQ(blind->Telemetry.back().Properties.at("fileSizeBytes").as_int64(), 3);
  const json::value facts = SlotFacts();
  // The slot must see the same text that the result reports to the caller.
  EXPECT_EQ(facts.at("ocr").at(0).at("text").as_string(), blind->OCR[0].Text);
  EXPECT_NE(blind->ModelPrompt.find("shot.png"), std::string::npos);
}

TEST_F(PrepareInputTest, PastedImagesAndImport) {
  const std::string own = Write(root_ + "/picked/own.txt", "own");
  json::array files{json::object{{"name", "own.txt"}, {"path", own}, {"size", 3}, {"attachmentKind", "text"}}};
  // The second image cannot be decoded, since "%" is not in the Base64 alphabet; the first one
  // can.
  PrepareImagesRequest bad{.ConversationID = "s1", .ImagesDir = "", .Images = {{"iVBORw0KGgo=", "image/png", ""}, {"%%%", "image/png", ""}}};
  auto r = Prepare({.SessionID = "s1", .UserVisibleRequest = "x", .VisionCapable = true, .Files = files, .Images = bad,
                    .Materialize = PrepareInputMaterialize{.Enabled = false, .Workspace = ws_}});
  ASSERT_TRUE(r) << r.error().Message();
  // A bad image does not fail the request. It leaves one warning, and the valid image sent beside
  // it is not attached either: own.txt is the only file left.
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_TRUE(r->Warnings[0].starts_with("image-attachment:resolve-ref-failed: Base64 decode error")) << r->Warnings[0];
  ASSERT_EQ(r->Files.size(), 1u);
  EXPECT_EQ(r->Files[0].at("path").as_string(), own);  // not imported: materialize is off
  EXPECT_EQ(r->CopiedCount, 0);

  PrepareImagesRequest good{.ConversationID = "s1", .ImagesDir = "", .Images = {{"iVBORw0KGgo=", "image/png", ""}}};
  auto imported = Prepare({.SessionID = "s1", .UserVisibleRequest = "x", .VisionCapable = true, .Files = files,
                           .Images = good, .Materialize = PrepareInputMaterialize{.Enabled = true, .Workspace = ws_}});
  ASSERT_TRUE(imported) << imported.error().Message();
  // Picked files come first and pasted images after them, which the index checks below rely on.
  ASSERT_EQ(imported->Files.size(), 2u);
  EXPECT_TRUE(std::string(imported->Files[0].at("path").as_string()).starts_with(ws_ + "/.molvek/tmp/chat-attachments/"));
  EXPECT_EQ(imported->Files[1].at("attachmentKind").as_string(), "image");
  EXPECT_EQ(imported->Files[1].at("source").as_string(), "picked-file");
  EXPECT_EQ(imported->CopiedCount, 2);  // the stored image is copied in too
  EXPECT_EQ(SlotFacts().at("files").as_array().size(), 2u);
}

TEST_F(PrepareInputTest, SelectedSkills) {
  const std::string skill = Write(skills_ + "/pdf/SKILL.md", "# PDF skill\nUse it.");
  const std::string stray = Write(root_ + "/stray/SKILL.md", "not a registered skill");
  // The link's path lies inside the skills root while its target lies outside, so a check on the
  // spelling alone would accept it.
  ASSERT_EQ(::symlink((root_ + "/stray").c_str(), (skills_ + "/linked").c_str()), 0);
  const std::string picked = Write(root_ + "/picked/doc.txt", "doc");

  // The skill path takes a detour through "..", while AvailablePaths holds the plain spelling. The
  // two must still match, and the facts must carry the plain path.
  auto ok = Prepare({.SessionID = "s1", .UserVisibleRequest = "go",
                     .SelectedSkills = {{.Name = "pdf", .FilePath = skills_ + "/pdf/../pdf/SKILL.md"}},
                     .AllowedRoots = {skills_}, .AvailablePaths = {skill}});
  ASSERT_TRUE(ok) << ok.error().Message();
  // The raw string is cut open to insert the temporary paths. Its \n is the two-character JSON
  // escape, not a line break.
  EXPECT_EQ(base::ToJSON(SlotFacts().at("selectedSkills")).value(),
            R"([{"name":"pdf","file":")" + skill + R"(","directory":")" + skills_ + R"(/pdf","content":"# PDF skill\nUse it."}])");
  EXPECT_NE(ok->ModelPrompt.find("Use it."), std::string::npos);

  // Each row passes the skill, allowed roots and available paths of one request and names the
  // exact refusal. The third row has a valid root, so it is the availability check that refuses
  // it.
  const struct {
    std::string name;
    SelectedSkillPathInput skill;
    std::vector<std::string> allowed, available;
    std::string want;
  } cases[] = {
      {"outside the allowed roots", {"pdf", skill}, {root_ + "/other"}, {skill},
       "Access denied: skill outside allowed roots (pdf)"},
      {"no allowed roots", {"pdf", skill}, {}, {skill}, "Access denied: skill outside allowed roots (pdf)"},
      {"not available", {"pdf", skill}, {skills_}, {skills_ + "/other.md"},
       "Access denied: skill is not available in the current scope (pdf)"},
      // The request may name any root; only the registry's count for reading.
      {"request's own root", {"stray", stray}, {root_ + "/stray"}, {stray},
       "Access denied: skill outside allowed roots (stray)"},
      {"link out of the registry", {"linked", skills_ + "/linked/SKILL.md"}, {skills_}, {skills_ + "/linked/SKILL.md"},
       "Access denied: skill outside allowed roots (linked)"},
  };
  for (const auto& c : cases) {
    rec_ = {};
    // A file to import goes along with each refused skill, so that the check after the loop can
    // tell whether copying ran before the refusal.
    auto r = Prepare({.SessionID = "s1", .UserVisibleRequest = "go",
                      .Files = json::array{json::object{{"name", "doc.txt"}, {"path", picked}, {"size", 3}}},
                      .Materialize = PrepareInputMaterialize{.Enabled = true, .Workspace = ws_},
                      .SelectedSkills = {c.skill}, .AllowedRoots = c.allowed, .AvailablePaths = c.available});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(EditResendStatus(r.error()), 403) << c.name;
    // The refusal comes before any dispatcher call, so no prompt is rendered for a skill that may
    // not be read.
    EXPECT_TRUE(rec_.Methods.empty()) << c.name;
  }
  // The copies made before the refusal stay.
  auto copies = base::ReadDir(ws_ + "/.molvek/tmp/chat-attachments");
  ASSERT_TRUE(copies);
  // The five refused requests share one session and one file, and the directory still lists a
  // single entry.
  EXPECT_EQ(copies->size(), 1u);

  // This path passes both access checks but does not exist. The failure therefore carries no
  // status, unlike the 403 of a refusal.
  auto missing = LoadSelectedSkillFacts({{"gone", skills_ + "/gone.md"}}, {skills_}, {skills_ + "/gone.md"}, {skills_});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(EditResendStatus(missing.error()).has_value());
  // An empty selection succeeds even with no roots at all, as there is nothing to check.
  EXPECT_TRUE(LoadSelectedSkillFacts({}, {}, {}, {})->empty());
}

TEST_F(PrepareInputTest, SlotAnswers) {
  // A null dispatcher is reported as an error instead of being called.
  EXPECT_EQ(PrepareInput(base::Background(), nullptr, images_, {}, roots_).error().Message(), "rpc dispatcher unavailable");
  // A row without a prompt expects a failure whose message starts with `error`. For "null" the
  // prompt is an empty string, which still counts as set, so that row expects success.
  const struct {
    std::string answer;
    std::optional<std::string> prompt;
    std::string error;
  } cases[] = {{"null", "", ""}, {R"("p")", "p", ""}, {"{}", std::nullopt, "decode chat slot: "}};
  for (const auto& c : cases) {
    // Captures the row by reference, so the override is good for this iteration only; the next
    // one, or the assignment after the loop, replaces it before Prepare runs again.
    rec_.Overrides["prompt.render-desktop-slot"] = [&](auto&&...) -> base::Result<base::RawJSON> {
      return base::RawJSON(c.answer);
    };
    auto r = Prepare({.SessionID = "s1", .UserVisibleRequest = "x"});
    if (c.prompt) {
      ASSERT_TRUE(r) << c.answer;
      EXPECT_EQ(r->ModelPrompt, *c.prompt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
  const base::Error boom("slot boom");
  rec_.Overrides["prompt.render-desktop-slot"] = [&](auto&&...) -> base::Result<base::RawJSON> {
    return base::Unexpected(boom);
  };
  auto r = Prepare({.SessionID = "s1", .UserVisibleRequest = "x"});
  ASSERT_FALSE(r);
  // An error from the slot must stay recognisable as the dispatcher's own, unlike the decode
  // failure above, which gets a prefix.
  EXPECT_TRUE(r.error().SameAs(boom));
}

TEST(PrepareInputHelpersTest, PythonRuntimeFacts) {
  // The scripts cover three path forms: "bin/run.py" is joined to the source root, "/abs/../x.py"
  // is absolute and becomes "/x.py" without it, and "a//./b/../y.py" shrinks to "a/y.py" before it
  // appears under /opt/tools.
  PrepareInputPythonRuntime rt{.ToolDir = "/t", .ToolBinDir = "/t/bin", .CacheDir = "/c",
                               .Owners = {{.OwnerLabel = "proj", .SourceRoot = "/opt/tools/", .HasProjectEnvironment = true,
                                           .Tools = {{"ruff", "ruff"}},
                                           .Scripts = {{"run", "bin/run.py"}, {"x", "/abs/../x.py"}, {"y", "a//./b/../y.py"}}},
                                          {.OwnerLabel = "empty", .SourceRoot = "", .HasProjectEnvironment = false,
                                           .Tools = {}, .Scripts = {}}}};
  // source_root keeps its trailing slash, and the script paths still get a single one. An owner
  // with no tools or scripts yields empty lists.
  EXPECT_EQ(base::ToJSON(pythonRuntimeSlotFacts(rt)).value(),
            R"({"tool_dir":"/t","tool_bin_dir":"/t/bin","cache_dir":"/c","owners":[)"
            R"({"label":"proj","source_root":"/opt/tools/","has_project_environment":true,)"
            R"("tools":[{"package":"ruff","executable":"ruff"}],"scripts":[{"name":"run","path":"/opt/tools/bin/run.py"},)"
            R"({"name":"x","path":"/x.py"},{"name":"y","path":"/opt/tools/a/y.py"}]},)"
            R"({"label":"empty","source_root":"","has_project_environment":false,"tools":[],"scripts":[]}]})");
}

TEST(PrepareInputHelpersTest, PathInsideDir) {
  // Containment goes by whole path components: "/ab" starts with the text "/a" but is a sibling,
  // and "/a/../b" really means "/b". A directory counts as inside itself, and a trailing slash or
  // "." makes no difference.
  const struct {
    std::string_view parent, target;
    bool want;
  } cases[] = {{"/a", "/a", true},          {"/a", "/a/b/c", true},  {"/a/", "/a/./b", true},
               {"/a", "/a/..cache", false}, {"/a", "/a/../b", false}, {"/a", "/ab", false},
               {"/a/b", "/a", false}};
  for (const auto& c : cases) EXPECT_EQ(isPathInsideDir(c.parent, c.target), c.want) << c.parent << " " << c.target;
}

TEST(PrepareInputHelpersTest, RequestDecodes) {
  // Mixes key styles on purpose of coverage: the request uses camelCase, while the runtime's
  // owners use owner_label.
  auto req = base::FromJSON<PrepareInputRequest>(
      R"({"sessionId":"s1","userVisibleRequest":"hi","wrapRequest":true,"cwd":"/c","visionCapable":false,)"
      R"("files":[{"name":"a","path":"/a","extra":{"k":1}}],"images":{"conversationId":"s1","images":[{"data":"QQ==","mediaType":"image/png"}]},)"
      R"("materialize":{"enabled":true,"workspace":"/w"},"selectedSkills":[{"name":"pdf","filePath":"/s/SKILL.md"}],)"
      R"("allowedRoots":["/s"],"availablePaths":["/s/SKILL.md"],"pythonRuntime":{"toolDir":"/t","owners":[{"owner_label":"o","scripts":[{"name":"n","path":"p"}]}]}})");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_TRUE(req->WrapRequest);
  // File entries stay raw JSON, so members the request type does not know, such as "extra",
  // survive decoding.
  EXPECT_EQ(req->Files[0].at("extra").at("k").as_int64(), 1);
  ASSERT_TRUE(req->Images);
  EXPECT_EQ(req->Images->Images[0].Data, "QQ==");
  EXPECT_EQ(req->Materialize->Workspace, "/w");
  EXPECT_EQ(req->SelectedSkills[0].FilePath, "/s/SKILL.md");
  EXPECT_EQ(req->PythonRuntime->Owners[0].Scripts[0].Path, "p");
}

}  // namespace
}  // namespace molvek::chat
