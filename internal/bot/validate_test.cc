/*
 * Pins down the field rules, path rules and avatar choices of the validators, then the JSON form,
 * cloning and error kinds of bot records. Many cases are table rows that pair an input with one
 * string, either the cleaned value or the full error text, so a reworded message fails here too.
 * Failure produces that error text and checks the error kind on the way. The workspace tests also
 * depend on environment variables and on real links in a temporary directory.
 */
#include "internal/bot/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/errors.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using base::testenv::ScopedEnv;

// Repeats a whole string, so a multi-byte character can be repeated to tell byte limits from
// character limits.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The message of a failed result, or "" when it succeeded; every failure wraps ErrInvalidInput.
template <class R>
std::string Failure(const R& r) {
  if (r) return "";
  // A non-fatal check: a wrong error kind is reported, and the message is still returned for the
  // caller's comparison.
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput())) << r.error().Message();
  return r.error().Message();
}

TEST(BotFieldRules, IDNameRole) {
  struct Case {
    std::string in;
    std::string want;  // the cleaned value, or the error text
    bool ok;
  };
  // The 43 three-byte characters make 129 bytes, one over the limit. The NUL row passes an
  // explicit length, since a plain literal would end at the NUL. The literal before "b" is split
  // because b is a hex digit and would be read as part of the escape.
  const Case ids[] = {
      {"  abc ", "abc", true},
      {"", "invalid bot input: bot id must not be empty", false},
      {"a..b", "invalid bot input: bot id \"a..b\" contains invalid path characters", false},
      {"a/b", "invalid bot input: bot id \"a/b\" contains invalid path characters", false},
      {"a\\b", "invalid bot input: bot id \"a\\\\b\" contains invalid path characters", false},
      {" . ", "invalid bot input: bot id \" . \" contains invalid path characters", false},
      {"..", "invalid bot input: bot id \"..\" contains invalid path characters", false},
      {Repeat("x", 128), Repeat("x", 128), true},
      {Repeat("x", 129), "invalid bot input: bot id is too long", false},
      {Repeat("\xe4\xb8\xad", 43), "invalid bot input: bot id is too long", false},
      {std::string("a\0b", 3), "invalid bot input: bot id \"a\\x00b\" contains invalid path characters", false},
      {"a\x1b]0;x\x07", "invalid bot input: bot id \"a\\x1b]0;x\\a\" contains invalid path characters", false},
      {"a\xe2\x80\xae" "b", "invalid bot input: bot id \"a\\u202eb\" contains invalid path characters", false},
  };
  for (const auto& c : ids) {
    auto r = ValidateBotID(c.in);
    EXPECT_EQ(c.ok ? *r : Failure(r), c.want) << c.in;
  }
  // Here the limit is in characters: 120 three-byte ones pass. Each invalid \xff byte counts as
  // one character, so 121 of them are too many.
  const Case names[] = {
      {Repeat("\xe4\xb8\xad", 120), Repeat("\xe4\xb8\xad", 120), true},
      {Repeat("\xe4\xb8\xad", 121), "invalid bot input: bot name exceeds 120 characters", false},
      {Repeat("\xff", 121), "invalid bot input: bot name exceeds 120 characters", false},
      {" \t", "invalid bot input: bot name must not be empty", false},
      {"Ada\x1b[2J", "invalid bot input: bot name \"Ada\\x1b[2J\" contains control or bidirectional characters", false},
      {"Ada\nBob", "invalid bot input: bot name \"Ada\\nBob\" contains control or bidirectional characters", false},
      {"\xc2\x9b" "31m", "invalid bot input: bot name \"\\u009b31m\" contains control or bidirectional characters", false},
      {"abc\xe2\x81\xa6" "cba", "invalid bot input: bot name \"abc\\u2066cba\" contains control or bidirectional characters", false},
      {"Zoë 中文", "Zoë 中文", true},
  };
  for (const auto& c : names) {
    auto r = ValidateName(c.in);
    EXPECT_EQ(c.ok ? *r : Failure(r), c.want) << c.in;
  }
  // A blank role falls back to specialist, while a known word in the wrong case is an error.
  const Case roles[] = {
      {" primary ", "primary", true},
      {"", "specialist", true},
      {"Primary", "invalid bot input: invalid role_kind \"Primary\" (expected primary or specialist)", false},
  };
  for (const auto& c : roles) {
    auto r = ValidateRoleKind(c.in);
    EXPECT_EQ(c.ok ? *r : Failure(r), c.want) << c.in;
  }
}

