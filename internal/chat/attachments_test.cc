/*
 * Checks how chat attachments are brought into a workspace and how pasted images are stored and
 * named. The import tests share a fixture that builds a fresh workspace and a second registered
 * folder, then compare returned paths, byte counts and failure reasons with what is on disk. The
 * helper tests call the path, name and copy functions directly. The image tests run whole requests
 * through PrepareImageAttachments, once with data to store and once with references sent by a
 * client. Real links, a fifo and a device are used, because the rules under test depend on the
 * file system and not on the path text alone.
 */
#include "internal/chat/attachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/test_util.h"
#include "internal/session/artifacts.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;

// An attachment object as a client would send it. charCount stands for a key the import does not
// interpret, and attachmentKind is left out altogether when kind is empty, so the default case is
// tested as a missing key and not as an empty string.
json::object Att(std::string_view name, std::string_view path, std::string_view kind = "") {
  json::object a{{"name", name}, {"path", path}, {"source", "picked-file"}, {"charCount", 3}};
  if (!kind.empty()) a["attachmentKind"] = kind;
  return a;
}

// A folder that cannot be read gives an empty list, so "nothing was left behind" holds both for an
// empty copy folder and for one that was never made.
std::vector<base::DirEntry> Entries(const std::string& dir) { return base::ReadDir(dir).value_or(std::vector<base::DirEntry>{}); }

// The import's failure reason, from the cause's text.
std::string Reason(const base::Error& e) {
  // Code and status are checked here, so each test that asks for a reason also checks them. The
  // reason is the text before the first colon: "too_large: attachment exceeds size limit" gives
  // "too_large".
  EXPECT_EQ(e.Code(), "ATTACHMENT_IMPORT_FAILED");
  EXPECT_EQ(EditResendStatus(e), 400);
  if (e.Cause() == nullptr) return "<no cause>";
  const std::string& m = e.Cause()->Message();
  return m.substr(0, m.find(':'));
}

// Gives each import test a workspace and a neighbouring folder under one temporary directory. Both
// are registered, so files in outside_ may be copied in, while other folders under the same
// directory may not be used.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The import answers with real paths. Resolving the temporary directory first keeps the
    // comparisons valid where that directory is itself reached through a link.
    ws_ = base::Join(base::RealPath(dir_.Path()).value(), "ws");
    outside_ = base::Join(base::RealPath(dir_.Path()).value(), "outside");
    ASSERT_TRUE(base::MkdirAll(ws_));
    ASSERT_TRUE(base::MkdirAll(outside_));
    registered_ = {ws_, outside_};
    // The copy folder is named by the hash of the session id, so this must use the same "s1" that
    // Import passes.
    copy_dir_ = base::Join(ws_, ".molvek/tmp/chat-attachments", session::SHA256Hex("s1"));
  }
  // Uses EXPECT because ASSERT macros work only in functions that return void; the path is
  // returned so that a test can write and name a file in one step.
  std::string Write(const std::string& path, std::string_view content) {
    EXPECT_TRUE(base::MkdirAll(base::Dir(path)));
    EXPECT_TRUE(base::WriteFile(path, content));
    return path;
  }
  // No further source roots are passed, so the registered workspaces alone decide which files may
  // be copied.
  base::Result<MaterializedAttachments> Import(const json::array& files) {
    return materializeWorkspaceContainedAttachments(files, ws_, "s1", registered_);
  }

  testutil::TempDir dir_;
  std::string ws_, outside_, copy_dir_;
  std::vector<std::string> registered_;
};

