#include "internal/assembly/call_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"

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

std::string callOf(const std::vector<tools::ToolPtr>& list, std::string_view name) {
  for (const tools::ToolPtr& t : list) {
    if (t->Spec().Name == name) return tools::AsText(t->Execute(base::Background(), {}).result);
  }
  return "missing";
}

// A call meets the links in the order they were added, each only on the tools it was asked for;
// the run's own checks go to the kernel at their places.
TEST(CallChainTest, LinksWrapInTheirOrderAndOnlyTheirTools) {
  std::vector<tools::ToolPtr> list = {std::make_shared<nameTool>("read"), std::make_shared<nameTool>("write")};
  pendingLink for_write{.wrap = wrapAs("inner")};
  for_write.add({list[1]});
  callChain chain;
  chain.Approval("none", nullptr);
  chain.Approval("first", [](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
    return kernel::GateAnswer::Continue();
  });
  chain.UnknownCall("unknown", [](const base::Context&, const tools::ToolSpec&, const tools::ToolCall&) {
    return kernel::GateAnswer::Continue();
  });
  chain.AroundTool("outer", wrapAs("outer"));
  chain.AroundTool("middle", wrapAs("middle"), std::nullopt, true);
  chain.AroundTool("inner", for_write);
  chain.AroundTool("asked for nothing", pendingLink{.wrap = wrapAs("never")});
  auto linked = chain.Apply(list);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(callOf(*linked, "read"), "outer>middle>read");
  EXPECT_EQ(callOf(*linked, "write"), "outer>middle>inner>write");

  auto gates = chain.KernelGates();
  ASSERT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates[0].Place, kernel::GatePlace::kApproval);
  EXPECT_EQ(gates[1].Place, kernel::GatePlace::kUnknownCall);

  kernel::RunParams p;
  p.Tools = *linked;
  p.Gates = gates;
  std::vector<std::string> order;
  for (const callLinkView& v : chain.Order(p, "read")) order.push_back(v.name + (v.after ? "+after" : ""));
  EXPECT_THAT(order, ::testing::ElementsAre("run state", "malformed arguments", "input keys", "first", "outer",
                                            "middle+after"));
}

// Only the outermost link may change the number of tools: one further in that does fails the
// chain rather than leaving the links outside it to guess.
TEST(CallChainTest, OnlyTheOutermostLinkMayChangeTheList) {
  auto drop = [](std::vector<tools::ToolPtr> picked) {
    picked.pop_back();
    return picked;
  };
  const std::vector<tools::ToolPtr> list = {std::make_shared<nameTool>("a"), std::make_shared<nameTool>("b")};
  callChain outer;
  outer.AroundTool("drops", drop);
  outer.AroundTool("wraps", wrapAs("w"));
  auto ok = outer.Apply(list);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(callOf(*ok, "a"), "w>a");

  callChain inner;
  inner.AroundTool("wraps", wrapAs("w"));
  inner.AroundTool("drops", drop);
  auto bad = inner.Apply(list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(the tool call chain's link "drops" changed the number of tools)");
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
