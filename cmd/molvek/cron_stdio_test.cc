// Scheduled jobs through a real molvek stdio child: the cron. methods over the data folder's
// core-cron store, a job store held by the test acting as the desktop host, and a run whose
// model finds cron_create through the tool search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends a request and returns its reply (without the id); other lines go to `others`.
std::string Call(Child& c, std::string_view method, std::string_view params, std::vector<std::string>* others = nullptr) {
  static int n = 0;
  const std::string id = "c" + std::to_string(++n);
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  const std::string prefix = R"({"id":")" + id + R"(",)";
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
    if (others) others->push_back(line);
  }
  return "<eof>";
}

// Reads lines until one is the cron.changed event of the job (which may have come already).
void WaitChanged(Child& c, std::string_view id, std::vector<std::string>& seen) {
  const std::string want = base::Sprintf(R"({"id":null,"event":"cron.changed","data":{"job_id":"%s"}})", id);
  if (std::erase(seen, want) > 0) return;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line == want) return;
  }
  ADD_FAILURE() << "no cron.changed for " << id;
}

TEST(CronStdio, MethodsOverTheDataFolderStore) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio"});
  const std::string root = data.Join("core-cron");
  EXPECT_EQ(Call(c, "cron.status", "{}"),
            base::Sprintf(R"({"result":{"account_store_root":"%s","backend":"local_dir","configured":true,"root":"%s","store_path":"%s/cron-jobs.json"}})",
                          root, root, root));
  std::vector<std::string> events;
  const std::string made =
      Call(c, "cron.create", R"({"schedule":"0 9 * * 1-5","name":" standup ","prompt":"Summarise","delivery":{"channel":"feishu","chat_id":"c1"}})", &events);
  ASSERT_THAT(made, StartsWith(R"({"result":{"id":"cron_)"));
  const std::string id = made.substr(17, 17);
  // Events leave by their own writer and may trail many replies: taken now, the creation's
  // event cannot pass later for the change of a trigger below.
  WaitChanged(c, id, events);
  EXPECT_THAT(made, HasSubstr(R"(,"name":"standup","prompt":"Summarise","schedule":"0 9 * * 1-5","enabled":true,"session_mode":"isolated","delivery":{"channel":"feishu","chat_id":"c1"},"created_at":")"));
  EXPECT_EQ(Call(c, "cron.get", base::Sprintf(R"({"id":"%s"})", id)), made);
  EXPECT_EQ(Call(c, "cron.list", "null"), R"({"result":[)" + made.substr(10, made.size() - 11) + "]}");
  struct Row {
    std::string method, params, want;
  } rows[] = {
      {"cron.create", "{}", R"({"error":{"code":-2,"message":"missing schedule"}})"},
      {"cron.update", R"({"id":"nope","name":"x"})", R"({"error":{"code":-3,"message":"cron job not found: nope"}})"},
      {"cron.update", base::Sprintf(R"({"id":"%s","enabled":"no"})", id), R"({"error":{"code":-2,"message":"enabled must be a boolean"}})"},
      {"cron.trigger", R"({"id":"nope"})", R"({"error":{"code":-3,"message":"cron job not found: nope"}})"},
      {"cron.import_legacy", base::Sprintf(R"({"path":"%s/./cron-jobs.json"})", root),
       R"({"error":{"code":-2,"message":"path is the core store itself"}})"},
      {"cron.other", "{}", R"({"error":{"code":-1,"message":"unknown method: cron.other"}})"},
      {"cron.configure", "[]", R"({"error":{"code":-2,"message":"cron.configure params must be a JSON object"}})"},
      {"cron.configure", R"({"backend":"local_dir","root":"../../x"})",
       R"({"error":{"code":-2,"message":"cron.configure local_dir requires an absolute root"}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(Call(c, r.method, r.params), r.want) << r.method << r.params;

  // Five triggers without a model provider disable the job.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> seen;
    EXPECT_EQ(Call(c, "cron.trigger", base::Sprintf(R"({"id":"%s"})", id), &seen),
              base::Sprintf(R"({"result":{"triggered":"%s"}})", id));
    WaitChanged(c, id, seen);
  }
  const std::string now = Call(c, "cron.get", base::Sprintf(R"({"id":"%s"})", id));
  EXPECT_THAT(now, HasSubstr(R"("enabled":false)"));
  EXPECT_THAT(now, HasSubstr(R"("last_run_ok":false,"last_run_error":"no LLM provider credentials configured","last_run_error_code":"provider_unavailable","consecutive_errors":5)"));
  EXPECT_THAT(Call(c, "cron.update", base::Sprintf(R"({"id":"%s","enabled":true,"reset_errors":true})", id)),
              HasSubstr(R"("enabled":true)"));
  EXPECT_EQ(Call(c, "cron.delete", base::Sprintf(R"({"id":"%s"})", id), &events), R"({"result":{"deleted":true}})");
  WaitChanged(c, id, events);  // the deletion's event may come before or after its reply

  // A job file edited by hand into garbage blocks every operation and stays as it is.
  data.WriteFile("core-cron/cron-jobs.json", "[{\"id\": \"x\", garbage");
  EXPECT_EQ(Call(c, "cron.list", "{}"),
            R"({"error":{"code":-3,"message":"parse cron store: invalid character 'g' looking for beginning of object key string"}})");
  EXPECT_EQ(data.ReadFile("core-cron/cron-jobs.json"), "[{\"id\": \"x\", garbage");
  EXPECT_EQ(Call(c, "cron.configure", "{}"), R"({"result":{"configured":false}})");
  EXPECT_EQ(Call(c, "cron.list", "{}"), R"({"error":{"code":-3,"message":"CRON_ENGINE_NOT_CONFIGURED"}})");
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

// The next host call of the child; answers nothing.
struct HostCall {
  std::string name, request_id, params;
};

HostCall NextHostCall(Child& c, std::vector<std::string>& others) {
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("event")) != "tool.execute") {
      others.push_back(line);
      continue;
    }
    EXPECT_EQ(Str(o.if_contains("id")), "cron.store");
    const auto& d = o.at("data").as_object();
    return {Str(d.if_contains("name")), Str(d.if_contains("request_id")), boost::json::serialize(d.at("params"))};
  }
  return {};
}

