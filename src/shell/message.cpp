#include "shell/message.h"

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"

namespace shell {

namespace {

auto log() { return logging::get("vireolan_lib::shell"); }

constexpr const char* kMalformed = "malformed message";
constexpr const char* kNoToken = "message without its view token";

// The first key given twice in one object: the keys of the enclosing
// objects (empty for an array level), outermost first, and the key itself.
struct FirstRepeat {
  std::vector<std::string> path;
  std::string key;
};

// Builds the tree of a message in time linear in its text. The tree's object
// type looks a key up by walking its members, so adding members through it
// would cost the square of their count (a 64 KiB object of 7,000 keys took a
// sixth of a second); here members are appended, and a key given twice is
// found with a set per object once it has more than a few members.
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::optional<FirstRepeat> repeat;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Open& o = open_.back();
    auto& members = o.node->get_ref<Json::object_t&>();
    // A repeat is kept as a second member: the message is refused whole.
    if (seen(o, members, k) && !repeat) {
      FirstRepeat r;
      for (size_t i = 0; i + 1 < open_.size(); ++i)
        r.path.push_back(open_[i].node->is_object() ? open_[i].key : std::string());
      r.key = k;
      repeat = std::move(r);
    }
    if (o.keys) o.keys->insert(k);
    o.key = k;
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Below this many members a repeat is looked for by walking them.
  static constexpr size_t kWalkedKeys = 8;
  struct Open {
    Json* node;
    std::string key;  // objects: the key whose value is being read
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  static bool seen(Open& o, const Json::object_t& members, const std::string& k) {
    if (!o.keys && members.size() >= kWalkedKeys) {
      o.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) o.keys->insert(m.first);
    }
    if (o.keys) return o.keys->count(k) != 0;
    for (const auto& m : members)
      if (m.first == k) return true;
    return false;
  }

  // Where the next value goes: the root, the open array's end or the member
  // slot its key made.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = open_.back().node;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    open_.push_back(Open{place(std::move(v)), {}, nullptr});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  Json* slot_ = nullptr;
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

namespace {

std::string too_big(size_t bytes, const MessageLimits& limits) {
  return fmt::format("message of {} bytes is over the limit of {} bytes", bytes, limits.max_bytes);
}

}  // namespace

bool has_token(std::string_view text, std::string_view token) {
  if (token.empty() || text.size() < token.size()) return false;
  // Every byte compared, so how long the check takes tells nothing of the token.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(text[i] ^ token[i]);
  return diff == 0;
}

std::variant<Message, MessageRefusal> parse_message(std::string_view text, const MessageLimits& limits) {
  if (!limits.token.empty()) {
    if (!has_token(text, limits.token)) return MessageRefusal{kNoToken};
    text.remove_prefix(limits.token.size());
  }
  if (text.size() > limits.max_bytes) return MessageRefusal{too_big(text.size(), limits)};
  if (!nesting_depth(text, limits.max_depth))
    return MessageRefusal{fmt::format("message nested deeper than {} levels", limits.max_depth)};

  TreeBuilder tree;
  if (!Json::sax_parse(text.begin(), text.end(), &tree) || !tree.root.is_object()) return MessageRefusal{kMalformed};
  Json& msg = tree.root;
  const auto& repeat = tree.repeat;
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

namespace {

// Logs a refusal (through the limits' refusal log when given) and answers with it.
void refuse(const Caller& caller, const MessageLimits& limits, const std::string& why, const Reply& reply) {
  if (!limits.refusals)
    log()->warn("{}: message refused: {}", caller.label, why);
  else
    for (const auto& line : limits.refusals->refused(
             caller.label, fmt::format("{}: message refused: {}", caller.label, why), RefusalLog::Clock::now()))
      log()->warn("{}", line);
  reply(false, why);
}

}  // namespace

void deliver(const CommandHandler& handler, const Caller& caller, std::string_view text,
             const MessageLimits& limits, Reply reply) {
  auto parsed = parse_message(text, limits);
  if (auto* refused = std::get_if<MessageRefusal>(&parsed)) return refuse(caller, limits, refused->text, reply);
  auto& m = std::get<Message>(parsed);
  if (!handler) {
    reply(false, "Command " + m.cmd + " not found");
    return;
  }
  handler(caller, m.cmd, std::move(m.args), std::move(reply));
}

PageInbox::PageInbox(PostUi post_ui, size_t max_waiting)
    : post_ui_(std::move(post_ui)), max_waiting_(max_waiting), thread_([this] { work(); }) {}

PageInbox::~PageInbox() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PageInbox::take(CommandHandler handler, Caller caller, std::string text, MessageLimits limits, Reply reply) {
  if (!limits.token.empty() && !has_token(text, limits.token)) return refuse(caller, limits, kNoToken, reply);
  // Oversized ones are refused before they are queued (the rest of the checks wait).
  if (const size_t bytes = text.size() - limits.token.size(); bytes > limits.max_bytes)
    return refuse(caller, limits, too_big(bytes, limits), reply);
  std::optional<size_t> full;
  {
    std::lock_guard lk(mu_);
    if (waiting_ + text.size() > max_waiting_) {
      full = waiting_;
    } else {
      waiting_ += text.size();
      items_.push_back(
          Item{std::move(handler), std::move(caller), std::move(text), std::move(limits), std::move(reply)});
    }
  }
  if (full) return refuse(caller, limits, fmt::format("{} bytes of messages wait to be read already", *full), reply);
  cv_.notify_one();
}

void PageInbox::work() {
  for (;;) {
    Item it;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !items_.empty(); });
      if (stop_) return;
      it = std::move(items_.front());
      items_.pop_front();
    }
    const size_t bytes = it.text.size();
    hand_on(std::move(it));
    std::lock_guard lk(mu_);
    waiting_ -= bytes;
  }
}

void PageInbox::hand_on(Item it) {
  auto parsed = parse_message(it.text, it.limits);
  std::string().swap(it.text);
  if (auto* refused = std::get_if<MessageRefusal>(&parsed))
    return refuse(it.caller, it.limits, refused->text, it.reply);
  // Handed over whole: the handler and what it answers stay on the UI thread.
  auto item = std::make_shared<Item>(std::move(it));
  auto msg = std::make_shared<Message>(std::move(std::get<Message>(parsed)));
  post_ui_([item, msg] {
    if (!item->handler) return item->reply(false, "Command " + msg->cmd + " not found");
    item->handler(item->caller, msg->cmd, std::move(msg->args), std::move(item->reply));
  });
}

}  // namespace shell
