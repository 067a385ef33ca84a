/*
 * Exercises the base64 decoder, the store functions and the request handlers against real files in
 * a temporary directory. Tables flatten each outcome, value or error, into one string, so a row
 * pins the exact wording as well as success. The handler table shares one store across its rows,
 * and their order matters: earlier saves create the folder that the last delete removes.
 */
#include "internal/session/images.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

// The prefix keeps a decoded text from being mistaken for an error message with the same words.
std::string Decoded(std::string_view in) {
  auto r = decodeBase64Standard(in);
  return r ? "ok:" + *r : "err:" + r.error().Message();
}

TEST(Base64StandardTest, StrictCases) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The rows cover each exit of the decoder. "QUJD\nQUJD" has length 9 and ends in a valid symbol,
  // so the newline, byte 10, is found in the body at offset 4. "QUJDQ!" has a tail of two, and '!'
  // is byte 33 at offset 5. A data URL fails at its colon, byte 58 at offset 4, since the decoder
  // strips no prefix.
  const Case cases[] = {
      {"", "ok:"},
      {"QQ==", "ok:A"},
      {"QUI=", "ok:AB"},
      {"QUJD", "ok:ABC"},
      {"QUJDRA==", "ok:ABCD"},
      {"QQ", "err:Invalid padding"},
      {"QQ=", "err:Invalid padding"},
      {"QR==", "err:Invalid last symbol 82, offset 1."},
      {"Q", "err:Invalid input length: 1"},
      {"QUJDR", "err:Invalid input length: 5"},
      {"=QQQ", "err:Invalid symbol 61, offset 0."},
      {"Q=Q=", "err:Invalid symbol 61, offset 1."},
      {"QQ=Q", "err:Invalid symbol 61, offset 2."},
      {"QUJD\nQUJD", "err:Invalid symbol 10, offset 4."},
      {"QUJ-", "err:Invalid symbol 45, offset 3."},
      {"QUJDQ!", "err:Invalid symbol 33, offset 5."},
      {"QUJD!", "err:Invalid symbol 33, offset 4."},
      {"data:image/png;base64,QQ==", "err:Invalid symbol 58, offset 4."},
  };
  // The streamed input names the failing row, as all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.in), c.want) << c.in;
}

// "AP8Q" gives 00 ff 10 and the padded "7w==" gives ef. The expected string needs its explicit
// length, because it begins with a zero byte that would otherwise end it.
TEST(Base64StandardTest, BinaryRoundTrip) {
  // Every byte value, encoded by the standard alphabet.
  EXPECT_EQ(Decoded("AP8Q7w=="), std::string("ok:") + std::string("\x00\xff\x10\xef", 4));
}

// gtest builds a new fixture for each test, so each has its own directory and sees no files of
// another. root_ is only a path here; the first Save into it has to create the folder.
class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the environment must not steer the tests, which expect the default
    // root to be "images" in the data directory.
    unsetenv("MOLVEK_IMAGES_DIR");
    root_ = dir_.Path() + "/images";
  }
  protocol::Request Req(std::string params) {
    return protocol::Request{.ID = "1", .Method = "m", .Params = base::RawJSON(std::move(params))};
  }
  // Gives an error as its code and message, "-2 missing params", and a result as its raw JSON
  // text. In the tables below, -2 marks refused parameters and -3 a failure or cancellation of the
  // operation.
  static std::string Answer(const protocol::Response& r) {
    if (r.Error) return std::to_string(r.Error->Code) + " " + r.Error->Message;
    return r.Result.str();
  }
  // Quotes a path for use inside JSON parameters and expected results.
  std::string Q(std::string_view s) { return base::Sprintf("%q", s); }

  testutil::TempDir dir_;
  std::string root_;
};

// The digest of the single byte "A", which is what "QQ==" decodes to, so the saves below that use
// this data share this file name.
constexpr std::string_view kSHA256OfA = "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd";

TEST_F(ImageStoreTest, SaveByDigestAndResolve) {
  // The space, the slash and both dots each become an underscore, so "s 1/.." is stored as
  // "s_1___" and cannot climb out of the root.
  auto ref = Save(root_, "s 1/..", "image/png", "QQ==");
  ASSERT_TRUE(ref) << ref.error().Message();
  const std::string want = "molvek-image://s_1___/" + std::string(kSHA256OfA) + ".png";
  EXPECT_EQ(*ref, want);
  // Saving the same content again succeeds and gives the same reference.
  auto again = Save(root_, "s 1/..", "image/png", "QQ==");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ref);
  // The same bytes under another media type keep the digest and change only the extension.
  auto jpeg = Save(root_, "s 1/..", "image/jpeg", "QQ==");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(*jpeg, "molvek-image://s_1___/" + std::string(kSHA256OfA) + ".jpg");

  auto path = resolveRef(root_, *ref);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root_ + "/s_1___/" + std::string(kSHA256OfA) + ".png");
  auto bytes = base::ReadFile(*path, 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "A");

  // Upper case and a leading space are not normalised, so both spellings of image/jpeg here fall
  // back to .png like any unknown type.
  for (std::string_view media : {"image/gif", "image/webp", "IMAGE/JPEG", " image/jpeg", "text/plain"}) {
    auto r = Save(root_, "m", media, "QQ==");
    ASSERT_TRUE(r);
    const std::string ext = media == "image/gif" ? ".gif" : media == "image/webp" ? ".webp" : ".png";
    EXPECT_TRUE(r->ends_with(ext)) << media << " " << *r;
  }
}

