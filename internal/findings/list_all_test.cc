/*
 * Builds a findings folder on disk that mixes valid scope folders, resolved findings and names
 * that must be ignored, then checks what one ListAll call returns. The first call runs before
 * anything is written and pins the JSON of an empty result. The second checks the cap, the counts,
 * the order and the number of scopes against the same tree, so a file added to the tree changes
 * several expectations at once. The last checks call inferLegacyScope directly with hand-made
 * hints.
 */
#include "internal/findings/list_all.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

// A failed ASSERT here returns from this helper only; the calling test is marked failed but keeps
// running.
void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, text));
}

TEST(FindingsListAll, AcrossScopes) {
  testutil::TempDir data;
  auto store = NewStore(data.Path());
  const auto ctx = base::Background();
  auto empty = ListAll(*store, ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::ToJSON(*empty).value(),
            R"({"entries":[],"counts":{"total":0,"open":0,"handling":0,"stale":0},"scopes_scanned":0})");

  const std::string root = data.Join("findings");
  // These 250 plus old, stale, a, b and w make the expected total of 255, past the cap of 200. The
  // done finding and the one in the done folder are not counted.
  for (int i = 0; i < 250; ++i) {
    Write(root + "/personal/2026-01-01-f" + std::to_string(1000 + i) + ".md",
          "---\nkind: idea\ntitle: t\nupdated_at: \"2026-01-02T03:04:05Z\"\n---\n");
  }
  Write(root + "/personal/2025-01-01-old.md", "---\nkind: idea\ntitle: old\nstatus: handling\n---\n");
  Write(root + "/personal/2026-01-01-stale.md", "---\ntitle: s\nstatus: stale\n---\n");
  Write(root + "/personal/2026-01-01-done.md", "---\ntitle: s\nstatus: done\n---\n");
  Write(root + "/personal/done/2026-01-01-x.md", "---\ntitle: s\n---\n");
  // A bot folder without meta takes its label from the first hint that maps to it.
  Write(root + "/bot_ops-bot/2026-01-01-a.md", "---\ntitle: a\nbot_id: someone-else\n---\n");
  // The label ops-bot! sanitises to ops-bot_ and loses its trailing underscore, so it maps to this
  // folder; someone-else above does not.
  Write(root + "/bot_ops-bot/2026-01-01-b.md", "---\ntitle: b\nscope: bot:ops-bot!\n---\n");
  Write(root + "/workspace_f52b21c2592acdb5/2026-01-01-w.md", "---\ntitle: w\nworkspace: /Users/dev/work/app/\n---\n");
  Write(root + "/.hidden/2026-01-01-h.md", "---\ntitle: h\n---\n");
  Write(root + "/workspace_F52B21C2592ACDB5/2026-01-01-h.md", "---\ntitle: h\n---\n");
  // The name bot_link has a valid form, so only its being a link keeps it out; if followed, it
  // would count the personal findings twice.
  ASSERT_EQ(::symlink((root + "/personal").c_str(), (root + "/bot_link").c_str()), 0);

  auto all = ListAll(*store, ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Entries.size(), 200u);
  EXPECT_EQ(all->Counts.Total, 255);
  EXPECT_EQ(all->Counts.Handling, 1);
  EXPECT_EQ(all->Counts.Stale, 1);
  // The personal, bot_ops-bot and workspace folders; the hidden one and the one with upper-case
  // digits have names that parseScopeDirName refuses.
  EXPECT_EQ(all->ScopesScanned, 3);
  EXPECT_EQ(all->Entries[0].Entry.Title, "old");  // handling first, whatever its age
  EXPECT_FALSE(all->Entries[0].Entry.Prompt.empty());
  const std::string json = base::ToJSON(all->Entries[0]).value();
  EXPECT_TRUE(json.ends_with(R"("scope":{"kind":"personal","id":"personal","label":"personal"}})")) << json;
  EXPECT_EQ(inferLegacyScope("bot_ops-bot", "bot", "ops-bot", {{.botID = "someone-else"}, {.scope = "bot:ops-bot!"}}).Label,
            "ops-bot!");
  EXPECT_EQ(inferLegacyScope("workspace_f52b21c2592acdb5", "workspace", "f52b21c2592acdb5",
                             {{.workspace = "/Users/dev/work/app/"}}),
            (Scope{.Kind = "workspace", .ID = "workspace:f52b21c2592acdb5", .Label = "app",
                   .Root = "/Users/dev/work/app"}));
  EXPECT_EQ(inferLegacyScope("workspace_f52b21c2592acdb5", "workspace", "f52b21c2592acdb5", {}).Label,
            "workspace:f52b21c2592acdb5");
}

}  // namespace
}  // namespace molvek::findings
