#include "internal/transport/httpserver/routes_import_review.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/importreview/intake.h"
#include "internal/storefs/zip_reader.h"
#include "internal/transport/httpserver/routes_import_review_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using boost::json::object;
using testing::AnswerRecorder;
using testing::ImportRoutes;

TEST(ImportReviewError, EveryCodeToItsStatus) {
  struct row {
    const char* code;
    int status;
  };
  for (const row& r : {row{"IMPORT_REVIEW_INVALID_ID", 400}, row{"IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400},
                       row{"IMPORT_REVIEW_SKIP_REASON_REQUIRED", 400}, row{"IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY", 400},
                       row{"IMPORT_REVIEW_NOT_FOUND", 404}, row{"IMPORT_REVIEW_SOURCE_CHANGED", 409},
                       row{"IMPORT_REVIEW_SNAPSHOT_CHANGED", 409}, row{"IMPORT_REVIEW_ANALYSIS_REQUIRED", 409},
                       row{"IMPORT_REVIEW_EXPIRED", 410}, row{"IMPORT_REVIEW_MAX_DEPTH_EXCEEDED", 413},
                       row{"IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED", 413}, row{"IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED", 413},
                       row{"IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED", 413},
                       row{"IMPORT_REVIEW_MAX_ARCHIVE_SIZE_EXCEEDED", 413}, row{"IMPORT_REVIEW_PATH_ESCAPE", 422},
                       row{"IMPORT_REVIEW_ZIP_PATH_ESCAPE", 422}, row{"IMPORT_REVIEW_SYMLINK_NOT_ALLOWED", 422},
                       row{"IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE", 422}}) {
    AnswerRecorder w;
    writeImportReviewError(w, base::Wrap(importreview::codedErr(r.code), "outer"));
    EXPECT_EQ(w.Answer(), std::to_string(r.status) + R"( {"error":{"code":")" + r.code + R"(","message":"outer: )" +
                              r.code + R"("}})");
  }
  AnswerRecorder other;
  writeImportReviewError(other, base::Error("invalid kind: x", "SOME_OTHER_CODE"));
  EXPECT_EQ(other.Answer(), R"(500 {"error":{"code":"import_review_error","message":"invalid kind: x"}})");
  // A path the system refused as too long, however it came to be, is the caller's.
  AnswerRecorder too_long;
  writeImportReviewError(too_long, base::Wrap(base::PathError("lstat", "/x", ENAMETOOLONG), "snapshot"));
  EXPECT_EQ(too_long.Answer(), R"(400 {"error":{"code":"invalid_request","message":"path is too long"}})");
}