// One request mixes the three outcomes: a file referenced in place, files copied, and a folder
// left where it is. The results must keep the order of the request, since the checks below go by
// index.
TEST_F(ImportTest, InsideReferencedOutsideCopiedFoldersInPlace) {
  const std::string inside = Write(ws_ + "/real/in.txt", "inside");
  // Here a parent folder is the link and in.txt itself is a regular file. Such a path is accepted
  // and reported with the link resolved.
  ASSERT_EQ(::symlink((ws_ + "/real").c_str(), (ws_ + "/link").c_str()), 0);
  const std::string report = Write(outside_ + "/report.pdf", "pdf bytes");
  const std::string nested = Write(outside_ + "/a.txt", "nested");
  const std::string folder = outside_ + "/folder";
  ASSERT_TRUE(base::MkdirAll(folder));
  // The same report is sent three times under different names. Two of the names climb upwards or
  // hold only dots, so they must shrink to "x" and to the fallback "attachment".
  json::array files{Att("in.txt", ws_ + "/link/in.txt", "text"), Att("report.pdf", report),
                    Att("docs/a.txt", nested, "text"), Att("../../x", report), Att("./..//.", report),
                    Att("folder", folder, "directory")};
  auto r = Import(files);
  ASSERT_TRUE(r) << r.error().Message() << " " << (r.error().Cause() ? r.error().Cause()->Message() : "");
  ASSERT_EQ(r->Files.size(), 6u);
  EXPECT_EQ(r->CopiedCount, 4);
  // The copies are the report three times at 9 bytes and a.txt at 6, which makes 33. The file
  // already inside the workspace and the folder add nothing.
  EXPECT_EQ(r->CopiedBytes, 9 + 6 + 9 + 9);

  auto path = [&](std::size_t i) { return std::string(r->Files[i].at("path").as_string()); };
  EXPECT_EQ(path(0), inside);  // the real path; nothing copied
  EXPECT_EQ(r->Files[0].at("size").as_int64(), 6);
  EXPECT_EQ(r->Files[0].at("charCount").as_int64(), 3);  // other keys travel along
  for (std::size_t i : {1u, 2u, 3u, 4u}) {
    EXPECT_TRUE(path(i).starts_with(copy_dir_ + "/")) << path(i);
  }
  const std::string rel1 = path(1).substr(copy_dir_.size() + 1);
  // A 36-character prefix, the two dashes and the 10 characters of "report.pdf" make 48. The
  // prefix keeps copies of equal names apart.
  EXPECT_EQ(rel1.size(), 36 + 2 + 10u);
  EXPECT_TRUE(rel1.ends_with("--report.pdf")) << rel1;
  EXPECT_TRUE(path(2).ends_with("--docs/a.txt")) << path(2);
  EXPECT_TRUE(path(3).ends_with("--x")) << path(3);
  EXPECT_TRUE(path(4).ends_with("--attachment")) << path(4);
  EXPECT_EQ(base::ReadFile(path(1), 100).value(), "pdf bytes");
  EXPECT_EQ(base::ReadFile(path(2), 100).value(), "nested");
  EXPECT_EQ(base::Stat(path(1))->Perm(), 0600u);
  EXPECT_EQ(path(5), folder);
  EXPECT_EQ(r->Files[5].at("size").as_int64(), 0);
  // The request's own objects are untouched.
  EXPECT_EQ(files[1].at("path").as_string(), report);
}

// The good file comes first so that a copy can already exist when the second entry fails.
TEST_F(ImportTest, FailureRemovesTheCopiesMadeSoFar) {
  const std::string first = Write(outside_ + "/first.txt", "one");
  const std::string target = Write(outside_ + "/target.txt", "two");
  // The link's target is a regular file in a registered folder, so being a link is the sole ground
  // for refusal.
  ASSERT_EQ(::symlink(target.c_str(), (outside_ + "/link.txt").c_str()), 0);
  auto r = Import(json::array{Att("first.txt", first, "text"), Att("link.txt", outside_ + "/link.txt", "text")});
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "not_regular_file");
  EXPECT_TRUE(Entries(copy_dir_).empty());
}

