#include "internal/assembly/call_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/tools/tool_search.h"

namespace molvek::assembly {
namespace {

// Answers with the names of the wrappers around it, outermost first.
class nameTool final : public tools::Tool {
 public:
  explicit nameTool(std::string name, std::string wrapped = "", tools::ToolPtr inner = nullptr)
      : name_(std::move(name)), wrapped_(std::move(wrapped)), inner_(std::move(inner)) {}
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (!inner_) return tools::TextResult(name_);
    return tools::TextResult(wrapped_ + ">" + tools::AsText(inner_->Execute(ctx, call).result));
  }
  tools::ToolSpec Spec() const override { return inner_ ? inner_->Spec() : tools::ToolSpec{.Name = name_}; }

 private:
  std::string name_, wrapped_;
  tools::ToolPtr inner_;
};

std::function<std::vector<tools::ToolPtr>(std::vector<tools::ToolPtr>)> wrapAs(std::string name) {
  return [name](std::vector<tools::ToolPtr> picked) {
    for (tools::ToolPtr& t : picked) t = std::make_shared<nameTool>("", name, t);
    return picked;
  };
}

// Refuses every call, naming who refused, and never calls the tool inside it.
class refusingTool final : public tools::Tool {
 public:
  refusingTool(std::string who, tools::ToolPtr inner) : who_(std::move(who)), inner_(std::move(inner)) {}
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override {
    return tools::ErrorResult(who_ + " refuses");
  }
  tools::ToolSpec Spec() const override { return inner_->Spec(); }

 private:
  std::string who_;
  tools::ToolPtr inner_;
};

std::string callOf(const std::vector<tools::ToolPtr>& list, std::string_view name) {
  for (const tools::ToolPtr& t : list) {
    if (t->Spec().Name == name) return tools::AsText(t->Execute(base::Background(), {}).result);
  }
  return "missing";
}

kernel::GateAnswer letOn(const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
  return kernel::GateAnswer::Continue();
}

// A call meets the links in the table's order, whatever the order they were set in, each only
// on the tools it was asked for; the run's own checks go to the kernel at their places.
TEST(CallChainTest, LinksWrapInTheTablesOrderAndOnlyTheirTools) {
  using kernel::CheckID;
  std::vector<tools::ToolPtr> list = {std::make_shared<nameTool>("read"), std::make_shared<nameTool>("write")};
  pendingLink for_write{.wrap = wrapAs("pinned")};
  for_write.add({list[1]});
  callChain chain;
  chain.Link(CheckID::kPinnedConfinement, for_write);
  chain.Link(CheckID::kPinnedCommands, pendingLink{.wrap = wrapAs("never")});
  chain.Link(CheckID::kPermissionGate, wrapAs("gate"), std::nullopt, true);
  chain.Link(CheckID::kReferenceFolders, wrapAs("folders"));
  chain.Link(CheckID::kDisabledTools, letOn);
  chain.Link(CheckID::kBot, kernel::GateFunc());
  chain.Link(CheckID::kRequestPolicy, letOn);
  auto linked = chain.Apply(list);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(callOf(*linked, "read"), "folders>gate>read");
  EXPECT_EQ(callOf(*linked, "write"), "folders>gate>pinned>write");

  auto gates = chain.KernelGates();
  ASSERT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates[0].Row, CheckID::kRequestPolicy);
  EXPECT_EQ(gates[1].Row, CheckID::kDisabledTools);

