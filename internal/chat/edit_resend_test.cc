/*
 * Checks the edit-and-resend operations together with the image and JSON helpers they rest on. The
 * first tests call free functions on literal input. The EditResendTest cases run against a real
 * session manager in a temporary directory: SetUp writes a four-record session with meta, Edit
 * builds a request for one record, and each test then reads the log, supplements, title or
 * checkpoint back to see what Commit or Resign left behind. Commit tests also pass their own log
 * edit, to act out a log that stayed as it was, changed into something else, or took the edit
 * despite a reported failure.
 */
#include "internal/chat/edit_resend.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/chat/attachments.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/image_refs.h"
#include "internal/chat/persist.h"
#include "internal/chat/test_util.h"
#include "internal/session/compaction.h"
#include "internal/session/images.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {

namespace json = boost::json;
using fixtures::J;

constexpr std::string_view kPNG = "iVBORw0KGgo=";  // 8 bytes

// The code and status of a coded error.
std::pair<std::string, int> Coded(const base::Error& e) { return {e.Code(), EditResendStatus(e).value_or(0)}; }

// Inline data must be exact base64, since every malformed form ends in the same 404 code as a
// missing image, and a caller can't tell the two apart.
TEST(HistoricalImageTest, CanonicalInlineData) {
  EXPECT_EQ(DecodeCanonicalHistoricalImage("QQ==").value(), "A");
  // "QR==" looks well formed but isn't canonical: Q is 010000 and R is 010001, so the byte is
  // 01000001 ("A") and the four bits left over are 0001 instead of zero. "QQ==" leaves 0000 and is
  // the one accepted spelling of "A".
  for (std::string_view bad : {"", "QQ=", "QQ===", "QR==", "Q===", "!!!!", "===="}) {
    auto r = DecodeCanonicalHistoricalImage(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Coded(r.error()), std::make_pair(std::string(kHistoricalImageNotFound), 404)) << bad;
  }
  // The alphabet is valid here, so it is the length, four characters past the limit, that is put
  // to the test.
  EXPECT_FALSE(DecodeCanonicalHistoricalImage(std::string(kHistoricalImageMaxBase64 + 4, 'A')));
  // Sixteen bytes make five full groups of three and one byte over, hence 24 characters ending in
  // two pad signs.
  EXPECT_EQ(base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
}

// A reference has to name exactly one file directly in its own session's folder, because it is
// later turned into a path on disk.
TEST(HistoricalImageTest, ReferencesBelongToTheirSession) {
  EXPECT_TRUE(AssertHistoricalImageRefBelongsToSession("molvek-image://s1/abc.png", "s1"));
  // The scheme is matched without regard to case, and an escaped space is allowed in the name.
  EXPECT_TRUE(AssertHistoricalImageRefBelongsToSession("MOLVEK-IMAGE://s1/a%20b.png", "s1"));
  // Each entry breaks one part of the form: surrounding space, session, port, user, query (even an
  // empty one), fragment, nesting, empty name, parent step, separator, NUL, bad escape or scheme.
  // "%2e%2e" and "a%5Cb" show that the name is judged after unescaping; a check of the raw text
  // would let both through.
  for (std::string_view bad :
       {"", " molvek-image://s1/a.png", "molvek-image://s2/a.png", "molvek-image://s1:80/a.png",
        "molvek-image://u@s1/a.png", "molvek-image://s1/a.png?", "molvek-image://s1/a.png?x=1",
        "molvek-image://s1/a.png#f", "molvek-image://s1/d/a.png", "molvek-image://s1//a.png", "molvek-image://s1/",
        "molvek-image://s1/..", "molvek-image://s1/%2e%2e", "molvek-image://s1/a%5Cb", "molvek-image://s1/a%00",
        "molvek-image://s1/a%zz", "file://s1/a.png", "molvek-image:/s1/a.png"}) {
    EXPECT_FALSE(AssertHistoricalImageRefBelongsToSession(bad, "s1")) << bad;
  }
  // The mapping is purely textual: neither /img nor the file has to exist.
  EXPECT_EQ(resolveSessionImageDiskPath("/img", "molvek-image://s1/a.png").value(), "/img/s1/a.png");
  // Unlike the ownership check above, this function insists on the lower-case scheme, so
  // "Molvek-image" fails here.
  for (std::string_view bad : {"molvek-image://s1", "molvek-image:///a.png", "molvek-image://s1/", "molvek-image://s1/a/b",
                               "Molvek-image://s1/a.png"}) {
    EXPECT_FALSE(resolveSessionImageDiskPath("/img", bad)) << bad;
  }
  // Strict means that the root itself does not count. "/a/..b" is inside because "..b" is an
  // ordinary name, "/a/../b" comes out as "/b", and "/ab" merely shares leading characters with
  // "/a".
  EXPECT_TRUE(isStrictSubpath("/a", "/a/b"));
  EXPECT_TRUE(isStrictSubpath("/a", "/a/..b"));
  for (std::string_view t : {"/a", "/", "/a/../b", "/ab"}) EXPECT_FALSE(isStrictSubpath("/a", t)) << t;
}

// Links are resolved before the containment check, so a path that looks right as text is still
// refused when its real file lies elsewhere.
TEST(HistoricalImageTest, CanonicalPathsStayInTheSessionFolder) {
  testutil::TempDir dir;
  const std::string images = dir.Mkdir("images");
  const std::string own = dir.WriteFile("images/s1/a.png", "png");
  dir.WriteFile("elsewhere/b.png", "png");
  ASSERT_EQ(::symlink(dir.Join("elsewhere/b.png").c_str(), dir.Join("images/s1/b.png").c_str()), 0);
  // Here the whole session folder is a link. The file does lie inside the resolved folder, so the
  // folder too must be held against the images root for this to fail.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("images/s2").c_str()), 0);
  // The expected value goes through RealPath because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(ResolveCanonicalSessionImagePath(own, images, "s1").value(), base::RealPath(own).value());
  EXPECT_FALSE(ResolveCanonicalSessionImagePath(dir.Join("images/s1/b.png"), images, "s1"));
  EXPECT_FALSE(ResolveCanonicalSessionImagePath(dir.Join("images/s2/b.png"), images, "s2"));
  // A session id of ".." would move the session folder above the images root, so it fails although
  // the file exists.
  EXPECT_FALSE(ResolveCanonicalSessionImagePath(own, images, ".."));
  EXPECT_FALSE(ResolveCanonicalSessionImagePath(dir.Join("images/s1/missing.png"), images, "s1"));
}

// An entry can be edited when its id matches and its role is user; ids of the "legacy-" form are
// refused even for a user message.
TEST(EditResendHelpersTest, ProjectionEntries) {
  std::vector<session::SessionUIProjectionEntry> entries(3);
  entries[0].RecordID = "u1";
  entries[0].Message.Role = "user";
  entries[1].RecordID = "a1";
  entries[1].Message.Role = "assistant";
  entries[2].RecordID = "a1";
  entries[2].Message.Role = "user";
  entries[2].RecordID = "legacy-3";
  EXPECT_EQ(ResolveHistoricalUserProjectionEntry(entries, "u1")->RecordID, "u1");
  // In order: empty, blank, an assistant's record, a user's record with a legacy id, and an
  // unknown id. The answer is the same 404 for each.
  for (std::string_view id : {"", "  ", "a1", "legacy-3", "nope"}) {
    auto r = ResolveHistoricalUserProjectionEntry(entries, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(Coded(r.error()), std::make_pair(std::string(kHistoricalMessageNotFound), 404));
  }
  // Messages compare by value: key order doesn't matter and 2 equals 2.0, but array order counts.
  // Text that doesn't parse is compared as trimmed text.
  EXPECT_TRUE(messageJSONEqual(R"({"a":1,"b":[1,2]})", R"( {"b":[1,2.0],"a":1} )"));
  EXPECT_FALSE(messageJSONEqual(R"({"b":[2,1]})", R"({"b":[1,2]})"));
  EXPECT_TRUE(messageJSONEqual(" not json ", "not json"));
  session::SessionUIMeta meta;
  EXPECT_FALSE(isChannelSessionMeta(&meta));
  // A blank channel counts as none; a non-blank channelRef alone is enough to make it a channel
  // session. Null meta reads as not a channel.
  meta.Conversation["channel"] = "  ";
  EXPECT_FALSE(isChannelSessionMeta(&meta));
  meta.Conversation["channelRef"] = "slack:1";
  EXPECT_TRUE(isChannelSessionMeta(&meta));
  EXPECT_FALSE(isChannelSessionMeta(nullptr));
}

// Parses a request from its JSON names, then checks the fallback texts of an error without a code:
// first the cause's message, then a fixed word.
TEST(EditResendHelpersTest, OperationAndErrorText) {
  auto req = base::FromJSON<UnifiedEditResendRequest>(R"({"operation":"  ReSign ","sessionId":"s","recordId":"r",)"
                                                      R"("message":{"role":"user","content":"x"},"conversation":{"title":"t"}})");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_TRUE(req->IsResign());
  EXPECT_EQ(req->ResignRequest().RecordID, "r");
  EXPECT_FALSE(UnifiedEditResendRequest{.Operation = "commit"}.IsResign());
  EXPECT_EQ(EditResendError("", 400, base::Error("inner")).Message(), "inner");
  EXPECT_EQ(EditResendError("", 0).Message(), "edit_resend_error");
}

// Holds one session, "s1", with user records at indexes 0 and 2 and assistant records at 1 and 3.
// Tests address records by index through ids_, since the store hands out the ids.
class EditResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = mgr_->ResolveSessionsDir("");
    images_ = mgr_->ConfiguredImagesDir();
    ids_ = store_.AppendAll(ctx_, "s1",
                            {R"({"role":"user","content":"first"})",
                             R"({"role":"assistant","content":[{"type":"text","text":"one"}],"stop_reason":"end_turn"})",
                             R"({"role":"user","content":"second"})",
                             R"({"role":"assistant","content":[{"type":"text","text":"two"}],"stop_reason":"end_turn"})"},
                            "", true)
               .value();
    // The title starts as "Old" while Edit asks for "New", so Title() shows whether the meta was
    // updated, kept or rolled back.
    ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(dir_, "s1", json::object{{"title", "Old"}}, {}));
    // Each record's note is its own id, which lets a test tell whether a supplement survived, was
    // pruned or was mixed up with another.
    for (const std::string& id : ids_) {
      ASSERT_TRUE(mgr_->MetaStore()->UpdateMessageSupplements(dir_, "s1", {{id, json::object{{"note", id}}}}, true, ""));
    }
  }
  // Takes any index, including an assistant's, so that rejections can be built from it too. The
  // message carries an inline image without a reference, which makes Commit store it.
  UnifiedEditResendRequest Edit(std::size_t index) {
    UnifiedEditResendRequest req;
    req.SessionID = "s1";
    req.RecordID = ids_[index];
    req.Message = J(R"({"role":"user","content":[{"type":"text","text":"edited"},)"
                    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]})")
                      .as_object();
    // The spaces are deliberate: the supplement is expected to hold the trimmed "edited".
    // DisplayPrompt stays empty.
    req.Prompt = " edited ";
    req.Files = json::array{json::object{{"name", "a.txt"}, {"path", "/w/a.txt"}, {"source", "picked-file"}}};
    req.Conversation = json::object{{"title", "New"}};
    return req;
  }
  // Saves a checkpoint over records 0 and 1. The count of 2 has to agree in CheckpointForRecords
  // and CoveredMessageCount, as the covered id and hash are derived from that same prefix.
  void SaveCheckpoint() {
    auto records = store_.LoadStoredRecords(ctx_, "s1").value();
    session::Checkpoint cp = session::CheckpointForRecords(records, 2).value();
    session::CompactionData data{.SchemaVersion = 2, .CompactionID = "c1",
                                 .Summary = "## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n## Key context\nc",
                                 .CoveredMessageCount = 2, .CoveredThroughRecordID = cp.covered_through_record_id,
                                 .CoveredRecordIDsHash = cp.covered_record_ids_hash, .UpdatedAt = {}};
    ASSERT_TRUE(store_.SaveCompaction(ctx_, "s1", data));
  }
  // Returns an empty object for a missing or non-object entry, so a pruned supplement reads as
  // empty instead of throwing.
  json::object Supplement(const std::string& id) {
    auto meta = mgr_->MetaStore()->Read(dir_, "s1", "", true).value();
    const json::value* s = meta.Messages.if_contains(id);
    return s != nullptr && s->is_object() ? s->get_object() : json::object();
  }
  // Relies on the title that SetUp writes; at() throws when the key is absent.
  std::string Title() {
    auto meta = mgr_->MetaStore()->Read(dir_, "s1", "", true).value();
    return std::string(meta.Conversation.at("title").as_string());
  }

  // Order matters for the next members: mgr_ takes its data directory from tmp_ and store_ comes
  // from mgr_. Destruction runs in reverse, so the directory outlives both.
  testutil::TempDir tmp_;
  std::shared_ptr<session::Manager> mgr_ = session::NewManager({.DataDir = tmp_.Path()});
  session::Store store_ = mgr_->StoreForSessionsDir("");
  base::Context ctx_ = base::Background();
  std::string dir_, images_;
  std::vector<std::string> ids_;
};

