#pragma once
// The command table: the one door through which the front end and the bridge
// scripts reach the core.
//
// Start-up registers it:  state.shell.set_command_handler(app::make_command_handler(state));
//
// One call: the access rules (access.h) first, then the name (exact, byte for
// byte), then the arguments (commands_args.h, decoded in table order), then the
// command, on the UI thread or as a task on AppState.rt; the answer is the
// result's JSON form (null for none) or the command's error text unchanged.
//
// Giving a row its implementation is a one-line change in commands.cpp: the
// row `ui<cmd::Id>("cancel_job")` answers "Chưa hỗ trợ: cancel_job"; the row
// `ui<cmd::Id>("cancel_job", jobs::cancel_job_cmd)` calls the function. A UI
// handler is callable as (AppState&, const Args&) -> Result<T> (or T); a task
// handler as (AppState&, Args) -> runtime::Task<Result<T>>. T is anything
// with a JSON form (records, lists, counts, Json); Result<void> answers null.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/app_state.h"
#include "app/commands_decode.h"
#include "shell/shell.h"

namespace app {

using Json = nlohmann::ordered_json;

enum class Runs { Ui, Task };

// Real: every row calls its handler. Stubbed (tests): every row decodes and
// runs where it always does, then answers the text "stub" without calling
// into any subsystem.
enum class Handlers { Real, Stubbed };

struct CommandInfo {
  std::string_view name;
  Runs runs;
  bool in_table;  // decoded and answered by the table's own code
  std::vector<ArgSpec> args;
  bool built = false;  // has its handler; else it answers unsupported_text
};

// The shell's command handler: access check, then the table.
shell::CommandHandler make_command_handler(AppState& state, Handlers handlers = Handlers::Real);

// The table's rows in order.
const std::vector<CommandInfo>& command_list();
// Exact lookup: only names of the table's lengths are compared.
const CommandInfo* find_command(std::string_view name);

// The table alone, without the access check.
void dispatch(AppState& state, const shell::Caller& caller, const std::string& cmd, Json args,
              shell::Reply reply, Handlers handlers = Handlers::Real);

// Decodes a call's arguments without running anything: the error text of the
// first bad argument, or nothing. Unknown names give the not-found text.
std::optional<std::string> check_args(std::string_view cmd, const shell::Caller& caller, const Json& args);

// "Command {} not found"
std::string not_found_text(std::string_view cmd);
// "Chưa hỗ trợ: " and the name: the answer of a row whose subsystem is not built yet.
std::string unsupported_text(std::string_view cmd);

// The answer of facebook_user_agents: the four presets as {key, label}.
Json facebook_user_agents();
// The answer of facebook_sites: the origins of the Facebook desktop and mobile
// sites the account windows open ({desktop, mobile}), so the front end links
// and navigates to the same sites the core points the windows at.
Json facebook_sites();

}  // namespace app
