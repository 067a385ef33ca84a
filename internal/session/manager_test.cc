/*
 * Runs a session Manager through its JSON handlers and compares the whole reply text, or the error
 * code and message, with what is expected. Each test gets a fresh temporary data folder and a fake
 * host from the fixture, builds its managers with Make and sends parameters through Call or
 * straight to a handler. Results are also checked from outside, in the log files on disk and in
 * the calls the fake host recorded. Rows of a table mostly share one manager and run in order, so
 * a row can depend on the state left by those above it. Delete workers run beside the test, hence
 * the tracker is closed before their effects are counted.
 */
#include "internal/session/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/base/file.h"
#include "internal/session/fake_host_test_util.h"
#include "internal/session/images.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;

// Managers made in the same test share dir_ and host_: a second one finds the logs of the first,
// and the host's recorded calls add up over both.
class SessionManagerTest : public ::testing::Test {
 protected:
  // A value inherited from the shell that runs the tests could otherwise take the place of the
  // images folder under dir_ that several tests expect.
  void SetUp() override { unsetenv("MOLVEK_IMAGES_DIR"); }
  std::shared_ptr<Manager> Make(bool with_host = true) {
    // The blanks around the path are deliberate: the expected paths are built from dir_ without
    // them, so the tests hold only if the manager trims DataDir.
    return NewManager({.DataDir = " " + dir_.Path() + " ",
                       .HostCaller = with_host ? host_ : nullptr,
                       .TokenizeSearchQuery = [](std::string_view q) -> std::optional<std::vector<std::string>> {
                         // An empty query and one of spaces both count as having no tokens, which
                         // the handler answers with {"tokens":null}. Any other query comes back
                         // whole as a single token, so "a<b" gives one token.
                         if (q.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
                         return std::vector<std::string>{std::string(q)};
                       }});
  }
  // "code message" of an error, or the result text.
  static std::string Answer(const MethodResult& r) {
    // Code and message are joined by one space, for example "-2 missing params", so a single
    // string comparison covers both and an error cannot be mistaken for a result.
    if (!r) return std::to_string(MethodErrorCode(r.error())) + " " + r.error().Message();
    return r->str();
  }
  // Taking the handler as a member pointer lets one table mix different methods. The parameters
  // are wrapped as they stand, without being parsed here, so a test can also pass an empty string
  // or text that is not JSON.
  std::string Call(Manager& m, MethodResult (Manager::*h)(const base::Context&, const RawJSON&),
                   std::string_view params, const base::Context& ctx = Background()) {
    return Answer((m.*h)(ctx, RawJSON(params)));
  }
  // A sessions folder under dir_ holding the log of session_id, written by hand; its path.
  std::string WriteLog(std::string_view folder, std::string_view session_id, std::string_view text) {
    const std::string dir = dir_.Join(std::string(folder));
    // These checks are EXPECT and not ASSERT because GoogleTest's fatal assertions return without
    // a value and do not compile in a function that returns a string.
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    EXPECT_TRUE(base::WriteFile(dir + "/" + std::string(session_id) + ".jsonl", text));
    return dir;
  }
  // Counts the reconciliations the host has seen, taking one listing of the tombstone folder for
  // each. The parameters are matched as exact text, and the count runs over the whole life of the
  // fake host, not over one manager.
  int TombstoneListings() {
    int n = 0;
    for (const auto& c : host_->calls()) n += c.method == "session.store.list" && c.params == R"({"dir":".delete-tombstones"})";
    return n;
  }

  // Managers are locals of the test bodies, so they are destroyed before this folder is removed.
  testutil::TempDir dir_;
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
};

// The accepted rows replace each other's configuration on one manager, and the refused rows in
// between must not disturb the sequence. The checks after the loop rely on the last row being the
// one in force.
TEST_F(SessionManagerTest, ConfigureAndStatus) {
  auto m = Make();
  struct Case {
    std::string params, want;
  } cases[] = {
      {"", R"({"configured":false})"},
      {"null", R"({"configured":false})"},
      {"{}", R"({"configured":false})"},
      {"[1]", "-2 session.configure backend must be local_dir, host or null"},
      {R"({"backend":3})", "-2 session.configure backend must be local_dir, host or null"},
      {R"({"backend":"cloud"})", "-2 session.configure backend must be local_dir, host or null"},
      {R"({"backend":"local_dir","root":"data/sessions"})", "-2 session.configure local_dir requires an absolute root"},
      {R"({"backend":"local_dir","root":" /x"})", "-2 session.configure local_dir requires an absolute root"},
      {R"({"backend":"local_dir"})", "-2 session.configure local_dir requires an absolute root"},
      {R"({"backend":"host","display_root":"/Users/x/sessions///"})",
       R"({"backend":"host","configured":true,"display_root":"/Users/x/sessions"})"},
      {R"({"backend":"host","display_root":5})", R"({"backend":"host","configured":true,"display_root":""})"},
      {R"({"backend":"local_dir","root":")" + dir_.Path() + R"(/a/b/"})",
       R"({"backend":"local_dir","configured":true,"root":")" + dir_.Path() + "/a/b/\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(*m, &Manager::HandleConfigure, c.params), c.want) << c.params;
  // The folder did not exist before: accepting a root inside the data folder creates it, parents
  // included.
  EXPECT_TRUE(*base::Exists(dir_.Join("a/b")));
  // Status does not read its parameters, so text that is not JSON still gets an answer. Index 11
  // is the last row of the table; a row added or removed above it shifts this index.
  EXPECT_EQ(Call(*m, &Manager::HandleStatus, "garbage"), cases[11].want);
  // A local root keeps its trailing slash as given, whereas display_root in the host row above
  // loses its three.
  EXPECT_EQ(m->ResolveSessionsDir(""), dir_.Path() + "/a/b/");
  // An override goes before the configured root, once the blanks around it are cut.
  EXPECT_EQ(m->ResolveSessionsDir("  /tmp/s "), "/tmp/s");

  auto none = Make(false);
  // Without a HostCaller even a null backend is turned down, and with -3 rather than -2, since the
  // parameters themselves are well formed.
  EXPECT_EQ(Call(*none, &Manager::HandleConfigure, R"({"backend":null})"), "-3 session host broker unavailable");
  EXPECT_EQ(ResolveSessionsDir(nullptr, " /o "), "/o");
}

// Roots that session and image deletions run beneath: never the system's, the home folder's or
// an enclosure of the data folder, and nothing is created outside the data folder.
TEST_F(SessionManagerTest, ConfigureRefusesRootsThatEncloseWhatIsNotItsOwn) {
  // Plays the home folder for this test. The file inside is what a deletion would destroy if a
  // refused folder were used after all.
  testutil::TempDir home;
  home.WriteFile("victim/keep.txt", "keep");
  testutil::TempDir elsewhere;
  // The refusal has to judge the folder a path leads to and not its spelling, as this link has a
  // harmless name. The assertion stands before HOME is changed, so leaving the test here alters
  // nothing in the environment.
  ASSERT_EQ(::symlink("/", elsewhere.Join("slash").c_str()), 0);
  const char* old = std::getenv("HOME");
  // The text is copied now because setenv may invalidate the pointer getenv returned. From here on
  // the pointer only tells whether HOME was set at all.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.Path().c_str(), 1);
  auto m = Make();
  // Both helpers paste the path into the JSON without escaping it, so they suit only paths free of
  // quotes and backslashes.
  auto local = [](const std::string& root) { return R"({"backend":"local_dir","root":")" + root + "\"}"; };
  auto images = [](const std::string& dir) { return R"({"backend":"host","display_root":"/h","images_dir":")" + dir + "\"}"; };
  const std::string refuses = "-2 session.configure refuses root: ";
  struct Case {
    std::string params, want;
  } cases[] = {
      {local("/"), refuses + "is the root folder"},
      {local("/etc"), refuses + "is a system folder"},
      {local("/usr/share/x"), refuses + "is a system folder"},
      {local("/tmp"), refuses + "is a system folder"},
      {local(elsewhere.Join("slash")), refuses + "is the root folder"},  // a link to "/"
      {local(home.Path()), refuses + "is or encloses the home folder"},
      {local(dir_.Path()), refuses + "encloses the data folder"},
      {local(elsewhere.Join("new")), "-2 session.configure root outside the data folder must be an existing folder"},
      {images("/"), "-2 session.configure refuses images_dir: is the root folder"},
      {images(home.Path()), "-2 session.configure refuses images_dir: is or encloses the home folder"},
      {local(elsewhere.Path()), R"({"backend":"local_dir","configured":true,"root":")" + elsewhere.Path() + "\"}"},
      {local(dir_.Join("own/sessions")), R"({"backend":"local_dir","configured":true,"root":")" + dir_.Join("own/sessions") + "\"}"},
  };
  // The status is taken after each row, so the state that followed a given refusal can be looked
  // at once the loop has moved on.
  std::vector<std::string> statuses;
  for (const auto& c : cases) {
    EXPECT_EQ(Call(*m, &Manager::HandleConfigure, c.params), c.want) << c.params;
    statuses.push_back(Call(*m, &Manager::HandleStatus, "{}"));
  }
  EXPECT_EQ(statuses[0], R"({"configured":false})");  // a refusal leaves the state as it was
  // A failed check counts as "exists" through value_or(true), so an error cannot pass for the
  // absence of the folder. A refused root must not be created on the way.
  EXPECT_FALSE(base::Exists(elsewhere.Join("new")).value_or(true));
  EXPECT_TRUE(*base::Exists(dir_.Join("own/sessions")));
  // Deletions afterwards run beneath the folders accepted, not beneath a refused one.
  EXPECT_EQ(m->ConfiguredImagesDir(), dir_.Join("images"));
  // The conversation is named like the folder in the home directory. Had the refused images_dir
  // been kept, this call would remove victim/ there; with the accepted configuration it works
  // under the data folder's images, where there is nothing of that name.
  EXPECT_TRUE(DeleteConversation(m->ConfiguredImagesDir(), "victim"));
  // The workers are stopped while HOME still points at the temporary folder, so none of them runs
  // on after the real value is back.
  m->tracker().Close(Background());
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(home.ReadFile("victim/keep.txt"), "keep");
}

