#pragma once
// Where start-up time goes: each step logs "start-up mark <stage> at <µs>"
// (the monotonic clock, comparable across processes) and the milliseconds
// since main. Marks made before logging is up are held and logged then.
#include <string_view>

namespace startup_marks {

// Records a stage; the first mark of the process is taken as main's start.
void mark(std::string_view stage);
// Logging is up: held marks are logged now, later ones as they come.
void logging_ready();

}  // namespace startup_marks
