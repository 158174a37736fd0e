#pragma once
// A fresh in-memory database with the whole schema, and small builders for
// the rows the query tests need.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/friends_schema.h"
#include "store/queries_accounts.h"
#include "store/records.h"
#include "store/schema.h"

namespace store_test {

// The value of a successful call; a failure throws, which fails the test with its text.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error());
  return std::move(r).value();
}
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    must(db::ensure_schema(conn()));
    must(friends::ensure_schema(conn()));
  }

  SQLite::Database& conn() { return *conn_; }

  // The single integer a query gives.
  int64_t scalar(const std::string& sql) {
    SQLite::Statement st(conn(), sql);
    if (!st.executeStep()) throw std::runtime_error("no row: " + sql);
    return st.getColumn(0).getInt64();
  }

  // The text of every statement that f runs, in order.
  template <class F>
  std::vector<std::string> statements_of(F&& f) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(
        conn().getHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &seen);
    f();
    sqlite3_trace_v2(conn().getHandle(), 0, nullptr, nullptr);
    return seen;
  }

  // The detail lines of EXPLAIN QUERY PLAN for a statement (parameters unbound).
  std::vector<std::string> plan_of(const std::string& sql) {
    SQLite::Statement st(conn(), "EXPLAIN QUERY PLAN " + sql);
    std::vector<std::string> details;
    while (st.executeStep()) details.push_back(st.getColumn(3).getString());
    return details;
  }

  db::Account account(const std::string& id, const std::string& kind = "zalo", int64_t created_at = 1000) {
    db::Account a;
    a.id = id;
    a.name = "Tài khoản " + id;
    a.kind = kind;
    a.status = "new";
    a.createdAt = created_at;
    return a;
  }

  db::Account add_account(const std::string& id, const std::string& kind = "zalo", int64_t created_at = 1000) {
    auto a = account(id, kind, created_at);
    must(db::insert_account(conn(), a));
    return a;
  }

  static db::Job job(const std::string& id, const std::string& account_id, int64_t run_at,
                     const std::string& status = "pending") {
    db::Job j;
    j.id = id;
    j.accountId = account_id;
    j.targetId = "t-" + id;
    j.targetName = "Người nhận " + id;
    j.text = "Chào {name}";
    j.runAt = run_at;
    j.status = status;
    j.createdAt = 500;
    return j;
  }

 private:
  std::unique_ptr<SQLite::Database> conn_ = db::open_memory();
};

}  // namespace store_test