TEST_F(EditResendTest, CommitReplacesTheRecordAndDropsTheLaterOnes) {
  SaveCheckpoint();
  auto r = EditResendCommit(ctx_, mgr_.get(), "/unused", Edit(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RecordID, ids_[2]);
  EXPECT_EQ(r->RecordIndex, 2);
  // Of four records, index 2 is replaced in place and index 3 is dropped, so the count is 1; the
  // replaced record isn't counted.
  EXPECT_EQ(r->TruncatedCount, 1);
  // The returned message has both the new reference and the inline data, whereas the stored copy
  // checked below has just the reference.
  const json::object& source = r->PersistedMessage.at("content").at(1).at("source").as_object();
  EXPECT_TRUE(std::string(source.at("ref").as_string()).starts_with("molvek-image://s1/"));
  EXPECT_EQ(source.at("data").as_string(), "iVBORw0KGgo=");

  auto records = store_.LoadUIRecords(ctx_, "s1", 0).value();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].record_id, ids_[2]);
  const json::value stored = J(records[2].message.view());
  EXPECT_EQ(stored.at("content").at(0).at("text").as_string(), "edited");
  EXPECT_FALSE(stored.at("content").at(1).at("source").as_object().contains("data"));  // kept by reference

  json::object sup = Supplement(ids_[2]);
  EXPECT_EQ(sup.at("promptText").as_string(), "edited");
  EXPECT_EQ(sup.at("displayText").as_string(), "edited");
  EXPECT_EQ(sup.at("fileBlocks").as_array().size(), 1u);
  EXPECT_FALSE(sup.at("displayBlocks").as_array().empty());
  EXPECT_TRUE(Supplement(ids_[3]).empty());  // pruned with its record
  EXPECT_EQ(Supplement(ids_[0]).at("note").as_string(), ids_[0]);
  EXPECT_EQ(Title(), "New");
  // The checkpoint covered records 0 and 1, before the edited one, and is cleared all the same.
  EXPECT_FALSE(store_.LoadCompaction(ctx_, "s1").value().has_value());

  auto first = EditResendCommit(ctx_, mgr_.get(), "", Edit(0));
  ASSERT_TRUE(first) << first.error().Message();
  // Three records are left after the first commit; editing index 0 drops the other two.
  EXPECT_EQ(first->TruncatedCount, 2);
}

