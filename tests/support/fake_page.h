#pragma once
// A fake bridge script for FakeShell: reads the page calls the core evaluates
// and answers them the way the real script does (bridge_result with the view's
// token, through the shell's command channel).
#include <optional>
#include <string>

#include "support/fake_shell.h"

namespace testing_support {

struct PageCall {
  std::string label;  // the view it was sent to
  std::string id;
  std::string method;
  shell::Json params;
};

// The call inside an evaluated script; nothing for any other script (hooks, covers).
std::optional<PageCall> parse_call(const std::string& label, const std::string& script);

// Sends {id, ok, data, token} as bridge_result from the call's view; with
// `pressed`, a failure after the page pressed send.
FakeShell::Answer answer_call(FakeShell& sh, const PageCall& call, bool ok, shell::Json data, bool pressed = false);

// Asks to press send in the call (bridge_pressing with the view's token), as
// the script does right before every press.
FakeShell::Answer press_call(FakeShell& sh, const PageCall& call);

// The core's verdict on a press request inside an evaluated script, for the
// call `id`; nothing for any other script.
std::optional<bool> press_verdict(const std::string& script, const std::string& id);

}  // namespace testing_support
