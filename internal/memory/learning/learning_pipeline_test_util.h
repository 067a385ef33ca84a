// A scope for the learning pipeline's tests: a manager bound to a temporary memory root (the
// candidate file on disk), a sync transport over the local store and a file peer, and a
// learning model that answers each prompt through a script.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internal/memory/learning/learning_items.h"
#include "internal/memory/learning/learning_plan.h"
#include "internal/memory/learning/learning_proposals.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/manager.h"
#include "internal/memory/store.h"
#include "internal/memory/sync/sync_test_util.h"
#include "internal/memory/sync_write.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory::pipelinetest {

inline constexpr std::string_view kScope = "scope-a";
inline constexpr std::string_view kTask = "task-1";
// A whole number of days, so kNow / kDayMS is exactly 400, and large enough that the small offsets
// taken from it below do not wrap.
inline constexpr std::uint64_t kNow = 400 * kDayMS;

inline std::string code(const auto& r) { return r ? "" : codeOf(r.error()); }

// The statement is built from the stored key, since the parameter has been moved from by then.
// Items are matched to a candidate by equal project keys, so an item given projects is not live
// for the unscoped candidate() below.
inline memoryItem item(std::string key, std::string value, std::vector<std::string> projects = {}) {
  memoryItem i;
  i.id = newUUID();
  i.lineage_id = newUUID();
  i.semantic_key = std::move(key);
  i.kind = itemKind::kPreference;
  i.value = std::move(value);
  i.statement = "About " + i.semantic_key + ".";
  i.applicability.project_keys = std::move(projects);
  i.confidence = 0.9;
  i.observed_at_ms = kNow - 1000;
  i.updated_at_ms = kNow - 500;
  i.provenance.task_ids = {"t0"};
  return i;
}

// With equal key and value and no projects, this and item() make an exact fact: both are
// preferences without a stale time, and their differing statements are not compared. Its one
// sighting is under t-old, a different task from kTask.
inline memoryCandidate candidate(std::string key, std::string value, signalClass cls = signalClass::kExplicit) {
  memoryCandidate c;
  c.candidate_id = newUUID();
  c.semantic_key = std::move(key);
  c.kind = itemKind::kPreference;
  c.value = std::move(value);
  c.statement = "Likes " + c.value + ".";
  c.signal_class = cls;
  c.stale_hint = staleHint::kUnknown;
  c.confidence = 0.95;
  c.first_observed_at_ms = kNow - 10;
  c.last_observed_at_ms = kNow - 5;
  c.observed_task_ids = {"t-old"};
  c.observed_days = {kNow / kDayMS};
  c.provenance.task_ids = {"t-old"};
  c.lifecycle = candidateLifecycle::kEligible;
  return c;
}

inline memoryLearningCaptureRequest captureRequest(std::string user_text) {
  memoryLearningCaptureRequest r;
  r.scope_binding = std::string(kScope);
  r.task_id = std::string(kTask);
  r.observed_at_ms = kNow;
  r.transcript = {{.role = transcriptRole::kUser, .content = std::move(user_text)},
                  {.role = transcriptRole::kAssistant, .content = "Noted."}};
  return r;
}

// The lambdas given to the manager and the hosts hold this, so a scope must stay where it was
// built and outlive its hosts. dir comes first because t is built from its path, and members are
// destroyed in reverse order.
struct scope {
  testutil::TempDir dir;
  Manager m;
  std::shared_ptr<synctest::fakeTransport> t =
      std::make_shared<synctest::fakeTransport>(dir.Path(), std::string(kScope));
  // Read through a lambda at each query, so a test can switch the mode after construction.
  std::string mode = "auto";
  // Answers one prompt; the default finds nothing and relates everything as distinct.
  std::function<base::Result<std::string>(std::string_view prompt)> answer;
  std::vector<std::string> prompts;

  scope() {
    // EXPECT, as a fatal gtest assertion returns and cannot stand in a constructor.
    EXPECT_EQ(code(Manager::ConfigureLocalDir(&m, dir.Path(), kScope)), "");
    Manager::ConfigureLocalRuntime(&m, {.MemoryEnabled = [](std::string_view) { return true; },
                                        .MemoryLearningMode = [this](std::string_view) { return mode; }});
  }
  static bool extraction(std::string_view prompt) { return prompt.starts_with(extractorInstructions()); }
  scopedLearningHost host(base::Context ctx = base::Background()) {
    LearningModelFunc model = [this](const base::Context&, std::string_view prompt,
                                     std::uint32_t) -> base::Result<std::string> {
      prompts.emplace_back(prompt);
      // A script takes over both kinds of prompt, so it has to tell them apart itself, for which
      // extraction() serves. The prompt is recorded first, so calls that end in an error count in
      // modelCalls() too.
      if (answer) return answer(prompt);
      return std::string(extraction(prompt) ? R"({"candidates":[]})" : R"({"relation":"distinct"})");
    };
    return scopedLearningHost(m, std::move(ctx), std::string(kScope), "req-1", std::move(model), "", t);
  }
  std::size_t modelCalls() const { return prompts.size(); }
  // Writes the items through the transport and installs them locally.
  void seedItems(const std::vector<memoryItem>& items) {
    auto w = write(m, *t, {}, [&](const SyncSnapshot& s) { return publishItems(s, items); });
    ASSERT_EQ(code(w), "");
  }
  std::vector<memoryItem> items() { return *memoryItemsFromObjects(t->LoadLocal()->Objects); }
  // Taken from the peer, whereas items() reads the local copy, so a test can look at each side of
  // a write.
  std::uint64_t generation() { return t->peer.load().snapshot.Generation; }
  LocalDirStore local() const { return {.root = dir.Path(), .scopeBinding = std::string(kScope)}; }
  memoryCandidateStore stored() { return loadLocalCandidates(local())->store; }
  std::string revision() { return loadLocalCandidates(local())->revision; }
  void seedStore(memoryCandidateStore s) {
    s.scope_binding = std::string(kScope);
    // The store call takes a revision, so the current document is loaded first to supply it.
    auto doc = loadLocalCandidates(local());
    ASSERT_EQ(code(storeLocalCandidates(local(), doc->revision, s)), "");
  }
  std::uint64_t authGeneration() { return m.govFor("")->currentGeneration(kScope); }
};

}  // namespace molvek::memory::pipelinetest
