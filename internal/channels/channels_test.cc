/*
 * Exercises the channel layer's JSON records, status words, error kinds, duplicate cache and media
 * writer. The cache tests drive a fake clock by hand, so expiry is checked right at its boundary.
 * The media tests work on real files in temporary folders: they plant files, backdate their
 * modification times, run a save or a direct prune, and then look at what is left on disk. Several
 * tests build on their own earlier steps, with keys already stored or files already pruned, so
 * those steps cannot be reordered.
 */
#include "internal/channels/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/json_record.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Whole strings are compared, which pins key order as well as names. "external" has no omit flag
// and is printed even when false, while an empty error and an empty details object vanish.
TEST(ChannelRecords, JSONKeysAndOmitRules) {
  StatusSnapshot s{.Kind = "feishu", .Status = "connected", .UpdatedAt = "2025-03-01T08:15:30.5Z"};
  EXPECT_EQ(*base::ToJSON(s), R"({"kind":"feishu","status":"connected","external":false,"updated_at":"2025-03-01T08:15:30.5Z"})");
  s.Error = "boom";
  s.Details["b"] = 1;
  EXPECT_EQ(*base::ToJSON(s),
            R"({"kind":"feishu","status":"connected","error":"boom","external":false,"updated_at":"2025-03-01T08:15:30.5Z","details":{"b":1}})");
  EXPECT_EQ(*base::ToJSON(MediaAttachment{.Kind = "image", .Name = "a.png"}), R"({"kind":"image","name":"a.png"})");
  EXPECT_EQ(*base::ToJSON(MediaAttachment{.Kind = "file", .Name = "n", .MimeType = "text/plain", .Path = "/p",
                                          .Size = 3, .URL = "u", .Skipped = true, .SkipReason = "big"}),
            R"({"kind":"file","name":"n","mime_type":"text/plain","path":"/p","size":3,"url":"u","skipped":true,"skip_reason":"big"})");
  EXPECT_EQ(*base::ToJSON(Destination{.ChatID = "c", .ChannelRef = "k:c"}), R"({"chat_id":"c","channel_ref":"k:c"})");
  EXPECT_EQ(*base::ToJSON(Destination{.ChatID = "c", .ChannelRef = "r", .DisplayName = "d", .ChatMode = "group",
                                      .ContextCount = 2}),
            R"({"chat_id":"c","channel_ref":"r","display_name":"d","chat_mode":"group","context_count":2})");
  // No field of SendResult has the omit flag, so a default one still prints all its keys.
  EXPECT_EQ(*base::ToJSON(SendResult{}), R"({"channel":"","channel_ref":"","message_id":"","duplicate":false})");
  EXPECT_EQ(*base::ToJSON(Event{.Type = "status", .Channel = "x", .Timestamp = "t"}),
            R"({"type":"status","channel":"x","timestamp":"t"})");
}

TEST(ChannelStatus, SevenWordsExactly) {
  for (std::string_view w : {"connected", "connecting", "disconnected", "reconnecting", "degraded", "error", "qr"})
    EXPECT_TRUE(IsValidStatus(w)) << w;
  // Near misses fail because nothing is trimmed or case-folded: a caller must pass the exact word.
  for (std::string_view w : {"Connected", " connected", "connected ", "", "QR", "ok"})
    EXPECT_FALSE(IsValidStatus(w)) << w;
}

TEST(ChannelErrors, KindWrappedWithDetail) {
  const std::pair<const base::Error*, std::string_view> kinds[] = {
      {&ErrInvalidInput(), "invalid channel input"},
      {&ErrChannelNotFound(), "channel not found"},
      {&ErrNotConnected(), "channel not connected"},
      {&ErrIdempotencyConflict(), "idempotency key reused with different payload"},
      {&ErrUnavailable(), "channels service unavailable"},
  };
  for (auto [kind, text] : kinds) {
    base::Error e = KindError(*kind, "slack");
    EXPECT_EQ(e.Message(), std::string(text) + ": slack");
    // The detail changes the message, so the kind has to be recognised through the wrap and not by
    // comparing text.
    EXPECT_TRUE(base::Is(e, *kind));
  }
  // The counter-check: an Is that answered true for everything would pass the loop above.
  EXPECT_FALSE(base::Is(KindError(ErrInvalidInput(), "x"), ErrChannelNotFound()));
  EXPECT_EQ(normalizeKind("  FeiShu \t"), "feishu");
}

