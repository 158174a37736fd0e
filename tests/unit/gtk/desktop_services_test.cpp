// Desktop services against the real system: autostart file and child
// processes everywhere; keyring, notifications and tray only inside the
// private desktop session of tests/e2e/desktop-session.sh.
#include "shell/gtk/desktop_services.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// this throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a variable for one scope and puts the former state back in the destructor, which also runs
// when an ASSERT leaves the test early.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that was absent is removed again; setting it to "" would leave it present but
      // empty.
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not a copy: the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, so SetUp empties it first.
    dir_ = fs::temp_directory_path() / ("vireolan-autostart-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Autostart, FileFollowsXdgConfigHomeAndIsCreatedAndRemoved) {
  // The path must be worked out at each call, not cached: other tests in this process point the
  // variables elsewhere.
  EnvVar xdg("XDG_CONFIG_HOME", dir_.string());
  const fs::path file = dir_ / "autostart" / "org.vireolan.Vireolan.desktop";
  EXPECT_EQ(gtkshell::autostart_file(), file);

  // No file yet is an ordinary "disabled", not a failure.
  auto before = gtkshell::autostart_enabled();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(gtkshell::set_autostart(true, "/opt/Vireolan App/bin/vireolan").ok());
  ASSERT_TRUE(fs::exists(file));
  const std::string text = read_all(file);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  // The path holds a space; without the quotes the launcher would take "App/bin/vireolan" as an
  // argument.
  EXPECT_NE(text.find("Exec=\"/opt/Vireolan App/bin/vireolan\"\n"), std::string::npos);
  EXPECT_TRUE(*gtkshell::autostart_enabled());

  // Enabling twice keeps one file; disabling removes it, twice is no failure.
  ASSERT_TRUE(gtkshell::set_autostart(true, "/usr/bin/vireolan").ok());
  // The second path must replace the first, so enabling rewrites an existing file.
  EXPECT_NE(read_all(file).find("Exec=\"/usr/bin/vireolan\"\n"), std::string::npos);
  ASSERT_TRUE(gtkshell::set_autostart(false).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(*gtkshell::autostart_enabled());
  EXPECT_TRUE(gtkshell::set_autostart(false).ok());
}

TEST_F(Autostart, DefaultsToHomeConfigWithoutXdgConfigHome) {
  // HOME is redirected as well, so the fallback lands in the test directory and not in the real
  // user's configuration.
  EnvVar home("HOME", dir_.string());
  // Set but empty, which the XDG rules treat like unset.
  EnvVar xdg("XDG_CONFIG_HOME", "");
  EXPECT_EQ(gtkshell::autostart_file(), dir_ / ".config" / "autostart" / "org.vireolan.Vireolan.desktop");
  ASSERT_TRUE(gtkshell::set_autostart(true).ok());
  // The running program is the one started at login.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_all(gtkshell::autostart_file()).find("Exec=\"" + self + "\""), std::string::npos);
}

TEST_F(Autostart, ExecQuotesCharactersTheLauncherWouldExpand) {
  EnvVar xdg("XDG_CONFIG_HOME", dir_.string());
  ASSERT_TRUE(gtkshell::set_autostart(true, "/tmp/a$b`c\"d\\e%f").ok());
  EXPECT_NE(read_all(gtkshell::autostart_file()).find("Exec=\"/tmp/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e%%f\"\n"),
            std::string::npos)
      << read_all(gtkshell::autostart_file());
  // A line break in the path would end the Exec line and begin another entry line, so it is
  // refused.
  EXPECT_FALSE(gtkshell::set_autostart(true, "/tmp/a\nb").ok());
}

TEST_F(Autostart, HiddenEntryCountsAsDisabled) {
  EnvVar xdg("XDG_CONFIG_HOME", dir_.string());
  fs::create_directories(dir_ / "autostart");
  // Written by hand, so the file exists and yet must count as off: checking for existence is not
  // enough. The temporary stream is closed at the end of the statement, before the read.
  std::ofstream(gtkshell::autostart_file()) << "[Desktop Entry]\nType=Application\nHidden=true\n";
  EXPECT_FALSE(*gtkshell::autostart_enabled());
}

// Polls child_running every 10 ms until it answers want. Those calls do more than look: they are
// also what collects a child that has ended.
bool running_within(int pid, bool want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (gtkshell::child_running(pid) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a change during the final sleep still counts.
  return gtkshell::child_running(pid) == want;
}

TEST(Children, SpawnPollKillWait) {
  auto pid = gtkshell::spawn_child({"sleep", "30"});
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_TRUE(gtkshell::child_running(*pid));
  gtkshell::kill_child(*pid);
  // kill_child only asks for the end; waiting makes sure it has happened before the next check.
  gtkshell::wait_child(*pid);
  EXPECT_FALSE(gtkshell::child_running(*pid));
  // Signal 0 delivers nothing and only tests whether the pid exists.
  EXPECT_NE(::kill(*pid, 0), 0);  // reaped: no zombie left
  gtkshell::wait_child(*pid);     // a second wait returns at once
}

TEST(Children, ChildEndingByItselfIsReapedByThePoll) {
  auto pid = gtkshell::spawn_child({"true"});
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(running_within(*pid, false, std::chrono::seconds(5)));
  // wait_child was never called here, so the polling alone must have collected the child.
  EXPECT_NE(::kill(*pid, 0), 0);
}

TEST(Children, KilledFromOutsideIsSeenAsEnded) {
  auto pid = gtkshell::spawn_child({"sleep", "30"});
  ASSERT_TRUE(pid.ok());
  ::kill(*pid, SIGKILL);
  // The signal went out without kill_child, so the end can be noticed only by asking the system,
  // not from a flag set on killing.
  EXPECT_TRUE(running_within(*pid, false, std::chrono::seconds(5)));
}

TEST(Children, StandardStreamsGoNowhere) {
  // A child writing to a closed pipe would die of SIGPIPE; with /dev/null it ends normally.
  auto pid = gtkshell::spawn_child({"sh", "-c", "head -c 100 /dev/zero; read x; exit 0"});
  ASSERT_TRUE(pid.ok());
  // The script's read gets end of file at once from /dev/null. On an inherited terminal it would
  // wait for input and run past the five seconds.
  EXPECT_TRUE(running_within(*pid, false, std::chrono::seconds(5)));
}

TEST(Children, MissingProgramFails) {
  auto pid = gtkshell::spawn_child({"vireolan-no-such-program"});
  // The failure must come back from spawn_child itself, not show up later as a child that ended
  // early.
  ASSERT_FALSE(pid.ok());
  EXPECT_NE(pid.error().find("vireolan-no-such-program"), std::string::npos) << pid.error();
  // An empty argument list has no program to start and is refused.
  EXPECT_FALSE(gtkshell::spawn_child({}).ok());
}

TEST(Children, PidsNotStartedHereAreNeverSignalled) {
  // Forked directly, so the pid is a real child of this process that spawn_child knows nothing
  // about.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    // Should pause return, the copy must leave without running the rest of the tests or the
    // parent's exit handlers.
    _exit(0);
  }
  gtkshell::kill_child(other);
  // False although the process exists: the answer covers only children started through
  // spawn_child.
  EXPECT_FALSE(gtkshell::child_running(other));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::kill(other, 0), 0);  // still alive
  ::kill(other, SIGKILL);
  // Nobody else collects this child, so the test does.
  waitpid(other, nullptr, 0);
}

