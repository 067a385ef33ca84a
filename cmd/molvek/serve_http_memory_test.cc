// The memory routes of a serve-http child: statuses and replies of every route, the body cap,
// and the refusals a stateless child gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"

namespace molvek::cli {
namespace {

// One request with the status and reply it must get. Rows run in the order they stand against one
// server, so a row may rest on what an earlier PUT or POST left behind.
struct routeRow {
  std::string method, path, body;
  int status;
  std::string reply;  // the whole body, or a part of it after "~"
};

// Sends the rows one after another without naming a token, so the one that Call uses by default
// must be accepted. The checks are EXPECTs: a failed row is reported and the rows after it still
// run.
void expectRows(const ServedHTTP& s, const std::vector<routeRow>& rows) {
  for (const routeRow& r : rows) {
    const base::HttpResponse res = s.Call(r.method, r.path, r.body);
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.path << " " << r.body << ": " << res.body;
    // A "~" reply is a plain substring search once the mark is cut off. A lone "~" leaves nothing
    // to search for, which find reports at position 0 of whatever body came back, so such a row
    // checks the status alone.
    if (r.reply.starts_with("~")) {
      EXPECT_NE(res.body.find(r.reply.substr(1)), std::string::npos) << r.path << ": " << res.body;
    } else {
      // The line break is added here so that rows can hold bare JSON. A route whose reply has no
      // closing line break can't be checked as a whole body through this table.
      EXPECT_EQ(res.body, r.reply + "\n") << r.method << " " << r.path << " " << r.body;
    }
  }
}

TEST(ServeHTTPMemory, RoutesAnswerTheirStatuses) {
  testutil::TempDir data;
  ServedHTTP s(data, {"--log-level", "warn"});
  const std::string prefs = "/v1/memory/preferences";
  // The preference rows build on each other. The refused "Confirm" is followed by a GET that still
  // shows enabled true, so a bad PUT stores nothing, not even its valid fields. The next PUT skips
  // the null learning_mode, takes "confirm" from the other spelling and sets enabled to false. The
  // one after it names no enabled, which therefore stays false while the mode falls back to auto.
  // In the first row the blanks around s1 are trimmed and scope_id wins over scopeId.
  expectRows(s, {
      {"GET", prefs + "?scope_id=%20s1%20&scopeId=s2", "", 200,
       R"({"enabled":true,"learning_mode":"auto","memoryLearningMode":"auto","scope_id":"s1"})"},
      // Nobody is signed in: the account scope is the anonymous one.
      {"GET", prefs + "?scope_binding=%20%20", "", 200,
       R"({"enabled":true,"learning_mode":"auto","memoryLearningMode":"auto","scope_id":"anonymous"})"},
      {"PUT", prefs, R"({"scope_id":"s1","enabled":false,"learning_mode":"Confirm"})", 400,
       R"({"error":{"code":"MEMORY_INVALID_PREFERENCE","message":"learning_mode must be auto or confirm"}})"},
      {"GET", prefs + "?scope_id=s1", "", 200,
       R"({"enabled":true,"learning_mode":"auto","memoryLearningMode":"auto","scope_id":"s1"})"},
      {"PUT", prefs, R"({"scope_id":"s1","learning_mode":null,"memoryLearningMode":"confirm","enabled":false})", 200,
       R"({"enabled":false,"learning_mode":"confirm","memoryLearningMode":"confirm","scope_id":"s1"})"},
      {"PUT", prefs, R"({"scope_id":"s1","learning_mode":""})", 200,
       R"({"enabled":false,"learning_mode":"auto","memoryLearningMode":"auto","scope_id":"s1"})"},
      {"GET", "/v1/memory/document?include_previous=TRUE", "", 200, R"(~"scope_id":"anonymous","text":"")"},
      {"PUT", "/v1/memory/document", "", 400,
       R"({"error":{"code":"invalid_request","message":"invalid JSON body: empty body"}})"},
      {"PUT", "/v1/memory/document", "{", 400, R"(~"code":"invalid_request","message":"invalid JSON body: )"},
      {"PUT", "/v1/memory/document", R"({"text":"Likes tea","base_source_revision":"x"})", 409,
       R"({"error":{"code":"MEMORY_DOCUMENT_CONFLICT","message":"MEMORY_DOCUMENT_CONFLICT"}})"},
      {"PUT", "/v1/memory/document", R"({"text":"x","scope_id":"someone-else"})", 409,
       R"({"error":{"code":"MEMORY_SCOPE_CHANGED","message":"MEMORY_SCOPE_CHANGED"}})"},
      {"POST", "/v1/memory/document/restore", R"({"baseSourceRevision":"x"})", 409,
       R"({"error":{"code":"MEMORY_PREVIOUS_VERSION_MISSING","message":"MEMORY_PREVIOUS_VERSION_MISSING"}})"},
      {"GET", "/v1/memory/sync/status?scope_id=anonymous", "", 200,
       R"(~"scope_id":"anonymous","authenticated":false,"state":"synced","pending":0,)"},
      {"POST", "/v1/memory/sync", "", 200, R"(~"remote_revision":null,"error":null})"},
      {"POST", "/v1/memory/governance/apply", R"({"operation":"nuke"})", 400,
       R"({"error":{"code":"MEMORY_INVALID_CONTROL","message":"MEMORY_INVALID_CONTROL"}})"},
      {"POST", "/v1/memory/governance/retry-cleanup", R"({"operationId":"not-a-uuid"})", 400,
       R"({"error":{"code":"MEMORY_INVALID_CONTROL","message":"MEMORY_INVALID_CONTROL"}})"},
      {"POST", "/v1/memory/governance/retry-cleanup", R"({"operation_id":"6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f"})",
       409, R"({"error":{"code":"MEMORY_OPERATION_SUPERSEDED","message":"MEMORY_OPERATION_SUPERSEDED"}})"},
      {"GET", "/v1/memory/change-confirmations/pending?session_id=s", "", 200, R"({"items":[]})"},
      {"POST", "/v1/memory/change-confirmations/abc/respond", R"({"option_id":" confirm "})", 200,
       R"({"ok":false,"error":"MEMORY_CHANGE_UNKNOWN_REQUEST"})"},
      {"POST", "/v1/memory/migrate", R"({"scope_binding":"anonymous"})", 200, R"({"migrated":false})"},
      {"POST", "/v1/memory/migrate", R"({"schema_version":2,"scope_binding":"anonymous"})", 400,
       R"({"error":{"code":"MEMORY_SYNC_PROTOCOL_MISMATCH","message":"MEMORY_SYNC_PROTOCOL_MISMATCH"}})"},
      // A migration reads and writes only the account roots the engine keeps.
      {"POST", "/v1/memory/migrate-scope", R"({"target_root":"/etc","sources":[]})", 400,
       R"({"error":{"code":"MEMORY_SCOPE_MIGRATION_UNSAFE_PATH","message":"MEMORY_SCOPE_MIGRATION_UNSAFE_PATH"}})"},
      {"POST", "/v1/memory/migrate-scope", R"({"target_root":"relative","sources":[{"scope_id":"a","root":"/"}]})", 400,
       R"(~MEMORY_SCOPE_MIGRATION_UNSAFE_PATH)"},
      {"POST", "/v1/memory/migrate-scope", R"({"schema_version":2,"target_root":"/etc","sources":[]})", 400,
       R"(~MEMORY_SYNC_PROTOCOL_MISMATCH)"},
      {"POST", "/v1/memory/governance/cleanup", R"({"scope_binding":""})", 400,
       R"({"error":{"code":"MEMORY_SYNC_INVALID_SCOPE","message":"MEMORY_SYNC_INVALID_SCOPE"}})"},
      {"POST", "/v1/memory/candidates/clear", R"({"scope_binding":"anonymous"})", 200, R"({"ok":true})"},
      {"POST", "/v1/memory/candidates/suppress", R"({"scope_binding":"anonymous","semantic_keys":["k"]})", 200,
       R"({"suppressed":0})"},
      // Another scope's candidates stay out of reach.
      {"POST", "/v1/memory/candidates/clear", R"({"scope_binding":"someone-else"})", 409,
       R"(~MEMORY_SYNC_SCOPE_CHANGED)"},
      {"POST", "/v1/memory/candidates/clear", R"({"scope_binding":"anonymous","root":"/etc/../tmp"})", 400,
       R"(~MEMORY_LEARNING_UNSAFE_PATH)"},
      {"POST", "/v1/memory/candidates/clear", R"({"scope_binding":"anonymous","root":"accounts/../.."})", 400,
       R"(~MEMORY_LEARNING_UNSAFE_PATH)"},
  });
  // The working snapshot answers the stored bytes as they are, without a line break.
  const base::HttpResponse snap = s.Call(
      "POST", "/v1/memory/working-snapshot",
      R"({"scope_binding":"anonymous","session_id":"s1","compaction_id":"c1","reason":"threshold","covered_message_count":2,)"
      R"("covered_through_record_id":"r2","covered_record_ids_hash":")" + std::string(64, 'a') + R"(","summary":"short"})");
  ASSERT_EQ(snap.status, 200) << snap.body;
  EXPECT_TRUE(snap.body.starts_with(R"({"schemaVersion":)")) << snap.body;
  // This is why the request stands outside the table: expectRows adds a line break to each whole
  // reply it compares.
  EXPECT_FALSE(snap.body.ends_with("\n"));

  // Signed out, memory is switched off for writes even against the current revision.
  const base::HttpResponse doc = s.Call("GET", "/v1/memory/document");
  const std::string key = R"("source_revision":")";
  // Finds where the key starts; the revision begins right after it. The check below must come
  // before the cut: with npos, adding the key's 19 characters would wrap round to index 18 and the
  // cut would quietly take unrelated text.
  const std::size_t at = doc.body.find(key);
  ASSERT_NE(at, std::string::npos) << doc.body;
  const std::string base = doc.body.substr(at + key.size(), 64);
  // Quoting the current revision gets the write past the conflict that the base "x" met in the
  // table. Both refusals are 409, so the code in the body is what tells a paused write from an
  // outdated one.
  expectRows(s, {{"PUT", "/v1/memory/document", R"({"text":"Likes tea","baseSourceRevision":")" + base + R"("})", 409,
                  R"({"error":{"code":"MEMORY_SYNC_PAUSED","message":"MEMORY_SYNC_PAUSED"}})"}});

