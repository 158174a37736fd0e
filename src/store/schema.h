#pragma once
// The schema: every table, column and index, built by additive steps that run
// at every start. Each step is a no-op on a database that already has it.
#include <string>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"

namespace db {

// Adds `column` with `declaration` to `table` when the table lacks it (names
// compared byte for byte). The error is the database's message.
Result<void> ensure_column(SQLite::Database& conn, const std::string& table, const std::string& column,
                           const std::string& declaration);

// Steps 1 to 15 in order: WAL and the key-value table, the base tables, the
// added columns with their defaults, the template repair (templates without an
// account go to the oldest account, or are deleted when there is none) and the
// indexes (a log line before the job indexes are built over existing jobs). Stops at the first failure; steps 2 to 15 run in one transaction,
// so a failure leaves the file as it was. The friend-request table is built
// after it by friends::ensure_schema.
Result<void> ensure_schema(SQLite::Database& conn);

}  // namespace db
