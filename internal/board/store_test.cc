/*
 * Runs the store against a real temporary directory, with a fixed clock and an observer that
 * records change events. The tests call the store's operations and then check the returned boards,
 * exact error texts, the events sent and, in places, the files on disk. Steps within a test build
 * on one another because boards persist between calls, so adding or reordering calls shifts the
 * keys, column positions and event lists that later lines expect. Plan projection is a free
 * function driven on the same kind of store.
 */
#include "internal/board/store.h"
#include "internal/board/plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::board {
namespace {

class BoardStoreTest : public ::testing::Test {
 protected:
  BoardStoreTest() {
    store_ = NewStore(tmp_.Path(), {WithChangeObserver([this](const ChangeEvent& e) { events_.push_back(e); }),
                                    WithClock([this] { return now_; })});
  }
  // Drains the log, so a call returns just the events sent since the previous one; a bare call
  // serves to discard what came before.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const ChangeEvent& e : events_) out.push_back(e.Action);
    events_.clear();
    return out;
  }
  // The column's keys in display order.
  static std::string Column(const Board& b, std::string_view status) {
    std::vector<const Card*> cs;
    for (const Card& c : b.Cards) {
      if (c.Status == status) cs.push_back(&c);
    }
    // Position is held in Order and not in the vector, hence the sort.
    std::sort(cs.begin(), cs.end(), [](const Card* a, const Card* x) { return a->Order < x->Order; });
    std::string out;
    // Printing Order next to the title makes gaps and duplicates visible: three queued cards read
    // "A0 B1 C2 ".
    for (const Card* c : cs) out += c->Title + std::to_string(c->Order) + " ";
    return out;
  }

  testutil::TempDir tmp_;
  base::Context ctx_ = base::Background();
  std::chrono::system_clock::time_point now_ = *base::ParseRFC3339("2026-05-06T12:00:00Z");
  std::vector<ChangeEvent> events_;
  // Declared last so that it is destroyed first: its clock and observer hold `this` and use now_
  // and events_, and its files lie in tmp_.
  std::shared_ptr<Store> store_;
};

TEST_F(BoardStoreTest, DefaultBoards) {
  auto none = store_->List(ctx_, {}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Boards.empty());
  // Listing without ensure_default must leave the disk untouched, which has to be checked here,
  // before the first board exists.
  EXPECT_FALSE(base::Exists(tmp_.Join("boards")).value());
  auto inbox = store_->List(ctx_, {}, true);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->Boards.size(), 1u);
  const Board& b = inbox->Boards[0];
  // The id is a literal, so a default board's id must come out the same in each run although the
  // temporary directory is new.
  EXPECT_EQ(b.ID, "brd_25e09e250e20");
  EXPECT_EQ(b.Title, "Inbox");
  EXPECT_EQ(b.Prefix, "QX");
  EXPECT_TRUE(b.IsDefault);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(base::ToJSON(events_[0]).value(),
            R"({"scope":"personal","board_id":"brd_25e09e250e20","action":"board_created","updated_at":"2026-05-06T12:00:00Z"})");
  EXPECT_EQ(Actions(), std::vector<std::string>{"board_created"});
  ASSERT_TRUE(store_->List(ctx_, {}, true));
  EXPECT_TRUE(Actions().empty());
  EXPECT_TRUE(base::Exists(tmp_.Join("boards/personal/.scope.json")).value());
  EXPECT_EQ(store_->EnsureDefault(ctx_, {.BotID = "ops"})->first.Title, "Tasks");

  // A first created board of a scope is its default; prefixes from titles.
  auto rp = store_->CreateBoard(ctx_, {.Query = {.BotID = "other"}, .Title = "Release plan"});
  ASSERT_TRUE(rp);
  EXPECT_TRUE(rp->IsDefault);
  EXPECT_EQ(rp->Prefix, "RP");
  EXPECT_EQ(store_->CreateBoard(ctx_, {.Query = {.BotID = "other"}, .Title = "x", .Prefix = "ab"})->Prefix, "AB");
  // Still two: the first board is already the default, so ensure_default adds none.
  EXPECT_EQ(store_->List(ctx_, {.BotID = "other"}, true)->Boards.size(), 2u);
  EXPECT_EQ(store_->CreateBoard(ctx_, {.Title = std::string(301, 'a')}).error().Message(),
            "invalid board input: board title exceeds 300 characters");
  EXPECT_EQ(store_->UpdateBoard(ctx_, {}, b.ID, {.Prefix = "  "}).error().Message(),
            "invalid board input: prefix must not be empty");
  // "!!" holds nothing usable, so the prefix comes from the title. The one word Inbox gives its
  // first three letters, where the two words of "Release plan" gave their initials.
  EXPECT_EQ(store_->UpdateBoard(ctx_, {}, b.ID, {.Prefix = "!!"})->Prefix, "INB");

  // Found in another scope's folder by id, reported with its own scope; deleted twice.
  auto got = store_->GetBoard(ctx_, {.BotID = "nobody"}, rp->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Scope, "bot:other");
  EXPECT_EQ(store_->GetBoard(ctx_, {}, "a/b").error().Message(), "invalid board or card id: unsafe id \"a/b\"");
  auto del = store_->DeleteBoard(ctx_, {}, rp->ID);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Scope, "bot:other");
  EXPECT_EQ(store_->DeleteBoard(ctx_, {}, rp->ID).error().Message(), "board or card not found: board " + rp->ID);
  EXPECT_EQ(NewStore("")->List(ctx_, {}, false).error().Message(),
            "invalid board input: board data directory is not configured");
}

