// The Linux updater service against a loopback HTTP server with real files:
// a good package replaces the install tree; every bad one leaves it byte for
// byte as it was, and nothing behind in the parent folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "http_server.h"
#include "base/config.h"
#include "update/linux_service.h"
#include "update/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update_test::HttpServer;
using update_test::Route;
// How long a download may pause before it fails, where no case makes it pause.
constexpr std::chrono::seconds kSlowServer{30};

// A file that cannot be opened gives an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // mode changes. Setting the mode explicitly keeps it independent of the umask.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Every entry of a tree: kind, bytes or link target, permission bits.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root. lstat describes a link itself, so a link is recorded by its
  // target and not as the file it points to. Modes are printed in decimal: 0755 appears as "493"
  // and 0644 as "420".
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string rel = e.path().lexically_relative(root).string();
    std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode))
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "dir " + mode;
    else
      out[rel] = "file " + mode + " " + read(e.path());
  }
  return out;
}

// A ustar archive written by hand, so the tests can make entries that no
// well-behaved tar would.
struct Entry {
  Entry(std::string n, char t, std::string d, std::string l = {}, unsigned m = 0644)
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), mode(m) {}
  std::string name;
  // The ustar type flag: '0' regular file, '1' hard link, '2' symbolic link, '3' character device,
  // '5' directory.
  char type = '0';
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

