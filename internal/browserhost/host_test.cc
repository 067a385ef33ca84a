#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/browserhost/browserhost_test_util.h"
#include "internal/browserhost/extension_ids.h"
#include "internal/browserhost/full_listener_test_util.h"
#include "internal/browserhost/host.h"
#include "internal/browserhost/wsconn.h"
#include "internal/legacyjson/decoder.h"
#include "internal/legacyjson/writer.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::browserhost {
namespace {

namespace fs = std::filesystem;
using testing::Bridge;
using testing::Is;

// A message the bridge got whose text (logged up to 4 KiB) holds needle.
bool MessageHas(const boost::json::object& o, std::string_view needle) {
  auto* text = o.if_contains("text");
  return Is(o, "message") && text && text->is_string() &&
         std::string_view(text->as_string()).find(needle) != std::string_view::npos;
}

const std::string kRelease = "chrome-extension://" + std::string(kReleaseExtensionID) + "/";
const std::string kPreview = "chrome-extension://" + std::string(kPreviewExtensionID) + "/";

std::string ConfigText(const std::string& host_name, const std::string& url) {
  return "{\n  \"bridgeUrl\": \"" + url + "\",\n  \"hostName\": \"" + host_name + "\",\n  \"schemaVersion\": 1\n}\n";
}

// A configuration file as molvek writes it: 0600 in the folder under HOME.
void WriteConfig(const std::string& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(HostConfig, ChoiceTable) {
  testutil::TempDir home;
  const std::string dir = home.Path() + "/Library/Application Support/Molvek";
  WriteConfig(dir + "/browser-host-config.json", ConfigText("plain", "ws://x"));
  testutil::TempDir both;
  const std::string both_dir = both.Path() + "/Library/Application Support/Molvek";
  WriteConfig(both_dir + "/browser-host-config.json", ConfigText("plain", "ws://x"));
  WriteConfig(both_dir + "/browser-host-config.local.json", ConfigText("local", "ws://x"));
  testutil::TempDir odd;
  WriteConfig(odd.Path() + "/wide.json", ConfigText("wide", "ws://x"), 0666);
  WriteConfig(odd.Path() + "/group.json", ConfigText("group", "ws://x"), 0620);
  fs::create_symlink(dir + "/browser-host-config.json", odd.Path() + "/link.json");
  fs::create_directories(odd.Path() + "/folder.json");
  ::mkfifo((odd.Path() + "/fifo.json").c_str(), 0600);

  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string host_name;  // expected, or "" with err
    std::string err;
  };
  const std::string no_file = "No such file or directory (os error 2)";
  const Row rows[] = {
      {"variable set empty", {{"MOLVEK_BROWSER_HOST_CONFIG", ""}, {"HOME", home.Path()}}, {kRelease}, "",
       "failed to read browser host config at : " + no_file},
      {"variable wins", {{"MOLVEK_BROWSER_HOST_CONFIG", both_dir + "/browser-host-config.local.json"}}, {}, "local"},
      {"preview without its file", {{"HOME", home.Path()}}, {kPreview}, "",
       "failed to read browser host config at " + dir + "/browser-host-config.dev.json: " + no_file},
      {"release with the local file", {{"HOME", both.Path()}}, {"--parent-window=0", kRelease}, "local"},
      {"release without it", {{"HOME", home.Path()}}, {kRelease}, "plain"},
      {"other id with the local file", {{"HOME", both.Path()}}, {"chrome-extension://abc/"}, "plain"},
      {"empty id", {{"HOME", both.Path()}}, {"chrome-extension:///"}, "plain"},
      {"no origin", {{"HOME", both.Path()}}, {"x", "Chrome-extension://" + std::string(kReleaseExtensionID)}, "plain"},
      {"userprofile", {{"USERPROFILE", home.Path() + "/"}}, {}, "plain"},
      {"no home", {}, {kRelease}, "", "HOME or USERPROFILE is required"},
      {"empty home is relative", {{"HOME", ""}}, {}, "",
       "failed to read browser host config at Library/Application Support/Molvek/browser-host-config.json: " + no_file},
      {"mode 0666", {{"MOLVEK_BROWSER_HOST_CONFIG", odd.Path() + "/wide.json"}}, {}, "",
       "failed to read browser host config at " + odd.Path() + "/wide.json: the file is writable by other users"},
      {"group writable", {{"MOLVEK_BROWSER_HOST_CONFIG", odd.Path() + "/group.json"}}, {}, "",
       "failed to read browser host config at " + odd.Path() + "/group.json: the file is writable by other users"},
      {"a link", {{"MOLVEK_BROWSER_HOST_CONFIG", odd.Path() + "/link.json"}}, {}, "",
       "failed to read browser host config at " + odd.Path() + "/link.json: the file is a symbolic link"},
      {"a folder", {{"MOLVEK_BROWSER_HOST_CONFIG", odd.Path() + "/folder.json"}}, {}, "",
       "failed to read browser host config at " + odd.Path() + "/folder.json: the file is not a regular file"},
      {"a fifo", {{"MOLVEK_BROWSER_HOST_CONFIG", odd.Path() + "/fifo.json"}}, {}, "",
       "failed to read browser host config at " + odd.Path() + "/fifo.json: the file is not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Options o;
    o.Args = r.args;
    o.LookupEnv = [&](const std::string& k) -> std::optional<std::string> {
      auto it = r.env.find(k);
      if (it == r.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = loadConfig(o);
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->HostName, r.host_name);
    }
  }
}

TEST(HostConfig, DecodeTable) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"schemaVersion":1,"hostName":"h","bridgeUrl":"ws://x","comment":[{}]})", ""},
      {R"( [1, "h", "ws://x"] )", ""},
      {R"({"schemaVersion":2,"hostName":"h","bridgeUrl":"ws://x"})",
       "unsupported browser host config schemaVersion 2"},
      {R"({"schemaVersion":1,"hostName":"   ","bridgeUrl":"ws://x"})", "browser host config hostName is required"},
      {"{\"schemaVersion\":1,\"hostName\":\"\\u3000\\t\",\"bridgeUrl\":\"\"}", "browser host config hostName is required"},
      {R"({"schemaVersion":1,"hostName":"h","hostName":"h","bridgeUrl":"ws://x"})",
       "duplicate field `hostName` at line 1 column 44"},
      {R"({"schemaVersion":1,"hostName":"h"})", "missing field `bridgeUrl` at line 1 column 34"},
      {R"({"schemaVersion":1,"hostName":"h","bridgeUrl":"ws://x"} x)", "trailing characters at line 1 column 57"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    std::string err;
    auto cfg = parseConfig(text);
    if (!cfg) {
      err = cfg.error();
    } else if (auto v = validateConfig(*cfg)) {
      err = *v;
    }
    EXPECT_EQ(err, want);
  }
}

// The host run by the node driver against the node bridge.
class HostRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = Bridge::Start("tok");
    ASSERT_TRUE(bridge_);
    WriteConfig(home_.Path() + "/Library/Application Support/Molvek/browser-host-config.json",
                ConfigText("molvek", bridge_->URL("tok")));
  }

  std::unique_ptr<wsclient::testing::WsPeer> Drive(std::vector<std::string> args = {kRelease},
                                                    boost::json::object env = {}) {
    if (!env.contains("HOME")) env["HOME"] = home_.Path();
    boost::json::array a;
    for (auto& s : args) a.emplace_back(s);
    boost::json::object o{{"args", a}, {"env", env}};
    return wsclient::testing::WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserhost/testdata/driver.js",
                                                  {MOLVEK_BROWSER_HOST, boost::json::serialize(o)});
  }

  static std::optional<boost::json::object> Exit(wsclient::testing::WsPeer& d) {
    return d.WaitFor([](const boost::json::object& o) { return Is(o, "exit"); }, std::chrono::seconds(120));
  }
  // The browser closes the host's input: the host ends with 0 and nothing on standard error.
  static void EndsCleanlyOnTheInputsEnd(wsclient::testing::WsPeer& d) {
    d.Command({{"cmd", "end"}});
    auto exit = Exit(d);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->at("code").as_int64(), 0);
    EXPECT_EQ(exit->at("stderr").as_string(), "");
  }

  testutil::TempDir home_;
  std::unique_ptr<Bridge> bridge_;
  int64_t last_id_ = 0;
};

