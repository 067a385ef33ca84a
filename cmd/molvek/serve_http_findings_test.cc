// The findings routes over a real serve-http child: every route's answers and error texts, a
// finding session whose runs over the fake model become the finding's handling state, and
// finding files that stay whole when the server is killed in the middle of writing them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/findings/entry.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both steps throw when the body is not JSON or its top level is not an object, so this suits only
// answers that must be objects.
boost::json::object Obj(const std::string& body) { return boost::json::parse(body).as_object(); }
// Takes the pointer that if_contains returns, so a missing field, a null or a number all read as
// "". A comparison with "" therefore cannot tell an absent field from an empty one.
std::string Text(const boost::json::value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

std::string ErrorBody(std::string_view code, std::string_view message) {
  return boost::json::serialize(boost::json::object{{"error", {{"code", code}, {"message", message}}}}) + "\n";
}

// A note's file name, from its answer.
std::string NotedFile(const base::HttpResponse& res) {
  // An ASSERT cannot stand in a function that returns a value, so a wrong status is only recorded
  // and the body is still read. An answer without an entry, such as a blocked note's, makes at()
  // throw.
  EXPECT_EQ(res.status, 200) << res.body;
  return Text(Obj(res.body).at("entry").as_object().if_contains("file"));
}

TEST(ServeHTTPFindings, EveryRouteAnswersItsRowsWithTheirTexts) {
  testutil::TempDir data;
  // Declared before the server, so that the folder is removed only after the server object is
  // gone.
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());

  // Empty scopes answer empty lists, never null.
  EXPECT_EQ(s.Call("GET", "/v1/findings").body,
            R"({"scope":{"kind":"personal","id":"personal","label":"personal"},"entries":[],)"
            R"("counts":{"open":0,"handling":0,"total":0}})" "\n");
  // The listing over all scopes has counts of its own: it adds stale and scopes_scanned, which is
  // 0 while nothing has been noted.
  EXPECT_EQ(s.Call("GET", "/v1/findings/all").body,
            R"({"entries":[],"counts":{"total":0,"open":0,"handling":0,"stale":0},"scopes_scanned":0})" "\n");

  // A wontfix finding at a place blocks later notes there; capitalised keys read alike.
  const std::string question =
      NotedFile(s.Call("POST", "/v1/findings", R"({"KIND":" Question ","TITLE":"Why <so> slow?","WHERE":"a.cc"})"));
  // The name is spliced into the request bodies below, so going on without it would only give
  // misleading failures.
  ASSERT_FALSE(question.empty());
  // The status is sent in mixed case and comes back as wontfix, so its case is folded on the way
  // in.
  const auto resolved =
      s.Call("POST", "/v1/findings/resolve", R"({"files":[")" + question + R"("],"status":"WontFix"})");
  EXPECT_EQ(resolved.body, R"({"scope":{"kind":"personal","id":"personal","label":"personal"},"resolved":[")" +
                               question + R"("],"status":"wontfix"})" "\n");
  // Kind and title both differ from the resolved question; only the place a.cc is the same, and
  // that is enough to block. The block is a normal 200 answer that names the blocking file and
  // carries no entry, so a client has to look at action rather than at the status.
  const auto blocked = s.Call("POST", "/v1/findings", R"({"kind":"smell","title":"again","where":"a.cc"})");
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(Text(Obj(blocked.body).if_contains("action")), "blocked_wontfix");
  EXPECT_EQ(Text(Obj(blocked.body).if_contains("blocked_by")), question);
  EXPECT_FALSE(Obj(blocked.body).contains("entry"));
  // Matched in the raw body, because parsing the answer would turn the escapes back into angle
  // brackets and hide whether they were sent.
  EXPECT_THAT(s.Call("POST", "/v1/findings", R"({"kind":"idea","title":"x <y>"})").body,
              HasSubstr(R"("title":"x \u003cy\u003e")"));

  // This finding stays in the handling state to the end of the test. The session rows below name
  // it, so that they get past the file lookup and reach the checks of the bot and of the sessions
  // folder.
  const std::string open = NotedFile(s.Call("POST", "/v1/findings", R"({"kind":"idea","title":"open one"})"));
  const auto handled = s.Call("POST", "/v1/findings/handle",
                              R"({"files":[")" + open + R"("],"status":"handling","handling_session_id":"h1"})");
  EXPECT_EQ(handled.status, 200) << handled.body;
  EXPECT_EQ(Text(Obj(handled.body).at("entries").as_array().at(0).as_object().if_contains("status")), "handling");
  // A blank workspace and an empty bot_id count as not given, so this still lists the personal
  // scope.
  const auto listed = Obj(s.Call("GET", "/v1/findings?workspace=%20&bot_id=").body);
  // Three notes were stored: the question left the counts when it was resolved, "x <y>" is open
  // and "open one" is handling, which gives 1, 1 and 2.
  EXPECT_EQ(boost::json::serialize(listed.at("counts")), R"({"open":1,"handling":1,"total":2})");

  // The title alone has 1048576 letters, and the 26 bytes around it push the body past the limit.
  // The cut at 1048576 bytes falls inside the title string, so the parser meets the end of its
  // input and the message adds where the body was cut.
  const std::string too_big = R"({"kind":"idea","title":")" + std::string(1 << 20, 'a') + R"("})";
  struct Row {
    std::string method, path, body;
    int status;
    std::string answer;  // the whole error body
  };
  // Each row is refused, so the rows leave no state behind and their order does not matter. Some
  // also pin the order of the checks: a bad status for a.md, which was never noted, answers 400
  // and not 404, so the input is checked before the file is looked up.
  const Row rows[] = {
      {"POST", "/v1/findings", R"({"kind":"bug","title":"t"})", 400,
       ErrorBody("invalid_input",
                 R"(invalid findings input: invalid kind "bug" (expected smell, assumption, question, or idea))")},
      {"POST", "/v1/findings", R"({"kind":"idea","title":"  "})", 400,
       ErrorBody("invalid_input", "invalid findings input: title is required")},
      {"POST", "/v1/findings", "", 400, ErrorBody("invalid_json", "invalid JSON body: unexpected end of JSON input")},
      {"POST", "/v1/findings", R"({"kind":7})", 400,
       ErrorBody("invalid_json",
                 "invalid JSON body: field kind: expected a string, got a number")},
      {"POST", "/v1/findings", too_big, 400,
       ErrorBody("invalid_json", "invalid JSON body: unexpected end of JSON input (body cut at 1048576 bytes)")},
      {"POST", "/v1/findings/handle", R"({"files":["a.md"],"status":"handling"})", 400,
       ErrorBody("invalid_input", "invalid findings input: handling_session_id is required when status is handling")},
      {"POST", "/v1/findings/handle", R"({"files":["a.md"],"status":"close"})", 400,
       ErrorBody("invalid_input",
                 R"(invalid findings input: invalid handle status "close" (expected preview_prompt, handling, or open))")},
      {"POST", "/v1/findings/handle", R"({"files":["gone.md"],"status":"open"})", 404,
       ErrorBody("not_found", "finding not found: gone.md")},
      {"POST", "/v1/findings/resolve", R"({"files":[],"status":"done"})", 400,
       ErrorBody("invalid_input", "invalid findings input: files must contain at least one filename")},
      {"POST", "/v1/findings/resolve", R"({"files":["a/b.md"],"status":"done"})", 400,
       ErrorBody("invalid_file", R"(invalid finding filename: unsafe filename "a/b.md")")},
      {"POST", "/v1/findings/resolve", R"({"files":["a.txt"],"status":"done"})", 400,
       ErrorBody("invalid_file", R"(invalid finding filename: filename "a.txt" must end with .md)")},
      {"POST", "/v1/findings/resolve", R"({"files":["a.md"],"status":"later"})", 400,
       ErrorBody("invalid_input", R"(invalid findings input: invalid resolve status "later" (expected done or wontfix))")},
      {"POST", "/v1/findings/session", "", 400, ErrorBody("invalid_json", "invalid JSON body: unexpected end of JSON input")},
      {"POST", "/v1/findings/session", R"({"file":"gone.md"})", 404, ErrorBody("not_found", "finding not found: gone.md")},
      {"POST", "/v1/findings/session", R"({"file":"../x.md"})", 400,
       ErrorBody("invalid_file", R"(invalid finding filename: unsafe filename "../x.md")")},
      // A name longer than a folder entry can be is refused before the file system, whose
      // error would show the data folder.
      {"POST", "/v1/findings/handle", R"({"files":[")" + std::string(300, 'a') + R"(.md"],"status":"open"})", 400,
       ErrorBody("invalid_file", "invalid finding filename: unsafe filename \"" + std::string(300, 'a') + ".md\"")},
      {"POST", "/v1/findings/session", R"({"file":")" + open + R"(","bot_id":"../etc"})", 400,
       ErrorBody("invalid_input", R"(invalid bot input: bot id "../etc" contains invalid path characters)")},
      {"POST", "/v1/findings/session", R"({"file":")" + open + R"(","bot_id":"nobody"})", 404,
       ErrorBody("bot_not_found", "bot not found: nobody")},
      // The session is written only into a folder the session manager knows.
      {"POST", "/v1/findings/session", R"({"file":")" + open + R"(","sessions_dir":"/etc"})", 400,
       ErrorBody("invalid_request", "sessions_dir is not a known sessions folder: /etc")},
      {"POST", "/v1/findings/session", R"({"file":")" + open + R"(","sessions_dir":")" + data.Join("x") + R"("})", 400,
       std::string(R"({"error":{"code":"invalid_request","message":"sessions_dir is not a known sessions folder: \u003cdata-dir\u003e/x"}})") + "\n"},
  };
  for (const Row& row : rows) {
    const auto res = s.Call(row.method, row.path, row.body);
    // Only the first 80 bytes of the request are shown on a failure, since one row's body is over
    // 1 MiB.
    EXPECT_EQ(res.status, row.status) << row.path << " " << row.body.substr(0, 80);
    EXPECT_EQ(res.body, row.answer) << row.path << " " << row.body.substr(0, 80);
  }
  // A refused session folder wrote nothing.
  EXPECT_FALSE(base::Exists(data.Join("x")).value_or(true));
  // The finding named by the refused session rows is still the only one in handling, so a refusal
  // leaves the counts alone.
  EXPECT_EQ(Obj(s.Call("GET", "/v1/findings").body).at("counts").at("handling").as_int64(), 1);

  for (std::string_view path : {"/v1/findings", "/v1/findings/all"}) {
    // The last argument replaces the valid bearer token; both listings must refuse it even though
    // they only read.
    const auto res = s.Call("GET", path, "", "wrong");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, ErrorBody("unauthorized", "invalid or missing bearer token"));
  }
}

