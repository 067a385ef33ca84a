// The parsers and converters of the UI projection, as tables of cases.
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/session/ui_projector.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

// A parse failure is reported with the text, and null is returned so that the calling test can go
// on.
boost::json::value J(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}
// Sorted keys make the output independent of insertion order, so the tests can compare whole
// objects as strings.
std::string Compact(const boost::json::value& v) { return *base::MarshalJSONValue(v, {.sort_keys = true}); }
std::string Compact(const Block& b) { return Compact(boost::json::value(b)); }

TEST(ArtifactsTest, ParseArtifacts) {
  // The cases cover text cut off inside an opening tag: "<" alone gives no segment, and a tag
  // without '>' hides everything from its start. Repeated attributes show that the last value
  // wins.
  struct Case {
    std::string in;
    std::string want;  // segments as "T:content" or "A:type:title:content", joined by "|"
  } cases[] = {
      {R"(Intro <antArtifact identifier="x" type="svg" title="Chart">BODY</antArtifact> end)",
       "T:Intro |A:svg:Chart:BODY|T: end"},
      {"<antArtifact>rest of text", "A:html:Artifact:rest of text"},
      {"Hello <antArt", "T:Hello "},
      {"a < b", "T:a < b"},
      {"x <antArtifac", "T:x "},
      {"<", ""},
      {"before <antArtifact type=\"a\" never closed", "T:before "},
      {R"(<antArtifact type="a" type="b" title="t1" title="t2"></antArtifact>)", "A:b:t2:"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const auto& s : parseArtifacts(c.in)) {
      if (!got.empty()) got += "|";
      // The type and title take part in the comparison, so the defaults "html" and "Artifact" are
      // checked along with the content.
      got += s.isArtifact ? "A:" + s.artifactType + ":" + s.title + ":" + s.content : "T:" + s.content;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Three blocks go in and two come out: the empty text block vanishes, and the image passes
  // through unchanged. The extra field "k" is missing from the expected artifact because that
  // block is built anew.
  BlockList only = expandTextBlocks({Block{{"type", "text"}, {"content", "<antArtifact>B</antArtifact>"}, {"k", 1}},
                                     Block{{"type", "text"}, {"content", ""}}, Block{{"type", "image"}}});
  // Stops the test here if the count is wrong, since the next lines index into the list.
  ASSERT_EQ(only.size(), 2u);
  EXPECT_EQ(Compact(only[0]), R"({"artifactType":"html","content":"B","title":"Artifact","type":"artifact"})");
  EXPECT_EQ(Compact(only[1]), R"({"type":"image"})");
}

TEST(FileLinksTest, PercentCodecs) {
  // "a+b" shows that a plus sign is no blank in a path. "100%" and "%2G/x%20" are malformed and
  // come back whole, the second with its valid %20 still encoded.
  struct {
    std::string in, decoded;
  } dec[] = {{"/a%20b%2Fc", "/a b/c"}, {"a+b", "a+b"}, {"%e4%B8%AD", "中"}, {"100%", "100%"}, {"%2G/x%20", "%2G/x%20"}};
  for (const auto& c : dec) EXPECT_EQ(decodeFilePath(c.in), c.decoded) << c.in;
  // The second row lists the punctuation that stays as it is; ';', '%', '#', '?' and ',' are
  // encoded, and the slash between segments is not.
  struct {
    std::string in, encoded;
  } enc[] = {{"a b/c;d", "a%20b/c%3Bd"}, {"-_.~$&+:=@", "-_.~$&+:=@"}, {"中/%#?,", "%E4%B8%AD/%25%23%3F%2C"}, {"", ""}};
  for (const auto& c : enc) EXPECT_EQ(encodeFileURLPath(c.in), c.encoded) << c.in;
  // The rows take each branch of the conversion: a server path, drive paths with either separator,
  // a bare drive that gains a slash, and a relative path without a drive.
  struct {
    std::string in, url;
  } win[] = {{R"(\\server\share\a b.txt)", "file://server/share/a%20b.txt"},
             {R"(C:\Users\x.txt)", "file:///C:/Users/x.txt"},
             {"C:/a b", "file:///C:/a%20b"},
             {"C:", "file:///C:/"},
             {"rel/x y", "file:///rel/x%20y"}};
  for (const auto& c : win) EXPECT_EQ(windowsLocalPathToFileURL(c.in), c.url) << c.in;
}

TEST(FileLinksTest, LocalPaths) {
  // The platform string matters only when it is "win32"; an empty one behaves like "darwin" here.
  // "a%2520b" becoming "a b" pins the double decoding of file URLs, and the same host form gives a
  // network path on Windows but nothing elsewhere.
  struct Case {
    std::string href, platform;
    std::optional<std::string> want;
  } cases[] = {
      {"file://localhost/tmp/a.txt", "", "/tmp/a.txt"},
      {"file://other/tmp/a.txt", "darwin", std::nullopt},
      {"file:///tmp/a%2520b", "", "/tmp/a b"},
      {"file:///C:/x%20y.txt", "win32", R"(C:\x y.txt)"},
      {"file://srv/share/a.txt", "win32", R"(\\srv\share\a.txt)"},
      {"FILE:///tmp/x", "", std::nullopt},  // the shortcut needs lower-case "file:"
      {"/tmp/my%20file", "", "/tmp/my file"},
      {"//srv/x", "", std::nullopt},
      {"docs/x.md", "", std::nullopt},
      {"https://x.y/z", "", std::nullopt},
      {"", "", std::nullopt},
      {R"(C:\work\a.md)", "win32", R"(C:\work\a.md)"},
      {"C:/work/a.md", "win32", R"(C:\work\a.md)"},
      {"/C:/work/a.md", "win32", R"(C:\work\a.md)"},
      {R"(\\srv\s\b.md)", "win32", R"(\\srv\s\b.md)"},
      {"/tmp/a.md", "win32", std::nullopt},
      {"file:///bad%zz", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(getLocalFileLinkPath(c.href, c.platform), c.want) << c.href << " " << c.platform;
  // The URL that the table expects to be refused is accepted here, because this function compares
  // the scheme without regard to case.
  EXPECT_EQ(fileURLToLocalPath("FILE:///tmp/x", ""), "/tmp/x");
  EXPECT_EQ(fileURLToLocalPath("https://x/y", ""), std::nullopt);
}

TEST(FileLinksTest, NamesAndKinds) {
  // "///" has no name to extract and stands for itself. "/tmp/dir.d/file" shows that a dot in a
  // directory is no extension, and "/a/.svg" that a name made only of an extension still sets the
  // kind.
  struct {
    std::string path, name, kind;
  } cases[] = {{"/tmp/out/result.csv", "result.csv", "text"}, {R"(C:\a\B.PNG)", "B.PNG", "image"},
               {"/tmp/r.pdf", "r.pdf", "document"},        {"/tmp/dir.d/file", "file", "document"},
               {"/tmp/dir/", "dir", "document"},          {"///", "///", "document"},
               {"x.YAML", "x.YAML", "text"},              {"/a/.svg", ".svg", "image"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fileNameFromAnyPath(c.path), c.name) << c.path;
    EXPECT_EQ(attachmentKindFromPath(c.path), c.kind) << c.path;
  }
}

TEST(FileLinksTest, NormalizeLinks) {
  struct {
    std::string in, platform, want;
  } cases[] = {
      {"[report](/tmp/my report.md)", "", "[report](</tmp/my report.md>)"},
      {"[a](/tmp/a.md)", "", "[a](/tmp/a.md)"},
      {"[w](https://x.y/a b)", "", "[w](https://x.y/a b)"},
      {"![img](/tmp/a b.png)", "", "![img](/tmp/a b.png)"},
      {"[w](</tmp/a b.md>)", "", "[w](</tmp/a b.md>)"},
      {R"([a](C:\work\a b.md))", "win32", "[a](file:///C:/work/a%20b.md)"},
      {R"([s](\\srv\share\f.txt))", "win32", "[s](file://srv/share/f.txt)"},
      {"[u](file:///C:/x.md)", "win32", "[u](file:///C:/x.md)"},
      {"[u](file:///C:/x y.md)", "win32", "[u](<file:///C:/x y.md>)"},
      {"x [a](/p q) y [b](/r s) z", "", "x [a](</p q>) y [b](</r s>) z"},
      {"no links", "", "no links"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocalFileMarkdownLinks(c.in, c.platform), c.want) << c.in;
}

TEST(FileLinksTest, ExtractAndExpand) {
  // The first label is a single blank, which makes it a link for the pattern but leaves nothing
  // after trimming, so the file name "result.csv" stands in.
  auto [text, refs] = extractLocalFileMarkdownReferences("See [ ](/tmp/out/result.csv) and [Report](/tmp/r.pdf).", "");
  EXPECT_EQ(text, "See result.csv and Report.");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].label, "result.csv");
  EXPECT_EQ(refs[1].path, "/tmp/r.pdf");
  // Neither form is extracted: the first has an empty label and is no link for the pattern, the
  // second is an image.
  auto [same, none] = extractLocalFileMarkdownReferences("[](/tmp/x) ![i](/tmp/i.png)", "");
  EXPECT_EQ(same, "[](/tmp/x) ![i](/tmp/i.png)");
  EXPECT_TRUE(none.empty());

  testutil::TempDir dir;
  const std::string file = dir.Path() + "/data.json";
  // Five bytes are written, which the size in the last file block has to match. The path of the
  // temporary directory is used in the Markdown below without escaping.
  ASSERT_TRUE(base::WriteFile(file, "12345").has_value());
  // The first block stays as literal text, the second is blank and disappears, and the third
  // becomes the text "d" plus a file block. That makes the three results expected below.
  BlockList blocks = {Block{{"type", "text"}, {"content", "[" + std::string() + "](" + file + ")"}, {"x", 1}},
                      Block{{"type", "text"}, {"content", "  "}}, Block{{"type", "text"}, {"content", "[d](" + dir.Path() + ")"}}};
  BlockList out = expandLocalFileMarkdownBlocks(blocks, true, "");
  // "[](path)" is no link, so only the directory link is extracted.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].at("content"), "d");
  // The link names a directory, which is not a regular file, so its size is reported as 0.
  EXPECT_EQ(out[2].at("size").as_int64(), 0);
  EXPECT_EQ(out[2].at("name"), "d");
  // An empty label makes the builder take the name from the path, and the file's real size appears
  // since it exists.
  Block real = buildGeneratedFileBlock({"", file});
  EXPECT_EQ(Compact(real), R"({"attachmentKind":"text","name":"data.json","path":")" + file +
                               R"(","size":5,"source":"generated-file","type":"file"})");
  // The root has no last component, so the full path serves as the name.
  EXPECT_EQ(buildGeneratedFileBlock({"", "/"}).at("name"), "/");
  // Without file blocks the links are still replaced by their labels, which leaves the literal
  // text and "d".
  EXPECT_EQ(expandLocalFileMarkdownBlocks(blocks, false, "").size(), 2u);
}

TEST(ClassificationTest, Languages) {
  // Tags are matched without regard to case and outer blanks. "zh-hant" maps to "zh-HK", but the
  // longer "zh-Hant-TW" falls to "zh-CN", as do an unlisted language and the empty string.
  struct {
    std::string in, want;
  } cases[] = {{" ZH-TW ", "zh-HK"}, {"zh-Hant-TW", "zh-CN"}, {"zh-hant", "zh-HK"}, {"fr", "zh-CN"}, {"", "zh-CN"},
               {"pt-BR", "pt"},      {"en-GB", "en"},         {"english", "en"},    {"es-419", "es"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeAppLang(c.in), c.want) << c.in;
  EXPECT_EQ(BlockedToolNotesForLang("en").Timeout,
            "The confirmation timed out, so this action was denied automatically.");
  EXPECT_EQ(BlockedToolNotesForLang("zh-HK").ExplicitHumanDeny, "你已拒絕這次操作。");
  EXPECT_EQ(QuotaFailureErrorMessage("en", "tenant", "not_configured"),
            "This space has insufficient quota and this turn did not complete. Check usage or contact your "
            "administrator.");
  EXPECT_EQ(QuotaFailureErrorMessage("en", "department", "exhausted"),
            "Your department has used up its token quota. Contact your organization administrator.");
  EXPECT_EQ(QuotaFailureErrorMessage("pt", "member", "not_configured"),
            "O administrador da sua organização ainda não configurou uma cota pessoal para você.");
  // An unlisted language gets the Simplified Chinese text, in line with the "zh-CN" fallback of
  // normalizeAppLang.
  EXPECT_EQ(QuotaFailureErrorMessage("xx", "member", "exhausted"), "你的个人额度已耗尽，请联系企业管理员分配额度。");

  // One text of each kind per language.
  struct {
    std::string lang, deny, timeout, tenant, dept_not_cfg;
  } langs[] = {
      {"es", "Has rechazado esta acción.", "La confirmación expiró, así que esta acción se rechazó automáticamente.",
       "La cuota de este espacio es insuficiente y este turno no se completó. Revisa el uso o contacta con el "
       "administrador.",
       "El administrador de tu organización aún no ha configurado una cuota para tu departamento."},
      {"pt-PT", "Você recusou esta ação.", "A confirmação expirou, então esta ação foi recusada automaticamente.",
       "A cota deste espaço é insuficiente e este turno não foi concluído. Verifique o uso ou contacte o administrador.",
       "O administrador da sua organização ainda não configurou uma cota para o seu departamento."},
      {"zh-tw", "你已拒絕這次操作。", "確認已逾時，這次操作已自動拒絕。",
       "目前空間的可用額度不足，本輪未完成。請檢查用量或聯絡管理員。",
       "企業管理員尚未為你所在的部門設定額度，請聯絡企業管理員。"},
      {"zh", "你已拒绝这次操作。", "确认已超时，这次操作已自动拒绝。",
       "当前空间的可用额度不足，本轮未完成。请检查用量或联系管理员。",
       "企业管理员尚未为你所在的部门设置额度，请联系企业管理员。"},
      {"en-US", "You denied this action.", "The confirmation timed out, so this action was denied automatically.",
       "This space has insufficient quota and this turn did not complete. Check usage or contact your administrator.",
       "Your organization administrator has not configured a token quota for your department."},
  };
  for (const auto& l : langs) {
    EXPECT_EQ(BlockedToolNotesForLang(l.lang).ExplicitHumanDeny, l.deny) << l.lang;
    EXPECT_EQ(BlockedToolNotesForLang(l.lang).Timeout, l.timeout) << l.lang;
    // The scope "other" is not a known one and has to give the same message as "tenant", which the
    // English row shows against the check further up.
    EXPECT_EQ(QuotaFailureErrorMessage(l.lang, "other", "not_configured"), l.tenant) << l.lang;
    EXPECT_EQ(QuotaFailureErrorMessage(l.lang, "department", "not_configured"), l.dept_not_cfg) << l.lang;
  }
}

TEST(ClassificationTest, SanitizePrompt) {
  // Language tags are removed at the start of the prompt, in any case and across lines, but stay
  // in the middle of a sentence. A filled user-visible-request replaces the whole text; a blank
  // one gives way to the text after the separator.
  struct {
    std::string in, want;
  } cases[] = {
      {"<response-language>en</response-language>\n<thinking-language>fr</thinking-language>\n  Do it", "Do it"},
      {"Ask <response-language>en</response-language> here", "Ask <response-language>en</response-language> here"},
      {"<RESPONSE-LANGUAGE>x\ny</response-language> a", "a"},
      {"x <user-visible-request>\n real \n</user-visible-request> y", "real"},
      {"[Selected Skill: s] <user-visible-request>  </user-visible-request>\n---\n\nthe ask ", "the ask"},
      {"User attached local files.\n---\n\none\r\n---\r\n\r\n<response-language>en</response-language> two", "two"},
      {"plain\n---\n\ntext", "plain\n---\n\ntext"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizePromptHistoryValue(c.in), c.want) << c.in;
  // An opening tag anywhere in the text is enough; it need not be closed or stand at the start.
  EXPECT_TRUE(LooksLikeModelFacingPromptHistoryValue("a <thinking-language>"));
  EXPECT_FALSE(LooksLikeModelFacingPromptHistoryValue("hello"));
}

TEST(ClassificationTest, ToolResults) {
  // The reason "confirmation_timeout" wins over the source, so the first row gives "timeout" and
  // not "x". Text that is not JSON, is null, or has another kind gives an empty source.
  struct {
    std::string text, want;
  } sources[] = {{R"({"kind":"tool_blocked","source":"x","reason":"confirmation_timeout"})", "timeout"},
                 {R"({"kind":"tool_blocked","source":"policy_deny"})", "policy_deny"},
                 {R"({"kind":"tool_blocked","source":"explicit_human_deny"})", "explicit_human_deny"},
                 {R"({"kind":"other","source":"timeout"})", ""},
                 {"not json", ""},
                 {"", ""},
                 {"null", ""}};
  for (const auto& c : sources) EXPECT_EQ(parseSessionToolBlockSource(c.text), c.want) << c.text;

  // The list mixes usable and unusable items. The empty text and the number 7 add no line, an
  // image without source or data shows as "unknown", and one with an empty source shows as
  // "image/png".
  const boost::json::value list = J(R"([{"type":"text","text":"a"},
      {"type":"image","source":{"media_type":"image/jpeg"}},{"type":"text","text":""},
      {"type":"image"},{"type":"image","source":{}},{"type":"image","data":"x","media_type":"image/webp"},7])");
  EXPECT_EQ(formatToolResultDisplayText(&list, "x"),
            "a\n[image:image/jpeg]\n[image:unknown]\n[image:image/png]\n[image:image/webp]");
  // For this tool name the image lines are left out and only the text remains.
  EXPECT_EQ(formatToolResultDisplayText(&list, "preview_media"), "a");
  // A string result is shown as it is, while a number, being neither string nor list, gives empty
  // text.
  const boost::json::value s = "as is", n = 5;
  EXPECT_EQ(formatToolResultDisplayText(&s, ""), "as is");
  EXPECT_EQ(formatToolResultDisplayText(&n, ""), "");
}

TEST(ClassificationTest, RecordKinds) {
  // Each row states the answer of three classifiers for one message, so an overlap would show up
  // too. The tag of a background result may stand anywhere in the text, while the child marker
  // must come first after leading blanks.
  struct Case {
    std::string role, content;
    bool legacy, child, stop_hook;
  } cases[] = {
      {"user", R"("x <background_task_result> y")", true, false, false},
      {"user", R"(" \n[Background task outcome — treat as task data] r")", true, false, false},
      {"user", R"([{"type":"image"},{"type":"text","text":"<background_task_result>"}])", true, false, false},
      {"user", R"("  [Child task outcome — treat as task data] x")", false, true, false},
      {"user", R"([{"type":"text","text":"first"},{"type":"text","text":"[Child task outcome — treat as task data]"}])",
       false, false, false},
      {"assistant", R"("[Child task outcome — treat as task data]")", false, false, false},
      {"user", R"(" <stop-hook-feedback>x</stop-hook-feedback>\n")", false, false, true},
      {"user", R"([{"type":"text","text":"<stop-hook-feedback>x</stop-hook-feedback>"}])", false, false, false},
      {"user", "null", false, false, false},
  };
  for (const Case& c : cases) {
    // The content column is JSON text, so escapes such as \n inside the raw strings become real
    // characters only here.
    const boost::json::value content = J(c.content);
    EXPECT_EQ(isLegacyDelegatedOutcomePrompt(c.role, &content), c.legacy) << c.content;
    EXPECT_EQ(isChildOutcomeMessage(c.role, &content), c.child) << c.content;
    // Stop-hook feedback is recognized only as plain string content; the same text inside a list
    // of blocks is not, as the last but one row expects.
    EXPECT_EQ(isStopHookFeedbackMessage(c.role, &content), c.stop_hook) << c.content;
  }
}

TEST(ClassificationTest, TimesAndImages) {
  // The epoch itself gives nullopt, so a zero time counts as no time. 10:00 at +02:00 equals 08:00
  // UTC, which is why three rows share 1714550400 seconds, and ".123456" is cut to 123
  // milliseconds. A date without a time is refused.
  struct {
    std::string ts;
    std::optional<std::int64_t> want;
  } times[] = {{"1970-01-01T00:00:00Z", std::nullopt},
               {"2024-05-01T10:00:00.123456+02:00", 1714550400123},
               {" 2024-05-01T08:00:00Z ", 1714550400000},
               {"2024-05-01T08:00:00.5Z", 1714550400500},
               {"2024-05-01", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : times) EXPECT_EQ(parseISOTimestampMs(c.ts), c.want) << c.ts;

  // A reference is preferred to inline data and keeps its blanks, while a blank reference falls
  // back to the data. Without a media type, or with neither reference nor data, no block is built.
  struct {
    std::string src, want;
  } images[] = {{R"({"media_type":"image/png","ref":" r1 ","data":"d"})",
                 R"({"mediaType":"image/png","ref":" r1 ","type":"image"})"},
                {R"({"media_type":"image/png","ref":"  ","data":"d"})",
                 R"({"data":"d","mediaType":"image/png","type":"image"})"},
                {R"({"media_type":"","data":"d"})", "none"},
                {R"({"media_type":"image/png"})", "none"}};
  for (const auto& c : images) {
    const boost::json::value src = J(c.src);
    auto b = toImageBlock(&src.as_object());
    EXPECT_EQ(b ? Compact(*b) : "none", c.want) << c.src;
  }
}

TEST(ProjectionHelpersTest, Int64FieldAndQuota) {
  // Fractions are cut toward zero: 12.9 gives 12 and -3.7 gives -3. The string "5" is not
  // converted, and the two values beyond the int64 range give nullopt instead of wrapping.
  const boost::json::value m = J(R"({"a":12.9,"b":1e3,"c":-3.7,"d":"5","e":null,"f":18446744073709551615,"g":1e300})");
  const boost::json::object* o = &m.as_object();
  EXPECT_EQ(int64Field(o, "a"), 12);
  EXPECT_EQ(int64Field(o, "b"), 1000);
  EXPECT_EQ(int64Field(o, "c"), -3);
  EXPECT_EQ(int64Field(o, "d"), std::nullopt);
  EXPECT_EQ(int64Field(o, "e"), std::nullopt);
  EXPECT_EQ(int64Field(o, "f"), std::nullopt);
  EXPECT_EQ(int64Field(o, "g"), std::nullopt);
  EXPECT_EQ(int64Field(o, "missing"), std::nullopt);
  EXPECT_EQ(int64Field(nullptr, "a"), std::nullopt);
  // JSON text has no notation for NaN, so the value is built directly.
  const boost::json::value nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(int64Value(&nan), std::nullopt);

  // The version may be written as 1 or 1.0 but not as a string. The optional tenantId may be null
  // or absent, while a number there refuses the record, as do an unlisted scope and a missing
  // diagnosticId.
  struct {
    std::string v;
    bool valid;
  } quotas[] = {
      {R"({"version":1,"scope":"member","reason":"not_configured","diagnosticId":"d","tenantName":"t"})", true},
      {R"({"version":1.0,"scope":"tenant","reason":"exhausted","diagnosticId":"d","tenantName":"t","tenantId":null})",
       true},
      {R"({"version":1,"scope":"tenant","reason":"exhausted","diagnosticId":"d","tenantName":"t","tenantId":3})", false},
      {R"({"version":"1","scope":"tenant","reason":"exhausted","diagnosticId":"d","tenantName":"t"})", false},
      {R"({"version":1,"scope":"org","reason":"exhausted","diagnosticId":"d","tenantName":"t"})", false},
      {R"({"version":1,"scope":"tenant","reason":"exhausted","tenantName":"t"})", false},
      {"{}", false}};
  for (const auto& c : quotas) {
    const boost::json::value v = J(c.v);
    EXPECT_EQ(isValidQuotaFailure(&v).has_value(), c.valid) << c.v;
  }
}

TEST(ProjectionHelpersTest, BlockBuilders) {
  // The first tool call has a null input, which must show as an empty object. The second has its
  // keys out of order and characters that some JSON writers escape, so sorting, indentation and
  // plain "<&>" are checked together.
  const boost::json::value content = J(R"([{"type":"tool_use","id":"t","name":"n","input":null},
      {"type":"tool_use","id":"u","name":"n","input":{"z":"<&>","a":[1,{"b":true}]}},{"type":"text","text":" "}])");
  BlockList b = buildAssistantBlocks(&content, "darwin");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].at("input"), "{}");
  EXPECT_EQ(b[1].at("input"), "{\n  \"a\": [\n    1,\n    {\n      \"b\": true\n    }\n  ],\n  \"z\": \"<&>\"\n}");
  // Blank text is kept in an assistant message, whereas the same content in a user message gives
  // no block just below.
  EXPECT_EQ(b[2].at("content"), " ");
  const boost::json::value user = " ";
  EXPECT_TRUE(buildUserBlocks(&user, nullptr, "darwin").empty());
  // The display blocks take the place of the blank message content. The first is empty once its
  // language tag is gone, and null is no block, so two of the four remain.
  const boost::json::value sup = J(R"({"displayBlocks":[{"type":"text","content":"<response-language>x</response-language>"},
      {"type":"text","content":"<user-visible-request>hi [f](/a b)</user-visible-request>"},{"type":"image"},null]})");
  BlockList u = buildUserBlocks(&user, &sup.as_object(), "darwin");
  ASSERT_EQ(u.size(), 2u);
  // Shows two steps in one result: the visible request is taken out of its tags, and the link
  // whose path has a blank gets angle brackets.
  EXPECT_EQ(u[0].at("content"), "hi [f](</a b>)");
  const boost::json::value list = J(R"([{"type":"text","text":" a "},{"type":"text","text":""},{"type":"text","text":"b"}])");
  // The plain text joins the three parts untrimmed, so the empty middle part leaves two line
  // breaks in a row. The block built from the same list below trims the parts and skips the empty
  // one, giving "a\nb".
  EXPECT_EQ(extractUserPlainText(&list), " a \n\nb");
  BlockList joined = buildUserBlocks(&list, nullptr, "");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].at("content"), "a\nb");
}

