#pragma once
// The window queue: one automation at a time per account window, the others
// waiting first come first served, and a ledger of holders, waiters and the
// last 100 finished holds for the front end.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace queue {

using Json = nlohmann::ordered_json;

inline constexpr size_t kHistoryLimit = 100;

// A first-come-first-served asynchronous lock. A release with waiters hands
// the lock straight to the first of them, so nobody can slip in between.
class FifoMutex : public std::enable_shared_from_this<FifoMutex> {
 public:
  // The owned hold; releases on destruction.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<FifoMutex> m, uint64_t ticket) : m_(std::move(m)), ticket_(ticket) {}
    Hold(Hold&& o) noexcept : m_(std::move(o.m_)), ticket_(o.ticket_) {}
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();
    bool owns() const { return m_ != nullptr; }
    // Arrival number at the lock: holds are granted in increasing order.
    uint64_t ticket() const { return ticket_; }

   private:
    std::shared_ptr<FifoMutex> m_;
    uint64_t ticket_ = 0;
  };

  // Waits for the lock. A waiter that gives up (its wait cancelled or its task
  // destroyed) leaves the line, and a hand-over it missed passes to the next.
  runtime::Task<Hold> lock();
  std::optional<Hold> try_lock();
  size_t waiting() const;  // tasks in line
  bool locked() const;

 private:
  struct Waiter;
  void unlock();
  void give_up(const std::shared_ptr<Waiter>& w);
  // Under mu_: passes the lock to the first waiter, or frees it.
  std::shared_ptr<Waiter> next_locked();

  mutable std::mutex mu_;
  bool locked_ = false;
  uint64_t tickets_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct QueueEntry {
  uint64_t id = 0;
  std::string note;
  int64_t since = 0;
  bool operator==(const QueueEntry&) const = default;
};

struct QueueHistory {
  std::string accountId;
  std::string note;
  int64_t started = 0;
  int64_t ended = 0;
  int64_t waited = 0;
  bool operator==(const QueueHistory&) const = default;
};

struct Book {
  std::list<QueueEntry> waiting;
  std::optional<QueueEntry> holder;
  int64_t holder_waited = 0;
};

struct Ledger {
  std::deque<QueueHistory> history;   // newest first
  std::map<std::string, Book> books;  // byte order of account ids
  uint64_t seq = 0;

  Book& book(const std::string& account_id) { return books[account_id]; }
};

struct AccountQueue {
  std::string accountId;
  std::optional<QueueEntry> holder;
  std::vector<QueueEntry> waiting;
};

struct QueueSnapshot {
  std::vector<AccountQueue> accounts;
  std::vector<QueueHistory> history;
};

void to_json(Json& j, const QueueEntry& e);
void to_json(Json& j, const QueueHistory& h);
void to_json(Json& j, const AccountQueue& a);
void to_json(Json& j, const QueueSnapshot& s);

// (account id, busy, note): called after every take (true, the holder's note)
// and every release (false, ""), with none of the queue's locks held.
using Listener = std::function<void(const std::string& account_id, bool busy, const std::string& note)>;

struct SharedLedger {
  std::mutex mu;
  Ledger ledger;
};

// The right to use one account's window until it is dropped.
class WindowGuard {
 public:
  WindowGuard() = default;  // holds nothing
  WindowGuard(std::string account_id, FifoMutex::Hold hold, std::shared_ptr<SharedLedger> ledger,
              std::shared_ptr<const Listener> listener, runtime::Clock* clock);
  WindowGuard(WindowGuard&&) noexcept = default;
  WindowGuard& operator=(WindowGuard&& o) noexcept;
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;
  // Records the hold in the history, announces the release, then hands the
  // window to the next waiter.
  ~WindowGuard() { release(); }

  const std::string& account_id() const { return account_id_; }
  bool holds() const { return hold_.owns(); }

 private:
  void release();

  std::string account_id_;
  FifoMutex::Hold hold_;
  std::shared_ptr<SharedLedger> ledger_;
  std::shared_ptr<const Listener> listener_;
  runtime::Clock* clock_ = nullptr;
};

class WindowQueue {
 public:
  explicit WindowQueue(runtime::Clock& clock);
  WindowQueue(const WindowQueue&) = delete;
  WindowQueue& operator=(const WindowQueue&) = delete;

  // Installs the listener, replacing any earlier one.
  void attach(Listener listener);
  // Waits, without limit, until the task is first in line and the window is free.
  runtime::Task<WindowGuard> acquire(std::string account_id, std::string note);
  // The window if it is free this instant; never waits, never overtakes a waiter.
  std::optional<WindowGuard> try_acquire(const std::string& account_id, const std::string& note);
  // Some task holds the window (or is being handed it).
  bool is_busy(const std::string& account_id);
  QueueSnapshot snapshot() const;

  // Internal steps, public for the tests that watch the line.
  std::shared_ptr<FifoMutex> lock_of(const std::string& account_id);
  uint64_t enqueue(const std::string& account_id, const std::string& note);
  void dequeue(const std::string& account_id, uint64_t id);
  WindowGuard guard(const std::string& account_id, FifoMutex::Hold hold, const std::string& note, bool counted,
                    int64_t since0);

 private:
  runtime::Clock& clock_;
  std::shared_ptr<SharedLedger> ledger_ = std::make_shared<SharedLedger>();
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<FifoMutex>> locks_;
  std::mutex notifier_mu_;
  std::shared_ptr<const Listener> notifier_;
};

// Unix seconds as the ledger keeps them: a clock before 1970 reads 0.
int64_t unix_seconds(const runtime::Clock& clock);

// `queue_snapshot`: the whole ledger as JSON.
Json queue_snapshot(const WindowQueue& q);

}  // namespace queue