TEST_F(HostRelay, MessagesBothWaysThenTheBridgeClosesWithMessagesQueued) {
  auto d = Drive();
  ASSERT_TRUE(d);
  d->Command({{"cmd", "frame"}, {"text", R"( {"b":1, "a":[true, null]} )"}});
  auto msg = bridge_->WaitFor([](const boost::json::object& o) { return Is(o, "message"); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->at("text").as_string(), R"({"a":[true,null],"b":1})");
  EXPECT_FALSE(msg->at("binary").as_bool());
  auto id = msg->at("id");

  d->Command({{"cmd", "pause"}});
  ASSERT_TRUE(d->WaitFor([](const boost::json::object& o) { return Is(o, "paused"); }));
  for (int i = 0; i < 3; ++i) bridge_->Command({{"cmd", "send"}, {"id", id}, {"text", "{\"n\": " + std::to_string(i) + ", \"a\": 1}"}});
  bridge_->Command({{"cmd", "close"}, {"id", id}, {"code", 4001}, {"reason", "Another extension connected"}});
  auto closed = bridge_->WaitEvent("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 4001);
  d->Command({{"cmd", "resume"}});
  auto exit = Exit(*d);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code").as_int64(), 0);
  EXPECT_EQ(exit->at("stderr").as_string(), "");
  for (int i = 0; i < 3; ++i) {
    auto got = d->WaitFor([&](const boost::json::object& o) { return Is(o, "native") && o.at("seq").as_int64() == i; });
    ASSERT_TRUE(got);
    EXPECT_EQ(boost::json::serialize(got->at("value")), "{\"a\":1,\"n\":" + std::to_string(i) + "}");
  }
}

TEST_F(HostRelay, EndsAsTheNativeInputAndTheBridgeSay) {
  struct Row {
    std::string name;
    std::vector<boost::json::object> cmds;
    int code;
    std::string err;  // after "molvek-browser-host: "
    bool bridge_first = false;  // wait for the bridge's connection before the commands
  };
  const Row rows[] = {
      {"2 of 4 length bytes", {{{"cmd", "bytes"}, {"hex", "0200"}}, {{"cmd", "end"}}}, 0, ""},
      {"early eof", {{{"cmd", "bytes"}, {"hex", "0a0000007b7d"}}, {{"cmd", "end"}}}, 1, "early eof"},
      {"64 MiB + 1, past what Chrome sends", {{{"cmd", "bytes"}, {"hex", "01000004"}}}, 1,
       "native message exceeded 67108864 bytes"},
      {"two values", {{{"cmd", "frame"}, {"text", "{}{}"}}}, 1, "trailing characters at line 1 column 3"},
      {"a broken answer whose id is null", {{{"cmd", "frame"}, {"text", R"({"id":null,"result":[1,}})"}}}, 1,
       "expected value at line 1 column 24"},
      {"empty message", {{{"cmd", "bytes"}, {"hex", "00000000"}}}, 1, "EOF while parsing a value at line 1 column 0"},
      {"terminate", {}, 1, "WebSocket protocol error: Connection reset without closing handshake", true},
      {"closed stdout", {{{"cmd", "close-stdout"}}}, 1, "Broken pipe (os error 32)", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = Drive();
    ASSERT_TRUE(d);
    boost::json::value id;
    if (r.bridge_first) {
      auto open = bridge_->WaitFor([&](const boost::json::object& o) {
        return Is(o, "open") && o.at("id").as_int64() > (last_id_);
      });
      ASSERT_TRUE(open);
      id = open->at("id");
      last_id_ = id.as_int64();
    }
    for (const auto& c : r.cmds) d->Command(c);
    if (r.name == "terminate") bridge_->Command({{"cmd", "terminate"}, {"id", id}});
    if (r.name == "closed stdout") {
      ASSERT_TRUE(d->WaitFor([](const boost::json::object& o) { return Is(o, "stdout-closed"); }));
      bridge_->Command({{"cmd", "send"}, {"id", id}, {"text", "{}"}});
    }
    auto exit = Exit(*d);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->at("code").as_int64(), r.code);
    EXPECT_EQ(exit->at("stderr").as_string(), r.err.empty() ? "" : "molvek-browser-host: " + r.err + "\n");
    if (!r.bridge_first) {
      // Keep later rows' connection ids apart.
      if (auto open = bridge_->WaitFor([&](const boost::json::object& o) {
            return Is(o, "open") && o.at("id").as_int64() > last_id_;
          })) {
        last_id_ = open->at("id").as_int64();
      }
    }
  }
}

TEST_F(HostRelay, WrongTokenAndTheLargestMessage) {
  testutil::TempDir other;
  const std::string path = other.Path() + "/cfg.json";
  WriteConfig(path, ConfigText("molvek", bridge_->URL("nope")));
  auto d = Drive({}, {{"MOLVEK_BROWSER_HOST_CONFIG", path}});
  ASSERT_TRUE(d);
  auto exit = Exit(*d);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code").as_int64(), 1);
  EXPECT_EQ(exit->at("stderr").as_string(), "molvek-browser-host: HTTP error: 401 Unauthorized\n");

  auto big = Drive();
  ASSERT_TRUE(big);
  big->Command({{"cmd", "big"}, {"size", 16777216}});
  auto msg = bridge_->WaitFor([](const boost::json::object& o) { return Is(o, "message"); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->at("size").as_int64(), 16777216);
  big->Command({{"cmd", "end"}});
  exit = Exit(*big);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code").as_int64(), 0);
  auto closed = bridge_->WaitEvent("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 1006);  // the stream ended without a close frame
}

TEST_F(HostRelay, ABrowserThatStopsReadingHoldsTheBridgeBack) {
  auto d = Drive();
  ASSERT_TRUE(d);
  auto open = bridge_->WaitEvent("open");
  ASSERT_TRUE(open);
  auto id = open->at("id");
  d->Command({{"cmd", "pause"}});
  ASSERT_TRUE(d->WaitFor([](const boost::json::object& o) { return Is(o, "paused"); }));
  bridge_->Command({{"cmd", "send-many"}, {"id", id}, {"count", 300}, {"size", 1 << 20}});
  // Wait until the bridge's backlog stops draining: the host then holds all it will.
  int64_t last = -1;
  for (int seq = 0;; ++seq) {
    bridge_->Command({{"cmd", "buffered"}, {"id", id}, {"seq", seq}});
    auto b = bridge_->WaitFor([&](const boost::json::object& o) { return Is(o, "buffered") && o.at("seq").as_int64() == seq; });
    ASSERT_TRUE(b);
    int64_t now = b->at("buffered").as_int64();
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // 300 MiB were sent; the host's queues and the kernel's buffers hold a few dozen at most.
  EXPECT_GT(last, int64_t{200} << 20);
  d->Command({{"cmd", "resume"}});
  ASSERT_TRUE(d->WaitFor([](const boost::json::object& o) { return Is(o, "native") && o.at("seq").as_int64() == 299; },
                         std::chrono::seconds(300)));
  bridge_->Command({{"cmd", "close"}, {"id", id}, {"code", 1001}, {"reason", ""}});
  auto exit = Exit(*d);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code").as_int64(), 0);
}

}  // namespace
}  // namespace molvek::browserhost

namespace molvek::browserhost {
namespace {

// The relay in this process, on pipes, so the sanitizers see its threads.
TEST_F(HostRelay, RunInProcessRelaysAndEndsOnTheBridgesClose) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  Options o;
  o.Args = {kRelease};
  o.LookupEnv = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "HOME") return home_.Path();
    return std::nullopt;
  };
  o.Stdin = in[0];
  o.Stdout = out[1];
  o.Stderr = err[1];
  int status = -1;
  std::jthread host([&] { status = browserhost::Run(o); });
  const std::string msg = "[1, {\"x\": \"\\u00e9\"}]";
  std::string framed(4, '\0');
  framed[0] = static_cast<char>(msg.size());
  framed += msg;
  ASSERT_EQ(::write(in[1], framed.data(), framed.size()), static_cast<ssize_t>(framed.size()));
  auto got = bridge_->WaitFor([](const boost::json::object& o) { return Is(o, "message"); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("text").as_string(), "[1,{\"x\":\"\xc3\xa9\"}]");
  bridge_->Command({{"cmd", "send"}, {"id", got->at("id")}, {"text", "{\"ok\":true}"}});
  bridge_->Command({{"cmd", "close"}, {"id", got->at("id")}, {"code", 1001}, {"reason", "bye"}});
  host.join();
  EXPECT_EQ(status, 0);
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), std::string("\x0b\0\0\0{\"ok\":true}", 15));
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
}

}  // namespace
}  // namespace molvek::browserhost