TEST(TurnsTest, MergeToolUseBlock) {
  // A finished status is not overwritten by a later one, not even by "error". The earliest start
  // and the latest end are kept, so the first row has 200 - 100 = 100 ms. In the second, 300 - 400
  // would be negative and becomes 0.
  struct Case {
    std::string current, next, want;
  } cases[] = {
      {R"({"type":"tool_use","status":"done","startedAt":100,"endedAt":200,"name":"bash","input":"{\"a\":1}","result":"r"})",
       R"({"type":"tool_use","status":"running","startedAt":150,"input":" {} ","result":" "})",
       R"({"elapsedMs":100,"endedAt":200,"input":"{\"a\":1}","name":"bash","result":"r","startedAt":100,"status":"done","type":"tool_use"})"},
      {R"({"status":"done","endedAt":300,"blockSource":"timeout","collapsed":false})",
       R"({"status":"error","endedAt":250,"startedAt":400,"collapsed":true,"blockSource":"x"})",
       R"({"blockSource":"timeout","collapsed":true,"elapsedMs":0,"endedAt":300,"input":"","name":"","startedAt":400,"status":"done"})"},
      {R"({"status":"running","elapsedMs":5})", R"({"status":"done","result":"ok","blockSource":""})",
       R"({"elapsedMs":5,"input":"","name":"","result":"ok","status":"done"})"},
  };
  for (const Case& c : cases) {
    // The two values must stay alive during the call, which gets the objects inside them by
    // pointer and reference.
    const boost::json::value cur = J(c.current), next = J(c.next);
    EXPECT_EQ(Compact(mergeSessionUIToolUseBlock(&cur.as_object(), next.as_object())), c.want) << c.current;
  }
  // Without a current block the incoming one is still completed: the missing input is added as an
  // empty string.
  const boost::json::value next = J(R"({"status":"done","name":"x"})");
  EXPECT_EQ(Compact(mergeSessionUIToolUseBlock(nullptr, next.as_object())),
            R"({"input":"","name":"x","status":"done"})");
}

