// The self-update commands and the background check as the command table and
// the setup step reach them, over a fake updater service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/startup.h"
#include "commands_fixture.h"
#include "update/service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every updater it is asked for cannot be had: the commands answer its text.
struct Unavailable final : updater::Service {
  std::atomic<int> asked{0};
  Result<std::unique_ptr<updater::Updater>> updater() override {
    ++asked;
    return err("máy chủ cập nhật chưa cấu hình");
  }
};

struct ServiceSwap {
  explicit ServiceSwap(std::shared_ptr<updater::Service> s) { updater::set_service(std::move(s)); }
  ~ServiceSwap() { updater::set_service(nullptr); }
};

TEST(UpdateRows, CheckAndInstallAreWired) {
  auto svc = std::make_shared<Unavailable>();
  ServiceSwap swap(svc);
  app_test::CommandFixture f;
  for (const char* cmd : {"check_update", "install_update"}) {
    auto a = f.call(cmd);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.value, shell::Json("máy chủ cập nhật chưa cấu hình")) << cmd;
  }
  EXPECT_EQ(svc->asked.load(), 2);
  f.rt.stop();
}

TEST(UpdateRows, SetupStartsTheCheckTwentySecondsLater) {
  auto svc = std::make_shared<Unavailable>();
  ServiceSwap swap(svc);
  char tmpl[] = "/tmp/vireolan-update-rows-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    testing_support::FakeShell shell(dir / "app");
    runtime::Runtime rt{1};
    runtime::VirtualClock clock;
    runtime::SeededRandom random{7};
    app::Startup s{shell, rt, clock, random, nullptr, false, nullptr};
    ASSERT_TRUE(app::setup(s).ok());
    // Let the started tasks reach their first sleep.
    std::this_thread::sleep_for(100ms);
    clock.advance(19'999ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(svc->asked.load(), 0);
    auto end = std::chrono::steady_clock::now() + 30s;
    clock.advance(1ms);
    while (svc->asked.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(svc->asked.load(), 1);
    rt.stop();
  }
  fs::remove_all(dir);
}

}  // namespace