TEST_F(ImportTest, SizeLimitsPerKind) {
  // Exactly 8388608 bytes must pass and one byte more must fail, which fixes the limit as
  // inclusive.
  std::string text(static_cast<std::size_t>(kTextAttachmentLimit), 'x');
  const std::string at_limit = Write(outside_ + "/limit.txt", text);
  const std::string over = Write(outside_ + "/over.txt", text + "y");
  auto ok = Import(json::array{Att("limit.txt", at_limit, "text")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CopiedBytes, kTextAttachmentLimit);
  // The same file is fine as a file of another kind, whose limit is larger.
  EXPECT_TRUE(Import(json::array{Att("over.bin", over)}));
  auto big = Import(json::array{Att("ok.txt", at_limit, "text"), Att("over.txt", over, "text")});
  ASSERT_FALSE(big);
  EXPECT_EQ(Reason(big.error()), "too_large");
  EXPECT_EQ(big.error().Cause()->Message(), "too_large: attachment exceeds size limit");
  // 10485761 bytes is one over the image limit but well under the 20971520 for other kinds, so the
  // failure shows that the kind picks the limit.
  const std::string image = Write(outside_ + "/big.png", std::string(static_cast<std::size_t>(kImageAttachmentLimit) + 1, 'p'));
  auto img = Import(json::array{Att("big.png", image, "image")});
  ASSERT_FALSE(img);
  EXPECT_EQ(Reason(img.error()), "too_large");
}

// Each case is imported alone. The expected reasons also fix the order of the checks: /dev/zero
// and the link to an unregistered file are reported by their type, not as source_not_allowed.
TEST_F(ImportTest, RefusedPathsAndKinds) {
  const std::string file = Write(outside_ + "/f.txt", "f");
  const std::string elsewhere = Write(base::Join(dir_.Path(), "elsewhere/secret.txt"), "secret");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (outside_ + "/to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (outside_ + "/dirlink").c_str()), 0);
  const struct {
    std::string name;
    json::object att;
    std::string reason;
  } cases[] = {
      {"missing", Att("x", outside_ + "/missing"), "not_regular_file"},
      {"folder as file", Att("x", outside_), "not_regular_file"},
      {"symlink to a file", Att("x", outside_ + "/to-secret"), "not_regular_file"},
      {"file as folder", Att("x", file, "directory"), "not_directory"},
      {"symlink as folder", Att("x", outside_ + "/dirlink", "directory"), "not_directory"},
      // ".." that leaves every registered workspace after cleaning
      {"dot-dot escape", Att("x", outside_ + "/../elsewhere/secret.txt"), "source_not_allowed"},
      {"unregistered source", Att("x", elsewhere), "source_not_allowed"},
      {"fifo", Att("x", outside_ + "/fifo"), "not_regular_file"},  // must not block
      {"device", Att("x", "/dev/zero"), "not_regular_file"},
      {"unregistered folder", Att("x", base::Dir(elsewhere), "directory"), "source_not_allowed"},
  };
  // The fifo must exist before the loop runs. Without it the path would be missing, which gives
  // the same reason, and the case would prove nothing.
  ASSERT_EQ(::mkfifo((outside_ + "/fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto r = Import(json::array{c.att});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Reason(r.error()), c.reason) << c.name;
  }
  EXPECT_TRUE(Entries(copy_dir_).empty());

  // A blank path, a missing folder below a registered one and an existing folder that is not
  // registered all count as having no workspace.
  for (const std::string& ws : {std::string("  "), outside_ + "/nope", base::Join(dir_.Path(), "elsewhere")}) {
    auto r = materializeWorkspaceContainedAttachments(json::array{Att("f", file)}, ws, "s1", registered_);
    ASSERT_FALSE(r) << ws;
    EXPECT_EQ(Reason(r.error()), "workspace_required") << ws;
  }
  // With no files at all the blank workspace still fails, so an empty list is no shortcut past the
  // workspace check.
  EXPECT_EQ(materializeWorkspaceContainedAttachments({}, " ", "s", registered_).error().Cause()->Message(),
            "workspace_required: empty workspace");
}

// By its text the copy folder lies inside the workspace, but .molvek/tmp leads out of it. The real
// location has to be checked before any folder is created.
TEST_F(ImportTest, CopyFolderThroughASymlinkOutOfTheWorkspaceIsRefused) {
  const std::string file = Write(outside_ + "/f.txt", "f");
  const std::string escape = base::Join(dir_.Path(), "escape");
  ASSERT_TRUE(base::MkdirAll(escape));
  ASSERT_TRUE(base::MkdirAll(ws_ + "/.molvek"));
  ASSERT_EQ(::symlink(escape.c_str(), (ws_ + "/.molvek/tmp").c_str()), 0);
  auto r = Import(json::array{Att("f.txt", file)});
  ASSERT_FALSE(r);
  EXPECT_EQ(Reason(r.error()), "target_escape");
  EXPECT_TRUE(Entries(escape).empty());  // not even the folders were made there
}

// Both slash and backslash split a name. Empty, "." and ".." elements drop out, outer blanks are
// trimmed, and reserved or control characters each become one underscore, so the five after "c"
// give five.
TEST(AttachmentHelpersTest, SafeSegments) {
  const struct {
    std::string_view name;
    std::vector<std::string> want;
  } cases[] = {
      {"report.pdf", {"report.pdf"}},
      {"docs/a.txt", {"docs", "a.txt"}},
      {"..\\..\\win\\x", {"win", "x"}},
      {"", {"attachment"}},
      {"/./../", {"attachment"}},
      {" a<b>:c\"|?*\x01 / ", {"a_b__c_____"}},
      {"..cache", {"..cache"}},
  };
  for (const auto& c : cases) EXPECT_EQ(safeAttachmentSegments(c.name), c.want) << c.name;
}

// Comparison goes by path element: "/wx" shares the letters of "/w" but is a sibling, and
// "..cache" is an ordinary name.
TEST(AttachmentHelpersTest, PathInside) {
  EXPECT_TRUE(pathInside("/w", "/w"));
  EXPECT_TRUE(pathInside("/w", "/w/..cache"));
  EXPECT_TRUE(pathInside("/w/", "/w/a/../b"));
  EXPECT_FALSE(pathInside("/w", "/w/../x"));
  EXPECT_FALSE(pathInside("/w", "/wx"));
}

TEST(AttachmentHelpersTest, CopyFileExclusiveRefusesAnExistingTarget) {
  testutil::TempDir dir;
  const std::string src = dir.WriteFile("src", "data");
  const std::string dst = dir.WriteFile("dst", "kept");
  auto in = base::File::OpenRead(src);
  ASSERT_TRUE(in);
  // The refused copy must not consume the source: the next call uses the same open file and still
  // has to deliver all of "data".
  EXPECT_FALSE(copyFileExclusive(*in, dst));
  EXPECT_EQ(dir.ReadFile("dst"), "kept");
  EXPECT_TRUE(copyFileExclusive(*in, dir.Join("new")));
  EXPECT_EQ(dir.ReadFile("new"), "data");
}

// The index counts from 0 and the made-up names from 1, so index 2 gives "image-3". The ending is
// the media subtype without parameters, or png when there is no subtype. A name in the reference
// wins over both.
TEST(ImageAttachmentsTest, FileNames) {
  EXPECT_EQ(imageFileNameFromRef("molvek-image://s1/abc.png", "image/png", 0), "abc.png");
  EXPECT_EQ(imageFileNameFromRef("molvek-image://s1/a%20b.png", "", 0), "a b.png");
  EXPECT_EQ(imageFileNameFromRef("/tmp/shot.jpg/", "", 0), "shot.jpg");
  EXPECT_EQ(imageFileNameFromRef("", "image/webp", 0), "image-1.webp");
  EXPECT_EQ(imageFileNameFromRef("", "image", 2), "image-3.png");
  EXPECT_EQ(imageFileNameFromRef("", "image/svg+xml; charset=x", 0), "image-1.svg+xml");
  EXPECT_EQ(imageFileNameFromRef("", "image/ ", 0), "image-1.png");
  EXPECT_EQ(imageFileNameFromRef("molvek-image://s1/", "image/gif", 1), "image-2.gif");
}

TEST(ImageAttachmentsTest, PastedImagesAreStored) {
  testutil::TempDir dir;
  const std::string images = dir.Join("images");
  // The second image has no data, only a reference with blanks around it. It must come back
  // trimmed, with Size 0 as no such file was written.
  PrepareImagesRequest req{.ConversationID = "s1", .ImagesDir = "", .Images = {
      {.Data = "iVBORw0KGgo=", .MediaType = "image/png", .Ref = ""},
      {.Data = "", .MediaType = "image/jpeg", .Ref = " molvek-image://s1/old.jpg "}}};
  auto r = PrepareImageAttachments(images, req, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const PreparedImageFileRef& a = (*r)[0];
  EXPECT_TRUE(a.Ref.starts_with("molvek-image://s1/")) << a.Ref;
  EXPECT_EQ(a.Path, images + "/s1/" + a.Name);
  EXPECT_EQ(a.Size, 9);
  EXPECT_EQ(base::ReadFile(a.Path, 100).value().size(), 8u);
  EXPECT_EQ((*r)[1].Ref, "molvek-image://s1/old.jpg");
  EXPECT_EQ((*r)[1].Name, "old.jpg");
  EXPECT_EQ((*r)[1].Size, 0);
  EXPECT_EQ((*r)[1].Path, images + "/s1/old.jpg");
  EXPECT_EQ(base::ToJSON(a).value(), R"({"name":")" + a.Name + R"(","path":")" + a.Path + R"(","ref":")" + a.Ref +
                                         R"(","size":9,"source":"picked-file","attachmentKind":"image"})");

  // Bad data fails the whole call; a folder no one registered is never written.
  EXPECT_FALSE(PrepareImageAttachments(images, {.ConversationID = "s1", .ImagesDir = "", .Images = {{"!!", "image/png", ""}}}, {}));
  const std::string other = dir.Join("other");
  auto refused = PrepareImageAttachments(images, {.ConversationID = "s1", .ImagesDir = other, .Images = {{"iVBORw0KGgo=", "image/png", ""}}}, {images});
  ASSERT_FALSE(refused);
  // An error from Exists counts as "exists" here, so a failed lookup cannot pass for an untouched
  // folder.
  EXPECT_FALSE(base::Exists(other).value_or(true));
  // The request adds a trailing slash that the known folder lacks; cleaning makes them equal, and
  // this time the folder is accepted.
  EXPECT_TRUE(PrepareImageAttachments(images, {.ConversationID = "s1", .ImagesDir = other + "/", .Images = {{"iVBORw0KGgo=", "image/png", ""}}}, {other}));
}

// A client's image reference names an image of its own conversation and nothing else.
TEST(ImageAttachmentsTest, ClientRefsStayInTheSessionImageFolder) {
  testutil::TempDir dir;
  const std::string data = dir.Path();
  const std::string images = dir.Join("images");
  // The token lies beside the images folder, so a reference that climbs out or follows a link
  // would reach an existing file. Its refusal is then due to the check and not to a missing file.
  dir.WriteFile("http-token", "secret");
  dir.WriteFile("images/s1/ok.png", "png");
  dir.WriteFile("images/s2/other.png", "png");
  ASSERT_EQ(::symlink((data + "/http-token").c_str(), (images + "/s1/link.png").c_str()), 0);
  dir.Mkdir("images/s3");
  ASSERT_EQ(::symlink(dir.Join("images/s2").c_str(), dir.Join("images/s3/sub").c_str()), 0);
  const struct {
    std::string conversation, ref;
    bool ok;
  } cases[] = {
      {"s1", "molvek-image://s1/ok.png", true},
      {"s1", "molvek-image://../http-token", false},
      {"s1", "molvek-image://s1/../../http-token", false},
      {"s1", "molvek-image://s1/..", false},
      {"s1", "molvek-image://s2/other.png", false},  // another conversation's image
      {"s1", "molvek-image://s1/link.png", false},   // a link out of the folder
      {"s1", data + "/http-token", false},           // a plain path
      {"s1", "https://example.com/x.png", false},
      {"s1", "molvek-image://s1%2F..%2Fhttp-token/x", false},
      {"s3", "molvek-image://s3/sub", false},      // a link to another conversation's folder
      {"", "molvek-image:///ok.png", false},
  };
  // Data stays empty in each case, so the outcome rests on the reference and the conversation id.
  for (const auto& c : cases) {
    auto r = PrepareImageAttachments(images, {.ConversationID = c.conversation, .ImagesDir = "",
                                              .Images = {{.Data = "", .MediaType = "image/png", .Ref = c.ref}}}, {});
    EXPECT_EQ(r.has_value(), c.ok) << c.ref;
    // EXPECT does not stop the test, so the error is read only if the call really failed.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Message(), "image ref is outside the session's image folder: " + c.ref);
    }
  }
}

}  // namespace
}  // namespace molvek::chat
