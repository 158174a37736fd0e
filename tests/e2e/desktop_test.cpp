// Desktop integration behind the real shell, inside the private desktop
// session of desktop-session.sh (Xvfb, session bus, unlocked gnome-keyring,
// notification-daemon): the PIN saved from the front end lands in the real
// keyring, a notification is shown, the tray is created and shown by a tray
// host, and closing the window hides it while close-to-tray is on (the process
// keeps running) and quits once it is off.
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "e2e/app_run.h"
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
constexpr const char* kPin = "e2e-4821";

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/m.js"></script></head><body></body></html>
)";

constexpr const char* kScript = R"(
const I = window.__VIREOLAN_INTERNALS__;
const report = (what, value) => I.invoke("report", { what, value });
const outcome = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e }));
(async () => {
  const settings = { schedulerPaused: false, quietEnabled: false, quietFrom: "22:00", quietTo: "07:00",
                     dailyCap: 0, hiddenPin: "e2e-4821", autoReplyEnabled: false };
  report("saved", await outcome(I.invoke("save_account_settings", { accountId: "acc1", settings })));
  report("read", await outcome(I.invoke("account_settings", { accountId: "acc1" })));
})();
)";


// A minimal StatusNotifier host on the session bus.
class TrayHost {
 public:
  TrayHost() {
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>",
        nullptr);
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &TrayHost::acquired, nullptr, nullptr, this, nullptr);
  }
  ~TrayHost() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }

 private:
  static void acquired(GDBusConnection* conn, const gchar*, gpointer self) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* inv, gpointer) { g_dbus_method_invocation_return_value(inv, nullptr); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    auto* host = static_cast<TrayHost*>(self);
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", host->info_->interfaces[0], &vtable, host,
                                      nullptr, nullptr);
  }
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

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

void drive(gtkshell::GtkShell& sh, AppState& state, Reports& rec) {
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
  EXPECT_TRUE(eventually([] { return gtkshell::tray_visible(); })) << "the tray was never shown";
  ASSERT_TRUE(on_ui(sh, [] { return main_window() != nullptr; }));
  on_ui(sh, [] {
    gtk_window_close(main_window());
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return on_ui(sh, [] { return !gtk_widget_get_visible(GTK_WIDGET(main_window())); }); }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(on_ui(sh, [] { return main_window() != nullptr; }));  // still running, window kept

  // Shown again, then closed with close-to-tray off: the application ends.
  on_ui(sh, [&] {
    desktop::show_main(sh);
    return 0;
  });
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
    if (auto r = desktop::setup_tray(p.state); !r) return r;
    desktop::install_close_to_tray(p.state);
    driver = std::thread([&, &p = p] {
      drive(p.sh, p.state, rec);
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
