/*
 * Decides whether a view may run a command by parsing its page URL first, then choosing the rule
 * from its label; a URL that does not parse is refused whatever the label.
 */
#include "app/access.h"

#include <fmt/format.h>

#include "app/commands.h"
#include "base/config.h"

namespace app::access {

Origin app_origin() { return Origin{"vireolan", "app", -1}; }

std::vector<Origin> bridge_origins() { return config::bridge_origins(); }

bool is_bridge_command(std::string_view cmd) {
  return cmd == "bridge_result" || cmd == "bridge_event" || cmd == "bridge_pressing";
}

bool allowed(const shell::Caller& caller, std::string_view cmd) {
  auto origin = parse_origin(caller.url);
  if (!origin) return false;
  if (caller.label == "ui")
    return *origin == app_origin() && !is_bridge_command(cmd) && find_command(cmd) != nullptr;
  // More than five characters means something follows "zalo-", so the bare prefix falls through to
  // the refusal.
  if (caller.label.size() > 5 && caller.label.starts_with("zalo-")) {
    if (!is_bridge_command(cmd)) return false;
    for (const Origin& o : bridge_origins())
      if (o == *origin) return true;
  }
  return false;
}

std::string refusal_text(std::string_view cmd) { return fmt::format("Command {} not allowed by ACL", cmd); }

}  // namespace app::access
