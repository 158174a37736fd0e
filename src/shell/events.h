#pragma once
// The events the core sends to the front end, one function each. They go to
// the ui view only (Shell::emit); account pages never receive them. Sending is
// fire-and-forget: a failure to emit is ignored and changes nothing else.
// Payload keys are camelCase in the order written here; the four reload
// events carry JSON null.
//
// Part of the base library so that every module may send them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace events {

using Json = nlohmann::ordered_json;

// Every event name, in catalogue order.
inline constexpr std::array<std::string_view, 19> NAMES = {
    "accounts-changed", "app-settings-changed", "auto-reply",      "bridge-event",     "contacts-changed",
    "export-progress",  "facebook-checkpoint",  "fb-enrich-progress", "fb-groups-changed", "fb-posts-changed",
    "friends-bulk",     "friends-changed",      "jobs-changed",    "settings-changed", "thread-autoreply",
    "update-available", "update-progress",      "window-busy",     "zalo-export",
};

// Sends one event; swallows any failure.
void emit(shell::Shell& sh, std::string_view name, const Json& payload);

// ---- reload requests (payload null) ----
void accounts_changed(shell::Shell& sh);
void app_settings_changed(shell::Shell& sh);
void friends_changed(shell::Shell& sh);
void jobs_changed(shell::Shell& sh);

// ---- with payload ----
// {accountId, target}: after each auto-reply attempt; target is the conversation's name.
void auto_reply(shell::Shell& sh, const std::string& account_id, const std::string& target);
// {accountId, kind, payload, t}: a page event relayed; t in Unix seconds.
void bridge_event(shell::Shell& sh, const std::string& account_id, const std::string& kind, const Json& payload,
                  int64_t t);
// {accountId, friends, groups, auto}
void contacts_changed(shell::Shell& sh, const std::string& account_id, int64_t friends, int64_t groups,
                      bool auto_sync);
// {phase, done, total, note, accountId}; phase "load", "images", "write" or
// "done". The account lets a screen ignore another account's export.
void export_progress(shell::Shell& sh, const std::string& account_id, const std::string& phase, uint64_t done,
                     uint64_t total, const std::optional<std::string>& note);
// {accountId}
void facebook_checkpoint(shell::Shell& sh, const std::string& account_id);
// {accountId, done, total, name}
void fb_enrich_progress(shell::Shell& sh, const std::string& account_id, int64_t done, int64_t total,
                        const std::string& name);
// {accountId}
void fb_groups_changed(shell::Shell& sh, const std::string& account_id);
// {accountId}, or {} when no single account is meant.
void fb_posts_changed(shell::Shell& sh, const std::optional<std::string>& account_id);
// {accountId, kind, done, total, running, note}; kind "zalo" or "tool".
void friends_bulk(shell::Shell& sh, const std::string& account_id, const std::string& kind, uint64_t done,
                  uint64_t total, bool running, const std::optional<std::string>& note);
// {accountId}: null when every account changed (the tray's pause and resume).
void settings_changed(shell::Shell& sh, const std::optional<std::string>& account_id);
// {accountId}
void thread_autoreply(shell::Shell& sh, const std::string& account_id);
// The updater::UpdateInfo record as its JSON object.
void update_available(shell::Shell& sh, const Json& update_info);
// {downloaded, total}; total null when the server announced no size.
void update_progress(shell::Shell& sh, uint64_t downloaded, std::optional<uint64_t> total);
// {accountId, busy, note}
void window_busy(shell::Shell& sh, const std::string& account_id, bool busy, const std::string& note);
// {accountId, targetId, name}
void zalo_export(shell::Shell& sh, const std::string& account_id, const std::string& target_id,
                 const std::string& name);

}  // namespace events
