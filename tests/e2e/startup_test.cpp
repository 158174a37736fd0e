// The real binary under Xvfb: what a person sees at start, the data it keeps,
// and the single-instance rule, with and without a session bus.
#include <cairo.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// Generous: the suite may run beside the sanitizer build's tests.
constexpr milliseconds kStartLimit{90000};
constexpr const char* kLoaded = "ui loaded vireolan://app/index.html";
constexpr const char* kFocusLine = "second instance launched; focusing the running one";

fs::path shots_dir() {
  fs::path d = fs::path(VIREOLAN_BUILD_DIR) / "e2e-screens";
  fs::create_directories(d);
  return d;
}

// Where the front end's page colour covers the screen.
struct PageArea {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // bounding box, inclusive
  long page_pixels = 0;
  long text_pixels = 0;  // dark pixels inside the box
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};

PageArea measure(const fs::path& png) {
  PageArea a;
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return a;
  }
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  auto rgb = [&](int x, int y) {
    uint32_t v = *reinterpret_cast<const uint32_t*>(px + y * stride + x * 4);
    return std::array<int, 3>{int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
  };
  a.x0 = w;
  a.y0 = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = rgb(x, y);
      if (c == std::array<int, 3>{0xf4, 0xf6, 0xfa}) {  // the front end's background
        ++a.page_pixels;
        a.x0 = std::min(a.x0, x);
        a.y0 = std::min(a.y0, y);
        a.x1 = std::max(a.x1, x);
        a.y1 = std::max(a.y1, y);
      }
    }
  for (int y = std::max(0, a.y0); y <= a.y1; ++y)
    for (int x = std::max(0, a.x0); x <= a.x1; ++x) {
      auto c = rgb(x, y);
      if (c[0] < 140 && c[1] < 140 && c[2] < 160) ++a.text_pixels;
    }
  cairo_surface_destroy(s);
  return a;
}

std::set<std::string> tables(const fs::path& db, std::string* journal) {
  std::set<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_prepare_v2(c, "PRAGMA journal_mode", -1, &st, nullptr);
  if (st && sqlite3_step(st) == SQLITE_ROW) *journal = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// Runs SQL on the program's database beside it; the rows as "a b c" lines, or
// the error text.
std::string sql(const fs::path& db, const std::string& statement) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = sqlite3_errmsg(c);
    sqlite3_close(c);
    return out;
  }
  sqlite3_busy_timeout(c, 5000);
  char* e = nullptr;
  sqlite3_exec(
      c, statement.c_str(),
      [](void* p, int n, char** v, char**) {
        auto* o = static_cast<std::string*>(p);
        for (int i = 0; i < n; ++i) *o += std::string(i ? " " : "") + (v[i] ? v[i] : "NULL");
        *o += "\n";
        return 0;
      },
      &out, &e);
  if (e) {
    out = e;
    sqlite3_free(e);
  }
  sqlite3_close(c);
  return out;
}

TEST(Startup, ShowsTheFrontEndKeepsItsDataAndStaysOneInstance) {
  Home home;
  Process first(app_binary(), home.env(), home.root / "first.log");
  ASSERT_TRUE(first.wait_for(kLoaded, kStartLimit)) << first.output();

  // The page paints a moment after it has loaded: look until the text shows.
  fs::path shot = shots_dir() / "startup.png";
  PageArea area;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(screenshot(shot));
    area = measure(shot);
    if (area.text_pixels > 50 && area.width() == 1440) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // The window is 1440x860, centred on the 1600x1000 screen, filled by the
  // page, with text in it (the loading line, then the first-run card).
  EXPECT_EQ(area.width(), 1440) << shot;
  EXPECT_EQ(area.height(), 860) << shot;
  EXPECT_EQ(area.x0, 80);
  EXPECT_EQ(area.y0, 70);
  EXPECT_GT(area.page_pixels, 1440L * 860 * 3 / 4);
  EXPECT_GT(area.text_pixels, 50) << "no text on the page";

  // The data folder and the database with its schema.
  fs::path db = home.data_dir() / "vireolan.db";
  ASSERT_TRUE(fs::is_regular_file(db)) << db;
  std::string journal;
  auto names = tables(db, &journal);
  for (auto t : {"kv", "accounts", "jobs", "batches", "templates", "auto_replies", "contacts", "friend_requests",
                 "fb_groups", "fb_posts"})
    EXPECT_TRUE(names.count(t)) << t;
  EXPECT_EQ(journal, "wal");
  EXPECT_NE(first.output().find("db at " + home.data_dir().string()), std::string::npos) << first.output();

  // A second launch wakes the first and ends without a window or database work.
  Process second(app_binary(), home.env(), home.root / "second.log");
  auto code = second.wait_exit(milliseconds(15000));
  ASSERT_TRUE(code.has_value()) << "the second launch is still running\n" << second.output();
  EXPECT_EQ(*code, 0) << second.output();
  EXPECT_EQ(second.output().find("db at"), std::string::npos) << second.output();
  EXPECT_TRUE(first.wait_for(kFocusLine, milliseconds(5000))) << first.output();

  first.terminate();
  EXPECT_TRUE(first.wait_exit(milliseconds(10000)).has_value());
}