TEST(TurnsTest, StableKeysAndFinalize) {
  // The rows show the order of preference: an image uses its reference before its data, an
  // artifact its source tool before type, title and content, and a clarification its tool id
  // before the request id. Elements that are no proposals are skipped, and an unknown type falls
  // to the file form with empty parts.
  struct {
    std::string block, key;
  } keys[] = {{R"({"type":"image","ref":"r","data":"d"})", "image:r"},
              {R"({"type":"image","data":"d"})", "image:d"},
              {R"({"type":"artifact","sourceToolUseId":"t","title":"x"})", "artifact:tool:t"},
              {R"({"type":"artifact","artifactType":"svg","title":"T","content":"C"})", "artifact:svg:T:C"},
              {R"({"type":"memory_proposal","proposals":[{"proposal_id":"a"},3,{"proposal_id":"b"}]})",
               "memory-proposal:a,b"},
              {R"({"type":"structured_user_clarification","toolUseId":"t","requestId":"r"})", "clarification:tool:t"},
              {R"({"type":"structured_user_clarification","requestId":"r"})", "clarification:req:r"},
              {R"({"type":"file","path":"/p","name":"n"})", "file:/p:n"},
              {R"({"type":"other"})", "file::"}};
  for (const auto& c : keys) EXPECT_EQ(stableBlockKey(J(c.block).as_object()), c.key) << c.block;

  // One block for each rule: a running private memory tool, a pending clarification, and a
  // finished ordinary tool that must come through unchanged.
  const BlockList blocks = {
      J(R"({"type":"tool_use","status":"running","name":"memory_read","input":"{}","result":"x","toolUseId":"m"})").as_object(),
      J(R"({"type":"structured_user_clarification","status":"pending","toolUseId":"c"})").as_object(),
      J(R"({"type":"tool_use","status":"done","name":"read_file","input":"{}","result":"x"})").as_object()};
  BlockList later = finalizeToolStatusesAndRedact(blocks, true);
  // The running status becomes "stopped", and the input and result are emptied because the tool is
  // a private memory one.
  EXPECT_EQ(Compact(later[0]), R"({"input":"","name":"memory_read","result":"","status":"stopped","toolUseId":"m","type":"tool_use"})");
  EXPECT_EQ(Compact(later[1]), R"({"status":"skipped","toolUseId":"c","type":"structured_user_clarification"})");
  EXPECT_EQ(Compact(later[2]), Compact(blocks[2]));
  // With false the pending clarification is not skipped: it keeps its status and gains the mark
  // that it can be resumed.
  BlockList last = finalizeToolStatusesAndRedact(blocks, false);
  EXPECT_EQ(Compact(last[1]),
            R"({"resumableAfterRestart":true,"status":"pending","toolUseId":"c","type":"structured_user_clarification"})");
  // The existing text carries no mark, so the incoming string comes back unchanged.
  EXPECT_EQ(preserveBrowserScreenshotMark("plain", R"({"mediaType":"image"})"), R"({"mediaType":"image"})");
}