// A child lives no longer than the thread that called spawn_child, so one meant to last must not
// be started from a short-lived worker.
TEST(Children, ChildEndsWithTheThreadThatStartedIt) {
  int pid = 0;
  std::thread([&] {
    auto r = gtkshell::spawn_child({"sleep", "30"});
    // A failed ASSERT leaves only the lambda; pid then stays 0 and the check after join stops the
    // test. The join also makes reading pid free of a race.
    ASSERT_TRUE(r.ok());
    pid = *r;
  }).join();
  ASSERT_GT(pid, 0);
  // The sleep lasts 30 seconds, so an end within five comes from the thread's end.
  EXPECT_TRUE(running_within(pid, false, std::chrono::seconds(5)));
}

// ---- inside the private desktop session only ----

bool in_desktop_session() { return std::getenv("VIREOLAN_DESKTOP_SESSION") != nullptr; }

TEST(DesktopSession, SecretRoundTripInTheRealKeyring) {
  // The variable only has to be present; its value is not looked at.
  if (!in_desktop_session()) GTEST_SKIP() << "needs tests/e2e/desktop-session.sh";
  const std::string service = "vireolan.hidden_pin";
  // A name of its own for each run, so entries left in the keyring by an earlier one do not answer
  // the first lookup.
  const std::string account = "acc-" + std::to_string(getpid());
  auto none = gtkshell::secret_get(service, account);
  ASSERT_TRUE(none.ok()) << none.error();
  // A missing secret is a successful lookup with an empty optional, kept apart from a keyring that
  // could not be asked.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(gtkshell::secret_set(service, account, "4821").ok());
  auto got = gtkshell::secret_get(service, account);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), "4821");
  ASSERT_TRUE(gtkshell::secret_set(service, account, "9999").ok());  // replaces
  EXPECT_EQ(gtkshell::secret_get(service, account)->value_or(""), "9999");
  // Another account and another service are separate entries.
  EXPECT_FALSE(gtkshell::secret_get(service, account + "x")->has_value());
  EXPECT_FALSE(gtkshell::secret_get("vireolan.other", account)->has_value());
  ASSERT_TRUE(gtkshell::secret_delete(service, account).ok());
  EXPECT_FALSE(gtkshell::secret_get(service, account)->has_value());
  EXPECT_TRUE(gtkshell::secret_delete(service, account).ok());  // nothing to delete is fine
}

