/*
 * Turns calls from the core into named JSON events for the front end. Each typed function builds
 * its payload and hands it to emit, the one place that reaches the shell. No state is kept here,
 * so events are handed over in the order of the calls. The names are string literals that emit
 * does not check against NAMES, so renaming an event means changing both places.
 */
#include "shell/events.h"

#include "base/logging.h"

namespace events {

namespace {

// Keeps an optional key in the payload: a missing value becomes JSON null instead of dropping the
// key, so a nullopt note is sent as "note":null. Both branches are spelled as Json because the
// conditional operator needs one common type.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void emit(shell::Shell& sh, std::string_view name, const Json& payload) {
  try {
    // Only what is thrown from here on is swallowed. The typed functions build their payload
    // before emit is entered, so an exception raised while building it still reaches their caller.
    sh.emit(std::string(name), payload);
  } catch (const std::exception& e) {
    logging::get("vireolan_lib")->debug("emit {}: {}", name, e.what());
  } catch (...) {
    logging::get("vireolan_lib")->debug("emit {}: unknown failure", name);
  }
}

void accounts_changed(shell::Shell& sh) { emit(sh, "accounts-changed", nullptr); }
void app_settings_changed(shell::Shell& sh) { emit(sh, "app-settings-changed", nullptr); }
void friends_changed(shell::Shell& sh) { emit(sh, "friends-changed", nullptr); }
void jobs_changed(shell::Shell& sh) { emit(sh, "jobs-changed", nullptr); }

void auto_reply(shell::Shell& sh, const std::string& account_id, const std::string& target) {
  emit(sh, "auto-reply", Json{{"accountId", account_id}, {"target", target}});
}

void bridge_event(shell::Shell& sh, const std::string& account_id, const std::string& kind, const Json& payload,
                  int64_t t) {
  emit(sh, "bridge-event", Json{{"accountId", account_id}, {"kind", kind}, {"payload", payload}, {"t", t}});
}

void contacts_changed(shell::Shell& sh, const std::string& account_id, int64_t friends, int64_t groups,
                      bool auto_sync) {
  emit(sh, "contacts-changed",
       Json{{"accountId", account_id}, {"friends", friends}, {"groups", groups}, {"auto", auto_sync}});
}

void export_progress(shell::Shell& sh, const std::string& account_id, const std::string& phase, uint64_t done,
                     uint64_t total, const std::optional<std::string>& note) {
  // ordered_json keeps insertion order, so reordering these pairs reorders the keys in the event.
  emit(sh, "export-progress",
       Json{{"phase", phase}, {"done", done}, {"total", total}, {"note", nullable(note)}, {"accountId", account_id}});
}

void facebook_checkpoint(shell::Shell& sh, const std::string& account_id) {
  emit(sh, "facebook-checkpoint", Json{{"accountId", account_id}});
}

void fb_enrich_progress(shell::Shell& sh, const std::string& account_id, int64_t done, int64_t total,
                        const std::string& name) {
  emit(sh, "fb-enrich-progress", Json{{"accountId", account_id}, {"done", done}, {"total", total}, {"name", name}});
}

void fb_groups_changed(shell::Shell& sh, const std::string& account_id) {
  emit(sh, "fb-groups-changed", Json{{"accountId", account_id}});
}

void fb_posts_changed(shell::Shell& sh, const std::optional<std::string>& account_id) {
  // Without an account the key is left out, not set to null as settings_changed does.
  // Json::object() is spelled out because a default-constructed Json is null, not {}.
  emit(sh, "fb-posts-changed", account_id ? Json{{"accountId", *account_id}} : Json::object());
}

void friends_bulk(shell::Shell& sh, const std::string& account_id, const std::string& kind, uint64_t done,
                  uint64_t total, bool running, const std::optional<std::string>& note) {
  emit(sh, "friends-bulk",
       Json{{"accountId", account_id},
            {"kind", kind},
            {"done", done},
            {"total", total},
            {"running", running},
            {"note", nullable(note)}});
}

void settings_changed(shell::Shell& sh, const std::optional<std::string>& account_id) {
  emit(sh, "settings-changed", Json{{"accountId", nullable(account_id)}});
}

void thread_autoreply(shell::Shell& sh, const std::string& account_id) {
  emit(sh, "thread-autoreply", Json{{"accountId", account_id}});
}

void update_available(shell::Shell& sh, const Json& update_info) { emit(sh, "update-available", update_info); }

void update_progress(shell::Shell& sh, uint64_t downloaded, std::optional<uint64_t> total) {
  // With 1024 bytes fetched and no known size this sends {"downloaded":1024,"total":null}.
  emit(sh, "update-progress", Json{{"downloaded", downloaded}, {"total", nullable(total)}});
}

void window_busy(shell::Shell& sh, const std::string& account_id, bool busy, const std::string& note) {
  emit(sh, "window-busy", Json{{"accountId", account_id}, {"busy", busy}, {"note", note}});
}

void zalo_export(shell::Shell& sh, const std::string& account_id, const std::string& target_id,
                 const std::string& name) {
  emit(sh, "zalo-export", Json{{"accountId", account_id}, {"targetId", target_id}, {"name", name}});
}

}  // namespace events
