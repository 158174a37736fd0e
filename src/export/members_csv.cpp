#include "export/members_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "export/export_shared.h"
#include "friends/csv_line.h"

namespace exporter {

namespace {

std::string_view role_label(const std::string& role) {
  if (role == "owner") return "Trưởng nhóm";
  if (role == "admin") return "Phó nhóm";
  return "Thành viên";
}

std::string_view note(const GroupMember& m) {
  if (m.me) return "Tôi";
  if (m.name.empty()) return kIdOnlyNote;
  return {};
}

}  // namespace

std::filesystem::path members_csv_path(const std::filesystem::path& folder, std::string_view group_name,
                                       int64_t now_secs) {
  return folder / fmt::format("members_{}_{}.csv", safe_name(group_name), stamp(now_secs));
}

std::string csv_field(std::string_view field) {
  std::string flat(field);
  bool quote = false;
  for (char& c : flat) {
    if (c == '\r' || c == '\n')
      c = ' ';
    else if (c == '"' || c == ',' || c == ';')
      quote = true;
  }
  // Names come from strangers and the file is opened in a spreadsheet.
  flat = friends::spreadsheet_cell(flat);
  if (!quote) return flat;
  std::string out;
  out.reserve(flat.size() + 8);
  out += '"';
  for (char c : flat) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string members_csv(std::string_view group_name, std::string_view group_id, const std::vector<GroupMember>& rows) {
  // Same on every row: quoted once.
  const std::string group = csv_field(group_name);
  const std::string gid = csv_field(group_id);
  std::string out(kMembersCsvHead);
  out.reserve(kMembersCsvHead.size() + rows.size() * 96);
  uint64_t n = 0;
  for (const GroupMember& m : rows) {
    fmt::format_to(std::back_inserter(out), "{},{},{},{},{},{},{},{},{}\r\n", ++n, csv_field(m.name),
                   csv_field(m.uid.value_or("")), role_label(m.role), m.isFriend ? "Có" : "Không", note(m), group,
                   gid, csv_field(m.avatar.value_or("")));
  }
  return out;
}

Result<std::filesystem::path> write_members_csv(const std::filesystem::path& path, std::string_view group_name,
                                                std::string_view group_id, const std::vector<GroupMember>& rows) {
  const std::string bytes = members_csv(group_name, group_id, rows);
  const std::string stem = path.stem().string(), ext = path.extension().string();
  // Created exclusively: an earlier export of the same name (a group of the
  // same name in the same minute) is never replaced.
  for (unsigned n = 1; n <= kMaxSameNames; ++n) {
    const std::filesystem::path at = path.parent_path() / numbered_name(stem, n, ext);
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return err(std::strerror(errno));
    int code = 0;
    for (size_t off = 0; off < bytes.size() && code == 0;) {
      const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) code = errno;
      else off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
      ::unlink(at.c_str());  // no half file left behind
      return err(std::strerror(code));
    }
    return at;
  }
  return err(kAllNamesTakenText);
}

}  // namespace exporter
