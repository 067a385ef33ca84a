/*
 * Runs the images methods, and the session methods that share their folder rule, through a real
 * engine on temporary folders. One test follows an image from saving to removal, and the other
 * names folders the engine does not know and checks that a file there survives.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

using testing::Line;
using testing::Req;

TEST(ImageMethodsTest, RoundTripByDigestThroughTheEngine) {
  // Cleared before the engine is built, so that the path expected below, images inside the data
  // folder, does not depend on the environment of the test run.
  unsetenv("MOLVEK_IMAGES_DIR");
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  const base::Context& ctx = base::Background();
  const std::string digest = "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd";
  EXPECT_EQ(
      Line(e->Dispatch(ctx,
                       Req("1", "images.save", R"({"conversation_id":"c 1","media_type":"image/webp","data":"QQ=="})"),
                       nullptr)
               .Response),
      R"({"id":"1","result":{"ref":"molvek-image://c_1/)" + digest + R"(.webp"}})");
  // The space in conversation id "c 1" becomes an underscore in both the ref and the folder name,
  // and media type image/webp gives the .webp ending.
  const std::string path = dir.Path() + "/images/c_1/" + digest + ".webp";
  EXPECT_EQ(
      Line(e->Dispatch(ctx, Req("2", "images.resolve-ref", R"({"ref":"molvek-image://c_1/)" + digest + R"(.webp"})"),
                       nullptr)
               .Response),
      R"({"id":"2","result":{"path":)" + base::Sprintf("%q", path) + "}}");
  // The request carries the data as base64: QQ== is stored as the single byte A.
  EXPECT_EQ(*base::ReadFile(path, 10), "A");
  EXPECT_EQ(
      Line(e->Dispatch(ctx, Req("3", "images.delete-conversation", R"({"conversation_id":"c 1"})"), nullptr).Response),
      R"({"id":"3","result":"ok"})");
  // value_or(true) counts a failed lookup as "still there", so an error fails the check instead of
  // passing as a removal.
  EXPECT_FALSE(base::Exists(path).value_or(true));
}

TEST(ImageMethodsTest, CallersMayNameOnlyKnownFolders) {
  unsetenv("MOLVEK_IMAGES_DIR");
  testutil::TempDir dir;
  // The data folder sits one level down, which leaves scratch beside it and therefore outside it.
  auto e = New({.DataDir = dir.Path() + "/data"});
  const base::Context& ctx = base::Background();
  ASSERT_TRUE(base::MkdirAll(dir.Path() + "/scratch/etc"));
  ASSERT_TRUE(base::WriteFile(dir.Path() + "/scratch/etc/keep", "x"));

  // With images_dir "/" the conversation id would name /etc, so the refusal has to come before
  // anything is removed.
  auto del = e->Dispatch(ctx, Req("1", "images.delete-conversation", R"({"conversation_id":"etc","images_dir":"/"})"),
                         nullptr);
  EXPECT_EQ(Line(del.Response),
            R"({"id":"1","error":{"code":-2,"message":"params.images_dir is not a known images folder: /"}})");
  const std::string scratch = base::Sprintf("%q", dir.Path() + "/scratch");
  del = e->Dispatch(ctx,
                    Req("2", "images.delete-conversation", R"({"conversation_id":"etc","images_dir":)" + scratch + "}"),
                    nullptr);
  EXPECT_TRUE(del.Response.Error);
  // The conversation id etc under scratch names the folder that holds keep, so a removal that went
  // through would take this file with it.
  EXPECT_TRUE(base::Exists(dir.Path() + "/scratch/etc/keep").value_or(false));

  // The session methods answer the same for a folder nobody configured.
  auto del_session =
      e->Dispatch(ctx, Req("3", "session.delete", R"({"session_id":"etc","sessions_dir":)" + scratch + "}"), nullptr);
  ASSERT_TRUE(del_session.Response.Error);
  EXPECT_EQ(del_session.Response.Error->Code, -2);
  auto images_of_session =
      e->Dispatch(ctx, Req("4", "session.delete", R"({"session_id":"etc","images_dir":)" + scratch + "}"), nullptr);
  ASSERT_TRUE(images_of_session.Response.Error);
  EXPECT_TRUE(base::Exists(dir.Path() + "/scratch/etc/keep").value_or(false));
  // A folder named by the caller is not refused as such: the data folder's own sessions folder is
  // known without any earlier configure request.
  auto list = e->Dispatch(
      ctx, Req("5", "session.list", base::Sprintf(R"({"sessions_dir":%q})", dir.Path() + "/data/sessions")), nullptr);
  EXPECT_FALSE(list.Response.Error) << Line(list.Response);
}

}  // namespace
}  // namespace molvek::engine
