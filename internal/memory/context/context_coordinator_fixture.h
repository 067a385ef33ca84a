// The coordinator tests' fixture: an in-process backend and clock, memory items as JSON, a
// run with its coordinator, and the helpers that read an item and check a manage answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/context/context_storage.h"
#include "internal/memory/learning_migrate.h"

namespace molvek::memory::testing {

// An in-process backend: memory state, switch, generation, files and knowledge answers set by
// the test. The knowledge service stands in for a vendor cloud, so its answers are written here.
struct FakeBackend : ContextBackend {
  // Equals the binding CoordRun fills in, so a run starts in its own scope. Setting another value
  // or resetting it makes the coordinator answer scope_changed.
  std::optional<std::string> scope = "scope-a";
  bool enabled = true;
  std::optional<std::string> loadError;
  std::uint64_t generation = 0;
  // Runs first in LoadLocal, before loadError is looked at and state is copied, so a test can
  // change the backend in the middle of an operation.
  std::function<void()> onLoad;
  SyncLocalState state;
  std::map<std::string, std::string, std::less<>> files;
  std::function<base::Result<std::string>(const jsObj&)> knowledge;
  int knowledgeCalls = 0;

  std::function<base::Result<jsValue>(const jsObj&)> manage;
  // Each request as JSON text, kept before the handler answers, so a refused request counts too
  // and a test can prove that one never got this far.
  std::vector<std::string> manageRequests;

  base::Result<jsValue> ApplyManage(const base::Context&, jsObj request) override {
    manageRequests.push_back(jsText(jsValue(request)));
    if (!manage) return base::Unexpected(base::Error("CONTEXT_HOST_UNAVAILABLE"));
    return manage(request);
  }
  std::uint64_t AuthorizationGeneration() override { return generation; }
  std::optional<std::string> CurrentScope() override { return scope; }
  base::Result<std::string> KnowledgeRequest(const base::Context&, const jsValue& request) override {
    ++knowledgeCalls;
    // With no handler set the call still counts in knowledgeCalls and then fails.
    if (!knowledge) return base::Unexpected(base::Error("source_unavailable"));
    return knowledge(request.asObject());
  }
  base::Result<SyncLocalState> LoadLocal(const base::Context&) override {
    if (onLoad) onLoad();
    if (loadError) return base::Unexpected(base::Error(*loadError));
    return state;
  }
  base::Result<bool> MemoryEnabled(const base::Context&) override { return enabled; }
  // The key has to pass contextPath, here against the made-up root "/r", before the map is
  // searched. A key without a file is a success holding nullopt, not an error.
  base::Result<std::optional<std::string>> ReadContext(std::string_view key) override {
    if (auto p = contextPath("/r", key); !p) return base::Unexpected(p.error());
    auto it = files.find(key);
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status WriteContext(std::string_view key, std::string_view text) override {
    if (auto p = contextPath("/r", key); !p) return base::Unexpected(p.error());
    files[std::string(key)] = text;
    return {};
  }

  // Replaces the whole object map, so an object a test put there before is gone. The revision
  // stays "rev-1" unless given, so a test that means a new revision has to name it.
  void setItems(const std::vector<std::string>& items, std::string revision = "rev-1") {
    std::string content = R"({"schema_version":1,"items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) content += (i ? "," : "") + items[i];
    state.Objects = {{std::string(kItemsObjectID), content + "]}"}};
    state.LocalRevision = std::move(revision);
  }
};

struct FakeClock : ContextClock {
  std::uint64_t now = 1000;
  unsigned n = 0;
  std::uint64_t NowMS() override { return now; }
  std::string UUID() override {
    char id[40];
    // The counter fills the first eight hex digits, so the first id of a clock is
    // 00000001-0000-4000-8000-000000000000. Its 36 characters and the terminator fit in the 40
    // bytes.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", ++n);
    return id;
  }
};

// The id also forms the lineage id and the semantic key: "a" gives "l-a" and "key-a". The extra
// text lands just before the closing brace, so it has to begin with a comma.
inline std::string item(std::string_view id, std::string_view statement, std::string_view kind = "preference",
                 std::string_view extra = "") {
  std::string quoted;
  // Only the statement is escaped, and its quotes come from here. The id and kind are inserted as
  // they are.
  writeJSString(quoted, statement);
  return R"({"id":")" + std::string(id) + R"(","lineage_id":"l-)" + std::string(id) + R"(","semantic_key":"key-)" +
         std::string(id) + R"(","kind":")" + std::string(kind) + R"(","value":)" + quoted + R"(,"statement":)" +
         quoted + R"(,"confidence":0.9,"observed_at_ms":1,"updated_at_ms":2)" + std::string(extra) + "}";
}

