/*
 * Supplies time, waiting and random numbers. Real waits use an asio steady timer; virtual ones are
 * entries in a mutex-guarded map, ordered by deadline and sequence number, which advance() empties
 * from the front. Both generators share one range reduction and differ only in the source of their
 * 64-bit draws, while the UUID builders take bytes straight from libsodium.
 */
#include "runtime/clock.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace runtime {

int64_t RealClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> RealClock::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

int64_t VirtualClock::now_ms() const {
  std::lock_guard lk(mu_);
  return now_;
}

// The time left is worked out once: deadline 10000 at time 9400 sleeps 600 ms, and a deadline
// already reached returns at once. On RealClock a later change of the system time does not move
// the wait.
asio::awaitable<void> Clock::sleep_until(int64_t deadline_ms) {
  const int64_t left = deadline_ms - now_ms();
  if (left > 0) co_await sleep(std::chrono::milliseconds(left));
}

asio::awaitable<void> VirtualClock::sleep(std::chrono::milliseconds d) {
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  std::pair<int64_t, uint64_t> key;
  {
    // Reading now_ and registering share one lock, so advance() cannot slip in between and miss
    // this sleeper.
    std::lock_guard lk(mu_);
    if (d.count() <= 0) co_return;
    key = {now_ + d.count(), seq_++};
    waiting_.emplace(key, wake);
  }
  co_await wait_for(std::move(wake), key);
}

asio::awaitable<void> VirtualClock::sleep_until(int64_t deadline_ms) {
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  std::pair<int64_t, uint64_t> key;
  {
    std::lock_guard lk(mu_);
    if (deadline_ms <= now_) co_return;
    key = {deadline_ms, seq_++};
    waiting_.emplace(key, wake);
  }
  co_await wait_for(std::move(wake), key);
}

asio::awaitable<void> VirtualClock::wait_for(std::shared_ptr<Wake> wake, std::pair<int64_t, uint64_t> key) {
  asio::error_code ec;
  // The error lands in ec instead of being thrown, so a cancelled wait still reaches the erase
  // below.
  co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lk(mu_);
  waiting_.erase(key);  // already gone when woken; present when cancelled from outside
}

// Wakes nobody: sleepers whose deadline is now past stay registered until the next advance(), even
// one of zero.
void VirtualClock::set(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ = ms;
}

void VirtualClock::advance(std::chrono::milliseconds d) {
  int64_t target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d.count();
  }
  // Each turn reads the map afresh, so a sleeper that registers meanwhile is woken too if its
  // deadline is within target. From 1000 with sleepers at 1500 and 2000, advancing by 800 wakes
  // the first at 1500 and ends at 1800.
  for (;;) {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.begin();
      if (it == waiting_.end() || it->first.first > target) {
        now_ = target;
        return;
      }
      // set() may already have moved the time past this deadline; max keeps it from stepping back.
      now_ = std::max(now_, it->first.first);
      w = it->second;
      waiting_.erase(it);
    }
    w->try_send(asio::error_code{}, 0);
  }
}

size_t VirtualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

std::optional<int64_t> VirtualClock::next_deadline() const {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.begin()->first.first;
}

bool VirtualClock::sleeps_until(int64_t deadline_ms) const {
  std::lock_guard lk(mu_);
  // Zero is the lowest sequence number, so this finds the first sleeper of that deadline.
  auto it = waiting_.lower_bound({deadline_ms, 0});
  return it != waiting_.end() && it->first.first == deadline_ms;
}

namespace {
void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

uint64_t random_below(uint64_t bound, uint64_t (*next)(void*), void* ctx) {
  // Rejection sampling keeps the distribution uniform.
  if (bound == 0) return next(ctx);
  // limit is a multiple of bound, so below it each remainder is equally frequent. For bound 10 the
  // maximum ends in 615 and limit in 610; the six values from there up are drawn again.
  uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  for (;;) {
    uint64_t r = next(ctx);
    if (r < limit) return r % bound;
  }
}

uint64_t sodium_next(void*) {
  uint64_t r;
  randombytes_buf(&r, sizeof r);
  return r;
}

uint64_t splitmix_next(void* ctx) {
  uint64_t& s = *static_cast<uint64_t*>(ctx);
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int64_t in_range(int64_t lo, int64_t hi, uint64_t (*next)(void*), void* ctx) {
  if (hi <= lo) return lo;
  // Unsigned arithmetic wraps where signed would overflow. For lo -3 and hi 3 the span is 7, and a
  // reduced draw of 5 gives 2.
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;  // 0 means the full range
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + random_below(span, next, ctx));
}
}  // namespace

int64_t SystemRandom::uniform(int64_t lo, int64_t hi) {
  ensure_sodium();
  return in_range(lo, hi, sodium_next, nullptr);
}

SeededRandom::SeededRandom(uint64_t seed) : state_(seed) {}

int64_t SeededRandom::uniform(int64_t lo, int64_t hi) { return in_range(lo, hi, splitmix_next, &state_); }

namespace {
std::string hex16() {
  ensure_sodium();
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Makes the version digit 4; the next line sets the variant bits, so that byte 8 starts with 8,
  // 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 32);
}
}  // namespace

std::string uuid_hex() { return hex16(); }

std::string uuid_v4() {
  std::string h = hex16();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::vector<std::string> uuid_v4_many(size_t n) {
  ensure_sodium();
  std::vector<unsigned char> bytes(n * 16);
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    unsigned char* b = &bytes[k * 16];
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    std::string s(36, '-');
    // Byte 4 would start at position 8, which holds a hyphen, so its digits go to 9 and 10.
    for (size_t i = 0, at = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphens stay
      s[at++] = kHex[b[i] >> 4];
      s[at++] = kHex[b[i] & 0x0f];
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace runtime
