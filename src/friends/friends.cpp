// Friend requests: the loop, the page actions and the on-demand commands.
#include "friends/friends.h"

#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/logging.h"
#include "base/text_unicode.h"
#include "base/tz.h"
#include "bridge/bridge.h"
#include "bridge/readiness.h"
#include "bridge/windows.h"
#include "sending/signed_out.h"
#include "sending/tmpl.h"
#include "settings/settings.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_accounts.h"

namespace friends {

namespace {

auto log() { return logging::get("vireolan_lib::friends"); }

// The search goes on after each hit in the source text, so inserted text is not searched again in
// the same call. The searched text must not be empty: an empty one matches without moving forward
// and the loop would not end.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(what, at)) != std::string_view::npos; at = hit + what.size()) {
    out.append(text.substr(at, hit - at));
    out.append(with);
  }
  out.append(text.substr(at));
  return out;
}

// Pieces between runs of Unicode white space, joined by one blank.
std::string collapse_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  std::string out;
  bool gap = false;
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // Malformed UTF-8 decodes to a negative value; such bytes are copied as they are instead of
    // being tested as a character.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    // The blank is written when the next piece arrives, so white space at either end disappears: "
    // a \t b " becomes "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

// Byte length of the first n code points.
size_t prefix_bytes(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Steps over whole code points, so a cut never lands inside a well-formed character; a text
  // shorter than n gives its full length.
  for (size_t k = 0; k < n && i < len; ++k) U8_FWD_1(p, i, len);
  return static_cast<size_t>(i);
}

bool is_true(const Json& answer, const char* key) {
  // A non-object answer, a missing key and a value of another type all come out as false, so a
  // page answer of unexpected shape is never read as success.
  auto it = answer.is_object() ? answer.find(key) : answer.end();
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

bool text_is(const Json& answer, const char* key, std::string_view want) {
  auto it = answer.is_object() ? answer.find(key) : answer.end();
  return it != answer.end() && it->is_string() && it->get<std::string>() == want;
}

// The number is dropped, so a success carrying 0 is a success here too.
Result<void> as_result(const Result<int64_t>& r) {
  if (!r) return err(r.error());
  return {};
}

runtime::Clock& clock_or(AppState& app, runtime::Clock* clock) { return clock ? *clock : app.clock; }

// Gives the account, or nothing with the reason in failure, for a failed read as well as for an
// unknown id. The lock ends with the call, so callers can await afterwards.
std::optional<db::Account> account_of(AppState& app, const std::string& id, std::string& failure) {
  auto lk = app.db();
  auto got = db::get_account(lk.db, id);
  if (!got) {
    failure = got.error();
    return std::nullopt;
  }
  if (!*got) failure = kNoAccountText;
  return std::move(*got);
}

}  // namespace

std::string render_message(std::string_view tmpl, std::string_view name, std::string_view me, std::string_view group,
                           runtime::Random& rng, const runtime::Clock& clock) {
  const std::string filled = replace_all(replace_all(tmpl, "{me}", me), "{group}", group);
  // White space is collapsed after all values are in, so an empty group name between two blanks
  // leaves one blank, and line breaks in the template become blanks as well.
  std::string out = collapse_space(tmpl::render(filled, name, rng, clock));
  if (text::code_points(out) <= kGreetingChars) return out;
  // One code point is kept back for the ellipsis. With a limit of 10, a text of 12 keeps 9 and
  // ends at 10, or less if the trim removes a blank at the cut.
  out.resize(prefix_bytes(out, kGreetingChars - 1));
  out = std::string(text::trim(out));
  return out + "…";
}

std::string sender_name(const db::Account& account) { return account.zaloName ? *account.zaloName : account.name; }

// Shared by sending and recalling; send_one adds the message itself. A missing phone is sent as an
// explicit null rather than left out.
Json params_for(const FriendRequest& r) {
  Json p = Json::object();
  p["groupQuery"] = r.groupName;
  p["groupId"] = r.groupId;
  p["name"] = r.name;
  p["uid"] = r.uid;
  p["phone"] = r.phone ? Json(*r.phone) : Json(nullptr);
  return p;
}

