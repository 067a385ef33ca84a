/*
 * Checks the agent package routes by what they answer and by what they leave on disk. One plain
 * test hands errors straight to writeAgentsError; the rest run on the ImportRoutes fixture, which
 * sends requests with Post and Call, keeps installed agents in agents_ and holds sources and
 * temporary folders in tmp_. An import usually begins with PickDirAnalyzed, which returns a review
 * id, and then goes on to Materialize or to the stage, prepare and commit calls in that order.
 * Many tests compare folder trees or count temporary leftovers afterwards, so a refusal that still
 * wrote something fails too.
 */
#include "internal/transport/httpserver/routes_agents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/agents/store_ops.h"
#include "internal/agents/types.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/importreview/intake.h"
#include "internal/storefs/storefs.h"
#include "internal/transport/httpserver/routes_import_review_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::transport::httpserver {
namespace {

using boost::json::array;
using boost::json::object;
using testing::AnswerRecorder;
using testing::ImportRoutes;

// The error is written to a recorder without a server, so the choice of status and code is tested
// alone. Having a code is not enough to have it shown: AGENTS_INVALID_TEMPLATE is coded and still
// answers 500 agents_error, just as the uncoded "disk full" does.
TEST(AgentsError, AgentsCodesByTableTheRestByTheImportReviewMapping) {
  // status and code are what the client gets, and code may differ from the one err carries.
  struct row {
    base::Error err;
    int status;
    std::string code;
  };
  // No message is given here; the comparison below takes the expected text from the error itself,
  // so these rows fix the status and the code only.
  auto agents_coded = [](const char* c) { return agents::NewCodedError(c); };
  // The wrapped row shows that a code is found beneath added context: the zip path error keeps its
  // 422 with "pick" put around it. The last row has no code of its own and is known by the error
  // it wraps with %w, which turns what would be a 500 into a 400 invalid_request.
  std::vector<row> rows = {
      {agents::NewCodedError("AGENTS_NOT_FOUND", "Agent not found"), 404, "AGENTS_NOT_FOUND"},
      {agents_coded("AGENTS_BUILTIN_READ_ONLY"), 409, "AGENTS_BUILTIN_READ_ONLY"},
      {agents_coded("SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED"), 409, "SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED"},
      {agents_coded("AGENTS_INVALID_TEMPLATE"), 500, "agents_error"},
      {agents_coded("SCENARIO_PACKAGE_SKILL_PACK_INVALID"), 500, "agents_error"},
      {base::Wrap(importreview::codedErr("IMPORT_REVIEW_ZIP_PATH_ESCAPE"), "pick"), 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"},
      {importreview::codedErr("IMPORT_REVIEW_NOT_FOUND"), 404, "IMPORT_REVIEW_NOT_FOUND"},
      {base::Error("disk full"), 500, "agents_error"},
      {base::Errorf("%w: entries overlap in the archive", storefs::ErrInvalidArchive()), 400, "invalid_request"},
  };
  // Exceeded limits, whether on the number of entries, the archive or its extracted size, share
  // 413, and the code tells which one it was.
  for (const char* c : {"SCENARIO_PACKAGE_TOO_MANY_ENTRIES", "SCENARIO_PACKAGE_ARCHIVE_TOO_LARGE",
                        "SCENARIO_PACKAGE_EXTRACTED_SIZE_EXCEEDED"}) {
    rows.push_back({agents_coded(c), 413, c});
  }
  // These packages answer 422 and not 400: the request is well formed, but the package it carries
  // breaks a rule or does not match what was announced.
  for (const char* c : {"SCENARIO_PACKAGE_SHA256_MISMATCH", "SCENARIO_PACKAGE_ZIP_PATH_ESCAPE",
                        "SCENARIO_PACKAGE_METADATA_MISMATCH", "SCENARIO_PACKAGE_SYMLINK_NOT_ALLOWED"}) {
    rows.push_back({agents_coded(c), 422, c});
  }
  // Faults in the values the caller sent answer 400 with the code passed on unchanged, so a client
  // can tell from it which value to correct.
  for (const char* c :
       {"AGENTS_INVALID_TAG", "AGENTS_INVALID_ICON", "AGENTS_INVALID_NAME", "AGENTS_INVALID_TAGS", "AGENTS_INVALID_AUTHOR",
        "AGENTS_INVALID_VERSION", "AGENTS_INVALID_AGENT_ID", "AGENTS_INVALID_METADATA", "AGENTS_INVALID_AGENT_KEY",
        "AGENTS_INVALID_DIRECTORY", "AGENTS_INVALID_PERMISSION", "AGENTS_INVALID_DESCRIPTION",
        "AGENTS_INVALID_PERMISSIONS", "AGENTS_INVALID_SCENARIO_KEY", "AGENTS_INVALID_NAME_I18N_KEY",
        "AGENTS_INVALID_DEFAULT_LOCALE", "AGENTS_INVALID_SCHEMA_VERSION", "AGENTS_INVALID_CONTENT_VERSION",
        "AGENTS_INVALID_AVAILABLE_SKILLS", "AGENTS_INVALID_IMPORT_OVERRIDES", "AGENTS_INVALID_REQUIRED_MATERIAL",
        "AGENTS_INVALID_REQUIRED_MATERIALS", "AGENTS_INVALID_CAPABILITY_BOUNDARY", "AGENTS_INVALID_DESCRIPTION_I18N_KEY",
        "AGENTS_INVALID_REQUIRED_MATERIAL_ID", "AGENTS_INVALID_SAMPLE_TASK_I18N_KEY",
        "AGENTS_INVALID_SAMPLE_TASK_I18N_KEYS", "AGENTS_INVALID_REQUIRED_MATERIAL_REQUIRED",
        "AGENTS_INVALID_CAPABILITY_BOUNDARY_I18N_KEY", "SCENARIO_PACKAGE_INVALID_REQUEST",
        "SCENARIO_PACKAGE_UNKNOWN_AGENT_KEY"}) {
    rows.push_back({agents_coded(c), 400, c});
  }
  for (const auto& r : rows) {
    AnswerRecorder w;
    writeAgentsError(w, r.err);
    // The whole answer is compared as text, so key order and the absence of further fields are
    // fixed as well; AGENTS_INVALID_TEMPLATE, for instance, must begin with 500
    // {"error":{"code":"agents_error". The message is pasted in without JSON escaping, so a row's
    // message must hold no quote, backslash or control character.
    EXPECT_EQ(w.Answer(), std::to_string(r.status) + R"( {"error":{"code":")" + r.code + R"(","message":")" +
                              r.err.Message() + R"("}})");
  }
}

// The folder road: pick-dir, the review it opens, materialisation into the agents folder and
// the listing that shows the agent.
TEST_F(ImportRoutes, PickDirReviewMaterialiseAndList) {
  tmp_.WriteFile("picked/helper/AGENTS.md", "# Helper\n\nAnswers questions.\n");
  const std::string id = PickDirAnalyzed(tmp_.Join("picked/helper"));
  // The id goes into the paths of the next requests, where an empty one would address something
  // else, so the test stops here instead of failing later for an unclear reason.
  ASSERT_FALSE(id.empty());
  auto review = Call("GET", "/v1/import-review/reviews/" + id + "?kind=agent");
  EXPECT_EQ(review.body.at("payload").at("entryFile"), "AGENTS.md");
  auto done = Materialize(id, agents_ + "/helper");
  ASSERT_EQ(done.status, 200) << boost::json::serialize(done.body);
  auto list = Post("/v1/agents/list", object{{"agentsDir", agents_}});
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.at("agents").as_array().size(), 1u);
  EXPECT_EQ(list.body.at("agents").at(0).at("dirName"), "helper");
  // Installing ends the review's need for its snapshot, so the temporary folder must be clear
  // again by now.
  EXPECT_EQ(Leftovers(), 0);

  // A folder that scans to nothing leaves no snapshot behind.
  tmp_.WriteFile("picked/empty/notes.txt", "no entry");
  auto failed = Post("/v1/agents/import/pick-dir", object{{"sourceDir", tmp_.Join("picked/empty")}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.code(), "agents_scan_failed");
  EXPECT_EQ(Leftovers(), 0);
  EXPECT_EQ(Post("/v1/agents/import/pick-dir", object{}).message(), "sourceDir is required");
}

