/*
 * Looks for a newer release, then downloads, verifies and swaps in its package. LinuxService hands
 * out a LinuxUpdater, whose check runs check_blocking on a worker thread and gives back a
 * LinuxUpdate when the manifest offers a higher version; that object runs install_blocking the
 * same way. Options and Release are copied into each worker, so it does not depend on the object
 * that started it. The order inside install_blocking matters: key, signature text and version are
 * settled before the download, the package bytes are verified before unpacking, and the live tree
 * is touched last, by swap_trees.
 */
#include "update/linux_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/config.h"
#include "update/log.h"
#include "update/minisign.h"
#include "update/ustar.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The first word of every release's trusted comment.
constexpr std::string_view kSignedProduct = "vireolan";

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice, and by then it could belong to another open file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A folder removed on destruction unless released.
struct TempTree {
  fs::path path;
  // Runs during early returns too, so a failed removal is logged and not thrown. A path that no
  // longer exists is no error for remove_all.
  ~TempTree() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log()->warn("remove {}: {}", path.string(), ec.message());
  }
};

// Reads errno as it stands, so call it before any other call that may change it. The text is
// copied because strerror may reuse its buffer.
std::string errno_text() { return std::strerror(errno); }

// Runs a blocking step on a thread of its own and awaits its result, so a
// slow server never holds a runtime worker.
template <class R, class F>
runtime::Task<R> off_thread(F fn) {
  auto ex = co_await asio::this_coro::executor;
  runtime::OneShot<std::optional<R>> slot(ex);  // optional: the slot needs a default
  // The thread is detached and nobody joins it, so the lambda owns both the slot and fn. An
  // exception must not leave a thread function, as that would end the process; it is passed
  // through the slot as text.
  std::thread([slot, fn = std::move(fn)]() mutable {
    try {
      slot.set_value(std::optional<R>(fn()));
    } catch (const std::exception& e) {
      slot.set_failure(e.what());
    }
  }).detach();
  auto out = co_await slot.wait();
  // Index 1 is the failure text from the catch block, index 0 the value fn returned, which may
  // itself be a failed Result.
  if (out.index() == 1) co_return R(err(std::get<1>(out)));
  co_return std::move(*std::get<0>(out));
}

class LinuxUpdate final : public Update {
 public:
  LinuxUpdate(Options o, Release r) : opts_(std::move(o)), rel_(std::move(r)) {}
  std::string version() const override { return rel_.version; }
  std::optional<std::string> notes() const override { return rel_.notes; }
  std::optional<PubDate> date() const override { return rel_.date; }
  runtime::Task<Result<void>> download_and_install(Chunk on_chunk) override {
    // The worker gets copies of its own, so it reads nothing through this object while it runs.
    // on_chunk moves along with them and is called as part of that work, not by the awaiting
    // coroutine.
    Options o = opts_;
    Release r = rel_;
    co_return co_await off_thread<Result<void>>(
        [o = std::move(o), r = std::move(r), on_chunk = std::move(on_chunk)] { return install_blocking(o, r, on_chunk); });
  }

 private:
  Options opts_;
  Release rel_;
};

class LinuxUpdater final : public Updater {
 public:
  explicit LinuxUpdater(Options o) : opts_(std::move(o)) {}
  // Three outcomes: a failure, a null pointer when nothing newer is offered, or an Update holding
  // the release. Callers must test the pointer as well as the Result.
  runtime::Task<Found> check() override {
    Options o = opts_;
    auto r = co_await off_thread<Result<std::optional<Release>>>([o] { return check_blocking(o); });
    if (!r) co_return Found(err(r.error()));
    if (!*r) co_return Found(std::unique_ptr<Update>());
    co_return Found(std::unique_ptr<Update>(std::make_unique<LinuxUpdate>(opts_, std::move(**r))));
  }

 private:
  Options opts_;
};