  kernel::RunParams p;
  p.Tools = *linked;
  p.Gates = gates;
  auto order = [&](std::string_view tool) {
    std::vector<std::string> out;
    for (const callLinkView& v : chain.Order(p, tool)) out.push_back(v.name + (v.after ? "+after" : ""));
    return out;
  };
  EXPECT_THAT(order("read"), ::testing::ElementsAre("run state", "malformed arguments", "input keys", "request policy",
                                                    "reference folders", "permission gate+after"));
  EXPECT_THAT(order("write"), ::testing::ElementsAre("run state", "malformed arguments", "input keys", "request policy",
                                                     "reference folders", "permission gate+after", "pinned confinement"));
  // The approval is not asked about the built-in tool search, nor the PermissionRequest hook;
  // a call of its name without it is asked about like any other.
  p.Hooks.push_back({});
  EXPECT_THAT(order("tool_search"),
              ::testing::ElementsAre("run state", "malformed arguments", "input keys", "PreToolUse hook",
                                     "PermissionRequest hook", "request policy", "disabled tools"));
  p.Tools.push_back(tools::NewToolSearchTool({}));
  EXPECT_THAT(order("tool_search"),
              ::testing::ElementsAre("run state", "malformed arguments", "input keys", "PreToolUse hook"));
  p.Headless = true;
  EXPECT_THAT(order("tool_search"),
              ::testing::ElementsAre("run state", "batch stop", "malformed arguments", "input keys", "PreToolUse hook",
                                     "PermissionRequest hook", "request policy"));
}

// The run's list of links gives each linked entry of the table one link of its kind: a list
// that leaves one out, gives one twice, gives one the other kind or links a kernel entry does
// not pass, so it does not compile.
namespace linkLists {
using kernel::CheckID;
struct parts {};
constexpr auto check = [](const parts&) -> kernel::GateFunc { return nullptr; };
constexpr auto around = [](const parts&) -> aroundLink { return {}; };
struct list {
  linkMaker<parts> at[13];
};
constexpr list kAll = {{
    {.row = CheckID::kChannelSession, .check = check},
    {.row = CheckID::kBot, .check = check},
    {.row = CheckID::kRequestPolicy, .check = check},
    {.row = CheckID::kHostUnknown, .check = check},
    {.row = CheckID::kDisabledTools, .check = check},
    {.row = CheckID::kBotWorkspace, .check = check},
    {.row = CheckID::kReferenceFolders, .around = around},
    {.row = CheckID::kHostGate, .around = around},
    {.row = CheckID::kTimeout, .around = around},
    {.row = CheckID::kPermissionGate, .around = around},
    {.row = CheckID::kPinnedConfinement, .around = around},
    {.row = CheckID::kPinnedCommands, .around = around},
    {.row = CheckID::kStartingServers, .check = check},
}};
constexpr list changed(linkMaker<parts> last) {
  list out = kAll;
  out.at[12] = last;
  return out;
}
static_assert(linksEachEntry(kAll.at));
static_assert(!linksEachEntry(changed({.row = CheckID::kHostUnknown, .check = check}).at));      // one left out, one twice
static_assert(!linksEachEntry(changed({.row = CheckID::kStartingServers, .around = around}).at));  // the other kind
static_assert(!linksEachEntry(changed({.row = CheckID::kInputKeys, .check = check}).at));         // a kernel entry
}  // namespace linkLists

// Of two neighbouring links around the tool that both refuse a call of a tool they wrap, the
// earlier one in the table answers it and the later one never sees the call. Swapping the two
// in the table gives the call the later one's answer.
TEST(CallChainTest, OfTwoNeighbouringLinksAroundTheToolTheEarlierAnswers) {
  using kernel::CheckID;
  auto refuses = [](std::string who) {
    return [who](std::vector<tools::ToolPtr> picked) {
      for (tools::ToolPtr& t : picked) t = std::make_shared<refusingTool>(who, t);
      return picked;
    };
  };
  const std::pair<CheckID, CheckID> pairs[] = {
      {CheckID::kReferenceFolders, CheckID::kHostGate},   {CheckID::kHostGate, CheckID::kTimeout},
      {CheckID::kTimeout, CheckID::kPermissionGate},      {CheckID::kPermissionGate, CheckID::kPinnedConfinement},
      {CheckID::kPinnedConfinement, CheckID::kPinnedCommands},
  };
  for (const auto& [earlier, later] : pairs) {
    const std::string first(kernel::CallCheckOf(earlier).name), second(kernel::CallCheckOf(later).name);
    SCOPED_TRACE(first + " / " + second);
    callChain chain;
    chain.Link(later, refuses(second));
    chain.Link(earlier, refuses(first));
    auto linked = chain.Apply({std::make_shared<nameTool>("run_shell")});
    ASSERT_TRUE(linked) << linked.error().Message();
    EXPECT_EQ(callOf(*linked, "run_shell"), first + " refuses");
  }
}