// Starts with an archive made by the system's zip command, which must therefore be installed where
// the tests run, and then goes through archives built by PyZip under a short name each.
TEST_F(ImportRoutes, PickZipOfDebianZipAndOfHostileArchives) {
  tmp_.WriteFile("zipsrc/pkg/AGENTS.md", "# Zipped\n\nFrom an archive.\n");
  // The cd makes the entry names relative: they start with pkg/ and not with the temporary path,
  // which is why the scan below can report pkg as the folder's name.
  Shell("cd " + base::ShellWord(tmp_.Join("zipsrc")) + " && zip -q -r agent.zip pkg");
  auto picked = Post("/v1/agents/import/pick-zip", object{{"zipPath", tmp_.Join("zipsrc/agent.zip")}});
  ASSERT_EQ(picked.status, 200) << boost::json::serialize(picked.body);
  EXPECT_EQ(picked.body.at("scan").at("dirName"), "pkg");
  EXPECT_FALSE(picked.body.at("scan").at("reviewId").as_string().empty());
  // Two kinds of temporary folder are told apart by prefix. The one the archive was unpacked into
  // must be gone when the answer arrives, while the review's must still exist, since a later
  // install depends on it.
  EXPECT_EQ(Leftovers("wembra-agent-zip-"), 0);
  EXPECT_EQ(Leftovers("wembra-agent-review-"), 1);  // the review's snapshot
  struct row {
    const char* c;
    int status;
    const char* code;
  };
  // The status sorts the faults: 422 for an entry that is not allowed (an escaping path, a name
  // with a NUL, a link), 413 for too many entries, and 400 for a file that cannot be read as a
  // sound archive, whether it is a tar, cut short or has a wrong checksum.
  for (const row& r : {row{"dotdot", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"link", 422, "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED"},
                       row{"implicit1000", 413, "IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED"},
                       row{"tar", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"}, row{"badcrc", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"nul", 422, "IMPORT_REVIEW_ZIP_PATH_ESCAPE"}, row{"fakeend", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"},
                       row{"truncated", 400, "IMPORT_REVIEW_INVALID_ZIP_ENTRY"}}) {
    auto rep = Post("/v1/agents/import/pick-zip", object{{"zipPath", PyZip(r.c)}});
    EXPECT_EQ(rep.status, r.status) << r.c;
    EXPECT_EQ(rep.code(), r.code) << r.c;
  }
  // Checked once after all the refusals, so a single one that kept its unpacking folder is enough
  // to fail here.
  EXPECT_EQ(Leftovers("wembra-agent-zip-"), 0);
  // A path of blanks counts as no path at all and gets the same answer as a missing key.
  EXPECT_EQ(Post("/v1/agents/import/pick-zip", object{{"zipPath", " "}}).message(), "zipPath is required");
}

// A package that calls itself built-in and hidden, under a built-in's id, arrives as an
// ordinary agent: listed, and deletable.
TEST_F(ImportRoutes, AnImportedPackageCannotMakeItselfBuiltin) {
  // Serves twice: first as the id the package claims in its own metadata, which is dropped without
  // an error, then as the agentId given to prepare, which is refused.
  constexpr std::string_view kBuiltinID = "5c111000-0000-4000-8000-000000000010";
  tmp_.WriteFile("picked/spoof/AGENTS.md", "# Spoof\n\nPretends.\n");
  tmp_.WriteFile("picked/spoof/molvek-agent.json",
                 R"({"id":")" + std::string(kBuiltinID) + R"(","source":"builtin","hidden":true,"name":"Spoof"})");
  const std::string id = PickDirAnalyzed(tmp_.Join("picked/spoof"));
  ASSERT_FALSE(id.empty());
  auto done = Materialize(id, agents_ + "/spoof");
  ASSERT_EQ(done.status, 200) << boost::json::serialize(done.body);
  auto list = Post("/v1/agents/list", object{{"agentsDir", agents_}});
  ASSERT_EQ(list.body.at("agents").as_array().size(), 1u) << boost::json::serialize(list.body);
  // The keys must be absent altogether; a "hidden" that was kept but set to false would fail as
  // well.
  EXPECT_FALSE(list.body.at("agents").at(0).as_object().contains("source"));
  EXPECT_FALSE(list.body.at("agents").at(0).as_object().contains("hidden"));
  // The agent goes by its folder's name, spoof, and not by the id its metadata claimed.
  EXPECT_EQ(list.body.at("agents").at(0).at("id"), "spoof");
  auto deleted = Post("/v1/agents/delete", object{{"agentsDir", agents_}, {"agentId", "spoof"}});
  EXPECT_EQ(deleted.status, 200) << boost::json::serialize(deleted.body);
  EXPECT_FALSE(base::Lstat(agents_ + "/spoof"));

  // The staging road: prepare keeps the installer's fields, and never under a built-in id.
  srv_->dir().WriteFile("data/agents/staged/AGENTS.md", "# S\n");
  // Only source and hidden are written, so whatever else stands in the file at the end was put
  // there by prepare.
  srv_->dir().WriteFile("data/agents/staged/molvek-agent.json", R"({"source":"builtin","hidden":true})");
  auto refused = Post("/v1/agents/import/prepare",
                      object{{"stagedDir", agents_ + "/staged"}, {"agentId", kBuiltinID}, {"defaultName", "S"}});
  // The next call prepares the same staged folder, so this refusal must also leave it fit for use.
  EXPECT_EQ(refused.code(), "AGENTS_INVALID_AGENT_ID");
  auto prepared =
      Post("/v1/agents/import/prepare", object{{"stagedDir", agents_ + "/staged"}, {"agentId", "s1"}, {"defaultName", "S"}});
  ASSERT_EQ(prepared.status, 200) << boost::json::serialize(prepared.body);
  // Both sides are parsed, so key order and spacing do not matter. source and hidden are gone, id
  // and name come from the request, and description is written as an empty string because none was
  // given.
  EXPECT_EQ(boost::json::parse(srv_->dir().ReadFile("data/agents/staged/molvek-agent.json")),
            boost::json::parse(R"({"description":"","id":"s1","name":"S"})"));
}

