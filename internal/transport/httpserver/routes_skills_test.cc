/*
 * Drives the skill, store, agent and generated-skill routes over HTTP against a running local
 * server, and tests the store path rules directly on real folders and links. Fixtures write skills
 * to disk, requests carry the token through one helper, and answers are compared by status, by
 * error code and message, or by a piece of the body. Requests within a test share the server's
 * state, so later expectations rest on earlier calls. Some tables hold requests that a loop sends
 * row by row; others hold responses, whose requests have run by the time the table is built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <tuple>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/routes_skills.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using testing::Running;

constexpr std::string_view kToken = "tok";

// An empty body is sent without a Content-Type, so a test can tell "no body at all" from a JSON
// body such as "{}".
base::HttpResponse send(Running& s, std::string method, std::string_view path, std::string body = {}) {
  base::HttpHeaders h = testing::Bearer(kToken);
  if (!body.empty()) h.Set("Content-Type", "application/json");
  return s.Do(std::move(method), path, std::move(h), std::move(body));
}

// A body that is no JSON object marks the test as failed but does not stop it. The caller then
// gets an empty object, on which a later at() for a missing key throws.
boost::json::object bodyOf(const base::HttpResponse& res) {
  auto v = base::ParseJSON(res.body);
  EXPECT_TRUE(v && v->is_object()) << res.body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

// Joins code and message with one space, and gives an empty string when the answer holds no error.
// A wanted prefix such as "skill_not_found " ends in that space, so it matches the whole code and
// leaves the message open.
std::string errorCode(const base::HttpResponse& res) {
  const auto o = bodyOf(res);
  const auto* e = o.if_contains("error");
  return e ? std::string(e->at("code").as_string()) + " " + std::string(e->at("message").as_string()) : "";
}

// Each name is followed by a comma, the last one too: two skills give "alpha,beta," and an empty
// list gives "". Comparing the string therefore checks the order and the number of entries as well
// as the names.
std::string names(const boost::json::object& o, std::string_view list = "skills") {
  std::string out;
  for (const auto& s : o.at(list).as_array()) out += std::string(s.at("name").as_string()) + ",";
  return out;
}

// The front matter name defaults to the folder name. The body line "Use <name>." is what the
// instruction preview later returns. The ASSERT macros return from this helper alone, so the
// calling test goes on after a failure here.
void writeSkill(std::string_view parent, std::string_view folder, std::string_view name = {}) {
  const std::string dir = base::Join(parent, folder);
  ASSERT_TRUE(base::MkdirAll(dir));
  const std::string n = name.empty() ? std::string(folder) : std::string(name);
  ASSERT_TRUE(base::WriteFile(base::Join(dir, "SKILL.md"),
                              "---\nname: " + n + "\ndescription: The " + n + " skill\n---\nUse " + n + ".\n"));
}

// Runs a program to its end; its exit status.
int run(std::vector<std::string> argv, std::string_view dir) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.dir = std::string(dir);
  auto res = base::RunCommand(base::Background(), std::move(o), 1 << 16);
  // A program that could not be run gives -1, and one that ended badly gives its own code. Both
  // are also recorded as test failures, the second with the program's error output, before control
  // goes back to the caller.
  EXPECT_TRUE(res) << (res ? "" : res.error().Message());
  if (res && !res->status.Success()) ADD_FAILURE() << res->err;
  return res ? res->status.code : -1;
}

// A local server with one skill of each kind: built-in alpha, user beta and gamma, and
// proj-only in a project folder that only the query names.
struct SkillsServer {
  // The member s is constructed before this body runs, so the server is already up and its data
  // folder known when the skills are written under it.
  SkillsServer() {
    writeSkill(builtin(), "alpha");
    writeSkill(user(), "beta");
    writeSkill(user(), "gamma");
    writeSkill(project(), "proj-only");
  }
  std::string data() const { return s.eng().DataDir(); }
  std::string user() const { return base::Join(data(), "skills"); }
  std::string builtin() const { return base::Join(data(), "builtin-skills"); }
  std::string project() const { return s.dir().Join("project/skills"); }
  // Mutable lets the const path helpers above use the server as a non-const object. The token is
  // the one that send() puts in its header.
  mutable Running s{{.Token = std::string(kToken)}};
};

TEST(SkillsRoutes, ListPagesFiltersAndRefusesBadQueries) {
  SkillsServer f;
  // Must come before the table: gamma stays listed by default, but the include_disabled=false row
  // expects it to be gone.
  ASSERT_EQ(send(f.s, "PATCH", "/v1/skills/gamma", R"({"enabled":false})").status, 200);
  struct Row {
    std::string query;
    int status;
    std::string want;  // the names listed, or the error's code and message
    std::int64_t total;
  };
  // This folder is not created. A user_dir that does not exist is still judged by where it would
  // be.
  const std::string outside = f.s.dir().Join("elsewhere");
  // The total counts what the filters leave, before paging: offset=5 lists nothing and
  // limit=1&offset=1 lists only beta, yet both report 3. The source and include_disabled filters
  // do lower it. With both numbers malformed the limit is the one reported, and "USER" in capitals
  // selects the same skills as the lower-case source.
  const Row rows[] = {
      {"", 200, "alpha,beta,gamma,", 3},
      {"?offset=5", 200, "", 3},
      {"?limit=0", 200, "", 3},
      {"?limit=1&offset=1", 200, "beta,", 3},
      {"?limit=+2", 200, "alpha,beta,", 3},
      {"?include_disabled=false", 200, "alpha,beta,", 2},
      {"?source=USER", 200, "beta,gamma,", 2},
      {"?project_dir=" + f.project() + "&source=project", 200, "proj-only,", 1},
      {"?limit=-1", 400, "invalid_request limit must be a non-negative integer", 0},
      {"?limit=x&offset=y", 400, "invalid_request limit must be a non-negative integer", 0},
      {"?offset=1.5", 400, "invalid_request offset must be a non-negative integer", 0},
      {"?include_disabled=no", 400, "invalid_request include_disabled must be a boolean", 0},
      {"?user_dir=" + outside, 400, "STORE_PATH_NOT_ALLOWED store path is outside the allowed directories", 0},
      {"?builtin_dir=/", 400, "STORE_PATH_NOT_ALLOWED store path is outside the allowed directories", 0},
  };
  for (const auto& row : rows) {
    auto res = send(f.s, "GET", "/v1/skills" + row.query);
    EXPECT_EQ(res.status, row.status) << row.query << " " << res.body;
    // An error answer has no skill list, so the row ends here; going on would make names() throw
    // on the missing key.
    if (row.status != 200) {
      EXPECT_EQ(errorCode(res), row.want) << row.query;
      continue;
    }
    const auto o = bodyOf(res);
    EXPECT_EQ(names(o), row.want) << row.query;
    EXPECT_EQ(o.at("total").as_int64(), row.total) << row.query;
    EXPECT_EQ(o.at("skills_dir").as_string(), f.user()) << row.query;
  }
  // Looks at the raw text, because an empty page has to be written as an empty array.
  EXPECT_THAT(send(f.s, "GET", "/v1/skills?limit=0").body, HasSubstr(R"("skills":[])"));
  auto refreshed = send(f.s, "POST", "/v1/skills/refresh");
  EXPECT_EQ(names(bodyOf(refreshed)), "alpha,beta,gamma,");
  // Without the token nothing of the group runs.
  EXPECT_EQ(f.s.Do("GET", "/v1/skills").status, 401);
  EXPECT_EQ(f.s.Do("DELETE", "/v1/skills/beta").status, 401);
  // A failed lookup counts as absent here, and as present where value_or(true) guards a check for
  // absence, so an error from Exists fails the test in both directions.
  EXPECT_TRUE(base::Exists(base::Join(f.user(), "beta")).value_or(false));
}

TEST(SkillsRoutes, SingleSkillRoutesAnswerTheirEdges) {
  SkillsServer f;
  // Its path begins with the same text as the allowed "skills" folder. A plain string prefix test
  // would accept it, while the relative path from skills is "../skills-copy", which is refused.
  const std::string other = base::Join(f.data(), "skills-copy");  // not a skills folder
  writeSkill(other, "beta");
  const std::string proj = "?project_dir=" + f.project();
  struct Row {
    std::string method, path, body;
    int status;
    std::string want;  // error code and message (prefix), or a piece of the answer
  };
  // The loop sends the rows in this order, and the last one deletes beta, so the rows that need
  // beta stand before it. An empty body is a JSON error, whereas "{}", "null" and a null value all
  // count as a missing boolean. The project skill can be read by name when project_dir is given,
  // but changing it or reading its files answers 404. Of the two overlong paths, the one made of
  // slashes would shrink to x/x if cleaned, and it is still expected to be too long.
  const Row rows[] = {
      {"PATCH", "/v1/skills/beta", "{}", 400, "invalid_request enabled must be a boolean"},
      {"PATCH", "/v1/skills/beta", R"({"enabled":null})", 400, "invalid_request enabled must be a boolean"},
      {"PATCH", "/v1/skills/beta", "null", 400, "invalid_request enabled must be a boolean"},
      {"PATCH", "/v1/skills/beta", "", 400, "invalid_request invalid JSON body: "},
      {"PATCH", "/v1/skills/beta", R"({"enabled":"yes"})", 400, "invalid_request invalid JSON body: "},
      {"PATCH", "/v1/skills/alpha", R"({"enabled":false})", 409, "skill_builtin_read_only "},
      {"DELETE", "/v1/skills/alpha", "", 409, "skill_builtin_read_only "},
      {"PATCH", "/v1/skills/proj-only" + proj, R"({"enabled":false})", 404, "skill_not_found "},
      {"DELETE", "/v1/skills/proj-only" + proj, "", 404, "skill_not_found "},
      {"GET", "/v1/skills/proj-only/files" + proj, "", 404, "skill_not_found "},
      {"GET", "/v1/skills/proj-only/files/content" + proj + "&path=SKILL.md", "", 404, "skill_not_found "},
      {"GET", "/v1/skills/proj-only", "", 404, "skill_not_found "},
      {"GET", "/v1/skills/proj-only" + proj + "&source=user", "", 200, R"("dir_name":"proj-only")"},
      {"GET", "/v1/skills/beta/files/content", "", 400, "invalid_request missing path query parameter"},
      {"GET", "/v1/skills/%20/files/content", "", 400, "invalid_request missing skill name"},
      {"GET", "/v1/skills/beta/files/content?path=../gamma/SKILL.md", "", 400,
       "access_denied file outside skill directory"},
      {"GET", "/v1/skills/beta/files/content?path=%20SKILL.md%20", "", 200, R"("path":"SKILL.md","content":"---)"},
      {"GET", "/v1/skills/beta/files/content?path=" + std::string(5000, 'a'), "", 400, "invalid_request path is too long"},
      {"GET", "/v1/skills/beta/files/content?path=x" + std::string(4200, '/') + "x", "", 400,
       "invalid_request path is too long"},
      {"GET", "/v1/skills/beta/files", "", 200, R"({"dir_name":"beta","files":[{"path":"SKILL.md","kind":"markdown")"},
      {"GET", "/v1/skills/beta/publish-preview", "", 200, R"({"dirName":"beta","name":"beta")"},
      {"GET", "/v1/skills/created-by-session", "", 200, R"({"entries":[]})"},
      {"GET", "/v1/skills/beta?user_dir=" + other, "", 400, "STORE_PATH_NOT_ALLOWED "},
      {"DELETE", "/v1/skills/beta?user_dir=" + other, "", 400, "STORE_PATH_NOT_ALLOWED "},
      {"DELETE", "/v1/skills/beta?user_dir=%20" + f.user() + "%20", "", 200,
       R"({"deleted":true,"name":"beta","dir_name":"beta"})"},
  };
  for (const auto& row : rows) {
    auto res = send(f.s, row.method, row.path, row.body);
    EXPECT_EQ(res.status, row.status) << row.method << " " << row.path << " " << res.body;
    // Refusals are compared by their beginning, since some messages end in parser text that the
    // row leaves open. Successful answers need only contain the wanted piece.
    if (row.status == 200) {
      EXPECT_THAT(res.body, HasSubstr(row.want)) << row.path;
    } else {
      EXPECT_THAT(errorCode(res), ::testing::StartsWith(row.want)) << row.path << " " << res.body;
    }
  }
  // The refused delete removed nothing; the allowed one removed the user skill.
  EXPECT_TRUE(base::Exists(base::Join(other, "beta/SKILL.md")).value_or(false));
  EXPECT_FALSE(base::Exists(base::Join(f.user(), "beta")).value_or(true));
}

TEST(SkillsRoutes, InstallSyncRegistrationAndAvailable) {
  SkillsServer f;
  // The skill is built outside the user folder, so finding delta in the later list of available
  // skills shows that the install put it there.
  const std::string src = f.s.dir().Join("src");
  writeSkill(src, "delta");
  auto installed = send(f.s, "POST", "/v1/skills/install", R"({"source_dir":")" + base::Join(src, "delta") + R"("})");
  EXPECT_EQ(installed.status, 201) << installed.body;
  EXPECT_THAT(installed.body, HasSubstr(R"("dir_name":"delta")"));
  // The same request a second time must be refused, not overwrite the installed folder.
  auto again = send(f.s, "POST", "/v1/skills/install", R"({"source_dir":")" + base::Join(src, "delta") + R"("})");
  EXPECT_EQ(errorCode(again), "skill_already_exists skill already exists: delta");
  EXPECT_EQ(errorCode(send(f.s, "POST", "/v1/skills/install", R"({"source_dir":""})")),
            "invalid_request missing source_dir");

  // Built-in sync: a missing source gives four empty lists, then installed, then up to date.
  const std::string packaged = f.s.dir().Join("packaged");
  // Without a target an empty target_dir is sent, which is accepted like a missing one. The paths
  // are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  auto sync = [&](std::string_view source, std::string_view target = {}) {
    return send(f.s, "POST", "/v1/skills/sync-builtin",
                base::Sprintf(R"({"source_dir":"%s","target_dir":"%s"})", source, target));
  };
  // The packaged folder does not exist yet, which is an empty result and no error. The newline is
  // a separate literal because a raw string would keep the backslash and the n as two characters.
  EXPECT_EQ(sync(packaged).body, R"({"installed":[],"repaired":[],"up_to_date":[],"skipped_newer":[]})" "\n");
  writeSkill(packaged, "docx");
  EXPECT_THAT(sync(packaged).body, HasSubstr(R"("installed":["docx"])"));
  EXPECT_THAT(sync(packaged).body, HasSubstr(R"("up_to_date":["docx"])"));
  EXPECT_EQ(errorCode(sync(packaged, f.s.dir().Join("victim"))), "STORE_PATH_NOT_ALLOWED store path is outside the allowed directories");
  // The refusal has to come before the target folder is made, so nothing of that name may be left
  // on disk.
  EXPECT_FALSE(base::Exists(f.s.dir().Join("victim")).value_or(true));

  // Registration: the sidecar is written once and the ids stay; a folder without SKILL.md
  // gets none.
  const std::string md = base::Join(f.user(), "gamma/SKILL.md");
  auto reg = [&](std::string_view path) {
    return send(f.s, "POST", "/v1/skills/registration", base::Sprintf(R"({"file_path":"%s","source":" user "})", path));
  };
  const auto first = reg(md);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(first.body, HasSubstr(R"("definitionId":")"));
  const std::string sidecar = base::Join(f.user(), "gamma/.molvek-skill-store.json");
  // Read before the second registration, so that the comparison below is against the bytes of the
  // first one. An equal answer with an unchanged file shows that the ids were reused and not made
  // anew.
  auto written = base::ReadFile(sidecar, 1 << 20);
  ASSERT_TRUE(written);
  EXPECT_EQ(reg(md).body, first.body);
  EXPECT_EQ(base::ReadFile(sidecar, 1 << 20).value_or(""), *written);
  const std::string plain = f.s.dir().Join("plain");
  ASSERT_TRUE(base::MkdirAll(plain));
  // A folder without SKILL.md and a folder that does not exist both answer null, not an error; a
  // blank file_path is the case that is refused.
  EXPECT_EQ(reg(base::Join(plain, "notes.txt")).body, "{\"registration\":null}\n");
  EXPECT_EQ(reg(f.s.dir().Join("missing/SKILL.md")).body, "{\"registration\":null}\n");
  EXPECT_FALSE(base::Exists(base::Join(plain, ".molvek-skill-store.json")).value_or(true));
  EXPECT_EQ(errorCode(reg("")), "invalid_request missing file_path");

  // Available skills: an empty body takes the defaults; an empty user_skills_dir drops them.
  auto available = [&](std::string body) { return names(bodyOf(send(f.s, "POST", "/v1/skills/available", body))); };
  // Built-in skills come first and user skills after them, each group by name, which is why docx
  // stands before beta. The list also depends on the steps above: docx came from the sync and
  // delta from the install.
  EXPECT_EQ(available(""), "alpha,docx,beta,delta,gamma,");
  EXPECT_EQ(available(R"({"user_skills_dir":""})"), "alpha,docx,");
  // Null behaves like a missing field and keeps the default folder, unlike the empty string in the
  // row before.
  EXPECT_EQ(available(R"({"user_skills_dir":null})"), "alpha,docx,beta,delta,gamma,");
  const std::string cmds = f.s.dir().Join("cmds");
  ASSERT_TRUE(base::MkdirAll(cmds));
  ASSERT_TRUE(base::WriteFile(base::Join(cmds, "cmd-skill.md"), "---\ndescription: A command\n---\nDo it.\n"));
  // The user skills are dropped by the empty folder. The entry says "User" with a capital, yet a
  // "project" source is expected in the answer, and the entry with a blank dir does not make the
  // request fail.
  auto listed = send(f.s, "POST", "/v1/skills/available",
                     base::Sprintf(R"({"user_skills_dir":"","commands_dirs":[{"dir":"%s","source":"User"},{"dir":" "}]})", cmds));
  EXPECT_THAT(listed.body, HasSubstr(R"("source":"project")"));
}

TEST(SkillsRoutes, StoreMetadataRoutesStayInsideTheSkillRoots) {
  SkillsServer f;
  const std::string beta = base::Join(f.user(), "beta");
  const std::string q = "/v1/skills/store-metadata?skill_dir=" + beta;
  // Nothing has been stored for beta so far, and that is answered with null, not with an error.
  EXPECT_EQ(send(f.s, "GET", q).body, "{\"metadata\":null}\n");
  const std::string meta = R"({"source":"store","storeSlug":"s","storeVersion":"1.0.0","installedAt":"2026-01-01T00:00:00Z"})";
  // The skill_dir is padded with spaces, and the write must still land in beta, because the
  // following read uses the path without them.
  auto put = send(f.s, "PUT", "/v1/skills/store-metadata", R"({"skill_dir":" )" + beta + R"( ","metadata":)" + meta + "}");
  EXPECT_EQ(put.body, "{\"ok\":true}\n");
  EXPECT_THAT(send(f.s, "GET", q).body, HasSubstr(R"("storeSlug":"s")"));
  // A user folder is not a built-in one, and no folder outside the roots is read or written.
  for (const std::string& path : {q + "&source=builtin", "/v1/skills/store-metadata?skill_dir=" + f.s.dir().Join("x"),
                                  std::string("/v1/skills/store-metadata?skill_dir=relative/skills/beta")}) {
    EXPECT_EQ(errorCode(send(f.s, "GET", path)), "STORE_PATH_NOT_ALLOWED store path is outside the allowed directories");
  }
  // The folder has to exist, so that the refusal can only come from its place outside the roots
  // and not from its absence.
  const std::string plain = f.s.dir().Join("plain");
  ASSERT_TRUE(base::MkdirAll(plain));
  auto refused = send(f.s, "PUT", "/v1/skills/store-metadata", R"({"skill_dir":")" + plain + R"(","metadata":)" + meta + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(base::Exists(base::Join(plain, ".molvek-skill-store.json")).value_or(true));
}

// Stateless mode mounts none of the group.
TEST(SkillsRoutes, StatelessServesNone) {
  // The token is valid, so a 404 here means that the route does not exist, where a missing login
  // would have given 401.
  Running s({.Token = std::string(kToken)}, "stateless");
  for (auto [method, path] : {std::pair{"GET", "/v1/skills"}, {"GET", "/v1/generated-skills"},
                              {"POST", "/v1/skills/store/describe"}, {"POST", "/v1/agents/store/install"}}) {
    EXPECT_EQ(send(s, method, path).status, 404) << path;
  }
}

// The path rules on real folders: links resolved on both sides, a dangling link refused.
TEST(StorePathRules, TableOfPaths) {
  testutil::TempDir t;
  const std::string base_dir = t.Join("data/skills");
  ASSERT_TRUE(base::MkdirAll(base::Join(base_dir, "inner")));
  ASSERT_TRUE(base::MkdirAll(t.Join("outside")));
  ASSERT_TRUE(base::MkdirAll(t.Join("real-tmp")));
  // Two links lead to folders outside and inside the base, the third to a target that is not
  // created. The last gives real-tmp a second name, so that a link can stand on either side of the
  // comparison.
  ASSERT_EQ(::symlink(t.Join("outside").c_str(), base::Join(base_dir, "out-link").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(base_dir, "inner").c_str(), base::Join(base_dir, "in-link").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("outside/none").c_str(), base::Join(base_dir, "dangling").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("real-tmp").c_str(), t.Join("tmp-link").c_str()), 0);
  struct Row {
    std::string path;
    std::vector<std::string> bases;
    bool allowed;
  };
  const std::vector<std::string> skills = {base_dir};
  // "//inner/./x/../new" is cleaned to inner/new; new is missing, inner resolves, and the joined
  // path is inside. For dangling/child the climb stops at the link, because the link itself
  // exists, and resolving it then fails. The path out-link/new becomes outside/new. The zero byte
  // needs the explicit length 2, since a plain literal would end before it. A base that does not
  // exist simply fails to match, and the next one is tried.
  const Row rows[] = {
      {base_dir, skills, true},
      {"  " + base_dir + "/  ", skills, true},
      {base_dir + "//inner/./x/../new", skills, true},
      {base_dir + "/not/yet/there", skills, true},
      {base_dir + "/in-link/deeper", skills, true},
      {base_dir + "/../agents", skills, false},
      {base_dir + "/out-link", skills, false},
      {base_dir + "/out-link/new", skills, false},
      {base_dir + "/dangling", skills, false},
      {base_dir + "/dangling/child", skills, false},
      {"data/skills/inner", skills, false},
      {"", skills, false},
      {base_dir + std::string("\0x", 2), skills, false},
      {t.Join("data"), skills, false},
      {t.Join("data/skillsx"), skills, false},
      {t.Join("real-tmp/p.zip"), {t.Join("tmp-link")}, true},
      {t.Join("tmp-link/p.zip"), {t.Join("real-tmp")}, true},
      {t.Join("real-tmp/p.zip"), {"relative-tmp"}, false},
      {base_dir + "/inner", {t.Join("nowhere/skills"), base_dir}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(storePathAllowed(row.path, row.bases), row.allowed) << row.path;
  }
  // The expected value is resolved too, because the temporary folder may itself lie behind a link.
  // The link turns into inner, and the missing a/b is put back after it.
  EXPECT_EQ(resolveStorePath(base_dir + "/in-link/a/b"), base::Join(*base::RealPath(base_dir), "inner/a/b"));
  EXPECT_FALSE(resolveStorePath(base_dir + "/dangling"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  // Rel works on the cleaned target, so this one gives "../c" and is outside, although its text
  // begins with the root.
  EXPECT_FALSE(pathWithin("/a/b", "/a/b/../c"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b/..c"));

  // The archive base: TMPDIR as it stands (a relative one accepts nothing), "/tmp" when empty.
  EXPECT_TRUE(storePathAllowed(t.Join("real-tmp/p.zip"), storeArchiveBases(t.Join("tmp-link"))));
  EXPECT_FALSE(storePathAllowed(t.Join("real-tmp/p.zip"), storeArchiveBases("relative-tmp")));
  EXPECT_EQ(storeArchiveBases(""), std::vector<std::string>{"/tmp"});
  // Whether the test's folder lies under "/tmp" depends on the machine, so the expected answer is
  // worked out and not written as true or false.
  EXPECT_EQ(storePathAllowed(t.Join("real-tmp/p.zip"), storeArchiveBases("")),
            pathWithin(*resolveStorePath("/tmp"), *resolveStorePath(t.Join("real-tmp/p.zip"))));
  EXPECT_FALSE(storePathAllowed("/etc/hostname", storeArchiveBases("")));
}

// The three roots: the registry's local root, the configured skills_root and the data folder.
TEST(StorePathRules, RootsOfTheRegistryTheConfigurationAndTheDataFolder) {
  Running s({.Token = std::string(kToken)});
  const std::string data = s.eng().DataDir();
  const std::string configured = s.dir().Join("configured");
  ASSERT_TRUE(base::MkdirAll(data));
  // Written while the server is running: storeSkillRoots loads the configuration on each call, so
  // the new root counts without a restart.
  ASSERT_TRUE(base::WriteFile(base::Join(data, "config.toml"), "skills_root = \"" + configured + "\"\n"));
  const std::string registry = base::Join(data, "registry");
  auto rpc = send(s, "POST", "/rpc",
                  base::Sprintf(R"({"id":"1","method":"registry.configure","params":{"backend":"local_dir","root":"%s"}})",
                                registry));
  ASSERT_THAT(rpc.body, HasSubstr(R"("result")"));
  EXPECT_EQ(storeSkillRoots(s.eng()), (std::vector<std::string>{registry, configured, data}));
  // The configured root is not created by this test. Its subfolders are accepted all the same,
  // since missing names are put back after the part that exists. The agents path is the allowed
  // folder itself, which counts as inside.
  for (const std::string& root : {registry, configured, data}) {
    EXPECT_TRUE(storePathAllowed(base::Join(root, "skills/x"), storeSubdirs(s.eng(), "skills"))) << root;
    EXPECT_TRUE(storePathAllowed(base::Join(root, "agents"), storeSubdirs(s.eng(), "agents"))) << root;
  }
  // Cleaned, this is the agents folder of the same root, which is allowed for agents and not for
  // skills.
  EXPECT_FALSE(storePathAllowed(base::Join(data, "skills/../agents"), storeSubdirs(s.eng(), "skills")));
}

// Store archives built with zip in a folder of the archive base (TMPDIR or /tmp).
struct StoreServer : SkillsServer {
  // The SkillsServer part is built first, so the server and its folders exist here. The checks are
  // EXPECT and not ASSERT, because ASSERT cannot be used in a constructor. The zip program has to
  // be installed; it runs inside the parent folder, so the entries begin with pkg/ or helper/ and
  // not with the full path.
  StoreServer() {
    EXPECT_TRUE(base::MkdirAll(work()));
    writeSkill(base::Join(work(), "v1"), "pkg", "pkg");
    writeSkill(base::Join(work(), "agent"), "helper");
    EXPECT_TRUE(base::WriteFile(base::Join(work(), "agent/helper/CLAUDE.md"), "# Helper\n"));
    EXPECT_TRUE(base::WriteFile(base::Join(work(), "agent/helper/molvek-agent.json"),
                                R"({"description":"Helps","capability_boundary":"Reads only"})"));
    EXPECT_EQ(run({"zip", "-qr", zip("pkg.zip"), "pkg"}, base::Join(work(), "v1")), 0);
    EXPECT_EQ(run({"zip", "-qr", zip("agent.zip"), "helper"}, base::Join(work(), "agent")), 0);
  }
  // The server's folder must lie under TMPDIR, or under /tmp when that is unset or empty.
  // Otherwise the archives would be refused for their place and the store tests could not reach
  // the steps they are about.
  std::string work() const { return s.dir().Join("work"); }
  std::string zip(std::string_view name) const { return base::Join(work(), name); }
  // A piece of a JSON object without braces, which post() adds. The spaces around the user folder
  // check that the routes trim it.
  std::string dirs() const { return base::Sprintf(R"("user_dir":" %s ","builtin_dir":"%s")", user(), builtin()); }
  base::HttpResponse post(std::string_view path, std::string_view fields) {
    return send(s, "POST", path, "{" + std::string(fields) + "}");
  }
  // The extra text is pasted straight after the version, so it has to begin with a comma when it
  // is not empty.
  base::HttpResponse install(std::string_view version, std::string_view extra = {}) {
    return post("/v1/skills/store/install",
                base::Sprintf(R"(%s,"zip_path":"%s","slug":"pkg-slug","version":"%s"%s)", dirs(), zip("pkg.zip"),
                              version, extra));
  }
};

TEST(StoreRoutes, SkillInstallPlanPolicyAndRefusals) {
  StoreServer f;
  // The later calls describe, plan and lock this install, so it must come first. Version 1.0.0 is
  // also what the plan for 1.1.0 and the refused 0.9.0 are measured against.
  auto first = f.install("1.0.0");
  EXPECT_EQ(first.body, R"({"dir_name":"pkg","name":"pkg","source":"user"})" "\n");
  const std::string pkg = base::Sprintf(R"(%s,"dir_name":"pkg")", f.dirs());
  EXPECT_EQ(f.post("/v1/skills/store/describe", pkg).body, R"({"slug":"pkg-slug","eligible":true,"policy_locked":false})" "\n");
  EXPECT_EQ(f.post("/v1/skills/store/plan-update", pkg + R"(,"incoming_version":"1.1.0")").body, "{\"should_install\":true}\n");
  EXPECT_EQ(f.post("/v1/skills/store/record-check", pkg + R"(,"latest_version":"1.2.0","latest_changelog":null)").body,
            "{\"auto_apply\":false}\n");
  struct Row {
    base::HttpResponse res;
    std::string want;
  };
  // The requests run from top to bottom while the table is initialised, so the policy is locked
  // before the plan that expects the lock. The beta skill was written by hand, not installed from
  // the store, and so cannot be updated. The describe call without builtin_dir is refused because
  // both folders are checked together, and an empty one does not resolve.
  const Row rows[] = {
      {f.install("0.9.0"), "STORE_DOWNGRADE_NOT_ALLOWED STORE_DOWNGRADE_NOT_ALLOWED"},
      {f.install(" "), "invalid_request missing slug or version"},
      {f.install("2.0.0", R"(,"expected_sha256":"00000000000000000000000000000000")"),
       "invalid_request Checksum mismatch: expected 000000000000"},
      {f.post("/v1/skills/store/describe", base::Sprintf(R"(%s,"dir_name":"nope")", f.dirs())), "not_found Skill not found"},
      {f.post("/v1/skills/store/plan-update", base::Sprintf(R"(%s,"dir_name":"beta","incoming_version":"2.0.0")", f.dirs())),
       "STORE_UPDATE_NOT_SUPPORTED STORE_UPDATE_NOT_SUPPORTED"},
      {f.post("/v1/skills/store/update-policy", pkg + R"(,"update_policy":"locked")"), ""},
      {f.post("/v1/skills/store/plan-update", pkg + R"(,"incoming_version":"2.0.0")"),
       "STORE_UPDATE_POLICY_LOCKED STORE_UPDATE_POLICY_LOCKED"},
      {send(f.s, "POST", "/v1/skills/store/describe"), "invalid_request invalid JSON body: "},
      {f.post("/v1/skills/store/describe", base::Sprintf(R"("user_dir":"%s","dir_name":"pkg")", f.user())),
       "STORE_PATH_NOT_ALLOWED "},
      {f.post("/v1/skills/store/describe", R"("user_dir":"data/skills","builtin_dir":"data/builtin-skills")"),
       "STORE_PATH_NOT_ALLOWED "},
      {f.post("/v1/skills/store/install", base::Sprintf(R"(%s,"zip_path":"/etc/passwd","slug":"s","version":"1")", f.dirs())),
       "STORE_PATH_NOT_ALLOWED "},
      {f.post("/v1/skills/store/preview-instruction", R"("zip_path":"work/pkg.zip")"), "STORE_PATH_NOT_ALLOWED "},
      {f.post("/v1/skills/store/preview-instruction", base::Sprintf(R"("zip_path":"%s")", f.zip("missing.zip"))),
       "invalid_request invalid zip archive"},
  };
  for (const auto& row : rows) {
    // An empty want marks the policy change, the row that must succeed, and its whole body is
    // compared.
    if (row.want.empty()) {
      EXPECT_EQ(row.res.body, "{\"ok\":true}\n");
    } else {
      EXPECT_THAT(errorCode(row.res), ::testing::StartsWith(row.want)) << row.res.body;
    }
  }
  // The instruction is the text after the front matter, without its final newline. The path is
  // padded with spaces that must be trimmed.
  EXPECT_EQ(f.post("/v1/skills/store/preview-instruction", base::Sprintf(R"("zip_path":" %s ")", f.zip("pkg.zip"))).body,
            "{\"instruction\":\"Use pkg.\"}\n");
}

// A package that names a file outside its folder, or links out, is refused and writes
// nothing outside the unpacking folder.
TEST(StoreRoutes, HostileArchivesAreRefused) {
  StoreServer f;
  // Takes the archive, an entry name and optionally a link name. Python's zipfile keeps the Unix
  // mode in the upper 16 bits of external_attr, where 0o120777 means a symbolic link, and the
  // entry's content, /etc, is the link's target.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr(sys.argv[2], '---\\nname: evil\\n---\\nx\\n')\n"
      "if len(sys.argv) > 3:\n"
      "    i = zipfile.ZipInfo(sys.argv[3]); i.external_attr = 0o120777 << 16; z.writestr(i, '/etc')\n"
      "z.close()\n";
  const std::string py = f.zip("make.py");
  ASSERT_TRUE(base::WriteFile(py, script));
  // The first two entries leave the unpacking folder, one by climbing and one by an absolute name.
  // The third package has an ordinary SKILL.md, so its refusal rests on the link beside it.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"climb.zip", "../../escaped/SKILL.md", ""},
      {"abs.zip", "/tmp/escaped-abs/SKILL.md", ""},
      {"link.zip", "evil/SKILL.md", "evil/etc"},
  };
  for (const auto& [name, entry, link] : cases) {
    std::vector<std::string> argv = {"python3", py, f.zip(name), entry};
    if (!link.empty()) argv.push_back(link);
    if (run(argv, f.work()) != 0) continue;  // an entry name Python refuses to write
    auto res = f.post("/v1/skills/store/install",
                      base::Sprintf(R"(%s,"zip_path":"%s","slug":"evil","version":"1.0.0")", f.dirs(), f.zip(name)));
    EXPECT_EQ(res.status, 400) << name << " " << res.body;
  }
  EXPECT_FALSE(base::Exists(f.s.dir().Join("escaped")).value_or(true));
  // Each case asks for the slug evil, and the skill also carries that name, so this folder would
  // show that one of the packages had been installed.
  EXPECT_FALSE(base::Exists(base::Join(f.user(), "evil")).value_or(true));
}

TEST(StoreRoutes, AgentRoutes) {
  StoreServer f;
  const std::string agents = base::Join(f.data(), "agents");
  ASSERT_TRUE(base::MkdirAll(agents));
  const std::string dir = base::Sprintf(R"("agents_dir":" %s ")", agents);
  auto installed = f.post("/v1/agents/store/install",
                          base::Sprintf(R"(%s,"zip_path":"%s","slug":"helper","version":"1.0.0")", dir, f.zip("agent.zip")));
  // Stops the test here on a failed install, because the next line would throw on an answer
  // without agent_id, and the later calls need that id.
  ASSERT_EQ(installed.status, 200) << installed.body;
  const std::string id(bodyOf(installed).at("agent_id").as_string());
  EXPECT_THAT(f.post("/v1/agents/store/describe", dir + R"(,"agent_id":")" + id + "\"").body,
              HasSubstr(R"("eligible":true)"));
  // An older version is no error when planning: 0.1.0 against the installed 1.0.0 just answers
  // that there is nothing to install.
  EXPECT_EQ(f.post("/v1/agents/store/plan-update", dir + R"(,"agent_id":")" + id + R"(","incoming_version":"0.1.0")").body,
            "{\"should_install\":false}\n");
  // Both texts come from molvek-agent.json in the archive: its description becomes the
  // responsibility and its capability_boundary the boundary.
  EXPECT_EQ(f.post("/v1/agents/store/preview-card", base::Sprintf(R"("zip_path":"%s","language":"en")", f.zip("agent.zip"))).body,
            R"({"responsibility":"Helps","boundary":"Reads only"})" "\n");
  // The user skills folder lies under an allowed root but is not an agents folder, so it is
  // refused as agents_dir. The skill package is a readable archive at an allowed place and fails
  // later, for want of a manifest.
  const std::pair<base::HttpResponse, std::string> rows[] = {
      {f.post("/v1/agents/store/install",
              base::Sprintf(R"(%s,"zip_path":"%s","slug":"","version":"1.0.0")", dir, f.zip("agent.zip"))),
       "invalid_request missing slug or version"},
      {f.post("/v1/agents/store/describe", dir + R"(,"agent_id":"nope")"), "not_found Agent not found"},
      {f.post("/v1/agents/store/describe", base::Sprintf(R"("agents_dir":"%s","agent_id":"x")", f.user())),
       "STORE_PATH_NOT_ALLOWED "},
      {f.post("/v1/agents/store/preview-card", base::Sprintf(R"("zip_path":"%s")", f.zip("pkg.zip"))),
       "invalid_request invalid zip archive: missing manifest"},
      {f.post("/v1/agents/store/preview-card", R"("zip_path":"/etc/hostname")"), "STORE_PATH_NOT_ALLOWED "},
  };
  for (const auto& [res, want] : rows) EXPECT_THAT(errorCode(res), ::testing::StartsWith(want)) << res.body;
}

// Generated skills written through skills.generated.write, read and changed over the routes;
// every change reaches the host listening on /events as one registry.changed call.
TEST(GeneratedSkillsRoutes, ListReadDisableRestoreRollback) {
  Running s({.Token = std::string(kToken)});
  // These two calls must come before registry.configure below, since they expect the answer for an
  // engine without a registry.
  EXPECT_EQ(errorCode(send(s, "GET", "/v1/generated-skills")), "registry_not_configured REGISTRY_ENGINE_NOT_CONFIGURED");
  EXPECT_EQ(errorCode(send(s, "GET", "/v1/skills/created-by-session?session_id=s1")),
            "registry_not_configured REGISTRY_ENGINE_NOT_CONFIGURED");
  const std::string root = base::Join(s.eng().DataDir(), "registry");
  auto rpc = [&](std::string_view method, std::string_view params) {
    return send(s, "POST", "/rpc", base::Sprintf(R"({"id":"1","method":"%s","params":%s})", method, params)).body;
  };
  ASSERT_THAT(rpc("registry.configure", base::Sprintf(R"({"backend":"local_dir","root":"%s"})", root)),
              HasSubstr("result"));
  EXPECT_EQ(send(s, "GET", "/v1/generated-skills").body, "{\"skills\":[],\"total\":0}\n");
  // The first write creates version 1 and names no expected version. The next two expect 1 and 2,
  // the version each one replaces, which leaves the skill at version 3.
  for (int i = 0; i < 3; ++i) {
    const std::string expected = i == 0 ? "" : base::Sprintf(R"(,"expected_version":%d)", i);
    ASSERT_THAT(rpc("skills.generated.write",
                    base::Sprintf(R"({"name":"deploy-app","description":"Deploys","body":"step %d","generator":"task-review"%s})",
                                  i, expected)),
                HasSubstr("result"));
  }
  // Put on disk directly and not through skills.generated.write. It must therefore be missing from
  // the generated list and be refused as not owned when disabled.
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "skills/foreign")));
  ASSERT_TRUE(base::WriteFile(base::Join(root, "skills/foreign/SKILL.md"), "---\nname: foreign\n---\n"));

  auto events = s.Open("GET", "/events", testing::Bearer(kToken));
  ASSERT_TRUE(events);
  testing::FrameReader frames(*events);
  // Waits for the first frame, so the stream is known to deliver before the first change is made.
  ASSERT_TRUE(frames.Next());
  // The next registry.changed call; answered, so that the notifier does not wait.
  auto nextChange = [&]() -> std::string {
    // The bound ends the search when other frames keep coming. Running out of tries or of frames
    // gives an empty string, which then fails the caller's HasSubstr check.
    for (int i = 0; i < 50; ++i) {
      auto frame = frames.Next();
      if (!frame) return "";
      // The writes' own notices may still be on their way.
      if (frame->find("registry.changed") == std::string::npos || frame->find(R"("generated":"write")") != std::string::npos) {
        continue;
      }
      const std::string key = R"("request_id":")";
      const std::size_t at = frame->find(key);
      if (at != std::string::npos) {
        // The key ends with the opening quote, so the id runs up to the next one:
        // "request_id":"r7" gives r7.
        const std::size_t start = at + key.size();
        const std::string id = frame->substr(start, frame->find('"', start) - start);
        (void)rpc("tool.respond", base::Sprintf(R"({"request_id":"%s","result":{"content":[]}})", id));
      }
      return *frame;
    }
    return "";
  };

  auto list = bodyOf(send(s, "GET", "/v1/generated-skills"));
  EXPECT_EQ(names(list), "deploy-app,");
  EXPECT_EQ(boost::json::serialize(list.at("skills").at(0).at("versions")), "[1,2,3]");
  EXPECT_THAT(send(s, "GET", "/v1/generated-skills/deploy-app").body, HasSubstr(R"("references":{})"));

  auto disabled = send(s, "POST", "/v1/generated-skills/deploy-app/disable");
  // Disabling keeps the version at 3. Repeating it is no error but answers changed:false, and a
  // body of one space is accepted like no body.
  EXPECT_EQ(disabled.body, R"({"name":"deploy-app","version":3,"changed":true})" "\n");
  EXPECT_THAT(nextChange(), HasSubstr(R"("generated":"disable","version":3)"));
  EXPECT_THAT(send(s, "POST", "/v1/generated-skills/deploy-app/disable", " ").body, HasSubstr(R"("changed":false)"));
  // These requests are refused, so the skill stays disabled at version 3 for the restore below.
  // The stale case names both sides: the caller expected 1 while the actual version is 3.
  const std::pair<base::HttpResponse, std::string> rows[] = {
      {send(s, "POST", "/v1/generated-skills/deploy-app/disable", R"({"expected_version":1})"),
       "generated_skill_conflict GENERATED_SKILL_STALE: deploy-app expected=1 actual=3"},
      {send(s, "POST", "/v1/generated-skills/foreign/disable"), "generated_skill_conflict GENERATED_SKILL_NOT_OWNED: foreign"},
      {send(s, "POST", "/v1/generated-skills/nope/restore"), "generated_skill_not_found GENERATED_SKILL_NOT_FOUND: nope"},
      {send(s, "POST", "/v1/generated-skills/deploy-app/rollback"), "invalid_request to_version or previous=true is required"},
      {send(s, "POST", "/v1/generated-skills/deploy-app/rollback", R"({"to_version":9})"), "generated_skill_not_found "},
      {send(s, "POST", "/v1/generated-skills/deploy-app/rollback", "{"), "invalid_request invalid JSON body: "},
      {send(s, "POST", "/v1/generated-skills/%20/disable"), "invalid_request missing generated skill name"},
  };
  for (const auto& [res, want] : rows) EXPECT_THAT(errorCode(res), ::testing::StartsWith(want)) << res.body;

  // Restoring adds version 4 instead of going back to 3, and its notice is of the kind "rollback",
  // not "restore".
  EXPECT_EQ(send(s, "POST", "/v1/generated-skills/deploy-app/restore").body,
            R"({"name":"deploy-app","version":4,"action":"restored"})" "\n");
  // The second disable changed nothing and sent nothing: the next call is the restore's.
  EXPECT_THAT(nextChange(), HasSubstr(R"("generated":"rollback","version":4)"));
  // Going back to the previous version also adds a new one, 5, so the version number rises even
  // when older content returns.
  auto previous = send(s, "POST", "/v1/generated-skills/deploy-app/rollback", R"({"previous":true})");
  EXPECT_EQ(previous.body, R"({"name":"deploy-app","version":5,"action":"restored"})" "\n");
  EXPECT_THAT(nextChange(), HasSubstr(R"("generated":"rollback","version":5)"));
  EXPECT_THAT(send(s, "GET", "/v1/generated-skills/deploy-app").body, HasSubstr(R"("entry_markdown":)"));
}

}  // namespace
}  // namespace molvek::transport::httpserver