TEST(DedupCache, WindowRunsFromWhenStored) {
  testutil::FakeClock clock;
  // A zero TTL selects the default window of 300 s; it does not make keys expire at once.
  DedupCache cache(0s, clock);  // 300 s
  EXPECT_FALSE(cache.SeenOrAdd("k:1"));
  clock.Advance(200s);
  // Keys are trimmed before the lookup, so the padded form hits the entry stored as "k:1".
  EXPECT_TRUE(cache.SeenOrAdd(" k:1 "));
  clock.Advance(100s);
  EXPECT_TRUE(cache.SeenOrAdd("k:1"));  // exactly 300 s: still a repeat
  clock.Advance(1s);
  EXPECT_FALSE(cache.SeenOrAdd("k:1"));  // 301 s: the hit at 200 s did not refresh it
  EXPECT_TRUE(cache.SeenOrAdd("k:1"));
  // Blank keys answer false each time and leave no entry, so the size below counts "k:1" alone.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.SeenOrAdd("  "));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(DedupCache, ExpiredKeysLeaveFromTheOldestEnd) {
  testutil::FakeClock clock;
  DedupCache cache(10s, clock);
  // Keys are stored 100 ms apart, a0 at 0 s and a99 at 9.9 s, and the loop leaves the clock at 10
  // s. No key has outlived the TTL by the last insertion.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(cache.SeenOrAdd("a" + std::to_string(i)));
    clock.Advance(100ms);
  }
  EXPECT_EQ(cache.Size(), 100u);
  clock.Advance(5s);  // a0..a49 are now older than 10 s
  EXPECT_FALSE(cache.SeenOrAdd("fresh"));
  // At 15 s the keys stored before 5 s have gone, a49 at 4.9 s being the last of them. The 50
  // survivors and "fresh" make 51.
  EXPECT_EQ(cache.Size(), 51u);
  // a50 was stored at 5 s and is exactly 10 s old, which still counts as a repeat.
  EXPECT_TRUE(cache.SeenOrAdd("a50"));
  // A key stored again after expiry keeps its new time when its old entry leaves.
  clock.Advance(20s);
  // The clock is at 35 s, so the entry a99 got at 9.9 s has expired and the key is stored anew.
  EXPECT_FALSE(cache.SeenOrAdd("a99"));
  clock.Advance(5s);
  EXPECT_FALSE(cache.SeenOrAdd("other"));
  // At 40 s the new entry is 5 s old. Had dropping the old queue entry also erased the newer time
  // from the table, this would answer false.
  EXPECT_TRUE(cache.SeenOrAdd("a99"));
}