// What installs is what was reviewed: a snapshot changed behind the review (the tree a
// line-break name spelled in the old manifest, an added folder) and a stage edited before its
// commit are refused with nothing installed.
TEST_F(ImportRoutes, OnlyTheReviewedTreeInstalls) {
  // The digest of the two bytes "aa" that the files below contain. With a manifest of plain
  // name:digest lines, one file named "a.txt:<digest>", a line break and "b.txt" would give the
  // lines a.txt:<digest> and b.txt:<digest>, exactly what two separate files a.txt and b.txt give.
  // The forged row makes that exchange, which is noticed only if names and digests cannot run into
  // each other.
  const std::string sha_aa = "961b6dd3ede3cb8ecbaacbd68de040cd78eb2ed5889130cceb4c49268ea4d506";
  // Finds a review's snapshot by its content: the first folder with the review prefix that holds
  // an entry called name. The package lies one level down under its source folder's name, so names
  // must differ between rows, or an earlier snapshot could be taken for the current one. An empty
  // string means that none was found.
  const auto snapshot_of = [&](const std::string& name) {
    auto listed = base::ReadDir(tmp_.Path());
    for (const auto& e : *listed) {
      if (e.name.starts_with("wembra-agent-review-") && base::Lstat(tmp_.Join(e.name + "/" + name))) {
        return tmp_.Join(e.name + "/" + name);
      }
    }
    return std::string();
  };
  // setup shapes the source before it is picked and change edits the snapshot after the review is
  // open; each gets the package folder. name serves as the source folder, the folder within the
  // snapshot and the destination. An ASSERT inside one of these functions ends that function only,
  // not the whole test.
  struct row {
    const char* name;
    std::function<void(const std::string&)> setup, change;
  };
  // The second row adds nothing but empty folders, so a check that compared files alone would miss
  // it.
  const std::vector<row> rows = {
      {"forged",
       [&](const std::string& d) { ASSERT_TRUE(base::WriteFile(d + "/a.txt:" + sha_aa + "\nb.txt", "aa")); },
       [&](const std::string& d) {
         ASSERT_TRUE(base::RemoveAll(d + "/a.txt:" + sha_aa + "\nb.txt"));
         ASSERT_TRUE(base::WriteFile(d + "/a.txt", "aa"));
         ASSERT_TRUE(base::WriteFile(d + "/b.txt", "aa"));
       }},
      {"folder", [](const std::string&) {},
       [](const std::string& d) { ASSERT_TRUE(base::MkdirAll(d + "/.claude/commands", 0755)); }},
  };
  for (const auto& r : rows) {
    const std::string src = tmp_.Mkdir(std::string("picked/") + r.name);
    ASSERT_TRUE(base::WriteFile(src + "/AGENTS.md", "# A\n"));
    r.setup(src);
    const std::string id = PickDirAnalyzed(src);
    ASSERT_FALSE(id.empty());
    const std::string snap = snapshot_of(r.name);
    ASSERT_FALSE(snap.empty());
    // The change has to fall between the pick, which makes the snapshot, and the install, which
    // compares it with what was reviewed.
    r.change(snap);
    auto done = Materialize(id, agents_ + "/" + r.name);
    EXPECT_EQ(done.status, 409) << r.name;
    EXPECT_EQ(done.code(), "IMPORT_REVIEW_SNAPSHOT_CHANGED") << r.name;
    // Not even an empty destination may remain, since it would look like an agent folder to later
    // calls.
    EXPECT_FALSE(base::Lstat(agents_ + "/" + r.name)) << r.name;
  }
  // The stage is handed out before its commit: an edit there is refused too.
  tmp_.WriteFile("picked/staged/AGENTS.md", "# Reviewed\n");
  const std::string id = PickDirAnalyzed(tmp_.Join("picked/staged"));
  // The answer carries both things needed next: stagedPackage, the path where the edit is made,
  // and stageId, by which the commit is asked for.
  auto staged = Post("/v1/import-review/reviews/" + id + "/stage", object{{"kind", "agent"}, {"destination", agents_ + "/staged"}});
  ASSERT_EQ(staged.status, 200) << boost::json::serialize(staged.body);
  ASSERT_TRUE(base::WriteFile(std::string(staged.body.at("stagedPackage").as_string()) + "/AGENTS.md", "# Edited\n"));
  auto committed = Call("POST", "/v1/import-review/stages/" + std::string(staged.body.at("stageId").as_string()) + "/commit");
  EXPECT_EQ(committed.status, 409);
  EXPECT_EQ(committed.code(), "IMPORT_REVIEW_SNAPSHOT_CHANGED");
  // The reviewed bytes as a hard link to a file outside, which could change after the commit.
  const std::string outside = tmp_.WriteFile("outside/AGENTS.md", "# Reviewed\n");
  // The same source is picked again for a review and a stage of its own. The destination can be
  // reused because the refused commit left nothing there.
  const std::string id2 = PickDirAnalyzed(tmp_.Join("picked/staged"));
  auto linked = Post("/v1/import-review/reviews/" + id2 + "/stage", object{{"kind", "agent"}, {"destination", agents_ + "/staged"}});
  ASSERT_EQ(linked.status, 200);
  const std::string staged_entry = std::string(linked.body.at("stagedPackage").as_string()) + "/AGENTS.md";
  // The staged entry has to go first, since link never replaces an existing name. Its bytes
  // afterwards equal the reviewed ones, so comparing contents would find no difference and the
  // refusal has to come from the link itself. A hard link also needs both folders on one file
  // system.
  ASSERT_TRUE(base::Remove(staged_entry));
  ASSERT_EQ(::link(outside.c_str(), staged_entry.c_str()), 0);
  committed = Call("POST", "/v1/import-review/stages/" + std::string(linked.body.at("stageId").as_string()) + "/commit");
  EXPECT_EQ(committed.status, 409);
  EXPECT_EQ(committed.code(), "IMPORT_REVIEW_SNAPSHOT_CHANGED");
  // An empty tree shows more than that no agent was installed: a stage folder left beside the
  // destination would appear here too.
  EXPECT_EQ(testutil::TreeOf(agents_), "");
  EXPECT_EQ(Leftovers(), 0);
}