// Requests that are incomplete or carry an invalid message give 400; a well-formed request for a
// record that can't be edited gives 404.
TEST_F(EditResendTest, CommitRejections) {
  const auto not_found = std::make_pair(std::string(kHistoricalMessageNotFound), 404);
  const auto invalid = std::make_pair(std::string(kInvalidEditResendTarget), 400);
  UnifiedEditResendRequest no_message = Edit(2);
  no_message.Message.reset();
  UnifiedEditResendRequest blank = Edit(2);
  blank.RecordID = "  ";
  UnifiedEditResendRequest assistant = Edit(1);
  UnifiedEditResendRequest legacy = Edit(2);
  legacy.RecordID = "legacy-2";
  UnifiedEditResendRequest bad_role = Edit(2);
  bad_role.Message = J(R"({"role":"system","content":"x"})").as_object();
  const struct {
    std::string name;
    UnifiedEditResendRequest req;
    std::pair<std::string, int> want;
  } cases[] = {{"no message", no_message, invalid}, {"blank record", blank, invalid},
               {"assistant record", assistant, not_found}, {"legacy record", legacy, not_found},
               {"invalid message", bad_role, invalid}};
  for (const auto& c : cases) {
    auto r = EditResendCommit(ctx_, mgr_.get(), "", c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Coded(r.error()), c.want) << c.name << ": " << r.error().Message();
  }
  // The coded error hides the reason in its text, so the validation error has to stay reachable as
  // the cause.
  EXPECT_NE(EditResendCommit(ctx_, mgr_.get(), "", bad_role).error().Cause(), nullptr);
  EXPECT_EQ(EditResendCommit(ctx_, nullptr, "", Edit(2)).error().Message(), "session manager unavailable");
  UnifiedEditResendRequest foreign = Edit(2);
  // A sessions directory other than the manager's must fail without being created; value_or(true)
  // turns a failed existence check into a test failure as well.
  foreign.SessionsDir = tmp_.Join("elsewhere");
  EXPECT_FALSE(EditResendCommit(ctx_, mgr_.get(), "", foreign));
  EXPECT_FALSE(base::Exists(tmp_.Join("elsewhere")).value_or(true));

  // Marking the session as a channel's blocks both operations. It comes last because the mark
  // would change the outcome of the cases above.
  ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(dir_, "s1", json::object{{"channel", "slack"}}, {}));
  EXPECT_EQ(Coded(EditResendCommit(ctx_, mgr_.get(), "", Edit(2)).error()), not_found);
  EXPECT_EQ(Coded(EditResendResign(ctx_, mgr_.get(), "", Edit(2).ResignRequest()).error()), not_found);
  // None of the rejected commits may have touched the log.
  EXPECT_EQ(store_.LoadUIRecords(ctx_, "s1", 0)->size(), 4u);
}

