/*
 * Runs the provisioning exchange through its public functions, with a real thread behind each
 * question. An Asker starts RequestExecWorldProvision on its own thread and is ready once the
 * event has arrived, so its question is then known to be in the table. Respond plays the host on
 * the test's thread and returns the whole response as JSON text, which is compared exactly. The
 * table is shared by the whole process, so tests that check its count need earlier questions to be
 * settled; the Asker destructor sees to that.
 */
#include "internal/tools/exec_world.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"

namespace molvek::tools {
namespace {

// A response that fails to encode gives an empty string, which matches none of the expected lines.
std::string Line(const protocol::Response& r) { return base::ToJSON(r).value_or(""); }

std::string Respond(std::string_view params, std::string_view principal = "") {
  return Line(HandleExecWorldProvisionRespond(
      protocol::Request{.ID = "r", .Method = std::string(kExecWorldProvisionRespondMethod), .Params = base::RawJSON(params)},
      principal));
}

const std::string kOK = R"({"id":"r","result":"ok"})";
// Expected both for an id with no waiting question and for a scope that refuses the answerer. It
// shares its code with kInvalid, so only the message tells them apart.
const std::string kUnknown = R"({"id":"r","error":{"code":-2,"message":"unknown exec_world.provision request"}})";
const std::string kInvalid = R"({"id":"r","error":{"code":-2,"message":"invalid exec_world.provision.respond params"}})";

// One waiting question: its event's data, and the requester's answer once it has one.
class Asker {
 public:
  explicit Asker(ProvisionScope scope) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The async policy is needed: a deferred call would not start until its result was asked for,
    // and the Recv below would wait forever. The captures give the thread its own context and
    // scope, which outlast this constructor.
    result_ = std::async(std::launch::async, [this, ctx = ctx, scope = std::move(scope)] {
      return RequestExecWorldProvision(
          ctx,
          [this](std::string_view event, const JSONMap& data) {
            EXPECT_EQ(event, "exec_world.provision");
            (void)events_.TrySend(LegacyJSON(data));
          },
          "exec-1", "call-1", scope);
    });
    // Blocks until the event is emitted. The entry is stored before that, so a test may answer as
    // soon as the constructor returns.
    auto data = events_.Recv(base::Background());
    EXPECT_TRUE(data);
    event_ = *data;
    auto parsed = DecodeJSONValue(event_);
    request_id_ = *parsed->AsMap()->at("request_id").AsString();
  }
  // Cancels before waiting, or an unanswered question would block here for good. The wait matters
  // because the thread uses this object's members. After Answer the future is no longer valid, so
  // there is nothing left to wait for.
  ~Asker() {
    cancel_();
    if (result_.valid()) result_.wait();
  }

  const std::string& Event() const { return event_; }
  const std::string& ID() const { return request_id_; }
  // A zero wait only polls: timeout means the call has not returned. Not for use after Answer,
  // which empties the future.
  bool Waiting() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }
  // Blocks until the call returns, and may be called once per Asker because get() gives up the
  // shared result.
  std::optional<ExecWorldProvisionReply> Answer() { return result_.get(); }
  void Withdraw() { cancel_(); }

 private:
  // One slot is enough for the single event, and lets the emitter store it whether or not the
  // constructor is receiving yet.
  base::Chan<std::string> events_{1};
  base::CancelFunc cancel_;
  std::future<std::optional<ExecWorldProvisionReply>> result_;
  std::string event_;
  std::string request_id_;
};

TEST(ExecWorldTest, ASandboxIdReachesTheAskerOnce) {
  Asker asker({});
  EXPECT_EQ(asker.Event(),
            base::Sprintf(R"({"call_id":"call-1","execution_id":"exec-1","request_id":"%s"})", asker.ID()));
  EXPECT_THAT(asker.ID(), ::testing::MatchesRegex("provision-[0-9a-f]{32}"));
  const std::string params = base::Sprintf(R"({"request_id":"%s","sandbox_id":"sb-7"})", asker.ID());
  EXPECT_EQ(Respond(params), kOK);
  auto reply = asker.Answer();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->RequestID, asker.ID());
  EXPECT_EQ(reply->SandboxID, "sb-7");
  EXPECT_FALSE(reply->Failure);
  // The same answer a second time finds no entry, because the first one removed it.
  EXPECT_EQ(Respond(params), kUnknown);
  EXPECT_EQ(PendingProvisionCount(), 0u);
}

TEST(ExecWorldTest, FailuresAndBareReplies) {
  {
    Asker asker({});
    const std::string id = asker.ID();
    // Three refusals in turn: a status outside the known set, a missing reason, and an extra
    // member inside the failure. None may use up the question, as the valid failure afterwards
    // shows.
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","failure":{"status":"busy","reason":"x"}})", id)), kInvalid);
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","failure":{"status":"rejected"}})", id)), kInvalid);
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","failure":{"status":"rejected","reason":"x","code":1}})", id)),
              kInvalid);
    EXPECT_TRUE(asker.Waiting());
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","failure":{"status":"rejected","reason":"no quota"}})", id)),
              kOK);
    auto reply = asker.Answer();
    ASSERT_TRUE(reply && reply->Failure);
    EXPECT_EQ(reply->Failure->Status, "rejected");
    EXPECT_EQ(reply->Failure->Reason, "no quota");
    EXPECT_FALSE(reply->SandboxID);
  }
  {
    Asker asker({});
    // Outer spaces are trimmed, and null members read the same as absent ones, so a reply with
    // neither a sandbox id nor a failure is accepted.
    EXPECT_EQ(Respond(base::Sprintf(R"(  {"request_id":"%s","sandbox_id":null,"failure":null}  )", asker.ID())), kOK);
    auto reply = asker.Answer();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->SandboxID);
    EXPECT_FALSE(reply->Failure);
  }
}

