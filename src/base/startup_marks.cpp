/*
 * Timestamps start-up stages and logs them in the order they were recorded, queueing them until
 * logging is ready. One mutex covers the queue, the ready flag and the first timestamp, and it is
 * held while logging so that queued marks come out before newer ones.
 */
#include "base/startup_marks.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace startup_marks {

namespace {

struct Mark {
  std::string stage;
  std::chrono::steady_clock::time_point at;
};

std::mutex mu;
std::vector<Mark> held;
bool ready = false;
std::chrono::steady_clock::time_point first;

void log_one(const Mark& m) {
  using namespace std::chrono;
  logging::get("vireolan_lib")
      ->info("start-up mark {} at {} ({} ms since main)", m.stage,
             duration_cast<microseconds>(m.at.time_since_epoch()).count(),
             duration_cast<milliseconds>(m.at - first).count());
}

}  // namespace

void mark(std::string_view stage) {
  Mark m{std::string(stage), std::chrono::steady_clock::now()};
  std::lock_guard lk(mu);
  // A default time point means that no mark has been made yet.
  if (first == std::chrono::steady_clock::time_point{}) first = m.at;
  if (ready)
    log_one(m);
  else
    held.push_back(std::move(m));
}

void logging_ready() {
  std::lock_guard lk(mu);
  if (ready) return;
  ready = true;
  for (const auto& m : held) log_one(m);
  held.clear();
}

}  // namespace startup_marks