TEST_F(EditResendTest, FailedLogEditRollsTheMetaBack) {
  SaveCheckpoint();
  const json::object before = Supplement(ids_[2]);
  const base::Error boom("IO error: disk full");
  // The log edit fails without doing anything. Commit finds the log unchanged, so it must restore
  // the meta and hand back the very same error.
  auto r = EditResendCommit(ctx_, mgr_.get(), "", Edit(2),
                            [&](auto&&...) -> base::Status { return base::Unexpected(boom); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
  EXPECT_EQ(base::ToJSON(Supplement(ids_[2])).value(), base::ToJSON(before).value());
  EXPECT_EQ(Title(), "Old");
  // Clearing the checkpoint is part of the log edit, which was replaced here, so the saved one
  // must still be there.
  auto cp = store_.LoadCompaction(ctx_, "s1").value();
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->CompactionID, "c1");
  EXPECT_EQ(store_.LoadUIRecords(ctx_, "s1", 0)->size(), 4u);
}

TEST_F(EditResendTest, LogEditOfUnknownOutcomeClearsOnlyThePresentation) {
  const base::Error boom("IO error: rename failed");
  // The log changed, but not into the edit: nobody can tell what holds now.
  auto r = EditResendCommit(ctx_, mgr_.get(), "", Edit(2), [&](const base::Context& ctx, session::Store& store,
                                                               std::string_view id, std::int64_t, std::string_view) {
    // Removing the last record leaves three with the old text at index 2. That matches neither the
    // four from before nor the edited result, so the outcome is unknown.
    EXPECT_TRUE(store.DeleteMessage(ctx, id, 3));
    return base::Status(base::Unexpected(boom));
  });
  ASSERT_FALSE(r);
  json::object sup = Supplement(ids_[2]);
  // The presentation keys go, since they might describe text that isn't in the log, but the
  // unrelated note stays and the title is not rolled back.
  EXPECT_FALSE(sup.contains("displayText"));
  EXPECT_FALSE(sup.contains("promptText"));
  EXPECT_EQ(sup.at("note").as_string(), ids_[2]);
  EXPECT_EQ(Title(), "New");

  // The edit took effect although the call reported a failure: the commit goes on.
  auto committed = EditResendCommit(ctx_, mgr_.get(), "", Edit(0),
                                    [&](const base::Context& ctx, session::Store& store, std::string_view id,
                                        std::int64_t index, std::string_view stored) {
                                      // Does the real edit and then reports failure. The log now
                                      // holds what the commit wanted, so the result must be a
                                      // success with the new supplement kept.
                                      EXPECT_TRUE(store.EditMessage(ctx, id, index, stored));
                                      return base::Status(base::Unexpected(boom));
                                    });
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_EQ(store_.LoadUIRecords(ctx_, "s1", 0)->size(), 1u);
  EXPECT_EQ(Supplement(ids_[0]).at("promptText").as_string(), "edited");
}

// Covers both image sources, one read from the store by reference and one given inline, along with
// the filtering of file blocks.
TEST_F(EditResendTest, ResignGathersFilesAndImages) {
  const std::string ref = session::Save(images_, "s1", "image/png", kPNG).value();
  json::array display{json::object{{"type", "image"}, {"mediaType", "image/png"}, {"ref", ref}},
                      json::object{{"type", "image"}, {"mediaType", "image/gif"}, {"data", "R0lGODlh"}},
                      json::object{{"type", "file"}, {"name", "a.txt"}},
                      json::object{{"type", "text"}, {"content", "look"}}};
  // The capability token must not come back to the client, and the entry that isn't an object is
  // skipped instead of failing the request.
  json::array files{json::object{{"name", "a.txt"}, {"source", "picked-file"}, {"capabilityToken", "secret"}},
                    json::object{{"name", "p"}, {"source", "pasted-text"}}, "not an object"};
  ASSERT_TRUE(mgr_->MetaStore()->UpdateMessageSupplements(
      dir_, "s1", {{ids_[2], json::object{{"displayBlocks", display}, {"fileBlocks", files}}}}, true, ""));
  auto r = EditResendResign(ctx_, mgr_.get(), "", Edit(2).ResignRequest());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::ToJSON(r->Files).value(),
            R"([{"name":"a.txt","source":"picked-file"},{"name":"p","source":"pasted-text"}])");
  ASSERT_EQ(r->Images.size(), 2u);
  // The data is read back from the stored file and encoded again, so it must equal what was saved.
  EXPECT_EQ(base::ToJSON(r->Images[0]).value(),
            R"({"mediaType":"image/png","data":"iVBORw0KGgo=","ref":")" + ref + R"("})");
  EXPECT_EQ(r->Images[1].Data, "R0lGODlh");
  // An inline image gains a reference in the session on the way, with an extension that follows
  // its media type.
  EXPECT_TRUE(r->Images[1].Ref.starts_with("molvek-image://s1/") && r->Images[1].Ref.ends_with(".gif")) << r->Images[1].Ref;

  // A message without shown files and without file blocks resigns with no files.
  auto plain = EditResendResign(ctx_, mgr_.get(), "", Edit(0).ResignRequest());
  ASSERT_TRUE(plain) << plain.error().Message();
  // Neither field is marked kOmitEmpty, so empty lists are written out as [].
  EXPECT_EQ(base::ToJSON(*plain).value(), R"({"files":[],"images":[]})");
}

