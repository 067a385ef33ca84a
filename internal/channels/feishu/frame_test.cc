#include "internal/channels/feishu/frame.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/base/ids.h"
#include "internal/channels/feishu/fake_platform_test_util.h"

namespace molvek::channels::feishu {
namespace {

std::string Hex(std::string_view b) { return base::HexLower(b); }

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(FrameTest, KnownEncodings) {
  Frame ping;
  ping.SeqID = 1;
  ping.Headers.push_back({"type", "ping"});
  const std::string want = std::string("\x08\x01\x2A\x0C\x0A\x04", 6) + "type" + "\x12\x04" + "ping";
  EXPECT_EQ(MarshalFrame(ping), want);
  auto back = UnmarshalFrame(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ping);

  Frame seq;
  seq.SeqID = 300;
  EXPECT_EQ(Hex(MarshalFrame(seq)), "08ac02");

  Frame svc;
  svc.Service = -1;
  EXPECT_EQ(Hex(MarshalFrame(svc)), "18ffffffffffffffffff01");
  ASSERT_TRUE(UnmarshalFrame(MarshalFrame(svc)));
  EXPECT_EQ(UnmarshalFrame(MarshalFrame(svc))->Service, -1);

  Frame empty_header;
  empty_header.Headers.push_back({});
  EXPECT_EQ(Hex(MarshalFrame(empty_header)), "2a00");
  EXPECT_TRUE(MarshalFrame(Frame{}).empty());
  auto none = UnmarshalFrame("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Frame{});
  EXPECT_FALSE(none->HasPayload);

  // A present but empty payload is told apart from an absent one.
  auto present = UnmarshalFrame(Unhex("4200"));
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->HasPayload);
  EXPECT_TRUE(present->Payload.empty());
}

TEST(FrameTest, UnknownFieldsAreSkipped) {
  // SeqID 5, then field 15 as varint, fixed64, bytes and fixed32, then Method 1.
  const std::string in = Unhex("0805") + Unhex("7801") + Unhex("790102030405060708") + Unhex("7a026869") +
                         Unhex("7d01020304") + Unhex("2001");
  auto f = UnmarshalFrame(in);
  ASSERT_TRUE(f) << f.error().Message();
  Frame want;
  want.SeqID = 5;
  want.Method = 1;
  EXPECT_EQ(*f, want);
}

TEST(FrameTest, DecodeErrors) {
  struct Case {
    std::string hex;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"4205616263", "pbbp2: truncated bytes for field 8"},
      {"1b", "pbbp2: unsupported wire type 3"},
      {"ffffffffffffffffffffff", "pbbp2: invalid varint tag"},
      {"ffffffffffffffffff02", "pbbp2: invalid varint tag"},
      {"08", "pbbp2: invalid varint for field 1"},
      {"0880", "pbbp2: invalid varint for field 1"},
      {"09010203", "pbbp2: truncated 64-bit field"},
      {"0d0102", "pbbp2: truncated 32-bit field"},
      {"3a", "pbbp2: invalid length varint for field 7"},
      {"42ffffffffffffffff7f", "pbbp2: truncated bytes for field 8"},
      {"1f", "pbbp2: unsupported wire type 7"},
      {"2a040a016b12", "pbbp2: truncated header string"},
      {"2a021209", "pbbp2: truncated header string"},
      {"2a0112", "pbbp2: truncated header string"},
      {"2a0180", "pbbp2: invalid header tag"},
      {"2a020880", "pbbp2: invalid header varint"},
      {"2a020901", "pbbp2: truncated header fixed64"},
      {"2a020d01", "pbbp2: truncated header fixed32"},
      {"2a0113", "pbbp2: unsupported header wire type 3"},
  };
  for (const Case& c : cases) {
    auto f = UnmarshalFrame(Unhex(c.hex));
    ASSERT_FALSE(f) << c.hex;
    EXPECT_EQ(f.error().Message(), c.want) << c.hex;
  }
}

// protobufjs encodes random frames from the test schema: molvek decodes its bytes to the same
// fields and encodes those fields to the same bytes.
TEST(FrameTest, RoundTripsWithProtobufjs) {
  auto lines = RunNodeLines("random_frames.mjs");
  if (!lines) GTEST_SKIP() << "node is not installed";
  int n = 0;
  for (const auto& j : *lines) {
    Frame want;
    want.SeqID = std::stoull(std::string(j.at("seq_id").as_string()));
    want.LogID = std::stoull(std::string(j.at("log_id").as_string()));
    want.Service = static_cast<std::int32_t>(j.at("service").to_number<std::int64_t>());
    want.Method = static_cast<std::int32_t>(j.at("method").to_number<std::int64_t>());
    for (const auto& h : j.at("headers").as_array()) {
      want.Headers.push_back({std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string())});
    }
    want.PayloadEncoding = j.at("payload_encoding").as_string();
    want.PayloadType = j.at("payload_type").as_string();
    want.Payload = j.at("payload").as_string();
    want.LogIDNew = j.at("log_id_new").as_string();
    const std::string bytes = Unhex(j.at("hex").as_string());
    auto got = UnmarshalFrame(bytes);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << n;
    EXPECT_EQ(Hex(MarshalFrame(want)), Hex(bytes)) << n;
    ++n;
  }
  EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace molvek::channels::feishu