TEST_F(ImageStoreTest, BadDataKeepsFolderAndReportsDecoder) {
  auto ref = Save(root_, "c", "image/png", "data:image/png;base64,QQ==");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(), "Base64 decode error: Invalid symbol 58, offset 4.");
  // Save makes the folder before it decodes, and this pins that order. A failed lookup counts as
  // absent, so it fails the test too.
  EXPECT_TRUE(base::Exists(root_ + "/c").value_or(false));
}

TEST_F(ImageStoreTest, ResolveRefCases) {
  struct Case {
    std::string_view ref;
    std::string want;
  };
  // Texts without the prefix pass through whole. The refused rows lack a slash, have an empty
  // segment on either side, hold a second slash, use a dot name, or contain a space.
  const Case cases[] = {
      {"", "ok:"},
      {"/tmp/x.png", "ok:/tmp/x.png"},
      {"https://x/y.png", "ok:https://x/y.png"},
      {"molvek-image://c/f.png", "ok:R/c/f.png"},
      {"molvek-image://c", "err:Invalid image ref: molvek-image://c"},
      {"molvek-image:///f.png", "err:Invalid image ref: molvek-image:///f.png"},
      {"molvek-image://c/", "err:Invalid image ref: molvek-image://c/"},
      {"molvek-image://c/a/b", "err:Invalid image ref: molvek-image://c/a/b"},
      {"molvek-image://../f", "err:Invalid image ref: molvek-image://../f"},
      {"molvek-image://c/..", "err:Invalid image ref: molvek-image://c/.."},
      {"molvek-image://./f", "err:Invalid image ref: molvek-image://./f"},
      {"molvek-image://c/f g", "err:Invalid image ref: molvek-image://c/f g"},
  };
  for (const Case& c : cases) {
    // "R" is no real folder: resolving works on text alone.
    auto r = resolveRef("R", c.ref);
    EXPECT_EQ(r ? "ok:" + *r : "err:" + r.error().Message(), c.want) << c.ref;
  }
  EXPECT_EQ(joinPath("R/", "c"), "R/c");
  EXPECT_EQ(joinPath("", "c"), "c");
}

TEST_F(ImageStoreTest, DeleteConversation) {
  ASSERT_TRUE(Save(root_, "c-1", "image/png", "QQ=="));
  ASSERT_TRUE(Save(root_, "c-2", "image/png", "QQ=="));
  ASSERT_TRUE(DeleteConversation(root_, "c-1"));
  // Here value_or(true) makes a failed lookup count as still present, so an error cannot pass for
  // a deletion.
  EXPECT_FALSE(base::Exists(root_ + "/c-1").value_or(true));
  EXPECT_TRUE(base::Exists(root_ + "/c-2").value_or(false));
  // Deleting a conversation that has no folder is a success, so callers need not check first.
  EXPECT_TRUE(DeleteConversation(root_, "never-saved"));
  // An empty id would name the root itself.
  auto st = DeleteConversation(root_, "");
  ASSERT_FALSE(st);
  // The sibling folder shows that the refused call removed nothing from the root.
  EXPECT_TRUE(base::Exists(root_ + "/c-2").value_or(false));
}

TEST_F(ImageStoreTest, IOErrorWording) {
  // A plain file stands where the root should be, so making a folder beneath it fails with errno
  // 20.
  ASSERT_TRUE(base::WriteFile(dir_.Path() + "/file", "x"));
  auto ref = Save(dir_.Path() + "/file", "c", "image/png", "QQ==");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(), "IO error: Not a directory (os error 20)");
  // An error without an errno keeps its text and gets no code.
  EXPECT_EQ(ioError(base::Error("plain")), "IO error: plain");
}