// Configuring the same backend again must not start another pass over the tombstones, while a
// change of any part checked here must.
TEST_F(SessionManagerTest, ReconcilesOncePerChange) {
  auto m = Make();
  const std::string host = R"({"backend":"host","display_root":"/h","images_dir":"/img"})";
  EXPECT_EQ(Call(*m, &Manager::HandleConfigure, host), R"({"backend":"host","configured":true,"display_root":"/h"})");
  EXPECT_EQ(Call(*m, &Manager::HandleConfigure, host), R"({"backend":"host","configured":true,"display_root":"/h"})");
  m->tracker().Close(Background());
  // Two identical calls, one listing: the second found nothing changed.
  EXPECT_EQ(TombstoneListings(), 1);
  EXPECT_EQ(m->ConfiguredImagesDir(), "/img");

  // A new manager starts without a remembered configuration, so its first call reconciles again
  // although the host is the same.
  auto m2 = Make();
  Call(*m2, &Manager::HandleConfigure, host);
  Call(*m2, &Manager::HandleConfigure, R"({"backend":"host","display_root":"/h","images_dir":"imgs"})");
  m2->tracker().Close(Background());
  // The total includes the one listing of the first manager: 1, then 1 for the first configuration
  // of m2, then 1 for its changed images_dir, which makes 3.
  EXPECT_EQ(TombstoneListings(), 3);
  // A relative images_dir is not used as a folder; the answer falls back to the one under the data
  // folder. The request is still accepted as a new configuration.
  EXPECT_EQ(m2->ConfiguredImagesDir(), dir_.Join("images"));
}

