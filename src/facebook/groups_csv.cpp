/*
 * Converts between CSV files and an account's stored groups. Import reads the file under a size
 * cap, splits it into lines, finds the columns, reduces each row to a group slug and passes the
 * result to the storing step shared with search. Export copies the rows under the database lock,
 * renders them after releasing it and renames the finished file into place. The two directions
 * depend on each other: the quoting, apostrophes and flattened line breaks written by export are
 * what the line-by-line import can undo or tolerate.
 */
#include "facebook/groups_csv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text_unicode.h"
#include "base/tz.h"
#include "export/export_shared.h"
#include "facebook/account.h"
#include "facebook/url.h"
#include "friends/csv_line.h"
#include "shell/events.h"
#include "store/queries_accounts.h"
#include "store/queries_facebook.h"

namespace facebook {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ASCII only, so a cell with a space or an accented letter cannot pass as a bare id.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Header cells are compared in this form, so " Link " matches "link".
std::string cell_key(std::string_view cell) { return text::to_lower(text::trim(cell)); }

bool blank(std::string_view line) { return text::trim(line).empty(); }

// The file's non-blank lines: UTF-8 with bad bytes replaced, leading byte
// order marks dropped, lines ended by LF with their trailing CRs dropped.
std::vector<std::string> text_lines(std::string_view bytes) {
  std::string text = exporter::path_text(bytes);
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(kBom)) start += kBom.size();
  std::vector<std::string> lines;
  // The views below point into text, which must stay alive and unchanged until the lines have been
  // copied out.
  std::string_view rest = std::string_view(text).substr(start);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without LF is still taken: find gives npos, the line is the whole remainder, and
    // the loop then ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) lines.emplace_back(line);
  }
  return lines;
}

// Reads the whole file, refusing one above the cap before reading it (and a
// file that grows past the cap while being read).
Result<std::string> read_capped(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return err(fmt::format("đọc file: {}", std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read below.
  if (::fstat(::fileno(f.get()), &st) != 0) return err(fmt::format("đọc file: {}", std::strerror(errno)));
  // Shifting by 20 turns bytes into units of 1048576: a cap of 3145728 bytes would read as 3 MB.
  const std::string too_big = fmt::format("đọc file: file quá lớn (hơn {} MB)", kImportMaxBytes >> 20);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > kImportMaxBytes) return err(too_big);
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // Checked after each block, so memory use passes the cap by one 65536-byte buffer at most,
    // even when fstat reported a size of 0.
    if (out.size() > kImportMaxBytes) return err(too_big);
    // A short read means either the end of the file or an error; ferror after the loop tells them
    // apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return err(fmt::format("đọc file: {}", std::strerror(errno)));
  return out;
}

// Accepts letters of any script and all kinds of number. U8_NEXT gives a negative value for
// malformed bytes, which is rejected before the property look-ups.
bool name_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The first bytes of a UTF-8 text, at most `max` of them, cut between characters.
std::string_view cut_bytes(std::string_view s, size_t max) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // The end only moves forward once a whole character fits. "Tên" has characters ending at bytes
  // 1, 3 and 4, so a limit of 2 gives "T" and a limit of 3 gives "Tê".
  while (i < len) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    (void)c;
    if (static_cast<size_t>(next) > max) break;
    i = next;
  }
  return s.substr(0, static_cast<size_t>(i));
}

// An unknown privacy becomes an empty cell, which privacy_of reads back as "unknown"; the two
// labels also return to their own values.
std::string privacy_label(const std::string& privacy) {
  if (privacy == "private") return "Riêng tư";
  if (privacy == "public") return "Công khai";
  return "";
}

std::string source_label(const std::string& source) {
  if (source == "search") return "Tìm kiếm";
  if (source == "import") return "Nhập CSV";
  return "Đã tham gia";
}

// One exported field on one line: the import reads the file line by line, so
// a line break inside a field would cut its row in two; it is written as a blank.
// Names come from strangers and the file is meant for a spreadsheet: a
// formula-like field gets the apostrophe that the import removes again.
std::string field(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  // The apostrophe is added before the quoting, so it lands inside the quotes. Import reverses
  // this by splitting the line first and then cleaning each cell.
  return csv_field(friends::spreadsheet_cell(flat));
}