// Without a session bus the bus name cannot keep a second launch out: the
// data folder's lock does. The second program says so in Vietnamese and ends
// before it reads the store; a job the first one is sending stays running.
TEST(Startup, ASecondLaunchWithoutASessionBusEndsAndLeavesTheFirstsJobs) {
  Home home;
  auto env = home.env();
  std::erase_if(env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.root / "no-bus").string());
  Process first(app_binary(), env, home.root / "first.log");
  ASSERT_TRUE(first.wait_for(kLoaded, kStartLimit)) << first.output();

  // The first program's work under way, as its sending loop leaves it mid-send.
  const fs::path db = home.data_dir() / "vireolan.db";
  const char* jobs_sql =
      "INSERT INTO jobs (id, account_id, target_id, target_name, text, run_at, status, result, created_at) VALUES "
      "('j-running', 'a1', 't1', 'Minh', 'Chào', 1, 'running', NULL, 1), "
      "('j-pending', 'a1', 't2', 'Hà', 'Chào', 4102444800, 'pending', NULL, 1)";
  ASSERT_EQ(sql(db, jobs_sql), "");
  const std::string before = sql(db, "SELECT id, status, IFNULL(error, '-') FROM jobs ORDER BY id");

  Process second(app_binary(), env, home.root / "second.log");
  auto code = second.wait_exit(milliseconds(60000));
  ASSERT_TRUE(code.has_value()) << "the second launch is still running\n" << second.output();
  EXPECT_NE(*code, 0) << second.output();
  EXPECT_NE(second.output().find("Vireolan đang chạy rồi"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("db at"), std::string::npos) << second.output();
  EXPECT_EQ(sql(db, "SELECT id, status, IFNULL(error, '-') FROM jobs ORDER BY id"), before);
  EXPECT_NE(before.find("j-running running -"), std::string::npos) << before;

  // The first goes on; once it has ended the folder is free again.
  EXPECT_FALSE(first.wait_exit(milliseconds(0)).has_value()) << first.output();
  first.terminate();
  ASSERT_TRUE(first.wait_exit(milliseconds(10000)).has_value());
  Process third(app_binary(), env, home.root / "third.log");
  EXPECT_TRUE(third.wait_for(kLoaded, kStartLimit)) << third.output();
  third.terminate();
  EXPECT_TRUE(third.wait_exit(milliseconds(10000)).has_value());
}

TEST(Startup, AnUnusableDataFolderEndsTheLaunch) {
  Home home;
  // XDG_DATA_HOME is a file, so the data folder cannot be created.
  fs::path blocker = home.root / "blocker";
  std::ofstream(blocker) << "x";
  Process app(app_binary(), home.env({"XDG_DATA_HOME=" + blocker.string()}), home.root / "app.log");
  auto code = app.wait_exit(kStartLimit);
  ASSERT_TRUE(code.has_value()) << app.output();
  EXPECT_NE(*code, 0);
  EXPECT_NE(app.output().find("create data folder"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("ui loaded"), std::string::npos) << app.output();
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  e2e::ensure_desktop(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