// Shows which folder wins. While nothing is configured the sessions_dir of the request is
// followed; once a local root is set, the same request is stored under that root.
TEST_F(SessionManagerTest, StoreSelection) {
  auto m = Make();
  const std::string other = dir_.Join("other");
  ASSERT_TRUE(m->HandleAppend(Background(), RawJSON(R"({"session_id":"s","sessions_dir":")" + other +
                                                    R"(","message":{"role":"user","content":"a"}})")));
  EXPECT_TRUE(*base::Exists(other + "/s.jsonl"));
  Call(*m, &Manager::HandleConfigure, R"({"backend":"local_dir","root":")" + dir_.Join("r") + "\"}");
  ASSERT_TRUE(m->HandleAppend(Background(), RawJSON(R"({"session_id":"s","sessions_dir":")" + other +
                                                    R"(","message":{"role":"user","content":"b"}})")));
  // The request still names the other folder, yet the log appears in the configured one. The two
  // appends carry different contents but the same session id, so the logs are separate files.
  EXPECT_TRUE(*base::Exists(dir_.Join("r/s.jsonl")));
  // Unlike sessions_dir, an images_dir in the request is still followed when a local root is
  // configured.
  EXPECT_EQ(m->ResolveStore(RawJSON(R"({"images_dir":"/i"})")).images_dir(), "/i");
  EXPECT_EQ(m->ResolveStore(RawJSON("{}")).images_dir(), dir_.Join("images"));
  auto unconfigured = Make();
  // An empty string counts as a folder not given, so both members fall back to their defaults.
  EXPECT_EQ(unconfigured->ResolveStore(RawJSON(R"({"sessions_dir":"","images_dir":""})")).storage().CacheKey(),
            "local:" + dir_.Join("sessions"));
  EXPECT_EQ(unconfigured->ResolveStore(RawJSON(R"({"images_dir":""})")).images_dir(), dir_.Join("images"));

  // The host backend: the log lives behind the host calls.
  Call(*m, &Manager::HandleConfigure, R"({"backend":"host","display_root":"/h"})");
  // The record ids are generated, so only the first 28 characters are compared: they end just
  // after the bracket that opens record_ids and still cover the count.
  EXPECT_EQ(Call(*m, &Manager::HandleAppendAll,
                 R"({"session_id":"h","messages":[{"role":"user","content":"x"}]})").substr(0, 28),
            R"({"appended":1,"record_ids":[)");
  // The host is given the bare file name, without the display_root, which is there to be shown.
  EXPECT_EQ(host_->files().count("h.jsonl"), 1u);
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"h"})"),
            R"({"limit":1,"messages":[{"content":"x","role":"user"}],"offset":0,"total":1})");
  m->tracker().Close(Background());
}