TEST_F(BoardStoreTest, CardsAndComments) {
  // An empty board id addresses the default board, which the first call creates. A failed call
  // yields an empty result, so the failure is reported without dereferencing an error.
  auto add = [&](const std::string& title, std::optional<std::int64_t> order, std::string status = "") {
    auto r = store_->CreateCard(ctx_, {}, "", {.Title = title, .Status = status, .Order = order});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CardMutationResult{};
  };
  add("A", std::nullopt);
  add("B", std::nullopt);
  Board b = add("C", std::nullopt).Board;
  EXPECT_EQ(Column(b, "queued"), "A0 B1 C2 ");
  EXPECT_EQ(b.Cards[2].Key, "QX-3");
  const struct {
    std::optional<std::int64_t> order;
    std::string want;
  } rows[] = {{std::nullopt, "A0 B1 C2 D3 "}, {1, "A0 D1 B2 C3 "}, {-5, "D0 A1 B2 C3 "}, {99, "A0 B1 C2 D3 "}};
  // Deleting D after each row brings the column back to A0 B1 C2 for the next one. The four Ds
  // still use up QX-4 to QX-7.
  for (const auto& r : rows) {
    CardMutationResult d = add("D", r.order);
    EXPECT_EQ(Column(d.Board, "queued"), r.want);
    ASSERT_TRUE(store_->DeleteCard(ctx_, {}, "", d.Card.ID));
  }
  Actions();
  // Keys are found in any case; C to the top of its own column; A to done after E.
  auto e = add("E", std::nullopt, "done");
  auto moved = store_->MoveCard(ctx_, {}, "", "qx-3", {.Status = "queued", .Order = 0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(Column(moved->Board, "queued"), "C0 A1 B2 ");
  moved = store_->MoveCard(ctx_, {}, "", "QX-1", {.Status = "DONE"});
  EXPECT_EQ(Column(moved->Board, "done"), "E0 A1 ");
  EXPECT_EQ(Column(moved->Board, "queued"), "C0 B1 ");
  EXPECT_EQ(store_->MoveCard(ctx_, {}, "", "QX-1", {.Status = "doing"}).error().Message(),
            "invalid board input: invalid card status \"doing\"");
  EXPECT_EQ(store_->MoveCard(ctx_, {}, "", " ", {.Status = "done"}).error().Message(),
            "invalid board or card id: card id is required");
  EXPECT_EQ(store_->UpdateCard(ctx_, {}, "", "QX-99", {.Title = ""}).error().Message(),
            "board or card not found: card QX-99");
  // "Queued" is the column B is already in, so its position must not change.
  auto upd = store_->UpdateCard(ctx_, {}, "", "QX-2", {.Status = "Queued"});
  EXPECT_EQ(Column(upd->Board, "queued"), "C0 B1 ");
  // Three cards, four deleted Ds and E make eight, so the next number is 9.
  EXPECT_EQ(upd->Board.NextSeq, 9);  // deleted numbers are not reused
  // Four events stand for E, the two moves and the update; the three refused calls in between sent
  // none.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"card_created", "card_moved", "card_moved", "card_updated"}));

  // Comments: the 200th is accepted, the 201st refused.
  const std::string board_id = upd->Board.ID;
  for (int i = 0; i < 200; ++i) {
    auto c = store_->AddComment(ctx_, board_id, "QX-2", {.Content = "c" + std::to_string(i)});
    ASSERT_TRUE(c) << i << c.error().Message();
  }
  EXPECT_EQ(store_->AddComment(ctx_, board_id, "QX-2", {.Content = "x"}).error().Message(),
            "invalid board input: card comment limit (200) reached");
  auto ai = store_->AddComment(ctx_, board_id, "QX-3", {.AuthorKind = "AI_Discovery", .BotID = " ops ",
                                                        .Content = " idea ", .PlanDraft = {"a", " ", "b"}});
  ASSERT_TRUE(ai);
  EXPECT_EQ(ai->Comment.AuthorKind, "ai_discovery");
  EXPECT_EQ(ai->Comment.BotID, "ops");
  EXPECT_EQ(ai->Comment.PlanDraft, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(store_->AddComment(ctx_, board_id, "QX-3", {.AuthorKind = "ai", .Content = "x"}).error().Message(),
            "invalid board input: invalid comment author_kind \"ai\"");
  EXPECT_EQ(store_->UpdateComment(ctx_, board_id, "QX-3", ai->Comment.ID, {}).error().Message(),
            "invalid board input: at least one comment field must be provided");
  auto dis = store_->UpdateComment(ctx_, board_id, "QX-3", ai->Comment.ID, {.Dismissed = true});
  ASSERT_TRUE(dis);
  EXPECT_TRUE(dis->Comment.Dismissed);
  EXPECT_FALSE(dis->Comment.UpdatedAt.empty());
  events_.clear();
  auto gone = store_->DeleteCard(ctx_, {}, "", "QX-3");
  ASSERT_TRUE(gone);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].CardID, gone->CardID);
  auto text = base::ReadFile(tmp_.Join("boards/personal/" + board_id + ".json"), 1 << 24);
  EXPECT_TRUE(text->ends_with("}\n"));
}

}  // namespace
}  // namespace molvek::board

