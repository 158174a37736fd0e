/*
 * Reads and writes message templates, with each function building its SQL around TEMPLATE_COLS and
 * running inside attempt, which turns a thrown error into a failed Result. Both reads decode rows
 * with row_to_template, so the column list, that reader and the upsert's arguments must keep one
 * order.
 */
#include "store/queries_templates.h"

#include <fmt/format.h>

#include "store/db.h"

namespace db {

Result<std::vector<Template>> list_templates(SQLite::Database& conn, const std::string& account_id) {
  return attempt([&] {
    SQLite::Statement st(
        conn, fmt::format("SELECT {} FROM templates WHERE account_id = ?1 ORDER BY name COLLATE NOCASE", TEMPLATE_COLS));
    bind_all(st, account_id);
    return collect(st, row_to_template);
  });
}

Result<std::optional<Template>> get_template(SQLite::Database& conn, const std::string& account_id,
                                             const std::string& id) {
  return attempt([&] {
    SQLite::Statement st(conn,
                         fmt::format("SELECT {} FROM templates WHERE account_id = ?1 AND id = ?2", TEMPLATE_COLS));
    bind_all(st, account_id, id);
    return first_row(st, row_to_template);
  });
}

Result<void> upsert_template(SQLite::Database& conn, const Template& t) {
  return attempt([&] {
    // The arguments follow TEMPLATE_COLS, where account_id stands last, so a column added to the
    // list also needs a placeholder and an argument here.
    execute(conn,
            fmt::format("INSERT INTO templates({}) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
                        "name = excluded.name, text = excluded.text, images = excluded.images, "
                        "split_images = excluded.split_images, updated_at = excluded.updated_at",
                        TEMPLATE_COLS),
            t.id, t.name, t.text, images_to_json(t.images), t.splitImages, t.createdAt, t.updatedAt, t.accountId);
  });
}

}  // namespace db
