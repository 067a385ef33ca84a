// The memory methods through a real molvek stdio child, on scratch folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/memory/js.h"

namespace molvek::cli {
namespace {

// The answer to the request, skipping the process events in between; without its id.
std::string Call(Child& c, std::string_view method, std::string_view params) {
  // Each request gets its own id for the life of the test process, m1 then m2 and so on, so a late
  // line for an earlier request can't pass for this one's answer.
  static int n = 0;
  const std::string id = "m" + std::to_string(++n);
  // The params go in as raw JSON, so a caller passes "null" or a whole object; only the id and the
  // method are quoted here.
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    // The match takes in the closing quote and comma, so m1 doesn't match m10. It also needs the
    // id to be the answer's first member: {"id":"m1","result":{}} comes back as {"result":{}}.
    const std::string prefix = R"({"id":")" + id + R"(",)";
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
  }
  // The child's output ended before the answer. The marker equals no expected JSON, so the
  // caller's check fails instead of waiting on.
  return "<eof>";
}

// Builds the params the scoped methods share. The extra text is raw JSON members without a leading
// comma, and the scope is not escaped, so it must hold no quotes or backslashes.
std::string Scoped(std::string_view scope, std::string_view extra = {}) {
  std::string p = R"({"schema_version":1,"scope_binding":")" + std::string(scope) + "\"";
  if (!extra.empty()) p += "," + std::string(extra);
  return p + "}";
}

// The path is relative to the data folder, for WriteFile as it is and for the file checks through
// Join. The scope shows in the file name only as its hash.
std::string CandidatesOf(std::string_view account, std::string_view scope) {
  return "accounts/" + std::string(account) + "/skills-root/.molvek/memory/durable/candidates/" +
         memory::sha256Hex(scope) + ".json";
}