namespace molvek::board {
namespace {

TEST_F(BoardStoreTest, LinkedScopeFolderIsRefused) {
  testutil::TempDir elsewhere;
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("boards")));
  // The folder of bot "ops" is named bot_ops. Here it is a link to a directory outside boards, so
  // following it would put board files elsewhere; the last check shows that nothing was written
  // there.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), tmp_.Join("boards/bot_ops").c_str()), 0);
  auto r = store_->List(ctx_, {.BotID = "ops"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid board or card id: resolved scope directory escapes boards root");
  EXPECT_TRUE(base::ReadDir(elsewhere.Path())->empty());
}

TEST_F(BoardStoreTest, PlanProjection) {
  // The first two steps differ just in case and spacing and so count as one, with the later one
  // supplying text and status. Three steps therefore give two cards: "write the tests" in done and
  // "Ship" in in_progress.
  ProjectFromPlanRequest req{.Steps = {{"Write  the Tests", "todo"}, {"write the tests", "done"}, {"Ship", "doing"}}};
  auto first = ProjectFromPlan(*store_, ctx_, req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->CreatedCount, 2);
  ASSERT_EQ(first->Board.Cards.size(), 2u);
  EXPECT_EQ(first->Board.Cards[0].Title, "write the tests");
  EXPECT_EQ(first->Board.Cards[0].Status, "done");
  EXPECT_EQ(first->Board.Cards[0].SourcePlanStep, "write the tests");
  // One event stands for the whole projection rather than one per card.
  EXPECT_EQ(Actions(), std::vector<std::string>{"projected_from_plan"});
  auto again = ProjectFromPlan(*store_, ctx_, req);
  EXPECT_EQ(again->CreatedCount + again->UpdatedCount, 0);
  EXPECT_TRUE(Actions().empty());

  // A hand-made card is adopted by title and moves to the end of its new column.
  ASSERT_TRUE(store_->CreateCard(ctx_, {}, "", {.Title = "Review"}));
  ASSERT_TRUE(store_->CreateCard(ctx_, {}, "", {.Title = "Other"}));
  // "review" matches the card "Review" apart from case, so that card is updated and takes the
  // step's spelling. It lands behind Ship, and Other moves up from 1 to 0.
  auto adopt = ProjectFromPlan(*store_, ctx_, {.Title = "ignored", .Steps = {{"review", "doing"}}});
  ASSERT_TRUE(adopt);
  EXPECT_EQ(adopt->UpdatedCount, 1);
  EXPECT_EQ(adopt->CreatedCount, 0);
  EXPECT_EQ(Column(adopt->Board, "in_progress"), "Ship0 review1 ");
  EXPECT_EQ(Column(adopt->Board, "queued"), "Other0 ");
  // Step numbers in the messages count from 1, so the blank second entry is reported as step 2.
  const std::pair<std::vector<PlanStepInput>, std::string> bad[] = {
      {{}, "invalid board input: steps must contain at least one item"},
      {{{"a", "todo"}, {" ", "todo"}}, "invalid board input: step 2 text is required"},
      {{{"a", "later"}}, "invalid board input: step 1 has invalid status \"later\""},
  };
  for (const auto& [steps, want] : bad) EXPECT_EQ(ProjectFromPlan(*store_, ctx_, {.Steps = steps}).error().Message(), want);
  // A step one character over the limit is cut to 300, whereas a board title of that length is
  // refused.
  auto longer = ProjectFromPlan(*store_, ctx_, {.Steps = {{std::string(301, 'z'), "todo"}}});
  EXPECT_EQ(longer->Board.Cards.back().Title, std::string(300, 'z'));
}

}  // namespace
}  // namespace molvek::board