namespace molvek::browserhost {
namespace {

// A port nothing listens on: bound once by the system's choice, then let go.
int FreedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whoever answers a port a configuration names must prove the token before anything is
// relayed; a local build's file that leads nowhere gives way to the stable one.
TEST_F(HostRelay, OnlyABridgeThatProvesTheTokenIsReached) {
  auto squatter = Bridge::Start("*");
  ASSERT_TRUE(squatter);
  // Accepts connections (the kernel completes them) and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string silent_url =
      "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/browser-extension?token=tok&nonce=n";
  const std::string dead_url = "ws://127.0.0.1:" + std::to_string(FreedPort()) + "/browser-extension?token=tok&nonce=n";
  const std::string real = bridge_->URL("tok");
  // Another user's listener with a full backlog: a connect to it never completes.
  testing::FullListener full;
  ASSERT_GT(full.Port(), 0);
  // Another user's listeners with room in their backlogs: a connect completes and no answer
  // comes (only root makes them). The kernel's tables tell they are no bridge of this user's
  // before any connect.
  testing::ForeignListener foreign, foreign6("::1");
  const std::string foreign_err = "browser host config bridgeUrl names a port another user listens on";

  struct Row {
    std::string name;
    std::string local, stable;  // URLs; empty: no such file
    bool reaches_real;
    std::string err;  // with !reaches_real; "" ends with 0 once the browser closes the input
  };
  std::vector<Row> rows = {
      {"a squatter on the stable port", "", squatter->URL("tok"), false, std::string(kNoBridgeProof)},
      {"a squatter on the local port, the stable bridge running", squatter->URL("tok"), real, true, ""},
      {"nothing on the local port, the stable bridge running", dead_url, real, true, ""},
      {"the local bridge running, no stable file", real, "", true, ""},
      {"a server that never answers, then the browser closes", "", silent_url, false, ""},
      {"no token in the file", "", "ws://127.0.0.1:1/browser-extension", false,
       "browser host config bridgeUrl carries no token"},
      {"no nonce in the file", "", "ws://127.0.0.1:1/browser-extension?token=tok", false,
       "browser host config bridgeUrl carries no nonce"},
      {"a listener that never accepts on the local port, the stable bridge running", full.URL(), real, true, ""},
      {"a listener that never accepts, then the browser closes", "", full.URL(), false, ""},
  };
  const std::vector<Row> foreign_rows = {
      {"another user's listener on the local port, the stable bridge running", foreign.URL(), real, true, ""},
      {"another user's IPv6 listener on the local port, the stable bridge running", foreign6.URL("[::1]"), real, true,
       ""},
      {"another user's listener named as IPv6 on the local port, the stable bridge running",
       foreign.URL("[::ffff:127.0.0.1]"), real, true, ""},
      {"another user's IPv6 listener named localhost on the local port, the stable bridge running",
       foreign6.URL("localhost"), real, true, ""},
      {"another user's listener alone", "", foreign.URL(), false, foreign_err},
  };
  if (foreign.Port() != 0 && foreign6.Port() != 0) rows.insert(rows.end(), foreign_rows.begin(), foreign_rows.end());
  int row = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = "{\"row\":" + std::to_string(++row) + "}";
    boost::json::value conn;
    testutil::TempDir home;
    const std::string dir = home.Path() + "/Library/Application Support/Molvek";
    if (!r.local.empty()) WriteConfig(dir + "/browser-host-config.local.json", ConfigText("local", r.local));
    if (!r.stable.empty()) WriteConfig(dir + "/browser-host-config.json", ConfigText("stable", r.stable));
    const auto started = std::chrono::steady_clock::now();
    auto d = Drive({kRelease}, {{"HOME", home.Path()}});
    ASSERT_TRUE(d);
    if (r.reaches_real) {
      d->Command({{"cmd", "frame"}, {"text", text}});
      auto msg = bridge_->WaitFor([&](const boost::json::object& o) { return Is(o, "message") && o.at("text").as_string() == text; });
      ASSERT_TRUE(msg);
      // Whatever the first file names holds the host back a moment at most.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      conn = msg->at("id");
      d->Command({{"cmd", "end"}});
    } else if (r.err.empty()) {
      d->Command({{"cmd", "end"}});
    }
    auto exit = Exit(*d);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->at("code").as_int64(), r.err.empty() ? 0 : 1);
    EXPECT_EQ(exit->at("stderr").as_string(), r.err.empty() ? "" : "molvek-browser-host: " + r.err + "\n");
    if (r.reaches_real) {
      ASSERT_TRUE(bridge_->WaitFor([&](const boost::json::object& o) { return Is(o, "close") && o.at("id") == conn; }));
    }
  }
  if (foreign.Port() != 0 && foreign6.Port() != 0) {
    EXPECT_FALSE(foreign.Reached());
    EXPECT_FALSE(foreign6.Reached());
  }
  // Every connection the squatter saw carried no token and got nothing before its end.
  for (int seen = 0; seen < 2; ++seen) {
    auto open = squatter->WaitFor([&](const boost::json::object& o) {
      return Is(o, "open") && o.at("id").as_int64() > seen;
    });
    ASSERT_TRUE(open);
    EXPECT_EQ(std::string(open->at("request").as_string()).find("tok"), std::string::npos) << open->at("request");
    auto after = squatter->WaitFor([&](const boost::json::object& o) {
      return (Is(o, "message") || Is(o, "close")) && o.at("id") == open->at("id");
    });
    ASSERT_TRUE(after);
    EXPECT_TRUE(Is(*after, "close")) << boost::json::serialize(*after);
  }
  ::close(silent);
}

}  // namespace
}  // namespace molvek::browserhost

