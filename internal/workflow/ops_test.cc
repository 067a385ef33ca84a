/*
 * Drives the store through its named actions, with JSON going in and JSON text or an error message
 * coming out, and compares the answers word for word. Where an answer does not show what was
 * written, the tables are read with plain SQL. Each test gets its own store in a temporary
 * directory, but the steps inside a test build on one another, so their order matters. Leases and
 * retry delays are made to expire by setting their columns to zero instead of waiting. One test
 * goes below the actions and calls settleView on a connection of its own.
 */
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::Call;
using testing::J;
using testing::Sqlite3;

class WorkflowOpsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use st_ without
  // checking it.
  void SetUp() override {
    auto s = openStore(dir_.Path());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    st_ = std::move(*s);
  }
  // Success comes back as JSON text and failure as "error: " with the message, so one string
  // comparison covers both. An action without a result gives "null".
  std::string call(std::string_view action, const char* json) { return Call(*st_, action, json); }
  std::string call(std::string_view action, const Value& v) { return Call(*st_, action, v); }
  // Works on the database file by its path rather than through st_. In the output columns are
  // joined by "|" and each row ends with a newline.
  std::string sql(const std::string& q) { return Sqlite3(st_->path(), q); }
  // Starts run `id` with a running view.
  void start(const std::string& id, const std::string& extra_view = "") {
    // extra_view is pasted in after the events field, so it has to begin with a comma.
    const std::string data = R"({"run_id":")" + id + R"(","config":{"c":1},"view":{"status":"running","events":0)" +
                             extra_view + "}}";
    // A fatal assertion leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(call("start", data.c_str()), "null");
  }
  // ops is the JSON text of the whole array. With an empty view argument the "view" key is left
  // out of the request instead of being sent as null.
  std::string commit(const std::string& id, const std::string& ops, const std::string& view = "") {
    std::string data = R"({"run_id":")" + id + R"(","ops":)" + ops;
    if (!view.empty()) data += R"(,"view":)" + view;
    data += "}";
    return call("journal_commit", data.c_str());
  }
  std::string view(const std::string& id) {
    return call("view", (R"({"run_id":")" + id + R"("})").c_str());
  }

  // Declared before st_ and so destroyed after it: the store is gone before its directory is
  // removed.
  testutil::TempDir dir_;
  std::unique_ptr<store> st_;
};

// Follows a run row from prepare to start, with requests for unknown runs in between.
TEST_F(WorkflowOpsTest, RunRows) {
  EXPECT_EQ(call("view", "{}"), "null");
  EXPECT_EQ(call("save_view", R"({"view":{"status":"running"}})"), "error: unknown workflow run");
  EXPECT_EQ(call("prepare", R"({"run_id":"p","config":{"n":1},"view":{"status":"draft"}})"), "null");
  // Preparing fills only one of the two configs. After the start further down both are there,
  // because starting an existing run leaves the prepared one alone.
  EXPECT_EQ(call("binding", R"({"run_id":"p"})"), R"({"config":null,"prepared":{"n":1}})");
  EXPECT_EQ(call("binding", R"({"run_id":"none"})"), "null");
  start("p");
  EXPECT_EQ(call("binding", R"({"run_id":"p"})"), R"({"config":{"c":1},"prepared":{"n":1}})");
  start("q");
  // Two entries, not three: starting "p" updated the row that prepare had made.
  EXPECT_EQ(call("list", "{}"), R"([{"events":0,"status":"running"},{"events":0,"status":"running"}])");
  // The view is parsed and written out again, so 2.50 comes back as 2.5 and the keys come back
  // sorted. The answer and the stored text agree.
  EXPECT_EQ(call("save_view", R"({"run_id":"q","view":{"status":"running","events":2.50}})"),
            R"({"events":2.5,"status":"running"})");
  EXPECT_EQ(view("q"), R"({"events":2.5,"status":"running"})");
}

