/*
 * Recalls friend requests in bulk, either with one page call for whatever the page still lists, or
 * with a background task that walks the stored ids one at a time. Both take a process-wide flag
 * through start_bulk and hand it to a BulkRun, whose destructor frees it and sends the closing
 * events. Cancelling is a shared flag too: the page-wide run reads it after its wait for the
 * window, the background run before each id. Database locks are held in short scopes, not across a
 * page call.
 */
#include "friends/bulk.h"

#include <mutex>

#include "bridge/readiness.h"
#include "friends/friends.h"
#include "friends/store.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_accounts.h"

namespace friends {

std::atomic<bool> BULK_RUNNING{false};
std::atomic<bool> BULK_CANCEL{false};

namespace {

using Json = nlohmann::ordered_json;

Result<db::Account> load_account(AppState& app, const std::string& id) {
  auto lk = app.db();
  auto got = db::get_account(lk.db, id);
  if (!got) return err(got.error());
  if (!*got) return err(kNoAccountText);
  return std::move(**got);
}

RecallAllSummary read_summary(const Json& a) {
  RecallAllSummary s;
  if (!a.is_object()) return s;
  // The sign test comes before the unsigned read, so -1 leaves recalled at 0 instead of wrapping
  // to 18446744073709551615.
  if (auto it = a.find("recalled"); it != a.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    s.recalled = it->get<uint64_t>();
  if (auto it = a.find("names"); it != a.end() && it->is_array()) {
    for (const auto& n : *it) {
      if (!n.is_string()) {
        // All or nothing: ["A", 5, "B"] gives no names rather than a list with a silent gap.
        s.names.clear();
        break;
      }
      s.names.push_back(n.get<std::string>());
    }
  }
  if (auto it = a.find("emptyAfter"); it != a.end() && it->is_boolean()) s.emptyAfter = it->get<bool>();
  return s;
}

}  // namespace

void to_json(Json& j, const RecallAllSummary& s) {
  j = Json::object();
  j["recalled"] = s.recalled;
  j["names"] = s.names;
  j["emptyAfter"] = s.emptyAfter;
}

namespace {
std::mutex g_bulk_mu;
std::string g_bulk_account;  // whose run holds BULK_RUNNING
}  // namespace

Result<void> start_bulk(const std::string& account_id) {
  std::lock_guard lk(g_bulk_mu);
  // Test and set in one step. The cancel is cleared after the flag is won, so a refused start does
  // not wipe the cancel of the run under way.
  if (BULK_RUNNING.exchange(true)) return err(kBulkBusyText);
  BULK_CANCEL.store(false);
  g_bulk_account = account_id;
  return {};
}

bool cancel_bulk_of(const std::string& account_id) {
  std::lock_guard lk(g_bulk_mu);
  // The account id stays behind when a run ends, so it means something only while BULK_RUNNING is
  // set; hence both tests.
  if (!BULK_RUNNING.load() || g_bulk_account != account_id) return false;
  BULK_CANCEL.store(true);
  return true;
}

void emit_bulk(AppState& app, const std::string& account_id, const std::string& kind, uint64_t done, uint64_t total,
               bool running, const std::optional<std::string>& note) {
  events::friends_bulk(app.shell, account_id, kind, done, total, running, note);
}

BulkRun::BulkRun(AppState& app, std::string account_id, std::string kind, uint64_t total)
    : app_(&app), account_id_(std::move(account_id)), kind_(std::move(kind)), total_(total) {}

BulkRun::BulkRun(BulkRun&& o) noexcept
    : done(o.done), app_(o.app_), account_id_(std::move(o.account_id_)), kind_(std::move(o.kind_)),
      total_(o.total_), note_(std::move(o.note_)) {
  // The source must give up ownership, or its destructor would clear the flag and announce the end
  // while the moved run is still going.
  o.owns_ = false;
}

BulkRun::~BulkRun() {
  if (!owns_) return;
  // Cleared before the events, so a listener that starts a new run on seeing the end is not
  // refused as busy.
  BULK_RUNNING.store(false);
  emit_bulk(*app_, account_id_, kind_, done, total_, false, note_);
  events::friends_changed(app_->shell);
}

void BulkRun::progress(std::optional<std::string> note) { emit_bulk(*app_, account_id_, kind_, done, total_, true, note); }

runtime::Task<Result<RecallAllSummary>> friend_recall_all_zalo(AppState& app, std::string account_id) {
  auto account = load_account(app, account_id);
  if (!account) co_return err(account.error());
  if (auto started = start_bulk(account_id); !started) co_return err(started.error());
  // Before the run: the window is let go after the run's last events.
  std::optional<queue::WindowGuard> guard;
  // The total is 0 because no count is known until the page answers.
  BulkRun run(app, account_id, "zalo", 0);
  if (app.queue.is_busy(account_id)) run.progress(std::string(kQueuedNote));
  guard = co_await app.queue.acquire(account_id, kZaloWideNote);
  // Cancelled while it waited for the window (the account being removed).
  if (BULK_CANCEL.load()) {
    run.fail(kBulkCancelledText);
    co_return err(kBulkCancelledText);
  }
  run.progress(std::string(kOpeningNote));
  Result<void> ready = co_await accounts::ensure_account_ready(app, *account);
  if (!ready) {
    run.fail(ready.error());
    co_return err(ready.error());
  }
  Result<Json> answer = co_await app.bridge.call(account_id, "recallAllPending", nullptr, kRecallAllLimit);
  if (!answer) {
    run.fail(answer.error());
    co_return err(answer.error());
  }
  RecallAllSummary s = read_summary(*answer);
  // The summary carries names and a count but no row ids, so a partial recall cannot be matched to
  // rows. When nothing is left on the page, the account's sent rows can all be closed at once.
  if (s.emptyAfter) {
    auto lk = app.db();
    const int64_t now = app.clock.now();
    (void)db::attempt([&] {
      return db::execute(lk.db,
                         "UPDATE friend_requests SET status = 'recalled', recalled_at = ?2, updated_at = ?2, error = ?3 "
                         "WHERE account_id = ?1 AND status = 'sent'",
                         account_id, now, kBulkRecalledText);
    });
  }
  co_return s;
}

runtime::Task<Result<uint64_t>> friend_recall_tool_sent(AppState& app, std::string account_id) {
  auto account = load_account(app, account_id);
  if (!account) co_return err(account.error());
  std::vector<std::string> ids;
  {
    auto lk = app.db();
    auto all = list(lk.db, account_id);
    if (!all) co_return err(all.error());
    for (const auto& r : *all)
      if (r.status == kSent) ids.push_back(r.id);
  }
  if (ids.empty()) co_return err(kNoToolSentText);
  // Taken after the empty check, so the refusals above leave the flag alone. The BulkRun built
  // next gives it back on whichever exit follows.
  if (auto started = start_bulk(account_id); !started) co_return err(started.error());
  // Counted before the ids are moved into the task, since it is also the answer to the caller.
  const uint64_t n = ids.size();
  BulkRun run(app, account_id, "tool", n);
  app.rt.spawn(recall_tool_sent(app, std::move(*account), std::move(ids), std::move(run)), "friend bulk recall");
  co_return n;
}

runtime::Task<void> recall_tool_sent(AppState& app, db::Account account, std::vector<std::string> ids, BulkRun started) {
  std::optional<queue::WindowGuard> guard;
  // Moved from the parameter into a local declared after guard: locals die in reverse order, so
  // the closing events go out while the window is still held. The parameter itself would outlive
  // guard.
  BulkRun run = std::move(started);
  run.progress(app.queue.is_busy(account.id) ? std::optional<std::string>(kQueuedNote) : std::nullopt);
  guard = co_await app.queue.acquire(account.id, kToolNote);
  run.progress();
  Result<void> ready = co_await accounts::ensure_account_ready(app, account);
  if (!ready) {
    run.fail(ready.error());
    co_return;
  }
  for (const auto& id : ids) {
    // Also catches a cancel that came during the wait for the window. Leaving here is not a
    // failure, so the last event has no note.
    if (BULK_CANCEL.load()) break;
    // Read again right before the recall: the user or the loop may have
    // recalled, accepted or deleted it since the list was taken.
    std::optional<FriendRequest> now;
    {
      auto lk = app.db();
      if (auto got = get(lk.db, id); got && *got && (*got)->status == kSent) now = std::move(**got);
    }
    if (now) (void)co_await recall_one(app, account, std::move(*now));
    // Counts ids dealt with, not successes: of 3 ids with one accepted meanwhile, done still
    // reaches 3.
    ++run.done;
    run.progress();
    events::friends_changed(app.shell);
    co_await app.clock.sleep(kRecallPause);
  }
}

runtime::Task<Json> friend_bulk_cancel(AppState& app, std::string account_id) {
  // Stops the background run before its next id; the page call below is for the recall already in
  // progress, and its answer is ignored.
  BULK_CANCEL.store(true);
  // Outside the window queue: the recall being cancelled holds the window.
  (void)co_await app.bridge.call(account_id, "cancelTask", nullptr, kCancelLimit);
  co_return Json(nullptr);
}

}  // namespace friends
