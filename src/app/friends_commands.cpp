/*
 * Decodes the friend-request settings from JSON and passes them, with the account id, on to be
 * saved. The object and array forms share one reader that works by position, so a key's index is
 * also its place in the array. The first bad value ends the decoding, and its text becomes the
 * command's error before anything is saved.
 */
#include "app/friends_commands.h"

#include <array>

#include <fmt/format.h>

#include "app/commands_decode.h"

namespace friends {

namespace {

using app::Json;

// The order is shared with the switch in `field` and with the array form; index 6 is the one key
// that may be missing.
constexpr std::array<const char*, 7> kKeys = {"enabled",    "autoRecall", "perDay",      "gapSecs",
                                              "recallDays", "message",    "phoneMessage"};

// Reads the i-th field of the record from `v`.
std::string field(size_t i, const Json& v, Settings& s) {
  switch (i) {
    case 0: return app::read_value(v, s.enabled);
    case 1: return app::read_value(v, s.autoRecall);
    case 2: return app::read_value(v, s.perDay);
    case 3: return app::read_value(v, s.gapSecs);
    case 4: return app::read_value(v, s.recallDays);
    case 5: return app::read_value(v, s.message);
    default: return app::read_value(v, s.phoneMessage);
  }
}

std::string named(size_t i, const std::string& why) {
  return why.empty() ? why : fmt::format("field `{}`: {}", kKeys[i], why);
}

}  // namespace

std::string read_value(const Json& v, Settings& out) {
  // Filled aside, so a failed read leaves `out` as it was.
  Settings s;
  if (v.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      const bool optional = i == 6;
      if (it == v.end() || (optional && it->is_null())) {
        if (optional) continue;
        return fmt::format("missing field `{}`", kKeys[i]);
      }
      if (auto why = named(i, field(i, *it, s)); !why.empty()) return why;
    }
  } else if (v.is_array()) {
    // Six values stop before phoneMessage, which then keeps the default of a fresh Settings.
    if (v.size() < 6 || v.size() > 7)
      return fmt::format("invalid length {}, expected struct Settings with 7 elements", v.size());
    for (size_t i = 0; i < v.size(); ++i)
      if (auto why = named(i, field(i, v[i], s)); !why.empty()) return why;
  } else {
    return fmt::format("invalid type: {}, expected struct Settings", app::describe_json(v));
  }
  out = std::move(s);
  return {};
}

Result<Settings> friend_save_settings_cmd(AppState& state, const app::cmd::FriendSaveSettings& args) {
  Settings s;
  if (auto why = read_value(args.settings.value, s); !why.empty())
    return err(app::invalid_args_text("friend_save_settings", "settings", why));
  return friend_save_settings(state, args.accountId, s);
}

}  // namespace friends
