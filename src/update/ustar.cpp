/*
 * Unpacks a gzip-compressed ustar stream entry by entry, refusing the whole archive at the first
 * thing it does not accept. unpack_gz reads a 512-byte header, checks it, splits the path into
 * components, opens the parent folder one component at a time and creates the entry relative to
 * that descriptor. The stream is read strictly forward, so each entry must consume exactly its
 * data and padding for the next read to land on a header. Success is returned only after a zero
 * block and a flush to disk.
 */
#include "update/ustar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ustar {
namespace {

// A gzip stream over a duplicate of the caller's descriptor.
class GzReader {
 public:
  // The duplicate shares its file offset with the caller's descriptor, so the rewind and the reads
  // move that one too. gzclose closes the duplicate, but a failed gzdopen does not, hence the
  // separate close.
  explicit GzReader(int fd) {
    int dup_fd = ::dup(fd);
    if (dup_fd >= 0 && ::lseek(dup_fd, 0, SEEK_SET) == 0) gz_ = gzdopen(dup_fd, "rb");
    if (!gz_ && dup_fd >= 0) ::close(dup_fd);
    // zlib reads plain data as is; a package is always compressed.
    if (gz_ && gzdirect(gz_)) {
      gzclose(gz_);
      gz_ = nullptr;
    }
  }
  ~GzReader() {
    if (gz_) gzclose(gz_);
  }
  bool ok() const { return gz_ != nullptr; }
  // Exactly n bytes, or false (end of data or a damaged stream).
  bool read(char* out, size_t n) {
    while (n > 0) {
      // gzread returns its count as an int, so a request is capped at 1 MiB, which fits; larger
      // reads take several rounds.
      unsigned chunk = unsigned(std::min<size_t>(n, 1u << 20));
      int got = gzread(gz_, out, chunk);
      if (got <= 0) return false;
      out += got;
      n -= size_t(got);
    }
    return true;
  }

 private:
  gzFile gz_ = nullptr;
};

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A field that fills its whole width has no terminating NUL, so the length is bounded by n.
std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Reads a numeric header field: optional spaces, octal digits, then only spaces or NULs. "0000644"
// gives 420; a field without digits is refused, not taken as zero.
std::optional<uint64_t> octal(const char* p, size_t n) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | uint64_t(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;  // base-256 and garbage alike
  if (!any) return std::nullopt;
  return v;
}

bool checksum_ok(const char* h) {
  auto stored = octal(h + 148, 8);
  if (!stored) return false;
  uint64_t sum = 0;
  // The checksum field counts as eight spaces, because the sum is made before it is filled in. The
  // cast keeps bytes above 127 positive where char is signed.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : uint8_t(h[i]);
  return sum == *stored;
}

// The entry's path as components; "." and empty ones dropped.
Result<std::vector<std::string>> components(const std::string& name) {
  if (name.empty()) return err("gói có mục không tên");
  if (name[0] == '/') return err(fmt::format("gói có đường dẫn tuyệt đối: {}", name));
  std::vector<std::string> out;
  size_t pos = 0;
  // "./usr/bin/" gives usr and bin: the empty piece after the last slash is dropped, and "./"
  // alone gives an empty list.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") return err(fmt::format("gói có đường dẫn chứa '..': {}", name));
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

// A link target that resolves inside the tree from a link at `depth` folders
// below the root: relative, any ".." only at its start and no more of them
// than the depth. Since nothing is written through a link and every link
// obeys this, no chain of links can leave the tree.
bool link_target_ok(const std::string& target, size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  size_t ups = 0;
  bool descended = false;
  size_t pos = 0;
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    std::string part = target.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") {
      // A ".." after a named component is refused, since that component may itself be a link and
      // the climb would then start somewhere else.
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // For a link at usr/lib/x the depth is 2, so "../bin/app" passes with one step up and
  // "../../../etc" fails with three.
  return ups <= depth;
}

std::string sys_err(const std::string& what, const std::string& name) {
  return fmt::format("giải nén {}: {}: {}", name, what, std::strerror(errno));
}

// Opens (creating when missing) the folders leading to an entry, never
// following a link.
Result<int> open_parent(int root, const std::vector<std::string>& parts, const std::string& name) {
  int dir = ::dup(root);
  if (dir < 0) return err(sys_err("dup", name));
  // Stops before the last component, which is the entry itself. For a top-level entry the result
  // is just the duplicate of root; either way the caller owns the descriptor.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(dir);
      return err(sys_err("mkdir", name));
    }
    // EEXIST above may also mean a file or a link; O_DIRECTORY and O_NOFOLLOW make this open fail
    // on both.
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return err(sys_err("mở thư mục", name));
    dir = next;
  }
  return dir;
}

}  // namespace