TEST_F(SessionManagerTest, AppendAllTakingItsParams) {
  // The params are let go before the records are written: the folder, the delivery and the
  // messages read from them still make the records.
  auto m = Make();
  const std::string dir = dir_.Join("taken");
  // The object is left open on purpose: each call below adds its own members and the closing
  // brace.
  const std::string where = R"({"session_id":"t","sessions_dir":")" + dir + "\"";
  EXPECT_EQ(Answer(m->HandleAppendAllTaking(
                       Background(), RawJSON(where + R"(,"messages":[{"role":"user","content":"a<b"},)"
                                                     R"({"role":"assistant","content":[]}],)"
                                                     R"("delivery":{"id":"d1","reply":"r"}})")))
                .substr(0, 28),
            R"({"appended":2,"record_ids":[)");
  EXPECT_EQ(Call(*m, &Manager::HandleDelivery, where + R"(,"delivery_id":"d1"})"), R"({"id":"d1","reply":"r"})");
  // No limit was given, so the reply reports the total, 2. The assistant message was sent without
  // a stop_reason and is stored with an explicit null, and "<" leaves as an escape.
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, where + "}"),
            R"({"limit":2,"messages":[{"content":"a\u003cb","role":"user"},)"
            R"({"content":[],"role":"assistant","stop_reason":null}],"offset":0,"total":2})");
  m->tracker().Close(Background());
}

// Messages handed over one at a time beside their params make the records the method makes of
// the same messages in its params, byte for byte but for the ids and times; a message refused
// is refused in the same words and nothing is written.
TEST_F(SessionManagerTest, AppendEncodedWritesTheRecordsOfAppendAll) {
  auto m = Make();
  const std::string dir = dir_.Join("typed");
  // The messages combine raw UTF-8, escaped characters, a surrogate pair, an escaped NUL, stray
  // white space, keys out of order and a number written 1.50e2. Each is a place where two ways of
  // encoding the same message could drift apart.
  const std::vector<std::string> turn = {
      R"({"role":"user","content":"Grüße, 世界 \"quoted\" <b>&amp; \u2028 tab\t \ud834\udd1e"})",
      R"({"role":"assistant","content":[{"type":"text","text":"I'll look \\ there"},)"
      R"({"type":"tool_use","id":"call_\u00e9\"1","name":"read","input":{ "path" : "/tmp/ä b", "n":1.50e2, "a":[ ] }}],)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_\u00e9\"1",)"
      R"("content":[{"type":"text","text":"line1\nline2 \u0000 ✓"}],"is_error":false}]})",
      "  {\"content\" : [ {\"text\":\"done\", \"type\":\"text\"} ] ,\n \"role\":\"assistant\"}  ",
  };
  // Values long enough to go to the log from where they lie, one of them with escapes to rewrite.
  const std::string long_id = "call_" + std::string(kLongValueBytes, 'i');
  // One byte over the limit, and the id above is five over, so both count as long whether or not
  // the limit itself does.
  const std::string long_text(kLongValueBytes + 1, 't');
  const std::vector<std::string> long_turn = {
      R"({"role":"assistant","content":[{"type":"text","text":")" + long_text + R"("},)"
      R"({"type":"tool_use","id":")" + long_id + R"(","name":"read","input":{"path":")" + long_text + R"("}}],)"
      R"("stop_reason":"tool_use"})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + long_id + R"(","content":")" +
          long_text + R"(é"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
          long_text + R"("}}]})",
  };
  // The texts are pasted together, not parsed and written again, so HandleAppendAll receives
  // exactly the spelling that encode hands over.
  auto joined = [&](const std::vector<std::string>& msgs) {
    std::string a = "[";
    for (std::size_t i = 0; i < msgs.size(); ++i) a += (i > 0 ? "," : "") + msgs[i];
    return a + "]";
  };
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::string extra;  // more members of the params
    // When false, both ways must give the same error and the encoded one must leave no log.
    bool written;
  } cases[] = {
      {"turn", turn, "", true},
      {"delivered", {turn[0], turn[3]}, R"(,"delivery":{"id":"d1","reply":"é"},"durable":true)", true},
      {"refused", {turn[0], R"({"role":"x","content":"y"})"}, "", false},
      {"not an object", {"[1]"}, "", false},
      {"long", long_turn, "", true},
      {"refused-long", {long_turn[0], R"({"role":"x","content":"y"})"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text stops inside the open session_id string. Each way completes it with its own id,
    // such as "p-turn" and "e-turn", so that two logs lie side by side in one folder.
    const std::string where = R"({"sessions_dir":")" + dir + "\"" + c.extra + R"(,"session_id":")";
    const std::string old_way =
        Call(*m, &Manager::HandleAppendAll, where + "p-" + c.name + R"(","messages":)" + joined(c.messages) + "}");
    // The size is only an estimate for the manager, and 0 must still give the right records. The
    // callback appends to out and does not assign, as the buffer may already hold text.
    Manager::EncodedMessages given{.count = c.messages.size(), .size = 0, .encode = [&](std::size_t i, std::string& out) {
                                     out += c.messages[i];
                                     return base::OkStatus();
                                   }};
    const std::string new_way = Answer(m->HandleAppendEncoded(Background(), RawJSON(where + "e-" + c.name + "\"}"), given));
    if (!c.written) {
      EXPECT_EQ(new_way, old_way);
      // In the refused rows the first message is valid and the second is not, so the missing file
      // shows that no record is written ahead of a later failure.
      EXPECT_EQ(base::Exists(dir + "/e-" + c.name + ".jsonl").value_or(true), false);
      continue;
    }
    EXPECT_EQ(new_way.substr(0, 28), old_way.substr(0, 28));
    const std::string p = base::ReadFile(dir + "/p-" + c.name + ".jsonl", 1 << 20).value_or("");
    const std::string e = base::ReadFile(dir + "/e-" + c.name + ".jsonl", 1 << 20).value_or("");
    // A failed read yields an empty string. Without this check, two failed reads would compare
    // equal and the case would pass with nothing compared.
    ASSERT_FALSE(p.empty());
    // Replaces the values that differ between any two runs and leaves every other byte:
    // "ts":"2024" becomes "ts":"-". It works on the text and not on parsed JSON, so differences in
    // spacing, key order or escapes stay visible.
    auto masked = [](std::string text) {
      for (const char* key : {"\"record_id\":\"", "\"ts\":\""}) {
        // The search resumes one character past the start of the last match, so it moves on to the
        // next record and cannot find the same key again.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
          const std::size_t from = at + std::strlen(key);
          text.replace(from, text.find('"', from) - from, "-");
        }
      }
      return text;
    };
    EXPECT_EQ(masked(e), masked(p));
  }
  m->tracker().Close(Background());
}