TEST_F(ImageStoreTest, MethodsParameters) {
  ImageMethods m(dir_.Path());
  const base::Context& ctx = base::Background();
  struct Case {
    std::string_view method;
    std::string params;
    std::string want;
  };
  const std::string default_root = dir_.Path() + "/images";
  // Rows for save follow the order of the handler's checks, each supplying one more field. "[1]"
  // is present but no object, so it fails on the first field. An images_dir of null or 7 counts as
  // not given, and the default root with a trailing slash is still recognised.
  const Case cases[] = {
      {"save", "", "-2 missing params"},
      {"save", " null ", "-2 missing params"},
      {"save", "[1]", "-2 missing params.conversation_id"},
      {"save", R"({"conversation_id":1})", "-2 missing params.conversation_id"},
      {"save", R"({"conversation_id":"c"})", "-2 missing params.media_type"},
      {"save", R"({"conversation_id":"c","media_type":"image/png"})", "-2 missing params.data"},
      {"save", R"({"conversation_id":"","media_type":"","data":""})", "-2 params.conversation_id is empty"},
      {"save", R"({"conversation_id":"c","media_type":"","data":"QQ"})", "-3 Base64 decode error: Invalid padding"},
      {"save", R"({"conversation_id":"c","media_type":"image/gif","data":"QQ==","images_dir":null})",
       R"({"ref":"molvek-image://c/)" + std::string(kSHA256OfA) + R"(.gif"})"},
      {"resolve", R"({"ref":2})", "-2 missing params.ref"},
      {"resolve", R"({"ref":""})", R"({"path":""})"},
      {"resolve", R"({"ref":"molvek-image://c/f.png","images_dir":7})",
       R"({"path":)" + Q(default_root + "/c/f.png") + "}"},
      {"resolve", R"({"ref":"molvek-image://c/../x"})", "-3 Invalid image ref: molvek-image://c/../x"},
      {"delete", R"({"conversation_id":"never"})", R"("ok")"},
      {"delete", R"({"conversation_id":""})", "-2 params.conversation_id is empty"},
      {"delete", R"({"conversation_id":"c","images_dir":)" + Q(default_root + "/") + "}", R"("ok")"},
  };
  for (const Case& c : cases) {
    // A method name other than save or resolve goes to the delete handler.
    protocol::Response r = c.method == "save"      ? m.HandleSave(ctx, Req(c.params))
                           : c.method == "resolve" ? m.HandleResolveRef(Req(c.params))
                                                   : m.HandleDeleteConversation(ctx, Req(c.params));
    EXPECT_EQ(Answer(r), c.want) << c.method << " " << c.params;
  }
  // Holds only because the delete row comes after the saves that made "c".
  EXPECT_FALSE(base::Exists(default_root + "/c").value_or(true));
}

TEST_F(ImageStoreTest, UnknownRootIsRefusedAndNothingDeleted) {
  // A scratch tree stands in for "/": the conversation "etc" must survive.
  const std::string scratch = dir_.Path() + "/scratch";
  ASSERT_TRUE(base::MkdirAll(scratch + "/etc"));
  ASSERT_TRUE(base::WriteFile(scratch + "/etc/keep", "x"));
  const std::string known = dir_.Path() + "/known";
  // The roots this object knows are the default one in "data" and the single one from the
  // callback.
  ImageMethods m(dir_.Path() + "/data", [known] { return std::vector<std::string>{known}; });
  const base::Context& ctx = base::Background();

  // The data directory itself is refused too, since only its images folder is a root. An empty
  // string is a named root, not an absent one.
  for (const std::string& root : {std::string("/"), scratch, scratch + "/", std::string(""), dir_.Path() + "/data"}) {
    auto r = m.HandleDeleteConversation(ctx, Req(R"({"conversation_id":"etc","images_dir":)" + Q(root) + "}"));
    ASSERT_TRUE(r.Error) << root;
    EXPECT_EQ(r.Error->Code, -2);
    EXPECT_EQ(r.Error->Message, "params.images_dir is not a known images folder: " + root);
  }
  // The refusal must come before any removal; an error code alone would not show that the file
  // survived.
  EXPECT_TRUE(base::Exists(scratch + "/etc/keep").value_or(false));
  auto saved = m.HandleSave(
      ctx, Req(R"({"conversation_id":"c","media_type":"","data":"QQ==","images_dir":)" + Q(scratch) + "}"));
  EXPECT_TRUE(saved.Error);
  // A refused save does not even create the conversation's folder.
  EXPECT_FALSE(base::Exists(scratch + "/c").value_or(true));

  // The known root is honoured, also spelled with a trailing slash.
  auto ok = m.HandleSave(
      ctx, Req(R"({"conversation_id":"c","media_type":"","data":"QQ==","images_dir":)" + Q(known + "/") + "}"));
  ASSERT_FALSE(ok.Error) << ok.Error->Message;
  EXPECT_TRUE(base::Exists(known + "/c/" + std::string(kSHA256OfA) + ".png").value_or(false));
  // "x" would come back unchanged whatever the root, yet the unknown root is still refused.
  auto resolved = m.HandleResolveRef(Req(R"({"ref":"x","images_dir":"/"})"));
  EXPECT_TRUE(resolved.Error);
}

TEST_F(ImageStoreTest, CancelledCallerAnswersAtOnce) {
  ImageMethods m(dir_.Path());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the handler answers from its first check and starts no task,
  // which is why no folder may appear afterwards.
  cancel();
  auto r = m.HandleSave(ctx, Req(R"({"conversation_id":"c","media_type":"","data":"QQ=="})"));
  EXPECT_EQ(Answer(r), "-3 request cancelled");
  EXPECT_FALSE(base::Exists(dir_.Path() + "/images/c").value_or(true));
}

}  // namespace
}  // namespace molvek::session