TEST(BotFieldRules, WorkspaceBinding) {
  // The /data/m and /home/u rows below rely on these two values.
  ScopedEnv data("MOLVEK_DATA_DIR", "/data/m");
  ScopedEnv home("HOME", "/home/u");
  // All distinct, so none is dropped as a repeat and the last one, /work/x16, goes over the limit
  // of 16.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("/work/x" + std::to_string(i));
  struct Case {
    WorkspaceBinding in;
    std::string want;  // the JSON of the cleaned binding, or the error text
  };
  // The braces hold mode, path, extra paths and the strict flag. In the " pinned " row the path
  // loses its final slash, the first extra path repeats it, the blank is skipped and /work/b/
  // repeats /work/b, which leaves one extra path.
  const Case cases[] = {
      {{}, R"({"mode":"default"})"},
      {{"default", "/work", {}, false}, "invalid bot input: workspace_binding.path is only allowed when mode is pinned"},
      {{"none", "", {" ", ""}, true}, R"({"mode":"none","sandbox_strict":true})"},
      {{"none", "", {"/work"}, false},
       "invalid bot input: workspace_binding.extra_paths is not allowed when mode is none"},
      {{"Pinned", "/work", {}, false},
       "invalid bot input: invalid workspace_binding.mode \"Pinned\" (expected none, default, or pinned)"},
      {{"pinned", "", {}, false}, "invalid bot input: workspace_binding.path is required when mode is pinned"},
      {{" pinned ", "/work/proj/", {"/work/proj", "/work/b", " ", "/work/b/"}, false},
       R"({"mode":"pinned","path":"/work/proj","extra_paths":["/work/b"]})"},
      {{"pinned", "work/proj", {}, false}, "invalid bot input: workspace_binding.path must be an absolute path"},
      {{"pinned", "/work/../etc", {}, false},
       "invalid bot input: workspace_binding.path must not contain '..' segments"},
      {{"pinned", "C:\\", {}, false},
       "invalid bot input: workspace_binding.path \"C:\\\\\" cannot be a filesystem root directory"},
      {{"pinned", "/", {}, false}, "invalid bot input: workspace path \"/\" cannot be a filesystem root directory"},
      {{"pinned", "/etc/nginx", {}, false},
       "invalid bot input: workspace path \"/etc/nginx\" targets forbidden system directory \"/etc\""},
      {{"pinned", "/etcetera", {}, false}, R"({"mode":"pinned","path":"/etcetera"})"},
      {{"pinned", "/ETC", {}, false}, R"({"mode":"pinned","path":"/ETC"})"},
      {{"pinned", "/system/library", {}, false},
       "invalid bot input: workspace path \"/system/library\" targets forbidden system directory \"/System\""},
      {{"pinned", "/home/u/project/.SSH/keys", {}, false},
       "invalid bot input: workspace path \"/home/u/project/.SSH/keys\" targets forbidden credential directory "
       "\".SSH\""},
      {{"pinned", "/VAR/lib/molvek/x", {}, false},
       "invalid bot input: workspace path \"/VAR/lib/molvek/x\" targets Molvek runtime data directory"},
      {{"pinned", "/home/u/.config/molvek/a", {}, false},
       "invalid bot input: workspace path \"/home/u/.config/molvek/a\" targets forbidden directory under home "
       "(.config/molvek)"},
      {{"pinned", "/home/u", {}, false}, R"({"mode":"pinned","path":"/home/u"})"},
      {{"pinned", "/data/m/sub", {}, false},
       "invalid bot input: workspace path \"/data/m/sub\" overlaps with MOLVEK_DATA_DIR"},
      {{"pinned", "/data", {}, false}, "invalid bot input: workspace path \"/data\" overlaps with MOLVEK_DATA_DIR"},
      {{"default", "", seventeen, false},
       "invalid bot input: workspace_binding.extra_paths exceeds maximum of 16 directories"},
  };
  for (const auto& c : cases) {
    auto r = ValidateWorkspaceBinding(c.in);
    // Empty paths, empty lists and a false strict flag do not appear in the JSON, so a row such as
    // {"mode":"default"} also shows that nothing else was set.
    EXPECT_EQ(r ? *base::ToJSON(*r) : Failure(r), c.want) << c.in.Mode << " " << c.in.Path;
  }
  // A relative data directory is ignored, so the path refused in the table above now passes.
  ScopedEnv relative("MOLVEK_DATA_DIR", "data/m");
  EXPECT_TRUE(ValidateSafeWorkspacePath("/data/m/sub"));
}

