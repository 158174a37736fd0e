/*
 * Table-driven checks of `images::type_of`, which judges a picture from its leading bytes and
 * path, and of `images::refusal`, which checks a list of paths against files on disk. The first
 * test needs no files. The second writes its own under a folder carrying the process id and
 * removes it at the end.
 */
#include "sending/images.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pictures.h"

namespace {

using std::string;

TEST(Images, TheTypeComesFromTheBytesAndTheNameMustAgree) {
  const string jpeg = test_pictures::bytes_for("jpg", "rest"), png = test_pictures::bytes_for("png"),
               gif87 = "GIF87a....", webp = test_pictures::bytes_for("webp");
  struct Case {
    string path, head, want;  // want: the MIME type, or "!" and the reason
  };
  // The cases go from matches to unknown bytes to a wrong extension. `riff.webp` is built with an
  // explicit length of 12, since a plain literal would end at its first NUL and lose the `WAVE`
  // part that makes it a RIFF file of another kind.
  const Case cases[] = {
      {"/a/b.jpg", jpeg, "image/jpeg"},
      {"/a/b.JPEG", jpeg, "image/jpeg"},
      {"b.png", png, "image/png"},
      {"b.Gif", gif87, "image/gif"},
      {"b.webp", webp, "image/webp"},
      {"/x.png/b.gif", gif87, "image/gif"},  // the last component's extension
      {"fake.jpg", string(test_pictures::kFakePicture), "!không phải ảnh JPEG, PNG, GIF hay WebP"},
      {"empty.png", "", "!không phải ảnh JPEG, PNG, GIF hay WebP"},
      {"b.bmp", "BM6\0\0\0\0\0\0\0", "!không phải ảnh JPEG, PNG, GIF hay WebP"},
      {"short.png", "\x89PNG", "!không phải ảnh JPEG, PNG, GIF hay WebP"},
      {"riff.webp", string("RIFF\4\0\0\0WAVE", 12), "!không phải ảnh JPEG, PNG, GIF hay WebP"},
      {"b.jpg", png, "!nội dung là ảnh PNG nhưng tên tệp không có đuôi .png"},
      {"b.heic", jpeg, "!nội dung là ảnh JPEG nhưng tên tệp không có đuôi .jpg"},
      {"noext", webp, "!nội dung là ảnh WebP nhưng tên tệp không có đuôi .webp"},
      {"/x.gif/noext", gif87, "!nội dung là ảnh GIF nhưng tên tệp không có đuôi .gif"},
  };
  for (const auto& c : cases) {
    auto r = images::type_of(c.path, c.head);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
}

TEST(Images, RefusalNamesTheFirstBadPathAndWhy) {
  const auto dir = std::filesystem::temp_directory_path() / ("vireolan-sniff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const string ok = test_pictures::write(dir / "ok.png");
  const string fake = test_pictures::write_fake(dir);
  const string missing = (dir / "gone.png").string();
  EXPECT_FALSE(images::refusal({}));
  EXPECT_FALSE(images::refusal({ok, ok}));

  // Two of the three paths are bad in different ways; the answer is about the fake because it
  // comes before the missing one in the list.
  auto r = images::refusal({ok, fake, missing});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fault, images::Fault::not_picture);
  EXPECT_EQ(r->text, "Tệp không dùng được làm ảnh: " + fake + " (không phải ảnh JPEG, PNG, GIF hay WebP)");

  // A folder and a path with a NUL count as missing too. The NUL case begins with the path of a
  // real file, so a check that stopped at the NUL would find `ok.png` and pass it.
  for (const string& path : {missing, dir.string(), ok + string(1, '\0')}) {
    auto m = images::refusal({path});
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->fault, images::Fault::missing);
    EXPECT_EQ(m->text, "Không tìm thấy ảnh: " + path);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
