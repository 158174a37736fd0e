/*
 * Opens SQLite connections, checks that a data file is intact and belongs to the app, and gives
 * strict typed column reads, parameter binding and nestable transactions. check_file reads raw
 * header bytes and needs no connection, while check_ours queries the schema over an open one, so
 * the file check can come first. The two checks return their errors as a Result; the column
 * readers, exec_batch and Tx's constructor and commit throw.
 */
#include "store/db.h"

#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <sqlite3.h>

namespace db {

namespace {

// NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
// same time.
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
  // Errors now carry the detailed code, such as SQLITE_CONSTRAINT_UNIQUE; compare the low byte to
  // match a primary code.
  sqlite3_extended_result_codes(conn->getHandle(), 1);
  return conn;
}

Result<std::unique_ptr<SQLite::Database>> open_file(const std::filesystem::path& path) {
  return attempt([&] { return open(path.string()); });
}

// Each call gives a separate, empty database that is gone once its connection closes.
std::unique_ptr<SQLite::Database> open_memory() { return open(":memory:"); }

namespace {
constexpr const char* kKeptText = "file được giữ nguyên; hãy chuyển nó ra chỗ khác rồi mở lại Vireolan";

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

Result<void> check_file(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};  // a first start
  if (fs::is_directory(st)) return err(fmt::format("đây là một thư mục, không phải file dữ liệu; {}", kKeptText));
  const auto size = fs::file_size(path, ec);
  if (ec) return err(fmt::format("không đọc được file ({}); {}", ec.message(), kKeptText));
  if (size == 0) return {};  // empty: SQLite starts a new database in it
  unsigned char head[100] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (!in && in.gcount() == 0) return err(fmt::format("không đọc được file; {}", kKeptText));
  // The array's closing NUL is the 16th byte of SQLite's magic, so sizeof compares it too.
  static constexpr char kMagic[] = "SQLite format 3";
  if (static_cast<size_t>(in.gcount()) < sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return err(fmt::format("không phải file dữ liệu SQLite (file của chương trình khác, hoặc đã hỏng); {}", kKeptText));
  // The page count in the header is valid when its change counter matches.
  // With a write-ahead log beside it the file may lawfully lag behind it.
  uint32_t page_size = (uint32_t(head[16]) << 8) | head[17];
  // 65536 does not fit the two-byte field, so SQLite stores it as 1; bytes 0x10 0x00 give 4096.
  if (page_size == 1) page_size = 65536;
  const uint32_t pages = be32(head + 28);
  const bool counted = be32(head + 24) == be32(head + 92) && pages > 0;
  fs::path wal = path;
  wal += "-wal";
  // On failure file_size returns the largest value, so a log of unknown size counts as present and
  // the length check is skipped.
  const bool has_wal = fs::exists(wal, ec) && fs::file_size(wal, ec) > 0;
  // Widened before multiplying, as 1048576 pages of 4096 bytes would wrap to 0 in 32 bits. With 10
  // such pages 40960 bytes are expected: a file of 36864 is refused, a longer one passes.
  const uint64_t expected = uint64_t(pages) * page_size;
  if (counted && !has_wal && size < expected)
    return err(fmt::format("file bị cắt ngắn ({} trên {} byte); {}", size, expected, kKeptText));
  return {};
}

Result<void> check_ours(SQLite::Database& conn) {
  auto counts = attempt([&] {
    SQLite::Statement st(conn,
                         "SELECT count(*), count(*) FILTER (WHERE name IN ('kv', 'accounts', 'jobs')) "
                         "FROM sqlite_master WHERE type = 'table'");
    st.executeStep();
    return std::pair<int64_t, int64_t>(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
  });
  if (!counts) return err(fmt::format("không đọc được file ({}); {}", counts.error(), kKeptText));
  // A database without tables passes as new, and one known table among others is enough.
  if (counts->first > 0 && counts->second == 0)
    return err(fmt::format("đây là cơ sở dữ liệu của chương trình khác (không có bảng nào của Vireolan); {}",
                           kKeptText));
  return {};
}

int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string col_text(const SQLite::Statement& st, int idx) {
  auto col = st.getColumn(idx);
  // Checked before the value is read, because SQLite would otherwise convert a number to text
  // silently.
  if (col.getType() != SQLITE_TEXT) wrong_type(st, idx, col.getType());
  return col.getString();
}

int64_t col_int(const SQLite::Statement& st, int idx) {
  auto col = st.getColumn(idx);
  if (col.getType() != SQLITE_INTEGER) wrong_type(st, idx, col.getType());
  return col.getInt64();
}

bool col_bool(const SQLite::Statement& st, int idx) { return col_int(st, idx) != 0; }

// Only NULL gives nothing; an empty string is a value, and another type still throws.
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

// Parameter indexes start at 1, unlike the column indexes above, which start at 0.
void bind(SQLite::Statement& st, int idx, std::string_view v) { st.bind(idx, std::string(v)); }
void bind(SQLite::Statement& st, int idx, const std::string& v) { st.bind(idx, v); }
// Without this overload a string literal would pick the bool one, since pointer to bool beats a
// conversion to std::string.
void bind(SQLite::Statement& st, int idx, const char* v) { st.bind(idx, v); }
void bind(SQLite::Statement& st, int idx, int64_t v) { st.bind(idx, v); }
// Keeps a plain int from being ambiguous between int64_t and bool.
void bind(SQLite::Statement& st, int idx, int v) { st.bind(idx, static_cast<int64_t>(v)); }
void bind(SQLite::Statement& st, int idx, bool v) { st.bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
void bind(SQLite::Statement& st, int idx, std::nullopt_t) { st.bind(idx); }

// Runs statements in order and stops at the first failure; earlier ones stay in effect unless a Tx
// surrounds the call.
void exec_batch(SQLite::Database& conn, const std::string& sql) { conn.exec(sql); }

// Outside a transaction a savepoint starts one; inside, it nests. The shared name resolves to the
// newest savepoint, so Tx objects on one connection must end in reverse order.
Tx::Tx(SQLite::Database& conn) : conn_(conn) { conn_.exec("SAVEPOINT vireolan_tx"); }

void Tx::commit() {
  conn_.exec("RELEASE vireolan_tx");
  // Set only after RELEASE succeeds, so when it throws the destructor still rolls back. An inner
  // commit can still be undone by the outer Tx.
  done_ = true;
}

Tx::~Tx() {
  if (done_) return;
  // A failed statement may already have ended the whole transaction; then
  // there is nothing left to undo.
  try {
    conn_.exec("ROLLBACK TO vireolan_tx");
    // ROLLBACK TO undoes the changes but keeps the savepoint open; without this the transaction
    // would stay open.
    conn_.exec("RELEASE vireolan_tx");
  } catch (const std::exception&) {
  }
}

}  // namespace db
