/*
 * Gives each account's window to one task at a time, in order of arrival, and keeps a ledger of
 * who holds it, who waits and who held it before. A task is listed as waiting, queues on the
 * account's FifoMutex and receives a WindowGuard; releasing that guard records the turn, tells the
 * listener and only then wakes the next task. The per-account locks decide who runs, while the
 * ledger, under its own mutex, only describes it for snapshots. The listener runs with neither the
 * ledger's nor the notifier's mutex held, so it may take a snapshot itself.
 */
#include "bridge/queue.h"

#include <algorithm>
#include <exception>

#include "base/logging.h"

namespace queue {

namespace {

auto log() { return logging::get("vireolan_lib::queue"); }

// The listener is the caller's affair, but a throwing one must not leave a
// window taken in the ledger and free in fact (or the other way round).
void announce(const std::shared_ptr<const Listener>& l, const std::string& account_id, bool busy,
              const std::string& note) {
  // Two empty cases: no listener attached yet, or an attached function object that holds nothing.
  if (!l || !*l) return;
  try {
    (*l)(account_id, busy, note);
  } catch (const std::exception& e) {
    log()->warn("window listener for {} failed: {}", account_id, e.what());
  } catch (...) {
    log()->warn("window listener for {} failed", account_id);
  }
}

// Matches by id, since two tasks may wait with the same note. An id already gone removes nothing.
void dequeue_in(SharedLedger& shared, const std::string& account_id, uint64_t id) {
  std::lock_guard lk(shared.mu);
  auto& waiting = shared.ledger.book(account_id).waiting;
  waiting.remove_if([id](const QueueEntry& e) { return e.id == id; });
}

// Takes the task's waiting entry out however acquire ends: with the window, or
// by its task giving up or being destroyed.
struct LeaveLine {
  std::shared_ptr<SharedLedger> shared;
  std::string account_id;
  uint64_t id;
  // Set by the early call in acquire, so the destructor does not search the ledger a second time.
  bool done = false;
  void now() {
    if (!done) dequeue_in(*shared, account_id, id);
    done = true;
  }
  ~LeaveLine() { now(); }
};

}  // namespace

// ---- FifoMutex ----

struct FifoMutex::Waiter {
  Waiter(runtime::Executor ex, uint64_t t) : slot(ex), ticket(t) {}
  runtime::OneShot<bool> slot;  // woken once the lock is handed over
  uint64_t ticket;
  bool granted = false;  // under mu_: the lock is this waiter's now
};

// Gives up the lock held so far before taking over the other one. Without the self check,
// assigning a hold to itself would release its lock.
FifoMutex::Hold& FifoMutex::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    m_ = std::move(o.m_);
    ticket_ = o.ticket_;
  }
  return *this;
}

void FifoMutex::Hold::release() {
  if (!m_) return;
  // Emptied before the unlock, so a repeated release finds nothing to do; the local pointer keeps
  // the mutex alive until unlock returns.
  auto m = std::move(m_);
  m_.reset();
  m->unlock();
}

// The caller must hold mu_. With a line present, locked_ stays true throughout the handover, so a
// newcomer's try_lock cannot slip in ahead of the waiter. The caller wakes the returned waiter
// after dropping mu_.
std::shared_ptr<FifoMutex::Waiter> FifoMutex::next_locked() {
  if (waiters_.empty()) {
    locked_ = false;
    return nullptr;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->granted = true;  // the lock stays taken: it passes straight to w
  return w;
}

void FifoMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    next = next_locked();
  }
  if (next) next->slot.set_value(true);
}

void FifoMutex::give_up(const std::shared_ptr<Waiter>& w) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(mu_);
    if (w->granted) {
      // Handed the lock but gone before it woke: pass it on.
      next = next_locked();
    } else {
      waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    }
  }
  if (next) next->slot.set_value(true);
}

std::optional<FifoMutex::Hold> FifoMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  // The hold shares ownership of the mutex, which therefore has to live in a shared_ptr, as
  // lock_of makes it.
  return Hold(shared_from_this(), ++tickets_);
}

