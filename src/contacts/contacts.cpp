/*
 * Brings an account's contacts and conversations from its page into the database and serves the
 * stored list. A synchronisation holds the account's window while it asks the page, checks the
 * answer record by record, replaces the stored contacts, sets a marker and then refreshes the
 * conversations. The functions that take the window wrap inner ones that expect it to be held
 * already, and the database lock is taken only for steps without a wait. The automatic run after a
 * login goes through the same steps, but at most once at a time per account and only while the
 * marker is missing. Tag, exclusion and list commands touch the database alone.
 */
#include "contacts/contacts.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/logging.h"
#include "base/text_unicode.h"
#include "contacts/page_records.h"
#include "settings/settings.h"
#include "shell/events.h"
#include "store/kv.h"
#include "store/queries_contacts.h"

namespace contacts {

namespace {

auto log() { return logging::get("vireolan_lib::contacts"); }

// Matches the names read_contacts asks for; kThreadFields does the same for read_threads. Change a
// list and its reader together.
constexpr const char* kContactFields[] = {"id", "kind", "name", "avatar", "source", "hidden", "raw"};
constexpr const char* kThreadFields[] = {"id", "kind", "name", "avatar", "pinned", "unread", "lastMsgAt"};

// Reads the whole answer or nothing: the first BadRecord, from the array check or from `read_one`,
// drops what was read so far and becomes an error such as "parse contacts: ...".
template <class T, class F>
Result<std::vector<T>> read_all(const Json& answer, const char* what, F read_one) {
  try {
    const Json& list = answer_array(answer);
    std::vector<T> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) out.push_back(read_one(list[i], i));
    return out;
  } catch (const BadRecord& e) {
    return err(std::string("parse ") + what + ": " + e.what());
  }
}

// Automatic synchronisations under way, by application state and account: a
// second login report while one waits or runs starts no other.
std::mutex g_auto_mu;
std::set<std::pair<const AppState*, std::string>> g_auto;

// Gives back the entry start_auto_sync put into g_auto. Doing so in the destructor covers every
// way out of the task, early returns and exceptions included; an entry left behind would block
// later automatic runs for that account.
struct AutoSlot {
  const AppState* app;
  std::string account_id;
  ~AutoSlot() {
    std::lock_guard lk(g_auto_mu);
    g_auto.erase({app, account_id});
  }
};

// Only the marker's presence counts, not the time in it. A failed read counts as not synchronised,
// so the run goes ahead.
bool synced(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto marker = db::kv_get(lk.db, marker_key(account_id));
  return marker && marker->has_value();
}

// Takes the database lock itself; sync_held calls it only after its own locked block has ended.
Result<std::vector<db::Contact>> stored_contacts(AppState& app, const std::string& account_id) {
  auto lk = app.db();
  auto listed = db::list_contacts(lk.db, account_id, std::nullopt);
  if (!listed) return err(db_err(listed.error()));
  return std::move(*listed);
}

// The synchronisation's steps after the window was taken.
runtime::Task<Result<std::vector<db::Contact>>> sync_held(AppState& app, std::string account_id) {
  // Outside the database lock: the credential store may take a while.
  Json params = nullptr;
  // A PIN that is absent or cannot be read does not stop the synchronisation: `params` stays null
  // and the page is asked without one.
  auto pin = co_await settings::hidden_pin_async(app, account_id);
  if (pin && *pin) params = Json{{"hiddenPin", std::move(**pin)}};
  Result<Json> answer = co_await app.bridge.call(account_id, "contacts", std::move(params), kContactsLimit);
  if (!answer) co_return err(answer.error());
  auto raw = read_contacts(*answer);
  if (!raw) co_return err(raw.error());
  std::vector<db::Contact> fresh;
  fresh.reserve(raw->size());
  for (auto& r : *raw) fresh.push_back(to_contact(account_id, std::move(r)));

  {
    // The block ends the lock before the next co_await, and refresh_threads_inner takes the lock
    // again for itself.
    auto lk = app.db();
    if (fresh.empty()) {
      // A page that listed nothing has most likely not rendered its lists:
      // the stored list, with its exclusions, stays.
      auto stored = db::list_contacts(lk.db, account_id, std::nullopt);
      if (!stored) co_return err(db_err(stored.error()));
      if (!stored->empty()) {
        log()->warn("sync {}: the page listed no contacts; the {} stored ones are kept", account_id,
                    stored->size());
        // Leaves before the marker is written, so if none was set earlier, a later automatic run
        // still tries again.
        co_return std::move(*stored);
      }
    }
    // An empty `fresh` gets here only when nothing was stored either. The marker is then set all
    // the same, and the account counts as synchronised.
    auto replaced = db::replace_contacts(lk.db, account_id, fresh);
    if (!replaced) co_return err(db_err(replaced.error()));
    // A marker that cannot be written only means one more automatic sync later.
    (void)db::kv_set(lk.db, marker_key(account_id), std::to_string(app.clock.now()));
  }

  // The inner variant, because the caller already holds this account's window and refresh_threads
  // would try to acquire it again. A failure is only logged: the contacts are stored by now and
  // are still returned.
  auto refreshed = co_await refresh_threads_inner(app, account_id);
  if (!refreshed) log()->warn("refresh threads after sync: {}", refreshed.error());
  // Read anew rather than returning `fresh`, so that the result is what the database holds after
  // both steps.
  co_return stored_contacts(app, account_id);
}

}  // namespace

