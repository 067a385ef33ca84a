/*
 * Assembles whole runs from request JSON through AssembleRun and checks what comes out: tools and
 * their order, prompt, messages, approval gates, recovery identity and the chain of checks around
 * a tool call. Most tests share a fixture that supplies fresh options over temporary folders and a
 * recording session store; each test then sets the switches that make a run headless, stateless or
 * a child. Tables of request fragments are joined with common members by string pasting, so the
 * commas at the ends of fragments matter. Where a run holds a Release function, tests with a
 * shared agent host call it before the next row, because the parent's registration lasts until
 * then.
 */
#include "internal/assembly/assemble.h"

#include "internal/agenthost/services.h"
#include "internal/assembly/child_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/assembly/prompt_sections.h"
#include "internal/prompt/golden_test_util.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/knowledge/local_knowledge.h"
#include "internal/tools/registry.h"
#include "internal/tools/starting_servers.h"
#include "internal/base/format.h"

namespace molvek::assembly {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records session.load requests and answers them with a fixed history.
class RecordingStore final : public SessionStore {
 public:
  protocol::Response HandleAppendAll(const base::Context&, const protocol::Request& req) override {
    std::lock_guard lock(mu_);
    appends.push_back(req.Params.str());
    return protocol::OKResponse(req.ID);
  }
  // Answers with the same one-message history whatever session is asked for, so a test can tell a
  // loaded history by the text "earlier".
  protocol::Response HandleLoad(const base::Context&, const protocol::Request& req) override {
    std::lock_guard lock(mu_);
    loads.push_back(req.Params.str());
    protocol::Response r;
    r.Result = RawJSON(R"({"messages":[{"role":"user","content":"earlier"}],"total":1,"offset":0})");
    return r;
  }
  // The handlers write these under the lock; the tests read and clear them without it, after
  // AssembleRun has returned.
  std::vector<std::string> loads, appends;

 private:
  std::mutex mu_;
};

// Answers each call with its own name, which lets a test tell it from a built-in tool listed under
// the same name.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override {
    return tools::TextResult(name_);
  }
  tools::ToolSpec Spec() const override { return {.Name = name_, .InputSchema = RawJSON("{}")}; }

 private:
  std::string name_;
};

class AssembleTest : public ::testing::Test {
 protected:
  // Gives new options on each call but the same store, so what one run recorded is still there for
  // the next unless the test clears it. No request id, agent host or permission gate is set; tests
  // that need them add them.
  AssembleOptions Opts() {
    AssembleOptions o;
    o.DataDir = data_.Path();
    o.DefaultWorkspace = work_.Path();
    o.SessionStore = store_;
    return o;
  }
  base::Result<AssembledRun> Assemble(std::string_view params, AssembleOptions o) {
    return AssembleRun(base::Background(), RawJSON(params), std::move(o));
  }
  // Keeps the order of the run's tools, since several tests compare the order and not just the
  // set.
  static std::vector<std::string> Names(const AssembledRun& run) {
    std::vector<std::string> out;
    for (const auto& t : run.Params.Tools) out.push_back(t->Spec().Name);
    return out;
  }

  testutil::TempDir data_, work_;
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
};

TEST_F(AssembleTest, Failures) {
  struct Case {
    std::string params;
    bool stateless;
    // Only the beginning is compared, so a row may leave out the tail of a longer message.
    std::string err;  // a prefix of the error text
  };
  // The rows also fix which check comes first: an empty object lacks both model and message and is
  // reported for the model. A message that is present but empty does not fall back to `prompt`.
  // Declared names are compared without regard to case or outer blanks, but the error shows the
  // trimmed name in the sender's spelling: " Tool_Search " is reported as "Tool_Search". An
  // unsupported preset, in contrast, is quoted with its blanks.
  const Case cases[] = {
      {"", false, "missing params"},
      {"  \n ", false, "missing params"},
      {"null", false, "missing params"},
      {R"({"model":"m","messages":"hi"})", false,
       "invalid params: field messages: expected an array, got a string"},
      {R"({"model":"m","message":"hi","preset":"web"})", false,
       R"(unsupported preset "web" (expected "none" or "desktop"))"},
      {R"({"model":"m","message":"hi","preset":" web "})", false,
       R"(unsupported preset " web " (expected "none" or "desktop"))"},
      {R"({"message":"hi"})", false, "missing provider.model"},
      {"{}", false, "missing provider.model"},
      {R"({"model":"m"})", false, "missing params.messages or params.message"},
      {R"({"model":"m","message":"","prompt":"ignored"})", false, "missing params.messages or params.message"},
      // A desktop preset that does not decode is refused before anything is run.
      {R"({"model":"m","message":"hi","prompt":{"preset":"desktop"}})", false, "invalid prompt: missing field `facts`"},
      // A declared tool may not take the name of a built-in the approval is not asked about.
      {R"({"model":"m","message":"hi","tools":[{"name":"tool_search","description":"mine"}]})", false,
       R"(tool "tool_search" takes the name of a built-in tool)"},
      {R"({"model":"m","message":"hi","extra_tools":[{"name":" Tool_Search ","description":"mine"}]})", false,
       R"(tool "Tool_Search" takes the name of a built-in tool)"},
      // Nor the name of any built-in a decision exempts by name, in any run shape.
      {R"({"model":"m","message":"hi","extra_tools":[{"name":"web_fetch","binding":{"type":"http","url":"http://x"}}]})",
       false, R"(tool "web_fetch" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","preset":"none","tools":[{"name":"Read"}]})", false,
       R"(tool "Read" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","tools":[{"name":"bot__send"}]})", false,
       R"(tool "bot__send" takes the name of a built-in tool)"},
      {R"({"model":"m","message":"hi","extra_tools":[{"name":"plan__update"}]})", false,
       R"(tool "plan__update" takes the name of a built-in tool)"},
      // Nor a name the permission vocabulary classes tools by, which would judge it as the file,
      // command or network tool of that name.
      {R"({"model":"m","message":"hi","tools":[{"name":"run_shell","binding":{"type":"callback"}}]})", false,
       R"(tool "run_shell" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","extra_tools":[{"name":"Read_File "}]})", false,
       R"(tool "Read_File" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","preset":"none","tools":[{"name":"list"}]})", false,
       R"(tool "list" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","extra_tools":[{"name":"write_file"}]})", false,
       R"(tool "write_file" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","tools":[{"name":"SHELL_EXEC"}]})", false,
       R"(tool "SHELL_EXEC" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"({"model":"m","message":"hi","extra_tools":[{"name":"request","binding":{"type":"http","url":"http://x"}}]})",
       false, R"(tool "request" takes a name the permission rules judge as the program's own file, command or network tool)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    AssembleOptions o = Opts();
    o.Stateless = c.stateless;
    auto got = Assemble(c.params, std::move(o));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.err));
  }
}

