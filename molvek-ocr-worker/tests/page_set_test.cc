// A page set rendered with ImageMagick (English in many fonts and sizes, the quarter turns,
// small text on a wide page, Chinese and mixed pages), read by the engine and by Debian's
// tesseract on the same files, both scored by character error rate. One test scores the whole
// set, so the pages are rendered and read once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>

#include "lib.h"
#include "test_support.h"

namespace molvek_ocr {
namespace {

using testing::CharacterErrorRate;
using testing::Convert;
using testing::RunProcess;
using testing::TempDir;

// The trailing slash is needed, as font file names are appended directly.
const std::string kFonts = "/usr/share/fonts/truetype/dejavu/";
const std::string kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// There are 32 lines for 32 plain pages. PageSet picks them with a stride of 5, which shares no
// factor with 32, so each line opens exactly one page. Adding or removing a line reshuffles the
// text of nearly the whole set.
const std::vector<std::string> kEnglishLines = {
    "Meeting notes for the spring release",
    "Total: 1,234.50 USD due 2025-03-14",
    "Ship 3 units to Room B-12 by Friday",
    "The quick brown fox jumps over the lazy dog",
    "Please review the attached invoice before noon",
    "Order #40721 was delivered on March 9",
    "Battery level: 87% (charging)",
    "Call support at 555-0142 for help",
    "Every morning the bakery opens at seven",
    "Warning: disk usage is above the limit",
    "Subtotal 48.20 Tax 3.86 Grand total 52.06",
    "Our office moved to 221 Baker Street",
    "Remember to water the plants on Sunday",
    "Version 2.4.1 fixes three known crashes",
    "The train to Boston leaves from platform 4",
    "Name, address and phone number are required",
    "She sold twelve jars of honey at the market",
    "Temperature tonight will drop to 5 degrees",
    "Login failed: check your password and retry",
    "Chapter 7: A Long Walk Home",
    "Fresh apples, pears and plums are on sale",
    "Quarterly revenue grew by 14 percent",
    "Keep this receipt for your records",
    "Free shipping on orders over 50 dollars",
    "The library closes early on public holidays",
    "Project deadline moved to June 30",
    "Mix two cups of flour with one egg",
    "Room 305 is reserved for the workshop",
    "Thank you for shopping with us today",
    "Unit price 4.99 Quantity 6 Amount 29.94",
    "Our new address takes effect next month",
    "Bring a jacket, the evening may be cold",
};

const std::vector<std::string> kEnglishFonts = {
    "DejaVuSans.ttf",         "DejaVuSerif.ttf",          "DejaVuSansMono.ttf",          "DejaVuSans-Bold.ttf",
    "DejaVuSerif-Italic.ttf", "DejaVuSansCondensed.ttf",  "DejaVuSerifCondensed.ttf",    "DejaVuSans-Oblique.ttf",
    "DejaVuSerif-Bold.ttf",   "DejaVuSansMono-Bold.ttf",  "DejaVuSansCondensed-Bold.ttf"};
// Seven sizes against eleven fonts: the pairing repeats only after 77 pages, so no two of the 32
// plain pages share both font and size.
const std::vector<int> kPointSizes = {14, 18, 22, 28, 36, 16, 24};

const std::vector<std::string> kChineseLines = {
    "会议时间：2024年3月5日上午10点", "总计金额：￥1,280.00元",   "请携带身份证和检测报告",
    "今天天气晴朗，适合出门散步",     "本店营业时间为早上九点到晚上八点", "请在规定时间内完成报名",
    "图书馆周末照常开放",             "订单已发货，预计三天内送达",   "会议室位于大楼的第五层",
    "感谢您的耐心等待",               "新产品将于下个月正式上市",     "请保持安静，注意安全",
};
const std::vector<std::string> kMixedLines = {
    "订单号：A20240517，金额 368.50 元", "联系电话 138-0013-8000（工作日）", "版本 v2.4.1 修复了 3 个问题",
    "请访问 www.example.com 了解详情",   "Wi-Fi 密码：Guest2024",           "发票日期 2024-06-18 共 2 页",
};

struct Page {
  // Also the file name without extension, so it must be unique in the set, or one page would
  // overwrite another.
  std::string name;
  std::string font;
  int pointsize = 20;
  std::vector<std::string> lines;
  int rotate = 0;  // degrees clockwise
  int width = 0;   // 0: from the text
  // Passed to tesseract only; the engine under test gets no language hint.
  std::string lang = "eng";
  // Decides how the page is scored: which mean it joins, and whether it has a limit of its own.
  std::string kind = "english";
  std::string background = "white", fill = "black", extension = "png";
  std::vector<std::string> finish;  // ImageMagick options applied after the text
};

// Width in pixels of the widest line, generously: wide glyphs (CJK) count twice.
int TextWidth(const Page& page) {
  std::size_t widest = 0;
  for (const auto& line : page.lines) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < line.size();) {
      // Plain char may be signed, which would make the lead byte of a Chinese character negative
      // and pass it off as ASCII in the comparison below.
      auto c = static_cast<unsigned char>(line[i]);
      // The lead byte alone gives the length of a UTF-8 character, so the text must be valid
      // UTF-8. A four-character Chinese word takes 12 bytes and counts as 8 units.
      int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      units += len >= 3 ? 2 : 1;
      i += len;
    }
    widest = std::max(widest, units);
  }
  // Each unit gets 0.72 of the point size, and 80 covers the left margin of 40 and as much on the
  // right. Page en0 has a widest line of 43 characters at 14 points: 433 + 80 = 513 pixels.
  return static_cast<int>(static_cast<double>(widest) * page.pointsize * 0.72) + 80;
}

