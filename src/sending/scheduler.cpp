#include "sending/scheduler.h"

#include "settings/desktop.h"
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "shell/events.h"
#include "base/base64.h"
#include "sending/log.h"
#include "bridge/readiness.h"
#include "bridge/bridge.h"
#include "sending/images.h"
#include "sending/scheduler_limits.h"
#include "sending/signed_out.h"
#include "sending/tmpl.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_contacts.h"

namespace scheduler {

namespace {

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                       : std::numeric_limits<int64_t>::min();
  return out;
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Both lists of a pass from one computation of each account's sending state.
struct Limits {
  std::vector<std::string> blocked;
  std::vector<std::string> phone_capped;
};

Limits limits_of(SQLite::Database& conn, const std::vector<db::Account>& accounts, const runtime::Clock& clock) {
  Limits out;
  for (const SchedulerInfo& info : scheduler_infos_of(conn, accounts, clock)) {
    if (info.blocked()) out.blocked.push_back(info.accountId);
    if (info.phoneCapped) out.phone_capped.push_back(info.accountId);
  }
  return out;
}

// Accounts with a pending or running job due by `limit` (the same set as
// db::accounts_with_jobs_before). Walks the accounts that have jobs in each
// status through the jobs_due index, one index step per account, and looks
// only at the earliest jobs of each, so a backlog of any size costs a few
// steps per account instead of a read of every due job.
Result<std::vector<std::string>> accounts_due_by(SQLite::Database& conn, int64_t limit) {
  return db::attempt([&] {
    SQLite::Statement accounts(conn,
                               "WITH RECURSIVE acc(id) AS (SELECT MIN(account_id) FROM jobs WHERE status = ?1 "
                               "UNION ALL SELECT (SELECT MIN(account_id) FROM jobs WHERE status = ?1 AND "
                               "account_id > acc.id) FROM acc WHERE acc.id IS NOT NULL) "
                               "SELECT id FROM acc WHERE id IS NOT NULL");
    SQLite::Statement due(conn,
                          "SELECT 1 FROM jobs WHERE status = ?1 AND account_id = ?2 AND (phone IS NULL) = ?3 AND "
                          "run_at <= ?4 LIMIT 1");
    std::vector<std::string> out;
    for (const char* status : {"pending", "running"}) {
      accounts.reset();
      db::bind_all(accounts, status);
      while (accounts.executeStep()) {
        std::string id = db::col_text(accounts, 0);
        if (listed(out, id)) continue;
        for (bool chat : {true, false}) {
          due.reset();
          db::bind_all(due, status, id, chat, limit);
          if (due.executeStep()) {
            out.push_back(std::move(id));
            break;
          }
        }
      }
    }
    return out;
  });
}

// The keep-awake flag from the accounts with jobs due soon: on when one of
// them is not blocked.
bool store_keep_awake(SQLite::Database& conn, const Result<std::vector<std::string>>& due,
                      const std::vector<std::string>& blocked) {
  bool on = false;
  if (settings::load_app(conn).preventSleep) {
    if (due)
      on = std::any_of(due->begin(), due->end(), [&](const std::string& id) { return !listed(blocked, id); });
    else
      log()->debug("keep-awake accounts: {}", due.error());
  }
  desktop::KEEP_AWAKE.store(on);
  return on;
}

std::string errno_text(int e) { return std::system_category().message(e); }

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

std::string image_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !valid_utf8(last)) return "photo";
  return last;
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads one file while the running total stays within the cap; `total` grows
// by the bytes read. The size is looked at before a byte is read, and a file
// that grows while it is read still cannot take the total past the cap.
Result<std::string> read_capped(const std::string& path, uint64_t& total) {
  auto fail = [&](int e) { return err(fmt::format("đọc ảnh {}: {}", path, errno_text(e))); };
  // Non-blocking so that a FIFO given as an image cannot hold the task.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > kMaxImageBytes - total) return err(kImagesTooLargeText);
  const uint64_t allowance = kMaxImageBytes - total;
  std::string bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // One byte past the allowance is enough to know the file is too big.
      if (bytes.size() > allowance) return err(kImagesTooLargeText);
      bytes.resize(std::min<uint64_t>(bytes.size() + 65536, allowance + 1));
    }
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (got > allowance) return err(kImagesTooLargeText);
  total += got;
  return bytes;
}

// The outcome to store, and whether the page was let press send.
struct Attempt {
  db::JobOutcome outcome;
  bool pressed = false;
  bool signed_out = false;  // the page showed its sign-in: nothing was tried
};