TEST(DesktopSession, NotificationIsShown) {
  if (!in_desktop_session()) GTEST_SKIP() << "needs tests/e2e/desktop-session.sh";
  // Only the call's result is checked; nothing here looks at the screen.
  auto r = gtkshell::notify("Vireolan: thử", "Thông báo thử");
  EXPECT_TRUE(r.ok()) << r.error();
}

// A minimal StatusNotifier host: enough for an indicator to register.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Owning the name is asynchronous: the constructor returns at once and the rest happens while
    // the main loop runs. acquired is passed as the bus handler, which runs before the name is
    // requested, so the object is in place when indicators see the name. this goes along as user
    // data, so the host must stay where it is.
    owner_ = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &FakeTrayHost::acquired, nullptr, nullptr, this, nullptr);
  }
  ~FakeTrayHost() {
    g_bus_unown_name(owner_);
    g_dbus_node_info_unref(info_);
  }
  // Names in order of registration, filled by call() while spin_until runs the loop. Test and
  // callbacks share one thread, so no lock is needed.
  std::vector<std::string> items;

 private:
  // GDBus checks incoming calls against this description before passing them on, so call() and
  // property() see only what is listed here.
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void acquired(GDBusConnection* conn, const gchar*, gpointer self) {
    // The null entry is the property setter: the interface has only readable ones.
    static const GDBusInterfaceVTable vtable = {&FakeTrayHost::call, &FakeTrayHost::property, nullptr, {}};
    auto* host = static_cast<FakeTrayHost*>(self);
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", host->info_->interfaces[0], &vtable, host,
                                      nullptr, nullptr);
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* item = nullptr;
      // "&s" lends a pointer into params, valid only as long as params; emplace_back makes the
      // copy.
      g_variant_get(params, "(&s)", &item);
      static_cast<FakeTrayHost*>(self)->items.emplace_back(item);
    }
    // Both methods end here, the host registration with nothing else done. Without a reply the
    // caller would wait until its timeout; null is an empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    // Tells an indicator that someone is there to draw it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Left over is the list of registered items. It stays empty even after registrations, which
    // the test reads from items instead.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
};

