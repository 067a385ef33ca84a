/*
 * Feeds whole JSON texts to the three readers: one table pairs refusal codes with inputs that
 * bring them out, and the other tests pin what an accepted draft, update or id list turns into.
 * Many inputs are made by splicing member text into a small valid object, so that the spliced part
 * alone decides the outcome. Refusals go through CodeOf, which first checks that the detail
 * record, the message and the error's code agree and then hands back the code for comparison. The
 * tests share only constant fragments and the small builders, so they can run in any order.
 */
#include "internal/session/turn_queue_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace molvek::session {
namespace {

// Accepted as it stands, as DraftPromptRules shows. The closing brace has to stay the last
// character, because FileWith cuts it off to add members.
constexpr std::string_view kFile =
    R"({"name":"a.txt","path":"/w/a.txt","size":12,"source":"picked-file","attachmentKind":"text"})";
constexpr std::string_view kImage = R"({"data":"iVBORw0KGgo=","mediaType":"image/png"})";
// Valid on its own, so the table row that pairs it with a blank prompt is refused for the prompt:
// a skill does not stand in for text.
constexpr std::string_view kSkill = R"({"name":"pdf","filePath":"/skills/pdf/SKILL.md"})";

// A draft with the given members besides a prompt.
std::string DraftWith(std::string_view members) {
  // The comma is written only when members follow: no members give {"prompt":"hi"}, and
  // "files":null gives {"prompt":"hi","files":null}. The text goes in unescaped, so it must
  // already be JSON.
  return "{\"prompt\":\"hi\"" + std::string(members.empty() ? "" : ",") + std::string(members) + "}";
}
// Replaces the last brace of kFile with a comma, the members and a new brace, so "ref":null ends
// up after attachmentKind. The comma is written regardless, so members must not be empty here,
// unlike in DraftWith.
std::string FileWith(std::string_view members) {
  std::string f(kFile);
  f.pop_back();
  return f + "," + std::string(members) + "}";
}

std::string CodeOf(const base::Error& e) {
  const auto* v = base::As<TurnQueueValidationError>(e);
  EXPECT_NE(v, nullptr) << e.Message();
  // The placeholder makes the caller's comparison fail too, and returning early keeps the checks
  // below from reading through a null pointer.
  if (v == nullptr) return "<not a validation error>";
  EXPECT_EQ(e.Message(), v->Code);
  EXPECT_EQ(e.Code(), v->Code);
  return v->Code;
}

// Runs all three readers through one loop. Their results have different types, so each is wrapped
// to keep only success or the error.
TEST(TurnQueueValidation, EachCodeHasItsRefusal) {
  using Validator = std::function<base::Status(std::string_view)>;
  const Validator draft = [](std::string_view raw) -> base::Status {
    auto r = ValidateTurnQueueDraft(raw);
    // The error is passed on whole, since CodeOf looks for the detail record inside it.
    if (!r) return base::Unexpected(r.error());
    return base::OkStatus();
  };
  const Validator update = [](std::string_view raw) -> base::Status {
    auto r = ValidateTurnQueueUpdate(raw);
    if (!r) return base::Unexpected(r.error());
    return base::OkStatus();
  };
  const Validator ids = [](std::string_view raw) -> base::Status {
    auto r = ValidateTurnQueueItemIDs(raw);
    if (!r) return base::Unexpected(r.error());
    return base::OkStatus();
  };
  struct Case {
    std::string code;
    // Points at one of the three wrappers above, which are declared before the table and so
    // outlive it.
    const Validator* validator;
    std::string raw;
  };
  // Several rows sit on an edge: five references against a limit of four, a session id of 129
  // letters, and 1e400, which is beyond a double. The update with "Prompt" shows that names are
  // case-sensitive and that clientMessageId alone is nothing to update. A null list is refused
  // like any other wrong type. In the file row holding only a size, name and path are both missing
  // and the name is reported, so the order of the checks matters too.
  const std::vector<Case> cases = {
      {"AI_INVALID_QUEUE_DRAFT", &draft, "[]"},
      {"AI_INVALID_QUEUE_DRAFT", &draft, "null"},
      {"AI_INVALID_QUEUE_DRAFT", &draft, R"({"prompt":"hi")"},
      {"AI_INVALID_QUEUE_UPDATE", &update, "\"prompt\""},
      {"AI_INVALID_QUEUE_UPDATE", &update, R"({"clientMessageId":"m1","Prompt":"x"})"},
      {"AI_INVALID_QUEUE_PROMPT", &draft, "{\"files\":[" + std::string(kFile) + "]}"},
      {"AI_INVALID_QUEUE_PROMPT", &draft, R"({"prompt":5})"},
      {"AI_INVALID_QUEUE_PROMPT", &draft, "{\"prompt\":\" \",\"selectedSkills\":[" + std::string(kSkill) + "]}"},
      {"AI_INVALID_QUEUE_PROMPT", &draft, R"({"prompt":"","files":[],"images":[]})"},
      {"AI_INVALID_QUEUE_PROMPT", &update, R"({"prompt":" \n"})"},
      {"AI_INVALID_QUEUE_PROMPT", &update, R"({"prompt":null})"},
      {"AI_INVALID_ACCOUNT_SCOPE_KEY", &draft, DraftWith(R"("accountScopeKey":"  ")")},
      {"AI_INVALID_ACCOUNT_SCOPE_KEY", &draft, DraftWith(R"("accountScopeKey":1)")},
      {"AI_INVALID_CLIENT_MESSAGE_ID", &draft, DraftWith(R"("clientMessageId":null)")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":{})")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":null)")},
      {"AI_INVALID_SESSION_REFERENCES", &draft,
       DraftWith(
           R"("sessionReferences":[{"sessionId":"a"},{"sessionId":"b"},{"sessionId":"c"},{"sessionId":"d"},{"sessionId":"e"}])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":["a"])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":[{"title":"t"}])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":[{"sessionId":"a.b"}])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft,
       DraftWith(R"("sessionReferences":[{"sessionId":")" + std::string(129, 'a') + "\"}]")},
      {"AI_INVALID_SESSION_REFERENCES", &draft,
       DraftWith(R"("sessionReferences":[{"sessionId":"a","throughRecordId":""}])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft,
       DraftWith(R"("sessionReferences":[{"sessionId":"a","throughRecordId":null}])")},
      {"AI_INVALID_SESSION_REFERENCES", &draft, DraftWith(R"("sessionReferences":[{"sessionId":"a","title":7}])")},
      {"AI_INVALID_SESSION_REFERENCES", &update, R"({"sessionReferences":[{"sessionId":5}]})"},
      {"AI_INVALID_QUEUE_FILES", &draft, DraftWith(R"("files":null)")},
      {"AI_INVALID_QUEUE_FILES", &update, R"({"files":{}})"},
      {"AI_INVALID_QUEUE_FILE", &draft, DraftWith(R"("files":["a.txt"])")},
      {"AI_INVALID_QUEUE_FILE_NAME", &draft, DraftWith(R"("files":[{"size":1}])")},
      {"AI_INVALID_QUEUE_FILE_NAME", &draft, DraftWith(R"("files":[{"name":" ","path":"/p"}])")},
      {"AI_INVALID_QUEUE_FILE_PATH", &draft, DraftWith(R"("files":[{"name":"a","path":3}])")},
      {"AI_INVALID_QUEUE_FILE_SIZE", &draft, DraftWith(R"("files":[{"name":"a","path":"/a","source":"picked-file"}])")},
      {"AI_INVALID_QUEUE_FILE_SIZE", &draft, DraftWith(R"("files":[{"name":"a","path":"/a","size":"12"}])")},
      {"AI_INVALID_QUEUE_FILE_SIZE", &draft, DraftWith(R"("files":[{"name":"a","path":"/a","size":1e400}])")},
      {"AI_INVALID_QUEUE_FILE_SOURCE", &draft,
       DraftWith(R"("files":[{"name":"a","path":"/a","size":1,"source":"Picked-File","attachmentKind":"text"}])")},
      {"AI_INVALID_QUEUE_ATTACHMENT_KIND", &draft,
       DraftWith(R"("files":[{"name":"a","path":"/a","size":1,"source":"pasted-text"}])")},
      {"AI_INVALID_QUEUE_ATTACHMENT_KIND", &draft,
       DraftWith(R"("files":[{"name":"a","path":"/a","size":1,"source":"pasted-text","attachmentKind":"video"}])")},
      {"AI_INVALID_QUEUE_FILE_CAPABILITY", &draft,
       DraftWith("\"files\":[" + FileWith(R"("capabilityToken":"")") + "]")},
      {"AI_INVALID_QUEUE_FILE_REF", &draft, DraftWith("\"files\":[" + FileWith(R"("ref":null)") + "]")},
      {"AI_INVALID_QUEUE_FILE_CHAR_COUNT", &draft, DraftWith("\"files\":[" + FileWith(R"("charCount":"9")") + "]")},
      {"AI_INVALID_QUEUE_IMAGES", &draft, DraftWith(R"("images":"x")")},
      {"AI_INVALID_QUEUE_IMAGE", &draft, DraftWith(R"("images":["iVBOR"])")},
      {"AI_INVALID_QUEUE_IMAGE_DATA", &draft, DraftWith(R"("images":[{"mediaType":"image/png"}])")},
      {"AI_INVALID_QUEUE_IMAGE_MEDIA_TYPE", &draft, DraftWith(R"("images":[{"data":"AAAA"}])")},
      {"AI_INVALID_QUEUE_IMAGE_REF", &update, R"({"images":[{"data":"AAAA","mediaType":"image/png","ref":""}]})"},
      {"AI_INVALID_QUEUE_SKILLS", &draft, DraftWith(R"("selectedSkills":null)")},
      {"AI_INVALID_QUEUE_SKILL", &update, R"({"selectedSkills":[[]]})"},
      {"AI_INVALID_QUEUE_SKILL_NAME", &draft, DraftWith(R"("selectedSkills":[{"filePath":"/s"}])")},
      {"AI_INVALID_QUEUE_SKILL_FILE_PATH", &draft, DraftWith(R"("selectedSkills":[{"name":"s","filePath":""}])")},
      {"AI_INVALID_QUEUE_ITEM_IDS", &ids, "[]"},
      {"AI_INVALID_QUEUE_ITEM_IDS", &ids, "null"},
      {"AI_INVALID_QUEUE_ITEM_IDS", &ids, R"({"ids":["a"]})"},
      {"AI_INVALID_QUEUE_ITEM_ID", &ids, R"(["a"," "])"},
      {"AI_INVALID_QUEUE_ITEM_ID", &ids, R"(["a",null])"},
      {"AI_INVALID_QUEUE_ITEM_ID", &ids, R"(["a",1])"},
  };
  std::set<std::string> codes;
  for (const Case& c : cases) {
    // Many rows share a code and all fail at the same source line, so the raw input is what
    // identifies a failing row.
    SCOPED_TRACE(c.raw);
    const base::Status st = (*c.validator)(c.raw);
    // Must stop the test rather than go on, because the next line reads the error of a status that
    // would hold none.
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code);
    codes.insert(c.code);
  }
  // Counts distinct codes, not rows. Dropping the only row of a code fails here, and a row for a
  // new code needs this number raised.
  EXPECT_EQ(codes.size(), 27u);
}