// One bad attachment fails the whole resign; there is no partial result. Image faults and file
// faults have different codes, both with 404.
TEST_F(EditResendTest, ResignRejections) {
  const auto image_missing = std::make_pair(std::string(kHistoricalImageNotFound), 404);
  const auto file_missing = std::make_pair(std::string(kHistoricalAttachmentNotFound), 404);
  const std::string outside = tmp_.WriteFile("outside.png", "png");
  ASSERT_TRUE(base::MkdirAll(images_ + "/s1"));
  ASSERT_EQ(::symlink(outside.c_str(), (images_ + "/s1/link.png").c_str()), 0);
  // Each file is 8 MiB plus one digit. Two come to 16 MiB and 2 bytes, which must pass, and three
  // to 24 MiB and 3 bytes, which must exceed the total.
  const std::string big(8u << 20, 'x');
  std::vector<std::string> big_refs;
  for (int i = 0; i < 3; ++i) {
    tmp_.WriteFile("big" + std::to_string(i), big + std::to_string(i));
    ASSERT_TRUE(base::Rename(tmp_.Join("big" + std::to_string(i)), images_ + "/s1/big" + std::to_string(i) + ".png"));
    big_refs.push_back("molvek-image://s1/big" + std::to_string(i) + ".png");
  }
  // The key is "data" for an inline image or "ref" for a stored one.
  auto img = [](std::string_view media, std::string_view key, std::string_view value) {
    return json::object{{"type", "image"}, {"mediaType", media}, {key, value}};
  };
  const struct {
    std::string name;
    json::array display;
    json::value files;
    std::pair<std::string, int> want;
  } cases[] = {
      {"shown files without blocks", {json::object{{"type", "file"}}}, nullptr, file_missing},
      {"file of another source", {}, json::array{json::object{{"source", "generated"}}}, file_missing},
      {"unsupported media type", {img("image/bmp", "data", "QQ==")}, nullptr, image_missing},
      {"symbolic link", {img("image/png", "ref", "molvek-image://s1/link.png")}, nullptr, image_missing},
      {"another session's image", {img("image/png", "ref", "molvek-image://s2/a.png")}, nullptr, image_missing},
      {"missing file", {img("image/png", "ref", "molvek-image://s1/none.png")}, nullptr, image_missing},
      {"short inline data", {img("image/png", "data", "QQ==="), }, nullptr, image_missing},
      {"over the total", {img("image/png", "ref", big_refs[0]), img("image/png", "ref", big_refs[1]),
                          img("image/png", "ref", big_refs[2])}, nullptr, image_missing},
  };
  for (const auto& c : cases) {
    json::object sup{{"displayBlocks", c.display}};
    // Null in the table stands for an empty list. Both keys are written for every case, so no case
    // sees blocks left by an earlier one.
    sup["fileBlocks"] = c.files.is_null() ? json::value(json::array()) : c.files;
    ASSERT_TRUE(mgr_->MetaStore()->UpdateMessageSupplements(dir_, "s1", {{ids_[2], sup}}, true, ""));
    auto r = EditResendResign(ctx_, mgr_.get(), "", Edit(2).ResignRequest());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Coded(r.error()), c.want) << c.name << ": " << r.error().Message();
  }
  // Two of the big images are within the total.
  ASSERT_TRUE(mgr_->MetaStore()->UpdateMessageSupplements(
      dir_, "s1", {{ids_[2], json::object{{"displayBlocks", json::array{img("image/png", "ref", big_refs[0]),
                                                                        img("image/png", "ref", big_refs[1])}}}}},
      true, ""));
  auto two = EditResendResign(ctx_, mgr_.get(), "", Edit(2).ResignRequest());
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->Images.size(), 2u);
  // Blank ids are a malformed payload, hence 400 and a code of their own instead of the 404 used
  // for things not found.
  EXPECT_EQ(Coded(EditResendResign(ctx_, mgr_.get(), "", {.SessionID = " "}).error()),
            std::make_pair(std::string(kInvalidResignPayload), 400));
}

}  // namespace
}  // namespace molvek::chat