// A missing key and a JSON null both count as absent. A value of another type, such as "notes": 5,
// also returns nullopt but sets bad; bad is never cleared here, so the caller starts it at false
// and tests it after the call.
std::optional<std::string> optional_text(const nlohmann::json& j, const char* key, bool& bad) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// lstat does not follow a link in the last path component, so a symlink named like the binary is
// refused even if its target is executable. The owner's execute bit is the one tested.
bool is_regular_executable(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool is_regular(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts `fresh` where `root` is and the old tree where `fresh` was: one atomic
// exchange where the file system has it, else two renames undone on failure.
Result<void> swap_trees(const fs::path& fresh, const fs::path& root) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL is what a file system without exchange support answers, ENOSYS a kernel without the
  // call. Other errors, such as missing permission, would hit the plain renames as well, so they
  // are reported at once.
  if (errno != EINVAL && errno != ENOSYS)
    return err(fmt::format("thay cây cài đặt {}: {}", root.string(), errno_text()));
  // The old tree has to move out of the way first, because rename cannot replace a folder that is
  // not empty. The name beside fresh keeps it on the same file system.
  fs::path aside = fresh;
  aside += ".old";
  if (::rename(root.c_str(), aside.c_str()) != 0)
    return err(fmt::format("thay cây cài đặt {}: {}", root.string(), errno_text()));
  if (::rename(fresh.c_str(), root.c_str()) != 0) {
    // Saved now because the rename that puts the old tree back may overwrite errno.
    std::string why = errno_text();
    if (::rename(aside.c_str(), root.c_str()) != 0)
      log()->error("put back {} from {}: {}", root.string(), aside.string(), errno_text());
    return err(fmt::format("thay cây cài đặt {}: {}", root.string(), why));
  }
  // Moves the old tree to the path the caller's TempTree removes. A failure is only logged: the
  // new tree is already in place, and the old one stays under the .old name.
  if (::rename(aside.c_str(), fresh.c_str()) != 0) log()->warn("move {} aside: {}", aside.string(), errno_text());
  return {};
}

// The manifest is not signed; the trusted comment is, and names the release
// the package was made for ("vireolan <version> <platform>", as the release
// script signs). The download is refused unless it is the offered version,
// for this machine, and newer than the running one. The comment is checked
// against the key with the package itself, before anything is unpacked.
Result<void> check_release(const Options& o, const Release& r, std::string_view trusted_comment) {
  auto offered = config::parse_version(r.version);
  auto current = config::parse_version(o.current_version);
  if (!offered || !current)
    return err(fmt::format("số phiên bản không hợp lệ (bản mới {}, bản đang chạy {}) nên không cài", r.version,
                           o.current_version));
  if (!(*current < *offered))
    return err(fmt::format("bản {} không mới hơn bản đang chạy {} nên không cài", r.version, o.current_version));
  if (trusted_comment != fmt::format("{} {} {}", kSignedProduct, r.version, o.platform)) {
    log()->warn("package signed as \"{}\", offered as {} for {}", trusted_comment, r.version, o.platform);
    return err(fmt::format("chữ ký của gói không ghi bản {} cho {} (gói làm cho bản khác hoặc máy khác) nên không cài",
                           r.version, o.platform));
  }
  return {};
}

}  // namespace

// Chosen when compiling, so it names the build and not the machine: a 32-bit x86 build on a 64-bit
// kernel still asks for linux-i686. The same text is looked up under "platforms" and expected as
// the last word of the trusted comment.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<Release> parse_manifest(std::string_view body, std::string_view platform) {
  // The false turns exceptions off; broken JSON comes back as a discarded value, tested on the
  // next line.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return err(fmt::format("{} from the update server (not a JSON object)", kNoManifest));
  Release r;
  // Rejecting a version that does not parse here is what lets check_blocking dereference the
  // parsed version without a test of its own.
  auto v = j.find("version");
  if (v == j.end() || !v->is_string() || !config::parse_version(v->get<std::string>()))
    return err("thông tin phát hành có số phiên bản không hợp lệ");
  r.version = v->get<std::string>();
  bool bad = false;
  r.notes = optional_text(j, "notes", bad);
  if (bad) return err("thông tin phát hành có ghi chú không phải chữ");
  auto date = optional_text(j, "pub_date", bad);
  if (bad) return err("thông tin phát hành có ngày không hợp lệ");
  if (date) {
    r.date = parse_pub_date(*date);
    if (!r.date) return err(fmt::format("thông tin phát hành có ngày không hợp lệ: {}", *date));
  }
  // Runs before any version comparison, so a manifest without a package for this platform is a
  // failure even when its version is not newer.
  auto plats = j.find("platforms");
  if (plats == j.end() || !plats->is_object() || !plats->contains(std::string(platform)))
    return err(fmt::format("thông tin phát hành không có gói cho {}", platform));
  const auto& p = (*plats)[std::string(platform)];
  // Each contains() must come before the matching [], since reading a missing key from a const
  // JSON object is undefined.
  if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
      !p["signature"].is_string())
    return err(fmt::format("thông tin phát hành thiếu địa chỉ hoặc chữ ký gói cho {}", platform));
  r.url = p["url"].get<std::string>();
  r.signature = p["signature"].get<std::string>();
  // Refuses a bad package address during the check, before an update is offered to the user.
  if (auto ok = http::check_url(r.url); !ok) return err("gói cập nhật: " + ok.error());
  return r;
}