// Every hostile archive through the route: its status and code, and no target afterwards.
TEST_F(ImportRoutes, ArchivesThroughExtractZip) {
  struct row {
    const char* c;
    int status;
    const char* code;
  };
  for (const row& r : {row{"dotdot", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"abs", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"},
                       row{"drive", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"unc", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"},
                       row{"dotfile", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"dotslash", 200, ""},
                       row{"link", 422, "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED"}, row{"fifo", 200, ""},
                       row{"dosdir", 200, ""}, row{"depth21", 413, "IMPORT_REVIEW_MAX_DEPTH_EXCEEDED"},
                       row{"entries1001", 413, "IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED"},
                       row{"implicit1000", 413, "IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED"},
                       row{"file16m1", 413, "IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED"},
                       row{"total64m1", 413, "IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED"},
                       row{"negative", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"badcrc", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"nul", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"fakeend", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"truncated", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"}, row{"tar", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"samename", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"fileanddir", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       // Names other readers read apart: refused here as the stores refuse them.
                       row{"backslash", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"},
                       row{"climb", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"},
                       row{"cp437", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"}}) {
    const std::string target = tmp_.Join(std::string("out-") + r.c);
    auto rep = Post("/v1/import-review/extract-zip", object{{"zip_path", PyZip(r.c)}, {"target_dir", target}});
    EXPECT_EQ(rep.status, r.status) << r.c << " " << boost::json::serialize(rep.body);
    if (r.status == 200) {
      EXPECT_EQ(boost::json::serialize(rep.body), R"({"ok":true})");
      continue;
    }
    EXPECT_EQ(rep.code(), r.code) << r.c;
    EXPECT_FALSE(base::Lstat(target)) << r.c;
  }
  EXPECT_EQ(tmp_.ReadFile("out-fifo/p"), "pipe data");

  // Debian zip: a stored link, and a plain tree.
  tmp_.WriteFile("tree/pkg/a.txt", "from zip");
  ASSERT_EQ(::symlink("/etc/passwd", tmp_.Join("tree/pkg/passwd").c_str()), 0);
  Shell("cd " + base::ShellWord(tmp_.Join("tree")) +
        " && zip -q --symlinks linked.zip pkg/passwd && zip -q -r plain.zip pkg/a.txt");
  auto linked = Post("/v1/import-review/extract-zip",
                     object{{"zip_path", tmp_.Join("tree/linked.zip")}, {"target_dir", tmp_.Join("out-linked")}});
  EXPECT_EQ(linked.status, 422);
  EXPECT_EQ(linked.code(), "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
  EXPECT_FALSE(base::Lstat(tmp_.Join("out-linked")));
  auto plain = Post("/v1/import-review/extract-zip",
                    object{{"zip_path", tmp_.Join("tree/plain.zip")}, {"target_dir", tmp_.Join("out-plain")}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(tmp_.ReadFile("out-plain/pkg/a.txt"), "from zip");

  // 32 MiB and a byte: refused by its size before a byte is read.
  Shell("truncate -s 33554433 " + base::ShellWord(tmp_.Join("huge.zip")));
  auto huge = Post("/v1/import-review/extract-zip", object{{"zip_path", tmp_.Join("huge.zip")}, {"target_dir", tmp_.Join("out-huge")}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.code(), "IMPORT_REVIEW_MAX_ARCHIVE_SIZE_EXCEEDED");
}

// Archives whose entries share bytes, whose sizes lie or whose names the system cannot take,
// on the import roads (extract-zip, pick-zip) and the store's (agent and skill install): each
// road answers 4xx before anything of the archive is kept, and both roads refuse alike what
// one reader's checks refuse. The neighbours that tell the truth, and what common writers make,
// install.
TEST_F(ImportRoutes, ArchivesThatLieAreRefusedOnImportAndStoreRoads) {
  struct row {
    const char* c;
    int import_status;
    const char* import_code;
    int store_status;
    const char* store_message;  // the start of the store's error text
  };
  constexpr const char* kLarger = "invalid zip archive: entry is larger than its recorded size";
  constexpr const char* kInconsistent = "invalid zip archive: Zip archive inconsistent";
  constexpr const char* kOverlap = "invalid zip archive: entries overlap in the archive";
  constexpr const char* kTooLong = "invalid zip archive: entry name is too long";
  constexpr const char* kUnreadable = "invalid zip archive: its central directory cannot be read whole";
  constexpr const char* kOrphan = "invalid zip archive: a local header lies outside every entry of the archive";
  const row rows[] = {
      {"agent", 200, "", 200, ""},
      // What common writers make: libarchive's (deflated, stored, zip64) and Info-ZIP's.
      {"bsdtar", 200, "", 200, ""},
      {"bsdtarstored", 200, "", 200, ""},
      {"bsdtarzip64", 200, "", 200, ""},
      {"infozipfz", 200, "", 200, ""},
      {"infozip", 200, "", 200, ""},
      // bsdtar writing to a pipe pads its last block with zeros after the end record; Python's,
      // git's (a comment after the end record) and jar's (data descriptors) archives.
      {"bsdtarpipe", 200, "", 200, ""},
      {"python", 200, "", 200, ""},
      {"gitarchive", 200, "", 200, ""},
      {"jar", 200, "", 200, ""},
      {"zeropad", 200, "", 200, ""},
      {"trailing", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kUnreadable},
      // What one reader reads and another does not: two end records and directories, a
      // directory placed where its end record does not say, local headers that name another
      // file, another method or a descriptor the central record does not, a descriptor that lies.
      {"twodirs", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kUnreadable},
      {"dirbeforeend", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kUnreadable},
      {"localname", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"localmethod", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"localflag", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"descriptorlie", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"descriptorcrc", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      // A local header no central record names, between entries or before the first (bsdtar
      // from a pipe writes it, no other reader lists it), and a stored entry whose size only
      // its descriptor gives.
      {"orphan", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kOrphan},
      {"orphanfirst", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kOrphan},
      {"storeddescriptor", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      // One byte of the archive in two entries: a stored quote, a deflate stream running on into
      // the next entry's data (a non-recursive bomb), two central records of one local header.
      {"overlap", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kOverlap},
      {"overlapdeflate", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kOverlap},
      {"shared", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"intocd", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: "},
      {"zip64offsetshared", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"zip64offset", 200, "", 200, ""},
      // Sizes that lie: more or less data than declared, a declared 0 over data, stored and
      // deflated, in a data descriptor, in zip64 fields; headers that disagree.
      {"sizemore", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kLarger},
      {"sizemorestored", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kLarger},
      {"sizeless", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400,
       "invalid zip archive: pkg/l.md: data is shorter than the declared size 1000"},
      {"sizezero", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kLarger},
      {"sizezerostored", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kLarger},
      {"cdlocal", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"localcd", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"descriptor", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kInconsistent},
      {"zip64lie", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, kLarger},
      {"zip64huge", 413, "IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED", 400, "invalid zip archive: extracted data is too large"},
      {"negative", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: "},
      {"descriptorok", 200, "", 200, ""},
      {"descriptornosig", 200, "", 200, ""},
      {"encrypted", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: pkg/s.md: No password provided"},
      {"method99", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: "},
      {"zip64ok", 200, "", 200, ""},
      // Names: a component past NAME_MAX in a file and in a folder, a path past PATH_MAX, one
      // of 255 bytes that fits; NUL, ".." after cleaning, one path twice, a link.
      {"longname", 400, "invalid_request", 400, kTooLong},
      {"longdir", 400, "invalid_request", 400, kTooLong},
      {"longpath", 400, "invalid_request", 400, kTooLong},
      {"name255", 200, "", 200, ""},
      // A name that fits where the archive unpacks but not where the store installs it.
      {"nearmax", 200, "", 400, "path is too long"},
      {"nul", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE", 400, "invalid zip archive: path escapes destination"},
      {"dotdot", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE", 400, "invalid zip archive: path escapes destination"},
      {"samename", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: two entries name one path"},
      {"fileanddir", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY", 400, "invalid zip archive: two entries name one path"},
      {"link", 422, "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED", 400, "invalid zip archive: symlink not allowed"},
  };
  const std::string skills = srv_->dir().Mkdir("data/skills"), builtin = srv_->dir().Mkdir("data/builtin-skills");
  std::size_t installed = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.c);
    const std::string zip = PyZip(r.c), target = tmp_.Join(std::string("out-") + r.c);
    // What installs, every reader lists alike: bsdtar reading a pipe (the local headers in
    // order), Info-ZIP's unzip, Python's zipfile and libzip (the central directory).
    if (r.store_status == 200) {
      const auto listed = [](const std::string& cmd) {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return std::string("<popen failed>");
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        return ::pclose(p) == 0 ? out : "<failed> " + out;
      };
      const std::string q = base::ShellWord(zip);
      const std::string streamed = listed("cat " + q + " | bsdtar -tf - | LC_ALL=C sort");
      EXPECT_EQ(listed("unzip -Z1 " + q + " | LC_ALL=C sort"), streamed);
      EXPECT_EQ(listed("python3 -c 'import sys, zipfile; print(\"\\n\".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' " + q),
                streamed);
      auto libzip = storefs::ZipReader::OpenFile(zip);
      ASSERT_TRUE(libzip) << libzip.error().Message();
      std::vector<std::string> names;
      for (const auto& e : libzip->Entries()) names.push_back(e.Name);
      std::sort(names.begin(), names.end());
      std::string joined;
      for (const auto& n : names) joined += n + "\n";
      EXPECT_EQ(joined, streamed);
    }
    auto extracted = Post("/v1/import-review/extract-zip", object{{"zip_path", zip}, {"target_dir", target}});
    auto picked = Post("/v1/agents/import/pick-zip", object{{"zipPath", zip}});
    for (const testing::Reply* rep : {&extracted, &picked}) {
      EXPECT_EQ(rep->status, r.import_status) << boost::json::serialize(rep->body);
      if (r.import_status != 200) {
        EXPECT_EQ(rep->code(), r.import_code);
      }
    }
    if (r.import_status != 200) {
      EXPECT_FALSE(base::Lstat(target));
    }
    auto store = Post("/v1/agents/store/install",
                      object{{"zip_path", zip}, {"agents_dir", agents_}, {"slug", r.c}, {"version", "1.0.0"}});
    EXPECT_EQ(store.status, r.store_status) << boost::json::serialize(store.body);
    if (r.store_status == 200) {
      ++installed;
      continue;
    }
    EXPECT_EQ(store.code(), "invalid_request");
    EXPECT_TRUE(store.message().starts_with(r.store_message)) << store.message();
    if (!store.message().starts_with("invalid zip archive: ")) continue;
    // The skill store unpacks with the same function: the same answer.
    auto skill = Post("/v1/skills/store/install", object{{"zip_path", zip}, {"user_dir", skills}, {"builtin_dir", builtin},
                                                         {"slug", r.c}, {"version", "1.0.0"}});
    EXPECT_EQ(skill.status, store.status);
    EXPECT_EQ(skill.body, store.body);
  }
  EXPECT_EQ(base::ReadDir(agents_)->size(), installed);
  EXPECT_TRUE(base::ReadDir(skills)->empty());
  EXPECT_EQ(Leftovers("molvek-store-"), 0);
}

TEST_F(ImportRoutes, ExtractTargetsMustBeNewAndTemporary) {
  const std::string zip = PyZip("dotdot");
  tmp_.WriteFile("full/keep.txt", "mine");
  auto full = Post("/v1/import-review/extract-zip", object{{"zip_path", zip}, {"target_dir", tmp_.Join("full")}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.code(), "invalid_request");
  EXPECT_EQ(full.message(), "target_dir must be a new or empty folder");
  EXPECT_EQ(tmp_.ReadFile("full/keep.txt"), "mine");
  // A folder outside the system temporary folder (here, the agents folder) is not taken.
  const std::string outside = srv_->dir().WriteFile("data/agents/keep/AGENTS.md", "# keep");
  auto out = Post("/v1/import-review/extract-zip", object{{"zip_path", zip}, {"target_dir", agents_ + "/new"}});
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.code(), "STORE_PATH_NOT_ALLOWED");
  EXPECT_FALSE(base::Lstat(agents_ + "/new"));
  EXPECT_EQ(Post("/v1/import-review/extract-zip", object{{"zip_path", " "}, {"target_dir", "x"}}).message(),
            "zip_path and target_dir are required");
  EXPECT_EQ(Post("/v1/import-review/snapshot", object{{"kind", "agent"}}).message(), "source_dir is required");
}

TEST_F(ImportRoutes, AReviewFromSnapshotToCommit) {
  tmp_.WriteFile("src/pkg/AGENTS.md", "# Reviewed\n");
  auto snap = Post("/v1/import-review/snapshot", object{{"kind", "agent"}, {"source_dir", tmp_.Join("src/pkg")}});
  ASSERT_EQ(snap.status, 200) << boost::json::serialize(snap.body);
  EXPECT_EQ(snap.body.at("manifest").as_string(), "AGENTS.md:1424cebf265953f26ff1e533977283dcb3f886de1395623a5b8dc19d703a13f0");
  EXPECT_EQ(Post("/v1/import-review/snapshot", object{{"kind", "Agent"}, {"source_dir", tmp_.Join("src/pkg")}}).message(),
            "invalid import package kind: Agent");

  object create{{"kind", "agent"},
                {"sourceDir", snap.body.at("sourceDir")},
                {"tempDir", snap.body.at("tempDir")},
                {"manifest", snap.body.at("manifest")},
                {"payload", object{{"k", "<v>"}}}};
  auto made = Post("/v1/import-review/reviews", create);
  ASSERT_EQ(made.status, 200);
  const std::string id(made.body.at("id").as_string());
  EXPECT_EQ(Post("/v1/import-review/reviews", object{{"kind", "robot"}}).message(), "invalid kind: robot");

  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + id + "?kind=%20agent%20").body.at("payload").at("k"), "<v>");
  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + id).code(), "IMPORT_REVIEW_NOT_FOUND");
  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + id + "/decision?kind=agent").status, 409);
  EXPECT_EQ(Post("/v1/import-review/reviews/" + id + "/analyzed", object{{"kind", " agent"}, {"riskLevel", "low"}}).status,
            404);
  EXPECT_EQ(Post("/v1/import-review/reviews/" + id + "/analyzed", object{{"kind", "agent"}, {"riskLevel", "LOW"}}).message(),
            "invalid riskLevel: LOW");
  auto short_reason = Post("/v1/import-review/reviews/" + id + "/skipped", object{{"kind", "agent"}, {"reason", "ab"}});
  EXPECT_EQ(short_reason.status, 400);
  EXPECT_EQ(short_reason.message(), "IMPORT_REVIEW_SKIP_REASON_REQUIRED");
  ASSERT_EQ(Post("/v1/import-review/reviews/" + id + "/analyzed", object{{"kind", "agent"}, {"riskLevel", "high"}}).status,
            200);
  auto decision = Call("GET", "/v1/import-review/reviews/" + id + "/decision?kind=agent");
  EXPECT_EQ(decision.body.at("result").at("riskLevel"), "high");

  // A destination outside the agents folders, or the agents folder itself: refused, the
  // review stays.
  for (const std::string& dest : {tmp_.Join("elsewhere"), agents_, std::string("relative/dir")}) {
    auto refused = Post("/v1/import-review/reviews/" + id + "/stage", object{{"kind", "agent"}, {"destination", dest}});
    EXPECT_EQ(refused.status, 400) << dest;
    EXPECT_EQ(refused.code(), "STORE_PATH_NOT_ALLOWED");
  }
  EXPECT_FALSE(base::Lstat(tmp_.Join("elsewhere")));
  auto staged =
      Post("/v1/import-review/reviews/" + id + "/stage", object{{"kind", "agent"}, {"destination", agents_ + "/reviewed"}});
  ASSERT_EQ(staged.status, 200) << boost::json::serialize(staged.body);
  EXPECT_EQ(staged.body.at("payload").at("k"), "<v>");
  const std::string stage(staged.body.at("stageId").as_string());
  auto committed = Call("POST", "/v1/import-review/stages/" + stage + "/commit");
  EXPECT_EQ(boost::json::serialize(committed.body), R"({"ok":true})");
  EXPECT_EQ(srv_->dir().ReadFile("data/agents/reviewed/AGENTS.md"), "# Reviewed\n");
  EXPECT_EQ(Call("POST", "/v1/import-review/stages/" + stage + "/commit").status, 404);
  EXPECT_EQ(boost::json::serialize(Call("POST", "/v1/import-review/stages/nothing/abort").body), R"({"ok":true})");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ImportRoutes, MaterialiseDiscardAndSweep) {
  tmp_.WriteFile("src/pkg/AGENTS.md", "# one step\n");
  auto open = [&] {
    auto snap = Post("/v1/import-review/snapshot", object{{"kind", "agent"}, {"source_dir", tmp_.Join("src/pkg")}});
    auto made = Post("/v1/import-review/reviews", object{{"kind", "agent"},
                                                         {"sourceDir", snap.body.at("sourceDir")},
                                                         {"tempDir", snap.body.at("tempDir")},
                                                         {"manifest", snap.body.at("manifest")}});
    return std::string(made.body.at("id").as_string());
  };
  const std::string a = open();
  ASSERT_EQ(Post("/v1/import-review/reviews/" + a + "/skipped", object{{"kind", "agent"}, {"reason", "known"}}).status, 200);
  auto done = Post("/v1/import-review/reviews/" + a + "/materialize", object{{"kind", "agent"}, {"destination", agents_ + "/one"}});
  EXPECT_EQ(boost::json::serialize(done.body), R"({"payload":null})");
  EXPECT_EQ(srv_->dir().ReadFile("data/agents/one/AGENTS.md"), "# one step\n");
  // The folder of the primary bot's id, in any case, would list a second primary: refused.
  for (const char* reserved : {"5c111000-0000-4000-8000-000000000000", "5C111000-0000-4000-8000-000000000000"}) {
    const std::string r = open();
    ASSERT_EQ(Post("/v1/import-review/reviews/" + r + "/skipped", object{{"kind", "agent"}, {"reason", "known"}}).status, 200);
    auto refused = Post("/v1/import-review/reviews/" + r + "/materialize",
                        object{{"kind", "agent"}, {"destination", agents_ + "/" + reserved}});
    EXPECT_EQ(refused.status, 400) << boost::json::serialize(refused.body);
    EXPECT_FALSE(base::Lstat(agents_ + "/" + reserved)) << reserved;
  }

  const std::string b = open();
  EXPECT_EQ(Call("DELETE", "/v1/import-review/reviews/" + b).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/import-review/reviews/" + b + "?kind=agent").status, 200);
  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + b + "?kind=agent").status, 404);

  const std::string c = open();
  EXPECT_EQ(boost::json::serialize(Call("POST", "/v1/import-review/sweep").body), R"({"ok":true})");
  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + c + "?kind=agent").status, 200);
  EXPECT_EQ(Post("/v1/import-review/sweep", object{{"now_ms", 9223372036854775807LL}}).status, 200);
  EXPECT_EQ(Call("GET", "/v1/import-review/reviews/" + c + "?kind=agent").status, 404);
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(ImportRoutes, TokenAndBodyLimitComeFirst) {
  base::HttpHeaders none;
  none.Set("Authorization", "Bearer wrong");
  auto denied = Call("POST", "/v1/import-review/sweep", "{}", none);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.code(), "unauthorized");
  std::string big = R"({"kind":")" + std::string(16777216, 'a') + R"("})";
  auto too_big = Call("POST", "/v1/import-review/reviews", big);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.code(), "body_too_large");
}

TEST(ImportReviewRoutes, NoneOnAStatelessServer) {
  testing::Running srv(Options{.Token = "secret"}, "stateless");
  base::HttpHeaders h;
  h.Set("Authorization", "Bearer secret");
  EXPECT_EQ(srv.Do("POST", "/v1/import-review/sweep", h).status, 404);
}

}  // namespace
}  // namespace molvek::transport::httpserver
