/*
 * Turns the steps of a plan into cards on a scope's default board, updating cards that match and
 * adding the rest. Steps are checked and merged first, so a bad one fails before the store is
 * touched. Matching, changing and writing then happen under one hold of the store's mutex, and
 * observers are told after it is released. Projecting an unchanged plan again writes nothing.
 */
#include "internal/board/plan.h"

#include <map>
#include <set>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::board {
namespace {

struct parsedStep {
  std::string text;
  std::string norm;
  std::string status;
};

// Advances by whole code points, so a cut cannot split one: two runes of "aéb" are the three bytes
// of "aé".
std::string FirstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += base::DecodeRune(s.substr(i)).width;
  return std::string(s.substr(0, i));
}

base::Result<std::vector<parsedStep>> parseSteps(const std::vector<PlanStepInput>& steps) {
  if (steps.empty()) return base::Unexpected(base::Errorf("%w: steps must contain at least one item", ErrInvalidInput()));
  std::vector<parsedStep> out;
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string text = base::JoinStrings(base::Fields(steps[i].Text), " ");
    if (text.empty()) return base::Unexpected(base::Errorf("%w: step %d text is required", ErrInvalidInput(), i + 1));
    if (base::RuneCount(text) > kMaxTitleRunes) text = FirstRunes(text, kMaxTitleRunes);
    auto status = MapPlanStatus(steps[i].Status);
    if (!status) {
      return base::Unexpected(
          base::Errorf("%w: step %d has invalid status %q", ErrInvalidInput(), i + 1, steps[i].Status));
    }
    // The key comes from the text after cutting, so steps that differ only beyond 300 characters
    // merge.
    parsedStep p{.text = text, .norm = NormalizePlanStepKey(text), .status = *status};
    if (auto it = at.find(p.norm); it != at.end()) {
      // A repeated step replaces the earlier one but keeps its place: "Build", "Test", "build"
      // gives "build", "Test".
      out[it->second] = std::move(p);
    } else {
      at[p.norm] = out.size();
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

base::Result<ProjectFromPlanResult> ProjectFromPlan(Store& store, const base::Context& ctx,
                                                    const ProjectFromPlanRequest& req) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<parsedStep> steps, parseSteps(req.Steps));
  const ScopeInfo scope = store.ResolveScope(ctx, req.Query);
  ProjectFromPlanResult out{.Scope = scope.ID, .ScopeInfo = scope};
  bool written = false;
  {
    std::lock_guard lock(store.Mutex());
    MOLVEK_ASSIGN_OR_RETURN(auto def, store.ensureDefaultLocked(scope));
    Board& b = def.first;
    MOLVEK_ASSIGN_OR_RETURN(std::string path, store.boardFilePath(scope, b.ID));
    // Holds ids and not pointers, because appending a card may move the vector's elements.
    std::map<std::string, std::string> index;  // step key -> card id
    for (const Card& c : b.Cards) {
      for (const std::string& key : {NormalizePlanStepKey(c.SourcePlanStep), NormalizePlanStepKey(c.Title)}) {
        // emplace keeps the first entry, so when two cards share a key the earlier card on the
        // board gets the step.
        if (!key.empty()) index.emplace(key, c.ID);
      }
    }
    const std::string now = store.nowISO();
    std::set<std::string> touched;
    for (const parsedStep& step : steps) {
      auto it = index.find(step.norm);
      if (it == index.end()) {
        // The new card need not enter the index: parseSteps left one step per key, so no later
        // step looks for it.
        store.appendCardLocked(b, Card{.Title = step.text, .Status = step.status, .SourcePlanStep = step.norm},
                               std::nullopt);
        touched.insert(step.status);
        ++out.CreatedCount;
        continue;
      }
      auto card = std::find_if(b.Cards.begin(), b.Cards.end(), [&](const Card& c) { return c.ID == it->second; });
      Card copy = *card;
      bool changed = false;
      if (copy.Title != step.text) {
        copy.Title = step.text;
        changed = true;
      }
      // A card matched by title alone is tied to the step here, and later edits to its title do
      // not break the match.
      if (base::TrimSpace(copy.SourcePlanStep).empty()) {
        copy.SourcePlanStep = step.norm;
        changed = true;
      }
      if (copy.Status != step.status) {
        // The old column is noted before the status is overwritten, since the card leaves a gap
        // there.
        touched.insert(copy.Status);
        copy.Status = step.status;
        copy.Order = nextColumnOrder(b.Cards, step.status);
        touched.insert(step.status);
        changed = true;
      }
      if (changed) {
        copy.UpdatedAt = now;
        *card = std::move(copy);
        ++out.UpdatedCount;
      }
    }
    // Runs once per affected column after the last step, when no card will move any more.
    for (const std::string& status : touched) normalizeColumnOrders(b, status);
    // def.second is true for a board just created, which is written even if no card changed.
    if (out.CreatedCount > 0 || out.UpdatedCount > 0 || def.second) {
      b.UpdatedAt = now;
      MOLVEK_RETURN_IF_ERROR(writeBoardAtomic(path, b));
      findings::ensureScopeMetaLocked(base::Dir(path), scope, findings::MetaWriteMode::kBoard);
      written = true;
    }
    out.Board = std::move(b);
  }
  if (written) {
    store.notify({.Scope = out.Board.Scope, .BoardID = out.Board.ID, .Action = "projected_from_plan",
                  .UpdatedAt = out.Board.UpdatedAt});
  }
  return out;
}

}  // namespace molvek::board
