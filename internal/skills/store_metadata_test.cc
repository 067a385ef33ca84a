/*
 * Runs the sidecar functions against real files in temporary folders: a table of valid and invalid
 * texts, then merging writes, then registration ids and update details. Steps within a test build
 * on the files and metadata left by earlier ones, so their order matters.
 */
#include "internal/skills/store_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

// Has no braces, so a row can append keys before closing the object. A key given again, like
// storeVersion, takes the later value when Boost.JSON parses it.
constexpr std::string_view kStore = R"("source":"store","storeSlug":"s","storeVersion":"1.0.0","installedAt":"t")";

TEST(StoreMetadata, SidecarValidityTable) {
  testutil::TempDir dir;
  // present tells whether store metadata is expected, not whether the sidecar is valid: the last
  // row is valid and still expects none.
  struct Row {
    std::string sidecar;
    bool builtin;
    bool present;
  } rows[] = {
      {"{" + std::string(kStore) + "}", false, true},
      {"{" + std::string(kStore) + R"(,"storeReviewStatus":" Approved "})", false, true},
      {"{" + std::string(kStore) + R"(,"storeReviewStatus":"maybe"})", false, false},
      {"{" + std::string(kStore) + R"(,"updatePolicy":"Manual"})", false, false},
      {"{" + std::string(kStore) + R"(,"storeVersion":3})", false, false},
      {"{" + std::string(kStore) + R"(,"enabled":"no"})", false, false},
      {"{" + std::string(kStore) + R"(,"installationId":"not-a-uuid"})", false, false},
      {R"({"source":"store","storeSlug":"s","storeVersion":"1","installedAt":"  "})", false, false},
      {R"({"source":"other"})", false, false},
      {"[]", false, false},
      {"{" + std::string(kStore) + R"(,"id":"b"})", true, true},
      {"{" + std::string(kStore) + "}", true, false},  // a built-in sidecar needs its id
      {R"({"source":"builtin","id":"b"})", true, false},  // valid, but no store metadata
  };
  for (const Row& r : rows) {
    // Rows of one kind overwrite the same file, so nothing of the previous row is left to affect
    // the result.
    dir.WriteFile(r.builtin ? kBuiltinMetadataFile : kLocalMetadataFile, r.sidecar);
    auto got = ReadStoreMetadata(dir.Path(), r.builtin);
    // Even a broken sidecar must give a successful Result; only the optional inside it differs.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), r.present) << r.sidecar;
  }
  dir.WriteFile(kLocalMetadataFile, "{" + std::string(kStore) +
                                        R"(,"storeReviewStatus":" Approved ","storeLocalOwner":false,"updatePolicy":"locked"})");
  auto meta = ReadStoreMetadata(dir.Path(), false);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->storeReviewStatus, "approved");
  // Tests whether the optional is set, not its value: the stored false is read as unset, which is
  // also why the key is missing from the JSON below.
  EXPECT_FALSE((*meta)->storeLocalOwner);
  EXPECT_EQ(*base::ToJSON(**meta),
            R"({"source":"store","storeSlug":"s","storeVersion":"1.0.0","installedAt":"t","storeReviewStatus":"approved","updatePolicy":"locked"})");
  auto blank = ReadStoreMetadata("  ", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "invalid skill input: missing skill_dir");
  // Shows that the wrapped error still matches its base error, not only by its text.
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalidInput()));
}

