// Desktop integration behind the real shell, inside the private desktop
// session of desktop-session.sh (Xvfb, session bus, unlocked gnome-keyring,
// notification-daemon): the PIN saved from the front end lands in the real
// keyring, a notification is shown, the tray is created and shown by a tray
// host (the real watcher and gtk-sni-tray-standalone) that draws its icon,
// closing the window hides it while close-to-tray is on (the process keeps
// running), the tray menu brings it back, and closing quits once it is off.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "e2e/app_run.h"
#include <cairo.h>
#include <gtk/gtk.h>

#include "bridge/app_state.h"
#include "app/commands.h"
#include "settings/desktop.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/gtk/desktop_services.h"
#include "shell/gtk/gtk_shell.h"
#include "store/kv.h"
#include "store/schema.h"
#include "support/log_capture.h"

namespace {

using namespace e2e;

using shell::Json;
using std::chrono::milliseconds;

constexpr const char* kTitle = "Vireolan desktop e2e";
constexpr const char* kPin = "482157";

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

constexpr const char* kScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
(async () => {
  const settings = { schedulerPaused: false, quietEnabled: false, quietFrom: "22:00", quietTo: "07:00",
                     dailyCap: 0, hiddenPin: "482157", autoReplyEnabled: false };
  report("saved", await outcome(I.invoke("save_account_settings", { accountId: "acc1", settings })));
  report("read", await outcome(I.invoke("account_settings", { accountId: "acc1" })));
})();
)";


// A real StatusNotifier watcher and tray host (Debian's status-notifier-watcher
// and gtk-sni-tray-standalone) in this session: the host loads the icon the
// tray item names and draws it in a bar at the top of the screen.
class TrayHost {
 public:
  TrayHost() : dir_(fs::temp_directory_path() / ("vireolan-tray-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    watcher_ = std::make_unique<Process>(std::vector<std::string>{"status-notifier-watcher"}, env, dir_ / "watcher.log");
    if (!bus_name_owned("org.kde.StatusNotifierWatcher")) return;
    host_ = std::make_unique<Process>(
        std::vector<std::string>{"gtk-sni-tray-standalone", "--top", "--size", "48", "--color", "white"}, env,
        dir_ / "host.log");
  }
  ~TrayHost() {
    host_.reset();
    watcher_.reset();
    fs::remove_all(dir_);
  }
  bool running() const { return host_ != nullptr; }
  std::string log() const { return (host_ ? host_->output() : std::string()) + watcher_->output(); }

  // The bus name and object of the one registered item.
  std::optional<std::pair<std::string, std::string>> item() const {
    GVariant* v = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisteredStatusNotifierItems");
    if (!v) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v, &n);
    if (n > 0) {
      std::string entry = items[0];  // "<bus name><object path>"
      auto slash = entry.find('/');
      out = slash == std::string::npos ? std::make_pair(entry, std::string("/StatusNotifierItem"))
                                       : std::make_pair(entry.substr(0, slash), entry.substr(slash));
    }
    g_free(items);
    g_variant_unref(v);
    return out;
  }

  // Clicks the item's menu entry with this label, as the host does when the
  // user picks it: a dbusmenu "clicked" event to the item's menu object.
  bool click_menu(const std::string& label) const {
    auto it = item();
    if (!it) return false;
    // A watcher may list the bus name alone; the item is then at the path
    // its library uses (libayatana-appindicator: by the indicator's id).
    GVariant* menu = nullptr;
    for (const std::string& path : {it->second, std::string("/org/ayatana/NotificationItem/main")})
      if (!menu) menu = property(it->first, path, "org.kde.StatusNotifierItem", "Menu");
    if (!menu) return false;
    const std::string menu_path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const gchar* all_properties[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        bus, it->first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, all_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    int id = -1;
    if (layout) {
      GVariant* root = g_variant_get_child_value(layout, 1);  // (ia{sv}av)
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children) && id < 0; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 cid = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &cid);
        props = g_variant_get_child_value(child, 1);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text) && text && label == text) id = cid;
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
    bool sent = false;
    if (id >= 0) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, it->first.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (r) {
        sent = true;
        g_variant_unref(r);
      }
    }
    g_object_unref(bus);
    return sent;
  }

 private:
  static GVariant* property(const std::string& name, const std::string& path, const char* iface, const char* prop) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", iface, prop), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  static bool bus_name_owned(const char* name) {
    for (int i = 0; i < 250; ++i) {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      g_object_unref(bus);
      gboolean owned = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
      }
      if (owned) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  fs::path dir_;
  std::unique_ptr<Process> watcher_, host_;
};

// The colour of a flat patch of the application's icon (its green field).
std::array<int, 3> icon_field_colour() {
  std::array<int, 3> rgb{-1, -1, -1};
  auto file = gtkshell::app_icon_file();
  if (!file) return rgb;
  cairo_surface_t* s = cairo_image_surface_create_from_png(file->c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const int h = cairo_image_surface_get_height(s);
    uint32_t v = *reinterpret_cast<const uint32_t*>(px + (h / 2) * stride + 12 * 4);  // left of the V
    rgb = {int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)};
  }
  cairo_surface_destroy(s);
  return rgb;
}