// A log written by hand, with white space (a carriage return among it) and keys out of order,
// loads as compact messages: the reply goes out as it stands, on one line.
TEST_F(SessionManagerTest, LoadOfAHandWrittenLogIsCompact) {
  auto m = Make();
  const std::string dir = WriteLog(
      "hand", "s",
      "{ \"message\" :\r{\"role\": \"assistant\", \"content\": [ {\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"x\","
      "\"input\": {\"b\" : [1, 2.50 ,\t{}], \"a\":\"\\u0041\"}} ], \"usage\": {\"output_tokens\" : 3, \"input_tokens\":1}}}\n"
      "{\"message\":{\"content\":[ {\"type\":\"text\",\"text\":\"hi\"} ],\"role\":\"user\"}}\n");
  const std::string got = Call(*m, &Manager::HandleLoad, R"({"session_id":"s","sessions_dir":")" + dir + "\"}");
  // Makes sure this is a reply with both messages counted; an error text would otherwise fail
  // below with a less helpful message.
  ASSERT_EQ(got.substr(0, 24), R"({"limit":2,"messages":[{)") << got;
  auto compact = base::IsCompactJSON(got);
  // The outer result tells whether the text could be checked as JSON, the inner one whether it is
  // compact, so the two are tested apart.
  ASSERT_TRUE(compact) << got;
  EXPECT_TRUE(*compact) << got;
  m->tracker().Close(Background());
}

