/*
 * Decodes the two settings records and runs the commands that load and save them. The readers go
 * through the fields in a fixed order and build a local record, copied out only when all fields
 * were read, so a failure leaves the caller's record alone. The save commands decode first and
 * answer a bad record with an error, without reaching the store. The account commands then move
 * their data into a closure and wait for it to finish on another thread.
 */
#include "app/settings_commands.h"

#include <fmt/format.h>

#include "app/commands_decode.h"

namespace settings {

namespace {

std::string field_error(const char* key, const std::string& why) { return fmt::format("field `{}`: {}", key, why); }

// A null is not treated as missing here: it goes to the value's reader, which decides whether it
// fits the type.
template <class T>
std::string required(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return fmt::format("missing field `{}`", key);
  if (auto why = app::read_value(*it, out); !why.empty()) return field_error(key, why);
  return {};
}

// Missing or null keeps the default already in `out`.
template <class T>
std::string defaulted(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Only an absent or null value falls back to the default; one that is present but unreadable is
  // still an error.
  if (auto why = app::read_value(*it, out); !why.empty()) return field_error(key, why);
  return {};
}

std::string not_an_object(const Json& v, const char* record) {
  return fmt::format("invalid type: {}, expected struct {}", app::describe_json(v), record);
}

}  // namespace

std::string read_value(const Json& v, AppSettings& out) {
  if (!v.is_object()) return not_an_object(v, "AppSettings");
  AppSettings s;
  // The braced list is built before the loop starts, so all four fields are read even when the
  // first fails. Its elements are evaluated left to right, so the loop still reports the first bad
  // field in this order.
  for (auto why : {required(v, "notifications", s.notifications), required(v, "preventSleep", s.preventSleep),
                   required(v, "closeToTray", s.closeToTray), required(v, "autostart", s.autostart)}) {
    if (!why.empty()) return why;
  }
  out = s;
  return {};
}

std::string read_value(const Json& v, AccountSettings& out) {
  if (!v.is_object()) return not_an_object(v, "AccountSettings");
  AccountSettings s;
  std::string why;
  // In field order; the first bad field is the one reported.
  if (why.empty()) why = required(v, "schedulerPaused", s.schedulerPaused);
  if (why.empty()) why = required(v, "quietEnabled", s.quietEnabled);
  if (why.empty()) why = required(v, "quietFrom", s.quietFrom);
  if (why.empty()) why = required(v, "quietTo", s.quietTo);
  if (why.empty()) why = required(v, "dailyCap", s.dailyCap);
  if (why.empty()) why = defaulted(v, "phoneDailyCap", s.phoneDailyCap);
  if (why.empty()) why = required(v, "hiddenPin", s.hiddenPin);
  if (why.empty()) why = required(v, "autoReplyEnabled", s.autoReplyEnabled);
  if (why.empty()) why = defaulted(v, "fbUserAgent", s.fbUserAgent);
  if (why.empty()) why = defaulted(v, "fbDailyCap", s.fbDailyCap);
  if (!why.empty()) return why;
  out = std::move(s);
  return {};
}

Result<AppSettings> app_settings_cmd(AppState& state, const app::cmd::None&) { return app_settings(state); }

Result<AppSettings> save_app_settings_cmd(AppState& state, const app::cmd::SaveAppSettings& args) {
  AppSettings s;
  if (auto why = read_value(args.settings.value, s); !why.empty()) {
    return err(app::invalid_args_text("save_app_settings", "settings", why));
  }
  return save_app_settings(state, s);
}

// `args` is taken by value so that it lives in the coroutine's frame; `state` is only referenced
// and must outlive the task.
runtime::Task<Result<AccountSettings>> account_settings_cmd(AppState& state, app::cmd::AccountId args) {
  auto work = [&state, id = std::move(args.accountId)]() -> Result<AccountSettings> {
    return account_settings(state, id);
  };
  co_return co_await runtime::on_own_thread(std::move(work));
}

runtime::Task<Result<AccountSettings>> save_account_settings_cmd(AppState& state,
                                                                 app::cmd::SaveAccountSettings args) {
  AccountSettings s;
  if (auto why = read_value(args.settings.value, s); !why.empty()) {
    co_return err(app::invalid_args_text("save_account_settings", "settings", why));
  }
  // The closure owns the id and the record, so the other thread does not depend on the arguments
  // of this call.
  auto work = [&state, id = std::move(args.accountId), s = std::move(s)]() {
    return save_account_settings(state, id, s);
  };
  co_return co_await runtime::on_own_thread(std::move(work));
}

}  // namespace settings
