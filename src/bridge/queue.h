#pragma once
// Placeholder: the per-account window queue (being written).
#include "runtime/clock.h"

namespace queue {
class WindowQueue {
 public:
  explicit WindowQueue(runtime::Clock& clock) : clock_(clock) {}

 private:
  [[maybe_unused]] runtime::Clock& clock_;
};
}  // namespace queue
