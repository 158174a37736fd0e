// Auto-reply: the loop and its pass.
#include "contacts/autoreply.h"

#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text_unicode.h"
#include "bridge/windows.h"
#include "sending/tmpl.h"
#include "settings/settings.h"
#include "sending/signed_out.h"
#include "shell/events.h"
#include "store/db.h"
#include "store/queries_accounts.h"
#include "store/queries_autoreply.h"
#include "store/queries_contacts.h"

namespace autoreply {

namespace {

auto log() { return logging::get("vireolan_lib::autoreply"); }

// What one account needs from the store for a pass.
struct AccountPlan {
  std::vector<db::AutoReply> rules;  // enabled ones, oldest first; none while the switch is off
  std::vector<db::ThreadAutoReply> overrides;
  bool any_on() const {
    for (const auto& o : overrides)
      if (o.mode == "on") return true;
    return false;
  }
};

AccountPlan plan_of(AppState& app, const std::string& account_id) {
  AccountPlan plan;
  auto lk = app.db();
  if (settings::load(lk.db, account_id).autoReplyEnabled) {
    if (auto rules = db::list_auto_replies(lk.db, account_id)) {
      for (auto& r : *rules)
        if (r.enabled) plan.rules.push_back(std::move(r));
    }
  }
  if (auto ovs = db::list_thread_autoreply(lk.db, account_id)) plan.overrides = std::move(*ovs);
  return plan;
}

const db::ThreadAutoReply* override_of(const AccountPlan& plan, const std::string& target_id) {
  for (const auto& o : plan.overrides)
    if (o.target_id == target_id) return &o;
  return nullptr;
}

// The reply for a new message, or none.
std::optional<Choice> choose(AppState& app, const AccountPlan& plan, const InboxItem& item) {
  if (const auto* ov = override_of(plan, item.id)) {
    if (ov->mode == "on") {
      auto lk = app.db();
      return resolve_override(lk.db, *ov);
    }
    if (ov->mode == "off") return std::nullopt;
  }
  for (const auto& rule : plan.rules)
    if (applies(rule, item.kind, item.text)) return Choice{rule.id, rule.reply, rule.cooldownSecs};
  return std::nullopt;
}

void write_log(AppState& app, const std::string& account_id, const InboxItem& item, const Choice& choice,
               const std::string& reply, const std::optional<std::string>& error, int64_t at) {
  auto lk = app.db();
  auto inserted = db::attempt([&] {
    return db::execute(lk.db,
                       "INSERT INTO auto_reply_log(account_id, target_id, target_name, rule_id, incoming, reply, "
                       "error, at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       account_id, item.id, item.name, choice.source_id,
                       std::string(text::first_code_points(item.text, kIncomingChars)), reply, error, at);
  });
  if (!inserted) return;
  (void)db::attempt([&] {
    return db::execute(lk.db,
                       "DELETE FROM auto_reply_log WHERE account_id = ?1 AND id NOT IN (SELECT id FROM "
                       "auto_reply_log WHERE account_id = ?1 ORDER BY at DESC LIMIT ?2)",
                       account_id, kLogKeep);
  });
}

// Sends one reply and records the attempt.
runtime::Task<void> reply_to(AppState& app, std::string account_id, InboxItem item, Choice choice, int64_t now) {
  const std::string text = tmpl::render(choice.reply, item.name, app.random, app.clock);
  bool hidden = item.id.starts_with("h:");
  if (!hidden) {
    auto lk = app.db();
    auto h = db::contact_is_hidden(lk.db, account_id, item.id);
    hidden = (h && *h) || item.hidden;
  }
  // Outside the database lock: the credential store may take a while.
  std::optional<std::string> pin;
  if (hidden) {
    auto got = co_await settings::hidden_pin_async(app, account_id);
    if (got) pin = std::move(*got);  // unreadable: the page answers that the chat needs a PIN
  }
  Json params = Json::object();
  params["query"] = item.name;
  params["targetId"] = item.id;
  params["text"] = text;
  params["images"] = Json::array();
  params["splitImages"] = false;
  params["hidden"] = hidden;
  params["hiddenPin"] = pin ? Json(*pin) : Json(nullptr);
  Result<Json> sent = co_await app.bridge.call(account_id, "sendMessage", std::move(params), kSendLimit);

  log()->info("auto reply {} -> {} ({}): {}", account_id, item.name, choice.source_id, outcome_text(sent));
  write_log(app, account_id, item, choice, text, sent ? std::nullopt : std::optional<std::string>(sent.error()), now);
  events::auto_reply(app.shell, account_id, item.name);
}

// One account of a pass, its window held.
runtime::Task<void> visit(AppState& app, Memory& mem, const std::string& account_id, const AccountPlan& plan) {
  Result<Json> answer = co_await app.bridge.call(account_id, "inbox", nullptr, kInboxLimit);
  if (!answer) co_return;
  auto read = read_inbox(*answer);
  if (!read) {
    // Like a failed call: a list that cannot be read must not count as seen.
    log()->debug("auto reply {}: inbox unreadable: {}", account_id, read.error());
    co_return;
  }
  std::vector<InboxItem> items = std::move(*read);
  const bool first = !mem.seen_accounts.contains(account_id);
  // An empty first read is most likely a list not rendered yet: marking the
  // account seen now would turn its whole backlog into replies next pass.
  if (first && items.empty()) co_return;

  std::unordered_set<std::string> excluded;
  {
    auto lk = app.db();
    for (auto& item : items) {
      if (!item.name.empty()) continue;
      if (auto name = db::contact_name(lk.db, account_id, item.id); name && *name) item.name = std::move(**name);
    }
    if (auto ids = db::excluded_ids(lk.db, account_id)) excluded = std::move(*ids);
  }
  mem.seen_accounts.insert(account_id);

  for (auto& item : items) {
    const Memory::Key key{account_id, item.id};
    if (first) {
      mem.last_seen[key] = item.lastMsgMs;
      continue;
    }
    auto seen = mem.last_seen.find(key);
    const int64_t last = seen == mem.last_seen.end() ? 0 : seen->second;
    if (item.unread <= 0 || item.sender == kOwnSender || item.system || item.lastMsgMs <= last) continue;
    // From here the message counts as handled, whether or not a reply follows.
    mem.last_seen[key] = item.lastMsgMs;
    if (excluded.contains(item.id)) continue;
    if (is_media_placeholder(item.text)) continue;
    auto choice = choose(app, plan, item);
    if (!choice) continue;

    const int64_t now = app.clock.now();
    auto replied = mem.last_reply.find(key);
    if (choice->cooldown >= 1 && replied != mem.last_reply.end() && now - replied->second < choice->cooldown)
      continue;
    // Before the send: a failed send also waits out the cooldown.
    mem.last_reply[key] = now;
    co_await reply_to(app, account_id, item, std::move(*choice), now);
    co_await app.clock.sleep(kReplyPause);
  }
}

void debug_escape(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string outcome_text(const Result<Json>& outcome) {
  if (outcome) return "Ok(\"ok\")";
  std::string out = "Err(\"";
  debug_escape(out, outcome.error());
  out += "\")";
  return out;
}

runtime::Task<void> auto_reply_loop(AppState& app) {
  Memory mem;
  co_await runtime::run_loop(
      app.clock, kPassPeriod, [&] { return run_pass(app, mem); },
      [](const std::string& e) { log()->error("auto reply pass: {}", e); });
}

runtime::Task<void> run_pass(AppState& app, Memory& mem) {
  std::vector<db::Account> accounts;
  {
    auto lk = app.db();
    if (auto listed = db::list_accounts(lk.db)) {
      for (auto& a : *listed)
        if (a.is_zalo()) accounts.push_back(std::move(a));
    }
  }
  for (const auto& account : accounts) {
    const AccountPlan plan = plan_of(app, account.id);
    if (plan.rules.empty() && !plan.any_on()) {
      mem.seen_accounts.erase(account.id);
      continue;
    }
    // Signed out, or no window: what arrives meanwhile is seen, not answered,
    // at the next visit.
    if (!bridge::zalo_window(app.shell, account.id) || signed_out::stored(account)) {
      mem.seen_accounts.erase(account.id);
      continue;
    }
    auto guard = app.queue.try_acquire(account.id, kBusyNote);
    if (!guard) continue;  // another task has the window; next pass
    co_await visit(app, mem, account.id, plan);
  }
}

}  // namespace autoreply
