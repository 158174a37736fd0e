#pragma once
// Reading the text a view posts ({"cmd": name, "args": value}) into a command,
// with the limits every message meets before a JSON tree is built from it: a
// size cap for account pages, a nesting limit for every view, and no key given
// twice in one object (the tree would keep only the last of them, so a record
// read from it would take a value the sender may not have meant).
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace shell {

// Above this size an account page's text must carry its view token to be
// parsed at all: a big text costs the UI thread to parse and a while to free.
inline constexpr size_t kPageUntokenedBytes = size_t(64) << 10;
// Largest message an account page may post. A page answer above it is
// dropped unread; the call waiting for it ends by its own time limit.
inline constexpr size_t kPageMessageBytes = size_t(8) << 20;
// Deepest nesting of arrays and objects in any message; the deepest answer a
// bridge script gives is well under ten levels.
inline constexpr int kMessageDepth = 32;

// Counts refused messages per view and says what to log: the first `burst`
// refusals of a view in each `every` one line each, the rest as one line with
// their count at the first refusal after the interval. A page posting thousands of bad
// messages a second must not fill the log, nor pay a line each on the UI thread.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(size_t burst = 20, Clock::duration every = std::chrono::seconds(10))
      : burst_(burst), every_(every) {}
  // The lines to log for this refusal, whose own line is `line` (none while
  // it is only counted).
  std::vector<std::string> refused(const std::string& label, std::string line, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point since{};
    size_t logged = 0, more = 0;
    std::string last;
  };
  size_t burst_;
  std::mutex mu_;
  Clock::duration every_;
  std::map<std::string, Seen> seen_;
};

struct MessageLimits {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  int max_depth = kMessageDepth;
  // An account page's view token: every message its bridge script posts
  // carries it (the page's own scripts can reach the channel but not the
  // token), so a text over kPageUntokenedBytes without it is refused
  // unread. Smaller ones go on to the command table, whose access rule and
  // token checks answer them. Empty: not checked.
  std::string token;
  // Where refusals are counted and logged sparingly; none: each is logged.
  RefusalLog* refusals = nullptr;
};

// The limits of the ui view's messages and of an account page's.
inline MessageLimits ui_limits() { return MessageLimits{}; }
inline MessageLimits page_limits() { return MessageLimits{kPageMessageBytes, kMessageDepth, {}, nullptr}; }
// An account page's limits with its view token and refusal log.
inline MessageLimits page_limits(std::string token, RefusalLog* refusals) {
  return MessageLimits{kPageMessageBytes, kMessageDepth, std::move(token), refusals};
}

struct Message {
  std::string cmd;
  Json args;  // an empty object when the message has none
};

// Why a message was refused; also the answer its sender gets (never holds
// the message itself). A repeated key inside a command's arguments reads as
// that command's argument error.
struct MessageRefusal {
  std::string text;
};

// "invalid args `{key}` for command `{cmd}`: {reason}"
std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason);

// Parses one message; the refusal says why not. Size, the token and nesting
// are checked on the text before any parsing.
std::variant<Message, MessageRefusal> parse_message(std::string_view text, const MessageLimits& limits);

// Nesting depth of the JSON text's arrays and objects (strings skipped), or
// nothing once it passes `limit`.
std::optional<int> nesting_depth(std::string_view text, int limit);

// Parses the message and hands it to the handler, or logs the refusal (through
// the limits' refusal log when given) and answers with it. Used by every shell.
void deliver(const CommandHandler& handler, const Caller& caller, std::string_view text,
             const MessageLimits& limits, Reply reply);

}  // namespace shell