TEST(TurnQueueValidation, DraftTakesEveryMember) {
  // Members are given out of byte order, with unknown ones at each level (zeta, extra, version,
  // unknown) and white space around the object, so the expectations below show sorting, dropping
  // and tolerance at once.
  const std::string raw =
      " \n{\"prompt\":\"see [@A](thread://abc)\",\"accountScopeKey\":\"acct\",\"clientMessageId\":\" m1 \","
      R"("sessionReferences":[{"sessionId":"abc","throughRecordId":"r-1","title":""},{"sessionId":"d_e"}],)"
      R"("files":[{"zeta":1,"charCount":3.5,"ref":"r","capabilityToken":"tok","attachmentKind":"directory",)"
      R"("source":"generated-file","size":-2.25,"path":"/p","name":"n"},)"
      R"({"name":"m","path":"/q","size":null,"source":"pasted-text","attachmentKind":"document"}],)"
      R"("images":[{"mediaType":"x","data":"AAAA","ref":"img","extra":[1]}],)"
      R"("selectedSkills":[{"name":"s","filePath":"/s","version":2}],"unknown":{"a":1}} )";
  auto draft = ValidateTurnQueueDraft(raw);
  ASSERT_TRUE(draft) << draft.error().Message();
  EXPECT_EQ(draft->Prompt, "see [@A](thread://abc)");
  EXPECT_EQ(draft->AccountScopeKey, "acct");
  // Kept with its spaces: the id is not trimmed on the way in.
  EXPECT_EQ(draft->ClientMessageID, " m1 ");
  // An absent title or throughRecordId reads as an empty string. An empty title may also be sent,
  // whereas an empty throughRecordId is refused in the table above.
  EXPECT_EQ(draft->SessionReferences, (std::vector<TurnQueueSessionReference>{{"abc", "r-1", ""}, {"d_e", "", ""}}));
  ASSERT_EQ(draft->Files.size(), 2u);
  // zeta is gone and the keys are sorted. Numbers are carried over as given, so a fractional
  // charCount and even a negative size pass.
  EXPECT_EQ(draft->Files[0].str(),
            R"({"attachmentKind":"directory","capabilityToken":"tok","charCount":3.5,"name":"n","path":"/p","ref":"r",)"
            R"("size":-2.25,"source":"generated-file"})");
  // A null size becomes 0, although a missing size is refused. Optional members that were not sent
  // are left out rather than written as null.
  EXPECT_EQ(draft->Files[1].str(),
            R"({"attachmentKind":"document","name":"m","path":"/q","size":0,"source":"pasted-text"})");
  ASSERT_EQ(draft->Images.size(), 1u);
  // The media type "x" passes, so the reader does not hold it to a list of image types.
  EXPECT_EQ(draft->Images[0].str(), R"({"data":"AAAA","mediaType":"x","ref":"img"})");
  ASSERT_EQ(draft->SelectedSkills.size(), 1u);
  EXPECT_EQ(draft->SelectedSkills[0].str(), R"({"filePath":"/s","name":"s"})");
}