// Runs the main loop until done() holds or the time is up.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    // FALSE keeps an iteration from blocking when nothing is pending, so the time limit is looked
    // at again. The inner loop drains what is ready before the sleep.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more, since the last round of events may have met the condition just as time ran
  // out.
  return done();
}

TEST(DesktopSession, TrayIsCreatedAndShownOnceAHostAppears) {
  if (!in_desktop_session()) GTEST_SKIP() << "needs tests/e2e/desktop-session.sh";
  // Needs a display; the tray is built on GTK and comes after this.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  shell::TraySpec spec{"main", "Vireolan", "", {{"open", "Mở Vireolan"}, {"", "", true}, {"quit", "Thoát"}}};
  auto r = gtkshell::tray_create(spec, {}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  // No StatusNotifier host yet: the icon is registered with nobody and not shown.
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  // The condition above never holds, so the loop simply ran its full 300 ms: a tray that would
  // show without a host had time to do so.
  EXPECT_FALSE(gtkshell::tray_visible());

  FakeTrayHost host;
  // The host's name and object appear during this loop, and so does the indicator's registration.
  EXPECT_TRUE(spin_until([] { return gtkshell::tray_visible(); }));
  EXPECT_EQ(host.items.size(), 1u);
  // A second call replaces the menu of the same indicator.
  EXPECT_TRUE(gtkshell::tray_create(spec, {}, {}).ok());
  // An icon that cannot be loaded draws nothing in the host: no tray, so a
  // close quits instead of leaving nothing to click.
  shell::TraySpec missing = spec;
  missing.icon = "/nonexistent/vireolan-tray.png";
  EXPECT_TRUE(gtkshell::tray_create(missing, {}, {}).ok());
  // Checked without running the loop: the tray must count as gone as soon as tray_create returns.
  EXPECT_FALSE(gtkshell::tray_visible());
  EXPECT_TRUE(gtkshell::tray_create(spec, {}, {}).ok());
  // A loadable icon brings the tray back after the failed one, again only once the loop has run.
  EXPECT_TRUE(spin_until([] { return gtkshell::tray_visible(); }));
}

TEST(NoSession, SecretsAndNotificationsFailFastWithoutABus) {
  // With an address set the calls could reach a real keyring and a real notification service.
  if (in_desktop_session() || std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gtkshell::secret_get("vireolan.hidden_pin", "a").ok());
  EXPECT_FALSE(gtkshell::secret_set("vireolan.hidden_pin", "a", "1234").ok());
  EXPECT_FALSE(gtkshell::notify("Vireolan: x", "y").ok());
  // Covers all three calls together. A D-Bus call waiting for its usual timeout of 25 seconds
  // would break this, so the missing bus must be noticed at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

namespace {

using gtkshell::OpenTarget;

// A message is made of the target, the reason and the system's text in brackets. For an
// unsupported operation the reason names the kind of application lacking for that target; codes
// without wording of their own fall to the general one.
TEST(Opener, FailuresReadInVietnameseWithTheSystemsTextAfter) {
  struct Case {
    OpenTarget what;
    int code;
    const char* want;
  };
  const Case cases[] = {
      {OpenTarget::file, G_IO_ERROR_NOT_SUPPORTED,
       "Không mở được tệp: chưa có ứng dụng nào mở được loại tệp này (gốc)"},
      {OpenTarget::folder, G_IO_ERROR_NOT_SUPPORTED,
       "Không mở được thư mục: chưa có trình quản lý tệp nào mở được thư mục (gốc)"},
      {OpenTarget::link, G_IO_ERROR_NOT_SUPPORTED,
       "Không mở được liên kết: chưa có trình duyệt nào mở được liên kết này (gốc)"},
      {OpenTarget::file, G_IO_ERROR_NOT_FOUND, "Không mở được tệp: không tìm thấy tệp (gốc)"},
      {OpenTarget::folder, G_IO_ERROR_NOT_FOUND, "Không mở được thư mục: không tìm thấy thư mục (gốc)"},
      {OpenTarget::file, G_IO_ERROR_PERMISSION_DENIED, "Không mở được tệp: không có quyền mở (gốc)"},
      {OpenTarget::link, G_IO_ERROR_FAILED, "Không mở được liên kết: hệ thống báo lỗi (gốc)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gtkshell::open_failure_text(c.what, G_IO_ERROR, c.code, "gốc"), c.want);
  // With no system text the brackets are left out as well.
  EXPECT_EQ(gtkshell::open_failure_text(OpenTarget::file, 0, 0, ""), "Không mở được tệp: hệ thống báo lỗi");
}

TEST(Opener, AnAddressNothingHandlesNamesTheMissingApplication) {
  // A scheme no application claims: GIO answers "Operation not supported".
  auto r = gtkshell::launch_uri("vireolan-nothing-handles-this:x", OpenTarget::link);
  ASSERT_FALSE(r.ok());
  // Compared only up to the bracket, because the system's text after it may be translated.
  EXPECT_TRUE(r.error().starts_with("Không mở được liên kết: chưa có trình duyệt nào mở được liên kết này (")) << r.error();
}

}  // namespace

namespace {

TEST(AppIcon, FoundBesideTheProgramInABuildTreeAndAnInstallTree) {
  const fs::path root = fs::temp_directory_path() / ("vireolan-icon-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path real = fs::path(VIREOLAN_SOURCE_DIR) / "icons" / "128x128.png";
  // build tree: the program at <root>/build, the icon under <root>/build/share
  const fs::path build = root / "build";
  // copy_file does not create directories, so the icon's whole path has to exist first.
  fs::create_directories((build / gtkshell::app_icon_relative()).parent_path());
  fs::copy_file(real, build / gtkshell::app_icon_relative());
  // install tree: the program at <root>/inst/bin, the icon under <root>/inst/share
  const fs::path inst = root / "inst";
  fs::create_directories(inst / "bin");
  fs::create_directories((inst / gtkshell::app_icon_relative()).parent_path());
  fs::copy_file(real, inst / gtkshell::app_icon_relative());

  // The path is spelled out here instead of using app_icon_relative(), so a change to that
  // function is caught.
  EXPECT_EQ(gtkshell::app_icon_file(build), build / "share/icons/hicolor/128x128/apps/org.vireolan.Vireolan.png");
  // Nothing lies under bin itself; the icon is found from its parent, <root>/inst/share.
  EXPECT_EQ(gtkshell::app_icon_file(inst / "bin"), inst / "share/icons/hicolor/128x128/apps/org.vireolan.Vireolan.png");
  // Neither elsewhere/share nor <root>/share exists, so both layouts miss.
  EXPECT_EQ(gtkshell::app_icon_file(root / "elsewhere"), std::nullopt);

  // Real pixels, or nothing: a text file under the icon's name does not load.
  EXPECT_TRUE(gtkshell::icon_loads((build / gtkshell::app_icon_relative()).string()));
  // Same path and name with other bytes, so the next check passes only if the content is really
  // decoded. The temporary closes the file before that.
  std::ofstream(inst / gtkshell::app_icon_relative(), std::ios::trunc) << "this is not a photo";
  EXPECT_FALSE(gtkshell::icon_loads((inst / gtkshell::app_icon_relative()).string()));
  EXPECT_FALSE(gtkshell::icon_loads((root / "gone.png").string()));
  fs::remove_all(root);
}

// Called without a directory, the search starts from the running program's own. It therefore fails
// if the build has not put the icon copy in place.
TEST(AppIcon, TheBuildTreeHoldsItsCopy) {
  // This test program sits in the build tree, beside the program.
  auto found = gtkshell::app_icon_file();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(gtkshell::icon_loads(found->string()));
}

}  // namespace
