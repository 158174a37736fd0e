#pragma once
// The SQLite layer under every query: opening the one connection, typed column
// reads, binding, statement batches, nestable RAII transactions and db::now.
//
// Error model: inside the store a failure is a thrown std::exception
// (SQLite::Exception from the driver, db::ReadError from the column readers);
// query functions catch it at their edge with db::attempt and hand back a
// Result whose error text is the database's own message, without prefix.
// Commands add the "db: " prefix with db_err.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/errors.h"

namespace db {

// Name of the database file inside the application data directory.
inline constexpr const char* kFileName = "vireolan.db";

// Busy time-out of the connection; only matters for other processes.
inline constexpr int kBusyTimeoutMs = 5000;

// Read-write, created when missing, URI names, no per-connection mutex (the
// app's own lock serialises every use), extended result codes, 5 s busy time-out.
// Throws SQLite::Exception when the file cannot be opened.
std::unique_ptr<SQLite::Database> open(const std::string& path_or_uri);
// Same for a path; its parent folder must exist.
Result<std::unique_ptr<SQLite::Database>> open_file(const std::filesystem::path& path);
// Before the data file is opened for writing: an existing file must look like
// an SQLite database whole (not another kind of file, not cut short). The
// error says why, in the user's words; the file is never touched.
Result<void> check_file(const std::filesystem::path& path);
// After opening: a database holding tables but none of ours belongs to
// another program, and nothing is added to it.
Result<void> check_ours(SQLite::Database& conn);
// A private in-memory database with the same flags (tests, benchmarks).
std::unique_ptr<SQLite::Database> open_memory();

// Current time as whole Unix seconds (UTC) from the system clock.
int64_t now();

// A stored value that does not fit the field it is read into.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Column readers. Each throws ReadError when the stored value breaks its rule:
// text and integer fields must hold exactly that type (NULL fails), optional
// fields turn NULL into nothing, booleans are integers and true when non-zero.
std::string col_text(const SQLite::Statement& st, int idx);
int64_t col_int(const SQLite::Statement& st, int idx);
bool col_bool(const SQLite::Statement& st, int idx);
std::optional<std::string> col_opt_text(const SQLite::Statement& st, int idx);
std::optional<int64_t> col_opt_int(const SQLite::Statement& st, int idx);
std::optional<bool> col_opt_bool(const SQLite::Statement& st, int idx);

// Binding by 1-based parameter number; nothing binds NULL, bools bind 0/1.
void bind(SQLite::Statement& st, int idx, std::string_view v);
void bind(SQLite::Statement& st, int idx, const std::string& v);
void bind(SQLite::Statement& st, int idx, const char* v);
void bind(SQLite::Statement& st, int idx, int64_t v);
void bind(SQLite::Statement& st, int idx, int v);
void bind(SQLite::Statement& st, int idx, bool v);
void bind(SQLite::Statement& st, int idx, std::nullopt_t);
template <class T>
void bind(SQLite::Statement& st, int idx, const std::optional<T>& v) {
  if (v) {
    bind(st, idx, *v);
  } else {
    bind(st, idx, std::nullopt);
  }
}

// Binds ?1, ?2, ... in argument order.
template <class... Args>
void bind_all(SQLite::Statement& st, const Args&... args) {
  int idx = 1;
  (bind(st, idx++, args), ...);
}

// Runs a statement that returns no rows with the given parameters; the number
// of rows it changed.
template <class... Args>
int64_t execute(SQLite::Database& conn, const std::string& sql, const Args&... args) {
  SQLite::Statement st(conn, sql);
  bind_all(st, args...);
  st.exec();
  return conn.getChanges();
}

// One text of several statements, run in order, without parameters.
void exec_batch(SQLite::Database& conn, const std::string& sql);

// Every row of a prepared statement through a row reader.
template <class F>
auto collect(SQLite::Statement& st, F&& read) {
  using T = std::invoke_result_t<F&, const SQLite::Statement&>;
  std::vector<T> out;
  while (st.executeStep()) out.push_back(read(static_cast<const SQLite::Statement&>(st)));
  return out;
}

// The first row through a row reader, or nothing when there is none.
template <class F>
auto first_row(SQLite::Statement& st, F&& read) {
  using T = std::invoke_result_t<F&, const SQLite::Statement&>;
  std::optional<T> out;
  if (st.executeStep()) out.emplace(read(static_cast<const SQLite::Statement&>(st)));
  return out;
}

// Runs f and turns any exception into a Result error holding its message, so a
// query function's body can be written straight on the driver.
template <class F>
auto attempt(F&& f) -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return Result<void>();
    } else {
      return Result<T>(f());
    }
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// A transaction that rolls back unless committed. Built on savepoints, so it
// nests: inside an outer transaction it commits into it, and the outer one
// still decides. Commit throws on failure; the destructor never throws.
class Tx {
 public:
  explicit Tx(SQLite::Database& conn);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();

 private:
  SQLite::Database& conn_;
  bool done_ = false;
};

}  // namespace db