// Commits the job's press mark; the page presses only once this returned true.
bridge::BeforePress press_mark(AppState& app, std::string job_id) {
  return [&app, job_id = std::move(job_id)]() {
    auto l = app.db();
    auto r = db::mark_pressed(l.db, job_id, app.clock.now());
    if (!r) {
      log()->error("job {}: press mark not stored, the page does not press: {}", job_id, r.error());
      return false;
    }
    if (*r == 0) log()->warn("job {}: no longer running, the page does not press", job_id);
    return *r == 1;
  };
}

// Steps from the account look-up to the page's answer; the outcome to store.
runtime::Task<Attempt> attempt_send(AppState& app, const db::Job& job) {
  std::optional<std::string> failure;
  std::optional<db::Account> account;
  {
    auto l = app.db();
    auto got = db::get_account(l.db, job.accountId);
    if (!got)
      failure = db_err(got.error());
    else if (!*got)
      failure = kDeletedAccountText;
    else
      account = std::move(**got);
  }
  if (failure) co_return Attempt{db::JobFailed{*failure}};

  Result<void> ready = co_await accounts::ensure_account_ready(app, *account);
  if (!ready) {
    if (ready.kind() != Fail::SignedOut) co_return Attempt{db::JobFailed{ready.error()}};
    // Not tried: the job waits for the sign-in without an attempt counted.
    signed_out::store(app, account->id);
    signed_out::tell(app, *account);
    co_return Attempt{db::JobFailed{ready.error(), false}, false, true};
  }

  bool hidden = job.targetId.rfind("h:", 0) == 0;
  if (!hidden) {
    auto l = app.db();
    auto h = db::contact_is_hidden(l.db, job.accountId, job.targetId);
    hidden = h && *h;
  }
  // The PIN goes into the page call only: never logged, stored or shown.
  std::optional<std::string> pin;
  if (hidden) {
    // The credential store may block: never on a worker thread.
    auto got = co_await settings::hidden_pin_async(app, job.accountId);
    if (!got) co_return Attempt{db::JobFailed{kPinUnreadableText + got.error()}};
    pin = std::move(*got);
  }

  auto images = read_images(job.images);
  if (!images) co_return Attempt{db::JobFailed{images.error()}};

  const std::string text = tmpl::render(job.text, job.targetName, app.random, app.clock);
  const bool dynamic = tmpl::is_dynamic(job.text);
  Json params = send_params(job, text, *images, hidden, pin);
  const std::chrono::milliseconds limit = job.viaGroupId ? kSendLimitViaGroup : kSendLimit;
  bridge::Sent sent =
      co_await app.bridge.call_pressing(job.accountId, "sendMessage", std::move(params), limit, press_mark(app, job.id));
  if (!sent.result) {
    if (sent.pressed) co_return Attempt{db::JobFailed{pressed_failure(sent.result.error())}, true};
    co_return Attempt{db::JobFailed{sent.result.error()}};
  }
  co_return Attempt{db::JobSent{bridge::compact(*sent.result), dynamic ? std::optional<std::string>(text) : std::nullopt},
                    true};
}

// Counts a send task as under way for the wait at quit.
struct Running {
  std::atomic<int>& n;
  explicit Running(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
  ~Running() { n.fetch_sub(1); }
};

// Stores the outcome, trying again a few times when the write fails: a job
// left "running" would only be sent again after the next start.
runtime::Task<void> store_outcome(AppState& app, const db::Job& job, const db::JobOutcome& outcome,
                                  std::optional<int64_t> retry) {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> failed;
    {
      auto l = app.db();
      auto r = db::finish_job(l.db, job.id, outcome, retry, app.clock.now());
      if (!r) failed = r.error();
    }
    if (!failed) co_return;
    if (attempt >= kOutcomeTries) {
      log()->error("job {} ({}): outcome not stored after {} tries, it stays running until the next start "
                   "(sent again then only when the page never pressed send): {}",
                   job.id, job.accountId, attempt, *failed);
      co_return;
    }
    log()->error("job {} ({}): outcome not stored (try {} of {}): {}", job.id, job.accountId, attempt,
                 kOutcomeTries, *failed);
    co_await app.clock.sleep(kOutcomePause);
  }
}

}  // namespace

void to_json(Json& j, const Image& img) {
  j = Json::object();
  j["name"] = img.name;
  j["mime"] = img.mime;
  j["b64"] = img.b64;
}

// ---- the loop ----

namespace {
std::vector<Picked> pick_under_lock(AppState& app, std::vector<db::Account>& told);
}  // namespace