std::string marker_key(const std::string& account_id) { return "contacts_synced:" + account_id; }

Result<std::vector<RawContact>> read_contacts(const Json& answer) {
  return read_all<RawContact>(answer, "contacts", [](const Json& el, size_t i) {
    RecordReader r(el, i, kContactFields);
    RawContact c;
    c.id = r.text("id");
    c.kind = r.text("kind");
    c.name = r.text("name");
    c.avatar = r.opt_text("avatar");
    c.source = r.opt_text("source");
    c.hidden = r.flag_or("hidden", false);
    c.raw = r.opt_any("raw");
    return c;
  });
}

Result<std::vector<RawThread>> read_threads(const Json& answer) {
  return read_all<RawThread>(answer, "threads", [](const Json& el, size_t i) {
    RecordReader r(el, i, kThreadFields);
    RawThread t;
    t.id = r.text("id");
    t.kind = r.text("kind");
    t.name = r.text("name");
    t.avatar = r.opt_text("avatar");
    t.pinned = r.flag_or("pinned", false);
    t.unread = r.int_or("unread", 0);
    t.lastMsgAt = r.opt_int("lastMsgAt");
    return t;
  });
}

// The page's records name no account, so the caller's id is put on each one here.
db::Contact to_contact(const std::string& account_id, RawContact raw) {
  db::Contact c;
  c.accountId = account_id;
  c.id = std::move(raw.id);
  c.kind = std::move(raw.kind);
  c.name = std::move(raw.name);
  c.avatar = std::move(raw.avatar);
  c.source = std::move(raw.source);
  c.hidden = raw.hidden;
  c.raw = std::move(raw.raw);
  return c;
}

// The values are positional and must follow the member order of db::ThreadInfo. The id, kind and
// name are all strings, so swapping two of them would still compile.
db::ThreadInfo to_thread(RawThread raw) {
  return db::ThreadInfo{std::move(raw.id),  std::move(raw.kind), std::move(raw.name), std::move(raw.avatar),
                        raw.pinned,         raw.unread,          raw.lastMsgAt};
}

// ---- page tasks ----

runtime::Task<Result<std::vector<db::Contact>>> sync_contacts_inner(AppState& app, std::string account_id) {
  queue::WindowGuard guard = co_await app.queue.acquire(account_id, kSyncNote);
  auto out = co_await sync_held(app, account_id);
  // Replacing the guard with an empty one gives up the window before the result is handed over,
  // instead of when the locals are destroyed.
  guard = queue::WindowGuard{};
  co_return out;
}

runtime::Task<Result<std::vector<db::Contact>>> sync_contacts(AppState& app, std::string account_id) {
  co_return co_await sync_contacts_inner(app, std::move(account_id));
}

// The caller must hold the account's window, as no guard is taken here. The result is the count
// that db::update_threads reports.
runtime::Task<Result<uint64_t>> refresh_threads_inner(AppState& app, std::string account_id) {
  Result<Json> answer = co_await app.bridge.call(account_id, "threads", nullptr, kThreadsLimit);
  if (!answer) co_return err(answer.error());
  auto raw = read_threads(*answer);
  if (!raw) co_return err(raw.error());
  std::vector<db::ThreadInfo> threads;
  threads.reserve(raw->size());
  for (auto& t : *raw) threads.push_back(to_thread(std::move(t)));
  // Taken after the last co_await, so the coroutine is never suspended with the database locked.
  auto lk = app.db();
  auto applied = db::update_threads(lk.db, account_id, threads);
  if (!applied) co_return err(db_err(applied.error()));
  co_return *applied;
}

