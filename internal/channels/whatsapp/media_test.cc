/*
 * Runs inbound media handling against real files in temporary folders: the references a message
 * yields, the MIME type chosen, how names and folders are cleaned, and when a download is stored
 * or skipped. BytesDownloader plays the client and Ref builds references, so the download cases
 * differ mainly in bytes, declared values and limit. A failed download comes back as an attachment
 * with a SkipReason, so the tests check both that text and the files left on disk. The last two
 * tests cover which folder is written to when the path has been swapped or is a link.
 */
#include "internal/channels/whatsapp/media.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/own_files.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::whatsapp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A missing or empty fixture fails the expectation with its name and still returns the empty
// string, so the calling test runs on to its own checks.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Writes scripted bytes through the file it is given, in chunks, as a client download does.
class BytesDownloader final : public MediaDownloader {
 public:
  explicit BytesDownloader(std::string bytes) : bytes_(std::move(bytes)) {}
  // The first failed Write ends the loop and is returned, which is how the size limit of the file
  // reaches the code that started the download. With no bytes the loop never runs and the result
  // is still success, the situation the empty download case needs.
  base::Status DownloadToFile(const base::Context&, const MediaMessage&, MediaFile& f) override {
    for (std::size_t off = 0; off < bytes_.size(); off += 65536) {
      MOLVEK_RETURN_IF_ERROR(f.Write(std::string_view(bytes_).substr(off, 65536)));
    }
    return {};
  }

 private:
  std::string bytes_;
};

// Message is filled in because a reference without one is skipped before any download. Kind
// follows the rule the first test checks: images and stickers are "image", the rest "file".
MediaRef Ref(std::string media_kind, std::string filename = "", std::string mime = "", std::uint64_t len = 0) {
  MediaRef r;
  r.MediaKind = media_kind;
  r.Kind = media_kind == "image" || media_kind == "sticker" ? "image" : "file";
  r.Filename = std::move(filename);
  r.MIMEType = std::move(mime);
  r.FileLength = len;
  r.Message = MediaMessage{};
  return r;
}

// A folder that does not exist counts as empty, so a test can ask about a folder that no download
// had reason to create.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(MediaTest, RefsFollowTheMessagePartsInOrder) {
  // Each part has its own optional field, so the order of these assignments leaves no trace in the
  // message. The references must come out as image, document, sticker.
  Message m;
  m.Sticker = MediaMessage{};
  m.Document = MediaMessage{};
  m.Document->FileName = "  report.pdf ";
  m.Document->Mimetype = " application/pdf ";
  m.Document->FileLength = 42;
  m.Image = MediaMessage{};
  auto refs = ExtractMediaRefs(&m);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].MediaKind, "image");
  EXPECT_EQ(refs[1].MediaKind, "document");
  EXPECT_EQ(refs[1].Kind, "file");
  EXPECT_EQ(refs[1].Filename, "report.pdf");
  EXPECT_EQ(refs[1].MIMEType, "application/pdf");
  EXPECT_EQ(refs[1].FileLength, 42u);
  EXPECT_EQ(refs[2].MediaKind, "sticker");
  EXPECT_EQ(refs[2].Kind, "image");
  EXPECT_TRUE(ExtractMediaRefs(nullptr).empty());
}