// Settles a completed, a stopped and a sessionless run, and finishes the first one twice.
TEST_F(WorkflowOpsTest, FinishSettlesOnce) {
  start("r", R"(,"originSessionId":"s","actors":[{"status":"completed"},{"status":"errored","modelWait":{}},{"status":"running","currentAction":{}},"junk"])");
  // "running" is no end state. The finish action appends its event before that check, so the empty
  // event list on the next line shows that the failed call was rolled back as a whole.
  EXPECT_EQ(call("finish", R"({"run_id":"r","view":{"status":"running"}})"), "error: invalid workflow settlement");
  EXPECT_EQ(call("events", R"({"run_id":"r"})"), "[]");
  EXPECT_EQ(call("finish", R"({"run_id":"ghost","view":{"status":"completed"}})"), "error: unknown workflow run");
  // The four actors cover four cases: completed stays, errored stays but loses its modelWait,
  // running becomes completed without its currentAction, and the string becomes an object with a
  // status.
  auto r = st_->call("finish", J(R"({"run_id":"r","view":{"status":"completed","originSessionId":"s",)"
                                 R"("actors":[{"status":"completed"},{"status":"errored","modelWait":{}},{"status":"running","currentAction":{}},"junk"]}})"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(toJSON(get(*r, "actors")),
            R"([{"status":"completed"},{"status":"errored"},{"status":"completed"},{"status":"completed"}])");
  // The key is set to null rather than removed, so its presence is tested and not its value.
  EXPECT_TRUE(has(*r, "currentAction"));
  // The time itself changes from run to run, so only the UTC offset, the last six characters, is
  // compared.
  EXPECT_EQ(str(get(*r, "settledAt")).substr(str(get(*r, "settledAt")).size() - 6), "+00:00");
  // The request carried no events count. The settling event got sequence 0, which makes the count
  // 1 and the delivery id workflow:r:1.
  EXPECT_EQ(toJSON(get(*r, "events")), "1");
  EXPECT_EQ(sql("SELECT delivery_id, status FROM workflow_outbox;"), "workflow:r:1|pending\n");
  // A second finish returns the stored view and appends nothing.
  EXPECT_EQ(call("finish", R"({"run_id":"r","view":{"status":"errored"}})"), view("r"));
  EXPECT_EQ(sql("SELECT count(*) FROM workflow_event;"), "1\n");
  EXPECT_EQ(call("events", R"({"run_id":"r"})").find(R"("event":{"status":"completed","type":"runtime-settled"})") !=
                std::string::npos,
            true);

  // The same kinds of actor under a stopped run: here the errored one is overwritten too, and only
  // the completed one keeps its status.
  start("s", R"(,"actors":[{"status":"errored"},{"status":"running"},{"status":"completed"}])");
  auto stopped = st_->call("finish", J(R"({"run_id":"s","view":{"status":"stopped","originSessionId":"x","actors":[{"status":"errored"},{"status":"running"},{"status":"completed"}]}})"));
  EXPECT_EQ(toJSON(get(*stopped, "actors")), R"([{"status":"stopped"},{"status":"stopped"},{"status":"completed"}])");
  start("t");
  // Neither actors nor an origin session are required for a run to complete.
  EXPECT_EQ(call("finish", R"({"run_id":"t","view":{"status":"completed"}})").find("error"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM workflow_outbox;"), "1\n");  // neither the stopped nor the sessionless run
}

// Covers the event count a delivery is numbered by: first the values settleView refuses, then the
// number a settlement through the journal arrives at.
TEST_F(WorkflowOpsTest, SettlementSequenceRules) {
  start("r");
  struct Case {
    const char* events;
    const char* want;
  } cases[] = {
      {R"("7")", "error: terminal sequence required"},
      {"7.0", "error: terminal sequence required"},
      {"-1", "error: terminal sequence required"},
      {"9223372036854775808", "error: out of range integral type conversion attempted"},
  };
  // The operations always set events before settling; settleView itself checks it.
  auto conn = openDatabase(st_->path());
  ASSERT_TRUE(conn.has_value());
  for (const auto& c : cases) {
    // Each case has its own txn and a freshly parsed view, since settleView has already edited the
    // view when it reaches the sequence check.
    txn t(**conn);
    Value v = J(std::string(R"({"status":"completed","originSessionId":"s","events":)") + c.events + "}");
    auto r = settleView(t, "r", v);
    ASSERT_FALSE(r.has_value()) << c.events;
    EXPECT_EQ("error: " + r.error().Message(), c.want);
  }
  (*conn)->close();
  // A run settled at 7 events queues workflow:r:7; a second settlement at 7 adds nothing.
  ASSERT_EQ(commit("r", R"([{"method":"createRun","args":[{"runId":"r","status":"running"}]}])"), "null");
  // These take sequences 0 to 5, so the settling event below gets 6 and the count becomes 7.
  for (int i = 0; i < 6; ++i) commit("r", R"([{"method":"appendEvent","args":["r",{"type":"x"}]}])");
  const char* settle = R"([{"method":"updateRunStatus","args":["r","completed",{"result":"ok"}]},{"method":"appendEvent","args":["r",{"type":"run-settled"}]}])";
  // The view sent along still says "running". The status update in the same commit is what makes
  // the stored view completed, as checked below.
  EXPECT_NE(commit("r", settle, R"({"status":"running","originSessionId":"s"})").find("\"sequence\":6"), std::string::npos);
  EXPECT_EQ(sql("SELECT delivery_id||' '||terminal_sequence||' '||status FROM workflow_outbox;"), "workflow:r:7 7 pending\n");
  const Value v = J(view("r"));
  EXPECT_EQ(str(get(v, "status")), "completed");
  // The preview is the result written as JSON, so a string keeps its quotes.
  EXPECT_EQ(str(get(v, "resultPreview")), "\"ok\"");
  EXPECT_EQ(toJSON(get(v, "events")), "7");
  // The stored view is already terminal, so finish returns it without settling again and the
  // outbox keeps its single row.
  call("finish", R"({"run_id":"r","view":{"status":"completed","originSessionId":"s","events":7}})");
  EXPECT_EQ(sql("SELECT count(*) FROM workflow_outbox;"), "1\n");
}

// Takes effects from recording to closing by their node, then permission requests through each way
// they can be answered or lapse.
TEST_F(WorkflowOpsTest, EffectsAndPermissions) {
  start("r");
  EXPECT_EQ(call("effect", R"({"run_id":"r","record":{}})"), "error: effect_id required");
  // "b" is recorded before "a" on purpose, so that the listing below shows the order by id.
  EXPECT_EQ(call("effect", R"({"run_id":"r","effect_id":"b","record":{"instance":{"siteId":"s","ordinal":2},"n":1}})"), "null");
  EXPECT_EQ(call("effect", R"({"run_id":"r","effect_id":"a","record":{"instance":{"siteId":"s","ordinal":3}}})"), "null");
  EXPECT_EQ(call("effect", R"({"run_id":"r","effect_id":"c","record":{}})"), "null");
  // An effect id can be used once within a run. The second insert fails on the table's key and
  // does not overwrite the first record.
  EXPECT_EQ(call("effect", R"({"run_id":"r","effect_id":"a","record":{}})"),
            "error: UNIQUE constraint failed: workflow_effect.run_id, workflow_effect.effect_id");
  // A record without an instance stores the JSON text null in that column.
  EXPECT_EQ(sql("SELECT instance_json FROM workflow_effect WHERE effect_id='c';"), "null\n");
  EXPECT_EQ(call("effects", R"({"run_id":"r"})"),
            R"([{"instance":{"ordinal":3,"siteId":"s"}},{"instance":{"ordinal":2,"siteId":"s"},"n":1},{}])");
  // A completed node closes exactly the effects of its instance.
  EXPECT_EQ(commit("r", R"([{"method":"putNode","args":[{"runId":"r","siteId":"s","ordinal":2,"status":"completed"}]}])"), "null");
  // Ordinal 2 is gone and ordinal 3 is left, although both belong to site "s": site and ordinal
  // must both match.
  EXPECT_EQ(call("effects", R"({"run_id":"r"})"), R"([{"instance":{"ordinal":3,"siteId":"s"}},{}])");
  // So does a failed one: its outcome is recorded, and nothing is left for the user to decide.
  EXPECT_EQ(commit("r", R"([{"method":"putNode","args":[{"runId":"r","siteId":"s","ordinal":3,"status":"failed"}]}])"), "null");
  // The effect without an instance stays, since it names no node that could close it.
  EXPECT_EQ(call("effects", R"({"run_id":"r"})"), R"([{}])");

  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q"})"), "error: status required");
  EXPECT_EQ(call("permission", R"({"run_id":"r","status":"pending"})"), "error: request_id required");
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q1","status":"pending","record":{"n":1}})"), "true");
  // A repeated request is an error, not false; false is kept for a run that is not running.
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q1","status":"pending","record":{}})"),
            "error: UNIQUE constraint failed: workflow_permission.run_id, workflow_permission.request_id");
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q2","status":"pending","record":{"n":2}})"), "true");
  // The status text is not checked by the action but by the table. The failed update leaves q2
  // pending, so it still appears in the next listing.
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q2","status":"maybe"})"),
            "error: CHECK constraint failed: status IN ('pending','approved','denied','cancelled','invalidated')");
  EXPECT_EQ(call("permissions", R"({"run_id":"r"})"), R"([{"n":1},{"n":2}])");
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q1","status":"approved"})"), "true");
  // The request was answered one line earlier and is no longer pending, so the second answer
  // changes nothing. An unknown id gives the same false.
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q1","status":"denied"})"), "false");
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"zz","status":"denied"})"), "false");
  EXPECT_EQ(call("permissions", R"({"run_id":"r"})"), R"([{"n":2}])");
  // Saving a non-running view invalidates what is pending.
  call("save_view", R"({"run_id":"r","view":{"status":"stopped"}})");
  EXPECT_EQ(call("permissions", R"({"run_id":"r"})"), "[]");
  // Only the pending request was closed; the approval given before is kept.
  EXPECT_EQ(sql("SELECT request_id||':'||status FROM workflow_permission ORDER BY rowid;"), "q1:approved\nq2:invalidated\n");
  // The view now says "stopped", so the insert adds no row. A run that does not exist is treated
  // the same way.
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q3","status":"pending","record":{}})"), "false");
  EXPECT_EQ(call("permission", R"({"run_id":"ghost","request_id":"q3","status":"pending","record":{}})"), "false");
  // Starting an existing run invalidates its pending requests too.
  start("r");
  // Accepted again because the start put the view back to "running". The next start then closes
  // it.
  EXPECT_EQ(call("permission", R"({"run_id":"r","request_id":"q4","status":"pending","record":{}})"), "true");
  start("r");
  EXPECT_EQ(call("permissions", R"({"run_id":"r"})"), "[]");
}

