/*
 * Runs PreviewMediaTool on real files in temporary directories and compares text, details and
 * attached pictures. Preview is the shared way in for the plain cases; the link-swapping test
 * calls Execute itself because it needs a context with a judge. Pictures are recognised by the
 * base64 of short known contents, so a changed encoding or a wrong file shows up as a different
 * string.
 */
#include "internal/tools/media/preview_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/file_tools.h"

namespace molvek::tools {
namespace {

// Refusals and missing files are expected inside the result, not as an error of Execute, so
// r.error must be empty in every test that comes through here.
ToolResult Preview(const std::string& cwd, bool image, std::string_view input) {
  PreviewMediaTool tool(cwd, image);
  ExecuteResult r = tool.Execute(base::Background(), ToolCall{.Name = "preview_media", .Input = base::RawJSON(input)});
  EXPECT_FALSE(r.error.has_value());
  return r.result;
}

// %q supplies the quotes around the path.
std::string PathInput(std::string_view path) { return base::Sprintf(R"({"path":%q})", path); }

// truncate grows the file without writing data, so the 20 MiB test files cost little, and their
// bytes read as zeros.
std::string SizedFile(const testutil::TempDir& dir, std::string_view name, off_t n) {
  const std::string p = dir.WriteFile(name, "");
  EXPECT_EQ(::truncate(p.c_str(), n), 0);
  return p;
}

// Covers every row of the media table, with two extensions in upper case to show that case is
// ignored, each run with and without picture input. Only jpeg, png, gif and webp may gain a second
// content block.
TEST(PreviewMediaTest, EveryMediaKind) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string category;
    std::string mime;
    bool picture;  // with image input declared
  } cases[] = {
      {"Photo.JPG", "image", "image/jpeg", true}, {"a.jpeg", "image", "image/jpeg", true},
      {"b.png", "image", "image/png", true},      {"c.gif", "image", "image/gif", true},
      {"d.webp", "image", "image/webp", true},    {"e.bmp", "image", "image/bmp", false},
      {"f.svg", "image", "image/svg+xml", false}, {"g.mp3", "audio", "audio/mpeg", false},
      {"h.wav", "audio", "audio/wav", false},     {"i.ogg", "audio", "audio/ogg", false},
      {"j.m4a", "audio", "audio/mp4", false},     {"k.flac", "audio", "audio/flac", false},
      {"l.aac", "audio", "audio/aac", false},     {"m.mp4", "video", "video/mp4", false},
      {"n.webm", "video", "video/webm", false},   {"clip.MOV", "video", "video/quicktime", false},
      {"o.avi", "video", "video/x-msvideo", false}, {"p.mkv", "video", "video/x-matroska", false},
  };
  for (const Case& c : cases) {
    // Three bytes of text serve for all types because the tool goes by extension; they also give
    // the size 3 and the unpadded base64 YWJj.
    const std::string p = dir.WriteFile(c.name, "abc");
    for (bool image : {false, true}) {
      ToolResult r = Preview(dir.Path(), image, PathInput(c.name));
      ASSERT_EQ(r.Outcome.Kind, kOutcomeSuccess) << c.name << ": " << AsText(r);
      // The text lists its keys in alphabetical order, the details below in the member order of
      // PreviewPayload.
      EXPECT_EQ(r.Content[0].Text,
                base::Sprintf(R"({"fileName":"%s","mediaType":"%s","mimeType":"%s","path":"%s","size":3})", c.name,
                              c.category, c.mime, p));
      EXPECT_EQ(r.Details.str(),
                base::Sprintf(R"({"mediaType":"%s","fileName":"%s","mimeType":"%s","path":"%s","size":3})",
                              c.category, c.name, c.mime, p));
      const bool want_picture = image && c.picture;
      // ASSERT rather than EXPECT: the block at index 1 is read next and must exist.
      ASSERT_EQ(r.Content.size(), want_picture ? 2u : 1u) << c.name;
      if (want_picture) {
        EXPECT_EQ(r.Content[1].Type, "image");
        EXPECT_EQ(r.Content[1].Data, "YWJj");
        EXPECT_EQ(r.Content[1].MediaType, c.mime);
      }
    }
  }
}