// Recognised bytes beat both the declared type and the file name: a PNG declared as JPEG or named
// x.pdf stays image/png. For unrecognised bytes a declared type counts, cleaned of case and
// parameters, unless it is application/octet-stream, when the name decides. With no hint at all
// the media kind supplies a default, such as audio/ogg for audio.
TEST(MediaTest, DetectMediaMIMEReadsTheBytesFirst) {
  const std::string png = Fixture("image.png"), wav = Fixture("clip.wav"), docx = Fixture("notes.docx"),
                    zip = Fixture("archive.zip");
  struct Row {
    std::string head, declared, name, kind, want;
  };
  // Literals with embedded NULs carry the s suffix, because a plain literal would end at the first
  // NUL when turned into a std::string. The ftyp rows are split in two since f is a hex digit and
  // would otherwise be read as part of the \x18 escape.
  const Row rows[] = {
      {png, "image/jpeg", "", "image", "image/png"},
      {png, "", "x.pdf", "document", "image/png"},
      {wav, "audio/ogg", "", "audio", "audio/wav"},
      {docx, "application/octet-stream", "notes.docx",  "document",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {zip, "", "archive.bin", "document", "application/zip"},
      {zip, "", "", "document", "application/zip"},
      {"\xFF\xD8\xFF\xE0", "", "", "image", "image/jpeg"},
      {"GIF89a....", "", "", "image", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "", "", "sticker", "image/webp"},
      {"%PDF-1.7", "", "", "document", "application/pdf"},
      {"OggS\0\2"s, "", "", "audio", "audio/ogg"},
      {"\0\0\0\x18" "ftypM4A "s, "", "", "audio", "audio/mp4"},
      {"\0\0\0\x18" "ftypisom"s, "", "", "video", "video/mp4"},
      {"ID3\3\0"s, "", "", "audio", "audio/mpeg"},
      {"\1\2\3\4", " Image/HEIC; q=1 ", "", "image", "image/heic"},
      {"\1\2\3\4", "application/octet-stream", "a.MOV", "video", "video/quicktime"},
      {"plain words here", "", "", "document", "text/plain"},
      {"\1\2\3\4", "", "", "image", "image/jpeg"},
      {"\1\2\3\4", "", "", "sticker", "image/webp"},
      {"\1\2\3\4", "", "", "audio", "audio/ogg"},
      {"\1\2\3\4", "", "", "video", "video/mp4"},
      {"\1\2\3\4", "", "", "document", "application/octet-stream"},
      {"", "", "", "", "application/octet-stream"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DetectMediaMIME(r.head, r.declared, r.name, r.kind), r.want) << r.name << " " << r.declared;
  }
}

TEST(MediaTest, NamesTypesAndFolders) {
  // Both slash styles separate folders and only the last part is kept. Names that come out blank,
  // "." or ".." become attachment.bin, while a colon or NUL turns into an underscore and inner
  // spaces stay. The NUL row passes its length of 8 explicitly so that the text after the NUL is
  // not lost.
  const std::pair<std::string, std::string> names[] = {
      {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"dir/", "dir"}, {"..", "attachment.bin"},
      {".", "attachment.bin"}, {"  ", "attachment.bin"}, {"a:b.txt", "a_b.txt"}, {"my file.pdf", "my file.pdf"},
      {std::string("nu\0l.txt", 8), "nu_l.txt"}, {"../../x.png", "x.png"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizeFileName(in), want) << in;
  EXPECT_EQ(mimeFromFilename(" Report.DOCX "), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // The dot belongs to the folder, so it must not be taken for the start of an extension.
  EXPECT_EQ(mimeFromFilename("dir.d/file"), "application/octet-stream");
  EXPECT_EQ(mimeFromFilename("noext"), "application/octet-stream");
  EXPECT_EQ(extensionFromMIME(" IMAGE/JPEG ; x=y"), ".jpg");
  EXPECT_EQ(extensionFromMIME("application/x-thing"), ".bin");
  EXPECT_EQ(normalizeMIME(" Text/Plain ; charset=utf-8"), "text/plain");
  EXPECT_EQ(randomHex4().size(), 8u);

  // The trailing slash checks that joining gives a single separator. A blank option, or one that
  // cleans to the current folder, falls back to the temporary folder.
  base::testenv::ScopedEnv tmp("TMPDIR", "/var/tmp/");
  EXPECT_EQ(resolveWhatsAppMediaDir(""), "/var/tmp/calvenor-whatsapp-media");
  EXPECT_EQ(resolveWhatsAppMediaDir(" ./ "), "/var/tmp/calvenor-whatsapp-media");
  // A path already ending in whatsapp, in either case, is used as it is; another path gets
  // /whatsapp appended.
  EXPECT_EQ(resolveWhatsAppMediaDir("/data/media/WhatsApp/"), "/data/media/WhatsApp");
  EXPECT_EQ(resolveWhatsAppMediaDir("/data//media"), "/data/media/whatsapp");
}

TEST(MediaTest, DownloadsStoreFilesOrSkipWithTheirReason) {
  testutil::TempDir dir;
  const std::string target = dir.Join("media/whatsapp");
  BytesDownloader png(Fixture("image.png"));
  BytesDownloader docx(Fixture("notes.docx"));
  BytesDownloader zip(Fixture("archive.zip"));
  BytesDownloader empty("");

  // The limit of 0 selects the default of 20971520 bytes, as the boundary cases below show.
  // Message is set here for every reference, so the case without a message has to call
  // DownloadInboundMedia itself.
  auto one = [&](MediaDownloader* d, MediaRef ref) {
    ref.Message = MediaMessage{};
    auto out = DownloadInboundMedia(base::Background(), d, dir.Join("media"), {ref}, 0);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? MediaAttachment{} : out[0];
  };

  // The reference has no file name, so the name is made from the media kind and the extension of
  // the detected type: "document" plus ".png", not ".pdf".
  MediaAttachment a = one(&png, Ref("document", "", "application/pdf"));
  EXPECT_EQ(a.Kind, "image") << "a PNG is an image whatever was declared";
  EXPECT_EQ(a.MimeType, "image/png");
  EXPECT_EQ(a.Name, "document.png");
  EXPECT_EQ(a.Size, static_cast<std::int64_t>(Fixture("image.png").size()));
  EXPECT_TRUE(fs::exists(a.Path));
  EXPECT_EQ(fs::path(a.Path).parent_path(), target);
  struct stat st{};
  ASSERT_EQ(::stat(a.Path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The declared application/zip is true of the container but less exact than what is detected, so
  // it must not win. The stored file has a prefix before the original name, hence the check on the
  // ending only.
  a = one(&docx, Ref("document", "Notes.docx", "application/zip"));
  EXPECT_EQ(a.MimeType, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(a.Kind, "file");
  EXPECT_TRUE(a.Path.ends_with("-Notes.docx"));
  a = one(&zip, Ref("document", "archive.bin"));
  EXPECT_EQ(a.MimeType, "application/zip");

  // The same PNG is used on both sides of the limit, so only the declared FileLength can cause the
  // skip.
  a = one(&png, Ref("image", "", "", 20971520));
  EXPECT_FALSE(a.Skipped) << "exactly the limit is downloaded";
  a = one(&png, Ref("image", "", "", 20971521));
  EXPECT_TRUE(a.Skipped);
  EXPECT_EQ(a.SkipReason, "media exceeds 20 MiB limit (20971521 bytes)");
  // No bytes were read, so there is no detected type to take an extension from and the name is the
  // bare media kind.
  EXPECT_EQ(a.Name, "image");
  EXPECT_EQ(a.Kind, "image");

  // Earlier cases have already stored files here, so the count is compared with its value before
  // the call and not with zero.
  const auto before = FilesIn(target).size();
  a = one(&empty, Ref("document", "x.txt"));
  EXPECT_TRUE(a.Skipped);
  EXPECT_EQ(a.SkipReason, "downloaded media is empty");
  EXPECT_EQ(a.Name, "x.txt");
  EXPECT_EQ(FilesIn(target).size(), before) << "an empty download leaves no file";

  a = one(nullptr, Ref("video"));
  EXPECT_EQ(a.SkipReason, "media downloader unavailable");
  MediaRef no_message = Ref("audio");
  no_message.Message.reset();
  EXPECT_EQ(DownloadInboundMedia(base::Background(), &png, dir.Path(), {no_message}, 0)[0].SkipReason,
            "media downloader unavailable");

  // A download prunes the folder's media past their age, and only what a download wrote.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  // All three files are forty days old, so age alone does not decide. Only the first has the
  // digits, eight hex digits and name of a stored download; notes.txt has no such prefix and "zz"
  // is not hex, so both stay.
  for (std::string name : {"1700000000000-0a1b2c3d-old.png", "notes.txt", "1700000000000-zz-old.png"}) {
    dir.WriteFile("media/whatsapp/" + name, "x");
    // Writing the file stamps it with the current time, so its age has to be set afterwards.
    fs::last_write_time(target + "/" + name, long_ago);
  }
  a = one(&png, Ref("image"));
  EXPECT_TRUE(fs::exists(a.Path));
  EXPECT_FALSE(fs::exists(target + "/1700000000000-0a1b2c3d-old.png"));
  EXPECT_TRUE(fs::exists(target + "/notes.txt"));
  EXPECT_TRUE(fs::exists(target + "/1700000000000-zz-old.png"));

  // A regular file stands where the media folder would have to be, so creating the folder beneath
  // it fails and the reason is returned as a skip.
  dir.WriteFile("blocked", "x");
  MediaRef image = Ref("image");
  image.Message = MediaMessage{};
  auto blocked = DownloadInboundMedia(base::Background(), &png, dir.Join("blocked"), {image}, 0);
  EXPECT_TRUE(blocked[0].SkipReason.starts_with("create media dir: ")) << blocked[0].SkipReason;
}

TEST(MediaTest, WritesBeyondTheLimitStopTheDownloadAndLeaveNothing) {
  testutil::TempDir dir;
  BytesDownloader big(std::string(1000, 'a'));
  MediaRef doc = Ref("document", "big.txt");
  doc.Message = MediaMessage{};
  // The reference declares no length, so the limit can only be hit while writing: 1000 bytes
  // arrive in one chunk against 999. The partial file must be gone afterwards.
  auto out = DownloadInboundMedia(base::Background(), &big, dir.Path(), {doc}, 999);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].SkipReason, "whatsapp media exceeds 20 MiB limit");
  EXPECT_TRUE(FilesIn(dir.Join("whatsapp")).empty());

  std::string path = dir.Join("f");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // limitedFile has no destructor that closes the descriptor, so the test closes it at the end.
  limitedFile f(fd, 10);
  // Ten bytes fill the limit exactly and are accepted; one more would make eleven.
  EXPECT_TRUE(f.Write("0123456789"));
  EXPECT_TRUE(base::Is(f.Write("x").error(), ErrMediaTooLarge()));
  // The end of the write counts, not its start: 8 + 2 = 10 fits, 9 + 2 = 11 does not. A negative
  // offset is refused with the same error.
  EXPECT_TRUE(f.WriteAt("ab", 8));
  EXPECT_TRUE(base::Is(f.WriteAt("ab", 9).error(), ErrMediaTooLarge()));
  EXPECT_TRUE(base::Is(f.WriteAt("a", -1).error(), ErrMediaTooLarge()));
  EXPECT_TRUE(f.Truncate(10));
  EXPECT_TRUE(base::Is(f.Truncate(11).error(), ErrMediaTooLarge()));
  // The size is still ten, so the refused calls left nothing behind.
  EXPECT_EQ(*f.Stat(), 10);
  char buf[4];
  // Four bytes are asked for at offset 8 of a ten-byte file, so the read is short with 2 and not
  // an error.
  EXPECT_EQ(*f.ReadAt(buf, 8), 2u);
  ::close(fd);
}

// In the held data folder a download is made beneath it: once the folder is renamed and
// another put in its place, the medium lands in the folder held and the other gets nothing;
// another user's media folder is refused.
TEST(MediaTest, DownloadsBeneathTheHeldDataFolder) {
  testutil::TempDir root;
  const std::string data = root.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  // From here the path data names the replacement folder, while the held one is found under moved.
  ASSERT_TRUE(testutil::SwapHeldFolder(data, root.Join("moved")));
  BytesDownloader png(Fixture("image.png"));
  MediaRef image = Ref("image");
  image.Message = MediaMessage{};
  auto out = DownloadInboundMedia(base::Background(), &png, data + "/media", {image}, 0);
  ASSERT_FALSE(out[0].Skipped) << out[0].SkipReason;
  EXPECT_FALSE(fs::exists(data + "/media"));
  EXPECT_EQ(FilesIn(root.Join("moved/media/whatsapp")).size(), 1u);
  // Giving the folder to another user needs root, so other runs end here.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(root.Join("moved/media/whatsapp").c_str(), 65534, 65534), 0);
  out = DownloadInboundMedia(base::Background(), &png, data + "/media", {image}, 0);
  EXPECT_EQ(out[0].SkipReason, "create media dir: " + data + "/media/whatsapp is owned by another user");
  // The count is still one: the refused download added no file.
  EXPECT_EQ(FilesIn(root.Join("moved/media/whatsapp")).size(), 1u);
}

TEST(MediaTest, TheTemporaryFallbackIsOwnerOnlyAndRefusesALink) {
  testutil::TempDir dir;
  base::testenv::ScopedEnv tmp("TMPDIR", dir.Path().c_str());
  BytesDownloader png(Fixture("image.png"));
  // An empty media folder selects the fallback beneath TMPDIR.
  auto out = DownloadInboundMedia(base::Background(), &png, "", {Ref("image")}, 0);
  ASSERT_FALSE(out[0].Skipped) << out[0].SkipReason;
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("calvenor-whatsapp-media").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testutil::TempDir other;
  base::testenv::ScopedEnv tmp2("TMPDIR", other.Path().c_str());
  std::string elsewhere = other.Mkdir("elsewhere");
  // The link takes the exact name of the fallback folder and points to a folder that exists and is
  // writable, so a download that followed it would succeed and show up in elsewhere.
  ASSERT_EQ(::symlink(elsewhere.c_str(), other.Join("calvenor-whatsapp-media").c_str()), 0);
  out = DownloadInboundMedia(base::Background(), &png, "", {Ref("image")}, 0);
  EXPECT_TRUE(out[0].Skipped);
  EXPECT_TRUE(out[0].SkipReason.starts_with("create media dir: ")) << out[0].SkipReason;
  EXPECT_TRUE(FilesIn(elsewhere).empty()) << "nothing is written through the link";
}

}  // namespace
}  // namespace molvek::channels::whatsapp