// Kinds treated as saying nothing about the request itself: send_one keeps the request for a later
// try, and tick_account does not mark a stale one as failed.
bool page_unreachable(Fail kind) {
  return kind == Fail::NoWindow || kind == Fail::ViewGone || kind == Fail::TimedOut || kind == Fail::SignedOut;
}

// ---- the loop ----

runtime::Task<void> friend_loop(AppState& app, runtime::Clock& clock) {
  // Lives in this coroutine's frame across the passes. It starts empty, so the acceptance check is
  // due for each account on its first tick after a start.
  LastCheck last_check;
  co_await runtime::run_loop(
      clock, kPassPeriod, [&] { return run_pass(app, last_check, &clock); },
      [](const std::string& e) { log()->error("friend loop pass: {}", e); });
}

runtime::Task<void> run_pass(AppState& app, LastCheck& last_check, runtime::Clock* clock) {
  // Copied out under the lock, which is released before the page work below; the passes await
  // while they use this list.
  std::vector<db::Account> accounts;
  {
    auto lk = app.db();
    if (auto listed = db::list_accounts(lk.db)) {
      for (auto& a : *listed)
        if (a.is_zalo()) accounts.push_back(std::move(a));
    }
  }
  for (const auto& account : accounts) {
    Settings settings;
    {
      auto lk = app.db();
      settings = settings_of(lk.db, account.id);
    }
    // Automatic recall alone is enough to go on; tick_account stops before sending when enabled is
    // off.
    if (!settings.enabled && !settings.autoRecall) continue;
    if (!bridge::zalo_window(app.shell, account.id)) continue;
    // A signed-out page would fail every request it is given: its queue
    // waits, uncounted, until the sign-in.
    if (signed_out::stored(account)) {
      signed_out::tell(app, account);
      continue;
    }
    // Tries without waiting, so one busy account does not hold up the others. The guard belongs to
    // this turn of the loop and is released before the next account.
    auto guard = app.queue.try_acquire(account.id, kLoopNote);
    if (!guard) continue;  // another task has the window; next pass
    // The stored state may lag behind the page, so the page is asked too, now that the window is
    // held.
    if (co_await signed_out::page_shows_sign_in(app, account)) {
      signed_out::tell(app, account);
      continue;
    }
    signed_out::signed_in(app, account.id);
    co_await tick_account(app, account, settings, last_check, clock);
  }
}

