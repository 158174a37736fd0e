#pragma once
// What becomes of the events that the bridge scripts send on their own
// (`bridge_event`): a Zalo page's "ready" and "status" keep the account's
// sign-in state, Zalo name and avatar; "ready" gets the account's templates
// into the page as quick-reply chips; a clicked chip fills the composer; the
// in-page overlay's events go to the conversation logic; everything else is
// relayed to the front end as `bridge-event`.
//
// Only an account window may report: the view must be labelled "zalo-" + the
// id of a stored account and carry the token the shell gave it. Anything else
// is dropped, and the page never learns what became of its event.
//
// Threads: runs on the UI thread and never waits. It takes the database lock
// up to three times per event and releases it before it emits, hands on,
// pushes or starts a task; the composer fill runs as a task of its own,
// without the window queue.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/app_state.h"

namespace accounts {

inline constexpr std::chrono::seconds kFillComposerLimit{15};

// `bridge_event`: routes one event sent by the view labelled `view`.
void bridge_event(AppState& app, const std::string& view, const std::optional<std::string>& token,
                  const std::string& kind, const nlohmann::ordered_json& payload);

}  // namespace accounts