std::string Render(const TempDir& dir, const Page& page) {
  std::string path = dir.File(page.name + "." + page.extension);
  int width = page.width > 0 ? page.width : TextWidth(page);
  int step = page.pointsize * 2;
  // With the first baseline at 30 plus one point size, this height leaves the same distance below
  // the last baseline. Three lines at 14 points give 40 + 84 + 20 = 144.
  int height = 40 + step * static_cast<int>(page.lines.size()) + 20;
  std::vector<std::string> args{"-size",      std::to_string(width) + "x" + std::to_string(height),
                                "xc:" + page.background, "-font",
                                page.font,    "-pointsize",
                                std::to_string(page.pointsize), "-fill",
                                page.fill};
  int y = 30 + page.pointsize;
  for (const auto& line : page.lines) {
    args.insert(args.end(), {"-annotate", "+40+" + std::to_string(y), line});
    y += step;
  }
  // Finishing options must follow the text, or noise and blur would touch only the empty
  // background. They come before the turn, so they act on the upright page.
  args.insert(args.end(), page.finish.begin(), page.finish.end());
  if (page.rotate != 0) args.insert(args.end(), {"-rotate", std::to_string(page.rotate)});
  args.push_back(path);
  Convert(args);
  return path;
}

std::vector<Page> PageSet() {
  std::vector<Page> pages;
  // These pages must come first: the variants further down copy them by index.
  for (int i = 0; i < 32; ++i) {
    Page p;
    p.name = "en" + std::to_string(i);
    p.font = kFonts + kEnglishFonts[i % kEnglishFonts.size()];
    p.pointsize = kPointSizes[i % kPointSizes.size()];
    // The comparison adds 0 or 1: pages 0, 3, 6 and so on get three lines, the rest two.
    std::size_t count = 2 + (i % 3 == 0);
    for (std::size_t k = 0; k < count; ++k) p.lines.push_back(kEnglishLines[(i * 5 + k * 3) % kEnglishLines.size()]);
    pages.push_back(p);
  }
  // Harder upright pages: a terminal, a noisy photo-like JPEG, light text on a coloured band.
  Page terminal = pages[4];
  // The copy keeps the lines of en4, but needs a new name so that its file doesn't replace that
  // page's.
  terminal.name = "terminal";
  terminal.font = kFonts + "DejaVuSansMono.ttf";
  terminal.pointsize = 14;
  terminal.background = "#1e1e1e";
  terminal.fill = "#d0d0d0";
  pages.push_back(terminal);
  Page noisy = pages[5];
  noisy.name = "noisy";
  // The extension makes ImageMagick write a JPEG, to which the -quality option in finish applies.
  noisy.extension = "jpg";
  noisy.background = "lightyellow";
  noisy.fill = "navy";
  // Order counts here: -seed and -attenuate are settings for the +noise after them, and the blur
  // works on the result. The fixed seed repeats the same noise on each run.
  noisy.finish = {"-seed", "3", "-attenuate", "0.4", "+noise", "Gaussian", "-blur", "0x0.6", "-quality", "60"};
  pages.push_back(noisy);
  Page band = pages[6];
  band.name = "band";
  band.background = "steelblue";
  band.fill = "white";
  pages.push_back(band);
  for (int rotate : {90, 180, 270}) {
    for (int k = 0; k < 2; ++k) {
      // 90, 180 and 270 degrees pick en1 and en8, en2 and en9, en3 and en10, so only plain pages
      // are turned. It is a copy, not a reference, because push_back may move the vector's
      // elements.
      Page p = pages[k * 7 + rotate / 90];
      p.name += "_rot" + std::to_string(rotate);
      p.rotate = rotate;
      p.kind = "rotated";
      pages.push_back(p);
    }
  }
  // A screenshot-like page: 10 px text across 1800 px.
  Page small;
  small.name = "small_wide";
  small.font = kFonts + "DejaVuSans.ttf";
  small.pointsize = 10;
  // A fixed width overrides the one worked out from the text, which would be much narrower and
  // lose the point of the page.
  small.width = 1800;
  for (int k = 0; k < 3; ++k) {
    std::string line;
    // Four sentences share each line, three spaces apart, so the twelve used here don't repeat.
    for (int j = 0; j < 4; ++j) line += (j ? "   " : "") + kEnglishLines[(k * 4 + j) % kEnglishLines.size()];
    small.lines.push_back(line);
  }
  small.kind = "small";
  pages.push_back(small);
  // Chinese pages, then mixed ones, in WenQuanYi Zen Hei.
  auto han = [&](const std::string& kind, int count, const std::vector<std::string>& text, const std::string& lang) {
    for (int i = 0; i < count; ++i) {
      Page p;
      p.name = kind + std::to_string(i);
      p.font = kZenHei;
      // Starting two places into the size list and adding 4 gives 26, 32, 40, 20 and 28 points,
      // larger than most English pages as Chinese characters are denser.
      p.pointsize = kPointSizes[(i + 2) % kPointSizes.size()] + 4;
      for (int k = 0; k < 2 + i % 2; ++k) p.lines.push_back(text[(i * 3 + k) % text.size()]);
      p.lang = lang;
      p.kind = kind;
      pages.push_back(p);
    }
  };
  han("chinese", 5, kChineseLines, "chi_sim");
  // The plus sign makes tesseract load both languages for these pages.
  han("mixed", 3, kMixedLines, "chi_sim+eng");
  return pages;
}