TEST(BotFieldRules, SymbolicLinks) {
  testutil::TempDir dir;
  // The expected values are compared with resolved paths, so the temporary directory must be
  // resolved as well; on macOS, for one, /tmp is itself a link.
  const std::string root = *base::RealPath(dir.Path());
  ASSERT_EQ(::symlink("/etc", (root + "/to-etc").c_str()), 0);
  ASSERT_EQ(::symlink("missing/deeper", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", (root + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (root + "/loop-b").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (root + "/self").c_str()), 0);

  struct Case {
    std::string in;
    std::string want;
  };
  // The first row needs a link followed below which nothing exists yet. In the third, the last
  // "self" has an absolute target, so one replacement removes both. The fourth shows "a/.." folded
  // away although a does not exist.
  const Case resolved[] = {
      {root + "/to-etc/new/file", "/etc/new/file"},
      {root + "/dangling/x", root + "/missing/deeper/x"},
      {root + "/self/self/not-yet", root + "/not-yet"},
      {root + "/./a/../b/", root + "/b"},
  };
  for (const auto& c : resolved) EXPECT_EQ(resolveCanonicalPath(c.in), c.want) << c.in;
  // A cycle stops after its hops without hanging and returns a path.
  EXPECT_FALSE(resolveCanonicalPath(root + "/loop-a/x").empty());

  // The message names /etc twice as the path, not the link, because the failing check was given
  // the resolved spelling.
  auto r = ValidateSafeWorkspacePath(root + "/to-etc");
  EXPECT_EQ(Failure(r), "invalid bot input: workspace path \"/etc\" targets forbidden system directory \"/etc\" "
                        "(symlink target \"/etc\")");
  // The same refusal has to come through the whole chain, for a path below the link and not just
  // the link itself.
  auto pinned = ValidateWorkspaceBinding({"pinned", root + "/to-etc/nginx", {}, false});
  EXPECT_EQ(Failure(pinned), "invalid bot input: workspace path \"/etc/nginx\" targets forbidden system directory "
                             "\"/etc\" (symlink target \"/etc/nginx\")");
  // The link's target does not exist, yet the path is accepted: a workspace need not be there when
  // it is validated.
  EXPECT_TRUE(ValidateSafeWorkspacePath(root + "/dangling"));
}

TEST(BotFieldRules, ListsLimitsAvatars) {
  EXPECT_EQ(dedupeStrings({"id1", " id1", "", "id2"}), (std::vector<std::string>{"id1", "id2"}));
  EXPECT_TRUE(dedupeStrings({" ", ""}).empty());
  // " a" and "a" become one entry, while "X" and "x" both stay because the comparison is exact.
  // The list holding one blank ends up empty and is missing from the JSON.
  Capabilities caps = NormalizeCapabilities({{" a", "a", "", "b"}, {" "}, {}, {"X", "x"}, {}});
  EXPECT_EQ(*base::ToJSON(caps), R"({"plugins":["a","b"],"disable_tools":["X","x"]})");

  struct Limit {
    std::string description, prompt, want;
  };
  // An empty want stands for success, as Failure returns "" then. In the third row both texts are
  // too long, and the description is the one reported.
  const Limit limits[] = {
      {Repeat("d", 1000), "", ""},
      {Repeat("\xe4\xb8\xad", 1000), Repeat("p", 64000), ""},
      {Repeat("d", 1001), Repeat("p", 64001), "invalid bot input: description exceeds 1000 characters"},
      {" d ", Repeat("p", 64001), "invalid bot input: system_prompt exceeds 64000 characters"},
  };
  for (const auto& c : limits) EXPECT_EQ(Failure(validateDescriptionAndPrompt(c.description, c.prompt)), c.want);

  struct AvatarCase {
    BotAvatar in;
    std::string want;
  };
  // With both values wrong, the shape is reported. The last row shows that the error quotes the
  // palette as it was given, blanks included.
  const AvatarCase avatars[] = {
      {{" rounded ", " sky "}, R"({"shape":"rounded","palette":"sky"})"},
      {{"Rounded", "sky"}, "invalid bot input: invalid avatar.shape \"Rounded\""},
      {{"nope", "nope "}, "invalid bot input: invalid avatar.shape \"nope\""},
      {{"bean-note", " nope "}, "invalid bot input: invalid avatar.palette \" nope \""},
  };
  for (const auto& c : avatars) {
    auto r = ValidateAvatar(c.in);
    EXPECT_EQ(r ? *base::ToJSON(*r) : Failure(r), c.want);
  }

  auto fallback = [](std::string_view id, std::string_view role) {
    auto a = FallbackAvatarForLegacyBot(id, role);
    return a.Shape + "/" + a.Palette;
  };
  // The results are fixed by the hash and the table order. The id is trimmed before hashing, so "
  // abc " gives the same avatar as "abc", and an empty id still gets one.
  EXPECT_EQ(fallback("abc", "specialist"), "bookmark/sky");
  EXPECT_EQ(fallback("  abc ", ""), "bookmark/sky");
  EXPECT_EQ(fallback("", "specialist"), "rounded/slate");
  EXPECT_EQ(fallback("abc", "primary"), "bean-note/butter");

  auto bot = [](std::string role, std::string palette) {
    Bot b;
    // The palette doubles as the id and must be copied here, before it is moved from two lines
    // below.
    b.ID = palette;
    b.RoleKind = std::move(role);
    b.Avatar = BotAvatar{"dogear", std::move(palette)};
    return b;
  };
  auto assign = [](const std::vector<Bot>& bots) {
    auto a = AssignSpecialistAvatar(bots);
    return a.Shape + "/" + a.Palette;
  };
  Bot primary = bot("primary", "butter");
  EXPECT_EQ(assign({}), "dogear/mint");
  // Same answer as with no bots at all: a primary does not count towards the shape rotation, and
  // its butter is not the first free palette anyway.
  EXPECT_EQ(assign({primary}), "dogear/mint");
  // One specialist moves the shape on to rounded. Mint is taken, so sky is next.
  EXPECT_EQ(assign({primary, bot("specialist", "mint")}), "rounded/sky");
  // Seven specialists use up the palettes before butter. The primary holds butter, but no
  // specialist does, so the second pass picks it; 7 modulo 3 is 1, rounded.
  std::vector<Bot> seven = {primary};
  for (int i = 0; i < 7; ++i) seven.push_back(bot("specialist", std::string(CuratedAvatarPalettes[i])));
  EXPECT_EQ(assign(seven), "rounded/butter");
  // Each palette is used once, so the tie goes to the first, mint; 8 modulo 3 is 2, bookmark.
  std::vector<Bot> eight;
  for (auto p : CuratedAvatarPalettes) eight.push_back(bot("specialist", std::string(p)));
  EXPECT_EQ(assign(eight), "bookmark/mint");
}

TEST(BotRecord, JSONFormsAndClone) {
  Bot b;
  // An empty tenant yields personal ownership, a named one an org owner with that id.
  b.SetOwner(ownershipForTenant(""));
  b.ID = "b1";
  b.Name = "N";
  b.RoleKind = "specialist";
  b.WorkspaceBinding.Mode = "default";
  b.Revision = 1;
  // Fixes the field names, their order and which empty fields are written: description and the
  // timestamps appear even when empty, while the unset avatar and slack do not.
  EXPECT_EQ(*base::ToJSON(b),
            R"({"owner_kind":"personal","id":"b1","name":"N","named_by_user":false,"description":"",)"
            R"("role_kind":"specialist","capabilities":{},"workspace_binding":{"mode":"default"},)"
            R"("discoverable":false,"revision":1,"created_at":"","updated_at":""})");
  EXPECT_EQ(ownershipForTenant("t1"), (Ownership{"org", "t1"}));

  b.Avatar = BotAvatar{"dogear", "mint"};
  b.Capabilities.Skills = {"s"};
  b.WorkspaceBinding.ExtraPaths = {"/w"};
  b.ArchivedSessions = {{"s0", "2025-01-01T00:00:00Z"}};
  b.Slack = SlackConfig{};
  b.Slack->AllowedUsers = {"u"};
  b.Slack->GroupListenScopes = {{"c", "all"}};
  // Each change to the copy touches a nested value, list or map. If the clone shared one of them
  // with b, the matching check below would see it change.
  Bot copy = cloneBot(b);
  copy.Avatar->Palette = "sky";
  copy.Capabilities.Skills.push_back("t");
  copy.WorkspaceBinding.ExtraPaths.clear();
  copy.ArchivedSessions[0].SessionID = "x";
  copy.Slack->AllowedUsers.push_back("v");
  copy.Slack->GroupListenScopes["d"] = "mention";
  EXPECT_EQ(b.Avatar->Palette, "mint");
  EXPECT_EQ(b.Capabilities.Skills.size(), 1u);
  EXPECT_EQ(b.WorkspaceBinding.ExtraPaths.size(), 1u);
  EXPECT_EQ(b.ArchivedSessions[0].SessionID, "s0");
  EXPECT_EQ(b.Slack->AllowedUsers.size(), 1u);
  EXPECT_EQ(b.Slack->GroupListenScopes.size(), 1u);

  UpdateInput patch;
  EXPECT_EQ(*base::ToJSON(patch), "{}");
  // A field set to false or "" must differ from one left unset, so that a patch can clear a value.
  // Both are written out, whereas the untouched patch gives {}.
  patch.NamedByUser = false;
  patch.MainSessionID = "";
  EXPECT_EQ(*base::ToJSON(patch), R"({"named_by_user":false,"main_session_id":""})");
  // The same distinction on the way in: discoverable arrives as a present false, and name, which
  // is not mentioned, stays unset.
  auto decoded = base::FromJSON<UpdateInput>(R"({"discoverable":false,"clear_slack":true})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Discoverable, std::optional<bool>(false));
  EXPECT_FALSE(decoded->Name.has_value());
}

TEST(BotRecord, ErrorKinds) {
  // Wrapping with %w puts the kind's own text first and keeps the kind detectable through Is,
  // without matching other kinds.
  auto e = base::Errorf("%w: %s", ErrPrimaryDeleteProtected(), "p1");
  EXPECT_EQ(e.Message(), "primary bot cannot be deleted: p1");
  EXPECT_TRUE(base::Is(e, ErrPrimaryDeleteProtected()));
  EXPECT_FALSE(base::Is(e, ErrConflict()));
  EXPECT_EQ(ErrThreadCapExceeded().Message(), "bot channel thread message cap exceeded");
  EXPECT_EQ(ErrCloudUnauthenticated().Message(), "cloud bot authentication required");
}

}  // namespace
}  // namespace molvek::bot
