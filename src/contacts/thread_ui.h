#pragma once
// The core side of the thread bar the Zalo bridge script draws under the open
// conversation's header: it consumes the bar's five page events (note saved,
// auto-reply chosen, send later, export, conversation opened), stores notes
// and per-conversation auto-reply overrides, schedules one-recipient batches
// through jobs::add_jobs, sends the bar its data (hook setThreadInfo) and
// confirms with toasts. Two commands list and clear the overrides for the
// front end's auto-reply screen.
//
// Locks: runs on the thread that delivers the page event and never waits for
// a page; the database lock is taken only for short synchronous sections,
// never around add_jobs (it locks by itself) or a hook. The window queue is
// not used: the bar's data and notices reach the page while an automation
// holds the window.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "bridge/bridge.h"
#include "store/records.h"

namespace thread_ui {

using Json = nlohmann::ordered_json;

// Characters of a rule's reply in its label.
inline constexpr size_t kLabelReplyChars = 40;
// Keywords of a rule shown in its label.
inline constexpr size_t kLabelKeywords = 3;

inline constexpr const char* kNoThreadText = "Không xác định được hội thoại";
inline constexpr const char* kScheduleMissingText = "Thiếu hội thoại, nội dung hoặc giờ gửi";
inline constexpr const char* kDeletedTemplateText = "mẫu đã xoá";
inline constexpr const char* kDeletedRuleText = "luật đã xoá";

// One override as list_thread_autoreply answers it.
struct ThreadAutoReplyView {
  std::string targetId;
  std::string targetName;
  std::string mode;
  std::string label;  // the override label for mode "on", else empty
  int64_t updatedAt = 0;
};
void to_json(Json& j, const ThreadAutoReplyView& v);

// Handles the bar's five kinds ("export", "schedule", "note-save",
// "thread-open", "autoreply-set") and answers true; false for any other kind,
// which the caller relays. Never fails: failures are shown as toasts.
bool on_event(AppState& app, const std::string& account_id, const std::string& kind, const Json& payload);

// Reads the conversation's note, override, the account's rules and templates,
// the contact's exclusion and tags and the general switch, and sends them with
// setThreadInfo. Each unreadable part falls back to its empty value.
void push_thread_info(AppState& app, const std::string& account_id, const std::string& target_id,
                      const std::string& name);

// `list_thread_autoreply`: newest change first.
Result<std::vector<ThreadAutoReplyView>> list_thread_autoreply(AppState& app, const std::string& account_id);
// `clear_thread_autoreply`: no override is no failure; emits thread-autoreply
// and asks the page's bar to fetch its data again.
Result<void> clear_thread_autoreply(AppState& app, const std::string& account_id, const std::string& target_id);

// "<first three keywords> → <first 40 characters of the reply>[…]".
std::string rule_label(const db::AutoReply& rule);
// `mẫu "<name>"` or `luật "<rule label>"`, or the deleted text when the
// template or rule is gone. The caller holds the database lock.
std::string override_label(SQLite::Database& conn, const db::ThreadAutoReply& ov);

// A page hook in the account's window, not waited for; nothing without a window.
inline void eval(AppState& app, const std::string& account_id, bridge::Hook hook, const Json& arg) {
  bridge::hook(app.shell, account_id, hook, arg);
}
void toast(AppState& app, const std::string& account_id, const std::string& text, bool ok, bool clear_composer);

}  // namespace thread_ui