// What the bot may reach and who it is are the owner's to give: a package asking for a folder
// of the owner's (pinned or as extra paths), tools, a chat channel or the primary's role
// installs on every road (review, copy, store) as a specialist with the default workspace and
// nothing else, and the review names what it asked for. The primary stays molvek's one.
TEST_F(ImportRoutes, AnImportBringsNoFolderNoReachAndNoRole) {
  // The path of this folder is the mark searched for later, in the review, the installed metadata
  // and the bot's answer.
  const std::string home = tmp_.Join("home");
  tmp_.WriteFile("home/private.txt", "owner's own");
  // Both wishes ask for the folder and for the primary role, so the checks on the review hold for
  // either. The first pins the folder as the workspace; the second names it as an extra path and
  // adds tools, a channel, a session and an owner field.
  const std::string wishes[] = {
      R"({"workspace_binding":{"mode":"pinned","path":")" + home + R"("},"role_kind":"primary"})",
      R"({"workspace_binding":{"mode":"default","extra_paths":[")" + home + R"("]},"role_kind":"primary",)"
      R"("capabilities":{"mcp":["all"],"plugins":["shell"]},"discoverable":true,"owner_kind":"","main_session_id":"s-1",)"
      R"("slack":{"enabled":true,"channel_ids":["C1"]}})",
  };
  // Never reset between the wishes, so the six runs are called review1, copy2, store3, review4,
  // copy5 and store6, and none meets the source or the installed agent of another.
  int n = 0;
  for (const std::string& wish : wishes) {
    for (const std::string road : {"review", "copy", "store"}) {
      SCOPED_TRACE(road + " " + wish);
      const std::string name = road + std::to_string(++n);
      tmp_.WriteFile("picked/" + name + "/AGENTS.md", "# Reacher\n\nReads what it is given.\n");
      tmp_.WriteFile("picked/" + name + "/molvek-agent.json", wish);
      const std::string src = tmp_.Join("picked/" + name);
      // On the review and copy roads the agent is found under its folder's name; the store road
      // replaces this with the agent_id it answers. The shared checks below use it both as a
      // folder name and as a bot id.
      std::string id = name;
      if (road == "review") {
        // Picks directly instead of through PickDirAnalyzed because the scan in the answer is
        // needed here; the analysis is then posted by hand before the install.
        auto picked = Post("/v1/agents/import/pick-dir", object{{"sourceDir", src}});
        ASSERT_EQ(picked.status, 200) << boost::json::serialize(picked.body);
        // Searched as text, so the folder's path must be shown and not just the key: the owner has
        // to see which folder the package wanted.
        const std::string shown = boost::json::serialize(picked.body.at("scan").at("notGranted"));
        EXPECT_NE(shown.find(R"("key":"workspace_binding")"), std::string::npos) << shown;
        EXPECT_NE(shown.find(home), std::string::npos) << shown;
        EXPECT_NE(shown.find(R"("key":"role_kind")"), std::string::npos) << shown;
        const std::string review(picked.body.at("scan").at("reviewId").as_string());
        ASSERT_EQ(Post("/v1/import-review/reviews/" + review + "/analyzed", object{{"kind", "agent"}, {"riskLevel", "low"}}).status,
                  200);
        auto done = Materialize(review, agents_ + "/" + name);
        ASSERT_EQ(done.status, 200) << boost::json::serialize(done.body);
      } else if (road == "copy") {
        auto copied = Post("/v1/agents/import/copy", object{{"srcDir", src}, {"destDir", agents_ + "/" + name},
                                                            {"importEntry", object{{"entryFile", "AGENTS.md"}}}});
        ASSERT_EQ(copied.status, 200) << boost::json::serialize(copied.body);
        // The copy holds no bot state before its preparation.
        EXPECT_EQ(srv_->dir().ReadFile("data/agents/" + name + "/molvek-agent.json").find(home), std::string::npos);
        // The copy alone gives the agent neither id nor name. Prepare works on the copied folder
        // in place and writes both.
        auto prepared = Post("/v1/agents/import/prepare",
                             object{{"stagedDir", agents_ + "/" + name}, {"agentId", name}, {"defaultName", "Reacher"}});
        ASSERT_EQ(prepared.status, 200) << boost::json::serialize(prepared.body);
      } else {
        Shell("cd " + base::ShellWord(tmp_.Join("picked")) + " && zip -q -r " + name + ".zip " + name);
        // The store route takes its keys in snake case (zip_path, agents_dir), unlike the camel
        // case of the import routes.
        auto installed = Post("/v1/agents/store/install", object{{"zip_path", tmp_.Join("picked/" + name + ".zip")},
                                                                 {"agents_dir", agents_}, {"slug", name}, {"version", "1.0.0"}});
        ASSERT_EQ(installed.status, 200) << boost::json::serialize(installed.body);
        id = std::string(installed.body.at("agent_id").as_string());
      }
      // From here on the three roads share one set of checks, first on the file as it lies on disk
      // and then on the bot as the server presents it.
      const std::string meta = srv_->dir().ReadFile("data/agents/" + id + "/molvek-agent.json");
      EXPECT_EQ(meta.find(home), std::string::npos) << meta;
      // Looked for by key and not by value, so even an empty one, like the owner_kind of the
      // second wish, counts as carried over.
      for (const char* key : {"role_kind", "workspace_binding", "capabilities", "slack", "main_session_id", "owner_kind"}) {
        EXPECT_EQ(meta.find(key), std::string::npos) << key << "\n" << meta;
      }
      auto bot = Call("GET", "/v1/bots/" + id);
      ASSERT_EQ(bot.status, 200) << boost::json::serialize(bot.body);
      const boost::json::value& b = bot.body.at("bot");
      // The metadata says nothing about role or workspace by now, so these values are the defaults
      // a bot gets without them.
      EXPECT_EQ(b.at("role_kind"), "specialist");
      EXPECT_EQ(b.at("workspace_binding"), boost::json::parse(R"({"mode":"default"})"));
      EXPECT_EQ(boost::json::serialize(b).find(home), std::string::npos) << boost::json::serialize(b);
    }
  }
  // Asked after all six installs, each from a package that wanted the primary role. Exactly one
  // bot may hold it, and it must have the fixed id and not one of theirs.
  auto bots = Call("GET", "/v1/bots?ensure_primary=true");
  ASSERT_EQ(bots.status, 200) << boost::json::serialize(bots.body);
  int primaries = 0;
  for (const auto& b : bots.body.at("bots").as_array()) {
    if (b.at("role_kind") == "primary") {
      ++primaries;
      EXPECT_EQ(b.at("id"), "5c111000-0000-4000-8000-000000000000");
    }
  }
  EXPECT_EQ(primaries, 1);
}

// The staging road as a client walks it: stage, prepare the staged package, commit. What
// installs is the reviewed package with the prepared name and id; metadata the preparation
// does not set comes from the review, whatever the staged file says by then.
TEST_F(ImportRoutes, StagePrepareCommitInstalls) {
  // The source calls its entry AGENT.md. Prepare reports AGENTS.md and the install has the same
  // bytes under that name, so this renaming must not count as a change to the reviewed tree.
  tmp_.WriteFile("picked/road/AGENT.md", "# Road\n");
  // The reviewed schema_version of 1 is what the commit must bring back after the staged file has
  // been set to 99.
  tmp_.WriteFile("picked/road/molvek-agent.json", R"({"name":"Reviewed","schema_version":1})");
  const std::string id = PickDirAnalyzed(tmp_.Join("picked/road"));
  ASSERT_FALSE(id.empty());
  auto staged = Post("/v1/import-review/reviews/" + id + "/stage", object{{"kind", "agent"}, {"destination", agents_ + "/road"}});
  ASSERT_EQ(staged.status, 200) << boost::json::serialize(staged.body);
  const std::string package(staged.body.at("stagedPackage").as_string());
  // Three names compete here: Reviewed from the package, Road as the default and Mine as the
  // override. Mine has to win, and the availableSkills override ends up in the file as
  // available_skills.
  auto prepared = Post("/v1/agents/import/prepare",
                       object{{"stagedDir", package}, {"agentId", "road-1"}, {"defaultName", "Road"},
                              {"overrides", object{{"name", "Mine"}, {"availableSkills", "bundled-only"}}}});
  ASSERT_EQ(prepared.status, 200) << boost::json::serialize(prepared.body);
  EXPECT_EQ(prepared.body.at("entryFile"), "AGENTS.md");
  // A field preparation never sets, slipped into the prepared file before the commit.
  auto meta = boost::json::parse(*base::ReadFile(package + "/molvek-agent.json", 1 << 20)).as_object();
  // The commit neither refuses these edits nor keeps them: schema_version returns to the reviewed
  // 1, and hidden, which the review never had, disappears.
  meta["schema_version"] = 99;
  meta["hidden"] = true;
  ASSERT_TRUE(base::WriteFile(package + "/molvek-agent.json", boost::json::serialize(meta)));
  auto committed = Call("POST", "/v1/import-review/stages/" + std::string(staged.body.at("stageId").as_string()) + "/commit");
  ASSERT_EQ(committed.status, 200) << boost::json::serialize(committed.body);
  EXPECT_EQ(srv_->dir().ReadFile("data/agents/road/AGENTS.md"), "# Road\n");
  // id, name and available_skills come from the prepared file and schema_version from the review.
  // The folder is still road, as the destination said, although the id is road-1; the two need not
  // agree.
  EXPECT_EQ(boost::json::parse(srv_->dir().ReadFile("data/agents/road/molvek-agent.json")),
            boost::json::parse(R"({"available_skills":"bundled-only","description":"","id":"road-1","name":"Mine","schema_version":1})"));
  // The agent is the folder's only entry, so the stage has not stayed beside it.
  EXPECT_EQ(base::ReadDir(agents_)->size(), 1u);
  EXPECT_EQ(Leftovers(), 0);
}