runtime::Task<FifoMutex::Hold> FifoMutex::lock() {
  // Keeps the mutex alive while this coroutine is suspended in the line.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  uint64_t ticket = 0;
  {
    // Ticket and place in line are taken under one lock, so ticket order among the waiters is also
    // queue order.
    std::lock_guard lk(mu_);
    ticket = ++tickets_;
    if (locked_) {
      w = std::make_shared<Waiter>(ex, ticket);
      waiters_.push_back(w);
    } else {
      locked_ = true;
    }
  }
  if (!w) co_return Hold(self, ticket);

  // Leaves the line if the wait ends any other way than with the lock.
  struct GiveUp {
    std::shared_ptr<FifoMutex> m;
    std::shared_ptr<Waiter> w;
    ~GiveUp() {
      if (w) m->give_up(w);
    }
  } on_exit{self, w};
  auto r = co_await w->slot.wait();
  // A failed slot means no lock was received; on_exit still has its waiter and takes it out of the
  // line.
  if (r.index() == 1) throw asio::system_error(asio::error::operation_aborted);
  // From here the Hold owns the lock. Left set, on_exit would pass the same lock to the next
  // waiter while this task uses it.
  on_exit.w = nullptr;
  co_return Hold(self, ticket);
}

size_t FifoMutex::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

bool FifoMutex::locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

// ---- JSON forms ----

void to_json(Json& j, const QueueEntry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["note"] = e.note;
  j["since"] = e.since;
}

void to_json(Json& j, const QueueHistory& h) {
  j = Json::object();
  j["accountId"] = h.accountId;
  j["note"] = h.note;
  j["started"] = h.started;
  j["ended"] = h.ended;
  j["waited"] = h.waited;
}

void to_json(Json& j, const AccountQueue& a) {
  j = Json::object();
  j["accountId"] = a.accountId;
  // A free window is written as null, so the key is present either way.
  j["holder"] = a.holder ? Json(*a.holder) : Json();
  j["waiting"] = a.waiting;
}

void to_json(Json& j, const QueueSnapshot& s) {
  j = Json::object();
  j["accounts"] = s.accounts;
  j["history"] = s.history;
}

// Whole seconds, fractions dropped: 2500 ms gives 2. A clock before the epoch gives 0.
int64_t unix_seconds(const runtime::Clock& clock) {
  const int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : ms / 1000;
}

// ---- WindowGuard ----

WindowGuard::WindowGuard(std::string account_id, FifoMutex::Hold hold, std::shared_ptr<SharedLedger> ledger,
                         std::shared_ptr<const Listener> listener, runtime::Clock* clock)
    : account_id_(std::move(account_id)),
      hold_(std::move(hold)),
      ledger_(std::move(ledger)),
      listener_(std::move(listener)),
      clock_(clock) {}

WindowGuard& WindowGuard::operator=(WindowGuard&& o) noexcept {
  if (this != &o) {
    release();
    account_id_ = std::move(o.account_id_);
    hold_ = std::move(o.hold_);
    ledger_ = std::move(o.ledger_);
    listener_ = std::move(o.listener_);
    clock_ = o.clock_;
  }
  return *this;
}

void WindowGuard::release() {
  if (!hold_.owns()) return;
  {
    std::lock_guard lk(ledger_->mu);
    Ledger& l = ledger_->ledger;
    Book& b = l.book(account_id_);
    if (b.holder) {
      // A window taken at 107 after 7 seconds in line and released at 130 is stored as started
      // 107, ended 130, waited 7. New entries go in front, so the resize below drops the oldest.
      QueueHistory h{account_id_, std::move(b.holder->note), b.holder->since, unix_seconds(*clock_), b.holder_waited};
      b.holder.reset();
      l.history.push_front(std::move(h));
      if (l.history.size() > kHistoryLimit) l.history.resize(kHistoryLimit);
    }
  }
  announce(listener_, account_id_, false, "");
  // Last: the next waiter runs only after this release is recorded and announced.
  hold_.release();
  ledger_.reset();
  listener_.reset();
}

// ---- WindowQueue ----

WindowQueue::WindowQueue(runtime::Clock& clock) : clock_(clock) {}

