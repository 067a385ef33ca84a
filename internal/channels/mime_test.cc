/*
 * Checks both functions against outside sources instead of fixed answers alone. The sniffer is
 * compared with an npm package run under node, on hand-picked and pseudo-random inputs, and a
 * difference is accepted only if Deviation can name its reason. The extension table is compared
 * with the system's own registry file. Both tests therefore need the machine to be set up: node
 * and the script for one, /etc/mime.types for the other.
 */
#include "internal/channels/mime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/ids.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace molvek::channels {
namespace {

// Hex keeps line breaks and zero bytes out of the line-based exchange with the script. The "-"
// stands for empty input, which would otherwise be a blank line.
std::string Hex(std::string_view s) { return s.empty() ? "-" : base::HexLower(s); }

// detect-content-type's answers for the inputs, from node.
std::vector<std::string> Reference(const std::vector<std::string>& inputs) {
  base::SpawnOptions o;
  o.argv = {"node", std::string(MOLVEK_SOURCE_DIR) + "/internal/channels/testdata/sniff.js"};
  o.dir = MOLVEK_SOURCE_DIR;
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  EXPECT_TRUE(p) << p.error().Message();
  // The empty list makes the caller's size check fail, so a missing node is a test failure and not
  // a silent pass.
  if (!p) return {};
  std::string in;
  for (const auto& i : inputs) in += Hex(i) + "\n";
  // Writing happens on its own thread because both pipes have limited room. If the script answers
  // while input is still being sent, writing everything first could leave each side waiting for
  // the other to read.
  std::jthread writer([&] {
    (void)p->Stdin()->Write(base::Background(), in);
    // Closing stdin is what tells the script that no more input follows.
    p->Stdin()->Close();
  });
  // Reads until the script closes its output, with a limit of 64 MiB.
  auto out = p->Stdout()->ReadAll(base::Background(), 64 << 20);
  writer.join();
  (void)p->Wait(base::Background());
  std::vector<std::string> lines;
  if (!out) return lines;
  std::istringstream ss(*out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

// Where this sniffer follows the current standard and the npm package does not, or the
// package has a fault of its own.
std::string Deviation(std::string_view input, std::string_view ours, std::string_view theirs) {
  // Returns the reason a difference is expected, or an empty string if there is none, which the
  // caller reports as a failure. Keep each condition narrow, as whatever it covers is no longer
  // really compared.
  if (ours == "image/x-icon" && theirs == "image/vnd.microsoft.icon") return "icon type name";
  if (ours == "image/x-icon" && input.starts_with(std::string_view("\0\0\x02\0", 4))) return "cursor row";
  if (ours.starts_with("font/") || ours == "application/vnd.ms-fontobject") return "font rows";
  if (ours == "application/wasm") return "wasm row";
  if (ours == "application/x-rar-compressed") return "rar rows";
  // The package takes "," for white space and not form feed.
  for (char c : input) {
    // Only the leading run of blanks matters. For ",<html>" this sniffer sees a comma and answers
    // plain text, while the package skips it and finds HTML; with a form feed the roles are
    // reversed.
    if (c == ',' || c == '\x0c') return "comma and form feed as white space";
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
  }
  return {};
}

TEST(DetectContentType, AgreesWithTheReferencePackage) {
  std::vector<std::string> inputs = {
      "",
      "\x89PNG\x0D\x0A\x1A\x0A rest",
      "GIF87a",
      "GIF89a...",
      "\xFF\xD8\xFF\xE0",
      "BM....",
      std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
      std::string("RIFF\0\0\0\0WAVEfmt ", 16),
      std::string("RIFF\0\0\0\0AVI LIST", 16),
      std::string("FORM\0\0\0\0AIFF", 12),
      "ID3\x03",
      std::string("OggS\0", 5),
      std::string("MThd\0\0\0\x06", 8),
      ".snd",
      std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24),
      std::string("\0\0\0\x18" "ftyp3gp4\0\0\0\0isommp41", 24),
      "\x1A\x45\xDF\xA3",
      "%PDF-1.7",
      "%!PS-Adobe-3.0",
      "\x1F\x8B\x08\x00",
      "PK\x03\x04",
      std::string("Rar!\x1A\x07\x00", 7),
      std::string("Rar!\x1A\x07\x01\x00", 8),
      std::string("\0asm\x01\0\0\0", 8),
      std::string("\0\x01\0\0", 4),
      "OTTO",
      "wOFF",
      "wOF2",
      "ttcf",
      std::string("\0\0\x01\0", 4),
      std::string("\0\0\x02\0", 4),
      std::string("\xFE\xFF\0a", 4),
      std::string("\xFF\xFE\x61\0", 4),
      "\xEF\xBB\xBFhi",
      "<!DOCTYPE html><html>",
      "  \n<HTML>",
      "<html",
      "<htmlx>",
      "<a href=x>",
      "<!-- comment -->",
      "<p>",
      "<br>",
      "<b>",
      "<?xml version=\"1.0\"?>",
      "\t<?xml",
      "plain words",
      "text with \x01 binary",
      "text with \x1B escape",
      std::string("\x0c<html>", 7),
      ",<html>",
      std::string(600, 'a') + "\x01",
  };
  // A fixed seed with plain modulo gives the same inputs on every run and platform, so a failure
  // can be repeated.
  std::mt19937 rng(20261227);
  // Purely random bytes would hardly ever reach a signature. Starting from whole or partial ones
  // puts many inputs right at the edge of a match.
  const std::vector<std::string> prefixes = {"",      "\x89PNG\x0D\x0A\x1A\x0A", "GIF8", "<", "<h", "<?x", "%PDF-",
                                             "RIFF",  "\xFF\xD8",                "ID3",  "PK", " \t", "\xEF\xBB"};
  for (int i = 0; i < 3000; ++i) {
    std::string s = prefixes[rng() % prefixes.size()];
    const int len = static_cast<int>(rng() % 40);
    const bool text = rng() % 2 == 0;
    for (int j = 0; j < len; ++j) {
      // Text bodies use 0x20 to 0x7E, that is 0x5F values from the space on; the others use all
      // 256 byte values.
      s.push_back(text ? static_cast<char>(0x20 + rng() % 0x5F) : static_cast<char>(rng() % 256));
    }
    inputs.push_back(std::move(s));
  }
  const auto ref = Reference(inputs);
  // Answers are matched to inputs by position, so the counts must agree before any are compared.
  ASSERT_EQ(ref.size(), inputs.size());
  std::map<std::string, int> deviations;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ours(DetectContentType(inputs[i]));
    if (ours == ref[i]) continue;
    const std::string why = Deviation(inputs[i], ours, ref[i]);
    EXPECT_FALSE(why.empty()) << "input " << Hex(inputs[i]) << ": ours " << ours << ", package " << ref[i];
    ++deviations[why];
  }
  for (const auto& [why, n] : deviations) std::printf("deviation (%s): %d inputs\n", why.c_str(), n);
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

// Walks the registry and not the table, so it checks each type that both know.
TEST(FirstExtensionByType, AgreesWithTheSystemRegistry) {
  std::ifstream f("/etc/mime.types");
  ASSERT_TRUE(f) << "/etc/mime.types missing (scripts/setup installs media-types)";
  std::map<std::string, std::set<std::string>> registry;
  for (std::string line; std::getline(f, line);) {
    // Cuts comments off; without a '#' the whole line is kept. Lines with a type but no extension
    // are skipped below.
    line = line.substr(0, line.find('#'));
    auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    // A type listed on several lines collects all its extensions in one set. The set is sorted, so
    // its first element is the one that the table should hold.
    auto& exts = registry[base::ToLower(fields[0])];
    for (std::size_t i = 1; i < fields.size(); ++i) exts.insert("." + base::ToLower(fields[i]));
  }
  int covered = 0;
  for (const auto& [type, exts] : registry) {
    const std::string ours = FirstExtensionByType(type);
    // ".bin" normally means that the table lacks the type, which is allowed. For
    // application/octet-stream it is the real answer and is compared.
    if (ours == ".bin" && type != "application/octet-stream") continue;
    ++covered;
    EXPECT_EQ(ours, *exts.begin()) << type;
  }
  // Guards against passing by skipping: if lookups broke and gave ".bin" throughout, hardly any
  // type would be compared.
  EXPECT_GE(covered, 60);
  for (std::string_view t : {"image/png", "image/jpeg", "image/gif", "image/webp", "audio/mpeg", "audio/ogg",
                             "video/mp4", "video/webm", "application/pdf", "application/zip", "text/plain",
                             "text/html", "text/csv", "application/json", "application/msword"}) {
    EXPECT_NE(FirstExtensionByType(t), ".bin") << t;
  }
  EXPECT_EQ(FirstExtensionByType(" IMAGE/PNG ; q=1"), ".png");
  EXPECT_EQ(FirstExtensionByType("text/plain; charset=utf-8"), ".brf");
  EXPECT_EQ(FirstExtensionByType("image/x-icon"), ".ico");
  // These fail for different reasons: no slash, an empty half, a blank inside a token, and last a
  // well-formed type that is simply not listed.
  for (std::string_view bad : {"", "garbage", "image/", "/png", "a b/c", "application/x-never-registered"}) {
    EXPECT_EQ(FirstExtensionByType(bad), ".bin") << bad;
  }
}

}  // namespace
}  // namespace molvek::channels
