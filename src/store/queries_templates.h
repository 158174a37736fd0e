#pragma once
// Queries over message templates. Every function takes the connection from a
// caller that holds the database lock; a failure is the database's message.
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.h"
#include "store/records.h"

namespace db {

// The account's templates by name, ASCII case ignored.
Result<std::vector<Template>> list_templates(SQLite::Database& conn, const std::string& account_id);
// Nothing for a template of another account.
Result<std::optional<Template>> get_template(SQLite::Database& conn, const std::string& account_id,
                                             const std::string& id);
// Inserts the template, or for an existing id replaces name, text, images,
// split images and updated_at; the stored account and creation time stay.
Result<void> upsert_template(SQLite::Database& conn, const Template& t);

}  // namespace db