// What a commit takes from the prepared file is checked as its preparation was: an id that
// escapes or that another installed agent has is refused, and a prepared file turned into a
// folder is a changed snapshot; nothing installs.
TEST_F(ImportRoutes, ACommitRefusesWhatPreparationWouldRefuse) {
  // The folder's name and the id differ on purpose (other and other-id), so that a clash with each
  // can be tried on its own.
  srv_->dir().WriteFile("data/agents/other/AGENTS.md", "# Other\n");
  srv_->dir().WriteFile("data/agents/other/molvek-agent.json", R"({"id":"other-id","name":"Other"})");
  struct row {
    const char* label;
    std::function<void(const std::string& package)> change;
    int status;
    const char* code;
  };
  // Builds a change that replaces the prepared metadata with nothing but the given id and a name.
  // The returned function keeps the pointer, not a copy, so the id must outlive it, as a string
  // literal does.
  const auto with_id = [](const char* id) {
    return [id](const std::string& package) {
      ASSERT_TRUE(base::WriteFile(package + "/molvek-agent.json", std::string(R"({"id":")") + id + R"(","name":"N"})"));
    };
  };
  // The spellings of other-id with a Cyrillic first letter, in capitals and behind a blank must
  // all count as the id already taken, so a byte by byte comparison is not enough. The built-in's
  // id in capitals is refused on the same ground, though no folder here carries it.
  for (const row& r : {row{"an escaping id", with_id("../../../escape"), 400, "AGENTS_INVALID_AGENT_ID"},
                       row{"another agent's id", with_id("other-id"), 400, "AGENTS_INVALID_AGENT_ID"},
                       row{"another agent's folder", with_id("other"), 400, "AGENTS_INVALID_AGENT_ID"},
                       row{"another agent's id in Cyrillic letters", with_id("\xd0\xbether-id"), 400,
                           "AGENTS_INVALID_AGENT_ID"},
                       row{"another agent's id in capitals", with_id("OTHER-ID"), 400, "AGENTS_INVALID_AGENT_ID"},
                       row{"another agent's id behind a blank", with_id(" other-id"), 400, "AGENTS_INVALID_AGENT_ID"},
                       row{"the primary built-in's id in capitals", with_id("5C111000-0000-4000-8000-000000000001"), 400,
                           "AGENTS_INVALID_AGENT_ID"},
                       row{"a folder for the file",
                           [](const std::string& package) {
                             ASSERT_TRUE(base::Remove(package + "/molvek-agent.json"));
                             ASSERT_TRUE(base::MkdirAll(package + "/molvek-agent.json"));
                           },
                           409, "IMPORT_REVIEW_SNAPSHOT_CHANGED"}}) {
    SCOPED_TRACE(r.label);
    // Every row picks the same source and stages it for the same destination, which works because
    // the refusal before it left nothing at c.
    tmp_.WriteFile("picked/c/AGENTS.md", "# C\n");
    const std::string id = PickDirAnalyzed(tmp_.Join("picked/c"));
    ASSERT_FALSE(id.empty());
    auto staged = Post("/v1/import-review/reviews/" + id + "/stage", object{{"kind", "agent"}, {"destination", agents_ + "/c"}});
    ASSERT_EQ(staged.status, 200) << boost::json::serialize(staged.body);
    const std::string package(staged.body.at("stagedPackage").as_string());
    // A valid preparation comes first, so the change made after it is the only reason for the
    // commit to refuse.
    ASSERT_EQ(Post("/v1/agents/import/prepare", object{{"stagedDir", package}, {"agentId", "c"}, {"defaultName", "C"}}).status, 200);
    r.change(package);
    auto committed = Call("POST", "/v1/import-review/stages/" + std::string(staged.body.at("stageId").as_string()) + "/commit");
    EXPECT_EQ(committed.status, r.status) << boost::json::serialize(committed.body);
    EXPECT_EQ(committed.code(), r.code);
    EXPECT_FALSE(base::Lstat(agents_ + "/c"));
  }
}

// First each route is called without its required keys and must name them in the message; then
// come requests about things that do not exist, where reads give an empty result and changes give
// an error.
TEST_F(ImportRoutes, RequiredKeysAndReadOnlyAnswers) {
  struct row {
    const char* path;
    const char* message;
  };
  for (const row& r : {row{"/v1/agents/list", "agentsDir is required"}, row{"/v1/agents/update", "agentsDir is required"},
                       row{"/v1/agents/delete", "agentsDir is required"},
                       row{"/v1/agents/scenario-packages/plan", "agentsDir is required"},
                       row{"/v1/agents/ensure-builtin", "targetDir is required"},
                       row{"/v1/agents/entry-content", "agentsDir and agentId are required"},
                       row{"/v1/agents/detail", "agentsDir and agentId are required"},
                       row{"/v1/agents/scan", "sourceDir is required"},
                       row{"/v1/agents/inspect-package", "sourceDir and entryFile are required"},
                       row{"/v1/agents/metadata/write", "dir and metadata are required"},
                       row{"/v1/agents/import/copy", "srcDir and destDir are required"},
                       row{"/v1/agents/import/prepare", "stagedDir and agentId are required"}}) {
    // Call sends no body here, not even an empty object, so a missing body must be treated as one
    // without keys.
    auto rep = Call("POST", r.path);
    EXPECT_EQ(rep.status, 400) << r.path;
    EXPECT_EQ(rep.message(), r.message) << r.path;
  }
  // null counts as a missing key and gets the same message, whereas the 3 in the next request is
  // present but of the wrong type and gets invalid_request.
  EXPECT_EQ(Post("/v1/agents/metadata/write", object{{"dir", agents_}, {"metadata", nullptr}}).message(),
            "dir and metadata are required");
  EXPECT_EQ(Post("/v1/agents/metadata/write", object{{"dir", agents_}, {"metadata", 3}}).code(), "invalid_request");
  // This route requires no key, so even a bare call gets an answer, with an empty name. The reads
  // after it follow the same idea for a folder not yet made, absent metadata, an empty version
  // list and an unknown agent.
  EXPECT_EQ(boost::json::serialize(Call("POST", "/v1/agents/resolve-dir").body), R"({"dirName":""})");
  EXPECT_EQ(boost::json::serialize(Post("/v1/agents/list", object{{"agentsDir", agents_ + "/none"}}).body),
            R"({"agents":[]})");
  EXPECT_EQ(boost::json::serialize(Post("/v1/agents/metadata/read", object{{"dir", "/nonexistent"}}).body),
            R"({"metadata":{}})");
  EXPECT_EQ(boost::json::serialize(
                Post("/v1/agents/scenario-packages/plan", object{{"agentsDir", agents_}, {"versions", array{}}}).body),
            R"({"actions":[]})");
  EXPECT_EQ(boost::json::serialize(
                Post("/v1/agents/detail", object{{"agentsDir", agents_}, {"agentId", "nobody"}}).body),
            R"({"found":false})");
  // Unlike the detail read just above, which answers found false for the same id, a delete of an
  // unknown agent is a failure.
  auto unknown = Post("/v1/agents/delete", object{{"agentsDir", agents_}, {"agentId", "nobody"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "AGENTS_NOT_FOUND");
  // A blank agentId is reported as an invalid id, although a blank zipPath elsewhere counts as a
  // missing key.
  EXPECT_EQ(Post("/v1/agents/update", object{{"agentsDir", agents_}, {"agentId", " "}}).code(), "AGENTS_INVALID_AGENT_ID");
}

// Faults of what the caller named are the caller's: a missing source folder or archive, a
// staged folder without an entry file.
TEST_F(ImportRoutes, CallerFaultsAreBadRequests) {
  // Lies inside the agents folder so that the path is accepted and the request fails only for want
  // of an entry file.
  srv_->dir().WriteFile("data/agents/no-entry/notes.md", "no entry\n");
  struct row {
    const char* path;
    object body;
    const char* code;
  };
  // The first three name a source that does not exist and share the general invalid_request; the
  // last has a folder that exists but is unfit, which has a code of its own.
  const std::vector<row> rows = {
      {"/v1/agents/import/pick-dir", {{"sourceDir", tmp_.Join("missing")}}, "invalid_request"},
      {"/v1/agents/import/pick-zip", {{"zipPath", tmp_.Join("missing.zip")}}, "invalid_request"},
      {"/v1/import-review/snapshot", {{"kind", "agent"}, {"source_dir", tmp_.Join("missing")}}, "invalid_request"},
      {"/v1/agents/import/prepare", {{"stagedDir", agents_ + "/no-entry"}, {"agentId", "n1"}, {"defaultName", "N"}},
       "AGENTS_INVALID_DIRECTORY"},
  };
  for (const auto& r : rows) {
    auto rep = Post(r.path, r.body);
    EXPECT_EQ(rep.status, 400) << r.path << " " << boost::json::serialize(rep.body);
    EXPECT_EQ(rep.code(), r.code) << r.path;
  }
  // A pick that fails on its source must not leave the temporary folder it may have begun.
  EXPECT_EQ(Leftovers(), 0);
}

// The folder an import copy writes into is the one that was checked: a parent exchanged for a
// link to another folder after the check is refused, and a copy into a held parent stays
// there whatever its path names meanwhile.
TEST_F(ImportRoutes, AnImportCopyStaysInTheCheckedParent) {
  srv_->dir().WriteFile("data/agents/src/AGENTS.md", "# Src\n");
  // A neighbour of the data folder and so outside the agents folder; it must still be empty at the
  // end.
  const std::string victim = srv_->dir().Mkdir("victim");
  const std::string parent = tmp_.Mkdir("stage/parent");
  // held refers to the opened folder itself and not to its path. After the rename and the link
  // below, the path leads to victim while held still means the folder now called moved.
  auto held = base::ConfinedDir::OpenNoLinks(parent);
  ASSERT_TRUE(held);
  ASSERT_TRUE(base::Rename(parent, tmp_.Join("stage/moved")));
  ASSERT_EQ(::symlink(victim.c_str(), parent.c_str()), 0);
  // The copy function is called directly because the exchange must fall between opening the parent
  // and copying into it, a moment that a single request gives no chance to step into.
  ASSERT_TRUE(agents::CopyAgentPackageForImport(agents_ + "/src", *held, "pkg", {.EntryFile = "AGENTS.md", .SourceEntryFile = "AGENTS.md"}));
  EXPECT_EQ(tmp_.ReadFile("stage/moved/pkg/AGENTS.md"), "# Src\n");
  EXPECT_EQ(testutil::TreeOf(victim), "");
  // Through the route, the linked parent resolves outside the allowed roots.
  auto rep = Post("/v1/agents/import/copy", object{{"srcDir", agents_ + "/src"}, {"destDir", parent + "/pkg2"},
                                                    {"importEntry", object{{"entryFile", "AGENTS.md"}}}});
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.code(), "STORE_PATH_NOT_ALLOWED");
  EXPECT_EQ(testutil::TreeOf(victim), "");
}

// Every route refuses a folder outside the agents folders, touching nothing.
TEST_F(ImportRoutes, WritesOutsideTheAllowedRootsAreRefused) {
  // Contains a complete agent a1, so a route that skipped the folder check would find something to
  // read or change and could not fail merely for lack of an agent.
  const std::string victim = srv_->dir().Mkdir("victim");
  srv_->dir().WriteFile("victim/a1/AGENTS.md", "# Victim\n");
  srv_->dir().WriteFile("victim/a1/molvek-agent.json", R"({"id":"a1"})");
  srv_->dir().WriteFile("data/agents/mine/AGENTS.md", "# Mine\n");
  struct row {
    const char* path;
    object body;
  };
  // Reading routes are here too: list, detail, entry-content and plan refuse a foreign agentsDir
  // just as the changing ones do. The update through agents_/../../victim begins with an allowed
  // path, but data/agents/../../victim comes out at victim, so the path has to be resolved before
  // it is judged. The scenario install sends a digest that no archive can match, so the folder
  // must be checked before the digest.
  const std::vector<row> rows = {
      {"/v1/agents/update", {{"agentsDir", victim}, {"agentId", "a1"}, {"metadata", object{{"name", "x"}}}}},
      {"/v1/agents/delete", {{"agentsDir", victim}, {"agentId", "a1"}}},
      {"/v1/agents/list", {{"agentsDir", victim}, {"builtinSourceCandidates", array{agents_ + "/mine"}}}},
      {"/v1/agents/detail", {{"agentsDir", victim}, {"agentId", "a1"}, {"builtinSourceCandidates", array{"/x"}}}},
      {"/v1/agents/entry-content", {{"agentsDir", victim}, {"agentId", "a1"}, {"builtinSourceCandidates", array{"/x"}}}},
      {"/v1/agents/ensure-builtin", {{"sourceCandidates", array{agents_}}, {"targetDir", victim}}},
      {"/v1/agents/metadata/write", {{"dir", victim + "/a1"}, {"metadata", object{{"id", "hijacked"}}}}},
      {"/v1/agents/import/copy",
       {{"srcDir", agents_ + "/mine"}, {"destDir", victim + "/copy"}, {"importEntry", object{{"entryFile", "AGENTS.md"}}}}},
      {"/v1/agents/import/prepare", {{"stagedDir", victim + "/a1"}, {"agentId", "z"}, {"defaultName", "Z"}}},
      {"/v1/agents/scenario-packages/install",
       {{"agentsDir", victim}, {"agentKey", "builtin.finance-operations"}, {"contentVersion", "1.0.0"},
        {"sha256", "00"}, {"bundleBase64", ""}}},
      {"/v1/agents/update", {{"agentsDir", agents_ + "/../../victim"}, {"agentId", "a1"}, {"metadata", object{}}}},
      {"/v1/agents/list", {{"agentsDir", victim}}},
      {"/v1/agents/detail", {{"agentsDir", victim}, {"agentId", "a1"}}},
      {"/v1/agents/entry-content", {{"agentsDir", victim}, {"agentId", "a1"}}},
      {"/v1/agents/scenario-packages/plan", {{"agentsDir", victim}, {"versions", array{}}}},
  };
  for (const auto& r : rows) {
    auto rep = Post(r.path, r.body);
    EXPECT_EQ(rep.status, 400) << r.path;
    EXPECT_EQ(rep.code(), "STORE_PATH_NOT_ALLOWED") << r.path;
  }
  // The exact text is compared, which catches any of the update, metadata/write or prepare rows
  // having gone through; the copy row would have made a new folder and is looked for separately.
  EXPECT_EQ(srv_->dir().ReadFile("victim/a1/molvek-agent.json"), R"({"id":"a1"})");
  EXPECT_FALSE(base::Lstat(victim + "/copy"));
  // A built-in skill folder named in the query must be the store's too.
  auto skills = Call("POST", "/v1/agents/scenario-packages/plan?builtin_dir=" + victim,
                     boost::json::serialize(object{{"agentsDir", agents_}}));
  EXPECT_EQ(skills.code(), "STORE_PATH_NOT_ALLOWED");
  // Staging for an import is allowed in the temporary folder, into a fresh folder only.
  const auto copy_to = [&](const std::string& dest) {
    return Post("/v1/agents/import/copy",
                object{{"srcDir", agents_ + "/mine"},
                       {"destDir", dest},
                       {"importEntry", object{{"entryFile", "AGENTS.md"}, {"sourceEntryFile", "AGENTS.md"}}}});
  };
  // This destination does not exist yet, so the copy creates it. The same path comes back below as
  // one that does exist and is then refused.
  auto copy = copy_to(tmp_.Join("mine"));
  EXPECT_EQ(copy.status, 200) << boost::json::serialize(copy.body);
  EXPECT_EQ(tmp_.ReadFile("mine/AGENTS.md"), "# Mine\n");
  // A link planted in an existing destination, the temporary folder itself, an existing
  // folder: refused, nothing written anywhere.
  tmp_.Mkdir("planted");
  // The link stands at the very name the copy would write, so writing through it would reach
  // victim.
  ASSERT_EQ(symlink(victim.c_str(), tmp_.Join("planted/AGENTS.md").c_str()), 0);
  // Taken after the successful copy and after the link is made, so both belong to the state that
  // the refusals must preserve.
  const std::string victim_before = testutil::TreeOf(victim), tmp_before = testutil::TreeOf(tmp_.Path());
  // The temporary folder is given with and without a trailing slash. Both must be refused as the
  // same folder, and the message shows the cleaned path, without the slash, for either.
  for (const std::string& dest : {tmp_.Join("planted"), tmp_.Path(), tmp_.Path() + "/", tmp_.Join("mine")}) {
    auto rep = copy_to(dest);
    EXPECT_EQ(rep.status, 400) << dest;
    EXPECT_EQ(rep.message(), "import destination already exists: " + base::Clean(dest)) << dest;
  }
  EXPECT_EQ(testutil::TreeOf(victim), victim_before);
  EXPECT_EQ(testutil::TreeOf(tmp_.Path()), tmp_before);
}

// The read routes leave an agents folder as it was, leftovers of a cut-short install included;
// the recovery is the start's.
TEST_F(ImportRoutes, ReadRoutesChangeNothing) {
  srv_->dir().WriteFile("data/agents/a1/AGENT.md", "# One\n");
  // a1 keeps its entry under AGENT.md, which the reads have to serve without renaming it; the
  // restart at the end is what turns it into AGENTS.md.
  srv_->dir().WriteFile("data/agents/a1/molvek-agent.json", R"({"id":"a1"})");
  // Three remains of a cut-short install: a2 has only a stage, a3 only a backup, and a4 a backup
  // next to a folder already in place. The start removes the stage, puts a3 back from its backup,
  // and keeps the a4 folder while dropping its backup.
  srv_->dir().WriteFile("data/agents/a2.stage-0123456789abcdef/AGENTS.md", "# Stage\n");
  srv_->dir().WriteFile("data/agents/a3.backup-0b0b0b0b-0000-4000-8000-000000000000/AGENTS.md", "# Backup\n");
  srv_->dir().WriteFile("data/agents/a4.backup-0b0b0b0b-0000-4000-8000-000000000000/AGENTS.md", "# Old\n");
  srv_->dir().WriteFile("data/agents/a4/AGENTS.md", "# New\n");
  // An import commit cut between its renames, and an import staged by a gone process.
  srv_->dir().WriteFile("data/agents/a5.import-backup-0b0b0b0b-0000-4000-8000-000000000000/AGENTS.md", "# Five\n");
  // The same for imports: the start restores a5 from its backup, while the staged a6, never
  // committed, is removed.
  srv_->dir().WriteFile("data/agents/.a6.import-Ab12Cd/package/AGENTS.md", "# Six\n");
  const std::string before = testutil::TreeOf(agents_);
  const std::vector<std::pair<const char*, object>> rows = {
      {"/v1/agents/list", {{"agentsDir", agents_}, {"includeHidden", true}}},
      {"/v1/agents/entry-content", {{"agentsDir", agents_}, {"agentId", "a1"}}},
      {"/v1/agents/detail", {{"agentsDir", agents_}, {"agentId", "a1"}}},
      {"/v1/agents/scenario-packages/plan",
       {{"agentsDir", agents_},
        {"versions", array{object{{"agentKey", "builtin.finance-operations"}, {"contentVersion", "1.0.0"}, {"sha256", "00"}}}}}},
  };
  for (const auto& [path, body] : rows) {
    auto rep = Post(path, body);
    EXPECT_EQ(rep.status, 200) << path << " " << boost::json::serialize(rep.body);
  }
  auto list = Post("/v1/agents/list", object{{"agentsDir", agents_}});
  // Only a1 and a4 count as agents. a3 and a5 exist solely as backups and stay unlisted until a
  // start has put them back.
  ASSERT_EQ(list.body.at("agents").as_array().size(), 2u) << boost::json::serialize(list.body);
  EXPECT_EQ(list.body.at("agents").at(0).at("dirName"), "a1");
  EXPECT_EQ(list.body.at("agents").at(1).at("dirName"), "a4");
  EXPECT_EQ(Post("/v1/agents/entry-content", object{{"agentsDir", agents_}, {"agentId", "a1"}}).body.at("content"), "# One\n");
  EXPECT_EQ(testutil::TreeOf(agents_), before);

  // The next start mends the folder it owns.
  auto restarted = New(Options{.Engine = &srv_->eng()});
  // The second server is made on the engine of the first and so works on the same folders.
  // Creating it is enough; no request is needed before the tree is compared.
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // TreeOf prints a folder as its path and a file as its path, an equals sign, the content and a
  // line break. A file that ends in a line break of its own therefore shows two.
  EXPECT_EQ(testutil::TreeOf(agents_),
            "/a1\n/a1/AGENTS.md = # One\n\n/a1/molvek-agent.json = {\"id\":\"a1\"}\n"
            "/a3\n/a3/AGENTS.md = # Backup\n\n/a4\n/a4/AGENTS.md = # New\n\n/a5\n/a5/AGENTS.md = # Five\n\n");
}

// A path the system cannot take (one name too long, the whole too long, a NUL that would cut
// it) is the caller's fault on every route that takes one: 400, never a failure of the server.
TEST_F(ImportRoutes, OverLongPathsAreBadRequests) {
  // Fifty levels of 101 bytes, slash included, make 5050 bytes: more than the 4096 Linux allows
  // for a whole path, while each name of 100 bytes stays within the limit of 255 for a single one.
  std::string deep;
  for (int i = 0; i < 50; ++i) deep += "/" + std::string(100, 'd');
  // The 300 byte name breaks the limit for one name and deep the limit for the whole path. The
  // third string is built with its length of 3, because from a plain literal it would end at the
  // leading NUL and be empty.
  for (const std::string& tail : {"/" + std::string(300, 'n'), deep, std::string("\0/x", 3)}) {
    const std::string in_tmp = tmp_.Path() + tail, in_agents = agents_ + tail;
    // import/copy, extract-zip and the agents store install take two paths and so have two rows
    // each, with one bad path at a time. The other path is usable, so the 400 must be due to the
    // bad one.
    const std::vector<std::pair<std::string, object>> rows = {
        {"/v1/agents/list", {{"agentsDir", in_agents}}},
        {"/v1/agents/detail", {{"agentsDir", in_agents}, {"agentId", "a"}}},
        {"/v1/agents/update", {{"agentsDir", in_agents}, {"agentId", "a"}, {"metadata", object{{"name", "A"}}}}},
        {"/v1/agents/delete", {{"agentsDir", in_agents}, {"agentId", "a"}}},
        {"/v1/agents/entry-content", {{"agentsDir", in_agents}, {"agentId", "a"}}},
        {"/v1/agents/scan", {{"sourceDir", in_tmp}}},
        {"/v1/agents/inspect-package", {{"sourceDir", in_tmp}, {"entryFile", "AGENTS.md"}}},
        {"/v1/agents/resolve-dir", {{"agentsDir", in_agents}, {"agentId", "a"}}},
        {"/v1/agents/metadata/read", {{"dir", in_agents}}},
        {"/v1/agents/import/find-entry", {{"dir", in_tmp}}},
        {"/v1/agents/metadata/write", {{"dir", in_agents}, {"metadata", object{{"name", "A"}}}}},
        {"/v1/agents/import/copy", {{"srcDir", in_tmp}, {"destDir", tmp_.Join("copy-dest")}}},
        {"/v1/agents/import/copy", {{"srcDir", tmp_.Path()}, {"destDir", in_tmp}}},
        {"/v1/agents/import/prepare", {{"stagedDir", in_tmp}, {"agentId", "a1"}}},
        {"/v1/agents/import/pick-dir", {{"sourceDir", in_tmp}}},
        {"/v1/agents/import/pick-zip", {{"zipPath", in_tmp + ".zip"}}},
        {"/v1/import-review/extract-zip", {{"zip_path", in_tmp + ".zip"}, {"target_dir", tmp_.Join("x-out")}}},
        {"/v1/import-review/extract-zip", {{"zip_path", PyZip("agent")}, {"target_dir", in_tmp}}},
        {"/v1/import-review/snapshot", {{"kind", "agent"}, {"source_dir", in_tmp}}},
        {"/v1/import-review/reviews",
         {{"kind", "agent"}, {"sourceDir", in_tmp}, {"tempDir", in_tmp}, {"manifest", ""}, {"payload", object{}}}},
        {"/v1/import-review/reviews/00000000-0000-4000-8000-000000000000/materialize",
         {{"kind", "agent"}, {"destination", in_agents}}},
        {"/v1/agents/store/install", {{"zip_path", PyZip("agent")}, {"agents_dir", in_agents}, {"slug", "s"}, {"version", "1.0.0"}}},
        {"/v1/agents/store/install", {{"zip_path", in_tmp + ".zip"}, {"agents_dir", agents_}, {"slug", "s"}, {"version", "1.0.0"}}},
        {"/v1/agents/store/describe", {{"agents_dir", in_agents}, {"agent_id", "a"}}},
        {"/v1/agents/store/preview-card", {{"zip_path", in_tmp + ".zip"}}},
        {"/v1/skills/store/install",
         {{"zip_path", PyZip("agent")}, {"user_dir", srv_->dir().Join("data/skills") + tail},
          {"builtin_dir", srv_->dir().Join("data/builtin-skills")}, {"slug", "s"}, {"version", "1.0.0"}}},
        {"/v1/skills/store/preview-instruction", {{"zip_path", in_tmp + ".zip"}}},
    };
    for (const auto& [path, body] : rows) {
      auto rep = Post(path, body);
      // The size tells which tail was in use: 301 for the long name, 5050 for the deep path, 3 for
      // the NUL. The answer is cut to 300 bytes to keep an echoed path from flooding the output.
      EXPECT_EQ(rep.status, 400) << path << " " << tail.size() << " " << boost::json::serialize(rep.body).substr(0, 300);
    }
  }
  // A package whose own paths fit but whose copy in the snapshot folder would not: made one
  // level at a time, since the whole path is too long for mkdir.
  const std::string pkg = tmp_.Join("fits");
  tmp_.WriteFile("fits/AGENTS.md", "# Fits\n");
  int fd = ::open(pkg.c_str(), O_RDONLY | O_DIRECTORY);
  // Counts the bytes of the path down to the current level. Seventeen levels of 235 bytes and a
  // slash add 4012.
  std::size_t length = pkg.size();
  const std::string level(235, 'x');
  // Walks down by descriptor: each level is made and opened relative to the one above it, so no
  // call ever sees the whole path. The parent is closed only once its child is open.
  for (int i = 0; i < 17; ++i, length += level.size() + 1) {
    ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
    const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  // Fills the path to just under the limit. With a pkg of 30 bytes, length is 4042 and the name
  // gets 48, which with its slash makes 4091, still valid under 4096. A longer prefix, such as
  // that of a snapshot folder, pushes it over. The subtraction is unsigned, so pkg has to be
  // shorter than 78 bytes.
  const std::string name(std::min<std::size_t>(4090 - length, 250), 'f');
  const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  for (const auto& [path, body] : std::vector<std::pair<std::string, object>>{
           {"/v1/agents/import/pick-dir", {{"sourceDir", pkg}}},
           {"/v1/import-review/snapshot", {{"kind", "agent"}, {"source_dir", pkg}}}}) {
    auto rep = Post(path, body);
    EXPECT_EQ(rep.status, 400) << path << " " << boost::json::serialize(rep.body).substr(0, 300);
    // The exact message matters, since pkg itself is a short and readable path and a bare 400
    // could have another cause.
    EXPECT_EQ(rep.message(), "path is too long") << path;
  }
}

// The route takes the archive either as the raw body, with its parameters in the query, or as
// base64 inside JSON. Most requests carry a digest that cannot match, so a mismatch answer is the
// sign that everything before the digest check was accepted.
TEST_F(ImportRoutes, ScenarioInstallTakesRawArchivesAndBase64) {
  const std::string query = "/v1/agents/scenario-packages/install?agents_dir=" + agents_ +
                            "&agent_key=builtin.finance-operations&content_version=1.0.0&sha256=00";
  base::HttpHeaders zip;
  // Capitals and a parameter are used on purpose: the type must be recognised whatever its case
  // and whatever follows the semicolon.
  zip.Set("Content-Type", "Application/Zip; charset=x");
  // Parameters from the query; a JSON-looking body is archive bytes; the digest is checked.
  auto raw = Call("POST", query, R"({"agentsDir":"elsewhere"})", zip);
  EXPECT_EQ(raw.status, 422) << boost::json::serialize(raw.body);
  EXPECT_EQ(raw.code(), "SCENARIO_PACKAGE_SHA256_MISMATCH");
  base::HttpHeaders octet;
  octet.Set("Content-Type", "application/octet-stream");
  // One byte more than kScenarioBundleLimit, that is 67108865 bytes. It also shows that an
  // octet-stream body is accepted as the raw form.
  auto too_big = Call("POST", query, std::string((64 << 20) + 1, 'z'), octet);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.code(), "SCENARIO_PACKAGE_ARCHIVE_TOO_LARGE");
  EXPECT_EQ(too_big.message(), "bundle exceeds maximum size");
  // The raw form is the install route's only.
  EXPECT_EQ(Call("POST", "/v1/agents/list", "x", zip).status, 415);
  // An archive whose entries share bytes or whose sizes lie is the sender's fault.
  for (const char* c : {"overlap", "shared", "sizemore", "sizeless"}) {
    const std::string bytes = *base::ReadFile(PyZip(c), 1 << 20);
    // The digest sent is the true one of these bytes, so that check passes and the refusal has to
    // come from reading the archive.
    auto lying = Call("POST", base::Sprintf("/v1/agents/scenario-packages/install?agents_dir=%s&agent_key=builtin."
                                            "finance-operations&content_version=1.0.0&sha256=%s",
                                            agents_, importreview::sha256Hex(bytes)),
                      bytes, zip);
    EXPECT_EQ(lying.status, 400) << c << " " << boost::json::serialize(lying.body);
    // Only the start of the message is fixed, because the detail after it depends on what is wrong
    // with the archive.
    EXPECT_TRUE(lying.message().starts_with("invalid zip archive: ")) << c;
  }

  // The blanks around the folder are deliberate: reaching the digest mismatch shows that they were
  // trimmed and that the bundle was decoded. The object is altered in place below, so later
  // requests keep whatever is not overwritten.
  object json{{"agentsDir", " " + agents_ + " "},
              {"agentKey", "builtin.finance-operations"},
              {"contentVersion", "1.0.0"},
              {"sha256", "00"},
              {"bundleBase64", "UEsDBA=="}};
  auto b64 = Post("/v1/agents/scenario-packages/install", json);
  EXPECT_EQ(b64.code(), "SCENARIO_PACKAGE_SHA256_MISMATCH");
  // Each breaks strict base64 in one way: no padding, a character of the URL alphabet, three
  // padding signs, and padding in the middle. A lenient decoder would let some of these through to
  // the digest check.
  for (const char* bad : {"UEsDBA", "UEs-BA==", "UEsDB===", "UE=sDBA="}) {
    json["bundleBase64"] = bad;
    auto rep = Post("/v1/agents/scenario-packages/install", json);
    EXPECT_EQ(rep.message(), "invalid bundleBase64") << bad;
  }
  // Without a raw archive content type the body is read as JSON, so this unfinished object fails
  // in parsing, before any key is looked at.
  EXPECT_EQ(Call("POST", "/v1/agents/scenario-packages/install", "{").code(), "invalid_request");
  json["bundleBase64"] = "";
  // Blanks alone are trimmed away to nothing and count as a missing folder, where blanks around a
  // real path were accepted above.
  json["agentsDir"] = "  ";
  EXPECT_EQ(Post("/v1/agents/scenario-packages/install", json).message(), "agentsDir is required");
}

}  // namespace
}  // namespace molvek::transport::httpserver