TEST(PreviewMediaTest, PicturesUpToTwentyMebibytes) {
  testutil::TempDir dir;
  SizedFile(dir, "max.png", kMaxInlineImageBytes);
  ToolResult at = Preview(dir.Path(), true, R"({"path":"max.png"})");
  ASSERT_EQ(at.Content.size(), 2u);
  // (20971520 + 2) / 3 is 6990507 groups, so 27962028 characters, with no terminating NUL counted.
  EXPECT_EQ(at.Content[1].Data.size(), 4 * ((static_cast<std::size_t>(kMaxInlineImageBytes) + 2) / 3));
  EXPECT_TRUE(at.Content[1].Data.starts_with("AAAA"));

  // One byte past the limit: the preview still succeeds, with the metadata alone.
  SizedFile(dir, "over.png", kMaxInlineImageBytes + 1);
  ToolResult over = Preview(dir.Path(), true, R"({"path":"over.png"})");
  EXPECT_EQ(over.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(over.Content.size(), 1u);
  // InlineImage reads from the current position to the end, so each check takes a freshly opened
  // file.
  auto opened = [&](std::string_view name) { return *base::File::Open(dir.Join(name), O_RDONLY); };
  base::File f = opened("over.png");
  EXPECT_EQ(InlineImage(f, kMaxInlineImageBytes + 1, "image/png"), std::nullopt);
  // A file that grew past the limit since it was measured.
  f = opened("over.png");
  EXPECT_EQ(InlineImage(f, 3, "image/png"), std::nullopt);
  f = opened("max.png");
  EXPECT_EQ(InlineImage(f, 3, "image/bmp"), std::nullopt);
}

// What is shown is the file the judge looked at: a link swapped between a plain picture and a
// refused one while the tool runs never shows the refused bytes.
TEST(PreviewMediaTest, ShowsOnlyTheFileJudged) {
  testutil::TempDir dir;
  const std::string plain = dir.WriteFile("plain.png", "PLAIN");
  const std::string secret = dir.WriteFile("secret/key.png", "SECRET");
  auto judge = std::make_shared<OpenedJudge>();
  // The judge is given the real path, so the refusal follows the target of the link and not the
  // name swap.png.
  judge->Admit = [&](const base::Context&, const std::string& real, int,
                    const struct stat*) -> std::optional<ToolResult> {
    if (real.starts_with(dir.Join("secret"))) return ErrorResult("refused");
    return std::nullopt;
  };
  const base::Context ctx = WithOpenedJudge(base::Background(), judge);
  std::filesystem::create_symlink(plain, dir.Join("swap.png"));
  // The new link is made under another name and renamed over swap.png, which replaces it
  // atomically, so the name is never missing for the tool. remove clears a leftover swap.tmp,
  // which would make create_symlink fail; errors go to ec so that they do not throw inside the
  // thread.
  std::jthread swapper([&](const std::stop_token& stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      std::error_code ec;
      std::filesystem::remove(dir.Join("swap.tmp"), ec);
      std::filesystem::create_symlink(i % 2 == 0 ? secret : plain, dir.Join("swap.tmp"), ec);
      std::filesystem::rename(dir.Join("swap.tmp"), dir.Join("swap.png"), ec);
    }
  });
  PreviewMediaTool tool(dir.Path(), true);
  int shown = 0;
  for (int i = 0; i < 300; ++i) {
    ExecuteResult r = tool.Execute(ctx, ToolCall{.Name = "preview_media", .Input = base::RawJSON(R"({"path":"swap.png"})")});
    for (const ToolContent& c : r.result.Content) {
      EXPECT_NE(c.Data, "U0VDUkVU") << i;  // SECRET
      if (c.Data == "UExBSU4=") ++shown;    // PLAIN
    }
  }
  swapper.request_stop();
  swapper.join();
  // Without a plain picture shown at least once the loop would prove nothing, since refusing every
  // call also passes the check above.
  EXPECT_GT(shown, 0);
}

