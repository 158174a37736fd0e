// File and folder names of an export, and the strict Base64 of the pictures.
#include <string>

#include <gtest/gtest.h>

#include "export/conversation_export.h"
#include "export/export_shared.h"

namespace {

struct NameCase {
  const char* in;
  std::string want;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeName, Table) {
  const std::string script_a = "\xF0\x9D\x92\x9C";  // U+1D49C, a letter of four bytes
  const NameCase cases[] = {
      {"Nhóm: Bạn bè / 2024", "Nhóm_ Bạn bè _ 2024"},
      {"..__Hello??", "Hello"},
      {"???", "conversation"},
      {"", "conversation"},
      {"  . _ ", "conversation"},
      {"a_/b", "a__b"},
      {"Tiếng Việt có dấu Đặng", "Tiếng Việt có dấu Đặng"},
      {"Shop 😀😀 Hoa", "Shop _ Hoa"},
      {"𠀀𠀁 ٣٤ Ⅻ", "𠀀𠀁 ٣٤ Ⅻ"},  // a CJK letter of four bytes, Arabic-Indic digits, a Roman numeral
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {"../../etc/passwd", "etc_passwd"},
      {"-tên-", "-tên-"},
      {"\x01tab\there\r\n", "tab_here"},
      {"\xff\xfe" "abc", "abc"},
      {" x ", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(exporter::safe_name(c.in), c.want) << c.in;

  // 60 characters, counted as characters.
  EXPECT_EQ(exporter::safe_name(repeat("a", 70)), repeat("a", 60));
  EXPECT_EQ(exporter::safe_name(repeat("ễ", 70)), repeat("ễ", 60));  // 180 bytes
  // ... and never more than 200 bytes, cut between characters.
  EXPECT_EQ(exporter::safe_name(repeat(script_a, 70)), repeat(script_a, 50));
  // One byte plus 49 letters of four bytes is 197. A fiftieth letter would make 201, so the cut
  // falls short of 200 rather than splitting a letter.
  EXPECT_EQ(exporter::safe_name("a" + repeat(script_a, 70)), "a" + repeat(script_a, 49));
}

TEST(PicturePath, NumberMessageIdAndType) {
  // The number is padded to four digits and the id is cut short, so two long ids with the same
  // leading digits are told apart by the number alone.
  EXPECT_EQ(exporter::picture_path(1, "9100000000000000001", "image/jpeg"), "images/0001_9100000000000000.jpg");
  EXPECT_EQ(exporter::picture_path(12345, "ab/cd", "image/png"), "images/12345_ab_cd.png");
  // An empty id gets the same fallback word as an empty name.
  EXPECT_EQ(exporter::picture_path(7, "", "image/heic"), "images/0007_conversation.bin");
  const std::pair<const char*, const char*> types[] = {
      {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/png", "png"},  {"image/gif", "gif"},
      {"image/bmp", "bmp"},  {"image/webp", "webp"}, {"IMAGE/PNG", "bin"}, {"", "bin"},
      {"application/octet-stream", "bin"},
  };
  // The type is matched in its exact case, which is why "IMAGE/PNG" ends up as "bin".
  for (const auto& [mime, ext] : types) EXPECT_EQ(exporter::picture_ext(mime), ext) << mime;
}

TEST(Stamp, LocalTimeAtUtcPlus7) {
  EXPECT_EQ(exporter::stamp(1741338300), "2025-03-07_1605");  // 09:05 UTC
  // This is 23:30 UTC on 7 March, so the seven hours also move the date.
  EXPECT_EQ(exporter::stamp(1741390200), "2025-03-08_0630");
}

TEST(DecodeBase64, StrictStandardForm) {
  EXPECT_EQ(exporter::decode_base64(""), std::string());
  EXPECT_EQ(exporter::decode_base64("QUJD"), "ABC");
  EXPECT_EQ(exporter::decode_base64("QUI="), "AB");
  EXPECT_EQ(exporter::decode_base64("QQ=="), "A");
  EXPECT_EQ(exporter::decode_base64("+/8="), std::string("\xfb\xff", 2));
  // "QR==" and "QUJ=" have the right length but leave non-zero bits under the padding. Accepting
  // them would let two texts stand for the same bytes.
  for (const char* bad : {"QQ", "QUI", "QR==", "QUJ=", "Q===", "====", "QUJD\n", " QUJD", "QU=D", "QQ==QUJD", "QUJ-",
                          "QUJ_", "QUJD="}) {
    EXPECT_FALSE(exporter::decode_base64(bad).has_value()) << bad;
  }
  std::string all;
  // All byte values, zero included. 256 is 85 groups of three and one byte over, hence the "==" at
  // the end of the text.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // What the page's encoder gives for these bytes.
  const std::string b64 =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVW"
      "V1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6yt"
      "rq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(exporter::decode_base64(b64), all);
}

}  // namespace