// Feeds the journal single operations, then batches, and reads the result back through snapshot,
// events and the tables.
TEST_F(WorkflowOpsTest, JournalCommits) {
  start("r");
  // Starting a run writes its row but no journal record, so run is null here.
  EXPECT_EQ(call("snapshot", R"({"run_id":"r"})"), R"({"actors":[],"events":[],"nodes":[],"run":null})");
  // An object in place of the array is refused, while an empty array is a valid commit that does
  // nothing.
  EXPECT_EQ(commit("r", "{}"), "error: journal operations required");
  EXPECT_EQ(commit("r", "[]"), "null");
  struct Case {
    const char* ops;
    const char* want;
  } cases[] = {
      {R"([{"args":[]}])", "error: method required"},
      {R"([{"method":"putNode","args":[{"runId":"other","siteId":"s","ordinal":1}]}])", "error: journal run scope mismatch"},
      {R"([{"method":"putNode"}])", "error: journal run scope mismatch"},
      {R"([{"method":"putActor","args":[{"runId":"r","ordinal":1}]}])", "error: siteId required"},
      {R"([{"method":"putActor","args":[{"runId":"r","siteId":"s","ordinal":1.5}]}])", "error: ordinal required"},
      {R"([{"method":"putActor","args":[{"runId":"r","siteId":"s","ordinal":9223372036854775808}]}])", "error: ordinal required"},
      {R"([{"method":"updateRunUsage","args":["r",5]}])", "error: unknown journal run"},
      {R"([{"method":"appendEvent","args":["x",{}]}])", "error: journal run scope mismatch"},
      {R"([{"method":"createRun","args":[{"runId":"x"}]}])", "error: journal run scope mismatch"},
      {R"([{"method":"createRun","args":[{"runId":"r","status":"pending","result":1,"failure":"f","stopReason":"s","supersededBy":"z"}]}])", "null"},
      {R"([{"method":"createRun","args":[{"runId":"r"}]}])", "error: journal run already exists or missing"},
      {R"([{"method":"explode","args":["r"]}])", "error: unsupported journal operation: explode"},
  };
  // The cases share one run and depend on their order: the usage update needs the journal run to
  // be missing, the full createRun then creates it, and the one after that must find it there.
  for (const auto& c : cases) EXPECT_EQ(commit("r", c.ops), c.want) << c.ops;

  EXPECT_EQ(commit("r", R"([{"method":"updateRunStatus","args":["r","running"]}])"), "null");
  // Going back to "running" drops the result, failure, stopReason and supersededBy that createRun
  // had stored.
  EXPECT_EQ(toJSON(get(J(call("snapshot", R"({"run_id":"r"})")), "run")), R"({"runId":"r","status":"running"})");
  commit("r", R"([{"method":"updateRunStatus","args":["r","errored",{"failure":{"m":1},"result":4}]}])");
  commit("r", R"([{"method":"updateRunStatus","args":["r","completed",{"result":5}]}])");
  commit("r", R"([{"method":"updateRunUsage","args":["r"]},{"method":"updateRunCaps","args":["r",{"a":1}]}])");
  // Completing replaced result 4 with 5 and removed the failure of the errored state. A usage
  // update without a value stores null, and the caps are kept as given.
  EXPECT_EQ(toJSON(get(J(call("snapshot", R"({"run_id":"r"})")), "run")),
            R"({"caps":{"a":1},"result":5,"runId":"r","spentTokens":null,"status":"completed"})");

  // Three appends in one commit: 0, 1, 2; the commit returns the third and the view counts 3.
  const std::string three = commit("r",
                                   R"([{"method":"appendEvent","args":["r",{"type":"a"}]},{"method":"appendEvent","args":["r",{"type":"b"}]},)"
                                   R"({"method":"appendEvent","args":["r",{"type":"c"}]}])",
                                   R"({"status":"running","events":0})");
  // Only a part of the answer is compared, as it holds more than the event and its sequence.
  EXPECT_NE(three.find(R"("event":{"type":"c"},"sequence":2)"), std::string::npos) << three;
  // The view was sent with events 0; the commit replaced that with the last sequence plus one.
  EXPECT_EQ(view("r"), R"({"events":3,"status":"running"})");
  // These take sequences 3 to 7, which makes eight events for the paging checks below.
  for (int i = 0; i < 5; ++i) commit("r", R"([{"method":"appendEvent","args":["r",{"type":"x"}]}])");
  // Joins the sequences into one string, so that a single comparison checks which events came
  // back, how many and in what order.
  auto seqs = [&](const char* data) {
    std::string out;
    const Value list = *st_->call("events", J(data));
    for (const Value& e : list.array()) out += toJSON(get(e, "sequence")) + " ";
    return out;
  };
  // The starting sequence itself is left out: after 4 with a limit of 2 gives 5 and 6.
  EXPECT_EQ(seqs(R"({"run_id":"r","after_sequence":4,"limit":2})"), "5 6 ");
  // A negative limit yields nothing here, whereas a negative LIMIT in SQLite itself would mean no
  // limit at all.
  EXPECT_EQ(seqs(R"({"run_id":"r","after_sequence":4,"limit":-3})"), "");
  // The string "4" and the fraction 2.0 are not integers, so both are treated as absent and all
  // events come back.
  EXPECT_EQ(seqs(R"({"run_id":"r","after_sequence":"4","limit":2.0})"), "0 1 2 3 4 5 6 7 ");
  EXPECT_EQ(seqs(R"({"run_id":"r"})"), "0 1 2 3 4 5 6 7 ");

  // Node and actor rows keep their place across upserts.
  commit("r", R"([{"method":"putNode","args":[{"runId":"r","siteId":"b","ordinal":0,"v":1}]},{"method":"putNode","args":[{"runId":"r","siteId":"a","ordinal":0}]},)"
              R"({"method":"putNode","args":[{"runId":"r","siteId":"b","ordinal":0,"v":2}]},{"method":"putActor","args":[{"runId":"r","siteId":"x","ordinal":-1}]}])");
  const Value snap = J(call("snapshot", R"({"run_id":"r"})"));
  // "b" was put first, then "a", then "b" again. It keeps first place with the newer v of 2, so
  // the rows are not sorted by site.
  EXPECT_EQ(toJSON(get(snap, "nodes")), R"([{"ordinal":0,"runId":"r","siteId":"b","v":2},{"ordinal":0,"runId":"r","siteId":"a"}])");
  EXPECT_EQ(toJSON(get(snap, "actors")), R"([{"ordinal":-1,"runId":"r","siteId":"x"}])");
  // Three and five appends; the node and actor puts add no events.
  EXPECT_EQ(get(snap, "events").array().size(), 8u);

  // A row put again by the next put into its table is written once, with the batch's last
  // record; the earlier put is still checked, and a completed one still closes its effects.
  EXPECT_EQ(call("effect", R"({"run_id":"r","effect_id":"e","record":{"instance":{"siteId":"c","ordinal":1}}})"), "null");
  // A template for one node, with the status filled in by Sprintf. The site and ordinal are those
  // of effect "e" recorded above.
  const std::string node_c = R"({"method":"putNode","args":[{"runId":"r","siteId":"c","ordinal":1,"status":"%s"}]})";
  // The two puts of the node are separated by an actor put and an event, so they count as the same
  // row although they are not neighbours in the batch.
  EXPECT_EQ(commit("r", "[" + base::Sprintf(node_c, "completed") + R"(,{"method":"putActor","args":[{"runId":"r","siteId":"x","ordinal":-1,"v":3}]},)" +
                            R"({"method":"appendEvent","args":["r",{"type":"y"}]},)" + base::Sprintf(node_c, "running") + "]"),
            "null");
  // The record that is kept says "running", yet the effect is closed, because the completed put
  // earlier in the batch was still taken into account.
  EXPECT_EQ(call("effects", R"({"run_id":"r"})"), "[]");
  // Ordered by id to show that "c" has one row, after the older two, with the last status.
  EXPECT_EQ(sql("SELECT site_id||':'||record_json FROM workflow_node ORDER BY id;"),
            "b:{\"ordinal\":0,\"runId\":\"r\",\"siteId\":\"b\",\"v\":2}\na:{\"ordinal\":0,\"runId\":\"r\",\"siteId\":\"a\"}\n"
            "c:{\"ordinal\":1,\"runId\":\"r\",\"siteId\":\"c\",\"status\":\"running\"}\n");
  // The actor row from the earlier commit was updated in place, so there is still just one.
  EXPECT_EQ(sql("SELECT record_json FROM workflow_actor;"), "{\"ordinal\":-1,\"runId\":\"r\",\"siteId\":\"x\",\"v\":3}\n");
  // The first put names another run. The valid put of the same site and ordinal after it does not
  // hide that, and the whole commit is refused.
  EXPECT_EQ(commit("r", R"([{"method":"putNode","args":[{"runId":"other","siteId":"c","ordinal":1}]},)" + base::Sprintf(node_c, "failed") + "]"),
            "error: journal run scope mismatch");
}

