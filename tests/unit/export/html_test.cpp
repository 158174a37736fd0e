// The exported conversation page: escaping, times at UTC+7, day separators,
// placeholders and pictures, and the whole page against a golden file.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "export/conversation_html.h"

namespace {

namespace fs = std::filesystem;
using exporter::BridgeExport;
using exporter::ExportImage;
using exporter::ExportMessage;
using exporter::Json;

// In milliseconds. At UTC+7 this is 06:30 on Saturday 8 March, so the UTC date and the shown date
// differ and a page that forgot the offset would show the wrong day.
constexpr int64_t kSat0830 = 1741390200000;  // 23:30 UTC on 7 March 2025

// All messages share one id, and the sender follows from me. Pictures and extra are left for the
// test to fill in.
ExportMessage msg(std::optional<int64_t> ts, bool me, std::string kind, std::string text) {
  ExportMessage m;
  m.msgId = "9100000000000000001";
  m.ts = ts;
  m.me = me;
  m.sender = me ? "Lan Anh" : "Hoàng Yến";
  m.kind = std::move(kind);
  m.text = std::move(text);
  return m;
}

// A picture with a file name and no error. Nothing is written to disk; the page only judges the
// name.
ExportImage saved(std::string file) {
  ExportImage i;
  i.file = std::move(file);
  return i;
}

// A picture without a file. With no error given, the page shows the bare note without a reason.
ExportImage missing(std::optional<std::string> error) {
  ExportImage i;
  i.error = std::move(error);
  return i;
}

// The block of one message (without the page around it).
std::string body_of(const BridgeExport& c) {
  // The export time passed here appears only outside the main block, so it doesn't affect what is
  // cut out. The 7 below is the length of the opening tag with its line break.
  std::string page = exporter::render_html(c, kSat0830);
  auto b = page.find("<main>\n") + 7;
  auto e = page.find("</main>");
  return page.substr(b, e - b);
}

// Callers pass messages without a time, so the result is the message block alone, with no day
// separator in front.
std::string one(const ExportMessage& m) {
  BridgeExport c;
  c.name = "x";
  c.messages = {m};
  return body_of(c);
}

TEST(Esc, EntitiesOnceInOrder) {
  EXPECT_EQ(exporter::esc("a<b & c>"), "a&lt;b &amp; c&gt;");
  EXPECT_EQ(exporter::esc("\"'"), "&quot;'");
  // The ampersand must be replaced once and before the others. Otherwise the "&lt;" made from a
  // "<" would itself be escaped to "&amp;lt;".
  EXPECT_EQ(exporter::esc("&amp;"), "&amp;amp;");
}

TEST(FmtTs, LocalTimeOrQuestionMarks) {
  EXPECT_EQ(exporter::fmt_ts(kSat0830), "08/03/2025 06:30");
  // One millisecond before 1970 has to round down to 06:59; cutting towards zero would give 07:00.
  EXPECT_EQ(exporter::fmt_ts(-1), "01/01/1970 06:59");
  EXPECT_EQ(exporter::fmt_ts(1999), "01/01/1970 07:00");
  EXPECT_EQ(exporter::fmt_ts(std::nullopt), "??");
  // Times at the ends of the range can't be shown as a date, and adding seven hours to the largest
  // would overflow. They read like a missing time.
  EXPECT_EQ(exporter::fmt_ts(INT64_MAX), "??");
  EXPECT_EQ(exporter::fmt_ts(INT64_MIN), "??");
}

TEST(Html, DaySeparatorsFollowDatedMessages) {
  BridgeExport c;
  c.name = "x";
  // Two dated messages of one day with an undated one between them, a third on the same day, then
  // one from 1970 and one whose time is out of range.
  c.messages = {msg(kSat0830, false, "text", "a"), msg(std::nullopt, false, "text", "b"),
                msg(kSat0830 + 60000, false, "text", "c"), msg(kSat0830 + 120000, false, "text", "d"),
                msg(-1, true, "text", "e"), msg(INT64_MAX, true, "text", "f")};
  std::string body = body_of(c);
  const std::string sat = "<div class=\"day\">Saturday 08/03/2025</div>\n";
  // Before the first and after the undated one; none before the fourth.
  size_t first = body.find(sat);
  ASSERT_NE(first, std::string::npos);
  // The undated message makes the page forget the day, so the same Saturday is announced again
  // before the third message.
  size_t second = body.find(sat, first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(body.find(sat, second + 1), std::string::npos);
  EXPECT_LT(body.find(">b<"), second);
  EXPECT_GT(body.find(">c<"), second);
  EXPECT_NE(body.find("<div class=\"day\">Thursday 01/01/1970</div>\n"), std::string::npos);
  EXPECT_NE(body.find("<div class=\"time\">01/01/1970 06:59</div>"), std::string::npos);
  // Every block is one line: six messages and three separators, two for Saturday and one for
  // Thursday. The out-of-range time therefore adds no separator.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 6 + 3);
  // The backslash breaks up two question marks followed by "<", which older C++ modes read as a
  // trigraph for an opening brace.
  EXPECT_NE(body.find("<div class=\"time\">?\?</div>"), std::string::npos);
}

TEST(Html, MessageParts) {
  // Lines become breaks; the characters of a break inside the text do not.
  EXPECT_EQ(one(msg(std::nullopt, false, "text", "x\ny<br>\r")),
            "<div class=\"msg other\"><div class=\"bubble\"><div class=\"sender\">Hoàng Yến</div>"
            "<div class=\"text\">x<br>y&lt;br&gt;\r</div><div class=\"time\">?\?</div></div></div>\n");
  // Own: no sender line; a sticker shows only its placeholder and time.
  EXPECT_EQ(one(msg(std::nullopt, true, "sticker", "")),
            "<div class=\"msg me\"><div class=\"bubble\"><div class=\"kind\">[Sticker]</div>"
            "<div class=\"time\">?\?</div></div></div>\n");
  // An empty sender keeps its empty line; only own messages go without one.
  auto empty_sender = msg(std::nullopt, false, "text", "");
  empty_sender.sender = "";
  EXPECT_NE(one(empty_sender).find("<div class=\"sender\"></div>"), std::string::npos);
  // A photo without pictures shows its placeholder, with one only the picture.
  EXPECT_NE(one(msg(std::nullopt, false, "photo", "")).find("[Ảnh]"), std::string::npos);
  auto photo = msg(std::nullopt, false, "photo", "");
  // The three states of a picture: saved, failed with a reason, failed without one. They appear in
  // the order given.
  photo.images = {saved("images/0001_91.png"), missing("dữ liệu ảnh rỗng"), missing(std::nullopt)};
  EXPECT_NE(one(photo).find("<div class=\"imgs\"><a href=\"images/0001_91.png\" target=\"_blank\"><img "
                            "src=\"images/0001_91.png\" loading=\"lazy\" alt=\"\"></a>"
                            "<span class=\"missing\">(ảnh không tải được: dữ liệu ảnh rỗng)</span>"
                            "<span class=\"missing\">(ảnh không tải được)</span></div>"),
            std::string::npos);
  EXPECT_EQ(one(photo).find("[Ảnh]"), std::string::npos);
  // A file with its name and address.
  auto file = msg(std::nullopt, false, "file", "bao-gia.pdf");
  // The address holds an ampersand and quotes, so it must be escaped both in the attribute and in
  // the visible text. The other keys of extra don't show up in the block.
  file.extra = Json{{"href", "https://x.example/a?b=1&c=\"2\""}, {"size", 5}};
  EXPECT_NE(one(file).find("<div class=\"kind\">[Tệp]</div><div class=\"text\">bao-gia.pdf</div>"
                           "<div class=\"text\"><a href=\"https://x.example/a?b=1&amp;c=&quot;2&quot;\" "
                           "target=\"_blank\">https://x.example/a?b=1&amp;c=&quot;2&quot;</a></div>"),
            std::string::npos);
  // An address that is not a web address stays text: nothing to run on a click.
  for (const char* href : {"javascript:alert(1)", " JavaScript:alert(1)", "data:text/html,<script>x</script>"}) {
    // Browsers ignore case and leading spaces in a scheme, so the check must not be fooled by "
    // JavaScript:".
    auto link = msg(std::nullopt, false, "link", "");
    link.extra = Json{{"href", href}};
    std::string block = one(link);
    EXPECT_EQ(block.find("<a "), std::string::npos) << href;
    EXPECT_EQ(block.find("<script"), std::string::npos) << href;
  }
  auto not_text = msg(std::nullopt, false, "gif", "");
  // extra comes from the page in any shape: a number as address gives no link and must not throw.
  not_text.extra = Json{{"href", 5}};
  EXPECT_EQ(one(not_text).find("<a "), std::string::npos);
}

// Puts markup into each text the page prints: title, own name, kind, text, sender, file name and
// error. The searches run over the whole page, so one unescaped place is enough to fail.
TEST(Html, MessageDataNeverBecomesMarkup) {
  BridgeExport c;
  c.name = "<script>alert(1)</script>";
  c.me = "\"><img src=x onerror=alert(2)>";
  auto m = msg(kSat0830, false, "<b>kind</b>", "Thử <script>alert(1)</script> và \"><img src=x onerror=alert(2)>");
  m.sender = "<i onmouseover=alert(3)>";
  // A name of this form isn't one the export writes, so the picture is refused and not merely
  // escaped.
  auto pic = saved("images/\"><script>.png");
  m.images = {pic, missing("<script>e</script>")};
  c.messages = {m};
  std::string page = exporter::render_html(c, kSat0830);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.find("<i "), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("Thử &lt;script&gt;alert(1)&lt;/script&gt; và &quot;&gt;&lt;img src=x onerror=alert(2)&gt;"),
            std::string::npos);
  EXPECT_NE(page.find("<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"), std::string::npos);
}

TEST(Html, OnlyTheExportsOwnPictureFilesArePictures) {
  // What the export writes: images/<number>_<safe id>.<ext>.
  for (const char* ok : {"images/0001_9100000000000000.png", "images/12345_conversation.bin", "images/0002_a b-c.jpg"}) {
    auto m = msg(std::nullopt, false, "photo", "");
    // More than four digits, spaces and hyphens are all allowed in a name; the check is on its
    // form, not on a file being there.
    m.images = {saved(ok)};
    EXPECT_NE(one(m).find(std::string("<img src=\"") + exporter::esc(ok) + "\""), std::string::npos) << ok;
  }
  for (const char* bad : {"../../../.ssh/id_rsa", "file:///etc/passwd", "/etc/passwd", "https://tracker.example/p.gif",
                          "//tracker.example/p.gif", "images/../../x.png", "images/0001_x/../../y.png",
                          "images\\..\\x.png", "images/", "images/.hidden", "images/0001_%2e%2e.png",
                          "javascript:alert(1)", "images/0001_x.png?u=1", "IMAGES/0001_x.png", "images/0001_x.png#a"}) {
    auto m = msg(std::nullopt, false, "photo", "");
    // Some of these come close: the right start followed by steps up, percent signs, a query, a
    // fragment or capitals. Each is treated as a missing picture, with no image and no link.
    m.images = {saved(bad)};
    const std::string block = one(m);
    EXPECT_EQ(block.find("<img"), std::string::npos) << bad;
    EXPECT_EQ(block.find("<a "), std::string::npos) << bad;
    EXPECT_NE(block.find("<span class=\"missing\">(ảnh không tải được)</span>"), std::string::npos) << bad;
    // The count in the header has to agree with the body, so a refused name doesn't count as a
    // picture.
    BridgeExport c;
    c.name = "x";
    c.messages = {m};
    EXPECT_NE(exporter::render_html(c, kSat0830).find("· 0 ảnh ·"), std::string::npos) << bad;
  }
}

// A conversation of six messages: every part of the page at once.
BridgeExport six() {
  // Shared by the golden test and the write test. Any change here changes the expected page, so
  // the golden file must be made anew.
  BridgeExport c;
  c.name = "Nhóm \"Bán Hàng\" & <Bạn>";
  c.me = "Lan Anh";
  c.loaded = 6;
  auto m1 = msg(kSat0830, false, "text", "Chào chị\nMẫu mới đây");
  auto m2 = msg(kSat0830 + 90000, true, "photo", "Áo mới");
  m2.images = {saved("images/0001_9100000000000000.png")};
  auto m3 = msg(kSat0830 + 3600000, false, "album", "");
  m3.images = {saved("images/0002_9100000000000000.jpg"), missing("dữ liệu ảnh rỗng"),
               missing("không lấy được ảnh của tin 9100000000000000003")};
  // Undated on purpose: the file message after it is on the same Saturday, yet gets its own
  // separator.
  auto m4 = msg(std::nullopt, true, "sticker", "");
  auto m5 = msg(kSat0830 + 7200000, false, "file", "bao-gia.pdf");
  m5.extra = Json{{"href", "https://example.com/bao-gia.pdf"}, {"size", 52340}, {"ext", "pdf"}};
  // One day later, so the page also changes day, to Sunday 9 March.
  auto m6 = msg(kSat0830 + 86400000, false, "link", "Thử <script>alert(1)</script>\n\"><img src=x onerror=alert(2)>");
  m6.extra = Json{{"href", "javascript:alert(3)"}, {"thumb", nullptr}};
  c.messages = {m1, m2, m3, m4, m5, m6};
  return c;
}

TEST(Html, SixMessagesMatchTheGoldenPage) {
  // Found next to this source file through the path given at compile time, so the source tree has
  // to be in reach when the test runs.
  const fs::path golden = fs::path(__FILE__).parent_path() / "golden" / "six_messages.html";
  // The export time is fixed at ten minutes after the last message, 06:40 on 9 March; the real
  // time would change the page on each run.
  const std::string page = exporter::render_html(six(), kSat0830 + 86400000 + 600000);
  if (std::getenv("VIREOLAN_UPDATE_GOLDEN")) {
    // With the variable set, the new page is written and then compared with itself, so the test
    // passes whatever it holds. Look through the changed file before keeping it. The stream is
    // closed at the end of this statement, before the file is read again.
    std::ofstream(golden, std::ios::binary) << page;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(page, want.str());
}

TEST(WriteHtml, WholePageOrNone) {
  // The process number keeps test programs running side by side out of each other's folder;
  // remove_all below clears what an earlier run may have left.
  const fs::path dir = fs::temp_directory_path() / ("vireolan-html-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path page = dir / "conversation.html";
  ASSERT_TRUE(exporter::write_html(page, six(), kSat0830).ok());
  std::ifstream in(page, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), exporter::render_html(six(), kSat0830));
  // A folder where the page should go: the write fails and leaves nothing behind.
  const fs::path blocked = dir / "blocked.html";
  // The folder inside makes the target non-empty, so it can't simply be replaced by a file.
  fs::create_directories(blocked / "inside");
  auto r = exporter::write_html(blocked, six(), kSat0830);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_directory(blocked));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  // The one regular file is the page from the first write; a second would be a part-written page
  // left by the failed one.
  EXPECT_EQ(files, 1u);
  fs::remove_all(dir);
}

}  // namespace