TEST(MemoryTest, SafeUint) {
  // The rows sit on both sides of the limit: 9007199254740991 passes as an integer and as a
  // double, and the next integer is refused. "2e3" is written as a float but has a whole value, so
  // it counts.
  struct {
    std::string v;
    std::optional<std::int64_t> want;
  } cases[] = {{"0", 0},          {"1.5", std::nullopt},   {"-1", std::nullopt},
               {"9007199254740991", 9007199254740991},     {"9007199254740992", std::nullopt},
               {"9007199254740991.0", 9007199254740991},   {"\"5\"", std::nullopt},
               {"null", std::nullopt}, {"true", std::nullopt}, {"2e3", 2000}};
  for (const auto& c : cases) {
    const boost::json::value v = J(c.v);
    EXPECT_EQ(safeUint(&v), c.want) << c.v;
  }
}

// Starts from a complete proposal and applies the patch to its top-level members, so a case names
// only what it changes. The id is padded with blanks on purpose, which lets the unpatched case
// show the trimming.
std::string ValidProposal(std::string_view patch) {
  boost::json::object p = J(R"({"proposal_id":" p1 ","task_id":"t","kind":"confirm","op":"update",
      "item":{"semantic_key":"k","kind":"state","statement":"s","scope":"current_project"},
      "choices":["accept","reject"],"created_at_ms":1,"expires_at_ms":2,"authorization_generation":3})").as_object();
  const boost::json::value patch_v = J(patch);
  for (const auto& m : patch_v.as_object()) {
    // JSON null is itself a tested value, so removal needs its own mark: the string "<delete>"
    // erases the member.
    if (m.value().is_string() && m.value().as_string() == "<delete>") {
      p.erase(m.key());
    } else {
      // A member is replaced whole, not merged, so a patch for "item" or "resolution" has to spell
      // out the full object.
      p[m.key()] = m.value();
    }
  }
  return Compact(boost::json::value(p));
}