TEST(ExecWorldTest, MalformedParameters) {
  Asker asker({});
  const std::string id = asker.ID();
  // Most cases carry the waiting question's real id, so one accepted by mistake would use up the
  // question and fail the checks after the loop.
  struct Case {
    std::string params;
    std::string line;
  } cases[] = {
      {"", R"({"id":"r","error":{"code":-2,"message":"missing params"}})"},
      {" null ", R"({"id":"r","error":{"code":-2,"message":"missing params"}})"},
      {base::Sprintf(R"({"request_id":"%s","sandbox_id":"s","extra":1})", id), kInvalid},
      {base::Sprintf(R"({"request_id":"%s","run_id":7})", id), kInvalid},
      {base::Sprintf(R"({"request_id":"%s","sandbox_id":5})", id), kInvalid},
      {base::Sprintf(R"({"request_id":"%s"} {})", id), kInvalid},
      {base::Sprintf(R"({"request_id":"%s","failure":"x"})", id), kInvalid},
      {R"({"request_id":null})", kInvalid},
      {R"({"sandbox_id":"s"})", kInvalid},
      {"[1]", kInvalid},
      {"{", kInvalid},
      {R"({"request_id":"provision-00000000000000000000000000000000"})", kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(Respond(c.params), c.line) << c.params;
  EXPECT_TRUE(asker.Waiting()) << "refusals leave the question in place";
  EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s"})", id)), kOK);
  EXPECT_TRUE(asker.Answer());
}

TEST(ExecWorldTest, TheAskersScopeDecidesWhoMayAnswer) {
  {
    Asker asker({.RunID = "run-1"});
    // "run-2" differs from the asker's "run-1" and is refused; the next answer's " run-1 " matches
    // once trimmed, which also shows that the refusal kept the entry.
    const std::string params = base::Sprintf(R"({"request_id":"%s","sandbox_id":"s","run_id":"run-2"})", asker.ID());
    EXPECT_EQ(Respond(params), kUnknown);
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","sandbox_id":"s","run_id":" run-1 "})", asker.ID())), kOK);
    EXPECT_EQ(asker.Answer()->SandboxID, "s");
  }
  {
    Asker asker({});  // a requester without a run takes any named run
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","run_id":"run-9"})", asker.ID())), kOK);
    EXPECT_TRUE(asker.Answer());
  }
  {
    Asker asker({.RunID = "run-1"});  // an answer naming no run is taken, run_id null reads as none
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","run_id":null})", asker.ID())), kOK);
    EXPECT_TRUE(asker.Answer());
  }
  {
    Asker asker({.Principal = "desktop"});
    const std::string params = base::Sprintf(R"({"request_id":"%s","sandbox_id":"s"})", asker.ID());
    // The three refused principals have 5, 0 and 8 characters against the 7 of "desktop", so they
    // fail on size. A same-size mismatch is covered by the ScopeAccepts test.
    EXPECT_EQ(Respond(params, "other"), kUnknown);
    EXPECT_EQ(Respond(params, ""), kUnknown);
    EXPECT_EQ(Respond(params, "desktopx"), kUnknown);
    EXPECT_TRUE(asker.Waiting());
    EXPECT_EQ(Respond(params, "desktop"), kOK);
    EXPECT_TRUE(asker.Answer());
  }
  {
    Asker asker({});  // no principal: anyone may answer
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s"})", asker.ID()), "someone"), kOK);
    EXPECT_TRUE(asker.Answer());
  }
}

TEST(ExecWorldTest, AWithdrawnQuestionIsGone) {
  Asker asker({});
  const std::string id = asker.ID();
  EXPECT_EQ(PendingProvisionCount(), 1u);
  asker.Withdraw();
  // Answer must come before the count: the asker erases its entry before returning, so once this
  // call is back the table is sure to be empty.
  EXPECT_FALSE(asker.Answer());
  EXPECT_EQ(PendingProvisionCount(), 0u);
  EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s"})", id)), kUnknown);
}

TEST(ExecWorldTest, ManyQuestionsAtOnce) {
  // Held by pointer because each thread keeps the address of its Asker, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<Asker>> askers;
  for (int i = 0; i < 8; ++i) askers.push_back(std::make_unique<Asker>(ProvisionScope{}));
  EXPECT_EQ(PendingProvisionCount(), 8u);
  // Answers go out from 7 down to 0 and are collected from 0 up, so a reply delivered by order
  // rather than by id would show the wrong sandbox number.
  for (int i = 7; i >= 0; --i) {
    Asker& a = *askers[static_cast<std::size_t>(i)];
    EXPECT_EQ(Respond(base::Sprintf(R"({"request_id":"%s","sandbox_id":"sb-%d"})", a.ID(), i)), kOK);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(askers[static_cast<std::size_t>(i)]->Answer()->SandboxID, "sb-" + std::to_string(i));
}

TEST(ExecWorldTest, ScopeAccepts) {
  EXPECT_TRUE(ScopeAccepts({}, "", ""));
  EXPECT_TRUE(ScopeAccepts({}, "r", "p"));
  // An empty run id on either side matches, but the last case shows that an empty principal does
  // not satisfy an owner that has one.
  EXPECT_TRUE(ScopeAccepts({.RunID = "r"}, "", "p"));
  EXPECT_FALSE(ScopeAccepts({.RunID = "r"}, "s", ""));
  EXPECT_TRUE(ScopeAccepts({.RunID = "r", .Principal = "p"}, "r", "p"));
  EXPECT_FALSE(ScopeAccepts({.Principal = "p"}, "", "q"));
  EXPECT_FALSE(ScopeAccepts({.Principal = "p"}, "", ""));
}

}  // namespace
}  // namespace molvek::tools