template <class F>
bool eventually(F done, milliseconds limit = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Runs fn on the UI thread and waits for it.
template <class F>
auto on_ui(gtkshell::GtkShell& sh, F fn) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  sh.post_ui([done, fn]() mutable { done->set_value(fn()); });
  return fut.get();
}

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == kTitle) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

void drive(gtkshell::GtkShell& sh, AppState& state, Reports& rec, const TrayHost& host) {
  // The PIN saved from the front end is in the real keyring, and reads back.
  auto saved = rec.wait("saved");
  ASSERT_TRUE(saved.has_value()) << "the page never saved";
  EXPECT_EQ((*saved)["ok"], true) << saved->dump();
  auto read = rec.wait("read");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["v"]["hiddenPin"], kPin) << read->dump();
  auto stored = gtkshell::secret_get("vireolan.hidden_pin", "acc1");
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->value_or(""), kPin);
  {
    auto lk = state.db();
    SQLite::Statement st(lk.db, "SELECT count(*) FROM kv WHERE value LIKE '%' || ?1 || '%'");
    st.bind(1, kPin);
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), 0);
  }

  // A notification through the one gate.
  {
    testing_support::LogCapture logs;
    desktop::notify(state, "Vireolan: thử", "Thông báo thử");
    EXPECT_EQ(logs.text().find("notification:"), std::string::npos) << logs.text();
  }

  // The tray host sees the icon, so closing hides and the process lives on.
  EXPECT_TRUE(eventually([] { return gtkshell::tray_visible(); })) << "the tray was never shown\n" << host.log();

  ASSERT_TRUE(on_ui(sh, [] { return main_window() != nullptr; }));
  on_ui(sh, [] {
    gtk_window_close(main_window());
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return on_ui(sh, [] { return !gtk_widget_get_visible(GTK_WIDGET(main_window())); }); }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(on_ui(sh, [] { return main_window() != nullptr; }));  // still running, window kept

  // With the window away (no window manager here: it would cover the bar),
  // the host's bar at the top shows the icon's green field: real pixels.
  const auto green = icon_field_colour();
  ASSERT_GE(green[0], 0) << "no icon beside the program";
  const fs::path shot = fs::temp_directory_path() / ("vireolan-tray-" + std::to_string(::getpid()) + ".png");
  std::optional<std::array<int, 4>> drawn;
  EXPECT_TRUE(eventually(
      [&] {
        const int rgb[3] = {green[0], green[1], green[2]};
        drawn = screenshot(shot) ? color_box(shot, rgb) : std::nullopt;
        return drawn && (*drawn)[3] < 64 && (*drawn)[2] - (*drawn)[0] >= 4;
      },
      milliseconds(15000)))
      << "the tray icon was not drawn\n" << host.log();
  fs::remove(shot);
  EXPECT_EQ(host.log().find("null pixbuf"), std::string::npos) << host.log();

  // Back from the tray menu, then closed with close-to-tray off: the application ends.
  EXPECT_TRUE(host.click_menu("Mở Vireolan")) << host.log();
  EXPECT_TRUE(eventually([&] { return on_ui(sh, [] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) != 0; }); }));
  {
    auto lk = state.db();
    ASSERT_TRUE(db::kv_set(lk.db, db::app_key("close_to_tray"), "0").ok());
  }
  sh.post_ui([] {
    if (GtkWindow* w = main_window()) gtk_window_close(w);
  });
}

TEST(Desktop, ThroughTheRealShell) {
  if (!std::getenv("VIREOLAN_DESKTOP_SESSION")) GTEST_SKIP() << "run under tests/e2e/desktop-session.sh";
  Reports rec;
  std::unique_ptr<TrayHost> host;
  std::atomic<bool> ended{false};
  std::thread driver;
  RunOptions opts;
  opts.shell = ui_page_options("org.vireolan.E2eDesktop", kPage, kScript);
  opts.reports = &rec;
  opts.bare = true;
  opts.title = kTitle;
  opts.ended = [&] {
    ended = true;
    if (driver.joinable()) driver.join();
    host.reset();
  };
  int code = run_program(std::move(opts), [&](Program& p) -> Result<void> {
    host = std::make_unique<TrayHost>();
    if (!host->running()) return err("no tray host: install haskell-status-notifier-item-utils and haskell-gtk-sni-tray-utils");
    if (auto r = desktop::setup_tray(p.state); !r) return r;
    desktop::install_close_to_tray(p.state);
    driver = std::thread([&, &p = p] {
      drive(p.sh, p.state, rec, *host);
      // The last close must have ended the loop; never leave it hanging.
      if (!eventually([&] { return ended.load(); })) {
        ADD_FAILURE() << "closing with close-to-tray off did not quit";
        p.sh.quit();
      }
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  (void)gtkshell::secret_delete("vireolan.hidden_pin", "acc1");
}

}  // namespace
