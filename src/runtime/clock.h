#pragma once
// Time and randomness seams: loops and gaps sleep through a Clock so tests can
// run them on virtual time; random choices go through Random.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() const = 0;  // Unix milliseconds
  int64_t now() const { return now_ms() / 1000; }  // Unix seconds (floor for positive times)
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
  // Until `deadline_ms` on this clock: a wait that starts late still ends at
  // the deadline it was given, not that much later.
  virtual asio::awaitable<void> sleep_until(int64_t deadline_ms);
};

class RealClock final : public Clock {
 public:
  int64_t now_ms() const override;
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
};

// Time moves only when a test advances it; sleepers wake in deadline order
// (ties in the order they went to sleep).
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(int64_t start_ms = 1'700'000'000'000LL) : now_(start_ms) {}
  int64_t now_ms() const override;
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override;
  asio::awaitable<void> sleep_until(int64_t deadline_ms) override;

  void set(int64_t ms);
  // Moves time forward by d, waking every sleeper whose deadline is reached.
  void advance(std::chrono::milliseconds d);
  size_t sleepers() const;
  // Deadline of the next sleeper, if any.
  std::optional<int64_t> next_deadline() const;
  // Whether someone sleeps until exactly `deadline_ms`.
  bool sleeps_until(int64_t deadline_ms) const;

 private:
  mutable std::mutex mu_;
  int64_t now_;
  uint64_t seq_ = 0;
  // A wake-up sent before the sleeper starts waiting stays in the channel.
  using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Wake>> waiting_;
  asio::awaitable<void> wait_for(std::shared_ptr<Wake> wake, std::pair<int64_t, uint64_t> key);
};

class Random {
 public:
  virtual ~Random() = default;
  // Uniform integer in [lo, hi] (inclusive); lo when hi < lo.
  virtual int64_t uniform(int64_t lo, int64_t hi) = 0;
};

// libsodium's generator.
class SystemRandom final : public Random {
 public:
  int64_t uniform(int64_t lo, int64_t hi) override;
};

// Repeatable sequence for tests.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed);
  int64_t uniform(int64_t lo, int64_t hi) override;

 private:
  uint64_t state_;
};

// Version-4 UUIDs: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" and 32 lowercase hex digits.
std::string uuid_v4();
std::string uuid_hex();
// n UUIDs of the hyphenated form from one draw of random bytes (bulk creation).
std::vector<std::string> uuid_v4_many(size_t n);

}  // namespace runtime
