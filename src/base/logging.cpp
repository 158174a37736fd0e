/*
 * Routes log lines from named loggers through one shared distributing sink, so sinks can be
 * swapped without touching the loggers. Installing a configuration replaces the standard-error
 * sink and sets the levels of existing loggers again; a logger made later takes its level from the
 * stored filter. The first request for a logger installs the configuration from the environment if
 * nothing has done so yet.
 */
#include "base/logging.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace logging {
namespace {

struct State {
  std::mutex mu;
  std::string filter = "info";
  // Every logger writes to `root` alone; the sinks change inside it, under
  // its lock, so a sink removed while another thread logs is never called
  // once removal returns (a logger's own sink list has no lock).
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Mirrors the list inside root, so that install can swap the first entry and keep the rest.
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;  // the standard-error one first
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool ready = false;
};

// Never destroyed: threads that outlive main (the kept runtime, a
// notification on its way) may still log while static objects go away.
State& state() {
  static State& s = *new State;
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Ignores case. On false, out is left unassigned, so callers must test the result before using it;
// level_for then takes a lone word as a target name.
bool parse_level(const std::string& s, spdlog::level::level_enum& out) {
  std::string l = s;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") out = spdlog::level::trace;
  else if (l == "debug") out = spdlog::level::debug;
  else if (l == "info") out = spdlog::level::info;
  else if (l == "warn" || l == "warning") out = spdlog::level::warn;
  else if (l == "error") out = spdlog::level::err;
  else if (l == "off") out = spdlog::level::off;
  else return false;
  return true;
}

// The caller must hold s.mu, because the filter read here changes under that lock.
std::shared_ptr<spdlog::logger> make_locked(State& s, const std::string& target) {
  auto lg = std::make_shared<spdlog::logger>(target, s.root);
  lg->set_level(level_for(s.filter, target));
  lg->flush_on(spdlog::level::warn);
  return lg;
}

void install(std::string_view filter, std::string_view style) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.filter = filter.empty() ? "info" : std::string(filter);
  spdlog::color_mode mode = spdlog::color_mode::automatic;
  if (style == "always") mode = spdlog::color_mode::always;
  if (style == "never") mode = spdlog::color_mode::never;
  auto stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // The pattern goes on our sink only: sinks that tests add keep their own.
  stderr_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %^%l%$ %n: %v");
  std::vector<std::shared_ptr<spdlog::sinks::sink>> keep;
  // Once ready, entry 0 is the previous standard-error sink and is dropped; before that,
  // everything listed is kept.
  for (size_t i = s.ready ? 1 : 0; i < s.sinks.size(); ++i) keep.push_back(s.sinks[i]);
  s.sinks.clear();
  s.sinks.push_back(stderr_sink);
  for (auto& k : keep) s.sinks.push_back(k);
  s.root->set_sinks(s.sinks);
  s.ready = true;
  // Loggers already handed out stay in use, so a new filter reaches them only through this loop.
  for (auto& [name, lg] : s.loggers) lg->set_level(level_for(s.filter, name));
}

}  // namespace

// Walks the comma-separated entries, with best holding the length of the longest name matched so
// far. For "warn,vireolan_lib::bridge=debug" and target "vireolan_lib::bridge", the first entry
// gives warn with best 0, then the 20-character name gives debug; "vireolan_lib::scheduler" stays
// at warn.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::info;
  size_t best = 0;
  bool have_default = false;
  size_t pos = 0;
  std::string f(filter);
  while (pos <= f.size()) {
    size_t comma = f.find(',', pos);
    std::string item = trim(std::string_view(f).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    // Stepping past the end after the last entry stops the loop; an empty filter makes one pass
    // and stays at info.
    pos = comma == std::string::npos ? f.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    spdlog::level::level_enum lv;
    if (eq == std::string::npos) {
      if (parse_level(item, lv)) {
        // A plain level is only the default, so it must not override a target already matched,
        // whichever comes first.
        if (best == 0) level = lv;
        have_default = true;
      } else if (target.substr(0, item.size()) == item && item.size() > best) {
        // A bare target name enables everything for it.
        best = item.size();
        level = spdlog::level::trace;
      }
      continue;
    }
    std::string name = trim(std::string_view(item).substr(0, eq));
    if (!parse_level(trim(std::string_view(item).substr(eq + 1)), lv)) continue;
    bool matches = target.substr(0, name.size()) == name &&
                   (target.size() == name.size() || target.substr(name.size(), 2) == "::");
    // Between "=" entries of equal length the later one wins, because of >=.
    if (matches && name.size() >= best) {
      best = name.size();
      level = lv;
    }
  }
  (void)have_default;
  return level;
}

void init() {
  const char* f = std::getenv("VIREOLAN_LOG");
  const char* st = std::getenv("VIREOLAN_LOG_STYLE");
  install(f ? f : "info", st ? st : "auto");
}

void init(std::string_view filter, std::string_view style) { install(filter, style); }

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.ready) {
      auto it = s.loggers.find(target);
      if (it != s.loggers.end()) return it->second;
      auto lg = make_locked(s, target);
      s.loggers.emplace(target, lg);
      return lg;
    }
  }
  // Runs after the lock is released, because install locks the same non-recursive mutex. It sets
  // ready, so the second get takes the branch above.
  init();
  return get(target);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!state().ready) init();
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.sinks.push_back(sink);
  s.root->add_sink(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::erase(s.sinks, sink);
  s.root->remove_sink(sink);
}

}  // namespace logging