// The coordinator is declared last, so it is destroyed before the clock and this struct's hold on
// the backend.
struct CoordRun {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  FakeClock clock;
  std::unique_ptr<ContextCoordinator> c;

  explicit CoordRun(ContextOptions opts = {}) {
    // Empty options are filled in, so a test of a missing scope has to call NewContextCoordinator
    // itself.
    if (opts.ScopeBinding.empty()) opts.ScopeBinding = "scope-a";
    if (opts.SessionID.empty()) opts.SessionID = "sess-1";
    c = std::move(*NewContextCoordinator(opts, backend, clock));
  }
  jsValue list() { return *jsParse(*c->List(base::Background())); }
  caResult<std::string> search(std::string_view q, double limit = 6,
                               std::optional<std::vector<std::string>> sources = std::nullopt,
                               caSearchOptions opts = {}) {
    return c->Search(base::Background(), q, sources, limit, opts);
  }
  // Gives an empty string when the run has written no manifest.
  std::string manifest() { return backend->files["runs/" + c->RunID() + ".json"]; }
  std::vector<std::string> refs(const std::string& answer) {
    std::vector<std::string> out;
    const jsValue parsed = *jsParse(answer);
    for (const jsValue& i : parsed.asObject().get("items")->asArray()) {
      out.emplace_back(*jsStr(i, "reference"));
    }
    return out;
  }
};

inline std::string errorOf(const caResult<std::string>& r) { return r ? "" : r.error().message; }

// Reads item `id` in the run and returns the evidence reference the model got.
inline std::string readItem(CoordRun& run, std::string_view id) {
  // Searches by the item's key, picks the excerpt whose object id matches exactly, then reads it
  // in full. The reference returned is the one in the read's answer, which Manage accepts where it
  // refuses a search excerpt's. Each call spends one personal memory search of the run.
  std::string found;
  for (const std::string& r : run.refs(*run.search("key-" + std::string(id)))) {
    if (run.c->resolveReference(r)->objectID == "personal-memory:item:" + std::string(id)) found = r;
  }
  auto body = run.c->Read(base::Background(), found, std::nullopt, 6000);
  EXPECT_TRUE(body) << body.error().message;
  return body ? run.refs(*body)[0] : "";
}

// An absent text or replacement is left out of the object rather than written as null, which lets
// a test send a request that lacks the member.
inline jsObj manageParams(std::string_view operation, std::string_view ref, std::optional<std::string> text,
                   std::optional<std::string> replacement = std::nullopt) {
  jsObj p;
  p.append("operation", operation);
  p.append("ref", ref);
  if (text) p.append("text", *text);
  if (replacement) p.append("replacement", *replacement);
  return p;
}

// Also pins the shape of a refusal: exactly kind, status and code, in that order, so no detail of
// the item or the backend's error text can slip in.
inline std::string failureCode(const ManageResult& r) {
  EXPECT_TRUE(r.IsError) << r.Text;
  const jsValue v = *jsParse(r.Text);
  EXPECT_EQ(v.asObject().keys, (std::vector<std::string>{"kind", "status", "code"}));
  return std::string(*jsStr(v, "code"));
}

}  // namespace molvek::memory::testing