runtime::Task<Result<std::vector<db::Contact>>> refresh_threads(AppState& app, std::string account_id) {
  // Only a starting value, needed because the result is assigned inside the block and read after
  // it. The block ends the guard's life before the stored list is read.
  Result<uint64_t> refreshed = err("");
  {
    queue::WindowGuard guard = co_await app.queue.acquire(account_id, kRefreshNote);
    refreshed = co_await refresh_threads_inner(app, account_id);
  }
  if (!refreshed) co_return err(refreshed.error());
  co_return stored_contacts(app, account_id);
}

runtime::Task<void> auto_sync(AppState& app, std::string account_id) {
  // The delay comes before the window is acquired, so other tasks can use the account meanwhile.
  co_await app.clock.sleep(kAutoSyncDelay);
  Result<std::vector<db::Contact>> out = err("");
  {
    queue::WindowGuard guard = co_await app.queue.acquire(account_id, kSyncNote);
    // The user's own synchronisation may have done it while this one waited.
    if (synced(app, account_id)) {
      log()->debug("auto sync {}: already synchronised", account_id);
      co_return;
    }
    out = co_await sync_held(app, account_id);
  }
  // There is no second try here. The task ends, its slot is freed, and the next call of
  // start_auto_sync can begin a new run.
  if (!out) {
    log()->warn("auto sync {}: {}", account_id, out.error());
    co_return;
  }
  // Every contact whose kind is not "friend" counts as a group: 12 contacts with 9 friends are
  // reported as 9 and 3.
  const auto friends =
      static_cast<int64_t>(std::count_if(out->begin(), out->end(), [](const db::Contact& c) { return c.kind == "friend"; }));
  const auto groups = static_cast<int64_t>(out->size()) - friends;
  log()->info("auto sync {}: {} friends, {} groups", account_id, friends, groups);
  events::contacts_changed(app.shell, account_id, friends, groups, true);
}

// Returns true when a run was started, not when it has finished; its outcome shows only in the log
// and the change event.
bool start_auto_sync(AppState& app, const std::string& account_id) {
  {
    std::lock_guard lk(g_auto_mu);
    // Test and insertion are one step under the mutex, so of two simultaneous calls for an account
    // only one goes on.
    if (!g_auto.emplace(&app, account_id).second) {
      log()->debug("auto sync {}: one is already under way", account_id);
      return false;
    }
  }
  // The lambda captures nothing and takes its data as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this function
  // returns while the task is still sleeping. The id is taken by value for the same reason.
  auto task = [](AppState& a, std::string id) -> runtime::Task<void> {
    // Lives as long as the task, so the initial delay and the wait for the window also count as
    // under way.
    AutoSlot slot{&a, id};
    co_await auto_sync(a, id);
  };
  app.rt.spawn(task(app, account_id), "auto sync");
  return true;
}

// ---- synchronous commands ----

Result<std::vector<db::Contact>> list_contacts(AppState& app, const std::string& account_id,
                                               const std::optional<std::string>& kind) {
  auto lk = app.db();
  auto listed = db::list_contacts(lk.db, account_id, kind);
  if (!listed) return err(db_err(listed.error()));
  return std::move(*listed);
}

// The tag is trimmed before it is measured, and its length is counted in code points, so accented
// letters are not charged by their bytes. Callers must store the returned text, not their own.
Result<std::string> check_tag(const std::string& tag) {
  const std::string_view trimmed = text::trim(tag);
  if (trimmed.empty() || text::code_points(trimmed) > kMaxTagChars || trimmed.find('\x1f') != std::string_view::npos)
    return err(kTagText);
  return std::string(trimmed);
}

Result<uint64_t> set_contacts_tag(AppState& app, const std::string& account_id, const std::vector<std::string>& ids,
                                  const std::string& tag, bool add) {
  // Removal goes through the same check as adding, so both work with the trimmed form: " vip "
  // removes "vip".
  auto checked = check_tag(tag);
  if (!checked) return err(checked.error());
  auto lk = app.db();
  auto n = db::set_contacts_tag(lk.db, account_id, ids, *checked, add);
  if (!n) return err(db_err(n.error()));
  return *n;
}

Result<uint64_t> set_contacts_excluded(AppState& app, const std::string& account_id,
                                       const std::vector<std::string>& ids, bool excluded) {
  auto lk = app.db();
  auto n = db::set_contacts_excluded(lk.db, account_id, ids, excluded);
  if (!n) return err(db_err(n.error()));
  return *n;
}

}  // namespace contacts