namespace molvek::chat {
namespace {

// An image is stored when it is base64, has a media type and has no usable reference; other blocks
// pass through unchanged.
TEST(MaterializeMessageImagesTest, StoresOnlyInlineImagesWithoutAReference) {
  testutil::TempDir dir;
  // Each image misses one condition: the first already has a reference, the second has an empty
  // media type, and the third has a source of type url.
  const json::value same = J(R"({"role":"user","content":[{"type":"text","text":"x"},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo=","ref":"molvek-image://s1/a.png"}},
      {"type":"image","source":{"type":"base64","media_type":"","data":"iVBORw0KGgo="}},
      {"type":"image","source":{"type":"url","media_type":"image/png","data":"iVBORw0KGgo="}}]})");
  auto unchanged = MaterializeMessageImages(same, "s1", dir.Path());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(base::ToJSON(*unchanged).value(), base::ToJSON(same).value());
  // With nothing to store, not even the session's folder may appear.
  EXPECT_FALSE(base::Exists(dir.Join("s1")).value_or(true));

  // A reference of blanks counts as none, so this image is stored and given a real one.
  const json::value inline_image = J(R"({"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lGODlh","ref":"  "}}]})");
  auto stored = MaterializeMessageImages(inline_image, "s1", dir.Path());
  ASSERT_TRUE(stored);
  const json::object& src = stored->at("content").at(0).at("source").as_object();
  EXPECT_TRUE(std::string(src.at("ref").as_string()).ends_with(".gif"));
  EXPECT_EQ(src.at("data").as_string(), "R0lGODlh");
  // The input keeps its blank reference: the function works on a copy and returns that.
  EXPECT_EQ(inline_image.at("content").at(0).at("source").at("ref").as_string(), "  ");
  // Data that can't be decoded is an error, not a block to leave as it is.
  EXPECT_FALSE(MaterializeMessageImages(J(R"({"role":"user","content":[{"type":"image","source":{"type":"base64",)"
                                          R"("media_type":"image/png","data":"%%"}}]})"),
                                        "s1", dir.Path()));
}

}  // namespace
}  // namespace molvek::chat
