/*
 * Decides whether files can be sent as pictures by comparing the kind their leading bytes show
 * with the kind their name claims. refusal walks the paths in order, reads each head from disk and
 * hands it to type_of, which sniffs the bytes and then checks the extension against the table of
 * kinds. The first path that fails ends the walk.
 */
#include "sending/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace images {

namespace {

struct Kind {
  std::string_view mime;
  std::string_view label;
  std::string_view ext;   // the usual one, named in the refusal
  std::string_view other; // another spelling, or empty
};

constexpr std::string_view kNotPicture = "không phải ảnh JPEG, PNG, GIF hay WebP";

// type_of matches on mime, so these strings must equal the ones sniff returns.
const Kind kKinds[] = {
    {"image/jpeg", "JPEG", "jpg", "jpeg"},
    {"image/png", "PNG", "png", ""},
    {"image/gif", "GIF", "gif", ""},
    {"image/webp", "WebP", "webp", ""},
};

// The text after the last "." of the last path component, lower-cased.
std::string extension(std::string_view path) {
  // Directories go first, so "a.b/photo" has no extension rather than "b/photo".
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Up to kHeadBytes from the start of a regular file. A FIFO or device is not
// opened for blocking reads and is no picture anyway.
std::optional<std::string> head_of(const std::string& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string buf(kHeadBytes, '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error keeps what came so far; a short head is then refused as not a
      // picture, not as missing.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    out = std::move(buf);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string_view> sniff(std::string_view h) {
  if (h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (h.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

Result<std::string> type_of(std::string_view path, std::string_view head) {
  auto mime = sniff(head);
  if (!mime) return err(std::string(kNotPicture));
  const std::string ext = extension(path);
  for (const Kind& k : kKinds) {
    if (k.mime != *mime) continue;
    // Without the empty check, a PNG named "photo" would match the empty second spelling and pass.
    if (ext == k.ext || (!k.other.empty() && ext == k.other)) return std::string(*mime);
    return err(fmt::format("nội dung là ảnh {} nhưng tên tệp không có đuôi .{}", k.label, k.ext));
  }
  return err(std::string(kNotPicture));
}

std::optional<Refusal> refusal(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto head = head_of(path);
    if (!head) return Refusal{Fault::missing, fmt::format("Không tìm thấy ảnh: {}", path)};
    if (auto t = type_of(path, *head); !t)
      return Refusal{Fault::not_picture, fmt::format("Tệp không dùng được làm ảnh: {} ({})", path, t.error())};
  }
  return std::nullopt;
}

}  // namespace images