TEST(MemoryTest, Proposals) {
  // The cases go through the optional members in their three states. A null locale is kept and a
  // null resolution drops the proposal; an undo without a committed write is merely left out,
  // while a padded write_id drops everything.
  struct Case {
    std::string patch;
    std::string want;  // "drop", or a member of the result to check as compact JSON "key=value"
  } cases[] = {
      {R"({"choices":["accept","reject","keep_existing","replace","add_separate","skip","accept"]})", "drop"},
      {R"({"choices":["accept","accept"]})", "drop"},
      {R"({"choices":["maybe"]})", "drop"},
      {R"({"choices":[]})", "drop"},
      {R"({"choices":["skip","add_separate","replace","keep_existing","reject","accept"]})",
       R"(choices=["skip","add_separate","replace","keep_existing","reject","accept"])"},
      {R"({"created_at_ms":1.5})", "drop"},
      {R"({"created_at_ms":-1})", "drop"},
      {R"({"created_at_ms":9007199254740992})", "drop"},
      {R"({"created_at_ms":9007199254740991})", "created_at_ms=9007199254740991"},
      {R"({})", R"(proposal_id="p1")"},
      {R"({"locale":"  "})", "drop"},
      {R"({"locale":null})", "locale=null"},
      {R"({"locale":" en-US "})", R"(locale=" en-US ")"},
      {R"({"locale":"<delete>"})", "locale=absent"},
      {R"({"resolution":{"status":"stale"}})", "drop"},
      {R"({"resolution":{"status":"stale","answer":null}})", R"(resolution={"answer":null,"status":"stale"})"},
      {R"({"resolution":null})", "drop"},
      {R"({"resolution":{"status":"committed","answer":"accept","undo":{"status":"undone"}}})",
       R"(resolution={"answer":"accept","status":"committed"})"},
      {R"({"resolution":{"status":"committed","answer":"accept","committed_write":{"write_id":" w ","item_id":"i","version":"v","op":"add","generation":1}}})",
       "drop"},
      {R"({"resolution":{"status":"committed","answer":"skip","committed_write":{"write_id":"w","item_id":"i","version":"v","op":"add","generation":1,"x":1},"undo":{"status":"stale","committed_generation":2}}})",
       R"(resolution={"answer":"skip","committed_write":{"generation":1,"item_id":"i","op":"add","version":"v","write_id":"w"},"status":"committed","undo":{"committed_generation":2,"status":"stale"}})"},
      {R"({"existing":{"item_id":" i ","statement":" s ","x":1}})", R"(existing={"item_id":"i","statement":"s"})"},
      {R"({"existing":{"item_id":" "}})", "drop"},
      {R"({"item":{"semantic_key":"k","kind":"state","statement":"s","scope":"elsewhere"}})", "drop"},
      {R"({"kind":"Confirm"})", "drop"},
  };
  for (const Case& c : cases) {
    const boost::json::value v = J(ValidProposal(c.patch));
    auto p = normalizeMemoryProposal(&v);
    if (c.want == "drop") {
      EXPECT_FALSE(p.has_value()) << c.patch;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.patch;
    // Only the first '=' separates key and value, so the expected JSON may itself contain the
    // character.
    const auto eq = c.want.find('=');
    const std::string key = c.want.substr(0, eq);
    const boost::json::value* got = p->if_contains(key);
    // A member missing from the result compares as "absent", which lets a case require that a
    // field is not written at all.
    EXPECT_EQ(got ? Compact(*got) : "absent", c.want.substr(eq + 1)) << c.patch;
  }
}

TEST(MemoryTest, FeedbackAndBlocks) {
  const std::string good = ValidProposal("{}");
  // Only the task id differs, so both entries share one proposal id and the second must be
  // dropped.
  const std::string dup = ValidProposal(R"({"task_id":"other"})");
  const boost::json::value good_v = J(good);
  // The dereference relies on the unpatched proposal being valid. The normalized form is needed
  // because the id loses its blanks on the way.
  const std::string normalized = Compact(boost::json::value(*normalizeMemoryProposal(&good_v)));
  // An invalid proposal leaves "proposed" with nothing to show, hence "unconfirmed". A negative
  // time disappears without refusing the feedback, but a null list refuses it.
  struct {
    std::string v, want;
  } cases[] = {
      {R"({"status":"proposed","elapsedMs":4,"proposals":[{"bad":1}]})", R"({"elapsedMs":4,"status":"unconfirmed"})"},
      {R"({"status":"noop"})", R"({"status":"noop"})"},
      {R"({"status":"noop","proposals":null})", "none"},
      {R"({"status":"weird"})", "none"},
      {R"({"status":"held","elapsedMs":-3,"proposals":[)" + good + "," + dup + "]}",
       R"({"proposals":[)" + normalized + R"(],"status":"held"})"},
  };
  for (const auto& c : cases) {
    const boost::json::value v = J(c.v);
    auto f = normalizeMemoryLearningFeedback(&v);
    EXPECT_EQ(f ? Compact(boost::json::value(*f)) : "none", c.want) << c.v;
  }

  // The old proposal block comes first, so finding the new one at index 1 proves both that the old
  // one was removed and that the new one is appended.
  const BlockList blocks = {Block{{"type", "memory_proposal"}, {"proposals", boost::json::array()}},
                            Block{{"type", "text"}, {"content", "a"}}};
  const boost::json::array proposals = {J(normalized)};
  BlockList with = withMemoryProposalBlock(blocks, &proposals);
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[1].at("type"), "memory_proposal");
  // Null proposals still remove the old block, which leaves only the text.
  EXPECT_EQ(withMemoryProposalBlock(blocks, nullptr).size(), 1u);

  const Block search = J(R"({"type":"tool_use","name":"memory_search","input":"{}","result":"x"})").as_object();
  EXPECT_EQ(Compact(redactMemoryToolBlock(search)), R"({"input":"","name":"memory_search","result":"","type":"tool_use"})");
  // An ordinary tool passes through with its input and result intact.
  const Block read = J(R"({"type":"tool_use","name":"read_file","input":"{}","result":"x"})").as_object();
  EXPECT_EQ(Compact(redactMemoryToolBlock(read)), Compact(read));
}

