#include "export/members_csv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "export/export_shared.h"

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

Result<void> write_members_csv(const std::filesystem::path& path, std::string_view group_name,
                               std::string_view group_id, const std::vector<GroupMember>& rows) {
  const std::string bytes = members_csv(group_name, group_id, rows);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return err(std::strerror(errno));
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return err(std::strerror(errno));
  FILE* raw = f.release();
  if (std::fclose(raw) != 0) return err(std::strerror(errno));
  return {};
}

}  // namespace exporter
