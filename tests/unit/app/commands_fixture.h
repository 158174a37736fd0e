#pragma once
// An AppState over FakeShell with the command table registered, and the two
// kinds of caller the access rules know.
#include <SQLiteCpp/Database.h>

#include "bridge/app_state.h"
#include "base/config.h"
#include "app/commands.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "support/fake_shell.h"

namespace app_test {

inline shell::Caller ui_caller() { return {"ui", "vireolan://app/index.html"}; }
// An account view showing the configured Zalo chat site.
inline shell::Caller zalo_caller() { return {"zalo-a1", config::zalo_url() + "chat"}; }

struct CommandFixture {
  explicit CommandFixture(app::Handlers handlers = app::Handlers::Real) {
    shell.set_command_handler(app::make_command_handler(state, handlers));
  }

  testing_support::FakeShell::Answer call(const std::string& cmd, shell::Json args = shell::Json::object()) {
    return shell.send(ui_caller(), cmd, std::move(args));
  }

  testing_support::FakeShell shell;
  runtime::Runtime rt{2};
  runtime::VirtualClock clock;
  runtime::SeededRandom random{7};
  AppState state{shell, rt, clock, random, SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)};
};

}  // namespace app_test
