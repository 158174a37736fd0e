#include "shell/message.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"

namespace shell {

namespace {

auto log() { return logging::get("vireolan_lib::shell"); }

constexpr const char* kMalformed = "malformed message";
constexpr const char* kNoToken = "message without its view token";

// The objects and arrays open while the parser walks the text, with the keys
// each object has had so far.
struct Frame {
  bool object = false;
  std::unordered_set<std::string> keys;
  std::string key;  // the key whose value is being read
};

struct FirstRepeat {
  std::vector<std::string> path;  // keys of the enclosing objects, outermost first
  std::string key;
};

}  // namespace

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::optional<int> nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return std::nullopt;
      if (depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::variant<Message, MessageRefusal> parse_message(std::string_view text, const MessageLimits& limits) {
  if (text.size() > limits.max_bytes)
    return MessageRefusal{fmt::format("message of {} bytes is over the limit of {} bytes", text.size(),
                                      limits.max_bytes)};
  if (!nesting_depth(text, limits.max_depth))
    return MessageRefusal{fmt::format("message nested deeper than {} levels", limits.max_depth)};
  if (!limits.token.empty() && text.size() > kPageUntokenedBytes && text.find(limits.token) == std::string_view::npos)
    return MessageRefusal{kNoToken};

  std::vector<Frame> frames;
  std::optional<FirstRepeat> repeat;
  Json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t ev, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        frames.push_back(Frame{ev == E::object_start, {}, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key:
        if (!frames.empty() && parsed.is_string()) {
          Frame& f = frames.back();
          f.key = parsed.get<std::string>();
          if (!f.keys.insert(f.key).second && !repeat) {
            FirstRepeat r;
            for (size_t i = 0; i + 1 < frames.size(); ++i) r.path.push_back(frames[i].object ? frames[i].key : "");
            r.key = f.key;
            repeat = std::move(r);
          }
        }
        break;
      case E::value:
        break;
    }
    return true;
  };
  Json msg = Json::parse(text.begin(), text.end(), watch, false);
  if (msg.is_discarded() || !msg.is_object()) return MessageRefusal{kMalformed};
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return MessageRefusal{kMalformed};
  Message out;
  out.cmd = cmd->get<std::string>();
  if (repeat) {
    // Inside the arguments' object it is that command's argument error; the
    // argument named is the one whose value holds the repeated key.
    const auto& p = repeat->path;
    if (p.empty() || p[0] != "args" || (p.size() >= 2 && p[1].empty())) return MessageRefusal{kMalformed};
    std::string arg = p.size() >= 2 ? p[1] : repeat->key;
    return MessageRefusal{invalid_args_text(out.cmd, arg, fmt::format("duplicate field `{}`", repeat->key))};
  }
  auto args = msg.find("args");
  out.args = args == msg.end() ? Json::object() : std::move(*args);
  return out;
}

std::vector<std::string> RefusalLog::refused(const std::string& label, std::string line, Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto [it, fresh] = seen_.try_emplace(label);
  Seen& s = it->second;
  if (fresh || now - s.since >= every_) {
    if (s.more > 0) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.since).count();
      out.push_back(fmt::format("{}: {} more refused in {} s, the last: {}", label, s.more, secs, s.last));
    }
    s = Seen{now, 0, 0, {}};
  }
  if (s.logged < burst_) {
    ++s.logged;
    out.push_back(std::move(line));
  } else {
    ++s.more;
    s.last = std::move(line);
  }
  return out;
}

void deliver(const CommandHandler& handler, const Caller& caller, std::string_view text,
             const MessageLimits& limits, Reply reply) {
  auto parsed = parse_message(text, limits);
  if (auto* refused = std::get_if<MessageRefusal>(&parsed)) {
    if (!limits.refusals)
      log()->warn("{}: message refused: {}", caller.label, refused->text);
    else
      for (const auto& line :
           limits.refusals->refused(caller.label, fmt::format("{}: message refused: {}", caller.label, refused->text),
                                    RefusalLog::Clock::now()))
        log()->warn("{}", line);
    reply(false, refused->text);
    return;
  }
  auto& m = std::get<Message>(parsed);
  if (!handler) {
    reply(false, "Command " + m.cmd + " not found");
    return;
  }
  handler(caller, m.cmd, std::move(m.args), std::move(reply));
}

}  // namespace shell