// Checks that the result preview is limited to 4000 characters, counting characters and not bytes.
TEST_F(WorkflowOpsTest, ResultPreviewIsCutByCharacters) {
  start("r");
  commit("r", R"([{"method":"createRun","args":[{"runId":"r"}]}])");
  std::string big;
  // Each of these letters is two bytes but one character, so a cut by bytes would give other
  // lengths.
  for (int i = 0; i < 2499; ++i) big += "é";  // 2499 chars + 2 quotes = 2501
  // The doubled text is 4998 characters plus two quotes, 5000 in all, and is cut to 4000. The
  // single one fits and stays whole.
  for (auto [body, want] : std::vector<std::pair<std::string, std::size_t>>{{big + big, 4000}, {big, 2501}}) {
    Value ops = J(R"([{"method":"updateRunStatus","args":["r","completed",{}]},{"method":"appendEvent","args":["r",{"type":"run-settled"}]}])");
    set(ops.array()[0].object()["args"].array()[2], "result", body);
    Value data(Object{});
    set(data, "run_id", "r");
    set(data, "ops", ops);
    set(data, "view", J(R"({"status":"running"})"));
    ASSERT_EQ(call("journal_commit", data).find("error"), std::string::npos);
    const std::string preview = str(get(J(view("r")), "resultPreview"));
    EXPECT_EQ(base::RuneCount(preview), want);
    // The cut is made at the end, so the opening quote of the JSON text is still there.
    EXPECT_EQ(preview[0], '"');
    // Puts the view back to "running", so that the second pass settles a live run and not one that
    // has already ended.
    start("r");
  }
}

