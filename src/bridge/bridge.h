#pragma once
// Placeholder: the registry of pending page calls (being written).
#include "runtime/clock.h"
#include "shell/shell.h"

namespace bridge {
class Bridge {
 public:
  Bridge(shell::Shell& sh, runtime::Clock& clock) : shell_(sh), clock_(clock) {}

 private:
  [[maybe_unused]] shell::Shell& shell_;
  [[maybe_unused]] runtime::Clock& clock_;
};
}  // namespace bridge
