// A fixture for the turn queue's tests: a fresh sessions folder, a fake clock, and queue
// states written and read in a short form, "<mode>|<items>|<steer>", where items are
// "id:status" (with "(reason)" for a failure reason) separated by commas and the steer is
// one such entry or nothing: "running|a:waiting,b:failed(boom)|s:pending".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/session/turn_queue.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session::testing {

// Times of the seeded entries, before any test's now.
inline constexpr std::int64_t kSeedTime = 1000;

inline std::string DescribeQueueEntry(const std::string& id, const std::string& status, const std::string& reason) {
  std::string out = id + ":" + status;
  if (!reason.empty()) out += "(" + reason + ")";
  return out;
}

// The state of a snapshot in the short form.
inline std::string DescribeQueue(const TurnQueueSnapshot& snap) {
  std::string out = snap.Mode + "|";
  for (std::size_t i = 0; i < snap.Items.size(); ++i) {
    if (i > 0) out += ",";
    out += DescribeQueueEntry(snap.Items[i].ID, snap.Items[i].Status, snap.Items[i].FailureReason);
  }
  out += "|";
  if (snap.Steer) out += DescribeQueueEntry(snap.Steer->ID, snap.Steer->Status, snap.Steer->FailureReason);
  return out;
}

class TurnQueueTest : public ::testing::Test {
 protected:
  const std::string& Dir() const { return dir_.Path(); }
  std::string FilePath(std::string_view id = "s1") const { return dir_.Join(std::string(id) + ".queue.json"); }
  std::string FileText(std::string_view id = "s1") const { return dir_.ReadFile(std::string(id) + ".queue.json"); }
  bool FileExists(std::string_view id = "s1") const {
    auto e = base::Exists(FilePath(id));
    return e && *e;
  }
  void WriteQueueFile(std::string_view text, std::string_view id = "s1") const {
    dir_.WriteFile(std::string(id) + ".queue.json", text);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    auto entries = base::ReadDir(Dir());
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  std::int64_t Now() const { return base::UnixMilli(clock_.Now()); }

  // Writes the state as a compact file (never the store's own form, so an unchanged text
  // shows that nothing was written).
  void Seed(std::string_view state, std::string_view id = "s1") const {
    const auto parts = Split(state, '|');
    TurnQueueSnapshot snap;
    snap.Version = 1;
    snap.Mode = parts.size() > 0 ? std::string(parts[0]) : "running";
    if (parts.size() > 1) {
      for (std::string_view entry : Split(parts[1], ',')) {
        if (entry.empty()) continue;
        TurnQueueItem item;
        ParseEntry(entry, item.ID, item.Status, item.FailureReason);
        item.Kind = "queue";
        item.Prompt = "prompt " + item.ID;
        item.CreatedAt = item.UpdatedAt = kSeedTime;
        snap.Items.push_back(std::move(item));
      }
    }
    if (parts.size() > 2 && !parts[2].empty()) {
      TurnSteerItem steer;
      ParseEntry(parts[2], steer.ID, steer.Status, steer.FailureReason);
      steer.Kind = "steer";
      steer.Prompt = "prompt " + steer.ID;
      steer.CreatedAt = steer.UpdatedAt = kSeedTime;
      snap.Steer = std::move(steer);
    }
    auto text = base::ToJSON(snap);
    ASSERT_TRUE(text);
    WriteQueueFile(*text, id);
  }

  static std::string Describe(const TurnQueueSnapshot& snap) { return DescribeQueue(snap); }

  // The state in the file, read by the store.
  std::string Stored(std::string_view id = "s1") {
    auto snap = store_.Read(Dir(), id);
    EXPECT_TRUE(snap) << snap.error().Message();
    return snap ? Describe(*snap) : "<error>";
  }

  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  TurnQueueStore store_{{.Clock = &clock_}};

 private:
  static std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
      const auto at = s.find(sep);
      out.push_back(s.substr(0, at));
      if (at == std::string_view::npos) return out;
      s.remove_prefix(at + 1);
    }
  }
  static void ParseEntry(std::string_view entry, std::string& id, std::string& status, std::string& reason) {
    const auto colon = entry.find(':');
    id = std::string(entry.substr(0, colon));
    std::string_view rest = colon == std::string_view::npos ? "" : entry.substr(colon + 1);
    if (const auto open = rest.find('('); open != std::string_view::npos) {
      reason = std::string(rest.substr(open + 1, rest.size() - open - 2));
      rest = rest.substr(0, open);
    }
    status = std::string(rest);
  }
};

}  // namespace molvek::session::testing