// The text without white space: the engines differ mostly in how they lay out spaces and blank
// lines, which the score should not count.
std::string Letters(const std::string& s) {
  std::string out;
  // The form feed is in the list because tesseract ends each page with one.
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out.push_back(c);
  return out;
}

// Runs of white space as one space, none at the ends.
std::string Spaced(const std::string& s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    bool white = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (white) {
      // The space is only noted here and written before the next visible character. White space at
      // the start is dropped as out is still empty, and at the end because nothing follows: " a \n
      // b " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Tesseract with its orientation and script detection (page segmentation mode 1).
std::string Tesseract(const std::string& path, const std::string& lang) {
  // The output name "stdout" makes tesseract print the text instead of writing a file.
  auto r = RunProcess("/usr/bin/tesseract", {path, "stdout", "--psm", "1", "-l", lang}, "");
  return r.out;
}

TEST(PageSet, ReadsAtLeastAsWellAsTesseract) {
  // Without tesseract there is nothing to compare with, so the whole test is skipped, the engine's
  // own limits included.
  if (access("/usr/bin/tesseract", X_OK) != 0) GTEST_SKIP() << "tesseract is not installed (scripts/setup)";
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  TempDir dir;
  std::vector<Page> pages = PageSet();
  std::vector<std::string> paths;
  // All pages are on disk before either reader starts, and paths keeps the order of pages, so one
  // index serves pages, paths and both lists of texts.
  for (const auto& p : pages) paths.push_back(Render(dir, p));
  // Tesseract reads the pages on two threads of its own while the engine reads them here.
  std::vector<std::string> their_text(pages.size()), our_text(pages.size());
  std::vector<std::future<void>> theirs;
  // One lane takes the even pages and the other the odd ones, so no page is read twice by
  // tesseract. The lane number is captured by value since the loop variable changes while the
  // threads run.
  for (std::size_t lane = 0; lane < 2; ++lane)
    theirs.push_back(std::async(std::launch::async, [&, lane] {
      for (std::size_t i = lane; i < pages.size(); i += 2) their_text[i] = Tesseract(paths[i], pages[i].lang);
    }));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto r = recognize_image(paths[i], 1000000, false, false);
    EXPECT_TRUE(r.ok) << r.error;
    // The text of a failed page stays empty and is still scored below, so a failure also weighs on
    // the mean.
    if (!r.ok) continue;
    const JsonObject& o = *r.value.object();
    our_text[i] = *o.at("text").string();
    EXPECT_EQ(ToJson(o.at("orientationDegrees")), std::to_string(pages[i].rotate)) << pages[i].name;
  }
  // Waits for both lanes and rethrows any exception from them. It has to happen before their_text
  // is read.
  for (auto& f : theirs) f.get();
  // Per kind: ours and tesseract's, without white space (scored) and with runs of white space
  // as one space (shown).
  struct Sums {
    double ours = 0, tess = 0, ours_spaced = 0, tess_spaced = 0;
    int pages = 0;
  };
  std::map<std::string, Sums> sums;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string want = Joined(pages[i].lines);
    // Rates are taken per page and averaged later, so a short page weighs as much as a long one.
    double ours = CharacterErrorRate(Letters(want), Letters(our_text[i]));
    double tess = CharacterErrorRate(Letters(want), Letters(their_text[i]));
    std::printf("[ PAGE     ] %-14s %-8s ours %5.1f%%  tesseract %5.1f%%\n", pages[i].name.c_str(),
                pages[i].kind.c_str(), ours * 100, tess * 100);
    if (ours > 0.02) std::printf("%s\n---\n", our_text[i].c_str());
    // Turned and small pages count as English: with 32 plain, 3 harder and 6 turned pages and the
    // small one, that mean covers 42 pages.
    std::string kind = pages[i].kind == "rotated" || pages[i].kind == "small" ? "english" : pages[i].kind;
    Sums& k = sums[kind];
    k.ours += ours;
    k.tess += tess;
    k.ours_spaced += CharacterErrorRate(Spaced(want), Spaced(our_text[i]));
    k.tess_spaced += CharacterErrorRate(Spaced(want), Spaced(their_text[i]));
    ++k.pages;
    // Chinese and mixed pages are held to 1% each, whatever tesseract makes of them; English pages
    // are judged only by their mean.
    if (pages[i].kind == "chinese" || pages[i].kind == "mixed") {
      EXPECT_LE(ours, 0.01) << pages[i].name;
    }
  }
  for (const auto& [kind, k] : sums) {
    // No division by zero: an entry in sums exists only once a page has been added to it.
    double ours = k.ours / k.pages, tess = k.tess / k.pages;
    std::printf("[ MEAN     ] %-8s %2d pages: ours %5.2f%%  tesseract %5.2f%%  (with spaces: %5.2f%% and %5.2f%%)\n",
                kind.c_str(), k.pages, ours * 100, tess * 100, k.ours_spaced / k.pages * 100,
                k.tess_spaced / k.pages * 100);
    ::testing::Test::RecordProperty(kind + "_cer_percent", std::to_string(ours * 100));
    ::testing::Test::RecordProperty(kind + "_tesseract_cer_percent", std::to_string(tess * 100));
    if (kind == "english") {
      EXPECT_LE(ours, tess) << "English mean error above tesseract's";
    }
  }
}

}  // namespace
}  // namespace molvek_ocr