TEST_F(SessionManagerTest, ParameterErrors) {
  auto m = Make();
  using H = MethodResult (Manager::*)(const base::Context&, const RawJSON&);
  // Faults in the parameters carry -2 and failures of the operation itself -3. The number rows sit
  // just past the range: 9223372036854775808 is one more than a signed 64-bit integer holds, and
  // 4294967296 one more than 32 bits hold, so silent wrapping would show. A blank summary answers
  // "ok" before the other compaction members are asked for.
  struct Case {
    H h;
    std::string params, want;
  } cases[] = {
      {&Manager::HandleExists, "[]", "-2 missing params.session_id"},
      {&Manager::HandleExists, R"({"session_id":"nope"})", "false"},
      {&Manager::HandleLoad, R"({"session_id":1})", "-2 missing params.session_id"},
      {&Manager::HandleLoad, R"({"session_id":""})", R"({"limit":0,"messages":[],"offset":0,"total":0})"},
      {&Manager::HandleBackfillRecordIDs, "{}", "-2 missing params.session_ids"},
      {&Manager::HandleBackfillRecordIDs, R"({"session_ids":null})",
       "-2 invalid params.session_ids: expected array of strings, got null"},
      {&Manager::HandleBackfillRecordIDs, R"({"session_ids":["a",null]})",
       "-2 invalid params.session_ids: expected string element, got null"},
      {&Manager::HandleBackfillRecordIDs, R"({"session_ids":[]})",
       R"({"skipped_missing_session":0,"skipped_unchanged":0,"updated":0,"updated_records":0})"},
      {&Manager::HandleAppend, "", "-2 missing params"},
      {&Manager::HandleAppend, R"({"message":{}})", "-2 missing params.session_id"},
      {&Manager::HandleAppend, R"({"session_id":"s"})", "-2 missing params.message"},
      {&Manager::HandleAppend, R"({"session_id":"s","message":null})", "-2 invalid message: expected Message object"},
      {&Manager::HandleAppendAll, R"({"session_id":"s"})", "-2 missing params.messages"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":null})", "-2 invalid messages: expected array"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":{}})",
       "-2 invalid messages: expected an array, got an object"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":[{"role":"x"}]})",
       R"(-2 invalid messages: unknown message role "x")"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":[]})", R"({"appended":0,"record_ids":[]})"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":[],"delivery":{"id":"d","reply":"r"}})",
       "-2 invalid delivery metadata"},
      {&Manager::HandleAppendAll,
       R"({"session_id":"s","messages":[{"role":"user","content":"x"}],"delivery":{"id":"d"}})",
       "-2 invalid delivery metadata"},
      {&Manager::HandleAppendAll,
       R"({"session_id":"s","messages":[{"role":"user","content":"x"}],"delivery":{"id":"","reply":"r"}})",
       "-2 invalid delivery metadata"},
      {&Manager::HandleAppendAll, R"({"session_id":"s","messages":[{"role":"user","content":"x"}],"delivery":null})",
       "-2 invalid delivery metadata"},
      {&Manager::HandleDelivery, "null", "-2 missing params"},
      {&Manager::HandleDelivery, R"({"session_id":"s"})", "-2 session and delivery required"},
      {&Manager::HandleDelivery, R"({"session_id":"s","delivery_id":"zz"})", "null"},
      {&Manager::HandleTokenizeSearchQuery, "{}", "-2 missing params.query"},
      {&Manager::HandleTokenizeSearchQuery, R"({"query":""})", R"({"tokens":null})"},
      {&Manager::HandleTokenizeSearchQuery, R"({"query":"a<b"})", R"({"tokens":["a\u003cb"]})"},
      {&Manager::HandleListDeleteStates, R"({"session_ids":5})", "-2 invalid params.session_ids: expected array of strings, got number"},
      {&Manager::HandleListDeleteStates, R"({"session_ids":[]})", R"({"items":[]})"},
      {&Manager::HandleDeleteIntent, R"({})", "-2 missing params.session_ids"},
      {&Manager::HandleDeleteIntent, R"({"session_ids":[" "]})",
       "-3 Delete error: invalid delete intent: missing session_ids"},
      {&Manager::HandleDelete, "[]", "-2 missing params.session_id"},
      {&Manager::HandleLoadCompaction, "[]", "-2 missing params.session_id"},
      {&Manager::HandleLoadCompaction, R"({"session_id":"s"})", "null"},
      {&Manager::HandleSaveCompaction, "1", "-2 missing params"},
      {&Manager::HandleSaveCompaction, R"({"session_id":"s"})", "-2 missing params.summary"},
      {&Manager::HandleSaveCompaction, R"({"session_id":"q","summary":"  "})", R"("ok")"},
      {&Manager::HandleSaveCompaction, R"({"session_id":"s","summary":"x"})",
       "-2 missing params.covered_message_count"},
      {&Manager::HandleSaveCompaction, R"({"session_id":"s","summary":"x","covered_message_count":1})",
       "-2 missing params.schema_version"},
      {&Manager::HandleSaveCompaction,
       R"({"session_id":"s","summary":"x","covered_message_count":9223372036854775808,"schema_version":2,"compaction_id":"c","covered_through_record_id":"r","covered_record_ids_hash":"h"})",
       "-2 params.covered_message_count is out of range"},
      {&Manager::HandleSaveCompaction,
       R"({"session_id":"s","summary":"x","covered_message_count":1,"schema_version":4294967296,"compaction_id":"c","covered_through_record_id":"r","covered_record_ids_hash":"h"})",
       "-2 params.schema_version is out of range"},
      {&Manager::HandleSaveCompaction,
       R"({"session_id":"s","summary":"x","covered_message_count":1,"schema_version":2,"compaction_id":"c","covered_through_record_id":"r","covered_record_ids_hash":"h"})",
       "-3 Invalid compaction checkpoint: summary is incomplete"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(*m, c.h, c.params), c.want) << c.params;
}

// Loaded messages go into the reply with HTML escaped, as every result is written.
TEST_F(SessionManagerTest, LoadEscapesHTML) {
  auto m = Make();
  ASSERT_TRUE(m->HandleAppend(Background(), RawJSON(R"({"session_id":"h","message":{"role":"user","content":"<b>"}})")));
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"h"})"),
            R"({"limit":1,"messages":[{"content":"\u003cb\u003e","role":"user"}],"offset":0,"total":1})");
}