runtime::Task<void> scheduler_loop(AppState& app) {
  co_await runtime::run_sync_loop(
      app.clock, kPassPeriod, [&] { run_pass(app); }, [](const std::string& e) { log()->error("scheduler pass: {}", e); });
}

size_t run_pass(AppState& app) {
  std::vector<Picked> picked = pick_jobs(app);
  if (picked.empty()) return 0;
  events::jobs_changed(app.shell);
  for (auto& p : picked) app.rt.spawn(run_job(app, std::move(p.job), std::move(p.guard)), "send job");
  return picked.size();
}

std::vector<Picked> pick_jobs(AppState& app) {
  std::vector<db::Account> told;
  std::vector<Picked> out = pick_under_lock(app, told);
  // Told with the lock released: the notice reads the store itself.
  for (const db::Account& a : told) signed_out::tell(app, a);
  return out;
}

namespace {

std::vector<Picked> pick_under_lock(AppState& app, std::vector<db::Account>& told) {
  std::vector<Picked> out;
  if (app.quitting.load()) return out;  // the program is on its way out: nothing new starts
  auto l = app.db();
  std::vector<db::Account> accounts;
  if (auto listed_accounts = db::list_accounts(l.db)) {
    accounts = std::move(*listed_accounts);
  } else {
    log()->warn("scheduler accounts: {}", listed_accounts.error());  // nothing blocked this pass
  }
  // Only accounts with jobs due soon can be picked or keep the machine awake:
  // the others' sending state is not needed this pass.
  const int64_t now = app.clock.now();
  auto due = accounts_due_by(l.db, add_saturating(now, kKeepAwakeHorizonSecs));
  if (due)
    std::erase_if(accounts, [&](const db::Account& a) { return !listed(*due, a.id); });
  Limits lim = limits_of(l.db, accounts, app.clock);
  // A signed-out account's jobs wait, pending as they are, until the sign-in.
  for (const db::Account& a : accounts) {
    if (!signed_out::stored(a)) {
      if (a.status == "logged_in") signed_out::signed_in(app, a.id);
      continue;
    }
    told.push_back(a);
    if (!listed(lim.blocked, a.id)) lim.blocked.push_back(a.id);
  }
  store_keep_awake(l.db, due, lim.blocked);

  // The "running" marks of a pass go into one transaction: one write to disk
  // however many jobs are taken. Without it each mark commits on its own.
  std::optional<db::Tx> tx;
  try {
    tx.emplace(l.db);
  } catch (const std::exception& e) {
    log()->debug("pass transaction: {}", e.what());
  }
  // One job at most per account, earliest first; an account whose window is
  // busy keeps its job pending as it is.
  db::DuePicker picker(l.db, now, std::move(lim.blocked), std::move(lim.phone_capped));
  for (;;) {
    auto next = picker.next();
    if (!next) {
      log()->error("scheduler db: {}", next.error());
      break;
    }
    if (!*next) break;
    db::Job job = std::move(**next);
    auto guard = app.queue.try_acquire(job.accountId, kBusyNote);
    if (!guard) continue;  // busy: the job stays pending as it is
    auto marked = db::attempt([&] {
      return db::execute(l.db,
                         "UPDATE jobs SET status = ?2, sent_at = COALESCE(?3, sent_at), pressed_at = NULL "
                         "WHERE id = ?1",
                         job.id,
                         "running", std::nullopt);
    });
    if (!marked) log()->debug("job {} not marked running: {}", job.id, marked.error());
    job.status = "running";
    out.push_back(Picked{std::move(job), std::move(*guard)});
  }
  if (tx) {
    try {
      tx->commit();
    } catch (const std::exception& e) {
      // The tasks run anyway; each stores its own outcome.
      log()->debug("running marks not stored: {}", e.what());
    }
  }
  return out;
}

}  // namespace

std::string pressed_failure(std::string_view page_text) {
  if (page_text.empty()) return kCheckConversationText;
  const bool stop = page_text.back() == '.' || page_text.back() == '!' || page_text.back() == '?';
  return fmt::format("{}{} {}", page_text, stop ? "" : ".", kCheckConversationText);
}