Options options_from_config() {
  Options o;
  o.endpoint = config::update_endpoint();
  if (const char* env = std::getenv("VIREOLAN_UPDATE_ENDPOINT"); env && *env) {
    std::string e = env;
    // Only a loopback address may replace the built-in one (tests' servers).
    if (e.rfind("http://", 0) == 0 && http::check_url(e))
      o.endpoint = e;
    else
      log()->warn("VIREOLAN_UPDATE_ENDPOINT ignored: only a loopback http address may replace the built-in endpoint");
  }
  o.pubkey = config::update_pubkey();
  // Uses the parsed version's own spelling when it can. Text that does not parse is kept as it is,
  // so that check_blocking can name it in its failure.
  auto v = config::parse_version(config::version());
  o.current_version = v ? v->to_string() : std::string(config::version());
  o.user_agent = fmt::format("{}/{}", config::kProductName, o.current_version);
  return o;
}

Result<fs::path> find_install_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("không tìm được chương trình đang chạy: {}", ec.message()));
  // Goes up two levels: /opt/app/bin/vireolan gives /opt/app. The folder must be called bin and
  // the marker must exist, so a binary run from a build folder is not taken for an install.
  fs::path root = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "bin" || !is_regular(root / kInstallMarker))
    return err(fmt::format("bản đang chạy ({}) không nằm trong một cây cài đặt nên không tự cập nhật được; "
                           "hãy cài bản mới bằng tay",
                           exe.string()));
  return root;
}

Result<std::optional<Release>> check_blocking(const Options& o) {
  std::string body;
  bool too_big = false;
  auto resp = http::get(
      o.endpoint, o.manifest_limits,
      [&](const char* data, size_t len, std::optional<uint64_t>) {
        // Tested before appending, so body never grows past max_manifest. With the default of
        // 1048576 bytes, 1048000 held and 1000 arriving make 1049000, and the transfer stops.
        if (body.size() + len > o.max_manifest) {
          too_big = true;
          return false;
        }
        body.append(data, len);
        return true;
      },
      o.user_agent);
  // Comes before the resp test because a stopped transfer also fails in http::get, with a text
  // that would hide the real reason.
  if (too_big) return err(fmt::format("{}: the manifest is larger than {} bytes", kNoManifest, o.max_manifest));
  if (!resp) return err(kUnreachable + resp.error());
  if (resp->status < 200 || resp->status >= 300)
    return err(fmt::format("{} from {} (HTTP {})", kNoManifest, resp->url, resp->status));
  auto rel = parse_manifest(body, o.platform);
  if (!rel) return err(rel.error());
  auto offered = config::parse_version(rel->version);
  auto current = config::parse_version(o.current_version);
  if (!current) return err(fmt::format("phiên bản đang chạy không hợp lệ: {}", o.current_version));
  // Never a downgrade, never the same version again.
  if (!(*current < *offered)) return std::optional<Release>();
  return std::optional<Release>(std::move(*rel));
}