// Wraps a component list in a document with one createSurface message. extra_messages is pasted
// right after that message, so it has to begin with a comma.
std::string A2UIDoc(std::string_view components, std::string_view extra_messages = "") {
  return std::string(R"({"title":"T","messages":[{"version":"1.0","createSurface":{"surfaceId":"s","components":)") +
         std::string(components) + "}}" + std::string(extra_messages) + "]}";
}

TEST(InteractiveTest, A2UIDocuments) {
  // Builds n columns, each naming the next as its child and the last naming none, so the nesting
  // depth equals n.
  auto chain = [](int n) {
    std::string c = "[";
    for (int i = 0; i < n; ++i) {
      if (i) c += ",";
      c += R"({"id":"c)" + std::to_string(i) + R"(","component":"Column")";
      if (i + 1 < n) c += R"(,"child":"c)" + std::to_string(i + 1) + "\"";
      c += "}";
    }
    return c + "]";
  };
  // References form the main subject: a cycle is refused, two parents may share a child, and a
  // child that does not exist is accepted. The chains set the depth limit, with 40 levels passing
  // and 41 not. A text field below a button is refused even with a row between them.
  struct Case {
    std::string doc;
    bool valid;
  } cases[] = {
      {A2UIDoc(R"([{"id":"a","component":"Text"}])"), true},
      {A2UIDoc(R"([{"id":"a","component":"Text"}])", R"(,{"version":"1.0","updateDataModel":{},"callRendererFunction":{}})"), false},
      {A2UIDoc(R"([{"id":"a","component":"Row","child":"b"},{"id":"b","component":"Row","children":["a"]}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Row","child":"b"},{"id":"c","component":"Row","child":"b"},{"id":"b","component":"Text"}])"), true},
      {A2UIDoc(chain(40)), true},
      {A2UIDoc(chain(41)), false},
      {A2UIDoc(R"([{"id":"b","component":"Button","child":"r"},{"id":"r","component":"Row","children":["t"]},{"id":"t","component":"TextField"}])"), false},
      {A2UIDoc(R"([{"id":"b","component":"Button","child":"t"},{"id":"t","component":"Text"}])"), true},
      {A2UIDoc(R"([{"id":"a","component":"Row","children":["ghost"]}])"), true},
      {A2UIDoc(R"([{"id":"a","component":"Widget"}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","catalogId":"https://example.com/x"}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","children":["x",1]}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","data":{"@value":1}}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","data":{"@path":"/a/__proto__/b"}}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","data":{"@path":"/a/~0~1/constructor"}}])"), false},
      {A2UIDoc(R"([{"id":"a","component":"Text","data":{"@path":""}}])"), true},
      {A2UIDoc(R"([{"id":"a","component":"Text","data":{"@path":"a"}}])"), false},
      {R"({"title":"T","messages":[]})", false},
      {R"({"title":5,"messages":[{"version":"1.0","updateDataModel":{}}]})", false},
      {R"({"title":"","messages":[{"version":"1.0","deleteSurface":{"surfaceId":"s"}}]})", true},
      {R"({"title":"","messages":[{"version":"1.1","updateDataModel":{}}]})", false},
      {R"({"title":"","messages":[{"version":"1.0"}]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseA2UIDocument(c.doc).has_value(), c.valid) << c.doc;
  std::string deep = "1";
  // Wraps the number in 33 arrays, one level more than is accepted.
  for (int i = 0; i < 33; ++i) deep = "[" + deep + "]";
  EXPECT_FALSE(checkA2UIData(J(deep), 0));
  // Taking off the first and last character removes one pair of brackets, which leaves 32 levels
  // and passes.
  EXPECT_TRUE(checkA2UIData(J(deep.substr(1, deep.size() - 2)), 0));
  EXPECT_EQ(kA2UIBasicCatalogID.size(), 63u);
}

