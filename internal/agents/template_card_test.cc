/*
 * Checks card previews end to end: file lists are written to a temporary folder, packed by real
 * command-line tools and read back through PreviewStoreTemplateCard. CardJSON flattens a result,
 * card or error, into one string, so that a table row needs a single expected text. The first test
 * covers the choice of package root, manifest and locale, the second the size limit, the digest
 * check and files that are not usable archives. The tests need a shell with zip, python3, tar and
 * sha256sum on the path.
 */
#include "internal/agents/template_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/shell_word.h"
#include "internal/storefs/storefs.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs cmd through the shell and returns what it printed. A non-zero exit status fails the running
// test but does not stop it.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// sha256sum prints the digest before the file name, and a SHA-256 digest is 64 hex digits long.
std::string Sha256(const std::string& path) { return Shell("sha256sum " + base::ShellWord(path)).substr(0, 64); }

// Two writers, so that the reader is not tested against the habits of one tool alone.
enum class Tool { kInfoZip, kPython };

// Lays files out in a fresh folder and archives that folder with Debian's zip or Python.
std::string MakeArchive(const testutil::TempDir& dir, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& files, Tool tool = Tool::kInfoZip) {
  // The stage folder carries the archive's name, so several archives can share one TempDir as long
  // as their names differ.
  const std::string stage = dir.Mkdir("stage-" + name);
  for (const auto& [path, content] : files) dir.WriteFile("stage-" + name + "/" + path, content);
  const std::string out = dir.Join(name);
  if (tool == Tool::kInfoZip) {
    // Packing "." from inside the stage keeps the entry names relative to it, so the stage folder
    // itself does not become the package root.
    Shell("cd " + base::ShellWord(stage) + " && zip -qr " + base::ShellWord(out) + " .");
  } else {
    Shell("python3 " + base::ShellWord(std::string(MOLVEK_TESTDATA_DIR) + "/zip_dir.py") + " " + base::ShellWord(out) +
          " " + base::ShellWord(stage));
  }
  return out;
}

// Covers the card's sources at once: a skill that must stay off the card, a routine whose key is
// in no catalog, and notes with a padded text and with a key that has no fallback.
constexpr std::string_view kV3 = R"({"schema_version":3,"id":"tpl","version":"1.0","default_locale":"pt",
  "description":"Helps","description_i18n_key":"desc","capability_boundary":"Reads only",
  "dependencies":[{"kind":"skill","id":"s"},{"kind":"plugin","id":"cal"},{"kind":"connector","id":"mail"}],
  "suggested_routines":[{"id":"daily","title_i18n_key":"daily","prompt":"p","schedule":"0 9 * * *"},
                        {"id":"nightly","title_i18n_key":"nope","prompt":"p","schedule":"0 1 * * *"}],
  "bot_card":{"findings":" Finds things ","connections_i18n_key":"conn"}})";

// Errors get the prefix "error: ", which keeps them apart from a card's JSON. Empty card fields do
// not show up in the expected texts, so an empty card reads "{}".
std::string CardJSON(const base::Result<TemplateCard>& card) {
  if (!card) return "error: " + card.error().Message();
  return *base::ToJSON(*card);
}

TEST(TemplateCardPreview, RootsManifestsAndLocales) {
  testutil::TempDir dir;
  // The catalogs overlap only in part: zh lacks "conn" and en lacks "daily", so a lookup has to
  // move on to another locale for those keys.
  const std::vector<std::pair<std::string, std::string>> pkg = {
      {"pkg/molvek-agent.json", std::string(kV3)},
      {"pkg/AGENTS.md", "# T"},
      {"pkg/_locales/zh/messages.json", R"({"daily":"每日","desc":"帮忙"})"},
      {"pkg/_locales/pt/messages.json", R"({"conn":"e a web","daily":"Diário"})"},
      {"pkg/_locales/en/messages.json", R"({"conn":"and the web"})"},
  };
  for (Tool tool : {Tool::kInfoZip, Tool::kPython}) {
    const std::string zip = MakeArchive(dir, tool == Tool::kPython ? "py.zip" : "info.zip", pkg, tool);
    // zh-HK is served by the zh folder. "conn" is missing there and comes from pt, the manifest's
    // default locale, although en has it too. "nightly" is the routine's id, since its key "nope"
    // resolves nowhere.
    EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(zip, Sha256(zip), "zh-HK")),
              R"({"responsibility":"帮忙","proactive":["每日","nightly","Finds things"],)"
              R"("connections":["cal","mail","e a web"],"boundary":"Reads only"})");
    // English first, then the manifest's default locale.
    EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(zip, "", "en")),
              R"({"responsibility":"Helps","proactive":["Diário","nightly","Finds things"],)"
              R"("connections":["cal","mail","and the web"],"boundary":"Reads only"})");
    // A language that names no plain folder reads nothing for itself; the others still count.
    EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(zip, "", "../zh")),
              CardJSON(PreviewStoreTemplateCard(zip, "", "pt")));
  }

  // The rows vary one thing each: where the root lies, which manifest name is present, and whether
  // its content is usable. In both-names.zip the second manifest is malformed, which shows that it
  // is not consulted. The v2-extras.zip manifest has no schema_version, and its routines, plugin
  // and bot_card leave no trace on the card.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  } cases[] = {
      {"stray-beside-folder.zip", {{"pkg/molvek-agent.json", "{}"}, {"other/x.txt", "x"}},
       "error: invalid zip archive: missing manifest"},
      {"top-level-and-stray.zip", {{"molvek-agent.json", R"({"description":"Top"})"}, {"stray/x", "x"}},
       R"({"responsibility":"Top"})"},
      {"both-names.zip", {{"p/molvek-agent.json", R"({"description":"current"})"}, {"p/wembra-agent.json", "{bad"}},
       R"({"responsibility":"current"})"},
      {"legacy.zip", {{"p/wembra-agent.json", R"({"capability_boundary":"old"})"}}, R"({"boundary":"old"})"},
      {"broken-current.zip", {{"p/molvek-agent.json", "[]"}, {"p/wembra-agent.json", "{}"}},
       "error: invalid zip archive: invalid manifest"},
      {"null.zip", {{"p/molvek-agent.json", "null"}}, "error: invalid zip archive: invalid manifest"},
      {"only-agent-md.zip", {{"p/AGENT.md", "# x"}}, "{}"},
      {"nothing.zip", {{"p/README.md", "# x"}}, "error: invalid zip archive: missing manifest"},
      {"bad-template.zip", {{"p/molvek-agent.json", R"({"schema_version":3})"}},
       "error: invalid zip archive: id: must be non-empty"},
      {"v2-extras.zip",
       {{"p/molvek-agent.json", R"({"description":"d","suggested_routines":[{"id":"r"}],"bot_card":{"findings":"f"},
          "dependencies":[{"kind":"plugin","id":"x"}]})"}},
       R"({"responsibility":"d"})"},
  };
  for (const auto& c : cases) {
    const std::string zip = MakeArchive(dir, c.name, c.files, Tool::kPython);
    EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(zip, "", "en")), c.want) << c.name;
  }
}