  // A body over 2 MiB is refused before it is parsed.
  const std::string big = R"({"text":")" + std::string(2 * 1024 * 1024, 'a') + R"("})";
  // The body is well-formed JSON: 2,097,152 letters plus 11 characters of wrapping, 2,097,163
  // bytes in all, so just 11 over the cap. Two routes are tried to show that the cap isn't
  // particular to the document.
  for (const char* path : {"/v1/memory/document", "/v1/memory/preferences"}) {
    const base::HttpResponse res = s.Call("PUT", path, big);
    EXPECT_EQ(res.status, 413) << path;
    EXPECT_NE(res.body.find("body_too_large"), std::string::npos);
  }
  // The fourth argument replaces the default token. The same GET succeeded above, so the token
  // alone makes the difference.
  EXPECT_EQ(s.Call("GET", "/v1/memory/document", "", "wrong").status, 401);
}

// A durable.json that cannot be a document answers with its own code as a conflict, and the
// owner who opens the document finds it kept aside and starts again from an empty one.
TEST(ServeHTTPMemory, ACorruptDocumentIsAConflictAndIsMovedAside) {
  testutil::TempDir data;
  ServedHTTP s(data, {"--log-level", "warn"});
  // Shows the document readable before anything is planted, so that the conflicts below can be put
  // down to the planted files.
  ASSERT_EQ(s.Call("GET", "/v1/memory/document").status, 200);
  // The folder that holds the memory is asked of the server instead of being worked out from the
  // data directory.
  const std::string status = s.Call("POST", "/rpc", R"({"id":"st","method":"memory.status"})").body;
  const std::string key = R"("root":")";
  const std::size_t at = status.find(key);
  ASSERT_NE(at, std::string::npos) << status;
  // Takes the text from the end of the key to the next quote. In {"root":"/d/x"} the key starts at
  // 1 and is 8 long, the closing quote is at 13, and 13 - 1 - 8 = 4 characters give /d/x. A path
  // with escaped characters in the JSON would not come out right.
  const std::string root = status.substr(at + key.size(), status.find('"', at + key.size()) - at - key.size());
  const std::string dir = root + "/.molvek/memory/durable/global";
  struct Row {
    std::string name;
    // Called inside the loop, not when the table is built, since each row needs the file of the
    // row before it to be out of the way.
    std::function<void()> plant;
    std::string code;
  };
  // The lambdas hold data and dir by reference, so both must outlive the table. An ASSERT in a
  // lambda returns from that lambda only; the row's own checks still run. symlink() fails when its
  // name is taken, so the last row also needs the second row's durable.json to be gone.
  const Row rows[] = {
      {"broken JSON", [&] { ASSERT_TRUE(base::WriteFile(dir + "/durable.json", "{not json")); }, "MEMORY_STORE_CORRUPT"},
      {"wrong shape", [&] { ASSERT_TRUE(base::WriteFile(dir + "/durable.json", R"({"schemaVersion":7})")); },
       "MEMORY_STORE_SCHEMA_VERSION"},
      {"planted link",
       [&] { ASSERT_EQ(::symlink((data.Path() + "/elsewhere.json").c_str(), (dir + "/durable.json").c_str()), 0); },
       "MEMORY_STORE_SYMLINK"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(base::MkdirAll(dir));
    r.plant();
    // The status route has to come first. It reports the damage but leaves the file in place,
    // which the 409 of the document request after it shows; once the document has been opened
    // there is no damage left to report.
    const base::HttpResponse st = s.Call("GET", "/v1/memory/sync/status");
    EXPECT_EQ(st.status, 409) << r.name << ": " << st.body;
    EXPECT_NE(st.body.find(R"("code":")" + r.code + R"(")"), std::string::npos) << r.name << ": " << st.body;
    const base::HttpResponse doc = s.Call("GET", "/v1/memory/document");
    EXPECT_EQ(doc.status, 409) << r.name;
    EXPECT_NE(doc.body.find("kept as durable.json.corrupt-"), std::string::npos) << r.name << ": " << doc.body;
    // The request before this one moved the file aside while still answering 409, so it takes a
    // second GET to see the empty document.
    const base::HttpResponse again = s.Call("GET", "/v1/memory/document");
    EXPECT_EQ(again.status, 200) << r.name << ": " << again.body;
    EXPECT_NE(again.body.find(R"("text":"")"), std::string::npos) << r.name;
    std::size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      kept += e.path().filename().string().starts_with("durable.json.corrupt-") ? 1 : 0;
    }
    // The folder is shared by the rows and kept files pile up: one after the first row, two after
    // the second, three after the third. A smaller count would mean that a later copy had replaced
    // an earlier one.
    EXPECT_EQ(kept, static_cast<std::size_t>(&r - rows + 1)) << r.name;
  }
}

// The same GET of the document answers 200 in the tests above. Here it must be 404, as for an
// unknown path, and not a refusal from a memory route that exists.
TEST(ServeHTTPMemory, StatelessMountsNoMemoryRoutes) {
  testutil::TempDir data;
  ServedHTTP s(data, {"--log-level", "warn"}, {"--mode", "stateless"});
  expectRows(s, {{"GET", "/v1/memory/preferences", "", 404, "~"}, {"GET", "/v1/memory/document", "", 404, "~"}});
}

}  // namespace
}  // namespace molvek::cli