// One tick is an acceptance check when due, then either one recall or at most one send. run_pass
// holds the account's window throughout. The later steps use the time read at the start, while a
// status written after a page call reads the clock again.
runtime::Task<void> tick_account(AppState& app, const db::Account& account, const Settings& settings,
                                 LastCheck& last_check, runtime::Clock* clock) {
  runtime::Clock& time = clock_or(app, clock);
  const int64_t now = time.now();
  bool changed = false;
  auto db_failed = [&](const std::string& why) { log()->warn("friend loop {}: {}", account.name, why); };

  auto seen = last_check.find(account.id);
  // An account without an entry counts as checked at 0, which makes it due at once.
  if (now - (seen == last_check.end() ? 0 : seen->second) >= kAcceptCheckEvery) {
    last_check[account.id] = now;  // before the check: a failed one waits its turn too
    auto accepted = co_await refresh_accepted(app, account.id, &time);
    if (accepted && *accepted > 0) changed = true;
  }

  if (settings.autoRecall && settings.recallDays > 0) {
    std::optional<FriendRequest> stale;
    {
      auto lk = app.db();
      // Days become seconds: with recallDays 3 the limit is now minus 259200.
      auto got = stale_sent(lk.db, account.id, now - settings.recallDays * 86400);
      if (!got) {
        db_failed(got.error());
        co_return;
      }
      stale = std::move(*got);
    }
    // One stale request per tick, however many there are; the rest wait for later ticks.
    if (stale) {
      auto recalled = co_await recall_one(app, account, *stale, &time);
      // A page that was not there to act leaves the request as it is.
      if (!recalled && !page_unreachable(recalled.kind())) {
        auto lk = app.db();
        (void)set_status(lk.db, stale->id, kFailed,
                         fmt::format(fmt::runtime(kAutoRecallFailedTemplate), recalled.error()), time.now());
      }
      events::friends_changed(app.shell);
      co_return;  // a tick that recalled sends nothing
    }
  }

  // At this point the acceptance check is the one step that can have changed rows, so a quiet tick
  // makes the front end reload nothing.
  auto finish = [&] {
    if (changed) events::friends_changed(app.shell);
  };
  if (!settings.enabled) co_return finish();

  int64_t sent_today = 0, last_sent = 0;
  std::optional<FriendRequest> next;
  {
    auto lk = app.db();
    const int64_t midnight = tz::midnight_ts_at(now);
    if (auto n = count_sent_since(lk.db, account.id, midnight)) sent_today = *n;
    if (auto l = last_sent_at(lk.db, account.id); l && *l) last_sent = **l;
    // The phone cap is shared between friend requests by phone and finished jobs that have a
    // phone. With a cap of 20, 12 requests and 8 jobs since midnight use it up.
    const int64_t phone_cap = settings::load(lk.db, account.id).phoneDailyCap;
    int64_t phone_today = 0;
    if (auto n = count_phone_sent_since(lk.db, account.id, midnight)) phone_today += *n;
    auto jobs = db::attempt([&] {
      SQLite::Statement st(lk.db,
                           "SELECT COUNT(*) FROM jobs WHERE account_id = ?1 AND status = 'done' AND phone IS NOT NULL "
                           "AND sent_at >= ?2");
      db::bind_all(st, account.id, midnight);
      st.executeStep();
      return st.getColumn(0).getInt64();
    });
    if (jobs) phone_today += *jobs;
    // A cap of 0 means no cap. A used-up cap does not end the tick: next_queued is still asked,
    // with phones ruled out.
    const bool phone_allowed = phone_cap == 0 || phone_today < phone_cap;
    auto got = next_queued(lk.db, account.id, phone_allowed);
    if (!got) {
      db_failed(got.error());
      co_return;
    }
    next = std::move(*got);
  }
  if (!next) co_return finish();

  // A random extra of up to half the gap, drawn again on each tick: gapSecs 60 waits between 60
  // and 90 seconds. The lower bound of 1 on the range matters for tiny gaps, where 1 / 2 would be
  // 0.
  const int64_t extra = app.random.uniform(0, std::max<int64_t>(settings.gapSecs / 2, 1));
  // With no earlier send last_sent is 0, so the gap has long passed. A perDay of 0 stops here, as
  // 0 sent already reaches it.
  if (sent_today >= settings.perDay || now - last_sent < settings.gapSecs + extra) co_return finish();

  (void)co_await send_one(app, account, *next, &time);  // the outcome is on the request
  events::friends_changed(app.shell);
}

// ---- page actions ----

runtime::Task<Result<int64_t>> refresh_accepted(AppState& app, std::string account_id, runtime::Clock* clock) {
  // Asked before the database lock is taken, so the lock is not held for as long as the page
  // takes.
  Result<Json> answer = co_await app.bridge.call(account_id, "friendIds", nullptr, kFriendIdsLimit);
  if (!answer) co_return err(answer.error());
  std::set<std::string> ids;
  if (answer->is_array()) {
    for (const auto& v : *answer) {
      if (!v.is_string()) {
        ids.clear();  // not a list of texts: counts as empty
        break;
      }
      ids.insert(v.get<std::string>());
    }
  }
  // An answer that is no list, or a spoiled one, ends here as well: 0 accepted and no row touched.
  if (ids.empty()) co_return int64_t{0};
  auto lk = app.db();
  co_return mark_accepted(lk.db, account_id, ids, clock_or(app, clock).now());
}

// Marks the account's requests whose uid is among the ids and gives the sum of what set_status
// reports. Queued rows count too: someone who is already a friend needs no invitation.
Result<int64_t> mark_accepted(SQLite::Database& conn, const std::string& account_id, const std::set<std::string>& ids,
                              int64_t now) {
  // Rows are collected first and updated afterwards, so set_status does not write to the table
  // while the SELECT is still stepping through it.
  std::vector<std::pair<std::string, std::string>> rows;
  auto read = db::attempt([&] {
    SQLite::Statement st(conn,
                         "SELECT id, uid FROM friend_requests WHERE account_id = ?1 AND status IN ('sent', 'queued')");
    db::bind_all(st, account_id);
    while (st.executeStep()) {
      try {
        rows.emplace_back(db::col_text(st, 0), db::col_text(st, 1));
      } catch (const db::ReadError&) {
        // an unreadable row is skipped
      }
    }
  });
  if (!read) return err(read.error());
  int64_t n = 0;
  for (const auto& [id, uid] : rows) {
    if (!ids.contains(uid)) continue;
    auto r = set_status(conn, id, kAccepted, std::nullopt, now);
    if (!r) return r;
    n += *r;
  }
  return n;
}