// Each message of a log goes into the reply as the general writer writes it: escapes it would
// not write decoded and written again, HTML and the separators escaped (also past the first
// sixteen bytes), the window cut out of the whole log, and a message outside the window read
// all the same.
TEST_F(SessionManagerTest, LoadWritesMessagesAsTheWriterDoes) {
  auto m = Make();
  const std::string dir = WriteLog(
      "written", "s",
      R"({"record_id":"r1","ts":"t","message":{"content":[{"content":"ok && done\n\u00e9\u2029 a\/b \u0041 \u001F )"
      R"(\u001f \u0008 \ud83d\ude00 )" "\xc3\xa9\xe2\x80\xa8" R"(","tool_use_id":"t1","type":"tool_result"}],"role":"user"}})" "\n"
      R"({"record_id":"r2","ts":"t","message":{"content":[{"text":"x->y <b>\"q\"\t","type":"text"},{"id":"t1",)"
      R"("input":{"z":"a && b","a":"\u003c"},"name":"bash","type":"tool_use"}],"role":"assistant",)"
      R"("stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}}})" "\n"
      R"({"message":{"content":"<i>0123456789abcdef0123456789abcdef&</i>","role":"user"}})" "\n"
      R"({"record_id":"r4","ts":"t","message":{"content":[{"text":"plain","type":"text"}],"role":"assistant","stop_reason":"end_turn"}})" "\n");
  // The bad role is in the second record, while the request for this log asks for one message
  // only. The load must fail all the same.
  WriteLog("written", "bad", "{\"message\":{\"content\":\"a\",\"role\":\"user\"}}\n"
                             "{\"message\":{\"content\":\"b\",\"role\":\"robot\"}}\n");
  const std::string m1 = R"({"content":[{"content":"ok \u0026\u0026 done\n)" "\xc3\xa9" R"(\u2029 a/b A \u001f \u001f \b )"
                         "\xf0\x9f\x98\x80 \xc3\xa9" R"(\u2028","tool_use_id":"t1","type":"tool_result"}],"role":"user"})";
  // The keys of the tool input are sorted too: z before a in the log, a before z in the reply.
  const std::string m2 = R"({"content":[{"text":"x-\u003ey \u003cb\u003e\"q\"\t","type":"text"},{"id":"t1",)"
                         R"("input":{"a":"\u003c","z":"a \u0026\u0026 b"},"name":"bash","type":"tool_use"}],)"
                         R"("role":"assistant","stop_reason":"tool_use","usage":{"input_tokens":1,"output_tokens":2}})";
  // This record has neither record_id nor ts in the log and is loaded like the others.
  const std::string m3 = R"({"content":"\u003ci\u003e0123456789abcdef0123456789abcdef\u0026\u003c/i\u003e","role":"user"})";
  const std::string m4 = R"({"content":[{"text":"plain","type":"text"}],"role":"assistant","stop_reason":"end_turn"})";
  // Without a limit the reply reports the total, 4, even when offset 3 leaves a single message. An
  // offset past the end is echoed as given with an empty list, and is not an error.
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"("session_id":"s")", R"({"limit":4,"messages":[)" + m1 + "," + m2 + "," + m3 + "," + m4 + R"(],"offset":0,"total":4})"},
      {R"("session_id":"s","offset":1,"limit":2)", R"({"limit":2,"messages":[)" + m2 + "," + m3 + R"(],"offset":1,"total":4})"},
      {R"("session_id":"s","offset":3)", R"({"limit":4,"messages":[)" + m4 + R"(],"offset":3,"total":4})"},
      {R"("session_id":"s","limit":0)", R"({"limit":0,"messages":[],"offset":0,"total":4})"},
      {R"("session_id":"s","offset":9)", R"({"limit":4,"messages":[],"offset":9,"total":4})"},
      {R"("session_id":"bad","limit":1)", R"(-3 Deserialize error: unknown message role "robot")"},
  };
  for (const auto& c : cases) {
    // The rows hold bare members without braces, so that the folder can be added to each here.
    EXPECT_EQ(Call(*m, &Manager::HandleLoad, "{" + c.params + R"(,"sessions_dir":")" + dir + "\"}"), c.want) << c.params;
  }
  m->tracker().Close(Background());
}

