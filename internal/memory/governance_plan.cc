/*
 * Turns a snapshot of versioned text objects and a list of line-range edits into a plan of new
 * contents plus a before/after preview, leaving the request untouched. validateEnvelope covers the
 * frame of the request, including the unique ids that planGovernanceChange counts on but does not
 * check again. planGovernanceChange has planOneChange resolve each edit against the original text,
 * then sorts the results, checks their total size and overlaps, and only then applies them to
 * working copies. A failure at one of these steps ends the planning with an error code, so no
 * partial plan is returned.
 */
#include <algorithm>
#include <set>

#include "internal/memory/governance.h"
#include "internal/memory/js.h"

namespace molvek::memory {

namespace {

// This limit is inclusive: 32 objects pass and 33 are refused.
constexpr std::size_t kMaxObjects = 32;
// Ids, versions and the source revision are measured in bytes by size(), while the limits named
// Units are compared with utf16Len, where a character outside the Basic Multilingual Plane counts
// as two.
constexpr std::size_t kMaxIDBytes = 1024;
// Applies to the sum over the contents of the whole snapshot, not to one object.
constexpr std::size_t kMaxSourceUnits = 256000;
constexpr std::size_t kMaxChanges = 12;
// Applies to the resulting text of one change; the original lines are not held to it.
constexpr std::size_t kMaxAfterUnits = 4000;
// Applies to the before and after texts of the whole request added together, so changes that pass
// one by one can still fail as a group.
constexpr std::size_t kMaxReviewUnits = 12000;

// Returning the unexpected wrapper instead of a finished Result lets the same helper serve
// functions whose success types differ, here plannedChange and governancePlan.
std::unexpected<base::Error> fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

// True for the empty string as well as for text made only of whitespace such as " \n\t".
bool blank(std::string_view s) { return jsTrim(s).empty(); }

bool sizedText(std::string_view s, std::size_t max) { return !s.empty() && s.size() <= max; }

// The result has at least one element: "" gives one empty line and "a\n" gives "a" and "". Only
// '\n' separates lines, so callers normalize line endings first. The views point into the caller's
// buffer, which must stay alive and unchanged while they are in use.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Inverse of splitLines, so splitting and joining gives back the same text. An empty list gives
// the same "" as a list with one empty line.
std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Testing the index and not whether out is empty keeps leading empty lines: {"", "a"} becomes
    // "\na".
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// Returns the code of the first rule broken, or nullopt when the envelope is acceptable. An empty
// object list passes.
std::optional<std::string> validateEnvelope(const governancePlanRequest& req) {
  if (req.SchemaVersion != 1) return "MEMORY_GOVERNANCE_PROTOCOL_MISMATCH";
  if (!sizedText(req.ScopeBinding, 256) || !sizedText(req.SourceRevision, kMaxIDBytes) ||
      req.Objects.size() > kMaxObjects) {
    return "MEMORY_GOVERNANCE_INVALID_SOURCE";
  }
  // The set holds views into req, which outlives it, so no id is copied.
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& o : req.Objects) {
    // insert reports false for an id already present, which refuses duplicates in the same pass.
    // Empty contents are allowed, but empty ids and versions are not.
    if (!sizedText(o.ObjectID, kMaxIDBytes) || !sizedText(o.Version, kMaxIDBytes) || !seen.insert(o.ObjectID).second) {
      return "MEMORY_GOVERNANCE_INVALID_SOURCE";
    }
    total += utf16Len(o.Content);
    // Checked inside the loop so that counting stops at the first object that crosses the limit. A
    // total of exactly 256000 passes.
    if (total > kMaxSourceUnits) return "MEMORY_GOVERNANCE_SOURCE_TOO_LARGE";
  }
  return std::nullopt;
}

// Checks one change and works out its before and after text without applying it, so line numbers
// refer to the original snapshot. An operation other than "correct" takes the removal branch; the
// caller has dealt with "clear" by then.
base::Result<plannedChange> planOneChange(std::string_view operation,
                                          const std::map<std::string, const governanceObject*, std::less<>>& objects,
                                          const governanceChange& change) {
  const governanceReference& ref = change.Reference;
  if (ref.LineStart == 0 || ref.LineEnd < ref.LineStart) return fail("MEMORY_INVALID_LINE_RANGE");
  auto it = objects.find(ref.ObjectID);
  if (it == objects.end()) return fail("MEMORY_INVALID_REFERENCE");
  const governanceObject& object = *it->second;
  // A change made against another version is refused, since its line numbers may no longer mean
  // the same lines.
  if (ref.Version != object.Version) return fail("MEMORY_STALE_REFERENCE");
  // Line numbers count lines of the normalized text: "x\r\ny\rz" has three. The string needs a
  // name of its own because the views in lines point into it.
  const std::string text = normalizeMemoryText(object.Content);
  const auto lines = splitLines(text);
  if (ref.LineStart > lines.size() || ref.LineEnd > lines.size()) return fail("MEMORY_INVALID_LINE_RANGE");
  plannedChange planned{.Reference = ref, .Before = {}, .After = {}};
  planned.Before = joinLines({lines.begin() + (ref.LineStart - 1), lines.begin() + ref.LineEnd});
  if (blank(planned.Before)) return fail("MEMORY_INVALID_REPLACEMENT");
  if (operation == "correct") {
    // The presence of Remove is enough to refuse a correction, even when a replacement comes with
    // it.
    if (change.Remove || !change.Replacement) return fail("MEMORY_INVALID_REPLACEMENT");
    planned.After = normalizeMemoryText(*change.Replacement);
    // A correction cannot be used to erase lines; that takes the other operation.
    if (blank(planned.After)) return fail("MEMORY_INVALID_REPLACEMENT");
  } else {
    if (change.Replacement) return fail("MEMORY_INVALID_REMOVAL");
    // Without Remove, After stays empty, which the apply step reads as dropping the whole range.
    if (change.Remove) {
      const std::string& remove = *change.Remove;
      // This also rules out an empty needle, which would match at every position and make the
      // search for a second match meaningless.
      if (blank(remove)) return fail("MEMORY_INVALID_REMOVAL");
      const auto at = planned.Before.find(remove);
      // The second search starts after the end of the first match, so overlapping matches count as
      // one: "aa" in "aaa" is found at 0, the search from 2 finds nothing, and "a" remains. "ab"
      // in "ab ab" is found again at 3 and refused. A needle that is absent gets the same code.
      if (at == std::string::npos || planned.Before.find(remove, at + remove.size()) != std::string::npos) {
        return fail("MEMORY_AMBIGUOUS_REMOVAL");
      }
      planned.After = planned.Before;
      // Cutting out the full text of the range leaves After empty, and the lines then disappear
      // instead of staying as an empty line.
      planned.After.erase(at, remove.size());
    }
  }
  // Runs for both operations, so text left over from a partial removal must meet the same size and
  // NUL rules as a replacement.
  if (utf16Len(planned.After) > kMaxAfterUnits || planned.After.find('\0') != std::string::npos) {
    return fail("MEMORY_INVALID_REPLACEMENT");
  }
  return planned;
}

// Expects a request that has passed validateEnvelope. Planning, checking and applying are separate
// passes, because sorting and the overlap test need the complete set of changes.
base::Result<governancePlan> planGovernanceChange(const governancePlanRequest& req) {
  governancePlan plan{.SchemaVersion = 1,
                      .ScopeBinding = req.ScopeBinding,
                      .AuthorizationGeneration = req.AuthorizationGeneration,
                      .SourceRevision = req.SourceRevision,
                      .Operation = req.Operation,
                      .Mutations = {},
                      .Preview = {}};
  if (req.Operation == "clear") {
    if (!req.Changes.empty()) return fail("MEMORY_INVALID_CHANGES");
    // An absent content means the object is to be removed; the version goes along so the mutation
    // stays tied to the state that was read.
    for (const auto& o : req.Objects) plan.Mutations.push_back({o.ObjectID, o.Version, std::nullopt});
    return plan;
  }
  if (req.Changes.empty() || req.Changes.size() > kMaxChanges) return fail("MEMORY_INVALID_CHANGES");
  std::map<std::string, const governanceObject*, std::less<>> objects;
  // The map stores pointers into req.Objects, valid for the whole call. emplace would keep the
  // first of two equal ids, which is why uniqueness has to be settled earlier.
  for (const auto& o : req.Objects) objects.emplace(o.ObjectID, &o);

  std::vector<plannedChange> planned;
  planned.reserve(req.Changes.size());
  for (const auto& change : req.Changes) {
    auto one = planOneChange(req.Operation, objects, change);
    // Changes are resolved in request order, so the first bad one decides the error.
    if (!one) return base::Unexpected(one.error());
    planned.push_back(std::move(*one));
  }
  // Bottom-up within one object, so applying one change keeps the others' line numbers.
  std::stable_sort(planned.begin(), planned.end(), [](const plannedChange& a, const plannedChange& b) {
    // Ordering by id first also places changes to one object next to each other, which the
    // neighbour comparison in the overlap check needs.
    if (a.Reference.ObjectID != b.Reference.ObjectID) return a.Reference.ObjectID < b.Reference.ObjectID;
    return a.Reference.LineStart > b.Reference.LineStart;
  });
  std::size_t review = 0;
  for (const auto& c : planned) review += utf16Len(c.Before) + utf16Len(c.After);
  if (review > kMaxReviewUnits) return fail("MEMORY_REVIEW_TOO_LARGE");
  // Comparing neighbours is enough: within an object starts descend, so if each range ends above
  // the start of the one before it, no two can meet. For 2-3 and 3-4 the order is 3-4, then 2-3,
  // and 3 >= 3 reports the overlap. Two changes with the same start are caught too.
  for (std::size_t i = 1; i < planned.size(); ++i) {
    const auto& earlier = planned[i - 1].Reference;
    const auto& later = planned[i].Reference;
    if (earlier.ObjectID == later.ObjectID && later.LineEnd >= earlier.LineStart) {
      return fail("MEMORY_OVERLAPPING_CHANGES");
    }
  }

  std::map<std::string, std::string, std::less<>> texts;  // touched objects, in id order
  for (const auto& c : planned) {
    const auto& ref = c.Reference;
    auto [text, fresh] = texts.try_emplace(ref.ObjectID);
    // The text is loaded only for the first change to an object; later changes continue from the
    // edited copy.
    if (fresh) text->second = normalizeMemoryText(objects.at(ref.ObjectID)->Content);
    const auto lines = splitLines(text->second);
    std::vector<std::string_view> next(lines.begin(), lines.begin() + (ref.LineStart - 1));
    // The test is needed because splitLines("") gives one empty line, which would leave a blank
    // line where the range was removed.
    if (!c.After.empty()) {
      for (auto line : splitLines(c.After)) next.push_back(line);
    }
    // LineEnd, one-based and inclusive, is also the zero-based index of the first line after the
    // range.
    next.insert(next.end(), lines.begin() + ref.LineEnd, lines.end());
    // joinLines builds a new string before the assignment replaces the old text, to which the
    // views in lines and next still point.
    text->second = joinLines(next);
    // The preview keeps the line numbers of the original snapshot and follows the sorted order,
    // not the order of the request.
    plan.Preview.push_back({ref.ObjectID, ref.LineStart, ref.LineEnd, c.Before, c.After});
  }
  for (auto& [id, text] : texts) {
    governanceMutation m{.ObjectID = id, .ExpectedVersion = objects.at(id)->Version, .Content = std::nullopt};
    // An object left with only whitespace keeps nullopt and is thus removed, not stored as blank
    // text. Moving out of the map is fine because texts is not read again.
    if (!blank(text)) m.Content = std::move(text);
    plan.Mutations.push_back(std::move(m));
  }
  return plan;
}

}  // namespace molvek::memory
