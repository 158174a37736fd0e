#pragma once
// Helpers shared by the query sources only.
#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/db.h"

namespace db::detail {

// The first column of the first row as an optional integer (NULL or no row
// gives nothing): counts, sums, MIN and MAX.
template <class... Args>
std::optional<int64_t> scalar(SQLite::Database& conn, const std::string& sql, const Args&... args) {
  SQLite::Statement st(conn, sql);
  bind_all(st, args...);
  if (!st.executeStep()) return std::nullopt;
  return col_opt_int(st, 0);
}

template <class... Args>
int64_t count(SQLite::Database& conn, const std::string& sql, const Args&... args) {
  return scalar(conn, sql, args...).value_or(0);
}

// Rows the last statement changed.
inline uint64_t changes(SQLite::Database& conn) { return static_cast<uint64_t>(conn.getChanges()); }

}  // namespace db::detail