TEST_F(SessionManagerTest, ListLoadWindowsAndDelete) {
  auto m = Make();
  // Twelve messages put the total at two digits and leave exactly two after offset 10.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(m->HandleAppend(Background(), RawJSON(R"({"session_id":"s","message":{"role":"user","content":"m"}})")));
  }
  const std::string msg = R"({"content":"m","role":"user"})";
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"s","offset":10})"),
            R"({"limit":12,"messages":[)" + msg + "," + msg + R"(],"offset":10,"total":12})");
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"s","limit":0})"),
            R"({"limit":0,"messages":[],"offset":0,"total":12})");
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"s","offset":3,"limit":2})"),
            R"({"limit":2,"messages":[)" + msg + "," + msg + R"(],"offset":3,"total":12})");
  EXPECT_EQ(Call(*m, &Manager::HandleLoad, R"({"session_id":"s","offset":12,"limit":5})"),
            R"({"limit":5,"messages":[],"offset":12,"total":12})");
  // The cut at 22 characters falls after the first digit of the offset 11.
  EXPECT_EQ(Call(*m, &Manager::HandleLoadRecords, R"({"session_id":"s","offset":11})").substr(0, 22),
            R"({"limit":12,"offset":1)");
  // Appending an empty list still creates the session. These 44 and the session "s" make the 45
  // that the pages below count.
  for (int i = 0; i < 44; ++i) {
    ASSERT_TRUE(m->HandleAppendAll(Background(),
                                   RawJSON(R"({"session_id":"x)" + std::to_string(i) + R"(","messages":[]})")));
  }
  // Condenses a reply to "items/total/page/per_page", so "5/45/3/20" is a third page with 5
  // entries out of 45.
  auto page = [&](std::string params) {
    auto r = m->HandleList(Background(), RawJSON(params));
    auto v = base::ParseJSON(r->view());
    const auto& o = v->as_object();
    return std::to_string(o.at("items").as_array().size()) + "/" + std::to_string(o.at("total").as_int64()) + "/" +
           std::to_string(o.at("page").as_int64()) + "/" + std::to_string(o.at("per_page").as_int64());
  };
  EXPECT_EQ(page(""), "20/45/1/20");
  EXPECT_EQ(page(R"({"page":0})"), "20/45/1/20");
  // A page of zero, a negative one and a fraction all fall back to the first page.
  EXPECT_EQ(page(R"({"page":-1})"), "20/45/1/20");
  EXPECT_EQ(page(R"({"page":2.5})"), "20/45/1/20");
  // Two full pages take 40 of the 45, which leaves 5 here and none on page 4. A page past the end
  // keeps its number in the reply.
  EXPECT_EQ(page(R"({"page":3})"), "5/45/3/20");
  EXPECT_EQ(page(R"({"page":4})"), "0/45/4/20");
  // Zero is a valid page size and is not replaced by the default of 20.
  EXPECT_EQ(page(R"({"per_page":0})"), "0/45/1/0");
  // Both values are 2^64 - 1 and are held at the largest signed 64-bit integer. Their product does
  // not fit in 64 bits, so the start of the page has to be found without overflowing; the page is
  // then simply empty.
  EXPECT_EQ(page(R"({"page":18446744073709551615,"per_page":18446744073709551615})"),
            "0/45/9223372036854775807/9223372036854775807");

  // The context is cancelled before the call, so the delete must stop before it touches the
  // session, as the next check confirms.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  EXPECT_EQ(Call(*m, &Manager::HandleDelete, R"({"session_id":"s"})", ctx), "-3 request cancelled");
  EXPECT_EQ(Call(*m, &Manager::HandleExists, R"({"session_id":"s"})"), "true");
  EXPECT_EQ(Call(*m, &Manager::HandleDelete, R"({"session_id":"s"})"), R"("ok")");
  EXPECT_EQ(Call(*m, &Manager::HandleExists, R"({"session_id":"s"})"), "false");
  // The id stays blocked after the delete, so a late append cannot bring the session back although
  // it no longer exists for HandleExists.
  EXPECT_EQ(Call(*m, &Manager::HandleAppend, R"({"session_id":"s","message":{"role":"user","content":"m"}})"),
            "-3 Session 's' is pending deletion");
  // The linked session joins the ids to delete, after those named, and an empty channel_patch is
  // left out of the answer.
  const std::string with_patch = Call(*m, &Manager::HandleDeleteIntent,
                                      R"({"session_ids":["x1"],"channel_patch":{},"linked_session_id":"x2"})");
  EXPECT_EQ(with_patch.find("channel_patch"), std::string::npos) << with_patch;
  EXPECT_NE(with_patch.find(R"("session_ids":["x1","x2"],"linked_session_id":"x2")"), std::string::npos);
  m->tracker().Close(Background());

  // A request without an id is answered with a null id, and the code inside the error reaches the
  // envelope unchanged.
  auto resp = ToResponse(std::nullopt, m->HandleDelete(Background(), RawJSON("[]")));
  EXPECT_EQ(*protocol::MarshalLine(resp), R"({"id":null,"error":{"code":-2,"message":"missing params.session_id"}})");
  // The result is put into the envelope as JSON and not as a string, so "ok" is quoted once.
  EXPECT_EQ(*protocol::MarshalLine(ToResponse("7", RawJSON(R"("ok")"))), R"({"id":"7","result":"ok"})");
}

TEST_F(SessionManagerTest, DeliveryRoundTrip) {
  auto m = Make();
  // A durable value that is not a boolean does not make the request fail.
  ASSERT_TRUE(m->HandleAppendAll(
      Background(),
      RawJSON(R"({"session_id":"s","durable":"yes","messages":[{"role":"user","content":"a"},{"role":"assistant","content":[]}],"delivery":{"reply":"r<","id":"d1","n":1.50}})")));
  // The delivery returns with its keys sorted but its values as they were sent: 1.50 keeps its
  // zero and "<" is not escaped, in contrast to the messages of HandleLoad.
  EXPECT_EQ(Call(*m, &Manager::HandleDelivery, R"({"session_id":"s","delivery_id":"d1"})"),
            R"({"id":"d1","n":1.50,"reply":"r<"})");
  // Repeated ids are counted each time: "s" twice as unchanged, because its records received ids
  // when they were appended, and "missing" once as having no session.
  auto backfill = Call(*m, &Manager::HandleBackfillRecordIDs, R"({"session_ids":["s","missing","s"]})");
  EXPECT_EQ(backfill, R"({"skipped_missing_session":1,"skipped_unchanged":2,"updated":0,"updated_records":0})");
}

}  // namespace
}  // namespace molvek::session
