#pragma once
// Leveled log lines on standard error, one named logger per module target
// ("vireolan_lib", "vireolan_lib::scheduler", ...). The filter comes from
// VIREOLAN_LOG ("info" by default; "warn,vireolan_lib::bridge=debug" sets
// per-target levels), the colour from VIREOLAN_LOG_STYLE (auto, always, never).
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

// Reads the environment and installs the stderr sink; safe to call again.
void init();
// Same, from explicit filter and style strings (tests).
void init(std::string_view filter, std::string_view style);

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Level a filter string gives a target (longest matching prefix wins).
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

// Extra sink (a test capturing lines); applies to existing and future loggers.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace logging