// Follows one delivery through claim, heartbeat, dispatch and receipt, through a lost lease, and
// up to the limit of five attempts.
TEST_F(WorkflowOpsTest, OutboxLeases) {
  start("r", R"(,"originSessionId":"s")");
  call("finish", R"({"run_id":"r","view":{"status":"completed","originSessionId":"s"}})");
  EXPECT_EQ(call("claim", R"({"run_id":"r"})"), "error: delivery_id required");
  EXPECT_EQ(call("claim", R"({"run_id":"r","delivery_id":"nope"})"), "null");
  const Value c1 = J(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})"));
  const std::string t1 = str(get(c1, "ownership_token"));
  ASSERT_TRUE(validUUID(t1)) << toJSON(c1);
  // The claim itself counts as the attempt, before any receipt is given.
  EXPECT_EQ(toJSON(get(c1, {"delivery", "attempts"})), "1");
  EXPECT_EQ(str(get(c1, {"delivery", "status"})), "claimed");
  std::int64_t lease = 0;
  asI64(get(c1, {"delivery", "leaseUntil"}), lease);
  // The margin leaves room for the time between the claim and this check; at least 50 seconds must
  // still be ahead.
  EXPECT_GE(lease, nowMillis() + 50000);
  // While the lease runs, a second claim gets null and not an error.
  EXPECT_EQ(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})"), "null");

  // Builds a request for the one delivery of this test. extra follows the closing quote of the
  // token, so it must begin with a comma.
  auto holder = [&](const char* action, const std::string& token, const std::string& extra = "") {
    return call(action, (R"({"run_id":"r","delivery_id":"workflow:r:1","ownership_token":")" + token + "\"" + extra + "}").c_str());
  };
  EXPECT_EQ(call("heartbeat", R"({"run_id":"r"})"), "error: ownership_token required");
  EXPECT_EQ(call("heartbeat", R"({"run_id":"r","ownership_token":"x"})"), "error: delivery_id required");
  EXPECT_EQ(holder("heartbeat", t1), "true");
  // A wrong token answers false, while a missing one is an error as above.
  EXPECT_EQ(holder("heartbeat", "other"), "false");
  EXPECT_EQ(holder("dispatch", t1), "true");
  // Each outcome needs its own field: applied needs a reply and failed needs an error text.
  EXPECT_EQ(holder("receipt", t1, R"(,"status":"applied")"), "error: reply required");
  EXPECT_EQ(holder("receipt", t1, R"(,"status":"failed")"), "error: error required");

  // The lease runs out: a new claim wins and the old token is dead.
  sql("UPDATE workflow_outbox SET lease_until=0;");
  const Value c2 = J(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})"));
  const std::string t2 = str(get(c2, "ownership_token"));
  ASSERT_FALSE(t2.empty());
  EXPECT_NE(t1, t2);
  // Still true under the new claim, so the new holder can see that the earlier one had got as far
  // as dispatching.
  EXPECT_EQ(get(c2, {"delivery", "generationStarted"}).asBool(), true);
  EXPECT_EQ(holder("heartbeat", t1), "false");
  // A reply that arrives under the old token is not accepted, even though it is complete and the
  // delivery is still open.
  EXPECT_EQ(holder("receipt", t1, R"(,"status":"applied","reply":"x")"), "false");

  // A retryable failure: claimable again after the retry delay, attempts kept.
  EXPECT_EQ(holder("receipt", t2, R"(,"status":"failed","error":"boom")"), "true");
  EXPECT_EQ(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})"), "null");  // retry_at in the future
  const Value failed = J(call("outbox", R"({"run_id":"r"})"));
  EXPECT_EQ(str(get(failed, "status")), "failed");
  EXPECT_EQ(str(get(failed, "error")), "boom");
  // Two claims so far; the failed receipt adds nothing to the count.
  EXPECT_EQ(toJSON(get(failed, "attempts")), "2");
  EXPECT_TRUE(get(failed, "leaseUntil").isNull());
  sql("UPDATE workflow_outbox SET retry_at=0;");
  // With the delay set to zero this is the third claim, and its token is the one the loop starts
  // from.
  std::string t = str(get(J(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})")), "ownership_token"));
  ASSERT_FALSE(t.empty());
  // Up to the fifth claim, then nothing.
  for (int attempt = 4; attempt <= 6; ++attempt) {
    EXPECT_EQ(holder("receipt", t, R"(,"status":"failed","error":"e")"), "true");
    sql("UPDATE workflow_outbox SET retry_at=0;");
    t = str(get(J(call("claim", R"({"run_id":"r","delivery_id":"workflow:r:1"})")), "ownership_token"));
    EXPECT_EQ(t.empty(), attempt > 5) << attempt;
    // Also ends the loop if a claim is refused too early, since the next receipt would have no
    // token to send.
    if (t.empty()) break;
  }
  // The refused sixth claim was not counted.
  EXPECT_EQ(toJSON(get(J(call("outbox", R"({"run_id":"r"})")), "attempts")), "5");
}