TEST(PreviewMediaTest, PathsAndFailures) {
  testutil::TempDir dir;
  const std::string a = dir.WriteFile("a.png", "x");
  EXPECT_THAT(AsText(Preview(dir.Path(), false, R"({"path":"a.png"})")), ::testing::HasSubstr("\"path\":\"" + a + "\""));
  // A trailing slash on the working directory is not doubled in the reported path.
  EXPECT_THAT(AsText(Preview(dir.Path() + "/", false, R"({"path":"a.png"})")),
              ::testing::HasSubstr("\"path\":\"" + a + "\""));
  // An absolute path ignores the working directory, even one that does not exist.
  EXPECT_THAT(AsText(Preview("/nowhere", false, PathInput(a))), ::testing::HasSubstr("\"path\":\"" + a + "\""));

  // The empty path names the working directory itself, and a leading space is kept as part of the
  // name, so " a.png" is not found although a.png exists.
  struct Case {
    std::string cwd;
    std::string input;
    std::string kind;
    std::string text;
  } cases[] = {
      {dir.Path(), R"({"path":""})", "tool_failure", "Error: not a file: " + dir.Path()},
      {dir.Path(), R"({"path":5})", "tool_failure", "Error: path is required"},
      {dir.Path(), R"([1])", "tool_failure", "Error: path is required"},
      {dir.Path(), R"({})", "tool_failure", "Error: path is required"},
      {dir.Path(), R"({"path":"gone.png"})", "tool_failure",
       "Error: file not found: " + dir.Join("gone.png") + " (No such file or directory (os error 2))"},
      {dir.Path(), R"({"path":" a.png"})", "tool_failure",
       "Error: file not found: " + dir.Path() + "/ a.png (No such file or directory (os error 2))"},
  };
  for (const Case& c : cases) {
    ToolResult r = Preview(c.cwd, false, c.input);
    EXPECT_EQ(r.Outcome.Kind, c.kind) << c.input;
    EXPECT_EQ(AsText(r), c.text) << c.input;
  }

  dir.WriteFile("empty.mp4", "");
  ToolResult empty = Preview(dir.Path(), true, R"({"path":"empty.mp4"})");
  EXPECT_EQ(empty.Outcome.Kind, kOutcomeSuccess);
  EXPECT_EQ(AsText(empty), "[File exists but is empty.]");
}

// Takes each branch of UnsupportedPreviewError, with two names for text, one of them in upper
// case, and two without an extension: ".png" counts as a bare name, not as a png file.
TEST(PreviewMediaTest, GuidanceForOtherFiles) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string text;  // %s is the path
  } cases[] = {
      {"notes.md", "preview_media only previews images, audio, and video. %s looks like text. Use read instead."},
      {"data.JSON", "preview_media only previews images, audio, and video. %s looks like text. Use read instead."},
      {"report.pdf",
       "preview_media cannot preview Office/PDF files. %s is not inline media. Convert it or use a script; use read "
       "only if you have a text export."},
      {"archive.zip",
       "preview_media does not support .zip (%s). Use read for text, ocr for text in images, or convert Office/PDF "
       "files."},
      {"README",
       "preview_media only previews images, audio, and video. %s has no media extension. Use read for text, ocr for "
       "text in images, or convert Office/PDF files."},
      {".png",
       "preview_media only previews images, audio, and video. %s has no media extension. Use read for text, ocr for "
       "text in images, or convert Office/PDF files."},
  };
  for (const Case& c : cases) {
    const std::string p = dir.WriteFile(c.name, "x");
    ToolResult r = Preview(dir.Path(), true, PathInput(p));
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << c.name;
    EXPECT_EQ(AsText(r), base::Sprintf(c.text, p)) << c.name;
  }
}

// Leading dots are stripped in a loop, so "..." ends up empty and falls to other. png is other as
// well, because the function knows only office and text extensions.
TEST(PreviewMediaTest, FileKinds) {
  struct Case {
    std::string ext;
    std::string kind;
  } cases[] = {{"pdf", "office"}, {".DOCX", "office"}, {"..odp", "office"}, {"md", "text"}, {"Rs", "text"},
               {"go", "text"},    {"png", "other"},    {"", "other"},       {"...", "other"}, {"zip", "other"}};
  for (const Case& c : cases) EXPECT_EQ(FileKindFromExtension(c.ext), c.kind) << c.ext;
}

TEST(PreviewMediaTest, SpecComesFromTheManifest) {
  ToolSpec spec = PreviewMediaTool("/", false).Spec();
  EXPECT_EQ(spec.Name, "preview_media");
  EXPECT_FALSE(spec.Deferred);
  EXPECT_EQ(spec.SideEffect, kSideEffectReadOnly);
}

}  // namespace
}  // namespace molvek::tools
