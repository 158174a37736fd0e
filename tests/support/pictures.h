#pragma once
// Small files for tests that hand images to the core: the first bytes of a
// real picture of the kind the name's extension says, and a text file that
// only pretends to be one.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace test_pictures {

// 19 bytes of text, to be named fake.jpg.
inline constexpr std::string_view kFakePicture = "this is not a photo";

// The signature of the kind `ext` names (png when unknown), then `tail`.
inline std::string bytes_for(std::string_view ext, std::string_view tail = "") {
  std::string head;
  if (ext == "jpg" || ext == "jpeg" || ext == "JPG" || ext == "JPEG")
    head = "\xFF\xD8\xFF\xE0";
  else if (ext == "gif" || ext == "GIF")
    head = "GIF89a";
  else if (ext == "webp" || ext == "WEBP")
    head = std::string("RIFF\x04\0\0\0WEBP", 12);
  else
    head = "\x89PNG\r\n\x1A\n";
  return head + std::string(tail);
}

// Writes a picture whose kind follows the path's extension; answers the path.
inline std::string write(const std::filesystem::path& p, std::string_view tail = "") {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ofstream(p, std::ios::binary) << bytes_for(ext, tail);
  return p.string();
}

inline std::string write_fake(const std::filesystem::path& dir) {
  auto p = dir / "fake.jpg";
  std::ofstream(p, std::ios::binary) << kFakePicture;
  return p.string();
}

}  // namespace test_pictures