TEST(InteractiveTest, WidgetPanels) {
  // Builds the JSON through the library, so quotes and line breaks inside the code are escaped
  // correctly.
  auto visual = [](std::string_view type, std::string_view code) {
    return Compact(boost::json::value{{"type", type}, {"code", code}});
  };
  std::string arrows = "graph LR; A";
  // Eleven arrows are enough to open a panel; the diagram below has ten and stays under that
  // limit.
  for (int i = 0; i < 11; ++i) arrows += "-->N" + std::to_string(i);
  std::string quoted = "graph LR; A";
  for (int i = 0; i < 10; ++i) quoted += "-->N" + std::to_string(i);
  // This copy is made before the quoted label is added to the original, so each text has ten real
  // arrows and one that must not count, here inside a comment and in the other inside quotes.
  std::string commented = quoted + "\n%% -->";
  quoted += " \"a-->b\"";
  std::string statements;
  for (int i = 0; i < 11; ++i) statements += "A" + std::to_string(i) + "\n";
  std::string fields;
  // Six text fields without the outer brackets, which the callers add, because the same list is
  // used in several documents.
  for (int i = 0; i < 6; ++i) fields += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) + R"(","component":"TextField"})";
  std::string options = "[";
  for (int i = 0; i < 13; ++i) options += std::string(i ? "," : "") + "\"o\"";
  options += "]";
  // The rows lie on both sides of the size rules: a height of 300px stays inline and 330px opens a
  // panel, as does a viewBox 800 wide. Deleting the surface afterwards closes the case of six
  // fields, so the messages count in order.
  struct Case {
    std::string text;
    bool open;
  } cases[] = {
      {visual("svg", R"(<svg width="640"></svg>)"), true},
      {visual("svg", "<svg style='height: 300px'></svg>"), false},
      {visual("svg", "<svg style='min-height: 330px'></svg>"), true},
      {visual("svg", R"(<svg viewBox="0 0 800 200"></svg>)"), true},
      {visual("html", "<p>hi</p>"), false},
      {visual("html", "<TABLE>"), true},
      {visual("react", "x"), true},
      {visual("html", std::string(4001, 'x')), true},
      {visual("mermaid", arrows), true},
      {visual("mermaid", quoted), false},
      {visual("mermaid", commented), false},
      {visual("mermaid", statements), true},
      {A2UIDoc("[" + fields + "]"), true},
      {A2UIDoc(R"([{"id":"a","component":"TextField"},{"id":"b","component":"TextField"},{"id":"p","component":"ChoicePicker","options":)" + options + "}]"), true},
      {A2UIDoc("[" + fields + "]", R"(,{"version":"1.0","deleteSurface":{"surfaceId":"s"}})"), false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldOpenWidgetPanel(c.text), c.open) << c.text;

  auto art = parseRenderUIArtifactResult(R"({"type":"svg","code":"<svg/>","title":"  "})");
  ASSERT_TRUE(art.has_value());
  // A blank title is replaced by a default instead of being shown empty.
  EXPECT_EQ(art->at("title"), "Visual");
  // The type is compared exactly, so upper-case "HTML" is refused, and empty code is refused as
  // well.
  EXPECT_FALSE(parseRenderUIArtifactResult(R"({"type":"HTML","code":"x"})").has_value());
  EXPECT_FALSE(parseRenderUIArtifactResult(R"({"type":"svg","code":""})").has_value());
  auto panel = parseWidgetPanelResult(A2UIDoc("[" + fields + "]"));
  ASSERT_TRUE(panel.has_value());
  EXPECT_EQ(panel->at("artifactType"), "a2ui");
  // The result is a valid visual but too small for a panel, so there is no panel result.
  EXPECT_FALSE(parseWidgetPanelResult(visual("html", "<p>small</p>")).has_value());
}