// Covers the states a delivery cannot leave, and what becomes of it when its run is started again.
TEST_F(WorkflowOpsTest, OutboxFinalStatesAndResume) {
  // Leaves the run completed with a single event, so its delivery id always ends in 1, which the
  // two helpers below rely on.
  auto settled = [&](const std::string& id) {
    start(id, R"(,"originSessionId":"s")");
    call("finish", (R"({"run_id":")" + id + R"(","view":{"status":"completed","originSessionId":"s"}})").c_str());
  };
  // Gives the token, or an empty string when the claim was refused and the answer is null.
  auto claim = [&](const std::string& id) {
    return str(get(J(call("claim", (R"({"run_id":")" + id + R"(","delivery_id":"workflow:)" + id + R"(:1"})").c_str())),
                   "ownership_token"));
  };
  // Here the comma after the token is already in the text, so rest begins directly with a field.
  auto receipt = [&](const std::string& id, const std::string& token, const std::string& rest) {
    return call("receipt", (R"({"run_id":")" + id + R"(","delivery_id":"workflow:)" + id + R"(:1","ownership_token":")" +
                            token + "\"," + rest + "}")
                               .c_str());
  };
  settled("a");
  std::string ta = claim("a");
  EXPECT_EQ(receipt("a", ta, R"("status":"applied","reply":"done")"), "true");
  EXPECT_EQ(claim("a"), "");
  const Value applied = J(call("outbox", R"({"run_id":"a"})"));
  EXPECT_EQ(str(get(applied, "status")), "applied");
  EXPECT_EQ(str(get(applied, "reply")), "done");
  EXPECT_TRUE(get(applied, "appliedAt").isNumber());
  // The token did belong to the claim that applied it, but a finished delivery takes no further
  // receipt.
  EXPECT_EQ(receipt("a", ta, R"("status":"failed","error":"late")"), "false");

  settled("b");
  std::string tb = claim("b");
  EXPECT_EQ(receipt("b", tb, R"("status":"failed","error":"fatal","retryable":false)"), "true");
  sql("UPDATE workflow_outbox SET retry_at=0;");
  // The retry time has passed, and still there is no claim. A failure that may not be retried sets
  // attempts straight to 5, the limit, after one real claim.
  EXPECT_EQ(claim("b"), "");
  EXPECT_EQ(toJSON(get(J(call("outbox", R"({"run_id":"b"})")), "attempts")), "5");

  // A resumed run freezes its old row; its next settlement queues a newer one that "outbox" shows.
  settled("c");
  std::string tc = claim("c");
  start("c", R"(,"originSessionId":"s")");
  commit("c", R"([{"method":"appendEvent","args":["c",{"type":"x"}]}])", R"({"status":"running","originSessionId":"s"})");
  // The token is the right one and its lease has not run out; it is the resumed run that makes the
  // old delivery refuse it.
  EXPECT_EQ(call("heartbeat", (R"({"run_id":"c","delivery_id":"workflow:c:1","ownership_token":")" + tc + "\"}").c_str()), "false");
  EXPECT_EQ(receipt("c", tc, R"("status":"applied","reply":"r")"), "false");
  sql("UPDATE workflow_outbox SET lease_until=0;");
  // Even with an expired lease the old row cannot be claimed, so the earlier outcome is not
  // delivered after a resume.
  EXPECT_EQ(claim("c"), "");
  call("finish", R"({"run_id":"c","view":{"status":"errored","originSessionId":"s"}})");
  // The first finish took sequence 0, the extra event 1 and the second finish 2, so the view
  // counts 3 events.
  EXPECT_EQ(str(get(J(call("outbox", R"({"run_id":"c"})")), "deliveryId")), "workflow:c:3");
  EXPECT_EQ(call("outbox", R"({"run_id":"none"})"), "null");
}

