#pragma once
// A Facebook account's group list as a text file. The import is forgiving:
// any CSV export, a spreadsheet saved as CSV, or one link or id a line; each
// line gives at most one group id (its "slug"). The export has one fixed
// layout with Vietnamese headings and labels, for spreadsheets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "bridge/app_state.h"
#include "facebook/groups.h"
#include "store/records.h"

namespace facebook {

// Byte order mark, the nine headings and CRLF: 106 bytes.
inline constexpr std::string_view kGroupsCsvHead =
    "\xEF\xBB\xBF"
    "Tên,URL,ID,Quyền riêng tư,Đã tham gia,Thành viên,Nguồn,Đăng lần cuối,Đăng được\r\n";

// Files above this are refused before they are read: a group list is small,
// and reading a stray video whole would stall the import for nothing.
inline constexpr uint64_t kImportMaxBytes = 16ull << 20;

inline constexpr const char* kNoGroupsInFile =
    "Không thấy link hay ID nhóm nào trong file (cần cột URL / ID, hoặc mỗi dòng một link nhóm)";
inline constexpr const char* kNothingToExport = "Chưa có nhóm nào để xuất";

// The name part of an export file name stays within this many bytes, so the
// whole name fits the file system's 255.
inline constexpr size_t kNameMaxBytes = 200;

// The group id in one cell: after "/groups/" in a group address, or a bare id
// of at least 3 letters, digits, "-", "." or "_"; nothing for other Facebook
// links, for the site's own group pages (feed, joins, search, ...) and for
// an id that group_id_ok refuses (".." in any spelling, a slash once decoded).
std::optional<std::string> slug_of(std::string_view cell);

// "private", "public" or "unknown" for the words of a privacy cell.
std::string privacy_of(std::string_view cell);

// The columns a first line names (any role may be missing).
struct CsvColumns {
  std::optional<size_t> link, id, name, privacy;
  // A link, id or name column was found: the line is headings, not data.
  bool header() const { return link || id || name; }
};
CsvColumns detect_columns(std::string_view first_line);

// Every group the file's text names, in file order, the first line of each
// id winning; `origin` (no final "/") starts the rebuilt addresses. A cell's
// leading apostrophe that the export put before a formula-like text is dropped.
std::vector<db::FoundGroup> parse_groups_csv(std::string_view bytes, std::string_view origin);

// One export field: quoted, with inner quotes doubled, when it holds a line
// break, a double quote, a comma or a semicolon.
std::string csv_field(std::string_view text);

// The export file's bytes: the headings and one CRLF line per group.
std::string groups_csv(const std::vector<db::FbGroup>& groups);

// "nhom-facebook-<name>-<YYYYMMDD-HHMM at UTC+7>.csv": in the name part every
// character that is not a letter or digit is "-", with "-" trimmed off both ends.
std::string groups_csv_name(std::string_view account_name, int64_t now_secs);

// Reads the file at `path` and stores its groups with source "import";
// `fb-groups-changed` on success.
Result<ImportResult> fb_import_groups(AppState& app, const std::string& account_id, const std::string& path);

// Writes the account's whole list into `out_dir` (written to a temporary name
// beside it, then renamed over any file of that name); the file's full path.
Result<std::string> fb_export_groups(AppState& app, const std::string& account_id, const std::string& out_dir);

}  // namespace facebook