runtime::Task<void> run_job(AppState& app, db::Job job, queue::WindowGuard guard) {
  std::optional<Running> running;
  running.emplace(app.sends_running);
  Attempt attempt{db::JobFailed{"?"}};
  try {
    attempt = co_await attempt_send(app, job);
  } catch (const std::exception& e) {
    attempt = Attempt{db::JobFailed{e.what()}};
  }
  const db::JobOutcome& outcome = attempt.outcome;

  const int64_t now = app.clock.now();
  std::optional<int64_t> retry;
  const auto* failed = std::get_if<db::JobFailed>(&outcome);
  // Never again by itself once the page was let press: it may have gone out.
  if (failed && !attempt.pressed)
    retry = attempt.signed_out ? std::optional<int64_t>(job.runAt) : retry_at(job, failed->error, now, app.random);

  co_await store_outcome(app, job, outcome, retry);
  running.reset();

  if (!failed) {
    log()->info("job {} ({}) -> ok", job.id, job.accountId);
  } else if (attempt.signed_out) {
    log()->info("job {} ({}) waits for the account's sign-in", job.id, job.accountId);
  } else if (retry) {
    log()->warn("job {} ({}) failed (attempt {}), retry in {}s: {}", job.id, job.accountId, job.attempts + 1,
                *retry - now, failed->error);
  } else {
    log()->warn("job {} ({}) failed for good: {}", job.id, job.accountId, failed->error);
    desktop::notify(app, kFailedTitle, fmt::format("{}: {}", job.targetName, failed->error));
  }

  notify_batch_done(app, job);
  events::jobs_changed(app.shell);

  const int64_t hold_ms = app.random.uniform(kHoldMinMs, kHoldMaxMs);
  co_await app.clock.sleep(std::chrono::milliseconds(hold_ms));
  guard = queue::WindowGuard{};  // into the history; the next waiter gets the window
}

// ---- the pieces ----

std::vector<std::string> blocked_accounts(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                          const runtime::Clock& clock) {
  return limits_of(conn, accounts, clock).blocked;
}

std::vector<std::string> phone_capped_accounts(SQLite::Database& conn, const std::vector<db::Account>& accounts,
                                               const runtime::Clock& clock) {
  return limits_of(conn, accounts, clock).phone_capped;
}

bool update_keep_awake(SQLite::Database& conn, const std::vector<std::string>& blocked, const runtime::Clock& clock) {
  auto due = accounts_due_by(conn, add_saturating(clock.now(), kKeepAwakeHorizonSecs));
  return store_keep_awake(conn, due, blocked);
}

bool is_final(std::string_view failure) {
  for (auto phrase : kFinalPhrases)
    if (failure.find(phrase) != std::string_view::npos) return true;
  return false;
}

std::optional<int64_t> retry_at(const db::Job& job, std::string_view failure, int64_t now, runtime::Random& rng) {
  if (job.attempts > kLastRetryAttempts) return std::nullopt;
  if (is_final(failure)) return std::nullopt;
  return add_saturating(now, rng.uniform(kRetryMinSecs, kRetryMaxSecs));
}

Result<std::vector<Image>> read_images(const std::vector<std::string>& paths) {
  std::vector<Image> out;
  out.reserve(paths.size());
  uint64_t total = 0;
  for (const auto& path : paths) {
    auto bytes = read_capped(path, total);
    if (!bytes) return err(bytes.error());
    // Looked at again here: the file may have been swapped since it was picked.
    auto mime = images::type_of(path, std::string_view(*bytes).substr(0, images::kHeadBytes));
    if (!mime) return err(fmt::format("đọc ảnh {}: {}", path, mime.error()));
    out.push_back(Image{image_name(path), std::move(*mime), base64::encode(*bytes)});
  }
  return out;
}

Json send_params(const db::Job& job, const std::string& text, const std::vector<Image>& images, bool hidden,
                 const std::optional<std::string>& pin) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json p = Json::object();
  p["query"] = job.targetName;
  p["targetId"] = job.targetId;
  p["text"] = text;
  p["images"] = images;
  p["splitImages"] = job.splitImages;
  p["hidden"] = hidden;
  p["hiddenPin"] = hidden ? opt(pin) : Json(nullptr);
  p["viaGroupId"] = opt(job.viaGroupId);
  p["viaGroupName"] = opt(job.viaGroupName);
  p["phone"] = opt(job.phone);
  return p;
}

void notify_batch_done(AppState& app, const db::Job& job) {
  if (!job.batchId) return;
  std::optional<db::Batch> batch;
  {
    auto l = app.db();
    auto got = db::get_batch(l.db, *job.batchId);
    if (!got || !*got) return;
    batch = std::move(**got);
  }
  if (batch->pending > 0 || batch->running > 0 || batch->total < 2) return;
  const std::string body = batch->failed == 0
                               ? fmt::format("{}: đã gửi xong {} tin", batch->name, batch->done)
                               : fmt::format("{}: {} đã gửi, {} lỗi", batch->name, batch->done, batch->failed);
  desktop::notify(app, kBatchDoneTitle, body);
}

}  // namespace scheduler
