#pragma once
// Who may call what, decided before a call is decoded. The caller is the view
// whose message handler fired and that view's current main-frame URL, as the
// shell reports them; nothing carried inside the message counts.
//
// - The front end ("ui", on vireolan://app/) may call every application
//   command of the table; it has no use for the page-bridge commands.
// - Account views ("zalo-<id>", Zalo and Facebook alike) may call only
//   bridge_result, bridge_event and bridge_pressing, and only while their page is on one of the
//   configured Zalo or Facebook sites (same scheme, exact host, same port).
// - Every other view, page or name is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/origin.h"
#include "shell/shell.h"

namespace app::access {

using web::Origin;
using web::parse_origin;

// The front end's own pages.
Origin app_origin();
// The remote sites whose pages may answer bridge calls: the configured Zalo
// chat and login sites, the Facebook desktop and mobile sites, and the bare
// Facebook domain when the desktop site is its "www." host.
std::vector<Origin> bridge_origins();

bool is_bridge_command(std::string_view cmd);

// Whether the caller may call `cmd` (which need not be a known command).
bool allowed(const shell::Caller& caller, std::string_view cmd);

// "Command {} not allowed by ACL"
std::string refusal_text(std::string_view cmd);

}  // namespace app::access