namespace molvek::browserhost {
namespace {

// What the channel cannot carry fails that one message, answered where it has an id, and the
// next message still goes through on the same host.
TEST_F(HostRelay, MessagesTheChannelCannotCarryFailAloneAndLoneSurrogatesReadAsReplacements) {
  auto d = Drive();
  ASSERT_TRUE(d);
  auto open = bridge_->WaitEvent("open");
  ASSERT_TRUE(open);
  const auto id = open->at("id");
  // The browser's page text with a lone surrogate, both ways.
  d->Command({{"cmd", "frame"}, {"text", R"({"title":"a\ud800b","pair":"\ud83d\ude00","low":"\udc00"})"}});
  auto msg = bridge_->WaitFor([](const boost::json::object& o) { return Is(o, "message"); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->at("text").as_string(), "{\"low\":\"\xef\xbf\xbd\",\"pair\":\"\xf0\x9f\x98\x80\",\"title\":\"a\xef\xbf\xbd" "b\"}");
  bridge_->Command({{"cmd", "send"}, {"id", id}, {"text", R"({"t":"\udbff x"})"}});
  auto back = d->WaitFor([](const boost::json::object& o) { return Is(o, "native"); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("value").at("t").as_string(), "\xef\xbf\xbd x");

  // Toward Chrome: 2 MiB is over its limit of 1 MiB.
  bridge_->Command({{"cmd", "send"}, {"id", id},
                    {"text", R"({"id":7,"jsonrpc":"2.0","method":"browser.type","params":{"text":")" +
                                 std::string(2 << 20, 'x') + "\"}}"}});
  auto refused = bridge_->WaitFor([](const boost::json::object& o) {
    return Is(o, "message") && std::string_view(o.at("text").as_string()).find("\"id\":7") != std::string_view::npos;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::string(refused->at("text").as_string()),
            R"({"error":{"code":-32600,"message":"browser extension request of 2097221 bytes exceeds the browser's limit of 1048576 bytes"},"id":7,"jsonrpc":"2.0"})");
  // Toward the bridge: answers above its 16 MiB frames (Chrome sends up to 64 MiB). At Chrome's
  // own limit, one that would take gigabytes parsed (an array of 32 million zeros) is refused by
  // its id without a parse, in little memory.
  struct Big {
    std::string cmd;
    int id;
    int size;
    std::string bytes;  // as the refusal counts them
  };
  for (const Big& b : {Big{"big-answer", 8, 20 << 20, "20971556"}, Big{"zeros-answer", 10, 64 << 20, "67108864"}}) {
    SCOPED_TRACE(b.cmd);
    d->Command({{"cmd", b.cmd}, {"id", b.id}, {"size", b.size}});
    const std::string id = "\"id\":" + std::to_string(b.id);
    auto cut = bridge_->WaitFor([&](const boost::json::object& o) { return MessageHas(o, id); });
    ASSERT_TRUE(cut);
    EXPECT_EQ(std::string(cut->at("text").as_string()),
              R"({"error":{"code":-32600,"message":"browser extension answer of )" + b.bytes +
                  R"( bytes exceeds the bridge's limit of 16777216 bytes"},)" + id + R"(,"jsonrpc":"2.0"})");
  }
  // Within the bridge's limit every answer is relayed, however many values it holds: eight
  // million zeros in 16 MiB are written on as they are read, in memory that follows the bytes.
  d->Command({{"cmd", "zeros-answer"}, {"id", 11}, {"size", 16 << 20}});
  auto zeros = bridge_->WaitFor([](const boost::json::object& o) {
    return Is(o, "message") && o.at("size").as_int64() > (int64_t{15} << 20);
  });
  ASSERT_TRUE(zeros);
  // The blanks that keep the driver's array well formed are all it loses.
  EXPECT_GE(zeros->at("size").as_int64(), (int64_t{16} << 20) - 2);
  d->Command({{"cmd", "peak"}});
  auto peak = d->WaitFor([](const boost::json::object& o) { return Is(o, "peak"); });
  ASSERT_TRUE(peak);
  EXPECT_GT(peak->at("kb").as_int64(), 0);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow alone takes some four times what the host touches.
  constexpr int64_t kPeakLimitKB = 4 * 100 * 1000;
#else
  constexpr int64_t kPeakLimitKB = 100 * 1000;
#endif
  EXPECT_LT(peak->at("kb").as_int64(), kPeakLimitKB);

  // The same host carries the next request.
  bridge_->Command({{"cmd", "send"}, {"id", id}, {"text", R"({"id":9,"method":"browser.get"})"}});
  auto next = d->WaitFor([](const boost::json::object& o) {
    auto* v = o.if_contains("value");
    return Is(o, "native") && v && v->is_object() && v->as_object().contains("id");
  });
  ASSERT_TRUE(next);
  EXPECT_EQ(boost::json::serialize(next->at("value")), R"({"id":9,"method":"browser.get"})");
  EndsCleanlyOnTheInputsEnd(*d);
}

}  // namespace
}  // namespace molvek::browserhost