// A blank or null prompt is allowed when at least one file or image comes with it; session
// references do not make up for it.
TEST(TurnQueueValidation, DraftPromptRules) {
  struct Case {
    std::string raw;
    bool ok;
  };
  // The two rows with a repeated prompt show that the last one counts: "x" then "" is refused, ""
  // then "x" is accepted.
  const std::vector<Case> cases = {
      {"{\"prompt\":\"\",\"files\":[" + std::string(kFile) + "]}", true},
      {"{\"prompt\":null,\"images\":[" + std::string(kImage) + "]}", true},
      {"{\"prompt\":\"  \",\"images\":[" + std::string(kImage) + "],\"sessionReferences\":[]}", true},
      {R"({"prompt":"","sessionReferences":[{"sessionId":"a"}]})", false},
      {R"({"prompt":"x","prompt":""})", false},
      {R"({"prompt":"","prompt":"x"})", true},
      {"\t{\"prompt\":\"x\",\"files\":[ " + std::string(kFile) + " ] }\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto draft = ValidateTurnQueueDraft(c.raw);
    EXPECT_EQ(draft.has_value(), c.ok);
    if (!draft) {
      EXPECT_EQ(CodeOf(draft.error()), "AI_INVALID_QUEUE_PROMPT");
    }
  }
  // Exactly the permitted number of references, the counterpart of the row with five above. The
  // null title reads as empty, while a numeric title is refused.
  auto four = ValidateTurnQueueDraft(DraftWith(
      R"("sessionReferences":[{"sessionId":"a"},{"sessionId":"b"},{"sessionId":"c"},{"sessionId":"d","title":null}])"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->SessionReferences.size(), 4u);
  EXPECT_EQ(four->SessionReferences[3].Title, "");
}

// An update must tell a member that was left out from one sent empty, since an empty list is a
// value of its own.
TEST(TurnQueueValidation, UpdateMarksWhatIsPresent) {
  auto files_only = ValidateTurnQueueUpdate(R"({"files":[],"clientMessageId":"m"})");
  ASSERT_TRUE(files_only) << files_only.error().Message();
  // Stops here if files was not marked present, because the next line looks inside the optional.
  ASSERT_TRUE(files_only->Files);
  EXPECT_TRUE(files_only->Files->empty());
  EXPECT_FALSE(files_only->Prompt);
  EXPECT_FALSE(files_only->Images);
  EXPECT_FALSE(files_only->SelectedSkills);
  // References use a separate flag because their list is a plain vector, which is empty both when
  // absent and when sent as [].
  EXPECT_FALSE(files_only->HasSessionReferences);

  auto refs = ValidateTurnQueueUpdate(R"( {"sessionReferences":[]} )");
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->HasSessionReferences);
  EXPECT_TRUE(refs->SessionReferences.empty());

  auto all = ValidateTurnQueueUpdate("{\"prompt\":\" new \",\"images\":[" + std::string(kImage) +
                                     "],\"selectedSkills\":[" + std::string(kSkill) + "]}");
  ASSERT_TRUE(all);
  // The surrounding spaces survive; blankness is tested without changing the text.
  EXPECT_EQ(all->Prompt, " new ");
  EXPECT_EQ(all->Images->size(), 1u);
  EXPECT_EQ(all->SelectedSkills->size(), 1u);
}

// White space around the array is accepted. Inside it, " b " keeps its spaces and the second "a"
// stays, so order and number match the input.
TEST(TurnQueueValidation, ItemIDsAreKeptAsGiven) {
  auto ids = ValidateTurnQueueItemIDs(" [\"a\", \" b \", \"a\"]\n");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", " b ", "a"}));
}

}  // namespace
}  // namespace molvek::session