TEST(InteractiveTest, QuestionsAnswersAndSubmissions) {
  // The input is a string holding JSON, not a parsed object. It mixes good and bad options, a
  // question without options, and the snake-case spelling of multi_select.
  const boost::json::value input =
      R"({"questions":[{"question":" Q? ","options":["Yes",{"label":"No","description":"  later "},{"label":" "},2],"multi_select":true,"allowCustomInput":false},{"question":"skip","options":[]},{"id":" x ","question":"R","options":["a"],"header":" H "}]})";
  // The blank label and the number 2 are gone, and so is the question without options. The first
  // question has no id and gets "q1"; custom input counts as allowed unless it is switched off.
  EXPECT_EQ(Compact(boost::json::value(parseAskUserQuestionInput(&input))),
            R"([{"allowCustomInput":false,"header":"","id":"q1","multiSelect":true,"options":[{"description":"","label":"Yes"},{"description":"later","label":"No"}],"question":"Q?"},{"allowCustomInput":true,"header":"H","id":"x","multiSelect":false,"options":[{"description":"","label":"a"}],"question":"R"}])");
  const boost::json::value blank = "  ", list = J("[]");
  EXPECT_TRUE(parseAskUserQuestionInput(&blank).empty());
  EXPECT_TRUE(parseAskUserQuestionInput(&list).empty());

  // Blanks around the JSON and the request id are accepted. The answer with an empty id is
  // dropped, the number is removed from the selected values, and a blank custom text leaves no
  // field.
  auto p = parseClarificationAnswerPayload(
      R"( {"kind":"structured_user_clarification_answer","requestId":" r ","answers":[{"id":"a","custom_text":" c "},{"id":"","selected":["x"]},{"id":"b","selected":["x",1],"customText":" "}]} )");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->requestID, "r");
  EXPECT_EQ(Compact(boost::json::value(p->answers)),
            R"([{"customText":"c","id":"a","selected":[]},{"id":"b","selected":["x"]}])");
  // The request id is optional and the list of answers may be empty, but the kind must match
  // exactly.
  EXPECT_TRUE(parseClarificationAnswerPayload(R"({"kind":"structured_user_clarification_answer","answers":[]})"));
  EXPECT_FALSE(parseClarificationAnswerPayload(R"({"kind":"other","answers":[]})"));

  // The text stops before its closing brace, so each use appends more members and the brace. The
  // variable shares its name with the namespace base; base::ToJSON still compiles because a name
  // before "::" is looked up only among namespaces and types.
  const std::string base = R"({"type":"a2ui.action","toolUseId":"","version":"1.0","action":{"name":"go","surfaceId":"s","sourceComponentId":"b"})";
  auto s = parseA2UISubmission(base + R"(,"rendererDataModel":{"version":"1.0","surfaces":{"s":{"v":{"@path":"/constructor"}}}}})");
  ASSERT_TRUE(s.has_value());
  // The refused path costs only the data model: the submission itself is accepted, with the model
  // left empty.
  EXPECT_TRUE(s->DataModel.empty());
  EXPECT_EQ(*base::ToJSON(*s), R"({"toolUseId":"","surfaceId":"s","sourceComponentId":"b"})");
  auto with_model = parseA2UISubmission(base + R"(,"rendererDataModel":{"version":"1.0","surfaces":{"s":{"v":1}}}})");
  ASSERT_TRUE(with_model.has_value());
  // The model is taken from the entry of the surface named in the action, without the outer
  // wrapper.
  EXPECT_EQ(Compact(boost::json::value(with_model->DataModel)), R"({"v":1})");
  EXPECT_FALSE(parseA2UISubmission(R"({"type":"a2ui.action","toolUseId":"","version":"1.0","action":{"name":"","surfaceId":"s","sourceComponentId":"b"}})"));
  EXPECT_FALSE(parseA2UISubmission("  "));
  EXPECT_FALSE(parseA2UISubmission("[1]"));
}

}  // namespace
}  // namespace molvek::session