void Answer(Child& c, const HostCall& call, std::string_view result) {
  c.Send(base::Sprintf(R"({"id":"ans","method":"tool.respond","params":{"request_id":%s,"result":%s}})",
                       base::QuoteJSON(call.request_id), result));
}

std::string TextResult(std::string_view text) {
  return base::Sprintf(R"({"content":[{"type":"text","text":%s}]})", base::QuoteJSON(text));
}

// Reads until the reply of request id; other lines are dropped.
std::string ReplyOf(Child& c, std::string_view id) {
  const std::string prefix = base::Sprintf(R"({"id":"%s",)", id);
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
  }
  return "<eof>";
}

TEST(CronStdio, TheDesktopHostKeepsTheJobFile) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio"});
  EXPECT_EQ(Call(c, "cron.configure", R"({"backend":"host","display_root":"host:/jobs/"})"),
            R"({"result":{"account_store_root":"host:/jobs","backend":"host","configured":true,"display_root":"host:/jobs","store_path":"host:/jobs/cron-jobs.json"}})");
  std::vector<std::string> others;
  // Round trip: the host hands out nothing, takes the written file, and hands it back.
  c.Send(R"({"id":"mk","method":"cron.create","params":{"schedule":"*/5 * * * *","name":"n","prompt":"p"}})");
  HostCall read = NextHostCall(c, others);
  EXPECT_EQ(read.name, "cron.store.read");
  EXPECT_EQ(read.params, R"({"path":"cron-jobs.json"})");
  Answer(c, read, TextResult(R"({"text":null})"));
  HostCall write = NextHostCall(c, others);
  ASSERT_EQ(write.name, "cron.store.write");
  auto written = base::ParseJSON(write.params);
  ASSERT_TRUE(written);
  const std::string file(written->as_object().at("text").as_string());
  EXPECT_THAT(file, StartsWith("[\n  {\n    \"id\": \"cron_"));
  Answer(c, write, TextResult("{}"));
  EXPECT_THAT(ReplyOf(c, "mk"), StartsWith(R"({"result":{"id":"cron_)"));

  struct Row {
    std::string result, want;
  } rows[] = {
      {TextResult(boost::json::serialize(boost::json::object{{"text", file}})), R"({"result":[{"id":"cron_)"},
      {R"({"is_error":true,"content":[{"type":"text","text":"disk gone"}]})", R"({"error":{"code":-3,"message":"disk gone"}})"},
      {R"({"is_error":true,"content":[]})", R"({"error":{"code":-3,"message":"cron.store.read failed"}})"},
      {TextResult("not json"),
       R"j({"error":{"code":-3,"message":"cron.store.read: invalid host reply: invalid character 'o' in literal null (expecting 'u')"}})j"},
      {TextResult(R"({"files":[]})"), R"({"error":{"code":-3,"message":"cron.store.read: reply missing text"}})"},
      {TextResult(R"({"text":"[{\"id\":7}]"})"),
       R"({"error":{"code":-3,"message":"parse cron store: invalid type: integer `7`, expected a string"}})"},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string id = "l" + std::to_string(++n);
    c.Send(base::Sprintf(R"({"id":"%s","method":"cron.list","params":{}})", id));
    Answer(c, NextHostCall(c, others), r.result);
    EXPECT_THAT(ReplyOf(c, id), StartsWith(r.want)) << r.result;
  }

  // A slow host holds the other operations on the store: the second list asks only after the
  // first one's answer.
  c.Send(R"({"id":"s1","method":"cron.list","params":{}})");
  HostCall first = NextHostCall(c, others);
  c.Send(R"({"id":"s2","method":"cron.get","params":{"id":"x"}})");
  EXPECT_EQ(Call(c, "ping", "{}", &others), R"({"result":"pong"})");
  Answer(c, first, TextResult(R"({"text":"[]"})"));
  HostCall second = NextHostCall(c, others);
  EXPECT_EQ(second.name, "cron.store.read");
  Answer(c, second, TextResult(R"({"text":"[]"})"));
  // Both replies come, in either order.
  auto seen = [&](std::string_view line) { return std::find(others.begin(), others.end(), line) != others.end(); };
  while (!seen(R"({"id":"s1","result":[]})") || !seen(R"({"id":"s2","result":null})")) {
    const std::string line = c.Next();
    ASSERT_NE(line, "<eof>");
    others.push_back(line);
  }
  c.CloseStdin();
  c.Wait();
}

TEST(CronStdio, ARunSchedulesATaskFoundByToolSearch) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "tool_search", R"({"query":"schedule a recurring task"})"),
                  ToolCallReply("toolu_2", "cron_create",
                                R"({"name":"Daily digest","prompt":"Summarise my inbox","schedule":"0 9 * * *"})"),
                  DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(AgentRunLine("r1", api, "s1", "every morning summarise my inbox"));
  int asked = 0;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("event")) == "permission_request") {
      ++asked;
      EXPECT_THAT(line, HasSubstr("cron_create"));
      c.Send(base::Sprintf(R"({"id":"p%d","method":"permission.respond","params":{"request_id":%s,"decision":"allow","scope":"once"}})",
                           asked, base::QuoteJSON(Str(o.at("data").as_object().if_contains("request_id")))));
      continue;
    }
    if (Str(o.if_contains("id")) == "r1" && !o.contains("event")) break;
  }
  EXPECT_EQ(asked, 1);
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[1].body, HasSubstr("cron_create"));
  EXPECT_THAT(reqs[2].body, HasSubstr("Scheduled task created: Daily digest (cron_"));
  EXPECT_THAT(Call(c, "cron.list", "{}"), HasSubstr(R"("name":"Daily digest","prompt":"Summarise my inbox","schedule":"0 9 * * *","enabled":true,"session_mode":"isolated")"));
  c.CloseStdin();
  c.Wait();
}

}  // namespace
}  // namespace molvek::cli
