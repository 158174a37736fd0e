#include "store/db.h"

#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

namespace db {

namespace {

const int kOpenFlags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

[[noreturn]] void wrong_type(const SQLite::Statement& st, int idx, int type) {
  throw ReadError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), idx,
                              st.getColumnName(idx)));
}

int type_of(const SQLite::Statement& st, int idx) { return st.getColumn(idx).getType(); }

}  // namespace

std::unique_ptr<SQLite::Database> open(const std::string& path_or_uri) {
  auto conn = std::make_unique<SQLite::Database>(path_or_uri, kOpenFlags, kBusyTimeoutMs);
  sqlite3_extended_result_codes(conn->getHandle(), 1);
  return conn;
}

Result<std::unique_ptr<SQLite::Database>> open_file(const std::filesystem::path& path) {
  return attempt([&] { return open(path.string()); });
}

std::unique_ptr<SQLite::Database> open_memory() { return open(":memory:"); }

int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string col_text(const SQLite::Statement& st, int idx) {
  auto col = st.getColumn(idx);
  if (col.getType() != SQLITE_TEXT) wrong_type(st, idx, col.getType());
  return col.getString();
}

int64_t col_int(const SQLite::Statement& st, int idx) {
  auto col = st.getColumn(idx);
  if (col.getType() != SQLITE_INTEGER) wrong_type(st, idx, col.getType());
  return col.getInt64();
}

bool col_bool(const SQLite::Statement& st, int idx) { return col_int(st, idx) != 0; }

std::optional<std::string> col_opt_text(const SQLite::Statement& st, int idx) {
  if (type_of(st, idx) == SQLITE_NULL) return std::nullopt;
  return col_text(st, idx);
}

std::optional<int64_t> col_opt_int(const SQLite::Statement& st, int idx) {
  if (type_of(st, idx) == SQLITE_NULL) return std::nullopt;
  return col_int(st, idx);
}

std::optional<bool> col_opt_bool(const SQLite::Statement& st, int idx) {
  if (type_of(st, idx) == SQLITE_NULL) return std::nullopt;
  return col_bool(st, idx);
}

void bind(SQLite::Statement& st, int idx, std::string_view v) { st.bind(idx, std::string(v)); }
void bind(SQLite::Statement& st, int idx, const std::string& v) { st.bind(idx, v); }
void bind(SQLite::Statement& st, int idx, const char* v) { st.bind(idx, v); }
void bind(SQLite::Statement& st, int idx, int64_t v) { st.bind(idx, v); }
void bind(SQLite::Statement& st, int idx, int v) { st.bind(idx, static_cast<int64_t>(v)); }
void bind(SQLite::Statement& st, int idx, bool v) { st.bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
void bind(SQLite::Statement& st, int idx, std::nullopt_t) { st.bind(idx); }

void exec_batch(SQLite::Database& conn, const std::string& sql) { conn.exec(sql); }

Tx::Tx(SQLite::Database& conn) : conn_(conn) { conn_.exec("SAVEPOINT vireolan_tx"); }

void Tx::commit() {
  conn_.exec("RELEASE vireolan_tx");
  done_ = true;
}

Tx::~Tx() {
  if (done_) return;
  // A failed statement may already have ended the whole transaction; then
  // there is nothing left to undo.
  try {
    conn_.exec("ROLLBACK TO vireolan_tx");
    conn_.exec("RELEASE vireolan_tx");
  } catch (const std::exception&) {
  }
}

}  // namespace db
