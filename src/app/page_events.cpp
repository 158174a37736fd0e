#include "app/page_events.h"

#include <string_view>
#include <utility>

#include "base/config.h"
#include "contacts/contacts.h"
#include "contacts/thread_ui.h"
#include "facebook/account.h"
#include "shell/events.h"
#include "app/log.h"
#include "app/accounts.h"
#include "bridge/bridge.h"
#include "bridge/windows.h"
#include "sending/templates.h"
#include "sending/tmpl.h"
#include "store/kv.h"
#include "store/queries_accounts.h"
#include "store/queries_templates.h"

namespace accounts {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLabelPrefix = "zalo-";

std::optional<std::string> text_field(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool logged_in(const Json& status) {
  if (!status.is_object()) return false;
  auto it = status.find("loggedIn");
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

// The sign-in state a page status shows: logged in, on the login site, or
// neither (still loading, another site), which stores nothing.
std::optional<std::string> status_word(const Json& status) {
  if (logged_in(status)) return "logged_in";
  if (text_field(status, "host") == bridge::url_host(config::zalo_login_url())) return "logged_out";
  return std::nullopt;
}

// ---- hand-offs to modules built above this one ----

// A Facebook page's "ready" and "status": sign-in state, name, profile, checkpoint.
void facebook_status(AppState& app, const std::string& account_id, const Json& status) {
  facebook::on_status(app, account_id, status);
}

// The first contact synchronisation after a login, as a task on the runtime
// (none when one is already under way for the account).
void start_auto_sync(AppState& app, const std::string& account_id) {
  log()->debug("auto sync {}: due, contacts not synchronised yet", account_id);
  contacts::start_auto_sync(app, account_id);
}

// ---- the Zalo page's own events ----

struct StatusOutcome {
  bool changed = false;
  bool first_sync_due = false;
};

// Stores what a "ready" or "status" shows. A change of the Zalo name or the
// avatar alone is no change.
StatusOutcome store_status(AppState& app, const std::string& account_id, const std::string& word,
                           const Json& status) {
  StatusOutcome out;
  auto lk = app.db();
  std::optional<std::string> before;
  if (auto stored = db::get_account(lk.db, account_id); stored && stored->has_value()) before = (*stored)->status;
  auto updated = db::set_account_status(lk.db, account_id, word, text_field(status, "zaloName"),
                                        text_field(status, "zaloAvatar"));
  if (!updated) {
    log()->warn("status of {}: {}", account_id, updated.error());
    return out;
  }
  out.changed = *updated > 0 && before != word;
  if (out.changed && logged_in(status)) {
    // An unreadable marker counts as absent: one more synchronisation is harmless.
    auto marker = db::kv_get(lk.db, "contacts_synced:" + account_id);
    out.first_sync_due = !marker || !marker->has_value();
  }
  return out;
}

runtime::Task<void> fill_composer(AppState& app, std::string account_id, std::string text) {
  // The composer belongs to whoever holds the window: a send typing its own
  // text must not get a quick reply pasted into it.
  auto guard = app.queue.try_acquire(account_id, "Điền trả lời nhanh");
  if (!guard) {
    log()->warn("quick reply for {} not filled: the window is busy", account_id);
    co_return;
  }
  Json params = Json::object();
  params["text"] = std::move(text);
  auto r = co_await app.bridge.call(std::move(account_id), "fillComposer", std::move(params), kFillComposerLimit);
  if (!r) log()->warn("quick reply: {}", r.error());
}

// A clicked chip: the template rendered for the open conversation goes into
// the composer; nothing is sent. A template that is gone fills nothing.
void quick_reply(AppState& app, const std::string& account_id, const Json& payload) {
  const std::string template_id = text_field(payload, "id").value_or("");
  const std::string thread = text_field(payload, "thread").value_or("");
  std::optional<std::string> text;
  {
    auto lk = app.db();
    auto found = db::get_template(lk.db, account_id, template_id);
    if (!found)
      log()->warn("quick reply: {}", found.error());
    else if (found->has_value())
      text = std::move((*found)->text);
  }
  if (!text) return;
  app.rt.spawn(fill_composer(app, account_id, tmpl::render(*text, thread, app.random, app.clock)), "quick reply");
}

void relay(AppState& app, const std::string& account_id, const std::string& kind, const Json& payload) {
  events::bridge_event(app.shell, account_id, kind, payload, app.clock.now());
}

}  // namespace

void bridge_event(AppState& app, const std::string& view, const std::optional<std::string>& token,
                  const std::string& kind, const Json& payload) {
  // The main window and the front end's view are no account windows.
  if (view.size() <= kLabelPrefix.size() || view.compare(0, kLabelPrefix.size(), kLabelPrefix) != 0) return;
  if (!bridge::token_ok(app.shell, view, token)) {
    bridge::log_tokenless(view, "bridge_event");
    return;
  }
  const std::string account_id = view.substr(kLabelPrefix.size());
  log()->debug("bridge event {} from {}", bridge::page_value(kind), account_id);

  std::optional<db::Account> account;
  {
    auto lk = app.db();
    auto found = db::get_account(lk.db, account_id);
    if (!found) {
      log()->warn("bridge event {} from {}: {}", bridge::page_value(kind), account_id, found.error());
      return;
    }
    account = std::move(*found);
  }
  // A window that outlived its account (removal closes it a moment later).
  if (!account) return;

  const bool page_status = kind == "ready" || kind == "status";
  if (!account->is_zalo()) {
    if (page_status) facebook_status(app, account_id, payload);
    relay(app, account_id, kind, payload);
    return;
  }

  if (page_status) {
    if (auto word = status_word(payload)) {
      StatusOutcome out = store_status(app, account_id, *word, payload);
      if (out.changed) emit_accounts_changed(app.shell);
      if (out.first_sync_due) start_auto_sync(app, account_id);
    }
  }
  if (kind == "ready") templates::push_quick_replies(app, account_id);
  // The thread bar's own events go to the overlay logic and are never relayed.
  if (thread_ui::on_event(app, account_id, kind, payload)) return;
  if (kind == "quick-reply") quick_reply(app, account_id, payload);
  relay(app, account_id, kind, payload);
}

}  // namespace accounts