std::string ustar(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers in the header are octal text: 18 bytes of data give "00000000022".
    std::snprintf(h + 124, 12, "%011o", unsigned(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    // The literal is split because "\000" would be read as one octal escape. As written, the eight
    // bytes are "ustar", a zero byte and the version "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is the sum of the header bytes with its own field counted as spaces, so the
    // blanks must be in place before the loop. Writing six digits and a zero byte afterwards
    // leaves the eighth byte a space, which is the usual layout of the field.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    // Data is padded to full 512-byte blocks: 18 bytes need 494 more. The outer % 512 keeps empty
    // or exactly filling data from gaining a whole extra block.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  // Window bits of 15 + 16 select the gzip wrapper instead of the zlib one. The buffer is sized by
  // deflateBound, so a single Z_FINISH call can complete the stream, and the resize then cuts it
  // to the bytes written.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = uInt(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A small tree that the installer accepts, since it carries the marker file
// share/vireolan/install-tree. The folders share and lib have no entries of their own, so
// unpacking must create them. The link lib/current leads from lib to ../share/doc, which stays
// inside the tree.
const std::vector<Entry> kGoodEntries = {
    {"./", '5', "", "", 0755},
    {"./bin/", '5', "", "", 0755},
    {"./bin/vireolan", '0', "#!/bin/sh\necho new\n", "", 0755},
    {"./share/vireolan/install-tree", '0', "vireolan\n"},
    {"./share/doc/notes.txt", '0', "bản mới\n"},
    {"./lib/current", '2', "", "../share/doc"},
};

// Each test gets a private folder holding just an old install tree, along with a fresh key pair
// and a running server. The install root sits one level below that folder, so leftovers beside it
// can be seen. The options describe version 1.0.0 running on linux-x86_64, and tests change single
// fields before they call the updater.
struct ServiceTest : ::testing::Test {
  ServiceTest() {
    char tmpl[] = "/tmp/vireolan-update-test-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so tmpl has to be a char array and not a
    // pointer to a literal.
    base = ::mkdtemp(tmpl);
    root = base / "vireolan";
    write(root / "bin/vireolan", "#!/bin/sh\necho old\n", fs::perms(0755));
    write(root / "share/vireolan/install-tree", "vireolan\n");
    write(root / "old-only.txt", "cũ\n");
    before = snapshot(root);
    auto keys = minisign::generate();
    pubkey = minisign::base64(keys.public_file);
    secret = *minisign::parse_secret_key(keys.secret_file);

    // Members are built before the constructor body runs, so the server already knows its port
    // here.
    opts.endpoint = server.url("/latest.json");
    opts.pubkey = pubkey;
    opts.current_version = "1.0.0";
    opts.platform = "linux-x86_64";
    opts.user_agent = "test";
    opts.install_root = root;
    // Wide for a loaded machine; the stalled-server cases narrow it.
    opts.manifest_limits.stall = kSlowServer;
    opts.download_limits.stall = kSlowServer;
  }
  ~ServiceTest() override { fs::remove_all(base); }

  // Serves a package and the manifest that offers it.
  updater::Release offer(const std::string& package, const std::string& version = "1.1.0",
                         std::optional<std::string> signature = std::nullopt, Route route = {}) {
    // The package replaces whatever body the route had; route only adds the status, the length
    // header and the stall or cut.
    route.body = package;
    server.set("/pkg.tar.gz", route);
    updater::Release r;
    r.version = version;
    r.url = server.url("/pkg.tar.gz");
    // Without a given signature the package is signed with the fixture's secret and, for version
    // 1.1.0, the comment "vireolan 1.1.0 linux-x86_64". The installer holds that comment against
    // the offered version and platform, so the wording must match exactly. A given signature is
    // passed on as it is and should already be base64.
    r.signature = signature ? *signature
                            : minisign::base64(minisign::sign(secret, package, "vireolan " + version + " linux-x86_64"));
    return r;
  }

  // The comparison is with before, so a test that alters the install tree itself has to take a new
  // snapshot first.
  void expect_untouched() {
    EXPECT_EQ(snapshot(root), before);
    // Only the install tree is left in the parent folder.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vireolan"});
  }

  // The callback gets the length of each piece and the total size if it is known. totals collects
  // one value for each call, while bytes is only added to, so the caller must start it at 0.
  Result<void> install(const updater::Release& r, std::vector<std::optional<uint64_t>>* totals = nullptr,
                       uint64_t* bytes = nullptr) {
    return updater::install_blocking(opts, r, [&](uint64_t len, std::optional<uint64_t> total) {
      if (totals) totals->push_back(total);
      if (bytes) *bytes += len;
    });
  }

  fs::path base, root;
  std::map<std::string, std::string> before;
  std::string pubkey;
  minisign::SecretKey secret;
  HttpServer server;
  updater::Options opts;
};

TEST_F(ServiceTest, GoodPackageReplacesTheTree) {
  std::string pkg = gzip(ustar(kGoodEntries));
  std::vector<std::optional<uint64_t>> totals;
  uint64_t bytes = 0;
  auto r = install(offer(pkg), &totals, &bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  // Progress counts the compressed bytes as downloaded, not the unpacked size.
  EXPECT_EQ(bytes, pkg.size());
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_EQ(t, std::optional<uint64_t>(pkg.size()));
  auto after = snapshot(root);
  // old-only.txt is absent from this map, so the test fails if the new files are merged into the
  // old tree instead of replacing it.
  std::map<std::string, std::string> want = {
      {"bin", "dir 493"},
      {"bin/vireolan", "file 493 #!/bin/sh\necho new\n"},
      {"share", "dir 493"},
      {"share/vireolan", "dir 493"},
      {"share/vireolan/install-tree", "file 420 vireolan\n"},
      {"share/doc", "dir 493"},
      {"share/doc/notes.txt", "file 420 bản mới\n"},
      {"lib", "dir 493"},
      {"lib/current", "link ../share/doc"},
  };
  EXPECT_EQ(after, want);
  // The old tree is gone and nothing else is left beside the new one.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vireolan"});
}

TEST_F(ServiceTest, PackageMadeByTarInstalls) {
  // The release script packs with GNU tar in ustar form.
  fs::path tree = base / "tree";
  write(tree / "bin/vireolan", "#!/bin/sh\necho tar\n", fs::perms(0755));
  write(tree / "share/vireolan/install-tree", "vireolan\n");
  fs::path out = base / "pkg.tar.gz";
  // Packing "." from inside the tree gives entry names that start with "./", the same form as in
  // kGoodEntries.
  std::string cmd = "tar --format=ustar --owner=0 --group=0 --numeric-owner -C '" + tree.string() + "' -czf '" +
                    out.string() + "' .";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string pkg = read(out);
  fs::remove_all(tree);
  fs::remove(out);
  auto r = install(offer(pkg));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(root / "bin/vireolan"), "#!/bin/sh\necho tar\n");
  EXPECT_FALSE(fs::exists(root / "old-only.txt"));
}

TEST_F(ServiceTest, NoContentLengthGivesNullTotals) {
  std::string pkg = gzip(ustar(kGoodEntries));
  Route route;
  // Without a length the client learns the end of the body from the closed connection, so the
  // progress calls have no total to report.
  route.send_length = false;
  std::vector<std::optional<uint64_t>> totals;
  uint64_t bytes = 0;
  auto r = install(offer(pkg, "1.1.0", std::nullopt, route), &totals, &bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(bytes, pkg.size());
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_FALSE(t.has_value());
}

TEST_F(ServiceTest, EveryBadPackageLeavesTheTreeAsItWas) {
  std::string good = gzip(ustar(kGoodEntries));
  auto other = *minisign::parse_secret_key(minisign::generate().secret_file);
  // The right key id over another key's signature: a forged id.
  auto forged_key = other;
  // The matching id gets past the "another key" check, so the refusal has to come from the
  // signature itself. That is why the two cases expect different error texts.
  forged_key.key_id = secret.key_id;
  // The extra entries follow a complete good tree, so the refusal cannot come from a missing
  // marker file.
  auto with_entries = [&](std::vector<Entry> extra) {
    auto e = kGoodEntries;
    e.insert(e.end(), extra.begin(), extra.end());
    return gzip(ustar(e));
  };
  const std::string release = "vireolan 1.1.0 linux-x86_64";  // what the offer below is
  Route stall;
  stall.stall_after = 100;
  Route cut;
  // Half the body goes out under a Content-Length for the whole, which lets the client tell that
  // the download is short.
  cut.cut_after = good.size() / 2;
  struct Case {
    const char* what;
    std::string package;
    // With nullopt, offer() signs the package correctly. The archive cases rely on this to get
    // past the signature check and be refused for their content.
    std::optional<std::string> signature;
    Route route;
    std::string text;
  } cases[] = {
      {"signature over other bytes", good, minisign::base64(minisign::sign(secret, "something else", release)), {},
       "chữ ký gói không khớp"},
      {"another key", good, minisign::base64(minisign::sign(other, good, release)), {},
       "gói được ký bằng một khóa khác khóa của ứng dụng"},
      {"another key with our key id", good, minisign::base64(minisign::sign(forged_key, good, release)), {},
       "chữ ký gói không khớp"},
      {"signature not readable", good, std::string("bm90IGEgc2lnbmF0dXJl"), {}, "tệp chữ ký không đúng dạng"},
      {"truncated download", good, std::nullopt, cut, "tải gói thất bại: "},
      {"stalled server", good, std::nullopt, stall, "tải gói thất bại: máy chủ ngừng gửi dữ liệu quá 1 giây"},
      {"../ entry", with_entries({{"./share/../../escape.txt", '0', "x"}}), std::nullopt, {},
       "gói có đường dẫn chứa '..': ./share/../../escape.txt"},
      {"absolute path", with_entries({{"/tmp/escape.txt", '0', "x"}}), std::nullopt, {},
       "gói có đường dẫn tuyệt đối: /tmp/escape.txt"},
      {"link out of the tree", with_entries({{"./bin/out", '2', "", "../../etc"}}), std::nullopt, {},
       "gói có liên kết trỏ ra ngoài cây cài đặt: ./bin/out -> ../../etc"},
      {"absolute link", with_entries({{"./bin/out", '2', "", "/etc/passwd"}}), std::nullopt, {},
       "gói có liên kết trỏ ra ngoài cây cài đặt"},
      {"link climbing past the root", with_entries({{"./bin/up", '2', "", "../.."}}), std::nullopt, {},
       "gói có liên kết trỏ ra ngoài cây cài đặt: ./bin/up -> ../.."},
      {"file under a link", with_entries({{"./lib/current/x", '0', "x"}}), std::nullopt, {}, "giải nén ./lib/current/x"},
      {"character device", with_entries({{"./dev-null", '3', ""}}), std::nullopt, {},
       "gói có mục không được phép: ./dev-null (loại '3')"},
      {"hard link", with_entries({{"./hard", '1', "", "bin/vireolan"}}), std::nullopt, {},
       "gói có mục không được phép: ./hard (loại '1')"},
      {"not an install tree", gzip(ustar({{"./README", '0', "x"}})), std::nullopt, {},
       "gói không phải cây cài đặt Vireolan"},
      {"not gzip", std::string("plain text, not a package"), std::nullopt, {}, "gói không phải tệp gzip"},
      {"cut-off archive", gzip(ustar(kGoodEntries).substr(0, 1024)), std::nullopt, {}, "gói bị cắt ngang"},
  };
  // Link targets count from the link's own folder: from bin, "../.." is already the parent of the
  // install tree, and "../../etc" would lie beside the tree. The cut-off archive keeps 1024 bytes,
  // which are the headers of "./" and "./bin/" without the end blocks. The cases share one install
  // tree, so each must leave it fit for the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One second applies only where the server stalls, and the expected text names that limit.
    // Setting it in each round keeps it from carrying over to the next case.
    opts.download_limits.stall = c.route.stall_after != std::string::npos ? 1s : kSlowServer;
    auto r = install(offer(c.package, "1.1.0", c.signature, c.route));
    ASSERT_FALSE(r.ok());
    // The expected text is only a fragment, since some messages go on with details, as "tải gói
    // thất bại: " does after its colon.
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    expect_untouched();
    // Taken from the install root, "./share/../../escape.txt" climbs out of share and then out of
    // the tree, which would put the file here.
    EXPECT_FALSE(fs::exists(base / "escape.txt"));
  }
}

TEST_F(ServiceTest, OnlyAPackageSignedForTheOfferedVersionAndThisPlatformInstalls) {
  // The project's test key pair, as the release script signs with it.
  const fs::path keys = fs::path(__FILE__).parent_path() / "../../fixtures/update";
  std::string pub = read(keys / "fixture.pub.b64");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  opts.pubkey = pub;
  auto fixture = minisign::parse_secret_key(read(keys / "fixture.key"));
  ASSERT_TRUE(fixture.ok()) << fixture.error();
  // The fixture pair takes the place of the generated one. offer() and signed_as both sign with
  // secret, so it and opts.pubkey have to be halves of the same pair.
  secret = *fixture;
  // With 0.9.0 running, 1.1.0 is newer, 0.1.0 older and 0.9.0 equal, which covers both sides of
  // the version rule.
  opts.current_version = "0.9.0";
  const std::string pkg = gzip(ustar(kGoodEntries));
  auto signed_as = [&](const std::string& comment) { return minisign::sign(secret, pkg, comment); };
  auto edited = [&](std::string sig, const std::string& from, const std::string& to) {
    // 17 is the length of "trusted comment: ". For "vireolan 0.1.0" that makes 17 + 14 = 31
    // characters replaced, while the signatures in the file stay as they were. The text must be
    // present, since replace throws when find returns npos.
    sig.replace(sig.find("trusted comment: " + from), 17 + from.size(), "trusted comment: " + to);
    return sig;
  };
  const std::string wrong_release = "chữ ký của gói không ghi bản ";
  // The package bytes are the same in each case; what varies is the offered version and the
  // comment signed with the package. In the last two cases the comment does match the offer, so
  // the refusal there comes from the version not being newer than the running one.
  struct Case {
    const char* what;
    std::string offered;
    std::string signature;  // the .minisig file
    std::string text;
  } cases[] = {
      {"an old package offered as new", "99.0.0", signed_as("vireolan 0.1.0 linux-x86_64"),
       wrong_release + "99.0.0 cho linux-x86_64"},
      {"another platform's package", "1.1.0", signed_as("vireolan 1.1.0 linux-aarch64"),
       wrong_release + "1.1.0 cho linux-x86_64"},
      {"an old package of another platform", "99.0.0", signed_as("vireolan 0.1.0 linux-aarch64"), wrong_release},
      {"a trusted comment edited to the offer", "1.1.0",
       edited(signed_as("vireolan 0.1.0 linux-x86_64"), "vireolan 0.1.0", "vireolan 1.1.0"),
       "chữ ký phần ghi chú của gói không khớp"},
      {"more than the release in the comment", "1.1.0", signed_as("vireolan 1.1.0 linux-x86_64 beta"), wrong_release},
      {"the signer's default comment", "1.1.0", signed_as("file:vireolan-1.1.0-linux-x86_64.tar.gz"), wrong_release},
      {"the running version again", "0.9.0", signed_as("vireolan 0.9.0 linux-x86_64"),
       "bản 0.9.0 không mới hơn bản đang chạy 0.9.0 nên không cài"},
      {"an older version, rightly signed", "0.1.0", signed_as("vireolan 0.1.0 linux-x86_64"),
       "bản 0.1.0 không mới hơn bản đang chạy 0.9.0 nên không cài"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = install(offer(pkg, c.offered, minisign::base64(c.signature)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    expect_untouched();
  }
  // Signed for exactly the offer: installed.
  auto r = install(offer(pkg, "1.1.0", minisign::base64(signed_as("vireolan 1.1.0 linux-x86_64"))));
  // The same bytes that were refused above install now, so it was the comment or the version that
  // stopped them.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read(root / "bin/vireolan"), "#!/bin/sh\necho new\n");
}

TEST_F(ServiceTest, NoBuiltInKeyInstallsNothing) {
  opts.pubkey.clear();
  std::string pkg = gzip(ustar(kGoodEntries));
  auto r = install(offer(pkg));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "bản dựng này không có khóa kiểm chữ ký cập nhật nên không cài được gói nào; hãy cài bản mới bằng tay");
  // The server counts a request before it looks up the route, so 0 means that the download was not
  // even tried.
  EXPECT_EQ(server.requests("/pkg.tar.gz"), 0);
  expect_untouched();
}

TEST_F(ServiceTest, SizeCapStopsTheDownload) {
  // The 4096 bytes served below are no archive at all, yet the expected error is about size, so
  // the cap must take effect before the content is judged.
  opts.max_package = 1024;
  std::string big(4096, 'x');
  auto r = install(offer(big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "gói lớn hơn giới hạn 1024 byte");
  expect_untouched();
}

TEST_F(ServiceTest, AFolderWithoutTheMarkerIsNeverReplaced) {
  fs::remove(root / "share/vireolan/install-tree");
  // The fixture's snapshot still has the marker file, so it is taken again after the removal.
  before = snapshot(root);
  auto r = install(offer(gzip(ustar(kGoodEntries))));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("không phải cây cài đặt Vireolan"), std::string::npos) << r.error();
  expect_untouched();
}

// extra is pasted in as raw JSON right after the version, so it has to begin with a comma. The
// values are not escaped; a quote in one of them would break the document.
std::string manifest(const std::string& version, const std::string& url, const std::string& extra = "") {
  return "{\"version\":\"" + version + "\"" + extra + ",\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url +
         "\",\"signature\":\"c2ln\"}}}";
}

TEST_F(ServiceTest, CheckComparesVersionsAndReadsTheManifest) {
  std::string pkg_url = server.url("/pkg.tar.gz");
  // The running version is 1.0.0, set by the fixture. Being up to date is a success with an empty
  // optional and not an error, so the loop checks ok() first and the offer second.
  struct Case {
    std::string body;
    std::optional<std::string> offered;  // nullopt: none
  } cases[] = {
      {manifest("1.0.1", pkg_url), "1.0.1"},
      {manifest("1.0.0", pkg_url), std::nullopt},         // same: no reinstall
      {manifest("0.9.9", pkg_url), std::nullopt},         // older: no downgrade
      {manifest("1.0.0-rc.1", pkg_url), std::nullopt},    // pre-release of the running one
      {manifest("1.0.0+build.7", pkg_url), std::nullopt},  // build metadata does not count
      {manifest("1.10.0", pkg_url), "1.10.0"},            // numeric, not text, order
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.set("/latest.json", Route{c.body});
    auto r = updater::check_blocking(opts);
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.offered) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->version, *c.offered);
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  server.set("/latest.json", Route{manifest("2.0.0", pkg_url,
                                            ",\"notes\":\"Ghi chú\",\"pub_date\":\"2025-03-07T09:05:00.5+07:00\"")});
  auto r = updater::check_blocking(opts);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->notes, "Ghi chú");
  // The hour prints without a leading zero while minutes and seconds keep theirs, and the offset
  // is shown down to its seconds.
  EXPECT_EQ(updater::format_date(*(*r)->date), "2025-03-07 9:05:00.5 +07:00:00");
}

TEST_F(ServiceTest, CheckFailureTexts) {
  std::string pkg_url = server.url("/pkg.tar.gz");
  Route stall{manifest("2.0.0", pkg_url)};
  // Five bytes are less than the manifest, so the client is left waiting for the rest until its
  // stall limit runs out.
  stall.stall_after = 5;
  Route away{"", 302};
  // The target is plain http on a host that is not loopback, so the address rule has to be applied
  // to redirects as well as to the first address.
  away.location = "http://example.com/latest.json";
  struct Case {
    const char* what;
    std::optional<Route> route;  // nullopt: not served (404)
    std::string text;
  } cases[] = {
      {"not published", std::nullopt, updater::kNoManifest},
      {"not JSON", Route{"<html>oops</html>"}, updater::kNoManifest},
      {"stalled", stall, "không kết nối được máy chủ cập nhật: máy chủ ngừng gửi dữ liệu quá 1 giây"},
      {"bad version", Route{manifest("v2", pkg_url)}, "thông tin phát hành có số phiên bản không hợp lệ"},
      {"no package for the platform", Route{"{\"version\":\"2.0.0\",\"platforms\":{}}"},
       "thông tin phát hành không có gói cho linux-x86_64"},
      {"package over plain http elsewhere", Route{manifest("2.0.0", "http://example.com/p.tar.gz")},
       "gói cập nhật: địa chỉ không an toàn (chỉ nhận https): http://example.com/p.tar.gz"},
      {"bad date", Route{manifest("2.0.0", pkg_url, ",\"pub_date\":\"hôm qua\"")},
       "thông tin phát hành có ngày không hợp lệ: hôm qua"},
      {"redirect off loopback", away, "địa chỉ không an toàn (chỉ nhận https): http://example.com/latest.json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.route)
      server.set("/latest.json", *c.route);
    else
      server.set("/latest.json", Route{"gone", 404});
    // c.route is tested first because a case without a route has no stall_after to read.
    opts.manifest_limits.stall = c.route && c.route->stall_after != std::string::npos ? 1s : kSlowServer;
    auto r = updater::check_blocking(opts);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
  }
  // A redirect on loopback is followed.
  Route hop{"", 301};
  // Both hops are on the same loopback server, so the address rule accepts the target.
  hop.location = server.url("/real.json");
  server.set("/latest.json", hop);
  server.set("/real.json", Route{manifest("2.0.0", pkg_url)});
  auto r = updater::check_blocking(opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST(UpdateUrls, OnlyHttpsOrLoopback) {
  for (const char* ok : {"https://vireolan.org/latest.json", "http://127.0.0.1:8080/latest.json",
                         "http://localhost/x", "http://[::1]:9/x", "http://127.3.2.1/x"})
    EXPECT_TRUE(http::check_url(ok).ok()) << ok;
  for (const char* bad : {"http://vireolan.org/latest.json", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "http://127.0.0.1.example.com/x", "http://128.0.0.1/x", "not a url"})
    EXPECT_FALSE(http::check_url(bad).ok()) << bad;
  updater::Options o;
  o.endpoint = "http://updates.example.com/latest.json";
  updater::LinuxService svc(o);
  auto up = svc.updater();
  // A bad endpoint is already refused when the updater is asked for, with a prefix that says which
  // address was meant.
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error(),
            "địa chỉ máy chủ cập nhật: địa chỉ không an toàn (chỉ nhận https): http://updates.example.com/latest.json");
}

TEST(Minisign, KeysAndSignaturesRoundTripInTheirFileForms) {
  auto keys = minisign::generate();
  // 152 base64 characters stand for 112 to 114 bytes of key file.
  EXPECT_EQ(minisign::base64(keys.public_file).size(), 152u);
  auto pub = minisign::parse_public_key_b64(minisign::base64(keys.public_file));
  auto sec = minisign::parse_secret_key(keys.secret_file);
  ASSERT_TRUE(pub.ok() && sec.ok());
  std::string sig_file = minisign::sign(*sec, "dữ liệu", "vireolan 1.2.3");
  auto sig = minisign::parse_signature(sig_file);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "vireolan 1.2.3");
  EXPECT_TRUE(minisign::verify(*pub, *sig, "dữ liệu").ok());
  // One added full stop is enough to make the check fail.
  EXPECT_FALSE(minisign::verify(*pub, *sig, "dữ liệu.").ok());
  // The trusted comment is covered too.
  std::string tampered = sig_file;
  // Both texts are 14 characters long, so the file keeps its layout and still parses; it is verify
  // that has to notice the change.
  tampered.replace(tampered.find("vireolan 1.2.3"), 14, "vireolan 9.9.9");
  auto t = minisign::parse_signature(tampered);
  ASSERT_TRUE(t.ok());
  auto v = minisign::verify(*pub, *t, "dữ liệu");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "chữ ký phần ghi chú của gói không khớp");
}

}  // namespace

namespace {

TEST(UpdateOptions, TheEnvironmentMayPointAtLoopbackOnlyAndNeverChangesTheKey) {
  const std::string built = config::update_endpoint();
  // Only a loopback address is taken from the environment. For other values, an https address
  // included, the endpoint stays the one from config.
  struct Case {
    const char* env;
    std::string endpoint;
  } cases[] = {
      {"http://127.0.0.1:8123/latest.json", "http://127.0.0.1:8123/latest.json"},
      {"https://updates.example.com/latest.json", built},
      {"http://updates.example.com/latest.json", built},
      {"", built},
  };
  for (auto& c : cases) {
    ::setenv("VIREOLAN_UPDATE_ENDPOINT", c.env, 1);
    auto o = updater::options_from_config();
    EXPECT_EQ(o.endpoint, c.endpoint) << c.env;
    // The key stays the configured one even when the endpoint was replaced, so a package from a
    // local server must still be signed for that key.
    EXPECT_EQ(o.pubkey, config::update_pubkey());
  }
  ::unsetenv("VIREOLAN_UPDATE_ENDPOINT");
}

}  // namespace
