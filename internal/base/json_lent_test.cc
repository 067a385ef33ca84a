#include "internal/base/json_lent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"

namespace molvek::base {
namespace {
struct lentValue;
}  // namespace

template <>
struct JsonCodec<lentValue> {
  static void Write(JsonWriter& w, const lentValue& v);
};

namespace {

// A long string, then a float the writer refuses when fail is set.
struct lentValue {
  std::string_view s;
  bool fail;
};

std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out.append(unit);
  return out;
}

// A value whose long strings are lent reads out as the text the plain writer makes, whole,
// piece by piece and through a reader of any buffer, also where a rune or an invalid byte run
// stands across the place a piece is cut.
TEST(LentJSONTest, ReadsOutAsThePlainWriterWrites) {
  const std::size_t n = LentJSON::kLendAtLeast;
  const std::vector<std::string> values = {
      "short, copied",
      Repeat("a", n),
      Repeat("quote\" back\\ line\n tab\t <&> ", 3 * n),
      Repeat("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", 2 * n + 5),  // é, 日, an emoji: cut inside runes
      Repeat("\xe2\x80\xa8x\xe2\x80\xa9", n + 1),
      Repeat("\x80\x81\x82\x83\x84", n + 3),  // only continuation bytes
      Repeat("\xe6\x97", n + 7),               // runes cut short
      Repeat("\xff\xfe\xf0\x9f", n),
      std::string(n, '\0'),
  };
  for (bool html : {false, true}) {
    const JsonWriteOptions options{.escape_html = html};
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        const std::string& a = values[i];
        const std::string& b = values[j];
        std::string want;
        {
          JsonWriter w(want, options);
          w.BeginArray();
          w.StableString(a);
          w.Int(7);
          w.StableString(b);
          w.EndArray();
        }
        LentJSON lent;
        {
          JsonWriter w(lent, options);
          w.BeginArray();
          w.StableString(a);
          w.Int(7);
          w.StableString(b);
          w.EndArray();
        }
        SCOPED_TRACE(testing::Message() << "html " << html << " values " << i << "," << j);
        EXPECT_EQ(lent.lends(), a.size() >= n || b.size() >= n);
        EXPECT_EQ(lent.size(), want.size());
        EXPECT_TRUE(lent.Joined() == want);
        // The text on its own stays valid JSON, "" where each string is lent.
        EXPECT_TRUE(ValidJSON(lent.text));
        for (std::size_t buf_size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
          std::string got;
          std::string buf(buf_size, '\0');
          LentJSON::Reader r(lent);
          for (int round = 0; round < 2; ++round) {
            got.clear();
            while (std::size_t k = r.Read(buf.data(), buf.size())) got.append(buf.data(), k);
            EXPECT_TRUE(got == want) << "buffer " << buf_size << " round " << round;
            r.Rewind();
          }
          if (buf_size == 1 && lent.size() > 100000) break;  // a byte at a time is slow past that
        }
      }
    }
  }
}

// A value the writer refuses leaves the text as it was, with nothing more lent.
TEST(LentJSONTest, RefusedValueLeavesTheTextAsItWas) {
  LentJSON lent;
  const std::string big(LentJSON::kLendAtLeast, 'x');
  ASSERT_TRUE(AppendJSON(lent, lentValue{big, false}));
  const std::string before = lent.Joined();
  EXPECT_FALSE(AppendJSON(lent, lentValue{big, true}));
  EXPECT_EQ(lent.lent_count(), 1u);
  EXPECT_EQ(lent.size(), before.size());
  EXPECT_TRUE(lent.Joined() == before);
}

}  // namespace

void JsonCodec<lentValue>::Write(JsonWriter& w, const lentValue& v) {
  w.BeginArray();
  w.StableString(v.s);
  if (v.fail) w.Double(std::nan(""));
  w.EndArray();
}

}  // namespace molvek::base
