#pragma once
// The settings commands as the command table calls them: the records' own
// JSON readers and one handler per command.
//
// The two application commands run on the UI thread. The two account
// commands read or write the credential store, which may block, so they run
// as tasks and do that work on a thread of their own.
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "app/commands_args.h"
#include "base/errors.h"
#include "settings/settings.h"
#include "runtime/runtime.h"

namespace settings {

// The records' readers (as the command table's read_value): empty on success,
// else the mismatch description. AppSettings needs all four keys;
// AccountSettings may lack (or have null for) phoneDailyCap, fbUserAgent and
// fbDailyCap. Keys not listed are ignored.
std::string read_value(const Json& v, AppSettings& out);
std::string read_value(const Json& v, AccountSettings& out);

Result<AppSettings> app_settings_cmd(AppState& state, const app::cmd::None& args);
Result<AppSettings> save_app_settings_cmd(AppState& state, const app::cmd::SaveAppSettings& args);
runtime::Task<Result<AccountSettings>> account_settings_cmd(AppState& state, app::cmd::AccountId args);
runtime::Task<Result<AccountSettings>> save_account_settings_cmd(AppState& state, app::cmd::SaveAccountSettings args);

}  // namespace settings
