/*
 * Sends real requests to a running server without authentication. The first test writes one
 * transcript into the default sessions folder and runs a table of good and refused queries against
 * it; the second checks that a stateless server answers 404.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/library/item.h"
#include "internal/session/manager.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;

const Options kNoAuth{.DisableAuth = true};

TEST(LibraryRoutes, QueryChecksAndKnownFolders) {
  Running s(kNoAuth);
  // Asks the server for the folder, so the transcript lands where a request without sessions_dir
  // will look.
  const std::string sessions = s.eng().SessionManager()->ResolveSessionsDir("");
  // One canvas a host appended, in the default sessions folder.
  ASSERT_TRUE(base::MkdirAll(sessions, 0700));
  // The call and its result are tied by the id k1. The title "<T>" is there for the check on angle
  // brackets below.
  ASSERT_TRUE(base::WriteFile(
      base::Join(sessions, "s1.jsonl"),
      R"({"ts":"2025-01-02T03:04:05Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"k1","name":"canvas","input":{"canvas_id":"c1","mode":"spec","title":"<T>"}}]}})"
      "\n"
      R"({"ts":"2025-01-02T03:04:05Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"k1","content":"ok"}]}})"
      "\n",
      0600));
  // Computed from the session name, the kind and the canvas key, so the rows can name the item
  // without a fixed id.
  const std::string id = library::ComputeItemID("s1", "canvas", "canvas:c1");
  struct Row {
    std::string path;
    int status;
    std::string code, message;  // code "" : success, message the body's start
  };
  // kind is accepted in capitals, and a folder with spaces around it and a slash at its end still
  // matches. The image row finds no items, yet its counts still show the canvas: the kind filter
  // narrows the items, not the counts.
  const Row rows[] = {
      {"/v1/library/items?kind=ALL&limit=+500", 200, "", R"({"items":[{"id":")" + id},
      {"/v1/library/items?kind=video", 400, "invalid_request", "kind must be one of artifact, canvas, document, image, or all"},
      {"/v1/library/items?limit=0", 400, "invalid_request", "limit must be a positive integer"},
      {"/v1/library/items?limit=-3", 400, "invalid_request", "limit must be a positive integer"},
      {"/v1/library/items?limit=ten", 400, "invalid_request", "limit must be a positive integer"},
      {"/v1/library/items?limit=99999999999999999999", 400, "invalid_request", "limit must be a positive integer"},
      {"/v1/library/items?sessions_dir=/etc", 400, "invalid_request", "sessions_dir is not a known sessions folder: /etc"},
      {"/v1/library/items?sessions_dir=" + sessions + "/../x", 400, "invalid_request", ""},
      {"/v1/library/items?kind=image&sessions_dir=%20" + sessions + "/%20", 200, "",
       R"({"items":[],"counts":{"total":1,"artifact":0,"canvas":1,"document":0,"image":0},"sessions_scanned":1})"},
      {"/v1/library/items/lib_123", 400, "invalid_item_id", "itemId must match ^lib_[0-9a-f]{16,32}$"},
      {"/v1/library/items/lib_ABCDEF0123456789", 400, "invalid_item_id", ""},
      {"/v1/library/items/lib_0123456789abcdef", 404, "not_found", "library item not found: lib_0123456789abcdef"},
      {"/v1/library/items/" + id + "?sessions_dir=/tmp", 400, "invalid_request", ""},
      {"/v1/library/items/%20" + id, 200, "", R"({"item":{"id":")" + id},
  };
  for (const auto& row : rows) {
    auto res = s.Do("GET", row.path);
    EXPECT_EQ(res.status, row.status) << row.path << ": " << res.body;
    if (row.code.empty()) {
      EXPECT_TRUE(res.body.starts_with(row.message)) << res.body;
      // A raw "<" would mean that a title such as "<T>" reached the body unescaped.
      EXPECT_EQ(res.body.find('<'), std::string::npos) << res.body;
      continue;
    }
    auto e = testing::Obj(res.body).at("error");
    EXPECT_EQ(e.at("code").as_string(), row.code) << row.path;
    // Compared as a prefix, so a row with an empty message checks just the status and the code.
    EXPECT_TRUE(std::string_view(e.at("message").as_string()).starts_with(row.message)) << res.body;
  }
}

TEST(LibraryRoutes, StatelessHasNoLibrary) {
  Running s(kNoAuth, "stateless");
  EXPECT_EQ(s.Do("GET", "/v1/library/items").status, 404);
}

}  // namespace
}  // namespace molvek::transport::httpserver