// A delivery root allows two runs, and none once one of them has delivered. The checks go through
// prepare, start and the two delivery queries.
TEST_F(WorkflowOpsTest, DeliveryReservations) {
  const char* prep = R"({"run_id":"%s","config":{},"view":{"status":"draft","deliveryRoot":"root"}})";
  auto prepare = [&](const char* id) { return call("prepare", base::Sprintf(prep, id).c_str()); };
  EXPECT_EQ(prepare("r1"), "null");
  EXPECT_EQ(prepare("r2"), "null");
  EXPECT_EQ(prepare("r3"), "error: WORKFLOW_DELIVERY_BUDGET_EXHAUSTED: two delivery attempts already reserved");
  // Starting a run that was never prepared makes a reservation too, so it meets the same limit.
  EXPECT_EQ(call("start", R"({"run_id":"r3","config":{},"view":{"status":"running","deliveryRoot":"root"}})"),
            "error: WORKFLOW_DELIVERY_BUDGET_EXHAUSTED: two delivery attempts already reserved");
  // An existing run of the root may start again.
  EXPECT_EQ(call("start", R"({"run_id":"r2","config":{},"view":{"status":"running","deliveryRoot":"root"}})"), "null");
  EXPECT_EQ(call("delivery_check", R"({"run_id":"r2"})"), "null");
  EXPECT_EQ(call("delivery_check", R"({"run_id":"nope"})"), "error: workflow run not found");
  start("plain");
  // The run exists but its view names no root, which is a different error from an unknown run.
  EXPECT_EQ(call("delivery_check", R"({"run_id":"plain"})"), "error: workflow delivery root missing");

  // r2 completes with a primary artifact: the root is delivered.
  commit("r2", R"([{"method":"putNode","args":[{"runId":"r2","siteId":"artifact#1","ordinal":0,"kind":"artifact","status":"completed","result":{"primary":true}}]}])");
  call("finish", R"({"run_id":"r2","view":{"status":"completed","deliveryRoot":"root"}})");
  const std::string done = "error: WORKFLOW_DELIVERY_ALREADY_COMPLETED: delivery succeeded in r2; use the published artifact";
  // Both reservations are used up as well, but the finished delivery is what gets reported.
  EXPECT_EQ(prepare("r4"), done);
  // This run holds a reservation and would pass the limit; it is refused because its root is
  // already delivered.
  EXPECT_EQ(call("start", R"({"run_id":"r1","config":{},"view":{"status":"running","deliveryRoot":"root"}})"), done);
  EXPECT_EQ(call("delivery_check", R"({"run_id":"r1"})"), done);

  const Value src = J(call("delivery_source", R"({"run_id":"r1","state_dir":"ignored"})"));
  EXPECT_EQ(toJSON(get(src, "used")), "2");
  EXPECT_EQ(str(get(src, "root")), "root");
  EXPECT_EQ(str(get(src, "completedRunId")), "r2");
  // The run was prepared but never journaled, and its start was refused, so it has neither a run
  // record nor a config.
  EXPECT_TRUE(get(src, "run").isNull());
  EXPECT_EQ(toJSON(get(src, "config")), "null");
  EXPECT_EQ(call("delivery_source", R"({"run_id":"nope"})"), "error: workflow run not found");

  // Without a root the run id is the root, and the runs naming it count.
  call("prepare", R"({"run_id":"orig","config":{"k":1},"view":{"status":"draft"}})");
  call("prepare", R"({"run_id":"rec","config":{},"view":{"status":"draft","deliveryRoot":"orig"}})");
  const Value own = J(call("delivery_source", R"({"run_id":"orig"})"));
  // Only "rec" names "orig" as its root; the original run does not count itself.
  EXPECT_EQ(toJSON(get(own, "used")), "1");
  EXPECT_EQ(str(get(own, "root")), "orig");
  EXPECT_TRUE(get(own, "completedRunId").isNull());
  EXPECT_TRUE(get(own, "config").isNull());  // prepared only
}

// Checks the size limit of delivery_source on both sides of its boundary.
TEST_F(WorkflowOpsTest, DeliverySourceSizeBoundary) {
  start("r");
  // One node record of exactly 262144 bytes is accepted, one more byte is refused.
  const std::string head = R"({"ordinal":0,"pad":")";
  const std::string tail = R"(","runId":"r","siteId":"s"})";
  // What remains after the fixed text and the two-byte letter is filled with plain one-byte
  // letters. The keys are already in sorted order, so writing the record out again does not change
  // its length.
  const std::size_t pad = 262144 - head.size() - tail.size() - 2;  // "é" is two bytes
  Value rec = J(head + std::string(pad, 'x') + "é" + tail);
  ASSERT_EQ(toJSON(rec).size(), 262144u);
  Value data(Object{});
  set(data, "run_id", "r");
  Value op(Object{});
  set(op, "method", "putNode");
  set(op, "args", Array{rec});
  set(data, "ops", Array{op});
  // The commit takes both records, the larger one too; the limit applies only when the results are
  // read for a delivery.
  ASSERT_EQ(call("journal_commit", data), "null");
  EXPECT_EQ(call("delivery_source", R"({"run_id":"r"})").find("error"), std::string::npos);
  set(rec, "pad", std::string(pad + 1, 'x') + "é");
  set(data.object()["ops"].array()[0], "args", Array{rec});
  // The site and ordinal are the same, so the larger record replaces the first and there is still
  // one node.
  ASSERT_EQ(call("journal_commit", data), "null");
  // The record is now 262145 bytes but only 262144 characters, so the refusal shows that bytes are
  // counted.
  EXPECT_EQ(call("delivery_source", R"({"run_id":"r"})"),
            "error: WORKFLOW_DELIVERY_SOURCE_TOO_LARGE: results remain in the journal; inspect the saved files before "
            "delivery recovery");
}

}  // namespace
}  // namespace molvek::workflow
