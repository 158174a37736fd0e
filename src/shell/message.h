#pragma once
// Reading the text a view posts ({"cmd": name, "args": value}) into a command,
// with the limits every message meets before a JSON tree is built from it: a
// size cap for account pages, a nesting limit for every view, and no key given
// twice in one object (the tree would keep only the last of them, so a record
// read from it would take a value the sender may not have meant).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace shell {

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
  // An account page's view token. The shell's page object puts it in front
  // of every text it posts (the token, then the {"cmd", "args"} JSON), and
  // only the bridge script holds that object: the page's own scripts and its
  // frames reach the channel but not the token, so a text that does not begin
  // with it is refused unread. Empty: not checked, nothing in front.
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

// Whether the text begins with the token (never for an empty token).
bool has_token(std::string_view text, std::string_view token);

// Parses one message; the refusal says why not. The token, the size and the
// nesting are checked on the text before any parsing, which takes time linear
// in the text's size.
std::variant<Message, MessageRefusal> parse_message(std::string_view text, const MessageLimits& limits);

// Nesting depth of the JSON text's arrays and objects (strings skipped), or
// nothing once it passes `limit`.
std::optional<int> nesting_depth(std::string_view text, int limit);

// Parses the message and hands it to the handler, or logs the refusal (through
// the limits' refusal log when given) and answers with it. Used by every shell.
void deliver(const CommandHandler& handler, const Caller& caller, std::string_view text,
             const MessageLimits& limits, Reply reply);

// Account pages' messages, read off the UI thread: a text without its view
// token is dropped at once, unread; the rest are parsed one after another on
// the inbox's own thread, in the order they came, and each command is handed
// to its handler on the UI thread. So a page's big or many messages never
// keep the UI thread from the front end's calls.
class PageInbox {
 public:
  using PostUi = std::function<void(std::function<void()>)>;
  // `post_ui` runs a function on the UI thread; texts waiting beyond
  // `max_waiting` bytes in all are refused.
  explicit PageInbox(PostUi post_ui, size_t max_waiting = kPageMessageBytes * 4);
  ~PageInbox();  // what still waits is dropped
  PageInbox(const PageInbox&) = delete;
  PageInbox& operator=(const PageInbox&) = delete;

  // One message of a page (`limits` with its view token).
  void take(CommandHandler handler, Caller caller, std::string text, MessageLimits limits, Reply reply);

 private:
  struct Item {
    CommandHandler handler;
    Caller caller;
    std::string text;
    MessageLimits limits;
    Reply reply;
  };
  void work();
  void hand_on(Item it);  // parses one and hands it on (or refuses it)

  PostUi post_ui_;
  size_t max_waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t waiting_ = 0;  // bytes of text in items_
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace shell