// Options of subsystems that a run cannot serve are refused with code -2, not dropped.
TEST_F(AssembleTest, RequestOptionsThatCannotBeServedAreRefused) {
  // Members without the braces, so that each row can add its own after them.
  const std::string interactive = R"("model":"m","message":"hi","session_id":"s","surface":"interactive-chat")";
  struct Case {
    std::string params;
    std::string err;  // "" when the run assembles
  };
  // For mcp, any value other than null counts as given, even an empty list or an empty string. The
  // folder list must be an array of objects with a text path; an unknown key in an entry is
  // ignored. The last row shows that a malformed list is not even looked at outside an interactive
  // turn.
  const Case cases[] = {
      {R"({"model":"m","message":"hi","mcp":{"servers":[]}})", "params.mcp requires hosted_provider"},
      {R"({"model":"m","message":"hi","mcp":[]})", "params.mcp requires hosted_provider"},
      {R"({"model":"m","message":"hi","mcp":null})", ""},
      {R"({"model":"m","message":"hi","mcp":""})", "params.mcp requires hosted_provider"},
      {"{" + interactive + R"(,"local_knowledge_dirs":{"path":"/x"}})", "invalid local_knowledge_dirs"},
      {"{" + interactive + R"(,"local_knowledge_dirs":[{"path":7,"status":"available"}]})",
       "invalid local_knowledge_dirs"},
      {"{" + interactive + R"(,"local_knowledge_dirs":["/x"]})", "invalid local_knowledge_dirs"},
      {"{" + interactive + R"(,"local_knowledge_dirs":[{"path":"/x","status":"available","extra":1}]})", ""},
      {"{" + interactive + R"(,"local_knowledge_dirs":null})", ""},
      // Only an interactive desktop turn reads the folders.
      {R"({"model":"m","message":"hi","session_id":"s","local_knowledge_dirs":"bad"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = Assemble(c.params, Opts());
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    // The message alone is not enough: the code travels in a RunErrorDetail inside the error, so a
    // plain error with the right text fails here.
    const auto* detail = base::As<RunErrorDetail>(got.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Code, -2);
  }
}

// An interactive turn names its reference folders in the prompt and guards its file tools
// with them; other runs get neither.
TEST_F(AssembleTest, InteractiveTurnMountsItsReferenceFolders) {
  testutil::TempDir ref;
  ref.WriteFile("notes.md", "reference text\n");
  // The grant must carry the folder's identity, which is computed from an open descriptor and not
  // from the path. O_DIRECTORY makes the open fail if the path is no folder. The descriptor is
  // needed only for that computation and is closed right after it.
  const int fd = ::open(ref.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string identity = tools::knowledgeDirectoryIdentity(fd).value_or("");
  ::close(fd);
  const std::string grant = base::Sprintf(R"([{"path":%q,"alias":"Ref","status":"available","identity":%q}])",
                                          ref.Path(), identity);
  const std::string interactive = R"("model":"m","message":"hi","session_id":"s","surface":"interactive-chat")";
  // Runs the tool object directly, without the kernel's approval, so the answers below come from
  // the tool and whatever is wrapped around it. A missing tool gives a text that fails the
  // comparison instead of a crash.
  auto call = [](const AssembledRun& run, std::string_view name, std::string input) {
    for (const auto& t : run.Params.Tools) {
      if (t->Spec().Name == name) {
        return tools::AsText(t->Execute(base::Background(), {.Name = std::string(name), .Input = RawJSON(input)}).result);
      }
    }
    return std::string("no tool");
  };

  auto run = Assemble("{" + interactive + R"(,"local_knowledge_dirs":)" + grant + "}", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  // The prompt lists path, alias and status; the identity from the grant is left out of it.
  EXPECT_THAT(run->Params.SystemPrompt,
              HasSubstr(base::Sprintf(R"((JSON data): [{"path":%q,"alias":"Ref","status":"available"}])", ref.Path())));
  EXPECT_THAT(call(*run, "read", base::Sprintf(R"({"file_path":"%s/notes.md"})", ref.Path())), HasSubstr("reference text"));
  EXPECT_EQ(call(*run, "write", base::Sprintf(R"({"file_path":"%s/planted.md","content":"x"})", ref.Path())),
            "This reference folder is read-only");
  // The refusal text alone would not show that nothing was written, so the disk is checked as
  // well.
  EXPECT_FALSE(std::filesystem::exists(ref.Path() + "/planted.md"));

  auto plain = Assemble("{" + interactive + "}", Opts());
  ASSERT_TRUE(plain) << plain.error().Message();
  // An interactive turn without folders still gets a sentence saying so, while the non-interactive
  // run below gets no mention of them, even though it sends a valid grant.
  EXPECT_THAT(plain->Params.SystemPrompt, HasSubstr("No local reference folders are mounted for this conversation."));
  auto other = Assemble(R"({"model":"m","message":"hi","session_id":"s","local_knowledge_dirs":)" + grant + "}", Opts());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_THAT(other->Params.SystemPrompt, Not(HasSubstr("reference folders")));
}

TEST_F(AssembleTest, PresetsAndUserMessage) {
  auto run =
      Assemble(R"({"model":"m","preset":" Desktop ","prompt":"from prompt","system_prompt":"be brief"})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->AppendedUserMsg);
  EXPECT_EQ(*run->AppendedUserMsg, provider::NewUserTextMessage("from prompt"));
  EXPECT_EQ(run->Params.SystemPrompt, "be brief");
  EXPECT_FALSE(run->Params.Tools.empty());

  // A stateless process takes every preset as none: no local tools.
  AssembleOptions o = Opts();
  o.Stateless = true;
  // The preset "web" would be refused in a local run, as the failure table shows. A system_prompt
  // object without usable text gives an empty prompt and no error.
  run = Assemble(R"({"model":"m","preset":"web","message":"hi","system_prompt":{"not":"text"}})", std::move(o));
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->Params.Tools.empty());
  EXPECT_EQ(run->Params.SystemPrompt, "");
}

TEST_F(AssembleTest, SessionLoadAndPersistence) {
  // The session is loaded, the new message follows the history, and keys match in any case.
  auto run = Assemble(R"({"model":"m","Session_ID":" s1 ","sessions_dir":"/x","message":"now"})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  // The store gets the trimmed id under the usual key spelling, although the request wrote
  // "Session_ID" and put blanks around the value.
  EXPECT_THAT(store_->loads, ElementsAre(R"({"session_id":"s1","sessions_dir":"/x"})"));
  // Two messages: the one loaded from the store and then the new one. The order matters because
  // the new message has to be the latest turn.
  ASSERT_EQ(run->Params.Messages.size(), 2u);
  EXPECT_EQ(run->Params.Messages[0], provider::NewUserTextMessage("earlier"));
  EXPECT_EQ(run->Params.Messages[1], provider::NewUserTextMessage("now"));
  EXPECT_TRUE(run->PersistSession);
  EXPECT_EQ(run->ExplicitSessionID, "s1");
  EXPECT_EQ(run->SessionsDir, "/x");

  // Emptied so that the check after the next run speaks only about that run.
  store_->loads.clear();
  run = Assemble(R"({"model":"m","session_id":"s1","message":"now","channel_turn":true,"persist_session":false})",
                 Opts());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(store_->loads.empty());
  // Only the new message remains, against two in the run above, as no history was loaded.
  EXPECT_EQ(run->Params.Messages.size(), 1u);
  EXPECT_FALSE(run->PersistSession);

  // Given messages are used as they are; persist_session null means persisted.
  run = Assemble(R"({"model":"m","session_id":"s1","persist_session":null,
                     "messages":[{"role":"user","content":"given"}]})",
                 Opts());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(store_->loads.empty());
  EXPECT_TRUE(run->PersistSession);
  // This request has no new message beside the given list, so there is nothing to report as
  // appended.
  EXPECT_FALSE(run->AppendedUserMsg);

  AssembleOptions o = Opts();
  o.Stateless = true;
  run = Assemble(R"({"model":"m","session_id":"s1","message":"now"})", std::move(o));
  ASSERT_TRUE(run) << run.error().Message();
  // A stateless run neither saves nor loads the session, even though the request names one and
  // does not turn persistence off.
  EXPECT_FALSE(run->PersistSession);
  EXPECT_TRUE(store_->loads.empty());
}

TEST_F(AssembleTest, LocalToolsSortedWithExtensionsAndFilters) {
  // The extension fills this through a reference, so it has to outlive each run assembled with
  // `o`. Later runs with the same options overwrite it, which is why the checks on it follow the
  // first run directly.
  tools::ExecEnv seen;
  AssembleOptions o = Opts();
  o.RequestID = "req-1";
  // The run's own folder is no further root of it; blanks, relative roots and repeats are dropped.
  o.ExtraWorkspaceRoots = {" /granted ", "/w", "", "rel", "/granted", "/other"};
  o.NativeToolExtensions.push_back(
      [&seen](const base::Context&, const tools::ExecEnv& env, std::string_view name) -> std::vector<tools::ToolPtr> {
        // When a run is assembled, the extension is asked with an empty name and returns a list of
        // tools, not a single named one.
        EXPECT_TRUE(name.empty());
        seen = env;
        return {std::make_shared<NamedTool>("zeta"), std::make_shared<NamedTool>("read")};
      });
  // All three values carry blanks, and the checks below expect them trimmed. `cwd` and `workspace`
  // differ on purpose: the tools run in /w, while findings belong to /ws.
  auto run = Assemble(R"({"model":"m","session_id":" s ","cwd":" /w ","workspace":" /ws ","message":"hi"})", o);
  ASSERT_TRUE(run) << run.error().Message();
  // Local tools are sorted by name together with the extension's, so zeta comes last and read
  // keeps the fourth place that the next check relies on.
  EXPECT_THAT(Names(*run), ElementsAre("edit", "glob", "ls", "read", "tool_search", "write", "zeta"));
  // The extension's read replaced the built-in one.
  EXPECT_EQ(tools::AsText(run->Params.Tools[3]->Execute(base::Background(), {}).result), "read");
  EXPECT_EQ(seen.CWD, "/w");
  EXPECT_EQ(seen.SessionID, "s");
  EXPECT_EQ(seen.RequestID, "req-1");
  // Of the six roots, " /granted " is trimmed and kept and "/other" is kept. "/w" equals the run's
  // folder, the empty one is blank, "rel" is relative and the second "/granted" is a repeat.
  EXPECT_THAT(seen.ExtraWorkspaceRoots, ElementsAre("/granted", "/other"));
  EXPECT_EQ(seen.FindingsWorkspace, "/ws");
  EXPECT_TRUE(seen.HasFindingsCtx);
  EXPECT_EQ(run->RecoveryMeta.Workspace, "/w");
  // A declaration never takes the place of an extension's tool: it is refused by name.
  auto declared = Assemble(R"({"model":"m","message":"hi","extra_tools":[{"name":"zeta"}]})", o);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Message(), R"(tool "zeta" is given twice)");

  run = Assemble(R"({"model":"m","message":"hi","only_tools":["read"]})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_THAT(Names(*run), ElementsAre("read", "tool_search"));
  // A tool taken away by a list is no longer among the run's tools, so a call to it arrives as an
  // unknown call. The run still answers that it is disabled, so the model is not told that the
  // name does not exist.
  kernel::UnknownToolAnswer a =
      kernel::AnswerUnknownCall(run->Params, base::Background(), {.Name = "write"}, {.ID = "c1", .Name = "write"});
  EXPECT_TRUE(a.Handled);
  EXPECT_EQ(tools::AsText(a.Result), R"(Tool "write" is disabled for this run)");
  EXPECT_EQ(a.Result.Outcome.Kind, "tool_failure");

  // The only list keeps the built-in tool search; a tool that only answers to its name (an
  // extension's, which replaces the built-in) is kept when the lists keep it, like any other.
  struct ListCase {
    // Pasted after a trailing comma in the request below, so it must not be empty and must not end
    // in a comma.
    std::string lists;
    bool named;  // an extension brings a tool named tool_search
    std::vector<std::string> kept;
  };
  // In the first row disable_tools removes the tool search, although an only list alone would keep
  // the built-in one. In the second row the extension's tool of that name has taken the built-in's
  // place, so the only list drops it like any other tool it does not name.
  const ListCase list_cases[] = {
      {R"("only_tools":["read"],"disable_tools":["tool_search"])", false, {"read"}},
      {R"("only_tools":["read"])", true, {"read"}},
      {R"("only_tools":["read","tool_search"])", true, {"read", "tool_search"}},
      {R"("disable_tools":["write"])", true, {"edit", "glob", "ls", "read", "tool_search"}},
  };
  for (const ListCase& c : list_cases) {
    SCOPED_TRACE(c.lists);
    AssembleOptions lo = Opts();
    if (c.named) {
      lo.NativeToolExtensions.push_back(
          [](const base::Context&, const tools::ExecEnv&, std::string_view) -> std::vector<tools::ToolPtr> {
            return {std::make_shared<NamedTool>("tool_search")};
          });
    }
    run = Assemble(R"({"model":"m","message":"hi",)" + c.lists + "}", std::move(lo));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(Names(*run), c.kept);
  }

  run = Assemble(R"({"model":"m","message":"hi","preset":"none"})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  // The preset "none" removes the local tools, and as the request declares none of its own the
  // list is empty.
  EXPECT_TRUE(run->Params.Tools.empty());
}

TEST_F(AssembleTest, HeadlessRunEntryReadsRawToolLists) {
  AssembleOptions o = Opts();
  o.Headless = true;
  // The typed lists do not apply to a headless run entry; the raw ones do.
  auto run = Assemble(R"({"model":"m","message":"hi","only_tools":["write","read"],"disable_tools":["write"]})", o);
  ASSERT_TRUE(run) << run.error().Message();
  // The disable list wins over the only list for write. The built-in tool search is gone too,
  // unlike in a local run, where the only list keeps it.
  EXPECT_THAT(Names(*run), ElementsAre("read"));
  EXPECT_TRUE(run->Params.Headless);

  // The start entry builds no local tools.
  o.StartEntry = true;
  run = Assemble(R"({"model":"m","message":"hi"})", o);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->Params.Tools.empty());
}

// Only a run that names sub_agent, is no child and has a session and request id is a parent:
// it gets the tool and the follow-up source, and its record goes when the run is released.
TEST_F(AssembleTest, SubAgentParentsAndChildren) {
  // One host serves all rows, so a parent left registered by one row would show up in the counts
  // of the next.
  auto host = agenthost::NewServices(nullptr);
  struct row {
    std::string params;
    std::string request_id;
    bool child_run;
    bool parent;
  };
  // The first row meets each condition. The following rows break one at a time: no sub_agent in
  // native_tools, no session id, no request id, a child by option, and a child by the request's
  // own parent_run.
  const row rows[] = {
      {R"({"session_id":"s","native_tools":["sub_agent"]})", "r1", false, true},
      {R"({"session_id":"s"})", "r1", false, false},
      {R"({"native_tools":["sub_agent"]})", "r1", false, false},
      {R"({"session_id":"s","native_tools":["sub_agent"]})", "", false, false},
      {R"({"session_id":"s","native_tools":["sub_agent"]})", "r1", true, false},
      {R"({"session_id":"kid","native_tools":["sub_agent"],"parent_run":{"kind":"sub-agent","session_id":"s"}})", "r1",
       false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.params);
    std::string params = r.params;
    // Puts the common members right after the opening brace. The pasted text ends in a comma, so a
    // row's object must have at least one member of its own.
    params.insert(1, R"("model":"m","message":"hi",)");
    AssembleOptions o = Opts();
    o.AgentHost = host;
    o.RequestID = r.request_id;
    o.ChildRun = r.child_run;
    auto run = Assemble(params, std::move(o));
    ASSERT_TRUE(run) << run.error().Message();
    const auto names = Names(*run);
    // The follow-up source and the registry entry must come and go together with the tool, so all
    // three are compared with the same flag.
    EXPECT_EQ(std::count(names.begin(), names.end(), "sub_agent"), r.parent ? 1 : 0);
    EXPECT_EQ(run->Params.FollowUp != nullptr, r.parent);
    EXPECT_EQ(host->SubAgentRegistry->ParentCount(), r.parent ? 1u : 0u);
    if (r.parent) {
      // The session counts as the owner's only while the parent run is held; after Release the
      // same question is answered with "bot", as it is for sessions that never had a parent run.
      EXPECT_EQ(parentChainOrigin("s"), "owner");
    }
    // Release may be empty, so it is tested before the call. The checks after it hold for each
    // row, whether or not the run was a parent.
    if (run->Release) run->Release();
    EXPECT_EQ(parentChainOrigin("s"), "bot");
    EXPECT_EQ(host->SubAgentRegistry->ParentCount(), 0u);
    // Bindings are counted apart from parents, so a release that clears only the registry would
    // still fail here.
    EXPECT_EQ(host->BindingCount(), 0u);
  }
}

TEST_F(AssembleTest, RecoveryIdentity) {
  struct Case {
    // May be an empty object here, unlike in the sub-agent table, because the loop repairs the
    // comma that this leaves behind.
    std::string params;
    std::string recovery_run_id, request_id;
    bool child_run;
    std::string run_id, kind, parent_run_id, parent_session_id, child_id;
  };
  // The run id is the request's recovery_run_id if given, else the option's RecoveryRunID, else
  // the request id. A sub-agent's child_id also goes before the options, so c9 wins over r1. An
  // explicit parent_run_id goes before the one in parent_run, so "own" wins over "p1". A
  // parent_run of another kind, such as cron, adds nothing: its row keeps r1, "chat" and empty
  // parent fields.
  const Case cases[] = {
      {R"({"recovery_run_id":" r0 "})", "r1", "q1", false, "r0", "chat", "", "", ""},
      {R"({})", "r1", "q1", false, "r1", "chat", "", "", ""},
      {R"({})", "", "q1", false, "q1", "chat", "", "", ""},
      {R"({"recovery_kind":" bot "})", "", "", true, "", "bot", "", "", ""},
      {R"({})", "", "", true, "", "sub_agent", "", "", ""},
      {R"({"parent_run":{"kind":"sub-agent","child_id":"c9","parent_request_id":"p1","session_id":"ps"}})", "r1", "",
       false, "c9", "sub_agent", "p1", "ps", "c9"},
      {R"({"parent_run_id":"own","parent_run":{"kind":"sub-agent","parent_request_id":"p1"}})", "r1", "", false, "r1",
       "sub_agent", "own", "", ""},
      {R"({"parent_run":{"kind":"cron","child_id":"c9","parent_request_id":"p1"}})", "r1", "", false, "r1", "chat", "",
       "", ""},
  };
  RememberParentAssembly(DecodeRunParamMap(R"({"session_id":"ps"})"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string params = c.params;
    params.insert(1, R"("model":"m","message":"hi",)");
    // For "{}" the insertion gives an object ending in ",}", which is not valid JSON; the two
    // characters are replaced by the closing brace alone.
    if (params.ends_with(",}")) params.replace(params.size() - 2, 2, "}");
    AssembleOptions o = Opts();
    o.RecoveryRunID = c.recovery_run_id;
    o.RequestID = c.request_id;
    o.ChildRun = c.child_run;
    // The blanks are trimmed before the epoch reaches the metadata, as the comparison below
    // expects.
    o.DefaultProcessEpoch = " epoch-1 ";
    auto run = Assemble(params, std::move(o));
    ASSERT_TRUE(run) << run.error().Message();
    const ActiveRunMeta& m = run->RecoveryMeta;
    EXPECT_EQ(m.RunID, c.run_id);
    EXPECT_EQ(m.Kind, c.kind);
    EXPECT_EQ(m.ParentRunID, c.parent_run_id);
    EXPECT_EQ(m.ParentSessionID, c.parent_session_id);
    EXPECT_EQ(m.ChildID, c.child_id);
    EXPECT_EQ(m.ProcessEpoch, "epoch-1");
    EXPECT_EQ(m.Model, "m");
  }
}

// Where each source's tools come from, by run shape.
TEST_F(AssembleTest, ToolSourcesByShape) {
  // The entry with a blank name is dropped without an error. update_plan is declared in
  // extra_tools so that the table can show which run shapes leave it out.
  const std::string declared =
      R"("tools":[{"name":"host_tool"},{"name":"  "}],"extra_tools":[{"name":"extra"},{"name":"update_plan"}])";
  struct Case {
    std::string shape, params;
    bool headless, start_entry;
    std::vector<std::string> want;
  };
  // In the local shapes the sorted built-in tools come first, then the declared ones in the order
  // of the request, `tools` before `extra_tools`. A headless run entry takes only `extra_tools`
  // from the request, while the start entry takes both lists but has no built-in tools.
  const Case cases[] = {
      {"desktop interactive", R"("session_id":"s","surface":"interactive-chat",)", false, false,
       {"edit", "glob", "ls", "read", "tool_search", "write", "host_tool", "extra", "update_plan"}},
      {"desktop other", "", false, false,
       {"edit", "glob", "ls", "read", "tool_search", "write", "host_tool", "extra", "update_plan"}},
      // Core tools first; update_plan is a host tool that headless runs leave out.
      {"headless run entry", "", true, false, {"edit", "glob", "ls", "read", "tool_search", "write", "extra"}},
      {"headless start entry", "", true, true, {"host_tool", "extra"}},
      {"preset none", R"("preset":"none",)", false, false, {"host_tool", "extra", "update_plan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    AssembleOptions o = Opts();
    o.Headless = c.headless;
    o.StartEntry = c.start_entry;
    // A row's own members come first and end in a comma, so an empty fragment still gives valid
    // JSON.
    auto run = Assemble("{" + c.params + R"("model":"m","message":"hi",)" + declared + "}", std::move(o));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(Names(*run), c.want);
  }

  // A run entry takes its own order; unlisted tools keep theirs after the listed ones.
  AssembleOptions o = Opts();
  o.Headless = true;
  auto run = Assemble(R"({"model":"m","message":"hi","only_tools":["read","write","ls"],"tool_order":["write",7,"ls"]})",
                      std::move(o));
  ASSERT_TRUE(run) << run.error().Message();
  // tool_order names write and ls; the 7 is no name and is skipped. read is kept by the only list
  // but not ordered, so it follows the listed ones.
  EXPECT_THAT(Names(*run), ElementsAre("write", "ls", "read"));

  // A binding of no known protocol fails the run.
  auto bad = Assemble(R"({"model":"m","message":"hi","extra_tools":[{"name":"x","binding":{"type":"grpc"}}]})", Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(tool "x" uses unsupported connector protocol "grpc" (allowed: http, mcp, callback))");
}

// A built-in file tool is never replaced: a `tools` entry that only describes it is left out,
// and a declaration that would replace it is refused.
TEST_F(AssembleTest, LaterToolsReplaceInPlace) {
  // A dynamic_cast on a pointer gives null for any other type, so this tells a tool answered by
  // the host from the built-in one of the same name.
  auto isCallback = [](const tools::ToolPtr& t) { return dynamic_cast<tools::CallbackTool*>(t.get()) != nullptr; };
  const std::vector<std::string> local = {"edit", "glob", "ls", "read", "tool_search", "write"};
  struct Case {
    std::string declared;
    std::string err;  // empty: the built-in stays
  };
  // Whether an entry only describes a tool depends on its list and its binding: a bare "read" in
  // `tools` is dropped, but with a callback binding, or in `extra_tools`, the same name is
  // refused. Repeats are refused across the two lists as well as within one.
  const Case cases[] = {
      {R"("tools":[{"name":"read"}])", ""},
      {R"("tools":[{"name":"read","binding":{"type":"callback"}}])", R"(tool "read" takes a name the permission rules judge as the program's own file, command or network tool)"},
      // Only the built-in file tools may be described so; any other built-in's name is refused.
      {R"("tools":[{"name":"run_shell"}])", R"(tool "run_shell" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"("extra_tools":[{"name":"read"}])", R"(tool "read" takes a name the permission rules judge as the program's own file, command or network tool)"},
      {R"("tools":[{"name":"read","binding":{"type":"callback"}}],"extra_tools":[{"name":"read"}])",
       R"(tool "read" takes a name the permission rules judge as the program's own file, command or network tool)"},
      // Two declarations of one name: the second is refused, never silently in the first's place.
      {R"("extra_tools":[{"name":"mine"},{"name":"mine","description":"other"}])", R"(tool "mine" is given twice)"},
      {R"("tools":[{"name":"mine","binding":{"type":"callback"}}],"extra_tools":[{"name":"mine"}])",
       R"(tool "mine" is given twice)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    auto run = Assemble(R"({"model":"m","message":"hi",)" + c.declared + "}", Opts());
    if (!c.err.empty()) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(Names(*run), local);
    // The names would be the same if a declared tool had taken the place of the built-in, so the
    // type at the index of read is checked too.
    EXPECT_FALSE(isCallback(run->Params.Tools[3]));
  }
}

TEST_F(AssembleTest, ApprovalPolicyBecomesTheRunsGate) {
  auto run = Assemble(R"({"model":"m","message":"hi"})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  // Without any policy in the request no gate is added, so the number of gates in the next run
  // comes from deny_tools alone.
  EXPECT_TRUE(run->Params.Gates.empty());
  run = Assemble(R"({"model":"m","message":"hi","deny_tools":["write"]})", Opts());
  ASSERT_TRUE(run) << run.error().Message();
  // Must be an assertion that stops the test, since the decision below would otherwise be asked of
  // a run without a gate.
  ASSERT_EQ(run->Params.Gates.size(), 1u);
  auto d = kernel::DecideApproval(run->Params, base::Background(), {.Name = "write"}, {.Name = "write"});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Allowed);
  EXPECT_EQ(d->Reason, R"(tool "write" is blocked by policy)");
  EXPECT_EQ(d->Source, "policy_deny");
}

// The checks a call meets, in their order, for each kind of run: what the README shows.
TEST_F(AssembleTest, TheOrderOfAToolCallsChecksByRunKind) {
  using P = linkPlace;
  auto host = agenthost::NewServices(nullptr);
  testutil::TempDir ref;
  const int fd = ::open(ref.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string identity = tools::knowledgeDirectoryIdentity(fd).value_or("");
  ::close(fd);
  // The base options of all rows. The permission gate allows each call, but it still takes its
  // place in the chain, which is what the table looks at.
  AssembleOptions gated = Opts();
  gated.AgentHost = host;
  gated.RequestID = "r1";
  gated.PermissionGate = tools::AllowAllGate();
  // The three links that start the chain in all rows but the headless one, where other links stand
  // between them.
  const std::vector<callLinkView> kernel_first = {{P::kBeforeApproval, "run state"},
                                                  {P::kBeforeApproval, "malformed arguments"},
                                                  {P::kBeforeApproval, "input keys"}};
  // Copies the shared links and appends a row's own, so the table lists only what differs from run
  // to run.
  auto with = [&](std::vector<callLinkView> rest) {
    std::vector<callLinkView> out = kernel_first;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // Turns links into short texts such as "0 run state" with the number of the place in front, so
  // that a failed comparison shows readable lists. The suffix marks links that also act after the
  // tool has run.
  auto shown = [](const std::vector<callLinkView>& links) {
    std::vector<std::string> out;
    for (const callLinkView& v : links) {
      out.push_back(base::Sprintf("%d %s%s", static_cast<int>(v.place), v.name, v.after ? " +after" : ""));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string params;
    AssembleOptions opts;
    std::string tool;
    std::vector<callLinkView> want;
    // Has a default so that rows which only compare the order can leave it out; an empty text
    // skips the call below.
    std::string answer = {};  // what the unknown-call links answer the call with
  };
  AssembleOptions child = gated;
  child.ChildRun = true;
  // The variants are copies of `gated`, so each differs from it in one setting only.
  AssembleOptions headless = gated;
  headless.Headless = true;
  // An extension whose server is still starting: its tools are missing from the run.
  AssembleOptions starting = gated;
  starting.NativeToolExtensions.push_back(
      [](const base::Context& ctx, const tools::ExecEnv&, std::string_view) -> std::vector<tools::ToolPtr> {
        // The report travels in the context and may be absent, hence the null check. The tool
        // prefix is what later links a call of mcp__stuck__blocks to this server.
        if (tools::StartingServers* report = tools::StartingServersFrom(ctx)) {
          report->Add({.Name = "stuck", .ToolPrefix = "mcp__stuck__"});
        }
        return {};
      });
  // Around the tool, the reference folders stand before the host gate and the permission gate. A
  // row's tool matters as much as its options: the host gate appears only for the names it lists,
  // and a name the run does not have gets links of the unknown-call place instead. In the headless
  // row the order of the first six is part of the check, with the batch stop before the malformed
  // arguments and the hard budget before the input keys.
  const Case cases[] = {
      {"local write",
       base::Sprintf(R"({"model":"m","message":"hi","session_id":"s","surface":"interactive-chat",)"
                     R"("deny_tools":["run_shell"],"host_tool_gate":{"before":["write"],"after":["write"]},)"
                     R"("local_knowledge_dirs":[{"path":%q,"alias":"Ref","status":"available","identity":%q}]})",
                     ref.Path(), identity),
       gated, "write",
       with({{P::kApproval, "request policy"},
             {P::kAroundTool, "reference folders"},
             {P::kAroundTool, "host gate", true},
             {P::kAroundTool, "permission gate"}})},
      {"local call of an unknown name", R"({"model":"m","message":"hi","host_tool_gate":{"unknown":true}})", gated,
       "ghost", with({{P::kUnknownCall, "host gate"}})},
      // The request's lists take tools away; the host's decision on unknown names comes first.
      {"local call of a disabled tool",
       R"({"model":"m","message":"hi","disable_tools":["write"],"host_tool_gate":{"unknown":true}})", gated, "write",
       with({{P::kUnknownCall, "host gate"}, {P::kUnknownCall, "disabled tools"}})},
      {"local call of a tool not in the only list", R"({"model":"m","message":"hi","only_tools":["read"]})", gated,
       "edit", with({{P::kUnknownCall, "disabled tools"}}), R"(Tool "edit" is disabled for this run)"},
      // The disabled tools' link lets the call on to the starting servers' link, which answers it.
      {"local call of a starting server's tool", R"({"model":"m","message":"hi","disable_tools":["write"]})", starting,
       "mcp__stuck__blocks", with({{P::kUnknownCall, "disabled tools"}, {P::kUnknownCall, "starting servers"}}),
       R"(MCP server "stuck" is still starting: its tool mcp__stuck__blocks is not available in this run yet)"},
      {"headless entry", R"({"model":"m","message":"hi","session_id":"s","tool_timeout_ms":500})", headless, "read",
       {{P::kBeforeApproval, "run state"},
        {P::kBeforeApproval, "headless malformed call"},
        {P::kBeforeApproval, "batch stop"},
        {P::kBeforeApproval, "malformed arguments"},
        {P::kBeforeApproval, "hard budget"},
        {P::kBeforeApproval, "input keys"},
        {P::kAroundTool, "time-out"},
        {P::kAroundTool, "permission gate"}}},
      // The host gate stands before the tools the request declares, not the gateway's.
      {"hosted",
       R"({"hosted_provider":{"model":"m"},"message":"hi","host_tool_gate":{"before":["web_fetch"],"after":["web_fetch"]},)"
       R"("hosted_tools":{"gateway_origin":"https://gw.example","authorization":"Bearer t","request_id":"r"}})",
       gated, "web_fetch", kernel_first},
      {"sub-agent child", R"({"model":"m","message":"hi","parent_run":{"kind":"sub-agent","session_id":"s"}})", child,
       "write", with({{P::kAroundTool, "permission gate"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Assemble(c.params, c.opts);
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_NE(run->CallChain, nullptr);
    // The order is asked for one tool of one run, so the run's parameters are passed along with
    // the name.
    EXPECT_EQ(shown(run->CallChain->Order(run->Params, c.tool)), shown(c.want));
    if (!c.answer.empty()) {
      // Asks the unknown-call links for real, which shows that the listed order also decides who
      // answers.
      kernel::UnknownToolAnswer a =
          kernel::AnswerUnknownCall(run->Params, base::Background(), {.Name = c.tool}, {.ID = "c1", .Name = c.tool});
      EXPECT_TRUE(a.Handled);
      EXPECT_EQ(tools::AsText(a.Result), c.answer);
      EXPECT_TRUE(tools::IsError(a.Result));
    }
    // Ends the run before the next row, as the rows share one agent host and request id.
    if (run->Release) run->Release();
  }
}

// The three tools whose presence brings the canvas, findings and board guides into the prompt. No
// comma at the end: it is pasted as the last member of a request.
constexpr std::string_view kGuideTools =
    R"("extra_tools":[{"name":"canvas"},{"name":"findings_note"},{"name":"board_upsert_card"}])";

TEST_F(AssembleTest, GoldenPromptOfADesktopRun) {
  auto run = Assemble(std::string(R"({"model":"m","session_id":"s","message":"hi","system_prompt":{"prefix":"P"},
      "prompt":{"preset":"desktop","facts":{"language":"en","workspace":"/w","capability_profile":[false,false,false],
                "artifacts_enabled":false,"generative_ui_enabled":false,"base_prompt":"BASE"}},)") +
                          std::string(kGuideTools) + "}",
                      Opts());
  ASSERT_TRUE(run) << run.error().Message();
  const std::string& got = run->Params.SystemPrompt;
  // The system prompt's prefix has to stand first, followed by a blank line. It is checked apart
  // from the golden text, so a changed golden file cannot hide a lost prefix.
  EXPECT_TRUE(got.starts_with("P\n\n"));
  EXPECT_EQ(got, prompt::testing::golden("desktop_run_prompt.txt", got));
}

TEST_F(AssembleTest, GoldenPromptOfAWebRun) {
  // A read-only web run keeps the canvas guide and loses the findings and board guides.
  auto run = Assemble(std::string(R"({"model":"m","preset":"none","message":"hi","read_only":true,
      "prompt":{"preset":"web","facts":{"tools":[{"name":"web_search"}]}},)") +
                          std::string(kGuideTools) + "}",
                      Opts());
  ASSERT_TRUE(run) << run.error().Message();
  const std::string& got = run->Params.SystemPrompt;
  // These three checks name the guides directly, so a failure says which guide is wrong where the
  // golden comparison would only show that the text differs.
  EXPECT_NE(got.find("<interactive_canvas>"), std::string::npos);
  EXPECT_EQ(got.find("<findings>"), std::string::npos);
  EXPECT_EQ(got.find("<board>"), std::string::npos);
  EXPECT_EQ(got, prompt::testing::golden("web_run_prompt.txt", got));
}

TEST_F(AssembleTest, ToolGuidesFollowShapeMarkersAndPolicy) {
  // The guides come in a fixed order, canvas, findings, board, with a blank line between them.
  const std::string all = std::string(canvasGuide()) + "\n\n" + std::string(findingsGuide()) + "\n\n" +
                          std::string(boardGuide());
  struct Case {
    std::string name, params;
    bool headless, child;
    std::string want;
  };
  // A guide is left out when the base prompt already holds its marker, when its tool is denied, or
  // when the policy is read-only, which leaves only the canvas guide. A child run loses the board
  // guide, and a headless start entry gets none. With a blank base the text starts directly with
  // the first guide, without leading blank lines.
  const Case cases[] = {
      {"blank base", R"("system_prompt":"  \n ",)", false, false, all},
      {"base with a board", R"("system_prompt":"has <board> already",)", false, false,
       "has <board> already\n\n" + std::string(canvasGuide()) + "\n\n" + std::string(findingsGuide())},
      {"read-only policy", R"("approval_policy":{"read_only":true},)", false, false, std::string(canvasGuide())},
      {"canvas denied", R"("deny_tools":["canvas"],)", false, false,
       std::string(findingsGuide()) + "\n\n" + std::string(boardGuide())},
      {"child run", "", false, true, std::string(canvasGuide()) + "\n\n" + std::string(findingsGuide())},
      {"headless", "", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssembleOptions o = Opts();
    o.Headless = c.headless;
    // Headless rows also use the start entry; in the table both come from the one `headless` flag.
    o.StartEntry = c.headless;
    o.ChildRun = c.child;
    auto run = Assemble("{" + c.params + R"("model":"m","message":"hi",)" + std::string(kGuideTools) + "}", o);
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->Params.SystemPrompt, c.want);
  }
  // The tools the guides name, not just any tool, bring them.
  auto run = Assemble(R"({"model":"m","message":"hi","system_prompt":"S"})", Opts());
  ASSERT_TRUE(run);
  // This run has local tools but none of the three guide tools, so the prompt stays exactly as it
  // was sent.
  EXPECT_EQ(run->Params.SystemPrompt, "S");
}

// Sections are joined by one blank line, and a section of only blanks adds nothing, not even the
// separator. The untrimmed form keeps the section's own blanks: " kept \n" follows the separator
// unchanged.
TEST(PromptSectionTest, JoinRule) {
  std::string p;
  appendPromptSection(p, "  first  ");
  EXPECT_EQ(p, "first");
  appendPromptSection(p, " \n ");
  EXPECT_EQ(p, "first");
  appendPromptSection(p, "second\n");
  EXPECT_EQ(p, "first\n\nsecond");
  appendPromptSectionUntrimmed(p, " kept \n");
  EXPECT_EQ(p, "first\n\nsecond\n\n kept \n");
  // A prompt of only blanks counts as empty: it is replaced, so neither its blanks nor a separator
  // stay in front of the section.
  std::string blank = "  ";
  appendPromptSectionUntrimmed(blank, " x");
  EXPECT_EQ(blank, " x");
}

// The function returns the error text, and an empty text means that the parameters are accepted.
// Blank input and null are reported as missing parameters; any other input without a usable
// session id gets the second message, even an array.
TEST(HeadlessParamsTest, SessionIDRequired) {
  EXPECT_EQ(HeadlessAgentRunParamsError(RawJSON(" ")), "missing params");
  EXPECT_EQ(HeadlessAgentRunParamsError(RawJSON("null")), "missing params");
  // The last of these inputs gives the id twice in different case, and the later blank one wins,
  // so the request is refused although the first one is "s". A number is not taken as an id
  // either.
  for (std::string_view p : {R"({})", R"({"session_id":null})", R"({"session_id":"  "})", R"({"session_id":3})",
                             R"([1])", R"({"session_id":"s","SESSION_ID":""})"}) {
    EXPECT_EQ(HeadlessAgentRunParamsError(RawJSON(p)), "agent.run requires params.session_id") << p;
  }
  // The session id as the run reads it: in any letter case.
  for (std::string_view p : {R"({"session_id":" s "})", R"({"Session_Id":"s"})"}) {
    EXPECT_EQ(HeadlessAgentRunParamsError(RawJSON(p)), "") << p;
  }
}

}  // namespace
}  // namespace molvek::assembly

namespace molvek::assembly {
namespace {

TEST_F(AssembleTest, SkillsAndPluginsByRunShape) {
  // A skill that exists on disk under a folder named in the request; its text "Ship." must not
  // appear in the stateless run's prompt.
  work_.WriteFile("skills/deploy/SKILL.md", "---\nname: deploy\n---\nShip.");
  // The folders are inserted with %s because QuoteJSON already adds the quotes; %q would quote
  // them a second time.
  const std::string params = base::Sprintf(
      R"({"model":"m","message":"hi","system_prompt":"BASE","skill_dirs":[%s],"plugin_dirs":[%s],
          "use_installed_plugins":true,"skills":[{"name":"inline","content":"Inline body."}],
          "plugins":[{"name":"p","prompt":"Plugin.","tools":[{"name":"p_tool"}]},{"name":"off","enabled":false,"prompt":"x"}],
          "hooks":[{"block":true}]})",
      base::QuoteJSON(work_.Join("skills")), base::QuoteJSON(work_.Join("missing-plugin")));
  // A local run loads the folders, and a missing plugin folder fails it.
  auto local = Assemble(params, Opts());
  ASSERT_FALSE(local);
  // Only the beginning is compared, since the rest of the text is the reason the read failed.
  EXPECT_THAT(local.error().Message(), ::testing::StartsWith("read " + work_.Join("missing-plugin/plugin.json") + ": "));

  // A stateless run ignores every folder and the installed plugins, and keeps what came inline.
  AssembleOptions o = Opts();
  o.Stateless = true;
  auto run = Assemble(params, std::move(o));
  ASSERT_TRUE(run) << run.error().Message();
  // The comparison is exact, so it also shows what is missing: the prompt "x" of the disabled
  // plugin and the skill from the folder. The plugin's prompt comes before the inline skill.
  EXPECT_EQ(run->Params.SystemPrompt, "BASE\n\nPlugin.\n\n### Skill: inline\nInline body.");
  EXPECT_THAT(Names(*run), ::testing::Contains("p_tool"));
  ASSERT_EQ(run->Params.Hooks.size(), 1u);
  const kernel::HookSpec& h = run->Params.Hooks[0];
  // The key is made of the source, the phase and a count that starts at 1. The request's hook
  // names no phase and ends up in PreToolUse.
  EXPECT_EQ(h.Key, "request-hooks:PreToolUse:1");
  EXPECT_EQ(h.SourcePath, "plugin://request-hooks");
  // Calls the handler directly, without a kernel run. A hook that only says "block" gives a
  // standard reason made from its source and key.
  auto out = h.Handler(base::Background(), {.Phase = "PreToolUse"});
  EXPECT_TRUE(out.Output.Blocked);
  EXPECT_EQ(out.Output.Reason, "blocked by plugin request-hooks hook request-hooks:PreToolUse:1");

  // An invalid bundle fails the run with its text.
  auto bad = Assemble(R"({"model":"m","message":"hi","plugins":[{"name":"p","mcp_servers":{"s":{"transport":"sse"}}}]})",
                      Opts());
  // The plugin's server is refused while the run is assembled, so no connection is needed for the
  // error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(plugin "p" mcp_server "s": MCP SSE transport is not supported; use stdio or Streamable HTTP)");
}

// A sub_agent child keeps its parent's permission gate and host services; a bot's child keeps
// the stores and extensions of its own session instead. Neither takes the request's own id,
// events or headless switches.
TEST(ChildRunOptionsTest, WhatEachKindOfChildTakesOver) {
  AssembleOptions parent;
  parent.DataDir = "/data";
  parent.Headless = true;
  parent.RequestID = "r1";
  // Set to a real function so that the check on the child proves it was cleared; left empty, the
  // check would pass in any case.
  parent.Emit = [](std::string_view, const kernel::EventValue&) { return base::OkStatus(); };
  parent.PermissionGate = tools::AllowAllGate();
  parent.AgentHost = agenthost::NewServices(nullptr);
  parent.SessionStore = std::make_shared<RecordingStore>();
  // The empty function is enough because the extensions are only counted here and not called.
  parent.NativeToolExtensions.push_back(nullptr);
  struct Case {
    childRunKind kind;
    bool gate, host, sessions, extensions;
  } cases[] = {{childRunKind::kSubAgent, true, true, false, false}, {childRunKind::kBotDispatch, false, false, true, true}};
  // Some fields are the same for both kinds: the data folder is taken over, while the request id,
  // the emitter and the headless switch are reset. The other four depend on the kind, and in this
  // table the two kinds are exact opposites.
  for (const Case& c : cases) {
    AssembleOptions child = childRunOptions(parent, c.kind);
    EXPECT_TRUE(child.ChildRun);
    EXPECT_EQ(child.DataDir, "/data");
    EXPECT_FALSE(child.Headless);
    EXPECT_EQ(child.RequestID, "");
    EXPECT_FALSE(child.Emit);
    EXPECT_EQ(static_cast<bool>(child.PermissionGate), c.gate);
    EXPECT_EQ(child.AgentHost != nullptr, c.host);
    EXPECT_EQ(child.SessionStore != nullptr, c.sessions);
    EXPECT_EQ(child.NativeToolExtensions.size(), c.extensions ? 1u : 0u);
  }
}

}  // namespace
}  // namespace molvek::assembly