TEST(TemplateCardPreview, SizeLimitsDigestsAndBrokenArchives) {
  testutil::TempDir dir;
  // Builds a valid manifest of exactly size bytes; the 2 taken off are the closing quote and
  // brace.
  auto padded = [](std::size_t size) {
    std::string head = R"({"description":"big","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string exact = MakeArchive(dir, "exact.zip", {{"p/molvek-agent.json", padded(1048576)}});
  EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(exact, "", "en")), R"({"responsibility":"big"})");
  // One byte above kMaxCardFileBytes, where the archive before it sits exactly on the limit and is
  // accepted.
  const std::string over = MakeArchive(dir, "over.zip", {{"p/molvek-agent.json", padded(1048577)}});
  EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(over, "", "en")), "error: invalid zip archive: invalid manifest");
  // An oversized catalog counts as none.
  const std::string big_catalog = MakeArchive(
      dir, "catalog.zip",
      {{"p/molvek-agent.json", R"({"description":"fb","description_i18n_key":"d"})"},
       {"p/_locales/en/messages.json", "{\"d\":\"" + std::string(1048576, 'y') + "\"}"}});
  // The 1048576 letters fill the limit on their own and the 8 characters around them exceed it, so
  // the manifest's own "fb" is shown.
  EXPECT_EQ(CardJSON(PreviewStoreTemplateCard(big_catalog, "", "en")), R"({"responsibility":"fb"})");

  // A wrong digest is refused before the file is looked at as an archive.
  const std::string not_zip = dir.WriteFile("plain.bin", "not an archive");
  auto wrong = PreviewStoreTemplateCard(not_zip, std::string(64, 'a'), "en");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().Message(), StartsWith("Checksum mismatch: expected aaaaaaaaaaaa"));
  // The file is no zip either, so this shows that the digest was compared first.
  EXPECT_FALSE(base::Is(wrong.error(), storefs::ErrInvalidArchive()));
  auto good_digest = PreviewStoreTemplateCard(exact, Sha256(exact), "en");
  EXPECT_TRUE(good_digest);

  dir.WriteFile("tar-src/molvek-agent.json", "{}");
  const std::string tar = dir.Join("pkg.tar");
  Shell("tar -cf " + base::ShellWord(tar) + " -C " + base::ShellWord(dir.Join("tar-src")) + " .");
  std::string whole = *base::ReadFile(exact, 4 << 20);
  // A zip file ends with its end-of-central-directory record, 22 bytes when it has no comment, so
  // cutting 30 bytes removes the record that readers start from.
  const std::string truncated = dir.WriteFile("truncated.zip", whole.substr(0, whole.size() - 30));
  const std::string escaping = dir.Join("escape.zip");
  // Written with Python's zipfile because writestr stores the given name as it is, which lets an
  // entry start with "../".
  Shell("python3 -c " +
        base::ShellWord("import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as z: "
                        "z.writestr('../evil/molvek-agent.json','{}')") +
        " " + base::ShellWord(escaping));
  // Each of these must carry the invalid-archive error, whichever stage refuses the file. Passing
  // no digest lets them all get past the checksum.
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {tar, "invalid zip archive: "}, {truncated, "invalid zip archive: "},
           {escaping, "invalid zip archive: path escapes destination"}, {not_zip, "invalid zip archive: "}}) {
    auto got = PreviewStoreTemplateCard(path, "", "en");
    ASSERT_FALSE(got) << path;
    EXPECT_THAT(got.error().Message(), StartsWith(want)) << path;
    EXPECT_TRUE(base::Is(got.error(), storefs::ErrInvalidArchive())) << path;
  }
}

}  // namespace
}  // namespace molvek::agents