// Sends one request and records the outcome on its row. Both callers hold the account's window.
// The account and request are taken by value, so they live in the coroutine's frame across the
// page call.
runtime::Task<Result<void>> send_one(AppState& app, db::Account account, FriendRequest request,
                                     runtime::Clock* clock) {
  runtime::Clock& time = clock_or(app, clock);
  const bool by_phone = request.phone.has_value();
  std::string tmpl_text;
  {
    auto lk = app.db();
    Settings s = settings_of(lk.db, request.accountId);
    tmpl_text = by_phone ? s.phoneMessage : s.message;
  }
  const std::string greeting =
      render_message(tmpl_text, request.name, sender_name(account), request.groupName, app.random, time);
  Json params = params_for(request);
  params["message"] = greeting;
  Result<Json> answer =
      co_await app.bridge.call(account.id, by_phone ? "addFriendByPhone" : "addFriend", std::move(params), kActionLimit);

  // Lock and time are both taken after the answer: the call may last up to kActionLimit, and the
  // row should carry the time of the outcome.
  auto lk = app.db();
  const int64_t now = time.now();
  if (!answer) {
    // The page was not there to act: keep the request for a later try
    // instead of failing the whole queue while the account is logged out.
    if (page_unreachable(answer.kind())) {
      auto kept = set_error(lk.db, request.id, answer.error(), now);
      if (!kept) co_return err(kept.error());
      co_return err(answer.error());
    }
    auto failed = set_status(lk.db, request.id, kFailed, answer.error(), now);
    if (!failed) co_return err(failed.error());
    co_return err(answer.error());
  }
  // The greeting is stored as rendered, because rendering takes random choices and the text could
  // not be rebuilt from the template later.
  if (is_true(*answer, "sent")) {
    (void)db::attempt([&] {
      return db::execute(lk.db, "UPDATE friend_requests SET message = ?2, updated_at = ?3 WHERE id = ?1", request.id,
                         greeting, now);
    });
    co_return as_result(set_status(lk.db, request.id, kSent, std::nullopt, now));
  }
  // An invitation was already waiting, so the request counts as sent, but the greeting is not
  // stored since this call did not deliver it.
  if (text_is(*answer, "already", "pending")) co_return as_result(set_status(lk.db, request.id, kSent, std::nullopt, now));
  if (text_is(*answer, "already", "friend"))
    co_return as_result(set_status(lk.db, request.id, kAccepted, std::nullopt, now));
  // The page answered but reported neither a send nor an existing link, which ends the request as
  // failed rather than keeping it queued.
  co_return as_result(set_status(lk.db, request.id, kFailed, std::string(kNoFriendButtonText), now));
}

// Withdraws one invitation and records what the page found. The loop, the bulk task and the
// on-demand command all come through here, each holding the account's window.
runtime::Task<Result<void>> recall_one(AppState& app, db::Account account, FriendRequest request,
                                       runtime::Clock* clock) {
  const bool by_phone = request.phone.has_value();
  Result<Json> answer = co_await app.bridge.call(
      account.id, by_phone ? "recallFriendRequestByPhone" : "recallFriendRequest", params_for(request), kActionLimit);
  auto lk = app.db();
  const int64_t now = clock_or(app, clock).now();
  if (!answer) {
    // The row gets the error text without a new status; whether the request becomes failed is left
    // to the caller, as tick_account does.
    const std::string text = fmt::format(fmt::runtime(kRecallFailedTemplate), answer.error());
    (void)set_error(lk.db, request.id, text, now);
    // Built from the answer as well as the text, because tick_account looks at the kind to tell an
    // absent page from a refused recall.
    co_return err_as(answer, text);
  }
  if (is_true(*answer, "recalled")) co_return as_result(set_status(lk.db, request.id, kRecalled, std::nullopt, now));
  // Nothing is left to withdraw, so this counts as recalled, with a note that tells it from a
  // recall made here.
  if (text_is(*answer, "state", "not_pending"))
    co_return as_result(set_status(lk.db, request.id, kRecalled, std::string(kNotPendingText), now));
  if (text_is(*answer, "state", "friend"))
    co_return as_result(set_status(lk.db, request.id, kAccepted, std::nullopt, now));
  // No known state came back, so the row stays untouched and the caller alone learns of it.
  co_return err(kNoRecallButtonText);
}

