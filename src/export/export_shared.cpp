/*
 * Helpers for exports: turning names and paths into usable text, holding the single export slot,
 * and reporting progress. ExportRun takes the busy flag in its constructor and gives it back in
 * its destructor, so the slot lasts as long as the object. It shares export_account_mu with
 * cancel_export_of, which keeps the flag and the account name in step.
 */
#include "export/export_shared.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/tz.h"
#include "shell/events.h"

namespace exporter {

namespace {

bool kept(UChar32 c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  // U8_NEXT yields a negative value for malformed UTF-8; such bytes are dropped before the Unicode
  // lookups.
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool trimmed(char c) { return c == ' ' || c == '.' || c == '_'; }

// Byte length of the first `n` characters, within `max_bytes`.
size_t cut(std::string_view s, size_t n, size_t max_bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  for (size_t k = 0; k < n && i < len; ++k) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    (void)c;
    // Stops before a character that would cross the byte limit, so none is split. With a limit of
    // 200, four-byte characters end at 50 even when `n` is 60.
    if (static_cast<size_t>(next) > max_bytes) break;
    i = next;
  }
  return static_cast<size_t>(i);
}

}  // namespace

// Each run of unwanted characters becomes one "_", then blanks, dots and underscores are trimmed
// from both ends: "A/B: C?" turns into "A_B_ C_" and ends as "A_B_ C". Slashes never survive, so
// the result is a single path component. A name with nothing left becomes "conversation".
std::string safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  const auto len = static_cast<int32_t>(name.size());
  bool replaced = false;
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (kept(c)) {
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      replaced = false;
    } else if (!replaced) {
      out += '_';
      replaced = true;
    }
  }
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  std::string_view core(out.data() + b, e - b);
  std::string result(core.substr(0, cut(core, 60, 200)));
  if (result.empty()) return "conversation";
  return result;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(s.substr(0, cut(s, n, s.size()))); }

std::string stamp(int64_t now_secs) { return tz::at(now_secs).format("%Y-%m-%d_%H%M"); }

// Both 0 and 1 give the plain name; stem "a", n = 2 and ".txt" give "a (2).txt".
std::string numbered_name(std::string_view stem, unsigned n, std::string_view ext) {
  if (n <= 1) return fmt::format("{}{}", stem, ext);
  return fmt::format("{} ({}){}", stem, n, ext);
}

// Replaces each malformed sequence with U+FFFD to give valid UTF-8. A path changed this way is for
// display and no longer opens the file.
std::string path_text(std::string_view native) {
  std::string out;
  out.reserve(native.size());
  const auto* p = reinterpret_cast<const uint8_t*>(native.data());
  const auto len = static_cast<int32_t>(native.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(native.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

ExportRun::ExportRun(AppState& app, std::string account_id) : app_(app) {
  std::lock_guard lk(app.export_account_mu);
  // The exchange both tests and takes the flag, so of two starts only one becomes owner. The loser
  // leaves the running export's cancel flag and account untouched.
  owner_ = !app.export_busy.exchange(true);
  if (!owner_) return;
  // Clears a cancel left from an earlier run, which would otherwise stop this one at once.
  app.export_cancel.store(false);
  app.export_account = std::move(account_id);
}

ExportRun::~ExportRun() {
  // A refused run must not release the slot that another run holds.
  if (!owner_) return;
  std::lock_guard lk(app_.export_account_mu);
  app_.export_account.clear();
  app_.export_busy.store(false);
}

// Checking the account and setting the flag under one lock keeps the cancel from hitting another
// account's export that starts in between. False means nothing was cancelled.
bool cancel_export_of(AppState& app, const std::string& account_id) {
  std::lock_guard lk(app.export_account_mu);
  if (!app.export_busy.load() || app.export_account.empty() || app.export_account != account_id) return false;
  app.export_cancel.store(true);
  return true;
}

}  // namespace exporter

namespace export_cmd {

void emit_export_progress(AppState& app, const std::string& account_id, std::string_view phase, uint64_t done,
                          uint64_t total, const std::optional<std::string>& note) {
  events::export_progress(app.shell, account_id, std::string(phase), done, total, note);
}

void note_waiting(AppState& app, const std::string& account_id) {
  if (app.queue.is_busy(account_id)) emit_export_progress(app, account_id, "load", 0, 0, std::string(kWaitingNote));
}

}  // namespace export_cmd