Result<void> unpack_gz(int fd, const std::filesystem::path& dest) {
  GzReader in(fd);
  if (!in.ok()) return err("gói không phải tệp gzip");
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return err(sys_err("mở thư mục đích", dest.string()));
  char h[512];
  std::vector<char> buf(1 << 16);
  while (true) {
    if (!in.read(h, sizeof h)) return err("gói bị cắt ngang (thiếu phần kết thúc)");
    bool zero = true;
    for (char c : h)
      if (c != 0) {
        zero = false;
        break;
      }
    if (zero) {  // end of archive: everything on disk before the swap
      // Flushes the whole file system that holds dest, so the files need no sync of their own.
      if (::syncfs(root.fd) != 0) return err(sys_err("syncfs", dest.string()));
      return {};
    }
    if (!checksum_ok(h)) return err("gói hỏng (tổng kiểm tra của mục không khớp)");
    if (std::memcmp(h + 257, "ustar", 5) != 0) return err("gói không phải định dạng ustar");
    std::string name = field(h, 100);
    std::string prefix = field(h + 345, 155);
    // Joined before the path is checked, so the checks see the full path.
    if (!prefix.empty()) name = prefix + "/" + name;
    auto size = octal(h + 124, 12);
    auto mode = octal(h + 100, 8);
    if (!size || !mode) return err(fmt::format("gói hỏng ở mục {}", name));
    char type = h[156];
    auto parts = components(name);
    if (!parts) return err(parts.error());
    // The size has at most 12 octal digits, below 2^36, so the sum cannot overflow. A size of 1000
    // rounds up to 1024.
    uint64_t padded = (*size + 511) / 512 * 512;
    // Other types are refused, not skipped: an extension record can carry the real name or size of
    // the entry after it.
    if (type != '0' && type != '\0' && type != '5' && type != '2')
      return err(fmt::format("gói có mục không được phép: {} (loại '{}')", name, type));
    if (parts->empty()) {  // the root itself ("./")
      if (type != '5') return err(fmt::format("gói có mục không được phép: {}", name));
      continue;
    }
    auto parent = open_parent(root.fd, *parts, name);
    if (!parent) return err(parent.error());
    Fd dir(*parent);
    const std::string& leaf = parts->back();
    if (type == '5') {
      if (::mkdirat(dir.fd, leaf.c_str(), 0755) != 0) {
        struct stat st;
        // The folder may already exist, for instance made by open_parent for an earlier entry. The
        // link itself is examined, so a link to a folder does not pass.
        if (errno != EEXIST || ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return err(sys_err("mkdir", name));
      }
      // No data is read for a folder, so a nonzero size would leave its blocks to be taken for the
      // next header.
      if (*size != 0) return err(fmt::format("gói hỏng ở mục {}", name));
    } else if (type == '2') {
      std::string target = field(h + 157, 100);
      if (!link_target_ok(target, parts->size() - 1))
        return err(fmt::format("gói có liên kết trỏ ra ngoài cây cài đặt: {} -> {}", name, target));
      if (::symlinkat(target.c_str(), dir.fd, leaf.c_str()) != 0) return err(sys_err("symlink", name));
      if (*size != 0) return err(fmt::format("gói hỏng ở mục {}", name));
    } else if (type == '0' || type == '\0') {
      // No set-id or sticky bits; the owner can always read and write.
      mode_t m = mode_t(*mode & 0755) | 0600;
      // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
      Fd out(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
      if (out.fd < 0) return err(sys_err("tạo tệp", name));
      uint64_t left = *size;
      while (left > 0) {
        size_t n = size_t(std::min<uint64_t>(left, buf.size()));
        if (!in.read(buf.data(), n)) return err("gói bị cắt ngang");
        // write may take fewer bytes than asked, so the rest is sent again from off.
        for (size_t off = 0; off < n;) {
          ssize_t w = ::write(out.fd, buf.data() + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return err(sys_err("ghi tệp", name));
          off += size_t(w);
        }
        left -= n;
      }
      // The mode given to openat is cut by the umask; this sets it exactly. An archive mode of
      // 04777 ends as 0755, and 0444 as 0644.
      if (::fchmod(out.fd, m) != 0) return err(sys_err("chmod", name));
      // At most 511 bytes, so it fits buf; a 1000-byte file has 24.
      size_t pad = size_t(padded - *size);
      if (pad > 0 && !in.read(buf.data(), pad)) return err("gói bị cắt ngang");
    }
  }
}

}  // namespace ustar