TEST(SanitizePathSegment, Table) {
  // Replacement comes before stripping: "../../etc/passwd" turns into ".._.._etc_passwd" and then
  // loses its leading dots and underscores. In the first row the space and the two bytes of "é"
  // form one run, hence a single "_". The length limit ignores extensions, so the 104-byte name is
  // cut to 80 letters and loses ".png". An empty fallback is returned as it is.
  struct Case {
    std::string in, fallback, want;
  } cases[] = {
      {"my photo é.jpg", "x", "my_photo_.jpg"},
      {"  ok-name_1.txt  ", "x", "ok-name_1.txt"},
      {"..", "image", "image"},
      {".-_-.", "", ""},
      {"../../etc/passwd", "x", "etc_passwd"},
      {std::string("a\0b", 3), "x", "a_b"},
      {"__init__.py", "x", "init__.py"},
      {std::string(100, 'a') + ".png", "x", std::string(80, 'a')},
      {"", "shared", "shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathSegment(c.in, c.fallback), c.want) << c.in;
  // The argument counts bytes, two digits each, so 6 gives the 12 digits that prefix a saved
  // medium's name.
  EXPECT_THAT(randomHex(6), MatchesRegex("[0-9a-f]{12}"));
  EXPECT_NE(randomHex(4), randomHex(4));
}

TEST(SaveMediaBytes, NamesFoldersAndTypes) {
  testutil::TempDir dir;
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after 8 bytes.
  const std::string png("\x89PNG\x0D\x0A\x1A\x0A\0\0\0\rIHDR", 16);
  // Only the last path element of a file name is used: "evil\0name/../x" is saved as "x", where
  // sanitizing the whole would give "evil_name_.._x". A channel or session with nothing left after
  // sanitizing becomes "channel" or "shared".
  struct Case {
    std::string channel, session, kind, name, mime, data;
    // An empty kind follows from the type, while a given one such as "voice" is kept. With no
    // usable name, the type supplies one: "-..-" holding PNG bytes becomes "image.png", and an
    // unknown audio type gets the ".bin" extension.
    std::string want_dir, want_kind, want_name, want_mime;
  } cases[] = {
      {" Feishu ", "", "", "my photo é.jpg", "image/jpeg", "x", "feishu/shared", "image", "my_photo_.jpg", "image/jpeg"},
      {"wecom", "s1", "", "../../notes.txt", "", "hello", "wecom/s1", "file", "notes.txt", "text/plain"},
      {"wecom", "s1", "", "", "image/png", png, "wecom/s1", "image", "image.png", "image/png"},
      {"wecom", "s1", "", "", "", "plain words", "wecom/s1", "file", "attachment.brf", "text/plain"},
      {"wecom", "s1", "", "-..-", "", png, "wecom/s1", "image", "image.png", "image/png"},
      {"wecom", "s1", "", "", "", std::string("\x01\x02", 2), "wecom/s1", "file", "attachment.bin",
       "application/octet-stream"},
      {"wecom", "s1", "voice", "", "audio/x-unknown", "x", "wecom/s1", "voice", "attachment.bin", "audio/x-unknown"},
      {"!!!", "../..", "", "a.txt", "", "x", "channel/shared", "file", "a.txt", "text/plain"},
      {"k", "s", "", std::string("evil\0name/../x", 14), "", "x", "k/s", "file", "x", "text/plain"},
      {"k", "s", "", std::string(90, 'n') + ".pdf", "application/pdf", "%PDF-", "k/s", "file", std::string(80, 'n'),
       "application/pdf"},
  };
  for (const auto& c : cases) {
    auto a = SaveMediaBytes(dir.Path(), c.channel, c.session, c.kind, c.name, c.mime, c.data);
    // ASSERT ends the test here, since the lines below read through the result and need it to hold
    // a value.
    ASSERT_TRUE(a) << c.name << ": " << a.error().Message();
    EXPECT_EQ(a->Kind, c.want_kind) << c.name;
    EXPECT_EQ(a->Name, c.want_name) << c.name;
    EXPECT_EQ(a->MimeType, c.want_mime) << c.name;
    EXPECT_EQ(a->Size, static_cast<std::int64_t>(c.data.size()));
    const std::string folder = dir.Path() + "/" + c.want_dir + "/";
    ASSERT_TRUE(a->Path.starts_with(folder)) << a->Path;
    const std::string file = a->Path.substr(folder.size());
    EXPECT_THAT(file, MatchesRegex("[0-9a-f]{12}-.*"));
    // The 12 digits and the dash take 13 characters; the sanitized name follows.
    EXPECT_EQ(file.substr(13), c.want_name);
    EXPECT_EQ(*base::ReadFile(a->Path, 1 << 20), c.data);
    struct stat st;
    ASSERT_EQ(::stat(a->Path.c_str(), &st), 0);
    // The medium is readable and writable by its owner alone, and its folder is closed to others
    // too. The mask removes the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.Path() + "/" + c.want_dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(a->Path + ".tmp"));
  }
  auto none = SaveMediaBytes("  ", "k", "s", "", "a", "", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid channel input: media dir is required");
  EXPECT_TRUE(base::Is(none.error(), ErrInvalidInput()));
}

TEST(SaveMediaBytes, FailedWriteLeavesNothing) {
  testutil::TempDir dir;
  dir.Mkdir("k");
  // A regular file occupies the session folder's path, so the folder cannot be created and the
  // save has to fail without replacing that file.
  dir.WriteFile("k/s", "a file where the session folder should be");
  auto a = SaveMediaBytes(dir.Path(), "k", "s", "", "a.txt", "", "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(dir.ReadFile("k/s"), "a file where the session folder should be");
}

// In the held data folder media are saved beneath it: once the folder is renamed and another
// put in its place, the save lands in the folder held and the one put there gets nothing.
TEST(SaveMediaBytes, SavesBeneathTheHeldDataFolder) {
  testutil::TempDir root;
  const std::string data = root.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  ASSERT_TRUE(testutil::SwapHeldFolder(data, root.Join("moved")));
  // The prune after the save goes beneath the held folder too, and only into this user's chat
  // folders: an old medium of the folder put in its place, or in another user's chat, stays.
  const auto old = std::filesystem::file_time_type::clock::now() - 24h * 40;
  // The flag tells whether the file must survive. Both are 40 days old, past the default 30-day
  // MaxAge, so only their location decides.
  std::vector<std::pair<std::string, bool>> media = {{"moved/media/k/s0/aaaaaaaaaaaa-old.txt", false},
                                                     {"data/media/k/s0/aaaaaaaaaaaa-old.txt", true}};
  // Giving a folder to another user takes root, so this row exists only when the test runs as
  // root.
  if (::geteuid() == 0) media.push_back({"moved/media/k/theirs/aaaaaaaaaaaa-old.txt", true});
  for (const auto& [rel, kept] : media) {
    root.WriteFile(rel, "old");
    // The time is set after writing, because writing would refresh it.
    std::filesystem::last_write_time(root.Join(rel), old);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.Join("moved/media/k/theirs").c_str(), 65534, 65534), 0);
  }
  auto a = SaveMediaBytes(base::Join(data, "media"), "k", "s", "", "a.txt", "", "x");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(std::filesystem::exists(base::Join(data, "media/k/s")));
  // The returned path still begins with the original folder name although the bytes lie under
  // "moved", so the prefix is cut off to look there.
  const std::string rel = a->Path.substr(data.size());
  EXPECT_EQ(root.ReadFile("moved" + rel), "x");
  EXPECT_FALSE(std::filesystem::exists(root.Join("moved" + rel + ".tmp")));
  for (const auto& [path, kept] : media) EXPECT_EQ(std::filesystem::exists(root.Join(path)), kept) << path;
}

// Saved media are held to an age, a count and a size per channel, oldest first; what the save
// did not write (a user's file, a temporary, a link and what it points to, another channel) stays.
TEST(SaveMediaBytes, PrunesOldAndExcessMediaOfItsChannelOnly) {
  testutil::TempDir dir, outside;
  const auto now = std::filesystem::file_time_type::clock::now();
  auto plant = [&](const std::string& rel, std::chrono::hours age, std::size_t bytes = 1) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path() + "/" + rel).parent_path());
    dir.WriteFile(rel, std::string(bytes, 'x'));
    std::filesystem::last_write_time(dir.Path() + "/" + rel, now - age);
  };
  const auto old = 24h * 40;
  plant("wecom/s1/aaaaaaaaaaaa-old.txt", old);
  plant("wecom/s1/bbbbbbbbbbbb-new.txt", 1h);
  plant("wecom/s1/notes.txt", old);
  plant("wecom/s3/eeeeeeeeeeee-x.tmp", old);
  // This is the only file in s4, so its removal must take the emptied chat folder with it.
  plant("wecom/s4/ffffffffffff-gone", old);
  plant("feishu/s1/aaaaaaaaaaaa-old.txt", old);
  outside.WriteFile("target", "the user's");
  // Old and named like a saved medium, this file would be deleted by a prune that followed the s2
  // link.
  outside.WriteFile("dddddddddddd-x", "the user's");
  std::filesystem::last_write_time(outside.Path() + "/dddddddddddd-x", now - old);
  std::filesystem::create_symlink(outside.Path() + "/target", dir.Path() + "/wecom/s1/cccccccccccc-link");
  std::filesystem::create_symlink(outside.Path(), dir.Path() + "/wecom/s2");

  auto saved = SaveMediaBytes(dir.Path(), "wecom", "s5", "", "a.txt", "", "x");
  ASSERT_TRUE(saved) << saved.error().Message();
  struct Row {
    std::string path;
    bool kept;
  } rows[] = {
      {"wecom/s1/aaaaaaaaaaaa-old.txt", false}, {"wecom/s1/bbbbbbbbbbbb-new.txt", true},
      {"wecom/s1/notes.txt", true},             {"wecom/s1/cccccccccccc-link", true},
      {"wecom/s3/eeeeeeeeeeee-x.tmp", true},    {"wecom/s4", false},
      {"feishu/s1/aaaaaaaaaaaa-old.txt", true}, {saved->Path.substr(dir.Path().size() + 1), true},
  };
  for (const Row& r : rows) {
    // symlink_status examines the link itself, so the link row does not depend on its target.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir.Path() + "/" + r.path)), r.kept) << r.path;
  }
  EXPECT_EQ(outside.ReadFile("target"), "the user's");
  EXPECT_EQ(outside.ReadFile("dddddddddddd-x"), "the user's");

  // Past the count or the size the oldest go first, and never the medium just saved.
  const std::string keep = base::Base(saved->Path);
  // At 5 h this becomes the oldest of the five media left, the one that plain age order would
  // remove first.
  std::filesystem::last_write_time(saved->Path, now - 5h);
  plant("wecom/s6/111111111111-a", 4h, 10);
  plant("wecom/s6/222222222222-b", 3h, 10);
  plant("wecom/s6/333333333333-c", 2h, 10);
  // Five media must become three. s6 holds the most files, so it gives up its 4 h file and then
  // its 3 h one.
  PruneSavedMedia(dir.Path(), "wecom", keep, MediaBounds{.MaxFiles = 3});
  EXPECT_TRUE(std::filesystem::exists(saved->Path));  // the oldest, but just saved
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/wecom/s6/111111111111-a"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/wecom/s6/222222222222-b"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/wecom/s6/333333333333-c"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/wecom/s1/bbbbbbbbbbbb-new.txt"));
  // The three media left hold 1, 10 and 1 bytes, 12 in all. s6 holds the most bytes and loses its
  // last file, and with it the folder.
  PruneSavedMedia(dir.Path(), "wecom", keep, MediaBounds{.MaxBytes = 11});
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/wecom/s6"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/wecom/s1/bbbbbbbbbbbb-new.txt"));
  EXPECT_TRUE(std::filesystem::exists(saved->Path));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/wecom/s1/notes.txt"));
}

