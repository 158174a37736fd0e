/*
 * Keeps an account's contacts, their tags and the notes on conversations. Two paths feed the
 * contacts table: replace_contacts swaps the whole list and carries exclusions over, while
 * update_threads refreshes pin, unread and last-message state and adds conversations that have no
 * row yet. Functions that write many rows reuse one prepared statement inside a Tx, so a failure
 * part way leaves the earlier state. The helpers at the top either throw, for use inside a
 * transaction, or return a Result of their own.
 */
#include "store/queries_contacts.h"

#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "store/db.h"
#include "store/queries_internal.h"

namespace db {

namespace {

// Unicode White_Space only; bytes that are not UTF-8 count as text.
bool is_blank(std::string_view text) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past a whole code point and sets c negative for an ill-formed sequence, so
    // that case is tested before c is used as a character.
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  // Empty text also ends up here and counts as blank.
  return true;
}

// A contact without a row reads as false, not as an error. The column is read only after a
// successful step; a NULL flag makes col_bool throw, which comes back as an error.
Result<bool> flag_of(SQLite::Database& conn, const char* sql, const std::string& account_id,
                     const std::string& contact_id) {
  return attempt([&] {
    SQLite::Statement st(conn, sql);
    bind_all(st, account_id, contact_id);
    return st.executeStep() && col_bool(st, 0);
  });
}

// Throws instead of returning a Result, so replace_contacts can call it within its transaction and
// have a failure undo everything.
std::unordered_set<std::string> read_excluded(SQLite::Database& conn, const std::string& account_id) {
  SQLite::Statement st(conn, "SELECT id FROM contacts WHERE account_id = ?1 AND excluded = 1");
  bind_all(st, account_id);
  std::unordered_set<std::string> ids;
  while (st.executeStep()) ids.insert(col_text(st, 0));
  return ids;
}

std::vector<std::string> first_texts(SQLite::Statement& st) {
  return collect(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
}

}  // namespace

Result<std::vector<Contact>> list_contacts(SQLite::Database& conn, const std::string& account_id,
                                           const std::optional<std::string>& kind) {
  return attempt([&] {
    // The subquery joins a contact's tags into one text, or NULL when it has none, so each contact
    // stays a single row. An absent kind binds NULL and switches the kind filter off. NOCASE folds
    // ASCII letters only, so accented capitals sort apart from their small forms.
    SQLite::Statement st(
        conn, fmt::format("SELECT c.account_id, c.id, c.kind, c.name, c.avatar, c.source, c.hidden, c.raw, c.pinned, "
                          "c.unread, c.last_msg_at, c.excluded, (SELECT group_concat(t.tag, '{}') FROM contact_tags t "
                          "WHERE t.account_id = c.account_id AND t.contact_id = c.id) FROM contacts c "
                          "WHERE c.account_id = ?1 AND (?2 IS NULL OR c.kind = ?2) ORDER BY c.name COLLATE NOCASE",
                          TAG_SEPARATOR));
    bind_all(st, account_id, kind);
    return collect(st, row_to_contact);
  });
}

Result<uint64_t> replace_contacts(SQLite::Database& conn, const std::string& account_id,
                                  const std::vector<Contact>& contacts) {
  return attempt([&] {
    // Taken once, so all rows of this replacement carry the same updated_at.
    const int64_t at = now();
    Tx tx(conn);
    // Read before the delete: the user's exclusions survive for ids still listed.
    const auto excluded = read_excluded(conn, account_id);
    // Contacts missing from the new list disappear with this delete. If a later insert throws, the
    // rollback brings the old list back.
    execute(conn, "DELETE FROM contacts WHERE account_id = ?1", account_id);
    uint64_t written = 0;
    {
      SQLite::Statement ins(conn,
                            "INSERT INTO contacts(account_id, id, kind, name, avatar, source, hidden, raw, updated_at, "
                            "pinned, unread, last_msg_at, excluded) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                            "?12, ?13)");
      // An exclusion holds when either the record or the stored set has it: an incoming false does
      // not lift one the user made, and an id that was not stored before starts from its record's
      // value.
      for (const Contact& c : contacts) {
        std::optional<std::string> raw;
        if (c.raw) raw = json_text(*c.raw);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before bind_all on each round.
        ins.reset();
        // The rows belong to the account being replaced, whatever a record says.
        bind_all(ins, account_id, c.id, c.kind, c.name, c.avatar, c.source, c.hidden, raw, at, c.pinned, c.unread,
                 c.lastMsgAt, c.excluded || excluded.contains(c.id));
        ins.exec();
        ++written;
      }
    }
    tx.commit();
    return written;
  });
}

Result<uint64_t> update_threads(SQLite::Database& conn, const std::string& account_id,
                                const std::vector<ThreadInfo>& threads) {
  return attempt([&] {
    const int64_t at = now();
    Tx tx(conn);
    // The given threads are taken as the full picture: a contact not among them ends up unpinned
    // with nothing unread. Its last_msg_at is left alone.
    execute(conn, "UPDATE contacts SET pinned = 0, unread = 0 WHERE account_id = ?1", account_id);
    {
      // The last-message time never moves backwards: stored 200 with incoming 150 stays 200, and a
      // stored NULL with incoming 150 becomes 150. An absent time keeps the stored value. Name and
      // avatar are not touched on an existing row.
      SQLite::Statement upd(conn,
                            "UPDATE contacts SET pinned = ?3, unread = ?4, updated_at = ?6, last_msg_at = CASE WHEN ?5 "
                            "IS NULL THEN last_msg_at ELSE MAX(?5, COALESCE(last_msg_at, 0)) END WHERE account_id = ?1 "
                            "AND id = ?2");
      // Used for a conversation that has no contact row yet; source 'thread' marks where it came
      // from. The excluded column is not named, so it takes its default.
      SQLite::Statement ins(conn,
                            "INSERT INTO contacts(account_id, id, kind, name, avatar, source, hidden, raw, updated_at, "
                            "pinned, unread, last_msg_at) VALUES(?1, ?2, ?3, ?4, ?5, 'thread', 0, NULL, ?6, ?7, ?8, ?9)");
      for (const ThreadInfo& t : threads) {
        upd.reset();
        bind_all(upd, account_id, t.id, t.pinned, t.unread, t.lastMsgAt, at);
        upd.exec();
        // SQLite counts a matched row as changed even when its values stay equal, so zero means
        // that no such contact exists. The count belongs to the latest write, so it has to be read
        // before another one runs. A thread listed twice is inserted once and then updated.
        if (detail::changes(conn) > 0) continue;
        ins.reset();
        bind_all(ins, account_id, t.id, t.kind, t.name, t.avatar, at, t.pinned, t.unread, t.lastMsgAt);
        ins.exec();
      }
    }
    tx.commit();
    // The number of threads passed in, repeated ones included, not the number of rows changed.
    return static_cast<uint64_t>(threads.size());
  });
}

Result<std::optional<std::string>> contact_name(SQLite::Database& conn, const std::string& account_id,
                                                const std::string& contact_id) {
  return attempt([&] {
    SQLite::Statement st(conn, "SELECT name FROM contacts WHERE account_id = ?1 AND id = ?2");
    bind_all(st, account_id, contact_id);
    return first_row(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

Result<bool> contact_is_hidden(SQLite::Database& conn, const std::string& account_id, const std::string& contact_id) {
  return flag_of(conn, "SELECT hidden FROM contacts WHERE account_id = ?1 AND id = ?2", account_id, contact_id);
}

Result<bool> contact_excluded(SQLite::Database& conn, const std::string& account_id, const std::string& contact_id) {
  return flag_of(conn, "SELECT excluded FROM contacts WHERE account_id = ?1 AND id = ?2", account_id, contact_id);
}

Result<std::unordered_set<std::string>> excluded_ids(SQLite::Database& conn, const std::string& account_id) {
  return attempt([&] { return read_excluded(conn, account_id); });
}

Result<uint64_t> set_contacts_excluded(SQLite::Database& conn, const std::string& account_id,
                                       const std::vector<std::string>& contact_ids, bool excluded) {
  return attempt([&] {
    Tx tx(conn);
    uint64_t total = 0;
    {
      // The total counts matched rows, not flipped flags: for two known ids and one unknown it is
      // 2, even if both already had this value.
      SQLite::Statement st(conn, "UPDATE contacts SET excluded = ?3 WHERE account_id = ?1 AND id = ?2");
      for (const auto& id : contact_ids) {
        st.reset();
        bind_all(st, account_id, id, excluded);
        st.exec();
        total += detail::changes(conn);
      }
    }
    tx.commit();
    return total;
  });
}

Result<std::vector<std::string>> contact_tags(SQLite::Database& conn, const std::string& account_id,
                                              const std::string& contact_id) {
  return attempt([&] {
    SQLite::Statement st(conn, "SELECT tag FROM contact_tags WHERE account_id = ?1 AND contact_id = ?2 ORDER BY tag");
    bind_all(st, account_id, contact_id);
    return first_texts(st);
  });
}

Result<uint64_t> set_contacts_tag(SQLite::Database& conn, const std::string& account_id,
                                  const std::vector<std::string>& contact_ids, const std::string& tag, bool add) {
  return attempt([&] {
    Tx tx(conn);
    uint64_t total = 0;
    {
      // Both statements take the same three parameters in the same order, so one loop serves
      // adding and removing. A row skipped by OR IGNORE, or a tag that was not there to delete,
      // adds nothing to the total.
      SQLite::Statement st(conn, add ? "INSERT OR IGNORE INTO contact_tags(account_id, contact_id, tag) VALUES(?1, ?2, ?3)"
                                     : "DELETE FROM contact_tags WHERE account_id = ?1 AND contact_id = ?2 AND tag = ?3");
      for (const auto& id : contact_ids) {
        st.reset();
        bind_all(st, account_id, id, tag);
        st.exec();
        total += detail::changes(conn);
      }
    }
    tx.commit();
    return total;
  });
}

Result<std::optional<std::string>> get_thread_note(SQLite::Database& conn, const std::string& account_id,
                                                   const std::string& target_id) {
  return attempt([&] {
    SQLite::Statement st(conn, "SELECT text FROM thread_notes WHERE account_id = ?1 AND target_id = ?2");
    bind_all(st, account_id, target_id);
    return first_row(st, [](const SQLite::Statement& row) { return col_text(row, 0); });
  });
}

Result<void> set_thread_note(SQLite::Database& conn, const std::string& account_id, const std::string& target_id,
                             const std::string& text) {
  return attempt([&] {
    // Saving blank text is how a note is removed, so a note of spaces alone is never stored;
    // deleting one that does not exist succeeds as well.
    if (is_blank(text)) {
      execute(conn, "DELETE FROM thread_notes WHERE account_id = ?1 AND target_id = ?2", account_id, target_id);
      return;
    }
    // The text is kept as given, with its outer spaces. A single upsert is atomic by itself, so no
    // Tx is needed.
    execute(conn,
            "INSERT INTO thread_notes(account_id, target_id, text, updated_at) VALUES(?1, ?2, ?3, ?4) ON "
            "CONFLICT(account_id, target_id) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at",
            account_id, target_id, text, now());
  });
}

}  // namespace db
