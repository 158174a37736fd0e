#pragma once
// Reading the text a view posts ({"cmd": name, "args": value}) into a command,
// with the limits every message meets before a JSON tree is built from it: a
// size cap for account pages, a nesting limit for every view, and no key given
// twice in one object (the tree would keep only the last of them, so a record
// read from it would take a value the sender may not have meant).
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace shell {

// Largest message an account page may post. A page answer above it is
// dropped unread; the call waiting for it ends by its own time limit.
inline constexpr size_t kPageMessageBytes = size_t(8) << 20;
// Deepest nesting of arrays and objects in any message; the deepest answer a
// bridge script gives is well under ten levels.
inline constexpr int kMessageDepth = 32;

struct MessageLimits {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  int max_depth = kMessageDepth;
};

// The limits of the ui view's messages and of an account page's.
inline MessageLimits ui_limits() { return MessageLimits{}; }
inline MessageLimits page_limits() { return MessageLimits{kPageMessageBytes, kMessageDepth}; }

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

// Parses one message; the refusal says why not. Size and nesting are checked
// on the text before any parsing.
std::variant<Message, MessageRefusal> parse_message(std::string_view text, const MessageLimits& limits);

// Nesting depth of the JSON text's arrays and objects (strings skipped), or
// nothing once it passes `limit`.
std::optional<int> nesting_depth(std::string_view text, int limit);

// Parses the message and hands it to the handler, or logs the refusal and
// answers with it. Used by every shell.
void deliver(const CommandHandler& handler, const Caller& caller, std::string_view text,
             const MessageLimits& limits, Reply reply);

}  // namespace shell