// Writes the bytes under a temporary name in the same folder and renames it
// into place: a reader never sees half a file, and a failed write leaves an
// earlier export of the same name whole.
Result<void> write_replacing(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Takes the error number by value, because removing the temporary file could overwrite errno
  // before the message is built.
  const auto fail = [&tmp](int e) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return err(fmt::format("ghi file: {}", std::strerror(e)));
  };
  File f(std::fopen(tmp.c_str(), "wb"), &std::fclose);
  if (!f) return err(fmt::format("ghi file: {}", std::strerror(errno)));
  // The order matters: fflush hands the stdio buffer to the system, fsync then forces it to disk,
  // and only a file that passed both is renamed over the earlier one.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0 ||
      ::fsync(::fileno(f.get())) != 0)
    return fail(errno);
  // release() gives up ownership so that the file is not closed twice, and closing explicitly lets
  // a late write error be noticed before the rename.
  if (std::fclose(f.release()) != 0) return fail(errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

// Accepts either a link containing "/groups/" or a bare id. The link form is tried first, and a
// link that fails its checks is not tried again as an id.
std::optional<std::string> slug_of(std::string_view cell) {
  std::string_view s = text::trim(cell);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  constexpr std::string_view kGroups = "/groups/";
  if (const size_t at = s.find(kGroups); at != std::string_view::npos) {
    std::string_view rest = s.substr(at + kGroups.size());
    // Keeps the first path segment: "/groups/abc.def/posts/9" gives "abc.def". Without any
    // delimiter the whole remainder is used.
    rest = rest.substr(0, rest.find_first_of(" /?#"));
    // These words follow "/groups/" in addresses of the site's own pages, so "/groups/feed/" names
    // no group.
    static const std::set<std::string_view> kSitePages = {"feed", "joins", "search", "create", "discover"};
    if (rest.empty() || kSitePages.count(rest) || !group_id_ok(rest)) return std::nullopt;
    return std::string(rest);
  }
  // Needed because the host name consists entirely of id characters and would otherwise be
  // returned as a slug.
  if (contains(s, "facebook.com")) return std::nullopt;
  // Applies to bare cells only; it keeps short values such as a row number 12 from being taken for
  // a group.
  if (s.size() < 3) return std::nullopt;
  for (char c : s)
    if (!is_id_char(c)) return std::nullopt;
  return std::string(s);
}

std::string privacy_of(std::string_view cell) {
  const std::string w = text::to_lower(cell);
  // Private is tested first, so a cell that mentions both kinds counts as private. The match is on
  // part of the text: "Nhóm Công khai" gives "public".
  if (contains(w, "riêng") || contains(w, "private")) return "private";
  if (contains(w, "công") || contains(w, "public")) return "public";
  return "unknown";
}

CsvColumns detect_columns(std::string_view first_line) {
  CsvColumns cols;
  const auto cells = friends::split_csv_line(first_line);
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string k = cell_key(cells[i]);
    // Each cell fills at most one column, and the first match for a column wins. "id,name,url"
    // gives id 0, name 1 and link 2; a second link heading falls through to the later tests.
    if (!cols.link && (k == "link" || k == "url" || contains(k, "liên kết") || contains(k, "đường dẫn")))
      cols.link = i;
    else if (!cols.id && (k == "fb_id" || k == "fbid" || k == "slug" || k == "id"))
      cols.id = i;
    else if (!cols.name && (k == "ten" || k == "tên" || k == "name" || contains(k, "tên nhóm") || k == "group"))
      cols.name = i;
    else if (!cols.privacy && (contains(k, "riêng tư") || k == "privacy"))
      cols.privacy = i;
  }
  return cols;
}

std::vector<db::FoundGroup> parse_groups_csv(std::string_view bytes, std::string_view origin) {
  std::vector<std::string> lines = text_lines(bytes);
  size_t first = 0;
  // Spreadsheet programs may put a separator line above the header; it is skipped so that the real
  // header is examined next.
  if (!lines.empty() && text::to_lower(lines[0]).starts_with("sep=")) first = 1;
  CsvColumns cols;
  if (first < lines.size()) {
    cols = detect_columns(lines[first]);
    // The line is passed over only when it was recognised as a header; otherwise it is read below
    // as the first row.
    if (cols.header()) ++first;
  }
  // Gives null both for a column that was not found and for a row too short to reach it. The
  // pointer is into cells, so it is valid for the current row only.
  const auto cell_at = [](const std::vector<std::string>& cells, const std::optional<size_t>& col) {
    return col && *col < cells.size() ? &cells[*col] : nullptr;
  };

  std::vector<db::FoundGroup> out;
  std::set<std::string> seen;
  for (size_t l = first; l < lines.size(); ++l) {
    auto cells = friends::split_csv_line(lines[l]);
    // Must come before the slug tests, since an apostrophe added by export is not an id character.
    for (auto& cell : cells) cell = friends::spreadsheet_text(cell);
    std::optional<std::string> slug;
    // The link column takes precedence; the id column is used only when the link gives no slug.
    for (const auto& col : {cols.link, cols.id})
      if (!slug)
        if (const std::string* c = cell_at(cells, col)) slug = slug_of(*c);
    // A fallback for every kind of header: a recognisable group link is accepted from any cell,
    // for example when a row's cells are shifted.
    for (size_t i = 0; !slug && i < cells.size(); ++i)
      if (contains(cells[i], "/groups/")) slug = slug_of(cells[i]);
    // Bare ids are searched for only when there is neither a link nor an id column. With such a
    // column present, a one-word name like "Cafe" would otherwise pass as a slug.
    if (!cols.link && !cols.id)
      for (size_t i = 0; !slug && i < cells.size(); ++i) slug = slug_of(cells[i]);
    // Rows without a slug are dropped silently, and for a repeated slug the first row wins. The
    // comparison is exact, so letter case matters.
    if (!slug || !seen.insert(*slug).second) continue;

    db::FoundGroup g;
    g.fbId = *slug;
    if (const std::string* c = cell_at(cells, cols.name)) g.name = std::string(text::trim(*c));
    // Built from the slug and the configured site, so the host and query of the file's own link
    // are not carried over.
    g.url = group_url(origin, *slug);
    if (const std::string* c = cell_at(cells, cols.privacy)) g.privacy = privacy_of(*c);
    out.push_back(std::move(g));
  }
  return out;
}