// A link set twice, or at an entry that is the kernel's or of another kind, fails the chain.
TEST(CallChainTest, ALinkOutOfItsPlaceFailsTheChain) {
  using kernel::CheckID;
  struct Case {
    std::string name;
    std::function<void(callChain&)> set;
    std::string want;
  } cases[] = {
      {"twice", [](callChain& c) { c.Link(CheckID::kBot, letOn); c.Link(CheckID::kBot, letOn); }, "bot"},
      {"a kernel gate", [](callChain& c) { c.Link(CheckID::kInputKeys, letOn); }, "input keys"},
      {"a check around the tool", [](callChain& c) { c.Link(CheckID::kTimeout, letOn); }, "time-out"},
      {"a wrap at the approval", [](callChain& c) { c.Link(CheckID::kRequestPolicy, wrapAs("x")); }, "request policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callChain chain;
    c.set(chain);
    auto applied = chain.Apply({std::make_shared<nameTool>("read")});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(),
              base::Sprintf("the tool call chain's link %q is set where the table has no place for it", c.want));
  }
}

// Only the outermost link may change the number of tools: one further in that does fails the
// chain rather than leaving the links outside it to guess.
TEST(CallChainTest, OnlyTheOutermostLinkMayChangeTheList) {
  using kernel::CheckID;
  auto drop = [](std::vector<tools::ToolPtr> picked) {
    picked.pop_back();
    return picked;
  };
  const std::vector<tools::ToolPtr> list = {std::make_shared<nameTool>("a"), std::make_shared<nameTool>("b")};
  callChain outer;
  outer.Link(CheckID::kReferenceFolders, drop);
  outer.Link(CheckID::kPermissionGate, wrapAs("w"));
  auto ok = outer.Apply(list);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(callOf(*ok, "a"), "w>a");

  callChain inner;
  inner.Link(CheckID::kReferenceFolders, wrapAs("w"));
  inner.Link(CheckID::kPermissionGate, drop);
  auto bad = inner.Apply(list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(the tool call chain's link "permission gate" changed the number of tools)");
}

// The request's approval function as a check: its denial, its error and its consent.
TEST(CallChainTest, TheRequestsApprovalAsACheck) {
  EXPECT_EQ(approvalCheck(nullptr), nullptr);
  struct Case {
    base::Result<kernel::ApprovalDecision> answer;
    kernel::GateAnswer::Kind kind;
    std::string reason, source;
  } cases[] = {
      {kernel::ApprovalDecision{.Allowed = true}, kernel::GateAnswer::Kind::kContinue, "", ""},
      {kernel::ApprovalDecision{.Allowed = false, .Reason = "no", .Source = "host"}, kernel::GateAnswer::Kind::kRefuse,
       "no", "host"},
      {base::Unexpected("broken"), kernel::GateAnswer::Kind::kRefuse, "broken", "policy_deny"},
  };
  for (const Case& c : cases) {
    auto check = approvalCheck([&](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) { return c.answer; });
    kernel::GateAnswer a = check(base::Background(), {}, {});
    EXPECT_EQ(a.What, c.kind);
    EXPECT_EQ(a.Reason(), c.reason);
    EXPECT_EQ(a.Source, c.source);
  }
}

}  // namespace
}  // namespace molvek::assembly
