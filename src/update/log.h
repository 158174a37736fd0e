#pragma once
// The loggers this folder's sources share (one definition, so that the
// sources can also be compiled as one unit).
#include <memory>

#include "base/logging.h"

namespace updater {
inline std::shared_ptr<spdlog::logger> log() { return logging::get("vireolan_lib::updater"); }
}  // namespace updater