TEST(StoreMetadata, WritesKeepWhatIsNotGivenAndRefuseInvalidValues) {
  testutil::TempDir dir;
  // This seed has no source yet is valid. Both of its keys must survive the writes: the unknown
  // one, and the false that a default of true would overwrite.
  dir.WriteFile(kLocalMetadataFile, R"({"enabled":false,"custom":1})");
  StoreMetadata m{.source = "store", .storeSlug = "s", .storeVersion = "1.0.0", .installedAt = "t",
                  .latestChangelog = "first"};
  ASSERT_TRUE(WriteStoreMetadata(dir.Path(), false, "", m, std::nullopt));
  // Emptying the changelog must not erase it, so the file below shows the new version beside the
  // old "first".
  m.latestChangelog.clear();
  m.storeVersion = "1.1.0";
  ASSERT_TRUE(WriteStoreMetadata(dir.Path(), false, "", m, std::nullopt));
  // Pins the exact bytes: sorted keys, two-space indent and no newline at the end.
  EXPECT_EQ(dir.ReadFile(kLocalMetadataFile),
            "{\n  \"custom\": 1,\n  \"enabled\": false,\n  \"installedAt\": \"t\",\n  \"latestChangelog\": \"first\",\n"
            "  \"source\": \"store\",\n  \"storeSlug\": \"s\",\n  \"storeVersion\": \"1.1.0\"\n}");
  // A bad policy would make the sidecar invalid and so re-enable the skill: refused.
  m.updatePolicy = "sometimes";
  EXPECT_EQ(WriteStoreMetadata(dir.Path(), false, "", m, std::nullopt).error().Message(),
            "invalid skill input: invalid updatePolicy");
  // Reads the file again to show that the refused write left it alone.
  EXPECT_NE(dir.ReadFile(kLocalMetadataFile).find("\"enabled\": false"), std::string::npos);
  m.updatePolicy = "";
  EXPECT_EQ(WriteStoreMetadata(dir.Join("missing"), false, "", m, std::nullopt).error().Message(),
            "invalid skill input: skill_dir does not exist or is not a directory");

  // A new sidecar is the owner's only; a built-in write replaces the identity keys.
  testutil::TempDir b;
  // The empty skill_id makes the id come from the folder's name, here with a trailing slash on the
  // path. The last argument has no effect on a built-in sidecar.
  ASSERT_TRUE(WriteStoreMetadata(b.Path() + "/", true, "", m, true));
  struct stat st;
  ASSERT_EQ(::stat(b.Join(kBuiltinMetadataFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadStoreMetadata(b.Path(), true);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->storeVersion, "1.1.0");
  // A built-in write stores no registration ids, and resolving must not invent them, so the
  // sidecar is valid but gives no registration.
  EXPECT_EQ(*ResolveSkillRegistration(b.Join("SKILL.md"), "builtin"), std::nullopt);
}

TEST(StoreMetadata, RegistrationIsStableAndUpdatesFollowTheVersionOrder) {
  testutil::TempDir dir;
  // The folder has no sidecar yet, so this call makes the ids and saves them; the second call must
  // read back the same two.
  auto first = ResolveSkillRegistration(dir.Join("SKILL.md"), "user");
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(IsTrustedUUID((*first)->definitionId));
  auto second = ResolveSkillRegistration(dir.Join("SKILL.md"), "user");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->definitionId, (*first)->definitionId);
  EXPECT_EQ((*second)->installationId, (*first)->installationId);
  // No folder means no registration, and no error either.
  EXPECT_EQ(*ResolveSkillRegistration(dir.Join("gone/SKILL.md"), "user"), std::nullopt);
  EXPECT_EQ(ResolveSkillRegistration(" ", "user").error().Message(), "invalid skill input: missing file_path");

  // In order: upper case is accepted, version digit 6 is above 5, variant digit 7 is not one of 8,
  // 9, a or b, and a leading space is not trimmed.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"3F2B7A8E-0C1D-4E5F-9A6B-7C8D9E0F1A2B", true},
                                                                 {"3f2b7a8e-0c1d-6e5f-9a6b-7c8d9e0f1a2b", false},
                                                                 {"3f2b7a8e-0c1d-4e5f-7a6b-7c8d9e0f1a2b", false},
                                                                 {" 3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b", false}}) {
    EXPECT_EQ(IsTrustedUUID(id), ok) << id;
  }

  // The spaces must be trimmed before comparing, and 10 must rank above 2 as a number.
  StoreMetadata m{.latestVersion = " 1.10.0 "};
  auto info = BuildCapabilityUpdateInfo("1.2.0", m);
  ASSERT_TRUE(info);
  EXPECT_EQ(*base::ToJSON(*info),
            R"({"installedVersion":"1.2.0","latestVersion":"1.10.0","updatePolicy":"manual","updateAvailable":true})");
  EXPECT_FALSE(BuildCapabilityUpdateInfo("1.2.0", std::nullopt)->updateAvailable);
  EXPECT_FALSE(BuildCapabilityUpdateInfo(" ", m));
}

}  // namespace
}  // namespace molvek::skills
