#pragma once
// The friend-request settings record as a command argument, and the save
// command that reads it.
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands_args.h"
#include "base/errors.h"
#include "bridge/app_state.h"
#include "friends/store.h"

namespace friends {

// An object with the seven keys (phoneMessage may be missing or null: the
// default phone greeting), or an array of six or seven values in that order.
// Other keys are ignored; numbers are bounded only when stored. Empty on
// success, else the mismatch description.
std::string read_value(const nlohmann::ordered_json& v, Settings& out);

Result<Settings> friend_save_settings_cmd(AppState& state, const app::cmd::FriendSaveSettings& args);

}  // namespace friends