// ---- on demand ----

runtime::Task<Attempt> with_window(AppState& app, FriendRequest request, bool recall) {
  std::string failure;
  auto account = account_of(app, request.accountId, failure);
  // The second value tells whether the page action was started. It is false for the exits before
  // it, and act_now then sends no reload.
  if (!account) co_return Attempt{err(failure), false};
  // Waits its turn, unlike the loop, because a user asked for this. The guard stays until the
  // coroutine ends and so covers the readiness step and the action.
  queue::WindowGuard guard = co_await app.queue.acquire(account->id, kNowNote);
  Result<void> ready = co_await accounts::ensure_account_ready(app, *account);
  if (!ready) co_return Attempt{err(ready.error()), false};
  Result<void> done = recall ? co_await recall_one(app, *account, std::move(request))
                             : co_await send_one(app, *account, std::move(request));
  co_return Attempt{std::move(done), true};
}

namespace {

// Reads the request, acts on it, then reads it again: the action works on a copy and writes to the
// table, so the answer must come from there. The first lock ends before the wait for the window.
runtime::Task<Result<FriendRequest>> act_now(AppState& app, std::string id, bool recall) {
  std::optional<FriendRequest> request;
  {
    auto lk = app.db();
    auto got = get(lk.db, id);
    if (!got) co_return err(got.error());
    request = std::move(*got);
  }
  if (!request) co_return err(kNoRequestText);
  Attempt attempt = co_await with_window(app, std::move(*request), recall);
  // Whatever the outcome, a call that reached the page may have changed the
  // request: the list is reloaded either way.
  if (attempt.reached) events::friends_changed(app.shell);
  if (!attempt.result) co_return err(attempt.result.error());
  auto lk = app.db();
  auto again = get(lk.db, id);
  if (!again) co_return err(again.error());
  // The request can be deleted while the page works, so finding it before the action does not
  // promise it is still there.
  if (!*again) co_return err(kNoRequestText);
  co_return std::move(**again);
}

}  // namespace

// Not a coroutine itself: it passes on act_now's task, which owns the id.
runtime::Task<Result<FriendRequest>> friend_send_now(AppState& app, std::string id) {
  return act_now(app, std::move(id), false);
}

runtime::Task<Result<FriendRequest>> friend_recall_now(AppState& app, std::string id) {
  return act_now(app, std::move(id), true);
}

runtime::Task<Result<int64_t>> friend_check_accepted(AppState& app, std::string account_id) {
  std::string failure;
  auto account = account_of(app, account_id, failure);
  if (!account) co_return err(failure);
  queue::WindowGuard guard = co_await app.queue.acquire(account->id, kCheckNote);
  Result<void> ready = co_await accounts::ensure_account_ready(app, *account);
  if (!ready) co_return err(ready.error());
  Result<int64_t> n = co_await refresh_accepted(app, account->id);
  if (!n) co_return err(n.error());
  // Sent even when the count is 0, unlike in tick_account.
  events::friends_changed(app.shell);
  co_return *n;
}

std::string friend_preview_message(AppState& app, const std::string& account_id, const std::string& tmpl) {
  std::string me = kUnknownSender;
  {
    auto lk = app.db();
    // The same sender as a real send; "Tôi" only when the account cannot be read.
    if (auto got = db::get_account(lk.db, account_id); got && *got) me = sender_name(**got);
  }
  // Goes through the same rendering as a real send, so blanks and length are treated alike; random
  // choices are drawn anew, so the sent text may differ from the preview.
  return render_message(tmpl, kSampleName, me, kSampleGroup, app.random, app.clock);
}

}  // namespace friends
