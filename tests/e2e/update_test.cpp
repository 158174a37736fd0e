// The self-update road in the real program: a build installed into a
// temporary prefix (cmake --install), a loopback server offering a newer
// build packed and signed by scripts/make-release; the front end checks,
// installs with progress, the program restarts and the restarted process is
// the new version, in the same place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const fs::path kBuild = VIREOLAN_BUILD_DIR;
const fs::path kSource = VIREOLAN_SOURCE_DIR;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An install tree made by the install target, holding `program` as its binary.
void lay_out(const fs::path& prefix, const fs::path& program) {
  ASSERT_EQ(sh("cmake --install " + quote(kBuild) + " --prefix " + quote(prefix) + " >/dev/null"), 0);
  ASSERT_TRUE(fs::is_regular_file(prefix / "bin/vireolan"));
  ASSERT_TRUE(fs::is_regular_file(prefix / "share/vireolan/install-tree"));
  fs::copy_file(program, prefix / "bin/vireolan", fs::copy_options::overwrite_existing);
  // Smaller packages, same program.
  sh("strip --strip-debug " + quote(prefix / "bin/vireolan") + " 2>/dev/null");
}

TEST(Update, AnInstalledBuildUpdatesItselfAndRestartsAsTheNewVersion) {
  Home home;
  const fs::path opt = home.root / "opt";
  const fs::path prefix = opt / "vireolan";
  const fs::path tree = home.root / "release-tree";
  const fs::path dist = home.root / "dist";
  lay_out(prefix, E2E_OLD_APP);
  lay_out(tree, E2E_NEW_APP);
  if (HasFatalFailure()) return;

  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(sh(quote(kSource / "scripts/make-release") + " --tree " + quote(tree) + " --version 1.0.1 --key " +
               quote(kSource / "tests/fixtures/update/fixture.key") + " --url-base " + base + " --out " +
               quote(dist) + " --signer " + quote(E2E_SIGNER) +
               " --notes 'Bản thử tự cập nhật' --date 2025-03-07T09:05:00Z >/dev/null"),
            0);
  const auto package_size = fs::file_size(dist / "vireolan-1.0.1-linux-x86_64.tar.gz");

  // Debian's own interpreter: the launch's HOME is a throw-away one.
  Process server({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                  dist.string()},
                 home.env(), home.root / "server.log");
  for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(port_open(port)) << server.output();

  fs::create_directories(kBuild / "e2e-screens");
  Process app(std::vector<std::string>{(prefix / "bin/vireolan").string()},
              home.env({"VIREOLAN_UPDATE_ENDPOINT=" + base + "/latest.json", "VIREOLAN_LOG=info"}),
              kBuild / "e2e-screens" / "update.log");
  ASSERT_TRUE(app.wait_for("E2E version 1.0.0", 60s)) << app.output();

  // check_update from the front end answers the record (and announces it).
  const std::string record = R"({"version":"1.0.1","current":"1.0.0","notes":"Bản thử tự cập nhật",)"
                             R"("date":"2025-03-07 9:05:00.0 +00:00:00"})";
  ASSERT_TRUE(app.wait_for("E2E check {\"ok\":true,\"v\":" + record + "}", 60s)) << app.output();
  EXPECT_TRUE(app.wait_for("E2E available " + record, 10s)) << app.output();

  // install_update: progress up to the announced size, then the restart.
  ASSERT_TRUE(app.wait_for("E2E progress-first {\"downloaded\":", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for("E2E progress-done {\"events\":", 120s)) << app.output();
  std::string out = app.output();
  std::string done = out.substr(out.find("E2E progress-done"));
  done = done.substr(0, done.find('\n'));
  EXPECT_NE(done.find("\"grew\":true"), std::string::npos) << done;
  EXPECT_NE(done.find("\"total\":" + std::to_string(package_size) + "}"), std::string::npos) << done;

  ASSERT_TRUE(app.wait_for("E2E version 1.0.1", 60s)) << app.output();
  // The restarted process is the newest: nothing more to offer.
  ASSERT_TRUE(app.wait_for("E2E check {\"ok\":true,\"v\":null}", 60s)) << app.output();
  out = app.output();
  EXPECT_EQ(out.find("E2E install"), std::string::npos) << out;

  // The new tree is in the old one's place, and nothing else is left beside it.
  EXPECT_EQ(read(prefix / "bin/vireolan"), read(tree / "bin/vireolan"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(opt)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vireolan"});
  app.terminate();
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