namespace molvek::browserhost {
namespace {

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Refusal(int id, const std::string& why) {
  return R"({"error":{"code":-32600,"message":")" + why + R"("},"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// However a page shapes its answer (nested past the codec's depth, not one JSON value, larger
// than the bridge takes once written compactly), only the request it answers fails, by its id;
// the next request on the same host goes through. Answers of many values within the bridge's
// limit are relayed whole, in the codec's compact form.
TEST_F(HostRelay, OnePageFailsItsOwnRequestAndTheChannelStays) {
  auto d = Drive();
  ASSERT_TRUE(d);
  auto open = bridge_->WaitEvent("open");
  ASSERT_TRUE(open);
  const auto conn = open->at("id");
  auto answer = [](int id, const std::string& result) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
  };
  // A page value of n levels, as eval_read hands it back inside the answer's result object.
  auto nested = [](int n) { return R"({"value":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  std::string ids = "[", links = "[", big_floats = "[";
  for (int i = 1; i <= 300000; ++i) ids += (i > 1 ? "," : "") + std::to_string(1000000 + i);
  ids += "]";
  for (int i = 0; i < 60000; ++i) {
    links += (i > 0 ? "," : "") + std::string(R"({"text":"Link number )") + std::to_string(i) +
             R"( of the page","href":"https://example.com/docs/section/page-)" + std::to_string(i) + R"(","rel":""})";
  }
  links += "]";
  // 1E15 is written 1000000000000000.0: 5 bytes each become 19 past the bridge's 16 MiB.
  constexpr int kFloats = 1 << 20;
  for (int i = 0; i < kFloats; ++i) big_floats += i > 0 ? ",1E15" : "1E15";
  big_floats += "]";
  const std::string float_form_bytes = std::to_string(kFloats * 19 - 1 + 2 + std::string(R"({"id":38,"jsonrpc":"2.0","result":})").size());
  const std::string deep = "browser extension answer is nested more than 127 levels deep";
  struct Row {
    std::string name;
    int id;
    std::string text;
    std::string refusal;  // empty: relayed in compact form
  };
  const Row rows[] = {
      {"a page value 127 levels deep", 31, answer(31, nested(127)), deep},
      {"128 levels", 32, answer(32, nested(128)), deep},
      {"129 levels", 33, answer(33, nested(129)), deep},
      {"10,000 levels", 34, answer(34, nested(10000)), deep},
      {"the whole answer 127 levels deep", 35, answer(35, nested(125)), ""},
      {"not one JSON value", 36, answer(36, "[1,2,}"),
       "browser extension answer is not one JSON value: expected value at line 1 column 40"},
      {"the id after the depth", 37, R"({"result":)" + nested(200) + R"(,"jsonrpc":"2.0","id":37})", deep},
      {"the id spelled with an escape", 41, R"({"\u0069d":41,"result":)" + nested(130) + "}", deep},
      {"the last of two ids, as a parse reads it", 42, R"({"id":"first","result":)" + nested(130) + R"(,"id":42})", deep},
      {"past the bridge's limit once compact", 38, answer(38, big_floats),
       "browser extension answer of " + float_form_bytes + " bytes exceeds the bridge's limit of 16777216 bytes"},
      {"300,000 element ids in 2 MB", 39, answer(39, ids), ""},
      {"60,000 link records in 4.9 MB", 40, answer(40, links), ""},
  };
  int next = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    d->Command({{"cmd", "frame"}, {"text", r.text}});
    if (r.refusal.empty()) {
      legacyjson::Value v;
      ASSERT_EQ(legacyjson::Parse(r.text, &v), nullptr);
      const std::string want = legacyjson::Marshal(v);
      const std::string sum = Sha256Hex(want);
      auto got = bridge_->WaitFor([&](const boost::json::object& o) {
        return Is(o, "message") && o.at("sha256").as_string() == sum;
      });
      ASSERT_TRUE(got) << "relayed " << want.size() << " bytes";
      EXPECT_EQ(got->at("size").as_int64(), static_cast<int64_t>(want.size()));
    } else {
      const std::string want = Refusal(r.id, r.refusal);
      auto got = bridge_->WaitFor([&](const boost::json::object& o) {
        return MessageHas(o, "\"id\":" + std::to_string(r.id) + ",");
      });
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->at("text").as_string()), want);
    }
    // The same host carries the next request.
    const int id = ++next;
    bridge_->Command({{"cmd", "send"}, {"id", conn}, {"text", R"({"method":"browser.get","id":)" + std::to_string(id) + "}"}});
    auto carried = d->WaitFor([&](const boost::json::object& o) {
      auto* v = o.if_contains("value");
      return Is(o, "native") && v && v->is_object() && v->as_object().contains("id") && v->at("id") == id;
    });
    ASSERT_TRUE(carried);
    EXPECT_EQ(boost::json::serialize(carried->at("value")), R"({"id":)" + std::to_string(id) + R"(,"method":"browser.get"})");
  }
  // Toward the browser a request nested past the depth fails alone the same way.
  bridge_->Command({{"cmd", "send"}, {"id", conn},
                    {"text", R"({"id":50,"method":"browser.eval","params":)" + nested(300) + "}"}});
  auto deep_request = bridge_->WaitFor([](const boost::json::object& o) { return MessageHas(o, "\"id\":50,"); });
  ASSERT_TRUE(deep_request);
  EXPECT_EQ(std::string(deep_request->at("text").as_string()),
            Refusal(50, "browser extension request is nested more than 127 levels deep"));
  bridge_->Command({{"cmd", "send"}, {"id", conn}, {"text", R"({"id":52,"method":"browser.eval","params":[1,}})"}});
  auto broken_request = bridge_->WaitFor([](const boost::json::object& o) { return MessageHas(o, "\"id\":52,"); });
  ASSERT_TRUE(broken_request);
  EXPECT_EQ(std::string(broken_request->at("text").as_string()),
            Refusal(52, "browser extension request is not one JSON value: expected value at line 1 column 46"));
  d->Command({{"cmd", "frame"}, {"text", R"({"id":51,"ok":true})"}});
  ASSERT_TRUE(bridge_->WaitFor([](const boost::json::object& o) { return MessageHas(o, R"({"id":51,"ok":true})"); }));
  EndsCleanlyOnTheInputsEnd(*d);
}

}  // namespace
}  // namespace molvek::browserhost