TEST(ServeHTTPFindings, StatelessModeMountsNoFindingsRoutes) {
  testutil::TempDir data;
  ServedHTTP s(data, {}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  const auto res = s.Call("GET", "/v1/findings");
  EXPECT_EQ(res.status, 404);
  // A 404 for an unknown finding carries an error object, as the rows above show. Its absence here
  // tells that the route itself does not exist.
  EXPECT_THAT(res.body, Not(HasSubstr("\"error\"")));
}

// The finding session's runs over the fake model.
struct SessionServer : ServedHTTP {
  using ServedHTTP::ServedHTTP;
  // Returns as soon as the server has accepted the run, which then goes on by itself; its end is
  // seen through AwaitDone or the event stream. The provider's address points at the fake model,
  // so the replies are those queued there. A refused run gives "".
  std::string StartChat(const testutil::FakeAnthropic& api, std::string_view session) const {
    const std::string params = base::Sprintf(
        R"({"session_id":%s,"message":"go","provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
        base::QuoteJSON(session), base::QuoteJSON(api.BaseURL()));
    const auto res = Call("POST", "/v1/chat/runs", R"({"agent_params":)" + params + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    return Text(Obj(res.body).if_contains("run_id"));
  }
  // Waits until the run's stream ends with chat.done.
  void AwaitDone(std::string_view run_id) const {
    // A failed ASSERT in here leaves only this helper, and the calling test goes on with the
    // failure recorded.
    auto stream = Open("GET", "/v1/chat/runs/" + std::string(run_id) + "/stream");
    ASSERT_TRUE(stream);
    std::string got;
    ASSERT_TRUE(ReadUntil(*stream, got, "event: chat.done")) << got;
  }
  // Reads the finding through the HTTP listing and not from its file, so it shows what a client
  // would see.
  boost::json::object Entry(std::string_view file) const {
    const auto listed = Obj(Call("GET", "/v1/findings").body);
    for (const auto& e : listed.at("entries").as_array()) {
      if (Text(e.as_object().if_contains("file")) == file) return e.as_object();
    }
    // A finding that is not listed gives an empty object, on which Text answers "", so the
    // caller's comparison fails instead of throwing.
    return {};
  }
};

// The next frame of the event stream that holds needle; the frames before it are added to
// skipped.
std::string NextFrame(base::HttpStream& events, std::string& got, std::string_view needle,
                      std::string* skipped = nullptr) {
  // The bytes read past the returned frame stay in got, so each call on one stream must pass the
  // same string. With "a\n\nb" in got, the frame is "a" and "b" is kept as the start of the next
  // one.
  for (;;) {
    std::size_t end;
    // A chunk can end in the middle of a frame or hold several, so the stream is read only while
    // got has no complete frame.
    while ((end = got.find("\n\n")) == std::string::npos) {
      auto more = events.ReadChunk(got);
      // A read error and the end of the stream both give this text, which lacks the needle, so the
      // caller's match fails rather than looping for ever.
      if (!more || !*more) return "<eof>";
    }
    std::string frame = got.substr(0, end);
    got.erase(0, end + 2);
    if (frame.find(needle) != std::string::npos) return frame;
    if (skipped) *skipped += frame + "\n\n";
  }
}

// Frames of other events on the way are dropped unseen. A test that must prove an update did not
// come has to use NextFrame with skipped instead.
std::string NextFindingUpdate(base::HttpStream& events, std::string& got) {
  return NextFrame(events, got, "findings.session.updated");
}

testutil::FakeReply Answer(std::string_view text) {
  return testutil::AnthropicStream().MessageStart().Text(0, {std::string(text)}).MessageDelta("end_turn", 2).MessageStop().Reply();
}

TEST(ServeHTTPFindings, AFindingSessionRecordsItsRunsAndIsReused) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  // Holds back the second model reply until it is closed, which keeps that run unfinished for as
  // long as the test needs.
  base::Signal release;
  // The replies are queued in the order of the runs: the first completes at once, the second
  // starts its message and then stalls.
  api.SetReplies({Answer("Checked: the loop is fine now."),
                  testutil::AnthropicStream().MessageStart(10, 1).Stall(release).Text(0, {"late"}).MessageDelta("end_turn", 2).MessageStop().Reply()});
  SessionServer s(data);
  ASSERT_FALSE(s.url.empty());
  // Opened before anything is noted, so that no finding update can pass before the test listens.
  auto events = s.Open("GET", "/events");
  ASSERT_TRUE(events);
  std::string got;
  const std::string file = NotedFile(s.Call("POST", "/v1/findings", R"({"kind":"smell","title":" Slow loop ","where":"loop.cc"})"));
  ASSERT_FALSE(file.empty());

  const auto begun = s.Call("POST", "/v1/findings/session", R"({"file":")" + file + R"("})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  const auto b = Obj(begun.body);
  const std::string session = Text(b.if_contains("session_id"));
  EXPECT_TRUE(b.at("created").as_bool());
  EXPECT_FALSE(b.at("archived").as_bool());
  // The title was noted with blanks around it; they are trimmed before the prefix is put in front.
  EXPECT_EQ(Text(b.if_contains("title")), "处理：Slow loop");
  EXPECT_TRUE(b.at("untrusted_source").as_bool());  // noted without a source session
  EXPECT_THAT(Text(b.if_contains("prompt")), HasSubstr("<untrusted_finding_content>"));
  // The session's stored metadata must carry the finding kind and the trust of its source, not
  // just the HTTP answer.
  const auto meta = Obj(*base::ReadFile(data.Join("sessions/" + session + ".meta.json"), 1 << 20));
  // Serializing a string keeps its quotes, which is why the expected text has them.
  EXPECT_EQ(boost::json::serialize(meta.at("conversation").at("session_kind")), R"("finding")");
  EXPECT_EQ(Text(meta.at("conversation").as_object().if_contains("finding_source_trust")), "untrusted_external");

  // A run that completes: running, then awaiting_confirmation with its reply as summary.
  const std::string run = s.StartChat(api, session);
  ASSERT_FALSE(run.empty());
  const std::string start = NextFindingUpdate(*events, got);
  // Matched as one piece of text, so the order of the fields counts too. The empty bot_id stands
  // for the personal scope.
  EXPECT_THAT(start, HasSubstr(R"({"bot_id":"","file":")" + file + R"(","handling_state":"running","session_id":")" +
                               session + R"(","status":"handling"})"));
  const std::string end = NextFindingUpdate(*events, got);
  EXPECT_THAT(end, HasSubstr(R"("handling_state":"awaiting_confirmation")"));
  // The update can arrive before the run's own stream has ended; waiting here makes sure the run
  // is over before the session gets another.
  s.AwaitDone(run);
  EXPECT_EQ(Text(s.Entry(file).if_contains("handling_summary")), "Checked: the loop is fine now.");

  // Begun again, the session is reused.
  const auto again = Obj(s.Call("POST", "/v1/findings/session", R"({"FILE":")" + file + R"("})").body);
  EXPECT_EQ(Text(again.if_contains("session_id")), session);
  EXPECT_FALSE(again.at("created").as_bool());

  // A run drained for a restart records nothing at its end.
  const std::string stalled = s.StartChat(api, session);
  ASSERT_FALSE(stalled.empty());
  // Waiting for this update also puts the running state in the file before its bytes are taken
  // below. Without it, the copy could be older than the run's start and the comparison would fail.
  EXPECT_THAT(NextFindingUpdate(*events, got), HasSubstr(R"("handling_state":"running")"));
  const std::string path = data.Join("findings/personal/" + file);
  const std::string before = *base::ReadFile(path, 1 << 20);
  // The model's reply is held until release is closed, so the run cannot finish within the grace
  // of 1 ms and the drain has to end it.
  const auto drained = s.Call("POST", "/v1/runtime/drain", R"({"reason":"test","grace_ms":1})");
  EXPECT_EQ(drained.status, 200) << drained.body;
  s.AwaitDone(stalled);
  // Closed only after the run has ended; any earlier, the late reply could complete the run and
  // the finding would move on to awaiting_confirmation.
  release.Close();
  // Comparing the bytes catches any rewrite that changes the file, even one that leaves the state
  // as it was.
  EXPECT_EQ(*base::ReadFile(path, 1 << 20), before);
  EXPECT_EQ(Text(s.Entry(file).if_contains("handling_state")), "running");

  // Resolved, the finding only names its former session and nothing is written.
  ASSERT_EQ(s.Call("POST", "/v1/findings/resolve", R"({"files":[")" + file + R"("],"status":"done"})").status, 200);
  // Both files are copied after the resolve, which itself moves the finding into done, so that
  // only the session call can account for a difference.
  const std::string meta_before = *base::ReadFile(data.Join("sessions/" + session + ".meta.json"), 1 << 20);
  const std::string done_before = *base::ReadFile(data.Join("findings/personal/done/" + file), 1 << 20);
  const auto archived = Obj(s.Call("POST", "/v1/findings/session", R"({"file":")" + file + R"("})").body);
  EXPECT_TRUE(archived.at("archived").as_bool());
  EXPECT_FALSE(archived.at("created").as_bool());
  EXPECT_EQ(Text(archived.if_contains("prompt")), "");
  EXPECT_EQ(Text(archived.if_contains("session_id")), session);
  EXPECT_EQ(*base::ReadFile(data.Join("sessions/" + session + ".meta.json"), 1 << 20), meta_before);
  EXPECT_EQ(*base::ReadFile(data.Join("findings/personal/done/" + file), 1 << 20), done_before);
  // No finding update after the drained run's start: the next event is the bot made now.
  ASSERT_EQ(s.Call("POST", "/v1/bots", R"({"name":"Marker"})").status, 201);
  // Collects the frames passed over since the drained run's running update. The new bot's event
  // serves as an end mark, so the absence of an update is shown without waiting for a timeout.
  std::string skipped;
  EXPECT_THAT(NextFrame(*events, got, "bot.changed", &skipped), HasSubstr("created"));
  EXPECT_THAT(skipped, Not(HasSubstr("findings.session.updated")));
}

// Every finding file parses after a kill -9 in the middle of notes, handling, resolving and
// session starts over HTTP.
// The number of finding files in dir.
int ExpectWholeFindings(const std::string& dir) {
  int n = 0;
  auto list = base::ReadDir(dir);
  // A folder that cannot be listed counts as empty, since done may not exist yet when the server
  // dies early. The caller checks the sum of both folders, so finding nothing at all still fails.
  if (!list) return n;
  for (const base::DirEntry& d : *list) {
    // Skips the done folder inside the personal one, which gets a call of its own, and files with
    // other endings.
    if (d.IsDir() || !d.name.ends_with(".md")) continue;
    ++n;
    // An unreadable file is parsed as empty text, so it is still judged under its own name. The 4
    // MiB limit is far above the roughly 30 KB of a note.
    auto text = base::ReadFile(base::Join(dir, d.name), 1 << 22);
    auto e = findings::ParseEntry(d.name, "d", text.value_or(""));
    EXPECT_TRUE(e) << d.name << ": " << (e ? "" : e.error().Message());
    if (!e) continue;
    EXPECT_EQ(e->Kind, "smell") << d.name;
    // The letters are followed by the note's number, which differs from file to file, so only the
    // common start is compared. Evidence cut short by the kill would have fewer than 30000
    // letters.
    EXPECT_THAT(e->Evidence, ::testing::StartsWith(std::string(30000, 'e'))) << d.name;
  }
  return n;
}

TEST(ServeHTTPFindings, KillDuringFindingWritesLeavesEveryFileWhole) {
  // A kill hits a different point each time, so several rounds, each with a fresh folder, give
  // more chances of landing inside a write.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testutil::TempDir data;
    {
      ServedHTTP s(data);
      ASSERT_FALSE(s.url.empty());
      // The lock, the condition and the counter are declared before the writer, whose destructor
      // joins the thread; they must outlive it because it uses them until its last pass.
      std::mutex mu;
      std::condition_variable cv;
      int done = 0;
      std::jthread writer([&] {
        // Long evidence makes each write bigger, and with it the chance that the kill falls in the
        // middle of one.
        const std::string evidence(30000, 'e');
        // There is no end condition: the loop stops when a note can no longer be posted, which
        // happens once the server is dead.
        for (int i = 0;; ++i) {
          // Titles repeat every 3 notes and places every 4, so note 12 has the title t0 and the
          // place w0 of note 0 again. The writes therefore also meet findings that are already
          // there, not just new ones.
          const std::string note = boost::json::serialize(boost::json::object{
              {"kind", "smell"}, {"title", "t" + std::to_string(i % 3)}, {"where", "w" + std::to_string(i % 4)},
              {"evidence", evidence + std::to_string(i)}});
          auto res = base::SharedHttpClient().Do(base::Background(), s.Request("POST", "/v1/findings", note));
          if (!res) return;
          std::string file;
          const auto answer = Obj(res->body);
          // An answer without an entry leaves file empty; the pass then skips the later calls but
          // still counts as done.
          if (auto* e = answer.if_contains("entry")) file = Text(e->as_object().if_contains("file"));
          if (!file.empty()) {
            // Left open after the comma on purpose: each request below adds its own status and the
            // closing brace.
            const std::string files = R"({"files":[")" + file + R"("],)";
            (void)base::SharedHttpClient().Do(base::Background(), s.Request("POST", "/v1/findings/session",
                                                                            R"({"file":")" + file + R"("})"));
            (void)base::SharedHttpClient().Do(base::Background(),
                                              s.Request("POST", "/v1/findings/handle", files + R"("status":"open"})"));
            // Notes 0, 3, 6 and so on are resolved, so both folders fill and a kill can also fall
            // in the move from one to the other.
            if (i % 3 == 0) {
              (void)base::SharedHttpClient().Do(base::Background(),
                                                s.Request("POST", "/v1/findings/resolve", files + R"("status":"done"})"));
            }
          }
          // Counted after the whole pass, so the waiting thread knows that at least this many
          // passes have run all their calls.
          std::lock_guard lock(mu);
          ++done;
          cv.notify_all();
        }
      });
      {
        std::unique_lock lock(mu);
        // Waits for 2, 5, 8 and then 11 finished passes. The writer does not pause for it, so the
        // kill comes while later requests are under way, with older files already stored.
        cv.wait(lock, [&] { return done >= 2 + round * 3; });
      }
      // SIGKILL cannot be caught, so the server gets no chance to finish or tidy up a write. The
      // Wait after it makes sure the process is gone before its files are read.
      ASSERT_TRUE(s.child.Signal(SIGKILL));
      (void)s.child.Wait();
    }
    // At least one finding must have been stored, or the check of whole files would pass on empty
    // folders.
    EXPECT_GT(ExpectWholeFindings(data.Join("findings/personal")) +
                  ExpectWholeFindings(data.Join("findings/personal/done")),
              0);
  }
}

}  // namespace
}  // namespace molvek::cli
