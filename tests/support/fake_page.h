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

// Sends {id, ok, data, token} as bridge_result from the call's view.
FakeShell::Answer answer_call(FakeShell& sh, const PageCall& call, bool ok, shell::Json data);

}  // namespace testing_support
