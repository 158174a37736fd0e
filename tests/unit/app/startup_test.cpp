// Start-up: the setup step's order and failure column, the repair of
// interrupted jobs, seeding, window sizing, the opener and second launches.
#include "app/startup.h"

#include <cmath>
#include <map>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/logging.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_jobs.h"
#include "store/schema.h"
#include "support/fake_shell.h"

namespace fs = std::filesystem;
using testing_support::FakeShell;

namespace {

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink keeps a reference to out_, so out_ has to be built before it and outlive it; the
  // order of the two fields below ensures this.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Gives "level logger: message". The expected strings in the tests, such as "info
    // vireolan_lib: db at ...", depend on this exact pattern.
    sink_->set_pattern("%l %n: %v");
    logging::add_sink(sink_);
  }
  // Takes the sink out of logging before out_ is destroyed; a later log line would otherwise write
  // to a dead stream.
  ~LogCapture() { logging::remove_sink(sink_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  // Counts occurrences, not lines. The search resumes one character after each hit, so overlapping
  // matches count too: "aa" is found twice in "aaa".
  size_t count(const std::string& needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Owns a fresh folder for one test. Declare it before whatever uses the folder, so that it is
// destroyed last and removes the files after they are closed.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vireolan-startup-XXXXXX").string();
    // mkdtemp replaces the X characters inside t itself, which is why t is a writable local string
    // and not a temporary.
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

db::Account account(const std::string& id, const std::string& name, const std::string& kind, int64_t created) {
  db::Account a;
  a.id = id;
  a.name = name;
  a.kind = kind;
  a.status = "new";
  a.createdAt = created;
  return a;
}

// The result is filled in on purpose, so that a test can tell whether the repair cleared it or
// left the row alone.
db::Job job(const std::string& id, const std::string& status, int64_t run_at) {
  db::Job j;
  j.id = id;
  j.accountId = "a1";
  j.targetId = "t";
  j.targetName = "T";
  j.text = "hi";
  j.runAt = run_at;
  j.status = status;
  j.result = "old result";
  j.createdAt = 1;
  return j;
}

// A database file with the schema, prepared before a launch.
std::unique_ptr<SQLite::Database> prepared_db(const fs::path& dir) {
  fs::create_directories(dir);
  auto conn = db::open_file(dir / db::kFileName);
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(db::ensure_schema(**conn).ok());
  // The open connection goes to the caller. Tests that launch afterwards let it go out of scope
  // first, or drop it at once, so the file is closed when setup opens it.
  return std::move(*conn);
}

// Meant for COUNT queries, which yield one row whatever they match, so the result of executeStep
// needs no check.
int64_t count(SQLite::Database& c, const std::string& sql) {
  SQLite::Statement st(c, sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// One program start with a fake shell, a virtual clock and a fixed random seed. `s` is built from
// the members above it and therefore has to stay last. It is also destroyed first, so the
// destructor body stops the runtime before any member goes.
struct Launch {
  explicit Launch(fs::path dir) : shell(std::move(dir)) {}
  // The loops that setup started stop before the state and clock they use go.
  ~Launch() { rt.stop(); }
  FakeShell shell;
  runtime::Runtime rt{1};
  runtime::VirtualClock clock;
  runtime::SeededRandom random{7};
  app::Startup s{shell, rt, clock, random, nullptr, false, nullptr};
};

}  // namespace

TEST(Setup, BuildsTheStateThenTheWindowAndTheFrontEndView) {
  TempDir tmp;
  // Neither folder of this path exists yet, so setup has to create the parents too.
  fs::path dir = tmp.path / "nested" / "org.vireolan.Vireolan";
  Launch l(dir);
  LogCapture logs;
  ASSERT_TRUE(app::setup(l.s).ok());

  EXPECT_TRUE(fs::is_regular_file(dir / "vireolan.db"));
  // ASSERT and not EXPECT, because the state is dereferenced below.
  ASSERT_TRUE(l.s.state);
  EXPECT_EQ(logs.count("info vireolan_lib: db at " + dir.string()), 1u) << logs.text();
  {
    // The inner block gives the database lock back before the test goes on.
    auto lock = l.s.state->db();
    // Looks for two tables by name, so 2 means that both exist.
    EXPECT_EQ(count(lock.db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('jobs', 'friend_requests')"), 2);
  }
  ASSERT_TRUE(l.shell.main_window);
  EXPECT_EQ(l.shell.main_window->label, "main");
  EXPECT_EQ(l.shell.main_window->title, "Vireolan");
  EXPECT_EQ(l.shell.main_window->width, 1440);
  EXPECT_EQ(l.shell.main_window->height, 860);
  EXPECT_FALSE(l.shell.main_window->resizable);
  EXPECT_TRUE(l.shell.main_window->center);
  EXPECT_EQ(l.shell.main_window->icon_rgba.size(), 4096u);
  ASSERT_EQ(l.shell.views.count("ui"), 1u);
  const auto& ui = l.shell.views["ui"];
  EXPECT_EQ(ui.url, "vireolan://app/index.html");
  EXPECT_TRUE(ui.frontend);
  // The front end's view starts at the origin and covers the whole inner area of the window.
  EXPECT_EQ(ui.bounds, (shell::Rect{0, 0, 1440, 860}));
  EXPECT_EQ(ui.data_dir, dir / "ui");
}

// Each row makes one step of setup fail. `state_built` tells on which side of the store the
// failure lies: the first four rows fail before there is a state, the other four after it.
TEST(Setup, AbortStepsEndTheLaunchWithoutAWindow) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& tmp)> prepare;  // the data directory to use
    std::function<void(FakeShell&)> knobs;
    const char* error;
    bool state_built;
  };
  const Case cases[] = {
      {"no data directory", [](const fs::path&) { return fs::path(); }, nullptr, "no application data directory",
       false},
      {"data folder blocked by a file",
       [](const fs::path& t) {
         // A plain file sits where a parent folder is needed, so creating "file/app" has to fail.
         std::ofstream(t / "file") << "x";
         return t / "file" / "app";
       },
       nullptr, "create data folder", false},
      {"database is a folder",
       [](const fs::path& t) {
         // A folder takes the database's name, so the data folder itself is fine and only opening
         // the file fails.
         fs::create_directories(t / "app" / "vireolan.db");
         return t / "app";
       },
       nullptr, "open ", false},
      {"database is not a database",
       [](const fs::path& t) {
         fs::create_directories(t / "app");
         // The file has a plausible size but no SQLite header, so it is refused for its content.
         std::ofstream(t / "app" / "vireolan.db") << std::string(4096, 'z');
         return t / "app";
       },
       nullptr, "không phải file dữ liệu SQLite", false},
      {"main window fails", [](const fs::path& t) { return t / "app"; },
       [](FakeShell& f) { f.create_window_failure = "no display"; }, "main window: no display", true},
      {"window size unreadable", [](const fs::path& t) { return t / "app"; },
       [](FakeShell& f) { f.inner = shell::Size{0, 0}; }, "main window: size unavailable", true},
      {"ui view fails", [](const fs::path& t) { return t / "app"; },
       [](FakeShell& f) { f.create_view_failure = "no web process"; }, "ui view: no web process", true},
      {"tray fails", [](const fs::path& t) { return t / "app"; },
       [](FakeShell& f) { f.create_tray_failure = "no tray"; }, "tray: no tray", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Launch l(c.prepare(tmp.path));
    // The rows about the data folder have no knobs. Calling an empty std::function would throw,
    // hence the test.
    if (c.knobs) c.knobs(l.shell);
    auto r = app::setup(l.s);
    ASSERT_FALSE(r.ok());
    // `error` is only a part of the message, because the rest can hold the temporary path or the
    // system's own wording.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(l.s.state != nullptr, c.state_built);
    // The tray row is left out: nothing is claimed about the view when the tray is the step that
    // fails.
    if (std::string(c.name) != "tray fails") EXPECT_FALSE(l.shell.views.count("ui"));
    if (!c.state_built) EXPECT_FALSE(l.shell.main_window.has_value());
  }
}

// One program per data folder: a second launch on the same folder (no bus
// name keeps it out when there is no session bus) ends before it opens the
// store, so the first one's job under way stays running.
TEST(Setup, ASecondLaunchOnTheSameFolderEndsBeforeTheStore) {
  TempDir tmp;
  const fs::path dir = tmp.path / "app";
  // Held by pointer so that the test can end this launch midway, while the folder and the later
  // launches stay in scope.
  auto first = std::make_unique<Launch>(dir);
  ASSERT_TRUE(app::setup(first->s).ok());
  {
    auto lk = first->s.state->db();
    ASSERT_TRUE(db::insert_job(lk.db, job("r1", "running", 100)).ok());
  }
  // Done twice because a refused launch also gets destroyed. If its end released the first
  // launch's lock, the second round would get in.
  for (int i = 0; i < 2; ++i) {
    Launch second(dir);
    LogCapture logs;
    auto r = app::setup(second.s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format(app::kAlreadyRunning, dir.string()));
    EXPECT_FALSE(second.s.state);
    EXPECT_FALSE(second.shell.main_window.has_value());
    // The "db at" line is logged on a successful setup; its absence fits a launch that ended
    // before the store.
    EXPECT_EQ(logs.count("db at"), 0u) << logs.text();
  }
  {
    auto lk = first->s.state->db();
    EXPECT_EQ(count(lk.db, "SELECT COUNT(*) FROM jobs WHERE id = 'r1' AND status = 'running'"), 1);
  }
  // The lock goes with its launch; the next launch takes it (and settles the job).
  first.reset();
  Launch next(dir);
  ASSERT_TRUE(app::setup(next.s).ok());
  auto lk = next.s.state->db();
  // The job changes only now. Had a refused launch run the repair, the earlier check for 'running'
  // would have failed.
  EXPECT_EQ(count(lk.db, "SELECT COUNT(*) FROM jobs WHERE id = 'r1' AND status = 'pending'"), 1);
}

// Bytes of every file under dir, by relative name.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Comparing two of these maps shows changed bytes as well as added and removed files, since the
  // names are the keys.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Binary mode, so the bytes are compared exactly as they are on disk.
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(Setup, ADamagedOrForeignDataFileIsNamedRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    const char* why;
  };
  const Case cases[] = {
      {"not a database",
       [](const fs::path& d) { std::ofstream(d / db::kFileName) << "PK\x03\x04 a zip archive, not ours"; },
       "không phải file dữ liệu SQLite"},
      {"cut short",
       [](const fs::path& d) {
         {
           // The inner block closes the connection before the file is cut; otherwise SQLite could
           // still write to it afterwards.
           auto conn = prepared_db(d);
           SQLite::Database& c = *conn;
           // Leaves WAL mode, if it was on, so that the content is in the main file and the cut
           // really removes some of it.
           c.exec("PRAGMA journal_mode = DELETE");
           // Adds 2000 rows of 200 random bytes, about 400,000 bytes, so that half the file is far
           // more than the header and the schema.
           c.exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                  "WHERE i < 2000) INSERT INTO filler SELECT randomblob(200) FROM n;");
         }
         fs::resize_file(d / db::kFileName, fs::file_size(d / db::kFileName) / 2);
       },
       "file bị cắt ngắn"},
      {"another program's database",
       [](const fs::path& d) {
         // A valid SQLite file whose only table is not ours: it has to be refused for its schema,
         // not for damage.
         SQLite::Database other((d / db::kFileName).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         other.exec("CREATE TABLE photos(id INTEGER PRIMARY KEY, path TEXT); INSERT INTO photos(path) VALUES('a.jpg')");
       },
       "cơ sở dữ liệu của chương trình khác"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path / "app";
    fs::create_directories(dir);
    // A file of the user's beside the database; the snapshots cover it as well.
    std::ofstream(dir / "notes.txt") << "của người dùng";
    c.prepare(dir);
    // Taken after the damage is prepared and before the launch, so any difference later comes from
    // setup.
    const auto before = snapshot(dir);
    Launch l(dir);
    auto r = app::setup(l.s);
    ASSERT_FALSE(r.ok());
    // The message must name the full path, say what is wrong and say that the file was kept, so
    // that the user can find it and act.
    EXPECT_NE(r.error().find((dir / db::kFileName).string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("file được giữ nguyên"), std::string::npos) << r.error();
    EXPECT_EQ(l.s.state, nullptr);
    EXPECT_FALSE(l.shell.main_window.has_value());
    // Read while the launch object is still alive, so a file that setup put there and would only
    // remove at its end shows up too.
    EXPECT_EQ(snapshot(dir), before) << "nothing in the data folder is changed, added or removed";
  }
}

TEST(Setup, AFolderThatCannotBeWrittenIsNamed) {
  TempDir tmp;
  const fs::path dir = tmp.path / "app";
  // The returned connection is dropped at once, which closes the database before the folder is
  // locked.
  prepared_db(dir);
  // The immutable flag stops files from being created or removed in the folder even for root, whom
  // ordinary permission bits would not stop. Setting it needs privileges and support from the file
  // system, so the test is skipped where it fails.
  if (std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  Launch l(dir);
  // The result is kept and judged only after the flag is cleared. A failed ASSERT leaves the test
  // at once, and TempDir could not delete a folder that is still immutable.
  auto r = app::setup(l.s);
  (void)std::system(("chattr -i '" + dir.string() + "'").c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find((dir / db::kFileName).string()), std::string::npos) << r.error();
  EXPECT_EQ(l.s.state, nullptr);
}

TEST(Setup, AbortedSetupEndsRunWithTheErrorAndANonZeroStatus) {
  TempDir tmp;
  FakeShell shell(tmp.path / "app");
  shell.create_view_failure = "boom";
  testing::internal::CaptureStderr();
  // run reports the error on stderr, so the capture has to begin before this call and be read
  // after it.
  int code = app::run(shell);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(code, 0);
  EXPECT_NE(err.find("ui view: boom"), std::string::npos) << err;
}

TEST(Setup, ABadVersionEndsTheProcessWith101BeforeAnyWindow) {
  TempDir tmp;
  FakeShell shell(tmp.path / "app");
  testing::internal::CaptureStderr();
  int code = app::run(shell, "0.7");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("0.7"), std::string::npos) << err;
  EXPECT_FALSE(shell.main_window.has_value());
  // The version is checked before setup touches the disk: not even the data folder may appear.
  EXPECT_FALSE(fs::exists(tmp.path / "app"));
}

TEST(Setup, RunWithAGoodVersionOpensTheWindowTrayAndCommands) {
  TempDir tmp;
  // The keep-awake thread that run starts outlives the test: so does its shell.
  static auto* shell = new FakeShell(tmp.path / "app");
  // Returns at all only because the fake shell's event loop ends by itself; 0 is the status of a
  // normal end.
  EXPECT_EQ(app::run(*shell), 0);
  EXPECT_TRUE(shell->main_window.has_value());
  EXPECT_TRUE(shell->views.count("ui"));
  EXPECT_TRUE(shell->tray.has_value());
  EXPECT_TRUE(shell->close_handler);
  ASSERT_TRUE(shell->second_launch);
  // The command table answers the front end.
  auto answer = shell->send(shell::Caller{"ui", "vireolan://app/index.html"}, "no_such_command", shell::Json::object());
  EXPECT_FALSE(answer.ok);
  // An unknown command is answered with a refusal, which shows that run installed the command
  // handler.
  EXPECT_EQ(answer.value, "Command no_such_command not allowed by ACL");
}

TEST(Setup, SeedsEveryZaloAccountAndNoFacebookAccount) {
  TempDir tmp;
  fs::path dir = tmp.path / "app";
  {
    // The accounts have to be stored and the connection closed before setup, which does its
    // seeding while it starts.
    auto conn = prepared_db(dir);
    ASSERT_TRUE(db::insert_account(*conn, account("z1", "Zalo 1", "zalo", 1)).ok());
    ASSERT_TRUE(db::insert_account(*conn, account("f1", "Facebook", "facebook", 2)).ok());
    ASSERT_TRUE(db::insert_account(*conn, account("z2", "Zalo 2", "zalo", 3)).ok());
  }
  Launch l(dir);
  LogCapture logs;
  ASSERT_TRUE(app::setup(l.s).ok());
  auto lock = l.s.state->db();
  // Only the first element spells out std::tuple; the list takes its type from it, and the bare
  // braces after it convert.
  for (auto [id, templates, rules] : {std::tuple{"z1", 10, 9}, {"z2", 10, 9}, {"f1", 0, 0}}) {
    EXPECT_EQ(count(lock.db, std::string("SELECT COUNT(*) FROM templates WHERE account_id = '") + id + "'"), templates)
        << id;
    EXPECT_EQ(count(lock.db, std::string("SELECT COUNT(*) FROM auto_replies WHERE account_id = '") + id + "'"), rules)
        << id;
  }
  EXPECT_EQ(logs.count("seeded 10 default templates for Zalo 1"), 1u) << logs.text();
  EXPECT_EQ(logs.count("seeded 9 default auto-reply rules for Zalo 2"), 1u) << logs.text();
  // Searches by account name, so it catches a log line about templates as well as one about rules.
  EXPECT_EQ(logs.count("for Facebook"), 0u);
}

TEST(Setup, PutsInterruptedJobsBackToPending) {
  auto conn = db::open_memory();
  ASSERT_TRUE(db::ensure_schema(*conn).ok());
  ASSERT_TRUE(db::insert_job(*conn, job("r1", "running", 100)).ok());
  ASSERT_TRUE(db::insert_job(*conn, job("r2", "running", 200)).ok());
  ASSERT_TRUE(db::insert_job(*conn, job("r3", "running", 300)).ok());
  ASSERT_TRUE(db::insert_job(*conn, job("p1", "pending", 400)).ok());
  ASSERT_TRUE(db::insert_job(*conn, job("d1", "done", 500)).ok());
  LogCapture logs;
  // The return value counts the repaired jobs: three of the five rows were running.
  EXPECT_EQ(app::recover_running_jobs(*conn), 3);
  EXPECT_EQ(logs.count("warning vireolan_lib: 3 job(s) were left running by a previous run; back to pending"), 1u)
      << logs.text();

  SQLite::Statement st(*conn, "SELECT id, status, result, error, run_at FROM jobs ORDER BY id");
  // Per job id: status, whether the result is NULL, the error or "" when NULL, and run_at.
  std::map<std::string, std::tuple<std::string, bool, std::string, int64_t>> rows;
  while (st.executeStep())
    rows[st.getColumn(0).getString()] = {st.getColumn(1).getString(), st.getColumn(2).isNull(),
                                         st.getColumn(3).isNull() ? "" : st.getColumn(3).getString(),
                                         st.getColumn(4).getInt64()};
  // A repaired job loses its old result and gets the interruption as its error, but keeps its
  // run_at, so it is still due at the time it was planned for.
  for (auto [id, at] : {std::pair{"r1", 100}, {"r2", 200}, {"r3", 300}})
    EXPECT_EQ(rows[id], std::make_tuple(std::string("pending"), true, std::string(app::kInterruptedError), int64_t(at)))
        << id;
  // A job that was already pending is not touched: its result is still there and no error was
  // written.
  EXPECT_EQ(rows["p1"], std::make_tuple(std::string("pending"), false, std::string(), int64_t(400)));
  EXPECT_EQ(std::get<0>(rows["d1"]), "done");

  // Nothing left running: no warning.
  EXPECT_EQ(app::recover_running_jobs(*conn), 0);
  // The count is still the one from the first call; LogCapture keeps everything logged since it
  // was created.
  EXPECT_EQ(logs.count("job(s) were left running"), 1u);
}

// The repair adds one to `attempts` and then decides. With 1 earlier try the job has 2 and goes
// back to pending; with 2 it has 3 and fails. A job marked as pressed fails whatever its count,
// because its message may already have been sent and a repeat could send it twice.
TEST(Setup, InterruptedJobsCountATryAndAPressedOneIsNeverSentAgain) {
  auto conn = db::open_memory();
  ASSERT_TRUE(db::ensure_schema(*conn).ok());
  struct Case {
    const char* id;
    int64_t attempts;
    bool marked;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"fresh", 0, false, "pending", app::kInterruptedError},
      {"second", 1, false, "pending", app::kInterruptedError},
      {"last", 2, false, "failed", app::kInterruptedLastError},  // a job that keeps crashing the program ends
      {"pressed", 0, true, "failed", app::kInterruptedPressedError},
      {"pressed-last", 2, true, "failed", app::kInterruptedPressedError},
  };
  for (const auto& c : cases) {
    db::Job j = job(c.id, "running", 100);
    j.attempts = c.attempts;
    ASSERT_TRUE(db::insert_job(*conn, j).ok());
    // Marked after the insert, since mark_pressed works on a stored row by its id.
    if (c.marked) ASSERT_TRUE(db::mark_pressed(*conn, c.id, 50).ok());
  }
  LogCapture logs;
  // Every running job counts here, failed ones too: 2 pressed, 1 on its last try and 2 back to
  // pending make 5.
  EXPECT_EQ(app::recover_running_jobs(*conn), 5);
  EXPECT_EQ(logs.count("2 job(s) were left running after the page pressed send; failed, not sent again"), 1u)
      << logs.text();
  EXPECT_EQ(logs.count("1 job(s) were left running on their last try; failed"), 1u) << logs.text();
  EXPECT_EQ(logs.count("2 job(s) were left running by a previous run; back to pending"), 1u) << logs.text();
  for (const auto& c : cases) {
    SQLite::Statement st(*conn, "SELECT status, error, attempts, result FROM jobs WHERE id = ?1");
    st.bind(1, c.id);
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), c.status) << c.id;
    EXPECT_EQ(st.getColumn(1).getString(), c.error) << c.id;
    // The try is counted on each path, also for the pressed jobs that will not run again.
    EXPECT_EQ(st.getColumn(2).getInt64(), c.attempts + 1) << c.id;
    EXPECT_TRUE(st.getColumn(3).isNull()) << c.id;
  }
}

TEST(Setup, AFailedRepairIsLoggedAndStartUpGoesOn) {
  auto conn = db::open_memory();  // no schema: no jobs table
  LogCapture logs;
  // The missing table raises an SQLite error inside the repair. It must end there, as a log line
  // and a count of 0, so that it does not stop the program from starting.
  EXPECT_EQ(app::recover_running_jobs(*conn), 0);
  EXPECT_EQ(logs.count("error vireolan_lib: recover running jobs: no such table: jobs"), 1u) << logs.text();
}

// The margins are 16 across and 60 down: a 1280x720 monitor leaves 1264x660, and 1456x920 leaves
// exactly the wanted 1440x860. When a margin uses up a whole side, as 60 - 60 = 0 does, the wanted
// size is kept for both sides. Fractions are cut off, so 1000.7 becomes 1000.
TEST(FitToScreen, ClampsToThePrimaryMonitorLessItsMargins) {
  struct Case {
    std::optional<shell::Size> monitor;
    double w, h;
    shell::Size want;
  };
  // NaN compares false with everything, so the width limit drops out while the height is still
  // limited, to 720 - 60 = 660.
  const double nan = std::nan("");
  const Case cases[] = {
      {std::nullopt, 1440, 860, {1440, 860}},
      {shell::Size{1920, 1080}, 1440, 860, {1440, 860}},
      {shell::Size{1280, 720}, 1440, 860, {1264, 660}},
      {shell::Size{1456, 920}, 1440, 860, {1440, 860}},  // exactly enough room
      {shell::Size{1280, 60}, 1440, 860, {1440, 860}},   // no height left
      {shell::Size{16, 720}, 1440, 860, {1440, 860}},    // no width left
      {shell::Size{nan, 720}, 1440, 860, {1440, 660}},   // unreadable width: wanted width
      {shell::Size{1280, 720}, 1000.7, 500.2, {1000, 500}},
  };
  for (const auto& c : cases) {
    FakeShell sh;
    sh.monitor = c.monitor;
    auto got = app::fit_to_screen(sh, c.w, c.h);
    // Prints -1x-1 for the row without a monitor, where there is no size to read.
    EXPECT_EQ(got, c.want) << (c.monitor ? c.monitor->width : -1) << "x" << (c.monitor ? c.monitor->height : -1);
  }
}

TEST(FitToScreen, LogsOnlyWhenTheSizeChanges) {
  FakeShell sh;
  LogCapture logs;
  sh.monitor = shell::Size{1920, 1080};
  app::fit_to_screen(sh, 1440, 860);
  // On the large monitor the wanted size fits unchanged, so there is nothing to report.
  EXPECT_EQ(logs.count("screen "), 0u);
  sh.monitor = shell::Size{1280, 720};
  app::fit_to_screen(sh, 1440, 860);
  EXPECT_EQ(logs.count("info vireolan_lib: screen 1280x720 logical: window 1264x660"), 1u) << logs.text();
}

TEST(Opener, OpensEveryAccountAfter800msAndLogsFailures) {
  TempDir tmp;
  fs::path dir = tmp.path / "app";
  {
    auto conn = prepared_db(dir);
    ASSERT_TRUE(db::insert_account(*conn, account("z1", "Zalo 1", "zalo", 1)).ok());
    ASSERT_TRUE(db::insert_account(*conn, account("f1", "Page", "facebook", 2)).ok());
  }
  Launch l(dir);
  std::mutex mu;
  std::vector<std::string> opened;
  // Replaces the real opening of account windows; it has to be set before setup, which starts the
  // opener.
  l.s.open_window = [&](AppState&, db::Account a) -> runtime::Task<Result<void>> {
    {
      // The list is written on the runtime's thread and read by the test, hence the lock, which is
      // released before the coroutine returns.
      std::lock_guard lk(mu);
      opened.push_back(a.id);
    }
    // The first account fails on purpose: the second one must still be opened.
    if (a.id == "z1") co_return err("boom");
    co_return Result<void>();
  };
  LogCapture logs;
  const int64_t start = l.clock.now_ms();
  ASSERT_TRUE(app::setup(l.s).ok());
  // With the front end already shown, the opener has nothing to wait for after its delay, so this
  // test sees the 800 ms alone.
  l.s.state->ui_shown = true;
  // The opener's sleep is the one due at +800 ms (the update check's comes later).
  auto wait_sleepers = [&] {
    // Waits in real time, at most about a second, until the opener is asleep. Moving the virtual
    // clock earlier would make it start its 800 ms from a later moment.
    for (int i = 0; i < 500 && l.clock.next_deadline() != start + 800; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  wait_sleepers();
  l.clock.advance(std::chrono::milliseconds(799));
  // A short real pause, so that an opener woken too early would have time to record an account
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(opened.empty());
  }
  l.clock.advance(std::chrono::milliseconds(1));
  // The clock has now reached 800 ms, but the opener runs on another thread, so the test polls for
  // both accounts.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (opened.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lk(mu);
  // The order is that of the accounts' creation times, 1 and 2.
  EXPECT_EQ(opened, (std::vector<std::string>{"z1", "f1"}));
  EXPECT_EQ(logs.count("warning vireolan_lib: start zalo for Zalo 1: boom"), 1u) << logs.text();
  EXPECT_EQ(logs.count("start facebook"), 0u);
}

// Past its delay the opener waits for the front end's first frame, and opens
// anyway when that frame never comes.
TEST(Opener, WaitsForTheFrontEndsFirstFrameAtMostThreeSeconds) {
  struct Case {
    const char* what;
    int shown_at_ms;  // -1: never
    int opens_by_ms;  // the windows are open by then (one opener step of slack)
  };
  // Shown at 300 ms, the window still waits for the delay and opens at 800. Shown at 1500, it
  // opens at the next look, by 1550. Never shown, it opens after 800 + 3000 = 3800, with 50 ms of
  // slack.
  const Case cases[] = {
      {"shown before the delay", 300, 850},
      {"shown after the delay", 1500, 1550},
      {"never shown", -1, 3850},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path dir = tmp.path / "app";
    {
      auto conn = prepared_db(dir);
      ASSERT_TRUE(db::insert_account(*conn, account("z1", "Zalo 1", "zalo", 1)).ok());
    }
    Launch l(dir);
    // Atomic because the opener's thread writes them while the test's loops read them.
    std::atomic<int> opened{0};
    std::atomic<int64_t> opened_at{0};
    l.s.open_window = [&](AppState& app, db::Account) -> runtime::Task<Result<void>> {
      opened_at = app.clock.now_ms();
      ++opened;
      co_return Result<void>();
    };
    const int64_t start = l.clock.now_ms();
    ASSERT_TRUE(app::setup(l.s).ok());
    // The opener's own deadline, so that time only moves while it sleeps
    // (a loaded machine must not let it fall behind the clock).
    int64_t due = start + 800;
    // Returns once the opener sleeps until `due` or has opened the window. Advancing the clock
    // before that would let virtual time run ahead of the opener and spoil the measured times.
    auto opener_settled = [&] {
      for (int i = 0; i < 5000 && opened == 0 && !l.clock.sleeps_until(due); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    opener_settled();
    // Time moves in steps of 10 ms.
    for (int t = 10; t <= 5000 && opened == 0; t += 10) {
      // The flag is set before the clock moves, so an opener waking at exactly that moment already
      // sees it.
      if (c.shown_at_ms >= 0 && t >= c.shown_at_ms) l.s.state->ui_shown = true;
      l.clock.advance(std::chrono::milliseconds(10));
      if (start + t == due) {
        // After its delay the opener looks again every 50 ms, so its next deadline is 50 later:
        // 800, 850, 900 and so on. The test waits for that sleep before it moves time again.
        due += 50;
        opener_settled();
      }
    }
    // Virtual time stands still here; this only gives an opener that is already awake real time to
    // finish.
    for (int i = 0; i < 5000 && opened == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(opened, 1) << c.what;
    EXPECT_LE(opened_at - start, c.opens_by_ms) << c.what;
    // The lower bound is the later of the delay and the first frame: 800 for 300, 1500 for 1500,
    // and 3800 when no frame comes.
    EXPECT_GE(opened_at - start, std::max(800, c.shown_at_ms < 0 ? 3800 : c.shown_at_ms)) << c.what;
  }
}

TEST(SecondLaunch, LogsAndShowsTheMainWindow) {
  FakeShell sh;
  // Starts with the window hidden, so that its being visible afterwards must come from the
  // handler.
  sh.main_visible = false;
  LogCapture logs;
  // The second launch's unknown flag and other working folder do not keep the window from being
  // shown.
  app::on_second_launch(sh, {"vireolan", "--whatever"}, "/somewhere");
  EXPECT_TRUE(sh.main_visible);
  EXPECT_EQ(logs.count("info vireolan_lib: second instance launched; focusing the running one"), 1u) << logs.text();
}