std::string csv_field(std::string_view text) {
  // The semicolon is included because some spreadsheet locales use it as the separator. Text a"b
  // is written as "a""b", and text with none of these characters stays as it is.
  if (text.find_first_of("\n\r\",;") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string groups_csv(const std::vector<db::FbGroup>& groups) {
  std::string out(kGroupsCsvHead);
  for (const db::FbGroup& g : groups) {
    const std::string posted = g.lastPostedAt ? tz::at(*g.lastPostedAt).format("%d/%m/%Y %H:%M") : "";
    // Three states: an unset value is an empty cell, distinct from "Không".
    const std::string postable = !g.postable ? "" : *g.postable ? "Có" : "Không";
    // The nine values must stay in the order of the head. Labels and the date skip field() because
    // they contain no comma, quote or line break.
    out += fmt::format("{},{},{},{},{},{},{},{},{}\r\n", field(g.name), field(g.url), field(g.fbId),
                       privacy_label(g.privacy), g.joined ? "Có" : "Không", field(g.members.value_or("")),
                       source_label(g.source), posted, postable);
  }
  return out;
}

// Each character that is not a letter or number becomes one "-", then dashes at both ends are
// removed: "Shop A/B!" turns into "Shop-A-B-" and then "Shop-A-B". A slash cannot survive, so the
// account name cannot add a folder to the path.
std::string groups_csv_name(std::string_view account_name, int64_t now_secs) {
  std::string part;
  const auto* p = reinterpret_cast<const uint8_t*>(account_name.data());
  const auto len = static_cast<int32_t>(account_name.size());
  for (int32_t i = 0; i < len;) {
    // Remembered so that the character's original bytes can be copied instead of being encoded
    // again.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (name_char(c))
      part.append(account_name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      part += '-';
  }
  std::string_view core = part;
  while (core.starts_with('-')) core.remove_prefix(1);
  while (core.ends_with('-')) core.remove_suffix(1);
  // A very long account name would make the file name too long to create.
  core = cut_bytes(core, kNameMaxBytes);
  return fmt::format("nhom-facebook-{}-{}.csv", core, tz::at(now_secs).format("%Y%m%d-%H%M"));
}

Result<ImportResult> fb_import_groups(AppState& app, const std::string& account_id, const std::string& path) {
  auto bytes = read_capped(path);
  if (!bytes) return err(bytes.error());
  // Parsed before the account is looked up, so a file without groups is reported as such whatever
  // the account.
  std::vector<db::FoundGroup> groups = parse_groups_csv(*bytes, site_origin());
  if (groups.empty()) return err(kNoGroupsInFile);

  auto account = load_fb_account(app, account_id);
  if (!account) return err(account.error());
  return store_found_groups(app, *account, "import", groups);
}

Result<std::string> fb_export_groups(AppState& app, const std::string& account_id, const std::string& out_dir) {
  std::optional<db::Account> acc;
  std::vector<db::FbGroup> groups;
  {
    auto lk = app.db();
    // The account and its groups are read under one lock, so both belong to the same state;
    // rendering and disk writes happen after it is released.
    auto got = db::get_account(lk.db, account_id);
    if (!got) return err(db_err(got.error()));
    acc = std::move(*got);
    if (acc) {
      auto listed = db::list_fb_groups(lk.db, account_id);
      if (!listed) return err(db_err(listed.error()));
      groups = std::move(*listed);
    }
  }
  if (!acc) return err("Không tìm thấy tài khoản");
  if (groups.empty()) return err(kNothingToExport);

  // The name is precise to the minute, so a second export of the same account within that minute
  // replaces the first.
  const std::filesystem::path file = std::filesystem::path(out_dir) / groups_csv_name(acc->name, app.clock.now());
  if (auto w = write_replacing(file, groups_csv(groups)); !w) return err(w.error());
  // Granted only once the file is completely in place, so a failed export grants nothing.
  app.opener_paths.grant(file);
  return file.string();
}

}  // namespace facebook