void WindowQueue::attach(Listener listener) {
  auto l = std::make_shared<const Listener>(std::move(listener));
  std::shared_ptr<const Listener> old;
  {
    std::lock_guard lk(notifier_mu_);
    // Guards already given out keep the listener they were made with.
    old = std::exchange(notifier_, std::move(l));
  }
  // `old` is dropped here, outside the lock.
}

// Creates the account's mutex on first use and returns the same one afterwards. Sharing it lets
// locks_mu_ go before the caller waits on the window.
std::shared_ptr<FifoMutex> WindowQueue::lock_of(const std::string& account_id) {
  std::lock_guard lk(locks_mu_);
  auto& m = locks_[account_id];
  if (!m) m = std::make_shared<FifoMutex>();
  return m;
}

uint64_t WindowQueue::enqueue(const std::string& account_id, const std::string& note) {
  std::lock_guard lk(ledger_->mu);
  Ledger& l = ledger_->ledger;
  const uint64_t id = ++l.seq;
  l.book(account_id).waiting.push_back(QueueEntry{id, note, unix_seconds(clock_)});
  return id;
}

void WindowQueue::dequeue(const std::string& account_id, uint64_t id) { dequeue_in(*ledger_, account_id, id); }

WindowGuard WindowQueue::guard(const std::string& account_id, FifoMutex::Hold hold, const std::string& note,
                               bool counted, int64_t since0) {
  {
    std::lock_guard lk(ledger_->mu);
    Ledger& l = ledger_->ledger;
    // The holder gets a fresh id, not the one it had while waiting.
    const uint64_t id = ++l.seq;
    const int64_t t = unix_seconds(clock_);
    Book& b = l.book(account_id);
    b.holder = QueueEntry{id, note, t};
    // Queued at 100 and served at 107 counts as 7. For try_acquire, which never waits, since0 is
    // ignored and the wait is 0.
    b.holder_waited = counted ? t - since0 : 0;
  }
  std::shared_ptr<const Listener> listener;
  {
    // The copy goes into the guard, so the listener that hears the window taken also hears it
    // freed, even if attach replaces it in between.
    std::lock_guard lk(notifier_mu_);
    listener = notifier_;
  }
  announce(listener, account_id, true, note);
  return WindowGuard(account_id, std::move(hold), ledger_, std::move(listener), &clock_);
}

runtime::Task<WindowGuard> WindowQueue::acquire(std::string account_id, std::string note) {
  const int64_t since0 = unix_seconds(clock_);
  // Listed as waiting before the first try, so a task shows up even when the window is free.
  LeaveLine line{ledger_, account_id, enqueue(account_id, note)};
  auto m = lock_of(account_id);
  FifoMutex::Hold hold = co_await m->lock();
  // Leaves the waiting list before guard names the holder, so no snapshot shows one task in both
  // places.
  line.now();
  co_return guard(account_id, std::move(hold), note, true, since0);
}

std::optional<WindowGuard> WindowQueue::try_acquire(const std::string& account_id, const std::string& note) {
  auto hold = lock_of(account_id)->try_lock();
  if (!hold) return std::nullopt;
  return guard(account_id, std::move(*hold), note, false, 0);
}

// True only for the moment of the look; a caller that needs the window must use try_acquire and
// check its result.
bool WindowQueue::is_busy(const std::string& account_id) { return lock_of(account_id)->locked(); }

QueueSnapshot WindowQueue::snapshot() const {
  // One lock over the whole copy, so holders, lines and history belong to the same moment.
  std::lock_guard lk(ledger_->mu);
  const Ledger& l = ledger_->ledger;
  QueueSnapshot s;
  s.accounts.reserve(l.books.size());
  for (const auto& [id, b] : l.books)
    s.accounts.push_back(AccountQueue{id, b.holder, std::vector<QueueEntry>(b.waiting.begin(), b.waiting.end())});
  s.history.assign(l.history.begin(), l.history.end());
  return s;
}

Json queue_snapshot(const WindowQueue& q) { return Json(q.snapshot()); }

}  // namespace queue
