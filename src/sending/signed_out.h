#pragma once
// Accounts whose Zalo page is on its sign-in screen: the sending and
// friend-request loops leave their work pending, uncounted, and the user is
// told once per sign-out; the work goes on by itself after the sign-in.
#include <string>

#include <SQLiteCpp/Database.h>

#include "bridge/app_state.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace signed_out {

inline constexpr const char* kTitle = "Vireolan: tài khoản cần đăng nhập";
inline constexpr const char* kSignedOutWord = "logged_out";

// The stored status says the page showed the sign-in screen last.
bool stored(const db::Account& account);

// Asks the page before a pass's first action: true when it shows the sign-in
// screen, which is then stored. No answer, or a page still loading, is not a
// sign-out (the action's own failure handles it).
runtime::Task<bool> page_shows_sign_in(AppState& app, const db::Account& account);

// Stores the sign-out the page showed.
void store(AppState& app, const std::string& account_id);

// The notice, once per sign-out: the account needs signing in, and how many
// messages and friend requests wait. Takes the database lock itself: the
// caller must not hold it.
void tell(AppState& app, const db::Account& account);
// The account was seen signed in: its next sign-out is told again.
void signed_in(AppState& app, const std::string& account_id);

// The notice's body.
std::string notice(const db::Account& account, int64_t jobs, int64_t requests);

}  // namespace signed_out