// A chat holds no more than its share, and past the channel's bound the chat holding the
// most gives up its oldest first: a stranger's flood never evicts the owner's one older file.
TEST(SaveMediaBytes, TheChatHoldingTheMostGivesUpItsOldestFirst) {
  testutil::TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  auto plant = [&](const std::string& rel, std::chrono::hours age) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path() + "/" + rel).parent_path());
    dir.WriteFile(rel, "x");
    std::filesystem::last_write_time(dir.Path() + "/" + rel, now - age);
  };
  auto count = [&](const std::string& chat) {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code, a missing chat folder counts as zero files instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path() + "/wecom/" + chat, ec)) n += e.is_regular_file();
    return n;
  };
  plant("wecom/owner/000000000001-mine.png", 10h);
  // Decimal digits are valid hexadecimal ones, so padding to 12 is enough for the prune to accept
  // the name: 100 gives "000000000100".
  auto hex12 = [](int n) {
    const std::string s = std::to_string(n);
    return std::string(12 - s.size(), '0') + s;
  };
  // Ages run from 9 h down to 1 h, all younger than the owner's 10 h file, so pruning by age alone
  // would take the owner's first.
  for (int i = 0; i < 10; ++i) plant("wecom/stranger/" + hex12(i + 100) + "-flood.png", std::chrono::hours(9 - i % 9));
  for (int i = 0; i < 3; ++i) plant("wecom/other/" + hex12(i + 200) + "-x.png", 1h);
  struct Row {
    const char* name;
    MediaBounds bounds;
    std::size_t owner, stranger, other;
  };
  // Each row starts from what the previous one left. The share of 8 cuts the stranger from 10 to
  // 8, leaving 12 files; a bound of 7 takes five more from the stranger, down to 3. A bound of 5
  // then finds two chats tied at 3, and each loses one.
  const Row rows[] = {
      {"a chat's share", MediaBounds{.MaxChatFiles = 8}, 1, 8, 3},
      {"the channel's bound", MediaBounds{.MaxFiles = 7}, 1, 3, 3},
      {"then both others, evenly", MediaBounds{.MaxFiles = 5}, 1, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The empty keep matches none of the planted names, so the owner's file survives through the
    // choice of chat alone.
    PruneSavedMedia(dir.Path(), "wecom", "", r.bounds);
    EXPECT_EQ(count("owner"), r.owner);
    EXPECT_EQ(count("stranger"), r.stranger);
    EXPECT_EQ(count("other"), r.other);
  }
}

}  // namespace
}  // namespace molvek::channels