// Cheap checks come first, so a missing key, a foreign key id or a wrong version costs no
// download. Up to swap_trees the installed tree is left as it was; a failure before that leaves
// only temporaries, which are cleaned up on return.
Result<void> install_blocking(const Options& o, const Release& r, const Chunk& on_chunk) {
  if (o.pubkey.empty())
    return err("bản dựng này không có khóa kiểm chữ ký cập nhật nên không cài được gói nào; hãy cài bản mới bằng tay");
  auto key = minisign::parse_public_key_b64(o.pubkey);
  if (!key) return err(key.error());
  auto sig_text = minisign::unbase64(r.signature);
  if (!sig_text) return err("chữ ký gói trong thông tin phát hành không đọc được");
  auto sig = minisign::parse_signature(*sig_text);
  if (!sig) return err(sig.error());
  if (sig->key_id != key->key_id) return err("gói được ký bằng một khóa khác khóa của ứng dụng");
  if (auto ok = check_release(o, r, sig->trusted_comment); !ok) return err(ok.error());

  fs::path root = o.install_root;
  if (root.empty()) {
    auto found = find_install_root();
    if (!found) return err(found.error());
    root = *found;
  }
  // A trailing slash would make parent_path() return the tree itself, and the temporaries would
  // land inside the tree being swapped. "/opt/app/" has an empty filename and becomes "/opt/app",
  // whose parent is "/opt".
  root = root.lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  if (!is_regular(root / kInstallMarker))
    return err(fmt::format("{} không phải cây cài đặt Vireolan (thiếu {})", root.string(), kInstallMarker));
  fs::path parent = root.parent_path();

  // The download: a temporary file in the install's parent folder, unlinked
  // at once so nothing is left behind whatever happens next.
  std::string tmpl = (parent / ".vireolan-download-XXXXXX").string();
  // mkostemp writes the chosen name into tmpl, which unlink then needs. After that the data is
  // reachable through this descriptor alone and vanishes when it closes.
  Fd file(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (file.fd < 0) return err(fmt::format("không ghi được vào {}: {}", parent.string(), errno_text()));
  ::unlink(tmpl.c_str());
  uint64_t received = 0;
  std::optional<uint64_t> announced;
  std::string stop;
  auto resp = http::get(
      r.url, o.download_limits,
      [&](const char* data, size_t len, std::optional<uint64_t> total) {
        announced = total;
        // An announced size over the limit stops at the first piece. The running count covers
        // servers that send no length or send more than they said.
        if ((total && *total > o.max_package) || received + len > o.max_package) {
          // Limits under 1 MiB are shown in bytes, since the shift would print them as 0 MiB.
          stop = o.max_package >= (1u << 20) ? fmt::format("gói lớn hơn giới hạn {} MiB", o.max_package >> 20)
                                             : fmt::format("gói lớn hơn giới hạn {} byte", o.max_package);
          return false;
        }
        for (size_t off = 0; off < len;) {
          // write may take fewer bytes than asked, so the loop goes on from off until the whole
          // piece is stored.
          ssize_t w = ::write(file.fd, data + off, len - off);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            stop = fmt::format("ghi gói tải về: {}", errno_text());
            return false;
          }
          off += size_t(w);
        }
        received += len;
        if (on_chunk) on_chunk(len, total);
        return true;
      },
      o.user_agent);
  // The sink's own reason goes first; http::get knows only that the transfer was stopped.
  if (!stop.empty()) return err(stop);
  if (!resp) return err(fmt::format("tải gói thất bại: {}", resp.error()));
  if (resp->status < 200 || resp->status >= 300)
    return err(fmt::format("tải gói thất bại: HTTP {} từ {}", resp->status, resp->url));
  // Gives a cut-off download a clear text. Without an announced length, that is left to the
  // signature check.
  if (announced && received != *announced)
    return err(fmt::format("tải gói không trọn: nhận {} trên {} byte", received, *announced));

  // The signature over exactly the bytes that are unpacked next.
  if (auto ok = minisign::verify_fd(*key, *sig, file.fd, o.max_package); !ok) return err(ok.error());

  // Created beside the install so both are normally on one file system, which the renames in
  // swap_trees require.
  std::string dir_tmpl = (parent / ".vireolan-new-XXXXXX").string();
  if (!::mkdtemp(dir_tmpl.data())) return err(fmt::format("không tạo được thư mục tạm trong {}: {}", parent.string(),
                                                         errno_text()));
  // mkdtemp makes the folder private to its owner. The mode is widened because this folder itself
  // becomes the install root.
  TempTree fresh{dir_tmpl};
  ::chmod(fresh.path.c_str(), 0755);
  if (auto ok = ustar::unpack_gz(file.fd, fresh.path); !ok) return err(ok.error());
  // Checked before the swap: a tree without the marker would replace the install and then be
  // refused by every later update.
  if (!is_regular(fresh.path / kInstallMarker) || !is_regular_executable(fresh.path / kBinary))
    return err(fmt::format("gói không phải cây cài đặt Vireolan (thiếu {} hoặc {})", kBinary, kInstallMarker));
  if (auto ok = swap_trees(fresh.path, root); !ok) return err(ok.error());
  // fresh.path now holds the old tree; TempTree removes it.
  log()->info("installed {} into {}", r.version, root.string());
  return {};
}

// Tests the endpoint before any request is made. The updater gets its own copy of the options and
// so may outlive the service.
Result<std::unique_ptr<Updater>> LinuxService::updater() {
  if (auto ok = http::check_url(opts_.endpoint); !ok) return err("địa chỉ máy chủ cập nhật: " + ok.error());
  return std::unique_ptr<Updater>(std::make_unique<LinuxUpdater>(opts_));
}

}  // namespace updater
