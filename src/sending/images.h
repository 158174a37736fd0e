#pragma once
// What counts as a picture for the pages: a JPEG, PNG, GIF or WebP file whose
// name ends in an extension of that same kind. The type is read from the
// file's first bytes; a text file renamed to .jpg is not a picture. Every
// place that takes an image path (picking, job and post creation, templates,
// sending) asks here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace images {

// Bytes enough to tell the four kinds apart.
inline constexpr size_t kHeadBytes = 12;

// "image/jpeg", "image/png", "image/gif" or "image/webp" from the first bytes,
// or nothing for anything else.
std::optional<std::string_view> sniff(std::string_view head);

// The MIME type when `head` (the file's first bytes) is a picture that the
// name's extension agrees with; otherwise why not, as a short Vietnamese text.
Result<std::string> type_of(std::string_view path, std::string_view head);

enum class Fault { missing, not_picture };
struct Refusal {
  Fault fault;
  std::string text;  // "Không tìm thấy ảnh: {path}" or "Tệp không dùng được làm ảnh: {path} ({reason})"
};

// Looks at each file's first bytes (never more); the first path that is not
// an existing picture with an agreeing name, or nothing.
std::optional<Refusal> refusal(const std::vector<std::string>& paths);

}  // namespace images
