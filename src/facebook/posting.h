#pragma once
// One posting attempt of a stored post through the account window, the post
// task the posting loop starts for each post it picks, and how an attempt's
// result becomes the post's next state.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "bridge/queue.h"
#include "runtime/runtime.h"
#include "store/records.h"

namespace facebook {

using Json = nlohmann::ordered_json;

inline constexpr const char* kSkipMarker = "SKIP:";
// The page's "createPost" covers its own worst case (composer, typing, up to
// ten pictures, two minutes for the composer to close after the press); the
// core's limit lies beyond it, so a slow publish is never cut short and tried again.
inline constexpr auto kCreatePostLimit = std::chrono::seconds(420);
inline constexpr auto kGroupStateLimit = std::chrono::seconds(20);
inline constexpr auto kJoinLimit = std::chrono::seconds(60);
inline constexpr int64_t kNeedsUserDelaySecs = 1800;
inline constexpr int64_t kRetryMinSecs = 600;
inline constexpr int64_t kRetryMaxSecs = 900;
inline constexpr const char* kNeedsUserTitle = "Vireolan: Facebook cần bạn xử lý";
inline constexpr const char* kFailedTitle = "Vireolan: đăng bài nhóm lỗi";
inline constexpr const char* kUnknownOutcomeTitle = "Vireolan: chưa rõ bài đã lên nhóm chưa";

// The end of one attempt: the page's answer or an error text. `unknown`: the
// publish call was made and no answer came (time-out, page gone), so the post
// may be in the group; such a post is never tried again by itself.
struct Attempt {
  Result<Json> result = err("");
  bool unknown = false;
};

// The final state an attempt leads to.
struct Outcome {
  std::string status;  // "posted", "pending_approval", "skipped", "failed"
  std::optional<std::string> postUrl;
  std::optional<std::string> error;
};

// Whether a failure asks the user to act in Facebook: a signed-out or checked
// page always does; a time-out, a view gone or no window never does, whatever
// its words. Other failures by their own words; the page's own wording (the
// "• Facebook hiện: …" line the script adds) is not read, so text shown on the
// page cannot turn an ordinary failure into a wait.
bool needs_user(Fail kind, std::string_view text);
// True when the text begins with exactly "SKIP:".
bool is_skip(std::string_view text);
// The text without every leading "SKIP:" and the white space around the rest.
std::string skip_reason(std::string_view text);
// "[lần {attempt} · %H:%M:%S %d/%m at UTC+7] {text}".
std::string attempt_prefix(int64_t attempt, int64_t now_secs, std::string_view text);
// The text stored for a publish call that got no answer.
std::string unknown_outcome_text(const db::FbPost& post, std::string_view call_error);
// Whether a failed page call of "createPost" may have reached the page:
// anything but a refusal before the call was sent.
bool may_have_published(Fail kind, std::string_view call_error);

Outcome outcome_of(const Attempt& attempt);

// One attempt: pictures, text, readiness, profile, group page, group state,
// joining, publishing (dry run: up to the lit post button). The caller holds
// the account window.
runtime::Task<Attempt> post_once(AppState& app, db::Account account, db::FbPost post, bool dry_run);

// Writes the outcome and what it teaches about the group; false (logged) when
// the outcome itself could not be stored.
bool store_outcome(AppState& app, const db::FbPost& post, const Attempt& attempt);

// An outcome the store refused is written again this often, after the
// window went back, while the row stays "posting".
inline constexpr int kOutcomeTries = 20;
inline constexpr auto kOutcomePause = std::chrono::seconds(30);

// An outcome store_outcome could not write, written again every
// kOutcomePause until it is stored (at most kOutcomeTries times).
runtime::Task<void> store_outcome_later(AppState& app, db::FbPost post, Attempt attempt);

// The task of one picked post ("posting" already): the attempt, the next
// state, the events, the closing pause, then the window goes back (and the
// next state is written again while the store refuses it). Never throws; an
// unexpected failure is recorded on the row.
runtime::Task<void> post_task(AppState& app, db::Account account, db::FbPost post, queue::WindowGuard guard);

}  // namespace facebook