// The steps share one child and its configured store, so their order matters: each relies on what
// the earlier ones configured, migrated or removed.
TEST(MemoryStdio, LocalStoreMethodsStayInsideTheAccountRoots) {
  testutil::TempDir data;
  const std::string root = data.Join("accounts/acc1/skills-root");
  const std::string other = data.Join("accounts/acc2/skills-root");
  data.WriteFile("accounts/acc1/skills-root/.claude/memory/user.md", "- Likes tea\n- reads news\n");
  data.WriteFile("accounts/acc1/skills-root/.molvek/memory/working/w.json", "{}");
  // A real candidates file outside the accounts, so a clear that wrongly took this root would have
  // something to remove.
  data.WriteFile("outside/.molvek/memory/durable/candidates/" + memory::sha256Hex("s1") + ".json", "{}");
  for (const char* scope : {"s1", "s2"}) data.WriteFile(CandidatesOf("acc1", scope), "{}");
  data.WriteFile(CandidatesOf("acc2", "s1"), "{}");
  Child c({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_ACCOUNT_DATA_ROOT=" + data.Path(), "MOLVEK_USER_DATA_DIR="});

  EXPECT_EQ(Call(c, "memory.status", "null"), R"({"result":{"configured":false}})");
  // Roots outside the account folders are refused before anything is read or made.
  for (const std::string& bad : {std::string("/etc"), data.Join("outside"), root + "/../../acc1"}) {
    // The last root climbs from accounts/acc1/skills-root to accounts and back down to
    // accounts/acc1: inside the account, yet not its skills-root, so it is refused too.
    EXPECT_EQ(Call(c, "memory.configure",
                   R"({"backend":"local_dir","root":)" + base::QuoteJSON(bad) + R"(,"scope_binding":"s1"})"),
              R"({"error":{"code":-2,"message":"memory.configure local_dir root is not an account memory root"}})")
        << bad;
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/.molvek"));
  EXPECT_EQ(Call(c, "memory.configure", R"({"backend":"Host"})"),
            R"({"error":{"code":-2,"message":"memory.configure backend must be local_dir, host or null"}})");
  // The refused configurations above must have left no store behind.
  EXPECT_EQ(Call(c, "memory.local.read", Scoped("s1")),
            R"({"error":{"code":-2,"message":"MEMORY_STORE_NOT_CONFIGURED"}})");
  // The trailing slash is accepted, and the answer gives the root without it.
  EXPECT_EQ(Call(c, "memory.configure",
                 R"({"backend":"local_dir","root":)" + base::QuoteJSON(root + "/") + R"(,"scope_binding":"s1"})"),
            R"({"result":{"backend":"local_dir","configured":true,"root":)" + base::QuoteJSON(root) +
                R"(,"scope_binding":"s1"}})");

  EXPECT_EQ(Call(c, "memory.local.read", "null"),
            R"({"error":{"code":-2,"message":"memory.local.read requires params"}})");
  // The scope must be the one given to configure; a different one is a conflict, code -4, not a
  // bad request, code -2.
  EXPECT_EQ(Call(c, "memory.local.read", Scoped("s2")),
            R"({"error":{"code":-4,"message":"MEMORY_SYNC_SCOPE_CHANGED"}})");
  EXPECT_EQ(Call(c, "memory.local.ensure_migrated", Scoped("s1")),
            R"({"result":{"migrated":true,"origin":"claude-markdown","warning_codes":["LEGACY_KIND_INFERRED",)"
            R"("LEGACY_CASE_FOLDED"],"warning_count":2}})");
  // Migrating again is harmless: the second call reports that it had nothing to migrate.
  EXPECT_EQ(Call(c, "memory.local.ensure_migrated", Scoped("s1")), R"({"result":{"migrated":false}})");
  const std::string read = Call(c, "memory.local.read", Scoped("s1", R"("include_previous":true)"));
  // The document travels as a JSON string inside the result, hence the escaped quotes. "Likes tea"
  // was folded to lower case by the migration.
  EXPECT_NE(read.find(R"(\"statement\":\"likes tea\")"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("can_restore_previous":false)"), std::string::npos) << read;

  // Candidates: one scope's file goes; another root only when it is an account's.
  EXPECT_EQ(Call(c, "memory.local.clear_candidates", Scoped("s1")), R"({"result":{"ok":true}})");
  EXPECT_FALSE(std::filesystem::exists(data.Join(CandidatesOf("acc1", "s1"))));
  EXPECT_TRUE(std::filesystem::exists(data.Join(CandidatesOf("acc1", "s2"))));
  for (const std::string& bad : {std::string("/etc"), data.Join("outside"), std::string("relative")}) {
    EXPECT_EQ(Call(c, "memory.local.clear_candidates", Scoped("s1", R"("root":)" + base::QuoteJSON(bad))),
              R"({"error":{"code":-2,"message":"MEMORY_LEARNING_UNSAFE_PATH"}})")
        << bad;
  }
  EXPECT_TRUE(std::filesystem::exists(data.Join("outside/.molvek/memory/durable/candidates")));
  // The root in the params overrides the configured one, so acc2's file goes while acc1 stays
  // configured.
  EXPECT_EQ(Call(c, "memory.local.clear_candidates", Scoped("s1", R"("root":)" + base::QuoteJSON(other))),
            R"({"result":{"ok":true}})");
  EXPECT_FALSE(std::filesystem::exists(data.Join(CandidatesOf("acc2", "s1"))));
  // The file for s1 was cleared above, so no candidate is left to suppress.
  EXPECT_EQ(Call(c, "memory.local.suppress_candidates", Scoped("s1", R"("semantic_keys":["a"])")),
            R"({"result":{"suppressed":0}})");

  // A clean-up for a change that is not the document's removes nothing.
  EXPECT_EQ(Call(c, "memory.local.governance_cleanup",
                 Scoped("s1", R"("operation_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c","operation":"clear")")),
            R"({"error":{"code":-4,"message":"MEMORY_OPERATION_SUPERSEDED"}})");
  EXPECT_TRUE(std::filesystem::exists(root + "/.molvek/memory/working/w.json"));
  EXPECT_TRUE(std::filesystem::exists(data.Join(CandidatesOf("acc1", "s2"))));

  // A scope migration reads and writes only the account roots, refused before anything is read.
  auto migrate = [&](const std::string& target, const std::string& source) {
    return Call(c, "memory.local.migrate_scope",
                R"({"schema_version":1,"target_root":)" + base::QuoteJSON(target) +
                    R"(,"sources":[{"scope_id":"s9","root":)" + base::QuoteJSON(source) + "}]}");
  };
  // The last path climbs three levels from acc2's skills-root to the data folder, then into
  // outside: it starts with an account root but ends beyond it.
  for (const std::string& bad : {std::string("/etc"), data.Join("outside"), other + "/../../../outside"}) {
    // Each bad path is tried as source and as target with a good root on the other side, so
    // neither check can hide behind the other.
    EXPECT_EQ(migrate(root, bad), R"({"error":{"code":-2,"message":"MEMORY_SCOPE_MIGRATION_UNSAFE_PATH"}})") << bad;
    EXPECT_EQ(migrate(bad, other), R"({"error":{"code":-2,"message":"MEMORY_SCOPE_MIGRATION_UNSAFE_PATH"}})") << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(data.Join("outside/.molvek/memory/migrations")));
  EXPECT_EQ(migrate(root, other), R"({"result":{"ok":true}})");
  EXPECT_TRUE(std::filesystem::exists(root + "/.molvek/memory/migrations/personal-scope-v1.json"));

  const std::string snapshot =
      Scoped("s1", R"("session_id":"sess","compaction_id":"c1","reason":"overflow","covered_message_count":2,)"
                   R"("covered_through_record_id":"r2","covered_record_ids_hash":")" +
                       std::string(64, 'a') + R"(","summary":"so far")");
  const std::string first = Call(c, "memory.local.write_working_snapshot", snapshot);
  EXPECT_TRUE(first.starts_with(R"({"result":{"schemaVersion":2,"kind":"memory-working","sessionId":"sess",)"))
      << first;
  // Sending the same snapshot again gives the same answer. The two can be compared whole because
  // Call has cut off their differing ids.
  EXPECT_EQ(Call(c, "memory.local.write_working_snapshot", snapshot), first);

  EXPECT_EQ(Call(c, "memory.configure", "null"), R"({"result":{"configured":false}})");
  // The end of its input is what tells the child to finish, so this comes before the wait.
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
