#pragma once
// What the conversation export and the group member export share: one export
// at a time (AppState's export busy flag), the cancel flag cleared at each
// start, the note shown while the account window is held by someone else,
// the progress event, and the file-name-safe form of a display name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app_state.h"

namespace exporter {

inline constexpr const char* kBusyText = "Đang có một lượt xuất khác chạy, chờ xong đã";
inline constexpr const char* kNoFolderText = "Thư mục không tồn tại: {}";

// A display name as a file or folder name: letters, digits, blanks, "-", "."
// and "_" kept, every run of other characters one "_", blanks, "." and "_"
// trimmed from both ends, at most 60 characters and 200 bytes (cut between
// characters), "conversation" when nothing is left.
std::string safe_name(std::string_view name);

// The first `n` characters of a UTF-8 text (an invalid byte counts as one).
std::string first_chars(std::string_view s, size_t n);

// "%Y-%m-%d_%H%M" at UTC+7: the time stamp of export folders and files.
std::string stamp(int64_t now_secs);

// The name an export takes when `stem` + `ext` is taken: the n-th try is
// "<stem> (n)<ext>" (the first is the name itself).
std::string numbered_name(std::string_view stem, unsigned n, std::string_view ext);

// How many names an export tries before it gives up on a folder.
inline constexpr unsigned kMaxSameNames = 9999;
inline constexpr const char* kAllNamesTakenText = "đã có quá nhiều bản xuất cùng tên trong thư mục này";

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(std::string_view native);

// Holds the export busy flag for one export. The flag is taken with one
// atomic swap; a run that found it taken owns nothing and changes nothing.
// An owning run clears the cancel flag at its start and the busy flag when
// it ends, whatever way it ends.
class ExportRun {
 public:
  explicit ExportRun(AppState& app, std::string account_id = {});
  ~ExportRun();
  ExportRun(const ExportRun&) = delete;
  ExportRun& operator=(const ExportRun&) = delete;
  bool started() const { return owner_; }

 private:
  AppState& app_;
  bool owner_;
};

// Raises the export cancel flag when the export under way is the account's;
// whether it did.
bool cancel_export_of(AppState& app, const std::string& account_id);

}  // namespace exporter

namespace export_cmd {

inline constexpr const char* kWaitingNote = "Cửa sổ Zalo đang bận (gửi tin / tác vụ khác), xếp hàng chờ…";

// `export-progress` {phase, done, total, note, accountId} to the front end; a failed emit is ignored.
void emit_export_progress(AppState& app, const std::string& account_id, std::string_view phase, uint64_t done,
                          uint64_t total, const std::optional<std::string>& note);

// When the account's window is held at this moment: "load", 0, 0 and the waiting note.
void note_waiting(AppState& app, const std::string& account_id);

}  // namespace export_cmd
